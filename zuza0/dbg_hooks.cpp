// Default and installed hooks of the assertion handler and spew groups (see dbg_hooks.h).
#include "zuza0/dbg_hooks.h"

#include <atomic>
#include <pthread.h>

namespace
{
// Dynamic initialisation runs on the thread that starts the process image. An assertion from a static
// initialiser that runs before this latch is on that same thread.
pthread_t s_mainThread;
// The atomic's initialiser is a constant, so the latch already reads false when the first dynamic
// initialiser runs, whichever file that one is in.
std::atomic< bool > s_bMainThreadLatched{ false };
// The comma expression writes the thread id first and releases the latch second, so a thread that
// acquires true also sees the complete id. With the two swapped, a reader could compare itself
// with an id not yet written.
[[maybe_unused]] const bool s_bMainThreadLatch = ( s_mainThread = pthread_self(), s_bMainThreadLatched.store( true, std::memory_order_release ), true );

bool DefaultInMainThread()
{
	// While the latch is clear, s_mainThread holds no id to compare with, so the first operand
	// answers true and pthread_equal is not reached.
	return !s_bMainThreadLatched.load( std::memory_order_acquire ) || pthread_equal( pthread_self(), s_mainThread ) != 0;
}
// True means the lock was granted, so without installed hooks callers carry on as its holder, and
// the matching unlock has nothing to undo.
bool DefaultLockMinidump() { return true; }
void DefaultUnlockMinidump() {}
bool DefaultIsWritingMinidump() { return false; }
void DefaultWriteAssertMinidump( const char *, const char *, uint32_t, bool, bool ) {}
void DefaultReleaseCrashMemory() {}

// Atomics so that a late installation never tears a pointer that another thread is reading.
std::atomic< DbgInMainThreadFunc_t > s_pfnInMainThread{ DefaultInMainThread };
std::atomic< bool ( * )() > s_pfnTryLockMinidump{ DefaultLockMinidump };
std::atomic< bool ( * )() > s_pfnLockMinidumpWithTimeout{ DefaultLockMinidump };
std::atomic< void ( * )() > s_pfnUnlockMinidump{ DefaultUnlockMinidump };
std::atomic< bool ( * )() > s_pfnIsWritingMinidump{ DefaultIsWritingMinidump };
std::atomic< void ( * )( const char *, const char *, uint32_t, bool, bool ) > s_pfnWriteAssertMinidump{ DefaultWriteAssertMinidump };
std::atomic< DbgReleaseCrashMemoryFunc_t > s_pfnReleaseCrashMemory{ DefaultReleaseCrashMemory };
std::atomic< DbgProfileScopeEnterFunc_t > s_pfnProfileEnter{ nullptr };
std::atomic< DbgProfileScopeLeaveFunc_t > s_pfnProfileLeave{ nullptr };

// A null function puts the default back, so a slot stored through here holds something callable
// and the wrappers below call it without a test. The two profiler slots bypass this helper because
// null there means no profiler.
template < typename T >
void StoreOrDefault( std::atomic< T > &slot, T pfn, T pfnDefault )
{
	slot.store( pfn ? pfn : pfnDefault, std::memory_order_release );
}
} // namespace

void SetDbgInMainThreadHook( DbgInMainThreadFunc_t pfnInMainThread )
{
	StoreOrDefault( s_pfnInMainThread, pfnInMainThread, &DefaultInMainThread );
}

bool DbgInMainThread() { return s_pfnInMainThread.load( std::memory_order_acquire )(); }

void SetDbgMinidumpHooks( const DbgMinidumpHooks_t *pHooks )
{
	const DbgMinidumpHooks_t none{};
	// A null pHooks is handled like an empty set, and a null member in a given set restores the
	// default of that slot alone.
	const DbgMinidumpHooks_t &hooks = pHooks ? *pHooks : none;
	StoreOrDefault( s_pfnTryLockMinidump, hooks.pfnTryLockMinidump, &DefaultLockMinidump );
	StoreOrDefault( s_pfnLockMinidumpWithTimeout, hooks.pfnLockMinidumpWithTimeout, &DefaultLockMinidump );
	StoreOrDefault( s_pfnUnlockMinidump, hooks.pfnUnlockMinidump, &DefaultUnlockMinidump );
	StoreOrDefault( s_pfnIsWritingMinidump, hooks.pfnIsWritingMinidump, &DefaultIsWritingMinidump );
	StoreOrDefault( s_pfnWriteAssertMinidump, hooks.pfnWriteAssertMinidump, &DefaultWriteAssertMinidump );
}

bool DbgTryLockMinidump() { return s_pfnTryLockMinidump.load( std::memory_order_acquire )(); }
bool DbgLockMinidumpWithTimeout() { return s_pfnLockMinidumpWithTimeout.load( std::memory_order_acquire )(); }
void DbgUnlockMinidump() { s_pfnUnlockMinidump.load( std::memory_order_acquire )(); }
bool DbgIsWritingMinidump() { return s_pfnIsWritingMinidump.load( std::memory_order_acquire )(); }

void DbgWriteAssertMinidump( const char *pchExpression, const char *pchFile, uint32_t unLine, bool bFlag, bool bFatal )
{
	s_pfnWriteAssertMinidump.load( std::memory_order_acquire )( pchExpression, pchFile, unLine, bFlag, bFatal );
}

void SetDbgReleaseCrashMemoryHook( DbgReleaseCrashMemoryFunc_t pfnRelease )
{
	StoreOrDefault( s_pfnReleaseCrashMemory, pfnRelease, &DefaultReleaseCrashMemory );
}

void DbgReleaseCrashMemory() { s_pfnReleaseCrashMemory.load( std::memory_order_acquire )(); }

void SetDbgProfileScopeHooks( DbgProfileScopeEnterFunc_t pfnEnter, DbgProfileScopeLeaveFunc_t pfnLeave )
{
	// Without both halves there is no profiler: a scope must never be entered and not left.
	const bool bBoth = pfnEnter && pfnLeave;
	// The leave half is stored first and the enter half last. A scope that loads a newly installed
	// enter function therefore finds its leave function already stored. On removal the leave slot
	// empties first, and a scope that still sees the old enter function but no leave function
	// skips both calls.
	s_pfnProfileLeave.store( bBoth ? pfnLeave : nullptr, std::memory_order_release );
	s_pfnProfileEnter.store( bBoth ? pfnEnter : nullptr, std::memory_order_release );
}

CDbgProfileScope::CDbgProfileScope( const char *pchScope, int nBudgetGroup )
	: m_pfnLeave( nullptr )
{
	// Enter is loaded before leave, the reverse of the order in SetDbgProfileScopeHooks; that
	// pairing depends on both orders.
	DbgProfileScopeEnterFunc_t pfnEnter = s_pfnProfileEnter.load( std::memory_order_acquire );
	if ( pfnEnter )
	{
		m_pfnLeave = s_pfnProfileLeave.load( std::memory_order_acquire );
		// A null m_pfnLeave tells the destructor that nothing was entered.
		if ( m_pfnLeave )
			pfnEnter( pchScope, nBudgetGroup );
	}
}

CDbgProfileScope::~CDbgProfileScope()
{
	// The call goes through the pointer taken at construction, not through the slot, so a scope
	// that is open while the hooks are removed or replaced still gets its own leave call.
	if ( m_pfnLeave )
		m_pfnLeave();
}
