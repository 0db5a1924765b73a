// Single code points, whole-string validation, character counts and advancing by characters.

#include "strata/strtools_unicode.h"

#include "strata/strtools_unicode_codec.h"

using namespace UnicodeCodec;

int Q_DecodeUTF8( const char *pUTF8, uint32_t *pCodePoint, bool *pbError )
{
	return DecodeUTF8( reinterpret_cast< const uint8_t * >( pUTF8 ), pCodePoint, pbError );
}

int Q_DecodeUTF16( const uchar16 *pUTF16, uint32_t *pCodePoint, bool *pbError )
{
	return DecodeUTF16( pUTF16, pCodePoint, pbError );
}

int Q_EncodeUTF8( uint32_t codePoint, char *pUTF8 )
{
	return EncodeUTF8( codePoint, pUTF8 );
}

int Q_EncodeUTF16( uint32_t codePoint, uchar16 *pUTF16 )
{
	return EncodeUTF16( codePoint, pUTF16 );
}

int Q_UTF8CharLength( uint32_t codePoint )
{
	return UTF8Length( codePoint );
}

int Q_UTF16CharLength( uint32_t codePoint )
{
	return UTF16Length( codePoint );
}

bool Q_IsValidCodePoint( uint32_t codePoint )
{
	return IsValidCodePoint( codePoint );
}

bool Q_IsValidUTF8( const char *pUTF8 )
{
	const uint8_t *p = reinterpret_cast< const uint8_t * >( pUTF8 );
	while ( *p )
	{
		uint32_t cp;
		bool bError;
		// For example U+1F600 written as ED A0 BD ED B8 80 decodes without an error but uses six
		// bytes.
		int n = DecodeUTF8( p, &cp, &bError );
		// The converters accept a surrogate pair written as two three-byte sequences; valid UTF-8 does not.
		if ( bError || n == 6 )
			return false;
		p += n;
	}
	return true;
}

bool Q_IsValidUTF16( const uchar16 *pUTF16 )
{
	while ( *pUTF16 )
	{
		uint32_t cp;
		bool bError;
		// The pointer moves before the error is looked at, which does no harm because an error
		// ends the walk at once.
		pUTF16 += DecodeUTF16( pUTF16, &cp, &bError );
		if ( bError )
			return false;
	}
	return true;
}

bool Q_IsValidUTF32( const uchar32 *pUTF32 )
{
	// Each unit is a whole code point here, so there are no sequences to decode.
	for ( ; *pUTF32; ++pUTF32 )
	{
		if ( !IsValidCodePoint( uint32_t( *pUTF32 ) ) )
			return false;
	}
	return true;
}

namespace
{

// Stops at the terminator, so a count past the end returns a pointer to it, and a zero or negative
// count returns p itself. Decode errors are ignored: a malformed sequence counts as one character
// of whatever length Decode reports.
template < typename Form >
const typename Form::Unit *Advance( const typename Form::Unit *p, int nChars )
{
	for ( ; nChars > 0 && *p; --nChars )
	{
		uint32_t cp;
		bool bError;
		p += Form::Decode( p, &cp, &bError );
	}
	return p;
}

// Steps with the same Decode as Advance, so advancing by this count lands exactly on the
// terminator. Malformed input is counted and not refused; a surrogate pair in six UTF-8 bytes is
// one character here, though Q_IsValidUTF8 rejects it.
template < typename Form >
int CharCount( const typename Form::Unit *p )
{
	int count = 0;
	while ( *p )
	{
		uint32_t cp;
		bool bError;
		p += Form::Decode( p, &cp, &bError );
		++count;
	}
	return count;
}

} // namespace

int Q_UTF8CharCount( const char *pUTF8 )
{
	return CharCount< UTF8Form >( pUTF8 );
}

int Q_UTF16CharCount( const uchar16 *pUTF16 )
{
	return CharCount< UTF16Form >( pUTF16 );
}

int Q_UTF32Len( const uchar32 *pUTF32 )
{
	// Counts units up to the terminator, so values that are not valid code points count as well.
	int count = 0;
	while ( pUTF32[ count ] )
		++count;
	return count;
}

const char *Q_UTF8Advance( const char *pUTF8, int nChars )
{
	return Advance< UTF8Form >( pUTF8, nChars );
}

const uchar16 *Q_UTF16Advance( const uchar16 *pUTF16, int nChars )
{
	return Advance< UTF16Form >( pUTF16, nChars );
}

const uchar32 *Q_UTF32Advance( const uchar32 *pUTF32, int nChars )
{
	return Advance< UTF32Form >( pUTF32, nChars );
}
