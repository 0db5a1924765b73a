// A client with a response cache against nginx on loopback (static files with ETag and Last-Modified):
// a fresh record answers without the network, a stale one is revalidated (304 keeps the record, a
// changed file replaces it), requests held back while the cache is busy go out oldest first, and a
// shutdown fails what the cache and the busy list still hold.
#include "common/httpclient_internal/httprequestcache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpcacherecord.h"
#include "common/httpclient_internal/testhttp/cachetestsupport.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/httpclient_internal/testhttp/httptestservers.h"
#include "raro1/testsupport/scratchdir.h"
#include "rtime.h"

namespace
{
class HTTPRequestCacheLiveTest : public ::testing::Test
{
protected:
	HTTPRequestCacheLiveTest()
	{
		CRTime::UpdateRealTime();
		EXPECT_TRUE( m_nginx.BStart() ) << m_nginx.Output();
	}
	~HTTPRequestCacheLiveTest() override
	{
		m_pClient->Shutdown();
		CRTime::SetRTime32TimeCurForTesting( 0 );
	}

	// A GET of the nginx file at the path, addressed as the resolve step would leave it; the handle
	// with the caller's reference.
	CHTTPRequestHandle *Send( const std::string &strPath, bool bBypassCache = false, IHTTPResponseHandler *pHandler = nullptr )
	{
		const std::string strURL = "http://127.0.0.1:" + std::to_string( m_nginx.HTTPPort() ) + strPath;
		CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, strURL.c_str() );
		pRequest->SetResponseHandler( pHandler );
		pRequest->m_ipAndPortServer = LoopbackAddress( ( uint16_t )m_nginx.HTTPPort() );
		pRequest->m_ipAndPortConnect = pRequest->m_ipAndPortServer;
		CHTTPRequestHandle *pHandle = m_pClient->SendRequest( pRequest, bBypassCache );
		pRequest->Release();
		return pHandle;
	}
	// Sends, runs until the answer and the cache's file work are done. The request's response handler
	// hears of exactly this handle.
	CReleasedAtEnd< CHTTPRequestHandle > *Get( const std::string &strPath )
	{
		const size_t cCompletionsBefore = m_handler.Completions().size();
		m_vecHandles.push_back( std::make_unique< CReleasedAtEnd< CHTTPRequestHandle > >( Send( strPath, false, &m_handler ) ) );
		CHTTPRequestHandle *pHandle = m_vecHandles.back()->Get();
		EXPECT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished() && !m_pClient->BCacheHasUnfinishedFileWork(); } ) );
		m_env.Settle();
		const std::vector< CRecordingResponseHandler::Completion_t > vecCompletions = m_handler.Completions();
		EXPECT_EQ( vecCompletions.size(), cCompletionsBefore + 1 );
		if ( vecCompletions.size() == cCompletionsBefore + 1 )
		{
			EXPECT_EQ( vecCompletions.back().m_pHandle, pHandle );
		}
		return m_vecHandles.back().get();
	}
	static std::string Body( CHTTPRequestHandle *pHandle )
	{
		CUtlBuffer &buf = *pHandle->m_pResponse->GetBodyBuffer();
		return std::string( ( const char * )buf.Base(), buf.TellPut() );
	}

	CRecordingResponseHandler m_handler;
	CScratchDir m_dir;
	CTestNginx m_nginx;
	CHTTPConnectionTestEnv m_env{ true };
	std::unique_ptr< CHTTPClient > m_pClient =
		std::make_unique< CHTTPClient >( &m_env.m_ClientMgr, "Cached", 60, m_dir.Path( "cache" ).c_str(), 10, 3, nullptr, nullptr, 0 );
	std::vector< std::unique_ptr< CReleasedAtEnd< CHTTPRequestHandle > > > m_vecHandles;
};

TEST_F( HTTPRequestCacheLiveTest, AFreshRecordAnswersWithoutTheNetwork )
{
	m_nginx.WriteFile( "/files/fresh.txt", "fresh body" );
	// The file looks two days old when stored: fresh for 600 s.
	CRTime::SetRTime32TimeCurForTesting( CRTime::RTime32TimeCur() + 2 * 86400 );
	CHTTPRequestHandle *pFirst = Get( "/files/fresh.txt" )->Get();
	ASSERT_TRUE( pFirst->m_bSuccessful );
	EXPECT_FALSE( pFirst->m_pResponse->m_bServedFromCache );
	EXPECT_EQ( m_pClient->GetCacheEntryCount(), 1u );
	EXPECT_EQ( m_pClient->GetCacheTotalWritten(), 1u );

	CHTTPRequestHandle *pSecond = Get( "/files/fresh.txt" )->Get();
	EXPECT_TRUE( pSecond->m_bSuccessful );
	EXPECT_TRUE( pSecond->m_pResponse->m_bServedFromCache );
	EXPECT_EQ( Body( pSecond ), "fresh body" );
	EXPECT_EQ( m_pClient->GetCacheServedWithoutValidation(), 1u );
	EXPECT_EQ( m_nginx.AccessLogThroughSentinel().size(), 1u ) << "the second answer came from disk";
	EXPECT_EQ( m_pClient->GetCacheTotalWritten(), 1u );
}

TEST_F( HTTPRequestCacheLiveTest, AStaleRecordIsRevalidatedAndReplacedWhenTheFileChanged )
{
	m_nginx.WriteFile( "/files/stale.txt", "first version" );
	// The clock the cache reads moves with the frames in a program; here each step moves it.
	CRTime::UpdateRealTime();
	CHTTPRequestHandle *pFirst = Get( "/files/stale.txt" )->Get();
	ASSERT_TRUE( pFirst->m_bSuccessful );
	ASSERT_EQ( m_pClient->GetCacheEntryCount(), 1u ) << "stored for its validators, fresh for 0 s";

	// 304: the record answers, with the 304's headers merged in, and is written again. A second
	// later the 304 carries another Date than the stored answer.
	std::this_thread::sleep_for( std::chrono::milliseconds( 1100 ) );
	CRTime::UpdateRealTime();
	CHTTPRequestHandle *pSecond = Get( "/files/stale.txt" )->Get();
	EXPECT_TRUE( pSecond->m_bSuccessful );
	EXPECT_EQ( ( int )pSecond->m_pResponse->GetStatusCode(), 200 );
	EXPECT_TRUE( pSecond->m_pResponse->m_bServedFromCache );
	EXPECT_EQ( Body( pSecond ), "first version" );
	EXPECT_EQ( m_pClient->GetCacheServedWithValidation(), 1u );
	EXPECT_EQ( m_pClient->GetCacheValidationsFailed(), 0u );
	EXPECT_EQ( m_pClient->GetCacheTotalWritten(), 2u );
	ASSERT_EQ( m_nginx.AccessLogThroughSentinel().size(), 2u );
	EXPECT_STREQ( CacheHeaderValue( pSecond->m_pResponse->m_pkvResponseHeaders, "ETag" ),
		CacheHeaderValue( pFirst->m_pResponse->m_pkvResponseHeaders, "ETag" ) );
	const std::string strFirstDate = CacheHeaderValue( pFirst->m_pResponse->m_pkvResponseHeaders, "Date" );
	EXPECT_NE( CacheHeaderValue( pSecond->m_pResponse->m_pkvResponseHeaders, "Date" ), strFirstDate );
	{
		CHTTPClientLogCapture log;
		m_env.m_ClientMgr.ReportStatus( 0 );
		EXPECT_TRUE( log.BHas( "      Cache stats: 1 served with validation, 0 served without validation, 0 validations failed.  "
							   "Currently 1 in cache, 2 total written.\n" ) )
			<< log.Text();
	}

	// A changed file: the 200 answers and replaces the record.
	m_nginx.WriteFile( "/files/stale.txt", "second, longer version" );
	CRTime::UpdateRealTime();
	CHTTPRequestHandle *pThird = Get( "/files/stale.txt" )->Get();
	EXPECT_TRUE( pThird->m_bSuccessful );
	EXPECT_FALSE( pThird->m_pResponse->m_bServedFromCache );
	EXPECT_EQ( Body( pThird ), "second, longer version" );
	EXPECT_EQ( m_pClient->GetCacheValidationsFailed(), 1u );
	EXPECT_EQ( m_pClient->GetCacheServedWithValidation(), 1u );
	EXPECT_EQ( m_pClient->GetCacheEntryCount(), 1u );
	EXPECT_EQ( m_pClient->GetCacheTotalWritten(), 3u );

	CRTime::UpdateRealTime();
	CHTTPRequestHandle *pFourth = Get( "/files/stale.txt" )->Get();
	EXPECT_EQ( Body( pFourth ), "second, longer version" ) << "the new record, revalidated";
	EXPECT_EQ( m_pClient->GetCacheServedWithValidation(), 2u );
}

TEST_F( HTTPRequestCacheLiveTest, RequestsHeldBackWhileBusyGoOutOldestFirst )
{
	{
		const std::string strURL = "http://127.0.0.1:" + std::to_string( m_nginx.HTTPPort() ) + "/";
		CReleasedAtEnd< CHTTPClientRequest > pProbe( new CHTTPClientRequest( k_EHTTPMethodGET, strURL.c_str() ) );
		m_pClient->SetMaxConnectionsInFlightPerHostOverride( pProbe->m_strHostname.Get(), 1 );
	}
	std::vector< std::unique_ptr< CReleasedAtEnd< CHTTPRequestHandle > > > vecHandles;
	{
		CScopedPendingCacheWrites pending( 5 * 1048576 );
		ASSERT_TRUE( m_pClient->BIsCacheTooBusy() );
		for ( const char *pchPath : { "/files/1", "/files/2", "/files/3" } )
		{
			vecHandles.push_back( std::make_unique< CReleasedAtEnd< CHTTPRequestHandle > >( Send( pchPath, true ) ) );
			// One at a time through the workers, so that they arrive in this order.
			ASSERT_TRUE( m_env.RunFrames( [ & ] { return m_pClient->m_listHandlesDelayedForCache.Count() == ( int )vecHandles.size(); } ) );
		}
		m_env.Settle();
		EXPECT_TRUE( m_nginx.AccessLogThroughSentinel().empty() );
	}
	// One unlimited pass drains the list: the oldest takes the host's one connection, the others queue
	// behind it in their order. (A real frame stops after its time budget, which a slow build can use
	// up after the first request.)
	m_env.SetFrameClock();
	m_pClient->BFrameFuncHandleCompletedWorkItems( nullptr );
	EXPECT_EQ( m_pClient->m_listHandlesDelayedForCache.Count(), 0 );
	std::vector< CHTTPRequestHandle * > vecQueued;
	CHTTPClient::HostMap_t &map = m_pClient->GetHostMap();
	for ( int i = map.FirstIndex(); i != CHTTPClient::HostMap_t::InvalidIndex(); i = map.NextIndex( i ) )
	{
		CHTTPClient::HandleQueue_t &queue = *map.Peek( i ).m_pListWaitingRequestsForAddress;
		for ( int j = queue.Head(); j != queue.InvalidIndex(); j = queue.Next( j ) )
			vecQueued.push_back( queue[ j ] );
	}
	ASSERT_EQ( vecQueued.size(), 2u );
	EXPECT_EQ( vecQueued[ 0 ], vecHandles[ 1 ]->Get() );
	EXPECT_EQ( vecQueued[ 1 ], vecHandles[ 2 ]->Get() );
	ASSERT_TRUE( m_env.RunFrames( [ & ] {
		for ( const auto &pHandle : vecHandles )
			if ( !( *pHandle )->BFinished() )
				return false;
		return true;
	} ) );
	EXPECT_EQ( m_nginx.AccessLogThroughSentinel().size(), 3u );
}

TEST_F( HTTPRequestCacheLiveTest, ShutdownFailsParkedAndHeldBackRequests )
{
	CScopedPendingCacheWrites pending( 5 * 1048576 );
	CReleasedAtEnd< CHTTPRequestHandle > pParked( Send( "/files/parked" ) );
	CReleasedAtEnd< CHTTPRequestHandle > pHeldBack( Send( "/files/held", true ) );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return m_pClient->m_listHandlesDelayedForCache.Count() == 1; } ) );
	ASSERT_EQ( m_pClient->m_pRequestCache->GetHandlesWaitingForCacheCount(), 1 );

	m_pClient->Shutdown();
	for ( CHTTPRequestHandle *pHandle : { pParked.Get(), pHeldBack.Get() } )
	{
		EXPECT_TRUE( pHandle->BFinished() );
		EXPECT_FALSE( pHandle->m_bSuccessful );
	}
	EXPECT_EQ( m_pClient->m_listHandlesDelayedForCache.Count(), 0 );
	EXPECT_EQ( m_pClient->m_pRequestCache, nullptr );
	EXPECT_TRUE( m_nginx.AccessLogThroughSentinel().empty() );
}

} // namespace
