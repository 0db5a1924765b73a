// The assertion handler: recursion guard, report, minidump lock, hooks, break decision and the fatal path.
#include "zuza0/dbg.h"

#include "zuza0/dbg_hooks.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace
{
// Carries a failed assertion from message to outcome: AssertMsgFailedV formats a prefixed text and
// AssertFailed reports it, then runs hooks, asks about a break and writes a minidump. Process-wide
// atomics hold the hooks and flags, while a per-thread depth stops an assertion raised during
// handling from starting another round. The minidump lock is taken after the report and covers the
// later steps, so one thread at a time goes through them. A fatal assertion that gets past the
// early checks does not return to its caller.
std::atomic< bool > s_bFatalAssertInProgress{ false };
std::atomic< bool > s_bInAssert{ false };
std::atomic< bool > s_bAssertCallStacks{ false };
std::atomic< AssertHookFunc_t > s_pfnAssertDumpHook{ nullptr };
std::atomic< AssertHookFunc_t > s_pfnAssertHook{ nullptr };

// Never destroyed: assertions from static destructors and from threads still running at exit
// must not reach a deleted key.
CThreadLocalBase &AssertDepthSlot()
{
	alignas( CThreadLocalBase ) static unsigned char s_storage[ sizeof( CThreadLocalBase ) ];
	static CThreadLocalBase *s_pSlot = new ( s_storage ) CThreadLocalBase();
	return *s_pSlot;
}

// Read once, on the first assertion that asks.
bool BreakOnAssert()
{
	static const bool s_bBreakOnAssert = getenv( "DONT_BREAK_ON_ASSERT" ) == nullptr;
	return s_bBreakOnAssert;
}

// Raises the calling thread's assertion depth for the life of the handling.
class CAssertDepthGuard
{
public:
	// The depth is stored in the slot's pointer value itself, so nothing is allocated. Only the
	// outermost guard raises and restores it; with a null slot the depth reads as 0 and nothing is
	// written.
	explicit CAssertDepthGuard( CThreadLocalBase *pSlot )
		: m_pSlot( pSlot ), m_nPrevious( pSlot ? reinterpret_cast< intptr_t >( pSlot->Get() ) : 0 )
	{
		if ( m_pSlot && m_nPrevious < 1 )
			m_pSlot->Set( reinterpret_cast< void * >( m_nPrevious + 1 ) );
	}
	~CAssertDepthGuard()
	{
		if ( m_pSlot && m_nPrevious < 1 )
			m_pSlot->Set( reinterpret_cast< void * >( m_nPrevious ) );
	}
	bool BAlreadyInAssert() const { return m_nPrevious >= 1; }
	CAssertDepthGuard( const CAssertDepthGuard & ) = delete;
	CAssertDepthGuard &operator=( const CAssertDepthGuard & ) = delete;

private:
	CThreadLocalBase *m_pSlot;
	intptr_t m_nPrevious;
};

void PrintAssertCallStack()
{
	CCallStack callStack{};
	callStack.Capture( 6, 1 );
	callStack.Print( true, true );
}

[[noreturn]] void ExitOnFatalAssert( const char *pchFile, int nLine, const char *pchExpression )
{
	SpewMessage( SPEW_ASSERT, pchFile, nLine, "Fatal assert; application exiting" );
	// Under a debugger a break takes the place of the minidump, and it is left out when prompting
	// is on.
	if ( !Plat_IsDebuggerPresent() )
		DbgWriteAssertMinidump( pchExpression ? pchExpression : "Fatal assert", pchFile, nLine, false, true );
	else if ( BreakOnAssert() && !ShouldPromptOnAssert() )
		KESTREL_DEBUGGER_BREAK();
	SpewGroupMsg( "console", 1, "_ExitOnFatalAssert\n" );
	_exit( 1 );
}
} // namespace

// Returns true when the caller should carry on and false when it should break. unLine holds flag
// bits beside the line number, so it has to be masked before use as a line.
bool AssertFailed( const char *pchFile, uint32_t unLine, const char *pchExpression )
{
	const bool bFatal = ( unLine & k_unAssertFatalBit ) != 0;
	const int nLine = static_cast< int >( unLine & k_unAssertLineMask );

	if ( IsFatalAssertInProgress() )
		return true;
	if ( !bFatal && Plat_HasCommandLineParm( "-noassert" ) )
		return true;

	CThreadLocalBase &slot = AssertDepthSlot();
	const bool bHaveSlot = slot.IsValid();
	// Without a slot recursion cannot be detected, so a non-fatal assertion is dropped; a fatal
	// one goes on and relies on the in-progress flag set below.
	if ( !bHaveSlot && !bFatal )
		return true;
	CAssertDepthGuard depth( bHaveSlot ? &slot : nullptr );
	if ( depth.BAlreadyInAssert() )
		return true;

	if ( bFatal )
	{
		DbgReleaseCrashMemory();
		// Set before the report: from here on an assertion raised by the spew code, on this or
		// another thread, returns at the first check.
		SetFatalAssertInProgress();
	}

	const SpewRetval_t spewRet = SpewMessage( SPEW_ASSERT, pchFile, nLine, "%s", pchExpression ? pchExpression : "" );

	bool bLocked = DbgTryLockMinidump();
	if ( !bFatal )
	{
		// The message is already out by now; what is skipped when another thread has the lock is
		// the hooks, the prompt and the dump.
		if ( !bLocked )
			return true;
		// The lock is recursive, so getting it does not rule out that this very thread is in the
		// middle of a minidump.
		if ( DbgIsWritingMinidump() )
		{
			DbgUnlockMinidump();
			return true;
		}
	}
	else
	{
		if ( !bLocked )
			bLocked = DbgLockMinidumpWithTimeout();
		if ( !bLocked || DbgIsWritingMinidump() )
			ForceCrash();
	}

	SetInAssert( true );

	if ( s_bAssertCallStacks.load( std::memory_order_relaxed ) )
		PrintAssertCallStack();

	if ( bFatal )
		CallAssertDumpHook();
	CallAssertHook();

	bool bBreak = false;
	if ( spewRet == SPEW_DEBUGGER )
	{
		bBreak = BreakOnAssert();
		if ( bBreak && ShouldPromptOnAssert() )
			bBreak = AssertBreakPrompt( pchFile, nLine, pchExpression );
	}

	if ( bFatal )
		ExitOnFatalAssert( pchFile, nLine, pchExpression );

	if ( !HasAssertMinidumpBeenWritten( pchFile, nLine ) && !Plat_IsDebuggerPresent() )
	{
		// The check and the record both happen under the minidump lock, so two threads cannot both
		// find the site new.
		RecordAssertMinidump( pchFile, nLine );
		DbgWriteAssertMinidump( pchExpression, pchFile, nLine, ( unLine & k_unAssertDumpFlagBit ) != 0, false );
	}

	SetInAssert( false );
	DbgUnlockMinidump();
	return !bBreak;
}

bool AssertMsgFailedV( const char *pchFile, uint32_t unLine, const char *pchFormat, va_list args )
{
	static const char k_szFatalPrefix[] = "Fatal Assertion Failed: ";
	static const char k_szPrefix[] = "Assertion Failed: ";
	char rgchMsg[ 512 ];
	const bool bFatal = ( unLine & k_unAssertFatalBit ) != 0;
	const size_t cchPrefix = bFatal ? sizeof( k_szFatalPrefix ) - 1 : sizeof( k_szPrefix ) - 1;
	memcpy( rgchMsg, bFatal ? k_szFatalPrefix : k_szPrefix, cchPrefix );
	// After the 24-character fatal prefix 512 - 1 - 24 = 487 bytes are offered, room for 486
	// characters and the terminator. Longer text is cut; a negative result leaves the prefix alone
	// as the message.
	if ( vsnprintf( rgchMsg + cchPrefix, sizeof( rgchMsg ) - 1 - cchPrefix, pchFormat, args ) < 0 )
		rgchMsg[ cchPrefix ] = '\0';
	rgchMsg[ sizeof( rgchMsg ) - 1 ] = '\0';
	return AssertFailed( pchFile, unLine, rgchMsg );
}

bool AssertMsgFailed( const char *pchFile, uint32_t unLine, const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	const bool bRet = AssertMsgFailedV( pchFile, unLine, pchFormat, args );
	va_end( args );
	return bRet;
}

void ForceCrash()
{
	// Through a volatile pointer so the compiler keeps the faulting store.
	int *volatile pNull = nullptr;
	*pNull = 0;
	KESTREL_DEBUGGER_BREAK();
	__builtin_trap();
}

bool SetAssertCallStacks( bool bEnable ) { return s_bAssertCallStacks.exchange( bEnable ); }

void SetInAssert( bool bInAssert ) { s_bInAssert.store( bInAssert ); }
bool IsInAssert() { return s_bInAssert.load(); }
void SetFatalAssertInProgress() { s_bFatalAssertInProgress.store( true ); }
bool IsFatalAssertInProgress() { return s_bFatalAssertInProgress.load(); }

void SetAssertDumpHook( AssertHookFunc_t pfnHook ) { s_pfnAssertDumpHook.store( pfnHook ); }
void SetAssertHook( AssertHookFunc_t pfnHook ) { s_pfnAssertHook.store( pfnHook ); }

void CallAssertDumpHook()
{
	// Loaded once into a local, so a hook cleared by another thread between test and call cannot
	// lead to a null call.
	if ( AssertHookFunc_t pfnHook = s_pfnAssertDumpHook.load() )
		pfnHook();
}

void CallAssertHook()
{
	if ( AssertHookFunc_t pfnHook = s_pfnAssertHook.load() )
		pfnHook();
}
