// Whole requests through the client over real loopback sockets, from SendRequest on: names resolved
// on the worker threads (through the test's resolver), proxies from the environment or set by hand
// carrying plain requests and tunnels to nginx through tinyproxy, conditional GETs polled from another
// thread, and redirect chains.
#include "common/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/httpclient_internal/testhttp/httptestservers.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/scopedenv.h"

namespace
{
std::string HostAndPort( const char *pchHost, int nPort )
{
	return std::string( pchHost ) + ":" + std::to_string( nPort );
}

std::string Body( CHTTPRequestHandle *pHandle )
{
	CUtlBuffer *pBody = pHandle->m_pResponse->GetBodyBuffer();
	return std::string( reinterpret_cast< const char * >( pBody->Base() ), size_t( pBody->TellPut() ) );
}

std::string ResponseHeader( CHTTPRequestHandle *pHandle, const char *pchName )
{
	KeyValues *pkv = pHandle->m_pResponse->m_pkvResponseHeaders->FindKey( pchName );
	return pkv ? pkv->GetString() : "";
}

class HTTPClientLiveTest : public ::testing::Test
{
protected:
	// Sends through the client and runs frames until the handle finishes.
	CHTTPRequestHandle *Send( CHTTPClientRequest *pRequest )
	{
		CHTTPRequestHandle *pHandle = m_pClient->SendRequest( pRequest, false );
		EXPECT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
		return pHandle;
	}

	CHTTPConnectionTestEnv m_env{ true };
	std::unique_ptr< CHTTPClient > m_pClient = m_env.NewClient();
};

TEST_F( HTTPClientLiveTest, TinyproxyCarriesPlainRequestsAndTunnelsFromTheEnvironmentOrSetByHand )
{
	CTestNginx nginx;
	ASSERT_TRUE( nginx.BStart() ) << nginx.Output();
	nginx.WriteFile( "/files/a", "through the proxy" );
	CTestTinyproxy tinyproxy;
	ASSERT_TRUE( tinyproxy.BStart( nginx.HTTPSPort() ) ) << tinyproxy.Output();
	const std::string strProxy = "http://u:pw-7c1d@127.0.0.1:" + std::to_string( tinyproxy.Port() );

	struct Case_t
	{
		bool m_bManual;
		bool m_bHTTPS;
	};
	const Case_t rgCases[] = { { false, false }, { false, true }, { true, false }, { true, true } };
	// First while the resolver knows no "localhost": the proxy resolves the name itself.
	for ( bool bResolved : { false, true } )
	{
		if ( bResolved )
			m_env.m_Resolver.Answer( "localhost", { "127.0.0.1" } );
		for ( const Case_t &c : rgCases )
		{
			SCOPED_TRACE( std::string( c.m_bManual ? "manual" : "environment" ) + ( c.m_bHTTPS ? " https" : " http" ) +
						  ( bResolved ? ", resolved" : ", unresolved" ) );
			ResetHostNameCacheForTesting();
			std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
			CScopedEnv httpProxy( "http_proxy", c.m_bManual ? nullptr : strProxy.c_str() );
			if ( c.m_bManual )
				pClient->SetManualProxy( true, strProxy.c_str() );
			const int nPort = c.m_bHTTPS ? nginx.HTTPSPort() : nginx.HTTPPort();
			const std::string strHost = HostAndPort( "localhost", nPort );
			CHTTPClientLogCapture log;
			CReleasedAtEnd< CHTTPClientRequest > request( new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), "/files/a", c.m_bHTTPS ) );
			CReleasedAtEnd< CHTTPRequestHandle > handle( pClient->SendRequest( request.Get(), false ) );
			ASSERT_TRUE( m_env.RunFrames( [ & ] { return handle->BFinished(); } ) );
			ASSERT_TRUE( handle->m_bSuccessful ) << log.Text() << tinyproxy.Output();
			EXPECT_EQ( handle->m_pResponse->m_eStatusCode, 200 );
			EXPECT_EQ( Body( handle.Get() ), "through the proxy" );
			EXPECT_TRUE( request->m_bUsingProxy );
			EXPECT_EQ( request->m_ipAndPortServer.IsValid(), bResolved );
			EXPECT_EQ( pClient->m_cRequestsProxied, 1u );
			const std::string strLine = c.m_bHTTPS ? "CONNECT " + strHost + " HTTP/1.1" : "GET http://" + strHost + "/files/a HTTP/1.1";
			EXPECT_NE( tinyproxy.Output().find( strLine ), std::string::npos ) << tinyproxy.Output();
			EXPECT_EQ( log.Text().find( "pw-7c1d" ), std::string::npos ) << "the proxy's password is in no log line";
		}
	}
	EXPECT_EQ( nginx.AccessLog().size(), 8u );
}

TEST_F( HTTPClientLiveTest, AConditionalGETIsAnsweredNotModifiedThenWithTheChangedFile )
{
	m_env.m_Resolver.Answer( "localhost", { "127.0.0.1" } );
	CTestNginx nginx;
	ASSERT_TRUE( nginx.BStart() ) << nginx.Output();
	for ( bool bHTTPS : { false, true } )
	{
		SCOPED_TRACE( bHTTPS ? "https" : "http" );
		const std::string strPath = std::string( "/files/ims-" ) + ( bHTTPS ? "s" : "p" );
		nginx.WriteFile( strPath, "first" );
		nginx.SetFileTime( strPath, time( nullptr ) - 3600 );
		const std::string strHost = HostAndPort( "localhost", bHTTPS ? nginx.HTTPSPort() : nginx.HTTPPort() );
		CReleasedAtEnd< CHTTPClientRequest > first( new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), strPath.c_str(), bHTTPS ) );
		CReleasedAtEnd< CHTTPRequestHandle > firstHandle( Send( first.Get() ) );
		ASSERT_TRUE( firstHandle->m_bSuccessful );
		const std::string strLastModified = ResponseHeader( firstHandle.Get(), "Last-Modified" );
		ASSERT_FALSE( strLastModified.empty() );

		struct Step_t
		{
			const char *m_pchName;
			bool m_bChangeFirst;
			int m_nStatus;
			const char *m_pchBody;
		};
		const Step_t rgSteps[] = { { "unchanged", false, 304, "" }, { "changed", true, 200, "second" } };
		for ( const Step_t &step : rgSteps )
		{
			SCOPED_TRACE( step.m_pchName );
			if ( step.m_bChangeFirst )
				nginx.WriteFile( strPath, "second" );
			CReleasedAtEnd< CHTTPClientRequest > request( new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), strPath.c_str(), bHTTPS ) );
			request->m_pkvRequestHeaders->FindKey( "If-Modified-Since", true )->SetString( strLastModified.c_str() );
			CHTTPRequestHandle *pHandle = m_pClient->SendRequest( request.Get(), false );
			// The owner waits on its own thread while the main thread runs the frames.
			pHandle->AddRef();
			std::atomic< bool > bSeen{ false };
			bool bSuccessful = false;
			int nStatus = 0;
			std::string strBody;
			std::thread owner( [ & ] {
				while ( !pHandle->m_bFinished.load( std::memory_order_acquire ) )
					std::this_thread::sleep_for( std::chrono::milliseconds( 2 ) );
				bSuccessful = pHandle->m_bSuccessful;
				nStatus = pHandle->m_pResponse->m_eStatusCode;
				strBody = Body( pHandle );
				pHandle->Release();
				bSeen.store( true, std::memory_order_release );
			} );
			const bool bDone = m_env.RunFrames( [ & ] { return bSeen.load( std::memory_order_acquire ); } );
			owner.join();
			ASSERT_TRUE( bDone );
			EXPECT_TRUE( bSuccessful );
			EXPECT_EQ( nStatus, step.m_nStatus );
			EXPECT_EQ( strBody, step.m_pchBody );
			pHandle->Release();
		}
	}
}

TEST_F( HTTPClientLiveTest, ARedirectChainEndsWithTheURLOfItsLastLeg )
{
	m_env.m_Resolver.Answer( "localhost", { "127.0.0.1" } );
	CTestNginx nginx;
	ASSERT_TRUE( nginx.BStart() ) << nginx.Output();
	nginx.WriteFile( "/files/landed", "landed" );
	for ( bool bHTTPS : { false, true } )
	{
		SCOPED_TRACE( bHTTPS ? "https" : "http" );
		const std::string strHost = HostAndPort( "localhost", bHTTPS ? nginx.HTTPSPort() : nginx.HTTPPort() );
		for ( const char *pchStart : { "/redirect/301", "/redirect/307" } )
		{
			SCOPED_TRACE( pchStart );
			CReleasedAtEnd< CHTTPClientRequest > request( new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), pchStart, bHTTPS ) );
			CReleasedAtEnd< CHTTPRequestHandle > handle( Send( request.Get() ) );
			ASSERT_TRUE( handle->m_bSuccessful );
			EXPECT_EQ( handle->m_pResponse->m_eStatusCode, 200 );
			EXPECT_EQ( Body( handle.Get() ), "landed" );
			EXPECT_STREQ( handle->m_pResponse->m_strActualUrl.Get(), "/files/landed" );
			EXPECT_STREQ( handle->m_pResponse->m_strActualHostName.Get(), strHost.c_str() );
		}
	}
	std::vector< std::string > vecPaths;
	for ( const std::string &strLine : nginx.AccessLog() )
		vecPaths.push_back( strLine.substr( strLine.find( ' ', strLine.find( ' ' ) + 1 ) + 1 ) );
	const std::vector< std::string > vecOneScheme = { "GET /redirect/301 HTTP/1.1", "GET /redirect/302 HTTP/1.1", "GET /redirect/307 HTTP/1.1",
		"GET /files/landed HTTP/1.1", "GET /redirect/307 HTTP/1.1", "GET /files/landed HTTP/1.1" };
	std::vector< std::string > vecExpected = vecOneScheme;
	vecExpected.insert( vecExpected.end(), vecOneScheme.begin(), vecOneScheme.end() );
	EXPECT_EQ( vecPaths, vecExpected );
}
} // namespace
