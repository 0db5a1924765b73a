// How connections end over real loopback sockets, against the scripted server: a body without a
// length is complete when the peer closes a plain connection, but over TLS only when the peer sent
// close_notify first; and a TLS connection whose close cannot finish is torn down after 15 waits of
// 100 ms instead of lingering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/httpclient_internal/testhttp/httptestservers.h"
#include "common/net/net.h"
#include "common/net/nettransport.h"
#include "common/runtime/workthreadpool.h"

namespace
{
class HTTPConnectionCloseLiveTest : public ::testing::Test
{
protected:
	// A GET of "/" from the scripted server, handed over as the resolve step would.
	CHTTPRequestHandle *Send( CHTTPClientRequest *pRequest, int nPort )
	{
		return SendResolved( m_pClient.get(), pRequest, LoopbackAddress( ( uint16_t )nPort ) );
	}
	static CHTTPClientRequest *NewLocalGet( int nPort, bool bHTTPS )
	{
		const std::string strHost = "localhost:" + std::to_string( nPort );
		return new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), "/", bHTTPS );
	}
	static int SocketCount()
	{
		INetTransport *pTransport = CNet::GetTransport( k_EConnectionTypeTCP );
		return pTransport ? pTransport->GetConnectionCount() : -1;
	}

	CHTTPConnectionTestEnv m_env{ true };
	std::unique_ptr< CHTTPClient > m_pClient = m_env.NewClient();
};

// Holds back every later completion of an ordered pool until released.
class CBlockingWorkItem final : public CWorkItem
{
public:
	const char *GetWorkItemClassName() const override { return "CBlockingWorkItem"; }
	const char *GetThreadProcessName() const override { return "CBlockingWorkItem::ThreadProcess"; }
	bool ThreadProcess( CWorkThread * ) override
	{
		while ( !m_bReleased.load() )
			std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
		return true;
	}
	bool DispatchCompletedWorkItem( CJobMgr * ) override
	{
		Release();
		return true;
	}
	std::atomic< bool > m_bReleased{ false };
};

TEST_F( HTTPConnectionCloseLiveTest, BodyWithoutLengthEndsOnAPlainCloseOverHTTPButOnlyOnCloseNotifyOverHTTPS )
{
	struct Case
	{
		const char *pchName;
		bool bHTTPS;
		const char *pchHead;
		const char *pchClose;
		bool bSuccess;
	};
	const char *pchNoLength = "HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n";
	const char *pchLength = "HTTP/1.1 200 OK\\r\\nContent-Length: 100\\r\\n\\r\\n";
	const Case cases[] = {
		{ "http, the peer closes", false, pchNoLength, "fin", true },
		{ "http, the peer resets", false, pchNoLength, "reset", false },
		{ "https, close_notify then close", true, pchNoLength, "notify", true },
		// The TCP close may be seen before the TLS work has read the close_notify in front of it.
		{ "https, close_notify and close at once", true, pchNoLength, "notify_fin", true },
		{ "https, a bare close", true, pchNoLength, "fin", false },
		{ "https, close_notify before the length is complete", true, pchLength, "notify", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// The body goes out in pieces with pauses, so the close finds the client mid-body.
		const std::string strScript = std::string( R"([{"read": "head"}, {"send": ")" ) + c.pchHead + R"("}, )"
									  + R"({"send": "first part, second part, third part", "piece": 11, "gap_ms": 20}, {"stall_ms": 50}, )"
									  + R"({"close": ")" + c.pchClose + R"("}])";
		CTestScriptedServer server;
		ASSERT_TRUE( server.BStart( strScript, c.bHTTPS ) ) << server.Output();
		CHTTPClientLogCapture log;
		CReleasedAtEnd< CHTTPClientRequest > pRequest( NewLocalGet( server.Port(), c.bHTTPS ) );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get(), server.Port() ) );
		ASSERT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) ) << server.Output();
		EXPECT_EQ( pHandle->m_bSuccessful, c.bSuccess ) << log.Text() << server.Output();
		if ( c.bSuccess )
		{
			CUtlBuffer *pBody = pHandle->m_pResponse->GetBodyBuffer();
			EXPECT_EQ( std::string( reinterpret_cast< const char * >( pBody->Base() ), ( size_t )pBody->TellPut() ), "first part, second part, third part" );
		}
		EXPECT_FALSE( pHandle->m_bTimedOutActivity );
		EXPECT_TRUE( m_env.RunFrames( [ & ] { return SocketCount() == 0; } ) ) << "the connection is gone";
	}
}

TEST_F( HTTPConnectionCloseLiveTest, TLSCloseThatCannotFinishEndsAfterFifteenWaitsOf100ms )
{
	// One answer on a kept-alive connection; later the server closes it without close_notify.
	CTestScriptedServer server;
	ASSERT_TRUE( server.BStart( R"([{"read": "head"}, {"send": "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {"stall_ms": 300}, {"close": "fin"}])",
		true ) )
		<< server.Output();
	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewLocalGet( server.Port(), true ) );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get(), server.Port() ) );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
	ASSERT_TRUE( pHandle->m_bSuccessful );
	ASSERT_EQ( CountPool( m_pClient.get() ).m_cWaiting, 1 );

	// The TLS work of the close never comes back while the pool's completions are held.
	CBlockingWorkItem *pBlocker = new CBlockingWorkItem;
	pBlocker->AddRef();
	ASSERT_TRUE( m_pClient->m_ThreadPool.AddWorkItem( pBlocker ) );
	ASSERT_EQ( server.WaitForLine( "DONE " ), "0" ) << server.Output();
	const auto closed = std::chrono::steady_clock::now();
	const bool bGone = m_env.RunFrames( [ & ] { return SocketCount() == 0; } );
	const auto elapsed = std::chrono::steady_clock::now() - closed;
	pBlocker->m_bReleased = true;
	pBlocker->Release();
	ASSERT_TRUE( bGone ) << "the connection still waits";
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cWaiting, 0 );
	EXPECT_GE( elapsed, std::chrono::milliseconds( 1300 ) ) << "it waited for the TLS work";
	EXPECT_LT( elapsed, std::chrono::milliseconds( 3000 ) );
	// What the pool held back comes back and is dispatched before the client goes.
	const CWorkThreadPool &pool = m_pClient->m_ThreadPool;
	EXPECT_TRUE( m_env.RunFrames(
		[ & ] { return !pool.BHasPendingWork() && pool.GetWorkItemsInProcessCount() == 0 && pool.GetCompletedWorkItemCount() == 0; } ) );
}

// The TCP close is seen before the TLS work that holds the rest of the body and the close_notify in
// front of it has come back: the close waits for that work, takes the rest of the body and counts
// the close_notify.
TEST_F( HTTPConnectionCloseLiveTest, CloseNotifyReadAfterTheTCPCloseStillEndsTheBody )
{
	CTestScriptedServer server;
	ASSERT_TRUE( server.BStart( R"([{"read": "head"}, {"send": "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npart one, "}, {"stall_ms": 400},)"
								R"( {"send": "part two"}, {"close": "notify_fin"}])",
		true ) )
		<< server.Output();
	CHTTPClientLogCapture log;
	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewLocalGet( server.Port(), true ) );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get(), server.Port() ) );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return pHandle->m_pResponse->m_cubBodyBytesReceived > 0 || pHandle->BFinished(); } ) );
	ASSERT_FALSE( pHandle->BFinished() );

	// From here the TLS work's results wait until the TCP close has been handled.
	CBlockingWorkItem *pBlocker = new CBlockingWorkItem;
	pBlocker->AddRef();
	ASSERT_TRUE( m_pClient->m_ThreadPool.AddWorkItem( pBlocker ) );
	ASSERT_EQ( server.WaitForLine( "DONE " ), "0" ) << server.Output();
	const bool bCloseSeen = m_env.RunFrames( [ & ] { return CountPool( m_pClient.get() ).m_cInUse == 0; } );
	EXPECT_FALSE( pHandle->BFinished() ) << "the close waits for the TLS work";
	pBlocker->m_bReleased = true;
	pBlocker->Release();
	ASSERT_TRUE( bCloseSeen );

	ASSERT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
	EXPECT_TRUE( pHandle->m_bSuccessful ) << log.Text();
	CUtlBuffer *pBody = pHandle->m_pResponse->GetBodyBuffer();
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( pBody->Base() ), ( size_t )pBody->TellPut() ), "part one, part two" );
	const CWorkThreadPool &pool = m_pClient->m_ThreadPool;
	EXPECT_TRUE( m_env.RunFrames(
		[ & ] { return !pool.BHasPendingWork() && pool.GetWorkItemsInProcessCount() == 0 && pool.GetCompletedWorkItemCount() == 0; } ) );
}

} // namespace
