// The per-host connection pool, over the in-memory transport of the connection tests: the limit of
// connections per host and its overrides, what makes two requests share a connection, the host
// queue, aborting and closing, the bound on host entries, the status report, shutdown and the
// captive-portal simulation.
#include "common/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httpredirecthandler.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/httpclient_internal/testhttp/fakehttptransport.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Every request here is sent to this one address whatever its host name. Where a test finds
// separate pool entries or connections, the host name or the client certificate made them
// separate, not the address.
const CIPAndPort k_adrServer = LoopbackAddress( 8080 );
// A 204 has no body, so the blank line already completes the answer. An HTTP/1.1 connection stays
// open by default, which lets it go back to the pool and carry the next request.
constexpr const char *k_pchNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

// Refuses every redirect, so that a redirect answer is what the handle ends with.
class CNoRedirects final : public IHTTPRedirectHandler
{
public:
	bool BShouldFollowRedirect( CHTTPRequestHandle *, const char *, CUtlString &, KeyValues * ) override { return false; }
	void Validate( CValidator &, const char * ) override {}
};

class HTTPClientPoolTest : public ::testing::Test
{
protected:
	// A GET of http://<host>/<path> handed over as the resolve step would; the caller releases both.
	struct Sent_t
	{
		CHTTPClientRequest *m_pRequest;
		CHTTPRequestHandle *m_pHandle;
	};
	// The request is already sent or queued when this returns. Connections are numbered in the
	// order they are made, so the order of Get calls decides which index a test passes to Made()
	// or Answer(). A null pClient means the fixture's client.
	Sent_t Get( const char *pchHost, const char *pchPath = "/a", CHTTPClient *pClient = nullptr )
	{
		CHTTPClientRequest *pRequest = NewGet( pchHost, pchPath );
		return Sent_t{ pRequest, SendResolved( pClient ? pClient : m_pClient.get(), pRequest, k_adrServer ) };
	}
	void Release( Sent_t &sent )
	{
		sent.m_pHandle->Release();
		sent.m_pRequest->Release();
	}
	// The i-th connection made: connected and answering its request with 204.
	void Answer( size_t i )
	{
		// The index counts connections over all hosts, not per host, and a queued request takes no
		// number. A failed assertion here leaves only this helper; the calling test runs on.
		CFakeTCPConnection *pConnection = m_transport.Made( i );
		ASSERT_TRUE( pConnection );
		// The connect is completed only if it is still pending, so the helper serves fresh
		// connections as well as ones that are already connected or being reused.
		if ( pConnection->GetConnectionState() != k_EConnectionStateConnected )
			pConnection->CompleteConnect();
		pConnection->Deliver( k_pchNoContent );
	}

	CHTTPConnectionTestEnv m_env;
	CFakeHTTPTransport m_transport;
	// Declared last so that it is destroyed first, while the environment and the transport that
	// its connections run over still exist.
	std::unique_ptr< CHTTPClient > m_pClient = m_env.NewClient();
};

TEST_F( HTTPClientPoolTest, FourthRequestWaitsUntilOneOfThreeConnectionsReturns )
{
	// A braced list is evaluated left to right, so /1, /2 and /3 take connections 0, 1 and 2, and
	// /4 is the one that meets the limit of three.
	Sent_t rgSent[ 4 ] = { Get( "example.test", "/1" ), Get( "example.test", "/2" ), Get( "example.test", "/3" ), Get( "example.test", "/4" ) };
	EXPECT_EQ( m_transport.MadeCount(), 3u );
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cQueued, 1 );
	EXPECT_EQ( m_pClient->m_cRequestsDelayedForHostLimit, 1u );
	for ( size_t i = 0; i < 3; ++i )
		m_transport.Made( i )->CompleteConnect();
	// A completed connect frees no slot. Each of the three connections now carries its own
	// request, so /4 has to wait for an answer.
	EXPECT_FALSE( rgSent[ 3 ].m_pHandle->m_bRequestSent );

	// The second connection answers first: the waiting request goes out on it.
	Answer( 1 );
	EXPECT_TRUE( rgSent[ 1 ].m_pHandle->m_bSuccessful );
	EXPECT_TRUE( rgSent[ 3 ].m_pHandle->m_bRequestSent );
	// /4 is looked for in the bytes sent on connection 1, which proves reuse. The count of
	// connections made therefore stays at 3.
	EXPECT_NE( m_transport.Made( 1 )->m_strSent.find( "GET /4 " ), std::string::npos );
	EXPECT_EQ( m_transport.MadeCount(), 3u );
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cQueued, 0 );
	for ( Sent_t &sent : rgSent )
		Release( sent );
}

TEST_F( HTTPClientPoolTest, PerHostOverrideHoldsAndHostNamesDifferingInCaseAreDifferentHosts )
{
	m_pClient->SetMaxConnectionsInFlightPerHostOverride( "example.test", 1 );
	Sent_t first = Get( "example.test", "/1" );
	Sent_t second = Get( "example.test", "/2" );
	EXPECT_EQ( m_transport.MadeCount(), 1u );
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cQueued, 1 );

	// Another spelling is another host: the default limit, and a connection of its own.
	Sent_t rgOther[ 3 ] = { Get( "EXAMPLE.test", "/1" ), Get( "EXAMPLE.test", "/2" ), Get( "Example.Test", "/1" ) };
	EXPECT_EQ( m_transport.MadeCount(), 4u );
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cEntries, 3 );

	Answer( 1 ); // EXAMPLE.test's first goes back to the pool idle
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cQueued, 1 ) << "example.test still waits for its one connection";
	// Connection 0 is the only one example.test may have. Its answer lets the second request out
	// on that same connection, so the total stays at 4.
	Answer( 0 );
	EXPECT_TRUE( second.m_pHandle->m_bRequestSent );
	EXPECT_EQ( m_transport.MadeCount(), 4u );
	Release( first );
	Release( second );
	for ( Sent_t &sent : rgOther )
		Release( sent );
}

// Runs two certificate and key pairs through the same host and address twice. The first round has
// to make one connection per pair, and the second round has to find each pair's own idle
// connection again.
TEST_F( HTTPClientPoolTest, DifferentClientCertificatesNeverShareAConnection )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	const std::string rgstrLeaf[] = { "localhost", "localhostdns" };
	std::vector< Sent_t > vecSent;
	for ( int nRound = 0; nRound < 2; ++nRound )
	{
		for ( const std::string &strLeaf : rgstrLeaf )
		{
			CHTTPClientRequest *pRequest = NewGet( "example.test", "/a" );
			pRequest->SetClientCertificatePEMPaths( pki.Path( strLeaf + ".pem" ).c_str(), pki.Path( strLeaf + ".key" ).c_str() );
			vecSent.push_back( Sent_t{ pRequest, SendResolved( m_pClient.get(), pRequest, k_adrServer ) } );
			// strLeaf is a reference into the array, so comparing addresses tells which pair this
			// is: the first pair uses connection 0, the second connection 1. Answering inside the
			// loop matters, because the connection must be idle before the next round asks for it;
			// with a limit of three, a busy one could lead to a further connection instead of
			// reuse.
			Answer( &strLeaf == &rgstrLeaf[ 0 ] ? 0 : 1 );
		}
	}
	// Each pair made its connection in the first round and reused it in the second.
	EXPECT_EQ( m_transport.MadeCount(), 2u );
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cEntries, 2 );
	// Asking again with the same paths shows the context that belongs to each pair. Each call
	// hands back a reference, which is released below.
	COpenSSLContext *pFirst = m_pClient->GetSSLContext( pki.Path( "localhost.pem" ).c_str(), pki.Path( "localhost.key" ).c_str() );
	COpenSSLContext *pSecond = m_pClient->GetSSLContext( pki.Path( "localhostdns.pem" ).c_str(), pki.Path( "localhostdns.key" ).c_str() );
	EXPECT_NE( pFirst, pSecond );
	EXPECT_NE( pFirst, m_pClient->m_pSSLContext );
	pFirst->Release();
	pSecond->Release();
	for ( Sent_t &sent : vecSent )
	{
		EXPECT_TRUE( sent.m_pHandle->m_bSuccessful );
		Release( sent );
	}
}

// With one connection and room for one waiting request, the first request takes the connection,
// the second takes the queue place and the third finds both taken.
TEST_F( HTTPClientPoolTest, FullHostQueueFailsTheNextRequestAtOnce )
{
	m_pClient->SetMaxConnectionsInFlightPerHostOverride( "example.test", 1 );
	CHTTPClientLogCapture log;
	std::vector< Sent_t > vecSent;
	for ( int i = 0; i < 3; ++i )
	{
		CHTTPClientRequest *pRequest = NewGet( "example.test", "/a" );
		// The queue bound travels with the request, not with the client, so it is set on each one
		// before it is sent.
		pRequest->m_cMaxQueuedRequestsPerHost = 1;
		vecSent.push_back( Sent_t{ pRequest, SendResolved( m_pClient.get(), pRequest, k_adrServer ) } );
	}
	EXPECT_FALSE( vecSent[ 1 ].m_pHandle->BFinished() ) << "queued";
	// No frame has been run since the send: the refusal is complete by the time SendResolved
	// returns.
	EXPECT_TRUE( vecSent[ 2 ].m_pHandle->BFinished() );
	EXPECT_FALSE( vecSent[ 2 ].m_pHandle->m_bSuccessful );
	EXPECT_TRUE( log.BHas( "too many reqs already queued" ) ) << log.Text();
	for ( Sent_t &sent : vecSent )
		Release( sent );
}

TEST_F( HTTPClientPoolTest, ClosingConnectionSendsExactlyOneQueuedRequestOn )
{
	m_pClient->SetMaxConnectionsInFlightPerHostOverride( "example.test", 1 );
	Sent_t rgSent[ 3 ] = { Get( "example.test", "/1" ), Get( "example.test", "/2" ), Get( "example.test", "/3" ) };
	ASSERT_EQ( m_transport.MadeCount(), 1u );
	// Completing the connect sends /1, so the close that follows hits a request that is already
	// out and not one still waiting to be sent.
	m_transport.Made( 0 )->CompleteConnect();
	// The server goes away before answering the first request on its fresh connection.
	m_transport.Made( 0 )->PeerCloses();
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return rgSent[ 0 ].m_pHandle->BFinished(); } ) );
	EXPECT_FALSE( rgSent[ 0 ].m_pHandle->m_bSuccessful );
	// The closed connection frees a single slot under the limit of 1. Connections made go from 1
	// to 2, /2 leaves the queue, and /3 stays there as the one still counted.
	EXPECT_EQ( m_transport.MadeCount(), 2u ) << "one new connection, for the second request";
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cQueued, 1 );
	m_transport.Made( 1 )->CompleteConnect();
	EXPECT_NE( m_transport.Made( 1 )->m_strSent.find( "GET /2 " ), std::string::npos );
	EXPECT_FALSE( rgSent[ 2 ].m_pHandle->m_bRequestSent );
	for ( Sent_t &sent : rgSent )
		Release( sent );
}

TEST_F( HTTPClientPoolTest, AbortingAQueuedRequestDispatchesItFailedWithoutTellingItsHandler )
{
	m_pClient->SetMaxConnectionsInFlightPerHostOverride( "example.test", 1 );
	CRecordingResponseHandler handler;
	Sent_t first = Get( "example.test", "/1" );
	CHTTPClientRequest *pQueued = NewGet( "example.test", "/2" );
	// The handler lives on the stack and the request holds a reference to it. The count of 1
	// checked below is what remains once the abort has made the request let go.
	pQueued->SetResponseHandler( &handler );
	Sent_t second{ pQueued, SendResolved( m_pClient.get(), pQueued, k_adrServer ) };
	ASSERT_EQ( CountPool( m_pClient.get() ).m_cQueued, 1 );

	m_pClient->AbortRequest( second.m_pHandle );
	EXPECT_TRUE( second.m_pHandle->BFinished() );
	EXPECT_FALSE( second.m_pHandle->m_bSuccessful );
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cQueued, 0 );
	EXPECT_TRUE( handler.Completions().empty() ) << "the handler was detached first";
	EXPECT_EQ( handler.m_cRefs, 1 ) << "and given up";
	EXPECT_FALSE( first.m_pHandle->BFinished() ) << "the request on the connection goes on";
	Release( first );
	Release( second );
}

// Builds a redirect chain by hand instead of playing a redirect through a connection. The root is
// never sent; only its child goes to the client, where it queues behind the first request.
TEST_F( HTTPClientPoolTest, AbortingAChainWhoseLastLegIsQueuedFailsTheChainOnce )
{
	m_pClient->SetMaxConnectionsInFlightPerHostOverride( "example.test", 1 );
	CRecordingResponseHandler handler;
	Sent_t first = Get( "example.test", "/1" );
	// A redirect was followed: the root's follow-up waits for the host's one connection, held by its
	// parent and by the queue alone.
	CReleasedAtEnd< CHTTPClientRequest > rootRequest( NewGet( "example.test", "/0" ) );
	rootRequest->SetResponseHandler( &handler );
	// A null parent makes this handle the root of the chain. The child below is created with this
	// handle as its parent.
	CReleasedAtEnd< CHTTPRequestHandle > root( new CHTTPRequestHandle( rootRequest.Get(), m_pClient.get(), nullptr ) );
	CReleasedAtEnd< CHTTPClientRequest > followUp( NewGet( "example.test", "/2" ) );
	// The follow-up does not go through SendResolved, so the addresses and the finalizing have to
	// be supplied here before it is sent.
	followUp->m_ipAndPortServer = k_adrServer;
	followUp->m_ipAndPortConnect = k_adrServer;
	followUp->FinalizeRequest();
	CHTTPRequestHandle *pChild = new CHTTPRequestHandle( followUp.Get(), m_pClient.get(), root.Get() );
	// The reference that came with new passes to the root here, so the test never releases pChild.
	// After the abort pChild may be gone and must not be used.
	root->m_pRedirectRequestHandle = pChild;
	m_pClient->SendRequestForHandle( pChild, false );
	ASSERT_EQ( CountPool( m_pClient.get() ).m_cQueued, 1 );

	// The abort is given the root, although it is the child that sits in the queue. It has to
	// follow the redirect link down, take the child out of the queue and then finish the root as
	// failed.
	m_pClient->AbortRequest( root.Get() );
	EXPECT_TRUE( root->BFinished() );
	EXPECT_FALSE( root->m_bSuccessful );
	EXPECT_EQ( root->m_pRedirectRequestHandle, nullptr );
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cQueued, 0 );
	EXPECT_TRUE( handler.Completions().empty() ) << "the handler was detached first";
	EXPECT_FALSE( first.m_pHandle->BFinished() ) << "the request on the connection goes on";
	Release( first );
}

TEST_F( HTTPClientPoolTest, CloseIdleConnectionsClosesOnlyTheIdleOnes )
{
	Sent_t idle = Get( "example.test", "/1" );
	Sent_t busy = Get( "example.test", "/2" );
	// Answering connection 0 makes it idle, while connection 1 is connected but unanswered. That
	// gives one connection of each kind, which the two assertions confirm before anything is
	// closed.
	Answer( 0 );
	m_transport.Made( 1 )->CompleteConnect();
	ASSERT_EQ( CountPool( m_pClient.get() ).m_cWaiting, 1 );
	ASSERT_EQ( CountPool( m_pClient.get() ).m_cInUse, 1 );

	m_pClient->CloseIdleConnections();
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cWaiting, 0 );
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cInUse, 1 );
	EXPECT_FALSE( busy.m_pHandle->BFinished() );
	// The answer still arrives and completes the request, so the busy connection was left working
	// and not merely left in the count.
	Answer( 1 );
	EXPECT_TRUE( busy.m_pHandle->m_bSuccessful );
	Release( idle );
	Release( busy );
}

// Fills the host map one entry past its bound, once with the oldest entry idle and once with it
// busy. Only the idle one may be dropped; a busy one keeps its entry even though the map then
// stays over the bound.
TEST_F( HTTPClientPoolTest, BeyondTheHostBoundTheOldestIdleEntryGoesWithItsConnections )
{
	for ( bool bOldestBusy : { false, true } )
	{
		SCOPED_TRACE( bOldestBusy ? "oldest entry busy" : "oldest entry idle" );
		std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
		CFakeHTTPTransport transport;
		Sent_t oldest = Get( "oldest.test", "/", pClient.get() );
		transport.Made( 0 )->CompleteConnect();
		if ( !bOldestBusy )
			transport.Made( 0 )->Deliver( k_pchNoContent );
		ASSERT_EQ( CountPool( pClient.get() ).m_cWaiting, bOldestBusy ? 0 : 1 );
		// The handle is kept, not the pointer, because the connection object may be destroyed
		// along with its entry. Find() can then be asked whether it still exists.
		const HConnection hOldest = transport.Made( 0 )->GetHConnection();

		// 2048 hosts more, each with a connect that cannot start: each closes on the next frame.
		transport.m_bRefuseConnects = true;
		std::vector< Sent_t > vecOthers;
		for ( int i = 0; i < CHTTPClient::k_cMaxHostEntries; ++i )
			vecOthers.push_back( Get( ( "host" + std::to_string( i ) + ".test" ).c_str(), "/", pClient.get() ) );
		// Adding an entry does not trim the map by itself. Even in the idle run, where the oldest
		// entry could go, the count stands at 2048 + 1 = 2049 until the frames below have run.
		ASSERT_EQ( CountPool( pClient.get() ).m_cEntries, CHTTPClient::k_cMaxHostEntries + 1 );
		// The scheduled functions run within a frame's time budget: 2048 closes may take a few frames.
		EXPECT_TRUE( m_env.RunFrames( [ & ] {
			for ( Sent_t &sent : vecOthers )
			{
				if ( !sent.m_pHandle->BFinished() )
					return false;
			}
			return true;
		} ) );

		if ( bOldestBusy )
		{
			// All the other requests have finished, yet the count remains 2049: the busy oldest
			// entry is not dropped, and no younger entry is dropped in its place.
			EXPECT_EQ( CountPool( pClient.get() ).m_cEntries, CHTTPClient::k_cMaxHostEntries + 1 );
			EXPECT_TRUE( transport.Find( hOldest ) );
			EXPECT_FALSE( oldest.m_pHandle->BFinished() );
		}
		else
		{
			// Its idle connection was closed with it, not left running outside the pool.
			EXPECT_EQ( CountPool( pClient.get() ).m_cEntries, CHTTPClient::k_cMaxHostEntries );
			EXPECT_EQ( CountPool( pClient.get() ).m_cWaiting, 0 );
			// The connection leaves the pool first and disappears from the transport later, so its
			// end is awaited over further frames.
			ASSERT_TRUE( m_env.RunFrames( [ & ] { return !transport.Find( hOldest ); } ) );
		}
		// The client is destroyed by hand because the transport was declared after it and would
		// otherwise go first. In the busy run this is also what finishes the oldest request.
		pClient.reset();
		EXPECT_TRUE( oldest.m_pHandle->BFinished() );
		Release( oldest );
		for ( Sent_t &sent : vecOthers )
			Release( sent );
	}
}

TEST_F( HTTPClientPoolTest, StatusReportListsEachHostWithConnectionsAndItsRequests )
{
	m_pClient->SetMaxConnectionsInFlightPerHostOverride( "example.test", 1 );
	Sent_t rgSent[ 2 ] = { Get( "example.test", "/1" ), Get( "example.test", "/2" ) };
	Sent_t idle = Get( "idle.test", "/i" );
	// Connection 1 belongs to idle.test: /2 was queued and made no connection, so only
	// example.test's /1 came before it.
	Answer( 1 );
	CScopedSpewGroupLevels levels( k_ESpewHTTPClient, 1, 1 );
	CScopedRecordingLog log;
	m_env.m_ClientMgr.ReportStatus( 0 );
	// Log lines pass through a queue and must be flushed before the recording is read.
	CLogger::FlushEventQueue( false );
	// The one completed request is idle.test's. For example.test, /1 is listed by its URL because
	// it is on a connection, while /2 shows only in the queued count. The entry at index 3 is used
	// again by the silenced check below, so the order of this list matters.
	const std::vector< std::string > vecExpected = {
		"   Test - 0 total requests made 1 completed (3 max/host)\n",
		"      1 requests have been delayed due to a limit of 3 max connections/host.  1 hosts have seperate override values.\n",
		"      Host example.test - 1/1 connections (active/total - 0 HTTP/2) 1 reqs in flight\n",
		"         1 requests queued waiting for a connection\n",
		"         * GET http://example.test/1\n",
		"      Host idle.test - 0/1 connections (active/total - 0 HTTP/2) 0 reqs in flight\n",
	};
	std::vector< std::string > vecLines = log.Lines();
	// The requests were handed over past submission, so none counts as made. Hosts come in map
	// order: their lines are compared as a set after the client's own.
	ASSERT_EQ( vecLines.size(), vecExpected.size() );
	EXPECT_EQ( vecLines[ 0 ], vecExpected[ 0 ] );
	EXPECT_EQ( vecLines[ 1 ], vecExpected[ 1 ] );
	for ( size_t i = 2; i < vecExpected.size(); ++i )
		EXPECT_NE( std::find( vecLines.begin(), vecLines.end(), vecExpected[ i ] ), vecLines.end() ) << vecExpected[ i ];

	// With the group silenced, the queued requests are still reported, and nothing else.
	{
		CScopedSpewGroupLevels silenced( k_ESpewHTTPClient, 0, 0 );
		CScopedRecordingLog silencedLog;
		m_env.m_ClientMgr.ReportStatus( 0 );
		CLogger::FlushEventQueue( false );
		EXPECT_EQ( silencedLog.Lines(), std::vector< std::string >{ vecExpected[ 3 ] } );
	}
	for ( Sent_t &sent : rgSent )
		Release( sent );
	Release( idle );
}

// Puts one request on the connection and one in the queue, then ends the client in two ways. Both
// requests must be reported to the handler exactly once, whichever of the two ends them.
TEST_F( HTTPClientPoolTest, ShutdownOrDestructionFailsQueuedAndConnectedRequestsOnceEach )
{
	for ( bool bShutdownFirst : { true, false } )
	{
		SCOPED_TRACE( bShutdownFirst ? "shutdown, then destruction" : "destruction alone" );
		CFakeHTTPTransport transport;
		std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
		CRecordingResponseHandler handler;
		pClient->SetMaxConnectionsInFlightPerHostOverride( "example.test", 1 );
		std::vector< Sent_t > vecSent;
		for ( const char *pchPath : { "/live", "/queued" } )
		{
			CHTTPClientRequest *pRequest = NewGet( "example.test", pchPath );
			pRequest->SetResponseHandler( &handler );
			vecSent.push_back( Sent_t{ pRequest, SendResolved( pClient.get(), pRequest, k_adrServer ) } );
		}
		transport.Made( 0 )->CompleteConnect();
		ASSERT_TRUE( vecSent[ 0 ].m_pHandle->m_bRequestSent );
		ASSERT_EQ( CountPool( pClient.get() ).m_cQueued, 1 );

		if ( bShutdownFirst )
		{
			pClient->Shutdown();
			// Both completions are in as soon as Shutdown returns, without a frame being run.
			// Destroying the client afterwards must leave the count at 2; in the other run the
			// destructor alone has to bring it there.
			EXPECT_EQ( handler.Completions().size(), 2u );
		}
		pClient.reset();
		EXPECT_EQ( handler.Completions().size(), 2u ) << "each request fails once";
		for ( Sent_t &sent : vecSent )
		{
			EXPECT_TRUE( sent.m_pHandle->BFinished() );
			EXPECT_FALSE( sent.m_pHandle->m_bSuccessful );
			// The handler is a local that ends with this pass of the loop, so the request is made
			// to let go of it while it still exists.
			sent.m_pRequest->ClearResponseHandler();
			Release( sent );
		}
	}
}

TEST_F( HTTPClientPoolTest, CaptivePortalAnswersPlainHTTPWithoutConnecting )
{
	struct Case
	{
		ENetFakeLocalSystemState eState;
		int nStatus;
		uint32_t cubBody;
		const char *pchLocation;
	};
	const Case cases[] = {
		{ k_ENetFakeLocalSystemState_CaptivePortal_InPlace, 200, 45, "<none>" },
		{ k_ENetFakeLocalSystemState_CaptivePortal_Redirected, 307, 0, "http://localhost/kestrel-captive-portal/" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nStatus );
		CNet::SetFakeLocalSystemState( c.eState );
		CHTTPClientRequest *pRequest = NewGet( "example.test", "/page" );
		// Without this handler the 307 would be open to being followed, and the handle would not
		// end with the redirect answer itself. The request keeps its own reference, so the one
		// from new is released right after.
		IHTTPRedirectHandler *pNoRedirects = new CNoRedirects;
		pRequest->SetRedirectHandler( pNoRedirects );
		pNoRedirects->Release();
		Sent_t sent{ pRequest, SendResolved( m_pClient.get(), pRequest, k_adrServer ) };
		// The request is already finished when the send returns: the answer is built locally, with
		// no frame run and no connection made. It is also marked as not to be cached, so it cannot
		// later pass for the real page.
		EXPECT_TRUE( sent.m_pHandle->BFinished() );
		EXPECT_TRUE( sent.m_pHandle->m_bSuccessful );
		EXPECT_TRUE( sent.m_pHandle->m_bDontStoreInCache );
		CHTTPClientResponse *pResponse = sent.m_pHandle->m_pResponse;
		EXPECT_EQ( pResponse->m_eStatusCode, c.nStatus );
		EXPECT_EQ( ( uint32_t )pResponse->m_bufBody.TellPut(), c.cubBody );
		KeyValues *pkvLocation = pResponse->m_pkvResponseHeaders->FindKey( "Location" );
		EXPECT_STREQ( pkvLocation ? pkvLocation->GetString() : "<none>", c.pchLocation );
		EXPECT_EQ( m_transport.MadeCount(), 0u );
		Release( sent );
	}
	// The simulated state is global and would carry over into later tests. The loop uses only
	// EXPECT checks, which do not leave the test, so this line is reached even when a case fails.
	CNet::SetFakeLocalSystemState( k_ENetFakeLocalSystemState_Normal );
}

TEST_F( HTTPClientPoolTest, WithHTTP2OnASecondHTTPSRequestWaitsWhileTheHostsAnswerIsUnknown )
{
	struct Case
	{
		const char *pchName;
		bool bHTTP2Enabled;
		bool bHTTPS;
		// After the first request: the host's HTTP/2 support made known as supported, and whether
		// the first connection still counts as establishing.
		bool bKnownSupported;
		bool bStillEstablishing;
		size_t cConnectionsExpected;
		int cQueuedExpected;
	};
	// The second request waits only when HTTP/2 is on, the request is https and a first connection
	// is still being set up, because it may be able to share that connection. Where one of these
	// is missing, it gets a connection of its own, as the limit of three allows.
	const Case cases[] = {
		{ "support unknown: the second waits for the first connection", true, true, false, true, 1, 1 },
		{ "HTTP/2 off: no waiting", false, true, false, true, 2, 0 },
		{ "plain http never speaks HTTP/2", true, false, false, true, 2, 0 },
		{ "HTTP/2 spoken, a connection being set up: the second waits for it", true, true, true, true, 1, 1 },
		{ "HTTP/2 spoken, nothing being set up: a new connection", true, true, true, false, 2, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// The cases share one transport whose count only grows, so each case checks the difference
		// from its own start.
		const size_t cMadeBefore = m_transport.MadeCount();
		std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
		pClient->SetHTTP2Enabled( c.bHTTP2Enabled );
		CHTTPClientRequest *rgpRequests[ 2 ] = { new CHTTPClientRequest( k_EHTTPMethodGET, "example.test", "/1", c.bHTTPS ),
			new CHTTPClientRequest( k_EHTTPMethodGET, "example.test", "/2", c.bHTTPS ) };
		CHTTPRequestHandle *pFirst = SendResolved( pClient.get(), rgpRequests[ 0 ], k_adrServer );
		CHTTPClient::HostMap_t &map = pClient->GetHostMap();
		ASSERT_EQ( map.Count(), 1 );
		CHTTPClient::AddrConnectionInfo_t *pInfo = &map.Peek( map.FirstIndex() );
		// The connect is never completed, so nothing is learned from a server. The known and
		// supported flags are written straight into the host's entry to put it in the state the
		// case needs.
		if ( c.bKnownSupported )
		{
			pInfo->m_bHTTP2SupportKnown = true;
			pInfo->m_bHTTP2Supported = true;
		}
		// The count is saved before it is cleared, since clearing it only pretends that the first
		// connection has finished setting up.
		const int cEstablishing = pInfo->m_cHTTPConnectionsEstablishing;
		if ( !c.bStillEstablishing )
			pInfo->m_cHTTPConnectionsEstablishing = 0;
		CHTTPRequestHandle *pSecond = SendResolved( pClient.get(), rgpRequests[ 1 ], k_adrServer );
		// The first connection still counts itself as establishing when it goes.
		pInfo = &map.Peek( map.FirstIndex() );
		if ( !c.bStillEstablishing )
			pInfo->m_cHTTPConnectionsEstablishing += cEstablishing;
		EXPECT_EQ( m_transport.MadeCount() - cMadeBefore, c.cConnectionsExpected );
		EXPECT_EQ( CountPool( pClient.get() ).m_cQueued, c.cQueuedExpected );
		pClient.reset();
		for ( CHTTPRequestHandle *pHandle : { pFirst, pSecond } )
			pHandle->Release();
		for ( CHTTPClientRequest *pRequest : rgpRequests )
			pRequest->Release();
	}
}

// A connection that is still connecting counts as in use, since it already has a request. With one
// idle, one busy and one connecting, the total is 3 and the number in use 2.
TEST_F( HTTPClientPoolTest, ConnectionCountsAddUpIdleAndInUseConnectionsOfEveryHost )
{
	EXPECT_EQ( m_pClient->GetTotalConnectionCount(), 0 );
	EXPECT_EQ( m_pClient->GetInUseConnectionCount(), 0 );

	// a.test: one answered (idle) and one still carrying its request; b.test: one connecting.
	Sent_t rgSent[ 3 ] = { Get( "a.test", "/1" ), Get( "a.test", "/2" ), Get( "b.test", "/1" ) };
	Answer( 0 );
	m_transport.Made( 1 )->CompleteConnect();
	EXPECT_EQ( m_pClient->GetTotalConnectionCount(), 3 );
	EXPECT_EQ( m_pClient->GetInUseConnectionCount(), 2 );

	Answer( 1 );
	// b.test's connection was still connecting; Answer completes the connect before delivering.
	// All three are then idle, so the total stays at 3 while the number in use drops to 0.
	Answer( 2 );
	EXPECT_EQ( m_pClient->GetTotalConnectionCount(), 3 );
	EXPECT_EQ( m_pClient->GetInUseConnectionCount(), 0 );

	m_pClient->CloseIdleConnections();
	// The total is 0 straight after the call, with no frame run: closed connections leave the
	// count at once.
	EXPECT_EQ( m_pClient->GetTotalConnectionCount(), 0 );
	for ( Sent_t &sent : rgSent )
		Release( sent );
}

} // namespace
