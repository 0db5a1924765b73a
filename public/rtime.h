// Calendar time: RTime32 counts seconds since 1970-01-01 00:00:00 UTC in 32 unsigned bits. CRTime keeps
// the process-wide "now" that the main loop refreshes once per frame, and gives the text forms, the
// calendar arithmetic (local time through localtime_r/mktime, UTC through gmtime_r/timegm), boundaries
// and components. Text results live in the calling thread's rotating scratch buffers (use them at once).
// The cache is written by the main thread only; every other function may run on any thread.
#pragma once

#include <cstdint>

typedef uint32_t RTime32;

constexpr RTime32 k_RTime32Nil = 0;
constexpr RTime32 k_RTime32Infinite = 0x7FFFFFFF;
constexpr RTime32 k_RTime32MinValid = 10; // 1 to 9 are reserved and print as invalid

// Units of the date arithmetic.
enum ERTimeUnit
{
	k_ERTimeUnitSeconds = 1,
	k_ERTimeUnitMinutes = 2,
	k_ERTimeUnitHours = 3,
	k_ERTimeUnitDays = 4,
	k_ERTimeUnitWeeks = 5,
	k_ERTimeUnitMonths = 6,
	k_ERTimeUnitYears = 7,
	k_ERTimeUnitInfinite = 8,
};

// Adds n units in local wall-clock time. Whole months from a day of the month of 29 or later land on
// that day (or the month's last day) at 00:00:00; 29 February moved by whole years becomes 1 March.
// An unknown unit is reported and gives the time unchanged.
RTime32 RTime32DateAdd( RTime32 rtime, int32_t n, int nUnit );
// Adds n units in UTC. Months and years keep the time of day and clamp to the target month's last
// day. An unknown unit is reported and gives 0.
RTime32 RTime32DateAddUTC( RTime32 rtime, int32_t n, int nUnit );

// Now (time(NULL)) is Monday to Friday, local hour 9 to 17; now's local hour is 9 to 20.
bool IsLocalWeekdayOfficeHours();
bool IsLocalExtendedHours();

class CRTime
{
public:
	// The cached current time (time(NULL) while the cache is still empty, which also fills it).
	CRTime();
	explicit CRTime( RTime32 rtime ) : m_rtime( rtime ) {}

	RTime32 GetRTime32() const { return m_rtime; }

	// ---- the per-frame cache
	// Stores time(NULL); when the second changed, rewrites the local "hh:mm:ss" and "mm/dd/yy" texts.
	static void UpdateRealTime();
	static RTime32 RTime32TimeCur();
	// Puts rtime in the cache as if a refresh had read it (0 empties it); the texts are left as they are.
	static void SetRTime32TimeCurForTesting( RTime32 rtime );
	static const char *PchTimeCur(); // "hh:mm:ss" of the last refresh that changed the second
	static const char *PchDateCur(); // "mm/dd/yy" of the same refresh

	// ---- text forms. 0 prints "NIL" ("Nil time value" in the debug form), 0x7FFFFFFF "Infinite time
	// value" and 1 to 9 "Invalid time value".
	// Local "yyyy-mm-dd hh:mm:ss", or without punctuation, or the date alone.
	static const char *RTime32ToString( RTime32 rtime, bool bNoPunct = false, bool bOnlyDate = false );
	// UTC "yyyymmddThhmmssZ".
	static const char *RTime32ToISO8601Basic( RTime32 rtime );
	// ctime's text without its newline; null when ctime fails.
	static const char *RTime32ToDebugString( RTime32 rtime );
	// strftime into pchOut (at least 128 bytes; emptied first); returns the length written.
	static int RTime32Strftime( char *pchOut, RTime32 rtime, const char *pchFormat, bool bLocal );

	// ---- parsers: 0 for text they cannot read or a time outside the 32-bit range
	// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or with a four-digit year, as UTC.
	static RTime32 RTime32FromHTTPDateString( const char *pchDate );
	// "Sun, 06 Nov 1994 08:49:37 " then a zone name of RFC 822 (without the military ones) or
	// +hhmm / -hhmm; an unrecognised zone counts as UTC.
	static RTime32 RTime32FromRFC822String( const char *pchDate );
	static RTime32 RTime32FromISO8601Basic( const char *pchDate ); // "yyyymmddThhmmssZ"
	static RTime32 RTime32FromISO8601( const char *pchDate );      // "yyyy-mm-ddThh:mm:ssZ" or "...+00:00"
	// "yyyy[-]mm[-]dd[[ |T]hh[:]mm[:]ss]" by position; missing parts read as 0.
	static RTime32 RTime32FromString( const char *pchValue, bool bLocal );
	// pchFormat marks where each field stands in pchValue (which must have its length, at least 4):
	// YYYY (or YY for 20YY), MM or Mnt (month name), DD, hh, mm, ss, and a zone as Z0000 (+hhmm) or
	// Zhh with Zmm. Without a zone the fields are local time. The hh and mm inside Zhh and Zmm are
	// never read as the hour or the minute.
	static RTime32 RTime32FromFmtString( const char *pchFormat, const char *pchValue );
	static RTime32 RTime32FromComponents( int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond );
	static RTime32 RTime32FromComponentsUTC( int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond );

	// ---- components of the held time; the local forms give -1 when localtime fails
	int GetYear() const;
	int GetMonth() const; // 0-11
	int GetDayOfYear() const; // 0-365
	int GetDayOfMonth() const; // 1-31
	int GetDayOfWeek() const; // 0 = Sunday
	int GetHour() const;
	int GetMinute() const;
	int GetSecond() const;
	int GetYearUTC() const;
	int GetMonthUTC() const;
	int GetDayOfYearUTC() const;
	int GetDayOfMonthUTC() const;
	int GetDayOfWeekUTC() const;
	int GetHourUTC() const;
	int GetMinuteUTC() const;
	int GetSecondUTC() const;
	int GetWeekOfYearUTC() const;

	static bool BIsLeapYear( int nYear );
	static int GetDaysInMonth( int nYear, int nMonth ); // month 1-12

	// ---- boundaries at 00:00:00 (local, or UTC for the ...UTC forms); 0 when the time cannot be
	// broken down
	static RTime32 RTime32BeginningOfDay( RTime32 rtime );
	static RTime32 RTime32BeginningOfNextDay( RTime32 rtime );
	static RTime32 RTime32BeginningOfPrevDay( RTime32 rtime );
	static RTime32 RTime32BeginningOfDayAdd( RTime32 rtime, int nDays );
	static RTime32 RTime32FirstDayOfMonth( RTime32 rtime );
	static RTime32 RTime32LastDayOfMonth( RTime32 rtime );
	static RTime32 RTime32FirstDayOfPrevMonth( RTime32 rtime );
	static RTime32 RTime32LastDayOfPrevMonth( RTime32 rtime );
	static RTime32 RTime32FirstDayOfNextMonth( RTime32 rtime );
	static RTime32 RTime32LastDayOfNextMonth( RTime32 rtime );
	static RTime32 RTime32BeginningOfDayUTC( RTime32 rtime );
	static RTime32 RTime32BeginningOfNextDayUTC( RTime32 rtime );
	static RTime32 RTime32BeginningOfPrevDayUTC( RTime32 rtime );
	static RTime32 RTime32BeginningOfDayAddUTC( RTime32 rtime, int nDays );
	static RTime32 RTime32FirstDayOfMonthUTC( RTime32 rtime );
	static RTime32 RTime32LastDayOfMonthUTC( RTime32 rtime );
	static RTime32 RTime32FirstDayOfPrevMonthUTC( RTime32 rtime );
	static RTime32 RTime32LastDayOfPrevMonthUTC( RTime32 rtime );
	static RTime32 RTime32FirstDayOfNextMonthUTC( RTime32 rtime );
	static RTime32 RTime32LastDayOfNextMonthUTC( RTime32 rtime );
	static RTime32 RTime32BeginningOfHour( RTime32 rtime ) { return rtime / 3600 * 3600; }
	static RTime32 RTime32BeginningOfNextHour( RTime32 rtime ) { return RTime32BeginningOfHour( rtime ) + 3600; }

	// ---- local arithmetic
	// 00:00:00 of day nDay (1-31, clamped to the month's end) of the time's month.
	static RTime32 RTime32SetDayOfMonth( RTime32 rtime, int nDay );
	// 00:00:00 of day nDay (clamped) of the month n months after the time's month.
	static RTime32 RTime32AddMonthsOnDay( int nDay, RTime32 rtime, int n );
	// The coarsest unit (ERTimeUnit, 0 for equal times) in which two local times differ, as a
	// calendar would group them; *pbOutsideWeek tells that they lie more than a week apart (or in
	// different calendar weeks). 8 when a time cannot be broken down.
	static int RTime32CompareGranularity( RTime32 rtimeA, RTime32 rtimeB, bool *pbOutsideWeek );

	static void NotImplemented();

private:
	RTime32 m_rtime;
};
