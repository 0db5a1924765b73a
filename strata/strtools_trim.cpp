// Trimming and character removal on byte strings, in place.

#include "strata/strtools.h"

#include <cctype>
#include <cstring>

namespace
{

inline bool IsSpaceByte( char c )
{
	// The cast is needed because isspace is undefined for negative values other than EOF, and a
	// byte above 0x7F is negative where char is signed.
	return isspace( static_cast< unsigned char >( c ) ) != 0;
}

inline bool IsBlank( char c )
{
	return c == ' ';
}

// One pass: move the text after the leading run to the front, remembering where the trailing run began.
int TrimBoth( char *pch, bool ( *pfnIsTrimmed )( char ) )
{
	if ( pch == nullptr )
		return 0;

	const char *pSrc = pch;
	while ( *pSrc && pfnIsTrimmed( *pSrc ) )
		++pSrc;

	char *pDest = pch;
	char *pTrailingRun = nullptr;
	for ( ; *pSrc; ++pSrc, ++pDest )
	{
		if ( pfnIsTrimmed( *pSrc ) )
		{
			// Only the start of a run is marked, and a later kept character clears it. In "a b "
			// the mark is set at 1, cleared by b and set again at 3, so the inner blank stays.
			if ( pTrailingRun == nullptr )
				pTrailingRun = pDest;
		}
		else
		{
			pTrailingRun = nullptr;
		}
		*pDest = *pSrc;
	}
	if ( pTrailingRun )
		pDest = pTrailingRun;
	*pDest = '\0';
	return int( pDest - pch );
}

} // namespace

int Q_StrTrim( char *pch )
{
	return TrimBoth( pch, IsSpaceByte );
}

int Q_TrimSpaces( char *pch )
{
	return TrimBoth( pch, IsBlank );
}

void Q_StripTrailingWhitespace( char *pch )
{
	if ( pch == nullptr )
		return;
	size_t len = strlen( pch );
	while ( len > 0 && IsSpaceByte( pch[ len - 1 ] ) )
		--len;
	pch[ len ] = '\0';
}

void Q_RemoveCharacter( char *pch, char c )
{
	if ( pch == nullptr )
		return;
	char *pDest = pch;
	// pDest can't get ahead of pSrc, so no byte is overwritten before it has been read.
	for ( const char *pSrc = pch; *pSrc; ++pSrc )
	{
		if ( *pSrc != c )
			*pDest++ = *pSrc;
	}
	*pDest = '\0';
}

void Q_ReplaceCharacter( char *pch, char cFrom, char cTo )
{
	if ( pch == nullptr )
		return;
	for ( ; *pch; ++pch )
	{
		if ( *pch == cFrom )
			*pch = cTo;
	}
}
