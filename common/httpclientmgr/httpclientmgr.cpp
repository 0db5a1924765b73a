/*
 * Keeps a list of HTTP clients and applies process-side settings to them as a group: one proxy
 * override, a request to rediscover proxies, and a status report written to the log. The override
 * is remembered as well as pushed out, so a client added later gets the same proxy as those
 * already listed. The list holds plain pointers that nothing here deletes, so a client has to be
 * removed before it goes away. The report walks from client to host to connection to request, and
 * reads live state as it goes.
 */
#include "common/httpclientmgr/httpclientmgr.h"

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/logging/logger.h"
#include "common/metrics/metrics.h"
#include "common/net/net.h"
#include "stat.h"
#include "zuza0/validator.h"

namespace
{
// The exclusion list that keeps this machine's own addresses off an imposed proxy.
constexpr const char *k_pchExcludeLocal = "<local>";

// bAlways writes the line whatever the group's levels (a non-message spew type passes the filter).
void ReportLine( bool bAlways, const char *pchFormat, ... ) __attribute__( ( format( printf, 2, 3 ) ) );
void ReportLine( bool bAlways, const char *pchFormat, ... )
{
	// LogEventV takes the argument list itself, so this wrapper can forward its variable arguments
	// without formatting them into a buffer first.
	va_list args;
	va_start( args, pchFormat );
	LogEventV( nullptr, 0, k_ESpewHTTPClient, bAlways ? SPEW_WARNING : SPEW_MESSAGE, 1, 1, nullptr, pchFormat, args );
	va_end( args );
}
} // namespace

// Delegates with the null metrics factory provider, for callers that supply none.
CHTTPClientMgr::CHTTPClientMgr( CFrameFunctionMgr *pFrameFunctionMgr ) : CHTTPClientMgr( pFrameFunctionMgr, GetNullMetricsFactory )
{
}

CHTTPClientMgr::CHTTPClientMgr( CFrameFunctionMgr *pFrameFunctionMgr, MetricsFactoryProvider_t fnGetMetricsFactory )
	: m_pFrameFunctionMgr( pFrameFunctionMgr ), m_fnGetMetricsFactory( std::move( fnGetMetricsFactory ) ), m_bProxyOverrideExcludeLocal( false )
{
}

CHTTPClientMgr::~CHTTPClientMgr() = default;

void CHTTPClientMgr::AddHTTPClient( CHTTPClient *pHTTPClient )
{
	m_vecpHTTPClients.Append( pHTTPClient );
	// Without an override the client keeps whatever proxy settings it came with.
	if ( m_strProxyOverride.IsEmpty() )
		return;
	pHTTPClient->SetManualProxy( true, m_strProxyOverride.Get() );
	pHTTPClient->SetManualProxyExclusionList( m_bProxyOverrideExcludeLocal ? k_pchExcludeLocal : "" );
}

// The fast remove fills the gap with the last element, so the order of the remaining clients, and
// with it the order of the status report, can change. Removing a client that was not added trips
// the assert.
void CHTTPClientMgr::RemoveHTTPClient( CHTTPClient *pHTTPClient )
{
	const bool bRemoved = m_vecpHTTPClients.FindAndFastRemove( pHTTPClient );
	AssertMsg( bRemoved, "m_vecpHTTPClients.FindAndFastRemove( pHTTPClient )" );
}

void CHTTPClientMgr::SetProxyOverride( const char *pchProxy, bool bExcludeLocal )
{
	// Stored before the loop, which reads the member, and kept for AddHTTPClient to apply to later
	// clients. An empty proxy ends the override.
	m_strProxyOverride = pchProxy;
	m_bProxyOverrideExcludeLocal = bExcludeLocal;
	for ( CHTTPClient *pHTTPClient : m_vecpHTTPClients )
	{
		if ( m_strProxyOverride.IsEmpty() )
		{
			// Only the manual proxy is switched off; the exclusion list is not touched, and the
			// next override writes it again.
			pHTTPClient->SetManualProxy( false, "" );
			continue;
		}
		pHTTPClient->SetManualProxy( true, m_strProxyOverride.Get() );
		pHTTPClient->SetManualProxyExclusionList( bExcludeLocal ? k_pchExcludeLocal : "" );
	}
}

void CHTTPClientMgr::RequestProxyRediscovery()
{
	for ( CHTTPClient *pHTTPClient : m_vecpHTTPClients )
		pHTTPClient->RequestProxyRediscovery();
}

namespace
{
// One host of a client: its connection counts, its queue and the requests on each connection.
void ReportHost( const CHTTPClient::HostLookup_t &key, const CHTTPClient::AddrConnectionInfo_t &info, int nMaxRequestsPerConnection )
{
	const CHTTPClient::ConnectionTree_t *rgpTrees[] = { info.m_pTreeInUseConnections, info.m_pTreeWaitingConnections };
	uint32_t cActive = 0;
	uint32_t cIdle = 0;
	uint32_t cRequests = 0;
	uint32_t cHTTP2 = 0;
	for ( const CHTTPClient::ConnectionTree_t *pTree : rgpTrees )
	{
		for ( int i = pTree->FirstInOrder(); i != CHTTPClient::ConnectionTree_t::InvalidIndex(); i = pTree->NextInOrder( i ) )
		{
			// Active or idle is decided by the requests in flight, not by which tree holds the
			// connection. An HTTP/2 connection carrying three requests adds 1 to cActive, 3 to
			// cRequests and 1 to cHTTP2.
			const int cInFlight = pTree->Element( i )->GetRequestsInFlightCount();
			++( cInFlight > 0 ? cActive : cIdle );
			cRequests += ( uint32_t )cInFlight;
			if ( pTree->Element( i )->BHasHTTP2Session() )
				++cHTTP2;
		}
	}
	// A host without connections prints nothing, its queue count included.
	if ( cActive + cIdle == 0 )
		return;
	char rgchAddress[ 64 ];
	key.m_ipAndPortServer.ToString( rgchAddress, sizeof( rgchAddress ), false );
	// The label may point into rgchAddress, so that buffer has to stay in scope until the line is
	// written.
	const char *pchLabel = info.m_strHostname.IsEmpty() ? rgchAddress : info.m_strHostname.Get();
	ReportLine( false, "      Host %s - %u/%u connections (active/total - %u HTTP/2) %u reqs in flight\n", pchLabel, cActive, cActive + cIdle, cHTTP2, cRequests );
	// Forced out whatever the levels, so this line can appear in the log without the host line
	// above it.
	if ( info.m_pListWaitingRequestsForAddress->Count() > 0 )
		ReportLine( true, "         %u requests queued waiting for a connection\n", ( uint32_t )info.m_pListWaitingRequestsForAddress->Count() );
	for ( const CHTTPClient::ConnectionTree_t *pTree : rgpTrees )
	{
		for ( int i = pTree->FirstInOrder(); i != CHTTPClient::ConnectionTree_t::InvalidIndex(); i = pTree->NextInOrder( i ) )
		{
			CUtlVector< CHTTPRequestHandle * > vecHandles;
			pTree->Element( i )->GetAllRequests( vecHandles );
			for ( int iHandle = 0; iHandle < vecHandles.Count(); ++iHandle )
			{
				// Zero or a negative limit lists everything. With a limit of 2 and five requests,
				// indexes 0 and 1 are printed and index 2 prints the dots; with exactly two
				// requests no dots appear.
				if ( nMaxRequestsPerConnection > 0 && iHandle == nMaxRequestsPerConnection )
				{
					ReportLine( false, "         ...\n" );
					break;
				}
				const CHTTPClientRequest *pRequest = vecHandles[ iHandle ]->m_pClientRequest;
				CUtlString strURL;
				pRequest->GetFullURL( strURL );
				ReportLine( false, "         * %s %s\n", EHTTPMethod_Name( pRequest->m_eRequestMethod, "Unknown" ), strURL.Get() );
			}
			// GetAllRequests hands over a reference on each handle. The break above leaves only
			// the printing loop, so handles past the limit are released here too.
			for ( CHTTPRequestHandle *pHandle : vecHandles )
				pHandle->Release();
		}
	}
}
} // namespace

void CHTTPClientMgr::ReportStatus( int nMaxRequestsPerConnection )
{
	for ( CHTTPClient *pHTTPClient : m_vecpHTTPClients )
	{
		char rgchProxied[ 256 ] = "";
		if ( pHTTPClient->m_cRequestsProxied != 0 )
			Q_snprintf( rgchProxied, sizeof( rgchProxied ), " (%llu proxied)", ( unsigned long long )pHTTPClient->m_cRequestsProxied );
		ReportLine( false, "   %s - %llu total requests made%s %lld completed (%u max/host)\n", pHTTPClient->m_strName.Get(),
			( unsigned long long )pHTTPClient->m_cRequestsMade, rgchProxied, ( long long )pHTTPClient->m_cRequestsCompleted,
			pHTTPClient->m_cMaxConnectionsInFlightPerHost );

		// Failed validations alone do not bring this line up; something must have been served from
		// the cache.
		if ( pHTTPClient->GetCacheServedWithValidation() != 0 || pHTTPClient->GetCacheServedWithoutValidation() != 0 )
		{
			ReportLine( false, "      Cache stats: %llu served with validation, %llu served without validation, %llu validations failed.  Currently %u in cache, "
						"%llu total written.\n",
				( unsigned long long )pHTTPClient->GetCacheServedWithValidation(), ( unsigned long long )pHTTPClient->GetCacheServedWithoutValidation(),
				( unsigned long long )pHTTPClient->GetCacheValidationsFailed(), pHTTPClient->GetCacheEntryCount(),
				( unsigned long long )pHTTPClient->GetCacheTotalWritten() );
		}

		if ( pHTTPClient->m_cRequestsDelayedForHostLimit != 0 )
		{
			ReportLine( false, "      %llu requests have been delayed due to a limit of %u max connections/host.  %u hosts have seperate override values.\n",
				( unsigned long long )pHTTPClient->m_cRequestsDelayedForHostLimit, pHTTPClient->m_cMaxConnectionsInFlightPerHost,
				( uint32_t )pHTTPClient->GetMaxConnectionsInFlightPerHostOverrideCount() );
		}

		const int32_t iGroup = pHTTPClient->m_iRecvThrottleGroup;
		if ( iGroup != -1 )
		{
			// The group is looked up by index and may be gone, hence the null case. Bytes per
			// second divided by 125 gives kilobits: 1,000,000 becomes 8000 kbps. The wait is a
			// microsecond difference divided by 1000, so 250,000 shows as 250 msec.
			const NetRecvThrottleGroup_t *pGroup = CNet::GetRecvThrottleGroup( iGroup );
			if ( !pGroup )
				ReportLine( false, "      Receive throttle group %d : invalid!\n", iGroup );
			else
				ReportLine( false, "      Receive throttle group %d : %u kbps, %u connections, %lld msec\n", iGroup, ( uint32_t )( pGroup->m_nBytesPerSecond / 125 ),
					( uint32_t )pGroup->m_cRefs, ( long long )( ( pGroup->m_usecNextAllowedRecv - CSTime::LServerTimeCur() ) / 1000 ) );
		}

		CHTTPClient::HostMap_t &map = pHTTPClient->GetHostMap();
		for ( int iEntry = map.FirstIndex(); iEntry != CHTTPClient::HostMap_t::InvalidIndex(); iEntry = map.NextIndex( iEntry ) )
		{
			map.Find( map.Key( iEntry ) ); // a look at an entry counts as a use
			ReportHost( map.Key( iEntry ), map.Peek( iEntry ), nMaxRequestsPerConnection );
		}
	}
}

void CHTTPClientMgr::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPClientMgr", this, pchName );
	m_vecpHTTPClients.Validate( validator, "m_vecpHTTPClients" );
	// The string is claimed only when it has a buffer. The claims have to fall between Push and
	// Pop to be counted under this object.
	if ( m_strProxyOverride.Access() )
		validator.ClaimMemory( m_strProxyOverride.Access() );
	validator.Pop();
}
