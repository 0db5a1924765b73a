// HTML text: escaping, entity decoding and the removal of bracketed tags.

#include "strata/strtools.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "raro1/utlbuffer.h"
#include "strata/strtools_html_entities.h"
#include "strata/strtools_unicode.h"
#include "zuza0/dbg.h"

namespace
{

// The length comes from sizeof less the terminator, so text has to be a string literal; a pointer
// would give the size of the pointer.
#define E( text, cp ) { text, int( sizeof( text ) - 1 ), cp }
// "&nbsp;" gives a plain blank: the decoded text is meant to be read, not to keep words together.
const HTMLEntity_t k_rgEntities[] = {
	E( "&quot;", 0x0022 ), E( "&apos;", 0x0027 ), E( "&amp;", 0x0026 ), E( "&lt;", 0x003C ),
	E( "&gt;", 0x003E ), E( "&nbsp;", 0x0020 ), E( "&trade;", 0x2122 ), E( "&copy;", 0x00A9 ),
	E( "&reg;", 0x00AE ), E( "&ndash;", 0x2013 ), E( "&mdash;", 0x2014 ), E( "&euro;", 0x20AC ),
	E( "&iexcl;", 0x00A1 ), E( "&cent;", 0x00A2 ), E( "&pound;", 0x00A3 ), E( "&curren;", 0x00A4 ),
	E( "&yen;", 0x00A5 ), E( "&brvbar;", 0x00A6 ), E( "&sect;", 0x00A7 ), E( "&uml;", 0x00A8 ),
	E( "&ordf;", 0x00AA ), E( "&laquo;", 0x00AB ), E( "&not;", 0x00AC ), E( "&shy;", 0x00AD ),
	E( "&macr;", 0x00AF ), E( "&deg;", 0x00B0 ), E( "&plusmn;", 0x00B1 ), E( "&sup2;", 0x00B2 ),
	E( "&sup3;", 0x00B3 ), E( "&acute;", 0x00B4 ), E( "&micro;", 0x00B5 ), E( "&para;", 0x00B6 ),
	E( "&middot;", 0x00B7 ), E( "&cedil;", 0x00B8 ), E( "&sup1;", 0x00B9 ), E( "&ordm;", 0x00BA ),
	E( "&raquo;", 0x00BB ), E( "&frac14;", 0x00BC ), E( "&frac12;", 0x00BD ), E( "&frac34;", 0x00BE ),
	E( "&iquest;", 0x00BF ), E( "&times;", 0x00D7 ), E( "&divide;", 0x00F7 ), E( "&Agrave;", 0x00C0 ),
	E( "&Aacute;", 0x00C1 ), E( "&Acirc;", 0x00C2 ), E( "&Atilde;", 0x00C3 ), E( "&Auml;", 0x00C4 ),
	E( "&Aring;", 0x00C5 ), E( "&AElig;", 0x00C6 ), E( "&Ccedil;", 0x00C7 ), E( "&Egrave;", 0x00C8 ),
	E( "&Eacute;", 0x00C9 ), E( "&Ecirc;", 0x00CA ), E( "&Euml;", 0x00CB ), E( "&Igrave;", 0x00CC ),
	E( "&Iacute;", 0x00CD ), E( "&Icirc;", 0x00CE ), E( "&Iuml;", 0x00CF ), E( "&ETH;", 0x00D0 ),
	E( "&Ntilde;", 0x00D1 ), E( "&Ograve;", 0x00D2 ), E( "&Oacute;", 0x00D3 ), E( "&Ocirc;", 0x00D4 ),
	E( "&Otilde;", 0x00D5 ), E( "&Ouml;", 0x00D6 ), E( "&Oslash;", 0x00D8 ), E( "&Ugrave;", 0x00D9 ),
	E( "&Uacute;", 0x00DA ), E( "&Ucirc;", 0x00DB ), E( "&Uuml;", 0x00DC ), E( "&Yacute;", 0x00DD ),
	E( "&THORN;", 0x00DE ), E( "&szlig;", 0x00DF ), E( "&agrave;", 0x00E0 ), E( "&aacute;", 0x00E1 ),
	E( "&acirc;", 0x00E2 ), E( "&atilde;", 0x00E3 ), E( "&auml;", 0x00E4 ), E( "&aring;", 0x00E5 ),
	E( "&aelig;", 0x00E6 ), E( "&ccedil;", 0x00E7 ), E( "&egrave;", 0x00E8 ), E( "&eacute;", 0x00E9 ),
	E( "&ecirc;", 0x00EA ), E( "&euml;", 0x00EB ), E( "&igrave;", 0x00EC ), E( "&iacute;", 0x00ED ),
	E( "&icirc;", 0x00EE ), E( "&iuml;", 0x00EF ), E( "&eth;", 0x00F0 ), E( "&ntilde;", 0x00F1 ),
	E( "&ograve;", 0x00F2 ), E( "&oacute;", 0x00F3 ), E( "&ocirc;", 0x00F4 ), E( "&otilde;", 0x00F5 ),
	E( "&ouml;", 0x00F6 ), E( "&oslash;", 0x00F8 ), E( "&ugrave;", 0x00F9 ), E( "&uacute;", 0x00FA ),
	E( "&ucirc;", 0x00FB ), E( "&uuml;", 0x00FC ), E( "&yacute;", 0x00FD ), E( "&thorn;", 0x00FE ),
	E( "&yuml;", 0x00FF ), E( "&lsquo;", 0x2018 ), E( "&rsquo;", 0x2019 ), E( "&hellip;", 0x2026 ),
};
#undef E
// Adding or removing an entry breaks the build until this count is changed as well.
static_assert( std::size( k_rgEntities ) == 108 );

// The entity of a character, or null when it stays as it is.
const char *EscapeOf( char c, bool bEscapeWhitespace )
{
	switch ( c )
	{
	case '"':
		return "&quot;";
	case '\'':
		// NumericEntity reads this back as decimal 39; its explicit base 10 keeps the leading zero
		// from meaning octal.
		return "&#039;";
	case '<':
		return "&lt;";
	case '>':
		return "&gt;";
	case '&':
		return "&amp;";
	case ' ':
		return bEscapeWhitespace ? "&nbsp;" : nullptr;
	case '\n':
		// A line break becomes a tag, not an entity, so Q_HTMLUnescape does not turn it back into
		// a newline.
		return bEscapeWhitespace ? "<br>" : nullptr;
	default:
		return nullptr;
	}
}

// The longest numeric entity worth reading: "&#x" and more digits than any code point has.
constexpr int k_cchNumericMax = 16;

// The code point of a numeric entity at pch ("&#" then digits, or "&#x" then hex digits), read from a
// bounded copy of the cchAvail bytes before its ';' so that the scan never leaves the source; 0 when pch
// holds none or the number is not a code point.
uint32_t NumericEntity( const char *pch, int cchAvail )
{
	// cchAvail excludes the ';', so the shortest form, such as "&#9", has 3 bytes.
	if ( cchAvail < 3 || pch[ 1 ] != '#' )
		return 0;
	int base = 10;
	int iDigits = 2;
	// Only a lower-case 'x' selects hex; "&#X41;" fails the digit check below and gives 0.
	if ( pch[ 2 ] == 'x' )
	{
		base = 16;
		iDigits = 3;
	}
	// strtoll would also accept leading blanks or a sign, so the first character must be a digit.
	// The casts matter because the ctype functions are undefined for negative char values.
	if ( iDigits >= cchAvail || !( base == 16 ? isxdigit( ( unsigned char )pch[ iDigits ] ) : isdigit( ( unsigned char )pch[ iDigits ] ) ) )
		return 0;
	char rgchDigits[ k_cchNumericMax + 1 ];
	const int cchDigits = std::min( cchAvail - iDigits, k_cchNumericMax );
	memcpy( rgchDigits, pch + iDigits, size_t( cchDigits ) );
	rgchDigits[ cchDigits ] = 0;
	const long long llValue = strtoll( rgchDigits, nullptr, base );
	// A number too large for long long makes strtoll return its maximum, which this range check
	// also rejects.
	return llValue > 0 && llValue <= 0x10FFFF ? uint32_t( llValue ) : 0;
}

// The code point of the named entity at pch, 0 for none.
uint32_t NamedEntity( const char *pch, int cchAvail )
{
	// Each entry includes its '&' and ';', so "&not;" does not match the start of "&notin;". Case
	// counts: "&Eacute;" and "&eacute;" are different characters. Here cchAvail runs to the end of
	// the source, ';' included, and testing the length first keeps memcmp inside it.
	for ( const HTMLEntity_t &entity : k_rgEntities )
	{
		if ( entity.m_cchText <= cchAvail && memcmp( pch, entity.m_pchText, size_t( entity.m_cchText ) ) == 0 )
			return entity.m_unCodePoint;
	}
	return 0;
}

} // namespace

// The table is static, so the caller must not free it; pcEntities must not be null.
const HTMLEntity_t *HTMLEntityTable( int *pcEntities )
{
	*pcEntities = int( std::size( k_rgEntities ) );
	return k_rgEntities;
}

// Copies the source one byte at a time, putting an entity in place of each special character.
// False means that the output was cut or filled the buffer exactly; unless the destination is
// missing or has no size, the text is terminated either way.
bool Q_HTMLEscape( char *pDest, int nDestSize, const char *pSrc, int nSrcLen, bool bEscapeWhitespace )
{
	AssertMsg( nDestSize == 0 || pDest != NULL, "nDestSize == 0 || pDest != NULL" );
	if ( nDestSize <= 0 || pDest == nullptr )
		return false;

	const int cchRoom = nDestSize - 1;
	int cch = 0;
	for ( int i = 0; i < nSrcLen; ++i )
	{
		const char *pchEntity = EscapeOf( pSrc[ i ], bEscapeWhitespace );
		const char *pchOut = pchEntity ? pchEntity : pSrc + i;
		const int cchOut = pchEntity ? int( strlen( pchEntity ) ) : 1;
		// Entities are copied byte by byte, so a cut can fall inside one: '<' with room for 2
		// leaves "&l".
		for ( int k = 0; k < cchOut; ++k )
		{
			if ( cch >= cchRoom )
			{
				pDest[ cchRoom ] = 0;
				return false;
			}
			pDest[ cch++ ] = pchOut[ k ];
		}
	}
	// Filling the room exactly counts as cut: the caller cannot tell it from a longer output.
	pDest[ cch ] = 0;
	// '<' into 6 bytes writes 4 of 5 and returns true; into 5 bytes the same complete "&lt;" fills
	// the room and returns false.
	return cch < cchRoom;
}

bool Q_HTMLEscapeToBuffer( CUtlBuffer &buf, const char *pSrc, bool bEscapeWhitespace )
{
	// Earlier contents are dropped even when the source is null or empty.
	buf.Clear();
	const size_t cchSrc = pSrc ? strlen( pSrc ) : 0;
	if ( cchSrc == 0 )
		return true;
	// Twice the source is an estimate, not an upper limit, as one '"' grows to six bytes. The cap
	// is applied in size_t, before the value is narrowed to int.
	buf.ReservePut( int( std::min< size_t >( cchSrc * 2, INT_MAX / 2 ) ) );
	for ( const char *p = pSrc; *p; ++p )
	{
		if ( const char *pchEntity = EscapeOf( *p, bEscapeWhitespace ) )
			buf.PutString( pchEntity );
		else
			buf.PutChar( *p );
	}
	return true;
}

// At each '&' the text up to the next ';' is tried as a numeric entity, then the table is
// searched; whatever is not recognised is copied unchanged. The result is true even when the
// output was cut, so it tells the caller nothing about the length.
bool Q_HTMLUnescape( char *pDest, int nDestSize, const char *pSrc, int nSrcLen )
{
	AssertMsg( nDestSize == 0 || pDest != NULL, "nDestSize == 0 || pDest != NULL" );
	if ( nDestSize <= 0 || pDest == nullptr )
		return true;

	const int cchRoom = nDestSize - 1;
	int cch = 0;
	int i = 0;
	while ( i < nSrcLen && cch < cchRoom )
	{
		if ( pSrc[ i ] == '&' )
		{
			// The search covers only the rest of the source, which need not be terminated. Without
			// a ';' the '&' is plain text.
			const char *pchSemicolon = static_cast< const char * >( memchr( pSrc + i, ';', size_t( nSrcLen - i ) ) );
			if ( pchSemicolon )
			{
				const int cchAvail = nSrcLen - i;
				uint32_t unCodePoint = NumericEntity( pSrc + i, int( pchSemicolon - ( pSrc + i ) ) );
				if ( unCodePoint == 0 )
					unCodePoint = NamedEntity( pSrc + i, cchAvail );
				// The trailing 0 ends the one-character string. A code point takes at most 4 bytes
				// in UTF-8, so 8 hold it with its terminator.
				const uchar32 rgwch[ 2 ] = { uchar32( unCodePoint ), 0 };
				char rgchUTF8[ 8 ];
				if ( unCodePoint != 0 && Q_UTF32ToUTF8( rgwch, rgchUTF8, sizeof( rgchUTF8 ), k_EUnicodeConvertFailOnInvalid ) > 1 )
				{
					const int cchUTF8 = int( strlen( rgchUTF8 ) );
					// A character that does not fit is left out whole, so no partial UTF-8
					// sequence is written; its entity is consumed all the same.
					if ( cch + cchUTF8 <= cchRoom )
					{
						memcpy( pDest + cch, rgchUTF8, size_t( cchUTF8 ) );
						cch += cchUTF8;
					}
					// This suits named entities too: a table entry has its only ';' at the end, so
					// the first ';' found is the entity's own.
					i = int( pchSemicolon - pSrc ) + 1;
					continue;
				}
			}
		}
		// Decoded characters go straight to the output and are not scanned again, so "&amp;lt;"
		// becomes "&lt;" and not '<'.
		pDest[ cch++ ] = pSrc[ i++ ];
	}
	pDest[ cch ] = 0;
	return true;
}

bool Q_StripBracketTags( char *pDest, int nDestSize, const char *pSrc, int nSrcLen )
{
	AssertMsg( nDestSize == 0 || pDest != NULL, "nDestSize == 0 || pDest != NULL" );
	if ( nDestSize <= 0 || pDest == nullptr )
		return true;

	// One byte is set aside, so the terminator after the loop has a place even when the text is
	// cut.
	const int cchRoom = nDestSize - 1;
	int cch = 0;
	bool bInBrackets = false;
	for ( int i = 0; i < nSrcLen && cch < cchRoom; ++i )
	{
		const char c = pSrc[ i ];
		if ( bInBrackets )
		{
			// Brackets do not nest, as the first ']' ends the tag: "[a[b]c]d" gives "c]d". A '['
			// that is never closed drops the rest of the text.
			bInBrackets = c != ']';
			continue;
		}
		if ( c == '[' )
		{
			bInBrackets = true;
			continue;
		}
		if ( isspace( ( unsigned char )c ) )
		{
			// Leading whitespace is dropped and a run becomes one blank, even across a tag: "a [b]
			// c" gives "a c". A single blank at the end can remain.
			if ( cch > 0 && pDest[ cch - 1 ] != ' ' )
				pDest[ cch++ ] = ' ';
			continue;
		}
		pDest[ cch++ ] = c;
	}
	pDest[ cch ] = 0;
	return true;
}
