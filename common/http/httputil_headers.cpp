// The header-line scanners of CHTTPUtil: tokens and line ends in a byte range, one header line of a
// received block into a header tree, joining repeated values, and the header-field check.
#include <atomic>
#include <cstring>

#include "common/http/httpheaderindex.h"
#include "common/http/httputil.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "strata/keyvaluessystem.h"
#include "strata/strtools.h"

namespace
{
// The key-name pool takes names of at most this many characters.
constexpr int k_cchMaxHeaderName = 1022;
constexpr int k_cubLocalScratch = 128;

std::atomic< CHTTPUtil::SetCookieHandlerFunc_t > s_pfnSetCookieHandler{ nullptr };

// Bytes that may stand anywhere in a header value: tab, space to '~' and the bytes from 0x80 on.
// Everything else (CR, LF, NUL, the other control bytes and DEL) needs a decision of its own.
struct CPlainValueBytes
{
	constexpr CPlainValueBytes() : m_rgb()
	{
		for ( int ch = 0; ch < 256; ++ch )
			m_rgb[ ch ] = ch == '\t' || ( ch >= 0x20 && ch != 0x7F );
	}
	bool operator[]( char ch ) const { return m_rgb[ ( uint8_t )ch ]; }
	bool m_rgb[ 256 ];
};
constexpr CPlainValueBytes k_PlainValueBytes;

// The characters of an HTTP token: letters, digits and !#$%&'*+-.^_`|~.
struct CTokenBytes
{
	constexpr CTokenBytes() : m_rgb()
	{
		for ( int ch = 0; ch < 256; ++ch )
			m_rgb[ ch ] = ( ch >= '0' && ch <= '9' ) || ( ch >= 'A' && ch <= 'Z' ) || ( ch >= 'a' && ch <= 'z' );
		for ( const char *pch = "!#$%&'*+-.^_`|~"; *pch; ++pch )
			m_rgb[ ( uint8_t )*pch ] = true;
	}
	bool operator[]( char ch ) const { return m_rgb[ ( uint8_t )ch ]; }
	bool m_rgb[ 256 ];
};
constexpr CTokenBytes k_TokenBytes;

// The index of the first byte in [i, iEnd) that is not an ordinary value byte, or iEnd. Eight bytes
// at a time are tested for a byte below 0x20 or equal to 0x7F (exact as to whether there is one);
// a group with such a byte is decided byte by byte, and a tab alone lets the scan go on.
int SkipPlainValueBytes( const char *pch, int i, int iEnd )
{
	constexpr uint64_t k_ulOnes = 0x0101010101010101ull;
	constexpr uint64_t k_ulHighBits = 0x8080808080808080ull;
	for ( ;; )
	{
		for ( ; i + 8 <= iEnd; i += 8 )
		{
			uint64_t ul;
			memcpy( &ul, pch + i, sizeof( ul ) );
			const uint64_t ulBelowSpace = ( ul - k_ulOnes * 0x20 ) & ~ul & k_ulHighBits;
			const uint64_t ulDel = ul ^ ( k_ulOnes * 0x7F );
			const uint64_t ulIsDel = ( ulDel - k_ulOnes ) & ~ulDel & k_ulHighBits;
			if ( ulBelowSpace | ulIsDel )
				break;
		}
		const int iGroupEnd = i + 8 < iEnd ? i + 8 : iEnd;
		for ( ; i < iGroupEnd; ++i )
			if ( !k_PlainValueBytes[ pch[ i ] ] )
				return i;
		if ( i >= iEnd )
			return iEnd;
	}
}

bool Malformed( bool *pbError )
{
	*pbError = true;
	return false;
}

bool Incomplete( bool *pbError )
{
	*pbError = false;
	return false;
}

} // namespace

void CHTTPUtil::FindNextNonSpaceOrTabStringSection( const char *pchText, int iStart, int iEnd, int *piSectionStart, int *piSectionEnd )
{
	if ( !piSectionStart || !piSectionEnd || ( !pchText && iEnd != 0 ) )
	{
		AssertMsg( false, "Invalid parameters to CHTTPUtil::FindNextNonSpaceOrTabStringSection" );
		return;
	}
	*piSectionStart = -1;
	*piSectionEnd = -1;
	int i = iStart;
	while ( i < iEnd && BIsBlank( pchText[ i ] ) )
		++i;
	if ( i >= iEnd )
		return;
	*piSectionStart = i;
	for ( ++i; i < iEnd; ++i )
	{
		if ( BIsBlank( pchText[ i ] ) )
		{
			*piSectionEnd = i - 1;
			return;
		}
	}
}

void CHTTPUtil::FindStringUntilCRLFStripLWS( const char *pchText, int iStart, int iLength, int *piStringStart, int *piStringEnd )
{
	if ( !pchText || !piStringStart || !piStringEnd )
	{
		AssertMsg( false, "Invalid parameters to CHTTPUtil::FindStringUntilCRLFStripLWS" );
		return;
	}
	*piStringStart = -1;
	*piStringEnd = -1;
	const int iLimit = iLength - 1;
	int i = iStart;
	while ( i < iLimit && BIsBlank( pchText[ i ] ) )
		++i;
	if ( i >= iLimit )
		return;
	*piStringStart = i;
	// A line end right after the blanks is an empty string; searching on from the next character
	// would take the following line for this one. A bare LF ends a line too.
	for ( ; i < iLimit; ++i )
	{
		if ( pchText[ i ] == '\r' || pchText[ i ] == '\n' )
		{
			*piStringEnd = i - 1;
			return;
		}
	}
}

bool CHTTPUtil::BFindNextHeader( CHTTPRequestHandle *pRequestHandle, const CUtlBuffer *pBuf, int *piPosition, KeyValues *pkvHeaders,
	bool *pbError, CUtlBuffer *pScratch, CHTTPHeaderIndex *pIndex )
{
	// The handle feeds "Set-Cookie" values to its cookie container; that belongs to the client layer.
	( void )pRequestHandle;
	if ( !pBuf || !piPosition || !pkvHeaders || !pbError || *piPosition < 0 || *piPosition > pBuf->TellPut() )
	{
		AssertMsg( false, "CHTTPUtil::BFindNextHeader called with invalid parameters" );
		return false;
	}
	const char *pch = reinterpret_cast< const char * >( pBuf->Base() );
	// A byte is looked at only once the two after it are there: a CR needs its LF, and the byte after
	// the LF tells whether the next line continues this one.
	const int iLimit = pBuf->TellPut() - 2;
	int i = *piPosition;
	if ( i < iLimit && pch[ i ] == '\r' && pch[ i + 1 ] == '\n' )
		return false;

	// The name: blanks are dropped; a control byte would let a line without ':' run into the next
	// one and put a line end into the name.
	char szName[ k_cchMaxHeaderName + 1 ];
	int cchName = 0;
	for ( ;; ++i )
	{
		if ( i >= iLimit )
			return Incomplete( pbError );
		const char ch = pch[ i ];
		if ( ch == ':' )
			break;
		if ( BIsBlank( ch ) )
			continue;
		if ( ( uint8_t )ch < 0x20 || ch == 0x7F || cchName == k_cchMaxHeaderName )
			return Malformed( pbError );
		szName[ cchName++ ] = ch;
	}
	if ( cchName == 0 )
		return Malformed( pbError );
	szName[ cchName ] = '\0';
	const HKeySymbol hName = KeyValuesSystem()->GetSymbolForString( szName, true );
	if ( hName == INVALID_KEY_SYMBOL )
		return Malformed( pbError );
	++i;
	if ( i >= iLimit )
		return Incomplete( pbError );
	if ( BIsBlank( pch[ i ] ) )
		++i;

	CUtlBuffer bufLocal( 0, pScratch ? 0 : k_cubLocalScratch );
	CUtlBuffer &scratch = pScratch ? *pScratch : bufLocal;
	scratch.Clear();
	// Without an index one walk finds the header or the node a new one goes after.
	KeyValues *pkvHeader = nullptr;
	KeyValues *pkvLast = nullptr;
	if ( pIndex )
	{
		pkvHeader = pIndex->Find( pkvHeaders, hName );
	}
	else
	{
		for ( pkvHeader = pkvHeaders->GetFirstSubKey(); pkvHeader && pkvHeader->GetKeySymbol() != hName; pkvHeader = pkvHeader->GetNextKey() )
			pkvLast = pkvHeader;
	}
	if ( pkvHeader && pkvHeader->GetDataType() == KeyValues::TYPE_STRING )
	{
		const char *pchOld = pkvHeader->GetString();
		scratch.Put( pchOld, ( int )strlen( pchOld ) );
		scratch.Put( ",", 1 );
	}
	const int cubNewStart = scratch.TellPut();

	// The value: runs of ordinary bytes are copied whole; everything else is decided one byte at a time.
	for ( ;; )
	{
		if ( scratch.TellPut() == cubNewStart )
		{
			while ( i < iLimit && pch[ i ] == ' ' )
				++i;
		}
		const int iRunEnd = SkipPlainValueBytes( pch, i, iLimit );
		if ( iRunEnd > i )
		{
			scratch.Put( pch + i, iRunEnd - i );
			i = iRunEnd;
		}
		if ( i >= iLimit )
			return Incomplete( pbError );
		// CR LF and a blank fold the line: the blank joins the two parts once the value has begun.
		if ( pch[ i ] != '\r' || pch[ i + 1 ] != '\n' )
			return Malformed( pbError );
		if ( !BIsBlank( pch[ i + 2 ] ) )
			break;
		if ( scratch.TellPut() != cubNewStart )
			scratch.Put( pch + i + 2, 1 );
		i += 3;
	}

	int cubValue = scratch.TellPut();
	scratch.Put( "", 1 );
	char *pchValue = reinterpret_cast< char * >( scratch.Base() );
	while ( cubValue > cubNewStart && BIsBlank( pchValue[ cubValue - 1 ] ) )
		--cubValue;
	pchValue[ cubValue ] = '\0';
	if ( !pkvHeader )
	{
		pkvHeader = new KeyValues( hName );
		pkvHeader->SetUsesEscapeSequences( pkvHeaders->UsesEscapeSequences() );
		if ( pIndex )
			pIndex->Append( pkvHeaders, pkvHeader );
		else
			pkvHeaders->LinkSubKeyAfter( pkvHeader, pkvLast );
	}
	pkvHeader->SetString( pchValue );
	if ( pIndex )
		pIndex->CountLine();
	*piPosition = i + 2;
	*pbError = false;
	if ( pRequestHandle && Q_stricmp( szName, "Set-Cookie" ) == 0 )
	{
		if ( const SetCookieHandlerFunc_t pfnHandler = s_pfnSetCookieHandler.load( std::memory_order_acquire ) )
			pfnHandler( pRequestHandle, pchValue + cubNewStart );
	}
	return true;
}

void CHTTPUtil::SetSetCookieHandler( SetCookieHandlerFunc_t pfnHandler )
{
	s_pfnSetCookieHandler.store( pfnHandler, std::memory_order_release );
}

CHTTPUtil::SetCookieHandlerFunc_t CHTTPUtil::GetSetCookieHandler()
{
	return s_pfnSetCookieHandler.load( std::memory_order_acquire );
}

void CHTTPUtil::AppendHeaderValue( KeyValues *pkvHeaders, const char *pchName, const char *pchValue, CHTTPHeaderIndex *pIndex )
{
	KeyValues *pkvHeader = nullptr;
	if ( pIndex )
	{
		const HKeySymbol hName = KeyValuesSystem()->GetSymbolForString( pchName, true );
		if ( hName == INVALID_KEY_SYMBOL )
			return;
		pIndex->CountLine();
		pkvHeader = pIndex->Find( pkvHeaders, hName );
		if ( !pkvHeader )
		{
			pkvHeader = new KeyValues( hName );
			pkvHeader->SetUsesEscapeSequences( pkvHeaders->UsesEscapeSequences() );
			pIndex->Append( pkvHeaders, pkvHeader );
		}
	}
	else
	{
		pkvHeader = pkvHeaders->FindKey( pchName, true );
	}
	if ( !pkvHeader )
		return;
	if ( pkvHeader->GetDataType() != KeyValues::TYPE_STRING )
	{
		pkvHeader->SetString( pchValue );
		return;
	}
	CUtlString strJoined( pkvHeader->GetString() );
	strJoined += ",";
	strJoined += pchValue;
	pkvHeader->SetString( strJoined );
}

bool CHTTPUtil::BIsValidHeaderField( const char *pchName, const char *pchValue, bool bAllowPseudoHeader )
{
	if ( !pchName )
		return false;
	if ( bAllowPseudoHeader && *pchName == ':' )
		++pchName;
	if ( !*pchName )
		return false;
	for ( const char *pch = pchName; *pch; ++pch )
		if ( !k_TokenBytes[ *pch ] )
			return false;
	return !pchValue || !strpbrk( pchValue, "\r\n" );
}
