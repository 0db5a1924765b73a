#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "common/logging/logger.h"
#include "common/transports/testsupport/udpconnectiontestenv.h"
#include "common/transports/udpconnectionrouter.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/testsupport/spewcapture.h"

using namespace udptest;

namespace
{
// Every datagram the socket layer sent while installed, as headers with payload sizes; with
// s_bForward the datagram also goes out.
struct SentPkt_t
{
	UDPPktHdr_t hdr;
	std::vector< uint8_t > vecPayload;
};
std::vector< SentPkt_t > s_vecSent;
bool s_bForward = false;

long RecordSend( int hSocket, const void *pubPkt, size_t cubPkt, int nFlags, const void *pSockaddr, uint32_t cubSockaddr )
{
	const uint8_t *pub = static_cast< const uint8_t * >( pubPkt );
	if ( cubPkt >= sizeof( UDPPktHdr_t ) )
		s_vecSent.push_back( { ReadUDPPktHdr( pub ), std::vector< uint8_t >( pub + sizeof( UDPPktHdr_t ), pub + cubPkt ) } );
	if ( !s_bForward )
		return long( cubPkt );
	return long( sendto( hSocket, pubPkt, cubPkt, nFlags, static_cast< const sockaddr * >( pSockaddr ), cubSockaddr ) );
}

void RecordSends( bool bForward )
{
	s_vecSent.clear();
	s_bForward = bForward;
	CUDPSocket::SetSendFuncForTesting( RecordSend );
}

int CountSent( uint8_t eType, uint8_t nFlagsMask = 0 )
{
	int c = 0;
	for ( const SentPkt_t &sent : s_vecSent )
		c += sent.hdr.m_EUDPPktType == eType && ( nFlagsMask == 0 || ( sent.hdr.m_nFlags & nFlagsMask ) ) ? 1 : 0;
	return c;
}

std::vector< uint32_t > SentSeqs( uint8_t eType )
{
	std::vector< uint32_t > vec;
	for ( const SentPkt_t &sent : s_vecSent )
		if ( sent.hdr.m_EUDPPktType == eType )
			vec.push_back( sent.hdr.m_nSeqThis );
	return vec;
}

std::vector< uint8_t > PayloadPattern( size_t cub, uint8_t ubSeed )
{
	std::vector< uint8_t > vec( cub );
	for ( size_t i = 0; i < cub; ++i )
		vec[ i ] = uint8_t( i * 131 + ubSeed + ( i >> 11 ) );
	return vec;
}

// A client connected through a relay to a host on 127.0.0.1.
class CRelayedPair
{
public:
	explicit CRelayedPair( uint32_t uNetFlags = 0, bool bConnect = true ) : m_Host( m_Env.AddHost() ), m_Relay( CUDPConnectionTestEnv::Port( m_Host ) )
	{
		m_Env.SetRelay( &m_Relay );
		m_hClient = m_Env.Connect( { m_Relay.ClientSidePort() }, uNetFlags );
		if ( bConnect )
			Connect();
	}
	void Connect()
	{
		EXPECT_NE( m_hClient, 0u );
		EXPECT_TRUE( m_Env.PumpUntil( [ this ] { return m_Env.m_ClientCallback.BHeard( "connected " + std::to_string( m_hClient ) ) && m_Env.HostConn(); } ) );
		EXPECT_TRUE( m_Env.Settle() );
		m_hHost = m_Env.m_HostCallback.m_vecIncoming.empty() ? 0 : m_Env.m_HostCallback.m_vecIncoming.back();
	}
	CUDPConnection *Client() { return CUDPConnection::InternalGetUDPConnection( m_hClient ); }
	CUDPConnection *HostConn() { return CUDPConnection::InternalGetUDPConnection( m_hHost ); }
	std::string ClientEvent( const char *pch, int64_t n ) { return std::string( pch ) + " " + std::to_string( m_hClient ) + " " + std::to_string( n ); }
	std::string HostEvent( const char *pch, int64_t n ) { return std::string( pch ) + " " + std::to_string( m_hHost ) + " " + std::to_string( n ); }

	CUDPConnectionTestEnv m_Env;
	CUDPHost &m_Host;
	CUDPRelay m_Relay;
	HConnection m_hClient = 0;
	HConnection m_hHost = 0;
};

// A host-mode connection made by our host for a fake client whose datagrams the test hands to the host
// directly; every send is recorded and goes nowhere. Nothing depends on the network or on timing.
class CInjectedPeer
{
public:
	static constexpr uint32_t k_unPeerID = 0x66;

	CInjectedPeer() : m_Host( m_Env.AddHost() )
	{
		RecordSends( false );
		Inject( Hdr( k_EUDPPktTypeChallengeRequest, 1, 0 ) );
		EXPECT_EQ( s_vecSent.size(), 1u );
		uint32_t unChallenge = 0;
		if ( !s_vecSent.empty() && s_vecSent[ 0 ].vecPayload.size() >= 4 )
			memcpy( &unChallenge, s_vecSent[ 0 ].vecPayload.data(), 4 );
		UDPPktHdr_t hdr = Hdr( k_EUDPPktTypeConnectRequest, 2, 1, 4 );
		Inject( hdr, U32Bytes( unChallenge ^ k_unUDPChallengeAnswerMask ) );
		m_hConn = m_Env.m_HostCallback.m_vecIncoming.empty() ? 0 : m_Env.m_HostCallback.m_vecIncoming.back();
		EXPECT_NE( Conn(), nullptr );
		// The fake client acknowledges the accept.
		Inject( Hdr( k_EUDPPktTypeDatagram, 0, 2 ) );
		s_vecSent.clear();
	}

	// A header from the fake client: its id, our connection's id once known, a one-packet message of
	// cbMsg bytes for reliable types.
	UDPPktHdr_t Hdr( EUDPPktType eType, uint32_t nSeq, uint32_t nAck, uint32_t cbMsg = 0 ) const
	{
		UDPPktHdr_t hdr = MakeUDPPktHdr( eType, uint16_t( cbMsg ) );
		hdr.m_nSrcConnectionID = k_unPeerID;
		hdr.m_nDstConnectionID = m_hConn;
		hdr.m_nSeqThis = nSeq;
		hdr.m_nSeqAck = nAck;
		hdr.m_cbMsg = cbMsg;
		if ( eType != k_EUDPPktTypeDatagram )
		{
			hdr.m_nPktsInMsg = 1;
			hdr.m_nMsgStartSeq = nSeq;
		}
		else
		{
			hdr.m_nPktsInMsg = cbMsg > 0 ? 1 : 0;
		}
		return hdr;
	}
	void Inject( const UDPPktHdr_t &hdr, const std::vector< uint8_t > &vecPayload = {} )
	{
		const std::vector< uint8_t > vec = Datagram( hdr, vecPayload );
		m_Host.UDPRecvPacket( m_Host.GetSocket(), m_adrPeer, vec.data(), uint32_t( vec.size() ), 0 );
	}
	// A one-packet data message of cub bytes of the value ub.
	void InjectData( uint32_t nSeq, uint32_t nAck, uint32_t cub = 1, uint8_t ub = 0 )
	{
		Inject( Hdr( k_EUDPPktTypeData, nSeq, nAck, cub ), std::vector< uint8_t >( cub, ub ) );
	}
	CUDPConnection *Conn() { return CUDPConnection::InternalGetUDPConnection( m_hConn ); }
	int Delivered() const { return int( m_Env.m_HostCallback.m_vecPayloads.size() ); }
	// Runs the timer queues and scheduled functions after moving the frame clock.
	void Advance( int64_t usec )
	{
		m_Env.Advance( usec );
		m_Env.PumpOnce();
	}

	CUDPConnectionTestEnv m_Env;
	CUDPHost &m_Host;
	const CIPAndPort m_adrPeer = Loopback( "127.0.0.1", 40000 );
	HConnection m_hConn = 0;
};
} // namespace

// One address: challenge, connect request and accept, in both socket modes of the client. The host's
// accept is its number 2; each side learns the other's id; the owners hear once.
TEST( UDPConnection, ConnectsToOneAddress )
{
	for ( uint32_t uNetFlags : { 0u, k_uNetFlagNoIOCP } )
	{
		SCOPED_TRACE( uNetFlags );
		CRelayedPair pair( uNetFlags );
		ASSERT_NE( pair.m_hHost, 0u );
		EXPECT_EQ( pair.m_Env.m_ClientCallback.m_vecEvents, std::vector< std::string >{ "connected " + std::to_string( pair.m_hClient ) } );
		EXPECT_EQ( pair.m_Env.m_HostCallback.Count( "incoming " + std::to_string( pair.m_hHost ) ), 1 );
		EXPECT_EQ( pair.m_Relay.CountSeen( CUDPRelay::k_ToHost, k_EUDPPktTypeChallengeRequest ), 1 );
		EXPECT_EQ( pair.m_Relay.CountSeen( CUDPRelay::k_ToHost, k_EUDPPktTypeConnectRequest ), 1 );
		ASSERT_EQ( pair.m_Relay.CountSeen( CUDPRelay::k_ToClient, k_EUDPPktTypeConnectAccept ), 1 );
		for ( const auto &vec : pair.m_Relay.Seen( CUDPRelay::k_ToClient ) )
		{
			if ( ReadUDPPktHdr( vec.data() ).m_EUDPPktType == k_EUDPPktTypeConnectAccept )
			{
				EXPECT_EQ( ReadUDPPktHdr( vec.data() ).m_nSeqThis, 2u );
			}
		}
		EXPECT_EQ( pair.Client()->GetTheirConnectionID(), pair.m_hHost );
		EXPECT_EQ( pair.HostConn()->GetTheirConnectionID(), pair.m_hClient );
		EXPECT_EQ( pair.Client()->GetConnectionState(), k_EConnectionStateConnected );
		EXPECT_EQ( pair.HostConn()->GetConnectionMode(), k_EConnectionModeHost );
		EXPECT_STREQ( pair.Client()->GetDisconnectDescription(), "" );
		EXPECT_NE( CUDPConnection::GetSharedSocket( false, uNetFlags == 0 ), -1 );
	}
}

// Messages at the packet boundaries and the largest one arrive equal and once; a full datagram arrives
// too. The largest message leaves as 18017 packets, the last of 896 bytes.
TEST( UDPConnection, MessagesAndDatagramsArriveWhole )
{
	CUDPConnectionTestEnv env;
	CUDPHost &host = env.AddHost();
	RecordSends( true );
	const HConnection hClient = env.Connect( { CUDPConnectionTestEnv::Port( host ) } );
	ASSERT_TRUE( env.PumpUntil( [ & ] { return env.m_ClientCallback.BHeard( "connected " + std::to_string( hClient ) ) && env.HostConn(); } ) );
	const HConnection hHost = env.m_HostCallback.m_vecIncoming.back();

	std::vector< std::vector< uint8_t > > vecSent;
	for ( uint32_t cub : { 1u, 1164u, 1165u, 20971520u } )
	{
		vecSent.push_back( PayloadPattern( cub, uint8_t( vecSent.size() ) ) );
		ASSERT_TRUE( CNet::BAsyncSend( EMsg( 0 ), hClient, vecSent.back().data(), cub ) );
	}
	const std::vector< uint8_t > vecDatagram = PayloadPattern( 1164, 7 );
	ASSERT_TRUE( CNet::BAsyncSendDatagram( hHost, vecDatagram.data(), uint32_t( vecDatagram.size() ) ) );
	ASSERT_TRUE( env.PumpUntil( [ & ] { return env.m_HostCallback.m_vecPayloads.size() >= 4 && !env.m_ClientCallback.m_vecPayloads.empty(); } ) );
	ASSERT_TRUE( env.Settle() );

	EXPECT_TRUE( env.m_HostCallback.m_vecPayloads == vecSent );
	ASSERT_EQ( env.m_ClientCallback.m_vecPayloads.size(), 1u );
	EXPECT_TRUE( env.m_ClientCallback.m_vecPayloads[ 0 ] == vecDatagram );

	std::vector< uint32_t > vecLargest;
	for ( const SentPkt_t &sent : s_vecSent )
	{
		if ( sent.hdr.m_EUDPPktType == k_EUDPPktTypeData && sent.hdr.m_cbMsg == 20971520u )
		{
			vecLargest.push_back( sent.hdr.m_cbPkt );
			EXPECT_EQ( sent.hdr.m_nPktsInMsg, 18017u );
		}
	}
	ASSERT_EQ( vecLargest.size(), 18017u );
	EXPECT_EQ( vecLargest.back(), 896u );
	EXPECT_EQ( vecLargest.front(), 1164u );
}

// A connect request sent again because its accept was lost makes no second connection: the first one
// acknowledges it, its accept comes again on its own timer, and the client connects.
TEST( UDPConnection, RepeatedConnectRequestMakesNoSecondConnection )
{
	bool bDropped = false;
	CRelayedPair pair( 0, false );
	pair.m_Relay.SetScript( CUDPRelay::k_ToClient, [ &bDropped ]( const std::vector< uint8_t > &vec, int ) {
		if ( ReadUDPPktHdr( vec.data() ).m_EUDPPktType == k_EUDPPktTypeConnectAccept && !bDropped )
		{
			bDropped = true;
			return CUDPRelay::k_Drop;
		}
		return CUDPRelay::k_Pass;
	} );
	ASSERT_TRUE( pair.m_Env.Settle() );
	ASSERT_EQ( pair.m_Env.m_HostCallback.m_vecIncoming.size(), 1u );
	EXPECT_FALSE( pair.m_Env.m_ClientCallback.BHeard( "connected " + std::to_string( pair.m_hClient ) ) );

	const int64_t cDuplicates = UDPStatValue( g_UDPStats.m_cDuplicates );
	pair.m_Env.Advance( CUDPConnection::k_usecResendDelay );
	pair.Connect();
	EXPECT_EQ( pair.m_Relay.CountSeen( CUDPRelay::k_ToHost, k_EUDPPktTypeConnectRequest ), 2 );
	EXPECT_EQ( pair.m_Relay.CountSeen( CUDPRelay::k_ToClient, k_EUDPPktTypeConnectAccept ), 2 );
	EXPECT_GE( UDPStatValue( g_UDPStats.m_cDuplicates ) - cDuplicates, 1 );
	EXPECT_EQ( pair.m_Env.m_HostCallback.m_vecIncoming.size(), 1u );
	EXPECT_EQ( pair.m_Env.m_HostCallback.m_cIncomingQuestions, 1 );
	EXPECT_EQ( CUDPConnection::GetUDPConnectionCount(), 2 );
	EXPECT_EQ( pair.m_Env.m_ClientCallback.Count( "connected " + std::to_string( pair.m_hClient ) ), 1 );
}

// A dropped packet is sent again 3 s later and arrives once.
TEST( UDPConnection, DroppedPacketComesAgain )
{
	CRelayedPair pair;
	int cDataSeen = 0;
	pair.m_Relay.SetScript( CUDPRelay::k_ToHost, [ & ]( const std::vector< uint8_t > &vec, int ) {
		if ( ReadUDPPktHdr( vec.data() ).m_EUDPPktType != k_EUDPPktTypeData )
			return CUDPRelay::k_Pass;
		return cDataSeen++ == 0 ? CUDPRelay::k_Drop : CUDPRelay::k_Pass;
	} );
	const uint8_t ub = 42;
	ASSERT_TRUE( CNet::BAsyncSend( EMsg( 0 ), pair.m_hClient, &ub, 1 ) );
	ASSERT_TRUE( pair.m_Env.Settle() );
	EXPECT_TRUE( pair.m_Env.m_HostCallback.m_vecPayloads.empty() );
	pair.m_Env.Advance( CUDPConnection::k_usecResendDelay - 1 );
	ASSERT_TRUE( pair.m_Env.Settle() );
	EXPECT_EQ( cDataSeen, 1 );
	pair.m_Env.Advance( 1 );
	ASSERT_TRUE( pair.m_Env.Settle() );
	EXPECT_EQ( cDataSeen, 2 );
	EXPECT_EQ( pair.m_Env.m_HostCallback.m_vecPayloads, std::vector< std::vector< uint8_t > >{ { 42 } } );
}

// With every copy lost, a packet goes out 8 times 3 s apart and the connection fails 3 s after the 8th:
// a connected one with OnDisconnect(37), a connecting one with OnConnectFailed(35, 0). The failure
// explains itself afterwards.
TEST( UDPConnection, ExhaustedRetriesFailTheConnection )
{
	for ( bool bConnected : { true, false } )
	{
		SCOPED_TRACE( bConnected );
		CRelayedPair pair( 0, bConnected );
		const uint8_t eLostType = bConnected ? k_EUDPPktTypeData : k_EUDPPktTypeChallengeRequest;
		pair.m_Relay.SetScript( CUDPRelay::k_ToHost, [ & ]( const std::vector< uint8_t > &vec, int ) {
			return ReadUDPPktHdr( vec.data() ).m_EUDPPktType == eLostType ? CUDPRelay::k_Drop : CUDPRelay::k_Pass;
		} );
		if ( bConnected )
		{
			const uint8_t ub = 1;
			ASSERT_TRUE( CNet::BAsyncSend( EMsg( 0 ), pair.m_hClient, &ub, 1 ) );
		}
		const std::string strFailure = bConnected ? pair.ClientEvent( "disconnect", 37 ) : "failed " + std::to_string( pair.m_hClient ) + " 35 0";
		EXPECT_STREQ( pair.Client()->GetDisconnectDescription(), "" );
		for ( int cSends = 1; cSends <= 8; ++cSends )
		{
			ASSERT_TRUE( pair.m_Env.Settle() );
			EXPECT_EQ( pair.m_Relay.CountSeen( CUDPRelay::k_ToHost, eLostType ), cSends );
			EXPECT_FALSE( pair.m_Env.m_ClientCallback.BHeard( strFailure ) );
			pair.m_Env.Advance( CUDPConnection::k_usecResendDelay );
		}
		ASSERT_TRUE( pair.m_Env.Settle() );
		EXPECT_EQ( pair.m_Relay.CountSeen( CUDPRelay::k_ToHost, eLostType ), 8 );
		EXPECT_EQ( pair.m_Env.m_ClientCallback.Count( strFailure ), 1 );
		ASSERT_NE( pair.Client(), nullptr );
		const std::string strText = pair.Client()->GetDisconnectDescription();
		EXPECT_EQ( strText.find( "CUDPConnection::OnFailedSend() failure info\n  pending unsent: 0, unacked sent: 1, our seq sent: " ), 0u ) << strText;
		EXPECT_NE( strText.find( "  message pending type " + std::to_string( eLostType ) + ", packets 1" ), std::string::npos ) << strText;
		EXPECT_EQ( pair.Client()->GetConnectionState(), k_EConnectionStateUnconnected );
	}
}

// A send queue more than 3603 packets behind ends the connection with a log line and the failure.
TEST( UDPConnection, SendQueueTooFarBehindFails )
{
	CRelayedPair pair;
	pair.m_Relay.SetScript( CUDPRelay::k_ToHost, []( const std::vector< uint8_t > &, int ) { return CUDPRelay::k_Drop; } );
	int32_t nConsole, nLog;
	CLogger::GetSpewGroupLevels( k_ESpewNetwork, &nConsole, &nLog );
	CLogger::SetSpewGroupLevels( k_ESpewNetwork, 5, 5 );
	const std::vector< uint8_t > vecBig( 20971520, 3 );
	ASSERT_TRUE( CNet::BAsyncSend( EMsg( 0 ), pair.m_hClient, vecBig.data(), uint32_t( vecBig.size() ) ) );
	EXPECT_EQ( pair.Client()->GetPktsPendingUnsent(), 18017u - 8u );
	CSpewCapture spew;
	const uint8_t ub = 1;
	CNet::BAsyncSend( EMsg( 0 ), pair.m_hClient, &ub, 1 );
	CLogger::SetSpewGroupLevels( k_ESpewNetwork, nConsole, nLog );
	EXPECT_EQ( spew.Count( "Connection is behind sending UDP packets (18009 pending), closing\n" ), 1 );
	EXPECT_EQ( pair.m_Env.m_ClientCallback.Count( pair.ClientEvent( "disconnect", 37 ) ), 1 );
	EXPECT_NE( std::string( pair.Client()->GetDisconnectDescription() ).find( "  too far behind sending packets\n" ), std::string::npos );
}

// An orderly disconnect: the peer hears 38, we hear 1 once the peer acknowledged the disconnect
// message. Only a connected connection may start one.
TEST( UDPConnection, GracefulShutdown )
{
	{
	CRelayedPair pair;
	ASSERT_TRUE( CNet::BGracefulShutdown( pair.m_hClient ) );
	EXPECT_EQ( pair.Client()->GetConnectionState(), k_EConnectionStateDisconnecting );
	EXPECT_FALSE( CNet::BGracefulShutdown( pair.m_hClient ) );
	ASSERT_TRUE( pair.m_Env.Settle() );
	EXPECT_EQ( pair.m_Env.m_HostCallback.Count( pair.HostEvent( "disconnect", 38 ) ), 1 );
	EXPECT_EQ( pair.m_Env.m_ClientCallback.Count( pair.ClientEvent( "disconnect", 1 ) ), 1 );
	EXPECT_EQ( pair.Client()->GetConnectionState(), k_EConnectionStateUnconnected );
	EXPECT_EQ( pair.HostConn()->GetConnectionState(), k_EConnectionStateUnconnected );
	}

	CRelayedPair connecting( 0, false );
	connecting.m_Relay.SetScript( CUDPRelay::k_ToHost, []( const std::vector< uint8_t > &, int ) { return CUDPRelay::k_Drop; } );
	EXPECT_FALSE( CNet::BGracefulShutdown( connecting.m_hClient ) );
	EXPECT_EQ( connecting.Client()->GetConnectionState(), k_EConnectionStateConnecting );
	EXPECT_EQ( connecting.Client()->GetPendingMsgCount(), 1 );
}

// Acknowledgements: the 4th unacknowledged in-order packet is acknowledged at once; fewer wait until
// 200 ms have passed since the last acknowledgement activity; a duplicate is acknowledged again at once,
// counted and not delivered; an outgoing data packet carries the acknowledgement.
TEST( UDPConnection, Acknowledgements )
{
	CInjectedPeer peer;
	peer.InjectData( 3, 2 );
	peer.InjectData( 4, 2 );
	peer.InjectData( 5, 2 );
	EXPECT_EQ( peer.Delivered(), 3 );
	EXPECT_TRUE( s_vecSent.empty() );
	peer.InjectData( 6, 2 );
	ASSERT_EQ( s_vecSent.size(), 1u );
	EXPECT_EQ( s_vecSent[ 0 ].hdr.m_EUDPPktType, k_EUDPPktTypeDatagram );
	EXPECT_EQ( s_vecSent[ 0 ].hdr.m_nSeqAck, 6u );
	EXPECT_EQ( s_vecSent[ 0 ].hdr.m_cbPkt, 0 );
	EXPECT_EQ( s_vecSent[ 0 ].hdr.m_nDstConnectionID, CInjectedPeer::k_unPeerID );

	// One more waits for the delayed acknowledgement.
	s_vecSent.clear();
	peer.InjectData( 7, 2 );
	peer.Advance( CUDPConnection::k_usecAckDelay );
	EXPECT_TRUE( s_vecSent.empty() );
	peer.Advance( CUDPConnection::k_usecAckDelay );
	ASSERT_EQ( s_vecSent.size(), 1u );
	EXPECT_EQ( s_vecSent[ 0 ].hdr.m_nSeqAck, 7u );

	// A duplicate.
	s_vecSent.clear();
	const int64_t cDuplicates = UDPStatValue( g_UDPStats.m_cDuplicates );
	peer.InjectData( 5, 2 );
	EXPECT_EQ( peer.Delivered(), 5 );
	EXPECT_EQ( UDPStatValue( g_UDPStats.m_cDuplicates ) - cDuplicates, 1 );
	ASSERT_EQ( s_vecSent.size(), 1u );
	EXPECT_EQ( s_vecSent[ 0 ].hdr.m_nSeqAck, 7u );

	// A data packet carries it: the delayed acknowledgement finds nothing left to do.
	s_vecSent.clear();
	peer.InjectData( 8, 2 );
	const uint8_t ub = 9;
	ASSERT_TRUE( CNet::BAsyncSend( EMsg( 0 ), peer.m_hConn, &ub, 1 ) );
	ASSERT_EQ( s_vecSent.size(), 1u );
	EXPECT_EQ( s_vecSent[ 0 ].hdr.m_nSeqAck, 8u );
	peer.Advance( 2 * CUDPConnection::k_usecAckDelay + 1 );
	EXPECT_EQ( CountSent( k_EUDPPktTypeDatagram ), 0 );
}

// Order: with r received, r+9 is kept and r+10 dropped; the gap's closing replays the whole chain in
// one pass, in order. A NACK for packets too far ahead goes out only when something came in order.
TEST( UDPConnection, OutOfOrderPacketsWaitForTheGap )
{
	CInjectedPeer peer;
	const uint32_t r = peer.Conn()->GetTheirSeqReceived();
	ASSERT_EQ( r, 2u );
	const int64_t cTooFar = UDPStatValue( g_UDPStats.m_cTooFarAhead );
	peer.InjectData( r + 10, 2, 1, uint8_t( r + 10 ) );
	EXPECT_EQ( UDPStatValue( g_UDPStats.m_cTooFarAhead ) - cTooFar, 1 );
	EXPECT_EQ( peer.Conn()->GetReceivedPktCount(), 0 );
	ASSERT_EQ( CountSent( k_EUDPPktTypeDatagram, k_nUDPPktFlagNack ), 1 );
	EXPECT_EQ( s_vecSent[ 0 ].hdr.m_nSeqAck, r );

	for ( uint32_t nSeq = r + 9; nSeq >= r + 2; --nSeq )
		peer.InjectData( nSeq, 2, 1, uint8_t( nSeq ) );
	peer.InjectData( r + 5, 2, 1, 0 ); // a kept number again
	EXPECT_EQ( peer.Conn()->GetReceivedPktCount(), 8 );
	EXPECT_EQ( peer.Delivered(), 0 );
	peer.InjectData( r + 1, 2, 1, uint8_t( r + 1 ) );
	EXPECT_EQ( peer.Conn()->GetReceivedPktCount(), 0 );
	EXPECT_EQ( peer.Conn()->GetTheirSeqReceived(), r + 9 );
	ASSERT_EQ( peer.Delivered(), 9 );
	for ( int i = 0; i < 9; ++i )
		EXPECT_EQ( peer.m_Env.m_HostCallback.m_vecPayloads[ size_t( i ) ], std::vector< uint8_t >{ uint8_t( r + 1 + uint32_t( i ) ) } );

	// Nothing in order yet: a client still waiting for its challenge reply sends no NACK.
	s_vecSent.clear();
	const HConnection hClient = peer.m_Env.Connect( { 40001 } );
	CUDPConnection *pClient = CUDPConnectionTestEnv::Conn( hClient );
	UDPPktHdr_t hdr = MakeUDPPktHdr( k_EUDPPktTypeChallengeReply, 8 );
	hdr.m_nDstConnectionID = hClient;
	hdr.m_nSeqThis = 10;
	const std::vector< uint8_t > vec = Datagram( hdr, std::vector< uint8_t >( 8 ) );
	pClient->UDPRecvPkt( pClient->GetSocket(), Loopback( "127.0.0.1", 40001 ), vec.data(), uint32_t( vec.size() ), 0 );
	EXPECT_EQ( CountSent( k_EUDPPktTypeDatagram, k_nUDPPktFlagNack ), 0 );
}

// A kept packet that the gap does not close in time brings a NACK; a NACK received resends the first
// message's unacknowledged packets at once, while a later message keeps its timing.
TEST( UDPConnection, Nacks )
{
	CInjectedPeer peer;
	peer.InjectData( 4, 2 );
	peer.Advance( CUDPConnection::k_usecNackCheckInterval - 1 );
	EXPECT_EQ( CountSent( k_EUDPPktTypeDatagram, k_nUDPPktFlagNack ), 0 );
	const int64_t cChecks = UDPStatValue( g_UDPStats.m_cNackChecks );
	peer.Advance( 1 );
	EXPECT_EQ( UDPStatValue( g_UDPStats.m_cNackChecks ) - cChecks, 1 );
	ASSERT_EQ( CountSent( k_EUDPPktTypeDatagram, k_nUDPPktFlagNack ), 1 );
	EXPECT_EQ( s_vecSent.back().hdr.m_nSeqAck, 2u );
	// Once NACKed, the same gap brings no second one.
	peer.Advance( CUDPConnection::k_usecNackCheckInterval );
	EXPECT_EQ( CountSent( k_EUDPPktTypeDatagram, k_nUDPPktFlagNack ), 1 );

	s_vecSent.clear();
	const std::vector< uint8_t > vecFirst( 3 * 1164, 1 );
	ASSERT_TRUE( CNet::BAsyncSend( EMsg( 0 ), peer.m_hConn, vecFirst.data(), uint32_t( vecFirst.size() ) ) );
	const uint8_t ub = 2;
	ASSERT_TRUE( CNet::BAsyncSend( EMsg( 0 ), peer.m_hConn, &ub, 1 ) );
	EXPECT_EQ( SentSeqs( k_EUDPPktTypeData ), ( std::vector< uint32_t >{ 3, 4, 5, 6 } ) );
	peer.Advance( 1000000 );
	s_vecSent.clear();
	const int64_t cResends = UDPStatValue( g_UDPStats.m_cResends );
	UDPPktHdr_t hdr = peer.Hdr( k_EUDPPktTypeDatagram, 0, 3 );
	hdr.m_nFlags = k_nUDPPktFlagNack;
	peer.Inject( hdr );
	EXPECT_EQ( SentSeqs( k_EUDPPktTypeData ), ( std::vector< uint32_t >{ 4, 5 } ) );
	EXPECT_EQ( UDPStatValue( g_UDPStats.m_cResends ) - cResends, 2 );

	// The later message's packet goes again on its own timer, 3 s after its first send.
	s_vecSent.clear();
	peer.Advance( CUDPConnection::k_usecResendDelay - 1000000 );
	EXPECT_EQ( SentSeqs( k_EUDPPktTypeData ), ( std::vector< uint32_t >{ 6 } ) );
}

// The window: a 20-packet message puts 8 on the wire; an acknowledgement advancing by k lets k more go;
// one advancing by the whole window renews all 8 slots, which go again together 3 s later.
TEST( UDPConnection, SendWindow )
{
	CInjectedPeer peer;
	const std::vector< uint8_t > vec( 20 * 1164, 5 );
	ASSERT_TRUE( CNet::BAsyncSend( EMsg( 0 ), peer.m_hConn, vec.data(), uint32_t( vec.size() ) ) );
	EXPECT_EQ( SentSeqs( k_EUDPPktTypeData ), ( std::vector< uint32_t >{ 3, 4, 5, 6, 7, 8, 9, 10 } ) );
	s_vecSent.clear();
	peer.Inject( peer.Hdr( k_EUDPPktTypeDatagram, 0, 5 ) );
	EXPECT_EQ( SentSeqs( k_EUDPPktTypeData ), ( std::vector< uint32_t >{ 11, 12, 13 } ) );
	s_vecSent.clear();
	peer.Advance( 1000000 );
	peer.Inject( peer.Hdr( k_EUDPPktTypeDatagram, 0, 13 ) );
	EXPECT_EQ( SentSeqs( k_EUDPPktTypeData ), ( std::vector< uint32_t >{ 14, 15, 16, 17, 18, 19, 20, 21 } ) );
	s_vecSent.clear();
	peer.Advance( CUDPConnection::k_usecResendDelay );
	EXPECT_EQ( SentSeqs( k_EUDPPktTypeData ), ( std::vector< uint32_t >{ 14, 15, 16, 17, 18, 19, 20, 21 } ) );
}

// Bad input at a connection: a multi-packet message whose first packet exceeds the message shuts the
// connection down gracefully; types 1 and 3 assert, count and use up their number; type 0 counts
// without an assertion; an acknowledgement of numbers never sent is counted and ignored; a challenge
// reply too short for its body is dropped.
TEST( UDPConnection, BadInput )
{
	struct Case
	{
		uint8_t eType;
		bool bAsserts;
	};
	const Case cases[] = { { k_EUDPPktTypeChallengeRequest, true }, { k_EUDPPktTypeConnectRequest, true }, { 0, false } };
	CInjectedPeer peer;
	uint32_t nSeq = 3;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( int( c.eType ) );
		const int64_t cInvalid = UDPStatValue( g_UDPStats.m_cInvalidPkts );
		CAssertCapture asserts;
		UDPPktHdr_t hdr = peer.Hdr( k_EUDPPktTypeData, nSeq, 2 );
		hdr.m_EUDPPktType = c.eType;
		// The host takes types 1 and 3 itself; the connection sees them from a shared socket.
		const std::vector< uint8_t > vec = Datagram( hdr );
		peer.Conn()->UDPRecvPkt( peer.m_Host.GetSocket(), peer.m_adrPeer, vec.data(), uint32_t( vec.size() ), 0 );
		EXPECT_EQ( UDPStatValue( g_UDPStats.m_cInvalidPkts ) - cInvalid, 1 );
		EXPECT_EQ( asserts.Count(), c.bAsserts ? 1 : 0 ) << asserts.All();
		EXPECT_EQ( peer.Conn()->GetTheirSeqReceived(), nSeq );
		++nSeq;
	}

	// An acknowledgement 100 ahead of what was sent.
	const int64_t cInvalid = UDPStatValue( g_UDPStats.m_cInvalidPkts );
	peer.Inject( peer.Hdr( k_EUDPPktTypeDatagram, 0, peer.Conn()->GetOurSeqSent() + 100 ) );
	EXPECT_EQ( UDPStatValue( g_UDPStats.m_cInvalidPkts ) - cInvalid, 1 );
	EXPECT_EQ( peer.Conn()->GetOurSeqAcked(), 2u );
	peer.InjectData( nSeq++, 2 );
	EXPECT_EQ( peer.Delivered(), 1 );

	// The first packet of a 2-packet message of 10 bytes carries 20.
	s_vecSent.clear();
	CAssertCapture asserts;
	UDPPktHdr_t hdr = peer.Hdr( k_EUDPPktTypeData, nSeq, 2, 20 );
	hdr.m_nPktsInMsg = 2;
	hdr.m_cbMsg = 10;
	peer.Inject( hdr, std::vector< uint8_t >( 20 ) );
	EXPECT_EQ( asserts.CountOf( "Initial packet in multi-packet UDP message is too large" ), 1 );
	EXPECT_EQ( peer.Conn()->GetConnectionState(), k_EConnectionStateDisconnecting );
	EXPECT_EQ( CountSent( k_EUDPPktTypeDisconnect ), 1 );
	EXPECT_EQ( peer.Delivered(), 1 );

	// A challenge reply without its whole body is dropped unread: no connect request follows.
	s_vecSent.clear();
	const HConnection hClient = peer.m_Env.Connect( { 40001 } );
	CUDPConnection *pClient = CUDPConnectionTestEnv::Conn( hClient );
	ASSERT_EQ( CountSent( k_EUDPPktTypeChallengeRequest ), 1 );
	UDPPktHdr_t hdrReply = MakeUDPPktHdr( k_EUDPPktTypeChallengeReply, 4 );
	hdrReply.m_nDstConnectionID = hClient;
	hdrReply.m_nSeqThis = 1;
	hdrReply.m_nSeqAck = 1;
	const std::vector< uint8_t > vecReply = Datagram( hdrReply, U32Bytes( 7 ) );
	asserts.Clear();
	pClient->UDPRecvPkt( pClient->GetSocket(), Loopback( "127.0.0.1", 40001 ), vecReply.data(), uint32_t( vecReply.size() ), 0 );
	EXPECT_EQ( asserts.CountOf( "CMsgBase_t : packet too small (EMsg " ), 1 ) << asserts.All();
	EXPECT_EQ( CountSent( k_EUDPPktTypeConnectRequest ), 0 );
	EXPECT_EQ( pClient->GetPendingMsgCount(), 0 );
	EXPECT_EQ( pClient->GetConnectionState(), k_EConnectionStateConnecting );
}

// Sends: a reliable message of 0 bytes is refused (the receiver would count it invalid); an empty
// datagram is a pure acknowledgement. A datagram that arrives while disconnecting is not delivered, but
// its acknowledgement counts: here it completes the disconnect.
TEST( UDPConnection, EmptySendsAndDatagramsWhileDisconnecting )
{
	CInjectedPeer peer;
	EXPECT_FALSE( peer.Conn()->BInternalAsyncSend( "", 0, false, false ) );
	EXPECT_EQ( peer.Conn()->GetPendingMsgCount(), 0 );
	EXPECT_TRUE( s_vecSent.empty() );
	EXPECT_TRUE( peer.Conn()->BInternalAsyncSend( nullptr, 0, true, false ) );
	ASSERT_EQ( s_vecSent.size(), 1u );
	EXPECT_EQ( s_vecSent[ 0 ].hdr.m_EUDPPktType, k_EUDPPktTypeDatagram );
	EXPECT_EQ( s_vecSent[ 0 ].hdr.m_nPktsInMsg, 0u );

	ASSERT_TRUE( peer.Conn()->BGracefulShutdown() );
	const uint32_t nDisconnectSeq = peer.Conn()->GetOurSeqSent();
	UDPPktHdr_t hdr = peer.Hdr( k_EUDPPktTypeDatagram, 0, nDisconnectSeq, 5 );
	peer.Inject( hdr, std::vector< uint8_t >( 5, 1 ) );
	EXPECT_EQ( peer.Delivered(), 0 );
	EXPECT_EQ( peer.m_Env.m_HostCallback.Count( "disconnect " + std::to_string( peer.m_hConn ) + " 1" ), 1 );
}

// The host's restart tells its connections of a disconnect (result 1); closing it with bDestroy
// deletes them with the socket.
TEST( UDPConnection, HostRestartAndCloseReachItsConnections )
{
	{
		CInjectedPeer peer;
		ASSERT_TRUE( peer.m_Host.Restart() );
		const std::string strDisconnect = "disconnect " + std::to_string( peer.m_hConn ) + " 1";
		ASSERT_TRUE( peer.m_Env.PumpUntil( [ & ] { return peer.m_Env.m_HostCallback.BHeard( strDisconnect ); } ) );
		EXPECT_EQ( peer.Conn()->GetConnectionState(), k_EConnectionStateUnconnected );
		EXPECT_NE( peer.m_Host.GetSocket(), -1 );
	}
	CInjectedPeer peer;
	peer.m_Host.CloseConnectionsAndSocket( true );
	EXPECT_EQ( peer.Conn(), nullptr );
	EXPECT_EQ( peer.m_Host.GetSocket(), -1 );
	EXPECT_EQ( CUDPConnection::GetUDPConnectionCount(), 0 );
}

// A host bound to port 0 gets another port at each restart; the connections made on the ports it left
// are still its own: closing it with bDestroy deletes them too.
TEST( UDPConnection, HostCloseReachesTheConnectionsOfPortsARestartLeft )
{
	for ( const int cRestarts : { 1, 2 } )
	{
		SCOPED_TRACE( cRestarts );
		CInjectedPeer peer;
		const HConnection hConn = peer.m_hConn;
		ASSERT_NE( peer.Conn(), nullptr );
		for ( int i = 0; i < cRestarts; ++i )
			ASSERT_TRUE( peer.m_Host.Restart() );
		const std::string strDisconnect = "disconnect " + std::to_string( hConn ) + " 1";
		ASSERT_TRUE( peer.m_Env.PumpUntil( [ & ] { return peer.m_Env.m_HostCallback.BHeard( strDisconnect ); } ) );
		ASSERT_NE( CUDPConnectionTestEnv::Conn( hConn ), nullptr ) << "a disconnect leaves the connection to its owner";
		peer.m_Host.CloseConnectionsAndSocket( true );
		EXPECT_EQ( CUDPConnectionTestEnv::Conn( hConn ), nullptr );
		EXPECT_EQ( CUDPConnection::GetUDPConnectionCount(), 0 );
	}
}

// The router hands a datagram to the connection its destination names and counts the rest, except
// disconnects and acknowledgements.
TEST( UDPConnection, RouterCountsUnknownConnections )
{
	CUDPConnectionTestEnv env;
	CUDPConnectionRouter router;
	struct Case
	{
		uint8_t eType;
		uint32_t cbMsg;
		int cCounted;
	};
	const Case cases[] = { { k_EUDPPktTypeData, 1, 1 }, { k_EUDPPktTypeDisconnect, 0, 0 }, { k_EUDPPktTypeDatagram, 0, 0 }, { k_EUDPPktTypeDatagram, 1, 1 } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( int( c.eType ) );
		UDPPktHdr_t hdr = MakeUDPPktHdr( EUDPPktType( c.eType ), uint16_t( c.cbMsg ) );
		hdr.m_nDstConnectionID = 0x12345672;
		hdr.m_cbMsg = c.cbMsg;
		hdr.m_nPktsInMsg = c.cbMsg ? 1 : 0;
		const std::vector< uint8_t > vec = Datagram( hdr, std::vector< uint8_t >( c.cbMsg ) );
		const int64_t cUnknown = UDPStatValue( g_UDPStats.m_cUnknownConnectionPkts );
		router.UDPRecvPkt( -1, Loopback( "127.0.0.1", 5 ), vec.data(), uint32_t( vec.size() ), 0 );
		EXPECT_EQ( UDPStatValue( g_UDPStats.m_cUnknownConnectionPkts ) - cUnknown, c.cCounted );
	}
}

// The layer starts once however often GlobalInit runs; a host's end deletes its connections; shutdown
// deletes every connection, closes the shared sockets and leaves the frame functions and the transport
// record unregistered.
TEST( UDPConnection, GlobalInitAndShutdown )
{
	auto CountOurs = []( const CFrameFunctionMgr &manager ) {
		int c = 0;
		for ( CBaseFrameFunction *pFunction : manager.GetFrameFunctions( k_EFrameTypeRunUntilCompleted ) )
			c += pFunction && ( std::string( pFunction->GetName() ).rfind( "CUDP", 0 ) == 0 ) ? 1 : 0;
		return c;
	};
	CRelayedPair pair;
	CUDPConnection::GlobalInit( 0, &pair.m_Env.m_Manager );
	EXPECT_EQ( CountOurs( pair.m_Env.m_Manager ), 4 );
	EXPECT_EQ( CUDPConnection::GetFrameFunctionCount(), 4 );
	const HConnection hPolled = pair.m_Env.Connect( { pair.m_Relay.ClientSidePort() }, k_uNetFlagNoIOCP );
	ASSERT_NE( hPolled, 0u );
	const int hShared = CUDPConnection::GetSharedSocket( false, true );
	const int hSharedPolled = CUDPConnection::GetSharedSocket( false, false );
	ASSERT_NE( hShared, -1 );
	ASSERT_NE( hSharedPolled, -1 );
	EXPECT_EQ( CUDPConnection::GetUDPConnectionCount(), 3 );
	// A host takes the connections it accepted with it.
	pair.m_Env.m_vecHosts.clear();
	EXPECT_EQ( CUDPConnection::GetUDPConnectionCount(), 2 );
	EXPECT_EQ( pair.HostConn(), nullptr );

	CNet::Shutdown();
	EXPECT_FALSE( CUDPConnection::BIsInitialized() );
	EXPECT_EQ( CUDPConnection::GetUDPConnectionCount(), 0 );
	EXPECT_EQ( CUDPConnection::GetSharedSocket( false, true ), -1 );
	EXPECT_EQ( CUDPConnection::GetSharedSocket( false, false ), -1 );
	EXPECT_EQ( fcntl( hSharedPolled, F_GETFD ), -1 );
	EXPECT_EQ( CountOurs( pair.m_Env.m_Manager ), 0 );
	EXPECT_EQ( CNet::GetTransport( k_EConnectionTypeUDP ), nullptr );
	EXPECT_FALSE( CUDPSocket::BIsLayerInitialized() );
}
