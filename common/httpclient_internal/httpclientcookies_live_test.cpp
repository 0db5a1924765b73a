// Cookies over a real connection: the "Set-Cookie" headers a python3 http.server sends reach the
// request's cookie jar as the head is parsed, and a later request with the jar, or a redirect's
// follow-up, sends them back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/cookiecontainer/cookiecontainer.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/tls/testsupport/testpeerprocess.h"

namespace
{
class HTTPClientCookiesLiveTest : public ::testing::Test
{
protected:
	HTTPClientCookiesLiveTest()
	{
		EXPECT_TRUE( m_server.BStart( { "/usr/bin/python3", std::string( KESTREL_TESTHTTP_DIR ) + "/cookie_server.py" } ) );
		m_nPort = atoi( m_server.WaitForLine( "PORT " ).c_str() );
	}
	~HTTPClientCookiesLiveTest() override { m_pClient->Shutdown(); }

	// The body of a GET of the path, sent with the jar through the whole client.
	std::string Get( const char *pchPath )
	{
		const std::string strURL = "http://127.0.0.1:" + std::to_string( m_nPort ) + pchPath;
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodGET, strURL.c_str() ) );
		pRequest->SetCookieContainer( m_pJar.Get() );
		pRequest->m_ipAndPortServer = LoopbackAddress( ( uint16_t )m_nPort );
		pRequest->m_ipAndPortConnect = pRequest->m_ipAndPortServer;
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( m_pClient->SendRequest( pRequest.Get(), false ) );
		EXPECT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
		EXPECT_TRUE( pHandle->m_bSuccessful );
		CUtlBuffer &buf = *pHandle->m_pResponse->GetBodyBuffer();
		return std::string( ( const char * )buf.Base(), buf.TellPut() );
	}

	CTestPeerProcess m_server;
	int m_nPort = 0;
	CHTTPConnectionTestEnv m_env{ true };
	std::unique_ptr< CHTTPClient > m_pClient = m_env.NewClient();
	CReleasedAtEnd< CCookieContainer > m_pJar{ new CCookieContainer };
};

TEST_F( HTTPClientCookiesLiveTest, SetCookieReachesTheJarAndComesBack )
{
	ASSERT_NE( m_nPort, 0 );
	EXPECT_EQ( Get( "/echo" ), "(none)" );
	EXPECT_EQ( Get( "/set" ), "set" );
	EXPECT_EQ( m_pJar->CountForTesting(), 2 ) << "each Set-Cookie line on its own";
	EXPECT_EQ( Get( "/echo" ), "b=2;a=1" );
}

TEST_F( HTTPClientCookiesLiveTest, ARedirectsCookieGoesWithTheFollowedRequest )
{
	ASSERT_NE( m_nPort, 0 );
	EXPECT_EQ( Get( "/set" ), "set" );
	// The 302 sets c; the request it leads to carries the jar, c included.
	const std::string strEcho = Get( "/moved" );
	EXPECT_NE( strEcho.find( "c=3" ), std::string::npos ) << strEcho;
	EXPECT_NE( strEcho.find( "a=1" ), std::string::npos ) << strEcho;
	EXPECT_EQ( m_pJar->CountForTesting(), 3 );
}

} // namespace
