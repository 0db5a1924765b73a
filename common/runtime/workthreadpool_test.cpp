#include "common/runtime/workthreadpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "common/logging/logger.h"
#include "common/runtime/testsupport/busywait.h"
#include "common/runtime/testsupport/workitems.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"
#include "zuza0/testsupport/spewcapture.h"
#include "zuza0/testsupport/tracemarkercapture.h"
#include "zuza0/validator.h"

namespace
{
constexpr uint64_t k_cMicroSecLongBudget = 60000000;

uint64_t TicksFromMicroSec( uint64_t cMicroSec )
{
	return Plat_GetTicksPerSecond() * cMicroSec / 1000000;
}

class CNullFactory : public IWorkThreadFactory
{
public:
	CWorkThread *CreateWorkerThread( CWorkThreadPool * ) override
	{
		++m_cCalls;
		return nullptr;
	}
	int m_cCalls = 0;
};

// Worker threads that let a held item go as soon as the pool asks them to stop.
class CReleasingThread : public CWorkThread
{
public:
	CReleasingThread( CWorkThreadPool *pPool, CThreadEvent *pRelease ) : CWorkThread( pPool ), m_pRelease( pRelease ) {}
	void OnStopRequested() override { m_pRelease->Set(); }

private:
	CThreadEvent *m_pRelease;
};

class CReleasingFactory : public IWorkThreadFactory
{
public:
	explicit CReleasingFactory( CThreadEvent *pRelease ) : m_pRelease( pRelease ) {}
	CWorkThread *CreateWorkerThread( CWorkThreadPool *pPool ) override { return new CReleasingThread( pPool, m_pRelease ); }

private:
	CThreadEvent *m_pRelease;
};
} // namespace

TEST( WorkThreadPoolGrowth, NeedsMoreThreadsDecision )
{
	struct Case_t
	{
		const char *pchName;
		int ePolicy;
		int n, q, p;
		int64_t b;
		uint64_t ulTarget;
		bool bExpected;
		bool bAsserts;
	};
	const Case_t cases[] = {
		{ "no thread yet", 0, 0, 0, 0, 0, 0, true, false },
		{ "0: queue below 12 per thread", 0, 2, 23, 2, 0, 0, false, false },
		{ "0: queue at 12 per thread", 0, 2, 24, 2, 0, 0, true, false },
		{ "0: backlog at half a second", 0, 2, 1, 0, 500000, 0, false, false },
		{ "0: backlog over half a second", 0, 2, 1, 0, 500001, 0, true, false },
		{ "0: negative queue reads as empty", 0, 1, -5, 0, 0, 0, false, false },
		{ "1: a thread idle", 1, 3, 1, 1, 0, 0, false, false },
		{ "1: every thread busy", 1, 3, 1, 2, 0, 0, true, false },
		{ "1: busy threads, nothing waiting", 1, 2, 0, 2, 0, 0, true, false },
		{ "2: below 4 threads acts as 1", 2, 3, 0, 3, 0, 0, true, false },
		{ "2: below 4 threads, one idle", 2, 3, 0, 2, 0, 0, false, false },
		{ "2: from 4 threads acts as 0, all busy", 2, 4, 0, 4, 0, 0, false, false },
		{ "2: from 4 threads acts as 0, long queue", 2, 4, 48, 4, 0, 0, true, false },
		{ "unknown policy", 7, 2, 0, 0, 0, 0, true, true },
		{ "target wait exceeded", 0, 4, 1, 0, 100001, 100000, true, false },
		{ "target wait met", 0, 4, 1, 0, 100000, 100000, false, false },
		{ "target wait exceeded, policy 1", 1, 4, 1, 0, 200000, 100000, true, false },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CAssertCapture asserts;
		EXPECT_EQ( WorkThreadPoolNeedsMoreThreads( c.ePolicy, c.n, c.q, c.p, c.b, c.ulTarget ), c.bExpected );
		EXPECT_EQ( asserts.CountOf( "false" ), c.bAsserts ? 1 : 0 );
	}
}

// Three items finish in the order 2, 3, 1 (each waits for the completion of the one before it).
// An ordered pool hands them back in add order, an unordered one as they finished.
TEST( WorkThreadPool, OutputOrdering )
{
	struct Case_t
	{
		bool bOrdered;
		std::vector< int > expectedDispatch;
	};
	const Case_t cases[] = { { true, { 1, 2, 3 } }, { false, { 2, 3, 1 } } };
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.bOrdered ? "ordered" : "unordered" );
		CThreadEvent rgCompleted[ 4 ] = { CThreadEvent( true ), CThreadEvent( true ), CThreadEvent( true ), CThreadEvent( true ) };
		CTestPool pool( "OrderPool" );
		pool.SetDynamicThreads( 3, nullptr, k_nWorkThreadGrowthAllAtOnce );
		pool.SetEnsureOutputOrdering( c.bOrdered );
		pool.m_pAfterCompleted = [ &rgCompleted ]( int nId ) { rgCompleted[ nId ].Set(); };

		std::vector< int > dispatched;
		ItemStats_t rgStats[ 4 ];
		std::vector< CTestItem * > vecItems;
		for ( int nId = 1; nId <= 3; ++nId )
		{
			CTestItem *pItem = new CTestItem( nId, &rgStats[ nId ] );
			pItem->m_pDispatchLog = &dispatched;
			vecItems.push_back( pItem );
		}
		vecItems[ 0 ]->m_pHold = &rgCompleted[ 3 ];
		vecItems[ 2 ]->m_pHold = &rgCompleted[ 2 ];
		for ( CTestItem *pItem : vecItems )
			ASSERT_TRUE( pool.AddWorkItem( pItem ) );
		EXPECT_EQ( pool.GetThreadCount(), 3 );

		ASSERT_TRUE( pool.WaitForCompletions( 3 ) );
		EXPECT_EQ( pool.CompletionOrder(), ( std::vector< int >{ 2, 3, 1 } ) );
		CFrameTimeLimit limit( k_cMicroSecLongBudget );
		EXPECT_FALSE( pool.DispatchCompletedWorkItems( &limit, nullptr ) );
		EXPECT_EQ( dispatched, c.expectedDispatch );

		pool.StopWorkThreads();
		for ( CTestItem *pItem : vecItems )
			EXPECT_EQ( pItem->Release(), 0 );
		for ( int nId = 1; nId <= 3; ++nId )
			EXPECT_EQ( rgStats[ nId ].m_cDestroyed.load(), 1 );
	}
}

// Four producers add 500 items each to an ordered pool while the owner dispatches: every item is
// processed, dispatched and destroyed exactly once, and the dispatches follow the sequence numbers.
TEST( WorkThreadPool, ManyProducersOrdered )
{
	constexpr int k_cProducers = 4;
	constexpr int k_cPerProducer = 500;
	constexpr int k_cItems = k_cProducers * k_cPerProducer;
	CAssertCapture asserts;
	CTestPool pool( "ManyProducers" );
	pool.SetDynamicThreads( 4, nullptr, k_nWorkThreadGrowthQueueLength );
	pool.SetEnsureOutputOrdering( true );

	std::vector< ItemStats_t > vecStats( k_cItems );
	std::vector< CTestItem * > vecItems( k_cItems );
	std::vector< int > dispatchedIds;
	std::vector< std::thread > producers;
	std::atomic< int > cRefused{ 0 };
	for ( int iProducer = 0; iProducer < k_cProducers; ++iProducer )
	{
		producers.emplace_back( [ &, iProducer ]() {
			for ( int i = 0; i < k_cPerProducer; ++i )
			{
				const int nId = iProducer * k_cPerProducer + i;
				CTestItem *pItem = new CTestItem( nId, &vecStats[ nId ] );
				pItem->m_pDispatchLog = &dispatchedIds;
				vecItems[ nId ] = pItem;
				if ( !pool.AddWorkItem( pItem ) )
					++cRefused;
			}
		} );
	}

	std::vector< uint64_t > sequences;
	while ( ( int )dispatchedIds.size() < k_cItems && cRefused.load() == 0 )
	{
		const size_t cBefore = dispatchedIds.size();
		CFrameTimeLimit limit( k_cMicroSecLongBudget );
		pool.DispatchCompletedWorkItems( &limit, nullptr );
		for ( size_t i = cBefore; i < dispatchedIds.size(); ++i )
			sequences.push_back( vecStats[ dispatchedIds[ i ] ].m_ulSequenceAtDispatch.load() );
		if ( dispatchedIds.size() == cBefore && !pool.m_evCompleted.Wait( 10000 ) )
			break;
	}
	for ( std::thread &producer : producers )
		producer.join();

	EXPECT_EQ( cRefused.load(), 0 );
	ASSERT_EQ( ( int )sequences.size(), k_cItems );
	for ( int i = 0; i < k_cItems; ++i )
		ASSERT_EQ( sequences[ i ], ( uint64_t )( i + 1 ) ) << "dispatch " << i;
	EXPECT_LE( pool.GetThreadCount(), 4 );
	pool.StopWorkThreads();
	for ( int nId = 0; nId < k_cItems; ++nId )
	{
		EXPECT_EQ( vecItems[ nId ]->Release(), 0 );
		ASSERT_EQ( vecStats[ nId ].m_cProcessed.load(), 1 ) << nId;
		ASSERT_EQ( vecStats[ nId ].m_cDispatched.load(), 1 ) << nId;
		ASSERT_EQ( vecStats[ nId ].m_cDestroyed.load(), 1 ) << nId;
	}
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

// An item whose owner let go while it waited is processed, then destroyed by the dispatch without
// being dispatched.
TEST( WorkThreadPool, OwnerReleasesWhileQueued )
{
	CThreadEvent hold( true ), started( true );
	CTestPool pool( "RefPool" );
	pool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
	ItemStats_t blockerStats, orphanStats;
	CTestItem *pBlocker = new CTestItem( 1, &blockerStats );
	pBlocker->m_pHold = &hold;
	pBlocker->m_pStarted = &started;
	CTestItem *pOrphan = new CTestItem( 2, &orphanStats );
	ASSERT_TRUE( pool.AddWorkItem( pBlocker ) );
	ASSERT_TRUE( started.Wait( 10000 ) );
	ASSERT_TRUE( pool.AddWorkItem( pOrphan ) );
	EXPECT_EQ( pOrphan->GetRefCount(), 2 );
	EXPECT_EQ( pOrphan->Release(), 1 );
	hold.Set();

	ASSERT_TRUE( pool.WaitForCompletions( 2 ) );
	CFrameTimeLimit limit( k_cMicroSecLongBudget );
	EXPECT_FALSE( pool.DispatchCompletedWorkItems( &limit, nullptr ) );
	EXPECT_EQ( orphanStats.m_cProcessed.load(), 1 );
	EXPECT_EQ( orphanStats.m_cDispatched.load(), 0 );
	EXPECT_EQ( orphanStats.m_cDestroyed.load(), 1 );
	EXPECT_EQ( blockerStats.m_cDispatched.load(), 1 );
	EXPECT_EQ( pBlocker->GetRefCount(), 1 );

	pool.StopWorkThreads();
	pBlocker->Release();
	EXPECT_EQ( blockerStats.m_cDestroyed.load(), 1 );
}

TEST( WorkThreadPool, AddAfterStopIsRefused )
{
	CSTime::SetServerTimeCur( 9000000 );
	CTestPool pool( "StoppedPool" );
	pool.SetDynamicThreads( 2, nullptr, k_nWorkThreadGrowthQueueLength );
	CTestItem *pFirst = new CTestItem( 1 );
	ASSERT_TRUE( pool.AddWorkItem( pFirst ) );
	ASSERT_TRUE( pool.WaitForCompletions( 1 ) );
	pool.StopWorkThreads();
	EXPECT_EQ( pool.GetThreadCount(), 0 );

	ItemStats_t stats;
	CTestItem *pLate = new CTestItem( 2, &stats );
	EXPECT_FALSE( pool.AddWorkItem( pLate ) );
	EXPECT_EQ( pLate->GetRefCount(), 1 );
	EXPECT_EQ( pLate->GetDeadline(), 9000000 - 1 );
	EXPECT_EQ( pLate->Release(), 0 );
	EXPECT_EQ( stats.m_cProcessed.load(), 0 );
	pFirst->Release();
}

// An item taken after its deadline is not processed, is counted as timed out and still comes back.
TEST( WorkThreadPool, DeadlinePassed )
{
	const int64_t k_lNow = 20000000;
	struct Case_t
	{
		const char *pchName;
		int64_t lDeadline;
		bool bTimedOut;
	};
	const Case_t cases[] = {
		{ "no deadline", 0, false },
		{ "deadline now", k_lNow, false },
		{ "one microsecond past", k_lNow - 1, true },
		{ "long past", 1, true },
	};
	CSTime::SetServerTimeCur( k_lNow );
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CTraceMarkerCapture trace;
		CTestPool pool( "DeadlinePool" );
		pool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
		ItemStats_t stats;
		CTestItem *pItem = new CTestItem( 1, &stats );
		pItem->SetDeadline( c.lDeadline );
		ASSERT_TRUE( pool.AddWorkItem( pItem ) );
		ASSERT_TRUE( pool.WaitForCompletions( 1 ) );
		CFrameTimeLimit limit( k_cMicroSecLongBudget );
		pool.DispatchCompletedWorkItems( &limit, nullptr );

		EXPECT_EQ( stats.m_cProcessed.load(), c.bTimedOut ? 0 : 1 );
		EXPECT_EQ( stats.m_cDispatched.load(), 1 );
		EXPECT_EQ( stats.m_bTimedOutAtDispatch.load(), c.bTimedOut );
		EXPECT_EQ( pool.GetWorkItemsTimedOutCount( false ), c.bTimedOut ? 1u : 0u );
		EXPECT_EQ( pool.GetWorkItemsCompletedCount( false ), c.bTimedOut ? 0u : 1u );
		// The item's work runs in a trace scope named after it; a timed-out item leaves no trace.
		EXPECT_EQ( trace.Text(), c.bTimedOut ? std::string()
											 : CTraceMarkerCapture::WithPid( "[CTestItem::ThreadProcess] tgid=<pid> begin_ctx=1"
																			 "[CTestItem::ThreadProcess] tgid=<pid> end_ctx=1" ) );
		pool.StopWorkThreads();
		pItem->Release();
	}
}

// An item that asks to be resubmitted runs again under a new sequence number in an unordered pool.
// An ordered pool cannot requeue it without holding back every later item: it asserts and completes it.
TEST( WorkThreadPool, Resubmit )
{
	struct Case_t
	{
		bool bOrdered;
		int cProcessed;
		uint64_t ulSequenceAtDispatch;
		uint32_t cRequeued, cCompleted, cFailed;
		int cAsserts;
	};
	const Case_t cases[] = {
		{ false, 2, 3, 1, 1, 0, 0 },
		{ true, 1, 1, 0, 0, 1, 1 },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.bOrdered ? "ordered" : "unordered" );
		CAssertCapture asserts;
		CTestPool pool( "ResubmitPool" );
		pool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
		pool.SetEnsureOutputOrdering( c.bOrdered );
		ItemStats_t stats, nextStats;
		// The resubmission waits until the second item is queued, so it always goes in behind it.
		CThreadEvent bothQueued( true );
		CTestItem *pItem = new CTestItem( 1, &stats );
		pItem->m_Body = [ &bothQueued ]( CTestItem &self ) {
			if ( self.m_pStats->m_cProcessed.load() == 1 )
			{
				bothQueued.Wait( 10000 );
				self.SetResubmit( true );
				return false;
			}
			return true;
		};
		CTestItem *pNext = new CTestItem( 2, &nextStats );
		ASSERT_TRUE( pool.AddWorkItem( pItem ) );
		ASSERT_TRUE( pool.AddWorkItem( pNext ) );
		bothQueued.Set();
		ASSERT_TRUE( pool.WaitForCompletions( 2 ) );
		CFrameTimeLimit limit( k_cMicroSecLongBudget );
		EXPECT_FALSE( pool.DispatchCompletedWorkItems( &limit, nullptr ) );

		EXPECT_EQ( stats.m_cProcessed.load(), c.cProcessed );
		EXPECT_EQ( stats.m_cDispatched.load(), 1 );
		EXPECT_EQ( stats.m_ulSequenceAtDispatch.load(), c.ulSequenceAtDispatch );
		EXPECT_EQ( nextStats.m_cDispatched.load(), 1 );
		EXPECT_EQ( pool.GetWorkItemsRequeuedCount( false ), c.cRequeued );
		EXPECT_EQ( pool.GetWorkItemsCompletedCount( false ), c.cCompleted + 1 );
		EXPECT_EQ( pool.GetWorkItemsFailedCount( false ), c.cFailed );
		EXPECT_EQ( asserts.CountOf( "CWorkThreadPool can't support item auto resubmission when ensuring output ordering" ), c.cAsserts );
		pool.StopWorkThreads();
		EXPECT_EQ( pItem->Release(), 0 );
		EXPECT_EQ( pNext->Release(), 0 );
	}
}

// Policy 0 with one thread and no timing samples: a second thread at once when 12 items wait, a third
// no sooner than 250 ms after it.
TEST( WorkThreadPoolGrowth, QueueLengthPolicyPacesNewThreads )
{
	CThreadEvent hold( true ), started( true );
	CTestPool pool( "GrowPool" );
	pool.SetDynamicThreads( 3, nullptr, k_nWorkThreadGrowthQueueLength );
	std::vector< CTestItem * > vecItems;
	auto add = [ & ]() {
		CTestItem *pItem = new CTestItem( ( int )vecItems.size() + 1 );
		pItem->m_pHold = &hold;
		pItem->m_pStarted = &started;
		vecItems.push_back( pItem );
		return pool.AddWorkItem( pItem );
	};

	ASSERT_TRUE( add() );
	EXPECT_EQ( pool.GetThreadCount(), 1 );
	ASSERT_TRUE( started.Wait( 10000 ) ); // the first thread holds item 1; the rest wait in the queue
	for ( int i = 0; i < 12; ++i )
		ASSERT_TRUE( add() );
	EXPECT_EQ( pool.GetThreadCount(), 1 ) << "11 waiting items are not enough";

	const uint64_t ulBeforeSecond = Plat_GetTicks();
	ASSERT_TRUE( add() );
	const uint64_t ulAfterSecond = Plat_GetTicks();
	EXPECT_EQ( pool.GetThreadCount(), 2 ) << "12 waiting items start a second thread at once";
	const uint64_t ulEarliestThird = pool.GetEarliestNextThreadStartTick();
	EXPECT_GE( ulEarliestThird, ulBeforeSecond + TicksFromMicroSec( 250000 ) );
	EXPECT_LE( ulEarliestThird, ulAfterSecond + TicksFromMicroSec( 250000 ) );

	// Enough waiting items for a third thread; it comes only once 250 ms have passed.
	uint64_t ulAfterThird = 0;
	while ( pool.GetThreadCount() < 3 && vecItems.size() < 400 )
	{
		ASSERT_TRUE( add() );
		if ( pool.GetThreadCount() == 3 )
			ulAfterThird = Plat_GetTicks();
		else if ( vecItems.size() > 40 )
			ThreadSleep( 5 ); // the pacing under test is measured in real time
	}
	ASSERT_EQ( pool.GetThreadCount(), 3 );
	EXPECT_GE( ulAfterThird, ulEarliestThird );

	hold.Set();
	ASSERT_TRUE( pool.WaitForCompletions( ( int )vecItems.size() ) );
	CFrameTimeLimit limit( k_cMicroSecLongBudget );
	pool.DispatchCompletedWorkItems( &limit, nullptr );
	pool.StopWorkThreads();
	for ( CTestItem *pItem : vecItems )
		EXPECT_EQ( pItem->Release(), 0 );
}

TEST( WorkThreadPoolGrowth, AllAtOnceAndFactoryFailures )
{
	{
		CTestPool pool( "AllAtOnce" );
		pool.SetDynamicThreads( 3, nullptr, k_nWorkThreadGrowthAllAtOnce );
		CTestItem *pItem = new CTestItem( 1 );
		ASSERT_TRUE( pool.AddWorkItem( pItem ) );
		EXPECT_EQ( pool.GetThreadCount(), 3 );
		ASSERT_TRUE( pool.WaitForCompletions( 1 ) );
		pool.StopWorkThreads();
		pItem->Release();
	}

	struct Case_t
	{
		int ePolicy;
		int cNullAsserts;
	};
	const Case_t cases[] = { { k_nWorkThreadGrowthAllAtOnce, 1 }, { k_nWorkThreadGrowthQueueLength, 0 } };
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.ePolicy );
		CAssertCapture asserts;
		CNullFactory factory;
		CTestPool pool( "NullFactory" );
		pool.SetDynamicThreads( 2, &factory, c.ePolicy );
		CTestItem *pItem = new CTestItem( 1 );
		EXPECT_FALSE( pool.AddWorkItem( pItem ) );
		EXPECT_EQ( pItem->GetRefCount(), 1 );
		EXPECT_EQ( factory.m_cCalls, 1 );
		EXPECT_EQ( asserts.CountOf( "pWorkThread != NULL" ), c.cNullAsserts );
		EXPECT_EQ( asserts.CountOf( "Failed to create first worker thread in AddWorkItem()" ), 1 );
		pool.StopWorkThreads();
		pItem->Release();
	}
}

// Under a limit on processes the system refuses the pool's threads: a thread that never ran is never
// counted, so an item is refused at once instead of waiting in a queue nobody takes from, the refusal
// is logged with its error (no assertion), and the pool stops cleanly. Once threads can be made again
// the pool makes one for the next item. Dynamic pools of each growth kind and the fixed-thread mode.
TEST( WorkThreadPoolGrowth, AThreadTheSystemRefusesIsNeverCountedAndItsItemIsRefusedAtOnce )
{
	CLogger::SetSpewGroupLevels( k_ESpewThreads, 0, 0 );
	struct Case_t
	{
		const char *m_pchName;
		int m_ePolicy; // -1: the fixed-thread mode with two threads added beforehand
	};
	const Case_t rgCases[] = {
		{ "by queue length", k_nWorkThreadGrowthQueueLength },
		{ "when all are busy", k_nWorkThreadGrowthAllBusy },
		{ "all at once", k_nWorkThreadGrowthAllAtOnce },
		{ "fixed threads", -1 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CSpewLog spew;
		CTestPool pool( "RefusedPool" );
		if ( c.m_ePolicy >= 0 )
			pool.SetDynamicThreads( 2, nullptr, c.m_ePolicy );
		else
		{
			pool.AddWorkThread( new CWorkThread( &pool ) );
			pool.AddWorkThread( new CWorkThread( &pool ) );
		}
		ThreadRefuseCreationForTesting( EAGAIN );
		if ( c.m_ePolicy < 0 )
			pool.StartWorkThreads();
		CTestItem *pItem = new CTestItem( 1 );
		const bool bAdded = pool.AddWorkItem( pItem );
		ThreadRefuseCreationForTesting( 0 );
		EXPECT_FALSE( bAdded );
		EXPECT_EQ( pool.GetThreadCount(), 0 );
		EXPECT_EQ( pItem->GetRefCount(), 1 );
		EXPECT_EQ( pool.GetLastThreadStartError(), EAGAIN );
		const std::string strLogged = "Thread creation failed for pool RefusedPool: " + std::string( strerror( EAGAIN ) ) + " (errno 11)";
		EXPECT_GE( spew.CountOf( strLogged, SPEW_WARNING ), 1 ) << spew.All();
		EXPECT_EQ( spew.CountOf( "", SPEW_ASSERT ), 0 ) << spew.All();

		if ( c.m_ePolicy >= 0 )
		{
			ASSERT_TRUE( pool.AddWorkItem( pItem ) );
			EXPECT_GE( pool.GetThreadCount(), 1 );
			EXPECT_EQ( pool.GetLastThreadStartError(), 0 );
			EXPECT_TRUE( pool.WaitForCompletions( 1 ) );
			CFrameTimeLimit limit( k_cMicroSecLongBudget );
			pool.DispatchCompletedWorkItems( &limit, nullptr );
		}
		pool.StopWorkThreads();
		EXPECT_EQ( spew.CountOf( "", SPEW_ASSERT ), 0 ) << spew.All();
		EXPECT_EQ( pItem->Release(), 0 );
	}
}

// Lowering the maximum retires the first-listed thread, one per 6 s of frame time, checked when items
// are added or dispatched; the next sweep joins and deletes it.
TEST( WorkThreadPool, RetiresExcessThreads )
{
	const int64_t k_lStart = 1000000000;
	CSTime::SetServerTimeCur( k_lStart );
	CTestPool pool( "RetirePool" );
	pool.SetDynamicThreads( 4, nullptr, k_nWorkThreadGrowthAllAtOnce );
	std::vector< CTestItem * > vecItems;
	auto addAndDispatch = [ & ]() {
		CTestItem *pItem = new CTestItem( ( int )vecItems.size() + 1 );
		vecItems.push_back( pItem );
		ASSERT_TRUE( pool.AddWorkItem( pItem ) );
		ASSERT_TRUE( pool.WaitForCompletions( ( int )vecItems.size() ) );
		CFrameTimeLimit limit( k_cMicroSecLongBudget );
		pool.DispatchCompletedWorkItems( &limit, nullptr );
	};
	addAndDispatch();
	ASSERT_EQ( pool.GetThreadCount(), 4 );
	pool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthAllAtOnce );

	auto anyExitRequested = [ & ]() {
		int c = 0;
		for ( int i = 0; i < pool.GetThreadCount(); ++i )
			c += pool.GetWorkThread( i )->BExitRequested();
		return c;
	};
	CFrameTimeLimit limit( k_cMicroSecLongBudget );

	CSTime::SetServerTimeCur( k_lStart + 5999999 );
	pool.DispatchCompletedWorkItems( &limit, nullptr );
	EXPECT_EQ( anyExitRequested(), 0 ) << "less than 6 s since the pool was made";

	CSTime::SetServerTimeCur( k_lStart + 6000000 );
	CWorkThread *pFirst = pool.GetWorkThread( 0 );
	pool.DispatchCompletedWorkItems( &limit, nullptr );
	EXPECT_TRUE( pFirst->BExitRequested() );
	EXPECT_EQ( anyExitRequested(), 1 );
	ASSERT_TRUE( pFirst->Join( 10000 ) );
	EXPECT_TRUE( pFirst->BFinished() );
	CSTime::SetServerTimeCur( k_lStart + 6000001 ); // a new frame: the dispatch sweeps
	pool.DispatchCompletedWorkItems( &limit, nullptr );
	EXPECT_EQ( pool.GetThreadCount(), 3 );
	EXPECT_EQ( anyExitRequested(), 0 );

	CSTime::SetServerTimeCur( k_lStart + 11999999 );
	addAndDispatch();
	EXPECT_EQ( anyExitRequested(), 0 ) << "one retirement per 6 s";

	CSTime::SetServerTimeCur( k_lStart + 12000000 );
	CWorkThread *pSecond = pool.GetWorkThread( 0 );
	addAndDispatch();
	EXPECT_TRUE( pSecond->BExitRequested() );
	ASSERT_TRUE( pSecond->Join( 10000 ) );
	CSTime::SetServerTimeCur( k_lStart + 12000001 );
	pool.DispatchCompletedWorkItems( &limit, nullptr );
	EXPECT_EQ( pool.GetThreadCount(), 2 );

	pool.StopWorkThreads();
	for ( CTestItem *pItem : vecItems )
		pItem->Release();
}

// An already spent budget still dispatches one item; one whose start lies ahead of the clock is
// extended rather than ended.
TEST( WorkThreadPool, DispatchBudget )
{
	CTestPool pool( "BudgetPool" );
	pool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
	std::vector< CTestItem * > vecItems;
	std::vector< int > dispatched;
	for ( int nId = 1; nId <= 3; ++nId )
	{
		vecItems.push_back( new CTestItem( nId ) );
		vecItems.back()->m_pDispatchLog = &dispatched;
		ASSERT_TRUE( pool.AddWorkItem( vecItems.back() ) );
	}
	ASSERT_TRUE( pool.WaitForCompletions( 3 ) );

	CFrameTimeLimit spent;
	spent.SetLimitFrom( Plat_GetTicks() - TicksFromMicroSec( 1000 ), 0 );
	EXPECT_TRUE( pool.DispatchCompletedWorkItems( &spent, nullptr ) );
	EXPECT_EQ( dispatched, ( std::vector< int >{ 1 } ) );

	CFrameTimeLimit ahead;
	ahead.SetLimitFrom( Plat_GetTicks() + TicksFromMicroSec( 10000000 ), 0 );
	const uint64_t ulDeadlineBefore = ahead.m_ulDeadlineTick;
	EXPECT_FALSE( pool.DispatchCompletedWorkItems( &ahead, nullptr ) );
	EXPECT_EQ( dispatched, ( std::vector< int >{ 1, 2, 3 } ) );
	EXPECT_GT( ahead.m_ulDeadlineTick, ulDeadlineBefore );

	CFrameTimeLimit empty( k_cMicroSecLongBudget );
	EXPECT_FALSE( pool.DispatchCompletedWorkItems( &empty, nullptr ) );

	// Without a budget everything waiting is dispatched.
	for ( int nId = 4; nId <= 5; ++nId )
	{
		vecItems.push_back( new CTestItem( nId ) );
		vecItems.back()->m_pDispatchLog = &dispatched;
		ASSERT_TRUE( pool.AddWorkItem( vecItems.back() ) );
	}
	ASSERT_TRUE( pool.WaitForCompletions( 5 ) );
	EXPECT_FALSE( pool.DispatchCompletedWorkItems( nullptr, nullptr ) );
	EXPECT_EQ( dispatched, ( std::vector< int >{ 1, 2, 3, 4, 5 } ) );
	pool.StopWorkThreads();
	for ( CTestItem *pItem : vecItems )
		pItem->Release();
}

// An item without its own dispatch: the default asserts and reports success.
class CDefaultDispatchItem : public CWorkItem
{
public:
	const char *GetWorkItemClassName() const override { return "CDefaultDispatchItem"; }
	const char *GetThreadProcessName() const override { return "CDefaultDispatchItem::ThreadProcess"; }
	bool ThreadProcess( CWorkThread * ) override { return true; }
};

TEST( WorkThreadPool, DispatchAnswerFalseIsLogged )
{
	const char *const k_pchNoJob = "CWorkItem::DispatchCompletedWorkItem: got a work item with no job ID";
	struct Case_t
	{
		const char *pchPoolName;
		bool bQuiet;
		bool bDefaultDispatch;
		const char *pchExpected; // the log line; the assertion is the same text without the line break
	};
	const Case_t cases[] = {
		{ "NamedPool", false, false, "Work Item (9CTestItem) for Work Pool NamedPool completed but job no longer existed to notify\n" },
		{ "", false, false, "Work Item (9CTestItem) for Work Pool UNKNOWN completed but job no longer existed to notify\n" },
		{ "QuietPool", true, false, nullptr },
		{ "DefaultPool", false, true, nullptr },
	};
	// The pool's lines are written whatever the group's levels, a silenced group included.
	CLogger::SetSpewGroupLevels( k_ESpewThreads, 0, 0 );
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchPoolName );
		CTestPool pool( c.pchPoolName );
		pool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
		CWorkItem *pItem;
		if ( c.bDefaultDispatch )
		{
			pItem = new CDefaultDispatchItem;
		}
		else
		{
			CTestItem *pTestItem = new CTestItem( 1 );
			pTestItem->m_bDispatchAnswer = false;
			pTestItem->SetQuietCompletion( c.bQuiet );
			pItem = pTestItem;
		}
		ASSERT_TRUE( pool.AddWorkItem( pItem ) );
		ASSERT_TRUE( pool.WaitForCompletions( 1 ) );

		CSpewLog spew;
		CFrameTimeLimit limit( k_cMicroSecLongBudget );
		pool.DispatchCompletedWorkItems( &limit, nullptr );
		if ( c.pchExpected )
		{
			EXPECT_EQ( spew.CountOf( c.pchExpected, SPEW_WARNING ), 1 ) << spew.All();
			const std::string assertText = std::string( c.pchExpected, strlen( c.pchExpected ) - 1 );
			EXPECT_EQ( spew.CountOf( assertText, SPEW_ASSERT ), 1 ) << spew.All();
		}
		else
		{
			EXPECT_EQ( spew.CountOf( "completed but job no longer existed to notify", SPEW_WARNING ), 0 ) << spew.All();
			EXPECT_EQ( spew.CountOf( "completed but job no longer existed to notify", SPEW_ASSERT ), 0 ) << spew.All();
		}
		EXPECT_EQ( spew.CountOf( k_pchNoJob, SPEW_ASSERT ), c.bDefaultDispatch ? 1 : 0 ) << spew.All();
		pool.StopWorkThreads();
		pItem->Release();
	}
}

// A pool destroyed with items in both queues logs each count and releases every item once.
TEST( WorkThreadPool, DestructionDiscardsQueuedItems )
{
	// The pool's lines are written whatever the group's levels, a silenced group included.
	CLogger::SetSpewGroupLevels( k_ESpewThreads, 0, 0 );
	CThreadEvent release( true ), started( true );
	CReleasingFactory factory( &release );
	auto pPool = std::make_unique< CTestPool >( "DiscardPool" );
	pPool->SetDynamicThreads( 1, &factory, k_nWorkThreadGrowthQueueLength );

	ItemStats_t rgStats[ 4 ];
	std::vector< CTestItem * > vecItems;
	for ( int i = 0; i < 4; ++i )
		vecItems.push_back( new CTestItem( i, &rgStats[ i ] ) );
	vecItems[ 1 ]->m_pHold = &release;
	vecItems[ 1 ]->m_pStarted = &started;
	ASSERT_TRUE( pPool->AddWorkItem( vecItems[ 0 ] ) );
	ASSERT_TRUE( pPool->AddWorkItem( vecItems[ 1 ] ) );
	ASSERT_TRUE( started.Wait( 10000 ) );
	ASSERT_TRUE( pPool->AddWorkItem( vecItems[ 2 ] ) );
	ASSERT_TRUE( pPool->AddWorkItem( vecItems[ 3 ] ) );

	// Stopping lets item 1 finish; the thread then ends without taking items 2 and 3.
	pPool->StopWorkThreads();
	EXPECT_EQ( pPool->GetCompletedWorkItemCount(), 2 );
	EXPECT_EQ( pPool->GetPendingWorkItemCount(), 2 );
	{
		CSpewLog spew;
		pPool.reset();
		EXPECT_EQ( spew.CountOf( "CWorkThreadPool::~CWorkThreadPool: work complete queue not empty, 2 items discarded.\n", SPEW_WARNING ), 1 )
			<< spew.All();
		EXPECT_EQ( spew.CountOf( "CWorkThreadPool::~CWorkThreadPool: work processing queue not empty: 2 items discarded.\n", SPEW_WARNING ), 1 )
			<< spew.All();
		EXPECT_EQ( spew.CountOf( "shutdown incorrectly", SPEW_ASSERT ), 0 ) << spew.All();
	}
	for ( int i = 0; i < 4; ++i )
	{
		EXPECT_EQ( vecItems[ i ]->GetRefCount(), 1 ) << i;
		EXPECT_EQ( vecItems[ i ]->Release(), 0 );
		EXPECT_EQ( rgStats[ i ].m_cDestroyed.load(), 1 );
		EXPECT_EQ( rgStats[ i ].m_cDispatched.load(), 0 );
		EXPECT_EQ( rgStats[ i ].m_cProcessed.load(), i < 2 ? 1 : 0 );
	}
}

TEST( WorkThreadPool, CountersAndReset )
{
	const int64_t k_lNow = 50000000;
	CSTime::SetServerTimeCur( k_lNow );
	CTestPool pool( "CounterPool" );
	EXPECT_EQ( pool.GetEstimatedBacklogUSec(), 0 );
	pool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );

	std::vector< CTestItem * > vecItems;
	ItemStats_t resubmitStats;
	auto make = [ & ]( std::function< bool( CTestItem & ) > body, ItemStats_t *pStats = nullptr ) {
		vecItems.push_back( new CTestItem( ( int )vecItems.size(), pStats ) );
		vecItems.back()->m_Body = std::move( body );
		return vecItems.back();
	};
	make( []( CTestItem & ) {
		SpinMicroSec( 1000 );
		return true;
	} );
	make( []( CTestItem & ) { return false; } );
	make(
		[]( CTestItem &self ) {
			if ( self.m_pStats->m_cProcessed.load() == 1 )
			{
				self.SetResubmit( true );
				return false;
			}
			return true;
		},
		&resubmitStats );
	make( []( CTestItem & ) { return true; } )->SetDeadline( k_lNow - 10 );
	for ( CTestItem *pItem : vecItems )
		ASSERT_TRUE( pool.AddWorkItem( pItem ) );
	ASSERT_TRUE( pool.WaitForCompletions( 4 ) );

	struct Counter_t
	{
		const char *pchName;
		std::function< int64_t( bool ) > read;
		int64_t lExpected;
	};
	const Counter_t counters[] = {
		{ "completed", [ & ]( bool b ) { return ( int64_t )pool.GetWorkItemsCompletedCount( b ); }, 2 },
		{ "failed", [ & ]( bool b ) { return ( int64_t )pool.GetWorkItemsFailedCount( b ); }, 1 },
		{ "requeued", [ & ]( bool b ) { return ( int64_t )pool.GetWorkItemsRequeuedCount( b ); }, 1 },
		{ "timed out", [ & ]( bool b ) { return ( int64_t )pool.GetWorkItemsTimedOutCount( b ); }, 1 },
	};
	for ( const Counter_t &counter : counters )
	{
		SCOPED_TRACE( counter.pchName );
		EXPECT_EQ( counter.read( false ), counter.lExpected );
		EXPECT_EQ( counter.read( true ), counter.lExpected );
		EXPECT_EQ( counter.read( false ), 0 );
	}
	const int64_t lProcessing = pool.GetTotalProcessingUSec( true );
	EXPECT_GE( lProcessing, 1000 );
	EXPECT_LT( lProcessing, 10000000 );
	EXPECT_EQ( pool.GetTotalProcessingUSec( false ), 0 );

	CFrameTimeLimit limit( k_cMicroSecLongBudget );
	pool.DispatchCompletedWorkItems( &limit, nullptr );
	pool.StopWorkThreads();
	EXPECT_FALSE( pool.BHasPendingWork() );
	for ( CTestItem *pItem : vecItems )
		EXPECT_EQ( pItem->Release(), 0 );
}

// Every way of waking a worker gets all items processed and handed back.
TEST( WorkThreadPool, WakeModes )
{
	struct Case_t
	{
		const char *pchName;
		bool bWakeIndividually;
		bool bPollForWork;
	};
	const Case_t cases[] = {
		{ "own event per thread", true, false },
		{ "shared pool event", false, false },
		{ "poll for work", false, true },
	};
	constexpr int k_cItems = 40;
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CTestPool pool( "WakePool" );
		pool.SetDynamicThreads( 2, nullptr, k_nWorkThreadGrowthAllBusy );
		pool.SetWakeThreadsIndividually( c.bWakeIndividually );
		pool.SetPollForWork( c.bPollForWork );
		std::vector< CTestItem * > vecItems;
		std::vector< int > dispatched;
		for ( int nId = 0; nId < k_cItems; ++nId )
		{
			vecItems.push_back( new CTestItem( nId ) );
			vecItems.back()->m_pDispatchLog = &dispatched;
			ASSERT_TRUE( pool.AddWorkItem( vecItems.back() ) );
		}
		ASSERT_TRUE( pool.WaitForCompletions( k_cItems ) );
		pool.SetPollForWork( false );
		CFrameTimeLimit limit( k_cMicroSecLongBudget );
		EXPECT_FALSE( pool.DispatchCompletedWorkItems( &limit, nullptr ) );
		EXPECT_EQ( ( int )dispatched.size(), k_cItems );
		pool.StopWorkThreads();
		for ( CTestItem *pItem : vecItems )
			EXPECT_EQ( pItem->Release(), 0 );
	}
}

// An item that leaves without completing keeps every later item of an ordered pool waiting for its
// turn; the pool still gives those items back when it is destroyed.
class CNoCompletionItem : public CTestItem
{
public:
	using CTestItem::CTestItem;
	bool BShouldQueueCompletion() override { return false; }
};

TEST( WorkThreadPool, OrderedPoolReleasesWaitingItemsAtDestruction )
{
	auto pPool = std::make_unique< CTestPool >( "WaitingPool" );
	pPool->SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
	pPool->SetEnsureOutputOrdering( true );
	ItemStats_t skippedStats, waitingStats;
	CNoCompletionItem *pSkipped = new CNoCompletionItem( 1, &skippedStats );
	CTestItem *pWaiting = new CTestItem( 2, &waitingStats );
	ASSERT_TRUE( pPool->AddWorkItem( pSkipped ) );
	ASSERT_TRUE( pPool->AddWorkItem( pWaiting ) );
	ASSERT_TRUE( pPool->WaitForCompletions( 1 ) );
	EXPECT_EQ( pPool->GetCompletedWorkItemCount(), 0 );
	pPool->StopWorkThreads();
	EXPECT_EQ( pSkipped->GetRefCount(), 1 );
	EXPECT_EQ( pWaiting->GetRefCount(), 2 );
	pPool.reset();
	EXPECT_EQ( pWaiting->GetRefCount(), 1 );
	EXPECT_EQ( pWaiting->Release(), 0 );
	EXPECT_EQ( pSkipped->Release(), 0 );
	EXPECT_EQ( waitingStats.m_cDestroyed.load(), 1 );
	EXPECT_EQ( skippedStats.m_cDestroyed.load(), 1 );
}

// The fixed-thread mode: threads added beforehand run once started; a pool without threads says so.
TEST( WorkThreadPool, FixedThreads )
{
	// The pool's lines are written whatever the group's levels, a silenced group included.
	CLogger::SetSpewGroupLevels( k_ESpewThreads, 0, 0 );
	{
		CTestPool empty( "EmptyPool" );
		CSpewLog spew;
		empty.StartWorkThreads();
		EXPECT_EQ( spew.CountOf( "CWorkThreadPool::StartWorkThreads: called with no threads in the pool, this is probably a bug.\n", SPEW_WARNING ), 1 )
			<< spew.All();
		empty.StopWorkThreads();
	}

	CTestPool pool( "FixedPool" );
	EXPECT_EQ( pool.AddWorkThread( new CWorkThread( &pool ) ), 0 );
	EXPECT_EQ( pool.AddWorkThread( new CWorkThread( &pool, "custom" ) ), 1 );
	pool.StartWorkThreads();
	EXPECT_GE( pool.GetThreadsRunning(), 1 );
	EXPECT_STREQ( pool.GetWorkThread( 1 )->GetName(), "FixedPool:1" );
	std::vector< CTestItem * > vecItems;
	for ( int nId = 0; nId < 5; ++nId )
	{
		vecItems.push_back( new CTestItem( nId ) );
		ASSERT_TRUE( pool.AddWorkItem( vecItems.back() ) );
	}
	ASSERT_TRUE( pool.WaitForCompletions( 5 ) );
	EXPECT_EQ( pool.GetThreadCount(), 2 );
	// A worker queues an item's completion before it lets go of the item as its current one: until
	// it has, the item would be validated through the thread too.
	const uint64_t ulGiveUp = Plat_GetTicks() + TicksFromMicroSec( 10000000 );
	while ( pool.BHasPendingWork() )
	{
		ASSERT_LT( Plat_GetTicks(), ulGiveUp );
		ThreadSleep( 1 );
	}

	CAssertCapture asserts;
	CClaimRecorder claims;
	pool.Validate( claims.Validator(), "pool" );
	EXPECT_TRUE( claims.IsClaimed( pool.GetWorkThread( 0 ), false ) );
	EXPECT_TRUE( claims.IsClaimed( pool.GetWorkThread( 1 ), false ) );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	// The five completed items wait in the completed queue: each is validated once, and the queues'
	// nodes (each queue's dummy, the completed queue's five) are the pool's.
	for ( CTestItem *pItem : vecItems )
		EXPECT_EQ( pItem->m_cValidated.load(), 1 );
	const std::vector< std::string > vecPaths = claims.Paths();
	const auto fnCount = [ &vecPaths ]( const char *pchPath ) { return std::count( vecPaths.begin(), vecPaths.end(), std::string( pchPath ) ); };
	EXPECT_GE( fnCount( "pool/m_CompletedQueue" ), 6 );
	EXPECT_GE( fnCount( "pool/m_ProcessingQueue" ), 1 );
	EXPECT_GE( fnCount( "pool/m_IdleThreads" ), 1 );

	CFrameTimeLimit limit( k_cMicroSecLongBudget );
	pool.DispatchCompletedWorkItems( &limit, nullptr );
	pool.StopWorkThreads();
	for ( CTestItem *pItem : vecItems )
		EXPECT_EQ( pItem->Release(), 0 );
}

// The set of every pool reports its own store under its name, so a walk leaves none of it unclaimed;
// the pools in it are left to whoever made them.
TEST( WorkThreadPool, ValidationClaimsThePoolSet )
{
	std::vector< std::unique_ptr< CTestPool > > vecPools;
	for ( const char *pszName : { "SetPoolA", "SetPoolB", "SetPoolC" } )
		vecPools.push_back( std::make_unique< CTestPool >( pszName ) );

	CClaimRecorder claims;
	ValidateAllWorkThreadPools( claims.Validator() );
	EXPECT_EQ( claims.Paths(), std::vector< std::string >{ "GetAllWorkThreadPools()/m_Elements" } );
	for ( const std::unique_ptr< CTestPool > &pPool : vecPools )
		EXPECT_FALSE( claims.IsClaimed( pPool.get(), false ) );
	EXPECT_EQ( claims.Validator().GetCurrentNode(), nullptr ) << "every push was popped";

	// The block claimed is one that holds every pool of the set.
	CValidator counter( 0, true );
	ValidateAllWorkThreadPools( counter );
	EXPECT_GE( counter.GetJustCountBytes(), uint64_t( GetAllWorkThreadPools().Count() ) * sizeof( CWorkThreadPool * ) );
}

// A worker that has taken an item off the queue but not yet begun it still counts as pending work, so
// a caller that waits for the pool to go idle never finds it idle before the item has run.
TEST( WorkThreadPool, AnItemTakenByAWorkerIsStillPendingWork )
{
	constexpr int k_cItems = 2000;
	CTestPool pool( "PendingPool" );
	pool.SetDynamicThreads( 2, nullptr, k_nWorkThreadGrowthAllAtOnce );
	std::vector< ItemStats_t > vecStats( k_cItems );
	std::vector< CTestItem * > vecItems;
	int cIdleBeforeTheItemRan = 0;
	for ( int i = 0; i < k_cItems; ++i )
	{
		vecItems.push_back( new CTestItem( i, &vecStats[ i ] ) );
		ASSERT_TRUE( pool.AddWorkItem( vecItems.back() ) );
		const uint64_t ulGiveUp = Plat_GetTicks() + TicksFromMicroSec( 10000000 );
		while ( pool.BHasPendingWork() )
			ASSERT_LT( Plat_GetTicks(), ulGiveUp );
		cIdleBeforeTheItemRan += vecStats[ i ].m_cProcessed.load() == 0;
	}
	EXPECT_EQ( cIdleBeforeTheItemRan, 0 );
	ASSERT_TRUE( pool.WaitForCompletions( k_cItems ) );
	CFrameTimeLimit limit( k_cMicroSecLongBudget );
	while ( pool.GetCompletedWorkItemCount() > 0 )
		pool.DispatchCompletedWorkItems( &limit, nullptr );
	pool.StopWorkThreads();
	for ( CTestItem *pItem : vecItems )
		EXPECT_EQ( pItem->Release(), 0 );
}

// The profiler reports in the spew so far of the thread named pszThread, in the order written. Reports
// are written one at a time, so one report's pieces arrive together.
std::vector< std::string > ProfilerReportsOfThread( const CSpewCapture &spew, const char *pszThread )
{
	const std::string strHeader = "QPROF Report for Thread: ";
	const std::string strHeaderEnd = std::string( " - " ) + pszThread;
	std::string strAll;
	for ( const std::string &str : spew.Spews() )
		strAll += str;
	std::vector< std::string > vecReports;
	for ( size_t iAt = strAll.find( strHeader ); iAt != std::string::npos; iAt = strAll.find( strHeader, iAt + 1 ) )
	{
		const size_t iEnd = strAll.find( strHeader, iAt + 1 );
		std::string strReport = strAll.substr( iAt, iEnd == std::string::npos ? std::string::npos : iEnd - iAt );
		if ( strReport.substr( 0, strReport.find( '\n' ) ).ends_with( strHeaderEnd ) )
			vecReports.push_back( std::move( strReport ) );
	}
	return vecReports;
}

// While the profiler profiles every thread, a pool thread has a profile of its own from its start, named
// after the thread, and each wake ends one of its frames: its report (written on the thread at a frame's
// end) shows frames and the scopes of the items it ran.
TEST( WorkThreadPool, AThreadsProfileIsNamedAfterItAndEndsAFrameEachWake )
{
	CSpewCapture spew;
	g_QProfManager.StartAll( k_nQProfDefaultReportFlags, 0.0f );
	CTestPool pool( "ProfiledPool" );
	pool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
	std::vector< CTestItem * > vecItems;
	// Each item wakes the thread; one more after the report is asked for lets it write it.
	const auto RunOneItem = [ & ] {
		vecItems.push_back( new CTestItem( int( vecItems.size() ) ) );
		ASSERT_TRUE( pool.AddWorkItem( vecItems.back() ) );
		ASSERT_TRUE( pool.WaitForCompletions( int( vecItems.size() ) ) );
		CFrameTimeLimit limit( k_cMicroSecLongBudget );
		while ( pool.GetCompletedWorkItemCount() > 0 )
			pool.DispatchCompletedWorkItems( &limit, nullptr );
	};
	for ( int i = 0; i < 3; ++i )
		RunOneItem();

	const auto PoolReport = [ & ] {
		const std::vector< std::string > vecReports = ProfilerReportsOfThread( spew, "ProfiledPool:0" );
		return vecReports.empty() ? std::string() : vecReports.front();
	};
	g_QProfManager.ReportAll( k_nQProfDefaultReportFlags );
	const uint64_t ulGiveUp = Plat_GetTicks() + TicksFromMicroSec( 10000000 );
	while ( PoolReport().empty() && Plat_GetTicks() < ulGiveUp )
		RunOneItem();
	g_QProfManager.StopAll();
	pool.StopWorkThreads();
	for ( CTestItem *pItem : vecItems )
		pItem->Release();

	const std::string strReport = PoolReport();
	ASSERT_FALSE( strReport.empty() ) << "no report of the pool's thread";
	const size_t iFrames = strReport.find( " frames sampled for " );
	ASSERT_NE( iFrames, std::string::npos ) << strReport;
	EXPECT_GT( atoi( strReport.c_str() + strReport.rfind( '\n', iFrames ) + 1 ), 0 ) << strReport;
	EXPECT_NE( strReport.find( "CTestItem::ThreadProcess" ), std::string::npos ) << strReport;
}

// A pool thread that waits for work is sleeping, not working: with a spike threshold below its wait
// (250 ms), the frames of an idle thread, each of which is mostly that wait, are no spikes. Counted as
// spikes they would be reported one after another until the rate limit stopped the thread's profile.
TEST( WorkThreadPool, AnIdleThreadsWaitIsNoSpike )
{
	CSpewCapture spew; // the reports stay out of the test's output
	CTestPool pool( "IdlePool" );
	pool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
	CTestItem *pItem = new CTestItem( 0 );
	ASSERT_TRUE( pool.AddWorkItem( pItem ) );
	ASSERT_TRUE( pool.WaitForCompletions( 1 ) );
	CFrameTimeLimit limit( k_cMicroSecLongBudget );
	while ( pool.GetCompletedWorkItemCount() > 0 )
		pool.DispatchCompletedWorkItems( &limit, nullptr );

	// The thread starts profiling at its next wake; the wakes after that end frames of nothing but the
	// wait, each well over the threshold were the wait counted as work.
	g_QProfManager.SetSpikeThresholdAll( 100 );
	std::this_thread::sleep_for( std::chrono::milliseconds( 1500 ) );
	g_QProfManager.StopAll();
	pool.StopWorkThreads(); // joined: its profile and entry are read safely below
	EXPECT_EQ( pItem->Release(), 0 );

	CQProfile **ppProfiles = nullptr;
	const int cProfiles = g_QProfManager.GetProfiles( &ppProfiles );
	int cIdleThreads = 0;
	for ( int i = 0; i < cProfiles; ++i )
	{
		if ( strcmp( ppProfiles[ i ]->GetThreadName(), "IdlePool:0" ) != 0 || !ppProfiles[ i ]->GetThreadEntry() )
			continue;
		++cIdleThreads;
		const CQProfThreadEntry &entry = *ppProfiles[ i ]->GetThreadEntry();
		EXPECT_EQ( entry.m_nSpikesInWindow.load(), 0 );
		EXPECT_FALSE( entry.m_bSpikeSeen.load() );
	}
	g_pMemAllocKestrel()->Free( ppProfiles );
	EXPECT_GE( cIdleThreads, 1 ) << "the pool thread never profiled";
}
