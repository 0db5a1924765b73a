// The connection time-out, the request time-outs (absolute, and network activity) and ending one
// request that a connection carries: over HTTP/1.x a request that awaits its answer cannot be
// cancelled alone, so its connection goes with it.
#include "common/httpclient_internal/httpclientconnection.h"

#include <algorithm>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/net/net.h"
#include "raro1/refcount.h"
#include "zuza0/qprof.h"

namespace
{
// A connection holding no request and not kept alive (still connecting, say) waits this long.
constexpr int64_t k_cMicroSecStaleWithoutRequests = 60000000;
} // namespace

void CHTTPClientNetworkRequest::ResetActivityTimeout()
{
	m_schedActivityTimeout.Schedule( ( int64_t )m_pRequestHandle->m_pClientRequest->m_unActivityTimeoutMS * 1000 );
}

void CHTTPClientNetworkRequest::OnAbsoluteTimeout()
{
	HTTPClientSpew( 4, 5, "Aborting stale HTTP request on connection (%p, stream: %d) due to absolute timeout: %s - %X\n", ( void * )m_pConnection,
		m_nStreamID, m_pConnection->RemoteAddressText().Get(), m_pConnection->GetHConnection() );
	m_pRequestHandle->m_bTimedOutAbsolute = true;
	// The connection frees this record: only locals are used from here on.
	m_pConnection->OnRequestTimedOut( m_pRequestHandle, m_nStreamID );
}

void CHTTPClientNetworkRequest::OnActivityTimeout()
{
	HTTPClientSpew( 4, 5, "Aborting stale HTTP request on connection (%p, stream: %d) due to network activity timeout: %s - %X\n",
		( void * )m_pConnection, m_nStreamID, m_pConnection->RemoteAddressText().Get(), m_pConnection->GetHConnection() );
	m_pRequestHandle->m_bTimedOutActivity = true;
	m_pConnection->OnRequestTimedOut( m_pRequestHandle, m_nStreamID );
}

CUtlString CHTTPClientConnection::RemoteAddressText() const
{
	char szAddress[ 128 ] = {};
	if ( m_hConnection != 0 )
		CNet::GetRemoteAddress( m_hConnection ).ToString( szAddress, sizeof( szAddress ), false );
	return CUtlString( szAddress );
}

void CHTTPClientConnection::CloseHardIfRequestAwaits()
{
	if ( m_mapRequestsAwaitingCompletion.Count() == 0 )
		return;
	if ( m_hConnection != 0 )
		CNet::SetResetOnClose( m_hConnection );
	m_bCloseHard = true;
	HTTPClientSpew( 4, 5, "Closing HTTP 1.x connection hard (%p) due to timeout while request active: %s - %X\n", ( void * )this,
		RemoteAddressText().Get(), m_hConnection );
}

void CHTTPClientConnection::UpdateAbortStaleConnectionTimeout()
{
	CQProfScope scope( "CHTTPClientConnection::UpdateAbortStaleConnectionTimeout", k_nBudgetGroupNetwork );
	int64_t cMicroSecDelay = k_cMicroSecStaleWithoutRequests;
	if ( m_eConnectionState == k_EHTTPClientConnectionState_KEEPALIVE
		 || ( m_eConnectionState == k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE && GetRequestsInFlightCount() == 0 ) )
	{
		cMicroSecDelay = ( int64_t )m_pHTTPClient->m_unIdleConnectionTimeoutSeconds * 1000000;
	}
	else if ( GetRequestsInFlightCount() > 0 )
	{
		// A largest value of 0 fires on the next run.
		uint32_t unLongestMS = 0;
		CUtlVector< CHTTPClientNetworkRequest * > vecRequests;
		ListRequests( vecRequests );
		for ( const CHTTPClientNetworkRequest *pRequest : vecRequests )
		{
			if ( const CHTTPClientRequest *pClientRequest = pRequest->m_pRequestHandle->m_pClientRequest )
				unLongestMS = std::max( unLongestMS, pClientRequest->m_unActivityTimeoutMS );
		}
		cMicroSecDelay = ( int64_t )unLongestMS * 1000;
	}
	m_schedAbortStale.Schedule( cMicroSecDelay );
}

void CHTTPClientConnection::OnStaleConnectionTimeout()
{
	HTTPClientSpew( 4, 5, "Aborting stale client HTTP connection (%p) due to network timeout: %s - %X\n", ( void * )this, RemoteAddressText().Get(),
		m_hConnection );
	for ( int i = m_mapRequestsAwaitingCompletion.FirstInOrder(); i != m_mapRequestsAwaitingCompletion.InvalidIndex();
		  i = m_mapRequestsAwaitingCompletion.NextInOrder( i ) )
		m_mapRequestsAwaitingCompletion[ i ]->m_pRequestHandle->m_bTimedOutActivity = true;
	if ( !m_pHTTP2Session )
		CloseHardIfRequestAwaits();
	for ( CHTTPClientNetworkRequest *pRequest : m_vecRequestsToSend )
		pRequest->m_pRequestHandle->m_bTimedOutActivity = true;
	AbortConnectionOrDefer();
}

void CHTTPClientConnection::OnRequestTimedOut( CHTTPRequestHandle *pHandle, int32_t nStreamID )
{
	if ( m_pHTTP2Session )
	{
		// Only this stream ends; the others on the connection go on.
		AbortRequestOnConnection( pHandle, nStreamID );
		return;
	}
	// Over HTTP/1.x the request ends with its connection.
	CloseHardIfRequestAwaits();
	AbortConnectionOrDefer();
}

bool CHTTPClientConnection::AbortInFlightRequest( CHTTPRequestHandle *pHandle, int32_t nStreamID )
{
	CQProfScope scope( "CHTTPClientConnection::AbortInFlightRequest", k_nBudgetGroupNetwork );
	for ( int i = m_vecRequestsToSend.Count() - 1; i >= 0; --i )
	{
		CHTTPClientNetworkRequest *pRequest = m_vecRequestsToSend[ i ];
		if ( pRequest->m_pRequestHandle != pHandle )
			continue;
		// Nothing was written for it.
		m_vecRequestsToSend.Remove( i );
		pRequest->m_pRequestHandle->Release();
		delete pRequest;
		return true;
	}

	int iFound = m_mapRequestsAwaitingCompletion.InvalidIndex();
	if ( nStreamID == 0 )
	{
		for ( int i = m_mapRequestsAwaitingCompletion.FirstInOrder(); i != m_mapRequestsAwaitingCompletion.InvalidIndex();
			  i = m_mapRequestsAwaitingCompletion.NextInOrder( i ) )
		{
			if ( m_mapRequestsAwaitingCompletion[ i ]->m_pRequestHandle == pHandle )
			{
				iFound = i;
				break;
			}
		}
	}
	else
	{
		iFound = m_mapRequestsAwaitingCompletion.Find( nStreamID );
		if ( iFound != m_mapRequestsAwaitingCompletion.InvalidIndex() )
			AssertMsg( m_mapRequestsAwaitingCompletion[ iFound ]->m_pRequestHandle == pHandle, "pHandle == pRequestHandle" );
	}
	if ( iFound == m_mapRequestsAwaitingCompletion.InvalidIndex() )
		return false;
	if ( m_pHTTP2Session )
	{
		// The stream is cancelled; the connection and its other streams go on.
		CHTTPClientNetworkRequest *pRequest = m_mapRequestsAwaitingCompletion[ iFound ];
		m_mapRequestsAwaitingCompletion.RemoveAt( iFound );
		ResetHTTP2Stream( pRequest->m_nStreamID );
		pRequest->m_pRequestHandle->Release();
		delete pRequest;
		return true;
	}
	// A request whose answer is under way on HTTP/1.x cannot be cancelled alone.
	AbortConnectionOrDefer();
	return false;
}

void CHTTPClientConnection::AbortRequestOnConnection( CHTTPRequestHandle *pHandle, int32_t nStreamID )
{
	if ( m_pHTTP2Session )
	{
		CSmartPtr< CHTTPRequestHandle > pHold( pHandle );
		AbortInFlightRequest( pHandle, nStreamID );
		pHandle->m_bSuccessful = false;
		pHandle->DispatchRequest();
		return;
	}
	AbortConnectionOrDefer();
}
