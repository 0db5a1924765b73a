// Hosts and domains of URLs.
#include "strata/strtools.h"

#include <cstring>

#include "raro1/utlstring.h"
#include "zuza0/dbg.h"

namespace
{
bool IsASCIIHostChar( unsigned char ch )
{
	return ( ch >= 'a' && ch <= 'z' ) || ( ch >= 'A' && ch <= 'Z' ) || ( ch >= '0' && ch <= '9' ) || ch == '-' || ch == '.';
}
} // namespace

bool Q_ExtractURLHost( const char *pURL, char *pHost, int cchHost )
{
	if ( pHost == nullptr || cchHost <= 0 )
		return false;
	pHost[ 0 ] = '\0';
	if ( pURL == nullptr )
		return false;
	if ( const char *pchRest = Q_AfterPrefixCaseless( pURL, "kestrel://openurl/" ) )
		pURL = pchRest;
	else if ( const char *pchRestExternal = Q_AfterPrefixCaseless( pURL, "kestrel://openurl_external/" ) )
		pURL = pchRestExternal;
	if ( pURL[ 0 ] == '\0' )
		return false;

	if ( const char *pchSlashes = strstr( pURL, "//" ) )
	{
		pURL = pchSlashes + 2;
		if ( *pURL == '\0' )
			return false;
		while ( *pURL == '/' )
			++pURL;
	}
	Q_strncpy( pHost, pURL, size_t( cchHost ) );
	if ( pHost[ 0 ] == '\0' || pHost[ 0 ] == '?' )
		return false;

	bool bValid = true;
	bool bAfterDot = false;
	char *pch = pHost;
	while ( *pch != '\0' )
	{
		const unsigned char ch = ( unsigned char )*pch;
		if ( ch == '/' || ch == '?' || ch == '#' )
		{
			*pch = '\0';
			break;
		}
		if ( ch == ':' )
		{
			// The port ends the host, but what follows is still checked (user information may follow).
			*pch++ = '\0';
			bAfterDot = false;
			continue;
		}
		if ( IsASCIIHostChar( ch ) && !( ch == '.' && bAfterDot ) )
		{
			bAfterDot = ch == '.';
			++pch;
			continue;
		}
		int cchChar = 0;
		if ( ch >= 0x80 && Q_IsValidHostNameChar( pch, &cchChar ) && cchChar > 0 )
		{
			bAfterDot = false;
			pch += cchChar;
			continue;
		}
		// Anything else starts the host again after it: user information ends at '@'.
		memmove( pHost, pch + 1, strlen( pch + 1 ) + 1 );
		pch = pHost;
		bValid = ch == '@';
		bAfterDot = false;
	}
	return bValid && pHost[ 0 ] != '\0';
}

bool Q_URLHostMatchesDomain( const char *pURL, const char *pDomain )
{
	char szHost[ 2048 ];
	if ( pDomain == nullptr || !Q_ExtractURLHost( pURL, szHost, sizeof( szHost ) ) )
		return false;
	if ( pDomain[ 0 ] == '.' )
		++pDomain;
	if ( Q_stricmp( szHost, pDomain ) == 0 )
		return true;
	const size_t cchHost = strlen( szHost );
	const size_t cchDomain = strlen( pDomain );
	return cchHost > cchDomain && szHost[ cchHost - cchDomain - 1 ] == '.' && Q_stricmp( szHost + cchHost - cchDomain, pDomain ) == 0;
}

const char *Q_GetBaseDomain( const char *szDomainName )
{
	Assert( szDomainName != nullptr );
	if ( szDomainName == nullptr || szDomainName[ 0 ] == '\0' || strchr( szDomainName + 1, '.' ) == nullptr )
		return nullptr;
	const char *pchLastDot = strrchr( szDomainName, '.' );
	for ( const char *pch = pchLastDot - 1; pch >= szDomainName; --pch )
	{
		if ( *pch == '.' )
			return pch + 1;
	}
	return szDomainName;
}

const char *Q_SkipFirstDomainLabel( const char *szDomainName )
{
	Assert( szDomainName != nullptr );
	if ( szDomainName == nullptr )
		return nullptr;
	const char *pchDot = strchr( szDomainName, '.' );
	return pchDot && pchDot[ 1 ] != '\0' ? pchDot + 1 : nullptr;
}

bool Q_IsKestrelCloseURL( const char *pURL )
{
	return pURL && ( Q_stricmp( pURL, "kestrel://close" ) == 0 || Q_stricmp( pURL, "kestrel://close/" ) == 0 );
}

bool Q_GetExternalOpenURL( const char *pURL, CUtlString &out )
{
	const char *pchRest = pURL ? Q_AfterPrefixCaseless( pURL, "kestrel://openurl_external/" ) : nullptr;
	if ( pchRest == nullptr )
		return false;
	out = pchRest;
	return true;
}
