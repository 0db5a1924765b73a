// Bytes to and from hex text: lower-case digits for byte dumps, upper-case for single digits.

#include "strata/strtools_number.h"

#include <cstring>
#include <cwchar>

#include "zuza0/dbg.h"

namespace
{

// 64-bit operands so that a huge input count cannot overflow the check itself.
void AssertOutSizeFits( int64_t outsize, int64_t inputbytes )
{
	Assert( outsize >= ( inputbytes * 2 ) + 1 );
}

template < typename Char >
int HexValueOfUnit( Char c )
{
	// Wide units above 0x7F must not alias an ASCII digit when narrowed.
	if ( uint32_t( c ) > 0x7F )
		return -1;
	return Q_HexCharValue( char( c ) );
}

template < typename Char >
void HexToBinary( const Char *pIn, size_t cchIn, uint8_t *pOut, int maxoutputbytes )
{
	if ( pOut == nullptr || maxoutputbytes <= 0 )
		return;
	memset( pOut, 0, size_t( maxoutputbytes ) );
	if ( pIn == nullptr )
		return;

	cchIn &= ~size_t( 1 );
	for ( size_t i = 0; i < cchIn && int( i / 2 ) < maxoutputbytes; i += 2 )
	{
		const int hi = HexValueOfUnit( pIn[ i ] );
		const int lo = HexValueOfUnit( pIn[ i + 1 ] );
		pOut[ i / 2 ] = uint8_t( ( hi < 0 ? 0 : hi ) << 4 | ( lo < 0 ? 0 : lo ) );
	}
}

template < typename Char >
bool IsHexString( const Char *pStr, int len )
{
	if ( pStr == nullptr || len < 2 || ( len & 1 ) )
		return false;
	// The terminator is no hex digit, so a shorter string stops the walk before it runs off the end.
	for ( int i = 0; i < len; ++i )
	{
		if ( HexValueOfUnit( pStr[ i ] ) < 0 )
			return false;
	}
	return true;
}

} // namespace

void Q_binarytohex( const uint8_t *pIn, int inputbytes, char *pOut, int outsize )
{
	AssertOutSizeFits( outsize, inputbytes );
	if ( outsize < 1 )
	{
		Assert( outsize >= 1 );
		return;
	}
	if ( pOut == nullptr )
		return;

	static const char s_rgchHexDigits[] = "0123456789abcdef";
	int nBytes = ( outsize - 1 ) / 2;
	if ( inputbytes < nBytes )
		nBytes = inputbytes;
	if ( pIn == nullptr || nBytes < 0 )
		nBytes = 0;
	for ( int i = 0; i < nBytes; ++i )
	{
		pOut[ 2 * i ] = s_rgchHexDigits[ pIn[ i ] >> 4 ];
		pOut[ 2 * i + 1 ] = s_rgchHexDigits[ pIn[ i ] & 15 ];
	}
	pOut[ 2 * nBytes ] = '\0';
}

void Q_hextobinary( const char *pIn, int numchars, uint8_t *pOut, int maxoutputbytes )
{
	const size_t cchIn = ( pIn && numchars > 0 ) ? strnlen( pIn, size_t( numchars ) ) : 0;
	HexToBinary( pIn, cchIn, pOut, maxoutputbytes );
}

void Q_hextobinaryW( const wchar_t *pIn, int numchars, uint8_t *pOut, int maxoutputbytes )
{
	const size_t cchIn = ( pIn && numchars > 0 ) ? wcsnlen( pIn, size_t( numchars ) ) : 0;
	HexToBinary( pIn, cchIn, pOut, maxoutputbytes );
}

bool Q_IsHexString( const char *pStr, int len )
{
	return IsHexString( pStr, len );
}

bool Q_IsHexStringW( const wchar_t *pStr, int len )
{
	return IsHexString( pStr, len );
}

char Q_HexDigitChar( int nValue )
{
	Assert( nValue >= 0 && nValue <= 15 );
	return "0123456789ABCDEF"[ nValue & 15 ];
}

int Q_HexCharValue( char c )
{
	if ( c >= '0' && c <= '9' )
		return c - '0';
	if ( c >= 'a' && c <= 'f' )
		return c - 'a' + 10;
	if ( c >= 'A' && c <= 'F' )
		return c - 'A' + 10;
	return -1;
}
