// Masking of the user information in URL text, for logs.
#include "strata/strtools.h"

#include <cctype>
#include <cstring>
#include <utility>

#include "raro1/utlstring.h"

namespace
{
// Where an authority part (userinfo@host:port) ends.
bool BEndsAuthority( char ch )
{
	return ch == '\0' || isspace( static_cast< unsigned char >( ch ) ) || ch == '/' || ch == '?' || ch == '#' || ch == '\''
		|| ch == '"';
}

bool BStartsWord( char chPrevious )
{
	return isspace( static_cast< unsigned char >( chPrevious ) ) || chPrevious == '\'' || chPrevious == '"' || chPrevious == '=';
}
} // namespace

CUtlString RedactURLUserInfo( const char *pchText )
{
	CUtlStringBuilder out;
	if ( !pchText )
		return CUtlString( std::move( out ) );

	const size_t cchText = strlen( pchText );
	size_t i = 0;
	while ( i < cchText )
	{
		bool bAfterScheme = false;
		if ( strncmp( pchText + i, "://", 3 ) == 0 )
		{
			out.Append( "://" );
			i += 3;
			bAfterScheme = true;
		}
		const bool bWordStart = bAfterScheme || i == 0 || BStartsWord( pchText[ i - 1 ] );
		if ( bWordStart )
		{
			// The last '@' of the authority ends the user information (a password may hold '@').
			size_t iAt = 0;
			bool bFoundAt = false;
			bool bHasColon = false;
			bool bHasEquals = false;
			for ( size_t j = i; !BEndsAuthority( pchText[ j ] ); ++j )
			{
				if ( pchText[ j ] == '@' )
				{
					iAt = j;
					bFoundAt = true;
				}
			}
			if ( bFoundAt )
			{
				for ( size_t j = i; j < iAt; ++j )
				{
					bHasColon |= pchText[ j ] == ':';
					bHasEquals |= pchText[ j ] == '=';
				}
			}
			// Without a scheme only "name:secret@" counts, so a plain address like a@b stays readable;
			// "-switch=u:p@h" is masked from its '=' on.
			if ( bFoundAt && iAt > i && ( bAfterScheme || ( bHasColon && !bHasEquals ) ) )
			{
				out.Append( "***@" );
				i = iAt + 1;
				continue;
			}
		}
		if ( i < cchText && !bAfterScheme )
		{
			out.AppendChar( pchText[ i ] );
			++i;
		}
	}
	return CUtlString( std::move( out ) );
}

CUtlString RedactProxyUserInfo( const char *pchProxy )
{
	if ( !pchProxy )
		return CUtlString();
	// A scheme is letters, digits, '+', '-' and '.' after a letter; a "://" after anything else lies
	// in the user information itself.
	const char *pchUserInfo = pchProxy;
	if ( const char *pchSeparator = strstr( pchProxy, "://" ) )
	{
		bool bScheme = pchSeparator > pchProxy && isalpha( static_cast< unsigned char >( *pchProxy ) );
		for ( const char *pch = pchProxy; bScheme && pch < pchSeparator; ++pch )
			bScheme = isalnum( static_cast< unsigned char >( *pch ) ) || *pch == '+' || *pch == '-' || *pch == '.';
		if ( bScheme )
			pchUserInfo = pchSeparator + 3;
	}
	const char *pchAt = strrchr( pchUserInfo, '@' );
	if ( !pchAt )
		return CUtlString( pchProxy );
	CUtlString strRedacted;
	strRedacted.SetDirect( pchProxy, size_t( pchUserInfo - pchProxy ) );
	strRedacted += "***";
	strRedacted += pchAt;
	return strRedacted;
}
