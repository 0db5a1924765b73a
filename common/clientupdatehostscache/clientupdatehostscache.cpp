// The hosts cache: file, signature, realms and the weighted order.
#include "common/clientupdatehostscache/clientupdatehostscache.h"

#include "common/crypto/cryptokeys.h"
#include "common/crypto/kvsignature.h"
#include "common/jobs/yieldingfileio.h"
#include "raro1/filereader.h"
#include "raro1/fileio_save.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlconsistenthash.h"
#include "rtime.h"
#include "strata/random.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// Loads a signed list of download hosts into one KeyValues tree and hands out, in weighted random
// order, those that serve the machine's country. Both loaders fill the tree, then call
// BParseDownloadHostsFile, which verifies "Hosts" before its realms are looked at and sets the
// flag without which BGetHostsForRealm lists nothing. To produce a file, load the string first,
// then set expiry and country, then save, because loading clears the tree. The lookup helpers
// accept a null section, so lookups can be chained and an absent key yields its default.
KeyValues *FindSubKey( KeyValues *pKV, const char *pchName )
{
	return pKV ? pKV->FindKey( pchName, false ) : nullptr;
}

const char *GetSubKeyString( KeyValues *pKV, const char *pchName, const char *pchDefault )
{
	KeyValues *pSub = FindSubKey( pKV, pchName );
	return pSub ? pSub->GetString( pchDefault ) : pchDefault;
}

int GetSubKeyInt( KeyValues *pKV, const char *pchName, int nDefault )
{
	KeyValues *pSub = FindSubKey( pKV, pchName );
	return pSub ? pSub->GetInt( nDefault ) : nDefault;
}

// True when the host's "country_codes" names the country, or names none.
bool BHostServesCountry( KeyValues *pHost, const CUtlString &countryCode )
{
	const char *pchCodes = GetSubKeyString( pHost, "country_codes", "" );
	if ( !*pchCodes )
		return true;
	const char *rgpchSeparators[] = { "," };
	const char *rgpchScratch[ 1 ];
	CUtlVector< CUtlString > vecCodes;
	Q_SplitString( pchCodes, rgpchSeparators, rgpchScratch, 1, vecCodes );
	// A value made of commas alone, such as ",,", splits into no codes and restricts nothing,
	// while ",fr," leaves just "fr".
	if ( vecCodes.IsEmpty() )
		return true;
	for ( const CUtlString &code : vecCodes )
	{
		// The comparison is case-sensitive: a machine in "FR" does not match the code "fr".
		if ( code == countryCode )
			return true;
	}
	return false;
}
} // namespace

// The key stays hexadecimal text until BParseDownloadHostsFile decodes it, so a malformed one
// shows up there as a failed signature check.
CClientUpdateHostsCache::CClientUpdateHostsCache( EUniverse eUniverse, const char *pchHostsPublicKey )
	: m_eUniverse( eUniverse ), m_strHostsPublicKey( pchHostsPublicKey )
{
}

CClientUpdateHostsCache::~CClientUpdateHostsCache()
{
	if ( m_pKV )
		m_pKV->Delete();
}

KeyValues *CClientUpdateHostsCache::GetKV()
{
	// Made on first use, so the setters work before anything is loaded; the destructor frees it.
	if ( !m_pKV )
		m_pKV = new KeyValues( "" );
	return m_pKV;
}

CUtlString CClientUpdateHostsCache::GetHostsCacheFileName( EUniverse eUniverse )
{
	if ( eUniverse == EUniverse( 1 ) )
		return CUtlString( "update_hosts_cached.qdf" );
	return CUtlString::FromFormat( "update_hosts_cached_%s.qdf", EUniverse_Name( eUniverse, "" ) );
}

bool CClientUpdateHostsCache::BLoadFromFile( CUtlString *pErr )
{
	m_strFileName = GetHostsCacheFileName( m_eUniverse );
	const char *pchFile = m_strFileName.Get();
	if ( !BYieldingFileExists( pchFile ) )
	{
		pErr->Format( "File '%s' not found", pchFile );
		return false;
	}
	// One byte past the limit is enough to tell an oversized file without reading all of it.
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	// An empty file fails here as well, before the parser sees it.
	if ( !LoadFileRangeIntoBuffer( pchFile, 0, k_cubMaxHostsFile + 1, buf, true, k_nFileReaderNoFollow ) || buf.TellPut() == 0
		 || uint64_t( buf.TellPut() ) > k_cubMaxHostsFile )
	{
		pErr->Format( "failed to read '%s'", pchFile );
		return false;
	}
	KeyValues *pKV = GetKV();
	// Keys from an earlier load must not mix with the new file's.
	pKV->Clear();
	if ( !pKV->LoadFromBuffer( "config", buf ) )
	{
		pErr->Format( "failed to parse KV from '%s'", pchFile );
		return false;
	}
	return BParseDownloadHostsFile( pErr );
}

bool CClientUpdateHostsCache::BParseDownloadHostsFile( CUtlString *pErr )
{
	const char *pchFile = m_strFileName.Get();
	KeyValues *pServerList = FindSubKey( GetKV(), "ServerList" );
	if ( !pServerList )
	{
		pErr->Format( "missing 'ServerList' section from '%s'", pchFile );
		return false;
	}
	KeyValues *pHosts = FindSubKey( pServerList, "Hosts" );
	if ( !pHosts )
	{
		pErr->Format( "BParseDownloadHostsFile - missing 'Hosts' section from '%s'", pchFile );
		return false;
	}
	CECSigningPublicKey key;
	const bool bKey = key.SetFromHexEncodedString( m_strHostsPublicKey.Get() );
	// A key that does not decode skips the verification and counts as a failure. On success the
	// signature text is kept for GetHostsSignature.
	if ( !bKey || !BVerifyKeyValuesSignature2( pHosts, &key, &m_strHostsSignature ) )
	{
		pErr->Format( "BParseDownloadHostsFile - 'Hosts' signature check failed in '%s'", pchFile );
		return false;
	}
	if ( !FindSubKey( pHosts, "realms" ) )
	{
		pErr->Format( "BParseDownloadHostsFile - missing 'Hosts/Realms' section from '%s'", pchFile );
		return false;
	}
	// Nothing acts on an expired list: a stale list of signed hosts still beats none.
	KeyValues *pValidUntil = GetKV()->FindKey( "ClientInfo", true )->FindKey( "valid_until", false );
	const int64_t nValidUntil = pValidUntil ? pValidUntil->GetInt64( 0 ) : 0;
	// Without "valid_until" the limit is 0, which counts as expired. The comparison is strict: at
	// 1000 a list valid until 1000 has not expired yet.
	if ( int64_t( CRTime::RTime32TimeCur() ) > nValidUntil )
		m_bExpired = true;
	m_bValid = true;
	return true;
}

bool CClientUpdateHostsCache::BGetHostsForRealm( EKestrelRealm eRealm, CUtlVector< ClientDownloadHost_t > *pHosts )
{
	if ( !m_bValid )
		return false;
	// With no country known, "-" is compared, so a host limited to "de,fr" is left out while an
	// unrestricted one stays.
	const CUtlString countryCode( GetSubKeyString( FindSubKey( GetKV(), "ClientInfo" ), "ip_country_code", "-" ) );
	KeyValues *pRealms = FindSubKey( FindSubKey( FindSubKey( GetKV(), "ServerList" ), "Hosts" ), "realms" );
	Assert( pRealms );
	if ( !pRealms )
		return false;
	KeyValues *pRealm = FindSubKey( pRealms, EKestrelRealm_Name( eRealm, "" ) );
	const bool bRealm = pRealm && BAddWeightedHosts( pRealm, countryCode, eRealm, pHosts );
	// Realm 1 is the global one; going on would append its hosts twice.
	if ( eRealm == EKestrelRealm( 1 ) )
		return bRealm;
	// Every realm falls back on the global hosts, after its own.
	KeyValues *pGlobal = pRealms->FindKey( "kestrelglobal", true );
	// Called in a statement of its own, so the global hosts are appended even when the realm had
	// some.
	const bool bGlobal = BAddWeightedHosts( pGlobal, countryCode, EKestrelRealm( 1 ), pHosts );
	return bRealm || bGlobal;
}

bool CClientUpdateHostsCache::BAddWeightedHosts( KeyValues *pRealm, const CUtlString &countryCode, EKestrelRealm eRealm,
	CUtlVector< ClientDownloadHost_t > *pHosts )
{
	CUtlConsistentHash< KeyValues * > choices;
	for ( KeyValues *pHost = pRealm->GetFirstSubKey(); pHost; pHost = pHost->GetNextKey() )
	{
		if ( !BHostServesCountry( pHost, countryCode ) )
			continue;
		const int nWeight = GetSubKeyInt( pHost, "weight", 1 );
		// Zero is a legitimate way to switch a host off, so it leaves before the assertion that
		// catches negative weights.
		if ( nWeight == 0 )
			continue;
		AssertMsg( nWeight > 0, "nWeight > 0" );
		if ( nWeight < 0 )
			continue;
		choices.AddChoice( nWeight, pHost );
	}

	bool bAdded = false;
	// TakeChoice removes the drawn host, so each one is appended once and later draws run over the
	// remaining weight. Weight affects the position in the list, not whether a host appears.
	while ( !choices.IsEmpty() )
	{
		KeyValues *pHost = choices.TakeChoice( choices.FindChoice( RandomInt( 0, choices.GetTotalWeight() ) ) );
		ClientDownloadHost_t &host = pHosts->Element( pHosts->Append( ClientDownloadHost_t() ) );
		host.m_strHost = pHost->GetName();
		host.m_strBaseURL = GetSubKeyString( pHost, "base_url", "" );
		KeyValues *pHTTPS = FindSubKey( pHost, "https" );
		host.m_bHTTPS = pHTTPS ? pHTTPS->GetBool( false ) : false;
		host.m_eRealm = eRealm;
		host.m_nWeight = GetSubKeyInt( pHost, "weight", 1 );
		host.m_strSource = m_strFileName;
		bAdded = true;
	}
	return bAdded;
}

bool CClientUpdateHostsCache::BLoadFromString( const char *pchText, CUtlString *pErr )
{
	// Parsed into a temporary tree, so text that does not parse leaves the current tree as it was.
	KeyValuesPtr pParsed( new KeyValues( "" ) );
	if ( !pParsed->LoadFromBuffer( "Hosts", pchText ) )
	{
		pErr->SetValue( "failed to parse KV from string" );
		return false;
	}
	KeyValues *pKV = GetKV();
	pKV->Clear();
	KeyValues *pServerList = pKV->FindKey( "ServerList", true );
	// The answer's top-level sections are peers; each is copied under "ServerList", which puts the
	// signature beside "Hosts" as in a cache file.
	for ( KeyValues *pSection = pParsed.get(); pSection; pSection = pSection->GetNextKey() )
		pSection->CopySubkeys( pServerList->FindKey( pSection->GetName(), true ) );
	return BParseDownloadHostsFile( pErr );
}

void CClientUpdateHostsCache::SetValidUntil( uint64_t ulValidUntil )
{
	// "ClientInfo" lies outside the signed "Hosts" section, so setting it after the load does not
	// invalidate the signature.
	GetKV()->FindKey( "ClientInfo", true )->FindKey( "valid_until", true )->SetUint64( ulValidUntil );
}

void CClientUpdateHostsCache::SetIPCountryCode( const char *pchCode )
{
	GetKV()->FindKey( "ClientInfo", true )->FindKey( "ip_country_code", true )->SetString( pchCode );
}

bool CClientUpdateHostsCache::BSaveToFile()
{
	m_strFileName = GetHostsCacheFileName( m_eUniverse );
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	if ( !GetKV()->SaveToBuffer( buf, false ) )
		return false;
	return BSaveBufferToFile( buf, m_strFileName.Get(), 0 );
}
