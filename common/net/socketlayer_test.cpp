/*
 * Runs the socket layer on real loopback sockets and connected pairs. The asynchronous tests start
 * a completion port with one worker, allocate records through a recorder, queue them and wait
 * until the recorder has seen the callback. Refusals are checked the other way round: an error
 * comes back, the recorder stays empty and the test frees the record itself. The blocking routines
 * are called directly, on a duplicate descriptor where they may close it. The last test starts
 * child processes to see which descriptors survive an exec.
 */
#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/net.h"
#include "common/net/socketlayer.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/testsupport/completionrecorder.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// F_GETFD changes nothing and fails for a number that is not open. Ask before anything else is
// opened, as a new descriptor could take the same number.
bool BIsOpen( int fd )
{
	return fcntl( fd, F_GETFD ) != -1;
}

int IntSocketOption( int fd, int nLevel, int nOption )
{
	// A value the options checked here do not have, so a getsockopt that fails also fails the
	// caller's comparison.
	int nValue = -1;
	socklen_t cubValue = sizeof( nValue );
	EXPECT_EQ( getsockopt( fd, nLevel, nOption, &nValue, &cubValue ), 0 );
	return nValue;
}

// A loopback port nothing listens on (bound and released again).
sockaddr_in ClosedLoopbackPort()
{
	// The listener is destroyed on return while the address is returned by value. A connect there
	// is refused as long as no other process takes the port in between.
	CLoopbackListener listener;
	return listener.Address();
}

// A TCP socket of the socket layer, on the completion-port manager.
int AssociatedSocket()
{
	int32_t hSocket = -1;
	EXPECT_EQ( PlatformSocketCreate( AF_INET, SOCK_STREAM, IPPROTO_TCP, true, &hSocket ), 0 );
	// The caller ends the socket with PlatformSocketClose, which also takes it off the manager.
	g_CompletionPortManager.AssociateHandle( hSocket );
	return hSocket;
}
} // namespace

// Three buffers are more than a record carries: refused before anything is queued.
TEST( SocketLayer, MoreThanTwoBuffersAreRefused )
{
	CStartedCompletionPort port( 1 );
	CCompletionRecorder recorder;
	CSocketPair pair;
	g_CompletionPortManager.AssociateHandle( pair.Fd( 0 ) );
	uint8_t rgub[ 3 ][ 8 ];
	const SocketBuffer_t rgBuffers[ 3 ] = { { 8, rgub[ 0 ] }, { 8, rgub[ 1 ] }, { 8, rgub[ 2 ] } };
	sockaddr_in addrFrom = {};
	int32_t cubFrom = sizeof( addrFrom );
	const sockaddr_in addrTo = ClosedLoopbackPort();
	uint32_t cubDone = 99;

	struct Case
	{
		const char *pszFunction;
		int32_t type;
		std::function< int32_t( CompletionData_t * ) > fnStart;
	};
	const Case cases[] = {
		{ "AsyncSocketRead", IOTYPE_RECV, [ & ]( CompletionData_t *p ) { return AsyncSocketRead( pair.Fd( 0 ), rgBuffers, 3, &cubDone, p ); } },
		{ "AsyncSocketWrite", IOTYPE_SEND, [ & ]( CompletionData_t *p ) { return AsyncSocketWrite( pair.Fd( 0 ), rgBuffers, 3, &cubDone, p ); } },
		{ "AsyncSocketReadFrom", IOTYPE_RECV, [ & ]( CompletionData_t *p ) {
			 return AsyncSocketReadFrom( pair.Fd( 0 ), rgBuffers, 3, reinterpret_cast< sockaddr * >( &addrFrom ), &cubFrom, &cubDone, p );
		 } },
		{ "AsyncSocketWriteTo", IOTYPE_SEND, [ & ]( CompletionData_t *p ) {
			 return AsyncSocketWriteTo( pair.Fd( 0 ), rgBuffers, 3, reinterpret_cast< const sockaddr * >( &addrTo ), sizeof( addrTo ), &cubDone, p );
		 } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszFunction );
		CompletionData_t *pRecord = recorder.Alloc( c.type, pair.Fd( 0 ), 0, 0 );
		// A new capture for each case, so the count of 1 below belongs to this function alone.
		CAssertCapture asserts;
		EXPECT_EQ( c.fnStart( pRecord ), EINVAL );
		EXPECT_EQ( asserts.CountOf( std::string( "nBufferCount > 2 not supported in " ) + c.pszFunction ), 1 ) << asserts.All();
		// Nothing pending means the record never reached the manager, so freeing it below is the
		// test's job and happens once.
		EXPECT_EQ( g_CompletionPortManager.PendingCountForTesting( pair.Fd( 0 ) ), 0 );
		g_CompletionPortManager.FreeCompletionData( pRecord );
	}
	EXPECT_EQ( recorder.Count(), 0u );
}

TEST( SocketLayer, AddressesLongerThanARecordAreRefused )
{
	CStartedCompletionPort port( 1 );
	CCompletionRecorder recorder;
	const int hSocket = AssociatedSocket();
	// One byte over 128; the test needs this to be more than k_cubCompletionAddress.
	uint8_t rgubAddress[ 129 ] = {};
	uint8_t ub = 0;
	const SocketBuffer_t buffer = { 1, &ub };
	CompletionData_t *pConnect = recorder.Alloc( IOTYPE_CONNECT, hSocket, 0, 0 );
	CompletionData_t *pSend = recorder.Alloc( IOTYPE_SEND, hSocket, 0, 0 );
	CAssertCapture asserts;
	EXPECT_EQ( AsyncSocketConnect( hSocket, reinterpret_cast< const sockaddr * >( rgubAddress ), sizeof( rgubAddress ), pConnect ), EINVAL );
	EXPECT_EQ( AsyncSocketWriteTo( hSocket, &buffer, 1, reinterpret_cast< const sockaddr * >( rgubAddress ), sizeof( rgubAddress ), nullptr, pSend ), EINVAL );
	// This refusal is silent, unlike the one for too many buffers, which asserts.
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	EXPECT_EQ( g_CompletionPortManager.PendingCountForTesting( hSocket ), 0 );
	g_CompletionPortManager.FreeCompletionData( pConnect );
	g_CompletionPortManager.FreeCompletionData( pSend );
	PlatformSocketClose( hSocket );
}

// Once the manager has closed a socket, an operation on it is refused: ENOTSOCK, nothing queued, and the
// record is still the caller's to free.
TEST( SocketLayer, OperationsOnAClosedSocketAreRefused )
{
	CStartedCompletionPort port( 1 );
	CCompletionRecorder recorder;
	CSocketPair pair;
	CLoopbackListener listener;
	g_CompletionPortManager.AssociateHandle( pair.Fd( 0 ) );
	g_CompletionPortManager.AssociateHandle( listener.Fd() );
	// This ends only the manager's part. The descriptors themselves stay open, so the ENOTSOCK
	// below comes from the manager's refusal and not from the kernel meeting a bad number.
	g_CompletionPortManager.CloseHandle( pair.Fd( 0 ), EPIPE );
	g_CompletionPortManager.CloseHandle( listener.Fd(), EPIPE );
	uint8_t rgub[ 8 ] = {};
	const SocketBuffer_t buffer = { sizeof( rgub ), rgub };
	sockaddr_in addrFrom = {};
	int32_t cubFrom = sizeof( addrFrom );
	const sockaddr_in addrTo = ClosedLoopbackPort();
	uint8_t rgubAccept[ 256 ];

	struct Case
	{
		const char *pszFunction;
		int32_t type;
		std::function< int32_t( CompletionData_t * ) > fnStart;
	};
	const Case cases[] = {
		{ "AsyncSocketRead", IOTYPE_RECV, [ & ]( CompletionData_t *p ) { return AsyncSocketRead( pair.Fd( 0 ), &buffer, 1, nullptr, p ); } },
		{ "AsyncSocketReadFrom", IOTYPE_RECV, [ & ]( CompletionData_t *p ) {
			 return AsyncSocketReadFrom( pair.Fd( 0 ), &buffer, 1, reinterpret_cast< sockaddr * >( &addrFrom ), &cubFrom, nullptr, p );
		 } },
		{ "AsyncSocketWrite", IOTYPE_SEND, [ & ]( CompletionData_t *p ) { return AsyncSocketWrite( pair.Fd( 0 ), &buffer, 1, nullptr, p ); } },
		{ "AsyncSocketWriteTo", IOTYPE_SEND, [ & ]( CompletionData_t *p ) {
			 return AsyncSocketWriteTo( pair.Fd( 0 ), &buffer, 1, reinterpret_cast< const sockaddr * >( &addrTo ), sizeof( addrTo ), nullptr, p );
		 } },
		{ "AsyncSocketAcceptEx", IOTYPE_ACCEPT, [ & ]( CompletionData_t *p ) {
			 // AsyncSocketAcceptEx asserts that the record already carries the buffer it is given.
			 // Its 256 bytes are the two addresses of 128.
			 p->pubBuffer = rgubAccept;
			 return AsyncSocketAcceptEx( listener.Fd(), k_EConnectionTypeTCP, 0, rgubAccept, 0, 128, 128, nullptr, p );
		 } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszFunction );
		// The accept record is allocated with the pair's descriptor too; AsyncSocketAcceptEx
		// replaces it with the listener's.
		CompletionData_t *pRecord = recorder.Alloc( c.type, pair.Fd( 0 ), 0, 0 );
		CAssertCapture asserts;
		EXPECT_EQ( c.fnStart( pRecord ), ENOTSOCK );
		EXPECT_EQ( asserts.CountOf( "Async I/O on closed handle" ), 1 ) << asserts.All();
		// The refused record must not be left linked to another one, as it is freed on the next
		// line.
		EXPECT_EQ( pRecord->pNext, nullptr );
		g_CompletionPortManager.FreeCompletionData( pRecord );
	}
	EXPECT_EQ( recorder.Count(), 0u );
}

// A connect completes through a worker whether it finished at once or later, with its error.
TEST( SocketLayer, ConnectCompletesWithItsError )
{
	CStartedCompletionPort port( 1 );
	CLoopbackListener listener;
	ASSERT_GE( listener.Fd(), 0 );
	struct Case
	{
		const char *pszName;
		sockaddr_in addr;
		uint32_t ulExpected;
	};
	const Case cases[] = {
		{ "listening", listener.Address(), 0 },
		{ "closed", ClosedLoopbackPort(), ECONNREFUSED },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// A recorder for each case, so that the first completion is this connect's.
		CCompletionRecorder recorder;
		const int hSocket = AssociatedSocket();
		CompletionData_t *pRecord = recorder.Alloc( IOTYPE_CONNECT, hSocket, 0, 7 );
		// 0 for the closed port as well: the refusal is not the call's answer but the record's
		// result, checked below.
		EXPECT_EQ( AsyncSocketConnect( hSocket, reinterpret_cast< const sockaddr * >( &c.addr ), sizeof( c.addr ), pRecord ), 0 );
		ASSERT_TRUE( recorder.WaitFor( 1 ) );
		const CCompletionRecorder::Completion_t completion = recorder.Completions()[ 0 ];
		EXPECT_EQ( completion.nTag, 7 );
		EXPECT_EQ( completion.ulResult, c.ulExpected );
		EXPECT_EQ( completion.cubTransferred, 0u );
		// rfind from position 0 is a starts-with test: 0 when the name begins with the prefix,
		// npos otherwise. It proves that the callback ran on a worker and not on this thread.
		EXPECT_EQ( completion.strThread.rfind( "IOCP Thread", 0 ), 0u ) << completion.strThread;
		PlatformSocketClose( hSocket );
	}
}

// Reads and writes go through the manager into and out of the caller's two buffers.
TEST( SocketLayer, ReadAndWriteUseBothBuffers )
{
	CStartedCompletionPort port( 1 );
	CCompletionRecorder recorder;
	CSocketPair pair;
	g_CompletionPortManager.AssociateHandle( pair.Fd( 0 ) );
	uint8_t rgubFirst[ 3 ] = {}, rgubSecond[ 8 ] = {};
	// The 7 bytes sent below fill the first buffer with "abc" and leave "defg" in the second, with
	// 4 bytes to spare.
	const SocketBuffer_t rgRead[ 2 ] = { { 3, rgubFirst }, { 8, rgubSecond } };
	uint32_t cubReceived = 99;
	// Queued before the peer writes, so the read cannot have finished when cubReceived is checked.
	// The change from 99 to 0 is therefore the call's own, and the 7 comes only through the
	// record.
	ASSERT_EQ( AsyncSocketRead( pair.Fd( 0 ), rgRead, 2, &cubReceived, recorder.Alloc( IOTYPE_RECV, pair.Fd( 0 ), 0, 1 ) ), 0 );
	EXPECT_EQ( cubReceived, 0u );
	ASSERT_EQ( write( pair.Fd( 1 ), "abcdefg", 7 ), 7 );
	ASSERT_TRUE( recorder.WaitFor( 1 ) );
	EXPECT_EQ( recorder.Completions()[ 0 ].cubTransferred, 7u );
	EXPECT_EQ( std::string( reinterpret_cast< char * >( rgubFirst ), 3 ) + std::string( reinterpret_cast< char * >( rgubSecond ), 4 ), "abcdefg" );

	uint8_t rgubOut[] = { 'x', 'y', 'z' };
	// "x" goes out from the first buffer and "yz" from the second. The record points at rgubOut,
	// which must live until the completion is seen.
	const SocketBuffer_t rgWrite[ 2 ] = { { 1, rgubOut }, { 2, rgubOut + 1 } };
	ASSERT_EQ( AsyncSocketWrite( pair.Fd( 0 ), rgWrite, 2, nullptr, recorder.Alloc( IOTYPE_SEND, pair.Fd( 0 ), 0, 2 ) ), 0 );
	// The recorder counts from its creation, so 2 means the read before and this write.
	ASSERT_TRUE( recorder.WaitFor( 2 ) );
	// One byte more than arrives, so the zero in the last place ends the string for the
	// comparison.
	char rgchIn[ 4 ] = {};
	EXPECT_EQ( read( pair.Fd( 1 ), rgchIn, sizeof( rgchIn ) ), 3 );
	EXPECT_STREQ( rgchIn, "xyz" );
	g_CompletionPortManager.CloseHandle( pair.Fd( 0 ), EPIPE );
}

// An accepted socket is prepared by the network core with the socket type and flags of its accept.
TEST( SocketLayer, AcceptPreparesTheSocketForItsConnection )
{
	CFrameFunctionMgr manager;
	// The network core prepares accepted sockets, so it is started before the accept is queued and
	// shut down only after the sockets are closed.
	CNet::Init( 0, &manager );
	CStartedCompletionPort port( 1 );
	CLoopbackListener listener;
	g_CompletionPortManager.AssociateHandle( listener.Fd() );
	CCompletionRecorder recorder;
	constexpr uint32_t k_cubAddress = 128;
	uint8_t rgubAddresses[ 2 * k_cubAddress ] = {};
	// Covers the whole test: the refused call below adds one assert, and the count at the end
	// shows that nothing later added another.
	CAssertCapture asserts;
	CompletionData_t *pAccept = recorder.Alloc( IOTYPE_ACCEPT, listener.Fd(), 0, 3 );
	pAccept->pubBuffer = rgubAddresses;
	uint32_t cubReceived = 99;
	// A data length of 4 is refused before the record is changed, so the same record can be used
	// for the valid call that follows.
	EXPECT_EQ( AsyncSocketAcceptEx( listener.Fd(), k_EConnectionTypeTCP, k_uNetFlagNoIOCP, rgubAddresses, 4, k_cubAddress, k_cubAddress, &cubReceived, pAccept ), EINVAL );
	EXPECT_EQ( asserts.CountOf( "nDataLen not supported in AsyncSocketAcceptEx" ), 1 ) << asserts.All();
	ASSERT_EQ( AsyncSocketAcceptEx( listener.Fd(), k_EConnectionTypeTCP, k_uNetFlagNoIOCP, rgubAddresses, 0, k_cubAddress, k_cubAddress, &cubReceived, pAccept ), 0 );
	EXPECT_EQ( cubReceived, 0u );

	// A blocking socket: connect returns when the kernel has finished the handshake for the
	// listener, without waiting for the worker's accept.
	const int hClient = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	ASSERT_EQ( connect( hClient, reinterpret_cast< const sockaddr * >( &listener.Address() ), sizeof( sockaddr_in ) ), 0 );
	ASSERT_TRUE( recorder.WaitFor( 1 ) );
	// Must hold before AsyncSocketAcceptExComplete, which asserts a result of 0.
	ASSERT_EQ( recorder.Completions()[ 0 ].ulResult, 0u );

	int32_t hNewSocket = -1;
	sockaddr *pLocal = nullptr, *pRemote = nullptr;
	int32_t cubLocal = 0, cubRemote = 0;
	// The offset of the local address is the space reserved for the remote one, 128, because the
	// remote address lies first in the buffer. The record is read after its callback has run, so
	// it must still be allocated here.
	AsyncSocketAcceptExComplete( pAccept, &hNewSocket, 0, k_cubAddress, &pLocal, &cubLocal, &pRemote, &cubRemote );
	ASSERT_GE( hNewSocket, 0 );
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
	EXPECT_EQ( IntSocketOption( hNewSocket, SOL_SOCKET, SO_KEEPALIVE ), 1 ) << "prepared as a TCP connection's socket";
	// Linux doubles the send buffer size it is asked for and reports the doubled figure, so only a
	// lower bound is checked.
	EXPECT_GE( IntSocketOption( hNewSocket, SOL_SOCKET, SO_SNDBUF ), 131072 ) << "prepared as a polling socket";
	EXPECT_NE( fcntl( hNewSocket, F_GETFL ) & O_NONBLOCK, 0 );
	ASSERT_EQ( cubLocal, int32_t( sizeof( sockaddr_in ) ) );
	ASSERT_EQ( cubRemote, int32_t( sizeof( sockaddr_in ) ) );
	// Both ports are in network byte order, so they compare without conversion.
	EXPECT_EQ( reinterpret_cast< sockaddr_in * >( pLocal )->sin_port, listener.Address().sin_port );
	sockaddr_in addrClient = {};
	socklen_t cubClient = sizeof( addrClient );
	// The kernel chose the client's port during connect, so it has to be asked for.
	getsockname( hClient, reinterpret_cast< sockaddr * >( &addrClient ), &cubClient );
	EXPECT_EQ( reinterpret_cast< sockaddr_in * >( pRemote )->sin_port, addrClient.sin_port );

	// The accepted socket was associated with the manager and must be taken off it; the client
	// never was, so a plain close does.
	PlatformSocketClose( hNewSocket );
	close( hClient );
	g_CompletionPortManager.CloseHandle( listener.Fd(), EPIPE );
	CNet::Shutdown();
}

TEST( SocketLayer, BlockingRecv )
{
	struct Case
	{
		const char *pszName;
		const char *pszPeerSends; // null: the peer closes
		int32_t nExpected;
		int32_t cubExpected;
		bool bStaysOpen;
	};
	// The last two cases both answer 0 and leave the socket open; only the count, 5 or 0, tells
	// data from a closed peer.
	const Case cases[] = {
		{ "silent peer", "", ETIMEDOUT, 0, false },
		{ "5 of 100 bytes", "hello", 0, 5, true },
		{ "peer closed", nullptr, 0, 0, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CSocketPair pair;
		const ssize_t cubSend = c.pszPeerSends ? ssize_t( strlen( c.pszPeerSends ) ) : 0;
		if ( !c.pszPeerSends )
			pair.Close( 1 );
		else
			ASSERT_EQ( write( pair.Fd( 1 ), c.pszPeerSends, size_t( cubSend ) ), cubSend );
		// The routine closes its socket on an error. A duplicate lets it do so while the pair's
		// own descriptor stays valid for the pair to close.
		const int hSocket = dup( pair.Fd( 0 ) );
		uint8_t rgub[ 100 ];
		// Starts at -1, so the 0 expected after a time-out shows that the count is written on
		// failure too.
		int32_t cubReceived = -1;
		EXPECT_EQ( BlockingSocketRecv( hSocket, rgub, sizeof( rgub ), &cubReceived, 10 ), c.nExpected );
		EXPECT_EQ( cubReceived, c.cubExpected );
		EXPECT_EQ( BIsOpen( hSocket ), c.bStaysOpen );
		// After an error the number is already closed, and closing it again could hit a descriptor
		// that has taken it since.
		if ( c.bStaysOpen )
			close( hSocket );
	}
}

TEST( SocketLayer, BlockingSend )
{
	CSocketPair pair;
	const std::string strData( 3000, 'q' );
	int32_t cubSent = -1;
	// 3000 bytes fit into the socket's buffer, so the send finishes though nobody reads.
	EXPECT_EQ( BlockingSocketSend( pair.Fd( 0 ), reinterpret_cast< const uint8_t * >( strData.data() ), int32_t( strData.size() ), &cubSent, 100 ), 0 );
	EXPECT_EQ( cubSent, 3000 );

	// A peer that never reads: the send waits for room until the time-out, then the socket is closed.
	const int hSocket = dup( pair.Fd( 0 ) );
	// 16 MiB is far more than the socket buffers are expected to hold, so the first sends succeed
	// and a later wait runs out after 10 ms. That is why the count must lie strictly between 0 and
	// the full size.
	const std::string strBig( 16 * 1024 * 1024, 'z' );
	EXPECT_EQ( BlockingSocketSend( hSocket, reinterpret_cast< const uint8_t * >( strBig.data() ), int32_t( strBig.size() ), &cubSent, 10 ), ETIMEDOUT );
	EXPECT_GT( cubSent, 0 );
	EXPECT_LT( cubSent, int32_t( strBig.size() ) );
	EXPECT_FALSE( BIsOpen( hSocket ) );
}

// Sockets of the stack never leak into programs this process starts.
TEST( SocketLayer, SocketsAreCloseOnExec )
{
	std::vector< int > vecSockets;
	// Both modes, because the non-blocking one takes an extra step before the close-on-exec flag
	// is set.
	for ( bool bNonBlocking : { false, true } )
	{
		int32_t hSocket = -1;
		ASSERT_EQ( PlatformSocketCreate( AF_INET, SOCK_STREAM, IPPROTO_TCP, bNonBlocking, &hSocket ), 0 );
		vecSockets.push_back( hSocket );
	}
	// The network core has its own way to create sockets, which must set the flag as well.
	for ( EConnectionType eType : { k_EConnectionTypeTCP, k_EConnectionTypeUDP } )
	{
		const int hSocket = CNet::CreateUnboundSocket( eType, k_uNetFlagNoIOCP );
		ASSERT_GE( hSocket, 0 );
		vecSockets.push_back( hSocket );
	}
	const int hInherited = socket( AF_INET, SOCK_STREAM, 0 );

	// The child lists which of the descriptors it was handed are open.
	const auto OpenInChild = [ & ]( int fd ) {
		// The script exits with 0 when the descriptor is open in the process that looks, which is
		// the child after its exec.
		const std::string strScript = "[ -e /proc/self/fd/" + std::to_string( fd ) + " ]";
		// fork copies unwritten stdio output into the child; flushing first leaves nothing there
		// that could appear twice.
		fflush( nullptr );
		const pid_t pid = fork();
		if ( pid == 0 )
		{
			// Only the exec closes the flagged descriptors. After the fork alone, all of them
			// would still be open in the child.
			execl( "/bin/sh", "sh", "-c", strScript.c_str(), static_cast< char * >( nullptr ) );
			// Reached only when the exec failed. _exit skips the exit handlers copied from the
			// parent, and 127 differs from the script's own 0 or 1.
			_exit( 127 );
		}
		int nStatus = 0;
		EXPECT_EQ( waitpid( pid, &nStatus, 0 ), pid );
		// Without this check, a shell that never ran would look like a descriptor that was not
		// inherited.
		EXPECT_TRUE( WIFEXITED( nStatus ) && WEXITSTATUS( nStatus ) != 127 );
		return WIFEXITED( nStatus ) && WEXITSTATUS( nStatus ) == 0;
	};
	EXPECT_TRUE( OpenInChild( hInherited ) ) << "a plain socket is inherited: the check sees it";
	for ( int hSocket : vecSockets )
	{
		EXPECT_FALSE( OpenInChild( hSocket ) ) << hSocket;
		// Closed only after its own check; closed earlier, it would be missing in the child
		// whatever its flags.
		PlatformSocketClose( hSocket );
	}
	close( hInherited );
}
