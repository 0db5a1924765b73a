// Process exit drains the writer thread's queue, also in a forked child whose parent had the thread
// running: the child runs its own work once and never the parent's.
#include "raro1/filewriter.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/crashhandler.h"
#include "zuza0/dbg.h"
#include "zuza0/sanitizers.h"

namespace
{
constexpr int k_nSaves = 200;
} // namespace

TEST( FileWriterExit, ForkedChildSavesAllQueuedBuffersBeforeItEnds )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );

	// A thread's first run loads the crash handler (dlopen keeps an error buffer in that thread's
	// storage). Done here, on the forking thread, so the leak checker in the child, which cannot scan
	// the parent's other threads, finds nothing of theirs to mistake for a leak.
	GetCrashHandlerCreateInterface();

	// The parent's thread is up and waiting for more when the child is forked.
	const std::string parentFile = dir.Path( "parent.txt" );
	CFileWriter parentWriter( true );
	ASSERT_TRUE( parentWriter.BOpenFile( parentFile.c_str() ) );
	ASSERT_TRUE( parentWriter.Write( "parent", 6 ) );
	parentWriter.Flush();

	const pid_t pid = fork();
	ASSERT_GE( pid, 0 );
	if ( pid == 0 )
	{
		for ( int i = 0; i < k_nSaves; ++i )
		{
			CUtlBuffer buf;
			const std::string text = "save " + std::to_string( i );
			buf.Put( text.data(), int( text.size() ) );
			if ( QueueSaveBufferToFileAsync( buf, dir.Path( "save" + std::to_string( i ) ).c_str() ) == 0 )
				_exit( 2 );
		}
		// Returning from the program: exit handlers run, nothing waits for the saves explicitly.
		exit( 0 );
	}

	int nStatus = 0;
	ASSERT_EQ( waitpid( pid, &nStatus, 0 ), pid );
	ASSERT_TRUE( WIFEXITED( nStatus ) );
	EXPECT_EQ( WEXITSTATUS( nStatus ), 0 );
	for ( int i = 0; i < k_nSaves; ++i )
		EXPECT_EQ( ReadText( dir.Path( "save" + std::to_string( i ) ) ), "save " + std::to_string( i ) ) << i;

	// The parent's writer goes on, and the child never wrote for it.
	ASSERT_TRUE( parentWriter.Write( "+more", 5 ) );
	parentWriter.Close( true );
	EXPECT_EQ( ReadText( parentFile ), "parent+more" );
}

TEST( FileWriterExit, ShutdownRunsEverythingQueuedThenRefusesWork )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const pid_t pid = fork();
	ASSERT_GE( pid, 0 );
	if ( pid == 0 )
	{
		// Shutting the thread down ends this process's use of it, so it runs in a child.
		CFileWriter writer( true );
		if ( !writer.BOpenFile( dir.Path( "async.txt" ).c_str() ) || !writer.Write( "queued", 6 ) )
			_exit( 2 );
		CUtlBuffer buf;
		buf.Put( "saved", 5 );
		if ( QueueSaveBufferToFileAsync( buf, dir.Path( "saved.txt" ).c_str() ) == 0 )
			_exit( 3 );

		ShutdownFileWriterThread();
		if ( ReadText( dir.Path( "async.txt" ) ) != "queued" || ReadText( dir.Path( "saved.txt" ) ) != "saved" )
			_exit( 4 );
		buf.Put( "late", 4 );
		if ( writer.Write( "late", 4 ) || QueueSaveBufferToFileAsync( buf, dir.Path( "late.txt" ).c_str() ) != 0 )
			_exit( 5 );
		CFileWriter another( true );
		if ( !another.BOpenFile( dir.Path( "another.txt" ).c_str() ) || another.Write( "x", 1 ) )
			_exit( 6 );
		_exit( 0 );
	}

	int nStatus = 0;
	ASSERT_EQ( waitpid( pid, &nStatus, 0 ), pid );
	ASSERT_TRUE( WIFEXITED( nStatus ) );
	EXPECT_EQ( WEXITSTATUS( nStatus ), 0 );
}

// A thread stuck in a write (here into a pipe nobody reads) must not hold the process at exit: the
// waits are bounded, the thread is then cancelled, and the writes left queued are reported.
TEST( FileWriterExit, ExitEndsAStuckThreadAndReportsWhatWasNotWritten )
{
#if KESTREL_ASAN
	// The cancelled thread's forced unwind is beyond the address sanitizer's stack bookkeeping.
	GTEST_SKIP() << "cancels a thread";
#endif
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	// The fresh process ends with its writer stuck, so it cannot remove what it made: it makes its
	// directory under a TMPDIR inside this test's scratch directory, which goes with the test.
	CScratchDir scratch;
	ASSERT_TRUE( scratch.IsValid() );
	const CScopedEnv tmp( "TMPDIR", scratch.Dir().c_str() );
	EXPECT_EXIT(
		{
			alarm( 120 ); // a hang fails the test instead of stalling it
			std::string strTemplate = std::string( getenv( "TMPDIR" ) ) + "/kestrel-stuck-XXXXXX";
			char *szDir = mkdtemp( strTemplate.data() );
			if ( !szDir )
				_exit( 2 );
			const std::string fifo = std::string( szDir ) + "/fifo";
			// Never read: the pipe fills and the writer thread blocks in its write.
			if ( mkfifo( fifo.c_str(), 0600 ) != 0 || open( fifo.c_str(), O_RDONLY | O_NONBLOCK ) < 0 )
				_exit( 3 );
			// Every report, assertions included, goes to stderr and lets the program go on.
			SetSpewOutputFunc( []( SpewType_t, const char *pchText ) {
				fputs( pchText, stderr );
				return SPEW_CONTINUE;
			} );
			SetFileWriterShutdownWaitsForTesting( 2, 2 );

			CFileWriter stuck( true );
			const std::string block( 1 << 20, 's' );
			CFileWriter later( true );
			if ( !stuck.BOpenFile( fifo.c_str() ) || !stuck.Write( block.data(), uint32_t( block.size() ) ) ||
				 !later.BOpenFile( ( std::string( szDir ) + "/later" ).c_str() ) || !later.Write( "later", 5 ) )
				_exit( 4 );
			exit( 0 );
		},
		::testing::ExitedWithCode( 0 ), "m_queueItemsPending.Count\\(\\) == 0(.|\n)*2 queued writes were not written at shutdown" );
}
