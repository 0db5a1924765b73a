// The per-host connection pool of the client: routing a resolved request to an idle connection of its
// host, a new connection or the host's queue; connections coming back, closing and filling up; the
// host entries with their least-recently-used bound; the TLS contexts of client certificates; and
// what happens to all of it at shutdown. Main thread only; nothing here is locked.
#include "common/httpclient/httpclient.h"

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientworkitem.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/httpclient_internal/httprequestcache.h"
#include "common/jobs/jobwaitdetails.h"
#include "common/net/net.h"
#include "common/tls/opensslcontext.h"
#include "stat.h"

#include <openssl/ssl.h>

#include <algorithm>

namespace
{
const char *YesNo( bool b )
{
	return b ? "yes" : "no";
}

// Both the address and the port are set.
bool BIsConnectable( const CIPAndPort &adr )
{
	return adr.IsValid() && adr.m_usPort != 0;
}

const char *AddressText( const CIPAndPort &adr, char ( &rgch )[ 64 ] )
{
	adr.ToString( rgch, sizeof( rgch ), false );
	return rgch;
}

// The pool's key of a connection: what it was made for.
CHTTPClient::HostLookup_t KeyOfConnection( CHTTPClientConnection *pConnection )
{
	return CHTTPClient::HostLookup_t{ pConnection->GetServerAddress(), pConnection->GetConnectAddress(), pConnection->GetTargetHostName(),
		pConnection->GetSSLContext() };
}

bool BTreeRemove( CHTTPClient::ConnectionTree_t *pTree, CHTTPClientConnection *pConnection )
{
	return pTree && pTree->Remove( pConnection );
}

bool BTreeHas( const CHTTPClient::ConnectionTree_t *pTree, CHTTPClientConnection *pConnection )
{
	return pTree && pTree->Find( pConnection ) != pTree->InvalidIndex();
}
} // namespace

bool CHTTPClient::HostLookupEquals_t::operator()( const HostLookup_t &lhs, const HostLookup_t &rhs ) const
{
	return lhs.m_ipAndPortServer.CompareAdr( rhs.m_ipAndPortServer, false ) && lhs.m_ipAndPortConnect.CompareAdr( rhs.m_ipAndPortConnect, false )
		&& lhs.m_pSSLContext == rhs.m_pSSLContext && lhs.m_strRequestHostName == rhs.m_strRequestHostName;
}

uint32_t CHTTPClient::HostLookupHash_t::operator()( const HostLookup_t &key ) const
{
	return key.m_ipAndPortServer.GetHash() ^ key.m_ipAndPortConnect.GetHash() ^ HashStringBytes( key.m_strRequestHostName.Get(), false )
		^ HashInt64( ( uint64_t )( uintptr_t )key.m_pSSLContext );
}

bool CHTTPClient::SSLContextLookup_t::operator<( const SSLContextLookup_t &other ) const
{
	const int nCert = strcmp( m_strCertPEMFile.Get(), other.m_strCertPEMFile.Get() );
	if ( nCert != 0 )
		return nCert < 0;
	return strcmp( m_strPrivKeyPEMFile.Get(), other.m_strPrivKeyPEMFile.Get() ) < 0;
}

COpenSSLContext *CHTTPClient::FindSSLContext( const char *pchCertPath, const char *pchKeyPath ) const
{
	if ( ( !pchCertPath || !*pchCertPath ) && ( !pchKeyPath || !*pchKeyPath ) )
		return m_pSSLContext;
	const int iContext = m_MapSSLContexts.Find( SSLContextLookup_t{ CUtlString( pchCertPath ), CUtlString( pchKeyPath ) } );
	return iContext == m_MapSSLContexts.InvalidIndex() ? nullptr : m_MapSSLContexts[ iContext ];
}

COpenSSLContext *CHTTPClient::GetSSLContext( const char *pchCertPath, const char *pchKeyPath )
{
	if ( ( !pchCertPath || !*pchCertPath ) && ( !pchKeyPath || !*pchKeyPath ) )
	{
		if ( m_pSSLContext )
			m_pSSLContext->AddRef();
		return m_pSSLContext;
	}
	const SSLContextLookup_t key{ CUtlString( pchCertPath ), CUtlString( pchKeyPath ) };
	int iContext = m_MapSSLContexts.Find( key );
	if ( iContext == m_MapSSLContexts.InvalidIndex() )
	{
		// The same policy as the default context: the peer is verified, and trusted by the same roots.
		COpenSSLContext *pContext = new COpenSSLContext( k_ESSLConnectionType_Client, k_ESSLCipherSuiteDefault, k_unSSLContextFlags, pchCertPath,
			pchKeyPath, nullptr, nullptr );
		if ( m_pSSLContext && ( SSL_CTX_get_verify_mode( m_pSSLContext->GetSSLCtx() ) & SSL_VERIFY_PEER ) )
			pContext->BLoadTrustedRootCertificates();
		iContext = m_MapSSLContexts.Insert( key, pContext );
	}
	COpenSSLContext *pContext = m_MapSSLContexts[ iContext ];
	pContext->AddRef();
	return pContext;
}

int CHTTPClient::FindOrCreateHostEntry( const HostLookup_t &key, const char *pchHostName, bool bPlainHTTPDefaults )
{
	int iEntry = m_MapHostsToPersistentConnections.Find( key );
	if ( iEntry != HostMap_t::InvalidIndex() )
		return iEntry;
	AddrConnectionInfo_t info{ CUtlString( pchHostName ), new ConnectionTree_t, new ConnectionTree_t, new HandleQueue_t, false, false, 0 };
	if ( bPlainHTTPDefaults )
	{
		// Plain http never speaks HTTP/2: nothing to discover.
		info.m_bHTTP2SupportKnown = true;
		info.m_bHTTP2Supported = false;
	}
	if ( key.m_pSSLContext )
		key.m_pSSLContext->AddRef();
	return m_MapHostsToPersistentConnections.Insert( key, info );
}

int CHTTPClient::FindHostEntryForConnection( CHTTPClientConnection *pConnection )
{
	return m_MapHostsToPersistentConnections.Find( KeyOfConnection( pConnection ) );
}

void CHTTPClient::FreeHostEntry( int iEntry )
{
	AddrConnectionInfo_t &info = m_MapHostsToPersistentConnections.Peek( iEntry );
	Assert( info.m_pListWaitingRequestsForAddress->Count() == 0 );
	delete info.m_pTreeWaitingConnections;
	delete info.m_pTreeInUseConnections;
	delete info.m_pListWaitingRequestsForAddress;
	if ( COpenSSLContext *pContext = m_MapHostsToPersistentConnections.Key( iEntry ).m_pSSLContext )
		pContext->Release();
	m_MapHostsToPersistentConnections.RemoveAt( iEntry );
}

void CHTTPClient::QueueForHost( AddrConnectionInfo_t &info, CHTTPRequestHandle *pHandle, bool bFrontOfQueue )
{
	pHandle->AddRef();
	if ( bFrontOfQueue )
		info.m_pListWaitingRequestsForAddress->AddAtHead( pHandle );
	else
		info.m_pListWaitingRequestsForAddress->AddAtTail( pHandle );
	++m_cRequestsDelayedForHostLimit;
	// A request a connection already took keeps its absolute time-out while it waits here again.
	if ( pHandle->m_lAbsoluteDeadline != 0 )
		pHandle->m_schedAbsoluteDeadline.Schedule( std::max< int64_t >( pHandle->m_lAbsoluteDeadline - CSTime::LServerTimeCur(), 0 ) );
}

void CHTTPClient::SendRequestForHandle( CHTTPRequestHandle *pHandle, bool bFrontOfQueue )
{
	if ( m_bIsShutdown.load( std::memory_order_acquire ) )
	{
		HTTPClientSpew( 4, 5, "HTTPClient shutting down - DispatchRequest - %p finished (%s) successfull (%s) \n", ( void * )pHandle,
			YesNo( pHandle->BFinished() ), YesNo( pHandle->m_bSuccessful ) );
		pHandle->DispatchRequest();
		return;
	}

	CSmartPtr< CHTTPRequestHandle > pHold( pHandle );
	CHTTPClientRequest *pRequest = pHandle->m_pClientRequest;
	// A proxy resolves the host itself: through one, only the proxy's address must be known.
	const bool bServerValid = pRequest->m_bUsingProxy || BIsConnectable( pRequest->m_ipAndPortServer );
	const bool bConnectValid = BIsConnectable( pRequest->m_ipAndPortConnect );
	if ( !bServerValid || !bConnectValid )
	{
		if ( pRequest->m_bUsingProxy && !bConnectValid )
			HTTPClientSpew( 4, 5, "HTTPClient proxy connect address invalid! DispatchRequest - %p finished (%s) successfull (%s) \n", ( void * )pHandle,
				YesNo( pHandle->BFinished() ), YesNo( pHandle->m_bSuccessful ) );
		else
			HTTPClientSpew( 4, 5, "HTTPClient address invalid! DispatchRequest - %p finished (%s) successfull (%s) \n", ( void * )pHandle,
				YesNo( pHandle->BFinished() ), YesNo( pHandle->m_bSuccessful ) );
		pHandle->DispatchRequest();
		return;
	}

	const int32_t eFakeState = CNet::GetFakeLocalSystemState();
	if ( eFakeState == k_ENetFakeLocalSystemState_CaptivePortal_Redirected || eFakeState == k_ENetFakeLocalSystemState_CaptivePortal_InPlace )
	{
		if ( pHandle->SimulateCaptivePortal( ( ENetFakeLocalSystemState )eFakeState ) )
		{
			pHandle->m_bSuccessful = true;
			pHandle->m_bDontStoreInCache = true;
			pHandle->DispatchRequest();
			return;
		}
	}

	const char *pchS = pRequest->m_bHTTPS ? "s" : "";
	if ( m_pRequestCache && m_pRequestCache->BIsTooBusy() )
	{
		SetJobWaitDetailsConst( pHandle->m_JobIDWaiting, "pending", "waiting on cache busy" );
		HTTPClientSpew( 4, 5, "Delaying request for http%s://%s%s\n, http request cache too busy\n", pchS, pRequest->m_strHostname.Get(),
			pRequest->m_strURL.Get() );
		pHandle->AddRef();
		m_listHandlesDelayedForCache.AddAtTail( pHandle );
		SetFrameFunctionRunUntilCompleted();
		return;
	}
	HostLookup_t key{ pRequest->m_ipAndPortServer, pRequest->m_ipAndPortConnect, pRequest->m_strHostname,
		GetSSLContext( pRequest->m_strPathCertPEMFile.Get(), pRequest->m_strPathPrivKeyPEMFile.Get() ) };
	const int iEntry = FindOrCreateHostEntry( key, pRequest->m_strHostname.Get(), !pRequest->m_bHTTPS );
	// The entry took its own reference when it was made.
	COpenSSLContext *const pContext = key.m_pSSLContext;
	if ( pContext )
		pContext->Release();

	AddrConnectionInfo_t &info = m_MapHostsToPersistentConnections.Peek( iEntry );
	if ( info.m_strHostname.IsEmpty() )
		info.m_strHostname = pRequest->m_strHostname;
	uint32_t cMaxInFlight = m_cMaxConnectionsInFlightPerHost;
	const int iOverride = m_MapMaxConnectionsInFlightPerHostOverrides.Find( info.m_strHostname );
	if ( iOverride != m_MapMaxConnectionsInFlightPerHostOverrides.InvalidIndex() )
		cMaxInFlight = m_MapMaxConnectionsInFlightPerHostOverrides[ iOverride ];

	char rgchServer[ 64 ];
	CHTTPClientConnection *pConnection = nullptr;
	if ( info.m_pTreeWaitingConnections->Count() > 0 )
	{
		const int iFirst = info.m_pTreeWaitingConnections->FirstInOrder();
		pConnection = info.m_pTreeWaitingConnections->Element( iFirst );
		info.m_pTreeWaitingConnections->RemoveAt( iFirst );
		HTTPClientSpew( 4, 5, "Reusing HTTP connection (%p) for %s\n", ( void * )pConnection, AddressText( pRequest->m_ipAndPortServer, rgchServer ) );
	}
	else if ( ( uint32_t )info.m_pTreeInUseConnections->Count() >= cMaxInFlight )
	{
		SetJobWaitDetailsConst( pHandle->m_JobIDWaiting, "pending", "waiting due to max in flight per host" );
		HTTPClientSpew( 4, 5, "Queueing request for http%s://%s%s, %d already in queue\n", pchS, pRequest->m_strHostname.Get(), pRequest->m_strURL.Get(),
			info.m_pListWaitingRequestsForAddress->Count() );
		if ( ( uint32_t )info.m_pListWaitingRequestsForAddress->Count() >= pRequest->m_cMaxQueuedRequestsPerHost )
		{
			HTTPClientSpew( 4, 5, "HTTPClient has too many reqs already queued waiting for connection to address %s! DispatchRequest - %p as failure early. \n",
				info.m_strHostname.Get(), ( void * )pHandle );
			pHandle->DispatchRequest();
			return;
		}
		QueueForHost( info, pHandle, bFrontOfQueue );
		return;
	}

	// With HTTP/2 on, a host whose answer to "h2" is not known yet gets one connection: the requests
	// that follow wait for it and share it when it speaks HTTP/2. One known to speak it waits for the
	// connection being set up.
	if ( m_bEnableHTTP2 )
	{
		const bool bHasConnection = info.m_pTreeWaitingConnections->Count() + info.m_pTreeInUseConnections->Count() > 0;
		const bool bDiscovering = !info.m_bHTTP2SupportKnown && pRequest->m_bHTTPS && ( bHasConnection || pConnection );
		const bool bNewOneComing = info.m_bHTTP2SupportKnown && info.m_bHTTP2Supported && !pConnection && info.m_cHTTPConnectionsEstablishing >= 1;
		if ( bDiscovering || bNewOneComing )
		{
			if ( pConnection )
				info.m_pTreeWaitingConnections->Insert( pConnection );
			SetJobWaitDetailsConst( pHandle->m_JobIDWaiting, "pending", "waiting on HTTP/2 support discovery for connection" );
			HTTPClientSpew( 4, 5, "Queueing request for http%s://%s%s, %d already in queue, we are still discovering HTTP/2 support\n", pchS,
				pRequest->m_strHostname.Get(), pRequest->m_strURL.Get(), info.m_pListWaitingRequestsForAddress->Count() );
			QueueForHost( info, pHandle, bFrontOfQueue );
			return;
		}
	}

	SetJobWaitDetailsConst( pHandle->m_JobIDWaiting, "sending", "connecting/sending request" );
	if ( !pConnection )
	{
		pConnection = new CHTTPClientConnection( this, pRequest->m_ipAndPortConnect, pRequest->m_ipAndPortServer, pRequest->m_strHostname.Get(),
			pRequest->m_bHTTPS, pContext );
		++m_cConnectionsCreated;
		++info.m_cHTTPConnectionsEstablishing;
		char rgchConnect[ 64 ];
		HTTPClientSpew( 4, 5, "Need new HTTP connection (%p) for %s (%s)\n", ( void * )pConnection, AddressText( pRequest->m_ipAndPortServer, rgchServer ),
			AddressText( pRequest->m_ipAndPortConnect, rgchConnect ) );
	}
	// After this request the connection has a free slot (the waiting set) or none (in use).
	if ( pConnection->GetAvailableRequestCapacity() < 2 )
		info.m_pTreeInUseConnections->Insert( pConnection );
	else
		info.m_pTreeWaitingConnections->Insert( pConnection );
	// The connection may hand the request straight back to this pool (and change the host map): the
	// entry is not touched again.
	pConnection->BAsyncSendRequest( pHandle );
}

void CHTTPClient::AddClientConnectionBackToPool( CHTTPClientConnection *pConnection )
{
	char rgchServer[ 64 ];
	HTTPClientSpew( 4, 5, "Connection for %s re-entering pool\n", AddressText( pConnection->GetServerAddress(), rgchServer ) );
	if ( m_bIsShutdown.load( std::memory_order_acquire ) )
	{
		delete pConnection;
		return;
	}
	if ( !pConnection->BIsConnected() )
	{
		AssertMsg( false, "pConnection->BIsConnected()" );
		return;
	}

	int iEntry = FindHostEntryForConnection( pConnection );
	if ( iEntry == HostMap_t::InvalidIndex() )
	{
		AssertMsg( false, "AddClientConnectionBackToPool called, with no current map entry!" );
		iEntry = FindOrCreateHostEntry( KeyOfConnection( pConnection ), pConnection->GetTargetHostName().Get(), false );
	}
	AddrConnectionInfo_t &info = m_MapHostsToPersistentConnections.Peek( iEntry );
	if ( BTreeRemove( info.m_pTreeInUseConnections, pConnection ) )
		info.m_pTreeWaitingConnections->Insert( pConnection );
	else if ( !BTreeHas( info.m_pTreeWaitingConnections, pConnection ) )
		AssertMsg( false, "Adding connection back to pool, but not found in in use list or waiting list" );

	// Each queued request routes afresh (to the first idle connection of the host, which need not be
	// this one), so the queue and the capacity are asked again after every send.
	HandleQueue_t *pQueue = info.m_pListWaitingRequestsForAddress;
	uint32_t cCapacity = ( uint32_t )pConnection->GetAvailableRequestCapacity();
	if ( cCapacity == 0 || pQueue->Count() == 0 )
	{
		HTTPClientSpew( 4, 5, "No waiting requests (or no free capacity) for %s\n", rgchServer );
		return;
	}
	HTTPClientSpew( 4, 5, "Sending up to %u queued request(s) for %s\n", cCapacity, rgchServer );
	const HostLookup_t key = KeyOfConnection( pConnection );
	for ( ;; )
	{
		const int iQueued = m_MapHostsToPersistentConnections.Find( key );
		if ( iQueued == HostMap_t::InvalidIndex() )
			return;
		pQueue = m_MapHostsToPersistentConnections.Peek( iQueued ).m_pListWaitingRequestsForAddress;
		if ( pQueue->Count() == 0 )
			return;
		const int iHead = pQueue->Head();
		CHTTPRequestHandle *pHandle = ( *pQueue )[ iHead ];
		pQueue->Remove( iHead );
		SendRequestForHandle( pHandle, false );
		pHandle->Release();
		// The send may have closed this connection (a refused TLS session closes at once): it is
		// asked again only while it is still in the pool.
		const int iAfter = m_MapHostsToPersistentConnections.Find( key );
		if ( iAfter == HostMap_t::InvalidIndex() )
			return;
		const AddrConnectionInfo_t &after = m_MapHostsToPersistentConnections.Peek( iAfter );
		if ( !BTreeHas( after.m_pTreeWaitingConnections, pConnection ) && !BTreeHas( after.m_pTreeInUseConnections, pConnection ) )
			return;
		if ( pConnection->GetAvailableRequestCapacity() == 0 )
			return;
	}
}

void CHTTPClient::RemoveClientConnectionFromPool( CHTTPClientConnection *pConnection )
{
	if ( m_bIsShutdown.load( std::memory_order_acquire ) )
		return;
	char rgchServer[ 64 ];
	HTTPClientSpew( 4, 5, "Removing now closed connection (%p) for %s\n", ( void * )pConnection, AddressText( pConnection->GetServerAddress(), rgchServer ) );

	const int iEntry = FindHostEntryForConnection( pConnection );
	if ( iEntry != HostMap_t::InvalidIndex() )
	{
		AddrConnectionInfo_t &info = m_MapHostsToPersistentConnections.Peek( iEntry );
		int cFound = 0;
		if ( BTreeRemove( info.m_pTreeWaitingConnections, pConnection ) )
		{
			++cFound;
			HTTPClientSpew( 4, 5, "Removing idle connection for %s, %d left open, %d requests waiting, %d requests still in-flight\n", rgchServer,
				info.m_pTreeWaitingConnections->Count(), info.m_pListWaitingRequestsForAddress->Count(), info.m_pTreeInUseConnections->Count() );
		}
		if ( BTreeRemove( info.m_pTreeInUseConnections, pConnection ) )
		{
			++cFound;
			HTTPClientSpew( 4, 5, "Removing in-use connection for %s, %d left open, %d requests waiting, %d requests still in-flight\n", rgchServer,
				info.m_pTreeWaitingConnections->Count(), info.m_pListWaitingRequestsForAddress->Count(), info.m_pTreeInUseConnections->Count() );
		}
		AssertMsg( cFound <= 1, "nHTTPConnectionFindCount <= 1" );
		// One waiting request per closed connection goes on (normally on a new connection).
		HandleQueue_t *pQueue = info.m_pListWaitingRequestsForAddress;
		if ( pQueue->Count() > 0 )
		{
			const int iHead = pQueue->Head();
			CHTTPRequestHandle *pHandle = ( *pQueue )[ iHead ];
			pQueue->Remove( iHead );
			SendRequestForHandle( pHandle, false );
			pHandle->Release();
		}
	}

	if ( m_MapHostsToPersistentConnections.Count() <= k_cMaxHostEntries )
		return;
	const int iOldest = m_MapHostsToPersistentConnections.LeastRecentlyUsed();
	AddrConnectionInfo_t &oldest = m_MapHostsToPersistentConnections.Peek( iOldest );
	if ( oldest.m_pTreeInUseConnections->Count() > 0 || oldest.m_pListWaitingRequestsForAddress->Count() > 0 )
		return;
	// The idle connections go with their entry: left alone they would live on outside the pool, and
	// outlive the client that they call back.
	CUtlVector< CHTTPClientConnection * > vecIdle;
	for ( int i = oldest.m_pTreeWaitingConnections->FirstInOrder(); i != ConnectionTree_t::InvalidIndex();
		  i = oldest.m_pTreeWaitingConnections->NextInOrder( i ) )
		vecIdle.Append( oldest.m_pTreeWaitingConnections->Element( i ) );
	oldest.m_pTreeWaitingConnections->RemoveAll();
	FreeHostEntry( iOldest );
	for ( CHTTPClientConnection *pIdle : vecIdle )
		pIdle->AbortConnectionOrDefer();
}

void CHTTPClient::MoveConnnectionFromWaitingToInUse( CHTTPClientConnection *pConnection )
{
	const int iEntry = FindHostEntryForConnection( pConnection );
	if ( iEntry == HostMap_t::InvalidIndex() )
	{
		AssertMsg( false, "MoveConnnectionFromWaitingToInUse called but no matching entry for connection in m_MapHostsToPersistentConnections" );
		return;
	}
	AddrConnectionInfo_t &info = m_MapHostsToPersistentConnections.Peek( iEntry );
	if ( BTreeHas( info.m_pTreeInUseConnections, pConnection ) )
		return;
	if ( !BTreeRemove( info.m_pTreeWaitingConnections, pConnection ) )
	{
		AssertMsg( false, "MoveConnnectionFromWaitingToInUse called but connection not found in waiting or in-use tree" );
		return;
	}
	info.m_pTreeInUseConnections->Insert( pConnection );
}

void CHTTPClient::SetHTTP2SupportForHost( CHTTPClientConnection *pConnection, bool bHTTP2 )
{
	const int iEntry = FindHostEntryForConnection( pConnection );
	if ( iEntry == HostMap_t::InvalidIndex() )
		return;
	AddrConnectionInfo_t &info = m_MapHostsToPersistentConnections.Peek( iEntry );
	info.m_bHTTP2Supported = bHTTP2;
	info.m_bHTTP2SupportKnown = true;
}

void CHTTPClient::DecrementConnectionsEstablishing( CHTTPClientConnection *pConnection )
{
	const int iEntry = FindHostEntryForConnection( pConnection );
	if ( iEntry == HostMap_t::InvalidIndex() )
		return;
	AddrConnectionInfo_t &info = m_MapHostsToPersistentConnections.Peek( iEntry );
	AssertMsg( info.m_cHTTPConnectionsEstablishing > 0, "m_MapHostsToPersistentConnections[iIndexAddr].m_cHTTPConnectionsEstablishing > 0" );
	--info.m_cHTTPConnectionsEstablishing;
}

void CHTTPClient::AddDisconnectingConnection( CHTTPClientConnection *pConnection )
{
	if ( m_treeDisconnectingConnections.Find( pConnection ) == m_treeDisconnectingConnections.InvalidIndex() )
		m_treeDisconnectingConnections.Insert( pConnection );
}

void CHTTPClient::RemoveDisconnectingConnection( CHTTPClientConnection *pConnection )
{
	m_treeDisconnectingConnections.Remove( pConnection );
}

void CHTTPClient::AbortRequest( CHTTPRequestHandle *pHandle )
{
	CSmartPtr< CHTTPRequestHandle > pHold( pHandle );
	CHTTPRequestHandle *pDeepest = pHandle;
	for ( CHTTPRequestHandle *pStep = pHandle; pStep; pStep = pStep->m_pRedirectRequestHandle )
	{
		pStep->m_pClientRequest->ClearResponseHandler();
		pStep->m_pClientRequest->ClearStreamingResponseHandler();
		pDeepest = pStep;
	}
	// Still with the workers (cache check, name resolution, proxy choice): it is in no queue and on no
	// connection yet, and its addresses are theirs to write until the item comes back.
	for ( int i = m_listThreadedWorkItems.Head(); i != m_listThreadedWorkItems.InvalidIndex(); i = m_listThreadedWorkItems.Next( i ) )
	{
		if ( m_listThreadedWorkItems[ i ]->GetRequestHandle() == pDeepest )
			return;
	}
	// A handle waiting in its host's queue is on no connection: failing it is all there is to do. Its
	// completion lets go of a redirect child, whose last reference may be the queue's.
	if ( BFailQueuedRequest( pDeepest, false ) )
		return;
	// A request a connection carries: each connection of its host that carries requests drops it, or
	// goes down with it. An HTTP/2 connection with free streams carries requests from the idle tree.
	// The list is taken first, as an abort deletes its connection.
	const CHTTPClientRequest *pRequest = pDeepest->m_pClientRequest;
	const HostLookup_t key{ pRequest->m_ipAndPortServer, pRequest->m_ipAndPortConnect, pRequest->m_strHostname,
		FindSSLContext( pRequest->m_strPathCertPEMFile.Get(), pRequest->m_strPathPrivKeyPEMFile.Get() ) };
	const int iEntry = m_MapHostsToPersistentConnections.Find( key );
	if ( iEntry != HostMap_t::InvalidIndex() )
	{
		CUtlVector< CHTTPClientConnection * > vecInUse;
		const AddrConnectionInfo_t &info = m_MapHostsToPersistentConnections.Peek( iEntry );
		for ( const ConnectionTree_t *pTree : { info.m_pTreeInUseConnections, info.m_pTreeWaitingConnections } )
		{
			for ( int i = pTree->FirstInOrder(); i != ConnectionTree_t::InvalidIndex(); i = pTree->NextInOrder( i ) )
				if ( pTree == info.m_pTreeInUseConnections || pTree->Element( i )->GetRequestsInFlightCount() > 0 )
					vecInUse.Append( pTree->Element( i ) );
		}
		bool bDropped = false;
		for ( CHTTPClientConnection *pConnection : vecInUse )
			bDropped = pConnection->AbortInFlightRequest( pDeepest, 0 ) || bDropped;
		// A connection that went down with the request completed it; one that dropped it unwritten
		// leaves that to here.
		if ( bDropped && !pDeepest->BFinished() )
		{
			pDeepest->m_bSuccessful = false;
			pDeepest->DispatchRequest();
		}
	}
}

bool CHTTPClient::BFailQueuedRequest( CHTTPRequestHandle *pHandle, bool bTimedOutAbsolute )
{
	return ApplyToQueuedRequest( pHandle, [ bTimedOutAbsolute ]( HandleQueue_t &queue, int iPosition ) {
		CHTTPRequestHandle *pQueued = queue[ iPosition ];
		queue.Remove( iPosition );
		if ( bTimedOutAbsolute )
		{
			HTTPClientSpew( 4, 5, "Aborting HTTP request queued for %s due to absolute timeout\n", pQueued->m_pClientRequest->m_strHostname.Get() );
			pQueued->m_bTimedOutAbsolute = true;
		}
		pQueued->m_bSuccessful = false;
		pQueued->DispatchRequest();
		pQueued->Release();
	} );
}

bool CHTTPClient::ApplyToQueuedRequest( CHTTPRequestHandle *pHandle, const std::function< void( HandleQueue_t &queue, int iPosition ) > &fnOperation )
{
	const CHTTPClientRequest *pRequest = pHandle->m_pClientRequest;
	const HostLookup_t key{ pRequest->m_ipAndPortServer, pRequest->m_ipAndPortConnect, pRequest->m_strHostname,
		FindSSLContext( pRequest->m_strPathCertPEMFile.Get(), pRequest->m_strPathPrivKeyPEMFile.Get() ) };
	const int iEntry = m_MapHostsToPersistentConnections.Find( key );
	if ( iEntry == HostMap_t::InvalidIndex() )
		return false;
	HandleQueue_t &queue = *m_MapHostsToPersistentConnections.Peek( iEntry ).m_pListWaitingRequestsForAddress;
	for ( int i = queue.Head(); i != queue.InvalidIndex(); i = queue.Next( i ) )
	{
		if ( queue[ i ] == pHandle )
		{
			fnOperation( queue, i );
			return true;
		}
	}
	return false;
}

void CHTTPClient::CloseIdleConnections()
{
	CUtlVector< CHTTPClientConnection * > vecIdle;
	for ( int iEntry = m_MapHostsToPersistentConnections.FirstIndex(); iEntry != HostMap_t::InvalidIndex();
		  iEntry = m_MapHostsToPersistentConnections.NextIndex( iEntry ) )
	{
		m_MapHostsToPersistentConnections.Find( m_MapHostsToPersistentConnections.Key( iEntry ) ); // a look counts as a use
		const ConnectionTree_t *pWaiting = m_MapHostsToPersistentConnections.Peek( iEntry ).m_pTreeWaitingConnections;
		for ( int i = pWaiting->FirstInOrder(); i != ConnectionTree_t::InvalidIndex(); i = pWaiting->NextInOrder( i ) )
		{
			if ( pWaiting->Element( i )->GetRequestsInFlightCount() == 0 )
				vecIdle.Append( pWaiting->Element( i ) );
		}
	}
	// Each abort leaves the pool (and may evict entries) on its own: the walk is over by then.
	for ( CHTTPClientConnection *pConnection : vecIdle )
		pConnection->AbortConnectionOrDefer();
}

int CHTTPClient::CountConnections( bool bIncludeIdle )
{
	int cConnections = 0;
	for ( int iEntry = m_MapHostsToPersistentConnections.FirstIndex(); iEntry != HostMap_t::InvalidIndex();
		  iEntry = m_MapHostsToPersistentConnections.NextIndex( iEntry ) )
	{
		m_MapHostsToPersistentConnections.Find( m_MapHostsToPersistentConnections.Key( iEntry ) ); // a look counts as a use
		const AddrConnectionInfo_t &info = m_MapHostsToPersistentConnections.Peek( iEntry );
		cConnections += info.m_pTreeInUseConnections->Count();
		if ( bIncludeIdle )
			cConnections += info.m_pTreeWaitingConnections->Count();
	}
	return cConnections;
}

void CHTTPClient::SetMaxConnectionsInFlightPerHostOverride( const char *pchHost, uint32_t cMax )
{
	m_MapMaxConnectionsInFlightPerHostOverrides.InsertOrReplace( CUtlString( pchHost ), cMax );
}

void CHTTPClient::ShutdownHostEntries()
{
	// First every connection: each fails what it carries. Then the queued handles, which no
	// connection will take now: they fail too, so that no owner waits for them forever.
	CUtlVector< CHTTPClientConnection * > vecConnections;
	CUtlVector< CHTTPRequestHandle * > vecQueued;
	for ( int iEntry = m_MapHostsToPersistentConnections.FirstIndex(); iEntry != HostMap_t::InvalidIndex();
		  iEntry = m_MapHostsToPersistentConnections.NextIndex( iEntry ) )
	{
		AddrConnectionInfo_t &info = m_MapHostsToPersistentConnections.Peek( iEntry );
		for ( ConnectionTree_t *pTree : { info.m_pTreeWaitingConnections, info.m_pTreeInUseConnections } )
		{
			for ( int i = pTree->FirstInOrder(); i != ConnectionTree_t::InvalidIndex(); i = pTree->NextInOrder( i ) )
				vecConnections.Append( pTree->Element( i ) );
			pTree->RemoveAll();
		}
		HandleQueue_t *pQueue = info.m_pListWaitingRequestsForAddress;
		for ( int i = pQueue->Head(); i != pQueue->InvalidIndex(); i = pQueue->Next( i ) )
			vecQueued.Append( ( *pQueue )[ i ] );
		pQueue->RemoveAll();
	}
	while ( m_MapHostsToPersistentConnections.Count() > 0 )
		FreeHostEntry( m_MapHostsToPersistentConnections.FirstIndex() );

	for ( CHTTPClientConnection *pConnection : vecConnections )
		delete pConnection;
	for ( CHTTPRequestHandle *pHandle : vecQueued )
	{
		pHandle->m_bSuccessful = false;
		pHandle->DispatchRequest();
		pHandle->Release();
	}

	CUtlVector< CHTTPClientConnection * > vecDisconnecting;
	for ( int i = m_treeDisconnectingConnections.FirstInOrder(); i != m_treeDisconnectingConnections.InvalidIndex();
		  i = m_treeDisconnectingConnections.NextInOrder( i ) )
		vecDisconnecting.Append( m_treeDisconnectingConnections[ i ] );
	m_treeDisconnectingConnections.RemoveAll();
	for ( CHTTPClientConnection *pConnection : vecDisconnecting )
		delete pConnection;

	for ( int i = m_MapSSLContexts.FirstInOrder(); i != m_MapSSLContexts.InvalidIndex(); i = m_MapSSLContexts.NextInOrder( i ) )
		m_MapSSLContexts[ i ]->Release();
	m_MapSSLContexts.RemoveAll();
}
