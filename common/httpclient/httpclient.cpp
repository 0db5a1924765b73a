// The client's construction, shutdown, destruction, worker-thread maker, frame function and validation.
#include "common/httpclient/httpclient.h"

#include <initializer_list>

#include "common/http/httputil.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientworkitem.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/httpclient_internal/httprequestcache.h"
#include "common/logging/logger.h"
#include "common/metrics/metrics.h"
#include "common/net/net.h"
#include "common/tls/opensslcontext.h"
#include "raro1/convar.h"
#include "strata/strtools.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/validator.h"

// The client's constructor reads this once and applies it to the TLS context it ends up with, so
// changing it later does not touch the contexts of clients already built.
ConVar bEnableHTTP2OnAllCHTTPClients( "@bEnableHTTP2OnAllCHTTPClients", "0", 0x400000000ull,
	"Enable HTTP/2 on all CHTTPClients automatically for SSL connections" );

namespace
{
constexpr int k_cMaxWorkerThreads = 3;
// Floor for the cache's entry count: a caller asking for 500 entries gets 10000, one asking for
// 20000 keeps 20000.
constexpr uint32_t k_cMinCacheEntries = 10000;
// At shutdown the pool's queued work still runs before its threads stop (requests skip their name
// resolution by then, TLS runs are short); a pool still busy after this long is stopped regardless.
constexpr uint64_t k_cMicroSecShutdownWorkLimit = 10000000;

// A string's heap block, when it has one.
void ClaimString( CValidator &validator, const CUtlString &str )
{
	if ( !str.IsEmpty() )
		validator.ClaimMemory( str.Get() );
}

// Installed by the constructor as the header parser's "Set-Cookie" handler. It dereferences the
// handle and its client request unchecked, so both must exist whenever a cookie value is handed
// up.
void HandOverSetCookie( CHTTPRequestHandle *pHandle, const char *pchSetCookieValue )
{
	pHandle->m_pClientRequest->OnSetCookieReceived( pchSetCookieValue );
}

// "<name> HTTP Client", cut to the 63 characters a frame function's name holds.
CUtlString FrameFunctionName( const char *pchName )
{
	// The 64 bytes include the terminator. The suffix takes 12 characters, so a name longer than
	// 51 loses part of it: one of 60 characters ends in " HT". A null name gives just the suffix.
	char rgchName[ 64 ];
	Q_snprintf( rgchName, sizeof( rgchName ), "%s HTTP Client", pchName ? pchName : "" );
	return CUtlString( rgchName );
}
} // namespace

// The arguments travel on as a va_list, so they must match pchFormat as they would for printf.
// Both levels are passed through untouched; no filtering happens here.
void HTTPClientSpew( int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	LogEventV( nullptr, 0, k_ESpewHTTPClient, SPEW_MESSAGE, nConsoleLevel, nLogFileLevel, nullptr, pchFormat, args );
	va_end( args );
}

// pMgr is dereferenced without a check and is used again by Shutdown and the destructor, so it
// must be valid and outlive the client. Registration with the frame function manager and the
// client manager comes last, once the pool, TLS context and cache are in place.
CHTTPClient::CHTTPClient( CHTTPClientMgr *pMgr, const char *pchName, uint32_t unIdleConnectionTimeoutSeconds, const char *pchCacheDirectory,
	uint32_t cCacheMaxMB, uint32_t cMaxConnectionsInFlightPerHost, COpenSSLContext *pSSLContext, CWorkThreadPool *pSSLWorkThreadPool,
	uint32_t cCacheMaxEntries )
	: m_strName( pchName ),
	  m_bIsShutdown( false ),
	  m_cMaxConnectionsInFlightPerHost( cMaxConnectionsInFlightPerHost ),
	  m_unIdleConnectionTimeoutSeconds( unIdleConnectionTimeoutSeconds ),
	  m_iRecvThrottleGroup( -1 ),
	  m_cubSocketRecvSize( 0 ),
	  m_bEnableHTTP2( false ),
	  m_unHTTP2InitialWindowSize( 0 ),
	  m_unHTTP2ConnectionWindowSize( 0 ),
	  m_cConnectionsCreated( 0 ),
	  m_cRequestsMade( 0 ),
	  m_cRequestsCompleted( 0 ),
	  m_cRequestsProxied( 0 ),
	  m_cRequestsDelayedForHostLimit( 0 ),
	  m_bAllowIPv6( false ),
	  m_ThreadPool( "CHTTPClientThreadPool" ),
	  m_cProxyRediscoveryRequests( 0 ),
	  m_bCacheProxyResults( false ),
	  m_bUseManualProxy( false ),
	  m_pHTTPClientMgr( pMgr ),
	  m_FrameFunction( this, &CHTTPClient::BFrameFuncHandleCompletedWorkItems, FrameFunctionName( pchName ).Get(), k_EFrameTypeRunUntilCompleted ),
	  m_pSSLContext( nullptr ),
	  m_pSSLWorkThreadPool( nullptr ),
	  m_cubConnectionRecvBufferSize( 0 ),
	  m_cubRequestBufferInitialSize( 0 ),
	  m_cubRequestBufferGrowSize( 0 ),
	  m_pRequestCache( nullptr )
{
	m_fnGetMetricsFactory = pMgr->GetMetricsFactoryProvider();

	// Passing this makes the client the maker of the pool's threads, through CreateWorkerThread;
	// the pool grows to three at most.
	m_ThreadPool.SetDynamicThreads( k_cMaxWorkerThreads, this, k_nWorkThreadGrowthQueueLength );
	// Requests come back to the main thread in the order in which they were sent.
	m_ThreadPool.SetEnsureOutputOrdering( true );

	if ( pSSLContext )
	{
		// The caller keeps its own reference. With this one, the client holds a reference
		// whichever branch ran, and Shutdown can release it without knowing where the context came
		// from.
		pSSLContext->AddRef();
		m_pSSLContext = pSSLContext;
	}
	else
	{
		m_pSSLContext = new COpenSSLContext( k_ESSLConnectionType_Client, k_ESSLCipherSuiteDefault, k_unSSLContextFlags, nullptr, nullptr, nullptr,
			nullptr );
		// Only a context made here gets its trusted roots loaded here; one passed in is used as
		// the caller set it up.
		m_pSSLContext->BLoadTrustedRootCertificates();
	}
	// This also changes a context the caller passed in, so everyone sharing that context is
	// affected.
	if ( bEnableHTTP2OnAllCHTTPClients.GetInt() != 0 )
		m_pSSLContext->SetALPNProtocols( true );

	// A pool passed in is only borrowed: Shutdown waits for and stops m_ThreadPool alone, so the
	// owner of the other pool has to manage its lifetime.
	m_pSSLWorkThreadPool = pSSLWorkThreadPool ? pSSLWorkThreadPool : &m_ThreadPool;
	// The header parser sits below the client: it hands "Set-Cookie" values up through this.
	CHTTPUtil::SetSetCookieHandler( &HandOverSetCookie );

	// A null or empty directory means no cache; m_pRequestCache then stays null, which is why its
	// users test it first.
	if ( pchCacheDirectory && pchCacheDirectory[ 0 ] )
		m_pRequestCache = new CHTTPRequestCache( pchCacheDirectory, cCacheMaxMB, cCacheMaxEntries < k_cMinCacheEntries ? k_cMinCacheEntries : cCacheMaxEntries, this );

	pMgr->GetFrameFunctionMgr()->Register( &m_FrameFunction );
	pMgr->AddHTTPClient( this );
}

CHTTPClient::~CHTTPClient()
{
	// Does nothing if Shutdown was already called. It has to come before the removal and while the
	// members still exist, since it works through the manager, the pool and the lists.
	Shutdown();
	m_pHTTPClientMgr->RemoveHTTPClient( this );
}

// Teardown runs from the sources of work to the things work depends on: frame function, pool,
// outstanding requests, host entries, then TLS context and cache. Moving a step up can leave a
// later one with requests or TLS runs whose support is already gone.
void CHTTPClient::Shutdown()
{
	if ( m_bIsShutdown.load() )
		return;
	m_bIsShutdown.store( true, std::memory_order_release );

	// -1 stands for no throttle group; resetting to it keeps a released group from being used
	// again.
	if ( m_iRecvThrottleGroup != -1 )
	{
		CNet::ReleaseRecvThrottleGroup( m_iRecvThrottleGroup );
		m_iRecvThrottleGroup = -1;
	}
	// From here on no frame hands back completed work, so the explicit dispatch further down has
	// to do it.
	m_pHTTPClientMgr->GetFrameFunctionMgr()->Deregister( &m_FrameFunction );
	// Work queued and not yet taken would stay in the stopped pool, never run and never handed back:
	// a TLS run among it would keep its TLS connection for good.
	const uint64_t ulWorkDeadline = Plat_USTime() + k_cMicroSecShutdownWorkLimit;
	// Polls about once a millisecond for at most 10 seconds, and leaves early as soon as the pool
	// has nothing pending.
	while ( m_ThreadPool.BHasPendingWork() && Plat_USTime() < ulWorkDeadline )
		ThreadSleep( 1 );
	m_ThreadPool.StopWorkThreads();

	// The work items that never came back will not come back now: their requests end here, failed,
	// so that nobody waits for them.
	while ( m_listThreadedWorkItems.Count() > 0 )
	{
		// The head is fetched anew on every pass and unlinked before the request is ended, so the
		// loop holds no index across a call that may change the list.
		const int iHead = m_listThreadedWorkItems.Head();
		CWorkItemHTTPClientRequest *pWorkItem = m_listThreadedWorkItems[ iHead ];
		m_listThreadedWorkItems.Remove( iHead );
		pWorkItem->SetGivenUp();
		SendRequestForHandle( pWorkItem->GetRequestHandle(), false );
		// Drops the list's reference only now, because the item is still needed above to reach its
		// request handle.
		pWorkItem->Release();
	}

	// Requests held back for a busy cache will not go out now: they fail, so nobody waits for them.
	while ( m_listHandlesDelayedForCache.Count() > 0 )
	{
		const int iHead = m_listHandlesDelayedForCache.Head();
		CHTTPRequestHandle *pHandle = m_listHandlesDelayedForCache[ iHead ];
		m_listHandlesDelayedForCache.Remove( iHead );
		// The result must be set before the dispatch, which is what tells the request's owner how
		// it ended. The list's reference goes last, so the handle lives through that call.
		pHandle->m_bSuccessful = false;
		pHandle->DispatchRequest();
		pHandle->Release();
	}

	// Has to precede the dispatch below: destroying connections here can leave finished TLS runs
	// in the pool, and these need to be handed back too.
	ShutdownHostEntries();
	// What the pool finished but no frame handed back yet (a TLS run of a connection just destroyed,
	// say) goes to its owners now, in order: a TLS connection lets go of itself only when its run
	// comes back, and the pool's destructor would drop the run unseen.
	m_ThreadPool.DispatchCompletedWorkItems( nullptr, nullptr );
	if ( m_pSSLContext )
	{
		// Gives up the reference taken or created in the constructor, after the last TLS runs have
		// been handed back. A shared context lives on for its other holders.
		m_pSSLContext->Release();
		m_pSSLContext = nullptr;
	}
	// The cache fails what it still holds; those handles must no longer find it.
	if ( CHTTPRequestCache *pCache = m_pRequestCache )
	{
		m_pRequestCache = nullptr;
		delete pCache;
	}
}

// Called by the pool when it wants another thread; the client keeps no pointer to the thread it
// returns.
CWorkThread *CHTTPClient::CreateWorkerThread( CWorkThreadPool *pPool )
{
	Assert( !m_bIsShutdown );
	return new CHTTPClientWorkThread( pPool, this );
}

// Without a provider from the manager, callers get the null factory instead of a null pointer from
// here.
IMetricsFactory *CHTTPClient::GetMetricsFactory() const
{
	return m_fnGetMetricsFactory ? m_fnGetMetricsFactory() : GetNullMetricsFactory();
}

// Takes a work item off the list of outstanding ones. An index of -1 marks an item that is not
// listed, so a second call is harmless and cannot release the reference twice.
void CHTTPClient::RemoveThreadedWorkItem( CWorkItemHTTPClientRequest *pWorkItem )
{
	if ( pWorkItem->m_iClientListIndex == -1 )
		return;
	m_listThreadedWorkItems.Remove( pWorkItem->m_iClientListIndex );
	// Must come before Release, which may destroy the item if the list held the last reference.
	pWorkItem->m_iClientListIndex = -1;
	pWorkItem->Release();
}

// One frame's work: hand back finished items, send requests held back for the cache, then run the
// cache. The return value tells whether work was left over, and the mode chosen at the end decides
// how the function is scheduled next.
bool CHTTPClient::BFrameFuncHandleCompletedWorkItems( CFrameTimeLimit *pLimit )
{
	Assert( !m_bIsShutdown );
	bool bMoreWork = m_ThreadPool.DispatchCompletedWorkItems( pLimit, nullptr );
	while ( m_listHandlesDelayedForCache.Count() > 0 )
	{
		// Asked again before each request, since the one just sent may have filled the cache.
		// Without a cache nothing holds the list back and it drains as far as time allows.
		if ( m_pRequestCache && m_pRequestCache->BIsTooBusy() )
			break;
		const int iHead = m_listHandlesDelayedForCache.Head();
		CHTTPRequestHandle *pHandle = m_listHandlesDelayedForCache[ iHead ];
		m_listHandlesDelayedForCache.Remove( iHead );
		SendRequestForHandle( pHandle, false );
		pHandle->Release();
		// Checked after sending, so at least one held-back request goes out per frame even if the
		// completed items used up the time. A null limit lets the loop run on.
		if ( pLimit && pLimit->BLimitReached() )
		{
			bMoreWork = true;
			break;
		}
	}
	if ( m_pRequestCache )
		bMoreWork |= m_pRequestCache->RunFrame( pLimit );
	// A client with a cache stays in the run-until-completed mode even when idle; one without
	// drops to run-once when neither pool work nor held-back requests remain.
	if ( m_ThreadPool.BHasPendingWork() || m_listHandlesDelayedForCache.Count() > 0 || m_pRequestCache )
		SetFrameFunctionRunUntilCompleted();
	else
		SetFrameFunctionRunOnce();
	return bMoreWork;
}

// Claims each heap block reachable from the client. Objects that can be reached by several routes
// are tested with IsClaimed first; those with a single owner are claimed outright. A new member
// that owns memory needs its claim added here.
void CHTTPClient::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPClient", this, pchName );
	if ( m_strName.Access() )
		validator.ClaimMemory( m_strName.Access() );
	m_ThreadPool.Validate( validator, "m_ThreadPool" );
	// The context may be shared with other clients, so whichever is validated first claims it and
	// the rest skip it.
	if ( m_pSSLContext && !validator.IsClaimed( m_pSSLContext ) )
	{
		validator.ClaimMemory( m_pSSLContext );
		m_pSSLContext->Validate( validator, "m_pSSLContext" );
	}
	// Held for the whole walk so that the proxy entries cannot change under it. It is released
	// before the settings mutex is taken, so the two are never nested here.
	m_mutexProxyCache.Lock();
	m_cacheProxyHosts.Validate( validator, "m_cacheProxyHosts" );
	for ( int i = m_cacheProxyHosts.FirstIndex(); m_cacheProxyHosts.IsValidIndex( i ); i = m_cacheProxyHosts.NextIndex( i ) )
		ClaimString( validator, m_cacheProxyHosts.Peek( i ).m_strHostName );
	m_mutexProxyCache.Unlock();
	m_mutexProxySettings.Lock();
	if ( m_strProxyHostString.Access() )
		validator.ClaimMemory( m_strProxyHostString.Access() );
	m_vecProxyOverrideExcludedHosts.Validate( validator, "m_vecProxyOverrideExcludedHosts" );
	for ( CUtlString &strHost : m_vecProxyOverrideExcludedHosts )
		if ( strHost.Access() )
			validator.ClaimMemory( strHost.Access() );
	for ( const ProxyVariable_t *pVariable : { &m_ProxyEnvironment.m_HTTPProxy, &m_ProxyEnvironment.m_HTTPSProxy, &m_ProxyEnvironment.m_Exclusions } )
		ClaimString( validator, pVariable->m_strValue );
	m_mutexProxySettings.Unlock();

	m_MapSSLContexts.Validate( validator, "m_MapSSLContexts" );
	for ( int i = m_MapSSLContexts.FirstInOrder(); i != m_MapSSLContexts.InvalidIndex(); i = m_MapSSLContexts.NextInOrder( i ) )
	{
		const SSLContextLookup_t &key = m_MapSSLContexts.Key( i );
		ClaimString( validator, key.m_strCertPEMFile );
		ClaimString( validator, key.m_strPrivKeyPEMFile );
		// Different certificate keys could lead to one context, or to the one claimed above, so
		// each is claimed only once.
		if ( !validator.IsClaimed( m_MapSSLContexts[ i ] ) )
		{
			validator.ClaimMemory( m_MapSSLContexts[ i ] );
			m_MapSSLContexts[ i ]->Validate( validator, "m_MapSSLContexts" );
		}
	}
	m_treeDisconnectingConnections.Validate( validator, "m_treeDisconnectingConnections" );
	for ( int i = m_treeDisconnectingConnections.FirstInOrder(); i != m_treeDisconnectingConnections.InvalidIndex();
		  i = m_treeDisconnectingConnections.NextInOrder( i ) )
	{
		// Claimed without asking, which relies on a connection sitting in just one tree:
		// disconnecting, waiting or in use.
		validator.ClaimMemory( m_treeDisconnectingConnections[ i ] );
		m_treeDisconnectingConnections[ i ]->Validate( validator, "m_treeDisconnectingConnections" );
	}
	m_MapHostsToPersistentConnections.Validate( validator, "m_MapHostsToPersistentConnections" );
	for ( int iEntry = m_MapHostsToPersistentConnections.FirstIndex(); iEntry != HostMap_t::InvalidIndex();
		  iEntry = m_MapHostsToPersistentConnections.NextIndex( iEntry ) )
	{
		const HostLookup_t &key = m_MapHostsToPersistentConnections.Key( iEntry );
		ClaimString( validator, key.m_strRequestHostName );
		AddrConnectionInfo_t &info = m_MapHostsToPersistentConnections.Peek( iEntry );
		ClaimString( validator, info.m_strHostname );
		// The waiting list and both trees of a host entry are separate heap blocks, dereferenced
		// unchecked, so every entry in the map must have all three.
		validator.ClaimMemory( info.m_pListWaitingRequestsForAddress );
		info.m_pListWaitingRequestsForAddress->Validate( validator, "m_pListWaitingRequestsForAddress" );
		for ( int i = info.m_pListWaitingRequestsForAddress->Head(); i != info.m_pListWaitingRequestsForAddress->InvalidIndex();
			  i = info.m_pListWaitingRequestsForAddress->Next( i ) )
		{
			CHTTPRequestHandle *pHandle = ( *info.m_pListWaitingRequestsForAddress )[ i ];
			// A handle can already have been claimed through another owner, so it is skipped then,
			// contents included.
			if ( !validator.IsClaimed( pHandle ) )
			{
				validator.ClaimMemory( pHandle );
				pHandle->Validate( validator, "m_pListWaitingRequestsForAddress" );
			}
		}
		for ( ConnectionTree_t *pTree : { info.m_pTreeWaitingConnections, info.m_pTreeInUseConnections } )
		{
			validator.ClaimMemory( pTree );
			pTree->Validate( validator, pTree == info.m_pTreeWaitingConnections ? "m_pTreeWaitingConnections" : "m_pTreeInUseConnections" );
			for ( int i = pTree->FirstInOrder(); i != ConnectionTree_t::InvalidIndex(); i = pTree->NextInOrder( i ) )
			{
				validator.ClaimMemory( pTree->Element( i ) );
				pTree->Element( i )->Validate( validator, "connection" );
			}
		}
	}
	m_MapMaxConnectionsInFlightPerHostOverrides.Validate( validator, "m_MapMaxConnectionsInFlightPerHostOverrides" );
	for ( int i = m_MapMaxConnectionsInFlightPerHostOverrides.FirstInOrder(); i != m_MapMaxConnectionsInFlightPerHostOverrides.InvalidIndex();
		  i = m_MapMaxConnectionsInFlightPerHostOverrides.NextInOrder( i ) )
		ClaimString( validator, m_MapMaxConnectionsInFlightPerHostOverrides.Key( i ) );
	if ( m_pRequestCache )
	{
		// Unlike a TLS context, the cache belongs to this client alone, so an earlier claim is
		// reported as an error instead of being skipped.
		if ( validator.IsClaimed( m_pRequestCache ) )
			validator.ReportDoubleClaim( "m_pRequestCache" );
		else
		{
			validator.ClaimMemory( m_pRequestCache );
			m_pRequestCache->Validate( validator, "m_pRequestCache" );
		}
	}
	m_listHandlesDelayedForCache.Validate( validator, "m_listHandlesDelayedForCache" );
	for ( int i = m_listHandlesDelayedForCache.Head(); i != m_listHandlesDelayedForCache.InvalidIndex(); i = m_listHandlesDelayedForCache.Next( i ) )
	{
		CHTTPRequestHandle *pHandle = m_listHandlesDelayedForCache[ i ];
		if ( !validator.IsClaimed( pHandle ) )
		{
			validator.ClaimMemory( pHandle );
			pHandle->Validate( validator, "m_listHandlesDelayedForCache" );
		}
	}
	validator.Pop();
}
