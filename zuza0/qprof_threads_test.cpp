// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"
#include "zuza0/testsupport/childexitstatus.h"
#include "zuza0/testsupport/qprofmanager.h"
#include "zuza0/testsupport/spewlog.h"
#include "zuza0/threadtools_id.h"
#include "zuza0/threadtools_interlocked.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Scopes, thread profiles and the registry, each case on threads of its own so that every thread
// starts without a profile.

namespace
{
class QProfThreads : public testing::Test
{
protected:
	void SetUp() override
	{
		g_vecSpews.clear();
		SetSpewOutputFunc( &RecordingOutputFunc );
	}
	void TearDown() override { SetSpewOutputFunc( nullptr ); }

	static int CountAsserts( const char *pchText )
	{
		std::lock_guard< std::mutex > lock( g_spewMutex );
		int nCount = 0;
		for ( const auto &spew : g_vecSpews )
			nCount += ( spew.first == SPEW_ASSERT && spew.second.find( pchText ) != std::string::npos ) ? 1 : 0;
		return nCount;
	}

	// Runs fn on a fresh thread and waits for it.
	template < typename F >
	static void OnNewThread( F fn )
	{
		std::thread thread( fn );
		thread.join();
	}

	// After join the kernel may take a moment to forget the thread id.
	static void WaitUntilGone( uint32_t unThreadId )
	{
		for ( int i = 0; i < 5000 && ThreadIsThreadIdRunning( unThreadId ); ++i )
			std::this_thread::yield();
		ASSERT_FALSE( ThreadIsThreadIdRunning( unThreadId ) );
	}
};

// Counts this test as a profiling thread for its lifetime, as the profiler's control layer would.
class CActiveThreadGuard
{
public:
	CActiveThreadGuard() { ThreadInterlockedIncrement( &g_QProfActiveThreads ); }
	~CActiveThreadGuard() { ThreadInterlockedDecrement( &g_QProfActiveThreads ); }
	CActiveThreadGuard( const CActiveThreadGuard & ) = delete;
	CActiveThreadGuard &operator=( const CActiveThreadGuard & ) = delete;
};

const char k_szScope[] = "Scope";
const char k_szNested[] = "Nested";

TEST_F( QProfThreads, IdleScopeHoldsNothing )
{
	ASSERT_EQ( __atomic_load_n( &g_QProfActiveThreads, __ATOMIC_RELAXED ), 0 );
	OnNewThread( [] {
		{
			CQProfScope scope( k_szScope, 16 );
			EXPECT_EQ( scope.Profile(), nullptr );
		}
		IsSpewActive( "qprof_test", 1 ); // the spew groups' scope, through the assertion hooks
		EXPECT_EQ( g_QProfile.Get(), nullptr ) << "no profile is made while no thread profiles";
	} );
}

TEST_F( QProfThreads, ScopesOnTheThreadProfile )
{
	CActiveThreadGuard active;
	OnNewThread( [] {
		// The first scope makes and registers the thread's profile, which is still idle.
		{
			CQProfScope scope( k_szScope, 16 );
			EXPECT_EQ( scope.Profile(), nullptr );
		}
		CQProfile *pProfile = static_cast< CQProfile * >( g_QProfile.Get() );
		ASSERT_NE( pProfile, nullptr );
		EXPECT_TRUE( g_QProfManager.BHasProfile( pProfile ) );
		EXPECT_EQ( pProfile->ThreadId(), static_cast< int >( ThreadGetCurrentId() ) );
		ASSERT_NE( pProfile->GetThreadEntry(), nullptr );
		EXPECT_EQ( pProfile->GetThreadEntry()->m_nOSThreadId, static_cast< int32_t >( ThreadGetCurrentId() ) );
		EXPECT_EQ( pProfile->GetThreadEntry()->m_nReportFlags.load(), 17 );
		EXPECT_EQ( pProfile->GetThreadEntry()->m_flDuration.load(), -1.0f );

		pProfile->Enable();
		{
			CQProfScope scope( k_szScope, 16 );
			EXPECT_EQ( scope.Profile(), pProfile );
			CQProfNode *pNode = pProfile->GetCurrentNode();
			EXPECT_STREQ( pNode->m_pszName, "Scope" );
			EXPECT_EQ( pNode->m_pScopeRecord, &scope );
			{
				CQProfScope nested( k_szNested, 0 );
				EXPECT_EQ( pProfile->GetCurrentNode()->m_pParent, pNode );
				EXPECT_EQ( pProfile->GetCurrentNode()->m_nBudgetGroup, 16 );
				IsSpewActive( "qprof_test", 1 );
				const CQProfNode *pSpew = CQProfile::FindNodeByName( pProfile->GetRoot(), "IsSpewActive" );
				ASSERT_NE( pSpew, nullptr ) << "the spew groups' scope reaches the profiler through its hook";
				EXPECT_EQ( pSpew->m_pParent, pProfile->GetCurrentNode() );
				EXPECT_EQ( pSpew->m_nBudgetGroup, 13 );
				EXPECT_EQ( pSpew->m_nCurFrameCalls, 1 );
				EXPECT_EQ( pSpew->m_nRecursions, 0 ) << "and is left again";
			}
			EXPECT_EQ( pProfile->GetCurrentNode(), pNode );
		}
		EXPECT_TRUE( pProfile->IsAtRoot() );
		pProfile->MarkFrame( "profiled thread" );
		EXPECT_STREQ( pProfile->GetThreadName(), "profiled thread" );

		// A second profile for the same thread is refused.
		EXPECT_EQ( QProfCreateThreadProfile(), pProfile );
		pProfile->Disable();
	} );
	EXPECT_EQ( CountAsserts( "!g_QProfile" ), 1 );
}

TEST_F( QProfThreads, RegistryHoldsAtMost2048LiveThreads )
{
	ManagerPtr_t pManager( new KestrelQProf::CQProfManager() );
	const int32_t nThreadId = static_cast< int32_t >( ThreadGetCurrentId() );
	int nRegistered = 0;
	for ( int i = 0; i < MAX_THREADS_TO_QPROF_AT_ONCE; ++i )
		nRegistered += pManager->RegisterProfile( nullptr, nThreadId, nThreadId ) ? 1 : 0;
	EXPECT_EQ( nRegistered, 2048 );
	EXPECT_EQ( CountAsserts( "No room" ), 0 );

	CQProfile *pProfile = new CQProfile();
	EXPECT_EQ( pManager->RegisterProfile( pProfile, nThreadId, nThreadId ), nullptr );
	EXPECT_EQ( CountAsserts( "No room for new profile in qprof thread profile list, grow MAX_THREADS_TO_QPROF_AT_ONCE" ), 1 );
	EXPECT_FALSE( pManager->BHasProfile( pProfile ) );
	delete pProfile; // not taken: still the caller's
}

TEST_F( QProfThreads, DeadThreadsSlotIsReclaimed )
{
	ManagerPtr_t pManager( new KestrelQProf::CQProfManager() );
	const int32_t nLiveId = static_cast< int32_t >( ThreadGetCurrentId() );
	uint32_t unDeadId = 0;
	OnNewThread( [ &unDeadId ] { unDeadId = ThreadGetCurrentId(); } );
	WaitUntilGone( unDeadId );

	CQProfile *pFirst = new CQProfile();
	CQProfile *pDead = new CQProfile();
	CQProfile *pNew = new CQProfile();
	ASSERT_NE( pManager->RegisterProfile( pFirst, nLiveId, nLiveId ), nullptr );
	ASSERT_NE( pManager->RegisterProfile( pDead, static_cast< int32_t >( unDeadId ), static_cast< int32_t >( unDeadId ) ), nullptr );

	// The dead thread was profiling: reclaiming its slot stops it and counts it out.
	pDead->Enable();
	const int32_t nActiveBefore = ThreadInterlockedIncrement( &g_QProfActiveThreads ) - 1;
	CQProfThreadEntry *pEntry = pManager->RegisterProfile( pNew, nLiveId, nLiveId );
	ASSERT_NE( pEntry, nullptr );
	EXPECT_EQ( __atomic_load_n( &g_QProfActiveThreads, __ATOMIC_RELAXED ), nActiveBefore );
	EXPECT_EQ( pEntry->m_pProfile, pNew );
	EXPECT_FALSE( pManager->BHasProfile( pDead ) );

	// Slot order: the live first entry, then the new one in the reclaimed slot.
	CQProfile **ppProfiles = nullptr;
	ASSERT_EQ( pManager->GetProfiles( &ppProfiles ), 2 );
	EXPECT_EQ( ppProfiles[ 0 ], pFirst );
	EXPECT_EQ( ppProfiles[ 1 ], pNew );
	g_pMemAllocKestrel()->Free( ppProfiles );
}

// A thread that registered and used its own profile and then ended, unjoined: the registration that
// reclaims its slot frees that profile. The race detector must see the thread's end ordered before
// that, as the kernel's answer orders it.
TEST_F( QProfThreads, AnEndedThreadsProfileIsFreedAfterItsLastUse )
{
	ManagerPtr_t pManager( new KestrelQProf::CQProfManager() );
	std::atomic< uint32_t > unDeadId{ 0 };
	CQProfile *pDead = new CQProfile();
	std::thread( [ &pManager, &unDeadId, pDead ] {
		const int32_t nId = static_cast< int32_t >( ThreadGetCurrentId() );
		pDead->SetThreadEntry( pManager->RegisterProfile( pDead, nId, nId ) );
		pDead->MarkFrame( "ended" );
		// Relaxed: nothing but the thread's end may order its use of the profile before the reclaim.
		unDeadId.store( static_cast< uint32_t >( nId ), std::memory_order_relaxed );
	} ).detach();
	uint32_t unId = 0;
	for ( int i = 0; i < 10000 && ( ( unId = unDeadId.load( std::memory_order_relaxed ) ) == 0 || ThreadIsThreadIdRunning( unId ) ); ++i )
		std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	ASSERT_NE( unId, 0u );
	ASSERT_FALSE( ThreadIsThreadIdRunning( unId ) );

	const int32_t nLiveId = static_cast< int32_t >( ThreadGetCurrentId() );
	CQProfile *pNew = new CQProfile();
	CQProfThreadEntry *pEntry = pManager->RegisterProfile( pNew, nLiveId, nLiveId );
	ASSERT_NE( pEntry, nullptr );
	EXPECT_EQ( pEntry->m_pProfile, pNew );
	EXPECT_FALSE( pManager->BHasProfile( pDead ) ) << "its slot was reclaimed";
}

// The child of a fork runs on the forking thread under a new id, and every other thread of the parent
// is gone there: a sweep of dead threads' slots frees their profiles, never the forking thread's own.
TEST_F( QProfThreads, AForkedChildKeepsTheForkingThreadsProfile )
{
	int nChild = -1;
	OnNewThread( [ &nChild ] {
		CQProfile *pProfile = QProfCreateThreadProfile();
		ASSERT_NE( pProfile, nullptr );
		nChild = RunInChild( [ pProfile ] {
			// Past the sweep's five-second spacing, whenever the parent last swept.
			QProfSetClockForTesting( [] { return ~uint64_t( 0 ) / 2; } );
			g_QProfManager.ReapDeadThreads();
			QProfSetClockForTesting( nullptr );
			if ( !g_QProfManager.BHasProfile( pProfile ) )
				return 1;
			return pProfile->ThreadId() == static_cast< int >( ThreadGetCurrentId() ) ? 0 : 2;
		} );
	} );
	EXPECT_EQ( nChild, 0 ) << "1: the forking thread's profile was freed; 2: its entry kept the parent's thread id";
}

TEST_F( QProfThreads, ThreadsRegisterConcurrently )
{
	constexpr int k_nThreads = 16;
	std::atomic< int > nRegistered{ 0 };
	// Every thread stays until all have registered: a thread's end is no synchronisation that the race
	// detector sees, so a registration must not reclaim the slot of a worker that used its profile.
	std::latch allRegistered( k_nThreads );
	std::vector< std::thread > vecThreads;
	for ( int i = 0; i < k_nThreads; ++i )
	{
		vecThreads.emplace_back( [ &nRegistered, &allRegistered ] {
			CQProfile *pProfile = QProfCreateThreadProfile();
			if ( pProfile && pProfile->GetThreadEntry() && g_QProfManager.BHasProfile( pProfile )
				&& pProfile->ThreadId() == static_cast< int >( ThreadGetCurrentId() ) )
				++nRegistered;
			allRegistered.arrive_and_wait();
			pProfile->MarkFrame( "worker" ); // idle: runs the listeners only
		} );
	}
	for ( std::thread &thread : vecThreads )
		thread.join();
	EXPECT_EQ( nRegistered.load(), k_nThreads );
	EXPECT_EQ( CountAsserts( "" ), 0 );
}

} // namespace
