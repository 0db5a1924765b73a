// Query parameters of URLs and splitting a URL into its components.
#include "strata/strtools.h"

#include <cstring>

#include "raro1/utlmap.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "zuza0/dbg.h"

namespace
{
// The '?' or '&' that starts key= in the URL, or null.
char *FindParameter( char *pURL, const char *pKey, size_t cchKey )
{
	for ( char *pch = pURL; ( pch = strpbrk( pch, "?&" ) ) != nullptr; ++pch )
	{
		if ( Q_strnicmp( pch + 1, pKey, cchKey ) == 0 && pch[ 1 + cchKey ] == '=' )
			return pch;
	}
	return nullptr;
}
} // namespace

void Q_URLSetParameter( const char *pKey, const char *pValue, char *pURL, int cchURL )
{
	if ( pKey == nullptr || pURL == nullptr || cchURL <= 0 )
		return;
	if ( pValue == nullptr )
		pValue = "";

	char szRemainder[ 260 ] = "";
	if ( char *pchParam = FindParameter( pURL, pKey, strlen( pKey ) ) )
	{
		if ( const char *pchNext = strchr( pchParam + 1, '&' ) )
			Q_strncpy( szRemainder, pchNext, sizeof( szRemainder ) );
		pchParam[ 1 ] = '\0';
	}
	else if ( pURL[ 0 ] != '\0' )
	{
		const bool bFirst = strstr( pURL, "://" ) != nullptr && strpbrk( pURL, "?&" ) == nullptr;
		Q_strcat( pURL, bFirst ? "?" : "&", cchURL );
	}

	Q_strcat( pURL, pKey, cchURL );
	if ( cchURL - int( strlen( pURL ) ) >= 2 )
		Q_strcat( pURL, "=", cchURL );
	Q_strcat( pURL, pValue, cchURL );
	Q_strcat( pURL, szRemainder, cchURL );
}

void Q_URLSetParameterInt( const char *pKey, int nValue, char *pURL, int cchURL )
{
	char szValue[ 512 ];
	Q_snprintf( szValue, sizeof( szValue ), "%d", nValue );
	Q_URLSetParameter( pKey, szValue, pURL, cchURL );
}

bool Q_ParseURLComponents( char *pURL, CURLComponentVector &components, CURLParamMap &params )
{
	Assert( components.Count() == 0 );
	AssertMsg( params.Count() == 0, "parms.Count() == 0" );
	if ( pURL == nullptr )
		return false;
	char *pch = strstr( pURL, "://" );
	if ( pch == nullptr )
		return false;
	*pch = '\0';
	pch += 3;
	components.Append( pch );

	for ( ;; )
	{
		pch = strpbrk( pch, "/?" );
		if ( pch == nullptr )
			return true;
		if ( *pch == '?' )
			break;
		*pch++ = '\0';
		if ( *pch != '\0' )
			components.Append( pch );
	}

	*pch++ = '\0';
	while ( *pch != '\0' )
	{
		char *pchKey = pch;
		char *pchEnd = strpbrk( pchKey, "=&;" );
		if ( pchEnd == nullptr )
		{
			params.InsertOrReplace( pchKey, nullptr );
			return true;
		}
		if ( *pchEnd != '=' )
		{
			*pchEnd = '\0';
			if ( *pchKey != '\0' )
				params.InsertOrReplace( pchKey, nullptr );
			pch = pchEnd + 1;
			continue;
		}
		if ( pchEnd == pchKey )
			return false;
		*pchEnd = '\0';
		char *pchValue = pchEnd + 1;
		char *pchValueEnd = strpbrk( pchValue, "=&;" );
		params.InsertOrReplace( pchKey, pchValue );
		if ( pchValueEnd == nullptr )
			return true;
		const char chSeparator = *pchValueEnd;
		*pchValueEnd = '\0';
		// What follows a value's '=' is a key with nothing before its '='.
		if ( chSeparator == '=' )
			return false;
		pch = pchValueEnd + 1;
	}
	return true;
}

void Q_ParseURLQueryParams( const char *pURL, const char *pPrefix, CURLQueryParamMap &params )
{
	if ( pURL == nullptr )
		return;
	if ( pPrefix && Q_strncmp( pURL, pPrefix, strlen( pPrefix ) ) != 0 )
		return;
	const char *pch = strchr( pURL, '?' );
	if ( pch == nullptr )
		return;
	++pch;
	while ( *pch != '\0' )
	{
		const char *pchPairEnd = strchr( pch, '&' );
		if ( pchPairEnd == nullptr )
			pchPairEnd = pch + strlen( pch );
		const char *pchEquals = static_cast< const char * >( memchr( pch, '=', size_t( pchPairEnd - pch ) ) );
		const char *pchKeyEnd = pchEquals ? pchEquals : pchPairEnd;
		if ( pchKeyEnd != pch )
		{
			CUtlString strKey;
			strKey.SetDirect( pch, size_t( pchKeyEnd - pch ) );
			CUtlString strValue;
			if ( pchEquals )
				strValue.SetDirect( pchEquals + 1, size_t( pchPairEnd - pchEquals - 1 ) );
			params.InsertOrReplace( strKey, strValue );
		}
		pch = *pchPairEnd ? pchPairEnd + 1 : pchPairEnd;
	}
}
