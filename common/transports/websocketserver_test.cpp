// Server-side WebSockets over a TCP listening host on loopback: the host's owner reads the upgrade
// request on a raw stream and hands the connection over; the peers are a python WebSocket client
// (testdata/wsclient.py) and a raw socket of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "common/tls/testsupport/testpeerprocess.h"
#include "common/transports/tcphost.h"
#include "common/transports/testsupport/tcptestsupport.h"
#include "common/transports/websocketconnection.h"
#include "raro1/testsupport/assertcapture.h"

using namespace tcptest;

namespace
{
// The owner of the WebSocket connections: it notes their handles and keeps their messages.
class CWebSocketOwner : public COwner
{
public:
	void OnIncomingConnectionEstablished( HConnection hConnection, const CIPAndPort &adrRemote, const CIPAndPort &adrLocal ) override
	{
		m_hWebSocket = hConnection;
		COwner::OnIncomingConnectionEstablished( hConnection, adrRemote, adrLocal );
	}
	HConnection m_hWebSocket = 0;
};

// The listening host's owner: reads each raw stream up to the end of the request head, upgrades the
// connection and answers with the client's key.
class CUpgradingOwner : public COwner
{
public:
	explicit CUpgradingOwner( CWebSocketOwner &webSocketOwner ) : m_WebSocketOwner( webSocketOwner ) {}

	void RecvPkt( CNetPacket *pPacket ) override
	{
		const HConnection hConnection = pPacket->GetHConnection();
		std::string &strHead = m_mapHeads[ hConnection ];
		strHead.append( reinterpret_cast< const char * >( pPacket->PubData() ), pPacket->CubData() );
		if ( strHead.find( "\r\n\r\n" ) == std::string::npos )
			return;
		const std::string strKeyField = "Sec-WebSocket-Key: ";
		const size_t iKey = strHead.find( strKeyField );
		const std::string strKey = iKey == std::string::npos ? "" : strHead.substr( iKey + strKeyField.size(), strHead.find( "\r\n", iKey ) - iKey - strKeyField.size() );
		const HConnection hWebSocket = CWebSocketConnection::BUpgradeHTTPClientConnection( hConnection, &m_WebSocketOwner, nullptr, 0, nullptr );
		m_bAnswered = CWebSocketConnection::BCompleteServerUpgrade( hWebSocket, strKey.c_str() );
	}

	bool m_bAnswered = false;

private:
	CWebSocketOwner &m_WebSocketOwner;
	std::map< HConnection, std::string > m_mapHeads;
};

class WebSocketServer : public ::testing::Test
{
protected:
	WebSocketServer()
	{
		m_bHost = m_host.BInit( &m_upgrader, Endpoint( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort | k_uNetFlagRawStream, nullptr, nullptr );
	}

	// Runs the python client against the host until it printed its last line.
	bool BRunClient( CTestPeerProcess &client, const char *pchMode )
	{
		if ( !client.BStart( { "/usr/bin/python3", std::string( KESTREL_TESTDATA_DIR ) + "/wsclient.py", std::to_string( m_host.GetBoundAddress().m_usPort ),
				 pchMode } ) )
			return false;
		return true;
	}
	// Until a whole line holding the text has arrived: a line can come in several reads.
	bool BStepUntilOutput( CTestPeerProcess &client, const std::string &strText )
	{
		return m_core.StepUntil( [ & ] {
			client.BReadOutput( 0 );
			const size_t iText = client.Output().find( strText );
			return iText != std::string::npos && client.Output().find( '\n', iText ) != std::string::npos;
		} );
	}
	CWebSocketConnection *WebSocket() { return CWebSocketConnection::InternalGetWebSocketConnection( m_webSocketOwner.m_hWebSocket ); }

	CCore m_core;
	CWebSocketOwner m_webSocketOwner;
	CUpgradingOwner m_upgrader{ m_webSocketOwner };
	CTCPHost m_host;
	bool m_bHost = false;
};

TEST_F( WebSocketServer, APythonClientTalksAndClosesFirst )
{
	ASSERT_TRUE( m_bHost );
	CTestPeerProcess client;
	ASSERT_TRUE( BRunClient( client, "client-close" ) );
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_webSocketOwner.m_vecMessages.size() == 2; } ) ) << client.Output();
	EXPECT_TRUE( m_upgrader.m_bAnswered );
	EXPECT_EQ( m_webSocketOwner.m_vecMessages[ 0 ], "text-up" );
	EXPECT_EQ( m_webSocketOwner.m_vecMessages[ 1 ], std::string( "\0bin-up", 7 ) );
	ASSERT_TRUE( CNet::BAsyncSendWebSocketText( m_webSocketOwner.m_hWebSocket, "text-down" ) );
	const std::string strBinary( "\x01\xffz", 3 );
	ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, m_webSocketOwner.m_hWebSocket, strBinary.data(), uint32_t( strBinary.size() ) ) );

	// Its ping gets our pong; its close gets 1000 and we disconnect at once.
	ASSERT_TRUE( BStepUntilOutput( client, "closed" ) ) << client.Output();
	EXPECT_NE( client.Output().find( "recv text text-down\n" ), std::string::npos ) << client.Output();
	EXPECT_NE( client.Output().find( "recv binary 01ff7a\n" ), std::string::npos ) << client.Output();
	EXPECT_NE( client.Output().find( "pong\n" ), std::string::npos ) << client.Output();
	EXPECT_NE( client.Output().find( "closed 1000 \n" ), std::string::npos ) << client.Output();
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_webSocketOwner.CountPrefix( "OnDisconnect" ) == 1; } ) );
	EXPECT_EQ( client.WaitForExit( 10000 ), 0 );
}

TEST_F( WebSocketServer, OurCloseWaitsForThePythonClientsAnswer )
{
	ASSERT_TRUE( m_bHost );
	CTestPeerProcess client;
	ASSERT_TRUE( BRunClient( client, "server-close" ) );
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_webSocketOwner.m_vecMessages.size() == 2; } ) ) << client.Output();
	ASSERT_TRUE( CNet::BAsyncSendWebSocketText( m_webSocketOwner.m_hWebSocket, "one" ) );
	ASSERT_TRUE( CNet::BAsyncSendWebSocketText( m_webSocketOwner.m_hWebSocket, "two" ) );
	ASSERT_TRUE( BStepUntilOutput( client, "pong" ) ) << client.Output();

	const int64_t usecClosed = CSTime::LServerTimeCur();
	ASSERT_TRUE( CWebSocketConnection::BCloseConnection( m_webSocketOwner.m_hWebSocket, 1000, "server done", false, false ) );
	ASSERT_TRUE( BStepUntilOutput( client, "closed" ) ) << client.Output();
	EXPECT_NE( client.Output().find( "closed 1000 server done\n" ), std::string::npos ) << client.Output();
	ASSERT_TRUE( m_core.StepUntil( [ this ] { return m_webSocketOwner.CountPrefix( "OnDisconnect" ) == 1; } ) );
	// The answer ended it, not the 5 s wait.
	EXPECT_LT( CSTime::LServerTimeCur() - usecClosed, 5000000 );
	EXPECT_EQ( client.WaitForExit( 10000 ), 0 );
}

TEST_F( WebSocketServer, APeerThatNeverAnswersIsClosedAfterFiveSeconds )
{
	ASSERT_TRUE( m_bHost );
	const int fd = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	sin.sin_port = htons( m_host.GetBoundAddress().m_usPort );
	ASSERT_EQ( connect( fd, reinterpret_cast< sockaddr * >( &sin ), sizeof( sin ) ), 0 );
	SetNonBlocking( fd );
	ASSERT_TRUE( BPeerSend( m_core, fd,
		"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
		"Sec-WebSocket-Version: 13\r\n\r\n" ) );
	const std::string strAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
								  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
	EXPECT_EQ( PeerRead( m_core, fd, strAnswer.size() ), strAnswer );
	// A second answer on the connected WebSocket sends nothing.
	CAssertCapture asserts;
	EXPECT_FALSE( CWebSocketConnection::BCompleteServerUpgrade( m_webSocketOwner.m_hWebSocket, "dGhlIHNhbXBsZSBub25jZQ==" ) );

	const int64_t usecClosed = CSTime::LServerTimeCur();
	ASSERT_TRUE( CWebSocketConnection::BCloseConnection( m_webSocketOwner.m_hWebSocket, 1001, "", false, false ) );
	EXPECT_EQ( PeerRead( m_core, fd, 4 ), std::string( "\x88\x02\x03\xe9", 4 ) );
	bool bEnd = false;
	PeerRead( m_core, fd, 0, &bEnd, 30000 );
	EXPECT_TRUE( bEnd );
	EXPECT_GE( CSTime::LServerTimeCur() - usecClosed, 5000000 );
	close( fd );
}

} // namespace
