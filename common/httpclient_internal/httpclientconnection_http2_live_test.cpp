// HTTP/2 over real loopback sockets: what the frame-recording python peer reads of the session's
// set-up, headers and bodies, and how the connection answers its misbehaviour (length limits, resets,
// refusals, GOAWAY, pings); many parallel downloads from nghttpd over one connection; and the fall
// back to HTTP/1.1 when a TLS server does not pick "h2".
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cookiecontainer/cookiecontainer.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/httpclient_internal/httpclientconnection_http2.h"
#include "common/httpclient_internal/testhttp/h2testservers.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/httpclientmgr/httpclientmgr.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/platform.h"

namespace
{
std::string SHA256HexOf( const void *pvBytes, size_t cubBytes )
{
	unsigned char rgubDigest[ SHA256_DIGEST_LENGTH ];
	SHA256( static_cast< const unsigned char * >( pvBytes ), cubBytes, rgubDigest );
	static const char k_rgchHex[] = "0123456789abcdef";
	std::string strHex;
	for ( unsigned char ub : rgubDigest )
	{
		strHex.push_back( k_rgchHex[ ub >> 4 ] );
		strHex.push_back( k_rgchHex[ ub & 15 ] );
	}
	return strHex;
}

std::string BodyOf( CHTTPRequestHandle *pHandle )
{
	CUtlBuffer *pBody = pHandle->m_pResponse->GetBodyBuffer();
	return std::string( reinterpret_cast< const char * >( pBody->Base() ), ( size_t )pBody->TellPut() );
}

// A body handed out in pieces of a fixed size from a pattern, made once: handing a piece out costs no
// more than copying it, so the time an upload takes is the connection's.
class CPatternBodyProvider final : public IHTTPRequestBodyProvider
{
public:
	CPatternBodyProvider( uint32_t cubTotal, uint32_t cubPiece ) : m_cubPiece( cubPiece )
	{
		m_strAll.reserve( cubTotal );
		for ( uint32_t i = 0; i < cubTotal; ++i )
			m_strAll.push_back( char( 'a' + ( i * 7 + i / 251 ) % 26 ) );
	}
	~CPatternBodyProvider() override = default;
	uint32_t GetBodyLength() override { return ( uint32_t )m_strAll.size(); }
	void GetBodyData( uint32_t unOffset, CUtlBuffer &buf ) override
	{
		if ( unOffset < m_strAll.size() )
			buf.Put( m_strAll.data() + unOffset, ( int )std::min< size_t >( m_cubPiece, m_strAll.size() - unOffset ) );
	}
	const std::string &All() const { return m_strAll; }

private:
	uint32_t m_cubPiece;
	std::string m_strAll;
};

// Aborts the connection that carries the request from inside the session's callback that brings
// the response head.
class CAbortOnHeaders final : public IHTTPStreamingResponseHandler
{
public:
	int AddRef() override { return ++m_cRefs; }
	int Release() override { return --m_cRefs; }
	void OnRequestSent( CHTTPRequestHandle * ) override {}
	void OnHeadersReceived( CHTTPRequestHandle *, KeyValues * ) override
	{
		if ( m_pConnection )
			m_pConnection->AbortConnectionOrDefer();
		m_bAbortAsked = true;
	}
	void OnStreamingDataReceived( CHTTPRequestHandle *, CUtlBuffer & ) override {}
	void OnStreamingComplete( CHTTPRequestHandle *, uint32_t ) override {}

	int m_cRefs = 1;
	CHTTPClientConnection *m_pConnection = nullptr;
	bool m_bAbortAsked = false;
};

class HTTP2LiveTest : public ::testing::Test
{
protected:
	HTTP2LiveTest() { m_pClient->SetHTTP2Enabled( true ); }
	// Idle sessions go, and what their TLS connections still had queued runs before the client does.
	~HTTP2LiveTest() override
	{
		m_pClient->CloseIdleConnections();
		const CWorkThreadPool *pPool = m_pClient->m_pSSLWorkThreadPool;
		m_env.RunFrames( [ & ] { return !pPool->BHasPendingWork() && pPool->GetWorkItemsInProcessCount() == 0 && pPool->GetCompletedWorkItemCount() == 0; } );
		for ( CHTTPClientRequest *pRequest : m_vecRequests )
			pRequest->Release();
	}

	// A GET of the path at the port, handed over at once (its request lives as long as the test);
	// fnSetUp may adjust the request first. The caller releases the handle.
	CHTTPRequestHandle *SendGet( int nPort, const std::string &strPath, const std::function< void( CHTTPClientRequest * ) > &fnSetUp = nullptr )
	{
		m_vecRequests.push_back( NewHTTPSGet( nPort, strPath ) );
		if ( fnSetUp )
			fnSetUp( m_vecRequests.back() );
		return Send( m_vecRequests.back(), nPort );
	}
	// One request that opens the connection later requests share; true when it succeeded.
	bool BWarmUp( CTestH2Peer &peer )
	{
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( peer, "/warm" ) );
		return pHandle->m_bSuccessful;
	}

	// The request to localhost at the port, https, handed over as the resolve step would.
	CHTTPRequestHandle *Send( CHTTPClientRequest *pRequest, int nPort )
	{
		return SendResolved( m_pClient.get(), pRequest, LoopbackAddress( ( uint16_t )nPort ) );
	}
	static CHTTPClientRequest *NewHTTPSGet( int nPort, const std::string &strPath )
	{
		const std::string strHost = "localhost:" + std::to_string( nPort );
		return new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), strPath.c_str(), true );
	}
	// Runs frames until every handle finished, draining the python peer's output meanwhile.
	bool RunUntilFinished( const std::vector< CHTTPRequestHandle * > &vecHandles, CTestH2Peer *pPeer = nullptr )
	{
		return m_env.RunFrames( [ & ] {
			if ( pPeer )
				pPeer->Drain();
			for ( CHTTPRequestHandle *pHandle : vecHandles )
				if ( !pHandle->BFinished() )
					return false;
			return true;
		} );
	}
	// One GET to the peer, run to its end; the caller releases the handle.
	CHTTPRequestHandle *Exchange( CTestH2Peer &peer, const std::string &strPath )
	{
		CReleasedAtEnd< CHTTPClientRequest > pRequest( NewHTTPSGet( peer.Port(), strPath ) );
		CHTTPRequestHandle *pHandle = Send( pRequest.Get(), peer.Port() );
		EXPECT_TRUE( RunUntilFinished( { pHandle }, &peer ) ) << strPath;
		return pHandle;
	}
	// The only connection of the client's pool, or null.
	CHTTPClientConnection *OnlyConnection()
	{
		CHTTPClient::HostMap_t &map = m_pClient->GetHostMap();
		for ( int i = map.FirstIndex(); i != CHTTPClient::HostMap_t::InvalidIndex(); i = map.NextIndex( i ) )
		{
			for ( const CHTTPClient::ConnectionTree_t *pTree : { map.Peek( i ).m_pTreeWaitingConnections, map.Peek( i ).m_pTreeInUseConnections } )
				if ( pTree->Count() == 1 )
					return pTree->Element( pTree->FirstInOrder() );
		}
		return nullptr;
	}

	CHTTPConnectionTestEnv m_env{ true };
	std::unique_ptr< CHTTPClient > m_pClient = m_env.NewClient();
	std::vector< CHTTPClientRequest * > m_vecRequests;
};

TEST_F( HTTP2LiveTest, SetUpAnnouncesItsSettingsInOrderAndOpensTheConnectionWindow )
{
	struct Case
	{
		uint32_t unConnectionWindow;
		uint32_t unPeerWindowAfter;
		bool bOwnUpdate;
	};
	const Case cases[] = { { 0, 16777216, true }, { 524288, 524288, false }, { 3145728, 3145728, true } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.unConnectionWindow );
		CTestH2Peer peer;
		ASSERT_TRUE( peer.BStart() ) << peer.Output();
		m_pClient->m_unHTTP2ConnectionWindowSize = c.unConnectionWindow;
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( peer, "/size/10" ) );
		EXPECT_TRUE( pHandle->m_bSuccessful );
		EXPECT_TRUE( pHandle->m_pResponse->m_bSentOverHTTP2 );

		const std::vector< std::string > vecSettings = peer.Lines( "FRAME 1 SETTINGS 0 0 " );
		ASSERT_FALSE( vecSettings.empty() ) << peer.Output();
		// INITIAL_WINDOW_SIZE (4), MAX_CONCURRENT_STREAMS (3), ENABLE_PUSH (2).
		EXPECT_EQ( vecSettings[ 0 ], "FRAME 1 SETTINGS 0 0 4=8388608,3=100,2=0" );
		uint64_t ulWindow = 65535;
		std::vector< std::string > vecUpdates;
		for ( const std::string &strLine : peer.Lines( "FRAME 1 WINDOW_UPDATE 0 " ) )
		{
			vecUpdates.push_back( strLine.substr( strLine.rfind( ' ' ) + 1 ) );
			ulWindow += std::stoull( vecUpdates.back() );
		}
		ASSERT_FALSE( vecUpdates.empty() );
		// Our own first update opens all but the first MiB; the library adds what is missing.
		EXPECT_EQ( vecUpdates[ 0 ] == std::to_string( c.unPeerWindowAfter - 1048576 ), c.bOwnUpdate ) << vecUpdates[ 0 ];
		EXPECT_EQ( ulWindow, c.unPeerWindowAfter );
		m_pClient->CloseIdleConnections();
		m_env.Settle();
	}
}

TEST_F( HTTP2LiveTest, QueuedRequestWaitsForTheSettingsAckAndCarriesHostAsAuthority )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart( { "--ack-delay-ms", "400" } ) ) << peer.Output();
	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewHTTPSGet( peer.Port(), "/a?b=c" ) );
	pRequest->m_pkvRequestHeaders->CreateKey( "X-Mixed-Case" )->SetString( "v" );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get(), peer.Port() ) );
	ASSERT_TRUE( RunUntilFinished( { pHandle.Get() }, &peer ) );
	EXPECT_TRUE( pHandle->m_bSuccessful );
	EXPECT_EQ( BodyOf( pHandle.Get() ), "ok" );

	const int iAck = peer.LineIndex( "SENT 1 SETTINGS_ACK" );
	const int iRequest = peer.LineIndex( "REQUEST 1 1 " );
	ASSERT_GE( iAck, 0 ) << peer.Output();
	EXPECT_GT( iRequest, iAck ) << peer.Output();
	const std::string strAuthority = "localhost:" + std::to_string( peer.Port() );
	const std::vector< std::string > vecHeaders = peer.Lines( "HEADER 1 1 " );
	const std::vector< std::string > vecExpected = {
		"HEADER 1 1 :method GET",
		"HEADER 1 1 :path /a?b=c",
		"HEADER 1 1 :scheme https",
		"HEADER 1 1 :authority " + strAuthority,
	};
	ASSERT_GE( vecHeaders.size(), vecExpected.size() );
	EXPECT_EQ( std::vector< std::string >( vecHeaders.begin(), vecHeaders.begin() + 4 ), vecExpected );
	for ( const std::string &strLine : vecHeaders )
		EXPECT_EQ( strLine.find( " host " ), std::string::npos ) << strLine;
	EXPECT_NE( std::find( vecHeaders.begin(), vecHeaders.end(), "HEADER 1 1 x-mixed-case v" ), vecHeaders.end() );
}

TEST_F( HTTP2LiveTest, PostBodiesArriveByteForByte )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	// Pieces larger than a DATA frame and than the stream window, from a buffer and from a provider.
	CPatternBodyProvider provider( 2500000, 70000 );
	const std::string strBody = provider.All();
	for ( bool bProvider : { false, true } )
	{
		SCOPED_TRACE( bProvider );
		const std::string strHost = "localhost:" + std::to_string( peer.Port() );
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodPOST, strHost.c_str(), "/echo", true ) );
		if ( bProvider )
			pRequest->m_pBodyProvider = &provider;
		else
			pRequest->SetBodyData( strBody.data(), ( uint32_t )strBody.size() );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get(), peer.Port() ) );
		ASSERT_TRUE( RunUntilFinished( { pHandle.Get() }, &peer ) );
		EXPECT_TRUE( pHandle->m_bSuccessful );
		EXPECT_EQ( BodyOf( pHandle.Get() ), SHA256HexOf( strBody.data(), strBody.size() ) );
	}
	const std::vector< std::string > vecBodies = peer.Lines( "BODY " );
	ASSERT_EQ( vecBodies.size(), 2u );
	for ( const std::string &strLine : vecBodies )
		EXPECT_NE( strLine.find( " 2500000 " + SHA256HexOf( strBody.data(), strBody.size() ) ), std::string::npos ) << strLine;
}

TEST_F( HTTP2LiveTest, ResponsesAreReadAsTheirHeadersAndCodingAsk )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	struct Case
	{
		const char *pchPath;
		bool bSuccess;
		const char *pchBody;
	};
	const Case cases[] = {
		{ "/repeat", true, "ok" },
		{ "/gzip", true, "hello gzip" },
		{ "/gzip-bad", false, nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchPath );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( peer, c.pchPath ) );
		EXPECT_EQ( pHandle->m_bSuccessful, c.bSuccess );
		if ( c.pchBody )
		{
			EXPECT_EQ( BodyOf( pHandle.Get() ), c.pchBody );
		}
		if ( std::string( c.pchPath ) == "/repeat" )
		{
			KeyValues *pkvMulti = pHandle->m_pResponse->m_pkvResponseHeaders->FindKey( "x-multi" );
			ASSERT_TRUE( pkvMulti );
			EXPECT_STREQ( pkvMulti->GetString( nullptr ), "a,b" );
		}
	}
	EXPECT_EQ( m_pClient->m_cConnectionsCreated, 1u );
}

TEST_F( HTTP2LiveTest, TextThatCouldSplitAHeaderFailsBeforeAnyStreamOpens )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	struct Case
	{
		const char *pchName;
		const char *pchPath;
		const char *pchHeaderValue;
	};
	const Case cases[] = {
		{ "a header value with CR LF", "/a", "x\r\ninjected: 1" },
		{ "a header value with LF", "/a", "x\ninjected: 1" },
		{ "a path with a space", "/a b", nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CReleasedAtEnd< CHTTPClientRequest > pRequest( NewHTTPSGet( peer.Port(), c.pchPath ) );
		if ( c.pchHeaderValue )
			pRequest->m_pkvRequestHeaders->CreateKey( "X-Test" )->SetString( c.pchHeaderValue );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get(), peer.Port() ) );
		ASSERT_TRUE( RunUntilFinished( { pHandle.Get() }, &peer ) );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		EXPECT_FALSE( pHandle->m_bRequestSent );
	}
	EXPECT_TRUE( peer.Lines( "FRAME 1 HEADERS ", 200 ).empty() ) << peer.Output();
	// The connection is still good for a request that can go out.
	CReleasedAtEnd< CHTTPRequestHandle > pGood( Exchange( peer, "/good" ) );
	EXPECT_TRUE( pGood->m_bSuccessful );
	EXPECT_EQ( m_pClient->m_cConnectionsCreated, 1u );
}

TEST_F( HTTP2LiveTest, AnnouncedLengthsAreComparedWhole )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	ASSERT_TRUE( BWarmUp( peer ) );

	// Above 256 MiB, also when only the bits above 32 say so, the stream is cancelled; the data that
	// came with its head is dropped and the connection lives on.
	for ( const char *pchLength : { "268435457", "4294967297" } )
	{
		SCOPED_TRACE( pchLength );
		CHTTPClientLogCapture log;
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( peer, std::string( "/length/" ) + pchLength ) );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		EXPECT_TRUE( log.BHas( "content-length over 256M and we are not streaming" ) ) << log.Text();
	}
	m_env.RunFrames( [ & ] {
		peer.Drain();
		return peer.Lines( "FRAME 1 RST_STREAM " ).size() >= 2;
	} );
	const std::vector< std::string > vecResets = peer.Lines( "FRAME 1 RST_STREAM " );
	EXPECT_EQ( vecResets, std::vector< std::string >( { "FRAME 1 RST_STREAM 3 0 8", "FRAME 1 RST_STREAM 5 0 8" } ) ) << peer.Output();

	// Exactly 256 MiB is accepted: the stream stays open until we end it.
	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewHTTPSGet( peer.Port(), "/length/268435456" ) );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get(), peer.Port() ) );
	ASSERT_TRUE( m_env.RunFrames( [ & ] {
		peer.Drain();
		return pHandle->m_pResponse->m_cubBodyBytesReceived == 1024;
	} ) );
	m_env.Settle( 20 );
	EXPECT_FALSE( pHandle->BFinished() );
	EXPECT_EQ( peer.Lines( "FRAME 1 RST_STREAM ", 200 ).size(), 2u );
	// Aborting the request cancels its stream alone.
	m_pClient->AbortRequest( pHandle.Get() );
	EXPECT_TRUE( pHandle->BFinished() );
	EXPECT_FALSE( pHandle->m_bSuccessful );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return peer.Lines( "FRAME 1 RST_STREAM 7 0 8" ).size() == 1; } ) ) << peer.Output();
	CReleasedAtEnd< CHTTPRequestHandle > pAfter( Exchange( peer, "/after" ) );
	EXPECT_TRUE( pAfter->m_bSuccessful );
	EXPECT_EQ( m_pClient->m_cConnectionsCreated, 1u );
}

TEST_F( HTTP2LiveTest, ARequestsOwnLimitsCancelItsStreamWhileTheOthersFinish )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	struct Case
	{
		const char *pchPath;
		uint32_t cubMax;
		bool bSuccess;
		const char *pchReason; // the handle's failure reason, for a refusal
	};
	const Case cases[] = {
		{ "/size/100", 0, true, "" }, // first: opens the connection the others share
		{ "/size/5000", 1000, false, "the response's content-length 5000 is over the request's limit of 1000 bytes" },
		{ "/stream/5000", 1000, false, "the response body is over the request's limit of 1000 bytes" }, // no length; its data passes the limit
		{ "/size/3000", 0, true, "" },
		{ "/headers/16", 0, false, "its response headers are over 2M" },
		{ "/lines/1000", 0, true, "" },
		{ "/lines/1025", 0, false, "its response has over 1024 header lines" },
		// The limit holds the body as it inflates: to the limit it is taken, past it refused, and 64
		// MiB from 64 KB on the wire is refused without being inflated.
		{ "/gzip-zeros/1048576", 1048576, true, "" },
		{ "/gzip-zeros/1048577", 1048576, false, "the response body is over the request's limit of 1048576 bytes" },
		{ "/gzip-zeros/67108864", 1048576, false, "the response body is over the request's limit of 1048576 bytes" },
		{ "/size/20", 0, true, "" },
	};
	CHTTPClientLogCapture log;
	std::vector< CHTTPRequestHandle * > vecHandles;
	for ( const Case &c : cases )
		vecHandles.push_back( SendGet( peer.Port(), c.pchPath, [ & ]( CHTTPClientRequest *pRequest ) { pRequest->SetMaxResponseBodySize( c.cubMax ); } ) );
	EXPECT_TRUE( RunUntilFinished( vecHandles, &peer ) ) << peer.Output();
	for ( size_t i = 0; i < vecHandles.size(); ++i )
	{
		SCOPED_TRACE( cases[ i ].pchPath );
		EXPECT_EQ( vecHandles[ i ]->m_bSuccessful, cases[ i ].bSuccess ) << log.Text();
		EXPECT_STREQ( vecHandles[ i ]->m_strFailureReason.Get(), cases[ i ].pchReason );
		if ( cases[ i ].bSuccess && cases[ i ].cubMax != 0 )
		{
			EXPECT_TRUE( BodyOf( vecHandles[ i ] ) == std::string( cases[ i ].cubMax, '\0' ) );
		}
		vecHandles[ i ]->Release();
	}
	EXPECT_TRUE( log.BHas( "over 1024 header lines" ) ) << log.Text();
	EXPECT_TRUE( log.BHas( "Failing HTTP/2 request because the response body is over the request's limit of 1048576 bytes" ) ) << log.Text();
	EXPECT_TRUE( m_env.RunFrames( [ & ] { return peer.Lines( "FRAME 1 RST_STREAM " ).size() >= 4; } ) ) << peer.Output();
	EXPECT_EQ( peer.Lines( "FRAME 1 RST_STREAM ", 100 ).size(), 4u ) << peer.Output();
	for ( const std::string &strLine : peer.Lines( "FRAME 1 RST_STREAM " ) )
		EXPECT_EQ( strLine.substr( strLine.size() - 2 ), " 8" ) << strLine;
	EXPECT_EQ( m_pClient->m_cConnectionsCreated, 1u );
}

TEST_F( HTTP2LiveTest, AStreamsActivityTimeOutCancelsItAloneAndTheReportListsStreams )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	ASSERT_TRUE( BWarmUp( peer ) );

	std::vector< CHTTPRequestHandle * > vecHandles;
	for ( int i = 0; i < 3; ++i )
		vecHandles.push_back( SendGet( peer.Port(), "/hold", [ & ]( CHTTPClientRequest *pRequest ) { pRequest->m_unActivityTimeoutMS = i == 0 ? 600 : 60000; } ) );
	ASSERT_TRUE( m_env.RunFrames( [ & ] {
		peer.Drain();
		return peer.Lines( "REQUEST 1 " ).size() == 4;
	} ) ) << peer.Output();

	{
		CScopedSpewGroupLevels levels( k_ESpewHTTPClient, 1, 1 );
		CScopedRecordingLog log;
		m_env.m_ClientMgr.ReportStatus( 2 );
		const std::vector< std::string > vecLines = log.Lines();
		const std::string strGet = "         * GET https://localhost:" + std::to_string( peer.Port() ) + "/hold\n";
		const std::vector< std::string > vecTail = { "      Host localhost:" + std::to_string( peer.Port() ) + " - 1/1 connections (active/total - 1 HTTP/2) 3 reqs in flight\n",
			strGet, strGet, "         ...\n" };
		ASSERT_GE( vecLines.size(), vecTail.size() );
		EXPECT_EQ( std::vector< std::string >( vecLines.end() - 4, vecLines.end() ), vecTail );
	}

	// The first times out and its stream is cancelled; the other two go on.
	ASSERT_TRUE( RunUntilFinished( { vecHandles[ 0 ] }, &peer ) );
	EXPECT_FALSE( vecHandles[ 0 ]->m_bSuccessful );
	EXPECT_TRUE( vecHandles[ 0 ]->m_bTimedOutActivity );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "FRAME 1 RST_STREAM 3 0 8" ).empty(); } ) ) << peer.Output();
	m_env.Settle( 20 );
	EXPECT_FALSE( vecHandles[ 1 ]->BFinished() );
	EXPECT_FALSE( vecHandles[ 2 ]->BFinished() );
	EXPECT_EQ( OnlyConnection() ? OnlyConnection()->GetRequestsInFlightCount() : -1, 2 );
	for ( CHTTPRequestHandle *pHandle : { vecHandles[ 1 ], vecHandles[ 2 ] } )
		m_pClient->AbortRequest( pHandle );
	for ( CHTTPRequestHandle *pHandle : vecHandles )
		pHandle->Release();
}

TEST_F( HTTP2LiveTest, GoawayResendsTheStreamsAboveItsLastAndTheUnsubmitted )
{
	{
		SCOPED_TRACE( "streams above the last one processed" );
		CTestH2Peer peer;
		ASSERT_TRUE( peer.BStart( { "--goaway-after", "3" } ) ) << peer.Output();
		ASSERT_TRUE( BWarmUp( peer ) );
		std::vector< CHTTPRequestHandle * > vecHandles;
		for ( int i = 0; i < 3; ++i )
			vecHandles.push_back( SendGet( peer.Port(), "/r" + std::to_string( i ) ) );
		EXPECT_TRUE( RunUntilFinished( vecHandles, &peer ) );
		for ( size_t i = 0; i < vecHandles.size(); ++i )
		{
			EXPECT_TRUE( vecHandles[ i ]->m_bSuccessful ) << i;
			EXPECT_EQ( vecHandles[ i ]->m_cHTTP2Retries, i == 0 ? 0u : 1u ) << i;
			vecHandles[ i ]->Release();
		}
		EXPECT_EQ( peer.Lines( "REQUEST 1 " ).size(), 4u );
		EXPECT_EQ( peer.Lines( "REQUEST 2 " ).size(), 2u ) << peer.Output();
		EXPECT_EQ( m_pClient->m_cConnectionsCreated, 2u );
	}
	{
		SCOPED_TRACE( "a request not yet submitted" );
		CTestH2Peer peer;
		ASSERT_TRUE( peer.BStart( { "--goaway-before-ack" } ) ) << peer.Output();
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( peer, "/first" ) );
		// Handed back at the GOAWAY, or when the peer's close ends the connection first.
		EXPECT_TRUE( pHandle->m_bSuccessful );
		EXPECT_TRUE( peer.Lines( "REQUEST 1 " ).empty() );
		EXPECT_EQ( peer.Lines( "REQUEST 2 " ).size(), 1u ) << peer.Output();
	}
}

TEST_F( HTTP2LiveTest, ARefusedStreamIsSentAgainFiveTimes )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	struct Case
	{
		const char *pchPath;
		bool bSuccess;
	};
	for ( const Case &c : { Case{ "/refuse/5", true }, Case{ "/refuse/6", false } } )
	{
		SCOPED_TRACE( c.pchPath );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( peer, c.pchPath ) );
		EXPECT_EQ( pHandle->m_bSuccessful, c.bSuccess );
		EXPECT_EQ( pHandle->m_cHTTP2Retries, 5u );
		// The sixth refusal is the answer the owner is told of; the five before it are not.
		EXPECT_STREQ( pHandle->m_strFailureReason.Get(), c.bSuccess ? "" : "the HTTP/2 stream was closed with REFUSED_STREAM" );
	}
}

TEST_F( HTTP2LiveTest, PingsAndNewSettingsOnlyLog )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	CHTTPClientLogCapture log;
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Exchange( peer, "/ping" ) );
	EXPECT_TRUE( pHandle->m_bSuccessful );
	EXPECT_TRUE( log.BHas( "Got frame type 6 for stream 0" ) ) << log.Text();
	// The PING is answered by the session itself.
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "FRAME 1 PING 0 1 " ).empty(); } ) ) << peer.Output();
	CReleasedAtEnd< CHTTPRequestHandle > pAfter( Exchange( peer, "/after" ) );
	EXPECT_TRUE( pAfter->m_bSuccessful );
	EXPECT_EQ( m_pClient->m_cConnectionsCreated, 1u );
}

TEST_F( HTTP2LiveTest, AnAbortAskedForInsideACallbackRunsAfterIt )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	ASSERT_TRUE( BWarmUp( peer ) );
	CAbortOnHeaders handler;
	handler.m_pConnection = OnlyConnection();
	ASSERT_TRUE( handler.m_pConnection );
	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewHTTPSGet( peer.Port(), "/hold-not" ) );
	pRequest->SetStreamingResponseHandler( &handler );
	CAssertCapture asserts;
	CHTTPClientLogCapture log;
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get(), peer.Port() ) );
	ASSERT_TRUE( RunUntilFinished( { pHandle.Get() }, &peer ) );
	EXPECT_TRUE( handler.m_bAbortAsked );
	// Asked for inside the session's callback, the abort waited for the next run of the scheduled
	// functions.
	EXPECT_TRUE( m_env.RunFrames( [ & ] { return log.BHas( "AbortConnection - " ); } ) ) << log.Text();
	EXPECT_EQ( asserts.CountOf( "Can't AbortConnection as it deletes inside a HTTP2 callback" ), 1 ) << asserts.All();
	EXPECT_EQ( asserts.CountOf( "Hit destructor inside a HTTP2 callback" ), 0 );
	EXPECT_EQ( OnlyConnection(), nullptr );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "CLOSE 1" ).empty(); } ) ) << peer.Output();
	pRequest->ClearStreamingResponseHandler();
}

// An aborted session's last words reach the peer before the socket closes, and what it carried ends
// at once: an idle one closed by the pool, and one with a stream still open.
TEST_F( HTTP2LiveTest, AnAbortedSessionsGoawayReachesThePeer )
{
	for ( bool bStreamOpen : { false, true } )
	{
		SCOPED_TRACE( bStreamOpen ? "a stream open" : "idle" );
		CTestH2Peer peer;
		ASSERT_TRUE( peer.BStart() ) << peer.Output();
		ASSERT_TRUE( BWarmUp( peer ) );
		CHTTPClientConnection *pConnection = OnlyConnection();
		ASSERT_TRUE( pConnection );
		if ( bStreamOpen )
		{
			CReleasedAtEnd< CHTTPRequestHandle > pHeld( SendGet( peer.Port(), "/hold" ) );
			ASSERT_TRUE( m_env.RunFrames( [ & ] {
				peer.Drain();
				return !peer.Lines( "REQUEST 1 3 " ).empty();
			} ) ) << peer.Output();
			pConnection->AbortConnection();
			EXPECT_TRUE( pHeld->BFinished() ) << "failed with the abort, not after its close";
			EXPECT_FALSE( pHeld->m_bSuccessful );
		}
		else
		{
			m_pClient->CloseIdleConnections();
		}
		EXPECT_EQ( OnlyConnection(), nullptr );
		ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "CLOSE 1" ).empty(); } ) ) << peer.Output();
		EXPECT_EQ( peer.Lines( "FRAME 1 GOAWAY 0 0 0" ).size(), 1u ) << peer.Output();
	}
}

// A close that is no abort gives the streams still open their time: unlike an abort's, its request
// is not failed at once; it fails when the wait is over, and the peer sees the connection go.
TEST_F( HTTP2LiveTest, AGracefulCloseWaitsForTheOpenStreams )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	ASSERT_TRUE( BWarmUp( peer ) );
	CHTTPClientConnection *pConnection = OnlyConnection();
	ASSERT_TRUE( pConnection );
	CReleasedAtEnd< CHTTPRequestHandle > pOpen( SendGet( peer.Port(), "/hold" ) );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "REQUEST 1 3 " ).empty(); } ) ) << peer.Output();
	pConnection->CloseAndDelete();
	EXPECT_FALSE( pOpen->BFinished() ) << "the stream stays open through the close";
	EXPECT_EQ( OnlyConnection(), nullptr ) << "out of the pool at once";
	ASSERT_TRUE( RunUntilFinished( { pOpen.Get() }, &peer ) );
	EXPECT_FALSE( pOpen->m_bSuccessful );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "CLOSE 1" ).empty(); } ) ) << peer.Output();
	EXPECT_TRUE( peer.Lines( "FRAME 1 RST_STREAM 3 " ).empty() ) << "the stream was never cancelled";
}

// Once TLS refuses the session's frames (here a stream's cancel, as its time-out asks for it, after a
// graceful close shut TLS down), the session ends: the other open stream fails on the next frame, not
// after the close's wait, nothing more reaches the peer and the next request opens a new connection.
// The peer holds its socket open until told, so its close plays no part in what the client does.
TEST_F( HTTP2LiveTest, ASendThatTLSRefusesEndsTheSessionAndItsStreams )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart( { "--hold-close" } ) ) << peer.Output();
	ASSERT_TRUE( BWarmUp( peer ) );
	CReleasedAtEnd< CHTTPRequestHandle > pCancelled( SendGet( peer.Port(), "/hold" ) );
	CReleasedAtEnd< CHTTPRequestHandle > pOther( SendGet( peer.Port(), "/hold" ) );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return peer.Lines( "REQUEST 1 " ).size() == 3; } ) ) << peer.Output();
	CHTTPClientConnection *pConnection = OnlyConnection();
	ASSERT_TRUE( pConnection );

	CHTTPClientLogCapture log;
	pConnection->CloseAndDelete();
	pConnection->AbortRequestOnConnection( pCancelled.Get(), 0 );
	EXPECT_TRUE( pCancelled->BFinished() );
	EXPECT_FALSE( pCancelled->m_bSuccessful );
	EXPECT_TRUE( log.BHas( "Fatal HTTP2 error in nghttp2_session_send" ) ) << log.Text();
	EXPECT_FALSE( pOther->BFinished() );
	ASSERT_TRUE( RunUntilFinished( { pOther.Get() }, &peer ) );
	EXPECT_TRUE( log.BHas( "AbortConnection - " ) ) << log.Text();
	EXPECT_FALSE( pOther->m_bSuccessful );
	EXPECT_EQ( pOther->m_strFailureReason.Get(),
		"HTTP/2 frames to localhost:" + std::to_string( peer.Port() ) + " could not be sent: the TLS connection takes no more data" );

	ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "EOF 1" ).empty(); } ) ) << peer.Output();
	EXPECT_TRUE( peer.Lines( "FRAME 1 RST_STREAM " ).empty() ) << peer.Output();
	EXPECT_TRUE( peer.Lines( "FRAME 1 GOAWAY " ).empty() ) << peer.Output();
	ASSERT_TRUE( peer.BRelease() );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "CLOSE 1" ).empty(); } ) ) << peer.Output();

	CReleasedAtEnd< CHTTPRequestHandle > pAfter( Exchange( peer, "/after" ) );
	EXPECT_TRUE( pAfter->m_bSuccessful );
	EXPECT_EQ( m_pClient->m_cConnectionsCreated, 2u );
	EXPECT_EQ( peer.Lines( "REQUEST 2 " ).size(), 1u ) << peer.Output();
}

// A request handed to a session after TLS stopped taking data is submitted but never written: however
// the session then ends (the abort its failed send schedules, an abort at once, a close), it goes out
// again on a new connection and is answered there, while the stream written before fails.
TEST_F( HTTP2LiveTest, AStreamNeverWrittenGoesOutAgainOnTheNextConnection )
{
	struct Ending
	{
		const char *pchName;
		std::function< void( CHTTPClientConnection * ) > fnEnd;
	};
	const Ending endings[] = {
		{ "the abort the failed send scheduled", nullptr },
		{ "an abort at once", []( CHTTPClientConnection *pConnection ) { pConnection->AbortConnection(); } },
		{ "a close", []( CHTTPClientConnection *pConnection ) { pConnection->CloseAndDelete(); } },
	};
	for ( const Ending &ending : endings )
	{
		SCOPED_TRACE( ending.pchName );
		m_pClient = m_env.NewClient();
		m_pClient->SetHTTP2Enabled( true );
		CTestH2Peer peer;
		ASSERT_TRUE( peer.BStart( { "--hold-close" } ) ) << peer.Output();
		ASSERT_TRUE( BWarmUp( peer ) );
		CReleasedAtEnd< CHTTPRequestHandle > pWritten( SendGet( peer.Port(), "/hold" ) );
		ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "REQUEST 1 3 " ).empty(); } ) ) << peer.Output();
		CHTTPClientConnection *pConnection = OnlyConnection();
		ASSERT_TRUE( pConnection );
		EXPECT_TRUE( pWritten->m_bRequestSent );

		// The pool still offers the session; its TLS connection no longer takes data.
		pConnection->GetSSLConnection()->Shutdown();
		CReleasedAtEnd< CHTTPRequestHandle > pUnwritten( SendGet( peer.Port(), "/unwritten" ) );
		EXPECT_FALSE( pUnwritten->m_bRequestSent );
		EXPECT_FALSE( pUnwritten->BFinished() );
		if ( ending.fnEnd )
			ending.fnEnd( pConnection );

		ASSERT_TRUE( RunUntilFinished( { pWritten.Get(), pUnwritten.Get() }, &peer ) );
		EXPECT_FALSE( pWritten->m_bSuccessful );
		EXPECT_TRUE( pUnwritten->m_bSuccessful );
		EXPECT_EQ( BodyOf( pUnwritten.Get() ), "ok" );
		EXPECT_STREQ( pUnwritten->m_strFailureReason.Get(), "" );
		EXPECT_EQ( pUnwritten->m_cHTTP2Retries, 1u );
		EXPECT_EQ( peer.Lines( "REQUEST 1 " ).size(), 2u ) << peer.Output();
		EXPECT_EQ( peer.Lines( "REQUEST 2 1 GET /unwritten" ).size(), 1u ) << peer.Output();
		EXPECT_EQ( m_pClient->m_cConnectionsCreated, 2u );
		ASSERT_TRUE( peer.BRelease() );
		ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "CLOSE 1" ).empty(); } ) ) << peer.Output();
		m_pClient->CloseIdleConnections();
		m_env.RunFrames( [ & ] { return !m_pClient->m_pSSLWorkThreadPool->BHasPendingWork(); } );
	}
}

// A server that drops every session before it takes a request: the request is handed to a new
// connection five times, as a refused one would be, then fails rather than going round for ever.
TEST_F( HTTP2LiveTest, ARequestNoSessionTakesFailsAfterFiveMoreConnections )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart( { "--close-at-once" } ) ) << peer.Output();
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendGet( peer.Port(), "/never" ) );
	ASSERT_TRUE( RunUntilFinished( { pHandle.Get() }, &peer ) ) << m_pClient->m_cConnectionsCreated << " connections";
	EXPECT_FALSE( pHandle->m_bSuccessful );
	EXPECT_FALSE( pHandle->m_bRequestSent );
	EXPECT_EQ( pHandle->m_cHTTP2Retries, 5u );
	EXPECT_EQ( m_pClient->m_cConnectionsCreated, 6u );
	EXPECT_EQ( peer.Lines( "CONN " ).size(), 6u ) << peer.Output();
	EXPECT_TRUE( peer.Lines( "REQUEST " ).empty() ) << peer.Output();
}

// A host that breaks HTTP/2 and keeps the connection open: nghttp2 stops the session (it reads on
// without an error and ignores what comes), so the connection must end there. Before a request went
// out, it goes out again on a new connection within its five tries, then fails; once written, it
// fails at once. Either way in well under its own time-outs, naming nghttp2's error and the GOAWAY.
TEST_F( HTTP2LiveTest, ASessionNghttp2StoppedFailsItsRequestsAtOnceNamingWhy )
{
	for ( const H2Misbehaviour_t &c : k_rgH2Misbehaviours )
	{
		SCOPED_TRACE( c.m_pchName );
		m_pClient = m_env.NewClient();
		m_pClient->SetHTTP2Enabled( true );
		CTestH2Peer peer;
		ASSERT_TRUE( peer.BStart( { "--misbehave", c.m_pchName } ) ) << peer.Output();
		CHTTPClientLogCapture log;
		const double flStart = Plat_FloatTime();
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendGet( peer.Port(), "/manifest" ) );
		ASSERT_TRUE( RunUntilFinished( { pHandle.Get() }, &peer ) ) << log.Text();
		EXPECT_LT( Plat_FloatTime() - flStart, 2.0 ) << "the request's 60 s time-outs play no part";
		EXPECT_FALSE( pHandle->m_bSuccessful );
		EXPECT_FALSE( pHandle->m_bTimedOutAbsolute );
		EXPECT_FALSE( pHandle->m_bTimedOutActivity );
		EXPECT_EQ( pHandle->m_bRequestSent, c.m_bAfterRequest );
		const std::string strReason = pHandle->m_strFailureReason.Get();
		EXPECT_EQ( strReason.rfind( "the HTTP/2 session with localhost:" + std::to_string( peer.Port() ) + " ended: ", 0 ), 0u ) << strReason;
		EXPECT_NE( strReason.find( c.m_pchCause ), std::string::npos ) << strReason;
		EXPECT_TRUE( log.BHas( strReason.c_str() ) ) << log.Text();
		// Sent again on a new connection each time a session ended before it went out, five times.
		const uint32_t cConnections = c.m_bAfterRequest ? 1 : 1 + k_cHTTP2MaxRetries;
		EXPECT_EQ( pHandle->m_cHTTP2Retries, cConnections - 1 );
		EXPECT_EQ( m_pClient->m_cConnectionsCreated, cConnections );
		EXPECT_EQ( peer.Lines( "REQUEST " ).size(), c.m_bAfterRequest ? 1u : 0u ) << peer.Output();
		// Every connection was closed by the client.
		ASSERT_TRUE( m_env.RunFrames( [ & ] { return peer.Lines( "CLOSE " ).size() == cConnections; } ) ) << peer.Output();
		EXPECT_EQ( peer.Lines( "CONN " ).size(), cConnections ) << peer.Output();
	}
}

// An honest host's graceful GOAWAY: the stream it names as the last one it takes is answered after
// it, on the same connection, which ends only then; a request above it goes out on a new connection.
TEST_F( HTTP2LiveTest, AGracefulGoawayLetsTheStreamsItCoversFinish )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	ASSERT_TRUE( BWarmUp( peer ) );
	CReleasedAtEnd< CHTTPRequestHandle > pCovered( SendGet( peer.Port(), "/goaway-then-answer" ) );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "REQUEST 1 3 " ).empty(); } ) ) << peer.Output();
	CReleasedAtEnd< CHTTPRequestHandle > pAbove( SendGet( peer.Port(), "/after" ) );
	ASSERT_TRUE( RunUntilFinished( { pCovered.Get(), pAbove.Get() }, &peer ) );
	EXPECT_TRUE( pCovered->m_bSuccessful ) << pCovered->m_strFailureReason.Get();
	EXPECT_EQ( BodyOf( pCovered.Get() ), "ok" );
	EXPECT_EQ( pCovered->m_cHTTP2Retries, 0u );
	EXPECT_TRUE( pAbove->m_bSuccessful ) << pAbove->m_strFailureReason.Get();
	EXPECT_EQ( peer.Lines( "REQUEST 2 1 GET /after" ).size(), 1u ) << peer.Output();
	EXPECT_EQ( m_pClient->m_cConnectionsCreated, 2u );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "CLOSE 1" ).empty(); } ) ) << peer.Output();
}

// A DATA frame that carries nothing and does not end its stream is no sign of life: a flood of them
// (one each 20 ms) does not keep a request alive past its activity time-out.
TEST_F( HTTP2LiveTest, EmptyDataFramesDoNotKeepARequestAlive )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart( { "--misbehave", "empty-data" } ) ) << peer.Output();
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendGet( peer.Port(), "/drip", []( CHTTPClientRequest *pRequest ) { pRequest->m_unActivityTimeoutMS = 3000; } ) );
	ASSERT_TRUE( m_env.RunFrames( [ & ] {
		peer.Drain();
		return pHandle->BFinished() || pHandle->m_pResponse->m_eStatusCode == 200;
	} ) );
	ASSERT_FALSE( pHandle->BFinished() ) << "the head came first";
	const double flHead = Plat_FloatTime();
	ASSERT_TRUE( RunUntilFinished( { pHandle.Get() }, &peer ) );
	EXPECT_LT( Plat_FloatTime() - flHead, 6.0 );
	EXPECT_FALSE( pHandle->m_bSuccessful );
	EXPECT_TRUE( pHandle->m_bTimedOutActivity );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "FRAME 1 RST_STREAM 1 0 8" ).empty(); } ) ) << peer.Output();
}

// A request's absolute time-out runs from the first connection that took it, through every re-send
// and every wait in its host's queue: here sessions that each take 300 ms to refuse it, and a queue
// behind a connection that stopped taking requests while another stream holds it open.
TEST_F( HTTP2LiveTest, AnAbsoluteTimeOutHoldsAcrossResendsAndTheHostsQueue )
{
	// A GET of the path with the absolute time-out, from a current frame clock (the time-outs run on
	// it, and it stood still while the peer started): it ends at that time-out, as timed out.
	const auto ExpectTimedOutAbsolute = [ & ]( CTestH2Peer &peer, const char *pchPath, uint32_t unAbsoluteMS ) {
		m_env.Settle( 1 );
		const double flStart = Plat_FloatTime();
		CHTTPRequestHandle *pHandle = SendGet( peer.Port(), pchPath, [ & ]( CHTTPClientRequest *pRequest ) { pRequest->m_unAbsoluteTimeoutMS = unAbsoluteMS; } );
		EXPECT_TRUE( RunUntilFinished( { pHandle }, &peer ) );
		const double flSeconds = Plat_FloatTime() - flStart;
		EXPECT_TRUE( pHandle->m_bTimedOutAbsolute );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		EXPECT_GE( flSeconds, unAbsoluteMS * 0.0008 );
		EXPECT_LT( flSeconds, unAbsoluteMS * 0.001 + 2.0 );
		return pHandle;
	};
	{
		SCOPED_TRACE( "sessions that each end before it went out" );
		CTestH2Peer peer;
		ASSERT_TRUE( peer.BStart( { "--misbehave", "slow-goaway" } ) ) << peer.Output();
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( ExpectTimedOutAbsolute( peer, "/manifest", 1000 ) );
		EXPECT_GE( pHandle->m_cHTTP2Retries, 1u ) << "sent again before the time-out";
		EXPECT_LT( pHandle->m_cHTTP2Retries, k_cHTTP2MaxRetries ) << "not every session was waited out";
	}
	{
		SCOPED_TRACE( "the host's queue" );
		CTestH2Peer peer;
		ASSERT_TRUE( peer.BStart() ) << peer.Output();
		ASSERT_TRUE( BWarmUp( peer ) );
		m_pClient->SetMaxConnectionsInFlightPerHostOverride( ( "localhost:" + std::to_string( peer.Port() ) ).c_str(), 1 );
		CReleasedAtEnd< CHTTPRequestHandle > pHeld( SendGet( peer.Port(), "/hold" ) );
		ASSERT_TRUE( m_env.RunFrames( [ & ] { return !peer.Lines( "REQUEST 1 3 " ).empty(); } ) ) << peer.Output();
		// Refused once: the connection takes no more requests, and the one connection the host may
		// have is still open for the held stream, so the request waits in the queue.
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( ExpectTimedOutAbsolute( peer, "/refuse/1", 800 ) );
		EXPECT_EQ( pHandle->m_cHTTP2Retries, 1u );
		EXPECT_EQ( peer.Lines( "REQUEST 1 " ).size(), 3u ) << "never sent again: " << peer.Output();
		EXPECT_FALSE( pHeld->BFinished() );
		m_pClient->AbortRequest( pHeld.Get() );
	}
}

TEST_F( HTTP2LiveTest, ParallelDownloadsFromNghttpdShareOneConnection )
{
	CTestNghttpd server;
	ASSERT_TRUE( server.BStart() ) << server.Output();
	constexpr int k_cFiles = 20;
	std::vector< std::string > vecBodies;
	for ( int i = 0; i < k_cFiles; ++i )
	{
		std::string strBody;
		for ( int j = 0; j < 100000 + i * 7919; ++j )
			strBody.push_back( char( 'A' + ( j * ( i + 3 ) ) % 53 ) );
		server.WriteFile( "f" + std::to_string( i ), strBody );
		vecBodies.push_back( strBody );
	}
	CHTTPClientLogCapture log;
	std::vector< CHTTPRequestHandle * > vecHandles;
	for ( int i = 0; i < k_cFiles; ++i )
		vecHandles.push_back( SendGet( server.Port(), "/f" + std::to_string( i ) ) );
	EXPECT_TRUE( log.BHas( "we are still discovering HTTP/2 support" ) );
	EXPECT_TRUE( RunUntilFinished( vecHandles ) );
	for ( int i = 0; i < k_cFiles; ++i )
	{
		EXPECT_TRUE( vecHandles[ i ]->m_bSuccessful ) << i;
		EXPECT_TRUE( vecHandles[ i ]->m_pResponse->m_bSentOverHTTP2 ) << i;
		EXPECT_TRUE( BodyOf( vecHandles[ i ] ) == vecBodies[ i ] ) << i;
		vecHandles[ i ]->Release();
	}
	EXPECT_EQ( m_pClient->m_cConnectionsCreated, 1u );
	CHTTPClient::HostMap_t &map = m_pClient->GetHostMap();
	ASSERT_EQ( map.Count(), 1 );
	EXPECT_TRUE( map.Peek( map.FirstIndex() ).m_bHTTP2Supported );
}

TEST_F( HTTP2LiveTest, ATLSServerWithoutH2FallsBackToHTTP11 )
{
	CTestNginx nginx;
	ASSERT_TRUE( nginx.BStart() ) << nginx.Output();
	const std::string strHost = "localhost:" + std::to_string( nginx.HTTPSPort() );
	CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), "/", true ) );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get(), nginx.HTTPSPort() ) );
	ASSERT_TRUE( RunUntilFinished( { pHandle.Get() } ) );
	EXPECT_TRUE( pHandle->m_bSuccessful );
	EXPECT_EQ( pHandle->m_pResponse->m_eStatusCode, 204 );
	EXPECT_FALSE( pHandle->m_pResponse->m_bSentOverHTTP2 );
	CHTTPClient::HostMap_t &map = m_pClient->GetHostMap();
	ASSERT_EQ( map.Count(), 1 );
	EXPECT_TRUE( map.Peek( map.FirstIndex() ).m_bHTTP2SupportKnown );
	EXPECT_FALSE( map.Peek( map.FirstIndex() ).m_bHTTP2Supported );
	EXPECT_EQ( nginx.AccessLogThroughSentinel(), std::vector< std::string >( { "localhost . GET / HTTP/1.1" } ) );
}

TEST_F( HTTP2LiveTest, ThrottlingASocketTheCompletionPortsReadEndsItsSessionAfterItsStreams )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	ASSERT_TRUE( BWarmUp( peer ) );
	// The connection's socket is read by the completion ports, which cannot hold reads back.
	m_pClient->SetRecvThrottle( 1000000 );
	CReleasedAtEnd< CHTTPRequestHandle > pOnOld( Exchange( peer, "/size/10" ) );
	EXPECT_TRUE( pOnOld->m_bSuccessful );
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return OnlyConnection() == nullptr; } ) );
	CReleasedAtEnd< CHTTPRequestHandle > pOnNew( Exchange( peer, "/size/10" ) );
	EXPECT_TRUE( pOnNew->m_bSuccessful );
	EXPECT_EQ( m_pClient->m_cConnectionsCreated, 2u );
	EXPECT_EQ( peer.Lines( "REQUEST 2 " ).size(), 1u ) << peer.Output();
}

TEST_F( HTTP2LiveTest, EachSetCookieReachesTheJarAndComesBack )
{
	CTestH2Peer peer;
	ASSERT_TRUE( peer.BStart() ) << peer.Output();
	CReleasedAtEnd< CCookieContainer > pJar( new CCookieContainer );
	std::vector< std::string > vecBodies;
	// By address: the jar keeps no cookies of a single-label host such as localhost.
	const std::string strHost = "127.0.0.1:" + std::to_string( peer.Port() );
	for ( const char *pchPath : { "/set-cookies", "/echo-cookie" } )
	{
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodGET, strHost.c_str(), pchPath, true ) );
		pRequest->SetCookieContainer( pJar.Get() );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get(), peer.Port() ) );
		ASSERT_TRUE( RunUntilFinished( { pHandle.Get() }, &peer ) );
		EXPECT_TRUE( pHandle->m_bSuccessful );
		vecBodies.push_back( BodyOf( pHandle.Get() ) );
	}
	EXPECT_EQ( pJar->CountForTesting(), 2 );
	EXPECT_EQ( vecBodies, std::vector< std::string >( { "set", "b=2;a=1" } ) ) << peer.Output();
}

} // namespace
