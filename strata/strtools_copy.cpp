// Bounded copying and appending of byte and wide strings.

#include "strata/strtools.h"

#include <cstring>
#include <cwchar>

#include "zuza0/dbg.h"

void Q_strncpy( char *pDest, const char *pSrc, size_t maxLen )
{
	Assert( maxLen == 0 || pDest != NULL );
	Assert( pSrc != NULL );
	if ( maxLen == 0 || pDest == NULL )
		return;
	if ( pSrc == NULL )
	{
		pDest[ 0 ] = '\0';
		return;
	}

	// One pass, no strlen: stop at the terminator or at the last byte of the buffer.
	char *pLast = pDest + maxLen - 1;
	while ( pDest < pLast && *pSrc )
		*pDest++ = *pSrc++;
	*pDest = '\0';
}

void Q_strcat( char *dest, const char *src, int destSize )
{
	Assert( dest != NULL );
	Assert( src != NULL );
	if ( dest == NULL || src == NULL || destSize <= 0 )
		return;

	// Bounded so that a destination not terminated inside its buffer is left alone instead of overrun.
	size_t len = strnlen( dest, size_t( destSize ) );
	if ( len >= size_t( destSize ) )
		return;
	Q_strncpy( dest + len, src, size_t( destSize ) - len );
}

namespace
{
// How many characters of the source an append adds: all (or the first maxCharsToCopy, when that is
// not negative) when they fit with the terminator, else as many as leave room for it. A destination
// already full (no terminator inside its buffer, so it measures as the buffer) gets nothing.
size_t CharsToAppend( size_t lenDest, size_t lenSrc, size_t cchBuffer, int maxCharsToCopy )
{
	if ( maxCharsToCopy >= 0 && size_t( maxCharsToCopy ) < lenSrc )
		lenSrc = size_t( maxCharsToCopy );
	if ( lenDest + lenSrc < cchBuffer )
		return lenSrc;
	return lenDest + 1 < cchBuffer ? cchBuffer - 1 - lenDest : 0;
}
} // namespace

char *Q_strncat( char *pDest, const char *pSrc, size_t destBufferSize, int maxCharsToCopy )
{
	Assert( pDest != NULL );
	Assert( pSrc != NULL );
	if ( pDest == NULL || pSrc == NULL || destBufferSize == 0 )
		return pDest;

	const size_t n = CharsToAppend( strnlen( pDest, destBufferSize ), strlen( pSrc ), destBufferSize, maxCharsToCopy );
	if ( n > 0 )
		strncat( pDest, pSrc, n );
	return pDest;
}

void Q_wcsncpy( wchar_t *pDest, const wchar_t *pSrc, int maxLenInBytes )
{
	Assert( maxLenInBytes >= 0 );
	Assert( maxLenInBytes == 0 || pDest != NULL );
	Assert( pSrc != NULL );
	if ( maxLenInBytes <= 0 || pDest == NULL )
		return;

	size_t count = size_t( maxLenInBytes ) / sizeof( wchar_t );
	if ( count == 0 )
		return;
	wcsncpy( pDest, pSrc ? pSrc : L"", count );
	pDest[ count - 1 ] = L'\0';
}

void Q_wcscat( wchar_t *dest, const wchar_t *src, int maxLenInBytes )
{
	Assert( src != NULL );
	Assert( dest != NULL );
	if ( dest == NULL || src == NULL || maxLenInBytes <= 0 )
		return;

	size_t count = size_t( maxLenInBytes ) / sizeof( wchar_t );
	size_t len = wcsnlen( dest, count );
	Q_wcsncpy( dest + len, src, maxLenInBytes - int( len * sizeof( wchar_t ) ) );
}

wchar_t *Q_wcsncat( wchar_t *pDest, const wchar_t *pSrc, size_t destSizeInChars, int maxCharsToCopy )
{
	if ( pDest == NULL || pSrc == NULL || destSizeInChars == 0 )
		return pDest;

	const size_t n = CharsToAppend( wcsnlen( pDest, destSizeInChars ), wcslen( pSrc ), destSizeInChars, maxCharsToCopy );
	if ( n > 0 )
		wcsncat( pDest, pSrc, n );
	return pDest;
}

namespace
{

// Shared by both append forms: copies until the source ends or the bound is reached, and leaves *pPos at
// the terminator written.
void AppendBounded( char *pDest, const char *pSrc, size_t destCapacity, size_t *pPos, ptrdiff_t maxCount )
{
	size_t end = destCapacity - 1;
	if ( maxCount >= 0 && *pPos + size_t( maxCount ) < end )
		end = *pPos + size_t( maxCount );

	size_t pos = *pPos;
	if ( pos >= end )
	{
		pDest[ end ] = '\0';
		*pPos = end;
		return;
	}

	for ( ;; )
	{
		char ch = *pSrc++;
		pDest[ pos ] = ch;
		if ( ch == '\0' )
		{
			*pPos = pos;
			return;
		}
		if ( ++pos == end )
		{
			pDest[ end ] = '\0';
			*pPos = end;
			return;
		}
	}
}

} // namespace

void Q_AppendToBuffer( char *pDest, const char *pSrc, size_t destCapacity, size_t *pPos, ptrdiff_t maxCount )
{
	if ( pPos == NULL )
		return;
	Assert( destCapacity != 0 );
	if ( destCapacity == 0 || pDest == NULL )
	{
		*pPos = 0;
		return;
	}
	AppendBounded( pDest, pSrc ? pSrc : "", destCapacity, pPos, maxCount );
}

void Q_AppendToBufferMeasured( char *pDest, const char *pSrc, size_t destCapacity, size_t *pPos, ptrdiff_t maxCount )
{
	if ( pPos == NULL )
		return;
	if ( pSrc == NULL )
		pSrc = "";
	if ( destCapacity == 0 || pDest == NULL )
	{
		*pPos += strlen( pSrc );
		return;
	}

	// Whether or not the text was cut, the position ends where the whole text would have ended.
	size_t start = *pPos;
	AppendBounded( pDest, pSrc, destCapacity, pPos, maxCount );
	size_t len = strlen( pSrc );
	if ( maxCount >= 0 && size_t( maxCount ) < len )
		len = size_t( maxCount );
	*pPos = start + len;
}

char *Q_AppendAtPointer( char *pBuffer, char *pDest, const char *pSrc, size_t destBufferSize )
{
	if ( destBufferSize == 0 )
		return pBuffer;
	Assert( pDest >= pBuffer && pDest <= pBuffer + destBufferSize );
	if ( !( pDest >= pBuffer && pDest <= pBuffer + destBufferSize ) )
		return pDest;

	size_t pos = size_t( pDest - pBuffer );
	Q_AppendToBuffer( pBuffer, pSrc, destBufferSize, &pos, -1 );
	return pBuffer + pos;
}

char *Q_strndup( const char *pStr, int maxLen )
{
	if ( pStr == NULL )
		return NULL;
	size_t len = maxLen < 0 ? strlen( pStr ) : strnlen( pStr, size_t( maxLen ) );
	char *pCopy = new char[ len + 1 ];
	memcpy( pCopy, pStr, len );
	pCopy[ len ] = '\0';
	return pCopy;
}

void *Q_memcpy( void *pDest, const void *pSrc, size_t count )
{
	return memcpy( pDest, pSrc, count );
}
