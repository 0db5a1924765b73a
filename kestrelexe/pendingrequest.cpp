// The one HTTP request the updater thread hands to the main thread, and its handle coming back.
#include "kestrelexe/kestrelupdater.h"

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"
#include "zuza0/dbg.h"
#include "zuza0/threadtools_thread.h"

void CKestrelUpdater::RunMainThreadFrame()
{
	std::lock_guard< std::mutex > lock( m_PendingRequestMutex );
	if ( !m_PendingMainThreadHTTPRequest || m_PendingMainThreadHTTPHandle )
		return;
	// Nothing can send before BInit gave the updater its client.
	CHTTPClient *pClient = GetSendingHTTPClient();
	if ( !pClient )
		return;
	m_BootstrapLog.Log( "Manifest download: send request" );
	m_PendingMainThreadHTTPHandle = m_fnSendRequestForTesting ? m_fnSendRequestForTesting( m_PendingMainThreadHTTPRequest )
															  : pClient->SendRequest( m_PendingMainThreadHTTPRequest, false );
	AssertMsg( m_PendingMainThreadHTTPHandle, "m_PendingMainThreadHTTPHandle" );
}

CHTTPRequestHandle *CKestrelUpdater::SendRequestOnMainThread( CHTTPClientRequest *pRequest, uint32_t unSleepMS )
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
	}
	for ( ;; )
	{
		{
			std::lock_guard< std::mutex > lock( m_PendingRequestMutex );
			if ( m_PendingMainThreadHTTPHandle )
				break;
		}
		if ( BStopRequested() )
			break;
		ThreadSleep( unSleepMS );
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
