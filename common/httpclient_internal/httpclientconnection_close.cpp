// How a connection ends: aborted at once or on the next run of the scheduled functions, and closed,
// with each request it still holds failed or sent again on another connection.
#include "common/httpclient_internal/httpclientconnection.h"

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"

namespace
{
// The deferred abort runs on the next run of the scheduled functions.
constexpr int64_t k_cMicroSecDeferredAbort = 1;
} // namespace

void CHTTPClientConnection::AbortConnectionOrDefer()
{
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
	if ( !m_bDisconnecting )
		m_pHTTPClient->MoveConnnectionFromWaitingToInUse( this );
	if ( !m_schedAsyncAbort.BIsScheduled() )
		m_schedAsyncAbort.Schedule( k_cMicroSecDeferredAbort );
}

void CHTTPClientConnection::AbortConnection()
{
	HTTPClientSpew( 4, 5, "AbortConnection - (%p) Aborting client HTTP connection\n", ( void * )this );
	m_bAborted = true;
	CloseAndDelete();
}

void CHTTPClientConnection::CloseAndDelete()
{
	if ( !m_bDisconnecting )
	{
		m_pHTTPClient->RemoveClientConnectionFromPool( this );
		m_bDisconnecting = true;
	}
	m_pHTTPClient->RemoveDisconnectingConnection( this );

	CUtlVector< CHTTPClientNetworkRequest * > vecRequests;
	TakeAllRequests( vecRequests );

	// Before its answer began, a request on a kept-alive connection was not refused by the server:
	// the connection was closed under it (an idle close racing the request, say), so it goes out again.
	const bool bBeforeAnswer = m_eConnectionState == k_EHTTPClientConnectionState_SENDINGREQUEST
							   || m_eConnectionState == k_EHTTPClientConnectionState_SENDINGREQUEST_BODY
							   || m_eConnectionState == k_EHTTPClientConnectionState_WAITING_RESPONSELINE_VERSION;
	for ( CHTTPClientNetworkRequest *pRequest : vecRequests )
	{
		CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
		delete pRequest;
		const bool bSendAgain = bBeforeAnswer && !m_bInitialRequest && !( m_bAborted && pHandle->m_bRequestSent );
		if ( bSendAgain )
		{
			m_pHTTPClient->SendRequestForHandle( pHandle, true );
		}
		else
		{
			pHandle->m_bSuccessful = false;
			pHandle->DispatchRequest();
		}
		pHandle->Release();
	}
	delete this;
}
