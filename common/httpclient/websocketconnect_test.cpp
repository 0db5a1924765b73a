// Client WebSockets opened through the HTTP client over loopback: a python WebSocket server (plain and
// TLS with the test CA) echoes what we send, and stdlib servers answer the upgrade wrongly, send a
// frame right behind their answer or drop the link (testdata/wsserver.py).
#include "common/transports/websocketconnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/net/testsupport/memorytransport.h"
#include "common/tls/opensslconnection.h"
#include "common/tls/testsupport/testpeerprocess.h"
#include "common/tls/testsupport/tlstestpki.h"
#include "raro1/testsupport/assertcapture.h"
#include "schema/enums_clientserver.pb.h"

namespace
{
class WebSocketClient : public ::testing::Test
{
protected:
	// Starts wsserver.py with the arguments; the port it listens on (0 when it did not start).
	int StartServer( const std::vector< std::string > &vecArgs )
	{
		std::vector< std::string > vecCommand = { "/usr/bin/python3", std::string( KESTREL_TESTDATA_DIR ) + "/wsserver.py" };
		vecCommand.insert( vecCommand.end(), vecArgs.begin(), vecArgs.end() );
		if ( !m_server.BStart( vecCommand ) )
			return 0;
		return atoi( m_server.WaitForLine( "port " ).c_str() );
	}
	HConnection Connect( const std::string &strURL, bool bRequireCertVerification = true )
	{
		return CWebSocketConnection::AsyncConnectViaHTTPClient( m_pClient.get(), strURL.c_str(), &m_owner, "https://origin.test", bRequireCertVerification,
			true );
	}
	// Frames until the owner heard the event (or one that starts with it).
	bool BRunUntilEvent( const std::string &strPrefix )
	{
		return m_env.RunFrames( [ & ] { return CountEvents( strPrefix ) > 0; } );
	}
	int CountEvents( const std::string &strPrefix ) const
	{
		int n = 0;
		for ( const std::string &strEvent : m_owner.m_vecEvents )
			n += strEvent.compare( 0, strPrefix.size(), strPrefix ) == 0;
		return n;
	}
	// Frames until the server printed a line that starts with the prefix; the rest of the line.
	std::string ServerLine( const std::string &strPrefix )
	{
		std::string strRest;
		m_env.RunFrames( [ & ] {
			strRest = m_server.WaitForLine( strPrefix, 1 );
			return !strRest.empty();
		} );
		return strRest;
	}

	CHTTPConnectionTestEnv m_env{ true };
	std::unique_ptr< CHTTPClient > m_pClient = m_env.NewClient();
	CRecordingOwner m_owner;
	CTestPeerProcess m_server;
};

TEST_F( WebSocketClient, EchoesBothWaysAndClosesWithTheServersAnswer )
{
	struct Case_t
	{
		const char *m_pchScheme;
		bool m_bTLS;
	};
	for ( const Case_t &c : { Case_t{ "ws", false }, Case_t{ "wss", true } } )
	{
		SCOPED_TRACE( c.m_pchScheme );
		m_owner = CRecordingOwner();
		const CTLSTestPKI &pki = CTLSTestPKI::Get();
		ASSERT_TRUE( pki.BValid() );
		std::vector< std::string > vecArgs = { "echo" };
		if ( c.m_bTLS )
			vecArgs.insert( vecArgs.end(), { pki.Path( "localhost.pem" ), pki.Path( "localhost.key" ) } );
		const int nPort = StartServer( vecArgs );
		ASSERT_NE( nPort, 0 );

		// The HTTP connection reads its TLS records in pieces of this size; the WebSocket its own.
		m_pClient->m_cubSocketRecvSize = 16384;
		const HConnection hWebSocket = Connect( std::string( c.m_pchScheme ) + "://127.0.0.1:" + std::to_string( nPort ) + "/chat" );
		ASSERT_NE( hWebSocket, 0u );
		EXPECT_EQ( CNet::GetConnectionType( hWebSocket ), k_EConnectionTypeWebSocket );
		ASSERT_TRUE( BRunUntilEvent( "OnConnect" ) ) << m_server.Output();
		ASSERT_EQ( m_owner.m_vecEvents, std::vector< std::string >{ "OnConnectCompleted" } ) << m_server.Output();
		EXPECT_EQ( ServerLine( "origin " ), "https://origin.test" );
		// The HTTP connection left the pool: its socket is the WebSocket's now.
		const PoolCounts_t counts = CountPool( m_pClient.get() );
		EXPECT_EQ( counts.m_cInUse + counts.m_cWaiting, 0 );

		if ( c.m_bTLS )
		{
			// The TLS session came over with the socket, and follows the WebSocket's receive size.
			CWebSocketConnection *pWebSocket = CWebSocketConnection::InternalGetWebSocketConnection( hWebSocket );
			ASSERT_NE( pWebSocket, nullptr );
			ASSERT_TRUE( pWebSocket->GetSSLConnectionData() && pWebSocket->GetSSLConnectionData()->m_pSSLConnection );
			const COpenSSLConnection *pSSL = static_cast< COpenSSLConnection * >( pWebSocket->GetSSLConnectionData()->m_pSSLConnection );
			EXPECT_EQ( pSSL->GetRecvBufferSize(), pWebSocket->GetRecvBufferSize() );
			ASSERT_TRUE( CNet::SetRecvBufferSize( hWebSocket, 4096 ) );
			EXPECT_EQ( pSSL->GetRecvBufferSize(), 4096 );
		}

		// The server drops a client's unmasked frames: the echo shows ours were masked.
		ASSERT_TRUE( CNet::BAsyncSendWebSocketText( hWebSocket, "hello" ) );
		const std::string strBinary( "\x00\xff" "bin", 5 );
		ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, hWebSocket, strBinary.data(), uint32_t( strBinary.size() ) ) );
		ASSERT_TRUE( m_env.RunFrames( [ this ] { return m_owner.m_vecMessages.size() == 2; } ) ) << m_server.Output();
		EXPECT_EQ( m_owner.m_vecMessages[ 0 ], "hello" );
		EXPECT_EQ( m_owner.m_vecMessages[ 1 ], strBinary );
		EXPECT_EQ( ServerLine( "recv text " ), "hello" );
		EXPECT_EQ( ServerLine( "recv binary " ), "00ff62696e" );

		// Our close is answered at once, well before the 5 s wait would end it.
		const int64_t usecClosed = CSTime::LServerTimeCur();
		ASSERT_TRUE( CWebSocketConnection::BCloseConnection( hWebSocket, 1000, "client done", false, false ) );
		EXPECT_EQ( ServerLine( "closed " ), "1000 client done" );
		ASSERT_TRUE( BRunUntilEvent( "OnDisconnect" ) );
		EXPECT_LT( CSTime::LServerTimeCur() - usecClosed, 5000000 );
		m_server.Stop();
	}
}

TEST_F( WebSocketClient, AWrongAcceptValueFailsTheConnect )
{
	const int nPort = StartServer( { "wrongaccept" } );
	ASSERT_NE( nPort, 0 );
	const HConnection hWebSocket = Connect( "ws://127.0.0.1:" + std::to_string( nPort ) + "/" );
	ASSERT_TRUE( BRunUntilEvent( "OnConnect" ) );
	EXPECT_EQ( m_owner.m_vecEvents, std::vector< std::string >{ "OnConnectFailed(35,101)" } );
	// The refused answer's connection is closed, not kept for another request.
	EXPECT_EQ( ServerLine( "eof " ), "seen" );
	EXPECT_TRUE( m_env.RunFrames( [ this ] {
		const PoolCounts_t counts = CountPool( m_pClient.get() );
		return counts.m_cInUse + counts.m_cWaiting == 0;
	} ) );
	EXPECT_TRUE( CNet::DestroyConnection( hWebSocket ) );
}

TEST_F( WebSocketClient, AFrameRightBehindTheAnswerIsDelivered )
{
	const int nPort = StartServer( { "frameafter" } );
	ASSERT_NE( nPort, 0 );
	Connect( "ws://127.0.0.1:" + std::to_string( nPort ) + "/" );
	ASSERT_TRUE( m_env.RunFrames( [ this ] { return m_owner.m_vecMessages.size() == 1; } ) ) << m_server.Output();
	EXPECT_EQ( m_owner.m_vecMessages[ 0 ], "first" );
	EXPECT_EQ( m_owner.m_vecEvents, ( std::vector< std::string >{ "OnConnectCompleted", "RecvPkt(5)" } ) );
}

TEST_F( WebSocketClient, TheLinkDroppingReportsTheTCPResult )
{
	const int nPort = StartServer( { "drop" } );
	ASSERT_NE( nPort, 0 );
	Connect( "ws://127.0.0.1:" + std::to_string( nPort ) + "/" );
	ASSERT_TRUE( BRunUntilEvent( "OnDisconnect" ) ) << m_server.Output();
	EXPECT_EQ( m_owner.m_vecEvents,
		( std::vector< std::string >{ "OnConnectCompleted", "OnDisconnect(" + std::to_string( k_EResultRemoteDisconnect ) + ")" } ) );
}

// Leaving certificate verification to the caller must not let a wss connection accept a certificate
// that no trusted CA issued, even one that names the host.
TEST_F( WebSocketClient, WssRefusesAnUntrustedCertificateWhateverTheFlag )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BMakeCertificate( "otherca_localhost", "/CN=localhost", "otherca", "DNS:localhost,IP:127.0.0.1", false ) );
	const int nPort = StartServer( { "echo", pki.Path( "otherca_localhost.pem" ), pki.Path( "otherca_localhost.key" ) } );
	ASSERT_NE( nPort, 0 );
	Connect( "wss://127.0.0.1:" + std::to_string( nPort ) + "/", false );
	ASSERT_TRUE( BRunUntilEvent( "OnConnect" ) );
	ASSERT_EQ( m_owner.m_vecEvents.size(), 1u );
	EXPECT_EQ( m_owner.m_vecEvents[ 0 ].rfind( "OnConnectFailed(35,", 0 ), 0u ) << m_owner.m_vecEvents[ 0 ];
	m_env.Settle();
	EXPECT_EQ( CountEvents( "OnConnectCompleted" ), 0 );
}

// An owner that gives up before the answer hears nothing more: the request still goes out, but its
// answer is not taken.
TEST_F( WebSocketClient, AConnectionDestroyedBeforeTheAnswerLeavesNothingBehind )
{
	const int nPort = StartServer( { "frameafter" } );
	ASSERT_NE( nPort, 0 );
	const HConnection hWebSocket = Connect( "ws://127.0.0.1:" + std::to_string( nPort ) + "/" );
	ASSERT_TRUE( CNet::RemoveAndDeleteConnection( hWebSocket ) );
	EXPECT_EQ( CWebSocketConnection::GetConnectionCount(), 0 );
	EXPECT_TRUE( m_env.RunFrames( [ this ] {
		const PoolCounts_t counts = CountPool( m_pClient.get() );
		return counts.m_cInUse == 1;
	} ) ) << "the request went out";
	m_env.Settle( 50 );
	EXPECT_TRUE( m_owner.m_vecEvents.empty() );
	EXPECT_EQ( CWebSocketConnection::GetConnectionCount(), 0 );
}

// A client that has shut down fails the upgrade at once: the connection hears it once, having held its
// request already.
TEST_F( WebSocketClient, AnUpgradeOnAShutDownClientFailsOnce )
{
	m_pClient->Shutdown();
	CAssertCapture asserts;
	const HConnection hWebSocket = Connect( "ws://127.0.0.1:9/" );
	ASSERT_NE( hWebSocket, 0u );
	EXPECT_EQ( m_owner.m_vecEvents, std::vector< std::string >{ "OnConnectFailed(35,0)" } );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	EXPECT_TRUE( CNet::DestroyConnection( hWebSocket ) );
	m_env.Settle();
	EXPECT_EQ( m_owner.m_vecEvents.size(), 1u );
}

// An owner that gives up while its upgrade's answer is awaited frees the connection that carries it:
// it is not kept until the connection time-out.
TEST_F( WebSocketClient, AnUpgradeGivenUpWhileItsAnswerIsAwaitedClosesItsConnection )
{
	const int nPort = StartServer( { "silent" } );
	ASSERT_NE( nPort, 0 );
	const HConnection hWebSocket = Connect( "ws://127.0.0.1:" + std::to_string( nPort ) + "/" );
	ASSERT_EQ( ServerLine( "request " ), "seen" ) << m_server.Output();
	ASSERT_EQ( CountPool( m_pClient.get() ).m_cInUse, 1 );
	ASSERT_TRUE( CNet::RemoveAndDeleteConnection( hWebSocket ) );
	EXPECT_TRUE( m_env.RunFrames( [ this ] {
		const PoolCounts_t counts = CountPool( m_pClient.get() );
		return counts.m_cInUse + counts.m_cWaiting == 0;
	} ) );
	EXPECT_EQ( ServerLine( "eof " ), "seen" );
	EXPECT_TRUE( m_owner.m_vecEvents.empty() );
}

} // namespace
