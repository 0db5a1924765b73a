/*
 * Exercises the descriptor calls, the handle calls and the async hooks against real files in a
 * scratch directory and a real pipe. The descriptor calls tested here return 0 or an errno value,
 * while the handle calls take a pointer to the descriptor and mostly answer true or false. Hooks
 * are process-wide, so the recorders append to two shared vectors, and the fixture clears both and
 * resets the hooks around its tests. Many checks build on the file position the previous call
 * left, so reordering calls changes the expected numbers.
 */
#include "raro1/fileio_posix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/fileio_hooks.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
struct HookCall_t
{
	int fd;
	int nArg;          // the reason for finalize calls
	bool bOpen;        // the descriptor was still open when the hook ran
	FioAsyncCompletion_t completion;
};
std::vector< HookCall_t > s_vecFinalizeCalls;
std::vector< HookCall_t > s_vecEnqueued;

void RecordFinalizeCall( int fd, int nReason )
{
	// F_GETFD fails on a closed descriptor, so success proves the hook ran before the close.
	s_vecFinalizeCalls.push_back( { fd, nReason, fcntl( fd, F_GETFD ) != -1, {} } );
}

void RecordEnqueue( int fd, FioAsyncCompletion_t *pCompletion )
{
	// The completion is copied by value here, so a later check shows what it held when the hook
	// ran, not what the caller's object holds afterwards.
	s_vecEnqueued.push_back( { fd, 0, true, *pCompletion } );
}

void RecordFinalizeOther( int, int ) {}

class PosixFileIO : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		ResetFioAsyncHooksForTesting();
		s_vecFinalizeCalls.clear();
		s_vecEnqueued.clear();
	}
	// A hook left installed would make the next install assert and would go on recording closes.
	void TearDown() override { ResetFioAsyncHooksForTesting(); }

	// Reports a failed open without stopping the test, because ASSERT macros cannot be used in a
	// function with a result; a test that must stop asserts on the returned descriptor.
	int OpenScratch( const char *pszName, uint32_t creation = k_nFileCreateAlways )
	{
		const char *pszNoBeneath = nullptr;
		int fd = -1;
		EXPECT_EQ( 0, PosixFileOpen( m_dir.Path( pszName ).c_str(), k_nFileAccessReadWrite, true, creation, 0, &fd, &pszNoBeneath ) );
		return fd;
	}

	CScratchDir m_dir;
};

TEST_F( PosixFileIO, ReadAndWriteRules )
{
	int fd = OpenScratch( "f" );
	ASSERT_GE( fd, 0 );
	int32_t cub = -1;
	ASSERT_EQ( 0, PosixFileWrite( fd, "0123456789", 10, &cub ) );
	EXPECT_EQ( 10, cub );
	ASSERT_EQ( 0, PosixFileSeek( fd, 0, 0, nullptr ) );

	char buf[ 32 ] = {};
	EXPECT_EQ( 0, PosixFileRead( fd, buf, 4, nullptr ) );
	EXPECT_EQ( "0123", std::string( buf, 4 ) );
	// With a count a short read succeeds; without one it is EIO.
	EXPECT_EQ( 0, PosixFileRead( fd, buf, 20, &cub ) );
	EXPECT_EQ( 6, cub );
	ASSERT_EQ( 0, PosixFileSeek( fd, 8, 0, nullptr ) );
	EXPECT_EQ( EIO, PosixFileRead( fd, buf, 20, nullptr ) );

	uint64_t pos = 0;
	// Origin 2 counts from the end: 10 - 3 = 7.
	EXPECT_EQ( 0, PosixFileSeek( fd, -3, 2, &pos ) );
	EXPECT_EQ( 7u, pos );
	// Linux lseek knows 3 as SEEK_DATA, so the refusal has to come from the wrapper; the read
	// below starting at 7 shows the position did not move.
	EXPECT_EQ( EINVAL, PosixFileSeek( fd, 0, 3, &pos ) );
	uint64_t cub64 = 0;
	EXPECT_EQ( 0, PosixFileRead64( fd, buf, 100, &cub64 ) );
	EXPECT_EQ( 3u, cub64 );
	EXPECT_EQ( "789", std::string( buf, 3 ) );
	ASSERT_EQ( 0, PosixFileSeek( fd, 0, 0, nullptr ) );
	EXPECT_EQ( EIO, PosixFileRead64( fd, buf, 11, nullptr ) );
	EXPECT_EQ( 0, PosixFileWrite64( fd, "ab", 2, &cub64 ) );
	EXPECT_EQ( 2u, cub64 );

	EXPECT_EQ( EBADF, PosixFileRead( -1, buf, 1, &cub ) );
	EXPECT_EQ( EBADF, PosixFileWrite( -1, buf, 1, &cub ) );
	// cub64 still holds 2 from the write above, which makes the 0 below a real reset.
	EXPECT_EQ( EBADF, PosixFileWrite64( -1, buf, 1, &cub64 ) );
	EXPECT_EQ( 0u, cub64 ); // nothing counts as written after an error
	PosixFileClose( fd );
}

TEST_F( PosixFileIO, NonBlockingProgressCountsAsSuccess )
{
	int fds[ 2 ];
	ASSERT_EQ( 0, pipe2( fds, O_NONBLOCK | O_CLOEXEC ) );
	// Asking the kernel for the capacity keeps the test independent of the default pipe size;
	// twice that amount cannot fit, so the write has to stop half-way.
	const int cubPipe = fcntl( fds[ 1 ], F_GETPIPE_SZ );
	ASSERT_GT( cubPipe, 0 );
	std::vector< char > data( size_t( cubPipe ) * 2, 'x' );
	int32_t cubWritten = 0;
	EXPECT_EQ( 0, PosixFileWrite( fds[ 1 ], data.data(), int32_t( data.size() ), &cubWritten ) );
	EXPECT_EQ( cubPipe, cubWritten ); // stopped where the pipe was full
	// With no byte transferred there is no progress to report, so the errno comes through.
	EXPECT_EQ( EAGAIN, PosixFileWrite( fds[ 1 ], data.data(), 1, &cubWritten ) );

	int32_t cubRead = 0;
	EXPECT_EQ( 0, PosixFileRead( fds[ 0 ], data.data(), int32_t( data.size() ), &cubRead ) );
	EXPECT_EQ( cubPipe, cubRead );
	// The write end is still open, so an empty pipe means EAGAIN and not end of file.
	EXPECT_EQ( EAGAIN, PosixFileRead( fds[ 0 ], data.data(), 1, &cubRead ) );
	close( fds[ 0 ] );
	close( fds[ 1 ] );
}

TEST_F( PosixFileIO, SizeIdentityAndMapping )
{
	int fd = OpenScratch( "f" );
	ASSERT_GE( fd, 0 );
	EXPECT_EQ( 0, PosixFileSetSize( fd, 8192, true ) );
	uint64_t size = 0;
	EXPECT_EQ( 0, PosixFileGetSize( fd, &size ) );
	EXPECT_EQ( 8192u, size );
	// The end of file is set at the current position, so seeking to 100 first cuts 8192 bytes down
	// to 100.
	EXPECT_EQ( 0, PosixFileSeek( fd, 100, 0, nullptr ) );
	EXPECT_EQ( 0, PosixFileSetEndOfFile( fd ) );
	EXPECT_EQ( 0, PosixFileGetSize( fd, &size ) );
	EXPECT_EQ( 100u, size );
	EXPECT_EQ( 0, PosixFileDataSync( fd ) );

	uint64_t dev = 0, ino = 0;
	EXPECT_EQ( 0, PosixFileGetIdentity( fd, &dev, &ino ) );
	struct stat st;
	ASSERT_EQ( 0, stat( m_dir.Path( "f" ).c_str(), &st ) );
	EXPECT_EQ( uint64_t( st.st_ino ), ino );
	EXPECT_EQ( uint64_t( st.st_dev ), dev );

	// The position is still 100, so the text lands at bytes 100 to 105, where the mapping is
	// compared.
	ASSERT_EQ( 0, PosixFileWrite( fd, "mapped", 6, nullptr ) );
	int32_t hMap = -1;
	void *pMap = nullptr;
	// The mapping is longer than the 106-byte file; the comparison stays inside the file's bytes.
	// The handle comes back as 0, and that value goes to the unmap call.
	ASSERT_EQ( 0, PosixFileMap( fd, 0, nullptr, 4096, 1, 0, &hMap, &pMap ) );
	EXPECT_EQ( 0, hMap );
	EXPECT_EQ( 0, memcmp( static_cast< char * >( pMap ) + 100, "mapped", 6 ) );
	EXPECT_EQ( 0, PosixFileFlushMapping( pMap, 4096 ) );
	EXPECT_EQ( 0, PosixFileUnmap( 0, pMap, 4096 ) );
	EXPECT_NE( 0, PosixFileMap( -1, 0, nullptr, 4096, 1, 0, &hMap, &pMap ) );
	PosixFileClose( fd );
}

TEST_F( PosixFileIO, PositionalTransfersNeedTheEnqueueHook )
{
	int fd = OpenScratch( "f" );
	ASSERT_GE( fd, 0 );
	FioAsyncCompletion_t completion;
	int32_t cub = -1;
	// Without an enqueue hook the transfer is refused before it touches the count or the
	// completion, which is why cub keeps its -1.
	EXPECT_EQ( EINVAL, PosixFileWriteAt( fd, 0, "abcdef", 6, &cub, &completion ) );
	EXPECT_EQ( EINVAL, PosixFileReadAt( fd, 0, nullptr, 6, &cub, &completion ) );
	EXPECT_EQ( -1, cub );
	EXPECT_FALSE( completion.m_bDone );
	EXPECT_EQ( EINVAL, PosixFileGetAsyncResult( &completion, &cub ) );

	SetFioAsyncEnqueueHook( RecordEnqueue );
	EXPECT_EQ( 0, PosixFileWriteAt( fd, 4, "abcdef", 6, &cub, &completion ) );
	EXPECT_EQ( 6, cub );
	ASSERT_EQ( 1u, s_vecEnqueued.size() );
	EXPECT_EQ( fd, s_vecEnqueued[ 0 ].fd );
	EXPECT_TRUE( s_vecEnqueued[ 0 ].completion.m_bDone );
	EXPECT_EQ( 0, s_vecEnqueued[ 0 ].completion.m_nError );
	EXPECT_EQ( 6, s_vecEnqueued[ 0 ].completion.m_cubTransferred );

	char buf[ 16 ] = {};
	FioAsyncCompletion_t readCompletion;
	// Offset 6 is the 'c', as 'a' sits at 4; of 16 bytes asked, 4 exist, and the short read still
	// counts as success.
	EXPECT_EQ( 0, PosixFileReadAt( fd, 6, buf, 16, &cub, &readCompletion ) );
	EXPECT_EQ( 4, cub ); // to the end of the file
	EXPECT_EQ( "cdef", std::string( buf, 4 ) );
	ASSERT_EQ( 2u, s_vecEnqueued.size() );
	EXPECT_EQ( 4, s_vecEnqueued[ 1 ].completion.m_cubTransferred );
	int32_t cubResult = 0;
	EXPECT_EQ( 0, PosixFileGetAsyncResult( &readCompletion, &cubResult ) );
	EXPECT_EQ( 4, cubResult );

	EXPECT_EQ( EBADF, PosixFileReadAt( -1, 0, buf, 1, &cub, &readCompletion ) );
	EXPECT_EQ( 2u, s_vecEnqueued.size() ); // failures are not posted
	PosixFileClose( fd );
}

TEST_F( PosixFileIO, FinalizeHookRunsBeforeEveryClose )
{
	SetFioAsyncFinalizeHook( RecordFinalizeCall );
	int fd = OpenScratch( "f" );
	ASSERT_GE( fd, 0 );
	EXPECT_EQ( 0, PosixFileClose( fd ) );
	ASSERT_EQ( 1u, s_vecFinalizeCalls.size() );
	EXPECT_EQ( fd, s_vecFinalizeCalls[ 0 ].fd );
	EXPECT_EQ( 9, s_vecFinalizeCalls[ 0 ].nArg );
	EXPECT_TRUE( s_vecFinalizeCalls[ 0 ].bOpen );

	// The descriptor a refused lock closes is announced too.
	int fdHeld = OpenScratch( "f", k_nFileOpenExisting );
	s_vecFinalizeCalls.clear();
	const char *pszNoBeneath = nullptr;
	int fdRefused = -1;
	testing::internal::CaptureStderr();
	EXPECT_EQ( EWOULDBLOCK, PosixFileOpen( m_dir.Path( "f" ).c_str(), k_nFileAccessWrite, false, 0, 0, &fdRefused, &pszNoBeneath ) );
	testing::internal::GetCapturedStderr();
	ASSERT_EQ( 1u, s_vecFinalizeCalls.size() );
	EXPECT_TRUE( s_vecFinalizeCalls[ 0 ].bOpen );
	EXPECT_NE( fdHeld, s_vecFinalizeCalls[ 0 ].fd );

	// PosixHandleClose sets the descriptor it is given to -1, so a copy goes in and fdHeld keeps
	// the number to compare.
	int fdHandle = fdHeld;
	s_vecFinalizeCalls.clear();
	EXPECT_TRUE( PosixHandleClose( &fdHandle ) );
	EXPECT_EQ( -1, fdHandle );
	ASSERT_EQ( 1u, s_vecFinalizeCalls.size() );
	EXPECT_EQ( fdHeld, s_vecFinalizeCalls[ 0 ].fd );
	EXPECT_FALSE( PosixHandleClose( &fdHandle ) );
}

TEST_F( PosixFileIO, SecondHookInstallAssertsAndReplaces )
{
	CAssertCapture asserts;
	SetFioAsyncFinalizeHook( RecordFinalizeOther );
	SetFioAsyncEnqueueHook( RecordEnqueue );
	EXPECT_EQ( 0, asserts.Count() );
	SetFioAsyncFinalizeHook( RecordFinalizeCall );
	EXPECT_EQ( 1, asserts.CountOf( "g_pFioAsyncFinalize == NULL" ) ) << asserts.All();
	// Installing the same function again asserts as well: the check is for a null slot, not for a
	// different hook.
	SetFioAsyncEnqueueHook( RecordEnqueue );
	EXPECT_EQ( 1, asserts.CountOf( "g_pFioAsyncEnqueue == NULL" ) ) << asserts.All();

	int fd = OpenScratch( "f" );
	PosixFileClose( fd );
	EXPECT_EQ( 1u, s_vecFinalizeCalls.size() ); // the replacement is the one called
}

TEST( FileIOError, ErrnoMapping )
{
	struct Case { int nErrno; EFileIOError eExpected; };
	const Case cases[] = {
		{ 0, k_EFileIOErrorNone },
		{ ENOENT, k_EFileIOErrorFileNotFound },
		{ EACCES, k_EFileIOErrorAccessDenied },
		{ ENOSPC, k_EFileIOErrorDiskFull },
		{ EBADFD, k_EFileIOErrorInvalidHandle },
		{ EPERM, k_EFileIOErrorUnknown },
		{ EIO, k_EFileIOErrorUnknown },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nErrno );
		EXPECT_EQ( c.eExpected, FileIOErrorFromErrnoValue( c.nErrno ) );
		errno = c.nErrno;
		EXPECT_EQ( c.eExpected, FileIOErrorFromErrno() );
	}
	// Pins the numeric values of the enum: 28 is ENOSPC on Linux and maps to 3, 1 is EPERM and
	// maps to 1.
	EXPECT_EQ( 3, FileIOErrorFromErrnoValue( 28 ) );
	EXPECT_EQ( 1, FileIOErrorFromErrnoValue( 1 ) );
}

TEST_F( PosixFileIO, HandleLayer )
{
	int fd = -1;
	const std::string path = m_dir.Path( "h" );
	ASSERT_TRUE( PosixHandleOpenReadWrite( &fd, path.c_str() ) );
	EXPECT_TRUE( PosixHandleWrite( &fd, "abcdef", 6 ) );
	EXPECT_EQ( 0, PosixHandleDataSync( &fd ) );
	uint64_t pos = 0;
	EXPECT_FALSE( PosixHandleSeek( &fd, 0, 3, &pos ) );
	EXPECT_TRUE( PosixHandleSeek( &fd, 2, 0, &pos ) );
	char buf[ 8 ];
	EXPECT_TRUE( PosixHandleRead( &fd, buf, 4, nullptr ) );
	EXPECT_EQ( "cdef", std::string( buf, 4 ) );
	EXPECT_FALSE( PosixHandleRead( &fd, buf, 4, nullptr ) ); // at the end, no count
	uint32_t cub = 99;
	// The same read at the end succeeds once a count can report it; 99 shows the 0 was written.
	EXPECT_TRUE( PosixHandleRead( &fd, buf, 4, &cub ) );
	EXPECT_EQ( 0u, cub );
	EXPECT_TRUE( PosixHandleClose( &fd ) );
	EXPECT_EQ( -1, PosixHandleDataSync( &fd ) );

	ASSERT_TRUE( PosixHandleOpenTruncate( &fd, path.c_str() ) );
	uint64_t size = 1;
	EXPECT_EQ( 0, PosixFileGetSize( fd, &size ) );
	EXPECT_EQ( 0u, size );
	PosixHandleClose( &fd );

	EXPECT_FALSE( BPlatformPathBusy( nullptr, path.c_str() ) );
	EXPECT_FALSE( PlatformNoteStalePath( nullptr, path.c_str() ) );
}

} // namespace
