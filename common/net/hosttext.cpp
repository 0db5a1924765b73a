// Reading host text: whole numeric addresses, the name and port parts.
#include "common/net/hosttext.h"

#include <cstring>

namespace
{
bool IsDigit( char ch )
{
	// A plain range test does not depend on the locale and, unlike isdigit, is well defined for
	// negative char values.
	return ch >= '0' && ch <= '9';
}

// One or more digits; p moves past them.
bool SkipDigits( const char *&p )
{
	const char *pStart = p;
	while ( IsDigit( *p ) )
		++p;
	return p != pStart;
}
} // namespace

bool BNumericHostTextIsWhole( const char *pszHost, const CIPAddress &parsed )
{
	if ( parsed.GetType() != k_EIPTypeV4 )
		return true;
	const char *p = pszHost;
	for ( int i = 0; i < 4; ++i )
	{
		// At the terminator the comparison fails and the function returns, so p is not read beyond
		// the end.
		if ( i > 0 && *p++ != '.' )
			return false;
		if ( !SkipDigits( p ) )
			return false;
	}
	if ( *p == ':' )
	{
		++p;
		if ( !SkipDigits( p ) )
			return false;
	}
	return *p == '\0';
}

bool BSplitHostText( const char *pszHost, char ( &szName )[ k_cchMaxHostName + 1 ], const char **ppszPort )
{
	szName[ 0 ] = '\0';
	*ppszPort = nullptr;
	// Splitting at the first colon turns "alpha:80:90" into the port text "80:90", which
	// BParseHostPort rejects.
	const char *pchColon = strchr( pszHost, ':' );
	const size_t cchName = pchColon ? size_t( pchColon - pszHost ) : strlen( pszHost );
	if ( cchName > k_cchMaxHostName )
		return false;
	memcpy( szName, pszHost, cchName );
	szName[ cchName ] = '\0';
	if ( pchColon )
		*ppszPort = pchColon + 1;
	return true;
}

bool BParseHostPort( const char *pszPort, uint16_t *pusPort )
{
	uint32_t unPort = 0;
	const char *p = pszPort;
	if ( !IsDigit( *p ) )
		return false;
	for ( ; IsDigit( *p ); ++p )
	{
		unPort = unPort * 10 + uint32_t( *p - '0' );
		// Testing after each digit keeps unPort at or below 65535 * 10 + 9 = 655359, so a long run
		// of digits cannot overflow it.
		if ( unPort > 65535 )
			return false;
	}
	if ( *p != '\0' )
		return false;
	*pusPort = uint16_t( unPort );
	return true;
}
