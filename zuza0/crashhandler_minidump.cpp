// The minidump lock and writing flags, assertion minidumps, and the installation of both into the
// assertion handler's hooks.
#include "zuza0/crashhandler.h"

#include "zuza0/crashhandler_internal.h"
#include "zuza0/dbg.h"
#include "zuza0/dbg_hooks.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <pthread.h>

namespace
{
// A waiting thread tries the lock every 10 ms and gives up after 10 s, which is at most about 1000
// tries.
constexpr int k_nLockRetryMilliseconds = 10;
constexpr int k_nLockTimeoutMilliseconds = 10000;

// Recursive, so the assertion handler that holds it can write the minidump itself. Never destroyed:
// threads still running at exit (the logger among them) keep asking it.
pthread_mutex_t s_minidumpMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

std::atomic< bool > s_bWritingFatal{ false };
std::atomic< bool > s_bWritingNonFatal{ false };
std::atomic< bool > s_bReportedSetWithoutLock{ false };
std::atomic< bool > s_bReportedClearWithoutLock{ false };
std::atomic< bool > s_bContextFlag{ false };

// The lock checks of the two flag setters: the caller should hold the lock already.
void CheckLockHeld( std::atomic< bool > &bReported, const char *pchMessage )
{
	// This succeeds for the thread that already holds the recursive lock and adds one level, which
	// the unlock below takes off again. It fails only while another thread holds the lock.
	if ( TryLockMinidump() )
	{
		UnlockMinidump();
		return;
	}
	// The exchange lets one report through per flag object, so a setter called repeatedly does not
	// flood the assertion handler.
	if ( !bReported.exchange( true ) )
		KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, pchMessage ) );
}

// Runs with the minidump lock held and a writing flag set by WriteAssertMinidump. Without a loaded
// interface it returns early, and the dump hook does not run either.
void WriteThroughCrashHandler( const char *pchExpression, const char *pchFile, uint32_t unLine, bool bFlag )
{
	CrashHandlerLoadIfNeeded();
	CrashHandlerState_t &state = g_CrashHandlerState;
	ICrashHandler *pInterface = state.m_pInterface.load( std::memory_order_acquire );
	if ( !pInterface )
		return;

	char szText[ 1024 ];
	// Null texts become empty, and anything past 1023 characters is cut. "x", "f" and 12 give
	// "Assert( x ):f:12" and a newline.
	snprintf( szText, sizeof( szText ), "Assert( %s ):%s:%d\n", pchExpression ? pchExpression : "", pchFile ? pchFile : "", static_cast< int >( unLine ) );
	const HCrashContext hContext = CrashHandlerBeginDescribed( pInterface, bFlag );
	const CrashHandlerInfo_t *pInfo = state.m_pInfo.load();
	pInterface->SetMode( pInfo ? pInfo->m_unMode : 1 );
	pInterface->SetData( pInfo ? pInfo->m_pData : nullptr );
	pInterface->SetAssertText( szText );
	// An older interface has no comment slot.
	if ( state.m_bLevel4 )
		pInterface->SetComment( state.m_szComment );
	pInterface->WriteMinidump( hContext, nullptr, 0 );
	// szText lives in this stack frame, so the library's text is reset before the function
	// returns.
	pInterface->SetAssertText( nullptr );
	if ( hContext != 0 )
		pInterface->EndContext( hContext );
	// The hook runs after the context has ended, but still under the lock and the writing flag, so
	// an assertion minidump requested from it is skipped.
	CallAssertDumpHook();
}

void InstallMinidumpHooks()
{
	const DbgMinidumpHooks_t hooks = { &TryLockMinidump, &LockMinidumpWithTimeout, &UnlockMinidump, &IsWritingMinidump, &WriteAssertMinidump };
	SetDbgMinidumpHooks( &hooks );
	SetDbgReleaseCrashMemoryHook( &ReleaseCrashMemory );
}

// Initialising this constant runs the installation during static initialisation; the comma
// expression only supplies the value true.
[[maybe_unused]] const bool s_bHooksInstalled = ( InstallMinidumpHooks(), true );
} // namespace

bool TryLockMinidump() { return pthread_mutex_trylock( &s_minidumpMutex ) == 0; }

bool LockMinidumpWithTimeout()
{
	struct timespec start;
	clock_gettime( CLOCK_MONOTONIC, &start );
	for ( ;; )
	{
		if ( TryLockMinidump() )
			return true;
		struct timespec now;
		clock_gettime( CLOCK_MONOTONIC, &now );
		// The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s is 2 * 1000 -
		// 800 = 1200 ms.
		const int64_t nElapsedMs = ( now.tv_sec - start.tv_sec ) * 1000 + ( now.tv_nsec - start.tv_nsec ) / 1000000;
		// Checked after the try, so the lock is attempted at least once and once more after the
		// last pause.
		if ( nElapsedMs >= k_nLockTimeoutMilliseconds )
			return false;
		const struct timespec pause = { 0, k_nLockRetryMilliseconds * 1000000L };
		nanosleep( &pause, nullptr );
	}
}

void UnlockMinidump() { pthread_mutex_unlock( &s_minidumpMutex ); }

bool IsWritingMinidump()
{
	// A lock held by another thread counts as writing, whatever that thread is doing with it. The
	// flags are only read once the lock is ours.
	if ( !TryLockMinidump() )
		return true;
	const bool bWriting = s_bWritingFatal.load() || s_bWritingNonFatal.load();
	UnlockMinidump();
	return bWriting;
}

bool IsWritingFatalMinidump()
{
	if ( !TryLockMinidump() )
		return true;
	const bool bWriting = s_bWritingFatal.load();
	UnlockMinidump();
	return bWriting;
}

bool IsWritingNonFatalMinidump()
{
	if ( !TryLockMinidump() )
		return true;
	const bool bWriting = s_bWritingNonFatal.load();
	UnlockMinidump();
	return bWriting;
}

void SetWritingMinidump( bool bFatal )
{
	CheckLockHeld( s_bReportedSetWithoutLock, "Someone called SetWritingMinidump without holding the minidump lock." );
	s_bWritingFatal.store( bFatal );
	s_bWritingNonFatal.store( !bFatal );
}

void ClearWritingMinidump()
{
	CheckLockHeld( s_bReportedClearWithoutLock, "Someone called ClearWritingMinidump without holding the minidump lock." );
	s_bWritingFatal.store( false );
	s_bWritingNonFatal.store( false );
}

void WriteAssertMinidump( const char *pchExpression, const char *pchFile, uint32_t unLine, bool bFlag, bool bFatal )
{
	if ( !TryLockMinidump() )
		return;
	// The lock is recursive, so a nested request from the writing thread gets this far; the flags
	// are what stop it from starting a second minidump.
	if ( s_bWritingFatal.load() || s_bWritingNonFatal.load() )
	{
		UnlockMinidump();
		return;
	}
	// The flags are set and cleared inside the lock, so the next thread to obtain it finds both
	// false.
	SetWritingMinidump( bFatal );
	WriteThroughCrashHandler( pchExpression, pchFile, unLine, bFlag );
	ClearWritingMinidump();
	UnlockMinidump();
}

void SetCrashHandlerContextFlag( bool bFlag ) { s_bContextFlag.store( bFlag ); }

bool CrashHandlerGetContextFlag() { return s_bContextFlag.load(); }
