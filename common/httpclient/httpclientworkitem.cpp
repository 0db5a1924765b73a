/*
 * Takes a request through a pool thread, which resolves its addresses, and then through a
 * completion step that finalises and sends it. The handle carries the state between the two steps,
 * and the item's own reference keeps it alive until the item is destroyed. Both steps return true
 * whatever happened, so the outcome lies in the request.
 */
#include "common/httpclient/httpclientworkitem.h"

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"
#include "zuza0/platform.h"
#include "zuza0/validator.h"

// The job ID is copied now, so a later change in the handle does not reach the item.
CWorkItemHTTPClientRequest::CWorkItemHTTPClientRequest( CHTTPRequestHandle *pHandle, CHTTPClient *pClient )
	: m_pRequestHandle( pHandle ), m_pHTTPClient( pClient ), m_JobID( pHandle->m_JobIDWaiting )
{
	m_pRequestHandle->AddRef();
}

CWorkItemHTTPClientRequest::~CWorkItemHTTPClientRequest()
{
	m_pRequestHandle->Release();
}

bool CWorkItemHTTPClientRequest::ThreadProcess( CWorkThread *pThread )
{
	if ( m_pHTTPClient->BIsShutdown() )
		return true;
	CHTTPClientWorkThread *pClientThread = dynamic_cast< CHTTPClientWorkThread * >( pThread );
	AssertMsg( pClientThread, "HTTP request work item on a thread of another pool" );
	// On a foreign thread the cast gives null and the item still completes, with nothing resolved.
	if ( pClientThread )
		ResolveAndChooseProxy( pClientThread );
	return true;
}

bool CWorkItemHTTPClientRequest::DispatchCompletedWorkItem( CJobMgr * )
{
	Assert( !m_bQueueProxyDiscoveryCheckOnDispatch );
	// Leaves before the client's list or the request is touched, as the client has already failed
	// this request.
	if ( m_bGivenUp )
		return true;
	m_pHTTPClient->RemoveThreadedWorkItem( this );

	m_pRequestHandle->m_flTimeThreadedWorkCompleted = ( float )Plat_FloatTime();
	CHTTPClientRequest *pRequest = m_pRequestHandle->m_pClientRequest;
	// Must precede the send, which routes the request as finalised.
	pRequest->FinalizeRequest();
	m_pHTTPClient->SendRequestForHandle( m_pRequestHandle, false );
	if ( pRequest->m_bUsingProxy )
		++m_pHTTPClient->m_cRequestsProxied;
	return true;
}

CHTTPClientWorkThread::CHTTPClientWorkThread( CWorkThreadPool *pPool, CHTTPClient *pClient )
	: CWorkThread( pPool, "CHTTPClientWorkThread" ), m_pHTTPClient( pClient ), m_pWorkThreadPool( pPool )
{
}

CHTTPClientWorkThread::~CHTTPClientWorkThread() = default;

void CHTTPClientWorkThread::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPClientWorkThread", this, pchName );
	CWorkThread::Validate( validator, "CWorkThread" );
	for ( CUtlVector< CUtlString > *pvec : { &m_vecAutoDetectedProxyExcludedHosts, &m_vecUserProxyExcludedHosts } )
	{
		pvec->Validate( validator, pvec == &m_vecUserProxyExcludedHosts ? "m_vecUserProxyExcludedHosts" : "m_vecAutoDetectedProxyExcludedHosts" );
		for ( CUtlString &str : *pvec )
			if ( str.Access() )
				validator.ClaimMemory( str.Access() );
	}
	if ( m_strLastUserProxyHostString.Access() )
		validator.ClaimMemory( m_strLastUserProxyHostString.Access() );
	validator.Pop();
}
