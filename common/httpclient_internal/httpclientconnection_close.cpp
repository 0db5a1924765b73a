// How a connection ends: aborted at once or on the next run of the scheduled functions, and closed,
// with each request it still holds failed or sent again on another connection.
#include "common/httpclient_internal/httpclientconnection.h"

#include "common/crypto/cryptomemory.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection_http2.h"
#include "common/tls/opensslconnection.h"

namespace
{
// The deferred abort runs on the next run of the scheduled functions.
constexpr int64_t k_cMicroSecDeferredAbort = 1;
// A graceful TLS close looks again this much later, and gives up waiting after 15 looks.
constexpr int64_t k_cMicroSecCloseRetry = 100000;
constexpr int32_t k_cMaxCloseRetries = 15;
} // namespace

void CHTTPClientConnection::AbortConnectionOrDefer()
{
	if ( m_nOwnerCallbackDepth > 0 )
	{
		// The parser goes on from the owner's callback when it returns: the connection must outlive it.
		m_bAborted = true;
		StopAcceptingRequestsAndDeferAbort();
		return;
	}
	if ( m_nHTTP2CallbackDepth < 1 )
	{
		AbortConnection();
		return;
	}
	AssertMsg( false, "Can't AbortConnection as it deletes inside a HTTP2 callback from nghttp2, doing async - but fix caller" );
	StopAcceptingRequestsAndDeferAbort();
}

void CHTTPClientConnection::StopAcceptingRequestsAndDeferAbort()
{
	StopAcceptingHTTP2Requests();
	if ( !m_schedAsyncAbort.BIsScheduled() )
		m_schedAsyncAbort.Schedule( k_cMicroSecDeferredAbort );
}

void CHTTPClientConnection::AbortConnection()
{
	HTTPClientSpew( 4, 5, "AbortConnection - (%p) Aborting client HTTP connection\n", ( void * )this );
	m_schedAbortStale.Cancel();
	m_bAborted = true;
	TerminateHTTP2Session();
	CloseAndDelete();
}

bool CHTTPClientConnection::BCompleteBodyEndedByClose( CHTTPClientNetworkRequest *pRequest )
{
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;
	if ( IHTTPStreamingResponseHandler *pHandler = pClientRequest->m_pHTTPStreamingResponseHandler )
	{
		AssertMsg( pRequest->m_BodyDataBuffer.TellPut() == 0, "pReq->AccessBodyDataBuffer().TellPut() == 0" );
		AssertMsg( pHandle->m_pResponse->GetBodyBuffer()->TellPut() == 0, "pReqHandle->AccessResponse()->GetBodyBuffer()->TellPut() == 0" );
		pHandler->OnStreamingComplete( pHandle, pRequest->m_cubResponseBodyReceived );
		pClientRequest->ClearStreamingResponseHandler();
		return true;
	}
	const uint32_t cubPut = ( uint32_t )m_ReceiveBuffer.TellPut();
	const uint32_t cubBody = cubPut > m_nParseOffset ? cubPut - m_nParseOffset : 0;
	const EResult eStored = pHandle->m_pResponse->SetBodyDataWithin( m_ReceiveBuffer.Base() + m_nParseOffset, cubBody, pClientRequest->m_cubMaxResponseBody );
	if ( BIsSensitive( pClientRequest ) && cubPut > 0 )
		CryptoWipe( m_ReceiveBuffer.Base(), cubPut );
	if ( eStored == k_EResultOK )
		return true;
	const CUtlString strReason = UnstoredBodyReason( eStored, pClientRequest->m_cubMaxResponseBody );
	HTTPClientSpew( 1, 1, "Failing HTTP request ended by the connection's close because %s\n", strReason.Get() );
	NoteFailureReason( pHandle, strReason.Get() );
	return false;
}

CUtlString CHTTPClientConnection::EndedAnswerReason( CHTTPClientNetworkRequest *pRequest ) const
{
	const CHTTPClientResponse *pResponse = pRequest->m_pRequestHandle->m_pResponse;
	const char *pchHost = RequestHostForLog( pRequest );
	if ( pRequest->m_pRequestHandle->m_flTimeFirstByteReceived == 0.0f )
		return CUtlString::FromFormat( "the connection to %s ended before an answer arrived", pchHost );
	if ( pResponse->m_cubExpectedBodyLength != 0 )
		return CUtlString::FromFormat( "the connection to %s ended after %u of %u body bytes", pchHost, pResponse->m_cubBodyBytesReceived,
			pResponse->m_cubExpectedBodyLength );
	return CUtlString::FromFormat( "the connection to %s ended after %u body bytes, before the answer was complete", pchHost,
		pResponse->m_cubBodyBytesReceived );
}

bool CHTTPClientConnection::BWaitForGracefulTLSClose()
{
	// An abort waits only for the GOAWAY it handed to TLS to leave, which the socket's close would
	// otherwise cut off.
	if ( ( m_bAborted && !m_pHTTP2Session ) || m_bCloseHard || !m_pSSLConnection || m_pHTTPClient->BIsShutdown() )
		return false;
	if ( m_cCloseRetries == 0 )
	{
		m_bStartingTLSClose = true;
		m_pSSLConnection->Shutdown();
		m_bStartingTLSClose = false;
	}
	// HTTP/2 streams still under way get the same time to end.
	const bool bOutstanding = m_pSSLConnection->BRunSSLOutstanding() || m_pSSLConnection->GetSendsPending() > 0
							  || ( m_pHTTP2Session && m_mapRequestsAwaitingCompletion.Count() > 0 );
	if ( !bOutstanding || m_cCloseRetries >= k_cMaxCloseRetries )
		return false;
	++m_cCloseRetries;
	m_schedSendBody.Cancel();
	m_schedRecvBuffered.Cancel();
	m_schedFinishClose.Schedule( k_cMicroSecCloseRetry );
	m_pHTTPClient->AddDisconnectingConnection( this );
	return true;
}

void CHTTPClientConnection::CloseAndDelete()
{
	if ( !m_bDisconnecting )
	{
		m_pHTTPClient->RemoveClientConnectionFromPool( this );
		m_bDisconnecting = true;
	}
	m_pHTTPClient->RemoveDisconnectingConnection( this );
	// An abort ends its requests at once, whatever its close still waits for.
	if ( m_bAborted )
		DisposeOfRequests();
	// While it waits the client owns it; its requests stay in place until the last pass.
	if ( BWaitForGracefulTLSClose() )
		return;
	DisposeOfRequests();
	delete this;
}

void CHTTPClientConnection::DisposeOfRequests()
{
	CUtlVector< CHTTPClientNetworkRequest * > vecRequests;
	TakeAllRequests( vecRequests );

	// Before its answer began, a request on a kept-alive connection was not refused by the server:
	// the connection was closed under it (an idle close racing the request, say), so it goes out again.
	const bool bBeforeAnswer = m_eConnectionState == k_EHTTPClientConnectionState_SENDINGREQUEST
							   || m_eConnectionState == k_EHTTPClientConnectionState_SENDINGREQUEST_BODY
							   || m_eConnectionState == k_EHTTPClientConnectionState_WAITING_RESPONSELINE_VERSION;
	// A body without a length ends only by the peer's close; over TLS only its close_notify counts,
	// which may have been read after the TCP close was seen.
	const bool bClosedByPeer = m_bClosedByRemote || ( m_pSSLConnection && m_pSSLConnection->BPeerSentCloseNotify() );
	const bool bBodyEndedByClose = m_eConnectionState == k_EHTTPClientConnectionState_WAITING_BODY_UNKNOWN_LENGTH && bClosedByPeer && !m_bAborted;
	for ( CHTTPClientNetworkRequest *pRequest : vecRequests )
	{
		CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
		const EHTTPMethod eMethod = pHandle->m_pClientRequest->m_eRequestMethod;
		// The server may have acted on a written POST or PATCH before the close: it is not sent twice.
		const bool bUnsafeToRepeat = pHandle->m_bRequestSent && ( eMethod == k_EHTTPMethodPOST || eMethod == k_EHTTPMethodPATCH );
		bool bSendAgain = bBeforeAnswer && !m_bInitialRequest && !( m_bAborted && pHandle->m_bRequestSent ) && !bUnsafeToRepeat;
		// On HTTP/2 a request whose HEADERS frame TLS never took goes out again; a written one fails.
		// Each time counts against the request's HTTP/2 tries, as a refused stream does: a server that
		// drops every session before it takes a request cannot keep the request going round for ever.
		if ( m_eConnectionState == k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE )
		{
			bSendAgain = !pHandle->m_bRequestSent && pHandle->m_cHTTP2Retries < k_cHTTP2MaxRetries;
			if ( bSendAgain )
				++pHandle->m_cHTTP2Retries;
			AssertMsg( !bSendAgain || pHandle->m_pResponse->GetBodyBuffer()->TellPut() == 0, "Shouldn't be re-submitting a request we have body data for" );
		}
		if ( bSendAgain )
		{
			delete pRequest;
			m_pHTTPClient->SendRequestForHandle( pHandle, true );
		}
		else
		{
			pHandle->m_bSuccessful = bBodyEndedByClose && BCompleteBodyEndedByClose( pRequest );
			if ( !pHandle->m_bSuccessful )
				NoteFailureReason( pHandle, EndedAnswerReason( pRequest ).Get() );
			delete pRequest;
			pHandle->DispatchRequest();
		}
		pHandle->Release();
	}
}
