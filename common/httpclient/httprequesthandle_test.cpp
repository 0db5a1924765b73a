// Request handles: what a new handle prepares, what dispatch records and tells, how completion walks
// a chain, and the WebSocket accept decision.
#include "common/httpclient/httprequesthandle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/httpclient/dummywebsocketcallback.h"
#include "common/httpclient/testsupport/clienttestenv.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"

namespace
{
// Checks request handles mostly without a network: a test builds a handle, writes its flags, time
// stamps or response fields directly, then calls DispatchRequest or BCompleteWebSocketUpgrade and
// looks at what changed. Connect failures land in the recording callback, and metrics land in a
// factory that keeps each record for reading. References are counted by hand: a new handle starts
// with one, CReleasedAtEnd gives one back, and a parent's m_pRedirectRequestHandle stands for one
// on the child, so each test that links a chain has to balance that one itself.
class CRecordingConnectionCallback final : public IConnectionCallback
{
public:
	struct Failure_t
	{
		HConnection m_hConnection;
		EResult m_eResult;
		uint64_t m_ulExtended;
	};
	void OnConnectCompleted( HConnection ) override { ++m_cOtherCalls; }
	void OnConnectFailed( HConnection hConnection, EResult eResult, uint64_t ulExtended ) override
	{
		m_vecFailures.push_back( { hConnection, eResult, ulExtended } );
	}
	void OnDisconnect( HConnection, EResult ) override { ++m_cOtherCalls; }
	void RecvPkt( CNetPacket * ) override { ++m_cOtherCalls; }
	bool BOnIncomingConnection( const CIPAndPort &, const CIPAndPort & ) override { return false; }
	void OnIncomingConnectionEstablished( HConnection, const CIPAndPort &, const CIPAndPort & ) override { ++m_cOtherCalls; }

	std::vector< Failure_t > m_vecFailures;
	int m_cOtherCalls = 0;
};

class RequestHandleTest : public ::testing::Test
{
protected:
	RequestHandleTest() : m_env( [ this ] { return &m_metrics; } ), m_pClient( m_env.NewClient() ) {}

	// A root handle of a new request, with the one reference the test holds.
	CHTTPRequestHandle *NewHandle( CHTTPClientRequest *pRequest, CHTTPRequestHandle *pParent = nullptr )
	{
		// With a parent, the new handle takes over the parent's response and points back at the
		// parent, but the parent does not yet point at it. Tests that need the whole chain set
		// m_pRedirectRequestHandle themselves.
		return new CHTTPRequestHandle( pRequest, m_pClient.get(), pParent );
	}

	// A WebSocket upgrade request whose key is the one of the protocol's example.
	CHTTPClientRequest *NewWebSocketRequest( IConnectionCallback *pCallback )
	{
		CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, "wss://127.0.0.1:8443/socket" );
		// 0x43 is the connection handle that a failed upgrade must hand back to OnConnectFailed.
		pRequest->SetWebSocketUpgrade( pCallback, 0x43, nullptr );
		// Written after SetWebSocketUpgrade so that this fixed key is the one that stands. The
		// accept value in WebSocketAcceptDecision is computed from it, so the two can only change
		// together.
		pRequest->m_pkvRequestHeaders->FindKey( "Sec-WebSocket-Key", true )->SetString( "dGhlIHNhbXBsZSBub25jZQ==" );
		return pRequest;
	}

	// Declared first because the environment's provider returns its address: members are destroyed
	// in reverse order, so the factory outlives both the environment and the client.
	CKeepingMetricsFactory m_metrics;
	CClientTestEnv m_env;
	std::unique_ptr< CHTTPClient > m_pClient;
};

TEST_F( RequestHandleTest, ANewHandlePreparesItsResponseForTheRequest )
{
	struct Case_t
	{
		const char *m_pchName;
		bool m_bHTTPS;
		bool m_bWipeRequested;
		bool m_bWipes;
	};
	// The response is wiped when the request uses TLS or when it asks for it: the first row has
	// only TLS, the second only the wish, the third neither.
	const Case_t cases[] = {
		{ "https", true, false, true },
		{ "plain, sensitive", false, true, true },
		{ "plain", false, false, false },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		CReleasedAtEnd< CHTTPClientRequest > request( new CHTTPClientRequest( k_EHTTPMethodGET, "h.test:8080", "/p/q", c.m_bHTTPS ) );
		// Both flags go on the request before the handle exists, because the response takes its
		// settings while the handle is being constructed.
		request->m_bWipeResponseData = c.m_bWipeRequested;
		request->m_bKeepContentEncoding = true;
		CReleasedAtEnd< CHTTPRequestHandle > handle( NewHandle( request.Get() ) );
		EXPECT_EQ( handle->m_pResponse->m_eStatusCode, 0 );
		EXPECT_STREQ( handle->m_pResponse->m_strActualUrl.Get(), "/p/q" );
		// The host name keeps its port, just as the request was given it.
		EXPECT_STREQ( handle->m_pResponse->m_strActualHostName.Get(), "h.test:8080" );
		EXPECT_EQ( handle->m_pResponse->m_bHTTPS, c.m_bHTTPS );
		EXPECT_TRUE( handle->m_pResponse->m_bKeepContentEncoding );
		EXPECT_EQ( handle->m_pResponse->m_bWipeOnDestroy, c.m_bWipes );
		EXPECT_FALSE( handle->BFinished() );
		EXPECT_EQ( handle->m_JobIDWaiting, k_GIDNil );
	}
}

TEST_F( RequestHandleTest, AChildSharesItsParentsResponseAfresh )
{
	CReleasedAtEnd< CHTTPClientRequest > first( new CHTTPClientRequest( k_EHTTPMethodGET, "a.test", "/a", true ) );
	CReleasedAtEnd< CHTTPRequestHandle > root( NewHandle( first.Get() ) );
	root->m_bBypassCache = true;
	// Leaves a status, a header and a body behind, as a redirect answer would, so that the checks
	// below can tell a cleared response from one that was empty anyway.
	root->m_pResponse->SetStatusCode( EHTTPStatusCode( 302 ) );
	root->m_pResponse->SetHeaderValue( "Location", "http://b.test/b" );
	root->m_pResponse->m_bufBody.PutString( "moved" );

	CReleasedAtEnd< CHTTPClientRequest > second( new CHTTPClientRequest( k_EHTTPMethodGET, "b.test", "/b", false ) );
	CReleasedAtEnd< CHTTPRequestHandle > child( NewHandle( second.Get(), root.Get() ) );
	// It is the same object and not a copy, so building the child also wipes out what the root had
	// received. Whatever is needed from the redirect answer has to be read before this point.
	EXPECT_EQ( child->m_pResponse, root->m_pResponse );
	EXPECT_EQ( child->m_pRedirectParentHandle, root.Get() );
	// The child's own request never asked for this; the flag comes from the parent.
	EXPECT_TRUE( child->m_bBypassCache );
	EXPECT_EQ( child->m_pResponse->m_eStatusCode, 0 );
	EXPECT_EQ( child->m_pResponse->m_pkvResponseHeaders->GetFirstSubKey(), nullptr );
	EXPECT_EQ( child->m_pResponse->m_bufBody.TellPut(), 0 );
	EXPECT_STREQ( child->m_pResponse->m_strActualUrl.Get(), "/b" );
	EXPECT_STREQ( child->m_pResponse->m_strActualHostName.Get(), "b.test" );
	EXPECT_FALSE( child->m_pResponse->m_bHTTPS );
	EXPECT_TRUE( child->m_pResponse->m_bWipeOnDestroy ) << "bytes that once came over TLS are still wiped";
}

TEST_F( RequestHandleTest, DispatchRecordsTheRequestsMetrics )
{
	for ( bool bHostDimension : { false, true } )
	{
		SCOPED_TRACE( bHostDimension ? "with the host dimension" : "without it" );
		CScopedConVarValue hostDimension( "@bHttpClientRecordHostnameDimension", bHostDimension ? "1" : "0" );
		ASSERT_TRUE( hostDimension.BFound() );
		// Drops the record of the previous round, since the size check below expects exactly one.
		m_metrics.Clear();
		CReleasedAtEnd< CHTTPClientRequest > request( NewGet( "metrics.test", "/m" ) );
		CReleasedAtEnd< CHTTPRequestHandle > handle( m_pClient->SendRequest( request.Get(), false ) );
		ASSERT_TRUE( m_env.RunFramesUntil( [ & ] { return handle->BFinished(); } ) );

		ASSERT_EQ( m_metrics.m_vecRecords.size(), 1u );
		CMetrics *pRecord = m_metrics.m_vecRecords[ 0 ];
		EXPECT_STREQ( MetricsSymbolText( pRecord->GetPayload()->m_catalog ).Get(), "job_metrics" );
		EXPECT_STREQ( MetricsSymbolText( pRecord->GetPayload()->m_program ).Get(), "" );
		EXPECT_STREQ( MetricsSymbolText( pRecord->GetPayload()->m_operation ).Get(), "http_request" );
		ASSERT_NE( RecordedMetric( pRecord, "http_client" ), nullptr );
		EXPECT_STREQ( RecordedMetric( pRecord, "http_client" )->m_pstrValue->Get(), "Test" );
		ASSERT_NE( RecordedMetric( pRecord, "status" ), nullptr );
		// The request ends without any HTTP answer, so the status keeps its starting value of 0.
		EXPECT_EQ( RecordedMetric( pRecord, "status" )->m_nValue, 0 );
		ASSERT_NE( RecordedMetric( pRecord, "is_websocket_connect" ), nullptr );
		EXPECT_FALSE( RecordedMetric( pRecord, "is_websocket_connect" )->m_bValue );
		ASSERT_NE( RecordedMetric( pRecord, "method" ), nullptr );
		EXPECT_STREQ( RecordedMetric( pRecord, "method" )->m_pstrValue->Get(), "GET" );
		// Only their presence is checked, as real timings vary; the next test sets the time stamps
		// itself and checks the values.
		for ( const char *pchDuration : { "connect_duration", "send_duration", "response_firstbyte_latency", "response_duration" } )
			EXPECT_NE( RecordedMetric( pRecord, pchDuration ), nullptr ) << pchDuration;
		const MetricValue_t *pHost = RecordedMetric( pRecord, "request_hostname" );
		ASSERT_EQ( pHost != nullptr, bHostDimension );
		if ( pHost )
		{
			EXPECT_STREQ( pHost->m_pstrValue->Get(), "metrics.test" );
		}
	}
}

TEST_F( RequestHandleTest, DurationsCountFromTheTunnelElseTheConnectionElseTheWorkers )
{
	// Three of the durations share one starting point: the tunnel stamp if it is not 0, else the
	// queued stamp if it is not 0, else the end of the worker's part. With the tunnel at 10 s,
	// connecting takes 12 - 10 = 2 s, the first byte 13 - 10 = 3 s and the response 14 - 10 = 4 s.
	// The "tunnel" row also has a queued stamp of 11 s, which proves that the tunnel goes first.
	struct Case_t
	{
		const char *m_pchName;
		float m_flTunnel;
		float m_flQueued;
		// The expected values are in microseconds, so 2 s reads 2000000.
		int64_t m_nConnect;
		int64_t m_nFirstByte;
		int64_t m_nResponse;
	};
	// Worker pool done at 9 s, sending from 12 s to 12.5 s, first byte at 13 s, complete at 14 s.
	const Case_t cases[] = {
		{ "tunnel", 10.0f, 11.0f, 2000000, 3000000, 4000000 },
		{ "queued on a connection", 0.0f, 11.0f, 1000000, 2000000, 3000000 },
		{ "neither", 0.0f, 0.0f, 3000000, 4000000, 5000000 },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		m_metrics.Clear();
		CReleasedAtEnd< CHTTPClientRequest > request( NewGet() );
		CReleasedAtEnd< CHTTPRequestHandle > handle( NewHandle( request.Get() ) );
		// A float holds all the stamps used here exactly, so the durations can be compared for
		// equality.
		handle->m_flTimeThreadedWorkCompleted = 9.0f;
		handle->m_flTimeTunnelRequestSent = c.m_flTunnel;
		handle->m_flTimeQueuedOnConnection = c.m_flQueued;
		handle->m_flTimeSendStarted = 12.0f;
		handle->m_flTimeSendCompleted = 12.5f;
		handle->m_flTimeFirstByteReceived = 13.0f;
		handle->m_flTimeResponseCompleted = 14.0f;
		handle->m_bSuccessful = true;
		handle->DispatchRequest();

		ASSERT_EQ( m_metrics.m_vecRecords.size(), 1u );
		CMetrics *pRecord = m_metrics.m_vecRecords[ 0 ];
		EXPECT_EQ( RecordedMetric( pRecord, "connect_duration" )->m_nValue, c.m_nConnect );
		// Sending is measured from its own start, 12.5 - 12 = 0.5 s, and so is the same in every
		// row.
		EXPECT_EQ( RecordedMetric( pRecord, "send_duration" )->m_nValue, 500000 );
		EXPECT_EQ( RecordedMetric( pRecord, "response_firstbyte_latency" )->m_nValue, c.m_nFirstByte );
		EXPECT_EQ( RecordedMetric( pRecord, "response_duration" )->m_nValue, c.m_nResponse );
		EXPECT_EQ( RecordedMetric( pRecord, "response_duration" )->m_eType, k_EMetricValueTypeMeasurementInt );
		EXPECT_TRUE( handle->BFinished() );
		EXPECT_TRUE( handle->m_bSuccessful );
	}
}

TEST_F( RequestHandleTest, CompletionCarriesTheLastLegsOutcomeToTheRootAndTellsItsHandlerOnce )
{
	CRecordingResponseHandler handler;
	CReleasedAtEnd< CHTTPClientRequest > first( NewGet( "a.test", "/a" ) );
	first->SetResponseHandler( &handler );
	CReleasedAtEnd< CHTTPRequestHandle > root( NewHandle( first.Get() ) );
	// The opposite of what the child will report, so the check after the dispatch shows that the
	// last leg's outcome overwrites the root's.
	root->m_bSuccessful = true;
	CReleasedAtEnd< CHTTPClientRequest > second( NewGet( "a.test", "/b" ) );
	// Both legs carry the handler, so a completion told once per leg would show up as two entries.
	second->SetResponseHandler( &handler );
	CHTTPRequestHandle *pChild = NewHandle( second.Get(), root.Get() );
	root->m_pRedirectRequestHandle = pChild; // the parent holds the child's first reference
	pChild->AddRef();                        // and the test one more, to look at it afterwards

	pChild->m_bSuccessful = false;
	pChild->m_bTimedOutActivity = true;
	// Only the last leg is dispatched; its success and timeout flags travel up to the root, and
	// the root is the one that finishes.
	pChild->DispatchRequest();

	EXPECT_TRUE( root->BFinished() );
	EXPECT_FALSE( pChild->BFinished() ) << "only the root is ever finished";
	EXPECT_FALSE( root->m_bSuccessful );
	EXPECT_TRUE( root->m_bTimedOutActivity );
	EXPECT_FALSE( root->m_bTimedOutAbsolute );
	EXPECT_EQ( root->m_pRedirectRequestHandle, nullptr ) << "the finished chain lets go of its child";
	const std::vector< CRecordingResponseHandler::Completion_t > completions = handler.Completions();
	ASSERT_EQ( completions.size(), 1u );
	// The handler is given the root, the handle its caller knows, although the child was the one
	// dispatched.
	EXPECT_EQ( completions[ 0 ].m_pHandle, root.Get() );
	EXPECT_TRUE( completions[ 0 ].m_bOnMainThread );
	EXPECT_EQ( pChild->Release(), 0 ) << "the test held the last reference of the child";
}

TEST_F( RequestHandleTest, WebSocketAcceptDecision )
{
	struct Case_t
	{
		const char *m_pchName;
		int m_nStatus;
		const char *m_pchAccept; // null: no header
		const char *m_pchUpgrade;
		bool m_bAbandonHandle;
		bool m_bAbandonParent;
		bool m_bAccepted;
		// An answer that does not fit leaves m_bSuccessful alone; only an abandoned handle or
		// parent clears it.
		bool m_bSuccessfulCleared;
	};
	// An upgrade needs status 101, an Upgrade header equal to "websocket" in any case, and the
	// exact accept value. That value is base64, where case carries data, so the same letters in
	// capitals are refused.
	const Case_t cases[] = {
		{ "the right answer", 101, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "websocket", false, false, true, false },
		{ "upgrade in another case", 101, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "WebSocket", false, false, true, false },
		{ "accept in another case", 101, "S3PPLMBITXAQ9KYGZZHZRBK+XOO=", "websocket", false, false, false, false },
		{ "no accept", 101, nullptr, "websocket", false, false, false, false },
		{ "status 200", 200, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "websocket", false, false, false, false },
		{ "another upgrade", 101, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "h2c", false, false, false, false },
		{ "abandoned", 101, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "websocket", true, false, false, true },
		{ "parent abandoned", 101, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "websocket", false, true, false, true },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		CRecordingConnectionCallback callback;
		CReleasedAtEnd< CHTTPClientRequest > request( NewWebSocketRequest( &callback ) );
		CReleasedAtEnd< CHTTPRequestHandle > parent( NewHandle( request.Get() ) );
		CReleasedAtEnd< CHTTPRequestHandle > handle( NewHandle( request.Get(), parent.Get() ) );
		parent->m_pRedirectRequestHandle = handle.Get();
		// The holder releases one reference and the parent's link stands for another, so the child
		// needs two.
		handle->AddRef();
		handle->m_bSuccessful = true;
		// The answer is filled in after the child is built, because constructing a child clears
		// the shared response.
		handle->m_pResponse->SetStatusCode( EHTTPStatusCode( c.m_nStatus ) );
		if ( c.m_pchAccept )
			handle->m_pResponse->SetHeaderValue( "Sec-WebSocket-Accept", c.m_pchAccept );
		handle->m_pResponse->SetHeaderValue( "Upgrade", c.m_pchUpgrade );
		// The flags are set directly: AbandonRequest would also replace the callback that is
		// checked below.
		if ( c.m_bAbandonHandle )
			handle->m_bAbandoned = true;
		if ( c.m_bAbandonParent )
			parent->m_bAbandoned = true;

		EXPECT_EQ( handle->BCompleteWebSocketUpgrade( nullptr ), c.m_bAccepted );
		// Accepting finishes the root of the chain straight away, without a DispatchRequest;
		// refusing leaves it open.
		EXPECT_EQ( parent->BFinished(), c.m_bAccepted );
		EXPECT_EQ( handle->m_bSuccessful, !c.m_bSuccessfulCleared );
		EXPECT_TRUE( callback.m_vecFailures.empty() ) << "the decision alone tells the callback nothing";
		// After a refusal the parent is still linked to the child, so the test removes the link
		// and gives back the reference that the AddRef above took for it.
		if ( !c.m_bAccepted )
		{
			parent->m_pRedirectRequestHandle = nullptr;
			handle->Release();
		}
	}
}

TEST_F( RequestHandleTest, AFailedUpgradeTellsItsCallbackUnlessItWasGivenUp )
{
	struct Case_t
	{
		const char *m_pchName;
		bool m_bAbandon;
		bool m_bDetach;
	};
	const Case_t cases[] = {
		{ "kept", false, false },
		{ "abandoned", true, false },
		{ "detached", false, true },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		CRecordingConnectionCallback callback;
		CReleasedAtEnd< CHTTPClientRequest > request( NewWebSocketRequest( &callback ) );
		CReleasedAtEnd< CHTTPRequestHandle > handle( NewHandle( request.Get() ) );
		handle->m_pResponse->SetStatusCode( EHTTPStatusCode( 403 ) );
		// The exchange itself went well, but a 403 is no upgrade, so the dispatch has to turn this
		// to false.
		handle->m_bSuccessful = true;
		if ( c.m_bAbandon )
			handle->AbandonRequest();
		if ( c.m_bDetach )
			request->DetachWebSocketConnectionCallback();
		// Both ways of giving up put the shared dummy in place of the callback. The pointer is not
		// set to null, so the request still counts as an upgrade, and the failure goes where
		// nobody listens.
		EXPECT_EQ( request->m_pWebSocketConnectionCallback == CDummyWebSocketCallback::Get(), c.m_bAbandon || c.m_bDetach );

		handle->DispatchRequest();
		EXPECT_TRUE( handle->BFinished() );
		EXPECT_FALSE( handle->m_bSuccessful );
		if ( c.m_bAbandon || c.m_bDetach )
		{
			EXPECT_TRUE( callback.m_vecFailures.empty() );
			continue;
		}
		ASSERT_EQ( callback.m_vecFailures.size(), 1u );
		EXPECT_EQ( callback.m_vecFailures[ 0 ].m_hConnection, 0x43u );
		EXPECT_EQ( callback.m_vecFailures[ 0 ].m_eResult, 35 );
		// The extended value carries the HTTP status of the refusal.
		EXPECT_EQ( callback.m_vecFailures[ 0 ].m_ulExtended, 403u );
		EXPECT_EQ( callback.m_cOtherCalls, 0 );
	}

	// Abandoning a finished request changes nothing but the flag.
	CRecordingConnectionCallback callback;
	CReleasedAtEnd< CHTTPClientRequest > request( NewWebSocketRequest( &callback ) );
	CReleasedAtEnd< CHTTPRequestHandle > handle( NewHandle( request.Get() ) );
	// Dispatched before it is abandoned, the reverse of the loop above: the callback has had its
	// answer by now and stays in place.
	handle->DispatchRequest();
	handle->AbandonRequest();
	EXPECT_TRUE( handle->BAbandoned() );
	EXPECT_EQ( request->m_pWebSocketConnectionCallback, &callback );

	// Has to exist before the call below, which raises the assert it counts.
	CAssertCapture asserts;
	CReleasedAtEnd< CHTTPClientRequest > plain( NewGet() );
	plain->DetachWebSocketConnectionCallback();
	EXPECT_EQ( asserts.CountOf( "m_pWebSocketConnectionCallback" ), 1 ) << "only an upgrade request has a callback to detach";
	EXPECT_EQ( plain->m_pWebSocketConnectionCallback, nullptr ) << "and a plain request does not become one";
}

TEST_F( RequestHandleTest, ValidationClaimsAChainAndItsSharedResponseOnce )
{
	CReleasedAtEnd< CHTTPClientRequest > first( NewGet( "a.test", "/a" ) );
	CReleasedAtEnd< CHTTPRequestHandle > root( NewHandle( first.Get() ) );
	CReleasedAtEnd< CHTTPClientRequest > second( NewGet( "a.test", "/b" ) );
	CHTTPRequestHandle *pChild = NewHandle( second.Get(), root.Get() );
	root->m_pRedirectRequestHandle = pChild;
	root->m_pMetrics->RecordDimension( MetricsSymbol( "status" ), int32_t( 200 ) );

	CClaimRecorder recorder;
	root->Validate( recorder.Validator(), "root" );
	EXPECT_EQ( recorder.PathOf( first.Get() ), "root" );
	// Both handles point to this response, but it is claimed once, under the root's own path.
	EXPECT_EQ( recorder.PathOf( root->m_pResponse ), "root" );
	EXPECT_EQ( recorder.PathOf( pChild ), "root" );
	// The child object is claimed at its parent's level, while what the child owns sits one level
	// deeper, under the name of the link.
	EXPECT_EQ( recorder.PathOf( second.Get() ), "root/m_pRedirectRequestHandle" );
	EXPECT_EQ( recorder.PathOf( root->m_pMetrics->GetPayload() ), "root/m_pMetrics/m_pMetricsPayload" );

	CClaimRecorder clientRecorder;
	// Gives the client a proxy host and one excluded host, so that those strings have memory to
	// claim.
	m_pClient->SetManualProxy( true, "127.0.0.1:3128" );
	m_pClient->SetManualProxyExclusionList( "one.test" );
	m_pClient->Validate( clientRecorder.Validator(), "client" );
	EXPECT_EQ( clientRecorder.PathOf( m_pClient->m_strName.Get() ), "client" );
	EXPECT_EQ( clientRecorder.PathOf( m_pClient->m_strProxyHostString.Get() ), "client" );
	EXPECT_EQ( clientRecorder.PathOf( m_pClient->m_vecProxyOverrideExcludedHosts[ 0 ].Get() ), "client" );
	EXPECT_EQ( clientRecorder.PathOf( m_pClient->m_pSSLContext ), "client" );

	// Nothing was dispatched, so the root never let go of its child. The link is cleared first, so
	// that the root is not left pointing at a handle that the next line destroys.
	root->m_pRedirectRequestHandle = nullptr;
	pChild->Release();
}

} // namespace
