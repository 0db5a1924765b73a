#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/net/net.h"
#include "common/net/socketlayer.h"
#include "common/net/testsupport/frameclock.h"
#include "common/runtime/testsupport/completionrecorder.h"
#include "common/transports/testsupport/udptestsupport.h"
#include "common/transports/udpsocket.h"
#include "common/transports/udpstats.h"
#include "stat.h"
#include "strata/debugstatssystem.h"
#include "zuza0/memalloc.h"
#include "zuza0/testsupport/spewcapture.h"

using namespace udptest;

namespace
{
// A bound UDP socket on 127.0.0.1 with an owner handle under which the recording owner is registered;
// closed (owner first) at the end.
class CTestUDPSocket
{
public:
	explicit CTestUDPSocket( uint32_t uNetFlags = 0 )
	{
		const CIPAndPort adrBind = Loopback( "127.0.0.1", 0 );
		m_hSocket = CNet::CreateBoundSocket( k_EConnectionTypeUDP, &adrBind, uNetFlags | k_uNetFlagFindAvailPort, &m_adrBound, true );
		m_hOwner = CNet::GetNextConnectionHandle( k_EConnectionTypeUDP );
		CNet::RegisterUDPSocketCallback( m_hOwner, &m_Owner );
	}
	~CTestUDPSocket() { Close(); }
	CTestUDPSocket( const CTestUDPSocket & ) = delete;
	CTestUDPSocket &operator=( const CTestUDPSocket & ) = delete;

	void Close()
	{
		if ( m_hOwner != INVALID_HSOCKETOWNER )
			CNet::UnregisterSocketOwner( m_hOwner );
		m_hOwner = INVALID_HSOCKETOWNER;
		if ( m_hSocket != INVALID_SOCKET )
			PlatformSocketClose( m_hSocket );
		m_hSocket = INVALID_SOCKET;
	}
	bool BWaitForPostedRecvs( int cPosted )
	{
		for ( int i = 0; i < 1000; ++i )
		{
			if ( g_CompletionPortManager.PendingCountForTesting( m_hSocket ) == cPosted )
				return true;
			ThreadSleep( 5 );
		}
		return false;
	}

	int m_hSocket = INVALID_SOCKET;
	HSocketOwner m_hOwner = INVALID_HSOCKETOWNER;
	CIPAndPort m_adrBound;
	CRecordingUDPOwner m_Owner;
};

int64_t DebugStat( const char *pchName )
{
	DebugStatNode_t *pNode = DebugStatsSystem()->FindStat( pchName );
	return pNode ? pNode->m_nCounter.load() : -1;
}

// Waits (without handling them) until cQueued completed receives wait for the main thread.
bool BWaitForQueuedRecvs( int32_t cQueued )
{
	for ( int i = 0; i < 2000; ++i )
	{
		if ( CUDPSocket::GetQueuedRecvCount() == cQueued )
			return true;
		ThreadSleep( 5 );
	}
	return false;
}

uint8_t *HeapCopy( const std::string &str )
{
	uint8_t *pub = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( str.size(), __FILE__, __LINE__ ) );
	memcpy( pub, str.data(), str.size() );
	return pub;
}
} // namespace

// Two receives stay posted while datagrams come and go.
TEST( UDPSocketLayer, TwoReceivesStayPosted )
{
	CStartedCompletionPort port( 2 );
	CUDPLayerScope layer;
	CTestUDPSocket sock;
	ASSERT_NE( sock.m_hSocket, INVALID_SOCKET );
	ASSERT_TRUE( CUDPSocket::BStartRecv( sock.m_hSocket, sock.m_hOwner, true, 0 ) );
	EXPECT_TRUE( sock.BWaitForPostedRecvs( 2 ) );

	CUDPPeer peer;
	ASSERT_TRUE( peer.BStart( "127.0.0.1", sock.m_adrBound.GetPort(), 0, { { 1 }, { 2 }, { 3 }, { 4 }, { 5 } } ) );
	ASSERT_TRUE( BPumpUntil( [ & ] { return sock.m_Owner.m_vecReceived.size() == 5; } ) );
	EXPECT_TRUE( sock.BWaitForPostedRecvs( 2 ) );
}

// A datagram counted as received is one the main thread can already take (queued, or handed to its
// owner): whoever waits until every counted datagram is handled (the connection tests' settling) never
// stops while one is still on its way from the completion thread. The main thread checks that while
// the completion threads receive a stream of datagrams; it reads the count first, so the queue and
// the owner can only have moved on since.
TEST( UDPSocketLayer, CountedDatagramsAreAlwaysQueuedOrHandled )
{
	CStartedCompletionPort port( 2 );
	CUDPLayerScope layer;
	CTestUDPSocket sock;
	ASSERT_TRUE( CUDPSocket::BStartRecv( sock.m_hSocket, sock.m_hOwner, true, 0 ) );
	const int hSender = socket( AF_INET, SOCK_DGRAM, 0 );
	ASSERT_GE( hSender, 0 );
	sockaddr_in adrTo = {};
	adrTo.sin_family = AF_INET;
	adrTo.sin_port = htons( sock.m_adrBound.GetPort() );
	adrTo.sin_addr.s_addr = htonl( INADDR_LOOPBACK );

	const int64_t cCountedBefore = UDPStatValue( g_UDPStats.m_cPktsRecv );
	std::atomic< bool > bSent{ false };
	std::thread sender( [ & ] {
		const uint8_t ub = 7;
		for ( int i = 0; i < 20000; ++i )
		{
			sendto( hSender, &ub, 1, 0, reinterpret_cast< const sockaddr * >( &adrTo ), sizeof( adrTo ) );
			// Small bursts: the receive buffer is not the subject here.
			if ( i % 32 == 31 )
				ThreadSleep( 0 );
		}
		bSent = true;
	} );
	int cChecks = 0;
	int cAhead = 0;
	for ( ;; )
	{
		const int64_t cCounted = UDPStatValue( g_UDPStats.m_cPktsRecv ) - cCountedBefore;
		const int64_t cQueued = CUDPSocket::GetQueuedRecvCount();
		const int64_t cHandled = int64_t( sock.m_Owner.m_vecReceived.size() );
		++cChecks;
		cAhead += cCounted > cQueued + cHandled ? 1 : 0;
		if ( bSent && cQueued == 0 && cCounted == cHandled )
			break;
		CUDPSocket::BProcessIOCPRecvs( nullptr );
	}
	sender.join();
	close( hSender );
	EXPECT_EQ( cAhead, 0 ) << "of " << cChecks << " checks";
	EXPECT_GT( sock.m_Owner.m_vecReceived.size(), 0u );
}

// Datagrams reach the owner on the main thread with their sender and the receive's user value; small
// ones are moved into a block of their own size, bigger ones stay in the receive buffer.
TEST( UDPSocketLayer, DatagramsReachTheOwnerWithTheirSender )
{
	CStartedCompletionPort port( 2 );
	CUDPLayerScope layer;
	CTestUDPSocket sock;
	std::vector< size_t > vecBlockSizes;
	sock.m_Owner.m_fnOnRecv = [ & ]( const uint8_t *pub, uint32_t ) { vecBlockSizes.push_back( g_pMemAllocKestrel()->GetSize( const_cast< uint8_t * >( pub ) ) ); };
	ASSERT_TRUE( CUDPSocket::BStartRecv( sock.m_hSocket, sock.m_hOwner, true, 0x1122334455667788ull ) );

	CUDPPeer peer;
	const std::vector< std::vector< uint8_t > > vecSent = { std::vector< uint8_t >( 512, 'a' ), std::vector< uint8_t >( 513, 'b' ),
		std::vector< uint8_t >( 1, 'c' ) };
	ASSERT_TRUE( peer.BStart( "127.0.0.1", sock.m_adrBound.GetPort(), 0, vecSent ) );
	ASSERT_TRUE( BPumpUntil( [ & ] { return sock.m_Owner.m_vecReceived.size() == 3; } ) );

	const auto &vecReceived = sock.m_Owner.m_vecReceived;
	for ( size_t i = 0; i < vecReceived.size(); ++i )
	{
		SCOPED_TRACE( i );
		EXPECT_EQ( vecReceived[ i ].hSocket, sock.m_hSocket );
		EXPECT_EQ( vecReceived[ i ].ulUserValue, 0x1122334455667788ull );
		EXPECT_TRUE( vecReceived[ i ].adrFrom.CompareAdr( Loopback( "127.0.0.1", peer.Port() ), false ) );
	}
	// Two receives run at once, so the order of arrival is the peer's only per receive.
	std::vector< size_t > vecSizes;
	for ( const auto &received : vecReceived )
		vecSizes.push_back( received.vecData.size() );
	for ( size_t i = 0; i < vecReceived.size(); ++i )
	{
		SCOPED_TRACE( vecSizes[ i ] );
		if ( vecSizes[ i ] <= CUDPSocket::k_cubSmallDatagram )
			EXPECT_LT( vecBlockSizes[ i ], size_t( CUDPSocket::k_cubRecvBuffer ) );
		else
			EXPECT_GE( vecBlockSizes[ i ], size_t( CUDPSocket::k_cubRecvBuffer ) );
		EXPECT_GE( vecBlockSizes[ i ], vecSizes[ i ] );
	}
	std::sort( vecSizes.begin(), vecSizes.end() );
	EXPECT_EQ( vecSizes, ( std::vector< size_t >{ 1, 512, 513 } ) );
}

// After three datagrams each way the four debug statistics moved by three packets and the bytes.
TEST( UDPSocketLayer, DebugStatsCountDatagramsAndBytes )
{
	CStartedCompletionPort port( 2 );
	CUDPLayerScope layer;
	CTestUDPSocket sock;
	ASSERT_TRUE( CUDPSocket::BStartRecv( sock.m_hSocket, sock.m_hOwner, true, 0 ) );
	const int64_t cSentPackets = DebugStat( "client/UDPSocket/SentPacket" );
	const int64_t cubSent = DebugStat( "client/UDPSocket/SentBytes" );
	const int64_t cRecvPackets = DebugStat( "client/UDPSocket/RecvPacket" );
	const int64_t cubRecv = DebugStat( "client/UDPSocket/RecvBytes" );

	CUDPPeer peer;
	ASSERT_TRUE( peer.BStart( "127.0.0.1", sock.m_adrBound.GetPort(), 3, { std::vector< uint8_t >( 10 ), std::vector< uint8_t >( 20 ),
		std::vector< uint8_t >( 30 ) } ) );
	ASSERT_TRUE( BPumpUntil( [ & ] { return sock.m_Owner.m_vecReceived.size() == 3; } ) );
	for ( const char *pch : { "one", "three", "seventeen" } )
		EXPECT_TRUE( CUDPSocket::BSend( sock.m_hSocket, true, Loopback( "127.0.0.1", peer.Port() ), HeapCopy( pch ), uint32_t( strlen( pch ) ) ) );

	const std::vector< PeerDatagram_t > vecPeer = peer.WaitForReceived();
	ASSERT_EQ( vecPeer.size(), 3u ) << peer.Output();
	EXPECT_EQ( std::string( vecPeer[ 2 ].vecData.begin(), vecPeer[ 2 ].vecData.end() ), "seventeen" );
	EXPECT_EQ( vecPeer[ 0 ].usPort, sock.m_adrBound.GetPort() );
	EXPECT_EQ( DebugStat( "client/UDPSocket/SentPacket" ) - cSentPackets, 3 );
	EXPECT_EQ( DebugStat( "client/UDPSocket/SentBytes" ) - cubSent, 3 + 5 + 9 );
	EXPECT_EQ( DebugStat( "client/UDPSocket/RecvPacket" ) - cRecvPackets, 3 );
	EXPECT_EQ( DebugStat( "client/UDPSocket/RecvBytes" ) - cubRecv, 10 + 20 + 30 );
}

// A polled socket's datagrams come out in the order they were sent, all in one call.
TEST( UDPSocketLayer, PolledSocketDeliversInOrder )
{
	CStartedCompletionPort port( 1 );
	CUDPLayerScope layer;
	CTestUDPSocket sock( k_uNetFlagNoIOCP );
	CRecordingUDPOwner owner;
	EXPECT_FALSE( CUDPSocket::BPollRecv( sock.m_hSocket, &owner ) );

	CUDPPeer peer;
	ASSERT_TRUE( peer.BStart( "127.0.0.1", sock.m_adrBound.GetPort(), 0, { { 'a' }, { 'b', 'b' }, { 'c', 'c', 'c' }, {} } ) );
	// The peer's datagrams are all queued once its sends returned, on the same host.
	EXPECT_TRUE( CUDPSocket::BPollRecv( sock.m_hSocket, &owner ) );
	ASSERT_EQ( owner.m_vecReceived.size(), 4u );
	EXPECT_EQ( owner.m_vecReceived[ 0 ].vecData, std::vector< uint8_t >( { 'a' } ) );
	EXPECT_EQ( owner.m_vecReceived[ 1 ].vecData, std::vector< uint8_t >( { 'b', 'b' } ) );
	EXPECT_EQ( owner.m_vecReceived[ 2 ].vecData, std::vector< uint8_t >( { 'c', 'c', 'c' } ) );
	EXPECT_TRUE( owner.m_vecReceived[ 3 ].vecData.empty() );
	EXPECT_EQ( owner.m_vecReceived[ 0 ].ulUserValue, 0u );
	EXPECT_TRUE( owner.m_vecReceived[ 0 ].adrFrom.CompareAdr( Loopback( "127.0.0.1", peer.Port() ), false ) );
	EXPECT_FALSE( CUDPSocket::BPollRecv( sock.m_hSocket, &owner ) );
	EXPECT_FALSE( CUDPSocket::BPollRecv( INVALID_SOCKET, &owner ) );
}

// BSend owns its buffer: it is freed whether the send works or not, and a failure is logged.
TEST( UDPSocketLayer, SendFreesItsBufferEitherWay )
{
	CStartedCompletionPort port( 1 );
	// The block count is the process's: the worker's start-up allocation must be behind us.
	ASSERT_TRUE( BPostedRecordCompletes() );
	CUDPLayerScope layer;
	CTestUDPSocket sock( k_uNetFlagNoIOCP );
	CTestUDPSocket receiver( k_uNetFlagNoIOCP );
	CIPAndPort adrIPv6;
	adrIPv6.BSetFromString( "::1", nullptr );
	adrIPv6.m_usPort = 9;

	struct Case
	{
		const char *pszName;
		CIPAndPort adrTo;
		bool bSent;
	};
	const Case cases[] = {
		{ "to a loopback socket", receiver.m_adrBound, true },
		{ "an IPv6 address from an IPv4 socket", adrIPv6, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CSpewCapture spew;
		const int64_t cBlocks = g_pMemAllocKestrel()->GetBlocksAllocated();
		EXPECT_EQ( CUDPSocket::BSend( sock.m_hSocket, true, c.adrTo, HeapCopy( "datagram" ), 8 ), c.bSent );
		EXPECT_EQ( g_pMemAllocKestrel()->GetBlocksAllocated(), cBlocks );
		EXPECT_EQ( spew.Count( "UDPSocket::BSend received error " ), c.bSent ? 0 : 1 );
		EXPECT_EQ( spew.Count( "from WSASendTo\n" ), c.bSent ? 0 : 1 );
	}
	CRecordingUDPOwner owner;
	EXPECT_TRUE( CUDPSocket::BPollRecv( receiver.m_hSocket, &owner ) );
	ASSERT_EQ( owner.m_vecReceived.size(), 1u );
	EXPECT_EQ( owner.m_vecReceived[ 0 ].adrFrom.GetPort(), sock.m_adrBound.GetPort() );
}

// Receives that complete with an error: "unreachable" ones pass quietly, others are logged, and only
// the socket-gone error reaches the owner (as a fatal error).
TEST( UDPSocketLayer, ReceiveErrors )
{
	CStartedCompletionPort port( 1 );
	CUDPLayerScope layer;
	CTestUDPSocket sock;
	struct Case
	{
		int nError;
		bool bLogged;
		bool bFatal;
	};
	const Case cases[] = {
		{ ENETUNREACH, false, false },
		{ EHOSTUNREACH, false, false },
		{ ECONNREFUSED, true, false },
		{ ENOTSOCK, true, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nError );
		CSpewCapture spew;
		sock.m_Owner.m_vecFatal.clear();
		CUDPSocket::PostFailedRecvForTesting( sock.m_hSocket, sock.m_hOwner, c.nError );
		ASSERT_TRUE( BWaitForQueuedRecvs( 1 ) );
		EXPECT_FALSE( CUDPSocket::BProcessIOCPRecvs( nullptr ) );
		const std::string strLine = "CUDPSocket: UDP Recv failed with error " + std::to_string( c.nError ) + " (";
		EXPECT_EQ( spew.Count( strLine ), c.bLogged ? 1 : 0 );
		const std::string strWhere = "on socket " + std::to_string( sock.m_hSocket ) + ", hhost " + std::to_string( sock.m_hOwner ) + ", remote addr ";
		EXPECT_EQ( spew.Count( strWhere ), c.bLogged ? 1 : 0 );
		ASSERT_EQ( sock.m_Owner.m_vecFatal.size(), c.bFatal ? 1u : 0u );
		if ( c.bFatal )
		{
			EXPECT_EQ( sock.m_Owner.m_vecFatal[ 0 ], std::make_pair( sock.m_hSocket, ENOTSOCK ) );
		}
		EXPECT_TRUE( sock.m_Owner.m_vecReceived.empty() );
	}
}

// Closing a socket completes its two posted receives, even at once after the start: they end
// receiving on that socket quietly, without an attempt to post on the closed socket (which would be
// refused) and without leaking.
TEST( UDPSocketLayer, ClosingTheSocketEndsItsReceives )
{
	CStartedCompletionPort port( 1 );
	CUDPLayerScope layer;
	CTestUDPSocket sock;
	CSpewCapture spew;
	ASSERT_TRUE( CUDPSocket::BStartRecv( sock.m_hSocket, sock.m_hOwner, true, 0 ) );
	EXPECT_EQ( g_CompletionPortManager.PendingCountForTesting( sock.m_hSocket ), 2 );
	const int64_t cPosted = UDPStatValue( g_UDPStats.m_cRecvsPosted );
	sock.Close();
	EXPECT_EQ( CUDPSocket::GetQueuedRecvCount(), 2 );
	EXPECT_FALSE( CUDPSocket::BProcessIOCPRecvs( nullptr ) );
	EXPECT_EQ( CUDPSocket::GetQueuedRecvCount(), 0 );
	EXPECT_EQ( UDPStatValue( g_UDPStats.m_cRecvsPosted ), cPosted );
	EXPECT_TRUE( spew.Spews( SPEW_ASSERT ).empty() );
	EXPECT_TRUE( sock.m_Owner.m_vecFatal.empty() );
}

// A receive the manager refuses because its socket was closed meanwhile goes to the main thread with
// the socket-gone error, which ends the owner's use of the socket.
TEST( UDPSocketLayer, ReceivePostedOnAClosedSocketReportsItGone )
{
	CStartedCompletionPort port( 1 );
	CUDPLayerScope layer;
	CTestUDPSocket sock;
	g_CompletionPortManager.CloseHandle( sock.m_hSocket, EPIPE );
	CSpewCapture spew;
	EXPECT_EQ( CUDPSocket::ContinueRecv( sock.m_hSocket, sock.m_hOwner, 0 ), nullptr );
	EXPECT_EQ( spew.Count( "UDPSocket: WSARecvFrom synchronously returned error 88 (" ), 1 );
	EXPECT_EQ( CUDPSocket::GetQueuedRecvCount(), 1 );
	EXPECT_FALSE( CUDPSocket::BProcessIOCPRecvs( nullptr ) );
	ASSERT_EQ( sock.m_Owner.m_vecFatal.size(), 1u );
	EXPECT_EQ( sock.m_Owner.m_vecFatal[ 0 ].second, ENOTSOCK );
}

// The load signal is how long the last handled receive waited for the main thread, and drops to 0
// once the queue is found empty.
TEST( UDPSocketLayer, LoadSignalMeasuresTheWaitForTheMainThread )
{
	CStartedCompletionPort port( 1 );
	CUDPLayerScope layer;
	CScopedFrameClock clock( 30000000 );
	CTestUDPSocket sock;
	ASSERT_TRUE( CUDPSocket::BStartRecv( sock.m_hSocket, sock.m_hOwner, true, 0 ) );
	CUDPPeer peer;
	ASSERT_TRUE( peer.BStart( "127.0.0.1", sock.m_adrBound.GetPort(), 0, { { 1, 2, 3 } } ) );
	ASSERT_TRUE( BWaitForQueuedRecvs( 1 ) );

	clock.Advance( 700000 );
	EXPECT_FALSE( CUDPSocket::BProcessIOCPRecvs( nullptr ) );
	EXPECT_EQ( sock.m_Owner.m_vecReceived.size(), 1u );
	EXPECT_EQ( CUDPSocket::GetLoadSignal(), 700000 );
	EXPECT_FALSE( CUDPSocket::BProcessIOCPRecvs( nullptr ) );
	EXPECT_EQ( CUDPSocket::GetLoadSignal(), 0 );
}

TEST( UDPSocketLayer, PollState )
{
	CStartedCompletionPort port( 1 );
	CTestUDPSocket sock( k_uNetFlagNoIOCP );
	bool bReadable = true;
	bool bWritable = true;
	bool bError = true;
	EXPECT_FALSE( CUDPSocket::GetSocketPollState( INVALID_SOCKET, &bReadable, &bWritable, &bError ) );
	EXPECT_FALSE( bReadable || bWritable || bError );

	EXPECT_TRUE( CUDPSocket::GetSocketPollState( sock.m_hSocket, &bReadable, &bWritable, &bError ) );
	EXPECT_FALSE( bReadable );
	EXPECT_TRUE( bWritable );
	EXPECT_FALSE( CUDPSocket::BIsSocketReadable( sock.m_hSocket ) );
	ASSERT_TRUE( CUDPSocket::BSend( sock.m_hSocket, false, sock.m_adrBound, HeapCopy( "self" ), 4 ) );
	EXPECT_TRUE( CUDPSocket::BIsSocketReadable( sock.m_hSocket ) );
	EXPECT_TRUE( CUDPSocket::GetSocketPollState( sock.m_hSocket, &bReadable, &bWritable, &bError ) );
	EXPECT_TRUE( bReadable );
	EXPECT_FALSE( bError );
}
