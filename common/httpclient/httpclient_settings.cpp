// The client's settings: HTTP/2 offering, certificate verification, receive throttling, IPv6, the
// manual proxy with its exclusion list, the proxy-result cache, the frame type and pending work.
#include "common/httpclient/httpclient.h"

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient_internal/httprequestcache.h"
#include "common/net/net.h"
#include "common/tls/opensslcontext.h"
#include "strata/strtools.h"

namespace
{
// The rate that lets a group's members read as fast as they can.
constexpr int32_t k_nUnthrottledBytesPerSecond = 0x7FFFFFFF;
} // namespace

void CHTTPClient::SetHTTP2Enabled( bool bEnabled )
{
	// The choice is kept even when there is no context, as after Shutdown. A context given to the
	// constructor is used itself, not a copy, so the new protocol list also holds for whoever
	// shares it.
	m_bEnableHTTP2 = bEnabled;
	if ( m_pSSLContext )
		m_pSSLContext->SetALPNProtocols( bEnabled );
}

void CHTTPClient::EnablePlatformCertificateVerification()
{
	if ( !m_pSSLContext )
	{
		AssertMsg( false, "EnablePlatformCertificateVerification called on client without m_pSSLContext, won't work" );
		return;
	}
	m_pSSLContext->BLoadTrustedRootCertificates();
}

void CHTTPClient::SetRecvThrottle( int32_t nBytesPerSecond )
{
	// One group serves the client for as long as a rate is set: 1000 makes it, a following 2000
	// changes the rate of that same group, and 0 lifts the limit and gives the group up.
	if ( nBytesPerSecond > 0 )
	{
		if ( m_iRecvThrottleGroup == -1 )
			m_iRecvThrottleGroup = CNet::CreateRecvThrottleGroup( nBytesPerSecond );
		else
			CNet::SetRecvThrottleGroupRate( m_iRecvThrottleGroup, nBytesPerSecond );
		return;
	}
	if ( m_iRecvThrottleGroup == -1 )
		return;
	// Connections still in the group keep it alive: they must not stay held to the old rate.
	CNet::SetRecvThrottleGroupRate( m_iRecvThrottleGroup, k_nUnthrottledBytesPerSecond );
	// The rate is changed before this release because the index names no group afterwards if the
	// client held the last reference.
	CNet::ReleaseRecvThrottleGroup( m_iRecvThrottleGroup );
	// With the index back at -1 a second call with 0 returns early instead of releasing the group
	// twice, and a later positive rate makes a new group.
	m_iRecvThrottleGroup = -1;
}

bool CHTTPClient::BAllowIPv6ForRequest( const CHTTPClientRequest *pRequest ) const
{
	if ( pRequest->m_nAllowIPv6 != 0 )
		return pRequest->m_nAllowIPv6 == 1;
	// Worker threads may read this while the main thread sets it; the flag publishes no other
	// data, so relaxed order is enough.
	return m_bAllowIPv6.load( std::memory_order_relaxed );
}

void CHTTPClient::SetManualProxy( bool bEnable, const char *pchProxy )
{
	// The text may carry a user name and password; the log shows neither.
	HTTPClientSpew( 4, 5, "Manually configured HTTP Proxy: %s\n", RedactProxyUserInfo( pchProxy ).Get() );
	// Worker threads copy the proxy text under this mutex, so the string must not be replaced
	// while one of them reads it.
	m_mutexProxySettings.Lock();
	m_strProxyHostString = pchProxy;
	m_bUseManualProxy.store( bEnable, std::memory_order_relaxed );
	m_mutexProxySettings.Unlock();
}

void CHTTPClient::SetManualProxyExclusionList( const char *pchList )
{
	HTTPClientSpew( 4, 5, "Manually configured HTTP Proxy exclusion list: %s\n", pchList ? pchList : "" );
	m_mutexProxySettings.Lock();
	const char *rgpchSeparators[] = { ";", "," };
	const char *rgpchScratch[ 2 ];
	// The new patterns replace the old ones; a null list counts as an empty one and so clears
	// them.
	Q_SplitString( pchList ? pchList : "", rgpchSeparators, rgpchScratch, 2, m_vecProxyOverrideExcludedHosts );
	// Walking from the end keeps the indexes still to be visited valid when an entry is removed.
	for ( int i = m_vecProxyOverrideExcludedHosts.Count() - 1; i >= 0; --i )
	{
		CUtlString &strHost = m_vecProxyOverrideExcludedHosts[ i ];
		strHost.Trim();
		// Trimming comes first so that " alpha/ " ends in its slash. A single slash is cut, so
		// "*.dom.test//" keeps the other one. The empty check comes last because "/" becomes empty
		// only here.
		if ( strHost.BEndsWith( "/" ) )
			strHost.SetDirect( strHost.Get(), strHost.Length() - 1 );
		if ( strHost.IsEmpty() )
			m_vecProxyOverrideExcludedHosts.Remove( i );
	}
	m_mutexProxySettings.Unlock();
}

void CHTTPClient::SetCacheProxyResultsByHostname( bool bCache )
{
	HTTPClientSpew( 4, 5, "Cache Proxy results by hostname: %s\n", bCache ? "Enabled" : "Disabled" );
	m_mutexProxySettings.Lock();
	m_bCacheProxyResults.store( bCache, std::memory_order_relaxed );
	m_mutexProxySettings.Unlock();
	if ( bCache )
		return;
	// The settings mutex is already released, since the two mutexes must not be held together. The
	// purge does not ask whether caching was on before.
	m_mutexProxyCache.Lock();
	m_cacheProxyHosts.Purge();
	m_mutexProxyCache.Unlock();
}

void CHTTPClient::SetFrameFunctionRunUntilCompleted()
{
	if ( m_FrameFunction.GetFrameType() != k_EFrameTypeRunUntilCompleted )
		m_FrameFunction.SetFrameType( k_EFrameTypeRunUntilCompleted );
}

void CHTTPClient::SetFrameFunctionRunOnce()
{
	if ( m_FrameFunction.GetFrameType() != k_EFrameTypeRunOnce )
		m_FrameFunction.SetFrameType( k_EFrameTypeRunOnce );
}

bool CHTTPClient::BHasPendingWork()
{
	// Without a separate TLS pool this pointer is m_ThreadPool itself, which is then simply asked
	// twice. Unfinished file work of the response cache counts as pending too.
	if ( m_pSSLWorkThreadPool && m_pSSLWorkThreadPool->BHasPendingWork() )
		return true;
	if ( m_ThreadPool.BHasPendingWork() )
		return true;
	return m_pRequestCache && m_pRequestCache->BHasPendingFileIO();
}

uint64_t CHTTPClient::GetCacheServedWithoutValidation() const
{
	return m_pRequestCache ? m_pRequestCache->GetServedWithoutValidation() : 0;
}

uint64_t CHTTPClient::GetCacheServedWithValidation() const
{
	return m_pRequestCache ? m_pRequestCache->GetServedWithValidation() : 0;
}

uint64_t CHTTPClient::GetCacheValidationsFailed() const
{
	return m_pRequestCache ? m_pRequestCache->GetValidationsFailed() : 0;
}

uint32_t CHTTPClient::GetCacheEntryCount() const
{
	return m_pRequestCache ? m_pRequestCache->GetCacheFileCount() : 0;
}

uint64_t CHTTPClient::GetCacheTotalBytes() const
{
	return m_pRequestCache ? m_pRequestCache->GetCacheFileBytes() : 0;
}

uint64_t CHTTPClient::GetCacheTotalWritten() const
{
	return m_pRequestCache ? m_pRequestCache->GetTotalWritten() : 0;
}

bool CHTTPClient::BIsCacheTooBusy() const
{
	return m_pRequestCache && m_pRequestCache->BIsTooBusy();
}

bool CHTTPClient::BCacheHasUnfinishedFileWork() const
{
	return m_pRequestCache && m_pRequestCache->BHasPendingFileIO();
}

void CHTTPClient::SetAllowHTTPSCaching( bool bAllow )
{
	if ( m_pRequestCache )
		m_pRequestCache->SetAllowHTTPSCaching( bAllow );
}

bool CHTTPClient::BStoreRequestResponseToCache( CHTTPRequestHandle *pHandle )
{
	return m_pRequestCache && m_pRequestCache->BStoreRequestResponseToCache( pHandle );
}

void CHTTPClient::ClearCache()
{
	if ( m_pRequestCache )
		m_pRequestCache->ClearCache();
}
