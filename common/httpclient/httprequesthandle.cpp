// Request handles: construction, dispatch with metrics and redirects, completion of the chain, the
// job wait, abandoning and the WebSocket accept check.
#include "common/httpclient/httprequesthandle.h"

#include "common/http/httputil.h"
#include "common/httpclient/dummywebsocketcallback.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httpredirecthandler.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/httpclient_internal/httprequestcache.h"
#include "common/jobs/jobmgr.h"
#include "common/transports/websocketconnection.h"
#include "raro1/convar.h"
#include "raro1/keyvalues.h"
#include "strata/strtools.h"
#include "zuza0/validator.h"

ConVar bHttpClientRecordHostnameDimension( "@bHttpClientRecordHostnameDimension", "0", 0x400000000ull,
	"Group HTTP metrics by hostname.  Careful, the cardinality of your in-memory map might be large." );
// While nonzero, a job that starts waiting in BYieldingWaitForRequest first switches off its
// caller-deadline abort. The value is read at each wait, so a change takes effect with the next
// one.
ConVar bCallerDeadlineAbortJobDisableWhenHTTPReqStart( "@bCallerDeadlineAbortJobDisableWhenHTTPReqStart", "1", 0x400000004ull );

namespace
{
// What a WebSocket request's callback hears when its upgrade did not happen: "Connection Failed".
constexpr EResult k_EResultWebSocketConnectFailed = EResult( 35 );

// Null stands for an absent header, which callers keep apart from an empty one: a redirect without
// "Location" takes another path than one with an empty value. The text belongs to pkvHeaders and
// must not be used once those headers are reset.
const char *HandleHeaderValue( KeyValues *pkvHeaders, const char *pchName )
{
	KeyValues *pkv = pkvHeaders->FindKey( pchName );
	return pkv ? pkv->GetString( nullptr ) : nullptr;
}

// Whole microseconds between two stage times.
int64_t MicroSecondsBetween( float flStart, float flEnd )
{
	// The difference is widened before it is scaled, and the cast drops the fraction: 2.0 to 2.25
	// gives 250000.
	return ( int64_t )( double( flEnd - flStart ) * 1e6 );
}
} // namespace

// Creating a child does not link it into its parent: only the upward pointer is set here, and
// m_pRedirectRequestHandle starts null.
CHTTPRequestHandle::CHTTPRequestHandle( CHTTPClientRequest *pRequest, CHTTPClient *pClient, CHTTPRequestHandle *pParent )
	: m_pJobMgr( nullptr ),
	  m_JobIDWaiting( k_GIDNil ),
	  m_bAbandoned( false ),
	  m_bRequestSent( false ),
	  m_bFinished( false ),
	  m_bSuccessful( false ),
	  m_cHTTP2Retries( 0 ),
	  m_flTimeSubmitted( 0 ),
	  m_flTimeCacheCheckStarted( 0 ),
	  m_flTimeThreadedWorkQueued( 0 ),
	  m_flTimeThreadedWorkCompleted( 0 ),
	  m_flTimeTunnelRequestSent( 0 ),
	  m_flTimeQueuedOnConnection( 0 ),
	  m_flTimeSendStarted( 0 ),
	  m_flTimeSendCompleted( 0 ),
	  m_flTimeFirstByteReceived( 0 ),
	  m_flTimeResponseCompleted( 0 ),
	  m_bTimedOutAbsolute( false ),
	  m_bTimedOutActivity( false ),
	  m_lAbsoluteDeadline( 0 ),
	  m_schedAbsoluteDeadline( this, &CHTTPRequestHandle::OnAbsoluteDeadline ),
	  m_bBypassCache( false ),
	  m_bDontStoreInCache( false ),
	  m_pCacheRevalidation( nullptr ),
	  m_bCacheRevalidationRequest( false ),
	  m_pClient( pClient ),
	  m_pClientRequest( pRequest ),
	  m_pResponse( nullptr ),
	  m_pRedirectRequestHandle( nullptr ),
	  m_pRedirectParentHandle( nullptr )
{
	// Function statics, so the symbols are looked up once, when the first handle is built, and
	// shared by all later handles.
	static const CMetricsSymbol s_symCatalog = MetricsSymbol( "job_metrics" );
	static const CMetricsSymbol s_symProgram = MetricsSymbol( "" );
	static const CMetricsSymbol s_symOperation = MetricsSymbol( "http_request" );
	m_pMetrics = pClient->GetMetricsFactory()->CreateMetrics( s_symCatalog, s_symProgram, s_symOperation, 0, -1.0 );

	m_pClientRequest->AddRef();
	if ( pParent )
	{
		// The reset wipes the redirect answer for the parent too, since both handles point to one
		// response. Whatever is needed from the 3xx answer (status, "Location", cache storing)
		// must be read before the child is constructed.
		m_pResponse = pParent->m_pResponse;
		m_pResponse->AddRef();
		m_pResponse->Reset();
		// A child keeps its whole parent chain alive. As a parent also references its child, the
		// two form a cycle, which CompleteRequest breaks.
		pParent->AddRef();
		m_pRedirectParentHandle = pParent;
		// A chain that bypasses the cache does so on every leg, while m_bDontStoreInCache starts
		// out false again for each child.
		m_bBypassCache = pParent->m_bBypassCache;
	}
	else
	{
		m_pResponse = new CHTTPClientResponse;
	}
	// Status 0 means that no answer has arrived; a WebSocket callback is given this value when the
	// connection fails before one.
	m_pResponse->SetStatusCode( EHTTPStatusCode( 0 ) );
	m_pResponse->m_strActualUrl = pRequest->m_strURL;
	m_pResponse->m_strActualHostName = pRequest->m_strHostname;
	m_pResponse->m_bHTTPS = pRequest->m_bHTTPS;
	m_pResponse->m_bKeepContentEncoding = pRequest->m_bKeepContentEncoding;
	// Only ever set: a chain that touched sensitive bytes keeps wiping them.
	if ( pRequest->m_bHTTPS || pRequest->m_bWipeResponseData )
		m_pResponse->m_bWipeOnDestroy = true;
}

CHTTPRequestHandle::~CHTTPRequestHandle()
{
	m_pMetrics.Reset();
	// Dropping the last reference to the parent destroys it in turn, so the end of one child can
	// unwind the chain up to the root.
	if ( m_pRedirectParentHandle )
		m_pRedirectParentHandle->Release();
	if ( m_pRedirectRequestHandle )
		m_pRedirectRequestHandle->Release();
	m_pResponse->Release();
	m_pClientRequest->Release();
}

void CHTTPRequestHandle::RecordMetrics()
{
	static const CMetricsSymbol s_symStatus = MetricsSymbol( "status" );
	static const CMetricsSymbol s_symIsWebSocketConnect = MetricsSymbol( "is_websocket_connect" );
	static const CMetricsSymbol s_symMethod = MetricsSymbol( "method" );
	static const CMetricsSymbol s_symConnectDuration = MetricsSymbol( "connect_duration" );
	static const CMetricsSymbol s_symSendDuration = MetricsSymbol( "send_duration" );
	static const CMetricsSymbol s_symFirstByteLatency = MetricsSymbol( "response_firstbyte_latency" );
	static const CMetricsSymbol s_symResponseDuration = MetricsSymbol( "response_duration" );
	static const CMetricsSymbol s_symRequestHostname = MetricsSymbol( "request_hostname" );

	m_pMetrics->RecordDimension( s_symStatus, int32_t( m_pResponse->m_eStatusCode ) );
	// An abandoned WebSocket request still counts as one here, because AbandonRequest swaps in a
	// dummy callback and not null.
	m_pMetrics->RecordDimension( s_symIsWebSocketConnect, m_pClientRequest->m_pWebSocketConnectionCallback != nullptr );
	m_pMetrics->RecordDimension( s_symMethod, CUtlString( EHTTPMethod_Name( m_pClientRequest->m_eRequestMethod ) ) );

	// The request's own work starts at its tunnel, else when it was queued on a connection, else when
	// it came back from the worker pool.
	float flStart = m_flTimeThreadedWorkCompleted;
	// A stage time of 0 means the stage was never reached. With worker completion at 10.0,
	// queueing at 10.2 and no tunnel, the start is 10.2; a tunnel request sent at 10.1 would make
	// it 10.1.
	if ( m_flTimeTunnelRequestSent > 0 )
		flStart = m_flTimeTunnelRequestSent;
	else if ( m_flTimeQueuedOnConnection > 0 )
		flStart = m_flTimeQueuedOnConnection;
	// Three of the measurements run from flStart and only the send duration from the start of
	// sending, so they overlap and do not add up to a total. Start 10.2, sending 10.5 to 10.6 and
	// first byte at 10.9 give about 300000, 100000 and 700000 microseconds.
	m_pMetrics->RecordMeasurement( s_symConnectDuration, MicroSecondsBetween( flStart, m_flTimeSendStarted ) );
	m_pMetrics->RecordMeasurement( s_symSendDuration, MicroSecondsBetween( m_flTimeSendStarted, m_flTimeSendCompleted ) );
	m_pMetrics->RecordMeasurement( s_symFirstByteLatency, MicroSecondsBetween( flStart, m_flTimeFirstByteReceived ) );
	m_pMetrics->RecordMeasurement( s_symResponseDuration, MicroSecondsBetween( flStart, m_flTimeResponseCompleted ) );
	if ( bHttpClientRecordHostnameDimension.GetInt() != 0 )
		m_pMetrics->RecordDimension( s_symRequestHostname, CUtlString( m_pClientRequest->m_strHostname ) );
}

void CHTTPRequestHandle::DispatchRequest()
{
	Assert( !m_pRedirectRequestHandle );
	// Completion may drop the last reference the stages hold on this handle.
	CSmartPtr< CHTTPRequestHandle > pHold( this );
	// Cancelled before anything else, so that the deadline cannot fail a request that has already
	// ended.
	m_schedAbsoluteDeadline.Cancel();
	// Counts legs and not chains: a request that follows two redirects adds three.
	++m_pClient->m_cRequestsCompleted;
	RecordMetrics();

	const CHTTPClientRequest *pRequest = m_pClientRequest;
	const char *pchS = pRequest->m_bHTTPS ? "s" : "";
	if ( IConnectionCallback *pCallback = pRequest->m_pWebSocketConnectionCallback )
	{
		// A successful upgrade is completed by BCompleteWebSocketUpgrade and never comes here.
		HTTPClientSpew( 4, 5, "Failed!999 Web Socket connect failure http%s://%s%s\n", pchS, pRequest->m_strHostname.Get(), pRequest->m_strURL.Get() );
		// Cleared even if the server sent a complete ordinary answer: without the upgrade the
		// request has failed. The callback hears of it before CompleteRequest marks the chain
		// finished, and the early return keeps WebSocket requests away from the cache and from
		// redirects.
		m_bSuccessful = false;
		pCallback->OnConnectFailed( pRequest->m_hWebSocketConnection, k_EResultWebSocketConnectFailed, ( uint64_t )m_pResponse->m_eStatusCode );
		CompleteRequest();
		return;
	}

	if ( m_bSuccessful )
		HTTPClientSpew( 4, 5, "Success! http%s://%s%s\n", pchS, pRequest->m_strHostname.Get(), pRequest->m_strURL.Get() );
	else
		HTTPClientSpew( 4, 5, "Failed! http%s://%s%s\n", pchS, pRequest->m_strHostname.Get(), pRequest->m_strURL.Get() );

	if ( CHTTPRequestCache *pRevalidating = m_pCacheRevalidation )
		pRevalidating->OnConditionalRequestCompleted( this );
	// Both cache steps must come before BFollowRedirect, which may create a child that resets the
	// shared response.
	if ( !m_bDontStoreInCache && m_pClient->m_pRequestCache )
		m_pClient->m_pRequestCache->BStoreRequestResponseToCache( this );

	if ( !BFollowRedirect() )
		CompleteRequest();
}

CUtlString CHTTPRequestHandle::GetRedirectTarget() const
{
	const char *pchLocation = HandleHeaderValue( m_pResponse->m_pkvResponseHeaders, "Location" );
	if ( !pchLocation )
	{
		// With the default redirect handler this ends the chain for a GET or HEAD whose answer
		// sets no cookie: the handler has just put the same URL on its stack, finds the target
		// there and refuses, so the 3xx is delivered.
		CUtlString strURL;
		m_pClientRequest->GetFullURL( strURL );
		return strURL;
	}
	return CHTTPUtil::BuildRedirectURL( m_pClientRequest->m_strHostname.Get(), m_pClientRequest->m_strURL.Get(), pchLocation,
		m_pClientRequest->m_bHTTPS );
}

bool CHTTPRequestHandle::BFollowRedirect()
{
	CHTTPClientRequest *pRequest = m_pClientRequest;
	// A request without a redirect handler gets its 3xx answer delivered unchanged.
	if ( !pRequest->m_pHTTPRedirectHandler || !CHTTPUtil::BStatusCodeIsRedirect( m_pResponse->m_eStatusCode ) )
		return false;

	CUtlString strTarget = GetRedirectTarget();
	CUtlString strReplacement;
	// Owned by this function and deleted on the single way out below; an early return added in
	// between would leak it.
	KeyValues *pkvExtraHeaders = new KeyValues( "ExtraHeaders" );
	bool bFollow = pRequest->m_pHTTPRedirectHandler->BShouldFollowRedirect( this, strTarget.Get(), strReplacement, pkvExtraHeaders );
	// Replaced before the https check, so that a handler's own URL has to pass it as well.
	if ( bFollow && !strReplacement.IsEmpty() )
		strTarget = strReplacement;
	// Whatever the handler allows, what was asked over TLS is never asked again in the clear: the
	// answer is delivered as it is.
	if ( bFollow && pRequest->m_bHTTPS && !strTarget.BStartsWithCaseless( "https://" ) )
	{
		// A URL can carry a user name and password before its host, so it is redacted for the log.
		HTTPClientSpew( 4, 5, "Not following redirect from https to %s\n", RedactURLUserInfo( strTarget.Get() ).Get() );
		bFollow = false;
	}
	if ( bFollow )
	{
		// The status code has to be read here, while the response still holds the redirect answer;
		// the child's constructor sets it to 0.
		CHTTPClientRequest *pFollowUp = new CHTTPClientRequest( *pRequest, strTarget.Get(), m_pResponse->m_eStatusCode );
		// The extra headers must be in place before the next call, which sends the follow-up.
		pFollowUp->m_pkvRequestHeaders->MergeFrom( pkvExtraHeaders, false );
		m_pClient->CreateRedirectRequestHandle( pFollowUp, this );
		// Drops the creator's reference; the child handle took its own in its constructor.
		pFollowUp->Release();
	}
	pkvExtraHeaders->Delete();
	// True leaves completion to the child, whose own DispatchRequest ends the chain later; false
	// makes the caller complete it now.
	return bFollow;
}

void CHTTPRequestHandle::CompleteRequest()
{
	// For a chain A, B, C the call comes on C. The loop copies C's outcome to B, releases B's
	// reference to C, copies on to A, releases A's reference to B and stops at A. Without this
	// hold, releasing C could destroy the handles still being walked.
	CSmartPtr< CHTTPRequestHandle > pHold( this );
	CHTTPRequestHandle *pHandle = this;
	for ( ;; )
	{
		if ( CHTTPRequestHandle *pChild = pHandle->m_pRedirectRequestHandle )
		{
			// Cleared before the release, so that the destructor does not release the child a
			// second time.
			pHandle->m_pRedirectRequestHandle = nullptr;
			pChild->Release();
		}
		CHTTPRequestHandle *pParent = pHandle->m_pRedirectParentHandle;
		if ( !pParent )
			break;
		// Only the outcome needs copying, as the response is already shared by the whole chain.
		pParent->m_bSuccessful = pHandle->m_bSuccessful;
		pParent->m_bTimedOutAbsolute = pHandle->m_bTimedOutAbsolute;
		pParent->m_bTimedOutActivity = pHandle->m_bTimedOutActivity;
		pParent->m_strFailureReason = pHandle->m_strFailureReason;
		pHandle = pParent;
	}

	// pHandle is the root: it stays alive while this handle (held above) holds its parent chain.
	AssertMsg( !pHandle->BFinished(), "a request handle finishes once" );
	if ( pHandle->m_JobIDWaiting != k_GIDNil && pHandle->m_pJobMgr )
	{
		const JobID_t jobID = pHandle->m_JobIDWaiting;
		// Only the root's job is looked at, so a job must wait on the handle its owner holds and
		// not on a child. The id is cleared first so that the job is told once, and m_bSuccessful
		// is final by now, since the woken job returns it.
		pHandle->m_JobIDWaiting = k_GIDNil;
		pHandle->m_pJobMgr->BRouteWorkItemCompleted( jobID, !pHandle->m_bSuccessful, false, false );
	}
	pHandle->m_bFinished.store( true, std::memory_order_release );
	// Called after the store above, so the handler sees BFinished as true.
	if ( IHTTPResponseHandler *pResponseHandler = pHandle->m_pClientRequest->m_pHTTPResponseHandler;
		 pResponseHandler && !pHandle->m_bCacheRevalidationRequest )
		pResponseHandler->OnRequestCompleted( pHandle );
}

bool CHTTPRequestHandle::BYieldingWaitForRequest()
{
	AssertMsg( g_pJobCur, "g_pJobCur != NULL" );
	// A request may finish before its job comes to wait. No completion would follow to wake the
	// job, so the result is returned at once.
	if ( BFinished() )
		return m_bSuccessful;
	if ( !g_pJobCur || g_pJobCur->m_bAborted )
	{
		m_bSuccessful = false;
		return false;
	}
	m_bTimedOutAbsolute = false;
	m_bTimedOutActivity = false;
	// Both must be set before the job yields: CompleteRequest needs the id and the manager to
	// route the completion back to it.
	m_JobIDWaiting = g_pJobCur->GetJobID();
	m_pJobMgr = &g_pJobCur->GetJobMgr();
	if ( bCallerDeadlineAbortJobDisableWhenHTTPReqStart.GetInt() != 0 )
		g_pJobCur->BDisableCallerDeadlineAbort( "httpclient_start" );

	CUtlString strURL;
	m_pClientRequest->GetFullURL( strURL );
	CUtlString strDetail;
	strDetail.Format( "%s %s", EHTTPMethod_Name( m_pClientRequest->m_eRequestMethod ), strURL.Get() );
	if ( !g_pJobCur->BYieldingWaitForSubmittedWork( "http", strDetail.Get(), g_pJobCur->GetJobID() ) )
		return false;
	return m_bSuccessful;
}

void CHTTPRequestHandle::AbandonRequest()
{
	m_bAbandoned.store( true, std::memory_order_release );
	// The replacement is not null, so DispatchRequest still takes its WebSocket branch and the
	// failure goes to the dummy.
	if ( !BFinished() && m_pClientRequest->m_pWebSocketConnectionCallback )
		m_pClientRequest->m_pWebSocketConnectionCallback = CDummyWebSocketCallback::Get();
}

bool CHTTPRequestHandle::BIsAbandonedInChain() const
{
	// The owner abandons the handle it holds, the root, while a child may be carrying the request;
	// the walk upwards lets the child notice.
	for ( const CHTTPRequestHandle *pHandle = this; pHandle; pHandle = pHandle->m_pRedirectParentHandle )
	{
		if ( pHandle->BAbandoned() )
			return true;
	}
	return false;
}

bool CHTTPRequestHandle::BCompleteWebSocketUpgrade( CHTTPClientConnection *pConnection )
{
	if ( BIsAbandonedInChain() )
	{
		m_bSuccessful = false;
		return false;
	}
	if ( !m_pClientRequest->m_pWebSocketConnectionCallback )
	{
		AssertMsg( false, "m_pClientRequest->m_pWebSocketConnectionCallback" );
		m_bSuccessful = false;
		return false;
	}

	// Recomputed from the key that was sent, for comparison with the server's answer. "Upgrade" is
	// compared as a whole but without regard to case: "WebSocket" passes, a longer list of
	// protocols does not.
	const CUtlString strExpected = CWebSocketConnection::ComputeAcceptKey( HandleHeaderValue( m_pClientRequest->m_pkvRequestHeaders, "Sec-WebSocket-Key" ) );
	KeyValues *pkvHeaders = m_pResponse->m_pkvResponseHeaders;
	const char *pchAccept = HandleHeaderValue( pkvHeaders, "Sec-WebSocket-Accept" );
	const char *pchUpgrade = HandleHeaderValue( pkvHeaders, "Upgrade" );
	// The accept value is Base64, where letter case carries the bits: only the exact text proves that
	// the server read this key.
	const bool bAccepted = pchAccept && strExpected == pchAccept && m_pResponse->m_eStatusCode == 101 && pchUpgrade
		&& Q_strnicmp( pchUpgrade, "websocket", 0x7fffffff ) == 0;
	if ( !bAccepted )
		return false;
	// The socket is handed over before completion, while the callback and connection handle are
	// still attached to the request. CompleteRequest passes m_bSuccessful up as the caller left
	// it; it is not set here.
	if ( pConnection )
		pConnection->ReleaseConnectionForWebSocket( m_pClientRequest->m_pWebSocketConnectionCallback, m_pClientRequest->m_hWebSocketConnection );
	CompleteRequest();
	return true;
}

void CHTTPRequestHandle::OnAbsoluteDeadline()
{
	// Failing the request can drop the queue's reference, perhaps the last one, while this call is
	// still running.
	CSmartPtr< CHTTPRequestHandle > pHold( this );
	m_pClient->BFailQueuedRequest( this, true );
}

void CHTTPRequestHandle::AbandonAndDetach()
{
	// Leaves the caller's reference in place, unlike DetachAndRelease.
	AbandonRequest();
	m_pClientRequest->DetachWebSocketConnectionCallback();
	// Nobody waits for the answer any more: a connection that carries the request is not left
	// waiting for it until its time-out.
	if ( !BFinished() )
		m_pClient->AbortRequest( this );
}

void CHTTPRequestHandle::DetachAndRelease()
{
	m_pClientRequest->DetachWebSocketConnectionCallback();
	// May destroy the handle, so nothing may touch it afterwards.
	Release();
}

void CHTTPRequestHandle::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPRequestHandle", this, pchName );
	// Request and response can be shared by several handles, so each is claimed only by the first
	// that reaches it. Only the child is followed, not the parent, which keeps the recursion from
	// running in circles.
	if ( !validator.IsClaimed( m_pClientRequest ) )
	{
		validator.ClaimMemory( m_pClientRequest );
		m_pClientRequest->Validate( validator, "m_pClientRequest" );
	}
	if ( !validator.IsClaimed( m_pResponse ) )
	{
		validator.ClaimMemory( m_pResponse );
		m_pResponse->Validate( validator, "m_pResponse" );
	}
	if ( m_pRedirectRequestHandle && !validator.IsClaimed( m_pRedirectRequestHandle ) )
	{
		validator.ClaimMemory( m_pRedirectRequestHandle );
		m_pRedirectRequestHandle->Validate( validator, "m_pRedirectRequestHandle" );
	}
	m_pMetrics->Validate( validator, "m_pMetrics" );
	validator.Pop();
}
