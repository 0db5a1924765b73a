// The file-writer thread at work: queue order, blocked and failing writes, whole-buffer saves and log
// lines. Runs under the thread sanitizer.
#include "raro1/filewriter.h"
#include "raro1/filewriter_internal.h"
#include "raro1/fileio_save.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/replacementfault.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
std::vector< std::string > ListDir( const std::string &dir )
{
	std::vector< std::string > names;
	if ( DIR *pDir = opendir( dir.c_str() ) )
	{
		while ( dirent *pEntry = readdir( pDir ) )
		{
			if ( strcmp( pEntry->d_name, "." ) && strcmp( pEntry->d_name, ".." ) )
				names.push_back( pEntry->d_name );
		}
		closedir( pDir );
	}
	return names;
}

// A FIFO whose reader reads nothing until told to: a write of more than the pipe holds blocks the
// writer thread.
class CPausedFifo
{
public:
	explicit CPausedFifo( const std::string &path ) : m_strPath( path )
	{
		if ( mkfifo( path.c_str(), 0600 ) == 0 )
			m_fdRead = open( path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC );
	}
	~CPausedFifo()
	{
		if ( m_fdRead >= 0 )
			close( m_fdRead );
	}
	bool IsValid() const { return m_fdRead >= 0; }
	const char *Path() const { return m_strPath.c_str(); }

	// Resumes reading and returns everything up to the end of the stream (the last writer closed).
	std::string ReadToEnd()
	{
		fcntl( m_fdRead, F_SETFL, fcntl( m_fdRead, F_GETFL ) & ~O_NONBLOCK );
		std::string data;
		char buf[ 65536 ];
		for ( ;; )
		{
			const ssize_t n = read( m_fdRead, buf, sizeof( buf ) );
			if ( n < 0 && errno == EINTR )
				continue;
			if ( n <= 0 )
				break;
			data.append( buf, size_t( n ) );
		}
		return data;
	}
	// Resumes reading for exactly cub bytes.
	std::string ReadExactly( size_t cub )
	{
		fcntl( m_fdRead, F_SETFL, fcntl( m_fdRead, F_GETFL ) & ~O_NONBLOCK );
		std::string data( cub, '\0' );
		size_t cubDone = 0;
		while ( cubDone < cub )
		{
			const ssize_t n = read( m_fdRead, &data[ cubDone ], cub - cubDone );
			if ( n < 0 && errno == EINTR )
				continue;
			if ( n <= 0 )
				break;
			cubDone += size_t( n );
		}
		data.resize( cubDone );
		return data;
	}

private:
	std::string m_strPath;
	int m_fdRead = -1;
};

// More than a pipe holds, so the writer thread blocks inside it.
std::string BigBlock( char chTag )
{
	std::string block( 100 * 1024, chTag );
	for ( size_t i = 0; i < block.size(); i += 97 )
		block[ i ] = char( i & 0x7f );
	return block;
}

class FileWriterThreadTest : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE( m_dir.IsValid() ); }
	// Items run in queue order: once a block queued now is written, everything before it has run.
	void DrainQueue()
	{
		CFileWriter marker( true );
		ASSERT_TRUE( marker.BOpenFile( m_dir.Path( "marker" ).c_str() ) );
		ASSERT_TRUE( marker.Write( "m", 1 ) );
		marker.Close( true );
	}
	void TearDown() override { CFileWriter::SetFlushWaitLimitForTesting( 0 ); }
	CScratchDir m_dir;
};

TEST_F( FileWriterThreadTest, AsynchronousBlocksLandInCallOrder )
{
	constexpr int k_nWriters = 3;
	constexpr int k_nBlocks = 1500;
	std::vector< std::string > expected( k_nWriters );
	std::vector< std::thread > threads;
	for ( int w = 0; w < k_nWriters; ++w )
	{
		threads.emplace_back( [ this, w, &expected ] {
			CFileWriter writer( true );
			ASSERT_TRUE( writer.BOpenFile( m_dir.Path( "ordered" + std::to_string( w ) ).c_str() ) );
			for ( int i = 0; i < k_nBlocks; ++i )
			{
				// Blocks of varying length, each naming its writer and position.
				std::string block = std::to_string( w ) + ":" + std::to_string( i ) + std::string( size_t( i % 37 ), '.' ) + "\n";
				ASSERT_TRUE( writer.Write( block.data(), uint32_t( block.size() ) ) );
				expected[ w ] += block;
			}
			EXPECT_EQ( writer.GetBytesWritten(), expected[ w ].size() );
			writer.Close( true );
		} );
	}
	for ( std::thread &t : threads )
		t.join();
	for ( int w = 0; w < k_nWriters; ++w )
		EXPECT_EQ( ReadText( m_dir.Path( "ordered" + std::to_string( w ) ) ), expected[ w ] ) << w;
}

// With no thread (the system refused it under a limit on processes) the queue runs on the caller
// before the queueing returns, in order, instead of only at shutdown while its writers wait for it.
TEST_F( FileWriterThreadTest, WithoutAThreadTheCallerRunsTheQueue )
{
	CAssertCapture asserts;
	CFileWriterThread thread;
	ThreadRefuseCreationForTesting( EAGAIN );
	for ( const char *pchText : { "first", "second" } )
	{
		CUtlBuffer buf;
		buf.Put( pchText, int( strlen( pchText ) ) );
		uint32_t unTicket = 0;
		EXPECT_TRUE( thread.BQueueItem( new CFileWriterThread::CFileWriteItem( buf, m_dir.Path( "saved" ).c_str() ), &unTicket ) );
		EXPECT_EQ( ReadText( m_dir.Path( "saved" ) ), pchText );
		EXPECT_EQ( thread.GetCompletedCount(), unTicket );
	}
	ThreadRefuseCreationForTesting( 0 );
	EXPECT_EQ( thread.GetCompletedCount(), 2u );
	EXPECT_FALSE( thread.HasStarted() );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

TEST_F( FileWriterThreadTest, CloseAfterATimedOutFlushLeavesOtherFilesAlone )
{
	CPausedFifo fifo( m_dir.Path( "fifo" ) );
	ASSERT_TRUE( fifo.IsValid() );
	const std::string blocks[] = { BigBlock( 'a' ), BigBlock( 'b' ), BigBlock( 'c' ) };

	auto pWriter = std::make_unique< CFileWriter >( true );
	ASSERT_TRUE( pWriter->BOpenFile( fifo.Path() ) );
	for ( const std::string &block : blocks )
		ASSERT_TRUE( pWriter->Write( block.data(), uint32_t( block.size() ) ) );

	{
		CAssertCapture capture;
		CFileWriter::SetFlushWaitLimitForTesting( 3 );
		pWriter->Close( true );
		EXPECT_EQ( capture.CountOf( "Waited 3 iterations in CFileWriter::Flush" ), 1 ) << capture.All();
	}
	EXPECT_FALSE( pWriter->BIsOpen() );
	pWriter.reset(); // the blocks still queued must not need the writer either

	// Another file opened now must not receive what was queued for the FIFO.
	const std::string other = m_dir.Path( "other.txt" );
	CFileWriter otherWriter;
	ASSERT_TRUE( otherWriter.BOpenFile( other.c_str() ) );
	ASSERT_TRUE( otherWriter.Write( "intact", 6 ) );

	// The stream ends only once the thread has written every block and closed the FIFO.
	EXPECT_EQ( fifo.ReadToEnd(), blocks[ 0 ] + blocks[ 1 ] + blocks[ 2 ] );
	otherWriter.Close( true );
	EXPECT_EQ( ReadText( other ), "intact" );
}

TEST_F( FileWriterThreadTest, AFailedWriteCutsTheFlushWaitToOneSecond )
{
	CFileWriter failing( true );
	ASSERT_TRUE( failing.BOpenFile( "/dev/full" ) );
	ASSERT_TRUE( failing.Write( "0123456789", 10 ) ); // queued: the failure comes later
	failing.Flush();                                    // waits for it

	// A block stuck in a FIFO keeps the thread from the failing writer's next block.
	CPausedFifo fifo( m_dir.Path( "fifo" ) );
	ASSERT_TRUE( fifo.IsValid() );
	CFileWriter stuck( true );
	ASSERT_TRUE( stuck.BOpenFile( fifo.Path() ) );
	const std::string block = BigBlock( 's' );
	ASSERT_TRUE( stuck.Write( block.data(), uint32_t( block.size() ) ) );
	ASSERT_TRUE( failing.Write( "0123456789", 10 ) );

	{
		CAssertCapture capture;
		failing.Flush(); // 100 waits of 10 ms instead of 6000
		EXPECT_EQ( capture.CountOf( "Waited 100 iterations in CFileWriter::Flush - m_cubOutstanding = 10" ), 1 ) << capture.All();
	}

	EXPECT_EQ( fifo.ReadExactly( block.size() ), block );
	stuck.Close( true );
	failing.Close( true );
}

TEST_F( FileWriterThreadTest, WriteSucceedsWhenTheQueueCounterWraps )
{
	const std::string path = m_dir.Path( "wrap.txt" );
	CFileWriter writer( true );
	ASSERT_TRUE( writer.BOpenFile( path.c_str() ) );
	writer.Flush(); // nothing of earlier tests is still queued
	StaticFileWriterThread()->SetCountersForTesting( 0xffffffffu );

	ASSERT_TRUE( writer.Write( "wrapped", 7 ) ); // the counter becomes 0 here
	ASSERT_TRUE( writer.Write( "!", 1 ) );
	writer.Close( true );
	EXPECT_EQ( ReadText( path ), "wrapped!" );
	EXPECT_EQ( GetFileWriterThreadCompletedCount(), 1u );
}

std::atomic< uint32_t > s_unNextTemporaryRandom{ 1 };
uint32_t CountingTemporaryRandom()
{
	return s_unNextTemporaryRandom.fetch_add( 1 );
}

// Draws the temporaries' random numbers 1, 2, 3... while it lives.
struct CCountingTemporaryNames
{
	CCountingTemporaryNames()
	{
		s_unNextTemporaryRandom.store( 1 );
		SetTemporaryNameRandomForTesting( CountingTemporaryRandom );
	}
	~CCountingTemporaryNames() { SetTemporaryNameRandomForTesting( nullptr ); }
};

TEST_F( FileWriterThreadTest, WholeBufferSavesReplaceTheFileAndFollowNoPlantedLink )
{
	const std::string target = m_dir.Path( "saved.txt" );
	const std::string victim = m_dir.Path( "victim.txt" );
	WriteText( target, "old" );
	WriteText( victim, "victim" );
	CCountingTemporaryNames names;
	// The first temporary name the save tries, planted as a link to another file.
	const std::string planted = target + ".1.tmp";
	ASSERT_EQ( symlink( victim.c_str(), planted.c_str() ), 0 );

	CUtlBuffer buf;
	buf.PutString( "new contents" );
	const int cubPut = buf.TellPut();
	const uint32_t unTicket = QueueSaveBufferToFileAsync( buf, target.c_str() );
	EXPECT_NE( unTicket, 0u );
	EXPECT_EQ( buf.TellPut(), 0 ); // the contents moved into the queue

	DrainQueue();

	EXPECT_EQ( ReadText( target ), std::string( "new contents\0", size_t( cubPut ) ) );
	EXPECT_EQ( ReadText( victim ), "victim" );
	EXPECT_EQ( s_unNextTemporaryRandom.load(), 3u ) << "the planted name, then a free one";
	struct stat st;
	ASSERT_EQ( lstat( planted.c_str(), &st ), 0 );
	EXPECT_TRUE( S_ISLNK( st.st_mode ) );
	unlink( planted.c_str() );
	// No temporary is left behind.
	EXPECT_EQ( ListDir( m_dir.Dir() ).size(), 3u );

	// An empty buffer saves an empty file.
	CUtlBuffer empty;
	EXPECT_NE( QueueSaveBufferToFileAsync( empty, target.c_str() ), 0u );
	DrainQueue();
	EXPECT_TRUE( Exists( target ) );
	EXPECT_EQ( ReadText( target ), "" );
	EXPECT_EQ( ListDir( m_dir.Dir() ).size(), 3u );

	EXPECT_EQ( QueueSaveBufferToFileAsync( empty, nullptr ), 0u );
	EXPECT_EQ( QueueSaveBufferToFileAsync( empty, "" ), 0u );
}

// A save whose sync or close fails late (a full disk, a lost write-back) leaves the old file byte for
// byte with its bits and nothing beside it, and says so: the writer thread has no caller to answer.
TEST_F( FileWriterThreadTest, AWholeBufferSaveWhoseSyncOrCloseFailsLeavesTheOldFileAndSaysSo )
{
	const std::string target = m_dir.Path( "saved.txt" );
	const std::string strOld = "old contents";
	const std::string strNew( 50000, 'n' );
	DrainQueue(); // the marker file exists from here on
	for ( const ReplacementFaultCase_t &fault : k_rgReplacementFaults )
	{
		SCOPED_TRACE( fault.m_pszName );
		WriteText( target, strOld );
		ASSERT_EQ( chmod( target.c_str(), 0640 ), 0 );
		CUtlBuffer buf;
		buf.Put( strNew.data(), int( strNew.size() ) );
		testing::internal::CaptureStderr();
		{
			CReplacementFault failing( fault.m_eStep, fault.m_nErrno );
			EXPECT_NE( QueueSaveBufferToFileAsync( buf, target.c_str() ), 0u );
			DrainQueue();
		}
		const std::string strErr = testing::internal::GetCapturedStderr();
		EXPECT_TRUE( ReadText( target ) == strOld ) << ReadText( target ).size() << " bytes there";
		struct stat st;
		ASSERT_EQ( stat( target.c_str(), &st ), 0 );
		EXPECT_EQ( st.st_mode & 07777, 0640u );
		EXPECT_EQ( ListDir( m_dir.Dir() ).size(), 2u ) << PathsBelow( m_dir.Dir() );
		EXPECT_NE( strErr.find( "saving " + target + " failed" ), std::string::npos ) << strErr;

		// Without the fault the same save goes through, quietly.
		buf.Put( strNew.data(), int( strNew.size() ) );
		testing::internal::CaptureStderr();
		EXPECT_NE( QueueSaveBufferToFileAsync( buf, target.c_str() ), 0u );
		DrainQueue();
		EXPECT_EQ( testing::internal::GetCapturedStderr(), "" );
		EXPECT_TRUE( ReadText( target ) == strNew );
		EXPECT_EQ( ListDir( m_dir.Dir() ).size(), 2u ) << PathsBelow( m_dir.Dir() );
	}
}

// Tracks the log file's size as the logger would.
class CSizeTracker : public ILogFileSizeTracker
{
public:
	int64_t GetLogFileSize() override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_cubSize;
	}
	void SetLogFileSize( int64_t cubSize ) override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_cubSize = cubSize;
	}
	void AddLogBytesWritten( int32_t cubWritten ) override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_cubSize += cubWritten;
	}
	bool BKeepLogFileClosed() override { return m_bKeepClosed.load(); }

	std::atomic< bool > m_bKeepClosed{ false };

private:
	std::mutex m_mutex;
	int64_t m_cubSize = 0;
};

bool QueueLine( CFileWriter &writer, CSizeTracker &tracker, const std::string &current, const std::string &previous, const std::string &line )
{
	return QueueLogFileLine( &writer, &tracker, current.c_str(), previous.c_str(), 40, line.data(), int32_t( line.size() ), false );
}

TEST_F( FileWriterThreadTest, LogLinesRollOverToThePreviousName )
{
	const std::string current = m_dir.Path( "logs/app.current.txt" );
	const std::string previous = m_dir.Path( "logs/app.previous.txt" );
	mkdir( m_dir.Path( "logs" ).c_str(), 0777 );
	WriteText( previous, "an older previous file" );

	CSizeTracker tracker;
	CFileWriter writer; // driven by the writer thread from here on
	const std::string line1 = "first line of 20 b\r\n";
	const std::string line2 = "second line, 17\r\n";
	ASSERT_TRUE( QueueLine( writer, tracker, current, previous, line1 ) );
	writer.Flush(); // waits for queued log lines too
	EXPECT_EQ( ReadText( current ), "\r\n\r\n" + line1 );
	EXPECT_EQ( tracker.GetLogFileSize(), 24 );

	// 24 + 17 would reach the limit of 40: the file moves to the previous name first.
	ASSERT_TRUE( QueueLine( writer, tracker, current, previous, line2 ) );
	writer.Flush();
	EXPECT_EQ( ReadText( previous ), "\r\n\r\n" + line1 );
	EXPECT_EQ( ReadText( current ), "\r\n\r\n" + line2 );
	EXPECT_EQ( tracker.GetLogFileSize(), 21 );

	// A small line is appended to the open file.
	ASSERT_TRUE( QueueLine( writer, tracker, current, previous, "ok\r\n" ) );
	writer.Flush();
	EXPECT_EQ( ReadText( current ), "\r\n\r\n" + line2 + "ok\r\n" );

	// While the owner keeps the file closed, lines are refused.
	tracker.m_bKeepClosed = true;
	EXPECT_FALSE( QueueLine( writer, tracker, current, previous, "dropped\r\n" ) );
	tracker.m_bKeepClosed = false;

	// Reopened later, an existing file with room is continued after a separator.
	writer.Close( true );
	tracker.SetLogFileSize( 0 );
	ASSERT_TRUE( QueueLine( writer, tracker, current, previous, "x\r\n" ) );
	writer.Flush();
	EXPECT_EQ( ReadText( current ), "\r\n\r\n" + line2 + "ok\r\n" + "\r\n\r\n" + "x\r\n" );
	EXPECT_EQ( tracker.GetLogFileSize(), 32 );
}

TEST_F( FileWriterThreadTest, LogLinesOutlivingTheirWriterAreDropped )
{
	CPausedFifo fifo( m_dir.Path( "fifo" ) );
	ASSERT_TRUE( fifo.IsValid() );
	CFileWriter stuck( true );
	ASSERT_TRUE( stuck.BOpenFile( fifo.Path() ) );
	const std::string block = BigBlock( 'l' );
	ASSERT_TRUE( stuck.Write( block.data(), uint32_t( block.size() ) ) );

	const std::string current = m_dir.Path( "gone.current.txt" );
	const std::string previous = m_dir.Path( "gone.previous.txt" );
	CSizeTracker tracker;
	{
		CAssertCapture capture;
		CFileWriter::SetFlushWaitLimitForTesting( 2 );
		auto pWriter = std::make_unique< CFileWriter >();
		ASSERT_TRUE( QueueLine( *pWriter, tracker, current, previous, "never written\r\n" ) );
		// The destructor gives up waiting for the line stuck behind the FIFO block.
		pWriter.reset();
		EXPECT_EQ( capture.CountOf( "Waited 2 iterations in CFileWriter::Flush" ), 1 ) << capture.All();
	}
	CFileWriter::SetFlushWaitLimitForTesting( 0 );

	EXPECT_EQ( fifo.ReadExactly( block.size() ), block );
	stuck.Close( true );
	DrainQueue();
	EXPECT_FALSE( Exists( current ) );
}

} // namespace
