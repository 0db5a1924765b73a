#include "raro1/dirwatcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/claimrecorder.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/fdcapture.h"
#include "zuza0/threadtools_thread.h"

namespace
{
constexpr uint32_t k_msTestInterval = 20;

// Each test polls quickly and leaves the default interval behind.
class DirWatcherThreads : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		CDirWatcher::SetPollIntervalForTesting( k_msTestInterval );
		WriteText( m_dir.Path( "a.txt" ), "alpha" );
		WriteText( m_dir.Path( "b.txt" ), "beta" );
		WriteText( m_dir.Path( "c.txt" ), "gamma" );
	}
	void TearDown() override { CDirWatcher::SetPollIntervalForTesting( 0 ); }

	// A new modification time for the file, nanoseconds apart from any it had.
	static void Touch( const std::string &path, long nNanoseconds )
	{
		const struct timespec times[ 2 ] = { { 1700000000, nNanoseconds }, { 1700000000, nNanoseconds } };
		ASSERT_EQ( utimensat( AT_FDCWD, path.c_str(), times, 0 ), 0 );
	}

	// Waits until the watcher finished the given number of passes (false after 30 s).
	static bool WaitForPasses( const CDirWatcher &watcher, int cPasses )
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 30 );
		while ( watcher.GetCompletedPassesForTesting() < cPasses )
		{
			if ( std::chrono::steady_clock::now() > deadline )
				return false;
			std::this_thread::sleep_for( std::chrono::milliseconds( 2 ) );
		}
		return true;
	}

	// Waits for two more whole passes: a change made now is seen by one of them.
	static bool WaitForTwoMorePasses( const CDirWatcher &watcher ) { return WaitForPasses( watcher, watcher.GetCompletedPassesForTesting() + 2 ); }

	static std::vector< std::string > Drain( CDirWatcher &watcher )
	{
		std::vector< std::string > vecNames;
		CUtlString name;
		while ( watcher.GetChangedFile( name ) )
			vecNames.push_back( name.Get() );
		return vecNames;
	}

	CScratchDir m_dir;
};

TEST_F( DirWatcherThreads, FirstPassRecordsThenChangesNewAndNestedFilesAreReported )
{
	CDirWatcher watcher;
	watcher.SetDirToWatch( ( m_dir.Dir() + "/" ).c_str() );
	ASSERT_TRUE( WaitForPasses( watcher, 2 ) );
	EXPECT_TRUE( Drain( watcher ).empty() );

	Touch( m_dir.Path( "b.txt" ), 5 );
	WriteText( m_dir.Path( "new.txt" ), "new" );
	ASSERT_EQ( mkdir( m_dir.Path( "sub" ).c_str(), 0755 ), 0 );
	WriteText( m_dir.Path( "sub/deep.txt" ), "deep" );
	ASSERT_EQ( unlink( m_dir.Path( "c.txt" ).c_str() ), 0 );
	ASSERT_TRUE( WaitForTwoMorePasses( watcher ) );
	std::vector< std::string > vecNames = Drain( watcher );
	std::sort( vecNames.begin(), vecNames.end() );
	EXPECT_EQ( vecNames, ( std::vector< std::string >{ "b.txt", "new.txt", "sub/deep.txt" } ) );

	// A second call while watching changes nothing.
	CScratchDir other;
	WriteText( other.Path( "elsewhere.txt" ), "x" );
	watcher.SetDirToWatch( other.Dir().c_str() );
	Touch( other.Path( "elsewhere.txt" ), 6 );
	ASSERT_TRUE( WaitForTwoMorePasses( watcher ) );
	EXPECT_TRUE( Drain( watcher ).empty() );
}

// A polling thread the system refuses (under a limit on processes) leaves the watcher not watching,
// and the next call, once a thread can be made, watches.
TEST_F( DirWatcherThreads, AWatcherWhoseThreadIsRefusedWatchesFromTheNextCall )
{
	CDirWatcher watcher;
	ThreadRefuseCreationForTesting( EAGAIN );
	watcher.SetDirToWatch( m_dir.Dir().c_str() );
	ThreadRefuseCreationForTesting( 0 );
	EXPECT_FALSE( watcher.BWatching() );

	watcher.SetDirToWatch( m_dir.Dir().c_str() );
	EXPECT_TRUE( watcher.BWatching() );
	ASSERT_TRUE( WaitForPasses( watcher, 2 ) );
	Touch( m_dir.Path( "b.txt" ), 7 );
	ASSERT_TRUE( WaitForTwoMorePasses( watcher ) );
	EXPECT_EQ( Drain( watcher ), std::vector< std::string >{ "b.txt" } );
}

TEST_F( DirWatcherThreads, OneChangeIsReportedOnceAcrossLaterPasses )
{
	CDirWatcher watcher;
	watcher.SetDirToWatch( m_dir.Dir().c_str() );
	ASSERT_TRUE( WaitForPasses( watcher, 1 ) );
	// Two changes within one second: only the nanoseconds tell them apart.
	for ( long nNanoseconds : { 100L, 200L } )
	{
		Touch( m_dir.Path( "a.txt" ), nNanoseconds );
		ASSERT_TRUE( WaitForTwoMorePasses( watcher ) );
		EXPECT_EQ( Drain( watcher ), ( std::vector< std::string >{ "a.txt" } ) );
		for ( int nPass = 0; nPass < 3; ++nPass )
		{
			ASSERT_TRUE( WaitForPasses( watcher, watcher.GetCompletedPassesForTesting() + 1 ) );
			EXPECT_TRUE( Drain( watcher ).empty() ) << "pass " << nPass;
		}
	}
	// Two changes seen in two passes before the owner looks wait as one entry.
	Touch( m_dir.Path( "a.txt" ), 300 );
	ASSERT_TRUE( WaitForTwoMorePasses( watcher ) );
	Touch( m_dir.Path( "a.txt" ), 400 );
	ASSERT_TRUE( WaitForTwoMorePasses( watcher ) );
	EXPECT_EQ( Drain( watcher ), ( std::vector< std::string >{ "a.txt" } ) );
}

TEST_F( DirWatcherThreads, ChangedFileListKeepsOneEntryPerNameWhateverItsCase )
{
	CDirWatcher watcher; // no directory: nothing polls
	for ( const char *pszName : { "A.txt", "b.txt", "a.TXT", "A.txt", "c/D.txt", "C/d.txt" } )
		watcher.AddFileChange( pszName );
	EXPECT_EQ( Drain( watcher ), ( std::vector< std::string >{ "A.txt", "b.txt", "c/D.txt" } ) );
	watcher.AddFileChange( "a.txt" ); // taken out, so it may come again
	EXPECT_EQ( Drain( watcher ), ( std::vector< std::string >{ "a.txt" } ) );
	watcher.SetDirToWatch( "" );
	watcher.SetDirToWatch( nullptr );
	EXPECT_EQ( watcher.GetCompletedPassesForTesting(), 0 );
}

TEST_F( DirWatcherThreads, ContentsWatcherDropsTouchesThatChangeNothing )
{
	CDirContentsWatcher watcher;
	watcher.SetDirToWatch( m_dir.Dir().c_str() );
	ASSERT_TRUE( WaitForPasses( watcher, 1 ) );

	std::string errors;
	{
		CFdCapture capture( stderr );
		Touch( m_dir.Path( "a.txt" ), 300 );
		ASSERT_TRUE( WaitForTwoMorePasses( watcher ) );
		errors = capture.Text();
	}
	EXPECT_NE( errors.find( "File change notification for a.txt but no file contents changed based on hash\n" ), std::string::npos ) << errors;
	EXPECT_TRUE( Drain( watcher ).empty() );

	// A real change, and a file the set-up never saw, are passed on.
	WriteText( m_dir.Path( "a.txt" ), "changed" );
	Touch( m_dir.Path( "a.txt" ), 400 );
	WriteText( m_dir.Path( "later.txt" ), "later" );
	ASSERT_TRUE( WaitForTwoMorePasses( watcher ) );
	std::vector< std::string > vecNames = Drain( watcher );
	std::sort( vecNames.begin(), vecNames.end() );
	EXPECT_EQ( vecNames, ( std::vector< std::string >{ "a.txt", "later.txt" } ) );

	// Touching the new file without changing it is dropped as well: its digest was recorded.
	{
		CFdCapture capture( stderr );
		Touch( m_dir.Path( "later.txt" ), 500 );
		ASSERT_TRUE( WaitForTwoMorePasses( watcher ) );
		EXPECT_NE( capture.Text().find( "for later.txt but no file contents changed" ), std::string::npos );
	}
	EXPECT_TRUE( Drain( watcher ).empty() );
}

TEST_F( DirWatcherThreads, DestructionStopsThePollingThreadWithinOneInterval )
{
	constexpr uint32_t k_msLongInterval = 3000;
	CDirWatcher::SetPollIntervalForTesting( k_msLongInterval );
	auto pWatcher = std::make_unique< CDirContentsWatcher >();
	pWatcher->SetDirToWatch( m_dir.Dir().c_str() );
	const auto start = std::chrono::steady_clock::now();
	pWatcher.reset();
	const auto elapsed = std::chrono::duration_cast< std::chrono::milliseconds >( std::chrono::steady_clock::now() - start );
	EXPECT_LT( elapsed.count(), ( long )k_msLongInterval );
}

TEST_F( DirWatcherThreads, ValidateReportsTheListTheRootAndTheTimes )
{
	CDirContentsWatcher watcher;
	watcher.SetDirToWatch( m_dir.Dir().c_str() );
	ASSERT_TRUE( WaitForPasses( watcher, 1 ) );
	watcher.AddFileChange( "b.txt" ); // contents unchanged: dropped
	WriteText( m_dir.Path( "b.txt" ), "other" );
	watcher.AddFileChange( "b.txt" );

	CClaimRecorder recorder;
	watcher.Validate( recorder.Validator(), "watcher" );
	const std::vector< std::string > vecPaths = recorder.Paths();
	const std::set< std::string > paths( vecPaths.begin(), vecPaths.end() );
	for ( const char *pszPath : { "watcher/CDirWatcher/Element( i )", "watcher/CDirWatcher/m_strDirectory",
			  "watcher/CDirWatcher/m_pthreadWatcher/m_mapFileTimes.Key( i )", "watcher/m_strWatchPath", "watcher/m_mapFileWatchData.Key( i )" } )
		EXPECT_EQ( paths.count( pszPath ), 1u ) << pszPath;
	EXPECT_EQ( std::count( vecPaths.begin(), vecPaths.end(), "watcher/m_mapFileWatchData.Key( i )" ), 3 );
}

} // namespace
