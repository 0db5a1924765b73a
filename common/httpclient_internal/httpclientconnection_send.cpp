// The connection's sending side: taking a request, the checks made before anything of it is written
// (abandoned handles, the TLS session and certificate against the request host, the declared body
// length), the HTTP/1.1 head, and the body in bounded steps paced by the network core's progress.
#include "common/httpclient_internal/httpclientconnection.h"

#include <algorithm>

#include "common/http/httpheadernames.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/tls/opensslconnection.h"
#include "common/tls/sslcertificate.h"
#include "raro1/keyvalues.h"
#include "raro1/refcount.h"
#include "schema/enums_clientserver.pb.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"

namespace
{
// A request head is built in a buffer of this size first.
constexpr int k_cubHTTPHeadBuffer = 1024;

float Now()
{
	return ( float )Plat_FloatTime();
}

// The request's "Content-Length"; 0 when it has none.
uint32_t DeclaredContentLength( CHTTPClientRequest *pRequest )
{
	KeyValues *pkv = pRequest->m_pkvRequestHeaders->FindKey( g_symHTTPHeaderContentLength );
	return pkv ? ( uint32_t )pkv->GetUint64( 0 ) : 0;
}

// A body provider wins over m_bufBody when both are set. BAsyncSendPartialBody chooses its source
// the same way, and the two must agree: otherwise the length checked here would belong to a body
// other than the one sent.
uint32_t ActualBodyLength( CHTTPClientRequest *pRequest )
{
	return pRequest->m_pBodyProvider ? pRequest->m_pBodyProvider->GetBodyLength() : ( uint32_t )pRequest->m_bufBody.TellPut();
}
} // namespace

// Takes the request into m_vecRequestsToSend, then either starts the connect or sends at once. The
// result says only that the request was taken: it is false for a null handle and true otherwise,
// even when sending fails inside the call. Such a failure shows on the handle, not in the return
// value.
bool CHTTPClientConnection::BAsyncSendRequest( CHTTPRequestHandle *pHandle )
{
	CQProfScope scope( "CHTTPClientConnection::BAsyncSendRequest", k_nBudgetGroupNetwork );
	if ( !pHandle )
	{
		AssertMsg( false, "pHandle" );
		return false;
	}
	AssertMsg( !m_bAborted, "!m_bAborted" );
	CHTTPClientRequest *pRequest = pHandle->m_pClientRequest;
	m_vecRequestsToSend.Append(
		new CHTTPClientNetworkRequest( this, pHandle, m_pHTTPClient->GetRequestBufferGrowSize(), m_pHTTPClient->GetRequestBufferInitialSize() ) );
	HTTPClientSpew( 4, 5, "(%p) Sending request for http%s://%s%s - Stale Timeout %u\n", ( void * )this, pRequest->m_bHTTPS ? "s" : "",
		pRequest->m_strHostname.Get(), pRequest->m_strURL.Get(), pRequest->m_unActivityTimeoutMS );
	UpdateAbortStaleConnectionTimeout();

	// The first request on a new connection stays queued here and nothing is written yet. The
	// connect is started once, guarded by m_bConnectStarted.
	if ( m_eConnectionState == k_EHTTPClientConnectionState_CONNECTING && !m_bConnectStarted )
	{
		pHandle->m_flTimeQueuedOnConnection = Now();
		StartConnect();
		return true;
	}
	AssertMsg( m_eConnectionState == k_EHTTPClientConnectionState_KEEPALIVE || m_eConnectionState == k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE,
		"m_eConnectionState == k_EHTTPClientConnectionState_KEEPALIVE || m_eConnectionState == k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE" );
	// An HTTP/2 session keeps its own state, since its requests do not take turns on the
	// connection. An HTTP/1.1 connection is occupied by this one request, and
	// AsyncSendPendingRequests asserts exactly this state.
	if ( !m_pHTTP2Session )
		m_eConnectionState = k_EHTTPClientConnectionState_SENDINGREQUEST;
	// Touch no member after this call: the host check inside it can end in CloseAndDelete.
	AsyncSendPendingRequests();
	return true;
}

// Ends a request that was not sent. The handle is read out before the network request holding it
// is deleted, and released last because DispatchRequest still works on it. pchFormat must take two
// %p arguments, the connection and then the handle.
void CHTTPClientConnection::FailAndFreeRequest( CHTTPClientNetworkRequest *pRequest, const char *pchFormat )
{
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	HTTPClientSpew( 4, 5, pchFormat, ( void * )this, ( void * )pHandle );
	delete pRequest;
	pHandle->m_bSuccessful = false;
	pHandle->DispatchRequest();
	pHandle->Release();
}

bool CHTTPClientConnection::BDropAbandonedRequests()
{
	// Walking from the end keeps Remove from shifting an entry not yet visited. With entries 0, 1,
	// 2 and 1 abandoned, the old 2 moves into slot 1 after it has been looked at, and 0 comes
	// next.
	for ( int i = m_vecRequestsToSend.Count() - 1; i >= 0; --i )
	{
		CHTTPClientNetworkRequest *pRequest = m_vecRequestsToSend[ i ];
		if ( !pRequest || !pRequest->m_pRequestHandle->BIsAbandonedInChain() )
			continue;
		// Taken out of the queue first, so that the queue does not hold a deleted request while
		// DispatchRequest runs.
		m_vecRequestsToSend.Remove( i );
		FailAndFreeRequest( pRequest, "HTTP Connection (%p) Dispatching pending request (%p) as failed due to AsyncAbort() called before send\n" );
	}
	return m_vecRequestsToSend.Count() > 0;
}

// Two separate questions: was the TLS session made for this request's server name, and does a
// verified certificate cover its host. When the answer is false the connection has been closed or
// is about to be aborted, so the caller must stop there and leave the queue alone.
bool CHTTPClientConnection::BCheckCertificateForRequest( CHTTPClientNetworkRequest *pRequest )
{
	const char *pchHost = pRequest->m_pRequestHandle->m_pClientRequest->m_strHostname.Get();
	const CUtlString strSNI = GetSNIHostName( pchHost );
	if ( !m_pSSLConnection->BMatchesServerName( strSNI.Get() ) )
	{
		// Only a reused connection can meet a host its session was not made for: the request goes
		// back to the pool for a connection of its own.
		HTTPClientSpew( 4, 5, "(%p) TLS handshake was not valid for SNI hostname '%s', disconnecting\n", ( void * )this, strSNI.Get() );
		AssertMsg( !m_bInitialRequest, "!m_bInitialRequest" );
		// The HTTP/2 library may be on the stack: the connection goes on the next run instead.
		if ( m_pHTTP2Session )
			StopAcceptingRequestsAndDeferAbort();
		else
			CloseAndDelete();
		return false;
	}

	// Cleared for each request, because a reused connection may carry the result of an earlier
	// host. A peer whose certificate was not verified leaves it false and ends in the abort below.
	m_bCertificateHostMatched = false;
	if ( m_pSSLConnection->BPeerCertificateVerified() )
	{
		const CUtlString strHost = HostWithoutPort( pchHost );
		// The certificate object belongs to this function and is deleted below on both outcomes. A
		// null one counts as no match.
		ISSLCertificate *pCertificate = m_pSSLConnection->GetPeerCertificate();
		CUtlString strMatched;
		if ( pCertificate && pCertificate->BMatchesHostName( strHost.Get(), &strMatched ) )
		{
			HTTPClientSpew( 4, 5, "(%p) SSL certificate hostname '%s' matches HTTPS request host '%s'\n", ( void * )this, strMatched.Get(), pchHost );
			m_bCertificateHostMatched = true;
		}
		else
		{
			HTTPClientSpew( 4, 5, "(%p) SSL certificate does not match HTTPS request host '%s'\n", ( void * )this, pchHost );
		}
		delete pCertificate;
	}
	if ( m_bCertificateHostMatched )
		return true;
	HTTPClientSpew( 4, 5, "(%p) Aborting HTTP connection and all requests on it due to lack of SSL certificate verification\n", ( void * )this );
	StopAcceptingRequestsAndDeferAbort();
	return false;
}

// Brings the queued request as far as it can go now: tunnel or TLS handshake first, then the head,
// then the first step of the body. Returning early for the handshake leaves the queue as it is, so
// a later run with m_pSSLConnection set finds the request still waiting.
void CHTTPClientConnection::AsyncSendPendingRequests()
{
	CQProfScope scope( "CHTTPClientConnection::AsyncSendPendingRequests", k_nBudgetGroupNetwork );
	if ( m_bAborted )
		return;
	if ( m_pHTTP2Session )
	{
		AsyncSendPendingHTTP2Requests();
		return;
	}
	AssertMsg( m_eConnectionState == k_EHTTPClientConnectionState_SENDINGREQUEST, "m_eConnectionState == k_EHTTPClientConnectionState_SENDINGREQUEST" );
	if ( m_vecRequestsToSend.Count() == 0 )
	{
		AssertMsg( false, "m_vecRequestsToSend.Count()" );
		return;
	}
	AssertMsg( m_vecRequestsToSend.Count() == 1, "m_vecRequestsToSend.Count() == 1" );

	if ( m_bSSL && !m_pSSLConnection )
	{
		// TLS first: through the proxy's tunnel when a proxy stands between.
		if ( !m_bHTTPSTunnelCompleted && !m_ipAndPortConnect.CompareAdr( m_ipAndPortServer, false ) )
			SendProxyConnectRequest();
		else
			BeginHandshake();
		return;
	}
	// Checked right before writing, since a handle may have been abandoned while the connect or
	// handshake was under way.
	if ( !BDropAbandonedRequests() )
		return;

	// A slot is set to null once its request has moved to m_mapRequestsAwaitingCompletion.
	// Whatever is still non-null after the loop was not written and is failed there.
	for ( int i = 0; i < m_vecRequestsToSend.Count(); ++i )
	{
		CHTTPClientNetworkRequest *pNetRequest = m_vecRequestsToSend[ i ];
		CHTTPRequestHandle *pHandle = pNetRequest->m_pRequestHandle;
		CHTTPClientRequest *pRequest = pHandle->m_pClientRequest;

		if ( !BSetDeclaredBodyLength( pNetRequest ) )
			continue; // fails below, unwritten

		// The connection may already be deleted here, so not even the cleanup after the loop may
		// run.
		if ( m_bSSL && !BCheckCertificateForRequest( pNetRequest ) )
			return;

		pHandle->m_flTimeSendStarted = Now();
		CUtlBuffer bufHead( 0, k_cubHTTPHeadBuffer );
		// Fails for a request that cannot be put into a well-formed head, such as one with the
		// path "/a b". BAsyncSendHeaders is then skipped and nothing is written.
		bool bSent = pRequest->WriteHTTP11RequestHeaders( bufHead );
		if ( bSent )
		{
			HTTPClientSpew( 4, 5, "(%p) Beginning headers to %s\n", ( void * )this, pRequest->m_strHostname.Get() );
			// OnSendCompleted takes this count off the reported bytes first, which keeps the head
			// out of the upload progress.
			pNetRequest->m_cubHeadBytesUnreported = ( uint32_t )bufHead.TellPut();
			bSent = BAsyncSendHeaders( bufHead );
		}
		if ( bSent )
		{
			pHandle->m_bRequestSent = true;
			pNetRequest->ResetActivityTimeout();
			UpdateAbortStaleConnectionTimeout();
		}
		if ( !bSent )
		{
			if ( m_bInitialRequest || pHandle->m_bRequestSent )
				HTTPClientSpew( 4, 5, "Aborting HTTP request because !bSent\n" );
			StopAcceptingRequestsAndDeferAbort();
			return;
		}

		// Handlers hear of the sending once the head has been handed over and m_bRequestSent is
		// set, but before the first body step goes out.
		if ( pRequest->m_pHTTPResponseHandler )
			pRequest->m_pHTTPResponseHandler->OnRequestSent( pHandle );
		if ( pRequest->m_pHTTPStreamingResponseHandler )
			pRequest->m_pHTTPStreamingResponseHandler->OnRequestSent( pHandle );

		if ( pNetRequest->m_cRequestBodyBytesTotal == 0 )
		{
			pHandle->m_flTimeSendCompleted = Now();
			HTTPClientSpew( 4, 5, "(%p) State to %s is now k_EHTTPClientConnectionState_WAITING_RESPONSELINE_VERSION\n", ( void * )this,
				pRequest->m_strHostname.Get() );
			m_eConnectionState = k_EHTTPClientConnectionState_WAITING_RESPONSELINE_VERSION;
		}
		else
		{
			m_eConnectionState = k_EHTTPClientConnectionState_SENDINGREQUEST_BODY;
			HTTPClientSpew( 4, 5, "(%p) Sending request body to %s\n", ( void * )this, pRequest->m_strHostname.Get() );
			// bDone is not acted on here. Even a body that fits into the first step leaves the
			// state at SENDINGREQUEST_BODY, until OnSendCompleted finds the queue low enough and
			// calls OnRequestBodySent.
			bool bDone = false;
			if ( !BAsyncSendPartialBody( pNetRequest, k_cubHTTPBodySendStep, &bDone ) )
			{
				HTTPClientSpew( 4, 5, "Aborting HTTP request because !bSent\n" );
				StopAcceptingRequestsAndDeferAbort();
				return;
			}
		}
		// The map takes over the request, and GetSingleAwaitingRequest serves it to the progress
		// and body functions from now on. Clearing the slot keeps the loop below from freeing it a
		// second time.
		m_mapRequestsAwaitingCompletion.Insert( pNetRequest->m_nStreamID, pNetRequest );
		m_vecRequestsToSend[ i ] = nullptr;
	}

	// What is left was never written: its declared body length was wrong.
	for ( CHTTPClientNetworkRequest *pNetRequest : m_vecRequestsToSend )
	{
		if ( pNetRequest )
			FailAndFreeRequest( pNetRequest, "HTTP Connection (%p) Dispatching pending request (%p) as failed due to failure sending\n" );
	}
	m_vecRequestsToSend.Purge();
}

// Sets the total that the body functions count against and refuses a header that disagrees with
// the body. With "Content-Length: 10" over 9 bytes the peer would wait for a tenth byte; with too
// small a length it would read the surplus as the start of another request. A body without the
// header fails as well, as 0 is compared with its size.
bool CHTTPClientConnection::BSetDeclaredBodyLength( CHTTPClientNetworkRequest *pNetRequest )
{
	CHTTPClientRequest *pRequest = pNetRequest->m_pRequestHandle->m_pClientRequest;
	pNetRequest->m_cRequestBodyBytesTotal = DeclaredContentLength( pRequest );
	const uint32_t cubActual = ActualBodyLength( pRequest );
	if ( pNetRequest->m_cRequestBodyBytesTotal == cubActual )
		return true;
	AssertMsg( false, "Outgoing request to http://%s%s has Content-Length header set to %u but actually has %u bytes in the body.",
		pRequest->m_strHostname.Get(), pRequest->m_strURL.Get(), pNetRequest->m_cRequestBodyBytesTotal, cubActual );
	return false;
}

bool CHTTPClientConnection::BAsyncSendHeaders( CUtlBuffer &bufHead )
{
	CQProfScope scope( "CHTTPClientConnection::BAsyncSendHeaders", k_nBudgetGroupNetwork );
	if ( m_pSSLConnection )
		return m_pSSLConnection->BAsyncSend( bufHead.Base(), ( uint32_t )bufHead.TellPut() );
	return BSendRaw( bufHead.Base(), ( uint32_t )bufHead.TellPut() );
}

// Hands the next part of the body to TLS or the socket. *pbDone means that the last byte was
// handed over, not that the network has sent it. False means that a send was refused, the provider
// had no data or cubMax was 0, and callers give up the connection on it.
bool CHTTPClientConnection::BAsyncSendPartialBody( CHTTPClientNetworkRequest *pNetRequest, uint32_t cubMax, bool *pbDone )
{
	CQProfScope scope( "CHTTPClientConnection::BAsyncSendPartialBody", k_nBudgetGroupNetwork );
	AssertMsg( m_eConnectionState == k_EHTTPClientConnectionState_SENDINGREQUEST_BODY,
		"m_eConnectionState == k_EHTTPClientConnectionState_SENDINGREQUEST_BODY" );
	const uint32_t cubTotal = pNetRequest->m_cRequestBodyBytesTotal;
	if ( pNetRequest->m_cRequestBodyBytesSent >= cubTotal )
	{
		AssertMsg( pNetRequest->m_cRequestBodyBytesSent == cubTotal, "pRequest->GetReqBodyBytesSent() == pRequest->GetReqBodyBytesTotal()" );
		*pbDone = true;
		return true;
	}

	CHTTPClientRequest *pRequest = pNetRequest->m_pRequestHandle->m_pClientRequest;
	bool bAccepted = true;
	if ( !pRequest->m_pBodyProvider )
	{
		CUtlBuffer &bufBody = pRequest->m_bufBody;
		AssertMsg( bufBody.TellPut() == ( int )cubTotal, "pBodyBuffer->TellPut() == (int)pRequest->GetReqBodyBytesTotal()" );
		// The offset is kept before the counter moves on. A 3145728-byte body sent with a cubMax
		// of 1048576 goes out from offsets 0, 1048576 and 2097152.
		const uint32_t cubOffset = pNetRequest->m_cRequestBodyBytesSent;
		const uint32_t cubStep = std::min( cubMax, cubTotal - cubOffset );
		pNetRequest->m_cRequestBodyBytesSent += cubStep;
		const uint8_t *pubStep = bufBody.Base() + cubOffset;
		bAccepted = m_pSSLConnection ? m_pSSLConnection->BAsyncSend( pubStep, cubStep ) : BSendRaw( pubStep, cubStep );
	}
	else
	{
		// With no budget the loop would hand over nothing and still report success, leaving the
		// body stuck.
		if ( cubMax == 0 )
			return false;
		// Signed and wider than cubMax, because the provider chooses the piece size and the last
		// piece may overrun the budget. From 1048576, pieces of 700000 leave 348576 and then
		// -351424, which ends the loop; an unsigned budget would wrap and go on.
		int64_t cubBudget = cubMax;
		while ( cubBudget > 0 && pNetRequest->m_cRequestBodyBytesSent < cubTotal )
		{
			CUtlBuffer bufPiece;
			pRequest->m_pBodyProvider->GetBodyData( pNetRequest->m_cRequestBodyBytesSent, bufPiece );
			AssertMsg( bufPiece.TellPut() > 0, "bufDataChunk.TellPut() > 0" );
			// An empty piece moves neither the counter nor the budget, so going on would ask for
			// the same offset forever.
			if ( bufPiece.TellPut() <= 0 )
			{
				bAccepted = false;
				break;
			}
			const uint32_t cubPiece = ( uint32_t )bufPiece.TellPut();
			pNetRequest->m_cRequestBodyBytesSent += cubPiece;
			cubBudget -= cubPiece;
			// TLS takes the piece's memory as it is; the socket copies it.
			bAccepted = m_pSSLConnection ? m_pSSLConnection->BAsyncSend( bufPiece ) : BSendRaw( bufPiece.Base(), cubPiece );
			if ( !bAccepted )
				break;
		}
	}
	*pbDone = pNetRequest->m_cRequestBodyBytesSent == cubTotal;
	return bAccepted;
}

// Cuts the data into pieces of at most k_cubHTTPSendPiece. When a later piece is refused the
// earlier ones are already queued, so false means a partly written message and the connection
// cannot carry on.
bool CHTTPClientConnection::BSendRaw( const void *pubData, uint32_t cubData )
{
	const uint8_t *pub = static_cast< const uint8_t * >( pubData );
	while ( cubData > 0 )
	{
		const uint32_t cubPiece = std::min( cubData, k_cubHTTPSendPiece );
		if ( !CNet::BAsyncSend( k_EMsgNonStdMsgHTTPClient, m_hConnection, pub, cubPiece ) )
			return false;
		pub += cubPiece;
		cubData -= cubPiece;
	}
	return true;
}

// Looks at both places where bytes can pile up: the socket's queue, and the sends that TLS has
// accepted but not yet passed on.
bool CHTTPClientConnection::BIsSendBlocked()
{
	return CNet::BIsSendBlocked( m_hConnection, k_cubHTTPSendBlockedThreshold ) || ( m_pSSLConnection && m_pSSLConnection->GetSendsPending() > 0 );
}

// Does two jobs for each report from the network core: tells the request's handler about upload
// progress, then decides whether the next body step may start.
void CHTTPClientConnection::OnSendCompleted( HConnection, uint32_t cubSent )
{
	// An HTTP/2 body reports its progress as the session takes it.
	if ( m_bAborted || m_bDisconnecting || m_pHTTP2Session )
		return;
	// Upload progress: the first bytes reported are the head's; the rest count towards the body, up
	// to what of it has been handed over (TLS records carry a little more than the body).
	if ( CHTTPClientNetworkRequest *pNetRequest = GetSingleAwaitingRequest() )
	{
		// For a head of 100 bytes and a first report of 262144, 100 go to the head and 262044 to
		// the body. The next report of 262144 counts wholly towards the body.
		const uint32_t cubHead = std::min( cubSent, pNetRequest->m_cubHeadBytesUnreported );
		pNetRequest->m_cubHeadBytesUnreported -= cubHead;
		const uint32_t cubBody = std::min( cubSent - cubHead, pNetRequest->m_cRequestBodyBytesSent - pNetRequest->m_cRequestBodyBytesReported );
		if ( cubBody > 0 )
		{
			pNetRequest->m_cRequestBodyBytesReported += cubBody;
			// Holds a reference of its own while the handler is being notified, so the handle
			// outlives the call even if others let go of it.
			CSmartPtr< CHTTPRequestHandle > pHandle( pNetRequest->m_pRequestHandle );
			pHandle->m_pClientRequest->NotifyRequestBodyBytesSent( pHandle.Get(), cubBody );
		}
	}
	if ( m_eConnectionState != k_EHTTPClientConnectionState_SENDINGREQUEST_BODY || BIsSendBlocked() )
		return;
	// Looked up again rather than reused from above, since the handler ran in between.
	CHTTPClientNetworkRequest *pNetRequest = GetSingleAwaitingRequest();
	if ( !pNetRequest )
	{
		AssertMsg( false, "m_mapRequestsAwaitingCompletion.Count() == 1" );
		return;
	}
	// The next step is scheduled instead of being written from within this send notification.
	if ( pNetRequest->m_cRequestBodyBytesSent < pNetRequest->m_cRequestBodyBytesTotal )
		m_schedSendBody.Schedule( 0 );
	else
		OnRequestBodySent();
}

void CHTTPClientConnection::SendMoreBody()
{
	CHTTPClientNetworkRequest *pNetRequest = GetSingleAwaitingRequest();
	AssertMsg( pNetRequest, "m_mapRequestsAwaitingCompletion.Count() == 1 && !m_pHTTP2Session" );
	// The checks of OnSendCompleted are repeated because the connection may have changed since the
	// step was scheduled.
	if ( !pNetRequest || m_eConnectionState != k_EHTTPClientConnectionState_SENDINGREQUEST_BODY || m_bAborted || BIsSendBlocked() )
		return;
	bool bDone = false;
	if ( !BAsyncSendPartialBody( pNetRequest, k_cubHTTPBodySendStep, &bDone ) )
	{
		// The connection may have been aborted while the step was being sent; a second abort is
		// then avoided.
		if ( !m_bAborted )
		{
			HTTPClientSpew( 4, 5, "(%p) Disconnecting HTTP connection due to !BAsyncSendPartialBody\n", ( void * )this );
			AbortConnectionOrDefer();
		}
		return;
	}
	// The state is tested again so that a connection which has moved on during the send is not put
	// back to waiting for a status line.
	if ( bDone && m_eConnectionState == k_EHTTPClientConnectionState_SENDINGREQUEST_BODY )
		OnRequestBodySent();
}

// Reached from SendMoreBody as soon as the last step is handed over, or from OnSendCompleted. In
// the first case bytes may still be queued, so m_flTimeSendCompleted marks the handover, not the
// arrival.
void CHTTPClientConnection::OnRequestBodySent()
{
	CHTTPClientNetworkRequest *pNetRequest = GetSingleAwaitingRequest();
	AssertMsg( pNetRequest, "m_mapRequestsAwaitingCompletion.Count() == 1 && !m_pHTTP2Session" );
	if ( pNetRequest )
		pNetRequest->m_pRequestHandle->m_flTimeSendCompleted = Now();
	m_eConnectionState = k_EHTTPClientConnectionState_WAITING_RESPONSELINE_VERSION;
	// Answer bytes that came while the body was going out wait in the receive buffer.
	m_schedRecvBuffered.Schedule( 0 );
}
