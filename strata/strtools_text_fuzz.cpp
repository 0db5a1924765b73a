// The text tools that read outside input, over arbitrary bytes: HTML escaping, entity decoding and
// summaries (the copies get a source without a terminator, so reading past its length shows), UUID
// parsing, edit distance, and case conversion, whose measured size must equal what it writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"
#include "strata/strtools_unicode.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t nSize )
{
	if ( nSize == 0 || nSize > 1 << 12 )
		return 0;
	const int nSrcLen = int( nSize - 1 );
	const int nDestSize = 1 + pData[ 0 ] % 64;
	// Exactly the bytes, no terminator behind them.
	const std::vector< char > bytes( pData + 1, pData + nSize );
	const std::string text( bytes.begin(), bytes.end() );

	std::vector< char > dest( static_cast< size_t >( nDestSize ) );
	Q_HTMLUnescape( dest.data(), nDestSize, bytes.data(), nSrcLen );
	if ( strnlen( dest.data(), size_t( nDestSize ) ) >= size_t( nDestSize ) )
		abort();
	Q_HTMLEscape( dest.data(), nDestSize, bytes.data(), nSrcLen, pData[ 0 ] & 1 );
	Q_StripBracketTags( dest.data(), nDestSize, bytes.data(), nSrcLen );

	const char *rgpszAllowed[] = { "b", "p", "\n" };
	CUtlBuffer buf;
	Q_HTMLToSummaryTextBasic( buf, text.c_str(), rgpszAllowed, int( pData[ 0 ] % 4 ), pData[ 0 ] % 32 );
	if ( buf.TellPut() == 0 || buf.Base()[ buf.TellPut() - 1 ] != 0 )
		abort();

	UUID_t uuid;
	Q_ConvertStringToUUID( text.c_str(), pData[ 0 ] % 4, &uuid );

	if ( nSize <= 256 )
	{
		const size_t nHalf = text.size() / 2;
		Q_LevenshteinDistance( CUtlString( text.substr( 0, nHalf ).c_str() ), CUtlString( text.c_str() + nHalf ), nullptr );
	}

	const int nCaseFlags = ( pData[ 0 ] & 1 ) | ( pData[ 0 ] & 8 );
	const EUnicodeConvertFlags eFlags = EUnicodeConvertFlags( ( pData[ 0 ] >> 4 ) & 3 );
	const int cubNeeded = Q_UTF8ChangeCase( text.c_str(), nullptr, 0, nCaseFlags, eFlags );
	std::vector< char > out( size_t( cubNeeded > 0 ? cubNeeded : 1 ) );
	const int cubWritten = Q_UTF8ChangeCase( text.c_str(), out.data(), int( out.size() ), nCaseFlags, eFlags );
	if ( cubNeeded > 0 && ( cubWritten != cubNeeded || strlen( out.data() ) + 1 != size_t( cubNeeded ) ) )
		abort();
	std::vector< char > small( static_cast< size_t >( nDestSize ) );
	if ( cubNeeded > 0 && Q_UTF8ChangeCase( text.c_str(), small.data(), nDestSize, nCaseFlags, eFlags | k_EUnicodeConvertMeasureTruncated ) != cubNeeded )
		abort();
	return 0;
}
