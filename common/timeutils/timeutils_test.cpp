/*
 * Checks the interval tokens, the relative day texts, the daily window and the current time
 * against fixed expectations. The relative-day fixture controls the two inputs those texts depend
 * on besides their arguments, the time zone and the cached current time, and sets the "C" locale
 * so that the date form is predictable. The interval tests need no fixture, as their result
 * follows from the arguments alone. Short-buffer cases put a marker byte behind the given size to
 * catch writes past it.
 */
#include "common/timeutils/timeutils.h"

#include <clocale>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/scopedenv.h"

namespace
{

// A fixed zone nine hours east of UTC, and the cached "now" under the test's control; both are put back.
class TimeUtilsRelativeDay : public ::testing::Test
{
protected:
	void SetUp() override
	{
		tzset();
		m_rtimeSaved = CRTime::RTime32TimeCur();
		// In the "C" locale "%x" is month/day/two-digit year, which the expected "03/08/24" relies
		// on.
		setlocale( LC_ALL, "C" );
	}
	void TearDown() override
	{
		CRTime::SetRTime32TimeCurForTesting( m_rtimeSaved );
		m_pZone.reset();
		// The C library reads TZ when tzset() is called, so this has to come after the change to
		// the variable.
		tzset();
	}
	void UseZone( const char *pszZone )
	{
		m_pZone = std::make_unique< CScopedEnv >( "TZ", pszZone );
		tzset();
	}

	// Local wall-clock time in the nine-hours-east zone.
	static RTime32 Local( int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond )
	{
		// The zone is ahead of UTC, so the offset is subtracted: 00:00:30 on 10 March there is
		// 15:00:30 UTC on 9 March.
		return CRTime::RTime32FromComponentsUTC( nYear, nMonth, nDay, nHour, nMinute, nSecond ) - 9 * 3600;
	}

	std::unique_ptr< CScopedEnv > m_pZone;
	RTime32 m_rtimeSaved = 0;
};

// Returns the token as a string for easy comparison. The null last argument makes the function
// delete its tree, so nothing is left to free here.
std::string Token( int nSeconds, int nMaxUnits, const char *pszPrefix = "T", const char *pszSuffix = nullptr )
{
	char rgch[ 64 ];
	EXPECT_TRUE( BuildTimeIntervalToken( rgch, sizeof( rgch ), nSeconds, nMaxUnits, pszPrefix, pszSuffix, nullptr ) );
	return rgch;
}

TEST( TimeUtilsInterval, Tokens )
{
	struct Case
	{
		int nSeconds;
		int nMaxUnits;
		const char *pszExpected;
	};
	// The cases sit on both sides of each unit boundary. 3661 loses its second because only two
	// units are named. Two days and 59 minutes give just "TDays", since the hours are zero and
	// minutes are not tried instead. 31535999 is one second short of 365 days, thus 364 days and
	// 23 hours.
	const Case cases[] = {
		{ 0, 2, "TSeconds" },
		{ 1, 2, "TSecond" },
		{ 59, 2, "TSeconds" },
		{ 61, 2, "TMinuteSecond" },
		{ 61, 1, "TMinute" },
		{ 120, 2, "TMinutes" },
		{ 3599, 2, "TMinutesSeconds" },
		{ 3600, 2, "THour" },
		{ 3660, 2, "THourMinute" },
		{ 3661, 2, "THourMinute" },
		{ 7200, 1, "THours" },
		{ 7500, 2, "THoursMinutes" },
		{ 86400, 2, "TDay" },
		{ 90000, 2, "TDayHour" },
		{ 90000, 1, "TDay" },
		{ 2 * 86400 + 5 * 3600, 2, "TDaysHours" },
		{ 2 * 86400 + 59 * 60, 2, "TDays" },
		{ 31535999, 2, "TDaysHours" },
		{ 31536000, 2, "TYearOrMore" },
		{ 0x7FFFFFFF, 2, "TYearOrMore" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nSeconds );
		EXPECT_EQ( Token( c.nSeconds, c.nMaxUnits ), c.pszExpected );
	}
	EXPECT_EQ( Token( 5, 2, "#Time_", "Ago" ), "#Time_SecondsAgo" );
	// A null prefix and an empty suffix both add nothing.
	EXPECT_EQ( Token( 5, 2, nullptr, "" ), "Seconds" );
}

TEST( TimeUtilsInterval, TreeOfNumbers )
{
	char rgch[ 64 ];
	KeyValues *pVars = nullptr;
	ASSERT_TRUE( BuildTimeIntervalToken( rgch, sizeof( rgch ), 90061, 2, "T", nullptr, &pVars ) );
	ASSERT_NE( pVars, nullptr );
	EXPECT_STREQ( pVars->GetName(), "vars" );
	EXPECT_STREQ( pVars->FindKey( "days" )->GetString(), "1" );
	EXPECT_STREQ( pVars->FindKey( "hours" )->GetString(), "1" );
	EXPECT_STREQ( pVars->FindKey( "minutes" )->GetString(), "1" );
	EXPECT_STREQ( pVars->FindKey( "seconds" )->GetString(), "1" );
	// The next call overwrites pVars, so this tree has to be deleted first.
	pVars->Delete();

	// Hours and minutes are at their largest, 23 and 59, so a carry into the next unit would show.
	ASSERT_TRUE( BuildTimeIntervalToken( rgch, sizeof( rgch ), 40 * 86400 + 23 * 3600 + 59 * 60 + 58, 2, "T", nullptr, &pVars ) );
	EXPECT_STREQ( pVars->FindKey( "days" )->GetString(), "40" );
	EXPECT_STREQ( pVars->FindKey( "hours" )->GetString(), "23" );
	EXPECT_STREQ( pVars->FindKey( "minutes" )->GetString(), "59" );
	EXPECT_STREQ( pVars->FindKey( "seconds" )->GetString(), "58" );
	pVars->Delete();
}

TEST( TimeUtilsInterval, MisuseAndShortBuffers )
{
	CAssertCapture asserts;
	char rgch[ 16 ];
	memset( rgch, 'x', sizeof( rgch ) );
	KeyValues *pVars = nullptr;
	EXPECT_FALSE( BuildTimeIntervalToken( rgch, sizeof( rgch ), -1, 2, "T", nullptr, &pVars ) );
	EXPECT_EQ( rgch[ 0 ], 'x' );
	// Still null: the negative interval is refused before a tree is handed out.
	EXPECT_EQ( pVars, nullptr );
	EXPECT_EQ( asserts.CountOf( "secondsInterval >= 0" ), 1 );

	// An unexpected unit count is reported; 2 and more give two units, less gives one.
	EXPECT_EQ( Token( 61, 3 ), "TMinuteSecond" );
	EXPECT_EQ( Token( 61, 0 ), "TMinute" );
	// One report each for 3 and 0; the earlier call passed a valid count of 2 and adds none.
	EXPECT_EQ( asserts.CountOf( "maxUnitCount == 1 || maxUnitCount == 2" ), 2 );

	// A short buffer gets the text cut and terminated, nothing past it.
	memset( rgch, 'x', sizeof( rgch ) );
	// The full text would be "TDayHourAgo". Five characters and the terminator fill the six bytes,
	// so the suffix finds no room.
	EXPECT_TRUE( BuildTimeIntervalToken( rgch, 6, 90000, 2, "T", "Ago", nullptr ) );
	EXPECT_STREQ( rgch, "TDayH" );
	EXPECT_EQ( rgch[ 6 ], 'x' );
	memset( rgch, 'x', sizeof( rgch ) );
	// The prefix alone already fills the three bytes, and the call still returns true.
	EXPECT_TRUE( BuildTimeIntervalToken( rgch, 3, 1, 2, "Prefix", nullptr, nullptr ) );
	EXPECT_STREQ( rgch, "Pr" );
	EXPECT_EQ( rgch[ 3 ], 'x' );
}

TEST_F( TimeUtilsRelativeDay, AroundMidnightAndNewYear )
{
	// POSIX zone strings count hours west of UTC as positive, so -9 means nine hours east.
	UseZone( "XST-9" );
	struct Case
	{
		RTime32 rtimeNow;
		RTime32 rtimeWhen;
		const char *pszExpected;
	};
	const RTime32 rtimeMidnight = Local( 2024, 3, 10, 0, 0, 30 );
	// The first case is only 90 seconds apart yet reads as yesterday, because calendar days count
	// and not elapsed hours. Two days away in either direction gives the plain date without the
	// prefix. The last cases cross New Year and the leap day.
	const Case cases[] = {
		{ rtimeMidnight, Local( 2024, 3, 9, 23, 59, 0 ), "#Day_Yesterday" }, // 90 seconds earlier
		{ rtimeMidnight, Local( 2024, 3, 10, 0, 0, 0 ), "#Day_Today" },
		{ rtimeMidnight, Local( 2024, 3, 10, 23, 59, 59 ), "#Day_Today" },
		{ rtimeMidnight, Local( 2024, 3, 11, 0, 0, 0 ), "#Day_Tomorrow" },
		{ rtimeMidnight, Local( 2024, 3, 9, 0, 0, 0 ), "#Day_Yesterday" },
		{ rtimeMidnight, Local( 2024, 3, 8, 23, 59, 59 ), "03/08/24" },
		{ rtimeMidnight, Local( 2024, 3, 12, 0, 0, 0 ), "03/12/24" },
		{ Local( 2025, 1, 1, 0, 0, 30 ), Local( 2024, 12, 31, 23, 59, 0 ), "#Day_Yesterday" },
		{ Local( 2024, 12, 31, 23, 59, 0 ), Local( 2025, 1, 1, 0, 0, 30 ), "#Day_Tomorrow" },
		{ Local( 2024, 3, 1, 12, 0, 0 ), Local( 2024, 2, 29, 12, 0, 0 ), "#Day_Yesterday" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszExpected );
		CRTime::SetRTime32TimeCurForTesting( c.rtimeNow );
		char rgch[ 64 ];
		EXPECT_TRUE( FormatRelativeDay( rgch, sizeof( rgch ), "#Day_", c.rtimeWhen, "english" ) );
		EXPECT_STREQ( rgch, c.pszExpected );
		// The language does not change the text.
		char rgchOther[ 64 ];
		EXPECT_TRUE( FormatRelativeDay( rgchOther, sizeof( rgchOther ), "#Day_", c.rtimeWhen, "german" ) );
		EXPECT_STREQ( rgchOther, rgch );
		EXPECT_TRUE( FormatRelativeDay( rgchOther, sizeof( rgchOther ), "#Day_", c.rtimeWhen, nullptr ) );
		EXPECT_STREQ( rgchOther, rgch );
	}

	// The zone decides the day: the same two moments are one day in UTC.
	UseZone( "UTC0" );
	// In UTC the two moments are 15:00:30 and 14:59:00 on 9 March.
	CRTime::SetRTime32TimeCurForTesting( rtimeMidnight );
	char rgch[ 8 ];
	EXPECT_TRUE( FormatRelativeDay( rgch, sizeof( rgch ), "", Local( 2024, 3, 9, 23, 59, 0 ), "english" ) );
	EXPECT_STREQ( rgch, "Today" );

	// Short buffers are cut and terminated.
	memset( rgch, 'x', sizeof( rgch ) );
	// When equals the cached now, so the uncut text would be "#Day_Today"; five bytes keep four
	// characters and the terminator.
	EXPECT_TRUE( FormatRelativeDay( rgch, 5, "#Day_", rtimeMidnight, "english" ) );
	EXPECT_STREQ( rgch, "#Day" );
	EXPECT_EQ( rgch[ 5 ], 'x' );
}

TEST( TimeUtilsClock, DayWindowAndCurrentTime )
{
	struct Case
	{
		RTime32 rtimeWhen;
		RTime32 rtimeStart;
		RTime32 rtimeEnd;
	};
	// 57599 + 28800 is 86399, the last second of the first day, and one second more moves the
	// window on by a day. 1710000000 + 28800 is 1710028800, exactly a midnight, so that window
	// starts 43200 later.
	const Case cases[] = {
		{ 0, 43200, 46800 },
		{ 54000, 43200, 46800 },
		{ 57599, 43200, 46800 },
		{ 57600, 129600, 133200 }, // 16:00 UTC moves into the next day
		{ 1710000000, 1710072000, 1710075600 },
	};
	for ( const Case &c : cases )
	{
		// Starts from 1, a value no case expects, so an output left unwritten fails the
		// comparison.
		RTime32 rtimeStart = 1, rtimeEnd = 1;
		GetDayWindowUTC( c.rtimeWhen, &rtimeStart, &rtimeEnd );
		EXPECT_EQ( rtimeStart, c.rtimeStart ) << c.rtimeWhen;
		EXPECT_EQ( rtimeEnd, c.rtimeEnd ) << c.rtimeWhen;
	}

	struct timespec ts1, ts2;
	// The reading is bracketed by two clock samples. The millisecond of slack absorbs rounding in
	// the doubles and differences in clock resolution.
	clock_gettime( CLOCK_REALTIME, &ts1 );
	const double flNow = GetCurrentUnixTimeDouble();
	clock_gettime( CLOCK_REALTIME, &ts2 );
	EXPECT_GE( flNow, double( ts1.tv_sec ) + ts1.tv_nsec * 1e-9 - 0.001 );
	EXPECT_LE( flNow, double( ts2.tv_sec ) + ts2.tv_nsec * 1e-9 + 0.001 );
}

} // namespace
