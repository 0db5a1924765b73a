// CUtlBuffer text output: numbers as decimal text, indentation after newlines, formatted text, and
// the conversion between LF and CR LF line ends.
#include "raro1/utlbuffer.h"

#include <cmath>

#include "strata/strtools.h"

namespace
{
// Room for the longest 64-bit decimal and "%.18g" texts.
constexpr int k_nNumberTextSize = 28;
// The size includes the terminator, so formatted text keeps at most 2047 characters.
constexpr int k_nPrintfTextSize = 2048;
} // namespace

// Indents lazily: the byte before the put position decides, so tabs appear only once something
// follows a newline. A second call in a row adds nothing, since the last byte is then a tab.
void CUtlBuffer::PutTabs()
{
	// The range check keeps the index m_Put - 1 below inside the allocated memory.
	if ( !IsText() || m_nFlags & NO_AUTO_TABS || m_Put <= 0 || m_Put > m_Memory.NumAllocated() )
		return;
	if ( m_Memory.Base()[ m_Put - 1 ] != '\n' )
		return;
	for ( int i = 0; i < m_nTabDepth; ++i )
		PutTypeBin< char >( '\t' );
}

void CUtlBuffer::PutTextChar( char c )
{
	PutTabs();
	PutTypeBin( c );
}

// Binary buffers store the terminator too, and null becomes a lone 0 byte. Text buffers take the
// characters alone, and nothing for null.
void CUtlBuffer::PutString( const char *pString )
{
	if ( !IsText() )
	{
		Put( pString ? pString : "", pString ? ( int )strlen( pString ) + 1 : 1 );
		return;
	}
	if ( !pString )
		return;

	PutTabs();
	const char *pRest = pString;
	while ( const char *pNewline = strchr( pRest, '\n' ) )
	{
		// The newline goes out with its line, so that PutTabs then finds it as the last byte
		// written.
		Put( pRest, ( int )( pNewline - pRest + 1 ) );
		pRest = pNewline + 1;
		// Tabs after a newline that ends the text come with the next write.
		if ( *pRest == '\0' )
			return;
		PutTabs();
	}
	Put( pRest, ( int )strlen( pRest ) );
}

void CUtlBuffer::PutTextSigned( int64_t value )
{
	char szText[ k_nNumberTextSize ];
	if ( value >= 0 && value <= 9 )
	{
		szText[ 0 ] = ( char )( '0' + value );
		szText[ 1 ] = '\0';
	}
	else
	{
		Q_snprintf( szText, sizeof( szText ), "%lld", ( long long )value );
	}
	PutString( szText );
}

void CUtlBuffer::PutTextUnsigned( uint64_t value )
{
	char szText[ k_nNumberTextSize ];
	if ( value <= 9 )
	{
		szText[ 0 ] = ( char )( '0' + value );
		szText[ 1 ] = '\0';
	}
	else
	{
		Q_snprintf( szText, sizeof( szText ), "%llu", ( unsigned long long )value );
	}
	PutString( szText );
}

void CUtlBuffer::PutTextDouble( double value )
{
	char szText[ k_nNumberTextSize ];
	// Negative zero compares equal to 0.0; the sign bit sends it on to "%.18g", which prints "-0".
	if ( value == 0.0 && !std::signbit( value ) )
		Q_snprintf( szText, sizeof( szText ), "0" );
	else if ( value == 1.0 )
		Q_snprintf( szText, sizeof( szText ), "1" );
	else
		Q_snprintf( szText, sizeof( szText ), "%.18g", value );
	PutString( szText );
}

void CUtlBuffer::Printf( const char *pFmt, ... )
{
	va_list args;
	va_start( args, pFmt );
	VaPrintf( pFmt, args );
	va_end( args );
}

void CUtlBuffer::VaPrintf( const char *pFmt, va_list list )
{
	char szText[ k_nPrintfTextSize ];
	Q_vsnprintf( szText, sizeof( szText ), pFmt, list );
	PutString( szText );
}

void CUtlBuffer::PrintfNoTerminator( const char *pFmt, ... )
{
	va_list args;
	va_start( args, pFmt );
	VaPrintfNoTerminator( pFmt, args );
	va_end( args );
}

void CUtlBuffer::VaPrintfNoTerminator( const char *pFmt, va_list list )
{
	char szText[ k_nPrintfTextSize ];
	const int nLength = Q_vsnprintf( szText, sizeof( szText ), pFmt, list );
	// A raw Put adds neither tabs nor a terminator, unlike VaPrintf, which goes through PutString.
	Put( szText, nLength );
}

bool CUtlBuffer::ConvertLineEndings( CUtlBuffer &outBuf )
{
	// The target is purged before the source is read, so the two must be different buffers.
	if ( &outBuf == this || !IsText() || !outBuf.IsText() )
		return false;
	const bool bFromCRLF = ( m_nFlags & TEXT_HAS_CRLF ) != 0;
	if ( bFromCRLF == ( ( outBuf.m_nFlags & TEXT_HAS_CRLF ) != 0 ) )
		return false;

	outBuf.Purge();
	outBuf.EnsureCapacity( m_nMaxPut );

	const int nData = ReadableAt( 0, m_nMaxPut );
	const char *pData = reinterpret_cast< const char * >( m_Memory.Base() );
	int nGetDelta = 0;
	int nPutDelta = 0;
	int nCopyFrom = 0;
	for ( int i = 0; i < nData; ++i )
	{
		int nConvertedAt;
		if ( bFromCRLF )
		{
			// Only a CR directly before an LF counts as a line end. A lone CR, even as the last
			// byte, stays in the run that starts at nCopyFrom and is copied later.
			if ( pData[ i ] != '\r' || i + 1 >= nData || pData[ i + 1 ] != '\n' )
				continue;
			outBuf.Put( pData + nCopyFrom, i - nCopyFrom );
			outBuf.PutChar( '\n' );
			nConvertedAt = i; // the CR is dropped
			nCopyFrom = i + 2;
			++i;
		}
		else
		{
			if ( pData[ i ] != '\n' )
				continue;
			outBuf.Put( pData + nCopyFrom, i - nCopyFrom );
			outBuf.PutChar( '\r' );
			outBuf.PutChar( '\n' );
			nConvertedAt = i; // a CR is added before the LF
			nCopyFrom = i + 1;
		}

		const int nShift = bFromCRLF ? -1 : 1;
		// Only line ends before a cursor move it. Going from LF to CR LF, "a\nbc" with the get
		// cursor at 3 has one line end before it, at 1, so the cursor becomes 4 and is still on
		// 'c'.
		if ( nConvertedAt < m_Get )
			nGetDelta += nShift;
		if ( nConvertedAt < m_Put )
			nPutDelta += nShift;
	}
	outBuf.Put( pData + nCopyFrom, nData - nCopyFrom );

	const int nPut = m_Put;
	Assert( nPut + nPutDelta <= outBuf.TellMaxPut() );
	outBuf.SeekPut( SEEK_FROM_START, nPut + nPutDelta );
	outBuf.SeekGet( SEEK_FROM_START, m_Get + nGetDelta );
	return true;
}
