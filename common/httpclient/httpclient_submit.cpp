// The way in of a request: the handle and its submission to the worker pool (the way on from there
// is the connection pool's).
#include "common/httpclient/httpclient.h"

#include <cstring>

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientworkitem.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httprequestcache.h"
#include "common/jobs/jobwaitdetails.h"
#include "common/metrics/metrics.h"
#include "zuza0/platform.h"

CHTTPRequestHandle *CHTTPClient::SendRequest( CHTTPClientRequest *pRequest, bool bBypassCache )
{
	CHTTPRequestHandle *pHandle = new CHTTPRequestHandle( pRequest, this, nullptr );
	pHandle->m_flTimeSubmitted = ( float )Plat_FloatTime();
	SubmitRequestHandle( pHandle, pRequest, bBypassCache );
	return pHandle;
}

void CHTTPClient::SubmitRequestHandle( CHTTPRequestHandle *pHandle, CHTTPClientRequest *pRequest, bool bBypassCache )
{
	++m_cRequestsMade;
	static const CMetricsSymbol s_symHTTPClient = MetricsSymbol( "http_client" );
	pHandle->m_pMetrics->RecordDimension( s_symHTTPClient, CUtlString( m_strName ) );
	if ( m_bIsShutdown.load( std::memory_order_acquire ) )
	{
		pHandle->DispatchRequest();
		return;
	}
	pHandle->m_bBypassCache |= bBypassCache;
	if ( m_pRequestCache && m_pRequestCache->BShouldCheckCache( pHandle ) )
	{
		SetJobWaitDetailsConst( pHandle->m_JobIDWaiting, "pending", "checking cache" );
		pHandle->m_flTimeCacheCheckStarted = ( float )Plat_FloatTime();
		m_pRequestCache->LookupCachedResponse( pHandle );
		return;
	}
	SetJobWaitDetailsConst( pHandle->m_JobIDWaiting, "pending", "threaded work (proxy/dns)" );
	HTTPClientSpew( 4, 5, "Submiting threaded work item for HTTP request to %s\n", pRequest->m_strHostname.Get() );
	QueueThreadedWorkItem( pHandle );
}

void CHTTPClient::QueueThreadedWorkItem( CHTTPRequestHandle *pHandle )
{
	if ( !m_bProxyEnvironmentRead )
		ReadProxyEnvironment();
	pHandle->m_flTimeThreadedWorkQueued = ( float )Plat_FloatTime();
	CWorkItemHTTPClientRequest *pWorkItem = new CWorkItemHTTPClientRequest( pHandle, this );
	if ( !m_ThreadPool.AddWorkItem( pWorkItem ) )
	{
		// No worker to run it (the system refused the pool's thread) or none any more: the request fails
		// now, saying why, rather than waiting for a worker that does not come.
		if ( const int nError = m_ThreadPool.GetLastThreadStartError() )
			pHandle->m_strFailureReason = CUtlString::FromFormat( "no thread could be started for the request: %s (errno %d)", strerror( nError ), nError );
		pHandle->DispatchRequest();
		pWorkItem->Release();
		return;
	}
	// The item's creation reference stays with the client until the item comes back.
	pWorkItem->m_iClientListIndex = m_listThreadedWorkItems.AddAtTail( pWorkItem );
	SetFrameFunctionRunUntilCompleted();
}

CHTTPRequestHandle *CHTTPClient::CreateRedirectRequestHandle( CHTTPClientRequest *pRequest, CHTTPRequestHandle *pParent )
{
	CHTTPRequestHandle *pChild = new CHTTPRequestHandle( pRequest, this, pParent );
	// The parent holds its child before the child is submitted: a child that completes at once (a shut
	// down client) then finds the chain whole.
	Assert( pParent->m_pRedirectRequestHandle == nullptr );
	if ( pParent->m_pRedirectRequestHandle )
		pParent->m_pRedirectRequestHandle->Release();
	pParent->m_pRedirectRequestHandle = pChild;
	SubmitRequestHandle( pChild, pRequest, false );
	return pChild;
}
