// The updater's download hosts: the "-overridepackageurl" host, the signed hosts cache, the built-in
// host of the universe, the logged list and the cursor the downloads move along it.
#include "kestrelexe/kestrelupdater.h"

#include "common/clientupdatehostscache/clientupdatehostscache.h"
#include "kestrelexe/downloadhosts.h"
#include "kestrelexe/updaterkeys.h"
#include "kestrelexe/updaterstateentries.h"
#include "raro1/utlmap.h"
#include "strata/strtools.h"

const char *GetHostsListPublicKey( EUniverse eUniverse )
{
	if ( eUniverse <= k_EUniverseInvalid || eUniverse >= k_EUniverseMax )
		return "";
	const char *pchKey = g_UpdaterBuiltIns.m_rgpchHostsListPublicKeys[ eUniverse ];
	return pchKey ? pchKey : "";
}

bool BParseOverridePackageURL( const char *pchURL, ClientDownloadHost_t *pHost )
{
	CUtlString strCopy( pchURL );
	if ( strCopy.IsEmpty() )
		return false;
	CURLComponentVector vecComponents;
	CURLParamMap mapParams;
	// The copy is cut at "://" and then reads as the scheme; the query plays no part.
	if ( !Q_ParseURLComponents( strCopy.Access(), vecComponents, mapParams ) || vecComponents.IsEmpty() )
		return false;
	pHost->m_strHost = vecComponents[ 0 ];
	pHost->m_strBaseURL = "/";
	for ( int i = 1; i < vecComponents.Count(); ++i )
		pHost->m_strBaseURL.AppendFormat( "%s/", vecComponents[ i ] );
	pHost->m_bHTTPS = strCopy == "https";
	pHost->m_eRealm = EKestrelRealm( 1 );
	pHost->m_nWeight = 999;
	pHost->m_strSource = "-overridepackageurl";
	return true;
}

void CKestrelUpdater::AddOverridePackageURLHost( const char *pchURL )
{
	ClientDownloadHost_t host;
	if ( BParseOverridePackageURL( pchURL, &host ) )
		m_vecHosts.Append( host );
}

void CKestrelUpdater::BuildDownloadHostList()
{
	CClientUpdateHostsCache cache( m_eUniverse, GetHostsListPublicKey( m_eUniverse ) );
	CUtlString strError( "no hosts found" );
	const int cBefore = m_vecHosts.Count();
	// Anything but a file at the list's name (a pipe would hold the start in the open) is set aside and
	// the list taken as missing; the load itself reads nothing else should one appear meanwhile.
	BSetAsideUnlessFile( CClientUpdateHostsCache::GetHostsCacheFileName( m_eUniverse ).Get(), BootstrapLogSink() );
	if ( !cache.BLoadFromFile( &strError ) || !cache.BGetHostsForRealm( m_eRealm, &m_vecHosts ) )
		m_BootstrapLog.Log( CUtlString::FromFormat( "Failed to load cached hosts file (%s), using defaults", strError.Get() ) );
	// A list of thousands of hosts that refuse or stall would hold the update for hours: only the
	// first of its weighted order are tried.
	const int cFromCache = m_vecHosts.Count() - cBefore;
	if ( cFromCache > k_cMaxHostsFromHostsList )
	{
		m_BootstrapLog.Log( CUtlString::FromFormat( "Cached hosts file lists %d hosts, using the first %d", cFromCache, k_cMaxHostsFromHostsList ) );
		while ( m_vecHosts.Count() > cBefore + k_cMaxHostsFromHostsList )
			m_vecHosts.Remove( m_vecHosts.Count() - 1 );
	}

	// The built-in host comes last whatever the cache gave; universes without one end here.
	ClientDownloadHost_t builtIn;
	builtIn.m_bHTTPS = true;
	builtIn.m_eRealm = EKestrelRealm( 1 );
	builtIn.m_strSource = "baked in";
	if ( m_eUniverse == EUniverse( 1 ) )
	{
		builtIn.m_strHost = g_UpdaterBuiltIns.m_pchPublicDownloadHost;
		builtIn.m_strBaseURL = "/";
		builtIn.m_nWeight = 1;
		m_iBuiltInHost = m_vecHosts.Append( builtIn );
	}
	else if ( m_eUniverse == EUniverse( 2 ) )
	{
		builtIn.m_strHost = g_UpdaterBuiltIns.m_pchBetaDownloadHost;
		builtIn.m_strBaseURL = "/client/";
		builtIn.m_nWeight = 0;
		m_iBuiltInHost = m_vecHosts.Append( builtIn );
	}

	m_BootstrapLog.Log( CUtlString::FromFormat( "Using the following download hosts for %s, Realm %s", EUniverse_Name( m_eUniverse, "" ),
		EKestrelRealm_Name( m_eRealm, "" ) ) );
	for ( int i = 0; i < m_vecHosts.Count(); ++i )
	{
		const ClientDownloadHost_t &host = m_vecHosts[ i ];
		m_BootstrapLog.Log( CUtlString::FromFormat( "%d. http%s://%s, %s, Realm '%s', weight was %d, source = '%s'", i + 1,
			host.m_bHTTPS ? "s" : "", host.m_strHost.Get(), host.m_strBaseURL.Get(), EKestrelRealm_Name( host.m_eRealm, "" ),
			host.m_nWeight, host.m_strSource.Get() ) );
	}
}

const ClientDownloadHost_t *CKestrelUpdater::GetCurrentHost() const
{
	return m_iCurrentHost >= 0 && m_iCurrentHost < m_vecHosts.Count() ? &m_vecHosts[ m_iCurrentHost ] : nullptr;
}
