// Wildcard matching: the general '*'/'?' matcher and the host-name form whose '*' stays inside a label.
#include <cstring>

#include "raro1/utlvector.h"
#include "strata/strtools.h"

namespace
{

char FoldAscii( char c )
{
	return ( c >= 'A' && c <= 'Z' ) ? char( c - 'A' + 'a' ) : c;
}

bool CharsMatch( char a, char b, bool bCaseSensitive )
{
	return bCaseSensitive ? a == b : FoldAscii( a ) == FoldAscii( b );
}

} // namespace

// Greedy with one backtrack point: on a mismatch the last '*' takes one more character. Linear in
// practice and never recursive, whatever the pattern.
bool Q_WildcardMatch( const char *pPattern, const char *pText, bool bCaseSensitive )
{
	if ( !pPattern || !pText )
		return false;
	const char *pStar = nullptr;
	const char *pStarText = nullptr;
	const char *p = pPattern;
	const char *t = pText;
	while ( *t )
	{
		if ( *p == '*' )
		{
			pStar = p++;
			pStarText = t;
		}
		else if ( *p && ( *p == '?' || CharsMatch( *p, *t, bCaseSensitive ) ) )
		{
			++p;
			++t;
		}
		else if ( pStar )
		{
			p = pStar + 1;
			t = ++pStarText;
		}
		else
			return false;
	}
	while ( *p == '*' )
		++p;
	return *p == '\0';
}

// A row-by-row table over the text (one row per pattern character) so that patterns with many stars
// cannot make the match exponential.
bool Q_WildcardCompareNoDots( const char *pPattern, const char *pText )
{
	if ( !pPattern || !pText )
		return false;
	const int nText = ( int )strlen( pText );
	CUtlVector< unsigned char > prev, cur;
	prev.SetCount( nText + 1 );
	cur.SetCount( nText + 1 );
	if ( prev.Count() != nText + 1 || cur.Count() != nText + 1 )
		return false;
	// prev[j]: the pattern so far matches the first j characters of the text.
	for ( int j = 0; j <= nText; ++j )
		prev[ j ] = j == 0;
	for ( const char *p = pPattern; *p; ++p )
	{
		if ( *p == '*' && p[ 1 ] == '\0' )
		{
			// A final star takes whatever is left, dots included.
			for ( int j = 0; j <= nText; ++j )
			{
				if ( prev[ j ] )
					return true;
			}
			return false;
		}
		bool bAny = false;
		for ( int j = 0; j <= nText; ++j )
		{
			bool bMatch;
			if ( *p == '*' )
				bMatch = prev[ j ] || ( j > 0 && cur[ j - 1 ] && pText[ j - 1 ] != '.' );
			else
				bMatch = j > 0 && prev[ j - 1 ] && FoldAscii( *p ) == FoldAscii( pText[ j - 1 ] );
			cur[ j ] = bMatch;
			bAny = bAny || bMatch;
		}
		if ( !bAny )
			return false;
		for ( int j = 0; j <= nText; ++j )
			prev[ j ] = cur[ j ];
	}
	return prev[ nText ] != 0;
}
