// printf-style formatting into bounded buffers: one call of the C library's formatter, the result cut to
// the buffer and always terminated.

#include "strata/strtools.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "zuza0/dbg.h"

namespace
{

// The C library takes an int-sized bound; larger buffers are formatted as if they held INT_MAX bytes.
size_t ClampFormatSize( size_t bufferLen )
{
	return bufferLen < size_t( INT_MAX ) ? bufferLen : size_t( INT_MAX );
}

// Needs a non-null pDest and a bufferLen of at least 1, which the callers check: with 0, size - 1
// would wrap around. The result is the number of characters kept, without the terminator, not the
// full length that vsnprintf reports.
int FormatBounded( char *pDest, size_t bufferLen, const char *pFormat, va_list args, bool *pbTruncated )
{
	size_t size = ClampFormatSize( bufferLen );
	int r = vsnprintf( pDest, size, pFormat, args );
	// A length equal to the size is already a cut, since the terminator needs a byte: "abcd" into
	// 4 bytes gives r = 4, which becomes 3 and leaves "abc".
	bool bTruncated = r < 0 || size_t( r ) >= size;
	if ( bTruncated )
		r = int( size - 1 );
	pDest[ r ] = '\0';
	if ( pbTruncated )
		*pbTruncated = bTruncated;
	return r;
}

} // namespace

int Q_vsnprintf( char *pDest, size_t bufferLen, const char *pFormat, va_list args )
{
	// A size above INT_MAX raises the assertion but is still formatted, with the clamped bound.
	Assert( bufferLen > 0 && bufferLen <= INT_MAX );
	Assert( pDest != NULL );
	Assert( pFormat != NULL );
	if ( bufferLen == 0 || pDest == NULL )
		return 0;
	if ( pFormat == NULL )
	{
		pDest[ 0 ] = '\0';
		return 0;
	}
	return FormatBounded( pDest, bufferLen, pFormat, args, nullptr );
}

int Q_snprintf( char *pDest, size_t bufferLen, const char *pFormat, ... )
{
	va_list args;
	va_start( args, pFormat );
	int r = Q_vsnprintf( pDest, bufferLen, pFormat, args );
	va_end( args );
	return r;
}

int Q_vsnprintfRet( char *pDest, size_t bufferLen, const char *pFormat, va_list args, bool *pbTruncated )
{
	Assert( bufferLen > 0 && bufferLen <= INT_MAX );
	Assert( bufferLen == 0 || pDest != NULL );
	Assert( pFormat != NULL );
	if ( pbTruncated )
		*pbTruncated = false;
	if ( bufferLen == 0 || pDest == NULL )
	{
		// Without room for even a terminator the output counts as cut. A null format, by contrast,
		// yields an empty string and leaves the flag false.
		if ( pbTruncated )
			*pbTruncated = true;
		return 0;
	}
	if ( pFormat == NULL )
	{
		pDest[ 0 ] = '\0';
		return 0;
	}
	return FormatBounded( pDest, bufferLen, pFormat, args, pbTruncated );
}

// Both maxLen and the result count wide characters, not bytes.
int Q_vsnwprintf( wchar_t *pDest, size_t maxLen, const wchar_t *pFormat, va_list args )
{
	Assert( maxLen > 0 && maxLen <= INT_MAX );
	if ( maxLen == 0 || pDest == NULL )
		return 0;
	if ( pFormat == NULL )
	{
		pDest[ 0 ] = L'\0';
		return 0;
	}

	size_t size = ClampFormatSize( maxLen );
	// vswprintf answers -1 when the output does not fit; either way the text is cut to size - 1.
	int r = vswprintf( pDest, size, pFormat, args );
	if ( r < 0 || size_t( r ) >= size )
		r = int( size - 1 );
	pDest[ r ] = L'\0';
	return r;
}

int Q_vsnprintfcat( char *pDest, int maxLen, const char *pFormat, va_list args )
{
	Assert( maxLen > 0 );
	Assert( pDest != NULL );
	if ( maxLen <= 0 || pDest == NULL )
		return -1;

	// The search is bounded by maxLen, so text without a terminator is not read past its buffer;
	// it is left unchanged and -1 is returned.
	const char *pEnd = static_cast< const char * >( memchr( pDest, '\0', size_t( maxLen ) ) );
	if ( pEnd == NULL )
	{
		Assert( false );
		return -1;
	}
	int used = int( pEnd - pDest );
	// The result counts only the appended characters: "ab" in 8 bytes leaves 6, and adding "123"
	// returns 3, not 5.
	return Q_vsnprintf( pDest + used, size_t( maxLen - used ), pFormat, args );
}

int Q_snprintfcat( char *pDest, int maxLen, const char *pFormat, ... )
{
	va_list args;
	va_start( args, pFormat );
	int r = Q_vsnprintfcat( pDest, maxLen, pFormat, args );
	va_end( args );
	return r;
}

char *Q_snprintfAtCursor( const char *pBufferStart, char *pDest, int maxLen, const char *pFormat, ... )
{
	Assert( maxLen > 0 );
	Assert( pDest != NULL );
	if ( maxLen <= 0 || pDest == NULL || pDest < pBufferStart )
		return pDest;

	// maxLen is the size of the whole buffer from pBufferStart, not the space at the cursor: 10
	// bytes with the cursor at 3 leave 7, terminator included.
	ptrdiff_t room = ptrdiff_t( maxLen ) - ( pDest - pBufferStart );
	if ( room <= 0 )
		return pDest;

	va_list args;
	va_start( args, pFormat );
	int r = Q_vsnprintf( pDest, size_t( room ), pFormat, args );
	va_end( args );
	// The new cursor points at the terminator, so the next call overwrites it and the pieces join
	// up.
	return pDest + r;
}
