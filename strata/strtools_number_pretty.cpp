// Display text for byte counts, bit rates and large numbers, with the locale's thousands separator.
// Results live in rotating static slots (8 per function) so callers can use several in one line of
// output without allocating; the slot counters are unsynchronised, so use these from one thread.

#include "strata/strtools_number.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

constexpr int k_cPrettySlots = 8;
constexpr int k_cchPrettySlot = 32;

char *NextSlot( char ( &rgSlots )[ k_cPrettySlots ][ k_cchPrettySlot ], int &iSlot )
{
	char *pSlot = rgSlots[ iSlot ];
	iSlot = ( iSlot + 1 ) % k_cPrettySlots;
	return pSlot;
}

// Copies pText into pOut (room for cchOut - 1 characters), putting pSep before every character that
// leaves a positive multiple of three characters up to iGroupEnd. A character right after a leading
// minus sign gets none. Returns false when the result did not fit, leaving pOut unspecified.
bool CopyWithSeparators( const char *pText, int iGroupEnd, const char *pSep, char *pOut, int cchOut )
{
	const int cchSep = int( strlen( pSep ) );
	int iOut = 0;
	for ( int i = 0; pText[ i ]; ++i )
	{
		const int cRemaining = iGroupEnd - i;
		const bool bAfterSign = i == 1 && pText[ 0 ] == '-';
		if ( i > 0 && !bAfterSign && cRemaining > 0 && cRemaining % 3 == 0 )
		{
			if ( iOut + cchSep >= cchOut )
				return false;
			for ( int s = 0; s < cchSep; ++s )
				pOut[ iOut++ ] = pSep[ s ];
		}
		if ( iOut + 1 >= cchOut )
			return false;
		pOut[ iOut++ ] = pText[ i ];
	}
	pOut[ iOut ] = '\0';
	return true;
}

} // namespace

const char *Q_PrettySize( int nDecimalPlaces, bool bBinaryUnits, bool bBitsPerSecond, float value )
{
	static char s_rgSlots[ k_cPrettySlots ][ k_cchPrettySlot ];
	static int s_iSlot;
	char *pSlot = NextSlot( s_rgSlots, s_iSlot );

	const lconv *pLocale = localeconv();
	const char *pDecimalPoint = pLocale->decimal_point;
	const char *pThousandsSep = pLocale->thousands_sep;

	const double G = bBinaryUnits ? 1073741824.0 : 1e9;
	const double M = bBinaryUnits ? 1048576.0 : 1e6;
	const double K = bBinaryUnits ? 1024.0 : 1e3;
	double dValue = value;
	const char *pUnit;
	if ( dValue > G )
	{
		dValue /= G;
		pUnit = bBitsPerSecond ? " Gbps" : " GB";
	}
	else if ( dValue > M )
	{
		dValue /= M;
		pUnit = bBitsPerSecond ? " Mbps" : " MB";
	}
	else if ( dValue > K )
	{
		dValue /= K;
		pUnit = bBitsPerSecond ? " Kbps" : " KB";
	}
	else
	{
		pUnit = bBitsPerSecond ? " bps" : " bytes";
	}

	const int nPlaces = nDecimalPlaces > 0 ? nDecimalPlaces : 0;
	// Larger than a slot so the search for the decimal point below always sees the whole number.
	char szScratch[ 128 ];
	double dWhole = trunc( dValue );
	if ( dWhole == 0.0 )
		dWhole = 0.0; // no "-0"
	if ( fabs( dValue - dWhole ) < 0.00001 )
		snprintf( szScratch, sizeof( szScratch ), "%.0f%s", dWhole, pUnit ); // an integer: same text as %i
	else
		snprintf( szScratch, sizeof( szScratch ), "%.*f%s", nPlaces, dValue, pUnit );

	const char *pGroupEnd = strstr( szScratch, pDecimalPoint );
	if ( pDecimalPoint[ 0 ] == '\0' || pGroupEnd == nullptr )
		pGroupEnd = strchr( szScratch, ' ' );
	const int iGroupEnd = pGroupEnd ? int( pGroupEnd - szScratch ) : int( strlen( szScratch ) );

	if ( !CopyWithSeparators( szScratch, iGroupEnd, pThousandsSep, pSlot, k_cchPrettySlot ) )
	{
		// Beyond about 10^18 units the text cannot fit a slot; the exponent form keeps the magnitude and
		// the unit readable instead of cutting digits off.
		snprintf( pSlot, k_cchPrettySlot, "%.*e%s", nPlaces < 6 ? nPlaces : 6, dValue, pUnit );
	}
	return pSlot;
}

const char *Q_PrettyNumber( int64_t value, int width )
{
	static char s_rgSlots[ k_cPrettySlots ][ k_cchPrettySlot ];
	static int s_iSlot;
	char *pSlot = NextSlot( s_rgSlots, s_iSlot );

	if ( width > k_cchPrettySlot - 1 )
		width = k_cchPrettySlot - 1;
	if ( width < 0 )
		width = 0;
	snprintf( pSlot, k_cchPrettySlot, "%lld", ( long long )value );

	const char *pThousandsSep = localeconv()->thousands_sep;
	const int cchSep = int( strlen( pThousandsSep ) );

	// Built back to front so separators and padding go in as the digits are walked from the last one.
	// Room for 20 digits, a sign and 6 separators of up to 16 bytes.
	char szReversed[ 128 ];
	int cchReversed = 0;
	int cDigits = 0;
	for ( int i = int( strlen( pSlot ) ) - 1; i >= 0; --i )
	{
		szReversed[ cchReversed++ ] = pSlot[ i ];
		const bool bDigitBefore = i > 0 && pSlot[ i - 1 ] >= '0' && pSlot[ i - 1 ] <= '9';
		if ( pSlot[ i ] >= '0' && pSlot[ i ] <= '9' && ++cDigits % 3 == 0 && bDigitBefore && cchSep <= 16 )
		{
			for ( int s = cchSep - 1; s >= 0; --s )
				szReversed[ cchReversed++ ] = pThousandsSep[ s ];
		}
	}

	if ( cchSep <= 16 && cchReversed < k_cchPrettySlot )
	{
		while ( cchReversed < width )
			szReversed[ cchReversed++ ] = ' ';
		for ( int i = 0; i < cchReversed; ++i )
			pSlot[ i ] = szReversed[ cchReversed - 1 - i ];
		pSlot[ cchReversed ] = '\0';
	}
	else
	{
		// Only a multi-byte separator can push a number past the slot; it then goes out without any.
		char szPlain[ k_cchPrettySlot ];
		snprintf( szPlain, sizeof( szPlain ), "%*lld", width, ( long long )value );
		memcpy( pSlot, szPlain, sizeof( szPlain ) );
	}
	return pSlot;
}
