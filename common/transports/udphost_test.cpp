/*
 * Drives a listening UDP host with hand-built packets and checks its replies, its counters and
 * what its owner is asked. Packets either go straight into UDPRecvPacket, which gives results at
 * once, or come from a CUDPPeer over loopback, where the test pumps until a counter or the
 * callback shows that the packet was handled. CHostTestEnv supplies the clock, the completion
 * port, the UDP layer and the refusing owner callback, and must outlive the hosts made through it.
 * Replies caught by the send hook collect in the global g_vecHostSends, which has to be cleared
 * before each exchange that is counted. The statistics are global too, so tests compare them with
 * a value read beforehand.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "common/net/testsupport/frameclock.h"
#include "common/net/testsupport/testtransport.h"
#include "common/runtime/testsupport/completionrecorder.h"
#include "common/transports/testsupport/udptestsupport.h"
#include "common/transports/udphost.h"
#include "common/transports/udpstats.h"
#include "stat.h"
#include "zuza0/testsupport/spewcapture.h"

using namespace udptest;

namespace
{
// Replies the host sent while the capture was installed.
struct CapturedSend_t
{
	int hSocket;
	std::vector< uint8_t > vecData;
};
// Global because CaptureSend is a plain function and has no argument that could carry a test's own
// list.
std::vector< CapturedSend_t > g_vecHostSends;

// Stands in for the real send: it copies the bytes, since the buffer belongs to the sender, and
// returns the full length so the send counts as complete.
long CaptureSend( int hSocket, const void *pubPkt, size_t cubPkt, int, const void *, uint32_t )
{
	const uint8_t *pub = static_cast< const uint8_t * >( pubPkt );
	g_vecHostSends.push_back( { hSocket, std::vector< uint8_t >( pub, pub + cubPkt ) } );
	return long( cubPkt );
}

// The owner's callback: records each incoming-connection question and refuses.
class CRecordingHostCallback : public CNullConnectionCallback
{
public:
	// Refusing makes the host return before it creates a connection, so the tests can look at the
	// question alone.
	bool BOnIncomingConnection( const CIPAndPort &adrRemote, const CIPAndPort &adrBound ) override
	{
		m_vecIncoming.push_back( { adrRemote, adrBound } );
		return false;
	}
	// Each entry holds the sender's address first and the host's bound address second.
	std::vector< std::pair< CIPAndPort, CIPAndPort > > m_vecIncoming;
};

// The completion-port manager, the UDP layer, the frame clock at 100 s and the send capture, for one
// test; hosts made through it are initialised on 127.0.0.1 at a port the system picks.
class CHostTestEnv
{
public:
	CHostTestEnv() { g_vecHostSends.clear(); }
	CHostTestEnv( const CHostTestEnv & ) = delete;
	CHostTestEnv &operator=( const CHostTestEnv & ) = delete;

	// The host keeps a pointer to m_Callback, so it must be gone before the environment is. EXPECT
	// is used because gtest's ASSERT macros cannot be used in a function that returns a value.
	std::unique_ptr< CUDPHost > MakeHost()
	{
		auto pHost = std::make_unique< CUDPHost >();
		EXPECT_TRUE( pHost->BInit( &m_Callback, Loopback( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort, nullptr, nullptr ) );
		return pHost;
	}
	void CaptureSends() { CUDPSocket::SetSendFuncForTesting( CaptureSend ); }
	void AdvanceClock( int64_t usec ) { m_Clock.Advance( usec ); }

	// Members are built in this order and destroyed in reverse, so the clock and the port are
	// there for the whole life of the UDP layer. Starting at 100 s puts a new host's last error
	// time of 0 well outside the 5 s window.
	CScopedFrameClock m_Clock{ 100000000 };
	CStartedCompletionPort m_Port{ 2 };
	CUDPLayerScope m_Layer;
	CRecordingHostCallback m_Callback;
};

std::vector< uint8_t > ChallengeRequest( uint32_t unSrcID, uint32_t unSeq, uint8_t nFlags )
{
	UDPPktHdr_t hdr = MakeUDPPktHdr( k_EUDPPktTypeChallengeRequest, 0 );
	hdr.m_nFlags = nFlags;
	hdr.m_nSrcConnectionID = unSrcID;
	hdr.m_nSeqThis = unSeq;
	return Datagram( hdr );
}

// Builds a message of one packet, sequence 2, whose 4 payload bytes are the answer. The source id
// is fixed, so two requests from one address look like the same client.
std::vector< uint8_t > ConnectRequest( uint32_t unAnswer )
{
	UDPPktHdr_t hdr = MakeUDPPktHdr( k_EUDPPktTypeConnectRequest, 4 );
	hdr.m_nSrcConnectionID = 0x66;
	hdr.m_nSeqThis = 2;
	hdr.m_nPktsInMsg = 1;
	hdr.m_nMsgStartSeq = 2;
	hdr.m_cbMsg = 4;
	return Datagram( hdr, U32Bytes( unAnswer ) );
}

// Bypasses the socket's receive path: the host has finished with the packet when this returns, so
// results can be checked without pumping.
void Deliver( CUDPHost &host, const CIPAndPort &adrFrom, const std::vector< uint8_t > &vecPkt )
{
	host.UDPRecvPacket( host.GetSocket(), adrFrom, vecPkt.data(), uint32_t( vecPkt.size() ), 0 );
}

// There is no bounds check: the caller must know that iOffset + 4 bytes are present.
uint32_t ReadU32( const std::vector< uint8_t > &vec, size_t iOffset )
{
	uint32_t un;
	memcpy( &un, vec.data() + iOffset, 4 );
	return un;
}

// The challenge of a reply the host sent to a captured request from adrFrom.
uint32_t RequestChallenge( CUDPHost &host, const CIPAndPort &adrFrom )
{
	// Needs CaptureSends to be in effect, and throws away earlier captures so that index 0 is this
	// reply. Being a real challenge request, it can also make the host change its secret.
	g_vecHostSends.clear();
	Deliver( host, adrFrom, ChallengeRequest( 1, 1, 0 ) );
	EXPECT_EQ( g_vecHostSends.size(), 1u );
	// EXPECT does not stop the function, so the empty case returns 0 instead of indexing an empty
	// list.
	return g_vecHostSends.empty() ? 0 : ReadU32( g_vecHostSends[ 0 ].vecData, k_cubUDPPktHdr );
}
} // namespace

// A challenge request from a peer gets the 44-byte reply: addressed to the request's connection id,
// sequence 1, acknowledging the request's sequence, with the challenge for the peer's address and
// no added ping.
TEST( UDPHost, ChallengeRequestGetsAReply )
{
	CHostTestEnv env;
	auto pHost = env.MakeHost();
	const int64_t cReplies = UDPStatValue( g_UDPStats.m_cChallengeReplies );
	CUDPPeer peer;
	ASSERT_TRUE( peer.BStart( "127.0.0.1", pHost->GetBoundAddress().GetPort(), 1, { ChallengeRequest( 0x1234, 7, 0 ) } ) );
	// The host raises this counter after handing the reply to BSend, so once it moves the send has
	// been made.
	ASSERT_TRUE( BPumpUntil( [ & ] { return UDPStatValue( g_UDPStats.m_cChallengeReplies ) == cReplies + 1; } ) );

	const std::vector< PeerDatagram_t > vecReceived = peer.WaitForReceived();
	ASSERT_EQ( vecReceived.size(), 1u ) << peer.Output();
	EXPECT_EQ( vecReceived[ 0 ].usPort, pHost->GetBoundAddress().GetPort() );
	const std::vector< uint8_t > &vecReply = vecReceived[ 0 ].vecData;
	ASSERT_EQ( vecReply.size(), 44u );
	ASSERT_TRUE( BIsValidUDPPacket( vecReply.data(), uint32_t( vecReply.size() ) ) );
	const UDPPktHdr_t hdr = ReadUDPPktHdr( vecReply.data() );
	EXPECT_EQ( hdr.m_EUDPPktType, k_EUDPPktTypeChallengeReply );
	// m_cbPkt counts the payload without the header: 44 - 36 = 8.
	EXPECT_EQ( hdr.m_cbPkt, 8 );
	EXPECT_EQ( hdr.m_nFlags, 0 );
	EXPECT_EQ( hdr.m_nSrcConnectionID, 0u );
	EXPECT_EQ( hdr.m_nDstConnectionID, 0x1234u );
	EXPECT_EQ( hdr.m_nSeqThis, 1u );
	EXPECT_EQ( hdr.m_nSeqAck, 7u );
	EXPECT_EQ( hdr.m_nPktsInMsg, 0u );
	EXPECT_EQ( hdr.m_nMsgStartSeq, 0u );
	EXPECT_EQ( hdr.m_cbMsg, 0u );
	// The address is given with port 0 although the peer sent from another port: the challenge
	// depends on the IP address only.
	EXPECT_EQ( ReadU32( vecReply, 36 ), pHost->GetChallengeSecret().GetChallenge( Loopback( "127.0.0.1", 0 ) ) );
	EXPECT_EQ( ReadU32( vecReply, 40 ), 0u );
}

// Under load, challenge requests are turned away by priority; a refused request gets no answer.
TEST( UDPHost, LoadBandsRefuseChallengeRequests )
{
	CHostTestEnv env;
	env.CaptureSends();
	struct Case
	{
		int64_t usecLoad;
		uint8_t nFlags;
		std::vector< bool > vecAnswered;
	};
	// At 600000 the medium requests meet counter values 0, 1, 2, 3, and only odd ones pass, hence
	// refused, answered, refused, answered. 1000000 is exactly the upper limit and already refuses
	// everything but high priority; 499999 is one below the lower limit and refuses nothing.
	const Case cases[] = {
		{ 600000, 0, { false, true, false, true } },
		{ 600000, k_nUDPPktFlagQOSLow, { false, false, false } },
		{ 600000, k_nUDPPktFlagQOSHigh, { true, true, true } },
		{ 1000000, 0, { false, false } },
		{ 1000000, k_nUDPPktFlagQOSHigh, { true } },
		{ 499999, 0, { true, true } },
		{ 499999, k_nUDPPktFlagQOSLow, { true } },
		{ 0, 0, { true } },
	};
	const CIPAndPort adrPeer = Loopback( "127.0.0.1", 3000 );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::to_string( c.usecLoad ) + " flags " + std::to_string( c.nFlags ) );
		// A new host for each case starts the alternation counter at 0, so the pattern does not
		// depend on the cases before.
		auto pHost = env.MakeHost();
		CUDPSocket::SetLoadSignalForTesting( c.usecLoad );
		for ( size_t i = 0; i < c.vecAnswered.size(); ++i )
		{
			SCOPED_TRACE( i );
			g_vecHostSends.clear();
			const int64_t cRefused = UDPStatValue( g_UDPStats.m_cChallengesRefusedForLoad );
			Deliver( *pHost, adrPeer, ChallengeRequest( 9, 1, c.nFlags ) );
			// Each request must show up in exactly one place: as one captured reply, or as one
			// more refusal in the counter.
			EXPECT_EQ( g_vecHostSends.size(), c.vecAnswered[ i ] ? 1u : 0u );
			EXPECT_EQ( UDPStatValue( g_UDPStats.m_cChallengesRefusedForLoad ) - cRefused, c.vecAnswered[ i ] ? 0 : 1 );
			if ( !g_vecHostSends.empty() )
			{
				EXPECT_EQ( g_vecHostSends[ 0 ].hSocket, pHost->GetSocket() );
				EXPECT_EQ( g_vecHostSends[ 0 ].vecData.size(), 44u );
			}
		}
	}
}

// Connect requests: too short ones are invalid; a correct answer reaches the owner's question with
// the sender and the bound address; the same answer from another address is wrong.
TEST( UDPHost, ConnectRequestsFromPeers )
{
	CHostTestEnv env;
	auto pHost = env.MakeHost();
	const uint16_t usHostPort = pHost->GetBoundAddress().GetPort();

	{
		// Cutting one byte off the 40 leaves 39. The header's payload size is set to 3 to match,
		// so the header agrees with the length and only the connect request's minimum size is
		// violated.
		std::vector< uint8_t > vecShort = ConnectRequest( 0 );
		vecShort.pop_back();
		UDPPktHdr_t hdr = ReadUDPPktHdr( vecShort.data() );
		hdr.m_cbPkt = 3;
		memcpy( vecShort.data(), &hdr, sizeof( hdr ) );
		ASSERT_EQ( vecShort.size(), 39u );
		const int64_t cInvalid = UDPStatValue( g_UDPStats.m_cInvalidPkts );
		const int64_t cWrong = UDPStatValue( g_UDPStats.m_cConnectWrongAnswers );
		Deliver( *pHost, Loopback( "127.0.0.1", 3000 ), vecShort );
		EXPECT_EQ( UDPStatValue( g_UDPStats.m_cInvalidPkts ) - cInvalid, 1 );
		// The size check comes before the answer check, so a short request must not count as a
		// wrong answer as well.
		EXPECT_EQ( UDPStatValue( g_UDPStats.m_cConnectWrongAnswers ), cWrong );
		EXPECT_TRUE( env.m_Callback.m_vecIncoming.empty() );
	}

	env.CaptureSends();
	// The answer is the challenge XORed with a fixed mask. It is fetched for port 1 yet used below
	// by a peer on another port, which works because the port plays no part in the challenge.
	const uint32_t unAnswer = RequestChallenge( *pHost, Loopback( "127.0.0.1", 1 ) ) ^ k_unUDPChallengeAnswerMask;
	// The capture was needed only to read the challenge; the peers below use the real socket.
	CUDPSocket::SetSendFuncForTesting( nullptr );

	CUDPPeer peerRight;
	ASSERT_TRUE( peerRight.BStart( "127.0.0.1", usHostPort, 0, { ConnectRequest( unAnswer ) } ) );
	ASSERT_TRUE( BPumpUntil( [ & ] { return env.m_Callback.m_vecIncoming.size() == 1; } ) );
	EXPECT_TRUE( env.m_Callback.m_vecIncoming[ 0 ].first.CompareAdr( Loopback( "127.0.0.1", peerRight.Port() ), false ) );
	EXPECT_TRUE( env.m_Callback.m_vecIncoming[ 0 ].second.CompareAdr( pHost->GetBoundAddress(), false ) );

	const int64_t cWrong = UDPStatValue( g_UDPStats.m_cConnectWrongAnswers );
	CUDPPeer peerOther;
	// Same answer and same host, but another IP address, so the challenge computed for this sender
	// differs.
	ASSERT_TRUE( peerOther.BStart( "127.0.0.2", usHostPort, 0, { ConnectRequest( unAnswer ) } ) );
	// Waiting for the counter proves the packet was handled; without it, the unchanged number of
	// questions below could just mean that it had not arrived yet.
	ASSERT_TRUE( BPumpUntil( [ & ] { return UDPStatValue( g_UDPStats.m_cConnectWrongAnswers ) == cWrong + 1; } ) );
	EXPECT_EQ( env.m_Callback.m_vecIncoming.size(), 1u );
}

// An answer computed from the previous secret still passes after one change of the secret (a change
// happens on a challenge request more than 10 s after the last) and fails after two.
TEST( UDPHost, AnswersOutliveOneSecretChange )
{
	CHostTestEnv env;
	env.CaptureSends();
	auto pHost = env.MakeHost();
	const CIPAndPort adrPeer = Loopback( "127.0.0.1", 3000 );
	// Computed once from the first secret and reused in every step.
	const uint32_t unAnswer = RequestChallenge( *pHost, adrPeer ) ^ k_unUDPChallengeAnswerMask;

	struct Step
	{
		int64_t usecAdvance;
		bool bPasses;
	};
	// Step one stays on the same secret. 10000001 µs is just over 10 s, so step two changes it
	// once and the answer matches the previous secret; step three changes it again and the answer
	// matches neither.
	const Step steps[] = { { 0, true }, { 10000001, true }, { 10000001, false } };
	size_t cExpectedIncoming = 0;
	for ( const Step &step : steps )
	{
		SCOPED_TRACE( step.usecAdvance );
		env.AdvanceClock( step.usecAdvance );
		// Advancing the clock alone changes nothing: the secret is replaced only while a challenge
		// request is handled. The returned challenge is not needed.
		RequestChallenge( *pHost, adrPeer );
		const int64_t cWrong = UDPStatValue( g_UDPStats.m_cConnectWrongAnswers );
		// Since the owner refused before, no connection exists for this source id, and the
		// identical request is put to the owner again instead of being taken for a resend.
		Deliver( *pHost, adrPeer, ConnectRequest( unAnswer ) );
		cExpectedIncoming += step.bPasses ? 1 : 0;
		EXPECT_EQ( env.m_Callback.m_vecIncoming.size(), cExpectedIncoming );
		EXPECT_EQ( UDPStatValue( g_UDPStats.m_cConnectWrongAnswers ) - cWrong, step.bPasses ? 0 : 1 );
	}
}

// Packets other than challenge and connect requests go to the UDP connection their destination id
// names; those that find none are counted, except disconnects and acknowledgements, and datagrams
// addressed to id 0 are ignored.
TEST( UDPHost, DispatchByDestination )
{
	CHostTestEnv env;
	env.CaptureSends();
	auto pHost = env.MakeHost();

	// Needs both bases: the transport returns it as a connection, and the host then casts it to
	// IUDPSocketCallback.
	class CRoutedConnection : public CTestNetConnection, public IUDPSocketCallback
	{
	public:
		using CTestNetConnection::CTestNetConnection;
		void UDPRecvPkt( int hSocket, const CIPAndPort &, const uint8_t *, uint32_t cubPkt, uint64_t ulUserValue ) override
		{
			m_vecReceived.push_back( { hSocket, cubPkt, ulUserValue } );
		}
		void OnFatalSocketError( int, int ) override {}
		struct Received_t
		{
			int hSocket;
			uint32_t cubPkt;
			uint64_t ulUserValue;
		};
		std::vector< Received_t > m_vecReceived;
	};
	CTestNetTransport transport( k_EConnectionTypeUDP );
	const HConnection hRouted = CNet::GetNextConnectionHandle( k_EConnectionTypeUDP );
	auto *pRouted = new CRoutedConnection( transport, hRouted, k_EConnectionModeHost, &env.m_Callback, 0, nullptr );
	// The map's key is the handle, which is also the destination id the packets carry.
	transport.m_mapConnections[ hRouted ] = pRouted;
	// This handle has the right type but is in no table, so the lookup itself fails; the TCP
	// handle below is already turned away by its type.
	const HConnection hUnknown = CNet::GetNextConnectionHandle( k_EConnectionTypeUDP );
	const HConnection hTCPType = CNet::GetNextConnectionHandle( k_EConnectionTypeTCP );

	// Takes the type as a plain number so that type 0 can be built too. With no payload, m_cbMsg
	// is 0, which is what makes a type 7 packet an acknowledgement.
	const auto Packet = []( uint8_t eType, uint32_t unDst, uint16_t cbPayload ) {
		UDPPktHdr_t hdr = MakeUDPPktHdr( EUDPPktType( eType ), cbPayload );
		hdr.m_nDstConnectionID = unDst;
		hdr.m_cbMsg = cbPayload;
		hdr.m_nPktsInMsg = cbPayload ? 1 : 0;
		return Datagram( hdr, std::vector< uint8_t >( cbPayload, 0x5A ) );
	};
	struct Case
	{
		const char *pszName;
		std::vector< uint8_t > vecPkt;
		bool bRouted;
		bool bCountedUnknown;
	};
	// The last three rows show the counting rule: type 7 with 4 bytes to an unknown id counts,
	// while the same type with 0 bytes and a disconnect (type 5) do not. Id 0 with 4 bytes would
	// count as well, had the host not dropped it before the lookup.
	const Case cases[] = {
		{ "datagram to id 0", Packet( 7, 0, 4 ), false, false },
		{ "datagram to a connection", Packet( 7, hRouted, 4 ), true, false },
		{ "data to a connection", Packet( 6, hRouted, 10 ), true, false },
		{ "disconnect to a connection", Packet( 5, hRouted, 0 ), true, false },
		{ "data to an unknown id", Packet( 6, hUnknown, 10 ), false, true },
		{ "data to a TCP handle", Packet( 6, hTCPType, 10 ), false, true },
		{ "type 0 to an unknown id", Packet( 0, hUnknown, 0 ), false, true },
		{ "connect accept to an unknown id", Packet( 4, hUnknown, 0 ), false, true },
		{ "datagram to an unknown id", Packet( 7, hUnknown, 4 ), false, true },
		{ "acknowledgement to an unknown id", Packet( 7, hUnknown, 0 ), false, false },
		{ "disconnect to an unknown id", Packet( 5, hUnknown, 0 ), false, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		pRouted->m_vecReceived.clear();
		const int64_t cUnknown = UDPStatValue( g_UDPStats.m_cUnknownConnectionPkts );
		// 77 is passed in so that the check for 0 below can tell the host's own value from a
		// forwarded one.
		pHost->UDPRecvPacket( pHost->GetSocket(), Loopback( "127.0.0.1", 3000 ), c.vecPkt.data(), uint32_t( c.vecPkt.size() ), 77 );
		// ASSERT, because the checks below index the first entry.
		ASSERT_EQ( pRouted->m_vecReceived.size(), c.bRouted ? 1u : 0u );
		if ( c.bRouted )
		{
			EXPECT_EQ( pRouted->m_vecReceived[ 0 ].hSocket, pHost->GetSocket() );
			EXPECT_EQ( pRouted->m_vecReceived[ 0 ].cubPkt, uint32_t( c.vecPkt.size() ) );
			EXPECT_EQ( pRouted->m_vecReceived[ 0 ].ulUserValue, 0u );
		}
		EXPECT_EQ( UDPStatValue( g_UDPStats.m_cUnknownConnectionPkts ) - cUnknown, c.bCountedUnknown ? 1 : 0 );
	}
	// Neither routing nor failing to route makes the host send anything back.
	EXPECT_TRUE( g_vecHostSends.empty() );
}

// A fatal socket error restarts the host on its settings; a second one less than 5 s later stops it.
TEST( UDPHost, FatalErrorsRestartThenStop )
{
	CHostTestEnv env;
	struct Case
	{
		int64_t usecBetween;
		bool bStopped;
	};
	// One gap on each side of the 5 s window.
	const Case cases[] = { { 4000000, true }, { 6000000, false } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.usecBetween );
		env.AdvanceClock( 60000000 );
		auto pHost = env.MakeHost();
		CSpewCapture spew;
		// Collects the owner handle after the start and after each error, so entry 0 is the first
		// start and entries 1 and 2 follow the two errors.
		std::vector< HSocketOwner > vecOwners = { pHost->GetSocketOwner() };
		for ( int iError = 0; iError < 2; ++iError )
		{
			if ( iError )
				env.AdvanceClock( c.usecBetween );
			// ENOTSOCK is 88 on Linux, the number the message below is searched for.
			CUDPSocket::PostFailedRecvForTesting( pHost->GetSocket(), pHost->GetSocketOwner(), ENOTSOCK );
			// The message is written before the host restarts or stops, but in the same call on
			// this thread, so that work is done when the pump returns.
			ASSERT_TRUE( BPumpUntil( [ & ] { return spew.Count( "CUDPHost: fatal error 88 (" ) == iError + 1; } ) );
			vecOwners.push_back( pHost->GetSocketOwner() );
		}
		EXPECT_EQ( spew.Count( "CUDPHost: 2nd fatal error within 5 seconds, host is STOPPED and giving up" ), c.bStopped ? 1 : 0 );
		if ( c.bStopped )
		{
			EXPECT_EQ( pHost->GetSocket(), -1 );
			EXPECT_EQ( pHost->GetSocketOwner(), INVALID_HSOCKETOWNER );
			continue;
		}
		// Restarted twice: a new owner each time, and the new socket answers.
		ASSERT_NE( pHost->GetSocket(), -1 );
		EXPECT_NE( vecOwners[ 1 ], vecOwners[ 0 ] );
		EXPECT_NE( vecOwners[ 2 ], vecOwners[ 1 ] );
		// The host has two base classes, so the cast picks the same subobject that was registered.
		EXPECT_EQ( CNet::GetUDPSocketCallback( vecOwners[ 2 ] ), static_cast< IUDPSocketCallback * >( pHost.get() ) );
		const int64_t cReplies = UDPStatValue( g_UDPStats.m_cChallengeReplies );
		CUDPPeer peer;
		// A live handle alone would not show that receiving was started again; an answered request
		// does.
		ASSERT_TRUE( peer.BStart( "127.0.0.1", pHost->GetBoundAddress().GetPort(), 1, { ChallengeRequest( 5, 1, 0 ) } ) );
		ASSERT_TRUE( BPumpUntil( [ & ] { return UDPStatValue( g_UDPStats.m_cChallengeReplies ) == cReplies + 1; } ) );
		EXPECT_EQ( peer.WaitForReceived().size(), 1u ) << peer.Output();
	}
}

// Start-up registers the host as its socket's owner with two receives posted; closing undoes both.
TEST( UDPHost, InitRegistersAndCloseUnregisters )
{
	CHostTestEnv env;
	auto pHost = env.MakeHost();
	const HSocketOwner hOwner = pHost->GetSocketOwner();
	ASSERT_NE( hOwner, INVALID_HSOCKETOWNER );
	EXPECT_EQ( CNet::GetUDPSocketCallback( hOwner ), static_cast< IUDPSocketCallback * >( pHost.get() ) );
	EXPECT_EQ( pHost->GetConnectionType(), k_EConnectionTypeUDP );
	bool bTwoPosted = false;
	// The two receives need not be pending as soon as BInit returns, so the count is polled for up
	// to 1000 × 5 ms = 5 s.
	for ( int i = 0; i < 1000 && !bTwoPosted; ++i )
	{
		bTwoPosted = g_CompletionPortManager.PendingCountForTesting( pHost->GetSocket() ) == 2;
		ThreadSleep( 5 );
	}
	EXPECT_TRUE( bTwoPosted );

	pHost->CloseConnectionsAndSocket( false );
	EXPECT_EQ( pHost->GetSocket(), -1 );
	EXPECT_EQ( CNet::GetUDPSocketCallback( hOwner ), nullptr );
	// Closing keeps the stored settings, the callback among them, which is why Restart can bring a
	// closed host back without new arguments.
	EXPECT_EQ( pHost->GetConnectionCallback(), &env.m_Callback );
	EXPECT_TRUE( pHost->Restart() );
	EXPECT_NE( pHost->GetSocket(), -1 );
}
