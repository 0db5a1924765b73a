// Connection and request time-outs and aborts of requests a connection carries, over the in-memory
// transport: a kept-alive connection closes after its idle time-out, a connection time-out fails
// what the connection carries, one without requests waits 60 s, a silent peer mid-body ends on the
// activity time-out, a trickle that keeps the activity time-out from firing still ends on the
// absolute one, and an aborted request ends its HTTP/1.1 connection when it awaits its answer but
// writes nothing when it was only queued.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/httpclient_internal/testhttp/fakehttptransport.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"

namespace
{
const CIPAndPort k_adrTimeoutServer = LoopbackAddress( 8081 );

class HTTPRequestTimeoutTest : public ::testing::Test
{
protected:
	// A GET with the given time-outs (ms), written on a connected connection.
	CHTTPRequestHandle *SendWritten( CHTTPClient *pClient, CHTTPClientRequest *pRequest, uint32_t unActivityMS, uint32_t unAbsoluteMS )
	{
		pRequest->m_unActivityTimeoutMS = unActivityMS;
		pRequest->m_unAbsoluteTimeoutMS = unAbsoluteMS;
		CHTTPRequestHandle *pHandle = SendResolved( pClient, pRequest, k_adrTimeoutServer );
		if ( CFakeTCPConnection *pConnection = m_Transport.Made( 0 ) )
		{
			pConnection->CompleteConnect();
			pConnection->CompleteSends( pConnection->m_cubQueued );
		}
		m_env.Settle();
		return pHandle;
	}

	// The one connection of the pool (in use or idle), or null.
	static CHTTPClientConnection *OnlyConnection( CHTTPClient *pClient )
	{
		CHTTPClient::HostMap_t &map = pClient->GetHostMap();
		for ( int i = map.FirstIndex(); i != CHTTPClient::HostMap_t::InvalidIndex(); i = map.NextIndex( i ) )
		{
			for ( CHTTPClient::ConnectionTree_t *pTree : { map.Peek( i ).m_pTreeInUseConnections, map.Peek( i ).m_pTreeWaitingConnections } )
			{
				if ( pTree->Count() > 0 )
					return ( *pTree )[ pTree->FirstInOrder() ];
			}
		}
		return nullptr;
	}
	// One frame at the frame clock's time plus the offset, without following the platform clock.
	void RunFrameAt( int64_t lBase, int64_t cMicroSecOffset )
	{
		CSTime::SetServerTimeCur( ( uint64_t )( lBase + cMicroSecOffset ) );
		m_env.RunOneFrame();
	}

	CHTTPConnectionTestEnv m_env;
	CFakeHTTPTransport m_Transport;
};

// The connection's own time-out, re-armed from its requests' activity time-outs (0: the next run),
// fails every request it carries as timed out: one mid-answer with the socket reset, one still
// queued on a connection that is connecting without.
TEST_F( HTTPRequestTimeoutTest, ConnectionTimeoutFailsWhatTheConnectionCarries )
{
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	for ( const bool bAnswerBegun : { true, false } )
	{
		SCOPED_TRACE( bAnswerBegun ? "mid-answer" : "queued" );
		CHTTPClientLogCapture log;
		CReleasedAtEnd< CHTTPClientRequest > pRequest( NewGet() );
		pRequest->m_unActivityTimeoutMS = 60000;
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendResolved( pClient.get(), pRequest.Get(), k_adrTimeoutServer ) );
		CFakeTCPConnection *pSocket = m_Transport.Made( m_Transport.MadeCount() - 1 );
		ASSERT_TRUE( pSocket );
		if ( bAnswerBegun )
		{
			pSocket->CompleteConnect();
			pSocket->Deliver( "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc" );
		}
		m_env.Settle();
		CHTTPClientConnection *pConnection = OnlyConnection( pClient.get() );
		ASSERT_TRUE( pConnection );
		// The request's own timer still has a minute to go.
		pRequest->m_unActivityTimeoutMS = 0;
		pConnection->UpdateAbortStaleConnectionTimeout();
		m_env.Settle();
		ASSERT_TRUE( pHandle->BFinished() );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		EXPECT_TRUE( pHandle->m_bTimedOutActivity );
		EXPECT_FALSE( pHandle->m_bTimedOutAbsolute );
		EXPECT_EQ( CountPool( pClient.get() ).m_cInUse, 0 ) << "the connection is gone";
		EXPECT_TRUE( log.BHas( "Aborting stale client HTTP connection" ) ) << log.Text();
		EXPECT_FALSE( log.BHas( "Aborting stale HTTP request" ) ) << log.Text();
		EXPECT_EQ( log.BHas( "Closing HTTP 1.x connection hard" ), bAnswerBegun ) << log.Text();
		// Time-outs and aborts are routine on a poor line: the console shows them at 4, the log file at 5.
		EXPECT_EQ( log.LevelsOf( "Aborting stale client HTTP connection" ), ( std::vector< std::pair< int32_t, int32_t > >{ { 4, 5 } } ) );
		EXPECT_EQ( log.LevelsOf( "Closing HTTP 1.x connection hard" ), ( bAnswerBegun ? std::vector< std::pair< int32_t, int32_t > >{ { 4, 5 } } : std::vector< std::pair< int32_t, int32_t > >{} ) );
	}
}

// A connection that holds no request and is not kept alive (its one request was aborted while it
// connected) goes 60 s after it connected, not on its request's longer activity time-out.
TEST_F( HTTPRequestTimeoutTest, ConnectionWithoutRequestsGoesAfterSixtySeconds )
{
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	CHTTPClientLogCapture log;
	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewGet() );
	pRequest->m_unActivityTimeoutMS = 600000;
	pRequest->m_unAbsoluteTimeoutMS = 600000;
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendResolved( pClient.get(), pRequest.Get(), k_adrTimeoutServer ) );
	ASSERT_TRUE( m_Transport.Made( 0 ) );
	pClient->AbortRequest( pHandle.Get() );
	ASSERT_TRUE( pHandle->BFinished() );
	m_Transport.Made( 0 )->CompleteConnect();
	ASSERT_EQ( CountPool( pClient.get() ).m_cInUse, 1 );

	const int64_t lConnected = CSTime::LServerTimeCur();
	RunFrameAt( lConnected, 59000000 );
	EXPECT_EQ( CountPool( pClient.get() ).m_cInUse, 1 ) << "still waiting after 59 s";
	EXPECT_FALSE( log.BHas( "Aborting stale client HTTP connection" ) );
	RunFrameAt( lConnected, 61000000 );
	EXPECT_EQ( CountPool( pClient.get() ).m_cInUse, 0 ) << "gone after 61 s";
	EXPECT_TRUE( log.BHas( "Aborting stale client HTTP connection" ) ) << log.Text();
	EXPECT_EQ( m_Transport.Made( 0 ) ? m_Transport.Made( 0 )->m_strSent : "", "" );
}

TEST_F( HTTPRequestTimeoutTest, SilentPeerMidBodyEndsOnTheActivityTimeoutAndTheConnectionClosesHard )
{
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	CHTTPClientLogCapture log;
	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewGet() );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendWritten( pClient.get(), pRequest.Get(), 2000, 60000 ) );
	CFakeTCPConnection *pConnection = m_Transport.Made( 0 );
	ASSERT_TRUE( pConnection );
	ASSERT_TRUE( pHandle->m_bRequestSent );
	pConnection->Deliver( "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc" );
	m_env.Settle();
	ASSERT_FALSE( pHandle->BFinished() );
	// The connection's own time-out (the longest activity time-out of its requests) was re-armed by
	// the same bytes for the same time, and the scheduled functions run equal times in no set order:
	// it is pushed out, so that the request's own timer is the one due.
	CHTTPClientConnection *pHTTPConnection = OnlyConnection( pClient.get() );
	ASSERT_TRUE( pHTTPConnection );
	pRequest->m_unActivityTimeoutMS = 60000;
	pHTTPConnection->UpdateAbortStaleConnectionTimeout();

	const auto start = std::chrono::steady_clock::now();
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_GE( elapsed, std::chrono::milliseconds( 1500 ) );
	EXPECT_FALSE( pHandle->m_bSuccessful );
	EXPECT_TRUE( pHandle->m_bTimedOutActivity );
	EXPECT_FALSE( pHandle->m_bTimedOutAbsolute );
	const PoolCounts_t counts = CountPool( pClient.get() );
	EXPECT_EQ( counts.m_cWaiting + counts.m_cInUse, 0 ) << "the connection is gone";
	EXPECT_NE( log.Text().find( "due to network activity timeout" ), std::string::npos ) << log.Text();
	EXPECT_NE( log.Text().find( "Closing HTTP 1.x connection hard" ), std::string::npos ) << log.Text();
	EXPECT_EQ( log.LevelsOf( "due to network activity timeout" ), ( std::vector< std::pair< int32_t, int32_t > >{ { 4, 5 } } ) );
}

TEST_F( HTTPRequestTimeoutTest, TrickleKeepsTheActivityTimeoutOffButNotTheAbsoluteOne )
{
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	CHTTPClientLogCapture log;
	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewGet() );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendWritten( pClient.get(), pRequest.Get(), 2000, 4000 ) );
	ASSERT_TRUE( m_Transport.Made( 0 ) );
	m_Transport.Made( 0 )->Deliver( "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" );

	// One byte every 100 ms: never 2 s of silence, even on a loaded machine.
	const auto start = std::chrono::steady_clock::now();
	auto next = start;
	ASSERT_TRUE( m_env.RunFrames( [ & ] {
		if ( pHandle->BFinished() )
			return true;
		if ( std::chrono::steady_clock::now() >= next && m_Transport.Made( 0 ) )
		{
			m_Transport.Made( 0 )->Deliver( "x" );
			next += std::chrono::milliseconds( 100 );
		}
		return pHandle->BFinished();
	} ) );
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_GE( elapsed, std::chrono::milliseconds( 3500 ) );
	EXPECT_FALSE( pHandle->m_bSuccessful );
	EXPECT_TRUE( pHandle->m_bTimedOutAbsolute );
	EXPECT_FALSE( pHandle->m_bTimedOutActivity );
	EXPECT_NE( log.Text().find( "due to absolute timeout" ), std::string::npos ) << log.Text();
	EXPECT_EQ( log.LevelsOf( "due to absolute timeout" ), ( std::vector< std::pair< int32_t, int32_t > >{ { 4, 5 } } ) );
}

TEST_F( HTTPRequestTimeoutTest, AbortRequestEndsTheConnectionInFlightAndWritesNothingWhenQueued )
{
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();

	// In flight: the answer has begun; the connection goes with the request.
	{
		CReleasedAtEnd< CHTTPClientRequest > pRequest( NewGet() );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendWritten( pClient.get(), pRequest.Get(), 60000, 60000 ) );
		CFakeTCPConnection *pConnection = m_Transport.Made( 0 );
		ASSERT_TRUE( pConnection );
		pConnection->Deliver( "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc" );
		m_env.Settle();
		pClient->AbortRequest( pHandle.Get() );
		EXPECT_TRUE( pHandle->BFinished() );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		const PoolCounts_t counts = CountPool( pClient.get() );
		EXPECT_EQ( counts.m_cWaiting + counts.m_cInUse, 0 ) << "the connection is gone";
	}

	// Queued on a connection still connecting: dropped unwritten, completed once, and the connection
	// writes nothing when it connects.
	{
		CReleasedAtEnd< CHTTPClientRequest > pRequest( NewGet( "example.test", "/queued" ) );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendResolved( pClient.get(), pRequest.Get(), k_adrTimeoutServer ) );
		ASSERT_EQ( m_Transport.MadeCount(), 2u );
		CFakeTCPConnection *pConnection = m_Transport.Made( 1 );
		ASSERT_TRUE( pConnection );
		const uint32_t cCompletedBefore = pClient->m_cRequestsCompleted;
		pClient->AbortRequest( pHandle.Get() );
		EXPECT_TRUE( pHandle->BFinished() );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		EXPECT_EQ( pClient->m_cRequestsCompleted, cCompletedBefore + 1 );
		ASSERT_EQ( m_Transport.Made( 1 ), pConnection ) << "the connection stays";
		pConnection->CompleteConnect();
		m_env.Settle();
		EXPECT_EQ( m_Transport.SentBy( 1 ), "" );
		EXPECT_FALSE( pHandle->m_bRequestSent );
	}
}

TEST_F( HTTPRequestTimeoutTest, KeptAliveConnectionClosesAfterItsIdleTimeout )
{
	auto pClient = std::make_unique< CHTTPClient >( &m_env.m_ClientMgr, "Idle", 1, nullptr, 1, 3, nullptr, nullptr, 0 );
	CHTTPClientLogCapture log;
	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewGet() );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendWritten( pClient.get(), pRequest.Get(), 60000, 60000 ) );
	ASSERT_TRUE( m_Transport.Made( 0 ) );
	m_Transport.Made( 0 )->Deliver( "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" );
	ASSERT_TRUE( pHandle->m_bSuccessful );
	ASSERT_EQ( CountPool( pClient.get() ).m_cWaiting, 1 );

	const auto start = std::chrono::steady_clock::now();
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return CountPool( pClient.get() ).m_cWaiting == 0; } ) );
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_GE( elapsed, std::chrono::milliseconds( 900 ) );
	EXPECT_LT( elapsed, std::chrono::milliseconds( 3000 ) );
	EXPECT_NE( log.Text().find( "Aborting stale client HTTP connection" ), std::string::npos ) << log.Text();
}

} // namespace
