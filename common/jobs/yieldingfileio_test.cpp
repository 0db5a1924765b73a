// The yielding file operations: the inline path, the job path on a thread that must not block, the
// results of failed pool work, a save whose wait fails while the pool still writes, and the query forms.
#include "common/jobs/yieldingfileio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testjob.h"
#include "raro1/diskspace.h"
#include "raro1/fileio_path.h"
#include "raro1/fileio_posix.h"
#include "raro1/fsquery.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlbuffer.h"

namespace
{
// Marks the calling thread as one that must not block, for the life of the object.
class CScopedNoBlock
{
public:
	CScopedNoBlock() { ThreadSetMayBlock( false ); }
	~CScopedNoBlock() { ThreadSetMayBlock( true ); }
	CScopedNoBlock( const CScopedNoBlock & ) = delete;
	CScopedNoBlock &operator=( const CScopedNoBlock & ) = delete;
};

std::string BufferText( const CUtlBuffer &buf )
{
	return std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) );
}

void SetBufferText( CUtlBuffer &buf, const std::string &text )
{
	buf.Purge();
	buf.PutStringWithoutTerminator( text.c_str() );
}

class YieldingFileIOTest : public ::testing::Test
{
protected:

	// Starts a job running body on this (no-block) thread.
	CTestJob *StartJob( std::function< void() > body )
	{
		CTestJob *pJob = new CTestJob( m_JobMgr, [ body ]( CTestJob & ) {
			body();
			return true;
		} );
		pJob->StartJob( nullptr );
		return pJob;
	}

	// Dispatches completions (at most 10 s) until every job has ended.
	void DispatchUntilJobsEnd()
	{
		for ( int i = 0; i < 10000 && m_JobMgr.GetJobCount() > 0; ++i )
		{
			DispatchCompletedWorkItems( m_JobMgr );
			if ( m_JobMgr.GetJobCount() > 0 )
				ThreadSleep( 1 );
		}
		ASSERT_EQ( m_JobMgr.GetJobCount(), 0 );
	}

	uint32_t PoolItemsRun() { return m_JobMgr.GetWorkThreadPool().GetWorkItemsCompletedCount( false ) + m_JobMgr.GetWorkThreadPool().GetWorkItemsFailedCount( false ); }

	CScratchDir m_dir;
	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
};
} // namespace

TEST_F( YieldingFileIOTest, OutsideTheJobPathFileExistsIsTheInlineAnswer )
{
	WriteText( m_dir.Path( "file" ), "x" );
	ASSERT_EQ( 0, symlink( m_dir.Path( "nowhere" ).c_str(), m_dir.Path( "dangling" ).c_str() ) );
	const char *const rgpchNames[] = { "file", "missing", "dangling", "" };
	for ( const char *pchName : rgpchNames )
	{
		SCOPED_TRACE( pchName );
		const std::string path = m_dir.Path( pchName );
		// No job at all, then a job on a thread that may block.
		EXPECT_EQ( BYieldingFileExists( path.c_str() ), BFileExists( path.c_str() ) );
		std::optional< bool > inJob;
		StartJob( [ & ] { inJob = BYieldingFileExists( path.c_str() ); } );
		EXPECT_EQ( inJob, BFileExists( path.c_str() ) );
	}
	EXPECT_TRUE( BYieldingFileExists( m_dir.Path( "dangling" ).c_str() ) );
	EXPECT_EQ( PoolItemsRun(), 0u );
	EXPECT_EQ( m_JobMgr.GetWorkThreadPool().GetThreadCount(), 0 );
}

TEST_F( YieldingFileIOTest, LoadSetsTheModeAtOnceAndTheDataAfterTheResume )
{
	WriteText( m_dir.Path( "text" ), "line\r\nnext" );
	CScopedNoBlock noBlock;
	CUtlBuffer buf;
	SetBufferText( buf, "old" );
	std::optional< bool > loaded;
	StartJob( [ & ] { loaded = BYieldingLoadFileIntoBuffer( m_dir.Path( "text" ).c_str(), buf, true, 0 ); } );
	EXPECT_TRUE( buf.IsText() );
	EXPECT_TRUE( buf.ContainsCRLF() );
	EXPECT_EQ( BufferText( buf ), "old" );
	EXPECT_FALSE( loaded.has_value() );
	DispatchUntilJobsEnd();
	EXPECT_EQ( loaded, true );
	EXPECT_EQ( BufferText( buf ), "line\r\nnext" );
	EXPECT_EQ( PoolItemsRun(), 1u );
}

TEST_F( YieldingFileIOTest, SaveEmptiesTheBufferWhileWaitingAndGivesItBack )
{
	CScopedNoBlock noBlock;
	CUtlBuffer buf;
	SetBufferText( buf, "payload" );
	std::optional< bool > saved;
	uint32_t unError = 99;
	StartJob( [ & ] { saved = BYieldingSaveBufferToFile( buf, m_dir.Path( "out/saved" ).c_str(), 0, &unError ); } );
	EXPECT_EQ( buf.TellPut(), 0 );
	DispatchUntilJobsEnd();
	EXPECT_EQ( saved, true );
	EXPECT_EQ( unError, 0u );
	EXPECT_EQ( BufferText( buf ), "payload" );
	EXPECT_EQ( ReadText( m_dir.Path( "out/saved" ) ), "payload" );
}

// With no thread for the manager's pool (the system refused it under a limit on processes) a load is a
// failed call at once, the buffer keeping what it held, instead of a job waiting for ever.
TEST_F( YieldingFileIOTest, WithNoThreadForThePoolALoadFailsAtOnce )
{
	WriteText( m_dir.Path( "text" ), "on disk" );
	CScopedNoBlock noBlock;
	CUtlBuffer buf;
	SetBufferText( buf, "keep" );
	std::optional< bool > loaded;
	ThreadRefuseCreationForTesting( EAGAIN );
	StartJob( [ & ] { loaded = BYieldingLoadFileIntoBuffer( m_dir.Path( "text" ).c_str(), buf, false, 0 ); } );
	ThreadRefuseCreationForTesting( 0 );
	EXPECT_EQ( loaded, false );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	EXPECT_EQ( BufferText( buf ), "keep" );
	EXPECT_EQ( PoolItemsRun(), 0u );
}

// A load or save that fails on the pool thread is a failed call: the buffer keeps what it held.
TEST_F( YieldingFileIOTest, FailureOnThePoolThreadIsReported )
{
	ASSERT_EQ( 0, mkdir( m_dir.Path( "adir" ).c_str(), 0700 ) );
	CScopedNoBlock noBlock;
	CAssertCapture asserts;
	CUtlBuffer loadBuf;
	SetBufferText( loadBuf, "keep" );
	CUtlBuffer saveBuf;
	SetBufferText( saveBuf, "unsaved" );
	std::optional< bool > loaded;
	std::optional< bool > saved;
	uint32_t unError = 99;
	StartJob( [ & ] {
		loaded = BYieldingLoadFileIntoBuffer( m_dir.Path( "missing" ).c_str(), loadBuf, false, 0 );
		saved = BYieldingSaveBufferToFile( saveBuf, m_dir.Path( "adir" ).c_str(), 0, &unError );
	} );
	DispatchUntilJobsEnd();
	EXPECT_EQ( loaded, false );
	EXPECT_EQ( BufferText( loadBuf ), "keep" );
	EXPECT_EQ( saved, false );
	EXPECT_EQ( unError, uint32_t( k_EFileIOErrorUnknown ) ); // EISDIR
	EXPECT_EQ( BufferText( saveBuf ), "unsaved" );
	EXPECT_EQ( asserts.CountOf( "BYieldingSaveBufferToFile async failed (1)" ), 1 ) << asserts.All();
}

TEST_F( YieldingFileIOTest, InlineSaveReportsNoErrorAfterSuccess )
{
	CUtlBuffer buf;
	SetBufferText( buf, "data" );
	uint32_t unError = 99;
	errno = ENOENT; // left over from some earlier call
	EXPECT_TRUE( BYieldingSaveBufferToFile( buf, m_dir.Path( "inline" ).c_str(), 0, &unError ) );
	EXPECT_EQ( unError, 0u );

	CAssertCapture asserts;
	EXPECT_FALSE( BYieldingSaveBufferToFile( buf, m_dir.Dir().c_str(), 0, &unError ) );
	EXPECT_EQ( unError, uint32_t( k_EFileIOErrorUnknown ) );
	EXPECT_EQ( asserts.CountOf( "BYieldingSaveBufferToFile inline failed (1)" ), 1 ) << asserts.All();
}

// The wait of a save ends (time-out) while the pool thread is still writing the job's buffer: the
// job goes on only after the write ended, and then has its buffer back whole.
TEST_F( YieldingFileIOTest, FailedWaitOfARunningSaveWaitsForTheSave )
{
	const std::string fifo = m_dir.Path( "fifo" );
	ASSERT_EQ( 0, mkfifo( fifo.c_str(), 0600 ) );
	const std::string payload( 5000, 'p' );
	CScopedNoBlock noBlock;
	CAssertCapture asserts;
	CUtlBuffer buf;
	SetBufferText( buf, payload );

	std::atomic< bool > bTimingOut{ false };
	// Set as the reader starts its open: the save's own open of the pipe, and so its write, can end
	// only after that, while the reader may still be on its way out of the open when the job resumes.
	std::atomic< bool > bReaderOpening{ false };
	std::atomic< bool > bReaderDone{ false };
	std::string received;
	std::thread reader( [ & ] {
		while ( !bTimingOut )
			ThreadSleep( 1 );
		ThreadSleep( 200 );
		bReaderOpening = true;
		const int fd = open( fifo.c_str(), O_RDONLY );
		char rgch[ 4096 ];
		for ( ssize_t n; ( n = read( fd, rgch, sizeof( rgch ) ) ) > 0; )
			received.append( rgch, size_t( n ) );
		close( fd );
		bReaderDone = true;
	} );

	std::optional< bool > saved;
	bool bOpeningWhenReturned = false;
	uint32_t unError = 99;
	CTestJob *pJob = new CTestJob( m_JobMgr, [ & ]( CTestJob & ) {
		saved = BYieldingSaveBufferToFile( buf, fifo.c_str(), 0, &unError );
		bOpeningWhenReturned = bReaderOpening;
		return true;
	} );
	pJob->m_unPauseTimeout = 1000000;
	pJob->StartJob( nullptr );
	EXPECT_EQ( buf.TellPut(), 0 );
	// The pool thread has taken the save and sits in its open of the pipe.
	for ( int i = 0; i < 10000 && m_JobMgr.GetWorkThreadPool().GetPendingWorkItemCount() > 0; ++i )
		ThreadSleep( 1 );
	ThreadSleep( 50 );

	bTimingOut = true;
	AdvanceFramesTo( m_JobMgr, k_lJobTestStartTime + 1000000 );
	// Should the save never have opened the pipe, the reader is let go instead of hanging the test.
	for ( int i = 0; i < 1000 && !bReaderDone; ++i )
	{
		const int fd = open( fifo.c_str(), O_WRONLY | O_NONBLOCK );
		if ( fd >= 0 )
			close( fd );
		ThreadSleep( 10 );
	}
	reader.join();
	EXPECT_EQ( saved, false );
	EXPECT_TRUE( bOpeningWhenReturned );
	EXPECT_EQ( BufferText( buf ), payload );
	EXPECT_EQ( received, payload );
	EXPECT_EQ( unError, 0u );
	EXPECT_EQ( asserts.CountOf( "BYieldingSaveBufferToFile async failed (0)" ), 1 ) << asserts.All();

	// The finished item's completion wakes nobody.
	asserts.Clear();
	ASSERT_TRUE( WaitForCompletedWorkItems( m_JobMgr ) );
	DispatchCompletedWorkItems( m_JobMgr );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

TEST_F( YieldingFileIOTest, FreeDiskSpaceWritesOnlyTheOutputsGiven )
{
	static struct statvfs s_fake;
	memset( &s_fake, 0, sizeof( s_fake ) );
	s_fake.f_frsize = 4096;
	s_fake.f_bavail = 1000;
	s_fake.f_blocks = 5000;
	s_fake.f_bfree = 2000;
	SetStatvfsForTesting( []( const char *, struct statvfs *pStat ) {
		*pStat = s_fake;
		return 0;
	} );
	CScopedNoBlock noBlock;
	int64_t cubAvailable = -1;
	std::optional< bool > answered;
	StartJob( [ & ] { answered = BYieldingGetFreeDiskSpace( m_dir.Dir().c_str(), &cubAvailable, nullptr, nullptr ); } );
	DispatchUntilJobsEnd();
	EXPECT_EQ( answered, true );
	EXPECT_EQ( cubAvailable, 4096 * 1000 );

	int64_t rgcub[ 3 ] = { -1, -1, -1 };
	StartJob( [ & ] { answered = BYieldingGetFreeDiskSpace( m_dir.Dir().c_str(), &rgcub[ 0 ], &rgcub[ 1 ], &rgcub[ 2 ] ); } );
	DispatchUntilJobsEnd();
	EXPECT_EQ( rgcub[ 0 ], 4096 * 1000 );
	EXPECT_EQ( rgcub[ 1 ], 4096 * 5000 );
	EXPECT_EQ( rgcub[ 2 ], 4096 * 2000 );
	SetStatvfsForTesting( nullptr );
}

TEST_F( YieldingFileIOTest, AvailableDrivesOnTheJobPathCopiesTheWholeBuffer )
{
	ASSERT_EQ( 0, mkdir( m_dir.Path( "proc" ).c_str(), 0700 ) );
	WriteText( m_dir.Path( "proc/mounts" ), "/dev/sda1 /a ext4 rw 0 0\nproc /proc proc rw 0 0\n/dev/sdb2 /bb ext4 rw 0 0\n" );
	SetPlatformRootForTesting( m_dir.Dir().c_str() );
	const std::string written( "/a\0/bb\0", 7 );
	for ( bool bJobPath : { false, true } )
	{
		SCOPED_TRACE( bJobPath );
		char rgchBuffer[ 32 ];
		memset( rgchBuffer, 0xAA, sizeof( rgchBuffer ) );
		int cub = -1;
		if ( bJobPath )
		{
			CScopedNoBlock noBlock;
			StartJob( [ & ] { cub = YieldingGetAvailableDrives( rgchBuffer, sizeof( rgchBuffer ) ); } );
			DispatchUntilJobsEnd();
		}
		else
		{
			cub = YieldingGetAvailableDrives( rgchBuffer, sizeof( rgchBuffer ) );
		}
		EXPECT_EQ( cub, 7 );
		EXPECT_EQ( std::string( rgchBuffer, 7 ), written );
		// The pool's own buffer comes back whole: past the mount points it held nothing.
		EXPECT_EQ( rgchBuffer[ 31 ], bJobPath ? '\0' : char( 0xAA ) );
	}
	SetPlatformRootForTesting( nullptr );
}

TEST_F( YieldingFileIOTest, OperationsOnThePoolAnswerAsTheirFileFunctions )
{
	WriteText( m_dir.Path( "file" ), "x" );
	WriteText( m_dir.Path( "unlinkme" ), "x" );
	WriteText( m_dir.Path( "moveme" ), "moved" );
	ASSERT_EQ( 0, mkdir( m_dir.Path( "emptydir" ).c_str(), 0700 ) );
	ASSERT_EQ( 0, mkdir( m_dir.Path( "tree" ).c_str(), 0700 ) );
	WriteText( m_dir.Path( "tree/leaf" ), "x" );
	const std::string dir = m_dir.Dir();
	const std::string file = m_dir.Path( "file" );
	struct Case_t
	{
		const char *pchName;
		std::function< bool() > op;
		bool bExpected;
		std::function< bool() > after; // the effect on the file tree
	};
	const std::function< bool() > nothing = [] { return true; };
	const Case_t cases[] = {
		{ "file exists", [ & ] { return BYieldingFileExists( file.c_str() ); }, true, nothing },
		{ "missing file", [ & ] { return BYieldingFileExists( m_dir.Path( "none" ).c_str() ); }, false, nothing },
		{ "valid directory", [ & ] { return BYieldingIsValidDirectory( dir.c_str() ); }, true, nothing },
		{ "file is no directory", [ & ] { return BYieldingIsValidDirectory( file.c_str() ); }, false, nothing },
		{ "writable directory", [ & ] { return BYieldingIsDirectoryWritable( dir.c_str() ); }, true, nothing },
		{ "same file system", [ & ] { return BYieldingIsSameFilesystem( dir.c_str(), file.c_str() ); }, true, nothing },
		{ "fixed disk", [ & ] { return BYieldingIsFixedDisk( dir.c_str() ) == BIsFixedDisk( dir.c_str() ); }, true, nothing },
		{ "allows execution", [ & ] { return BYieldingFilesystemAllowsExecution( dir.c_str() ) == BFilesystemAllowsExecution( dir.c_str() ); }, true,
			nothing },
		{ "create directory", [ & ] { return BYieldingCreateDirectory( m_dir.Path( "made" ).c_str() ); }, true,
			[ & ] { return BIsValidDirectory( m_dir.Path( "made" ).c_str() ); } },
		{ "create directories", [ & ] { return BYieldingCreateDirRecursive( m_dir.Path( "a/b/c" ).c_str() ); }, true,
			[ & ] { return BIsValidDirectory( m_dir.Path( "a/b/c" ).c_str() ); } },
		{ "unlink", [ & ] { return BYieldingUnlinkFile( m_dir.Path( "unlinkme" ).c_str() ); }, true,
			[ & ] { return !BFileExists( m_dir.Path( "unlinkme" ).c_str() ); } },
		{ "unlink missing", [ & ] { return BYieldingUnlinkFile( m_dir.Path( "none" ).c_str() ); }, false, nothing },
		{ "remove directory", [ & ] { return BYieldingRemoveDirectory( m_dir.Path( "emptydir" ).c_str() ); }, true,
			[ & ] { return !BFileExists( m_dir.Path( "emptydir" ).c_str() ); } },
		{ "remove tree", [ & ] { return BYieldingRemoveDirectoryRecursive( m_dir.Path( "tree" ).c_str() ); }, true,
			[ & ] { return !BFileExists( m_dir.Path( "tree" ).c_str() ); } },
		{ "set file size", [ & ] { return BYieldingSetFileSize( m_dir.Path( "sized" ).c_str(), 1234 ); }, true,
			[ & ] { return GetFileSize( m_dir.Path( "sized" ).c_str() ) == 1234; } },
		{ "move", [ & ] { return BYieldingMoveFileWithCreateDirectory( m_dir.Path( "moveme" ).c_str(), m_dir.Path( "new/dir/moved" ).c_str(), false ); },
			true, [ & ] { return ReadText( m_dir.Path( "new/dir/moved" ) ) == "moved" && !BFileExists( m_dir.Path( "moveme" ).c_str() ); } },
		{ "stable id", [ & ] { return YieldingGetFileSystemStableId( dir.c_str() ) == GetFileSystemStableId( dir.c_str() ); }, true, nothing },
	};
	CScopedNoBlock noBlock;
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		const uint32_t cRunBefore = PoolItemsRun();
		std::optional< bool > answered;
		StartJob( [ & ] { answered = c.op(); } );
		DispatchUntilJobsEnd();
		EXPECT_EQ( answered, c.bExpected );
		EXPECT_TRUE( c.after() );
		EXPECT_GT( PoolItemsRun(), cRunBefore );
	}
}
