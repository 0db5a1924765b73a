// Components, day and month boundaries, calendar arithmetic and granularity of RTime32 values.
#include "rtime.h"

#include <climits>

#include "common/rtime/rtime_internal.h"
#include "zuza0/dbg.h"

namespace
{
// Adds a delta to a broken-down field; false when the field cannot hold the result.
bool AddToField( int &nField, int64_t nDelta )
{
	// The sum is formed in 64 bits because int overflow is undefined: a day field of 31 plus
	// 2147483647 gives 2147483678, above INT_MAX, so the field stays untouched and the callers
	// return 0.
	const int64_t nResult = int64_t( nField ) + nDelta;
	if ( nResult < INT_MIN || nResult > INT_MAX )
		return false;
	nField = int( nResult );
	return true;
}

// 00:00:00 of a day near the time: months moved by nMonthDelta, then the day of the month set to
// nDayOfMonth (unless it is negative; 0 is the last day of the month before), then moved by nDayDelta.
RTime32 DayBoundary( RTime32 rtime, bool bUTC, int nMonthDelta, int nDayOfMonth, int nDayDelta )
{
	struct tm tmTime;
	if ( !( bUTC ? BreakDownUTC( rtime, &tmTime ) : BreakDownLocal( rtime, &tmTime ) ) )
		return 0;
	tmTime.tm_hour = tmTime.tm_min = tmTime.tm_sec = 0;
	// The month may leave 0..11 here; the conversion at the end carries it into the neighbouring
	// year.
	tmTime.tm_mon += nMonthDelta;
	// Replacing the day also drops one that the moved month lacks: from 31 May with a month delta
	// of -1, day 1 gives 1 April, whereas keeping 31 would spill back into May.
	if ( nDayOfMonth >= 0 )
		tmTime.tm_mday = nDayOfMonth;
	if ( !AddToField( tmTime.tm_mday, nDayDelta ) )
		return 0;
	// Normalising calendar fields instead of adding 86400 seconds a day keeps the result at local
	// midnight when a day has 23 or 25 hours. From 31 May 2024 a day delta of -31 gives day 0 of
	// May, which is 30 April.
	return bUTC ? RTime32FromUTCTm( &tmTime ) : RTime32FromLocalTm( &tmTime );
}

// A broken-down field of the held time, or -1 when the time cannot be broken down.
int LocalField( RTime32 rtime, int tm::*pField )
{
	struct tm tmTime;
	return BreakDownLocal( rtime, &tmTime ) ? tmTime.*pField : -1;
}

int UTCField( RTime32 rtime, int tm::*pField )
{
	struct tm tmTime;
	return BreakDownUTC( rtime, &tmTime ) ? tmTime.*pField : -1;
}

// Both hours are inclusive, so a last hour of 17 holds until 17:59:59. The system clock is read
// directly, so a time pinned in the CRTime cache has no influence.
bool IsLocalHourNow( int nFirstHour, int nLastHour, bool bWeekdaysOnly )
{
	struct tm tmNow;
	const time_t tNow = time( nullptr );
	if ( localtime_r( &tNow, &tmNow ) == nullptr )
		return false;
	if ( bWeekdaysOnly && ( tmNow.tm_wday < 1 || tmNow.tm_wday > 5 ) )
		return false;
	return tmNow.tm_hour >= nFirstHour && tmNow.tm_hour <= nLastHour;
}
} // namespace

int CRTime::GetYear() const
{
	// The failure value is tested before the offset is added, or -1 would come out as the year
	// 1899.
	const int nYear = LocalField( m_rtime, &tm::tm_year );
	return nYear == -1 ? -1 : nYear + 1900;
}
// Months count from 0 here while GetDaysInMonth expects 1 to 12: May is 4 and needs 1 added.
int CRTime::GetMonth() const { return LocalField( m_rtime, &tm::tm_mon ); }
int CRTime::GetDayOfYear() const { return LocalField( m_rtime, &tm::tm_yday ); }
int CRTime::GetDayOfMonth() const { return LocalField( m_rtime, &tm::tm_mday ); }
int CRTime::GetDayOfWeek() const { return LocalField( m_rtime, &tm::tm_wday ); }
int CRTime::GetHour() const { return LocalField( m_rtime, &tm::tm_hour ); }
int CRTime::GetMinute() const { return LocalField( m_rtime, &tm::tm_min ); }
int CRTime::GetSecond() const { return LocalField( m_rtime, &tm::tm_sec ); }

int CRTime::GetYearUTC() const
{
	const int nYear = UTCField( m_rtime, &tm::tm_year );
	return nYear == -1 ? -1 : nYear + 1900;
}
int CRTime::GetMonthUTC() const { return UTCField( m_rtime, &tm::tm_mon ); }
int CRTime::GetDayOfYearUTC() const { return UTCField( m_rtime, &tm::tm_yday ); }
int CRTime::GetDayOfMonthUTC() const { return UTCField( m_rtime, &tm::tm_mday ); }
int CRTime::GetDayOfWeekUTC() const { return UTCField( m_rtime, &tm::tm_wday ); }
int CRTime::GetHourUTC() const { return UTCField( m_rtime, &tm::tm_hour ); }
int CRTime::GetMinuteUTC() const { return UTCField( m_rtime, &tm::tm_min ); }
int CRTime::GetSecondUTC() const { return UTCField( m_rtime, &tm::tm_sec ); }

int CRTime::GetWeekOfYearUTC() const
{
	// Days from the year's start to the Sunday that opens this week; negative when that Sunday
	// lies in the previous year.
	const int nDays = GetDayOfYearUTC() - GetDayOfWeekUTC();
	// Integer division truncates toward zero, so negatives are rounded down by hand: Monday 1
	// January gives 0 - 1 = -1 and then -( ( 1 + 6 ) / 7 ) = -1, not 0.
	return nDays >= 0 ? nDays / 7 : -( ( -nDays + 6 ) / 7 );
}

bool CRTime::BIsLeapYear( int nYear )
{
	return ( nYear % 4 == 0 && nYear % 100 != 0 ) || nYear % 400 == 0;
}

int CRTime::GetDaysInMonth( int nYear, int nMonth )
{
	Assert( nYear > 1712 );
	switch ( nMonth )
	{
	case 4:
	case 6:
	case 9:
	case 11:
		return 30;
	case 2:
		return BIsLeapYear( nYear ) ? 29 : 28;
	default:
		// A month outside 1 to 12 also lands here: it is reported and counted as 31 days.
		Assert( nMonth == 1 || nMonth == 3 || nMonth == 5 || nMonth == 7 || nMonth == 8 || nMonth == 10 || nMonth == 12 );
		return 31;
	}
}

RTime32 CRTime::RTime32BeginningOfDay( RTime32 rtime ) { return DayBoundary( rtime, false, 0, -1, 0 ); }
RTime32 CRTime::RTime32BeginningOfNextDay( RTime32 rtime ) { return DayBoundary( rtime, false, 0, -1, 1 ); }
RTime32 CRTime::RTime32BeginningOfPrevDay( RTime32 rtime ) { return DayBoundary( rtime, false, 0, -1, -1 ); }
RTime32 CRTime::RTime32BeginningOfDayAdd( RTime32 rtime, int nDays ) { return DayBoundary( rtime, false, 0, -1, nDays ); }
RTime32 CRTime::RTime32FirstDayOfMonth( RTime32 rtime ) { return DayBoundary( rtime, false, 0, 1, 0 ); }
// Day 0 of the following month is the last day of this one: 31 May becomes day 0 of June, which is
// 31 May at 00:00. No month length is needed.
RTime32 CRTime::RTime32LastDayOfMonth( RTime32 rtime ) { return DayBoundary( rtime, false, 1, 0, 0 ); }
RTime32 CRTime::RTime32FirstDayOfPrevMonth( RTime32 rtime ) { return DayBoundary( rtime, false, -1, 1, 0 ); }
RTime32 CRTime::RTime32LastDayOfPrevMonth( RTime32 rtime ) { return DayBoundary( rtime, false, 0, 0, 0 ); }
RTime32 CRTime::RTime32FirstDayOfNextMonth( RTime32 rtime ) { return DayBoundary( rtime, false, 1, 1, 0 ); }
RTime32 CRTime::RTime32LastDayOfNextMonth( RTime32 rtime ) { return DayBoundary( rtime, false, 2, 0, 0 ); }
RTime32 CRTime::RTime32BeginningOfDayUTC( RTime32 rtime ) { return DayBoundary( rtime, true, 0, -1, 0 ); }
RTime32 CRTime::RTime32BeginningOfNextDayUTC( RTime32 rtime ) { return DayBoundary( rtime, true, 0, -1, 1 ); }
RTime32 CRTime::RTime32BeginningOfPrevDayUTC( RTime32 rtime ) { return DayBoundary( rtime, true, 0, -1, -1 ); }
RTime32 CRTime::RTime32BeginningOfDayAddUTC( RTime32 rtime, int nDays ) { return DayBoundary( rtime, true, 0, -1, nDays ); }
RTime32 CRTime::RTime32FirstDayOfMonthUTC( RTime32 rtime ) { return DayBoundary( rtime, true, 0, 1, 0 ); }
RTime32 CRTime::RTime32LastDayOfMonthUTC( RTime32 rtime ) { return DayBoundary( rtime, true, 1, 0, 0 ); }
RTime32 CRTime::RTime32FirstDayOfPrevMonthUTC( RTime32 rtime ) { return DayBoundary( rtime, true, -1, 1, 0 ); }
RTime32 CRTime::RTime32LastDayOfPrevMonthUTC( RTime32 rtime ) { return DayBoundary( rtime, true, 0, 0, 0 ); }
RTime32 CRTime::RTime32FirstDayOfNextMonthUTC( RTime32 rtime ) { return DayBoundary( rtime, true, 1, 1, 0 ); }
RTime32 CRTime::RTime32LastDayOfNextMonthUTC( RTime32 rtime ) { return DayBoundary( rtime, true, 2, 0, 0 ); }

RTime32 CRTime::RTime32SetDayOfMonth( RTime32 rtime, int nDay )
{
	Assert( nDay > 0 );
	Assert( nDay < 32 );
	struct tm tmTime;
	if ( !BreakDownLocal( rtime, &tmTime ) )
		return 0;
	// tm counts years from 1900 and months from 0, while GetDaysInMonth takes the full year and
	// months from 1.
	const int nDaysInMonth = GetDaysInMonth( tmTime.tm_year + 1900, tmTime.tm_mon + 1 );
	tmTime.tm_mday = nDay > nDaysInMonth ? nDaysInMonth : nDay;
	tmTime.tm_hour = tmTime.tm_min = tmTime.tm_sec = 0;
	return RTime32FromLocalTm( &tmTime );
}

RTime32 CRTime::RTime32AddMonthsOnDay( int nDay, RTime32 rtime, int n )
{
	// Starting from day 1 means no month is too short for the move; the wanted day is clamped only
	// in the target month. Day 31 from 31 January 2024 plus one month goes through 1 January and 1
	// February to 29 February, 00:00.
	return RTime32SetDayOfMonth( RTime32DateAdd( RTime32FirstDayOfMonth( rtime ), n, k_ERTimeUnitMonths ), nDay );
}

RTime32 RTime32DateAdd( RTime32 rtime, int32_t n, int nUnit )
{
	struct tm tmTime;
	if ( !BreakDownLocal( rtime, &tmTime ) )
		return 0;

	bool bFits = true;
	switch ( nUnit )
	{
	case k_ERTimeUnitSeconds:
	case k_ERTimeUnitMinutes:
	case k_ERTimeUnitHours:
	{
		// The daylight-saving flag stays as it was: wall-clock arithmetic keeps its starting offset.
		int &nField = nUnit == k_ERTimeUnitSeconds ? tmTime.tm_sec : nUnit == k_ERTimeUnitMinutes ? tmTime.tm_min : tmTime.tm_hour;
		if ( !AddToField( nField, n ) )
			return 0;
		// mktime is called directly because RTime32FromLocalTm would decide the daylight-saving
		// flag anew. 01:30 EST plus one hour on the spring change day is 02:30 EST, which is 03:30
		// EDT, exactly 3600 seconds on.
		return RTime32FromTimeT( mktime( &tmTime ) );
	}
	case k_ERTimeUnitDays:
		bFits = AddToField( tmTime.tm_mday, n );
		break;
	case k_ERTimeUnitWeeks:
		// Widening before the multiplication keeps a large week count from overflowing 32 bits.
		bFits = AddToField( tmTime.tm_mday, int64_t( n ) * 7 );
		break;
	case k_ERTimeUnitYears:
		bFits = AddToField( tmTime.tm_year, n );
		break;
	case k_ERTimeUnitMonths:
		// Only days 29 to 31 can be missing from a month. The nested call starts on day 1, so it
		// does not come back here. This path yields 00:00, while days up to 28 keep their time of
		// day.
		if ( tmTime.tm_mday > 28 )
		{
			// Month ends differ: move the month's first day, then clamp the day in the target month.
			const RTime32 rtimeMoved = RTime32DateAdd( CRTime::RTime32FirstDayOfMonth( rtime ), n, k_ERTimeUnitMonths );
			return CRTime::RTime32SetDayOfMonth( rtimeMoved, tmTime.tm_mday );
		}
		bFits = AddToField( tmTime.tm_mon, n );
		break;
	case k_ERTimeUnitInfinite:
		return k_RTime32Infinite;
	default:
		AssertMsg( false, "Bad flag in RTime32DateAdd" );
		return RTime32FromTimeT( mktime( &tmTime ) );
	}
	if ( !bFits )
		return 0;
	// After a move the new date may have another offset, so mktime decides it and the wall clock
	// stays. With n of 0 the flag is kept, so a time in the repeated autumn hour is not taken for
	// its twin.
	if ( n != 0 )
		tmTime.tm_isdst = -1;
	return RTime32FromTimeT( mktime( &tmTime ) );
}

RTime32 RTime32DateAddUTC( RTime32 rtime, int32_t n, int nUnit )
{
	switch ( nUnit )
	{
	case k_ERTimeUnitSeconds:
		// Unsigned arithmetic modulo 2^32 makes negative counts work: 1000 plus -2 minutes gives
		// 880. UTC has no offset changes, so fixed lengths suffice up to weeks.
		return rtime + uint32_t( n );
	case k_ERTimeUnitMinutes:
		return rtime + 60u * uint32_t( n );
	case k_ERTimeUnitHours:
		return rtime + 3600u * uint32_t( n );
	case k_ERTimeUnitDays:
		return rtime + 86400u * uint32_t( n );
	case k_ERTimeUnitWeeks:
		return rtime + 604800u * uint32_t( n );
	case k_ERTimeUnitMonths:
	{
		struct tm tmTime;
		if ( !BreakDownUTC( rtime, &tmTime ) )
			return 0;
		const int nStartDay = tmTime.tm_mday;
		if ( !AddToField( tmTime.tm_mon, n ) )
			return 0;
		const RTime32 rtimeMoved = RTime32FromUTCTm( &tmTime );
		if ( rtimeMoved == 0 )
			return 0;
		// The conversion normalises tmTime in place, so a changed day reveals a spill: 31 January
		// 2023 plus one month is 31 February, which becomes 3 March, and day 0 of March is 28
		// February at the same time of day.
		if ( tmTime.tm_mday == nStartDay )
			return rtimeMoved;
		// The target month was shorter: day 0 of the month it spilled into is its last day.
		tmTime.tm_mday = 0;
		return RTime32FromUTCTm( &tmTime );
	}
	case k_ERTimeUnitYears:
	{
		struct tm tmTime;
		if ( !BreakDownUTC( rtime, &tmTime ) )
			return 0;
		// Noted before the conversion rewrites the fields: 29 February 2025 turns into 1 March,
		// and one day is taken off to give 28 February. The local form leaves it at 1 March.
		const bool bLeapDay = tmTime.tm_mon == 1 && tmTime.tm_mday == 29;
		if ( !AddToField( tmTime.tm_year, n ) )
			return 0;
		const RTime32 rtimeMoved = RTime32FromUTCTm( &tmTime );
		if ( bLeapDay && rtimeMoved != 0 && tmTime.tm_mon == 2 && tmTime.tm_mday == 1 )
			return rtimeMoved - 86400;
		return rtimeMoved;
	}
	case k_ERTimeUnitInfinite:
		return k_RTime32Infinite;
	default:
		AssertMsg( false, "Bad flag in RTime32DateAdd" );
		return 0;
	}
}

int CRTime::RTime32CompareGranularity( RTime32 rtimeA, RTime32 rtimeB, bool *pbOutsideWeek )
{
	struct tm tmA;
	struct tm tmB;
	// On this path the caller's flag is not written.
	if ( !BreakDownLocal( rtimeA, &tmA ) || !BreakDownLocal( rtimeB, &tmB ) )
		return k_ERTimeUnitInfinite;
	if ( pbOutsideWeek )
		*pbOutsideWeek = false;

	const bool bYearsDiffer = tmA.tm_year != tmB.tm_year;
	const bool bMonthsDiffer = tmA.tm_mon != tmB.tm_mon;
	const uint32_t unApart = rtimeA > rtimeB ? rtimeA - rtimeB : rtimeB - rtimeA;
	if ( unApart <= 604800 )
	{
		if ( tmA.tm_yday == tmB.tm_yday )
		{
			if ( bYearsDiffer )
				return k_ERTimeUnitYears;
			if ( bMonthsDiffer )
				return k_ERTimeUnitMonths;
			// In the repeated autumn hour 01:30 EDT and 01:30 EST agree in hour, minute and
			// second; only the daylight-saving flag tells them apart.
			if ( tmA.tm_hour != tmB.tm_hour || tmA.tm_isdst != tmB.tm_isdst )
				return k_ERTimeUnitHours;
			if ( tmA.tm_min != tmB.tm_min )
				return k_ERTimeUnitMinutes;
			if ( tmA.tm_sec != tmB.tm_sec )
				return k_ERTimeUnitSeconds;
			return 0;
		}
		const struct tm &tmEarlier = rtimeA < rtimeB ? tmA : tmB;
		const struct tm &tmLater = rtimeA < rtimeB ? tmB : tmA;
		// Weeks begin on Sunday. Wednesday to Friday is 5 > 3, the same week; Friday to Monday is
		// 1 > 5, false, so it falls through to the outside-week result. Exactly seven days apart
		// has equal weekdays and falls through too.
		if ( tmLater.tm_wday > tmEarlier.tm_wday )
		{
			if ( bYearsDiffer )
				return k_ERTimeUnitYears;
			return bMonthsDiffer ? k_ERTimeUnitMonths : k_ERTimeUnitDays;
		}
	}
	if ( pbOutsideWeek )
		*pbOutsideWeek = true;
	if ( bYearsDiffer )
		return k_ERTimeUnitYears;
	// Calendar fields decide, not the distance: 1 and 30 June share a month and so differ by
	// weeks.
	return bMonthsDiffer ? k_ERTimeUnitMonths : k_ERTimeUnitWeeks;
}

bool IsLocalWeekdayOfficeHours()
{
	return IsLocalHourNow( 9, 17, true );
}

bool IsLocalExtendedHours()
{
	return IsLocalHourNow( 9, 20, false );
}
