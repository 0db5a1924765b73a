#include "common/httpclientmgr/httpclientmgr.h"

#include "common/httpclient/httpclient.h"
#include "common/logging/logger.h"
#include "common/metrics/metrics.h"
#include "common/net/net.h"
#include "stat.h"
#include "zuza0/validator.h"

namespace
{
// The exclusion list that keeps this machine's own addresses off an imposed proxy.
constexpr const char *k_pchExcludeLocal = "<local>";

void ReportLine( const char *pchFormat, ... ) __attribute__( ( format( printf, 1, 2 ) ) );
void ReportLine( const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	LogEventV( nullptr, 0, k_ESpewHTTPClient, SPEW_MESSAGE, 1, 1, nullptr, pchFormat, args );
	va_end( args );
}
} // namespace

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
	if ( m_strProxyOverride.IsEmpty() )
		return;
	pHTTPClient->SetManualProxy( true, m_strProxyOverride.Get() );
	pHTTPClient->SetManualProxyExclusionList( m_bProxyOverrideExcludeLocal ? k_pchExcludeLocal : "" );
}

void CHTTPClientMgr::RemoveHTTPClient( CHTTPClient *pHTTPClient )
{
	const bool bRemoved = m_vecpHTTPClients.FindAndFastRemove( pHTTPClient );
	AssertMsg( bRemoved, "m_vecpHTTPClients.FindAndFastRemove( pHTTPClient )" );
}

void CHTTPClientMgr::SetProxyOverride( const char *pchProxy, bool bExcludeLocal )
{
	m_strProxyOverride = pchProxy;
	m_bProxyOverrideExcludeLocal = bExcludeLocal;
	for ( CHTTPClient *pHTTPClient : m_vecpHTTPClients )
	{
		if ( m_strProxyOverride.IsEmpty() )
		{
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

void CHTTPClientMgr::ReportStatus( int /* nMaxRequestsPerConnection: for the host lines of the connection pool */ )
{
	for ( CHTTPClient *pHTTPClient : m_vecpHTTPClients )
	{
		char rgchProxied[ 256 ] = "";
		if ( pHTTPClient->m_cRequestsProxied != 0 )
			Q_snprintf( rgchProxied, sizeof( rgchProxied ), " (%llu proxied)", ( unsigned long long )pHTTPClient->m_cRequestsProxied );
		ReportLine( "   %s - %llu total requests made%s %lld completed (%u max/host)\n", pHTTPClient->m_strName.Get(),
			( unsigned long long )pHTTPClient->m_cRequestsMade, rgchProxied, ( long long )pHTTPClient->m_cRequestsCompleted,
			pHTTPClient->m_cMaxConnectionsInFlightPerHost );

		if ( pHTTPClient->GetCacheServedWithValidation() != 0 || pHTTPClient->GetCacheServedWithoutValidation() != 0 )
		{
			ReportLine( "      Cache stats: %llu served with validation, %llu served without validation, %llu validations failed.  Currently %u in cache, "
						"%llu total written.\n",
				( unsigned long long )pHTTPClient->GetCacheServedWithValidation(), ( unsigned long long )pHTTPClient->GetCacheServedWithoutValidation(),
				( unsigned long long )pHTTPClient->GetCacheValidationsFailed(), pHTTPClient->GetCacheEntryCount(),
				( unsigned long long )pHTTPClient->GetCacheTotalWritten() );
		}

		const int32_t iGroup = pHTTPClient->m_iRecvThrottleGroup;
		if ( iGroup != -1 )
		{
			const NetRecvThrottleGroup_t *pGroup = CNet::GetRecvThrottleGroup( iGroup );
			if ( !pGroup )
				ReportLine( "      Receive throttle group %d : invalid!\n", iGroup );
			else
				ReportLine( "      Receive throttle group %d : %u kbps, %u connections, %lld msec\n", iGroup, ( uint32_t )( pGroup->m_nBytesPerSecond / 125 ),
					( uint32_t )pGroup->m_cRefs, ( long long )( ( pGroup->m_usecNextAllowedRecv - CSTime::LServerTimeCur() ) / 1000 ) );
		}
	}
}

void CHTTPClientMgr::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPClientMgr", this, pchName );
	m_vecpHTTPClients.Validate( validator, "m_vecpHTTPClients" );
	if ( m_strProxyOverride.Access() )
		validator.ClaimMemory( m_strProxyOverride.Access() );
	validator.Pop();
}
