// The worker step of a request: its host resolved, then the choice between the server and a proxy
// (the client's manual proxy, a recent decision for the same destination, or the proxy the
// environment names), with the exclusion patterns that keep hosts away from a proxy. The environment
// is read on the main thread alone (another thread may change it); everything else here runs on a
// worker thread of the client's pool, with that thread's own copy of the proxy settings.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientworkitem.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/jobs/jobwaitdetails.h"
#include "common/net/hostresolve.h"
#include "common/net/netmisc.h"
#include "rtime.h"
#include "strata/strtools.h"
#include "zuza0/platform.h"

namespace
{
// How long a recorded decision is reused: one naming a usable address, and one naming none.
constexpr uint32_t k_cSecondsProxyCacheUsable = 1799;
constexpr uint32_t k_cSecondsProxyCacheUnusable = 29;
// Beyond this many recorded destinations the least recently used ones go.
constexpr int k_cMaxProxyCacheEntries = 1024;
// A manual proxy is resolved again after this long (after a success, after a failure).
constexpr int64_t k_cSecondsUserProxyRefresh = 30;
constexpr int64_t k_cSecondsUserProxyRetry = 60;
// The least time between two readings of the environment.
constexpr double k_flSecondsBetweenRediscoveries = 5.0;

int LookupMode( bool bAllowIPv6 )
{
	return bAllowIPv6 ? k_nDNSLookupIPv6OrMapped : k_nDNSLookupIPv4;
}

bool BIsUsable( const CIPAndPort &adr )
{
	return adr.IsValid() && adr.m_usPort != 0;
}

// The host and port of a proxy written as a URL: without its scheme, user information or path
// ("http://user:password@host:3128/" gives "host:3128"). The user information ends at the last '@':
// a password may hold one.
CUtlString ProxyHostAndPort( const char *pchProxy )
{
	const char *pchHost = pchProxy;
	if ( const char *pchSlashes = strstr( pchHost, "//" ) )
		pchHost = pchSlashes + 2;
	if ( const char *pchAt = strrchr( pchHost, '@' ) )
		pchHost = pchAt + 1;
	const char *pchPath = strchr( pchHost, '/' );
	CUtlString strHost;
	strHost.SetDirect( pchHost, pchPath ? int( pchPath - pchHost ) : int( strlen( pchHost ) ) );
	return strHost;
}

// Resolves a proxy text into adr; false (and an invalid address) when it does not resolve.
bool BResolveProxy( const char *pchProxy, bool bAllowIPv6, CIPAndPort *pAdr )
{
	const CUtlString strHost = ProxyHostAndPort( pchProxy );
	uint16_t usPort = 0;
	const bool bResolved = pAdr->BSetFromHostString( strHost.Get(), LookupMode( bAllowIPv6 ), &usPort );
	pAdr->m_usPort = usPort;
	return bResolved;
}

// The value of the first of the names that is defined (possibly empty).
CHTTPClient::ProxyVariable_t FirstDefined( std::initializer_list< const char * > names )
{
	CHTTPClient::ProxyVariable_t variable;
	for ( const char *pchName : names )
	{
		if ( const char *pchValue = getenv( pchName ) )
		{
			variable.m_bDefined = true;
			variable.m_strValue = pchValue;
			break;
		}
	}
	return variable;
}

// The proxy a variable names: false (no proxy) when it was not defined or its value is empty.
bool BResolveProxyVariable( const CHTTPClient::ProxyVariable_t &variable, bool bAllowIPv6, CIPAndPort *pAdr )
{
	*pAdr = CIPAndPort();
	if ( !variable.m_bDefined || variable.m_strValue.IsEmpty() )
		return false;
	BResolveProxy( variable.m_strValue.Get(), bAllowIPv6, pAdr );
	return true;
}

void ProxyAddressText( const CIPAndPort &adr, bool bBaseOnly, char ( &rgch )[ 64 ] )
{
	adr.ToString( rgch, sizeof( rgch ), bBaseOnly );
}

// Whether the destination lies in the range "address/bits"; families compare through the
// IPv4-mapped form, and an IPv6 destination that is not mapped never lies in an IPv4 range.
bool BDestinationInRange( const CIPAddress &destination, const char *pchRange )
{
	CNetMask range;
	if ( !destination.IsValid() || !range.BSetFromString( pchRange ) )
		return false;
	CIPAddress adr = destination;
	if ( range.m_BaseIP.GetType() == k_EIPTypeV4 )
	{
		if ( adr.GetType() == k_EIPTypeV6 && !adr.BConvertMappedToIPv4() )
			return false;
	}
	else if ( adr.GetType() == k_EIPTypeV4 )
	{
		adr.BConvertIPv4ToMapped();
	}
	return range.m_BaseIP <= adr && adr <= range.m_LastIP;
}
} // namespace

// ------------------------------------------------------------------------------------------------
// The worker step

void CWorkItemHTTPClientRequest::ResolveAndChooseProxy( CHTTPClientWorkThread *pThread )
{
	CHTTPClientRequest *pRequest = m_pRequestHandle->m_pClientRequest;
	const char *pchHost = pRequest->m_strHostname.Get();
	HTTPClientSpew( 5, 5, "(%p) HTTP request resolving %s\n", ( void * )m_pRequestHandle, pchHost );
	SetJobWaitDetailsFormat( m_JobID, "dns", "Resolving %s", pchHost );

	CIPAndPort adrServer;
	uint16_t usPort = 0;
	adrServer.BSetFromHostString( pchHost, LookupMode( m_pHTTPClient->BAllowIPv6ForRequest( pRequest ) ), &usPort );
	char rgchAddress[ 64 ];
	ProxyAddressText( adrServer, true, rgchAddress );
	HTTPClientSpew( 5, 5, "(%p) HTTP request resolved %s to %s. Now checking proxy.\n", ( void * )m_pRequestHandle, pchHost, rgchAddress );
	if ( m_pHTTPClient->BIsShutdown() )
		return;

	adrServer.m_usPort = usPort != 0 ? usPort : ( pRequest->m_bHTTPS ? 443 : 80 );
	pRequest->m_ipAndPortServer = adrServer;

	CIPAndPort adrProxy;
	bool bUseProxy = false;
	if ( !pRequest->m_bDisableProxy )
	{
		SetJobWaitDetailsConst( m_JobID, "pending", "proxy discovery" );
		if ( pThread->BShouldRediscoverProxySettings() )
			pThread->DiscoverProxySettingsFromEnvironment();
		bUseProxy = m_pHTTPClient->BShouldRequestUseProxy( pThread, pRequest, &adrProxy ) && BIsUsable( adrProxy );
	}
	pRequest->m_bUsingProxy = bUseProxy;
	pRequest->m_ipAndPortConnect = bUseProxy ? adrProxy : pRequest->m_ipAndPortServer;

	ProxyAddressText( pRequest->m_ipAndPortConnect, false, rgchAddress );
	HTTPClientSpew( 5, 5, "(%p) HTTP request connecting to %s\n", ( void * )m_pRequestHandle, rgchAddress );
	SetJobWaitDetailsConst( m_JobID, "pending", "dns/proxy discovery done" );
}

// ------------------------------------------------------------------------------------------------
// The environment's proxies

bool CHTTPClientWorkThread::BShouldRediscoverProxySettings() const
{
	if ( !m_bProxySettingsDiscovered )
		return true;
	if ( m_pHTTPClient->m_bUseManualProxy.load( std::memory_order_relaxed ) )
		return false;
	if ( m_cProxyRediscoveryRequestsSeen == m_pHTTPClient->m_cProxyRediscoveryRequests.load( std::memory_order_relaxed ) )
		return false;
	if ( Plat_FloatTime() - m_flTimeProxySettingsDiscovered < k_flSecondsBetweenRediscoveries )
		return false;
	HTTPClientSpew( 4, 1, "Performing requested proxy system config re-discovery on a HTTP client work thread\n" );
	return true;
}

void CHTTPClient::ReadProxyEnvironment()
{
	ProxyEnvironment_t environment;
	environment.m_HTTPProxy = FirstDefined( { "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy" } );
	environment.m_HTTPSProxy = FirstDefined( { "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy" } );
	environment.m_Exclusions = FirstDefined( { "NO_PROXY", "no_proxy" } );
	m_mutexProxySettings.Lock();
	m_ProxyEnvironment = environment;
	m_mutexProxySettings.Unlock();
	m_bProxyEnvironmentRead = true;
}

CHTTPClient::ProxyEnvironment_t CHTTPClient::GetProxyEnvironment()
{
	m_mutexProxySettings.Lock();
	ProxyEnvironment_t environment = m_ProxyEnvironment;
	m_mutexProxySettings.Unlock();
	return environment;
}

void CHTTPClient::RequestProxyRediscovery()
{
	ReadProxyEnvironment();
	// Released after the new reading: a worker that sees the new count also sees the new reading.
	m_cProxyRediscoveryRequests.fetch_add( 1, std::memory_order_release );
}

void CHTTPClientWorkThread::DiscoverProxySettingsFromEnvironment()
{
	// The count before the reading: a rediscovery requested meanwhile is taken at the next request.
	const uint64_t cRediscoveryRequests = m_pHTTPClient->m_cProxyRediscoveryRequests.load( std::memory_order_acquire );
	const CHTTPClient::ProxyEnvironment_t environment = m_pHTTPClient->GetProxyEnvironment();
	m_bProxyAutoDetect = true;
	const bool bAllowIPv6 = m_pHTTPClient->m_bAllowIPv6.load( std::memory_order_relaxed );
	m_bHasHTTPProxy = BResolveProxyVariable( environment.m_HTTPProxy, bAllowIPv6, &m_ipAndPortHTTPProxy );
	m_bHasHTTPSProxy = BResolveProxyVariable( environment.m_HTTPSProxy, bAllowIPv6, &m_ipAndPortHTTPSProxy );

	if ( environment.m_Exclusions.m_bDefined )
	{
		const char *pchExclusions = environment.m_Exclusions.m_strValue.Get();
		if ( strcmp( pchExclusions, "*" ) == 0 )
		{
			m_bHasHTTPProxy = m_bHasHTTPSProxy = false;
			m_ipAndPortHTTPProxy = CIPAndPort();
			m_ipAndPortHTTPSProxy = CIPAndPort();
		}
		else
		{
			const char *rgpchSeparators[] = { ";", "," };
			const char *rgpchScratch[ 2 ];
			m_vecAutoDetectedProxyExcludedHosts.RemoveAll();
			Q_SplitString( pchExclusions, rgpchSeparators, rgpchScratch, 2, m_vecAutoDetectedProxyExcludedHosts );
		}
	}
	for ( int i = m_vecAutoDetectedProxyExcludedHosts.Count() - 1; i >= 0; --i )
	{
		CUtlString &strPattern = m_vecAutoDetectedProxyExcludedHosts[ i ];
		strPattern.Trim();
		if ( strPattern.BEndsWith( "/" ) )
			strPattern.SetDirect( strPattern.Get(), strPattern.Length() - 1 );
		if ( strPattern.Get()[ 0 ] == '.' )
			strPattern = CUtlString::FromFormat( "*%s", strPattern.Get() );
		if ( strPattern.IsEmpty() )
			m_vecAutoDetectedProxyExcludedHosts.Remove( i );
	}

	char rgchHTTP[ 64 ];
	char rgchHTTPS[ 64 ];
	ProxyAddressText( m_ipAndPortHTTPProxy, false, rgchHTTP );
	ProxyAddressText( m_ipAndPortHTTPSProxy, false, rgchHTTPS );
	HTTPClientSpew( 4, 1, "Auto-detected proxy settings: auto-detect(%s), proxy(%s), proxy-https(%s), exclude:\n", m_bProxyAutoDetect ? "true" : "false",
		rgchHTTP, rgchHTTPS );
	for ( const CUtlString &strPattern : m_vecAutoDetectedProxyExcludedHosts )
		HTTPClientSpew( 4, 1, "  %s\n", strPattern.Get() );

	m_bProxySettingsDiscovered = true;
	m_cProxyRediscoveryRequestsSeen = cRediscoveryRequests;
	m_flTimeProxySettingsDiscovered = Plat_FloatTime();
}

bool CHTTPClientWorkThread::BIsHostExcludedFromProxy( const CHTTPClientRequest *pRequest, const CUtlVector< CUtlString > &vecPatterns ) const
{
	char rgchAddress[ 64 ];
	ProxyAddressText( pRequest->m_ipAndPortServer, true, rgchAddress );
	const char *pchHost = pRequest->m_strHostname.Get();
	const char *pchColon = strchr( pchHost, ':' );
	CUtlString strHostName;
	strHostName.SetDirect( pchHost, pchColon ? int( pchColon - pchHost ) : int( strlen( pchHost ) ) );
	if ( strHostName.IsEmpty() )
		return false;

	const CIPAddress &destination = pRequest->m_ipAndPortServer;
	for ( const CUtlString &strPattern : vecPatterns )
	{
		const char *pchPattern = strPattern.Get() ? strPattern.Get() : "";
		const bool bLocal = Q_stricmp( pchPattern, "<local>" ) == 0;
		if ( bLocal || Q_stricmp( pchPattern, "<-loopback>" ) == 0 )
		{
			if ( destination.BIsLoopback() || strHostName == "localhost" )
				return true;
			if ( bLocal && GetLocalAddressCount() > 0 && BIsLocalAddress( destination ) )
				return true;
			continue;
		}
		// "0.0.0.0/0" begins with '0': it is matched as a wildcard pattern, not as a range.
		if ( pchPattern[ 0 ] >= '1' && pchPattern[ 0 ] <= '9' && strchr( pchPattern, '/' ) )
		{
			if ( BDestinationInRange( destination, pchPattern ) )
				return true;
			continue;
		}
		const char *pchScheme = pRequest->m_bHTTPS ? "https://" : "http://";
		if ( Q_strnicmp( pchPattern, pchScheme, strlen( pchScheme ) ) == 0 )
			pchPattern += strlen( pchScheme );
		if ( Q_WildcardMatch( pchPattern, rgchAddress, true ) || Q_WildcardMatch( pchPattern, strHostName.Get(), false ) )
			return true;
	}
	return false;
}

// ------------------------------------------------------------------------------------------------
// The decision

bool CHTTPClient::BShouldRequestUseProxy( CHTTPClientWorkThread *pThread, CHTTPClientRequest *pRequest, CIPAndPort *pProxyOut )
{
	if ( !pThread || !pRequest || !pProxyOut )
	{
		AssertMsg( false, "Invalid parameters to CHTTPClient::BShouldRequestUseProxy" );
		return false;
	}

	if ( m_bUseManualProxy.load( std::memory_order_relaxed ) )
	{
		// Only the copying is done under the mutex: a look-up may block for long, and the setters on
		// the main thread wait for the mutex.
		m_mutexProxySettings.Lock();
		pThread->m_bUsingUserProxy = m_bUseManualProxy.load( std::memory_order_relaxed );
		const CUtlString strProxy = m_strProxyHostString;
		pThread->m_vecUserProxyExcludedHosts.CopyFrom( m_vecProxyOverrideExcludedHosts.Base(), m_vecProxyOverrideExcludedHosts.Count() );
		m_mutexProxySettings.Unlock();

		const char *pchProxy = strProxy.Get();
		pThread->m_bUserProxyIsScriptURL = Q_strnicmp( pchProxy, "http", 4 ) == 0 && ( strProxy.BEndsWith( "/wpad.dat" ) || strProxy.BEndsWith( ".pac" ) );
		const int64_t cSecondsSinceResolved = pThread->m_sTimeUserProxyResolved.LMicroSecsPassed() / 1000000;
		const int64_t cSecondsValid = pThread->m_bUserProxyResolveFailed ? k_cSecondsUserProxyRetry : k_cSecondsUserProxyRefresh;
		if ( !( pThread->m_strLastUserProxyHostString == strProxy ) || cSecondsSinceResolved > cSecondsValid )
		{
			pThread->m_strLastUserProxyHostString = strProxy;
			pThread->m_ipAndPortUserProxy = CIPAndPort();
			pThread->m_bUserProxyResolveFailed = false;
			if ( !pThread->m_bUserProxyIsScriptURL )
			{
				pThread->m_sTimeUserProxyResolved = CSTime();
				if ( *pchProxy )
					pThread->m_bUserProxyResolveFailed = !BResolveProxy( pchProxy, BAllowIPv6ForRequest( pRequest ), &pThread->m_ipAndPortUserProxy );
			}
		}

		if ( pThread->m_bUsingUserProxy && !pThread->m_bUserProxyIsScriptURL )
		{
			if ( !BIsUsable( pThread->m_ipAndPortUserProxy ) || pThread->BIsHostExcludedFromProxy( pRequest, pThread->m_vecUserProxyExcludedHosts ) )
				return false;
			*pProxyOut = pThread->m_ipAndPortUserProxy;
			return true;
		}
	}
	else
	{
		pThread->m_bUsingUserProxy = false;
		pThread->m_bUserProxyIsScriptURL = false;
	}

	// Destinations that did not resolve all share the invalid address: a decision made for one of them
	// says nothing about another, so they are never recorded.
	const CIPAndPort &adrServer = pRequest->m_ipAndPortServer;
	const bool bCache = m_bCacheProxyResults.load( std::memory_order_relaxed ) && adrServer.IsValid();
	if ( bCache )
	{
		m_mutexProxyCache.Lock();
		const int iEntry = m_cacheProxyHosts.Find( adrServer );
		if ( iEntry != ProxyCache_t::InvalidIndex() && Q_stricmp( m_cacheProxyHosts.Peek( iEntry ).m_strHostName, pRequest->m_strHostname ) == 0 )
		{
			const ProxyCacheEntry_t &entry = m_cacheProxyHosts.Peek( iEntry );
			const uint32_t cSecondsOld = CRTime::RTime32TimeCur() - entry.m_rtTimestamp;
			const bool bUsableAddress = BIsUsable( entry.m_adrProxy );
			if ( cSecondsOld <= ( bUsableAddress ? k_cSecondsProxyCacheUsable : k_cSecondsProxyCacheUnusable ) )
			{
				*pProxyOut = entry.m_adrProxy;
				m_mutexProxyCache.Unlock();
				return !pProxyOut->CompareAdr( adrServer, false );
			}
		}
		m_mutexProxyCache.Unlock();
	}

	const CIPAndPort &adrEnvironment = pRequest->m_bHTTPS ? pThread->m_ipAndPortHTTPSProxy : pThread->m_ipAndPortHTTPProxy;
	const bool bUseProxy = BIsUsable( adrEnvironment ) && !pThread->BIsHostExcludedFromProxy( pRequest, pThread->m_vecAutoDetectedProxyExcludedHosts );
	if ( bUseProxy )
		*pProxyOut = adrEnvironment;

	if ( bCache )
	{
		m_mutexProxyCache.Lock();
		while ( m_cacheProxyHosts.Count() > k_cMaxProxyCacheEntries )
			m_cacheProxyHosts.RemoveLeastRecentlyUsed();
		m_cacheProxyHosts.Insert( adrServer, ProxyCacheEntry_t{ bUseProxy ? adrEnvironment : adrServer, CRTime::RTime32TimeCur(), pRequest->m_strHostname } );
		m_mutexProxyCache.Unlock();
	}
	return bUseProxy;
}
