/*
 * Builds the bytes of a token file in a buffer, two bytes for each UTF-16 unit. ASCII markup,
 * UTF-8 names and wide values take separate paths that all end in PutUnitLE. No state is kept
 * here, so the caller must put the header once, then the token lines, then the footer.
 */
#include "glyphs2/src/localizationfile.h"

#include "raro1/utlbuffer.h"
#include "raro1/utlvector.h"

namespace
{

// Byte order is fixed by the format, not by the machine.
void PutUnitLE( CUtlBuffer &buf, uint32_t unit )
{
	const unsigned char rgb[ 2 ] = { ( unsigned char )( unit & 0xFF ), ( unsigned char )( ( unit >> 8 ) & 0xFF ) };
	buf.Put( rgb, sizeof( rgb ) );
}

void PutAscii( CUtlBuffer &buf, const char *pchText )
{
	// The cast keeps a byte above 0x7F from being sign-extended, which would put 0xFF into the
	// unit's high byte.
	for ( ; *pchText; ++pchText )
		PutUnitLE( buf, ( unsigned char )*pchText );
}

void PutUnits( CUtlBuffer &buf, const CUtlVector< uchar16 > &units )
{
	for ( uchar16 unit : units )
	{
		// The converted text carries its terminator, which must not get into the file.
		if ( !unit )
			break;
		PutUnitLE( buf, unit );
	}
}

void PutUTF8AsUTF16( CUtlBuffer &buf, const char *pchText )
{
	// The first call has no output and only asks for the size in bytes; half of that is the number
	// of units to make room for.
	const int cub = Q_UTF8ToUTF16( pchText, nullptr, 0, k_EUnicodeConvertDefault );
	CUtlVector< uchar16 > units;
	units.SetCount( cub / ( int )sizeof( uchar16 ) );
	if ( units.Count() < 1 )
		return;
	Q_UTF8ToUTF16( pchText, units.Base(), units.Count() * ( int )sizeof( uchar16 ), k_EUnicodeConvertDefault );
	PutUnits( buf, units );
}

void PutUTF32AsUTF16( CUtlBuffer &buf, const wchar_t *pwchText )
{
	const int cub = Q_UTF32ToUTF16( pwchText, nullptr, 0, k_EUnicodeConvertDefault );
	CUtlVector< uchar16 > units;
	units.SetCount( cub / ( int )sizeof( uchar16 ) );
	if ( units.Count() < 1 )
		return;
	Q_UTF32ToUTF16( pwchText, units.Base(), units.Count() * ( int )sizeof( uchar16 ), k_EUnicodeConvertDefault );
	PutUnits( buf, units );
}

void PutLine( CUtlBuffer &buf, const char *pchAscii )
{
	PutAscii( buf, pchAscii );
	PutAscii( buf, "\r\n" );
}

} // namespace

void PutTokenFileHeader( CUtlBuffer &buf )
{
	const unsigned char rgbMark[ 2 ] = { 0xFF, 0xFE };
	buf.Put( rgbMark, sizeof( rgbMark ) );
	PutLine( buf, "\"lang\"" );
	PutLine( buf, "{" );
	PutLine( buf, "\"Language\" \"English\"" );
	PutLine( buf, "\"Tokens\"" );
	PutLine( buf, "{" );
}

void PutTokenFileLine( CUtlBuffer &buf, const char *pchName, const wchar_t *pwchValue )
{
	PutAscii( buf, "\t\"" );
	PutUTF8AsUTF16( buf, pchName );
	PutAscii( buf, "\"\t\t\"" );
	PutUTF32AsUTF16( buf, pwchValue );
	PutLine( buf, "\"" );
}

void PutTokenFileFooter( CUtlBuffer &buf )
{
	// Closes the "Tokens" section first, then the "lang" block.
	PutLine( buf, "}" );
	PutLine( buf, "}" );
}
