// Escape conversions and the CUtlBuffer operations on delimited strings: the C-style escapes and
// the no-escape notation, both built at compile time so they are ready before any static constructor.
#include "raro1/utlbuffer.h"

#include "strata/strtools.h"

namespace
{
// Escapes are one character after the backslash, so the first replacement byte names the character.
class CUtlCStringConversion : public CUtlCharConversion
{
public:
	// The base constructor has to run first: the loop walks the list and replacements it filled in
	// and inverts them, so that 'n' leads back to a newline. If two entries shared a first
	// replacement byte, the later one would win.
	constexpr CUtlCStringConversion( char nEscapeChar, const char *pDelimiter, int nCount, const ConversionArray_t *pArray )
		: CUtlCharConversion( nEscapeChar, pDelimiter, nCount, pArray )
	{
		for ( int i = 0; i < m_nCount; ++i )
		{
			// Indexed through unsigned char, since a plain char may be signed and bytes from 0x80
			// up would give a negative index.
			const char *pReplacement = m_Replacements[ ( unsigned char )m_pList[ i ] ].m_pReplacementString;
			if ( pReplacement && pReplacement[ 0 ] )
				m_pReverse[ ( unsigned char )pReplacement[ 0 ] ] = m_pList[ i ];
		}
	}

	// Reads pString[ 0 ] without looking at the incoming *pLength, so the caller must have at
	// least one byte available. "n" gives a newline and length 1, "q" gives 0 and length 0.
	char LookupEscape( const char *pString, int *pLength ) const override
	{
		const char c = m_pReverse[ ( unsigned char )pString[ 0 ] ];
		*pLength = c ? 1 : 0;
		return c;
	}

private:
	// Indexed by the byte after the backslash; 0 marks a byte that is no escape, so an escape
	// cannot stand for the 0 character itself.
	char m_pReverse[ 256 ] = {};
};

// Nothing is escaped: the escape character 0x7F has an empty replacement and reads as 0.
class CUtlNoEscConversion : public CUtlCharConversion
{
public:
	constexpr CUtlNoEscConversion( char nEscapeChar, const char *pDelimiter, int nCount, const ConversionArray_t *pArray )
		: CUtlCharConversion( nEscapeChar, pDelimiter, nCount, pArray )
	{
	}

	char LookupEscape( const char *pString, int *pLength ) const override
	{
		( void )pString;
		*pLength = 0;
		return 0;
	}
};

constexpr CUtlCharConversion::ConversionArray_t s_pCStringConversionArray[] = {
	{ '\n', "n" },
	{ '\t', "t" },
	{ '\v', "v" },
	{ '\b', "b" },
	{ '\r', "r" },
	{ '\f', "f" },
	{ '\a', "a" },
	{ '\\', "\\" },
	{ '\?', "\?" },
	{ '\'', "\'" },
	{ '\"', "\"" },
};

constexpr CUtlCharConversion::ConversionArray_t s_pNoEscConversionArray[] = {
	{ 0x7F, "" },
};

constinit const CUtlCStringConversion s_CStringConversion( '\\', "\"", sizeof( s_pCStringConversionArray ) / sizeof( s_pCStringConversionArray[ 0 ] ),
														   s_pCStringConversionArray );
constinit const CUtlNoEscConversion s_NoEscConversion( 0x7F, "\"", sizeof( s_pNoEscConversionArray ) / sizeof( s_pNoEscConversionArray[ 0 ] ),
													   s_pNoEscConversionArray );

// Does no bounds check: the caller must know that a full delimiter length is readable, because the
// data need not end in a terminator.
bool IsAtDelimiter( const unsigned char *pData, const CUtlCharConversion *pConv )
{
	return Q_strncmp( reinterpret_cast< const char * >( pData ), pConv->GetDelimiter(), pConv->GetDelimiterLength() ) == 0;
}
} // namespace

const CUtlCharConversion *GetCStringCharConversion()
{
	return &s_CStringConversion;
}

const CUtlCharConversion *GetNoEscCharConversion()
{
	return &s_NoEscConversion;
}

// The longest replacement that the available text starts with.
char CUtlCharConversion::LookupEscape( const char *pString, int *pLength ) const
{
	// *pLength goes in as the number of bytes available and comes out as the number used, 0 if
	// nothing matched.
	const int nAvailable = *pLength;
	int nBestLength = 0;
	char cBest = 0;
	for ( int i = 0; i < m_nCount; ++i )
	{
		const ConversionInfo_t &info = m_Replacements[ ( unsigned char )m_pList[ i ] ];
		// The length is compared before memcmp so that the comparison stays inside the available
		// bytes: "amp;" with only 3 of them does not match. On equal lengths the earlier entry is
		// kept.
		if ( info.m_nLength > nBestLength && info.m_nLength <= nAvailable && memcmp( pString, info.m_pReplacementString, info.m_nLength ) == 0 )
		{
			nBestLength = info.m_nLength;
			cBest = m_pList[ i ];
		}
	}
	*pLength = nBestLength;
	return cBest;
}

// ---------------------------------------------------------------------------------------------
// Writing

void CUtlBuffer::PutDelimitedCharInternal( const CUtlCharConversion *pConv, char c )
{
	// A character without a replacement has length 0 and goes out as it is.
	const int nLength = pConv->GetReplacementLength( c );
	if ( nLength > 0 )
	{
		PutChar( pConv->GetEscapeChar() );
		Put( pConv->GetReplacementString( c ), nLength );
	}
	else
	{
		PutChar( c );
	}
}

// In text mode the string goes out between delimiters with its characters escaped and no
// terminator; a null string leaves just the two delimiters. Otherwise PutString decides the
// format.
void CUtlBuffer::PutDelimitedString( const CUtlCharConversion *pConv, const char *pString )
{
	if ( !IsText() || !pConv )
	{
		PutString( pString );
		return;
	}

	// Indentation belongs in front of the opening delimiter: at tab depth one, a token after a
	// newline comes out as newline, tab, quote.
	PutTabs();
	Put( pConv->GetDelimiter(), pConv->GetDelimiterLength() );
	for ( const char *pch = pString; pch && *pch; ++pch )
		PutDelimitedCharInternal( pConv, *pch );
	PutTabs();
	Put( pConv->GetDelimiter(), pConv->GetDelimiterLength() );
}

void CUtlBuffer::PutDelimitedChar( const CUtlCharConversion *pConv, char c )
{
	if ( !IsText() || !pConv )
		PutChar( c );
	else
		PutDelimitedCharInternal( pConv, c );
}

// ---------------------------------------------------------------------------------------------
// Reading

char CUtlBuffer::GetDelimitedCharInternal( const CUtlCharConversion *pConv )
{
	char c = GetChar();
	// The overflow bit is tested first because a failed GetChar also returns 0, which must not be
	// taken for data and looked up.
	if ( m_nErrorFlags & GET_OVERFLOW_ERROR || c != pConv->GetEscapeChar() )
		return c;

	// The cursor is already past the escape character. The length is cut to what the data still
	// holds, so the lookup cannot run off the end.
	int nLength = ReadableAt( m_Get, pConv->GetMaxReplacementLength() );
	if ( nLength < 1 )
		return 0;
	// An unknown escape uses no bytes and stands for 0; what follows it reads as ordinary text.
	c = pConv->LookupEscape( reinterpret_cast< const char * >( m_Memory.Base() ) + m_Get, &nLength );
	// LookupEscape has replaced nLength with the bytes it used, so the cursor moves over the
	// replacement and no further.
	SeekGet( SEEK_FROM_CURRENT, nLength );
	return c;
}

char CUtlBuffer::GetDelimitedChar( const CUtlCharConversion *pConv )
{
	if ( !IsText() || !pConv )
		return GetChar();
	return GetDelimitedCharInternal( pConv );
}

void CUtlBuffer::GetDelimitedString( const CUtlCharConversion *pConv, char *pString, int nMaxChars )
{
	if ( !IsText() || !pConv )
	{
		if ( nMaxChars >= 1 && !IsValid() )
			pString[ 0 ] = '\0';
		else if ( nMaxChars >= 1 )
			GetString( pString, nMaxChars );
		return;
	}

	// Without room for a terminator nothing is written, but the token is still read past.
	const bool bStore = nMaxChars >= 1 && pString;
	AssertMsg( bStore, "CUtlBuffer::GetDelimitedString: no room for the text (nMaxChars %d)", nMaxChars );
	if ( bStore )
		pString[ 0 ] = '\0';
	if ( !IsValid() )
		return;

	Assert( pConv && pConv->GetDelimiterLength() > 0 );
	const int nDelimiterLength = pConv->GetDelimiterLength();
	SkipWhitespace();
	// The order matters: the delimiter is compared only once its full length is known to be
	// readable. If no delimiter follows, the output stays empty and just the white space has been
	// consumed, with no error set.
	if ( !IsValid() || nDelimiterLength < 1 || !CanPeekGet( 0, nDelimiterLength ) || !IsAtDelimiter( m_Memory.Base() + m_Get, pConv ) )
		return;
	SeekGet( SEEK_FROM_CURRENT, nDelimiterLength );

	int nStored = 0;
	while ( IsValid() )
	{
		// Checked before each character is decoded. An escaped delimiter does not end the token,
		// because the decoding below consumes it together with its escape character.
		if ( CanPeekGet( 0, nDelimiterLength ) && IsAtDelimiter( m_Memory.Base() + m_Get, pConv ) )
		{
			SeekGet( SEEK_FROM_CURRENT, nDelimiterLength );
			break;
		}
		const char c = GetDelimitedCharInternal( pConv );
		// One byte is kept for the terminator. Characters beyond that are still decoded and
		// dropped, which leaves the cursor after the token.
		if ( bStore && nStored < nMaxChars - 1 )
			pString[ nStored++ ] = c;
	}
	if ( bStore )
		pString[ nStored ] = '\0';
}

// Measures the token that GetDelimitedString would read, by offsets from m_Get, so the cursor
// stays put. The result is 0 if no opening delimiter follows.
int CUtlBuffer::PeekDelimitedLength( const CUtlCharConversion *pConv, bool bActualSize )
{
	if ( !IsText() || !pConv )
		return PeekStringLength();
	if ( m_nErrorFlags & GET_OVERFLOW_ERROR )
		return 0;

	const char *pDelimiter = pConv->GetDelimiter();
	const int nDelimiterLength = pConv->GetDelimiterLength();
	const int nOpen = PeekWhitespaceEnd( 0 ); // none are counted with the put-overflow bit set
	if ( !PeekMatches( nOpen, pDelimiter, nDelimiterLength ) )
		return 0;

	int nOffset = nOpen + nDelimiterLength;
	int nChars = 0;
	for ( ;; )
	{
		if ( PeekMatches( nOffset, pDelimiter, nDelimiterLength ) )
		{
			nOffset += nDelimiterLength;
			break;
		}
		if ( ReadableAt( m_Get + nOffset, 1 ) < 1 )
			break;
		const char c = ( char )m_Memory.Base()[ m_Get + nOffset ];
		++nOffset;
		// An escape counts as one character, and an unknown one adds no bytes, so the count agrees
		// with what the reader decodes.
		if ( c == pConv->GetEscapeChar() )
		{
			int nLength = ReadableAt( m_Get + nOffset, pConv->GetMaxReplacementLength() );
			if ( nLength > 0 )
			{
				pConv->LookupEscape( reinterpret_cast< const char * >( m_Memory.Base() ) + m_Get + nOffset, &nLength );
				nOffset += nLength;
			}
		}
		++nChars;
	}
	// Both results include one for a terminator. For two spaces and then "a\nb" in quotes, nOpen
	// is 2 and nOffset ends at 8: 3 + 1 = 4 decoded, 8 - 2 + 1 = 7 raw.
	return bActualSize ? nChars + 1 : nOffset - nOpen + 1;
}
