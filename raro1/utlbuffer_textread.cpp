// CUtlBuffer text input: the scanner behind the typed text reads, words, lines, white space and
// comments, token search and delimited tokens. Parsing never looks past the end of the data.
#include "raro1/utlbuffer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "strata/strtools.h"

namespace
{
// Bytes of the data a number is parsed from: leading white space, sign, digits and exponent fit.
constexpr int k_nNumberWindow = 128;

bool IsWhite( unsigned char c )
{
	return isspace( c ) != 0;
}

// The scanner's directives: %d and %i, %x, %u and %f; the 64-bit and double kinds serve the
// typed reads that have no directive.
enum ENumberKind
{
	k_ENumberSigned,
	k_ENumberHex,
	k_ENumberUnsigned,
	k_ENumberFloat,
	k_ENumberInt64,
	k_ENumberUint64,
	k_ENumberDouble,
};

union NumberValue_t
{
	int32_t i;
	uint32_t u;
	float f;
	int64_t i64;
	uint64_t u64;
	double d;
};

// Parses one number from a terminated copy of the data; returns the characters converted. An out of
// range value is cut like the C library's, and errno is left as the caller had it.
int ParseNumber( const char *pText, ENumberKind eKind, NumberValue_t &value )
{
	char *pEnd = const_cast< char * >( pText );
	const int nSavedErrno = errno;
	switch ( eKind )
	{
	case k_ENumberSigned:
		value.i = ( int32_t )strtol( pText, &pEnd, 10 );
		break;
	case k_ENumberHex:
		value.i = ( int32_t )strtol( pText, &pEnd, 16 );
		break;
	case k_ENumberUnsigned:
		value.u = ( uint32_t )strtoul( pText, &pEnd, 10 );
		break;
	case k_ENumberFloat:
		value.f = ( float )strtod( pText, &pEnd );
		break;
	case k_ENumberInt64:
		value.i64 = ( int64_t )strtoll( pText, &pEnd, 10 );
		break;
	case k_ENumberUint64:
		value.u64 = ( uint64_t )strtoull( pText, &pEnd, 10 );
		break;
	case k_ENumberDouble:
		value.d = strtod( pText, &pEnd );
		break;
	}
	errno = nSavedErrno;
	return ( int )( pEnd - pText );
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Scanner

bool CUtlBuffer::ScanNumber( int nKind, void *pTarget )
{
	int nAvailable = k_nNumberWindow;
	ClampPeekGet( 0, nAvailable );

	NumberValue_t value = {};
	int nConverted = 0;
	if ( nAvailable > 0 )
	{
		// A terminated copy keeps the C library's parse inside the data even without a terminator.
		char szWindow[ k_nNumberWindow + 1 ];
		memcpy( szWindow, m_Memory.Base() + m_Get, nAvailable );
		szWindow[ nAvailable ] = '\0';
		nConverted = ParseNumber( szWindow, ( ENumberKind )nKind, value );
		if ( nConverted == 0 )
			value = {};
	}

	switch ( ( ENumberKind )nKind )
	{
	case k_ENumberSigned:
	case k_ENumberHex:
		*static_cast< int32_t * >( pTarget ) = value.i;
		break;
	case k_ENumberUnsigned:
		*static_cast< uint32_t * >( pTarget ) = value.u;
		break;
	case k_ENumberFloat:
		*static_cast< float * >( pTarget ) = value.f;
		break;
	case k_ENumberInt64:
		*static_cast< int64_t * >( pTarget ) = value.i64;
		break;
	case k_ENumberUint64:
		*static_cast< uint64_t * >( pTarget ) = value.u64;
		break;
	case k_ENumberDouble:
		*static_cast< double * >( pTarget ) = value.d;
		break;
	}
	m_Get += nConverted;
	return nConverted > 0;
}

int CUtlBuffer::Scanf( const char *pFmt, ... )
{
	va_list args;
	va_start( args, pFmt );
	const int nCount = VaScanf( pFmt, args );
	va_end( args );
	return nCount;
}

int CUtlBuffer::VaScanf( const char *pFmt, va_list list )
{
	Assert( pFmt );
	if ( !pFmt || !IsText() || !IsValid() )
		return 0;

	int nCount = 0;
	for ( const char *pch = pFmt; *pch; ++pch )
	{
		if ( m_Get >= m_nMaxPut )
		{
			m_nErrorFlags |= GET_OVERFLOW_ERROR;
			break;
		}

		if ( *pch == ' ' )
		{
			SkipWhitespace();
			if ( !IsValid() )
				break;
			continue;
		}

		if ( *pch != '%' )
		{
			// A literal must match the next byte.
			if ( ReadableAt( m_Get, 1 ) < 1 || m_Memory.Base()[ m_Get ] != ( unsigned char )*pch )
				break;
			++m_Get;
			continue;
		}

		++pch;
		if ( *pch == '\0' )
			break;

		// "%Ns": a word of at most N characters; every other directive has no width.
		int nWidth = 0;
		bool bWidth = false;
		while ( *pch >= '0' && *pch <= '9' )
		{
			bWidth = true;
			nWidth = std::min( nWidth * 10 + ( *pch - '0' ), INT_MAX / 10 - 1 );
			++pch;
		}

		ENumberKind eKind;
		switch ( bWidth ? ( *pch == 's' ? 's' : '\0' ) : *pch )
		{
		case 'd':
		case 'i':
			eKind = k_ENumberSigned;
			break;
		case 'x':
			eKind = k_ENumberHex;
			break;
		case 'u':
			eKind = k_ENumberUnsigned;
			break;
		case 'f':
			eKind = k_ENumberFloat;
			break;
		case 'c':
		{
			char *pc = va_arg( list, char * );
			*pc = 0;
			if ( ReadableAt( m_Get, 1 ) < 1 )
				return nCount;
			*pc = ( char )m_Memory.Base()[ m_Get++ ];
			++nCount;
			continue;
		}
		case 's':
		{
			char *pString = va_arg( list, char * );
			if ( !bWidth || nWidth < 1 )
			{
				// Without a width the word could overrun any array.
				AssertMsg( false, "CUtlBuffer::Scanf: \"%%s\" needs a width, as in \"%%31s\"" );
				return nCount;
			}
			GetString( pString, nWidth + 1 );
			++nCount;
			continue;
		}
		default:
			Assert( 0 );
			return nCount;
		}

		if ( !ScanNumber( eKind, va_arg( list, void * ) ) )
			return nCount;
		++nCount;
	}
	return nCount;
}

int32_t CUtlBuffer::GetTextSigned()
{
	int32_t i = 0;
	Scanf( "%d", &i );
	return i;
}

int32_t CUtlBuffer::GetTextHex()
{
	int32_t i = 0;
	Scanf( "%x", ( unsigned int * )&i );
	return i;
}

uint32_t CUtlBuffer::GetTextUnsigned()
{
	uint32_t u = 0;
	Scanf( "%u", &u );
	return u;
}

float CUtlBuffer::GetTextFloat()
{
	float f = 0.0f;
	Scanf( "%f", &f );
	return f;
}

// The 64-bit and double forms parse as the 32-bit directives do, with the wider C library calls.
template < typename T >
T CUtlBuffer::ScanWideNumber( int nKind )
{
	T value = 0;
	if ( !IsText() || !IsValid() )
		return value;
	if ( m_Get >= m_nMaxPut )
	{
		m_nErrorFlags |= GET_OVERFLOW_ERROR;
		return value;
	}
	ScanNumber( nKind, &value );
	return value;
}

int64_t CUtlBuffer::GetTextInt64()
{
	return ScanWideNumber< int64_t >( k_ENumberInt64 );
}

uint64_t CUtlBuffer::GetTextUint64()
{
	return ScanWideNumber< uint64_t >( k_ENumberUint64 );
}

double CUtlBuffer::GetTextDouble()
{
	return ScanWideNumber< double >( k_ENumberDouble );
}

// ---------------------------------------------------------------------------------------------
// Words and lines

int CUtlBuffer::PeekStringLength()
{
	if ( !IsValid() || ReadableAt( m_Get, 1 ) < 1 )
		return 0;

	int nStart = m_Get;
	if ( IsText() )
		nStart += PeekWhitespaceEnd( 0 );

	const unsigned char *pData = m_Memory.Base();
	int nLength = 0;
	for ( ;; )
	{
		const int nWindow = ReadableAt( nStart + nLength, k_nNumberWindow );
		if ( nWindow < 1 )
			return nLength + 1; // the word runs to the end of the data
		for ( int i = 0; i < nWindow; ++i )
		{
			const unsigned char c = pData[ nStart + nLength + i ];
			if ( c == 0 || ( IsText() && IsWhite( c ) ) )
				return nLength + i + 1;
		}
		nLength += nWindow;
	}
}

bool CUtlBuffer::GetString( char *pString, int nMaxChars )
{
	if ( nMaxChars < 1 || !pString )
		return false;
	if ( !IsValid() )
	{
		pString[ 0 ] = '\0';
		return false;
	}

	if ( IsText() )
		SkipWhitespace();
	const int nPeek = IsValid() && ReadableAt( m_Get, 1 ) > 0 ? PeekStringLength() : 0;
	if ( nPeek == 0 )
	{
		pString[ 0 ] = '\0';
		m_nErrorFlags |= GET_OVERFLOW_ERROR;
		return false;
	}

	const int nLength = nPeek - 1;
	const bool bFits = nMaxChars > nLength;
	const int nCopy = bFits ? nLength : nMaxChars - 1;
	memcpy( pString, m_Memory.Base() + m_Get, nCopy );
	pString[ nCopy ] = '\0';

	// A word that does not fit is skipped whole, so the next read starts after it.
	m_Get += nLength;
	if ( !IsText() )
	{
		const char cTerminator = GetChar();
		AssertMsg( cTerminator == 0, "Expected %lld but got %lld!", 0LL, ( long long )cTerminator );
	}
	return bFits;
}

const char *CUtlBuffer::GetStringFast()
{
	if ( IsText() )
	{
		AssertMsg( false, "CUtlBuffer::GetStringFast: binary buffers only" );
		return nullptr;
	}
	if ( !IsValid() )
		return nullptr;

	const int nAvailable = ReadableAt( m_Get, INT_MAX );
	const char *pString = nAvailable > 0 ? reinterpret_cast< const char * >( m_Memory.Base() ) + m_Get : nullptr;
	const void *pTerminator = nAvailable > 0 ? memchr( pString, 0, nAvailable ) : nullptr;
	if ( !pTerminator )
	{
		m_Get += nAvailable;
		m_nErrorFlags |= GET_OVERFLOW_ERROR;
		return nullptr;
	}
	m_Get += ( int )( static_cast< const char * >( pTerminator ) - pString ) + 1;
	return pString;
}

bool CUtlBuffer::GetLine( char *pLine, int nMaxChars )
{
	if ( nMaxChars <= 0 || !pLine )
		return false;
	pLine[ 0 ] = '\0';
	if ( !IsValid() || !IsText() )
		return false;

	// Empty lines and leading indentation are passed over.
	SkipWhitespace();
	if ( !IsValid() || ReadableAt( m_Get, 1 ) < 1 )
		return false;

	const int nExamine = ReadableAt( m_Get, nMaxChars - 1 );
	const unsigned char *pData = m_Memory.Base() + m_Get;
	int nExamined = 0;
	int nCopied = 0;
	while ( nExamined < nExamine )
	{
		const unsigned char c = pData[ nExamined++ ];
		if ( c == '\n' || c == 0 )
			break;
		if ( c != '\r' )
			pLine[ nCopied++ ] = ( char )c;
	}
	pLine[ nCopied ] = '\0';
	m_Get += nExamined;
	return true;
}

void CUtlBuffer::SkipWhitespace()
{
	if ( !IsText() || !IsValid() )
		return;

	const int nAvailable = ReadableAt( m_Get, INT_MAX );
	for ( int i = 0; i < nAvailable; ++i )
	{
		if ( !IsWhite( m_Memory.Base()[ m_Get + i ] ) )
		{
			m_Get += i;
			return;
		}
	}
	m_Get += nAvailable;
	m_nErrorFlags |= GET_OVERFLOW_ERROR;
}

bool CUtlBuffer::SkipLineComment()
{
	if ( !IsText() || !IsValid() )
		return false;
	if ( ReadableAt( m_Get, 2 ) < 2 || m_Memory.Base()[ m_Get ] != '/' || m_Memory.Base()[ m_Get + 1 ] != '/' )
		return false;

	m_Get += 2;
	const int nAvailable = ReadableAt( m_Get, INT_MAX );
	const void *pNewline = nAvailable > 0 ? memchr( m_Memory.Base() + m_Get, '\n', nAvailable ) : nullptr;
	if ( !pNewline )
	{
		m_Get += nAvailable;
		m_nErrorFlags |= GET_OVERFLOW_ERROR;
		return true;
	}
	m_Get = ( int )( static_cast< const unsigned char * >( pNewline ) - m_Memory.Base() ) + 1;
	return true;
}

// ---------------------------------------------------------------------------------------------
// Peeking and tokens

int CUtlBuffer::PeekWhitespaceEnd( int nOffset )
{
	if ( !IsText() || !IsValid() )
		return 0;
	const long long nPos = ( long long )m_Get + nOffset;
	if ( nPos < 0 || nPos > INT_MAX )
		return nOffset;

	const int nAvailable = ReadableAt( ( int )nPos, INT_MAX );
	int i = 0;
	while ( i < nAvailable && IsWhite( m_Memory.Base()[ nPos + i ] ) )
		++i;
	return nOffset + i;
}

bool CUtlBuffer::PeekMatches( int nOffset, const char *pText, int nLen )
{
	if ( !pText || nLen < 0 || !CanPeekGet( nOffset, nLen ) )
		return false;
	return Q_strncmp( reinterpret_cast< const char * >( m_Memory.Base() ) + m_Get + nOffset, pText, nLen ) == 0;
}

bool CUtlBuffer::FindToken( const char *pToken )
{
	Assert( pToken );
	if ( !pToken )
		return false;

	const int nTokenLength = ( int )strlen( pToken );
	if ( nTokenLength < 1 )
		return false;

	// The data in memory is one window, searched with the locale's caseless byte comparison of the
	// string tools. The data may hold 0 bytes and need not be terminated, so the search is bounded
	// by the window alone.
	const int nAvailable = ReadableAt( m_Get, INT_MAX );
	if ( nAvailable < nTokenLength )
		return false;
	const unsigned char *pData = m_Memory.Base() + m_Get;
	const int nFirst = tolower( ( unsigned char )pToken[ 0 ] );
	for ( int nStart = 0; nStart <= nAvailable - nTokenLength; ++nStart )
	{
		if ( tolower( pData[ nStart ] ) != nFirst )
			continue;
		int i = 1;
		while ( i < nTokenLength && tolower( pData[ nStart + i ] ) == tolower( ( unsigned char )pToken[ i ] ) )
			++i;
		if ( i == nTokenLength )
		{
			SeekGet( SEEK_FROM_START, m_Get + nStart + nTokenLength );
			return true;
		}
	}
	return false;
}

bool CUtlBuffer::ExtractDelimitedToken( const char *pStartingDelim, const char *pEndingDelim, char *pString, int nMaxLen )
{
	if ( nMaxLen >= 1 && pString )
		pString[ 0 ] = '\0';
	Assert( pEndingDelim && pEndingDelim[0] );
	if ( !pEndingDelim || !pEndingDelim[ 0 ] )
		return false;

	const int nStartGet = m_Get;
	if ( IsText() )
		SkipWhitespace();

	for ( const char *pch = pStartingDelim ? pStartingDelim : ""; *pch; ++pch )
	{
		if ( IsWhite( ( unsigned char )*pch ) )
		{
			if ( IsText() )
				SkipWhitespace();
			continue;
		}
		if ( ReadableAt( m_Get, 1 ) < 1 || tolower( m_Memory.Base()[ m_Get ] ) != tolower( ( unsigned char )*pch ) )
		{
			SeekGet( SEEK_FROM_START, nStartGet );
			return false;
		}
		++m_Get;
	}

	if ( IsText() )
		SkipWhitespace();
	const int nTokenStart = m_Get;
	if ( !FindToken( pEndingDelim ) )
	{
		SeekGet( SEEK_FROM_START, nStartGet );
		return false;
	}

	const int nTokenEnd = m_Get - ( int )strlen( pEndingDelim );
	int nLength = std::max( nTokenEnd - nTokenStart, 0 );
	if ( nMaxLen < 1 || !pString )
		return false;
	nLength = std::min( nLength, nMaxLen - 1 );
	if ( nLength == 0 )
		return false;

	memcpy( pString, m_Memory.Base() + nTokenStart, nLength );
	pString[ nLength ] = '\0';
	while ( nLength > 0 && IsWhite( ( unsigned char )pString[ nLength - 1 ] ) )
		pString[ --nLength ] = '\0';
	return nLength > 0;
}
