/*
 * Worker threads and the main thread queue events through LogEvent while FlushLog drains them into
 * a recording log. The recorded texts are then scanned back into thread and event numbers, which
 * shows whether anything was lost, doubled or reordered. A shared count of finished workers ends
 * the flush loop.
 */
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "common/logging/testsupport/recordinglog.h"

// Threads log while the main thread flushes: every event arrives once, on the main thread, and each
// thread's events keep their order.
TEST( LoggerThreads, EightThreadsLogWhileTheMainThreadFlushes )
{
	constexpr int k_cThreads = 8;
	constexpr int k_cEventsPerThread = 500;
	CLogger::SetSpewGroupLevels( k_ESpewThreads, 3, 4 );
	CScopedRecordingLog log;

	std::atomic< int > cFinished{ 0 };
	std::vector< std::thread > threads;
	for ( int iThread = 0; iThread < k_cThreads; ++iThread )
	{
		threads.emplace_back( [ &cFinished, iThread ]
			{
				CLogWatchContext context;
				context.m_ulTransactionID = uint64_t( iThread ) + 1;
				for ( int i = 0; i < k_cEventsPerThread; ++i )
				{
					// Messages within the group's levels, and warnings, which always pass.
					const SpewType_t eType = i % 2 ? SPEW_WARNING : SPEW_MESSAGE;
					LogEvent( nullptr, 0, k_ESpewThreads, eType, 3, 4, &context, "thread %d event %d %s\n", iThread, i, "text" );
					// Level 5 lies above both group levels, 3 and 4, so this message must be
					// dropped. If it came through, its text would fail the "main " check below.
					LogEvent( nullptr, 0, k_ESpewThreads, SPEW_MESSAGE, 5, 5, &context, "filtered %d\n", i );
				}
				++cFinished;
			} );
	}
	while ( cFinished.load() < k_cThreads )
	{
		CLogger::FlushLog();
		LogEvent( nullptr, 0, k_ESpewThreads, SPEW_WARNING, 1, 1, nullptr, "main %d\n", cFinished.load() );
	}
	for ( std::thread &t : threads )
		t.join();
	// A worker counts itself finished after its last LogEvent, so this flush picks up what the
	// loop's last pass left, including the loop's own "main" event.
	CLogger::FlushLog();

	std::map< int, int > mapNextByThread;
	int cWorkerEvents = 0;
	for ( const RecordedEvent_t &event : log.Instance().Events() )
	{
		EXPECT_TRUE( event.m_bOnMainThread );
		int iThread = -1, iEvent = -1;
		char szWord[ 8 ] = {};
		if ( sscanf( event.m_strText.c_str(), "thread %d event %d %7s", &iThread, &iEvent, szWord ) != 3 )
		{
			EXPECT_EQ( event.m_strText.rfind( "main ", 0 ), 0u ) << event.m_strText;
			continue;
		}
		++cWorkerEvents;
		EXPECT_STREQ( szWord, "text" );
		EXPECT_EQ( event.m_param.m_ulTransactionID, uint64_t( iThread ) + 1 );
		// A new map entry starts at 0, so a gap, a repeat or a swap shows up as a wrong number.
		EXPECT_EQ( iEvent, mapNextByThread[ iThread ] ) << "thread " << iThread;
		mapNextByThread[ iThread ] = iEvent + 1;
	}
	EXPECT_EQ( cWorkerEvents, k_cThreads * k_cEventsPerThread );
	EXPECT_EQ( CLogger::GetEventQueueCountForTesting(), 0 );
	CLogger::SetSpewGroupLevels( k_ESpewThreads, 0, 0 );
}
