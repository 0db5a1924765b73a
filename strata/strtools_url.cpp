// Percent-encoding and decoding of URL text.
#include "strata/strtools.h"

#include <cstring>

#include "raro1/utlstring.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"

namespace
{
// Explicit ranges keep the answer independent of the locale; bytes from 0x80 up fall outside them
// and are escaped.
bool IsURLSafe( unsigned char ch )
{
	return ( ch >= 'a' && ch <= 'z' ) || ( ch >= 'A' && ch <= 'Z' ) || ( ch >= '0' && ch <= '9' ) || ch == '-' || ch == '.' || ch == '_';
}

void URLEncodeInternal( char *pDest, int destLen, const char *pSrc, int srcLen, bool bPlusForSpace )
{
	if ( pDest == nullptr || destLen <= 0 )
	{
		AssertMsg( false, "Target buffer too short\n" );
		return;
	}
	if ( pSrc == nullptr || srcLen < 0 )
		srcLen = 0;
	// Only reports the size; encoding goes on, since safe characters and '+' take one byte. The
	// product is 64-bit because three times a large length overflows an int.
	if ( int64_t( srcLen ) * 3 >= destLen )
		AssertMsg( false, "Target buffer for Q_URLEncode should be 3x source length, plus one for terminating null\n" );

	static const char k_rgchHex[] = "0123456789ABCDEF";
	int iDest = 0;
	int iSrc = 0;
	// Each step needs three free bytes, even for a character that takes one, so an escape cannot
	// run over the end. "abc" into 4 bytes therefore stops after "ab".
	for ( ; iSrc < srcLen && iDest + 2 < destLen; ++iSrc )
	{
		const unsigned char ch = ( unsigned char )pSrc[ iSrc ];
		if ( IsURLSafe( ch ) )
		{
			pDest[ iDest++ ] = char( ch );
		}
		else if ( ch == ' ' && bPlusForSpace )
		{
			pDest[ iDest++ ] = '+';
		}
		else
		{
			pDest[ iDest++ ] = '%';
			pDest[ iDest++ ] = k_rgchHex[ ch >> 4 ];
			pDest[ iDest++ ] = k_rgchHex[ ch & 15 ];
		}
	}

	// Source left over means it did not fit: the result is emptied, not cut.
	if ( iSrc < srcLen )
	{
		pDest[ 0 ] = '\0';
		AssertMsg( false, "Target buffer too short\n" );
		return;
	}
	// An escape can end exactly at the buffer's end: "/" into 3 bytes writes "%2F" and leaves no
	// room for the terminator.
	if ( iDest >= destLen )
	{
		pDest[ 0 ] = '\0';
		AssertMsg( false, "Target buffer too short to terminate\n" );
		return;
	}
	pDest[ iDest ] = '\0';
}

int URLDecodeInternal( char *pDest, int destLen, const char *pSrc, int srcLen, bool bPlusIsSpace )
{
	if ( pSrc == nullptr || srcLen < 0 )
		srcLen = 0;
	if ( destLen < srcLen )
	{
		AssertMsg( false, "Q_URLDecode needs a dest buffer at least as large as the source" );
		return 0;
	}
	if ( pDest == nullptr )
		return 0;

	// Never writes ahead of the reading position, so decoding in place is safe.
	int iDest = 0;
	for ( int iSrc = 0; iSrc < srcLen; )
	{
		const char ch = pSrc[ iSrc ];
		if ( ch == '+' && bPlusIsSpace )
		{
			pDest[ iDest++ ] = ' ';
			++iSrc;
		}
		else if ( ch == '%' )
		{
			// An escape cut off by the end of the source is dropped: "ab%4" decodes to "ab".
			if ( srcLen - iSrc < 3 )
				break;
			const int nHigh = Q_HexCharValue( pSrc[ iSrc + 1 ] );
			const int nLow = Q_HexCharValue( pSrc[ iSrc + 2 ] );
			if ( nHigh >= 0 && nLow >= 0 )
			{
				// "%41" gives ( 4 << 4 ) | 1 = 0x41, 'A'.
				pDest[ iDest++ ] = char( ( nHigh << 4 ) | nLow );
			}
			else
			{
				// A malformed escape is copied as it stands, and its two characters are not
				// examined again: "%%41" stays "%%41".
				const char chFirst = pSrc[ iSrc + 1 ];
				const char chSecond = pSrc[ iSrc + 2 ];
				pDest[ iDest++ ] = '%';
				pDest[ iDest++ ] = chFirst;
				pDest[ iDest++ ] = chSecond;
			}
			iSrc += 3;
		}
		else
		{
			pDest[ iDest++ ] = ch;
			++iSrc;
		}
	}
	// A result that fills the buffer loses its last byte to the terminator; the length says so.
	if ( iDest >= destLen )
	{
		if ( destLen <= 0 )
			return 0;
		// "abc" into 3 bytes becomes "ab" with the result 2.
		iDest = destLen - 1;
	}
	pDest[ iDest ] = '\0';
	return iDest;
}
} // namespace

void Q_URLEncode( char *pDest, int destLen, const char *pSrc, int srcLen )
{
	URLEncodeInternal( pDest, destLen, pSrc, srcLen, true );
}

void Q_URLEncodeRaw( char *pDest, int destLen, const char *pSrc, int srcLen )
{
	// Here a space becomes "%20" and not '+'.
	URLEncodeInternal( pDest, destLen, pSrc, srcLen, false );
}

void Q_URLEncodeToString( CUtlString &out, const char *pSrc, int srcLen )
{
	if ( pSrc == nullptr || srcLen < 0 )
		srcLen = 0;
	// The worst case, every byte escaped, plus the terminator; this also satisfies the size check
	// in URLEncodeInternal.
	const size_t cchDest = size_t( srcLen ) * 3 + 1;
	char *pchDest = static_cast< char * >( g_pMemAllocKestrel()->Alloc( cchDest, "strata/strtools_url", __LINE__ ) );
	URLEncodeInternal( pchDest, int( cchDest ), pSrc, srcLen, true );
	out = pchDest;
	g_pMemAllocKestrel()->Free( pchDest, "strata/strtools_url", __LINE__ );
}

int Q_URLDecode( char *pDest, int destLen, const char *pSrc, int srcLen )
{
	return URLDecodeInternal( pDest, destLen, pSrc, srcLen, true );
}

int Q_URLDecodeRaw( char *pDest, int destLen, const char *pSrc, int srcLen )
{
	// A '+' in the source stays a '+'.
	return URLDecodeInternal( pDest, destLen, pSrc, srcLen, false );
}
