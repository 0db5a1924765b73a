// TLS inside the TCP transport: a raw connection with its own TLS talking to an outside TLS server,
// and framed messages through TLS between our client and a host connection on a socket the test
// accepted itself. Both I/O modes on the client side; the peers are on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "common/net/tcpstreamparser.h"
#include "common/tls/opensslcontext.h"
#include "common/tls/testsupport/tlstestpeers.h"
#include "common/transports/testsupport/tcptestsupport.h"

using namespace tcptest;

namespace
{
// Hands out its context (a reference for each connection) and accepts every certificate the context
// itself let through.
class CTLSCallback : public INetSSLConnectionCallback
{
public:
	// Takes over the caller's reference without adding one; the destructor gives it back.
	explicit CTLSCallback( COpenSSLContext *pContext ) : m_pContext( pContext ) {}
	~CTLSCallback() { m_pContext->Release(); }
	CTLSCallback( const CTLSCallback & ) = delete;
	CTLSCallback &operator=( const CTLSCallback & ) = delete;

	COpenSSLContext *GetSSLContextForNewConnection( CNetConnection * ) override
	{
		// Each connection gets a reference of its own, separate from the one this object releases
		// at its end.
		m_pContext->AddRef();
		return m_pContext;
	}
	bool BVerifyCertificate( CNetConnection *, ISSLConnection *, ISSLCertificate * ) override { return true; }

private:
	COpenSSLContext *m_pContext;
};
} // namespace

TEST( TCPConnectionTLS, RawConnectionFetchesThePageOfATLSServer )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CTestPeerProcess server;
	// With -www, OpenSSL's s_server answers a GET with an HTML status page, so the reply can be
	// recognised without a web server.
	const int nPort = StartSServer( server, { "-www" } );
	ASSERT_GT( nPort, 0 );
	CCore core;
	for ( uint32_t uMode : k_rguModes )
	{
		SCOPED_TRACE( ModeName( uMode ) );
		CTLSCallback tls( TestClientContext( 0, "ca.pem" ) );
		COwner owner;
		const CIPAndPort adr = Endpoint( "127.0.0.1", uint16_t( nPort ) );
		// The raw flags keep frame headers out of the stream, so inside TLS the server sees
		// nothing but the HTTP text.
		const HConnection h = CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adr, uMode | k_uNetFlagRawStream | k_uNetFlagRawStreamSend | k_uNetFlagSSL,
			nullptr, &tls, nullptr, k_ENetQOSLevelMedium, -1 );
		ASSERT_NE( h, 0u );
		// Any recorded event ends the wait, so a failed connect shows up at once instead of after
		// the timeout, and the next check prints which event it was.
		ASSERT_TRUE( core.StepUntil( [ & ] { return owner.BHas( "OnConnectCompleted" ) || !owner.m_vecEvents.empty(); } ) );
		ASSERT_EQ( owner.m_vecEvents, std::vector< std::string >{ "OnConnectCompleted" } );
		const std::string strRequest = "GET / HTTP/1.0\r\n\r\n";
		ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, h, strRequest.data(), uint32_t( strRequest.size() ) ) );
		// The server closes after its page.
		EXPECT_TRUE( core.StepUntil( [ & ] { return owner.CountPrefix( "OnDisconnect" ) > 0; } ) );
		EXPECT_EQ( owner.m_strStream.compare( 0, 15, "HTTP/1.0 200 ok" ), 0 ) << owner.m_strStream.substr( 0, 200 );
		// The closing tags come last in the page, so finding them shows that the end of the stream
		// was delivered and not lost to the disconnect.
		EXPECT_NE( owner.m_strStream.find( "</BODY></HTML>" ), std::string::npos );
		CNet::RemoveAndDeleteConnection( h );
	}
}

TEST( TCPConnectionTLS, FramedMessagesPassBetweenClientAndAcceptedHost )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CCore core;
	CListener listener;
	// A TLS record holds at most 16384 bytes of plaintext, so this message needs at least seven
	// and has to be put together again from them.
	const std::string strLarge = Pattern( 100000, 9 );
	for ( uint32_t uMode : k_rguModes )
	{
		SCOPED_TRACE( ModeName( uMode ) );
		CTLSCallback clientTLS( TestClientContext( 0, "ca.pem" ) );
		CTLSCallback hostTLS( new COpenSSLContext( k_ESSLConnectionType_Server, k_ESSLCipherSuiteDefault, 0, CTLSTestPKI::Get().Path( "localhost.pem" ).c_str(),
			CTLSTestPKI::Get().Path( "localhost.key" ).c_str(), nullptr, nullptr ) );
		COwner clientOwner;
		COwner hostOwner;
		const CIPAndPort adr = listener.Address();
		const HConnection hClient =
			CNet::AsyncConnect( k_EConnectionTypeTCP, &clientOwner, &adr, uMode | k_uNetFlagSSL, nullptr, &clientTLS, nullptr, k_ENetQOSLevelMedium, -1 );
		ASSERT_NE( hClient, 0u );
		// Accept steps the core while it waits, which lets the client's connect make progress on
		// the same thread.
		const int fdAccepted = listener.Accept( core );
		ASSERT_GE( fdAccepted, 0 );
		// The host is created below without the mode flag, so it uses the completion port in both
		// passes and its socket has to be associated each time.
		g_CompletionPortManager.AssociateHandle( fdAccepted );
		CIPAndPort adrRemote;
		// The client socket's local address is the remote address as the host sees it.
		adrRemote.BSetFromSocketName( CNet::InternalGetNetConnection( hClient )->GetSocket() );
		const HConnection hHost = CNet::CreateIncomingConnection( k_EConnectionTypeTCP, fdAccepted, &hostOwner, nullptr, &hostTLS, &adrRemote,
			k_uNetFlagSSL, &CKestrel3StreamParser::Get(), 0 );
		ASSERT_NE( hHost, 0u );
		// Each side reports when it is established, and the test sends only after both have.
		ASSERT_TRUE( core.StepUntil( [ & ] { return clientOwner.BHas( "OnConnectCompleted" ) && hostOwner.BHas( "OnIncomingConnectionEstablished" ); } ) );

		// The small and the large message go out back to back, so the host must keep both their
		// order and the boundary between them.
		ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, hClient, "hello", 5 ) );
		ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, hClient, strLarge.data(), uint32_t( strLarge.size() ) ) );
		ASSERT_TRUE( CNet::BAsyncSend( k_EMsgClientHello, hHost, "world", 5 ) );
		EXPECT_TRUE( core.StepUntil( [ & ] { return hostOwner.m_vecMessages.size() >= 2 && !clientOwner.m_vecMessages.empty(); } ) );
		// The wait also ends with more than two messages. This check catches a surplus and
		// protects the indexing below.
		ASSERT_EQ( hostOwner.m_vecMessages.size(), 2u );
		EXPECT_EQ( hostOwner.m_vecMessages[ 0 ], "hello" );
		// Compared inside EXPECT_TRUE so that a mismatch does not print 100000 bytes.
		EXPECT_TRUE( hostOwner.m_vecMessages[ 1 ] == strLarge );
		EXPECT_EQ( clientOwner.m_vecMessages, std::vector< std::string >{ "world" } );
		// Both connections go before the owners and TLS callbacks they point to leave scope.
		CNet::RemoveAndDeleteConnection( hClient );
		CNet::RemoveAndDeleteConnection( hHost );
		// The TLS work still queued for them ends before the callbacks go.
		core.StepFor( 50 );
	}
}
