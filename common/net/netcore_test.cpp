/*
 * Exercises the network core's life cycle: start-up, the frame functions it registers, its two
 * worker pools, packet freeing, validation and the way shutdown takes it all apart. Each test
 * brings the core up with CNet::Init on a frame-function manager and ends it with CNet::Shutdown,
 * since the core's state is static and would otherwise reach the next test. Work items complete on
 * real threads, so tests wait for them in real time; dispatch happens later, on the thread that
 * drains the pool. The drain's time limit is tested with a fake tick clock that the dispatched
 * items themselves push forward.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/linuxhelpers/platformstubs.h"
#include "common/net/net.h"
#include "common/net/netpacket.h"
#include "common/net/networkitems_internal.h"
#include "common/net/testsupport/testtransport.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/testsupport/workitems.h"
#include "common/runtime/workthreadpool.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "stat.h"
#include "zuza0/platform.h"

namespace
{
// Filled in deletion order. The observer gets a name and no context argument, so its record has to
// live at file scope.
std::vector< std::string > s_vecDeletedFrameFunctions;

void NoteDeletedFrameFunction( const char *pchName )
{
	// Stores a copy of the text, so the record stays readable after the frame function is gone.
	s_vecDeletedFrameFunctions.push_back( pchName );
}

// The names of the core's functions in one list of the manager.
std::vector< std::string > NetFrameFunctions( const CFrameFunctionMgr &manager, EFrameType eFrameType )
{
	std::vector< std::string > vecNames;
	for ( CBaseFrameFunction *pFunction : manager.GetFrameFunctions( eFrameType ) )
	{
		// rfind with position 0 can match at the start only, so this is a prefix test. List order
		// is kept, which lets the tests compare the order of registration too.
		if ( pFunction && std::string( pFunction->GetName() ).rfind( "CNet::", 0 ) == 0 )
			vecNames.push_back( pFunction->GetName() );
	}
	return vecNames;
}

// Looks the address up without dereferencing it, so it can be asked about a pool that has already
// been deleted. Null gives false.
bool BIsLivePool( CWorkThreadPool *pPool )
{
	CUtlRBTree< CWorkThreadPool * > &pools = GetAllWorkThreadPools();
	return pPool && pools.Find( pPool ) != pools.InvalidIndex();
}

// Waits (in real time) until the pool holds a completed item.
bool BWaitForCompleted( CWorkThreadPool *pPool )
{
	// Uses the steady clock, not the platform's ticks: the drain test freezes those, and a
	// deadline based on them would not arrive while this loop waits.
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
	while ( pPool->GetCompletedWorkItemCount() == 0 )
	{
		if ( std::chrono::steady_clock::now() > end )
			return false;
		std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	}
	return true;
}

// A tick clock that only moves when a test moves it.
std::atomic< uint64_t > s_ulFakeTicks{ 0 };
// A plain function, as Plat_SetTicksForTesting takes one. The value is atomic, so a reader on
// another thread sees it whole.
uint64_t FakeTicks()
{
	return s_ulFakeTicks.load();
}

// At each dispatch: 30 s pass, and a successor is queued and completed before the dispatch returns,
// so the pool never runs dry. Each item keeps its creator's reference (a pool dispatches only items
// someone still holds) until its own dispatch; the last one queued is s_pLastEndlessItem.
class CEndlessItem;
CEndlessItem *s_pLastEndlessItem = nullptr;

class CEndlessItem : public CWorkItem
{
public:
	explicit CEndlessItem( int *pcDispatches ) : m_pcDispatches( pcDispatches ) { s_pLastEndlessItem = this; }
	const char *GetWorkItemClassName() const override { return "CEndlessItem"; }
	const char *GetThreadProcessName() const override { return "CEndlessItem::ThreadProcess"; }
	bool ThreadProcess( CWorkThread * ) override { return true; }
	bool DispatchCompletedWorkItem( CJobMgr * ) override
	{
		++*m_pcDispatches;
		s_ulFakeTicks += 30 * Plat_GetTicksPerSecond();
		// The pool must still be reachable through CNet while Shutdown drains it, because the
		// successor is queued from inside the drain.
		CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
		EXPECT_TRUE( pPool->AddWorkItem( new CEndlessItem( m_pcDispatches ) ) );
		// Without this wait the drain could find nothing completed and end early, and the test
		// would no longer reach the time limit.
		EXPECT_TRUE( BWaitForCompleted( pPool ) );
		// Drops the creator's reference last: the item may be deleted once its references are
		// gone, so no member is used after this.
		Release();
		return true;
	}

private:
	int *m_pcDispatches;
};
} // namespace

TEST( NetCore, InitTwiceRegistersTheFrameFunctionsOnce )
{
	CFrameFunctionMgr manager;
	CAssertCapture asserts;
	CNet::Init( 0, &manager );
	// The second Init runs on another thread and is joined at once, so the two calls do not
	// overlap. Afterwards that thread counts as the main one, which is why the check below expects
	// false here.
	std::thread( [ &manager ] { CNet::Init( 0, &manager ); } ).join();
	EXPECT_FALSE( CNet::BIsMainThread() ) << "a second Init only takes the caller as the main thread";
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();

	// The vectors are compared whole, so a duplicate registration, a missing function or a changed
	// order all fail.
	EXPECT_EQ( NetFrameFunctions( manager, k_EFrameTypeRunUntilCompleted ),
		( std::vector< std::string >{ "CNet::BFrameHandleCompletedWorkItems", "CNet::BFrameFuncRunHosts" } ) );
	EXPECT_EQ( NetFrameFunctions( manager, k_EFrameTypeRunOnce ),
		( std::vector< std::string >{ "CNet::BFrameFuncPollConnections", "CNet::BFrameFuncWakeUpConnections" } ) );
	EXPECT_TRUE( NetFrameFunctions( manager, k_EFrameTypeRunUntilCompletedLowPri ).empty() );

	// A third Init makes this thread the main one again before it calls Shutdown.
	CNet::Init( 0, &manager );
	EXPECT_TRUE( CNet::BIsMainThread() );
	CNet::Shutdown();
}

TEST( NetCore, PoolsAreSetUpForTheirWork )
{
	CFrameFunctionMgr manager;
	CNet::Init( 0, &manager );
	struct Case
	{
		CWorkThreadPool *pPool;
		const char *pszName;
		bool bOrdered;
		int cMaxThreads;
		int eGrowthPolicy;
		uint64_t cubStack;
	};
	// The encrypt pool is ordered and has one thread, so its results come out in the order queued;
	// the resolver pool may run four lookups side by side and gives no order.
	const Case cases[] = {
		{ CNet::GetWorkThreadPool(), "CNet Encrypt", true, 1, k_nWorkThreadGrowthQueueLength, 0 },
		{ CNet::GetResolverThreadPool(), "CNet Resolver", false, 4, k_nWorkThreadGrowthAllBusy, 32768 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// An ASSERT, since the checks below dereference the pool.
		ASSERT_TRUE( BIsLivePool( c.pPool ) );
		EXPECT_STREQ( c.pPool->GetName(), c.pszName );
		EXPECT_EQ( c.pPool->BEnsureOutputOrdering(), c.bOrdered );
		EXPECT_EQ( c.pPool->GetMaxThreads(), c.cMaxThreads );
		EXPECT_EQ( c.pPool->GetGrowthPolicy(), c.eGrowthPolicy );
		EXPECT_EQ( c.pPool->GetThreadStackSize(), c.cubStack );
	}

	// Changes the thread limit from 1 to 3, turns polling on and sets the signal interval to 5 ms;
	// the growth policy must stay as Init set it.
	CNet::SetWorkThreadPoolOptions( 3, true, 5 );
	CWorkThreadPool *pEncrypt = CNet::GetWorkThreadPool();
	EXPECT_EQ( pEncrypt->GetMaxThreads(), 3 );
	EXPECT_EQ( pEncrypt->GetGrowthPolicy(), k_nWorkThreadGrowthQueueLength );
	EXPECT_TRUE( pEncrypt->BPollForWork() );
	EXPECT_EQ( pEncrypt->GetSignalIntervalMS(), 5 );
	CNet::Shutdown();
}

// Shutdown hands out what the pools completed, then takes the core apart in a fixed order.
TEST( NetCore, ShutdownDispatchesThenTakesTheCoreApart )
{
	CFrameFunctionMgr manager;
	CTestNetTransport tcp( k_EConnectionTypeTCP );
	CTestNetTransport udp( k_EConnectionTypeUDP );
	CTestNetTransport webSocket( k_EConnectionTypeWebSocket );
	// The step list is static and shared by all test transports, so it is emptied before Init and
	// again after it; each comparison then sees the steps of one phase.
	CTestNetTransport::s_vecGlobalSteps.clear();
	CNet::Init( 0, &manager );
	EXPECT_EQ( CTestNetTransport::s_vecGlobalSteps, ( std::vector< std::string >{ "3:GlobalInit" } ) );
	CTestNetTransport::s_vecGlobalSteps.clear();

	CWorkThreadPool *pEncrypt = CNet::GetWorkThreadPool();
	CWorkThreadPool *pResolver = CNet::GetResolverThreadPool();
	ItemStats_t rgStats[ 2 ];
	CWorkThreadPool *rgpPools[ 2 ] = { pEncrypt, pResolver };
	CTestItem *rgpItems[ 2 ];
	for ( int i = 0; i < 2; ++i )
	{
		rgpItems[ i ] = new CTestItem( i, &rgStats[ i ] );
		ASSERT_TRUE( rgpPools[ i ]->AddWorkItem( rgpItems[ i ] ) );
		// Both items are now completed but not dispatched, as nothing has run the frame functions.
		// Any dispatch counted later must come from Shutdown.
		ASSERT_TRUE( BWaitForCompleted( rgpPools[ i ] ) );
	}
	int nOwner = 0;
	// The callbacks are compared as pointers and not called, so the address of a local int will do
	// as an owner.
	ASSERT_TRUE( CNet::RegisterUDPSocketCallback( 5, reinterpret_cast< IUDPSocketCallback * >( &nOwner ) ) );
	ASSERT_TRUE( CNet::RegisterTCPHostCallback( 9, reinterpret_cast< ITCPHostCallback * >( &nOwner ) ) );

	s_vecDeletedFrameFunctions.clear();
	CNet::SetFrameFunctionDeletedObserverForTesting( NoteDeletedFrameFunction );
	CNet::Shutdown();
	CNet::SetFrameFunctionDeletedObserverForTesting( nullptr );

	for ( int i = 0; i < 2; ++i )
	{
		EXPECT_EQ( rgStats[ i ].m_cDispatched.load(), 1 );
		// The test holds its own reference until here. Releasing it before Shutdown would leave
		// the pool as sole holder, and the item would not be dispatched.
		rgpItems[ i ]->Release();
	}
	EXPECT_FALSE( BIsLivePool( pEncrypt ) );
	EXPECT_FALSE( BIsLivePool( pResolver ) );
	EXPECT_EQ( CNet::GetWorkThreadPool(), nullptr );
	EXPECT_EQ( CNet::GetResolverThreadPool(), nullptr );
	EXPECT_EQ( CTestNetTransport::s_vecGlobalSteps, ( std::vector< std::string >{ "1:GlobalShutdown", "2:GlobalShutdown" } ) );
	EXPECT_EQ( CNet::GetUDPSocketCallback( 5 ), nullptr );
	EXPECT_EQ( CNet::GetTCPHostCallback( 9 ), nullptr );
	// One record covers both lists. The expected order is that of deletion, which differs from the
	// order of registration checked in the first test.
	EXPECT_EQ( s_vecDeletedFrameFunctions, ( std::vector< std::string >{ "CNet::BFrameFuncPollConnections", "CNet::BFrameHandleCompletedWorkItems",
												"CNet::BFrameFuncRunHosts", "CNet::BFrameFuncWakeUpConnections" } ) );
	for ( EFrameType eFrameType : { k_EFrameTypeRunOnce, k_EFrameTypeRunUntilCompleted } )
		EXPECT_TRUE( NetFrameFunctions( manager, eFrameType ).empty() );
	EXPECT_FALSE( CNet::BIsInitialized() );
	EXPECT_TRUE( CNet::BIsShuttingDown() );

	// The shutting-down flag outlasts Shutdown and is cleared by the next Init, so the core can be
	// started again in the same process.
	CNet::Init( 0, &manager );
	EXPECT_FALSE( CNet::BIsShuttingDown() );
	CNet::Shutdown();
}

namespace
{
// Holds the pool's worker until the pool stops its threads; the pool holds the only reference.
class CUntilStopItem : public CWorkItem
{
public:
	explicit CUntilStopItem( CThreadEvent *pStarted ) : m_pStarted( pStarted ) {}
	const char *GetWorkItemClassName() const override { return "CUntilStopItem"; }
	const char *GetThreadProcessName() const override { return "CUntilStopItem::ThreadProcess"; }
	bool ThreadProcess( CWorkThread *pThread ) override
	{
		// Tells the test that the worker is taken; whatever is queued after this stays behind the
		// item.
		m_pStarted->Set();
		while ( !pThread->BExitRequested() )
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		return true;
	}
	bool DispatchCompletedWorkItem( CJobMgr * ) override { return true; }

private:
	CThreadEvent *m_pStarted;
};
} // namespace

// The drain ends as soon as nothing completed waits; the connections' disconnect items still queued
// behind busy work are freed with the pool, not leaked.
TEST( NetCore, ShutdownFreesTheDisconnectItemsThePoolStoppedWith )
{
	CFrameFunctionMgr manager;
	CTestNetTransport tcp( k_EConnectionTypeTCP );
	CNet::Init( 0, &manager );
	// A baseline, so that the checks hold whatever items exist already.
	const int32_t cLiveBefore = GetLiveConnectionItemCount();
	CTestNetConnection *pConnection = tcp.Make( k_EConnectionStateConnected );
	ASSERT_NE( pConnection, nullptr );
	const HConnection hConnection = pConnection->GetHConnection();

	// Lives on the test's stack and outlasts the item, which ends when Shutdown stops the pool's
	// threads.
	CThreadEvent evStarted;
	CUntilStopItem *pBusy = new CUntilStopItem( &evStarted );
	ASSERT_TRUE( CNet::GetWorkThreadPool()->AddWorkItem( pBusy ) );
	pBusy->Release();
	// Queueing the disconnect items before the worker is busy could let some of them run, and the
	// count of four below would not be reliable.
	ASSERT_TRUE( evStarted.Wait( 10000 ) );
	EXPECT_TRUE( BQueueImmediateDisconnectItem( hConnection ) );
	EXPECT_TRUE( BQueueDestroyItem( hConnection ) );
	EXPECT_TRUE( BQueueAsyncDisconnectItem( hConnection ) );
	EXPECT_TRUE( BQueueOnDisconnectItem( hConnection, k_EResultOK ) );
	EXPECT_EQ( GetLiveConnectionItemCount(), cLiveBefore + 4 );

	CNet::Shutdown();
	EXPECT_EQ( GetLiveConnectionItemCount(), cLiveBefore );
}

// Completed items that keep coming are dispatched for 100 s of the tick clock, not for ever.
TEST( NetCore, ShutdownDrainEndsAfterOneHundredSeconds )
{
	CFrameFunctionMgr manager;
	CNet::Init( 0, &manager );
	int cDispatches = 0;
	ASSERT_TRUE( CNet::GetWorkThreadPool()->AddWorkItem( new CEndlessItem( &cDispatches ) ) );
	ASSERT_TRUE( BWaitForCompleted( CNet::GetWorkThreadPool() ) );

	// The fake clock starts at the real tick value, so switching to it causes no jump that would
	// use up part of the 100 s.
	s_ulFakeTicks = Plat_GetTicks();
	Plat_SetTicksForTesting( FakeTicks );
	CNet::Shutdown();
	Plat_SetTicksForTesting( nullptr );
	// At 30 s a dispatch, the fourth one passes the 100 s mark.
	EXPECT_EQ( cDispatches, 4 );
	// Four dispatches queued four successors, so five items were made. The fifth was not
	// dispatched and still has its creator's reference, dropped here.
	s_pLastEndlessItem->Release();
}

TEST( NetCore, HostFrameFunctionFreesPacketsThenRunsTheHosts )
{
	CFrameFunctionMgr manager;
	CNet::Init( 0, &manager );
	CTestNetTransport tcp( k_EConnectionTypeTCP );
	CSTime::SetServerTimeCur( 1000000 );
	CNetPacket *pPacket = CNet::AllocNetPacket( "abc", 3 );
	// Release puts the packet on the delayed-delete queue instead of freeing it, hence the count
	// of 1.
	pPacket->Release();
	ASSERT_EQ( GetDeletedPacketQueueCount(), 1 );
	// Exactly the delay later, which must already be enough to free the packet.
	CSTime::SetServerTimeCur( 1000000 + k_cMicroSecNetPacketDeleteDelay );

	CFrameTimeLimit limit( 5000 );
	// Freeing a packet does not count as remaining work: the result is false until the transport
	// reports more host work. Both calls run the hosts, so the counter ends at 2.
	EXPECT_FALSE( CNet::BFrameFuncRunHosts( &limit ) );
	EXPECT_EQ( GetDeletedPacketQueueCount(), 0 );
	tcp.m_bMoreHostWork = true;
	EXPECT_TRUE( CNet::BFrameFuncRunHosts( &limit ) );
	EXPECT_EQ( tcp.m_cRunHosts, 2 );
	CNet::Shutdown();
}

TEST( NetCore, ShutdownFreesPacketsReleasedJustBefore )
{
	CFrameFunctionMgr manager;
	CNet::Init( 0, &manager );
	// The clock is not moved again, so the delete delay has not passed when Shutdown runs; it must
	// free both packets regardless.
	CSTime::SetServerTimeCur( 2000000 );
	const int32_t cLive = CNet::GetNetPacketCount();
	CNet::AllocNetPacket( "abc", 3 )->Release();
	CNet::AllocNetPacket( "de", 2 )->Release();
	ASSERT_EQ( GetDeletedPacketQueueCount(), 2 );
	CAssertCapture asserts;
	CNet::Shutdown();
	EXPECT_EQ( GetDeletedPacketQueueCount(), 0 );
	EXPECT_EQ( CNet::GetNetPacketCount(), cLive );
	EXPECT_EQ( asserts.Count(), 0 ) << "emptying the queue is no error";
}

TEST( NetCore, ValidationReportsThePoolsMapsAndTransports )
{
	CFrameFunctionMgr manager;
	CNet::Init( 0, &manager );
	CTestNetTransport tcp( k_EConnectionTypeTCP );
	int nOwner = 0;
	// Gives the map an entry, so that validation has something of it to report.
	ASSERT_TRUE( CNet::RegisterUDPSocketCallback( 5, reinterpret_cast< IUDPSocketCallback * >( &nOwner ) ) );

	CClaimRecorder recorder;
	CNet::ValidateStatics( recorder.Validator() );
	for ( CWorkThreadPool *pPool : { CNet::GetWorkThreadPool(), CNet::GetResolverThreadPool() } )
		EXPECT_NE( recorder.PathOf( pPool ), "" ) << pPool->GetName();
	const std::vector< std::string > vecPaths = recorder.Paths();
	EXPECT_TRUE( std::any_of( vecPaths.begin(), vecPaths.end(),
		[]( const std::string &strPath ) { return strPath.find( "sm_mapUDPSocketOwnerCallback" ) != std::string::npos; } ) );
	EXPECT_EQ( tcp.m_cValidated, 1 );
	CNet::Shutdown();
}

// The frame-function manager and the network core both start the platform: whichever comes first
// runs the one-time hook.
TEST( NetCore, PlatformHookRunsOnceWhoeverComesFirst )
{
	// Static, so the lambda can count without a capture and still convert to a plain function
	// pointer.
	static int s_cHookCalls;
	SetPlatformOneTimeHookObserverForTesting( [] { ++s_cHookCalls; } );

	ResetPlatformOneTimeHookForTesting();
	s_cHookCalls = 0;
	// Uses the global manager, which exists already; constructing a local one here would run the
	// hook before Init could.
	CNet::Init( 0, &g_FrameFunctionMgr );
	EXPECT_EQ( s_cHookCalls, 1 ) << "the network core first";
	{
		CFrameFunctionMgr manager;
	}
	EXPECT_EQ( s_cHookCalls, 1 );
	CNet::Shutdown();

	ResetPlatformOneTimeHookForTesting();
	s_cHookCalls = 0;
	{
		// This time the manager's constructor runs the hook, and Init must not run it again.
		CFrameFunctionMgr manager;
		CNet::Init( 0, &manager );
		CNet::Shutdown();
	}
	EXPECT_EQ( s_cHookCalls, 1 ) << "a manager first";

	SetPlatformOneTimeHookObserverForTesting( nullptr );
}
