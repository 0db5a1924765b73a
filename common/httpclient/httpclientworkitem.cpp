#include "common/httpclient/httpclientworkitem.h"

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"
#include "zuza0/platform.h"
#include "zuza0/validator.h"

CWorkItemHTTPClientRequest::CWorkItemHTTPClientRequest( CHTTPRequestHandle *pHandle, CHTTPClient *pClient )
	: m_pRequestHandle( pHandle ), m_pHTTPClient( pClient ), m_JobID( pHandle->m_JobIDWaiting )
{
	m_pRequestHandle->AddRef();
}

CWorkItemHTTPClientRequest::~CWorkItemHTTPClientRequest()
{
	m_pRequestHandle->Release();
}

bool CWorkItemHTTPClientRequest::ThreadProcess( CWorkThread * )
{
	// Name resolution and proxy choice belong here. Until they exist, only a host given as a numeric
	// address without a proxy configured is reached (directly); any other request keeps the
	// addresses it was made with, which routing refuses as unresolved.
	CHTTPClientRequest *pRequest = m_pRequestHandle->m_pClientRequest;
	if ( pRequest->m_ipAndPortServer.IsValid() || m_pHTTPClient->m_bUseManualProxy.load( std::memory_order_relaxed ) )
		return true;
	CIPAndPort adr;
	uint16_t usPort = 0;
	if ( !adr.BSetFromString( pRequest->m_strHostname.Get(), &usPort ) || !adr.IsValid() )
		return true;
	adr.m_usPort = usPort ? usPort : ( pRequest->m_bHTTPS ? 443 : 80 );
	pRequest->m_ipAndPortServer = adr;
	pRequest->m_ipAndPortConnect = adr;
	pRequest->m_bUsingProxy = false;
	return true;
}

bool CWorkItemHTTPClientRequest::DispatchCompletedWorkItem( CJobMgr * )
{
	Assert( !m_bQueueProxyDiscoveryCheckOnDispatch );
	if ( m_bGivenUp )
		return true;
	m_pHTTPClient->RemoveThreadedWorkItem( this );

	m_pRequestHandle->m_flTimeThreadedWorkCompleted = ( float )Plat_FloatTime();
	CHTTPClientRequest *pRequest = m_pRequestHandle->m_pClientRequest;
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
