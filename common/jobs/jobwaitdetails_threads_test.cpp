// Wait details queued by many threads while one consumer drains them.
#include "common/jobs/jobwaitdetails.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
// The two counts give 8 * 2000 = 16000 details in a run, half of them formatted and half constant.
constexpr int k_cThreads = 8;
constexpr int k_cPerThread = 2000;

// Each thread queues its details under its own number as the job id, the formatted ones numbered.
std::vector< std::thread > StartProducers( std::atomic< int > &cRunning )
{
	std::vector< std::thread > vecThreads;
	for ( int t = 0; t < k_cThreads; ++t )
	{
		// The thread number is copied into the closure because the loop goes on changing it; the
		// counter is shared by reference and must outlive the threads.
		vecThreads.emplace_back( [ t, &cRunning ] {
			for ( int i = 0; i < k_cPerThread; ++i )
			{
				// Odd numbers are formatted, so a thread's numbered details run 1, 3, 5 up to
				// 1999, all above the 0 that the order check starts from.
				if ( i % 2 )
					SetJobWaitDetailsFormat( JobID_t( uint64_t( t ) ), "thread", "%d", i );
				else
					SetJobWaitDetailsConst( JobID_t( uint64_t( t ) ), "thread", "even" );
			}
			// Counted down only after the thread's last detail is queued, so a consumer that reads
			// 0 knows nothing more will come.
			--cRunning;
		} );
	}
	return vecThreads;
}
} // namespace

TEST( JobWaitDetailsThreads, ManagerlessDrainFreesWhatEightThreadsQueue )
{
	ProcessJobWaitDetails( nullptr );
	std::atomic< int > cRunning{ k_cThreads };
	std::vector< std::thread > vecThreads = StartProducers( cRunning );
	while ( cRunning > 0 )
		ProcessJobWaitDetails( nullptr );
	for ( std::thread &thread : vecThreads )
		thread.join();
	// A detail can be queued between the loop's last drain and the counter reaching 0; this pass
	// takes it.
	ProcessJobWaitDetails( nullptr );
	EXPECT_EQ( GWaitDetailMgr().GetQueuedCount(), 0 );
}

TEST( JobWaitDetailsThreads, EveryDetailArrivesOnceInItsThreadsOrder )
{
	ProcessJobWaitDetails( nullptr );
	std::atomic< int > cRunning{ k_cThreads };
	std::vector< std::thread > vecThreads = StartProducers( cRunning );
	std::vector< int > vecLast( k_cThreads, 0 );
	int cPopped = 0;
	bool bInOrder = true;
	// The running count is tested first: once it is 0 the queue can only shrink, so an empty queue
	// then really is the end.
	while ( cRunning > 0 || GWaitDetailMgr().GetQueuedCount() > 0 )
	{
		WaitDetail_t *pDetail = GWaitDetailMgr().PopWaitDetail();
		if ( !pDetail )
			continue;
		++cPopped;
		const int t = int( pDetail->m_JobID.ToUint64() );
		if ( !pDetail->m_pchText )
		{
			const int i = atoi( pDetail->m_sText.Get() );
			bInOrder = bInOrder && i > vecLast[ t ];
			vecLast[ t ] = i;
		}
		FreeWaitDetail( pDetail );
	}
	for ( std::thread &thread : vecThreads )
		thread.join();
	EXPECT_TRUE( bInOrder );
	EXPECT_EQ( cPopped, k_cThreads * k_cPerThread );
	EXPECT_EQ( GWaitDetailMgr().GetQueuedCount(), 0 );
}
