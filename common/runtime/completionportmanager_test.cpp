// Completion-port manager, started: receives, sends, accepts and connects performed by the workers,
// posted results, types the manager does not perform, and the file layer's completions.
#include "common/runtime/completionportmanager.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

#include "common/runtime/testsupport/completionrecorder.h"
#include "raro1/fileio_posix.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
// A prefix test: rfind with position 0 can match at index 0 only, so "IOCP Thread 3" passes and
// "My IOCP Thread 3" does not. Linux keeps at most 15 characters of a thread name, which leaves
// three after this 12-character prefix.
bool BIsWorkerName( const std::string &strThread )
{
	return strThread.rfind( "IOCP Thread ", 0 ) == 0;
}

TEST( CompletionPortIo, ReceiveWaitsForDataAndCompletesOnceOnAWorker )
{
	// Declared first and therefore destroyed last, after the socket pair and the recorder below
	// it.
	CStartedCompletionPort started( k_cCompletionPortWorkers );
	CCompletionRecorder recorder;
	CSocketPair pair;
	g_CompletionPortManager.AssociateHandle( pair.Fd( 0 ) );

	// Zeroed so that the five received bytes are followed by a terminator; the string comparison
	// below depends on it.
	char rgchBuffer[ 64 ] = {};
	g_CompletionPortManager.QueuePendingIo( pair.Fd( 0 ), recorder.AllocRecv( pair.Fd( 0 ), rgchBuffer, sizeof( rgchBuffer ), 1 ) );
	EXPECT_FALSE( recorder.WaitFor( 1, 100 ) ) << "nothing to receive yet";
	EXPECT_EQ( g_CompletionPortManager.PendingCountForTesting( pair.Fd( 0 ) ), 1 );

	ASSERT_EQ( write( pair.Fd( 1 ), "hello", 5 ), 5 );
	ASSERT_TRUE( recorder.WaitFor( 1 ) );
	// Asking for a second completion and expecting the wait to fail is how a duplicate would be
	// noticed.
	EXPECT_FALSE( recorder.WaitFor( 2, 100 ) ) << "completed once";
	const CCompletionRecorder::Completion_t completion = recorder.Completions()[ 0 ];
	EXPECT_EQ( completion.cubTransferred, 5u );
	EXPECT_EQ( completion.ulResult, 0u );
	EXPECT_STREQ( rgchBuffer, "hello" );
	EXPECT_TRUE( BIsWorkerName( completion.strThread ) ) << completion.strThread;
	// The record must have left the descriptor's pending list by the time its completion is
	// visible.
	EXPECT_EQ( g_CompletionPortManager.PendingCountForTesting( pair.Fd( 0 ) ), 0 );
	g_CompletionPortManager.CloseHandle( pair.Fd( 0 ), EPIPE );
}

// Receives on one descriptor form a queue of their own, while a send goes by whether the socket is
// writable. Tags 1 and 2 are the receives and tag 3 the send, so the order of the tags shows the
// order of completion.
TEST( CompletionPortIo, ReceivesCompleteInQueueOrderAndASendBehindThemOnItsOwn )
{
	CStartedCompletionPort started( k_cCompletionPortWorkers );
	CCompletionRecorder recorder;
	CSocketPair pair;
	const int fd = pair.Fd( 0 );
	g_CompletionPortManager.AssociateHandle( fd );

	// Four bytes each, so that a single eight-byte write fills both buffers exactly and shows
	// which receive took which half.
	char rgchFirst[ 4 ] = {}, rgchSecond[ 4 ] = {};
	g_CompletionPortManager.QueuePendingIo( fd, recorder.AllocRecv( fd, rgchFirst, sizeof( rgchFirst ), 1 ) );
	g_CompletionPortManager.QueuePendingIo( fd, recorder.AllocRecv( fd, rgchSecond, sizeof( rgchSecond ), 2 ) );
	// The record only points at this array, so it has to live until the send completes. The length
	// of 3 leaves the terminator out.
	char rgchOut[] = "out";
	CompletionData_t *pSend = recorder.Alloc( IOTYPE_SEND, fd, EPOLLOUT, 3 );
	pSend->SocketSend.rgBuffers[ 0 ] = iovec{ rgchOut, 3 };
	pSend->SocketSend.nBufferCount = 1;
	g_CompletionPortManager.QueuePendingIo( fd, pSend );

	// The send does not wait for the receives queued before it.
	ASSERT_TRUE( recorder.WaitFor( 1 ) );
	EXPECT_EQ( recorder.Completions()[ 0 ].nTag, 3 );
	EXPECT_EQ( recorder.Completions()[ 0 ].cubTransferred, 3u );
	char rgchPeer[ 8 ] = {};
	EXPECT_EQ( read( pair.Fd( 1 ), rgchPeer, sizeof( rgchPeer ) ), 3 );
	// The send has completed, but both receives must still be waiting, because the peer has
	// written nothing yet.
	EXPECT_FALSE( recorder.WaitFor( 2, 100 ) );

	ASSERT_EQ( write( pair.Fd( 1 ), "AAAABBBB", 8 ), 8 );
	ASSERT_TRUE( recorder.WaitFor( 3 ) );
	// Index 0 is the send, so the two receives are found at 1 and 2.
	const auto completions = recorder.Completions();
	EXPECT_EQ( completions[ 1 ].nTag, 1 );
	EXPECT_EQ( completions[ 2 ].nTag, 2 );
	EXPECT_EQ( std::string( rgchFirst, 4 ), "AAAA" );
	EXPECT_EQ( std::string( rgchSecond, 4 ), "BBBB" );
	g_CompletionPortManager.CloseHandle( fd, EPIPE );
}

// A record queued from another thread while a worker holds its descriptor waits for that worker to
// let go, and then runs: the worker re-arms the descriptor for everything pending as it leaves.
TEST( CompletionPortIo, RecordQueuedWhileAWorkerHoldsTheDescriptorRunsAfterIt )
{
	CStartedCompletionPort started( k_cCompletionPortWorkers );
	CCompletionRecorder recorder;
	CSocketPair pair;
	const int fd = pair.Fd( 0 );
	g_CompletionPortManager.AssociateHandle( fd );
	// The hold state is static and shared, so it is cleared before the callback that uses it is
	// installed.
	CCallbackHold::Reset();
	recorder.SetOnComplete( CCallbackHold::Hold );

	char rgchIn[ 8 ] = {};
	g_CompletionPortManager.QueuePendingIo( fd, recorder.AllocRecv( fd, rgchIn, sizeof( rgchIn ), 1 ) );
	ASSERT_EQ( write( pair.Fd( 1 ), "in", 2 ), 2 );
	// From here on a worker sits inside the completion callback of record 1. Without this wait the
	// records below could be queued before any worker holds the descriptor, and the test would
	// exercise the ordinary path.
	ASSERT_TRUE( CCallbackHold::WaitUntilHeld() );

	char rgchOut[] = "out";
	CompletionData_t *pSend = recorder.Alloc( IOTYPE_SEND, fd, EPOLLOUT, 2 );
	pSend->SocketSend.rgBuffers[ 0 ] = iovec{ rgchOut, 3 };
	pSend->SocketSend.nBufferCount = 1;
	ASSERT_TRUE( g_CompletionPortManager.QueuePendingIo( fd, pSend ) );
	char rgchSecond[ 8 ] = {};
	ASSERT_TRUE( g_CompletionPortManager.QueuePendingIo( fd, recorder.AllocRecv( fd, rgchSecond, sizeof( rgchSecond ), 3 ) ) );
	// Record 1 has received its data but does not count yet, since the recorder reports a
	// completion only after the callback returns. The send must not run either, although the
	// socket is writable.
	EXPECT_FALSE( recorder.WaitFor( 1, 100 ) ) << "the descriptor is still held";
	// The send and the second receive; the record being completed is no longer counted as pending.
	EXPECT_EQ( g_CompletionPortManager.PendingCountForTesting( fd ), 2 );

	// Removed before the release, so that the completions of records 2 and 3 do not stop in the
	// hold as well.
	recorder.SetOnComplete( nullptr );
	CCallbackHold::Release();
	// Only two can arrive here: the send finds the socket writable, while the second receive has
	// no data, because record 1 consumed the two bytes of "in".
	ASSERT_TRUE( recorder.WaitFor( 2 ) );
	EXPECT_EQ( recorder.Completions()[ 0 ].nTag, 1 );
	EXPECT_EQ( recorder.Completions()[ 1 ].nTag, 2 );
	EXPECT_EQ( recorder.Completions()[ 1 ].cubTransferred, 3u );
	ASSERT_EQ( write( pair.Fd( 1 ), "more", 4 ), 4 );
	ASSERT_TRUE( recorder.WaitFor( 3 ) );
	EXPECT_EQ( recorder.Completions()[ 2 ].nTag, 3 );
	EXPECT_EQ( std::string( rgchSecond, 4 ), "more" );
	g_CompletionPortManager.CloseHandle( fd, EPIPE );
}

// The send is far larger than the socket's buffer, so it has to be continued each time the reader
// makes room. Only one completion may come out of it, carrying the sum of all the parts.
TEST( CompletionPortIo, SendTakenInPartsCompletesOnceWithTheTotal )
{
	CStartedCompletionPort started( k_cCompletionPortWorkers );
	CCompletionRecorder recorder;
	CSocketPair pair;
	const int fd = pair.Fd( 0 );
	const int cubSmall = 4096;
	// Linux doubles the requested size for its own bookkeeping, but even 8192 bytes are far below
	// the 512000 sent here.
	ASSERT_EQ( setsockopt( fd, SOL_SOCKET, SO_SNDBUF, &cubSmall, sizeof( cubSmall ) ), 0 );
	g_CompletionPortManager.AssociateHandle( fd );

	// 307200 and 204800 bytes, 512000 together. The different fill patterns make swapped buffers
	// visible in the final comparison, and both vectors must outlive the send because the record
	// points into them.
	std::vector< uint8_t > vecFirst( 300 * 1024 ), vecSecond( 200 * 1024 );
	for ( size_t i = 0; i < vecFirst.size(); ++i )
		vecFirst[ i ] = uint8_t( i );
	for ( size_t i = 0; i < vecSecond.size(); ++i )
		vecSecond[ i ] = uint8_t( i * 3 );
	CompletionData_t *pSend = recorder.Alloc( IOTYPE_SEND, fd, EPOLLOUT, 1 );
	pSend->SocketSend.rgBuffers[ 0 ] = iovec{ vecFirst.data(), vecFirst.size() };
	pSend->SocketSend.rgBuffers[ 1 ] = iovec{ vecSecond.data(), vecSecond.size() };
	pSend->SocketSend.nBufferCount = 2;
	g_CompletionPortManager.QueuePendingIo( fd, pSend );

	EXPECT_FALSE( recorder.WaitFor( 1, 100 ) ) << "the socket takes only part until the reader drains it";
	std::vector< uint8_t > vecReceived;
	uint8_t rgubChunk[ 16384 ];
	// Bounds the read loop, so a send that stalls fails the test instead of hanging it.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
	while ( vecReceived.size() < vecFirst.size() + vecSecond.size() && std::chrono::steady_clock::now() < deadline )
	{
		// A read that returns nothing or fails is simply tried again after a millisecond, until
		// everything has arrived or the deadline passes.
		const ssize_t cub = read( pair.Fd( 1 ), rgubChunk, sizeof( rgubChunk ) );
		if ( cub > 0 )
			vecReceived.insert( vecReceived.end(), rgubChunk, rgubChunk + cub );
		else
			usleep( 1000 );
	}
	ASSERT_TRUE( recorder.WaitFor( 1 ) );
	EXPECT_FALSE( recorder.WaitFor( 2, 100 ) );
	// The total over both buffers, 512000, and not the size of the last part written.
	EXPECT_EQ( recorder.Completions()[ 0 ].cubTransferred, uint32_t( vecFirst.size() + vecSecond.size() ) );
	EXPECT_EQ( recorder.Completions()[ 0 ].ulResult, 0u );
	std::vector< uint8_t > vecExpected = vecFirst;
	vecExpected.insert( vecExpected.end(), vecSecond.begin(), vecSecond.end() );
	EXPECT_TRUE( vecReceived == vecExpected );
	g_CompletionPortManager.CloseHandle( fd, EPIPE );
}

// The end of the stream is not an error: the receive completes with 0 bytes and result 0, so a
// caller has to recognise it by the byte count.
TEST( CompletionPortIo, PeerCloseCompletesAPendingReceiveWithNothing )
{
	CStartedCompletionPort started( k_cCompletionPortWorkers );
	CCompletionRecorder recorder;
	CSocketPair pair;
	g_CompletionPortManager.AssociateHandle( pair.Fd( 0 ) );
	char rgchBuffer[ 16 ];
	g_CompletionPortManager.QueuePendingIo( pair.Fd( 0 ), recorder.AllocRecv( pair.Fd( 0 ), rgchBuffer, sizeof( rgchBuffer ), 1 ) );
	pair.Close( 1 );
	ASSERT_TRUE( recorder.WaitFor( 1 ) );
	EXPECT_EQ( recorder.Completions()[ 0 ].cubTransferred, 0u );
	EXPECT_EQ( recorder.Completions()[ 0 ].ulResult, 0u );
	g_CompletionPortManager.CloseHandle( pair.Fd( 0 ), EPIPE );
}

// Reads the port, in host byte order, from a raw address buffer that must hold at least a whole
// sockaddr_in. The copy avoids reading the structure through a byte pointer that may not be
// aligned for it.
uint16_t PortOf( const uint8_t *pubAddress )
{
	sockaddr_in addr;
	memcpy( &addr, pubAddress, sizeof( addr ) );
	return ntohs( addr.sin_port );
}

TEST( CompletionPortIo, AcceptFillsTheNewSocketOrRefusesAShortRemoteSpace )
{
	struct Case
	{
		uint32_t cubRemote;
		uint32_t ulExpected;
	};
	// 128 bytes hold a sockaddr_in with room to spare; 4 bytes cannot hold its 16, so that accept
	// has to fail with EINVAL.
	const Case cases[] = { { 128, 0 }, { 4, EINVAL } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.cubRemote );
		CStartedCompletionPort started( k_cCompletionPortWorkers );
		CCompletionRecorder recorder;
		CLoopbackListener listener;
		ASSERT_GE( listener.Fd(), 0 );
		g_CompletionPortManager.AssociateHandle( listener.Fd() );

		// Room for both addresses in the larger case: the remote one comes first, and the local
		// one starts cubRemoteAddress bytes in, here at 128.
		uint8_t rgubAddresses[ 256 ] = {};
		CompletionData_t *pAccept = recorder.Alloc( IOTYPE_ACCEPT, listener.Fd(), EPOLLIN, 1 );
		pAccept->pubBuffer = rgubAddresses;
		pAccept->SocketAcceptEx.cubRemoteAddress = c.cubRemote;
		pAccept->SocketAcceptEx.cubLocalAddress = 128;
		pAccept->SocketAcceptEx.cubRecvBuffer = 64 * 1024;
		pAccept->SocketAcceptEx.cubSendBuffer = 32 * 1024;
		// Preset to an invalid descriptor, so the refused case can check that no socket was handed
		// out.
		pAccept->SocketAcceptEx.hNewSocket = -1;
		g_CompletionPortManager.QueuePendingIo( listener.Fd(), pAccept );

		// A blocking client socket. The kernel finishes the handshake for a listening socket
		// before anyone accepts, so the connect succeeds in the refused case too.
		const int hClient = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		ASSERT_EQ( connect( hClient, reinterpret_cast< const sockaddr * >( &listener.Address() ), sizeof( listener.Address() ) ), 0 );
		// The client's own port was picked by the kernel; it is looked up here to be compared with
		// the remote address the accept reports.
		sockaddr_in clientAddr = {};
		socklen_t cubClient = sizeof( clientAddr );
		getsockname( hClient, reinterpret_cast< sockaddr * >( &clientAddr ), &cubClient );
		ASSERT_TRUE( recorder.WaitFor( 1 ) );
		EXPECT_EQ( recorder.Completions()[ 0 ].ulResult, c.ulExpected );

		// The record is read after its completion was reported, so the test relies on the recorder
		// keeping it alive.
		const int hNew = pAccept->SocketAcceptEx.hNewSocket;
		if ( c.ulExpected == 0 )
		{
			ASSERT_GE( hNew, 0 );
			EXPECT_EQ( pAccept->SocketAcceptEx.cubRemoteAddressOut, sizeof( sockaddr_in ) );
			EXPECT_EQ( pAccept->SocketAcceptEx.cubLocalAddressOut, sizeof( sockaddr_in ) );
			EXPECT_EQ( PortOf( rgubAddresses ), ntohs( clientAddr.sin_port ) );
			EXPECT_EQ( PortOf( rgubAddresses + c.cubRemote ), ntohs( listener.Address().sin_port ) );
			// The default preparation: non-blocking, with the record's buffer sizes.
			EXPECT_NE( fcntl( hNew, F_GETFL ) & O_NONBLOCK, 0 );
			int cubRecvBuffer = 0;
			socklen_t cubOption = sizeof( cubRecvBuffer );
			getsockopt( hNew, SOL_SOCKET, SO_RCVBUF, &cubRecvBuffer, &cubOption );
			// At least, not equal: Linux doubles the size that is set and reports the doubled
			// value.
			EXPECT_GE( cubRecvBuffer, 64 * 1024 );
			// An accepted socket belongs to whoever receives the completion, here the test.
			close( hNew );
		}
		else
		{
			EXPECT_EQ( hNew, -1 );
			// The server side was closed: the client reads the end of the stream.
			char ch;
			EXPECT_EQ( recv( hClient, &ch, 1, 0 ), 0 );
		}
		close( hClient );
		g_CompletionPortManager.CloseHandle( listener.Fd(), EPIPE );
	}
}

// The result of the attempt must reach the completion whichever way the connect is decided: 0 for
// the listening port, ECONNREFUSED for the closed one.
TEST( CompletionPortIo, ConnectCompletesWithTheSocketsResult )
{
	// A port nobody listens on: bound once, then released.
	sockaddr_in closedAddr = {};
	{
		CLoopbackListener released;
		closedAddr = released.Address();
	}
	CLoopbackListener listener;
	struct Case
	{
		const sockaddr_in *pAddr;
		uint32_t ulExpected;
	};
	const Case cases[] = { { &listener.Address(), 0 }, { &closedAddr, ECONNREFUSED } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.ulExpected );
		CStartedCompletionPort started( k_cCompletionPortWorkers );
		CCompletionRecorder recorder;
		// Non-blocking, so that connect can return with EINPROGRESS and leave the outcome to a
		// worker.
		const int hSocket = socket( AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0 );
		g_CompletionPortManager.AssociateHandle( hSocket );
		CompletionData_t *pConnect = recorder.Alloc( IOTYPE_CONNECT, hSocket, EPOLLOUT, 1 );
		// As the socket layer does: a connect still in progress is queued, one already decided posted.
		if ( connect( hSocket, reinterpret_cast< const sockaddr * >( c.pAddr ), sizeof( *c.pAddr ) ) != 0 && errno == EINPROGRESS )
			g_CompletionPortManager.QueuePendingIo( hSocket, pConnect );
		else
		{
			pConnect->bPostedResult = true;
			pConnect->unPostedError = uint32_t( errno );
			g_CompletionPortManager.PostCompletion( pConnect );
		}
		ASSERT_TRUE( recorder.WaitFor( 1 ) );
		EXPECT_EQ( recorder.Completions()[ 0 ].ulResult, c.ulExpected );
		EXPECT_EQ( recorder.Completions()[ 0 ].cubTransferred, 0u );
		// The manager lets go of the number before it is closed, because the kernel may give the
		// same number to the next case's socket.
		g_CompletionPortManager.CloseHandle( hSocket, EPIPE );
		close( hSocket );
	}
}

TEST( CompletionPortIo, PostedRecordsCompleteWithTheirPostedResultExactlyOnce )
{
	CStartedCompletionPort started( 3 );
	CCompletionRecorder recorder;
	// A posted record needs no descriptor and no events, hence -1 and 0. Its tag of -1 keeps it
	// apart from the tags 0 to 3999 used below.
	CompletionData_t *pPosted = recorder.Alloc( IOTYPE_CONNECT, -1, 0, -1 );
	pPosted->bPostedResult = true;
	pPosted->unPostedError = ETIMEDOUT;
	pPosted->cubPostedTransferred = 1234;
	g_CompletionPortManager.PostCompletion( pPosted );
	ASSERT_TRUE( recorder.WaitFor( 1 ) );
	EXPECT_EQ( recorder.Completions()[ 0 ].ulResult, uint32_t( ETIMEDOUT ) );
	// An error and a byte count are passed on together; the error does not clear the count.
	EXPECT_EQ( recorder.Completions()[ 0 ].cubTransferred, 1234u );
	EXPECT_TRUE( BIsWorkerName( recorder.Completions()[ 0 ].strThread ) );

	constexpr int k_cPosters = 4, k_cEach = 1000;
	std::vector< std::thread > vecPosters;
	for ( int nPoster = 0; nPoster < k_cPosters; ++nPoster )
	{
		// The poster's number is captured by value because the loop variable changes while the
		// threads run. The recorder is shared by all four of them.
		vecPosters.emplace_back( [ &recorder, nPoster ] {
			for ( int i = 0; i < k_cEach; ++i )
			{
				// Unique across the threads: poster 2 at i = 5 gets 2005, and the next poster
				// starts at 3000.
				const int nTag = nPoster * k_cEach + i;
				CompletionData_t *pRecord = recorder.Alloc( IOTYPE_SEND, -1, 0, nTag );
				pRecord->bPostedResult = true;
				pRecord->cubPostedTransferred = uint32_t( nTag );
				// The record is not touched after this call, since a worker may already be
				// completing it.
				g_CompletionPortManager.PostCompletion( pRecord );
			}
		} );
	}
	for ( std::thread &poster : vecPosters )
		poster.join();
	// The single record from above counts too, so 4001 completions are due and a 4002nd would be a
	// duplicate.
	ASSERT_TRUE( recorder.WaitFor( 1 + k_cPosters * k_cEach ) );
	EXPECT_FALSE( recorder.WaitFor( 2 + k_cPosters * k_cEach, 100 ) );
	std::set< int > setTags;
	for ( const CCompletionRecorder::Completion_t &completion : recorder.Completions() )
	{
		if ( completion.nTag >= 0 )
		{
			// The insert reports false for a tag seen before. The byte count equals the tag, which
			// shows that each result stayed with its own record.
			EXPECT_TRUE( setTags.insert( completion.nTag ).second ) << completion.nTag;
			EXPECT_EQ( completion.cubTransferred, uint32_t( completion.nTag ) );
		}
	}
	EXPECT_EQ( setTags.size(), size_t( k_cPosters * k_cEach ) );
	EXPECT_EQ( g_CompletionPortManager.PendingCountForTesting( -1 ), 0 );
}

TEST( CompletionPortIo, TypesTheManagerDoesNotPerformCompleteWithNothing )
{
	CStartedCompletionPort started( k_cCompletionPortWorkers );
	CCompletionRecorder recorder;
	// In place before the record is queued, because the assertion is raised while a worker handles
	// it.
	CAssertCapture asserts;
	CSocketPair pair;
	g_CompletionPortManager.AssociateHandle( pair.Fd( 0 ) );
	// A fresh socket is writable at once, so waiting for EPOLLOUT brings the record to a worker
	// without any traffic.
	g_CompletionPortManager.QueuePendingIo( pair.Fd( 0 ), recorder.Alloc( IOTYPE_SOCKETFAIL, pair.Fd( 0 ), EPOLLOUT, 1 ) );
	ASSERT_TRUE( recorder.WaitFor( 1 ) );
	EXPECT_EQ( recorder.Completions()[ 0 ].cubTransferred, 0u );
	EXPECT_EQ( recorder.Completions()[ 0 ].ulResult, 0u );
	EXPECT_EQ( asserts.CountOf( "Unhandled pending I/O type 16" ), 1 ) << asserts.All();
	g_CompletionPortManager.CloseHandle( pair.Fd( 0 ), EPIPE );
}

// Carries what the observer saw on the worker over to the waiting test, guarded by the mutex. It
// is a global because the observer is a plain function without a context argument. Nothing resets
// it, so a second test using it would have to clear the count first.
struct FileCompletionSeen_t
{
	std::mutex mutex;
	std::condition_variable cv;
	int cSeen = 0;
	uint32_t cubTransferred = 0;
	uint32_t ulResult = 0;
	const void *pvUserData = nullptr;
	std::string strThread;
};
FileCompletionSeen_t g_FileSeen;

// Runs on the thread that delivers the completion, so the name read here is that thread's own. The
// fields are copied out under the lock, and the test never needs the record itself.
void ObserveFileCompletion( const CompletionData_t *pRecord )
{
	char szThread[ 32 ] = {};
	pthread_getname_np( pthread_self(), szThread, sizeof( szThread ) );
	std::lock_guard< std::mutex > lock( g_FileSeen.mutex );
	++g_FileSeen.cSeen;
	g_FileSeen.cubTransferred = pRecord->cubTransferred;
	g_FileSeen.ulResult = pRecord->ulResult;
	g_FileSeen.pvUserData = pRecord->pvUserData;
	g_FileSeen.strThread = szThread;
	g_FileSeen.cv.notify_all();
}

TEST( CompletionPortIo, FileReadCompletionReachesAWorker )
{
	CScratchDir scratch;
	const std::string strPath = scratch.Path( "data.bin" );
	const std::string strContent( 1000, 'k' );
	{
		const int fdWrite = open( strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600 );
		ASSERT_EQ( write( fdWrite, strContent.data(), strContent.size() ), ssize_t( strContent.size() ) );
		close( fdWrite );
	}
	CStartedCompletionPort started( k_cCompletionPortWorkers );
	// Installed before the read, because the completion may arrive before the read call has even
	// returned.
	g_CompletionPortManager.SetFileCompletionObserverForTesting( ObserveFileCompletion );
	const int fd = open( strPath.c_str(), O_RDONLY | O_CLOEXEC );
	char rgchBuffer[ 600 ];
	FioAsyncCompletion_t completion;
	int32_t cubRead = 0;
	// A read at 500 finds 500 bytes of the 600 asked for.
	EXPECT_EQ( PosixFileReadAt( fd, 500, rgchBuffer, sizeof( rgchBuffer ), &cubRead, &completion ), 0 );
	// The bytes and the count are there as soon as the call returns; the completion delivered to
	// the worker comes in addition to that.
	EXPECT_EQ( cubRead, 500 );
	{
		std::unique_lock< std::mutex > lock( g_FileSeen.mutex );
		// The predicate is checked under the lock before any waiting, so a completion that came in
		// earlier is not missed.
		ASSERT_TRUE( g_FileSeen.cv.wait_for( lock, std::chrono::seconds( 10 ), [] { return g_FileSeen.cSeen > 0; } ) );
		EXPECT_EQ( g_FileSeen.cSeen, 1 );
		EXPECT_EQ( g_FileSeen.cubTransferred, 500u );
		EXPECT_EQ( g_FileSeen.ulResult, 0u );
		// The address of the caller's completion object travels through as user data and
		// identifies the read.
		EXPECT_EQ( g_FileSeen.pvUserData, &completion );
		EXPECT_TRUE( BIsWorkerName( g_FileSeen.strThread ) ) << g_FileSeen.strThread;
	}
	g_CompletionPortManager.SetFileCompletionObserverForTesting( nullptr );
	close( fd );
}
} // namespace
