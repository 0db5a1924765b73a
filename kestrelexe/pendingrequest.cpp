// The one HTTP request the updater thread hands to the main thread, and its handle coming back.
#include "kestrelexe/kestrelupdater.h"

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"
#include "kestrelexe/pollsleep.h"
#include "zuza0/dbg.h"

void CKestrelUpdater::RunMainThreadFrame()
{
	// Nothing can send or abort before BInit gave the updater its client.
	CHTTPClient *pClient = GetSendingHTTPClient();
	CUtlVector< CHTTPRequestHandle * > vecAbort;
	{
		std::lock_guard< std::mutex > lock( m_PendingRequestMutex );
		vecAbort.Swap( m_vecHandlesToAbort );
		if ( pClient && m_PendingMainThreadHTTPRequest && !m_PendingMainThreadHTTPHandle )
		{
			m_BootstrapLog.Log( m_bPendingRequestIsPackage ? "Package download: send request" : "Manifest download: send request" );
			m_PendingMainThreadHTTPHandle = m_fnSendRequestForTesting ? m_fnSendRequestForTesting( m_PendingMainThreadHTTPRequest )
																	  : pClient->SendRequest( m_PendingMainThreadHTTPRequest, false );
			AssertMsg( m_PendingMainThreadHTTPHandle, "m_PendingMainThreadHTTPHandle" );
		}
	}
	// Outside the lock: an abort completes the request, which may call back into its owner.
	for ( CHTTPRequestHandle *pHandle : vecAbort )
	{
		if ( pClient && !pHandle->BFinished() )
			pClient->AbortRequest( pHandle );
		pHandle->Release();
	}
}

void CKestrelUpdater::AbortRequestOnMainThread( CHTTPRequestHandle *pHandle )
{
	pHandle->AddRef();
	std::lock_guard< std::mutex > lock( m_PendingRequestMutex );
	m_vecHandlesToAbort.Append( pHandle );
}

void CKestrelUpdater::ReleaseRequestsToAbort()
{
	std::lock_guard< std::mutex > lock( m_PendingRequestMutex );
	for ( CHTTPRequestHandle *pHandle : m_vecHandlesToAbort )
		pHandle->Release();
	m_vecHandlesToAbort.Purge();
}

CHTTPRequestHandle *CKestrelUpdater::SendRequestOnMainThread( CHTTPClientRequest *pRequest, uint32_t unSleepMS, bool bPackage )
{
	// A request made after the user quit or a shutdown was asked is never published, so no frame can
	// send it before the loop below would take it back.
	if ( BStopRequested() )
		return nullptr;
	{
		std::lock_guard< std::mutex > lock( m_PendingRequestMutex );
		AssertMsg( m_PendingMainThreadHTTPRequest == nullptr, "m_PendingMainThreadHTTPRequest == nullptr" );
		AssertMsg( m_PendingMainThreadHTTPHandle == nullptr, "m_PendingMainThreadHTTPHandle == nullptr" );
		m_PendingMainThreadHTTPRequest = pRequest;
		m_bPendingRequestIsPackage = bPackage;
	}
	CPollSleep sleep( unSleepMS );
	for ( ;; )
	{
		{
			std::lock_guard< std::mutex > lock( m_PendingRequestMutex );
			if ( m_PendingMainThreadHTTPHandle )
				break;
		}
		if ( BStopRequested() )
			break;
		sleep.Sleep();
	}
	CHTTPRequestHandle *pHandle = nullptr;
	{
		// Taken back in one step: a frame after this finds nothing to send.
		std::lock_guard< std::mutex > lock( m_PendingRequestMutex );
		pHandle = m_PendingMainThreadHTTPHandle;
		m_PendingMainThreadHTTPHandle = nullptr;
		m_PendingMainThreadHTTPRequest = nullptr;
	}
	if ( !pHandle )
		AssertMsg( BStopRequested(), "BUserCanceled() || m_bShouldShutdown" );
	return pHandle;
}
