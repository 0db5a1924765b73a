// Whole requests through the client over real loopback sockets, from SendRequest on: names resolved
// on the worker threads (through the test's resolver), proxies from the environment or set by hand
// carrying plain requests and tunnels to nginx through tinyproxy, conditional GETs polled from another
// thread, redirect chains, and a shutdown that finds TLS work done but not yet handed back.
#include "common/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/httpclient_internal/testhttp/h2testservers.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/httpclient_internal/testhttp/httptestservers.h"
#include "common/runtime/testsupport/workitems.h"
#include "common/tls/opensslconnection.h"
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
	EXPECT_EQ( nginx.AccessLogThroughSentinel().size(), 8u );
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
	const std::vector< std::string > vecOneScheme = { "GET /redirect/301 HTTP/1.1", "GET /redirect/302 HTTP/1.1", "GET /redirect/307 HTTP/1.1",
		"GET /files/landed HTTP/1.1", "GET /redirect/307 HTTP/1.1", "GET /files/landed HTTP/1.1" };
	std::vector< std::string > vecExpected = vecOneScheme;
	vecExpected.insert( vecExpected.end(), vecOneScheme.begin(), vecOneScheme.end() );
	std::vector< std::string > vecPaths;
	for ( const std::string &strLine : nginx.AccessLogThroughSentinel() )
		vecPaths.push_back( strLine.substr( strLine.find( ' ', strLine.find( ' ' ) + 1 ) + 1 ) );
	EXPECT_EQ( vecPaths, vecExpected );
}

// The client shuts down right after closing an idle HTTP/2 connection, before any frame handed back
// the TLS run that sends its GOAWAY: whether the run is done or still queued behind other work, it runs
// and goes back to its TLS connection, so nothing is dropped unseen and the TLS connection (here held
// by the test) is let go of by everyone else.
TEST_F( HTTPClientLiveTest, ShutdownRunsAndHandsBackTheTLSWorkItsConnectionsLeft )
{
	m_env.m_Resolver.Answer( "localhost", { "127.0.0.1" } );
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	for ( bool bQueuedBehindOtherWork : { false, true } )
	{
		SCOPED_TRACE( bQueuedBehindOtherWork ? "queued behind other work" : "done" );
		m_pClient = m_env.NewClient();
		m_pClient->SetHTTP2Enabled( true );
		CReleasedAtEnd< CHTTPClientRequest > request(
			new CHTTPClientRequest( k_EHTTPMethodGET, HostAndPort( "localhost", peer.Port() ).c_str(), "/size/10", true ) );
		CReleasedAtEnd< CHTTPRequestHandle > handle( Send( request.Get() ) );
		ASSERT_TRUE( handle->m_bSuccessful );

		CHTTPClient::HostMap_t &map = m_pClient->GetHostMap();
		ASSERT_EQ( map.Count(), 1 );
		const CHTTPClient::ConnectionTree_t *pIdle = map.Peek( map.FirstIndex() ).m_pTreeWaitingConnections;
		ASSERT_EQ( pIdle->Count(), 1 );
		COpenSSLConnection *pTLS = pIdle->Element( pIdle->FirstInOrder() )->GetSSLConnection();
		ASSERT_TRUE( pTLS );
		pTLS->AddRef();

		// Every thread of the pool busy with an item that waits for the release.
		CWorkThreadPool *pPool = m_pClient->m_pSSLWorkThreadPool;
		CThreadEvent release( true );
		std::vector< std::unique_ptr< CThreadEvent > > vecStarted;
		std::vector< CTestItem * > vecBusy;
		for ( int i = 0; bQueuedBehindOtherWork && i < pPool->GetThreadCount(); ++i )
		{
			vecStarted.push_back( std::make_unique< CThreadEvent >( true ) );
			vecBusy.push_back( new CTestItem( i ) );
			vecBusy.back()->m_pStarted = vecStarted.back().get();
			vecBusy.back()->m_pHold = &release;
			ASSERT_TRUE( pPool->AddWorkItem( vecBusy.back() ) );
			ASSERT_TRUE( vecStarted.back()->Wait( 10000 ) );
		}
		m_pClient->CloseIdleConnections();
		std::thread releaser;
		if ( bQueuedBehindOtherWork )
		{
			EXPECT_GT( pPool->GetPendingWorkItemCount(), 0 );
			// Only once the shutdown has begun.
			releaser = std::thread( [ &release ] {
				std::this_thread::sleep_for( std::chrono::milliseconds( 300 ) );
				release.Set();
			} );
		}
		else
		{
			// The pool's threads finish the run; no frame runs to hand it back.
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
			while ( ( pPool->BHasPendingWork() || pPool->GetCompletedWorkItemCount() == 0 ) && std::chrono::steady_clock::now() < deadline )
				std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
			ASSERT_GT( pPool->GetCompletedWorkItemCount(), 0 );
		}

		{
			CScopedRecordingLog log;
			m_pClient.reset();
			const std::string strThreads = log.GroupText( k_ESpewThreads );
			EXPECT_EQ( strThreads.find( "discarded" ), std::string::npos ) << strThreads;
		}
		if ( releaser.joinable() )
			releaser.join();
		EXPECT_EQ( pTLS->Release(), 0 ) << "a TLS run was dropped still holding its connection";
		for ( CTestItem *pItem : vecBusy )
			EXPECT_EQ( pItem->Release(), 0 );
	}
}
} // namespace
