// Parsing of "Set-Cookie" values and the building of "Cookie" headers.
#include "common/cookiecontainer/cookiecontainer.h"

#include <arpa/inet.h>
#include <cstring>

#include <libpsl.h>

#include "rtime.h"
#include "strata/strtools.h"
#include "strata/strtools_number.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

namespace
{

bool BIsExpired( uint32_t rtExpiry, uint32_t rtNow )
{
	return rtExpiry != 0 && rtExpiry < rtNow;
}

// "example.com." names the same host as "example.com", so one trailing dot is dropped before a name
// is checked or keyed: the Public Suffix List knows no dotted form ("co.uk." passes as no suffix).
CUtlString WithoutTrailingDot( const char *pchName )
{
	const size_t cchName = strlen( pchName );
	CUtlString strName;
	strName.SetDirect( pchName, cchName > 0 && pchName[ cchName - 1 ] == '.' ? cchName - 1 : cchName );
	return strName;
}

// Host text that reaches a numeric address (an optional ":port" after it): an IPv6 literal, bracketed
// or bare, or IPv4 as the resolver reads numbers ("10.1.257" too). Names never hold more than the
// port's ":". Such a host has no parent domain: "1.1.1" is no domain of "10.1.1.1".
bool BIsAddressHost( const char *pchHost )
{
	const char *pchColon = strchr( pchHost, ':' );
	if ( pchHost[ 0 ] == '[' || ( pchColon && strchr( pchColon + 1, ':' ) ) )
		return true;
	CUtlString strAddress;
	strAddress.SetDirect( pchHost, pchColon ? size_t( pchColon - pchHost ) : strlen( pchHost ) );
	in_addr addr;
	return inet_aton( strAddress.Get(), &addr ) != 0;
}

// A domain attribute (with its leading ".") names at least two labels, none empty, and no port: a
// port or an empty label would carry a public suffix past the list ("co.uk:443", "co.uk..").
bool BIsCookieDomain( const char *pchDomain )
{
	if ( pchDomain[ 0 ] != '.' )
		return false;
	const char *pchName = pchDomain + 1;
	const size_t cchName = strlen( pchName );
	if ( cchName == 0 || pchName[ 0 ] == '.' || pchName[ cchName - 1 ] == '.' || strstr( pchName, ".." ) || strchr( pchName, ':' ) )
		return false;
	return strchr( pchName, '.' ) != nullptr;
}

// A host may take a domain attribute naming itself, the domain one label above it, or any domain
// below it. pchDomain begins with ".".
bool BHostWithinDomainAttribute( const char *pchHost, const char *pchDomain )
{
	const size_t cchHost = strlen( pchHost );
	const size_t cchDomain = strlen( pchDomain );
	if ( cchHost < cchDomain )
	{
		for ( const char *pchDot = strchr( pchDomain, '.' ); pchDot; pchDot = strchr( pchDot + 1, '.' ) )
		{
			if ( Q_stricmp( pchDot + 1, pchHost ) == 0 )
				return true;
		}
		return false;
	}
	const char *pchFirstDot = strchr( pchHost, '.' );
	if ( !pchFirstDot || ( size_t )( pchFirstDot - pchHost ) != cchHost - cchDomain )
		return false;
	return Q_stricmp( pchFirstDot, pchDomain ) == 0;
}

// Whether a stored cookie's domain covers the request host.
bool BDomainMatchesHost( const char *pchDomain, const char *pchHost )
{
	if ( pchDomain[ 0 ] != '.' )
		return Q_stricmp( pchDomain, pchHost ) == 0;
	const char *pchBare = pchDomain + 1;
	if ( Q_stricmp( pchBare, pchHost ) == 0 )
		return true;
	const size_t cchHost = strlen( pchHost );
	const size_t cchDomain = strlen( pchDomain );
	return cchHost > cchDomain && Q_stricmp( pchHost + cchHost - cchDomain, pchDomain ) == 0;
}

// The newer of libpsl's built-in Public Suffix List and the system's copy of it (the built-in one when
// the file is missing). Loaded once and kept for the process: look-ups only read it.
const psl_ctx_t *PublicSuffixList()
{
	static const psl_ctx_t *s_pList = [] {
		const psl_ctx_t *pList = psl_latest( nullptr );
		return pList ? pList : psl_builtin();
	}();
	return s_pList;
}

// Whether the lower-case domain (without leading ".") is a suffix under which unrelated parties
// register names ("co.uk", "github.io"). Without any list every domain counts as one, which leaves
// only host-only cookies.
bool BIsPublicSuffix( const char *pchDomain )
{
	const psl_ctx_t *pList = PublicSuffixList();
	return !pList || psl_is_public_suffix( pList, pchDomain ) != 0;
}

uint32_t ExpiryAtLeastTen( int64_t llExpiry )
{
	if ( llExpiry < 10 )
		return 10;
	if ( llExpiry > ( int64_t )UINT32_MAX )
		return UINT32_MAX;
	return ( uint32_t )llExpiry;
}

} // namespace

CCookieContainer::~CCookieContainer()
{
	RemoveAll();
}

void CCookieContainer::RemoveAll()
{
	for ( int i = m_MapCookiesByHost.FirstInOrder(); i != CCookieMap::InvalidIndex(); i = m_MapCookiesByHost.NextInOrder( i ) )
		delete m_MapCookiesByHost[ i ];
	m_MapCookiesByHost.RemoveAll();
}

bool CCookieContainer::SetCookieFromHeader( const char *pchHost, const char *pchPath, const char *pchSetCookieValue, bool bSecureRequest )
{
	if ( !pchSetCookieValue || !pchSetCookieValue[ 0 ] )
		return false;

	CUtlVector< CUtlString > vecPieces;
	const char *rgpchSeparators[] = { ";" };
	const char *rgpchScratch[ 1 ];
	Q_SplitString( pchSetCookieValue, rgpchSeparators, rgpchScratch, 1, vecPieces );
	if ( vecPieces.Count() == 0 )
	{
		AssertMsg( false, "Unexpected result from Q_SplitString() " );
		return false;
	}

	const CUtlString strHost = WithoutTrailingDot( pchHost ? pchHost : "" );
	const bool bAddressHost = BIsAddressHost( strHost );
	CCookieInfo cookie;
	cookie.m_strDomain = strHost;
	cookie.m_strPath = ( pchPath && pchPath[ 0 ] ) ? pchPath : "/";
	const uint32_t rtNow = CRTime::RTime32TimeCur();

	for ( CUtlString &strPiece : vecPieces )
	{
		char *pchPiece = strPiece.Access();
		char *pchEquals = strchr( pchPiece, '=' );
		if ( !pchEquals )
		{
			Q_TrimWhitespace( pchPiece );
			if ( Q_stricmp( pchPiece, "secure" ) == 0 )
				cookie.m_bSecure = true;
			else if ( Q_stricmp( pchPiece, "httponly" ) == 0 )
				cookie.m_bHTTPOnly = true;
			else
				AssertMsg( false, "Unsupported cookie option" );
			continue;
		}

		*pchEquals = '\0';
		CUtlString strName( pchPiece );
		CUtlString strValue( pchEquals + 1 );
		if ( strName.Access() )
			Q_TrimWhitespace( strName.Access() );
		if ( strValue.Access() )
			Q_TrimWhitespace( strValue.Access() );

		if ( Q_stricmp( strName, "path" ) == 0 )
		{
			cookie.m_strPath = strValue.Length() ? strValue.Get() : "/";
		}
		else if ( Q_stricmp( strName, "domain" ) == 0 )
		{
			CUtlString strDomain;
			if ( strValue.Get()[ 0 ] != '.' )
				strDomain = ".";
			strDomain += WithoutTrailingDot( strValue );
			Q_strlower( strDomain.Access() );
			const char *pchDomain = strDomain.Get();
			if ( !BIsCookieDomain( pchDomain ) || !BHostWithinDomainAttribute( strHost, pchDomain ) )
				return false;
			// A cookie for a public suffix would reach every site registered under it, and one for
			// the tail of an address would reach other addresses. Only the host itself may be named,
			// and its cookie then stays with that host alone.
			if ( bAddressHost || BIsPublicSuffix( pchDomain + 1 ) )
			{
				if ( Q_stricmp( pchDomain + 1, strHost ) != 0 )
					return false;
				cookie.m_strDomain = strHost;
				continue;
			}
			cookie.m_strDomain = strDomain;
		}
		else if ( Q_stricmp( strName, "expires" ) == 0 )
		{
			if ( strValue.Length() )
				cookie.m_rtExpiry = ExpiryAtLeastTen( CRTime::RTime32FromHTTPDateString( strValue ) );
		}
		else if ( Q_stricmp( strName, "max-age" ) == 0 )
		{
			cookie.m_rtExpiry = ExpiryAtLeastTen( ( int64_t )rtNow + Q_atoi( strValue ) );
		}
		else if ( Q_stricmp( strName, "version" ) != 0 && Q_stricmp( strName, "comment" ) != 0 )
		{
			cookie.m_strName = strName;
			cookie.m_strValue = strValue;
		}
	}

	// Cookies of single-label hosts (localhost and the like) are never kept.
	const char *pchDomain = cookie.m_strDomain.Get();
	if ( !strchr( pchDomain[ 0 ] == '.' ? pchDomain + 1 : pchDomain, '.' ) )
		return false;
	if ( cookie.m_bSecure && !bSecureRequest )
		return false;

	Assert( cookie.m_strDomain != "" );
	const bool bExpired = BIsExpired( cookie.m_rtExpiry, rtNow );
	int iMap = m_MapCookiesByHost.Find( pchDomain );
	if ( iMap != CCookieMap::InvalidIndex() )
	{
		CUtlVector< CCookieInfo > &vecCookies = *m_MapCookiesByHost[ iMap ];
		for ( int i = 0; i < vecCookies.Count(); ++i )
		{
			const CCookieInfo &other = vecCookies[ i ];
			if ( other.m_strName == cookie.m_strName && other.m_strDomain == cookie.m_strDomain && other.m_strPath == cookie.m_strPath )
			{
				vecCookies.Remove( i );
				break;
			}
		}
		if ( vecCookies.IsEmpty() && bExpired )
		{
			delete m_MapCookiesByHost[ iMap ];
			m_MapCookiesByHost.RemoveAt( iMap );
			iMap = CCookieMap::InvalidIndex();
		}
	}
	if ( bExpired )
		return true;

	if ( iMap == CCookieMap::InvalidIndex() )
		iMap = m_MapCookiesByHost.Insert( cookie.m_strDomain, new CUtlVector< CCookieInfo >() );
	m_MapCookiesByHost[ iMap ]->Append( cookie );
	return true;
}

CUtlString CCookieContainer::BuildCookieHeader( const char *pchHost, const char *pchPath, bool bSecureRequest, bool bHTTPRequest )
{
	if ( !pchPath )
		pchPath = "";
	const CUtlString strHost = WithoutTrailingDot( pchHost ? pchHost : "" );
	pchHost = strHost.Get();

	// An address takes its host-only cookies alone.
	CUtlVector< CUtlString > vecKeys;
	vecKeys.Append( strHost );
	if ( !BIsAddressHost( pchHost ) )
	{
		CUtlString strDotHost( "." );
		strDotHost += pchHost;
		vecKeys.Append( strDotHost );
		for ( const char *pchDot = strchr( pchHost, '.' ); pchDot && strchr( pchDot + 1, '.' ); pchDot = strchr( pchDot + 1, '.' ) )
			vecKeys.Append( CUtlString( pchDot ) );
	}

	const uint32_t rtNow = CRTime::RTime32TimeCur();
	const size_t cchPath = strlen( pchPath );
	CUtlString strHeader;
	bool bFirst = true;
	for ( const CUtlString &strKey : vecKeys )
	{
		const int iMap = m_MapCookiesByHost.Find( strKey.Get() );
		if ( iMap == CCookieMap::InvalidIndex() )
			continue;
		CUtlVector< CCookieInfo > &vecCookies = *m_MapCookiesByHost[ iMap ];
		for ( int i = vecCookies.Count() - 1; i >= 0; --i )
		{
			const CCookieInfo &cookie = vecCookies[ i ];
			Assert( cookie.m_strDomain != "" );
			if ( !BDomainMatchesHost( cookie.m_strDomain, pchHost ) )
				continue;
			const size_t cchCookiePath = cookie.m_strPath.Length();
			if ( cchCookiePath && ( cchCookiePath > cchPath || Q_strnicmp( pchPath, cookie.m_strPath, cchCookiePath ) != 0 ) )
				continue;
			if ( BIsExpired( cookie.m_rtExpiry, rtNow ) )
			{
				vecCookies.Remove( i );
				continue;
			}
			if ( ( cookie.m_bSecure && !bSecureRequest ) || ( cookie.m_bHTTPOnly && !bHTTPRequest ) )
				continue;
			if ( !bFirst )
				strHeader += ";";
			bFirst = false;
			strHeader += cookie.m_strName;
			strHeader += "=";
			strHeader += cookie.m_strValue;
		}
	}
	return strHeader;
}

int CCookieContainer::CountForTesting() const
{
	int cCookies = 0;
	for ( int i = m_MapCookiesByHost.FirstInOrder(); i != CCookieMap::InvalidIndex(); i = m_MapCookiesByHost.NextInOrder( i ) )
		cCookies += m_MapCookiesByHost[ i ]->Count();
	return cCookies;
}

const CUtlVector< CCookieContainer::CCookieInfo > *CCookieContainer::CookiesForKeyForTesting( const char *pchKey ) const
{
	const int iMap = m_MapCookiesByHost.Find( pchKey );
	return iMap == CCookieMap::InvalidIndex() ? nullptr : m_MapCookiesByHost[ iMap ];
}

void CCookieContainer::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "CCookieContainer", this, pchName );
	m_MapCookiesByHost.Validate( validator, "m_MapCookiesByHost" );
	for ( int i = m_MapCookiesByHost.FirstInOrder(); i != CCookieMap::InvalidIndex(); i = m_MapCookiesByHost.NextInOrder( i ) )
	{
		if ( m_MapCookiesByHost.Key( i ).Length() )
			validator.ClaimMemory( m_MapCookiesByHost.Key( i ).Get() );
		const CUtlVector< CCookieInfo > *pVec = m_MapCookiesByHost[ i ];
		validator.ClaimMemory( pVec );
		pVec->Validate( validator, "m_vecCookies" );
		for ( const CCookieInfo &cookie : *pVec )
		{
			for ( const CUtlString *pStr : { &cookie.m_strName, &cookie.m_strValue, &cookie.m_strDomain, &cookie.m_strPath } )
			{
				if ( pStr->Length() )
					validator.ClaimMemory( pStr->Get() );
			}
		}
	}
	validator.Pop();
}
