// WebSocket frames over an in-memory underlying connection: the host side is a WebSocket after the
// upgrade; its raw peer's inbox shows what it sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/net/testsupport/memorytransport.h"
#include "common/transports/websocketconnection.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// One frame taken from the sent bytes. The header size includes the extended length and the key,
// and the payload is already unmasked.
struct WireFrame_t
{
	uint8_t m_ubFirst;
	bool m_bMasked;
	size_t m_cubHeader;
	std::string m_strPayload;
};

// A frame as a peer writes it; ulLenOverride replaces the length field (the payload stays as given).
std::string BuildFrame( uint8_t ubFirst, const std::string &strPayload, bool bMask, uint64_t ulLenOverride = UINT64_MAX )
{
	// UINT64_MAX means no override. A larger value lets a test announce a huge payload without
	// building it.
	const uint64_t ulLen = ulLenOverride == UINT64_MAX ? strPayload.size() : ulLenOverride;
	std::string str( 1, char( ubFirst ) );
	const uint8_t ubMask = bMask ? 0x80 : 0;
	if ( ulLen < 126 )
		str += char( ubMask | ulLen );
	else if ( ulLen < 65536 )
	{
		str += char( ubMask | 126 );
		str += char( ulLen >> 8 );
		str += char( ulLen );
	}
	else
	{
		str += char( ubMask | 127 );
		for ( int nShift = 56; nShift >= 0; nShift -= 8 )
			str += char( ulLen >> nShift );
	}
	// A fixed key keeps the built bytes the same from run to run.
	const uint8_t rgubKey[ 4 ] = { 0x37, 0xFA, 0x21, 0x3D };
	if ( bMask )
		str.append( reinterpret_cast< const char * >( rgubKey ), 4 );
	// Masking starts at key byte 0 in each frame, whatever frames are joined before it.
	for ( size_t i = 0; i < strPayload.size(); ++i )
		str += bMask ? char( strPayload[ i ] ^ rgubKey[ i % 4 ] ) : strPayload[ i ];
	return str;
}

// Splits what a side sent into frames (payloads unmasked); empty when the bytes do not parse.
std::vector< WireFrame_t > ParseFrames( const std::string &strBytes )
{
	// Walks frame by frame. A cut-off header or payload discards the frames already found too, so
	// a test that expects one frame fails instead of accepting a partial result.
	std::vector< WireFrame_t > vec;
	size_t i = 0;
	while ( i < strBytes.size() )
	{
		if ( strBytes.size() - i < 2 )
			return {};
		WireFrame_t frame{ uint8_t( strBytes[ i ] ), ( uint8_t( strBytes[ i + 1 ] ) & 0x80 ) != 0, 2, {} };
		uint64_t ulLen = uint8_t( strBytes[ i + 1 ] ) & 0x7F;
		if ( ulLen >= 126 )
		{
			// The values 126 and 127 only select the width; the real length is then read from the
			// 2 or 8 bytes, high byte first.
			const size_t cubExt = ulLen == 126 ? 2 : 8;
			ulLen = 0;
			for ( size_t k = 0; k < cubExt; ++k )
				ulLen = ( ulLen << 8 ) | uint8_t( strBytes[ i + 2 + k ] );
			frame.m_cubHeader += cubExt;
		}
		uint8_t rgubKey[ 4 ] = {};
		if ( frame.m_bMasked )
		{
			// The header size already covers the extended length here, so it is also the offset of
			// the key.
			memcpy( rgubKey, strBytes.data() + i + frame.m_cubHeader, 4 );
			frame.m_cubHeader += 4;
		}
		if ( strBytes.size() - i < frame.m_cubHeader + ulLen )
			return {};
		frame.m_strPayload = strBytes.substr( i + frame.m_cubHeader, ulLen );
		if ( frame.m_bMasked )
		{
			for ( size_t k = 0; k < frame.m_strPayload.size(); ++k )
				frame.m_strPayload[ k ] = char( frame.m_strPayload[ k ] ^ rgubKey[ k % 4 ] );
		}
		vec.push_back( frame );
		i += frame.m_cubHeader + ulLen;
	}
	return vec;
}

// Renders a close frame as the status, a space and the reason. Without a reason the space remains,
// which is why expected values such as "1000 " end in one.
std::string CloseStatus( const WireFrame_t &frame )
{
	if ( ( frame.m_ubFirst & 0x0F ) != 8 || frame.m_strPayload.size() < 2 )
		return "not a close frame";
	// The status is big-endian: 0x03 and 0xE8 give 3 * 256 + 232 = 1000.
	const unsigned nCode = ( uint8_t( frame.m_strPayload[ 0 ] ) << 8 ) | uint8_t( frame.m_strPayload[ 1 ] );
	return std::to_string( nCode ) + " " + frame.m_strPayload.substr( 2 );
}

CIPAndPort Loopback( uint16_t usPort )
{
	CIPAndPort adr;
	adr.BSetFromString( "127.0.0.1", nullptr );
	adr.m_usPort = usPort;
	return adr;
}

// Gives each test a host-side WebSocket that is still connecting. Upgrade may be called again for
// a fresh one: it replaces the pair, the handle and the pointer, while m_owner and its recorded
// messages carry over. Tests therefore clear those messages where they count them.
class WebSocketFrames : public ::testing::Test
{
protected:
	WebSocketFrames()
	{
		// The transport is registered before Upgrade asks for the first WebSocket.
		CWebSocketConnection::RegisterTransport();
		m_pCore = std::make_unique< CMemoryNetCore >();
		// The close handshake's timer runs on the scheduled functions' frame loop.
		CMemoryNetCore::RunScheduledFunctions();
		Upgrade();
	}
	~WebSocketFrames() override
	{
		// Covers handles from earlier Upgrade calls as well. The core may go only after the
		// connection count has reached zero and the pool is idle, because the deletion runs
		// through them.
		for ( HConnection hConnection : m_vecWebSockets )
			CNet::DestroyConnection( hConnection );
		EXPECT_TRUE( m_pCore->DispatchUntil( [] { return CWebSocketConnection::GetConnectionCount() == 0; } ) );
		m_pCore->RunPoolUntilIdle();
		m_pCore.reset();
	}

	// A fresh underlying pair whose host side becomes a WebSocket (connecting).
	void Upgrade()
	{
		// The client end stays a raw peer that writes and reads bytes; the host end is the one
		// that gets upgraded.
		m_pair = m_pCore->m_tcp.Connect( &m_peerOwner, &m_underlyingOwner, k_uNetFlagRawStream, nullptr, nullptr, Loopback( 27015 ) );
		m_pair.m_pClient->SetState( k_EConnectionStateConnected );
		m_hWebSocket = CWebSocketConnection::BUpgradeHTTPClientConnection( m_pair.m_pHost->GetHConnection(), &m_owner, nullptr, 0, nullptr );
		m_pWebSocket = CWebSocketConnection::InternalGetWebSocketConnection( m_hWebSocket );
		m_vecWebSockets.push_back( m_hWebSocket );
	}

	// The upgrade answer went out; the peer's inbox starts empty.
	void Complete()
	{
		// Clearing the inbox drops the HTTP answer, which ParseFrames would otherwise try to read
		// as frames.
		ASSERT_TRUE( CWebSocketConnection::BCompleteServerUpgrade( m_hWebSocket, "dGhlIHNhbXBsZSBub25jZQ==" ) );
		m_pair.m_pClient->m_strInbox.clear();
	}
	void Feed( const std::string &strBytes )
	{
		// Goes straight to the decoder, past the underlying connection, so a test controls exactly
		// where chunks end.
		m_pWebSocket->DecodePktAndDispatch( reinterpret_cast< const uint8_t * >( strBytes.data() ), uint32_t( strBytes.size() ) );
	}
	// The orderly close reached the underlying connection (once).
	bool GracefulShutdownReached()
	{
		// The wait's result is not needed: the comparison fails both when the call never came and
		// when it came twice or with others.
		m_pCore->DispatchUntil( [ this ] { return !m_pair.m_pHost->m_vecCalls.empty(); } );
		return m_pair.m_pHost->m_vecCalls == std::vector< std::string >{ "BGracefulShutdown" };
	}
	std::vector< WireFrame_t > TakeSent()
	{
		// Emptying the inbox means that the next call sees only newer frames. Unparsable bytes
		// also come back as an empty vector, so tests that expect frames check the count.
		std::vector< WireFrame_t > vec = ParseFrames( m_pair.m_pClient->m_strInbox );
		m_pair.m_pClient->m_strInbox.clear();
		return vec;
	}

	std::unique_ptr< CMemoryNetCore > m_pCore;
	CRecordingOwner m_peerOwner;
	CRecordingOwner m_underlyingOwner;
	// Shared by the WebSockets that Upgrade creates in one test.
	CRecordingOwner m_owner;
	CMemoryNetTransport::Pair_t m_pair{};
	HConnection m_hWebSocket = 0;
	CWebSocketConnection *m_pWebSocket = nullptr;
	// Handles stay listed even after a later Upgrade replaces m_hWebSocket, so that the destructor
	// reaches them.
	std::vector< HConnection > m_vecWebSockets;
};

TEST_F( WebSocketFrames, ServerUpgradeAnswersOnceAndTakesOverTheConnection )
{
	ASSERT_NE( m_pWebSocket, nullptr );
	EXPECT_EQ( CNet::GetConnectionType( m_hWebSocket ), k_EConnectionTypeWebSocket );
	EXPECT_EQ( m_pWebSocket->GetConnectionState(), k_EConnectionStateConnecting );
	EXPECT_TRUE( m_owner.BHas( "OnIncomingConnectionEstablished" ) );
	// The WebSocket is now the callback of the underlying connection, which is how received bytes
	// get to the decoder.
	EXPECT_EQ( m_pair.m_pHost->GetConnectionCallback(), static_cast< IConnectionCallback * >( m_pWebSocket ) );
	// The host side sends unmasked; the client side is checked in
	// AClientUpgradeWithoutItsConnectionStillWorks.
	EXPECT_FALSE( m_pWebSocket->BMaskOutgoing() );

	ASSERT_TRUE( CWebSocketConnection::BCompleteServerUpgrade( m_hWebSocket, "dGhlIHNhbXBsZSBub25jZQ==" ) );
	EXPECT_EQ( m_pair.m_pClient->m_strInbox, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
											 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" );
	EXPECT_EQ( m_pWebSocket->GetConnectionState(), k_EConnectionStateConnected );
	m_pair.m_pClient->m_strInbox.clear();

	// A second answer on a connected WebSocket is refused and sends nothing.
	CAssertCapture asserts;
	// The refusal also raises an assertion, so the capture has to be in place before this call.
	EXPECT_FALSE( CWebSocketConnection::BCompleteServerUpgrade( m_hWebSocket, "dGhlIHNhbXBsZSBub25jZQ==" ) );
	EXPECT_TRUE( m_pair.m_pClient->m_strInbox.empty() );
	EXPECT_EQ( asserts.CountOf( "pWebSocketConnection->m_EConnectionState == k_EConnectionStateConnecting" ), 1 );

	// The peer's bytes reach the WebSocket through the underlying connection.
	m_pair.m_pHost->m_strInbox = BuildFrame( 0x81, "hello", true );
	// Unlike Feed, this takes the full path through the underlying connection and its callback.
	m_pair.m_pHost->DeliverInbox();
	ASSERT_EQ( m_owner.m_vecMessages.size(), 1u );
	EXPECT_EQ( m_owner.m_vecMessages[ 0 ], "hello" );
	EXPECT_TRUE( CNet::BAsyncSendWebSocketText( m_hWebSocket, "world" ) );
	const std::vector< WireFrame_t > vecSent = TakeSent();
	ASSERT_EQ( vecSent.size(), 1u );
	// 0x81 is FIN plus the text opcode: a whole message in one frame.
	EXPECT_EQ( vecSent[ 0 ].m_ubFirst, 0x81 );
	EXPECT_EQ( vecSent[ 0 ].m_strPayload, "world" );
}

TEST_F( WebSocketFrames, HeaderLengthsFollowThePayloadSize )
{
	Complete();
	struct Case_t
	{
		uint32_t m_cub;
		bool m_bMask;
		size_t m_cubHeader;
	};
	// The sizes sit on both sides of the two switches in length format, 125 to 126 and 65535 to
	// 65536. Masking adds 4 bytes, so 2 becomes 6, 4 becomes 8 and 10 becomes 14.
	const Case_t cases[] = {
		{ 0, false, 2 }, { 125, false, 2 }, { 126, false, 4 }, { 65535, false, 4 }, { 65536, false, 10 },
		{ 125, true, 6 }, { 126, true, 8 }, { 65536, true, 14 },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( std::to_string( c.m_cub ) + ( c.m_bMask ? " masked" : "" ) );
		CWebSocketConnection::SetMaskOutgoingFrames( m_hWebSocket, c.m_bMask );
		std::string strPayload( c.m_cub, '\0' );
		// Neighbouring bytes differ (1, 8, 15 and so on), so a payload that is shifted or unmasked
		// with the wrong key byte does not compare equal.
		for ( size_t i = 0; i < strPayload.size(); ++i )
			strPayload[ i ] = char( i * 7 + 1 );
		ASSERT_TRUE( m_pWebSocket->BInternalAsyncSend( strPayload.data(), c.m_cub, false, false ) );
		// The raw size has to be checked before TakeSent empties the inbox.
		EXPECT_EQ( m_pair.m_pClient->m_strInbox.size(), c.m_cubHeader + c.m_cub );
		const std::vector< WireFrame_t > vec = TakeSent();
		ASSERT_EQ( vec.size(), 1u );
		// 0x82 is FIN plus the binary opcode.
		EXPECT_EQ( vec[ 0 ].m_ubFirst, 0x82 );
		EXPECT_EQ( vec[ 0 ].m_bMasked, c.m_bMask );
		EXPECT_EQ( vec[ 0 ].m_strPayload, strPayload );
	}
}

TEST_F( WebSocketFrames, DecodingDoesNotDependOnHowTheBytesArrive )
{
	Complete();
	const std::string strBig( 70000, 'q' );
	for ( bool bMask : { false, true } )
	{
		SCOPED_TRACE( bMask ? "masked" : "unmasked" );
		// The payloads of 5, 300 and 70000 bytes use the 7-bit, 16-bit and 64-bit length forms,
		// back to back in one stream.
		const std::string strStream = BuildFrame( 0x81, "first", bMask ) + BuildFrame( 0x82, std::string( 300, 'x' ), bMask ) + BuildFrame( 0x82, strBig, bMask );
		const std::vector< std::string > vecExpected = { "first", std::string( 300, 'x' ), strBig };

		m_owner.m_vecMessages.clear();
		Feed( strStream );
		EXPECT_EQ( m_owner.m_vecMessages, vecExpected );

		m_owner.m_vecMessages.clear();
		// One byte per call splits headers, lengths, keys and payloads at each possible place, so
		// state lost between calls would show here.
		for ( char ch : strStream )
			Feed( std::string( 1, ch ) );
		EXPECT_EQ( m_owner.m_vecMessages, vecExpected );
	}
	// Plain data frames must cause neither a pong nor a close.
	EXPECT_TRUE( TakeSent().empty() );
}

TEST_F( WebSocketFrames, FragmentsAndControlFrames )
{
	Complete();
	// The frames to feed, the messages the owner must get and the payloads that must come back as
	// pongs.
	struct Case_t
	{
		const char *m_pchName;
		std::vector< std::string > m_vecFrames;
		std::vector< std::string > m_vecDelivered;
		std::vector< std::string > m_vecPongs;
	};
	// A first byte of 0x01 or 0x02 opens a message without FIN, 0x00 continues it and 0x80 ends
	// it. Masked and unmasked frames are mixed within one message because the mask bit belongs to
	// the single frame. Messages that are empty as a whole are not delivered.
	const Case_t cases[] = {
		{ "three text fragments", { BuildFrame( 0x01, "ab", true ), BuildFrame( 0x00, "cd", false ), BuildFrame( 0x80, "ef", true ) }, { "abcdef" }, {} },
		{ "ping between fragments",
			{ BuildFrame( 0x02, "12", false ), BuildFrame( 0x89, "are you there", true ), BuildFrame( 0x80, "34", false ) },
			{ "1234" },
			{ "are you there" } },
		{ "empty first fragment", { BuildFrame( 0x01, "", false ), BuildFrame( 0x80, "ab", false ) }, { "ab" }, {} },
		{ "wholly empty fragmented message", { BuildFrame( 0x01, "", false ), BuildFrame( 0x80, "", false ) }, {}, {} },
		{ "empty text frame", { BuildFrame( 0x81, "", false ) }, {}, {} },
		{ "pong", { BuildFrame( 0x8A, "x", false ) }, {}, {} },
	};
	// The cases share one WebSocket, so fragments left over from one would spoil the next.
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		m_owner.m_vecMessages.clear();
		for ( const std::string &strFrame : c.m_vecFrames )
			Feed( strFrame );
		EXPECT_EQ( m_owner.m_vecMessages, c.m_vecDelivered );
		std::vector< std::string > vecPongs;
		for ( const WireFrame_t &frame : TakeSent() )
		{
			// 0x8A is FIN plus the pong opcode; a close frame sent by mistake would fail here.
			EXPECT_EQ( frame.m_ubFirst, 0x8A );
			vecPongs.push_back( frame.m_strPayload );
		}
		EXPECT_EQ( vecPongs, c.m_vecPongs );
		EXPECT_FALSE( m_pWebSocket->BSentCloseFrame() );
	}
}

TEST_F( WebSocketFrames, ProtocolViolationsCloseWithTheirStatus )
{
	// The status is in the form CloseStatus returns. A null assertion text means that the case
	// must raise no assertion at all.
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strBytes;
		std::string m_strStatus;
		const char *m_pchAssert;
	};
	// Two halves fill the limit, so the one-byte last fragment is what goes over it.
	const std::string strMax( k_cubMaxMsgNetworkSize / 2, 'm' );
	// The oversized length case has no payload behind its header: the announced length alone has
	// to be refused.
	const Case_t cases[] = {
		{ "RSV1", BuildFrame( 0xC1, "x", false ), "1003 Reserved bits set", nullptr },
		{ "opcode 3", BuildFrame( 0x83, "x", false ), "1003 ", nullptr },
		{ "lonely continuation", BuildFrame( 0x80, "x", false ), "1007 Out-of-sequence continuation frame", nullptr },
		{ "64-bit length over the limit", BuildFrame( 0x82, "", false, uint64_t( k_cubMaxMsgNetworkSize ) + 1 ), "1009 ",
			"Received large message over websocket" },
		{ "fragments over the limit", BuildFrame( 0x02, strMax, false ) + BuildFrame( 0x00, strMax, false ) + BuildFrame( 0x80, "!", false ),
			"1009 ", nullptr },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		// Each case on a fresh WebSocket: a close frame goes out once.
		Upgrade();
		Complete();
		m_owner.m_vecMessages.clear();
		CAssertCapture asserts;
		Feed( c.m_strBytes );
		// Nothing after the violation is decoded any more.
		Feed( BuildFrame( 0x81, "after", false ) );
		EXPECT_TRUE( m_owner.m_vecMessages.empty() );
		const std::vector< WireFrame_t > vec = TakeSent();
		// One close frame in total, although more bytes were fed after the violation.
		ASSERT_EQ( vec.size(), 1u );
		EXPECT_EQ( CloseStatus( vec[ 0 ] ), c.m_strStatus );
		// The peer has not answered our close, so the timer that ends the connection must be
		// running.
		EXPECT_TRUE( m_pWebSocket->BDelayedCloseScheduled() );
		if ( c.m_pchAssert )
			EXPECT_GT( asserts.CountOf( c.m_pchAssert ), 0 );
		else
			EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	}
}

TEST_F( WebSocketFrames, TheLargestMessageIsAccepted )
{
	Complete();
	// Exactly the limit. The decoder refuses only larger sizes; the violation test covers one byte
	// more.
	const std::string strMax( k_cubMaxMsgNetworkSize, 'z' );
	Feed( BuildFrame( 0x82, strMax, false ) );
	ASSERT_EQ( m_owner.m_vecMessages.size(), 1u );
	EXPECT_EQ( m_owner.m_vecMessages[ 0 ].size(), size_t( k_cubMaxMsgNetworkSize ) );
	EXPECT_FALSE( m_pWebSocket->BSentCloseFrame() );
}

TEST_F( WebSocketFrames, CloseHandshake )
{
	// Nothing goes out before the upgrade is answered.
	EXPECT_FALSE( m_pWebSocket->BAsyncSendText( "early" ) );
	// A close frame is held to the same rule as data: the connection must be connected first.
	EXPECT_FALSE( m_pWebSocket->BSendCloseFrame( 1000, "", false ) );
	Complete();

	// Our close waits for the answer; a second one sends nothing.
	EXPECT_TRUE( CWebSocketConnection::BCloseConnection( m_hWebSocket, 1000, "bye", false, false ) );
	EXPECT_FALSE( CWebSocketConnection::BCloseConnection( m_hWebSocket, 1000, "bye", false, false ) );
	std::vector< WireFrame_t > vec = TakeSent();
	ASSERT_EQ( vec.size(), 1u );
	EXPECT_EQ( CloseStatus( vec[ 0 ] ), "1000 bye" );
	// Sending our close does not end the connection; it stays connected until the peer answers or
	// the timer runs out.
	EXPECT_EQ( m_pWebSocket->GetConnectionState(), k_EConnectionStateConnected );
	// The peer's answer ends it at once.
	Feed( BuildFrame( 0x88, std::string( "\x03\xE8", 2 ), true ) );
	// The bytes 0x03 0xE8 are status 1000.
	EXPECT_EQ( m_pWebSocket->GetConnectionState(), k_EConnectionStateDisconnecting );
	// The answer cancels the timer, and it must not be met with another close frame.
	EXPECT_FALSE( m_pWebSocket->BDelayedCloseScheduled() );
	EXPECT_TRUE( TakeSent().empty() );
	EXPECT_TRUE( GracefulShutdownReached() );

	// The peer closes first: answered with 1000, disconnected at once.
	Upgrade();
	Complete();
	// The peer sends 0x03E9, which is 1001, yet the reply checked below carries 1000: the status
	// is not echoed.
	Feed( BuildFrame( 0x88, std::string( "\x03\xE9", 2 ), true ) );
	vec = TakeSent();
	ASSERT_EQ( vec.size(), 1u );
	EXPECT_EQ( CloseStatus( vec[ 0 ] ), "1000 " );
	EXPECT_EQ( m_pWebSocket->GetConnectionState(), k_EConnectionStateDisconnecting );
	// Data is refused as soon as the state leaves connected, even before the underlying shutdown
	// has run.
	EXPECT_FALSE( m_pWebSocket->BAsyncSendText( "late" ) );
	EXPECT_TRUE( GracefulShutdownReached() );

	// A peer that never answers: closed 5 s of frame time later.
	Upgrade();
	Complete();
	EXPECT_TRUE( CWebSocketConnection::BCloseConnection( m_hWebSocket, 1001, "", false, false ) );
	// The clock counts microseconds: 4.9 s must not be enough, and the further 100000 make up the
	// full 5 s.
	CMemoryNetCore::AdvanceClock( 4900000 );
	// The pool is drained first, so a shutdown that came too early would already be in the call
	// list.
	ASSERT_TRUE( m_pCore->RunPoolUntilIdle() );
	EXPECT_TRUE( m_pair.m_pHost->m_vecCalls.empty() );
	CMemoryNetCore::AdvanceClock( 100000 );
	EXPECT_EQ( m_pWebSocket->GetConnectionState(), k_EConnectionStateDisconnecting );
	EXPECT_TRUE( GracefulShutdownReached() );
}

TEST_F( WebSocketFrames, TheUnderlyingConnectionDroppingReachesTheOwner )
{
	Complete();
	m_pair.m_pHost->OnDisconnect( k_EResultRemoteDisconnect );
	// The upgrade has already recorded an event, so the wait is for a last event that differs from
	// it.
	ASSERT_TRUE( m_pCore->StepUntil( [ this ] { return !m_owner.m_vecEvents.empty() && m_owner.m_vecEvents.back() != "OnIncomingConnectionEstablished"; } ) );
	// The result code of the underlying connection must reach the owner unchanged.
	EXPECT_EQ( m_owner.m_vecEvents.back(), "OnDisconnect(" + std::to_string( k_EResultRemoteDisconnect ) + ")" );
}

TEST_F( WebSocketFrames, AClientUpgradeWithoutItsConnectionStillWorks )
{
	Complete();
	CRecordingOwner clientOwner;
	CAssertCapture asserts;
	// A WebSocket handle the table does not hold: handed out, as a client's pre-allocation is, but to no
	// connection (a fixed number may name a connection of this process: handles are counted process-wide).
	const HConnection hMissing = CNet::GetNextConnectionHandle( k_EConnectionTypeWebSocket );
	ASSERT_EQ( CWebSocketConnection::InternalGetWebSocketConnection( hMissing ), nullptr );
	// Upgrades the other end of the same pair, so that two WebSockets now talk to each other.
	const HConnection hClient = CWebSocketConnection::BUpgradeHTTPClientConnection( m_pair.m_pClient->GetHConnection(), &clientOwner, nullptr, hMissing, nullptr );
	EXPECT_EQ( asserts.CountOf( "Upgrading websocket client connection, should have been pre-allocated!" ), 1 );
	ASSERT_NE( hClient, 0u );
	// Added by hand, since this WebSocket did not come from Upgrade and the destructor would miss
	// it.
	m_vecWebSockets.push_back( hClient );
	CWebSocketConnection *pClient = CWebSocketConnection::InternalGetWebSocketConnection( hClient );
	ASSERT_NE( pClient, nullptr );
	// A client is connected right after its upgrade, without a BCompleteServerUpgrade call.
	EXPECT_EQ( pClient->GetConnectionState(), k_EConnectionStateConnected );
	EXPECT_TRUE( pClient->BMaskOutgoing() );
	EXPECT_EQ( clientOwner.m_vecEvents, std::vector< std::string >{ "OnConnectCompleted" } );

	// The client's frames are masked on the wire and reach the host side's owner.
	ASSERT_TRUE( pClient->BAsyncSendText( "masked hello" ) );
	const std::vector< WireFrame_t > vecWire = ParseFrames( m_pair.m_pHost->m_strInbox );
	ASSERT_EQ( vecWire.size(), 1u );
	EXPECT_TRUE( vecWire[ 0 ].m_bMasked );
	// ParseFrames unmasks what it returns, so the raw bytes are searched to show that the text did
	// not cross in the clear.
	EXPECT_EQ( m_pair.m_pHost->m_strInbox.find( "masked hello" ), std::string::npos );
	m_pair.m_pHost->DeliverInbox();
	EXPECT_EQ( m_owner.m_vecMessages, std::vector< std::string >{ "masked hello" } );

	// And the host side's answer reaches the client's owner.
	ASSERT_TRUE( m_pWebSocket->BAsyncSendText( "plain answer" ) );
	// Both directions are delivered by hand: sent bytes wait in the receiver's inbox until this
	// call.
	m_pair.m_pClient->DeliverInbox();
	EXPECT_EQ( clientOwner.m_vecMessages, std::vector< std::string >{ "plain answer" } );
	// The one assertion is the expected note about the missing pre-allocation; the traffic must
	// add none.
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
}

// An owner that deletes the WebSocket from inside its RecvPkt gets that one message; the frames behind
// it in the same chunk are never decoded into the freed connection (the address sanitizer reports it
// otherwise), whether the message was a whole frame or the end of a fragmented one.
TEST_F( WebSocketFrames, OwnerMayDeleteTheConnectionWhileAChunkHoldsMoreFrames )
{
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strChunk;
	};
	// The two cases reach the delivery by its two routes, a whole frame and a final fragment. The
	// ping at the end of the second would leave a pong in the peer's inbox if decoding went on.
	const Case_t cases[] = {
		{ "a whole frame, then more", BuildFrame( 0x81, "first", true ) + BuildFrame( 0x81, "second", true ) + BuildFrame( 0x82, "third", true ) },
		{ "the last fragment, then more",
			BuildFrame( 0x01, "fi", true ) + BuildFrame( 0x80, "rst", true ) + BuildFrame( 0x81, "second", true ) + BuildFrame( 0x89, "ping", true ) },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		Upgrade();
		Complete();
		// Captured by value: the lambda must name this connection and not whatever m_hWebSocket
		// holds later.
		const HConnection hWebSocket = m_hWebSocket;
		m_owner.m_vecMessages.clear();
		m_owner.m_fnOnEvent = [ hWebSocket ]( const std::string &strEvent ) {
			// Matches events that begin with RecvPkt, so other events do not trigger the deletion.
			if ( strEvent.rfind( "RecvPkt", 0 ) == 0 )
				CNet::RemoveAndDeleteConnection( hWebSocket );
		};
		// The object is freed during the delivery below, so the fixture must not keep a pointer to
		// it.
		m_pWebSocket = nullptr;
		m_pair.m_pHost->m_strInbox = c.m_strChunk;
		m_pair.m_pHost->DeliverInbox();
		// Removed before the next Upgrade, which reports events to the same owner.
		m_owner.m_fnOnEvent = nullptr;
		// Shows that the deletion really took place inside the callback; otherwise the checks
		// below would prove little.
		EXPECT_EQ( CWebSocketConnection::InternalGetWebSocketConnection( hWebSocket ), nullptr );
		EXPECT_EQ( m_owner.m_vecMessages, std::vector< std::string >{ "first" } );
		EXPECT_TRUE( m_pair.m_pClient->m_strInbox.empty() ) << "no pong from a deleted connection";
	}
}

} // namespace
