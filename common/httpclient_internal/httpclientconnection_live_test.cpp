// The connection over real loopback sockets: what the capture server reads of written requests and
// uploads, TLS against nginx (SNI, resumption, certificates that do not name the host, a session
// that does not serve the host), HTTPS tunnels through tinyproxy and through a scripted proxy that
// puts bytes of its own into the tunnel, and whole bodies from nginx by length and as gzipped chunks.
#include "common/httpclient_internal/httpclientconnection.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/testhttp/h2testservers.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/httpclient_internal/testhttp/httptestservers.h"
#include "common/msg/messagelist.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "schema/enums_clientserver.pb.h"

namespace
{
// Adds up the body bytes that the connection reports as sent. It lives on the test's stack, so
// Release only counts and never deletes the object.
class CUploadProgress final : public IHTTPResponseHandler
{
public:
	int AddRef() override { return ++m_cRefs; }
	int Release() override { return --m_cRefs; }
	void OnRequestSent( CHTTPRequestHandle * ) override {}
	void OnResponseDataReceived( CHTTPRequestHandle *, uint32_t ) override {}
	void OnRequestBodyBytesSent( CHTTPRequestHandle *, uint32_t cubSent ) override { m_cubProgress += cubSent; }
	void OnRequestCompleted( CHTTPRequestHandle * ) override {}

	int m_cRefs = 1;
	uint64_t m_cubProgress = 0;
};

std::string SHA256Hex( const std::string &strBytes )
{
	unsigned char rgubDigest[ SHA256_DIGEST_LENGTH ];
	SHA256( reinterpret_cast< const unsigned char * >( strBytes.data() ), strBytes.size(), rgubDigest );
	static const char k_rgchHex[] = "0123456789abcdef";
	std::string strHex;
	for ( unsigned char ub : rgubDigest )
	{
		// High half first: the byte 0xAF gives "af". The result has 64 characters, in lower case.
		strHex.push_back( k_rgchHex[ ub >> 4 ] );
		strHex.push_back( k_rgchHex[ ub & 15 ] );
	}
	return strHex;
}

// The text as a JSON string, quotes included.
std::string JSONString( const std::string &strText )
{
	std::string strJSON = "\"";
	for ( unsigned char ch : strText )
	{
		if ( ch == '"' || ch == '\\' )
			strJSON += std::string( "\\" ) + char( ch );
		else if ( ch < 0x20 || ch >= 0x7f )
		{
			// An escape takes six characters and the terminating zero, so 8 is enough. The loop
			// variable is unsigned, so %04x never sees a negative value that would print eight
			// digits.
			char rgch[ 8 ];
			snprintf( rgch, sizeof( rgch ), "\\u%04x", ch );
			strJSON += rgch;
		}
		else
			strJSON += char( ch );
	}
	return strJSON + "\"";
}

// Gives each test its own environment and client. Exchange sends a request to a loopback port and
// runs frames until the handle has finished; tests that must change something between making the
// handle and sending it do these steps themselves.
class HTTPConnectionLiveTest : public ::testing::Test
{
protected:
	// A request to the host at 127.0.0.1:nPort (reached through the proxy when given), handed over as
	// the resolve step would; run until it finishes.
	CHTTPRequestHandle *Exchange( CHTTPClientRequest *pRequest, int nPort, int nProxyPort = 0 )
	{
		const CIPAndPort adrProxy = LoopbackAddress( ( uint16_t )nProxyPort );
		// A proxy port of 0 means a direct connection. The address above is built in either case,
		// but only a real port makes it count.
		CHTTPRequestHandle *pHandle = SendResolved( m_pClient.get(), pRequest, LoopbackAddress( ( uint16_t )nPort ), nProxyPort ? &adrProxy : nullptr );
		// EXPECT and not ASSERT, since gtest's ASSERT macros cannot be used in a function that
		// returns a value. A request that never finishes is therefore still returned, and the
		// caller's own checks run on it. The caller has to release the handle.
		EXPECT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
		return pHandle;
	}
	static std::string HostAndPort( const char *pchHost, int nPort ) { return std::string( pchHost ) + ":" + std::to_string( nPort ); }

	// The order of these two members matters: the client is made from the environment, and as the
	// later member it is destroyed first.
	CHTTPConnectionTestEnv m_env{ true };
	std::unique_ptr< CHTTPClient > m_pClient = m_env.NewClient();
};

// Compares the whole request head as one string, so a changed order, spelling or line end of the
// headers fails as well as a missing one.
TEST_F( HTTPConnectionLiveTest, FinalisedGETArrivesByteForByteCountedAsHTTPClientSends )
{
	CTestCaptureServer server;
	ASSERT_TRUE( server.BStart() );
	const MessageInfo_t *pInfo = GMessageList().GetMessageInfo( k_EMsgNonStdMsgHTTPClient );
	ASSERT_TRUE( pInfo );
	// The counter belongs to the global message list and may already hold bytes from other
	// requests, so only its growth is compared. A GET has no body, which is why the growth must
	// equal the length of the head.
	const uint64_t cubSentBefore = pInfo->cubSent;

	const std::string strHost = HostAndPort( "localhost", server.Port() );
	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewGet( strHost.c_str(), "/path?q=1" ) );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( pRequest.Get(), server.Port() ) );
	EXPECT_TRUE( pHandle->m_bSuccessful );
	EXPECT_EQ( pHandle->m_pResponse->m_eStatusCode, 204 );
	const std::string strExpected = "GET /path?q=1 HTTP/1.1\r\n"
									"Host: " + strHost + "\r\n"
									"Accept: text/html,*/*;q=0.9\r\n"
									"accept-encoding: gzip,identity,*;q=0\r\n"
									"accept-charset: ISO-8859-1,utf-8,*;q=0.7\r\n"
									"user-agent: Zorvik/Kestrel HTTP Client 1.0\r\n"
									"\r\n";
	EXPECT_EQ( server.WaitForRequestHead(), strExpected );
	EXPECT_EQ( pInfo->cubSent - cubSentBefore, strExpected.size() );
}

// Three requests that must fail without a byte on the wire: one whose declared length does not fit
// its body, one whose path contains a line break, and one given up early. Each has a fresh server,
// so bytes from one case cannot be blamed on another.
TEST_F( HTTPConnectionLiveTest, RequestsThatMustNotBeWrittenReachTheServerAsNothing )
{
	struct Case
	{
		const char *pchName;
		const char *pchPath;
		const char *pchBody;
		const char *pchContentLength;
		bool bAbandon;
	};
	const Case cases[] = {
		{ "Content-Length 10 over 9 bytes", "/a", "123456789", "10", false },
		{ "a path that would split the request line", "/a\r\nX: y", nullptr, nullptr, false },
		{ "abandoned before the connect completed", "/a", nullptr, nullptr, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CTestCaptureServer server;
		ASSERT_TRUE( server.BStart() );
		CAssertCapture asserts;
		CReleasedAtEnd< CHTTPClientRequest > pRequest(
			new CHTTPClientRequest( c.pchBody ? k_EHTTPMethodPOST : k_EHTTPMethodGET, "localhost", c.pchPath, false ) );
		if ( c.pchBody )
			pRequest->SetBodyData( c.pchBody, ( uint32_t )strlen( c.pchBody ) );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle(
			NewResolvedHandle( m_pClient.get(), pRequest.Get(), LoopbackAddress( ( uint16_t )server.Port() ) ) );
		// Set on the request after the body and the handle exist, so the wrong length stands
		// beside the real one: 10 declared, 9 present. A server that got this would wait for a
		// tenth byte.
		if ( c.pchContentLength )
			pRequest->m_pkvRequestHeaders->FindKey( "Content-Length", true )->SetString( c.pchContentLength );
		m_pClient->SendRequestForHandle( pHandle.Get(), false );
		// No frame is run between the send and this call, so the request is given up before the
		// test lets the connection make any progress.
		if ( c.bAbandon )
			pHandle->AbandonRequest();
		ASSERT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		// BFinished alone would not show that nothing was written, so the server's side is asked
		// as well.
		EXPECT_FALSE( server.BReceivedAnything( 300 ) ) << server.Output();
	}
}

TEST_F( HTTPConnectionLiveTest, ThreeMegabyteUploadArrivesIntactWithItsProgress )
{
	CTestCaptureServer server;
	ASSERT_TRUE( server.BStart() );
	constexpr uint32_t k_cubBody = 3 * 1048576;
	std::string strBody( k_cubBody, '\0' );
	// Takes the top byte of a wrapping 32-bit product: positions 0, 1 and 2 give 0x00, 0x9E and
	// 0x3C. Neighbouring bytes differ, so a piece that is lost, repeated or out of place changes
	// the hash.
	for ( uint32_t i = 0; i < k_cubBody; ++i )
		strBody[ i ] = char( ( i * 2654435761u ) >> 24 );
	// Declared before the request and the handle, so it is destroyed after both of them. The
	// request is given its address and must not outlive it.
	CUploadProgress progress;
	CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodPOST, "localhost", "/up", false ) );
	pRequest->SetBodyData( strBody.data(), k_cubBody );
	pRequest->SetResponseHandler( &progress );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( pRequest.Get(), server.Port() ) );
	EXPECT_TRUE( pHandle->m_bSuccessful );
	// The server answers with the length and the hash in one string, here "3145728 " and then 64
	// hex digits. This way three megabytes are compared without being printed when the test fails.
	EXPECT_EQ( server.WaitForBody(), std::to_string( k_cubBody ) + " " + SHA256Hex( strBody ) );
	// Progress is counted in body bytes alone: the request head is not part of the sum, and a byte
	// reported twice would make it too large.
	EXPECT_EQ( progress.m_cubProgress, k_cubBody );
	pRequest->ClearResponseHandler();
}

// Makes the same request twice through one client, with the connection closed in between, and
// reads the result from nginx's access log.
TEST_F( HTTPConnectionLiveTest, HTTPSSendsTheSNINameAndASecondConnectionResumes )
{
	CTestNginx nginx;
	ASSERT_TRUE( nginx.BStart() ) << nginx.Output();
	for ( int i = 0; i < 2; ++i )
	{
		// Capitals and a final dot are there on purpose: nginx has to log plain "localhost", so
		// the name must be brought into that form before it goes into the handshake.
		const std::string strHost = HostAndPort( "LocalHost.", nginx.HTTPSPort() );
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodHEAD, strHost.c_str(), "/", true ) );
		CHTTPClientLogCapture log;
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( pRequest.Get(), nginx.HTTPSPort() ) );
		EXPECT_TRUE( pHandle->m_bSuccessful ) << log.Text();
		EXPECT_TRUE( pHandle->m_pResponse->m_bCertificateHostMatched );
		// The next request needs a connection of its own.
		m_pClient->CloseIdleConnections();
		m_env.Settle();
	}
	// The second field is nginx's mark for session reuse: "." for a full handshake and "r" for a
	// resumed one. The first round has no session to resume, the second must use the one from the
	// first.
	EXPECT_EQ( nginx.AccessLogThroughSentinel(), std::vector< std::string >( { "localhost . HEAD / HTTP/1.1", "localhost r HEAD / HTTP/1.1" } ) );
}

// The server runs with a certificate that does not cover 127.0.0.1. The handshake can take place,
// but the request must not follow it: it is not marked as sent and nginx logs nothing.
TEST_F( HTTPConnectionLiveTest, AnAddressTheCertificateDoesNotNameAbortsBeforeAnyRequest )
{
	CTestNginx nginx;
	ASSERT_TRUE( nginx.BStart( "localhostdns" ) ) << nginx.Output();
	CHTTPClientLogCapture log;
	const std::string strHost = HostAndPort( "127.0.0.1", nginx.HTTPSPort() );
	CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodHEAD, strHost.c_str(), "/", true ) );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( pRequest.Get(), nginx.HTTPSPort() ) );
	EXPECT_FALSE( pHandle->m_bSuccessful );
	EXPECT_FALSE( pHandle->m_bRequestSent );
	EXPECT_TRUE( log.BHas( "AbortConnection" ) ) << log.Text();
	// Both counts are added up because the aborted connection must be neither kept for a later
	// request nor left as one in use.
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cWaiting + CountPool( m_pClient.get() ).m_cInUse, 0 );
	EXPECT_TRUE( nginx.AccessLogThroughSentinel().empty() );
}

// Makes a connection for "localhost", takes it out of the idle pool by hand and gives it a request
// for 127.0.0.1. The request must succeed all the same, on a connection of its own.
TEST_F( HTTPConnectionLiveTest, ReusedConnectionWhoseSessionDoesNotServeTheHostHandsTheRequestOn )
{
	CTestNginx nginx;
	ASSERT_TRUE( nginx.BStart() ) << nginx.Output();
	const std::string strName = HostAndPort( "localhost", nginx.HTTPSPort() );
	CReleasedAtEnd< CHTTPClientRequest > pFirst( new CHTTPClientRequest( k_EHTTPMethodHEAD, strName.c_str(), "/", true ) );
	CReleasedAtEnd< CHTTPRequestHandle > pFirstHandle( Exchange( pFirst.Get(), nginx.HTTPSPort() ) );
	ASSERT_TRUE( pFirstHandle->m_bSuccessful );
	CHTTPClient::HostMap_t &map = m_pClient->GetHostMap();
	ASSERT_EQ( map.Count(), 1 );
	const CHTTPClient::ConnectionTree_t *pIdle = map.Peek( map.FirstIndex() ).m_pTreeWaitingConnections;
	ASSERT_EQ( pIdle->Count(), 1 );
	// A borrowed pointer into the client's pool. No frames are run between here and its use below,
	// so the client has no turn in which to close the idle connection.
	CHTTPClientConnection *pConnection = pIdle->Element( pIdle->FirstInOrder() );

	// A request for the address the session was not made for, handed to that connection.
	CHTTPClientLogCapture log;
	const std::string strAddress = HostAndPort( "127.0.0.1", nginx.HTTPSPort() );
	CReleasedAtEnd< CHTTPClientRequest > pSecond( new CHTTPClientRequest( k_EHTTPMethodHEAD, strAddress.c_str(), "/", true ) );
	CReleasedAtEnd< CHTTPRequestHandle > pSecondHandle(
		NewResolvedHandle( m_pClient.get(), pSecond.Get(), LoopbackAddress( ( uint16_t )nginx.HTTPSPort() ) ) );
	// Goes round the client's own choice of a connection, which is what puts a request on a
	// session made for another host.
	pConnection->BAsyncSendRequest( pSecondHandle.Get() );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return pSecondHandle->BFinished(); } ) );
	EXPECT_TRUE( pSecondHandle->m_bSuccessful );
	EXPECT_TRUE( log.BHas( "TLS handshake was not valid for SNI hostname ''" ) ) << log.Text();
	// In the second line "-" is how nginx logs an empty value: no server name is sent for a bare
	// address. The "." shows a full handshake, so the request did not travel over the first
	// connection or its session.
	EXPECT_EQ( nginx.AccessLogThroughSentinel(), std::vector< std::string >( { "localhost . HEAD / HTTP/1.1", "- . HEAD / HTTP/1.1" } ) );
}

// Two halves: the first reads the exact bytes sent to a proxy, the second goes through a real one
// and checks that the TLS inside the tunnel reaches nginx.
TEST_F( HTTPConnectionLiveTest, CONNECTNamesTheTargetTwiceAndTheTunnelCarriesTLS )
{
	CTestNginx nginx;
	ASSERT_TRUE( nginx.BStart() ) << nginx.Output();
	const std::string strTarget = HostAndPort( "localhost", nginx.HTTPSPort() );

	// What goes to a proxy, read by the capture server in the proxy's place (its answer refuses the tunnel).
	{
		CTestCaptureServer proxy;
		ASSERT_TRUE( proxy.BStart() );
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodHEAD, strTarget.c_str(), "/", true ) );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( pRequest.Get(), nginx.HTTPSPort(), proxy.Port() ) );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		// The comparison is exact, so it also shows that the proxy gets none of the request's own
		// headers or its path; those belong inside the tunnel.
		EXPECT_EQ( proxy.WaitForRequestHead(), "CONNECT " + strTarget + " HTTP/1.1\r\nHost: " + strTarget + "\r\n\r\n" );
	}

	CTestTinyproxy tinyproxy;
	ASSERT_TRUE( tinyproxy.BStart( nginx.HTTPSPort() ) ) << tinyproxy.Output();
	CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodHEAD, strTarget.c_str(), "/", true ) );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( pRequest.Get(), nginx.HTTPSPort(), tinyproxy.Port() ) );
	EXPECT_TRUE( pHandle->m_bSuccessful );
	EXPECT_EQ( pHandle->m_pResponse->m_eStatusCode, 204 ) << "the server's answer, not the proxy's";
	// The logged name comes from the handshake with nginx, which shows that TLS was made with the
	// target and in the target's name, not with the proxy.
	EXPECT_EQ( nginx.AccessLogThroughSentinel(), std::vector< std::string >( { "localhost . HEAD / HTTP/1.1" } ) );
	EXPECT_NE( tinyproxy.Output().find( "CONNECT " + strTarget + " HTTP/1.1" ), std::string::npos ) << tinyproxy.Output();
}

TEST_F( HTTPConnectionLiveTest, ProxyRefusingTheTunnelFailsTheRequest )
{
	CTestNginx nginx;
	ASSERT_TRUE( nginx.BStart() ) << nginx.Output();
	struct Case
	{
		const char *pchName;
		bool bPassword;
		int nTargetPort;
		int nStatus;
		const char *pchStatus;
	};
	// The proxy is started with nginx's HTTPS port as the one it allows, so aiming at the HTTP
	// port gives 403. The second case aims at the allowed port and fails only for the missing
	// password.
	const Case cases[] = {
		{ "a port the proxy does not allow", false, nginx.HTTPPort(), 403, "403 Forbidden" },
		{ "a proxy that asks for a password", true, nginx.HTTPSPort(), 407, "407 Proxy Authentication Required" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CTestTinyproxy tinyproxy;
		// An empty user name starts the proxy without a password, so the text passed after it
		// matters only in the second case.
		ASSERT_TRUE( tinyproxy.BStart( nginx.HTTPSPort(), c.bPassword ? "user" : "", "secret" ) ) << tinyproxy.Output();
		const std::string strTarget = HostAndPort( "localhost", c.nTargetPort );
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodHEAD, strTarget.c_str(), "/", true ) );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( pRequest.Get(), c.nTargetPort, tinyproxy.Port() ) );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		// A proxy that refuses does have its status shown on the response. This differs from
		// answers injected behind a 200, where the test further down expects a status of 0.
		EXPECT_EQ( pHandle->m_pResponse->m_eStatusCode, c.nStatus );
		// The owner learns who refused, and how.
		EXPECT_EQ( std::string( pHandle->m_strFailureReason.Get() ),
			"the proxy 127.0.0.1:" + std::to_string( tinyproxy.Port() ) + " refused the tunnel to " + strTarget + ": " + c.pchStatus );
	}
	// Checked once after both cases: neither of them may have brought a request as far as nginx.
	EXPECT_TRUE( nginx.AccessLogThroughSentinel().empty() );
}

// The proxy's 200 and, in the same write, an answer of its own making for the server's: the client
// finishes TLS with the real server only when nothing came with the 200, and never takes the forged
// answer, whatever it says; what comes later goes into TLS and fails it.
TEST_F( HTTPConnectionLiveTest, NoByteAfterTheProxysAnswerToCONNECTIsTakenForTheServersAnswer )
{
	CTestNginx nginx;
	ASSERT_TRUE( nginx.BStart() ) << nginx.Output();
	CTestH2Peer h2;
	ASSERT_TRUE( h2.BStart() ) << h2.Output();
	// Where the forged redirect points: only the proxy names it. It reports every connection it takes.
	CTestScriptedServer elsewhere;
	ASSERT_TRUE( elsewhere.BStart( R"([{"hold": true}])" ) ) << elsewhere.Output();
	const std::string strRedirect = "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:" + std::to_string( elsewhere.Port() )
									+ "/elsewhere\r\nContent-Length: 0\r\n\r\n";
	// A body of 64 bytes on the proxy's own 200, which a client ignores on an answer to CONNECT.
	std::string strBody64 = "HTTP/1.1 304 Not Modified\r\nX-Pad: ";
	// The two lines before the padding take 34 bytes and the closing line ends 4, so 26 letters
	// are added: 34 + 26 + 4 = 64, the Content-Length announced in the case that uses this body.
	strBody64 += std::string( 64 - strBody64.size() - 4, 'x' ) + "\r\n\r\n";
	const std::string strTunnel = "HTTP/1.1 200 Connection established\r\n\r\n";

	enum EOutcome
	{
		k_EOutcomeServersAnswer, // the server's own answer comes through the tunnel
		k_EOutcomeRefused,       // the request fails naming the proxy or TLS, with no status
		k_EOutcomeTLSFails,      // the request fails naming TLS, with no status
	};
	struct Case
	{
		const char *pchName;
		bool bHTTP2;
		std::string strAnswer; // the proxy's answer and what it puts after it, in one write
		std::string strLater;  // sent half a second later, before the proxy relays the client's hello
		EOutcome eOutcome;
	};
	const Case cases[] = {
		{ "an honest proxy", false, strTunnel, "", k_EOutcomeServersAnswer },
		{ "an honest proxy carrying HTTP/2", true, strTunnel, "", k_EOutcomeServersAnswer },
		{ "an injected 304", false, strTunnel + "HTTP/1.1 304 Not Modified\r\n\r\n", "", k_EOutcomeRefused },
		{ "an injected 404", false, strTunnel + "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", k_EOutcomeRefused },
		{ "an injected 302", false, strTunnel + strRedirect, "", k_EOutcomeRefused },
		{ "an injected 304 over HTTP/2", true, strTunnel + "HTTP/1.1 304 Not Modified\r\n\r\n", "", k_EOutcomeRefused },
		{ "an HTTP/1.0 200 with a body", false, "HTTP/1.0 200 Connection established\r\nContent-Length: 64\r\n\r\n" + strBody64, "",
			k_EOutcomeRefused },
		{ "an injected 304 sent later", false, strTunnel, "HTTP/1.1 304 Not Modified\r\n\r\n", k_EOutcomeTLSFails },
	};
	ASSERT_EQ( strBody64.size(), 64u );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		const int nServerPort = c.bHTTP2 ? h2.Port() : nginx.HTTPSPort();
		// For a case with something sent later, the script reads: read the head, send the answer,
		// stall for 500 ms, send the rest, relay to the server. Without strLater the two middle
		// steps drop out. The relay step comes last, so the injected bytes are written before any
		// from the real server.
		std::string strScript = R"([{"read": "head"}, {"send": )" + JSONString( c.strAnswer ) + "}, ";
		if ( !c.strLater.empty() )
			strScript += R"({"stall_ms": 500}, {"send": )" + JSONString( c.strLater ) + "}, ";
		strScript += R"({"relay": )" + std::to_string( nServerPort ) + "}]";
		CTestScriptedServer proxy;
		ASSERT_TRUE( proxy.BStart( strScript ) ) << proxy.Output();

		// A new client for each case, so that no tunnel or TLS session kept from an earlier case
		// can carry the next request past this case's proxy.
		m_pClient = m_env.NewClient();
		m_pClient->SetHTTP2Enabled( c.bHTTP2 );
		const std::string strHost = HostAndPort( "localhost", nServerPort );
		CReleasedAtEnd< CHTTPClientRequest > pRequest(
			new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), c.bHTTP2 ? "/size/10" : "/", true ) );
		CHTTPClientLogCapture log;
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( pRequest.Get(), nServerPort, proxy.Port() ) );
		const std::string strReason = pHandle->m_strFailureReason.Get();
		if ( c.eOutcome == k_EOutcomeServersAnswer )
		{
			ASSERT_TRUE( pHandle->m_bSuccessful ) << log.Text() << proxy.Output();
			// The two servers answer differently: the HTTP/2 peer gives 200 for "/size/10" and
			// nginx gives 204 for "/". Neither is a status that the injected answers use.
			EXPECT_EQ( pHandle->m_pResponse->m_eStatusCode, c.bHTTP2 ? 200 : 204 );
			EXPECT_EQ( pHandle->m_pResponse->m_bSentOverHTTP2, c.bHTTP2 );
			continue;
		}
		EXPECT_FALSE( pHandle->m_bSuccessful ) << log.Text();
		EXPECT_EQ( pHandle->m_pResponse->m_eStatusCode, 0 ) << "no status of the proxy's making";
		const std::string strNamesTheProxy = "the proxy 127.0.0.1:" + std::to_string( proxy.Port() ) + " sent ";
		const std::string strNamesTLS = "TLS failure with " + strHost + ": ";
		// The same write normally arrives in one read; should it not, the rest goes into TLS.
		const bool bNamesTheProxy = strReason.rfind( strNamesTheProxy, 0 ) == 0;
		// rfind with position 0 can match only at the very start, so this is a test for a prefix.
		// What follows the colon is left open, as the TLS library words it.
		const bool bNamesTLS = strReason.rfind( strNamesTLS, 0 ) == 0;
		// The conditional covers the whole rest of the expression: a case that must fail in TLS
		// accepts only the TLS reason, the others accept either reason.
		EXPECT_TRUE( c.eOutcome == k_EOutcomeTLSFails ? bNamesTLS : bNamesTheProxy || bNamesTLS ) << strReason << "\n" << log.Text();
	}
	EXPECT_EQ( elsewhere.Output( 200 ).find( "CONN " ), std::string::npos ) << "the forged redirect was followed";
	// One line is right although two cases succeed, because the other honest tunnel ends at the
	// HTTP/2 peer and not at nginx.
	EXPECT_EQ( nginx.AccessLogThroughSentinel(), std::vector< std::string >( { "localhost . GET / HTTP/1.1" } ) ) << "only the honest tunnel's request";
}

// Fetches a binary and a text file over HTTP and then over HTTPS with one client, and compares the
// bodies with what was written to disk.
TEST_F( HTTPConnectionLiveTest, GETsFromNginxReturnWholeBodiesByLengthAndGzippedChunks )
{
	CTestNginx nginx;
	ASSERT_TRUE( nginx.BStart() ) << nginx.Output();
	// 3145745 bytes: the 17 on top keep the length from being a multiple of a round buffer size,
	// so the last read is a short one.
	std::string strBinary( 3 * 1024 * 1024 + 17, '\0' );
	uint32_t uState = 12345;
	for ( char &ch : strBinary )
	{
		// A generator with a fixed start value, so each run has the same bytes; the first one is
		// 0xD3. Data like this hardly compresses and does not repeat in a way that could hide a
		// misplaced piece.
		uState = uState * 1103515245u + 12345u;
		ch = char( uState >> 24 );
	}
	std::string strText;
	for ( int i = 0; strText.size() < 200000; ++i )
		strText += "line " + std::to_string( i ) + " of a text that compresses well\n";
	nginx.WriteFile( "/files/big.bin", strBinary );
	nginx.WriteFile( "/gz/text.txt", strText );
	struct Case
	{
		const char *pchPath;
		bool bHTTPS;
		// A reference, so the three megabytes are not copied into each case. The strings are
		// declared before the table and outlive it.
		const std::string &strBody;
		const char *pchContentEncoding;
	};
	// The order counts: both HTTP cases come before the HTTPS ones, and the number of idle
	// connections checked at the end of the loop depends on it.
	const Case cases[] = {
		{ "/files/big.bin", false, strBinary, "<none>" },
		{ "/gz/text.txt", false, strText, "gzip" },
		{ "/files/big.bin", true, strBinary, "<none>" },
		{ "/gz/text.txt", true, strText, "gzip" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pchPath ) + ( c.bHTTPS ? " over https" : " over http" ) );
		const int nPort = c.bHTTPS ? nginx.HTTPSPort() : nginx.HTTPPort();
		const std::string strHost = HostAndPort( "localhost", nPort );
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), c.pchPath, c.bHTTPS ) );
		CHTTPClientLogCapture log;
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( pRequest.Get(), nPort ) );
		ASSERT_TRUE( pHandle->m_bSuccessful ) << log.Text();
		EXPECT_EQ( pHandle->m_pResponse->m_eStatusCode, 200 );
		CUtlBuffer *pBody = pHandle->m_pResponse->GetBodyBuffer();
		// Compares the body after decoding: for the gzip cases the response buffer has to hold the
		// plain text again. Hashes keep the message short when they differ.
		EXPECT_EQ( SHA256Hex( std::string( reinterpret_cast< const char * >( pBody->Base() ), ( size_t )pBody->TellPut() ) ), SHA256Hex( c.strBody ) );
		KeyValues *pkvEncoding = pHandle->m_pResponse->m_pkvResponseHeaders->FindKey( "Content-Encoding" );
		EXPECT_STREQ( pkvEncoding ? pkvEncoding->GetString() : "<none>", c.pchContentEncoding );
		// One kept-alive connection per scheme, each used again.
		EXPECT_EQ( CountPool( m_pClient.get() ).m_cWaiting, c.bHTTPS ? 2 : 1 );
	}
}

} // namespace
