// Character classes of code points, and the host-name and URL character tests on UTF-8 text.

#include "strata/strtools.h"

#include <cwctype>

#include "strata/strtools_unicode.h"

namespace
{

struct CodePointRange_t
{
	uint32_t first;
	uint32_t last;
};

// Characters that render as nothing (or as a blank) and so can disguise names; all lie in the BMP.
constexpr CodePointRange_t k_rgInvisibleRanges[] = {
	{ 0x007F, 0x00A0 }, { 0x00AD, 0x00AD }, { 0x034F, 0x034F }, { 0x061C, 0x061C },
	{ 0x115F, 0x1160 }, { 0x17B4, 0x17B5 }, { 0x180B, 0x180E }, { 0x2000, 0x200F },
	{ 0x2028, 0x202F }, { 0x205F, 0x2064 }, { 0x2066, 0x206F }, { 0x2800, 0x2800 },
	{ 0x3000, 0x3000 }, { 0x3164, 0x3164 }, { 0xFE00, 0xFE0F }, { 0xFEFF, 0xFEFF },
	{ 0xFFA0, 0xFFA0 }, { 0xFFFC, 0xFFFC },
};

inline bool IsASCIIAlnum( unsigned c )
{
	return ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' ) || ( c >= '0' && c <= '9' );
}

// The common frame of the host-name and URL tests: one-byte characters are judged by pfnByte, longer
// ones are decoded and judged by pfnCodePoint.
bool ClassifyUTF8Char( const char *p, int *pLen, bool ( *pfnByte )( unsigned ), bool ( *pfnCodePoint )( uint32_t ) )
{
	if ( pLen )
		*pLen = 0;
	if ( p == nullptr )
		return false;

	unsigned b0 = static_cast< unsigned char >( *p );
	if ( ( b0 & 0xC0 ) != 0xC0 )
	{
		if ( pLen )
			*pLen = 1;
		return pfnByte( b0 );
	}

	uint32_t codePoint = 0;
	bool bError = false;
	int len = Q_DecodeUTF8( p, &codePoint, &bError );
	if ( bError || len == 0 )
		return false;
	if ( pLen )
		*pLen = len;
	return pfnCodePoint( codePoint );
}

bool IsHostNameByte( unsigned c )
{
	return IsASCIIAlnum( c ) || c == '-' || c == '.';
}

bool IsHostNameCodePoint( uint32_t c )
{
	if ( c > 0xFFFF )
		return true;
	if ( Q_IsInvisibleChar( c ) )
		return false;
	return c != 0x0332 && c != 0xFF3F && !Q_IsBidiFormatChar( c );
}

bool IsURLByte( unsigned c )
{
	return c >= 0x21 && c != 0x7F && c != '<' && c != '>' && c != '"';
}

bool IsURLCodePoint( uint32_t c )
{
	return c > 0xFFFF || ( !Q_IsInvisibleChar( c ) && !Q_IsBidiFormatChar( c ) );
}

} // namespace

bool Q_IsInvisibleChar( uint32_t c )
{
	if ( c < 0x007F || c > 0xFFFC )
		return false;
	for ( const CodePointRange_t &range : k_rgInvisibleRanges )
	{
		if ( c < range.first )
			return false;
		if ( c <= range.last )
			return true;
	}
	return false;
}

bool Q_IsUnderscoreLike( uint32_t c )
{
	return c == 0x005F || c == 0x0332 || c == 0xFF3F;
}

bool Q_IsBidiFormatChar( uint32_t c )
{
	return ( c >= 0x202A && c <= 0x202E ) || ( c >= 0x206A && c <= 0x206F );
}

bool Q_iswspace( uint32_t c )
{
	return iswspace( wint_t( c ) ) != 0;
}

bool Q_IsSpace( uint32_t c )
{
	if ( c <= 0xFF )
		return c == 0x20 || ( c >= 0x09 && c <= 0x0C );
	return Q_iswspace( c );
}

bool Q_IsValidHostNameChar( const char *p, int *pLen )
{
	return ClassifyUTF8Char( p, pLen, IsHostNameByte, IsHostNameCodePoint );
}

bool Q_IsValidURLChar( const char *p, int *pLen )
{
	return ClassifyUTF8Char( p, pLen, IsURLByte, IsURLCodePoint );
}
