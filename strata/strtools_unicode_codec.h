// Inline single-character decoders and encoders shared by the Unicode routines of this folder, so that the
// conversion loop and the validators decode with exactly the same steps and lengths. Internal to strata.
#pragma once

#include <cstdint>

#include "strata/strtools_unicode.h"

namespace UnicodeCodec
{

constexpr uint32_t k_cpReplacement = '?';

inline bool IsValidCodePoint( uint32_t c )
{
	return c <= 0x10FFFF && ( c < 0xD800 || c > 0xDFFF ) && ( c & 0xFFFE ) != 0xFFFE && ( c < 0xFDD0 || c > 0xFDEF );
}

inline bool IsContinuation( uint8_t b )
{
	return ( b & 0xC0 ) == 0x80;
}

// Returns the bytes consumed. An invalid sequence ends before the first byte that broke it, so a
// terminator is never consumed as part of a longer sequence and decoding never reads past it.
inline int DecodeUTF8( const uint8_t *p, uint32_t *pcp, bool *pbError )
{
	uint32_t b0 = p[ 0 ];
	if ( b0 < 0x80 )
	{
		*pcp = b0;
		*pbError = false;
		return 1;
	}

	int len = 1;
	uint32_t v = 0;
	bool bValid = false;
	if ( b0 >= 0xC0 && b0 <= 0xF7 && IsContinuation( p[ 1 ] ) )
	{
		v = ( b0 << 6 ) + p[ 1 ] - 0x3080;
		if ( !( v & 0x800 ) )
		{
			len = 2;
			bValid = v >= 0x80;
		}
		else if ( !IsContinuation( p[ 2 ] ) )
		{
			len = 2;
		}
		else
		{
			v = ( v << 6 ) + p[ 2 ] - 0x20080;
			if ( !( v & 0x10000 ) )
			{
				// A surrogate pair written as two three-byte sequences is accepted and decoded.
				if ( v >= 0xD800 && v <= 0xDBFF && p[ 3 ] == 0xED && p[ 4 ] >= 0xB0 && p[ 4 ] <= 0xBF && IsContinuation( p[ 5 ] ) )
				{
					v = 0x10000 + ( ( v - 0xD800 ) << 10 ) + ( uint32_t( p[ 4 ] - 0xB0 ) << 6 ) + ( p[ 5 ] & 0x3F );
					len = 6;
					bValid = ( v & 0xFFFE ) != 0xFFFE;
				}
				else
				{
					len = 3;
					bValid = v >= 0x800 && IsValidCodePoint( v );
				}
			}
			else if ( !IsContinuation( p[ 3 ] ) )
			{
				len = 3;
			}
			else
			{
				v = ( v << 6 ) + p[ 3 ] - 0x400080;
				len = 4;
				bValid = v >= 0x10000 && IsValidCodePoint( v );
			}
		}
	}

	*pbError = !bValid;
	*pcp = bValid ? v : k_cpReplacement;
	return len;
}

inline int DecodeUTF16( const uchar16 *p, uint32_t *pcp, bool *pbError )
{
	uint32_t u = p[ 0 ];
	if ( u < 0xD800 || u > 0xDFFF )
	{
		bool bValid = IsValidCodePoint( u );
		*pbError = !bValid;
		*pcp = bValid ? u : k_cpReplacement;
		return 1;
	}
	uint32_t u2 = p[ 1 ];
	if ( u <= 0xDBFF && u2 >= 0xDC00 && u2 <= 0xDFFF )
	{
		uint32_t c = ( u - 0xD800 ) * 0x400 + u2 + 0x2400;
		bool bValid = ( c & 0xFFFE ) != 0xFFFE;
		*pbError = !bValid;
		*pcp = bValid ? c : k_cpReplacement;
		return 2;
	}
	*pbError = true;
	*pcp = k_cpReplacement;
	return 1;
}

inline int DecodeUTF32( const uchar32 *p, uint32_t *pcp, bool *pbError )
{
	uint32_t c = uint32_t( p[ 0 ] );
	bool bValid = IsValidCodePoint( c );
	*pbError = !bValid;
	*pcp = bValid ? c : k_cpReplacement;
	return 1;
}

inline int UTF8Length( uint32_t c )
{
	return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

inline int UTF16Length( uint32_t c )
{
	return c < 0x10000 ? 1 : 2;
}

inline int EncodeUTF8( uint32_t c, char *pOut )
{
	if ( c < 0x80 )
	{
		pOut[ 0 ] = char( c );
		return 1;
	}
	if ( c < 0x800 )
	{
		pOut[ 0 ] = char( 0xC0 | ( c >> 6 ) );
		pOut[ 1 ] = char( 0x80 | ( c & 0x3F ) );
		return 2;
	}
	if ( c < 0x10000 )
	{
		pOut[ 0 ] = char( 0xE0 | ( c >> 12 ) );
		pOut[ 1 ] = char( 0x80 | ( ( c >> 6 ) & 0x3F ) );
		pOut[ 2 ] = char( 0x80 | ( c & 0x3F ) );
		return 3;
	}
	pOut[ 0 ] = char( 0xF0 | ( ( c >> 18 ) & 0x07 ) );
	pOut[ 1 ] = char( 0x80 | ( ( c >> 12 ) & 0x3F ) );
	pOut[ 2 ] = char( 0x80 | ( ( c >> 6 ) & 0x3F ) );
	pOut[ 3 ] = char( 0x80 | ( c & 0x3F ) );
	return 4;
}

inline int EncodeUTF16( uint32_t c, uchar16 *pOut )
{
	if ( c < 0x10000 )
	{
		pOut[ 0 ] = uchar16( c );
		return 1;
	}
	uint32_t v = c - 0x10000;
	pOut[ 0 ] = uchar16( 0xD800 | ( ( v >> 10 ) & 0x3FF ) );
	pOut[ 1 ] = uchar16( 0xDC00 | ( v & 0x3FF ) );
	return 2;
}

// The three encoding forms as the conversion loop sees them: one code unit type, a decoder and an encoder.
struct UTF8Form
{
	typedef char Unit;
	static int Decode( const Unit *p, uint32_t *pcp, bool *pbError )
	{
		return DecodeUTF8( reinterpret_cast< const uint8_t * >( p ), pcp, pbError );
	}
	static int Length( uint32_t c ) { return UTF8Length( c ); }
	static int Encode( uint32_t c, Unit *pOut ) { return EncodeUTF8( c, pOut ); }
};

struct UTF16Form
{
	typedef uchar16 Unit;
	static int Decode( const Unit *p, uint32_t *pcp, bool *pbError ) { return DecodeUTF16( p, pcp, pbError ); }
	static int Length( uint32_t c ) { return UTF16Length( c ); }
	static int Encode( uint32_t c, Unit *pOut ) { return EncodeUTF16( c, pOut ); }
};

struct UTF32Form
{
	typedef uchar32 Unit;
	static int Decode( const Unit *p, uint32_t *pcp, bool *pbError ) { return DecodeUTF32( p, pcp, pbError ); }
	static int Length( uint32_t ) { return 1; }
	static int Encode( uint32_t c, Unit *pOut )
	{
		pOut[ 0 ] = uchar32( c );
		return 1;
	}
};

} // namespace UnicodeCodec
