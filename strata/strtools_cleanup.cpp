// Unicode clean-up of strings in place: trimming white space and invisible characters, stripping control
// and invisible characters. UTF-8 strings are worked on as UTF-32 in a scratch buffer and written back
// only when something was removed, so the result always fits where the text was.

#include "strata/strtools.h"

#include <climits>
#include <cstring>
#include <cwchar>

#include "raro1/utlmemory.h"
#include "strata/strtools_unicode.h"

namespace
{

// Long strings take their scratch from the heap so that a thread's stack is never at risk.
constexpr size_t k_cubMaxStackScratch = 4096;

// This uses Q_iswspace, not Q_IsSpace, so '\r' is trimmed too and the result follows the current
// locale.
bool IsWhitespace( uint32_t c )
{
	return Q_iswspace( c );
}

bool IsInvisibleOrWhitespace( uint32_t c )
{
	return Q_iswspace( c ) || Q_IsInvisibleChar( c );
}

bool IsControlChar( uint32_t c )
{
	// Tab and newline count as control characters here, while 0x7F does not.
	return c <= 0x001F || c == 0x0085 || ( c >= 0x2028 && c <= 0x202E ) || ( c >= 0x206A && c <= 0x206F );
}

// Decodes the string into the scratch (invalid sequences become '?') and returns the code point count.
int DecodeToScratch( const char *pch, wchar_t *pScratch, int cubScratch )
{
	// The result is in bytes and includes the terminator: three code points with a four-byte
	// wchar_t give 16 / 4 - 1 = 3.
	int cub = Q_UTF8ToUTF32( pch, pScratch, cubScratch, k_EUnicodeConvertDefault );
	return cub >= int( sizeof( wchar_t ) ) ? cub / int( sizeof( wchar_t ) ) - 1 : 0;
}

void EncodeFromScratch( const wchar_t *pScratch, char *pch, int cubString )
{
	Q_UTF32ToUTF8( pScratch, pch, cubString, k_EUnicodeConvertDefault );
}

template < bool ( *IsTrimmed )( uint32_t ) >
bool TrimStep( char *pch, wchar_t *pScratch, int cubString, int cubScratch )
{
	int end = DecodeToScratch( pch, pScratch, cubScratch );
	int count = end;
	// The end is trimmed first, so when everything is trimmed end reaches 0, the loop from the
	// start does nothing and an empty string is written.
	while ( end > 0 && IsTrimmed( uint32_t( pScratch[ end - 1 ] ) ) )
		--end;
	int start = 0;
	while ( start < end && IsTrimmed( uint32_t( pScratch[ start ] ) ) )
		++start;
	// Returning before the write leaves the text's bytes untouched, even invalid sequences, which
	// a write would turn into '?'.
	if ( start == 0 && end == count )
		return false;

	pScratch[ end ] = L'\0';
	EncodeFromScratch( pScratch + start, pch, cubString );
	return true;
}

template < bool ( *IsStripped )( uint32_t ) >
bool StripStep( char *pch, wchar_t *pScratch, int cubString, int cubScratch )
{
	int count = DecodeToScratch( pch, pScratch, cubScratch );
	int kept = 0;
	for ( int i = 0; i < count; ++i )
	{
		// kept never passes i, so compacting within the same buffer overwrites only elements
		// already read.
		if ( !IsStripped( uint32_t( pScratch[ i ] ) ) )
			pScratch[ kept++ ] = pScratch[ i ];
	}
	if ( kept == count )
		return false;

	pScratch[ kept ] = L'\0';
	EncodeFromScratch( pScratch, pch, cubString );
	return true;
}

template < bool ( *IsTrimmed )( uint32_t ) >
bool TrimWide( wchar_t *pwch )
{
	if ( pwch == nullptr )
		return false;
	size_t len = wcslen( pwch );
	size_t end = len;
	while ( end > 0 && IsTrimmed( uint32_t( pwch[ end - 1 ] ) ) )
		--end;
	pwch[ end ] = L'\0';
	size_t start = 0;
	while ( start < end && IsTrimmed( uint32_t( pwch[ start ] ) ) )
		++start;
	// The extra element carries the terminator: for L"  ab " start is 2 and end is 4, so three
	// elements move. The ranges may overlap, hence memmove.
	if ( start > 0 )
		memmove( pwch, pwch + start, ( end - start + 1 ) * sizeof( wchar_t ) );
	return start > 0 || end < len;
}

} // namespace

bool Q_RunUTF32Filter( char *pch, UTF32FilterStep_t pfnStep )
{
	if ( pch == nullptr || pfnStep == nullptr )
		return false;

	size_t len = strlen( pch );
	// This bound keeps ( len + 1 ) * sizeof( wchar_t ) within int. Longer strings are left
	// unchanged and give false, just as if nothing needed removing.
	if ( len >= size_t( INT_MAX ) / sizeof( wchar_t ) )
		return false;
	// The terminator is not counted. Steps write only after removing a character, which frees room
	// for it: " ab" has length 3, and "ab" with its terminator takes 3 bytes.
	int cubString = int( len );
	// Each code point takes at least one byte of UTF-8, so one element per byte plus a terminator
	// is enough.
	int cubScratch = int( ( len + 1 ) * sizeof( wchar_t ) );

	if ( size_t( cubScratch ) <= k_cubMaxStackScratch )
	{
		wchar_t rgScratch[ k_cubMaxStackScratch / sizeof( wchar_t ) ];
		return pfnStep( pch, rgScratch, cubString, cubScratch );
	}

	CUtlMemory< wchar_t > heapScratch( 0, int( len + 1 ) );
	return pfnStep( pch, heapScratch.Base(), cubString, cubScratch );
}

bool Q_TrimWhitespace( char *pch )
{
	return Q_RunUTF32Filter( pch, TrimStep< IsWhitespace > );
}

bool Q_TrimInvisibleAndWhitespace( char *pch )
{
	return Q_RunUTF32Filter( pch, TrimStep< IsInvisibleOrWhitespace > );
}

bool Q_StripControlCharacters( char *pch )
{
	return Q_RunUTF32Filter( pch, StripStep< IsControlChar > );
}

// A plain space is kept, but U+00A0 and U+3000 are in the invisible table, so words they separate
// end up joined.
bool Q_StripInvisibleCharacters( char *pch )
{
	return Q_RunUTF32Filter( pch, StripStep< Q_IsInvisibleChar > );
}

bool Q_TrimWhitespaceW( wchar_t *pwch )
{
	return TrimWide< IsWhitespace >( pwch );
}

bool Q_TrimInvisibleAndWhitespaceW( wchar_t *pwch )
{
	return TrimWide< IsInvisibleOrWhitespace >( pwch );
}

bool Q_StripControlCharactersW( wchar_t *pwch )
{
	if ( pwch == nullptr )
		return false;
	wchar_t *pDest = pwch;
	for ( const wchar_t *pSrc = pwch; *pSrc; ++pSrc )
	{
		if ( !IsControlChar( uint32_t( *pSrc ) ) )
			*pDest++ = *pSrc;
	}
	// This must be read before the terminator is stored. If nothing was dropped, pDest has reached
	// the old terminator; otherwise it rests on a leftover non-zero character.
	bool bChanged = *pDest != L'\0';
	*pDest = L'\0';
	return bChanged;
}
