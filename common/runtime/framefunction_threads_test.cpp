#include "common/runtime/framefunction.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/runtime/testsupport/busywait.h"
#include "zuza0/threadtools_id.h"

// Callables queued from another thread run on the thread that runs the frame, in queue order.
TEST( QueuedLambdaRunnerThreads, RunsOnTheFrameThreadInQueueOrder )
{
	CFrameFunctionMgr mgr;
	const uint32_t unMainThread = ThreadGetCurrentId();
	std::vector< int > order;
	std::vector< uint32_t > threadIds;
	uint32_t unProducer = 0;

	std::thread producer( [ & ]() {
		unProducer = ThreadGetCurrentId();
		for ( int i = 0; i < 50; ++i )
		{
			mgr.GetQueuedLambdaRunner().QueueFunction( "queued", [ &order, &threadIds, i ]() {
				order.push_back( i );
				threadIds.push_back( ThreadGetCurrentId() );
			} );
		}
	} );
	producer.join();

	// The runner stops at its time budget, which a loaded sanitizer run can reach before all 50
	// have run; the rest must follow in later frames, still in order.
	int cFrames = 1;
	while ( mgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr ) )
		ASSERT_LT( ++cFrames, 50 );
	ASSERT_EQ( order.size(), 50u );
	for ( int i = 0; i < 50; ++i )
	{
		EXPECT_EQ( order[ i ], i );
		EXPECT_EQ( threadIds[ i ], unMainThread );
	}
	EXPECT_NE( unProducer, unMainThread );
}

// A producer that keeps queueing while the frame runs: everything runs once, in order, on this thread.
TEST( QueuedLambdaRunnerThreads, ConcurrentProducerLosesNothing )
{
	CFrameFunctionMgr mgr;
	const uint32_t unMainThread = ThreadGetCurrentId();
	constexpr int k_cItems = 2000;
	std::vector< int > order;
	bool bWrongThread = false;

	std::thread producer( [ & ]() {
		for ( int i = 0; i < k_cItems; ++i )
			mgr.GetQueuedLambdaRunner().QueueFunction( "queued", [ &, i ]() {
				order.push_back( i );
				bWrongThread |= ThreadGetCurrentId() != unMainThread;
			} );
	} );
	while ( order.size() < ( size_t )k_cItems )
		mgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
	producer.join();

	EXPECT_FALSE( bWrongThread );
	for ( int i = 0; i < k_cItems; ++i )
		ASSERT_EQ( order[ i ], i );
	EXPECT_EQ( mgr.GetQueuedLambdaRunner().GetQueuedCount(), 0 );
}

// The runner stops once its 5,000 us are spent and answers that work remains; the rest runs next time.
TEST( QueuedLambdaRunnerThreads, StopsAtItsLimit )
{
	CFrameFunctionMgr mgr;
	int nRan = 0;
	std::thread producer( [ & ]() {
		mgr.GetQueuedLambdaRunner().QueueFunction( "slow", [ &nRan ]() {
			SpinMicroSec( 6000 );
			++nRan;
		} );
		mgr.GetQueuedLambdaRunner().QueueFunction( "next", [ &nRan ]() { ++nRan; } );
	} );
	producer.join();

	EXPECT_TRUE( mgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr ) );
	EXPECT_EQ( nRan, 1 );
	EXPECT_EQ( mgr.GetQueuedLambdaRunner().GetQueuedCount(), 1 );
	EXPECT_FALSE( mgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr ) );
	EXPECT_EQ( nRan, 2 );
}
