// Memory sizes as text for the validator's and the allocator's reports.
#include "zuza0/validator.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
// Text returned by FormatMemorySize lasts until the eighth later call takes the same slot, so one
// message can carry several sizes.
constexpr int k_nFormatBuffers = 8;
constexpr int k_cchFormatBuffer = 32;
// Enough for every float with the decimals a buffer can show.
constexpr int k_nMaxDecimals = 16;
} // namespace

const char *FormatMemorySize( int nDecimals, bool bBinaryUnits, float flBytes )
{
	static char s_rgszBuffers[ k_nFormatBuffers ][ k_cchFormatBuffer ];
	static std::atomic< unsigned > s_iNextBuffer{ 0 };
	// The atomic counter gives concurrent callers different slots. Its wrap at the unsigned
	// maximum keeps the rotation even, since that range divides by eight.
	char *pchOut = s_rgszBuffers[ s_iNextBuffer.fetch_add( 1, std::memory_order_relaxed ) % k_nFormatBuffers ];
	FormatMemorySizeInto( pchOut, k_cchFormatBuffer, nDecimals, bBinaryUnits, flBytes );
	return pchOut;
}

void FormatMemorySizeInto( char *pchOut, size_t cchOut, int nDecimals, bool bBinaryUnits, float flBytes )
{
	if ( cchOut == 0 )
		return;

	struct Unit_t
	{
		double m_flSize;
		const char *m_pchName;
	};
	static const Unit_t s_rgBinaryUnits[] = { { 1073741824.0, " GiB" }, { 1048576.0, " MiB" }, { 1024.0, " KiB" } };
	static const Unit_t s_rgDecimalUnits[] = { { 1e9, " GB" }, { 1e6, " MB" }, { 1000.0, " KB" } };
	// The largest unit the value exceeds, else bytes.
	double flValue = flBytes;
	const char *pchUnit = " bytes";
	for ( const Unit_t &unit : bBinaryUnits ? s_rgBinaryUnits : s_rgDecimalUnits )
	{
		// The test is strict: 1024 stays "1,024 bytes", while 1025 becomes "1.00 KiB".
		if ( flValue > unit.m_flSize )
		{
			flValue /= unit.m_flSize;
			pchUnit = unit.m_pchName;
			break;
		}
	}

	char szNumber[ 64 ];
	// Whole values drop their decimals, so 3 GiB prints as "3 GiB" even with nDecimals 2. The 9e18
	// bound keeps llround within the range of long long.
	if ( std::fabs( flValue ) < 9e18 && std::fabs( flValue - std::round( flValue ) ) < 0.00001 )
		snprintf( szNumber, sizeof( szNumber ), "%lld", static_cast< long long >( std::llround( flValue ) ) );
	else
		snprintf( szNumber, sizeof( szNumber ), "%.*f", nDecimals < 0 ? 0 : ( nDecimals > k_nMaxDecimals ? k_nMaxDecimals : nDecimals ), flValue );

	// Thousands separators in the integer part, counted back from the decimal point or the end.
	const size_t cchNumber = strlen( szNumber );
	const char *pchPoint = strchr( szNumber, '.' );
	const size_t cchInteger = pchPoint ? static_cast< size_t >( pchPoint - szNumber ) : cchNumber;
	const size_t cchSign = szNumber[ 0 ] == '-' ? 1 : 0;
	const size_t cchDigits = cchInteger - cchSign;

	size_t cchWritten = 0;
	// One byte stays reserved for the terminator and what does not fit is dropped, so a 6-byte
	// buffer gets "1,234".
	auto put = [ & ]( char ch ) {
		if ( cchWritten + 1 < cchOut )
			pchOut[ cchWritten++ ] = ch;
	};
	for ( size_t i = 0; i < cchInteger; ++i )
	{
		// For "1234567" commas fall at i = 1 and 4, with 6 and 3 digits left; i > cchSign stops
		// "-123456" from becoming "-,123,456".
		if ( i > cchSign && ( cchInteger - i ) % 3 == 0 && cchDigits > 3 )
			put( ',' );
		put( szNumber[ i ] );
	}
	for ( size_t i = cchInteger; i < cchNumber; ++i )
		put( szNumber[ i ] );
	for ( const char *pch = pchUnit; *pch; ++pch )
		put( *pch );
	pchOut[ cchWritten ] = '\0';
}
