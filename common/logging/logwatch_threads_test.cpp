/*
 * Checks log watches across threads. One test registers and removes a watch on other threads and
 * asks on this one whether an event matches. The other has four threads log through the queue into
 * a watching log while that watch is being started, then counts the lines that arrived.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "common/logging/loginstance.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
// Carries a server type as well, but none is registered in these tests, so a match can come only
// from the transaction.
CLogWatchParam TransactionParam( uint64_t ulTransactionID )
{
	CLogWatchParam param;
	param.m_unFlags = k_unLogWatchFlagTransactionID | k_unLogWatchFlagServerType;
	param.m_nServerType = -2;
	param.m_ulTransactionID = ulTransactionID;
	return param;
}

class LogWatchThreads : public ::testing::Test
{
protected:
	void SetUp() override { CLogger::ResetLogWatchesForTesting(); }
	void TearDown() override { CLogger::ResetLogWatchesForTesting(); }
};
} // namespace

TEST_F( LogWatchThreads, WatchAddedOnAnotherThreadIsSeenByTheNextEventHere )
{
	const CLogWatchParam event = TransactionParam( 77 );
	// Registers 76 and not 77, so the copies exist but lack 77. The answers below are right only
	// if this thread notices the later changes.
	CLogger::AddTxnIDWatch( 76 ); // this thread takes its copies now
	EXPECT_FALSE( CLogger::BMatchesLogWatch( event ) );
	std::thread adder( [] { CLogger::AddTxnIDWatch( 77 ); } );
	adder.join();
	EXPECT_TRUE( CLogger::BMatchesLogWatch( event ) );
	std::thread remover( [] { CLogger::RemoveTxnIDWatch( 77 ); } );
	remover.join();
	EXPECT_FALSE( CLogger::BMatchesLogWatch( event ) );
}

TEST_F( LogWatchThreads, FourThreadsLogWhileAWatchIsAdded )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	CScopedRecordingLog mainLog;
	constexpr int k_cThreads = 4;
	constexpr int k_cEventsAfterStart = 300;
	std::atomic< bool > bWatching{ false };
	std::atomic< int > cDone{ 0 };
	std::vector< std::thread > threads;
	for ( int t = 0; t < k_cThreads; ++t )
	{
		threads.emplace_back( [ &, t ] {
			CLogWatchContext context;
			context.m_ulTransactionID = 99;
			// Below every level: only the watch lets these through.
			int n = 0;
			// Logging before the watch is known makes its registration race with live events; how
			// many of these get through varies.
			while ( !bWatching.load( std::memory_order_acquire ) )
				LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 9, 1, &context, "thread %d event %d\n", t, n++ );
			for ( int i = 0; i < k_cEventsAfterStart; ++i )
				LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 9, 1, &context, "thread %d event %d\n", t, n++ );
			++cDone;
		} );
	}

	const std::string prefix = dir.Path( "threads" );
	CLogWatchParam watch = TransactionParam( 99 );
	// Drops the helper's server-type criterion, leaving the transaction as the only one.
	watch.m_unFlags = k_unLogWatchFlagTransactionID;
	ASSERT_TRUE( CLogger::BStartWatchingLog( watch, false, 0, prefix.c_str(), 1 ) );
	// Set only after the start has returned, so the 300 events each thread logs after seeing it
	// must all be caught.
	bWatching.store( true, std::memory_order_release );
	while ( cDone.load() < k_cThreads )
	{
		CLogger::FlushLog();
		std::this_thread::yield();
	}
	for ( std::thread &thread : threads )
		thread.join();
	// Picks up what was queued after the loop's last flush.
	CLogger::FlushLog();

	// Every line of the watching log is one of the watched events, and every event logged after
	// the watch was known reached it.
	const std::string text = ReadText( prefix + ".current.txt" );
	int cLines = 0;
	// Starts after the first newline, which skips the "Log started." line.
	for ( size_t pos = text.find( '\n' ) + 1; pos < text.size(); pos = text.find( '\n', pos ) + 1 )
	{
		const std::string line = text.substr( pos, text.find( '\n', pos ) - pos );
		EXPECT_NE( line.find( "[TXN:99] thread " ), std::string::npos ) << line;
		++cLines;
	}
	// At least 4 * 300 = 1200 lines; events caught during the start come on top.
	EXPECT_GE( cLines, k_cThreads * k_cEventsAfterStart );
	EXPECT_EQ( mainLog.Instance().Count(), ( size_t )cLines );
}
