// The profiler's process-wide state, scope entry on the calling thread's profile, and the profiler
// scope that the assertion and spew code opens through its hook.
#include "zuza0/qprof.h"

#include "zuza0/dbg.h"
#include "zuza0/dbg_hooks.h"
#include "zuza0/qprof_internal.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_id.h"

#include <atomic>
#include <pthread.h>
#include <unistd.h>
#include <new>

int32_t g_QProfActiveThreads = 0;

namespace
{
// Never destroyed: threads still running at exit may reach the slot and the lock.
CThreadLocalBase &BuildProfileSlot()
{
	alignas( CThreadLocalBase ) static unsigned char s_storage[ sizeof( CThreadLocalBase ) ];
	static CThreadLocalBase *s_pSlot = new ( s_storage ) CThreadLocalBase();
	return *s_pSlot;
}

CThreadFastMutex &BuildReportMutex()
{
	alignas( CThreadFastMutex ) static unsigned char s_storage[ sizeof( CThreadFastMutex ) ];
	static CThreadFastMutex *s_pMutex = new ( s_storage ) CThreadFastMutex();
	return *s_pMutex;
}

CQProfile *CurrentProfile()
{
	return static_cast< CQProfile * >( BuildProfileSlot().Get() );
}

// The hook's leave carries no state, so each thread remembers which of its open hook scopes were
// entered. Scopes nested deeper than the bit set can hold are not profiled.
struct DbgScopeStack_t
{
	uint64_t m_ullEntered;
	int m_nDepth;
};
thread_local DbgScopeStack_t t_dbgScopes = { 0, 0 };

void DbgProfileScopeEnter( const char *pchScope, int nBudgetGroup )
{
	DbgScopeStack_t &scopes = t_dbgScopes;
	const int nDepth = scopes.m_nDepth++;
	if ( nDepth >= 64 )
		return;
	// The scope record only has to lie on this thread's stack, as the caller's own would.
	const bool bEntered = QProfIsActive() && QProfEnterScope( pchScope, nBudgetGroup, __builtin_frame_address( 0 ) );
	const uint64_t ullBit = 1ull << nDepth;
	scopes.m_ullEntered = bEntered ? ( scopes.m_ullEntered | ullBit ) : ( scopes.m_ullEntered & ~ullBit );
}

void DbgProfileScopeLeave()
{
	DbgScopeStack_t &scopes = t_dbgScopes;
	if ( scopes.m_nDepth <= 0 )
		return;
	const int nDepth = --scopes.m_nDepth;
	if ( nDepth >= 64 || !( scopes.m_ullEntered & ( 1ull << nDepth ) ) )
		return;
	if ( CQProfile *pProfile = CurrentProfile() )
		pProfile->ExitScope();
}

[[maybe_unused]] const bool s_bDbgHooksInstalled = ( SetDbgProfileScopeHooks( &DbgProfileScopeEnter, &DbgProfileScopeLeave ), true );

// A fork's child runs on the forking thread under a new id, and the parent's other threads are gone
// there: the forking thread's entry takes the new id, so that the sweep of dead threads' slots, which
// asks the kernel about each id, never frees the profile that thread still uses.
void RekeyForkingThreadInChild()
{
	CQProfile *pProfile = CurrentProfile();
	if ( CQProfThreadEntry *pEntry = pProfile ? pProfile->GetThreadEntry() : nullptr )
		pEntry->m_nThreadId = pEntry->m_nOSThreadId = static_cast< int32_t >( gettid() );
}

// Tests' tick source; null: the platform clocks.
std::atomic< uint64_t ( * )() > s_pfnGetTicksForTesting{ nullptr };
} // namespace

void QProfSetClockForTesting( uint64_t ( *pfnGetTicks )() )
{
	s_pfnGetTicksForTesting.store( pfnGetTicks, std::memory_order_release );
}

int64_t QProfGetTicks()
{
	uint64_t ( *pfnGetTicks )() = s_pfnGetTicksForTesting.load( std::memory_order_acquire );
	return static_cast< int64_t >( pfnGetTicks ? pfnGetTicks() : Plat_GetTicks() );
}

double QProfFloatTime()
{
	uint64_t ( *pfnGetTicks )() = s_pfnGetTicksForTesting.load( std::memory_order_acquire );
	return pfnGetTicks ? static_cast< double >( pfnGetTicks() ) * g_flPlatSecondsPerTick : Plat_FloatTime();
}

CThreadLocalBase &g_QProfile = BuildProfileSlot();
CThreadFastMutex &g_QProfReportMutex = BuildReportMutex();

CQProfile *QProfCreateThreadProfile()
{
	if ( CQProfile *pExisting = CurrentProfile() )
	{
		// A second profile would leave the first registered for a thread that no longer uses it.
		KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "!g_QProfile" ) );
		return pExisting;
	}
	[[maybe_unused]] static const int s_nAtForkResult = pthread_atfork( nullptr, nullptr, RekeyForkingThreadInChild );
	CQProfile *pProfile = new CQProfile();
	BuildProfileSlot().Set( pProfile );
	const uint32_t unThreadId = ThreadGetCurrentId();
	pProfile->SetThreadEntry( QProfRegistry().RegisterProfile( pProfile, static_cast< int32_t >( unThreadId ), static_cast< int32_t >( unThreadId ) ) );
	return pProfile;
}

CQProfile *QProfEnterScope( const char *pszName, int nBudgetGroup, const void *pScopeRecord )
{
	CQProfile *pProfile = CurrentProfile();
	if ( !pProfile )
		pProfile = QProfCreateThreadProfile();
	if ( !pProfile || !pProfile->EnterScope( pszName, nBudgetGroup, pScopeRecord ) )
		return nullptr;
	return pProfile;
}
