// Argument capture for deferred formatting: SerializeVaArgs copies the value of every conversion of a
// printf format into a byte buffer (packed, native byte order), DeserializeVaArgs walks the same format
// again and formats from those bytes. Both walks classify conversions alike, so the second reads
// exactly what the first wrote; anything they do not support ends the walk with an assertion.
#include <cstdint>
#include <cstring>

#include "common/logging/logger.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools.h"
#include "strata/strtools_unicode.h"
#include "zuza0/qprof.h"

namespace
{
constexpr int k_cchSpecMax = 48;
const char k_szNull[] = "(null)";

bool BIsLetter( char ch ) { return ( ch >= 'a' && ch <= 'z' ) || ( ch >= 'A' && ch <= 'Z' ); }
bool BIsIntLetter( char ch ) { return ch == 'd' || ch == 'i' || ch == 'u' || ch == 'x' || ch == 'X'; }
bool BIsDoubleLetter( char ch ) { return ch == 'e' || ch == 'E' || ch == 'f' || ch == 'F' || ch == 'g' || ch == 'G'; }

void AssertStarWidth()
{
	KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "Logger does not handle * char as used for a width specifier (where width is a param)" ) );
}

void PutWideString( CUtlBuffer &buf, const wchar_t *pwch )
{
	if ( !pwch )
	{
		buf.PutString( k_szNull );
		return;
	}
	const int cub = Q_UTF32ToUTF8( pwch, nullptr, 0, k_EUnicodeConvertDefault );
	if ( cub <= 0 )
	{
		buf.PutChar( '\0' );
		return;
	}
	char *pchDest = static_cast< char * >( buf.ReservePut( cub ) );
	if ( !pchDest )
		return;
	const int cubWritten = Q_UTF32ToUTF8( pwch, pchDest, cub, k_EUnicodeConvertDefault );
	if ( cubWritten != cub )
		memset( pchDest + cubWritten, 0, size_t( cub - cubWritten ) ); // never leave the stored text unterminated
	buf.Put( pchDest, cub );
}

// Reads the stored values in order; a value that would run past the stored bytes reports and fails.
class CStoredArgs
{
public:
	CStoredArgs( const void *pubArgs, int cubArgs )
		: m_pub( static_cast< const uint8_t * >( pubArgs ) ), m_cub( pubArgs && cubArgs > 0 ? cubArgs : 0 )
	{
	}

	template < class T >
	bool BRead( T *pValue )
	{
		if ( m_cub - m_iPos < int( sizeof( T ) ) )
			return BReportShort();
		memcpy( pValue, m_pub + m_iPos, sizeof( T ) );
		m_iPos += int( sizeof( T ) );
		return true;
	}

	bool BReadString( const char **ppch )
	{
		const void *pNul = m_iPos < m_cub ? memchr( m_pub + m_iPos, '\0', size_t( m_cub - m_iPos ) ) : nullptr;
		if ( !pNul )
			return BReportShort();
		*ppch = reinterpret_cast< const char * >( m_pub + m_iPos );
		m_iPos = int( static_cast< const uint8_t * >( pNul ) - m_pub ) + 1;
		return true;
	}

private:
	static bool BReportShort()
	{
		KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "Log event arguments end before the format's conversions do" ) );
		return false;
	}

	const uint8_t *m_pub;
	int m_cub;
	int m_iPos = 0;
};
} // namespace

void CLogger::SerializeVaArgs( const char *pchFormat, va_list argsIn, CUtlBuffer &buf )
{
	if ( !pchFormat )
		return;
	va_list args;
	va_copy( args, argsIn );
	const char *pch = pchFormat;
	while ( ( pch = strchr( pch, '%' ) ) != nullptr )
	{
		++pch;
		if ( *pch == '%' )
		{
			++pch;
			continue;
		}
		while ( *pch && !BIsLetter( *pch ) )
		{
			if ( *pch == '*' )
			{
				AssertStarWidth();
				// The width is not stored, but it is taken so that the following values stay in line
				// with their conversions (a string conversion would otherwise read the width as a pointer).
				(void)va_arg( args, int );
			}
			++pch;
		}
		const char ch = *pch;
		bool bOk = true;
		switch ( ch )
		{
		case 'd': case 'i': case 'u': case 'x': case 'X':
			buf.PutInt( va_arg( args, int ) );
			break;
		case 'c':
			buf.PutChar( static_cast< char >( va_arg( args, int ) ) );
			break;
		case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
			buf.PutDouble( va_arg( args, double ) );
			break;
		case 's':
		{
			const char *psz = va_arg( args, const char * );
			buf.PutString( psz ? psz : k_szNull );
			break;
		}
		case 'S':
			PutWideString( buf, va_arg( args, const wchar_t * ) );
			break;
		case 'p':
		{
			const void *p = va_arg( args, const void * );
			const uint64_t ul = reinterpret_cast< uintptr_t >( p );
			buf.Put( &ul, sizeof( ul ) );
			break;
		}
		case 'l':
		{
			const char chNext = pch[ 1 ];
			if ( chNext == 'l' )
			{
				buf.PutUint64( va_arg( args, unsigned long long ) );
				pch += BIsLetter( pch[ 2 ] ) ? 2 : 1;
			}
			else if ( BIsIntLetter( chNext ) )
			{
				buf.PutUint64( va_arg( args, unsigned long ) );
				++pch;
			}
			else if ( chNext == 'f' )
			{
				buf.PutDouble( va_arg( args, double ) );
				++pch;
			}
			else if ( chNext == 's' )
			{
				PutWideString( buf, va_arg( args, const wchar_t * ) );
				++pch;
			}
			else
			{
				KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__, "Unsupported format qualifier %c%c", 'l', chNext ) );
				bOk = false;
			}
			break;
		}
		case 'z':
			if ( pch[ 1 ] == 'u' )
			{
				buf.PutUint64( va_arg( args, size_t ) );
				++pch;
			}
			else
			{
				KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__, "Unsupported format qualifier %c%c", 'z', pch[ 1 ] ) );
				bOk = false;
			}
			break;
		case 'I':
			KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "Stop using I64/I32 - use lld or d, respectively" ) );
			buf.PutUint64( va_arg( args, unsigned long long ) );
			break;
		default:
			KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__, "Unrecognized character code (%c) in format string, ignoring", ch ) );
			bOk = false;
			break;
		}
		if ( !bOk )
			break;
		++pch;
	}
	va_end( args );
}

int CLogger::DeserializeVaArgs( const char *pchFormat, const void *pubArgs, int cubArgs, char *pchOut, int cchOut )
{
	CQProfScope scope( "CLogger::DeserializeVaArgs", k_nBudgetGroupLogger );
	if ( !pchOut || cchOut < 1 )
		return 0;
	pchOut[ 0 ] = '\0';
	if ( !pchFormat || !*pchFormat || cchOut < 2 )
		return 0;

	CStoredArgs stored( pubArgs, cubArgs );
	int cubUsed = 1; // the terminator
	const char *pch = pchFormat;
	while ( *pch && cubUsed < cchOut )
	{
		if ( *pch != '%' )
		{
			pchOut[ cubUsed++ - 1 ] = *pch++;
			continue;
		}
		if ( pch[ 1 ] == '%' )
		{
			pchOut[ cubUsed++ - 1 ] = '%';
			pch += 2;
			continue;
		}

		// The specification handed to the formatter: '%', flags, width and precision, then the
		// conversion. A '*' is left out, as no value is stored for it.
		char szSpec[ k_cchSpecMax ] = {};
		int cchSpec = 0;
		szSpec[ cchSpec++ ] = *pch++;
		bool bOk = true;
		while ( *pch && !BIsLetter( *pch ) )
		{
			if ( *pch == '*' )
			{
				AssertStarWidth();
				// "%.*s" without its '*' would read as precision 0.
				if ( szSpec[ cchSpec - 1 ] == '.' )
					szSpec[ --cchSpec ] = '\0';
			}
			else if ( cchSpec < k_cchSpecMax - 4 ) // room for the longest conversion ("llu") and the terminator
				szSpec[ cchSpec++ ] = *pch;
			else
				bOk = false;
			++pch;
		}
		if ( !bOk )
		{
			KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "Log format specification too long" ) );
			break;
		}
		const char ch = *pch;
		if ( !ch )
		{
			KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__, "Unrecognized character code '%c' in format string, ignoring", ch ) );
			break;
		}

		char *pchDest = pchOut + cubUsed - 1;
		const size_t cchRoom = size_t( cchOut - cubUsed );
		int cchWritten = 0;
		auto appendConversion = [ & ]( const char *pszConversion ) { Q_strncpy( szSpec + cchSpec, pszConversion, sizeof( szSpec ) - size_t( cchSpec ) ); };

		if ( BIsIntLetter( ch ) )
		{
			int32_t n;
			if ( !( bOk = stored.BRead( &n ) ) )
				break;
			const char rgch[ 2 ] = { ch, '\0' };
			appendConversion( rgch );
			cchWritten = Q_snprintf( pchDest, cchRoom, szSpec, n );
		}
		else if ( ch == 'c' )
		{
			char c;
			if ( !( bOk = stored.BRead( &c ) ) )
				break;
			appendConversion( "c" );
			cchWritten = Q_snprintf( pchDest, cchRoom, szSpec, int( static_cast< unsigned char >( c ) ) );
		}
		else if ( BIsDoubleLetter( ch ) )
		{
			double d;
			if ( !( bOk = stored.BRead( &d ) ) )
				break;
			const char rgch[ 2 ] = { ch, '\0' };
			appendConversion( rgch );
			cchWritten = Q_snprintf( pchDest, cchRoom, szSpec, d );
		}
		else if ( ch == 's' || ch == 'S' )
		{
			const char *psz;
			if ( !( bOk = stored.BReadString( &psz ) ) )
				break;
			appendConversion( "s" );
			cchWritten = Q_snprintf( pchDest, cchRoom, szSpec, psz );
		}
		else if ( ch == 'p' )
		{
			uint64_t ul;
			if ( !( bOk = stored.BRead( &ul ) ) )
				break;
			appendConversion( "p" );
			cchWritten = Q_snprintf( pchDest, cchRoom, szSpec, reinterpret_cast< void * >( static_cast< uintptr_t >( ul ) ) );
		}
		else if ( ch == 'l' )
		{
			const char chNext = pch[ 1 ];
			if ( chNext == 'l' )
			{
				// Only the integer conversions are formatted from the stored 8 bytes: "%lln" would
				// write through the value and "%llf" would read a long double that was never stored.
				const char chConv = pch[ 2 ];
				if ( !BIsIntLetter( chConv ) )
				{
					KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__, "Unsupported format qualifier ll%c", chConv ? chConv : '-' ) );
					break;
				}
				unsigned long long ull;
				if ( !( bOk = stored.BRead( &ull ) ) )
					break;
				const char rgch[ 4 ] = { 'l', 'l', chConv, '\0' };
				appendConversion( rgch );
				cchWritten = Q_snprintf( pchDest, cchRoom, szSpec, ull );
				pch += 2;
			}
			else if ( BIsIntLetter( chNext ) )
			{
				unsigned long ul;
				if ( !( bOk = stored.BRead( &ul ) ) )
					break;
				const char rgch[ 3 ] = { 'l', chNext, '\0' };
				appendConversion( rgch );
				cchWritten = Q_snprintf( pchDest, cchRoom, szSpec, ul );
				++pch;
			}
			else if ( chNext == 'f' )
			{
				double d;
				if ( !( bOk = stored.BRead( &d ) ) )
					break;
				appendConversion( "f" );
				cchWritten = Q_snprintf( pchDest, cchRoom, szSpec, d );
				++pch;
			}
			else if ( chNext == 's' )
			{
				const char *psz;
				if ( !( bOk = stored.BReadString( &psz ) ) )
					break;
				appendConversion( "s" );
				cchWritten = Q_snprintf( pchDest, cchRoom, szSpec, psz );
				++pch;
			}
			else
			{
				KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__, "Unsupported format qualifier l%c", chNext ? chNext : '-' ) );
				break;
			}
		}
		else if ( ch == 'z' )
		{
			if ( pch[ 1 ] != 'u' )
			{
				KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__, "Unsupported format qualifier z%c", pch[ 1 ] ? pch[ 1 ] : '-' ) );
				break;
			}
			uint64_t ul;
			if ( !( bOk = stored.BRead( &ul ) ) )
				break;
			appendConversion( "zu" );
			cchWritten = Q_snprintf( pchDest, cchRoom, szSpec, size_t( ul ) );
			++pch;
		}
		else if ( ch == 'I' )
		{
			KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "stop using I64/I32, use lld or d respectively" ) );
			// The size digits and the conversion letter belong to the prefix; the stored 8 bytes are
			// formatted as the 64-bit form of that conversion.
			const char *pchConv = pch + 1;
			while ( *pchConv && !BIsLetter( *pchConv ) )
				++pchConv;
			if ( !BIsIntLetter( *pchConv ) )
			{
				KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__, "Unrecognized character code '%c' in format string, ignoring", *pchConv ) );
				break;
			}
			unsigned long long ull;
			if ( !( bOk = stored.BRead( &ull ) ) )
				break;
			const char rgch[ 4 ] = { 'l', 'l', *pchConv, '\0' };
			appendConversion( rgch );
			cchWritten = Q_snprintf( pchDest, cchRoom, szSpec, ull );
			pch = pchConv;
		}
		else
		{
			KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__, "Unrecognized character code '%c' in format string, ignoring", ch ) );
			break;
		}

		cubUsed += cchWritten;
		++pch;
	}
	pchOut[ cubUsed - 1 ] = '\0';
	return cubUsed - 1;
}
