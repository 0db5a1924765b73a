/*
 * Cuts NUL-terminated UTF-16 text into tokens and lines. No state is kept between calls: the
 * scanners return a pointer that the caller passes to the next call. Both token readers share one
 * routine and differ only in whether backslash-n inside quotes becomes a line feed.
 */
#include "glyphs2/src/widetoken.h"

#include <cwctype>

namespace
{

bool IsWideSpace( uchar16 ch )
{
	return iswspace( ( wint_t )ch ) != 0;
}

const uchar16 *ReadWideTokenInternal( const uchar16 *pText, uchar16 *pToken, int cchToken, bool *pbWasQuoted, bool bNewlineEscape )
{
	pText = SkipWideWhitespace( pText );
	if ( pbWasQuoted )
		*pbWasQuoted = false;
	if ( !pToken || cchToken < 1 )
		return pText;
	pToken[ 0 ] = 0;

	// One unit is held back for the terminator: a buffer of 6 takes at most 5 units of text.
	const int cchMax = cchToken - 1;
	int cch = 0;
	if ( *pText == u'"' )
	{
		if ( pbWasQuoted )
			*pbWasQuoted = true;
		++pText;
		while ( *pText && *pText != u'"' && cch < cchMax )
		{
			// Looking one unit ahead stays inside the text, since pText[ 0 ] is not NUL here and
			// the next unit is at worst the terminator.
			if ( pText[ 0 ] == u'\\' && pText[ 1 ] == u'"' )
			{
				pToken[ cch++ ] = u'"';
				pText += 2;
			}
			else if ( bNewlineEscape && pText[ 0 ] == u'\\' && pText[ 1 ] == u'n' )
			{
				pToken[ cch++ ] = u'\n';
				pText += 2;
			}
			else
			{
				pToken[ cch++ ] = *pText++;
			}
		}
		pToken[ cch ] = 0;
		// A token cut short leaves the reader inside it, so the closing quote belongs to a later call.
		if ( *pText == u'"' )
			++pText;
		return pText;
	}

	while ( *pText && !IsWideSpace( *pText ) && cch < cchMax )
		pToken[ cch++ ] = *pText++;
	pToken[ cch ] = 0;
	return pText;
}

} // namespace

const uchar16 *ReadWideToken( const uchar16 *pText, uchar16 *pToken, int cchToken, bool *pbWasQuoted )
{
	return ReadWideTokenInternal( pText, pToken, cchToken, pbWasQuoted, true );
}

const uchar16 *ReadWideTokenQuotesOnly( const uchar16 *pText, uchar16 *pToken, int cchToken, bool *pbWasQuoted )
{
	return ReadWideTokenInternal( pText, pToken, cchToken, pbWasQuoted, false );
}

const uchar16 *SkipWideWhitespace( const uchar16 *pText )
{
	while ( *pText && IsWideSpace( *pText ) )
		++pText;
	return pText;
}

const uchar16 *SkipWideLine( const uchar16 *pText )
{
	while ( *pText && *pText != u'\r' && *pText != u'\n' )
		++pText;
	while ( *pText == u'\r' || *pText == u'\n' )
		++pText;
	return pText;
}
