/*
 * Takes the static logger through its life in a scratch directory: start with a prefix, log from
 * the main thread and a worker, tear off and rename the file, validate memory, and shut down. Most
 * checks read the files back and compare whole lines, including the opening and closing marker
 * lines. Shutdown leaves static state behind that makes later log calls drop their text, so the
 * fixture resets it after each test, along with the levels it set before.
 */
#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "common/logging/loginstance.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlstring.h"

namespace
{
class LoggerLifecycle : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		// The tests log messages at levels 3 and 4, exactly at these thresholds. With the levels
		// at 0 the messages would be filtered out before reaching the queue.
		CLogger::SetSpewGroupLevels( k_ESpewSystem, 3, 4 );
	}
	void TearDown() override
	{
		// Undoes the shutdown state, which is static and would otherwise carry over into the next
		// test's BInit.
		CLogger::ResetShutdownForTesting();
		EXPECT_EQ( CLogger::GetLogInstanceForTesting(), nullptr );
		CLogger::SetSpewGroupLevels( k_ESpewSystem, 0, 0 );
	}
	CScratchDir m_dir;
};
} // namespace

TEST_F( LoggerLifecycle, InitWritesUntilShutdownThenEveryLineIsDropped )
{
	// The temporary stream closes at the end of the statement, so the text is on disk before BInit
	// finds the file and keeps it as the previous log.
	std::ofstream( m_dir.Path( "main.current.txt" ) ) << "left over\n";
	const std::string prefix = m_dir.Path( "main" );
	ASSERT_TRUE( CLogger::BInit( prefix.c_str() ) );
	CUtlString sCurrent, sPrevious;
	CLogger::GetCurrentLogFilename( sCurrent );
	CLogger::GetPreviousLogFilename( sPrevious );
	EXPECT_STREQ( sCurrent.Get(), ( prefix + ".current.txt" ).c_str() );
	EXPECT_EQ( ReadText( sPrevious.Get() ), "left over\n" );

	LogEvent( nullptr, 0, k_ESpewSystem, SPEW_MESSAGE, 3, 4, nullptr, "on the main thread %d\n", 1 );
	std::thread worker( [] { LogEvent( nullptr, 0, k_ESpewSystem, SPEW_MESSAGE, 3, 4, nullptr, "from a worker\n" ); } );
	// Joining first makes sure the worker's event is in the queue before the count is checked.
	worker.join();
	// The main thread's own event was drained within its LogEvent call, so the one left is the
	// worker's.
	EXPECT_EQ( CLogger::GetEventQueueCountForTesting(), 1 );
	const uint64_t cubBefore = CLogger::GetLogBytesWritten();
	// The opening line "Log started.\n" is 13 bytes, so a larger total shows that the main
	// thread's message was counted too.
	EXPECT_GT( cubBefore, 13u );

	CLogger::Shutdown();
	EXPECT_EQ( CLogger::GetLogInstanceForTesting(), nullptr );
	EXPECT_EQ( CLogger::GetLogBytesWritten(), 0u );
	CLogger::GetCurrentLogFilename( sCurrent );
	EXPECT_STREQ( sCurrent.Get(), "" );
	const std::string text = ReadText( prefix + ".current.txt" );
	// A reverse search limited to position 0 can match only at the start, which makes this a
	// "starts with" check.
	EXPECT_EQ( text.rfind( "Log started.\n", 0 ), 0u );
	EXPECT_NE( text.find( "[system]   on the main thread 1\n" ), std::string::npos );
	// The worker's event waited in the queue; shutdown drained it before closing.
	EXPECT_NE( text.find( "[system]   from a worker\n" ), std::string::npos );
	// The closing line is 13 characters with its line break, so nothing may follow it in the file.
	EXPECT_EQ( text.substr( text.size() - 13 ), "Log stopped.\n" );

	// After shutdown even the direct path is closed.
	CSpewRecorder spew;
	// A warning passes whatever the group levels are, so its absence can come only from the
	// shutdown.
	LogEvent( nullptr, 0, k_ESpewSystem, SPEW_WARNING, 1, 1, nullptr, "after shutdown\n" );
	EXPECT_TRUE( spew.All().empty() );
	// A second shutdown only reports.
	CAssertCapture asserts;
	CLogger::Shutdown();
	EXPECT_EQ( asserts.CountOf( "!sm_bShuttingDown" ), 1 );
}

TEST_F( LoggerLifecycle, TearOffAndRenameOfTheMainFile )
{
	CAssertCapture asserts;
	EXPECT_FALSE( CLogger::BTearOffLogFile() );
	EXPECT_FALSE( CLogger::BRenameLogFile( m_dir.Path( "z" ).c_str() ) );
	// The two refused calls together produce exactly one assert.
	EXPECT_EQ( asserts.CountOf( "sm_pLogInstance" ), 1 );

	const std::string prefix = m_dir.Path( "t" );
	ASSERT_TRUE( CLogger::BInit( prefix.c_str() ) );
	LogEvent( nullptr, 0, k_ESpewSystem, SPEW_MESSAGE, 3, 4, nullptr, "before\n" );
	ASSERT_TRUE( CLogger::BTearOffLogFile() );
	CUtlString sPrevious;
	CLogger::GetPreviousLogFilename( sPrevious );
	// The closing line follows the message directly, so tearing off ends the old file with the
	// same marker as a shutdown.
	EXPECT_NE( ReadText( sPrevious.Get() ).find( "before\nLog stopped.\n" ), std::string::npos );
	// The new file is still open, so its opening line has to be flushed before the file is read.
	CLogger::FlushLog();
	EXPECT_EQ( ReadText( prefix + ".current.txt" ), "Log started.\n" );

	ASSERT_TRUE( CLogger::BRenameLogFile( m_dir.Path( "renamed" ).c_str() ) );
	CUtlString sCurrent;
	CLogger::GetCurrentLogFilename( sCurrent );
	EXPECT_STREQ( sCurrent.Get(), m_dir.Path( "renamed.current.txt" ).c_str() );
	CLogger::Shutdown();
	// Under the new name there is one opening and one closing line, so the rename leaves no extra
	// marker in the file.
	EXPECT_EQ( ReadText( m_dir.Path( "renamed.current.txt" ) ), "Log started.\nLog stopped.\n" );
}

TEST_F( LoggerLifecycle, InitWithAnUncreatablePrefixKeepsTheInstance )
{
	std::ofstream( m_dir.Path( "file" ) ) << "a regular file\n";
	// The parent of this path is a regular file, so no log file can be created below it.
	const std::string prefix = m_dir.Path( "file/log" );
	// Removes the pause between attempts to open the file, which are all bound to fail here. The
	// setting is static, so a non-zero maximum is put back right after BInit.
	CLogInstance::SetOpenRetryPauseMaxForTesting( 0 );
	EXPECT_FALSE( CLogger::BInit( prefix.c_str() ) );
	CLogInstance::SetOpenRetryPauseMaxForTesting( 250 );
	ASSERT_NE( CLogger::GetLogInstanceForTesting(), nullptr );
	// The failed init leaves an instance whose prefix is no longer the one passed in but has "-48"
	// appended.
	EXPECT_STREQ( CLogger::GetLogInstanceForTesting()->GetPrefix(), ( prefix + "-48" ).c_str() );
	// Lines are queued and rendered, and the file writes are skipped.
	LogEvent( nullptr, 0, k_ESpewSystem, SPEW_MESSAGE, 3, 4, nullptr, "nowhere\n" );
	EXPECT_EQ( CLogger::GetLogBytesWritten(), 0u );
	CLogger::Shutdown();
}

TEST_F( LoggerLifecycle, ValidationReportsTheMainInstance )
{
	const std::string prefix = m_dir.Path( "v" );
	ASSERT_TRUE( CLogger::BInit( prefix.c_str() ) );
	LogEvent( nullptr, 0, k_ESpewSystem, SPEW_MESSAGE, 3, 4, nullptr, "remembered %d\n", 1 );
	CLogInstance *pInstance = CLogger::GetLogInstanceForTesting();
	ASSERT_NE( pInstance, nullptr );
	CClaimRecorder recorder;
	CLogger::ValidateStatics( recorder.Validator() );
	// Looks up the claim by the pointer to the instance's file name text, which must be nested
	// under the statics and then the instance.
	EXPECT_EQ( recorder.PathOf( pInstance->GetCurrentFilename().Get() ), "CLogger class statics/sm_pLogInstance" );
	CLogger::Shutdown();
}

// Nothing fills the message-spew queue yet; a shutdown that finds an entry reports it, and validation
// reports the queue's block.
TEST_F( LoggerLifecycle, ShutdownReportsALeftOverMessageSpewAndValidationSeesTheQueue )
{
	const std::string prefix = m_dir.Path( "s" );
	ASSERT_TRUE( CLogger::BInit( prefix.c_str() ) );
	int nFakeMsg = 0;
	// The pointer really leads to a local int, so nothing may use it as a message. The queue needs
	// only an entry to count and to claim.
	CLogger::QueueMsgSpewForTesting( reinterpret_cast< CProtoBufMsg< CMsgSpew > * >( &nFakeMsg ) );
	CClaimRecorder recorder;
	// Validation has to run before the shutdown, while the entry is known to be queued.
	CLogger::ValidateStatics( recorder.Validator() );
	const std::vector< std::string > vecPaths = recorder.Paths();
	EXPECT_NE( std::find( vecPaths.begin(), vecPaths.end(), "CLogger class statics/sm_ThreadSafeQueueLogMsgSpew" ), vecPaths.end() );

	CAssertCapture asserts;
	CLogger::Shutdown();
	EXPECT_EQ( asserts.CountOf( "0 == sm_ThreadSafeQueueLogMsgSpew.Count()" ), 1 ) << asserts.All();
	// Clears the queue while the local int still exists, so no later test meets the pointer.
	CLogger::ClearMsgSpewQueueForTesting();
}

TEST_F( LoggerLifecycle, ShutdownWithAnEmptyMessageSpewQueueReportsNothing )
{
	const std::string prefix = m_dir.Path( "e" );
	ASSERT_TRUE( CLogger::BInit( prefix.c_str() ) );
	CAssertCapture asserts;
	CLogger::Shutdown();
	// Searches for the queue's name alone, so an assert with any other condition on this queue
	// would count as well.
	EXPECT_EQ( asserts.CountOf( "sm_ThreadSafeQueueLogMsgSpew" ), 0 ) << asserts.All();
}
