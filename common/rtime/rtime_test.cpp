/*
 * Checks the calendar-time functions against fixed epoch seconds, mostly through tables of cases
 * run in a loop, with each failure labelled by its row. Local-time expectations hold only in New
 * York time, which a global test environment sets before the first test runs. Parsers and
 * formatters are also run over rows loaded from a reference file, selected by kind. Expected
 * assertions are caught by a capture object and counted by their text. The cached current time is
 * shared between tests, so those that use it refresh it first and do not rely on what an earlier
 * test left.
 */
#include "rtime.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

// Every local-time expectation below is New York time; the POSIX rule string needs no zone files.
class NewYorkTimeZone : public testing::Environment
{
public:
	// Runs before the first test. The rule sets five hours behind UTC, with daylight saving from
	// the second Sunday in March to the first Sunday in November.
	void SetUp() override
	{
		// The last argument replaces a TZ already in the environment, so the machine's own zone
		// cannot change the results.
		setenv( "TZ", "EST5EDT,M3.2.0,M11.1.0", 1 );
		// localtime_r is not required to look at TZ again by itself, so the new rule is loaded
		// explicitly.
		tzset();
	}
};
// Registered during static initialisation, before the tests are run. GoogleTest takes ownership of
// the object and deletes it.
testing::Environment *const g_pZone = testing::AddGlobalTestEnvironment( new NewYorkTimeZone );

// The RFC 7231 example date: Sunday, 6 November 1994, 08:49:37 GMT.
constexpr RTime32 k_rtimeRFC7231 = 784111777;

struct ReferenceRow
{
	std::string strKind;
	std::string strText;
	RTime32 rtime;
};

// Reads the file afresh on every call and keeps the rows whose first column equals the kind. A row
// has the form kind|text|seconds; blank lines and lines starting with # are skipped.
std::vector< ReferenceRow > LoadReference( const char *pszKind )
{
	std::ifstream file( KESTREL_TESTDATA_DIR "/reference_times.txt" );
	std::vector< ReferenceRow > rows;
	std::string strLine;
	while ( std::getline( file, strLine ) )
	{
		if ( strLine.empty() || strLine[ 0 ] == '#' )
			continue;
		// Splitting at the first and the last separator leaves whatever stands between them, even
		// another separator, in the text.
		const size_t nFirst = strLine.find( '|' );
		const size_t nLast = strLine.rfind( '|' );
		// stoul reads the seconds as unsigned, so values above 0x7FFFFFFF survive; it throws when
		// no number follows the last separator.
		ReferenceRow row{ strLine.substr( 0, nFirst ), strLine.substr( nFirst + 1, nLast - nFirst - 1 ), RTime32( std::stoul( strLine.substr( nLast + 1 ) ) ) };
		if ( row.strKind == pszKind )
			rows.push_back( row );
	}
	// A file that cannot be opened yields no rows, and the loops over them would then pass without
	// checking anything. The lower bound turns that into a failure.
	EXPECT_GE( rows.size(), 100u ) << pszKind;
	return rows;
}

// A parser over a table of texts and the times they give, then over null and the reference rows of
// each kind named.
struct TextCase
{
	const char *pszText;
	RTime32 rtime;
};

// Takes the parser as a plain function pointer, so static CRTime methods can be passed directly.
// With several kinds, the rows of each are loaded and checked in turn.
void ExpectParsed( RTime32 ( *pfnParse )( const char * ), std::span< const TextCase > cases, std::initializer_list< const char * > kinds )
{
	for ( const TextCase &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		EXPECT_EQ( pfnParse( c.pszText ), c.rtime );
	}
	EXPECT_EQ( pfnParse( nullptr ), 0u );

	for ( const char *pszKind : kinds )
	{
		for ( const ReferenceRow &row : LoadReference( pszKind ) )
			EXPECT_EQ( pfnParse( row.strText.c_str() ), row.rtime ) << row.strText;
	}
}

TEST( RTime, SpecialValuesPrintAsConstants )
{
	struct Case
	{
		RTime32 rtime;
		const char *pszText;
		const char *pszDebug;
	};
	// 1, 5 and 9 sample the reserved values below 10, the first ordinary time. Only 0 has a debug
	// text that differs from its normal one.
	const Case cases[] = {
		{ 0, "NIL", "Nil time value" },
		{ 0x7FFFFFFF, "Infinite time value", "Infinite time value" },
		{ 1, "Invalid time value", "Invalid time value" },
		{ 5, "Invalid time value", "Invalid time value" },
		{ 9, "Invalid time value", "Invalid time value" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.rtime );
		EXPECT_STREQ( CRTime::RTime32ToString( c.rtime ), c.pszText );
		// The compact and date-only switches must not alter or shorten a constant's text.
		EXPECT_STREQ( CRTime::RTime32ToString( c.rtime, true, true ), c.pszText );
		EXPECT_STREQ( CRTime::RTime32ToISO8601Basic( c.rtime ), c.pszText );
		EXPECT_STREQ( CRTime::RTime32ToDebugString( c.rtime ), c.pszDebug );
	}
}

TEST( RTime, TextForms )
{
	// 1994-11-06 03:49:37 in New York.
	EXPECT_STREQ( CRTime::RTime32ToString( k_rtimeRFC7231 ), "1994-11-06 03:49:37" );
	// The second argument drops the separators and the third drops the time of day; the two
	// combine.
	EXPECT_STREQ( CRTime::RTime32ToString( k_rtimeRFC7231, true ), "19941106034937" );
	EXPECT_STREQ( CRTime::RTime32ToString( k_rtimeRFC7231, false, true ), "1994-11-06" );
	EXPECT_STREQ( CRTime::RTime32ToString( k_rtimeRFC7231, true, true ), "19941106" );
	// This form is in UTC, hence 08 where the local texts have 03.
	EXPECT_STREQ( CRTime::RTime32ToISO8601Basic( k_rtimeRFC7231 ), "19941106T084937Z" );
	EXPECT_STREQ( CRTime::RTime32ToDebugString( k_rtimeRFC7231 ), "Sun Nov  6 03:49:37 1994" );
	// 10 is the first ordinary value.
	EXPECT_STREQ( CRTime::RTime32ToISO8601Basic( 10 ), "19700101T000010Z" );

	char szOut[ 128 ];
	// The result counts characters without the terminator. The last argument picks the zone: false
	// formats in UTC, true in local time.
	EXPECT_EQ( CRTime::RTime32Strftime( szOut, k_rtimeRFC7231, "%a, %d %b %Y %H:%M:%S GMT", false ), 29 );
	EXPECT_STREQ( szOut, "Sun, 06 Nov 1994 08:49:37 GMT" );
	EXPECT_EQ( CRTime::RTime32Strftime( szOut, k_rtimeRFC7231, "%H:%M %Z", true ), 9 );
	EXPECT_STREQ( szOut, "03:49 EST" );
	// A text that does not fit leaves the buffer empty.
	const std::string strLong( 200, 'x' );
	// 200 characters cannot fit into 128 bytes. The C library's strftime leaves the buffer's
	// contents unspecified in that case, so the empty string has to be set by the wrapper.
	EXPECT_EQ( CRTime::RTime32Strftime( szOut, k_rtimeRFC7231, strLong.c_str(), true ), 0 );
	EXPECT_STREQ( szOut, "" );
}

TEST( RTime, HTTPDates )
{
	// The zone word is not part of the patterns, which is why the row without GMT still parses.
	// The last two rows straddle the top of the range: 0xFFFFFFFF is accepted and one second more
	// gives 0 instead of wrapping round to the start of 1970.
	const TextCase cases[] = {
		{ "Sun, 06 Nov 1994 08:49:37 GMT", k_rtimeRFC7231 },
		{ "Sunday, 06-Nov-94 08:49:37 GMT", k_rtimeRFC7231 },
		{ "Sunday, 06-Nov-1994 08:49:37 GMT", k_rtimeRFC7231 },
		{ "Sun, 6 Nov 1994 08:49:37", k_rtimeRFC7231 },
		{ "Sun Nov  6 08:49:37 1994", 0 }, // asctime form: none of the three
		{ "", 0 },
		{ "Sun, 06 Nov 1994", 0 },
		{ "Wed, 31 Dec 1969 23:59:59 GMT", 0 }, // before 1970: not a time of its own
		{ "Mon, 07 Feb 2106 06:28:16 GMT", 0 }, // one second past the 32-bit range
		{ "Sun, 07 Feb 2106 06:28:15 GMT", 0xFFFFFFFF },
	};
	ExpectParsed( CRTime::RTime32FromHTTPDateString, cases, { "http", "http850" } );
}

TEST( RTime, RFC822Dates )
{
	// A clock five hours behind UTC shows 08:49:37 when UTC is already at 13:49:37, so the offset
	// of -5 hours adds 18000 seconds.
	constexpr RTime32 k_rtimePlusFive = k_rtimeRFC7231 + 18000;
	// The offset is subtracted: +0130 takes off 5400 seconds. Names match without regard to case
	// and after several spaces. In -053 the two hour digits are followed by a single minute digit,
	// giving 5 hours and 3 minutes. A zone that is absent or cannot be read counts as UTC, while a
	// missing weekday fails the whole text.
	const TextCase cases[] = {
		{ "Sun, 06 Nov 1994 08:49:37 -0500", k_rtimePlusFive },
		{ "Sun, 06 Nov 1994 08:49:37 EST", k_rtimePlusFive },
		{ "Sun, 06 Nov 1994 08:49:37   est", k_rtimePlusFive },
		{ "Sun, 06 Nov 1994 08:49:37 CDT", k_rtimePlusFive },
		{ "Sun, 06 Nov 1994 08:49:37 GMT", k_rtimeRFC7231 },
		{ "Sun, 06 Nov 1994 08:49:37 UTC", k_rtimeRFC7231 }, // "UT" matches the start
		{ "Sun, 06 Nov 1994 08:49:37 PDT", k_rtimeRFC7231 + 7 * 3600 },
		{ "Sun, 06 Nov 1994 08:49:37 +0130", k_rtimeRFC7231 - 5400 },
		{ "Sun, 06 Nov 1994 08:49:37 -053", k_rtimeRFC7231 + 5 * 3600 + 3 * 60 },
		{ "Sun, 06 Nov 1994 08:49:37 +2400", k_rtimeRFC7231 - 24 * 3600 },
		{ "Sun, 06 Nov 1994 08:49:37 +2500", k_rtimeRFC7231 },  // no zone: read as UTC
		{ "Sun, 06 Nov 1994 08:49:37 -0560", k_rtimeRFC7231 },  // minutes out of range
		{ "Sun, 06 Nov 1994 08:49:37 Z", k_rtimeRFC7231 },
		{ "Sun, 06 Nov 1994 08:49:37", k_rtimeRFC7231 },
		{ "Thu, 01 Jan 1970 00:00:00 +0100", 0 }, // before 1970 UTC
		{ "06 Nov 1994 08:49:37 GMT", 0 },
	};
	ExpectParsed( CRTime::RTime32FromRFC822String, cases, { "rfc822" } );
}

TEST( RTime, ISO8601 )
{
	EXPECT_EQ( CRTime::RTime32FromISO8601Basic( "19941106T084937Z" ), k_rtimeRFC7231 );
	// The basic and the extended form are not interchangeable; each parser rejects the other's
	// text.
	EXPECT_EQ( CRTime::RTime32FromISO8601Basic( "1994-11-06T08:49:37Z" ), 0u );
	EXPECT_EQ( CRTime::RTime32FromISO8601( "1994-11-06T08:49:37Z" ), k_rtimeRFC7231 );
	EXPECT_EQ( CRTime::RTime32FromISO8601( "1994-11-06T08:49:37+00:00" ), k_rtimeRFC7231 );
	// Of the numeric offsets only +00:00 is matched. Another one gives 0 and is not converted.
	EXPECT_EQ( CRTime::RTime32FromISO8601( "1994-11-06T08:49:37+01:00" ), 0u );
	EXPECT_EQ( CRTime::RTime32FromISO8601( "19941106T084937Z" ), 0u );

	// The same rows check parsing and formatting, so each text must survive the round trip
	// unchanged.
	for ( const ReferenceRow &row : LoadReference( "iso" ) )
	{
		EXPECT_EQ( CRTime::RTime32FromISO8601Basic( row.strText.c_str() ), row.rtime ) << row.strText;
		EXPECT_STREQ( CRTime::RTime32ToISO8601Basic( row.rtime ), row.strText.c_str() );
	}
}

TEST( RTime, LocalTextBothWays )
{
	for ( const ReferenceRow &row : LoadReference( "local" ) )
	{
		SCOPED_TRACE( row.strText );
		EXPECT_STREQ( CRTime::RTime32ToString( row.rtime ), row.strText.c_str() );
		EXPECT_EQ( CRTime::RTime32FromString( row.strText.c_str(), true ), row.rtime );
		// Compact and 'T' forms read the same.
		std::string strCompact;
		// Drops the dashes and colons and turns the space into T: 1994-11-06 03:49:37 becomes
		// 19941106T034937. The positional parser treats separators as optional, so the time must
		// not change.
		for ( char ch : row.strText )
		{
			if ( ch != '-' && ch != ':' )
				strCompact += ch == ' ' ? 'T' : ch;
		}
		EXPECT_EQ( CRTime::RTime32FromString( strCompact.c_str(), true ), row.rtime ) << strCompact;
	}

	struct Case
	{
		const char *pszText;
		bool bLocal;
		RTime32 rtime;
	};
	// 8 * 3600 + 49 * 60 + 37 is the time of day of the example date, so subtracting it gives
	// 00:00 UTC of that day. With only the hour present, minutes and seconds are taken off.
	const Case cases[] = {
		{ "1994-11-06 08:49:37", false, k_rtimeRFC7231 },
		{ "1994-11-06 03:49:37", true, k_rtimeRFC7231 },
		{ "19941106", false, k_rtimeRFC7231 - ( 8 * 3600 + 49 * 60 + 37 ) },
		{ "1994-11-06 08", false, k_rtimeRFC7231 - ( 49 * 60 + 37 ) }, // missing parts read as 0
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		EXPECT_EQ( CRTime::RTime32FromString( c.pszText, c.bLocal ), c.rtime );
	}
}

TEST( RTime, FieldPatterns )
{
	struct Case
	{
		const char *pszFormat;
		const char *pszValue;
		RTime32 rtime;
	};
	// Without a zone token the value is local time; with one, the offset is subtracted and the
	// rest read as UTC. 10:19:37 +0130 gives 08:49:37, and so does 04:19:37-04:30. The -00:30 row
	// guards the sign: the hours read as 0, yet the 30 minutes must still be added to 08:19:37. A
	// two-digit year is placed in the 2000s, and month names match in upper or lower case.
	const Case cases[] = {
		{ "YYYY-MM-DD", "2020-02-29", 1582952400 }, // local midnight
		{ "DD.MM.YY hh:mm:ss", "06.11.24 03:49:37", 1730882977 },
		{ "DD Mnt YYYY hh:mm:ss Z0000", "06 nov 1994 08:49:37 +0000", k_rtimeRFC7231 },
		{ "DD Mnt YYYY hh:mm:ss Z0000", "06 Nov 1994 10:19:37 +0130", k_rtimeRFC7231 },
		{ "DD Mnt YYYY hh:mm:ss Z0000", "06 NOV 1994 03:49:37 -0500", k_rtimeRFC7231 },
		{ "YYYY-MM-DDThh:mm:ssZhhZmm", "1994-11-06T04:19:37-04:30", k_rtimeRFC7231 },
		{ "YYYY-MM-DDThh:mm:ssZhhZmm", "1994-11-06T08:19:37-00:30", k_rtimeRFC7231 },
		{ "YYYYMMDD ZhhZmm hhmmss", "19941106 +01:30 101937", k_rtimeRFC7231 },
		{ "ZhhZmm YYYYMMDDhhmmss", "+01:30 19941106101937", k_rtimeRFC7231 }, // zone first: its hh and mm are not the time's
		{ "YYYYMMDD Zhh hhmmss", "19941106 +02 104937", k_rtimeRFC7231 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszValue );
		EXPECT_EQ( CRTime::RTime32FromFmtString( c.pszFormat, c.pszValue ), c.rtime );
	}

	struct BadCase
	{
		const char *pszFormat;
		const char *pszValue;
	};
	// Covers a value shorter than its pattern, one longer by a trailing space, a pattern below
	// four characters and a null value.
	const BadCase badCases[] = { { "YYYY-MM-DD", "2020-2-29" }, { "YYYY-MM-DD", "2020-02-29 " }, { "YYY", "202" }, { "YYYY", nullptr } };
	for ( const BadCase &c : badCases )
	{
		SCOPED_TRACE( c.pszFormat );
		// One capture per row, so each rejected input must account for exactly one report.
		CAssertCapture capture;
		EXPECT_EQ( CRTime::RTime32FromFmtString( c.pszFormat, c.pszValue ), 0u );
		// The code asserts the literal false, so that word is the text to look for.
		EXPECT_EQ( capture.CountOf( "false" ), 1 ) << capture.All();
	}
}

TEST( RTime, Components )
{
	const CRTime rtime( 1717156800 ); // Friday 2024-05-31 08:00:00 EDT, 12:00:00 UTC
	EXPECT_EQ( rtime.GetYear(), 2024 );
	EXPECT_EQ( rtime.GetMonth(), 4 );
	EXPECT_EQ( rtime.GetDayOfMonth(), 31 );
	// Counted from 0: January to April have 31 + 29 + 31 + 30 = 121 days in 2024, and 31 May adds
	// 30.
	EXPECT_EQ( rtime.GetDayOfYear(), 151 );
	EXPECT_EQ( rtime.GetDayOfWeek(), 5 );
	EXPECT_EQ( rtime.GetHour(), 8 );
	EXPECT_EQ( rtime.GetHourUTC(), 12 );
	EXPECT_EQ( rtime.GetMinuteUTC(), 0 );
	EXPECT_EQ( CRTime( 1717156845 ).GetSecond(), 45 );
	EXPECT_EQ( CRTime( 1717156845 ).GetMinute(), 0 );
	// 1704110400 is Monday 1 January 2024, 12:00 UTC, so month and day of the year are 0 and the
	// weekday is 1.
	EXPECT_EQ( CRTime( 1704110400 ).GetYearUTC(), 2024 );
	EXPECT_EQ( CRTime( 1704110400 ).GetMonthUTC(), 0 );
	EXPECT_EQ( CRTime( 1704110400 ).GetDayOfMonthUTC(), 1 );
	EXPECT_EQ( CRTime( 1704110400 ).GetDayOfYearUTC(), 0 );
	EXPECT_EQ( CRTime( 1704110400 ).GetDayOfWeekUTC(), 1 );
	EXPECT_EQ( CRTime( 1704110400 ).GetSecondUTC(), 0 );

	// (day of year - day of week) / 7 rounded down: Monday 1 January lies in week -1.
	EXPECT_EQ( CRTime( 1704110400 ).GetWeekOfYearUTC(), -1 );
	// Day of the year 5 minus weekday 6 is -1, which still rounds down to -1.
	EXPECT_EQ( CRTime( 1704542400 ).GetWeekOfYearUTC(), -1 ); // Saturday 6 January
	// Day 6 minus weekday 0 is 6, and 6 / 7 is 0: the first Sunday opens week 0.
	EXPECT_EQ( CRTime( 1704628800 ).GetWeekOfYearUTC(), 0 );  // Sunday 7 January
	// Day 365 minus weekday 2 (Tuesday) is 363, and 363 / 7 is 51.
	EXPECT_EQ( CRTime( 1735646400 ).GetWeekOfYearUTC(), 51 ); // 31 December 2024

	// 49 * 60 + 37 is how far the example time lies past the full hour.
	EXPECT_EQ( CRTime::RTime32BeginningOfHour( k_rtimeRFC7231 ), k_rtimeRFC7231 - ( 49 * 60 + 37 ) );
	EXPECT_EQ( CRTime::RTime32BeginningOfNextHour( k_rtimeRFC7231 ), k_rtimeRFC7231 - ( 49 * 60 + 37 ) + 3600 );
}

TEST( RTime, DaysInMonth )
{
	struct Case
	{
		int nYear;
		int nMonth;
		int nDays;
	};
	// 1900 is divisible by 100 but not by 400 and has no leap day; 2000 is divisible by 400 and
	// has one.
	const Case cases[] = { { 1900, 2, 28 }, { 2000, 2, 29 }, { 2024, 2, 29 }, { 2023, 2, 28 }, { 2023, 1, 31 },
		{ 2023, 4, 30 }, { 2023, 9, 30 }, { 2023, 11, 30 }, { 2023, 12, 31 }, { 2023, 7, 31 }, { 2023, 8, 31 } };
	for ( const Case &c : cases )
		EXPECT_EQ( CRTime::GetDaysInMonth( c.nYear, c.nMonth ), c.nDays ) << c.nYear << "-" << c.nMonth;
	EXPECT_TRUE( CRTime::BIsLeapYear( 2000 ) );
	EXPECT_FALSE( CRTime::BIsLeapYear( 2100 ) );

	CAssertCapture capture;
	// 13 trips the assertion in the default branch, which then returns 31.
	EXPECT_EQ( CRTime::GetDaysInMonth( 2023, 13 ), 31 );
	EXPECT_EQ( capture.CountOf( "nMonth == 1 || nMonth == 3" ), 1 ) << capture.All();
	// Only the assertion matters here, so the result is dropped.
	CRTime::GetDaysInMonth( 1700, 1 );
	EXPECT_EQ( capture.CountOf( "nYear > 1712" ), 1 );
}

TEST( RTime, DayAndMonthBoundaries )
{
	struct Case
	{
		const char *pszName;
		RTime32 ( *pfn )( RTime32 );
		RTime32 rtimeLocal; // from Friday 2024-05-31 08:00 EDT
		RTime32 rtimeUTC;   // from 2024-01-31 23:30 UTC
	};
	// Both starting points are the 31st, the day that shows a spill: keeping it while moving to
	// June or February would land a month too far. From 31 January 2024 the last day of the next
	// month is 29 February.
	const Case cases[] = {
		{ "day", CRTime::RTime32BeginningOfDay, 1717128000, 1706659200 },
		{ "next day", CRTime::RTime32BeginningOfNextDay, 1717214400, 1706745600 },
		{ "previous day", CRTime::RTime32BeginningOfPrevDay, 1717041600, 1706572800 },
		{ "first of month", CRTime::RTime32FirstDayOfMonth, 1714536000, 1704067200 },
		{ "last of month", CRTime::RTime32LastDayOfMonth, 1717128000, 1706659200 },
		{ "first of previous", CRTime::RTime32FirstDayOfPrevMonth, 1711944000, 1701388800 },
		{ "last of previous", CRTime::RTime32LastDayOfPrevMonth, 1714449600, 1703980800 },
		{ "first of next", CRTime::RTime32FirstDayOfNextMonth, 1717214400, 1706745600 },
		{ "last of next", CRTime::RTime32LastDayOfNextMonth, 1719720000, 1709164800 },
	};
	// Paired with the table above by index, so both lists must keep the same order and length.
	RTime32 ( *const rgpfnUTC[] )( RTime32 ) = { CRTime::RTime32BeginningOfDayUTC, CRTime::RTime32BeginningOfNextDayUTC,
		CRTime::RTime32BeginningOfPrevDayUTC, CRTime::RTime32FirstDayOfMonthUTC, CRTime::RTime32LastDayOfMonthUTC,
		CRTime::RTime32FirstDayOfPrevMonthUTC, CRTime::RTime32LastDayOfPrevMonthUTC, CRTime::RTime32FirstDayOfNextMonthUTC,
		CRTime::RTime32LastDayOfNextMonthUTC };
	for ( size_t i = 0; i < std::size( cases ); ++i )
	{
		SCOPED_TRACE( cases[ i ].pszName );
		EXPECT_EQ( cases[ i ].pfn( 1717156800 ), cases[ i ].rtimeLocal );
		EXPECT_EQ( rgpfnUTC[ i ]( 1706743800 ), cases[ i ].rtimeUTC );
	}
	// 31 May minus 31 days is day 0 of May, which is 30 April.
	EXPECT_EQ( CRTime::RTime32BeginningOfDayAdd( 1717156800, -31 ), 1714449600u );
	// 31 January plus 40 days is day 71 of January: less 31 for January and 29 for February, it is
	// 11 March.
	EXPECT_EQ( CRTime::RTime32BeginningOfDayAddUTC( 1706743800, 40 ), 1710115200u );
	// The day on which the clocks go back has 25 hours.
	EXPECT_EQ( CRTime::RTime32BeginningOfNextDay( 1730653200 ) - CRTime::RTime32BeginningOfDay( 1730653200 ), 25u * 3600 );
}

// Calendar additions, each row for the local or the UTC form.
struct DateAddCase
{
	// Shown as the trace of a failing row, and states the expected calendar result in words.
	const char *pszName;
	bool bUTC;
	RTime32 rtime;
	int32_t n;
	// A plain int, as the functions under test take it, not an enum.
	int nUnit;
	RTime32 rtimeExpected;
};
// The two forms differ at month ends. From 31 January 2024, 10:15, one month on is 29 February at
// 00:00 in the local form and at 10:15 in the UTC form. One year after 29 February is 1 March
// locally and 28 February in UTC. The spring rows show the other local rule: a day added keeps the
// wall clock and lasts 23 hours, while an hour added is exactly 3600 seconds.
const DateAddCase k_rgDateAdds[] = {
	// Local rows in New York time.
	{ "31 Jan +1 month: last day of February, midnight", false, 1706714100, 1, k_ERTimeUnitMonths, 1709182800 },
	{ "31 Jan 2023 +1 month", false, 1675178100, 1, k_ERTimeUnitMonths, 1677560400 },
	{ "15 Jan +1 month keeps the time", false, 1705331700, 1, k_ERTimeUnitMonths, 1708010100 },
	{ "31 May -2 months: 31 March", false, 1717156800, -2, k_ERTimeUnitMonths, 1711857600 },
	{ "29 Feb +1 year: 1 March", false, 1709219700, 1, k_ERTimeUnitYears, 1740842100 },
	{ "day across the spring change keeps the wall clock", false, 1710003600, 1, k_ERTimeUnitDays, 1710086400 },
	{ "hour across the spring change keeps the offset", false, 1710052200, 1, k_ERTimeUnitHours, 1710055800 },
	{ "minute", false, 1735653600, 1, k_ERTimeUnitMinutes, 1735653660 },
	{ "seconds", false, 1735653600, -60, k_ERTimeUnitSeconds, 1735653540 },
	{ "week", false, 1717596000, 4, k_ERTimeUnitWeeks, 1717596000 + 28 * 86400 },
	{ "infinite", false, 1717596000, 3, k_ERTimeUnitInfinite, 0x7FFFFFFF },
	// UTC rows.
	{ "31 Jan 2023 +1 month: 28 Feb, same time", true, 1675160100, 1, k_ERTimeUnitMonths, 1677579300 },
	{ "31 Jan 2024 +1 month: 29 Feb, same time", true, 1706696100, 1, k_ERTimeUnitMonths, 1709201700 },
	{ "29 Feb 2024 +1 year: 28 Feb 2025", true, 1709188200, 1, k_ERTimeUnitYears, 1740724200 },
	{ "29 Feb 2024 +4 years stays", true, 1709188200, 4, k_ERTimeUnitYears, 1709188200 + 1461 * 86400 },
	{ "31 Jan 2024 -2 months: 30 Nov", true, 1706696100, -2, k_ERTimeUnitMonths, 1706696100 - 62 * 86400 },
	{ "seconds", true, 1000, 5, k_ERTimeUnitSeconds, 1005 },
	{ "minutes", true, 1000, -2, k_ERTimeUnitMinutes, 880 },
	{ "hours", true, 1000, 2, k_ERTimeUnitHours, 8200 },
	{ "days", true, 1000, 1, k_ERTimeUnitDays, 87400 },
	{ "weeks", true, 1000, 1, k_ERTimeUnitWeeks, 605800 },
	{ "infinite", true, 1000, 1, k_ERTimeUnitInfinite, 0x7FFFFFFF },
};

// Runs the rows of one form through the matching function; the other form's rows are skipped, so
// the two tests share a table without overlap.
void ExpectDateAdds( bool bUTC )
{
	for ( const DateAddCase &c : k_rgDateAdds )
	{
		if ( c.bUTC != bUTC )
			continue;
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( ( bUTC ? RTime32DateAddUTC : RTime32DateAdd )( c.rtime, c.n, c.nUnit ), c.rtimeExpected );
	}
}

TEST( RTime, DateAddLocal )
{
	ExpectDateAdds( false );

	CAssertCapture capture;
	// 9 is no known unit. The local form reports it and hands back the time unchanged.
	EXPECT_EQ( RTime32DateAdd( 1717596000, 1, 9 ), 1717596000u );
	EXPECT_EQ( capture.CountOf( "Bad flag in RTime32DateAdd" ), 1 ) << capture.All();
	// Past the 32-bit range: nothing wraps into an unrelated date.
	EXPECT_EQ( RTime32DateAdd( 1717596000, 200, k_ERTimeUnitYears ), 0u );
}

TEST( RTime, DateAddUTC )
{
	ExpectDateAdds( true );

	CAssertCapture capture;
	// The UTC form answers an unknown unit with 0, unlike the local one. Both report the same
	// message text.
	EXPECT_EQ( RTime32DateAddUTC( 1000, 1, 0 ), 0u );
	EXPECT_EQ( capture.CountOf( "Bad flag in RTime32DateAdd" ), 1 ) << capture.All();
}

TEST( RTime, MonthDays )
{
	// 00:00 of the day, clamped to the month's end.
	EXPECT_EQ( CRTime::RTime32SetDayOfMonth( 1709219700, 31 ), 1709182800u ); // 29 Feb 2024
	// Going back to day 1 also resets 08:00 to 00:00.
	EXPECT_EQ( CRTime::RTime32SetDayOfMonth( 1717156800, 1 ), 1714536000u );
	// Day 31 is clamped in the target month, February 2024, not in the starting month.
	EXPECT_EQ( CRTime::RTime32AddMonthsOnDay( 31, 1706714100, 1 ), 1709182800u );
	EXPECT_EQ( CRTime::RTime32AddMonthsOnDay( 30, 1717156800, 1 ), 1719720000u ); // 30 June

	CAssertCapture capture;
	// 0 trips only the lower check and 32 only the upper one, so each is counted once.
	CRTime::RTime32SetDayOfMonth( 1717156800, 0 );
	CRTime::RTime32SetDayOfMonth( 1717156800, 32 );
	EXPECT_EQ( capture.CountOf( "nDay > 0" ), 1 ) << capture.All();
	EXPECT_EQ( capture.CountOf( "nDay < 32" ), 1 );
}

TEST( RTime, CompareGranularity )
{
	struct Case
	{
		const char *pszName;
		RTime32 rtimeA;
		RTime32 rtimeB;
		int nExpected;
		bool bOutsideWeek;
	};
	// The base time is Wednesday 5 June 2024, 10:00 in New York. Friday to Monday is only three
	// days, but it crosses the Sunday on which a week starts, so it counts as weeks. 30 June to 1
	// July stays within one week and is still reported as months, because a changed month outranks
	// the day.
	const Case cases[] = {
		{ "equal", 1717596000, 1717596000, 0, false },
		{ "seconds", 1717596000, 1717596005, k_ERTimeUnitSeconds, false },
		{ "minutes", 1717596000, 1717596000 + 120, k_ERTimeUnitMinutes, false },
		{ "hours", 1717596000, 1717596000 + 7200, k_ERTimeUnitHours, false },
		{ "Wednesday and Friday", 1717596000, 1717768800, k_ERTimeUnitDays, false },
		{ "Friday and Wednesday", 1717768800, 1717596000, k_ERTimeUnitDays, false },
		{ "Friday and the next Monday", 1717768800, 1718028000, k_ERTimeUnitWeeks, true },
		{ "Sunday 30 June and Monday 1 July", 1719756000, 1719842400, k_ERTimeUnitMonths, false },
		{ "31 Dec and 1 Jan", 1735653600, 1735740000, k_ERTimeUnitYears, false },
		{ "1 and 30 June", 1717596000 - 4 * 86400, 1719756000, k_ERTimeUnitWeeks, true },
		{ "a year apart", 1717596000, 1717596000 + 400 * 86400, k_ERTimeUnitYears, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// Preset to the opposite of the expected value, so the check fails if the function does
		// not write the flag.
		bool bOutsideWeek = !c.bOutsideWeek;
		EXPECT_EQ( CRTime::RTime32CompareGranularity( c.rtimeA, c.rtimeB, &bOutsideWeek ), c.nExpected );
		EXPECT_EQ( bOutsideWeek, c.bOutsideWeek );
	}
}

TEST( RTime, ComponentsToTime )
{
	// Months count from 1 here, unlike the value returned by GetMonth.
	EXPECT_EQ( CRTime::RTime32FromComponentsUTC( 1994, 11, 6, 8, 49, 37 ), k_rtimeRFC7231 );
	EXPECT_EQ( CRTime::RTime32FromComponents( 1994, 11, 6, 3, 49, 37 ), k_rtimeRFC7231 );
	// Daylight saving is worked out from the date: 08:00 on 31 May is 12:00 UTC, not 13:00.
	EXPECT_EQ( CRTime::RTime32FromComponents( 2024, 5, 31, 8, 0, 0 ), 1717156800u ); // summer time

	CAssertCapture capture;
	// The month and the year are checked in one shared condition, so these two calls together give
	// a count of 2.
	CRTime::RTime32FromComponentsUTC( 2024, 13, 1, 0, 0, 0 );
	CRTime::RTime32FromComponents( 1800, 1, 1, 0, 0, 0 );
	EXPECT_EQ( capture.CountOf( "nYear >= 1900 && nMonth >= 1 && nMonth <= 12" ), 2 ) << capture.All();
}

TEST( RTime, FrameCache )
{
	// An earlier test may have pinned the cached time, so the real clock is taken again first.
	CRTime::UpdateRealTime();
	const RTime32 rtimeCur = CRTime::RTime32TimeCur();
	// Allows the clock to tick once between the two reads. The subtraction is unsigned, so a
	// cached time ahead of the clock would wrap to a huge value and fail.
	EXPECT_LE( uint32_t( time( nullptr ) ) - rtimeCur, 1u );
	EXPECT_EQ( CRTime().GetRTime32(), rtimeCur );

	char szTime[ 128 ];
	char szDate[ 128 ];
	// The expected texts are formatted from the cached time, not from the clock, so a second
	// passing meanwhile cannot break the comparison.
	CRTime::RTime32Strftime( szTime, rtimeCur, "%H:%M:%S", true );
	CRTime::RTime32Strftime( szDate, rtimeCur, "%m/%d/%y", true );
	EXPECT_STREQ( CRTime::PchTimeCur(), szTime );
	EXPECT_STREQ( CRTime::PchDateCur(), szDate );
}

// Tests pin the cached time; the frame texts stay those of the last real refresh, 0 makes the next
// read take the clock again and the next refresh replaces whatever a test put there.
TEST( RTime, CachedTimeSetForTesting )
{
	CRTime::UpdateRealTime();
	// Kept as strings, so the later checks compare characters and not the addresses of the cached
	// texts.
	const std::string strTimeBefore = CRTime::PchTimeCur();
	const std::string strDateBefore = CRTime::PchDateCur();

	CRTime::SetRTime32TimeCurForTesting( k_rtimeRFC7231 );
	EXPECT_EQ( CRTime::RTime32TimeCur(), k_rtimeRFC7231 );
	// A default-constructed CRTime takes the cached time and therefore follows the pinned value.
	EXPECT_EQ( CRTime().GetRTime32(), k_rtimeRFC7231 );
	EXPECT_EQ( CRTime::PchTimeCur(), strTimeBefore );
	EXPECT_EQ( CRTime::PchDateCur(), strDateBefore );

	CRTime::SetRTime32TimeCurForTesting( 0 );
	EXPECT_LE( uint32_t( time( nullptr ) ) - CRTime::RTime32TimeCur(), 1u );

	CRTime::SetRTime32TimeCurForTesting( k_rtimeRFC7231 );
	// Besides being checked, this refresh leaves the cache on the real clock at the end of the
	// test.
	CRTime::UpdateRealTime();
	EXPECT_LE( uint32_t( time( nullptr ) ) - CRTime::RTime32TimeCur(), 1u );
}

TEST( RTime, TextsUseRotatingBuffers )
{
	// The returned pointer is held across four further texts. With a single shared buffer the
	// later calls would overwrite it.
	const char *pszFirst = CRTime::RTime32ToISO8601Basic( k_rtimeRFC7231 );
	for ( int i = 0; i < 4; ++i )
		CRTime::RTime32ToString( 1717156800 + i );
	EXPECT_STREQ( pszFirst, "19941106T084937Z" );
}

TEST( RTime, NotImplementedReports )
{
	CAssertCapture capture;
	CRTime::NotImplemented();
	// The captured text is the asserted expression as written in the source, including its
	// exclamation mark and quotes.
	EXPECT_EQ( capture.CountOf( "!\"Not implemented\"" ), 1 ) << capture.All();
}

} // namespace
