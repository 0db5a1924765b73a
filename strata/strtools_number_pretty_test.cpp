/*
 * Pins the exact text of Q_PrettySize and Q_PrettyNumber with and without a thousands separator.
 * Both read the separator from the process locale at each call, so a test first creates a
 * CScopedLocale and keeps it alive until its last call. Tests that need commas are skipped where
 * that locale is not installed. The last test checks how long returned pointers stay valid.
 */
#include "strata/strtools_number.h"

#include <clocale>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace
{

// Switches the whole process locale for one test and puts the previous one back.
class CScopedLocale
{
public:
	// A null name only queries. The result is copied because a later setlocale call may overwrite
	// the string it points to.
	explicit CScopedLocale( const char *pszName ) : m_previous( setlocale( LC_ALL, nullptr ) )
	{
		// On failure setlocale returns null and leaves the locale as it was, so callers check
		// IsActive() before relying on the new one.
		m_bActive = setlocale( LC_ALL, pszName ) != nullptr;
	}
	~CScopedLocale() { setlocale( LC_ALL, m_previous.c_str() ); }
	bool IsActive() const { return m_bActive; }

private:
	std::string m_previous;
	bool m_bActive = false;
};

// A macro because the scope object must live in the test's own body, and because GTEST_SKIP and
// ASSERT_STREQ return only from the function they stand in.
#define REQUIRE_COMMA_LOCALE( scope )                                                         \
	CScopedLocale scope( "en_US.UTF-8" );                                                    \
	if ( !scope.IsActive() )                                                                  \
		GTEST_SKIP() << "locale en_US.UTF-8 is not installed (test.sh generates it)";       \
	ASSERT_STREQ( localeconv()->thousands_sep, "," )

struct SizeCase
{
	int nPlaces;
	bool bBinary;
	// Changes only the unit's name; the value is not multiplied by 8.
	bool bBits;
	float flValue;
	const char *pszExpected;
};

TEST( PrettyText, SizeWithThousandsSeparator )
{
	REQUIRE_COMMA_LOCALE( locale );
	// A whole value drops its decimals ("3 GB"), but 1001 / 1000 = 1.001 is not whole and gives
	// "1.00 KB". Negative values never pass the unit steps, so -1536 stays in bytes.
	const SizeCase cases[] = {
		{ 2, true, false, 1536.0f, "1.50 KB" },
		{ 2, true, false, 1024.0f, "1,024 bytes" }, // the unit steps are strict
		{ 2, true, false, 1048576.0f, "1,024 KB" },
		{ 2, true, false, 3.0f * 1073741824.0f, "3 GB" },
		{ 2, true, false, 0.0f, "0 bytes" },
		{ 2, true, false, 1000.5f, "1,000.50 bytes" },
		{ 2, false, true, 2500000.0f, "2.50 Mbps" },
		{ 2, false, true, 999.0f, "999 bps" },
		{ 2, false, false, 1001.0f, "1.00 KB" },
		{ 1, false, true, 1500000000.0f, "1.5 Gbps" },
		{ -3, true, false, 1536.0f, "2 KB" }, // negative places format as none
		{ 2, true, false, 1e15f, "931,322.56 GB" },
		{ 2, true, false, -1536.0f, "-1,536 bytes" },
		{ 2, true, false, -123.0f, "-123 bytes" }, // no separator right after the sign
	};
	for ( const SizeCase &c : cases )
	{
		SCOPED_TRACE( c.pszExpected );
		EXPECT_STREQ( Q_PrettySize( c.nPlaces, c.bBinary, c.bBits, c.flValue ), c.pszExpected );
	}
}

TEST( PrettyText, SizeTooLongForSlotKeepsUnitAndMagnitude )
{
	REQUIRE_COMMA_LOCALE( locale );
	// About 2.8e29 GB: with separators the digits alone would overflow the 32-byte slot.
	const char *pszText = Q_PrettySize( 2, true, false, 3e38f );
	EXPECT_LT( strlen( pszText ), 32u );
	// The plain form would need 30 digits, 9 commas, ".xx" and " GB", 45 characters where 31 fit,
	// so the exponent form is used.
	EXPECT_STREQ( pszText, "2.79e+29 GB" );
	// The largest text that still fits keeps every digit.
	EXPECT_STREQ( Q_PrettySize( 0, false, false, 1e27f ), "999,999,988,484,154,752 GB" );
}

TEST( PrettyText, SizeInCLocaleHasNoSeparator )
{
	CScopedLocale locale( "C" );
	ASSERT_TRUE( locale.IsActive() );
	EXPECT_STREQ( Q_PrettySize( 2, true, false, 1024.0f ), "1024 bytes" );
	EXPECT_STREQ( Q_PrettySize( 2, true, false, 1536.0f ), "1.50 KB" );
}

TEST( PrettyText, NumberWithThousandsSeparator )
{
	REQUIRE_COMMA_LOCALE( locale );
	struct Case
	{
		int64_t llValue;
		int nWidth;
		const char *pszExpected;
	};
	// The width includes sign and commas: "-1,234,567" has 10 characters, so width 12 adds 2
	// blanks.
	const Case cases[] = {
		{ -1234567, 0, "-1,234,567" },
		{ -1234567, 12, "  -1,234,567" },
		{ 0, 0, "0" },
		{ 999, 0, "999" },
		{ 1000, 0, "1,000" },
		{ -100, 0, "-100" },
		{ -100000, 0, "-100,000" },
		{ INT64_MAX, 0, "9,223,372,036,854,775,807" },
		{ INT64_MIN, 0, "-9,223,372,036,854,775,808" },
		{ 5, 40, "                              5" }, // width capped at 31
		{ 5, -4, "5" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszExpected );
		EXPECT_STREQ( Q_PrettyNumber( c.llValue, c.nWidth ), c.pszExpected );
	}
}

TEST( PrettyText, NumberInCLocaleHasNoSeparator )
{
	CScopedLocale locale( "C" );
	ASSERT_TRUE( locale.IsActive() );
	EXPECT_STREQ( Q_PrettyNumber( -1234567, 0 ), "-1234567" );
	EXPECT_STREQ( Q_PrettyNumber( -1234567, 12 ), "    -1234567" );
}

TEST( PrettyText, ResultsRotateThroughEightSlots )
{
	CScopedLocale locale( "C" );
	const char *rgpszNumbers[ 8 ];
	const char *rgpszSizes[ 8 ];
	for ( int i = 0; i < 8; ++i )
	{
		// Only the pointers are kept; the text is read after all 16 calls, so an early overwrite
		// would show.
		rgpszNumbers[ i ] = Q_PrettyNumber( i, 0 );
		rgpszSizes[ i ] = Q_PrettySize( 2, true, false, float( i ) );
	}
	// The first result survives the next seven calls; the ninth call takes its slot again.
	for ( int i = 0; i < 8; ++i )
	{
		EXPECT_EQ( std::string( rgpszNumbers[ i ] ), std::to_string( i ) );
		EXPECT_EQ( std::string( rgpszSizes[ i ] ), std::to_string( i ) + " bytes" );
	}
	// Compares addresses. This holds wherever earlier tests left the slot counter, since eight
	// steps lead back to the same slot.
	EXPECT_EQ( Q_PrettyNumber( 8, 0 ), rgpszNumbers[ 0 ] );
	EXPECT_EQ( Q_PrettySize( 2, true, false, 8.0f ), rgpszSizes[ 0 ] );
	// The two functions have separate slots, so calls to one do not use up those of the other.
	EXPECT_NE( rgpszNumbers[ 0 ], rgpszSizes[ 0 ] );
}

} // namespace

#undef REQUIRE_COMMA_LOCALE
