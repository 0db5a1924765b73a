// The work-item pipeline: barriers passed in pipeline order whatever order the bodies start in, the
// depth bounds, and the depth given back exactly once by the pool or by the item's destructor.
#include "common/runtime/workitempipeline.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/runtime/testsupport/workitems.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
constexpr uint64_t k_cMicroSecPipelineBudget = 60000000;

void Dispatch( CWorkThreadPool &pool )
{
	CFrameTimeLimit limit( k_cMicroSecPipelineBudget );
	pool.DispatchCompletedWorkItems( &limit, nullptr );
}

// What each item saw when it held a barrier, in the order the barriers were passed.
struct BarrierLog_t
{
	std::mutex m_mutex;
	std::vector< int > m_rgvecOrder[ 2 ];

	void Record( int iBarrier, int nItem )
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_rgvecOrder[ iBarrier ].push_back( nItem );
	}
};
} // namespace

TEST( WorkItemPipeline, BarriersAreCrossedInPipelineOrderWhateverOrderTheBodiesStart )
{
	CTestPool pool( "PipelinePool" );
	pool.SetDynamicThreads( 3, nullptr, k_nWorkThreadGrowthAllAtOnce );
	CWorkItemPipeline pipeline( 3, 2 );
	BarrierLog_t log;

	CTestItem *rgpItems[ 3 ];
	CThreadEvent rgStarted[ 3 ];
	for ( int i = 0; i < 3; ++i )
	{
		rgpItems[ i ] = new CTestItem( i + 1 );
		pipeline.AttachWorkItem( rgpItems[ i ] );
		EXPECT_EQ( rgpItems[ i ]->GetPipelineSequenceNumber(), uint64_t( i + 1 ) );
		rgpItems[ i ]->m_pStarted = &rgStarted[ i ];
		rgpItems[ i ]->m_Body = [ &pipeline, &log ]( CTestItem &item ) {
			for ( int iBarrier = 0; iBarrier < 2; ++iBarrier )
			{
				if ( !pipeline.BEnterBarrier( iBarrier, true, &item ) )
					return false;
				log.Record( iBarrier, item.m_nId );
				pipeline.BExitBarrier( &item );
			}
			return true;
		};
	}
	EXPECT_EQ( pipeline.GetCurrentDepth(), 3 );

	// Item 3's body starts first and item 1's last: the later ones wait at the first barrier.
	CAssertCapture asserts;
	for ( int i = 2; i >= 0; --i )
	{
		ASSERT_TRUE( pool.AddWorkItem( rgpItems[ i ] ) );
		ASSERT_TRUE( rgStarted[ i ].Wait( 10000 ) );
	}
	ASSERT_TRUE( pool.WaitForCompletions( 3 ) );
	for ( const std::vector< int > &vecOrder : log.m_rgvecOrder )
		EXPECT_EQ( vecOrder, ( std::vector< int >{ 1, 2, 3 } ) );
	for ( CTestItem *pItem : rgpItems )
		EXPECT_EQ( pItem->CurrentBarrierID(), -1 );

	Dispatch( pool );
	EXPECT_EQ( pipeline.GetCurrentDepth(), 0 );
	for ( CTestItem *pItem : rgpItems )
	{
		EXPECT_EQ( pItem->GetPipeline(), nullptr );
		pItem->Release();
	}
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	pool.StopWorkThreads();
}

TEST( WorkItemPipeline, DepthAndBarrierBounds )
{
	CWorkItemPipeline pipeline( 1, 2 );
	CTestItem item;
	{
		CAssertCapture asserts;
		pipeline.AcquireDepth();
		EXPECT_EQ( asserts.Count(), 0 );
		pipeline.AcquireDepth();
		EXPECT_EQ( asserts.CountOf( "m_cCurrentDepth < m_cMaxDepth" ), 1 ) << asserts.All();
		EXPECT_EQ( pipeline.GetCurrentDepth(), 2 );
		EXPECT_EQ( pipeline.GetNextSequenceNumber(), 3u );
	}
	{
		CAssertCapture asserts;
		pipeline.ReleaseDepth();
		pipeline.ReleaseDepth();
		EXPECT_EQ( asserts.Count(), 0 );
		pipeline.ReleaseDepth();
		EXPECT_EQ( pipeline.GetCurrentDepth(), 0 );
		EXPECT_EQ( asserts.CountOf( "m_cCurrentDepth > 0" ), 1 ) << asserts.All();
	}

	struct Case_t
	{
		int nBarrier;
		const char *pchAssert;
	};
	const Case_t cases[] = {
		{ -1, "nBarrierNumber >= 0" },
		{ 2, "nBarrierNumber < m_vecBarriers.Count()" },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.nBarrier );
		CAssertCapture asserts;
		EXPECT_FALSE( pipeline.BEnterBarrier( c.nBarrier, true, &item ) );
		EXPECT_EQ( item.CurrentBarrierID(), -1 );
		EXPECT_EQ( asserts.CountOf( c.pchAssert ), 1 ) << asserts.All();
		EXPECT_FALSE( pipeline.BExitBarrier( &item ) );
	}
}

TEST( WorkItemPipeline, AnEntryThatDoesNotWaitLeavesTheBarrierNumber )
{
	CWorkItemPipeline pipeline( 2, 1 );
	CTestItem *pFirst = new CTestItem( 1 );
	CTestItem *pSecond = new CTestItem( 2 );
	pipeline.AttachWorkItem( pFirst );
	pipeline.AttachWorkItem( pSecond );

	CAssertCapture asserts;
	// The second item goes in out of turn: it does not wait, and the barrier keeps 0.
	ASSERT_TRUE( pipeline.BEnterBarrier( 0, false, pSecond ) );
	EXPECT_EQ( pSecond->CurrentBarrierID(), 0 );
	EXPECT_TRUE( pipeline.BExitBarrier( pSecond ) );
	EXPECT_EQ( asserts.CountOf( "pBarrier->m_ulCurrentSequenceNum == pItem->GetPipelineSequenceNumber()" ), 1 ) << asserts.All();

	// The first item's turn is still open.
	asserts.Clear();
	ASSERT_TRUE( pipeline.BEnterBarrier( 0, true, pFirst ) );
	EXPECT_TRUE( pipeline.BExitBarrier( pFirst ) );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	pFirst->Release();
	pSecond->Release();
	EXPECT_EQ( pipeline.GetCurrentDepth(), 0 );
}

TEST( WorkItemPipeline, DepthIsGivenBackOnceByThePoolOrTheDestructor )
{
	CTestPool pool( "PipelineDepthPool" );
	pool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
	CWorkItemPipeline pipeline( 4, 0 );
	CAssertCapture asserts;

	// Never queued: the destructor gives it back.
	CTestItem *pUnqueued = new CTestItem( 1 );
	pipeline.AttachWorkItem( pUnqueued );
	EXPECT_EQ( pipeline.GetCurrentDepth(), 1 );
	pUnqueued->Release();
	EXPECT_EQ( pipeline.GetCurrentDepth(), 0 );

	// Dispatched while its owner still holds it: taken from the pool, then destroyed later.
	ItemStats_t kept;
	CTestItem *pKept = new CTestItem( 2, &kept );
	pipeline.AttachWorkItem( pKept );
	// Let go while queued: destroyed in the dispatch, never dispatched.
	ItemStats_t dropped;
	CTestItem *pDropped = new CTestItem( 3, &dropped );
	pipeline.AttachWorkItem( pDropped );
	EXPECT_EQ( pipeline.GetCurrentDepth(), 2 );

	ASSERT_TRUE( pool.AddWorkItem( pKept ) );
	ASSERT_TRUE( pool.AddWorkItem( pDropped ) );
	pDropped->Release();
	ASSERT_TRUE( pool.WaitForCompletions( 2 ) );
	EXPECT_EQ( pipeline.GetCurrentDepth(), 2 );
	Dispatch( pool );
	EXPECT_EQ( pipeline.GetCurrentDepth(), 0 );
	EXPECT_EQ( dropped.m_cDestroyed.load(), 1 );
	EXPECT_EQ( dropped.m_cDispatched.load(), 0 );
	EXPECT_EQ( kept.m_cDispatched.load(), 1 );
	EXPECT_EQ( pKept->GetPipeline(), nullptr );

	pKept->Release();
	EXPECT_EQ( kept.m_cDestroyed.load(), 1 );
	EXPECT_EQ( pipeline.GetCurrentDepth(), 0 );
	// Nothing was given back twice.
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	pool.StopWorkThreads();
}
