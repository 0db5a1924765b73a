/*
 * Checks the local date and time formatting against fixed expected strings under the C and
 * en_US.UTF-8 locales. The fixture pins the time zone to UTC so that one constant timestamp gives
 * the same text on any machine, and a scoped object switches the thread's locale around each case.
 * Cases whose locale is not installed are skipped rather than failed.
 */
#include "raro1/localtimetext.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/fakeprogram.h"

namespace
{
// 2021-03-04 10:15:30 UTC, a Thursday.
constexpr int64_t k_tMorning = 1614852930;

// The calling thread's locale for the life of the scope; skips when the system lacks it.
class CScopedLocale
{
public:
	explicit CScopedLocale( const char *pszName )
	{
		m_locale = newlocale( LC_ALL_MASK, pszName, ( locale_t )0 );
		// When newlocale fails the thread's locale is left alone, and the destructor then has
		// nothing to undo.
		if ( m_locale )
			m_previous = uselocale( m_locale );
	}
	~CScopedLocale()
	{
		if ( m_locale )
		{
			// The previous locale goes back first, because a locale still in use by a thread must
			// not be freed.
			uselocale( m_previous );
			freelocale( m_locale );
		}
	}
	bool IsValid() const { return m_locale != ( locale_t )0; }

private:
	locale_t m_locale = ( locale_t )0;
	locale_t m_previous = ( locale_t )0;
};

class LocalTimeText : public ::testing::Test
{
protected:
	// The TZ override is a member, so it is already in place here; tzset makes the C library read
	// it.
	void SetUp() override { tzset(); }
	void TearDown() override
	{
		// The override has to end before tzset, which reads TZ as it stands at the call.
		m_tz.reset();
		tzset();
	}
	std::unique_ptr< CScopedEnv > m_tz = std::make_unique< CScopedEnv >( "TZ", "UTC" );
};

TEST_F( LocalTimeText, DateAndTime )
{
	struct Case { const char *pszLocale; bool bKeepSeconds; bool bShortDate; const char *pszDate; const char *pszTime; };
	const Case cases[] = {
		{ "C", true, true, "03/04/21", "10:15:30" },
		{ "C", false, false, "Thursday Mar 04", "10:15" },
		{ "en_US.UTF-8", true, true, "03/04/2021", "10:15:30 AM" },
		{ "en_US.UTF-8", false, true, "03/04/2021", "10:15 AM" }, // text after the seconds stays
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszLocale ) + ( c.bKeepSeconds ? " with seconds" : " without seconds" ) );
		CScopedLocale locale( c.pszLocale );
		if ( !locale.IsValid() )
			continue;
		char szDate[ 64 ], szTime[ 64 ];
		ASSERT_TRUE( FormatLocalDateTime( k_tMorning, szDate, sizeof( szDate ), szTime, sizeof( szTime ), c.bKeepSeconds, c.bShortDate ) );
		EXPECT_STREQ( c.pszDate, szDate );
		EXPECT_STREQ( c.pszTime, szTime );
	}

	char szText[ 64 ];
	ASSERT_TRUE( FormatLocalTime( k_tMorning, szText, sizeof( szText ), false ) );
	EXPECT_STREQ( "10:15", szText );
	ASSERT_TRUE( FormatLocalDate( k_tMorning, szText, sizeof( szText ), false ) );
	EXPECT_STREQ( "Thursday Mar 04", szText );
	// Time 0 means now, so the text can only be checked for not being empty.
	EXPECT_TRUE( FormatLocalDateTime( 0, szText, sizeof( szText ), nullptr, 0, true, true ) ); // now
	EXPECT_NE( '\0', szText[ 0 ] );
	// "10:15:30" needs nine bytes with its terminator, and only four are offered.
	EXPECT_FALSE( FormatLocalTime( k_tMorning, szText, 4, true ) ); // does not fit
}

TEST_F( LocalTimeText, HourText )
{
	struct Case { int nHour; bool b24Hour; const char *pszC; const char *pszUS; };
	// The C locale's clock has no AM or PM, so its column stays in 24-hour form even when b24Hour
	// is false. The last row forces that form in both locales.
	const Case cases[] = {
		{ 0, false, "0:00", "12AM" },
		{ 9, false, "9:00", "9AM" },
		{ 12, false, "12:00", "12PM" },
		{ 13, false, "13:00", "1PM" },
		{ 23, false, "23:00", "11PM" },
		{ 13, true, "13:00", "13:00" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nHour );
		char sz[ 16 ];
		{
			// The inner scope restores the thread's locale before the next one is installed.
			CScopedLocale locale( "C" );
			ASSERT_TRUE( FormatHourText( c.nHour, sz, sizeof( sz ), c.b24Hour ) );
			EXPECT_STREQ( c.pszC, sz );
		}
		CScopedLocale locale( "en_US.UTF-8" );
		if ( !locale.IsValid() )
			continue;
		ASSERT_TRUE( FormatHourText( c.nHour, sz, sizeof( sz ), c.b24Hour ) );
		EXPECT_STREQ( c.pszUS, sz );
	}
}

} // namespace
