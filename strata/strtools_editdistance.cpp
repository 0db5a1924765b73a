// Edit distance between two UTF-8 strings in code points, with one row of the distance table.

#include "strata/strtools.h"

#include <algorithm>
#include <climits>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools_unicode.h"
#include "zuza0/dbg.h"

namespace
{

// True when every sequence of the string decodes.
bool BDecodes( const char *pch )
{
	while ( *pch )
	{
		uint32_t c;
		bool bError;
		pch += Q_DecodeUTF8( pch, &c, &bError );
		if ( bError )
			return false;
	}
	return true;
}

} // namespace

int Q_LevenshteinDistance( const CUtlString &s1, const CUtlString &s2, bool *pbError )
{
	if ( pbError )
		*pbError = false;

	// Both strings are checked up front, so an error is reported even where one string is empty.
	const char *pch1 = s1.Get();
	const char *pch2 = s2.Get();
	const bool bBad1 = !BDecodes( pch1 );
	const bool bBad2 = !bBad1 && !BDecodes( pch2 );
	if ( bBad1 || bBad2 )
	{
		if ( bBad1 )
			AssertMsg( false, "Error decoding string1: %s", pch1 );
		else
			AssertMsg( false, "Error decoding string2: %s", pch2 );
		if ( pbError )
			*pbError = true;
		return INT_MAX;
	}

	const int n1 = Q_UTF8CharCount( pch1 );
	const int n2 = Q_UTF8CharCount( pch2 );
	if ( n1 == 0 )
		return n2;
	if ( n2 == 0 )
		return n1;

	CUtlVector< int, CUtlMemory< int > > row;
	row.SetCount( n2 + 1 );
	for ( int j = 0; j <= n2; ++j )
		row[ j ] = j;

	int i = 0;
	for ( const char *p1 = pch1; *p1; )
	{
		uint32_t c1;
		bool bError;
		p1 += Q_DecodeUTF8( p1, &c1, &bError );
		++i;
		int diagonal = row[ 0 ];
		row[ 0 ] = i;
		int j = 0;
		for ( const char *p2 = pch2; *p2; )
		{
			uint32_t c2;
			p2 += Q_DecodeUTF8( p2, &c2, &bError );
			++j;
			const int above = row[ j ];
			row[ j ] = c1 == c2 ? diagonal : 1 + std::min( { diagonal, above, row[ j - 1 ] } );
			diagonal = above;
		}
	}
	return row[ n2 ];
}
