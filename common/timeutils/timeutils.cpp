// Time-interval tokens, relative day texts, the current time as a double and the daily window.
#include "common/timeutils/timeutils.h"

#include <cstdint>
#include <ctime>

#include "common/language/language.h"
#include "raro1/keyvalues.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"

namespace
{

constexpr int k_cSecondsPerMinute = 60;
constexpr int k_cSecondsPerHour = 3600;
constexpr int k_cSecondsPerDay = 86400;
// A year is a flat 365 days, 31536000 seconds, with no leap days.
constexpr int k_cSecondsPerYear = 365 * k_cSecondsPerDay;
// The window starts at noon UTC of the day that holds the time moved on by eight hours.
constexpr int64_t k_cSecondsDayShift = 8 * k_cSecondsPerHour;
constexpr RTime32 k_cSecondsWindowStart = 12 * k_cSecondsPerHour;
constexpr RTime32 k_cSecondsWindowEnd = 13 * k_cSecondsPerHour;

// Appends only the word, not the number. Just a count of exactly 1 takes the singular, so 0 gives
// "Seconds".
void AppendUnit( char *out, int outSize, int nCount, const char *pszOne, const char *pszMany )
{
	Q_strncat( out, nCount == 1 ? pszOne : pszMany, size_t( outSize ), -1 );
}

void SetNumber( KeyValues *pVars, const char *pszKey, int nValue )
{
	// Sixteen bytes fit any 32-bit int: the longest, -2147483648, needs 11 characters and the
	// terminator.
	char rgch[ 16 ];
	Q_snprintf( rgch, sizeof( rgch ), "%d", nValue );
	pVars->FindKey( pszKey, true )->SetString( rgch );
}

// Days counted the same way for both times, so only their difference matters.
int DayNumber( const struct tm &tm )
{
	// The middle term adds the leap days of earlier years, which keeps neighbours one apart across
	// New Year: 31 December 2024 gives 45260 + 30 + 365 = 45655 and 1 January 2025 gives 45625 +
	// 31 + 0 = 45656.
	return tm.tm_year * 365 + ( tm.tm_year - 1 ) / 4 + tm.tm_yday;
}

} // namespace

// Splits the interval into four numbers, then lets the largest non-zero unit choose the branch.
// The second word can only be the next smaller unit; when that is zero it is left out, not
// replaced by a smaller one.
bool BuildTimeIntervalToken( char *out, int outSize, int secondsInterval, int maxUnitCount, const char *prefix, const char *suffix,
	KeyValues **ppVars )
{
	Assert( maxUnitCount == 1 || maxUnitCount == 2 );
	Assert( secondsInterval >= 0 );
	// Returns before the tree is allocated, so nothing leaks and neither out nor *ppVars is
	// touched.
	if ( secondsInterval < 0 )
		return false;
	const bool bTwoUnits = maxUnitCount >= 2;

	const int s = secondsInterval;
	const int nDays = s / k_cSecondsPerDay;
	// Each remainder strips the larger units first: 90061 % 86400 is 3661, and 3661 / 3600 gives 1
	// hour.
	const int nHours = s % k_cSecondsPerDay / k_cSecondsPerHour;
	const int nMinutes = s % k_cSecondsPerHour / k_cSecondsPerMinute;
	const int nSeconds = s % k_cSecondsPerMinute;
	// The tree gets all four numbers, even those whose units the token does not name.
	KeyValues *pVars = new KeyValues( "vars" );
	SetNumber( pVars, "days", nDays );
	SetNumber( pVars, "hours", nHours );
	SetNumber( pVars, "minutes", nMinutes );
	SetNumber( pVars, "seconds", nSeconds );

	Q_strncpy( out, prefix ? prefix : "", size_t( outSize ) );
	if ( s >= k_cSecondsPerYear )
	{
		Q_strncat( out, "YearOrMore", size_t( outSize ), -1 );
	}
	else if ( s >= k_cSecondsPerDay )
	{
		AppendUnit( out, outSize, nDays, "Day", "Days" );
		if ( bTwoUnits && nHours > 0 )
			AppendUnit( out, outSize, nHours, "Hour", "Hours" );
	}
	else if ( s >= k_cSecondsPerHour )
	{
		AppendUnit( out, outSize, nHours, "Hour", "Hours" );
		if ( bTwoUnits && nMinutes > 0 )
			AppendUnit( out, outSize, nMinutes, "Minute", "Minutes" );
	}
	else if ( s >= k_cSecondsPerMinute )
	{
		AppendUnit( out, outSize, nMinutes, "Minute", "Minutes" );
		if ( bTwoUnits && nSeconds > 0 )
			AppendUnit( out, outSize, nSeconds, "Second", "Seconds" );
	}
	else
	{
		AppendUnit( out, outSize, nSeconds, "Second", "Seconds" );
	}
	if ( !Q_isempty( suffix ) )
		Q_strncat( out, suffix, size_t( outSize ), -1 );

	if ( ppVars )
		*ppVars = pVars;
	else
		pVars->Delete();
	return true;
}

bool FormatRelativeDay( char *out, int outSize, const char *prefix, RTime32 when, const char *language )
{
	// The language has no bearing on the text yet.
	( void )LanguageFromShortName( language, ELanguage( 0 ) );

	const time_t tWhen = when;
	const time_t tNow = CRTime().GetRTime32();
	struct tm tmWhen;
	struct tm tmNow;
	// Both times are broken down before out is written, so a failure here leaves it as it was.
	if ( !Plat_localtime( &tWhen, &tmWhen ) || !Plat_localtime( &tNow, &tmNow ) )
		return false;

	const char *pszPrefix = prefix ? prefix : "";
	// The difference is now minus when, so a positive number means the past.
	switch ( DayNumber( tmNow ) - DayNumber( tmWhen ) )
	{
	case 0:
		Q_snprintf( out, size_t( outSize ), "%sToday", pszPrefix );
		return true;
	case 1:
		Q_snprintf( out, size_t( outSize ), "%sYesterday", pszPrefix );
		return true;
	case -1:
		Q_snprintf( out, size_t( outSize ), "%sTomorrow", pszPrefix );
		return true;
	default:
		break;
	}

	// The date goes through a local buffer because strftime returns 0 when its text does not fit.
	// This way a short out receives a cut date instead of causing a failure. The prefix is not
	// added to this form.
	char rgchDate[ 256 ];
	if ( strftime( rgchDate, sizeof( rgchDate ), "%x", &tmWhen ) == 0 )
		return false;
	Q_strncpy( out, rgchDate, size_t( outSize ) );
	return true;
}

double GetCurrentUnixTimeDouble()
{
	return Plat_FileTimeToUnixTime( Plat_GetFileTime() );
}

void GetDayWindowUTC( RTime32 when, RTime32 *pStart, RTime32 *pEnd )
{
	// Summed in 64 bits so that a time near the top of RTime32 cannot wrap. For 57600 the sum is
	// 86400, the start of the second day, so the window is 129600 to 133200.
	const int64_t nShifted = int64_t( when ) + k_cSecondsDayShift;
	const RTime32 rtimeDay = nShifted <= int64_t( UINT32_MAX ) ? CRTime::RTime32BeginningOfDayUTC( RTime32( nShifted ) ) : 0;
	*pStart = rtimeDay + k_cSecondsWindowStart;
	*pEnd = rtimeDay + k_cSecondsWindowEnd;
}
