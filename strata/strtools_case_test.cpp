/*
 * Checks ASCII and locale case changes on byte strings, then the code point classes, then the
 * host-name and URL tests built on those classes. The class and character tests are mostly tables
 * whose rows sit on or just beside range edges. Tests whose results depend on the C library's
 * locale tables use a fixture that switches the locale before the body and resets it afterwards.
 */
#include "strata/strtools.h"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

namespace
{

// setlocale changes the whole process, so TearDown puts "C" back for the tests that follow. If the
// UTF-8 locale is unavailable, the fatal assertion in SetUp keeps the test body from running.
class StrToolsUTF8Locale : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_NE( nullptr, setlocale( LC_ALL, "C.UTF-8" ) ); }
	void TearDown() override { setlocale( LC_ALL, "C" ); }
};

TEST( StrToolsCase, ASCIIOnlyCaseChanges )
{
	EXPECT_EQ( 'a', Q_tolower( 'A' ) );
	EXPECT_EQ( '[', Q_tolower( '[' ) );
	EXPECT_EQ( 0xC9, Q_tolower( 0xC9 ) );
	EXPECT_EQ( 'Z', Q_toupper( 'z' ) );
	EXPECT_EQ( '{', Q_toupper( '{' ) );

	char sz[] = "MiXeD \xC3\x89t\xC3\xA9 42";
	// This compares pointers: the call must return its own argument.
	EXPECT_EQ( sz, Q_strlower( sz ) );
	EXPECT_STREQ( "mixed \xC3\x89t\xC3\xA9 42", sz );
	Q_strupper( sz );
	EXPECT_STREQ( "MIXED \xC3\x89T\xC3\xA9 42", sz );

	// The two bytes are U+00C9, an upper-case letter, yet the result is true because only A to Z
	// count.
	EXPECT_TRUE( Q_IsLowerCase( "abc \xC3\x89 1" ) );
	EXPECT_FALSE( Q_IsLowerCase( "abC" ) );
}

TEST_F( StrToolsUTF8Locale, LocaleCaseChangesLeaveUTF8BytesAlone )
{
	char sz[] = "MiXeD \xC3\x89";
	Q_strlwr( sz );
	EXPECT_STREQ( "mixed \xC3\x89", sz );
	Q_strupr( sz );
	EXPECT_STREQ( "MIXED \xC3\x89", sz );
	EXPECT_EQ( nullptr, Q_strlwr( nullptr ) );
	EXPECT_EQ( nullptr, Q_strupr( nullptr ) );
}

TEST_F( StrToolsUTF8Locale, SpaceClasses )
{
	struct Case { uint32_t c; bool bIsSpace; };
	// Values up to 0xFF are settled by fixed ranges: '\r' is 0x0D, one past the 0x09 to 0x0C
	// range. Higher values go to iswspace and so need the fixture's locale.
	const Case cases[] = {
		{ ' ', true }, { '\t', true }, { '\n', true }, { '\v', true }, { '\f', true },
		{ '\r', false }, { 0x85, false }, { 0xA0, false }, { 'a', false },
		{ 0x3000, true }, { 0x2028, true }, { 0x200B, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.c );
		EXPECT_EQ( c.bIsSpace, Q_IsSpace( c.c ) );
	}
	// Q_iswspace skips the fixed ranges, so '\r' does count here.
	EXPECT_TRUE( Q_iswspace( '\r' ) );
}

TEST( StrToolsCase, CodePointSets )
{
	struct Case { uint32_t c; bool bInvisible; };
	// 0x2065 falls in the gap between two table ranges. 0x1D173 and 0xE0001 lie above 0xFFFC and
	// are turned down before the table is searched.
	const Case cases[] = {
		{ 0x7E, false }, { 0x7F, true }, { 0xA0, true }, { 0xA1, false }, { 0xAD, true },
		{ 0x200B, true }, { 0x2010, false }, { 0x202F, true }, { 0x2064, true }, { 0x2065, false },
		{ 0x2066, true }, { 0x3000, true }, { 0xFE0F, true }, { 0xFEFF, true }, { 0xFFFC, true },
		{ 0xFFFD, false }, { 0x1D173, false }, { 0xE0001, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.c );
		EXPECT_EQ( c.bInvisible, Q_IsInvisibleChar( c.c ) );
	}

	EXPECT_TRUE( Q_IsUnderscoreLike( '_' ) );
	EXPECT_TRUE( Q_IsUnderscoreLike( 0x332 ) );
	EXPECT_TRUE( Q_IsUnderscoreLike( 0xFF3F ) );
	EXPECT_FALSE( Q_IsUnderscoreLike( '-' ) );

	EXPECT_TRUE( Q_IsBidiFormatChar( 0x202A ) );
	EXPECT_TRUE( Q_IsBidiFormatChar( 0x202E ) );
	// 0x202F is one past the first bidi range, and 0x2069 below is one short of the second.
	EXPECT_FALSE( Q_IsBidiFormatChar( 0x202F ) );
	EXPECT_TRUE( Q_IsBidiFormatChar( 0x206F ) );
	EXPECT_FALSE( Q_IsBidiFormatChar( 0x2069 ) );
}

TEST( StrToolsCase, HostNameAndURLCharacters )
{
	struct Case { const char *psz; bool bHost; bool bURL; int len; };
	const Case cases[] = {
		{ "a", true, true, 1 },
		{ "-", true, true, 1 },
		{ ".", true, true, 1 },
		{ "_", false, true, 1 },
		{ " ", false, false, 1 },
		{ "<", false, false, 1 },
		{ "\"", false, false, 1 },
		{ "\x7F", false, false, 1 },
		{ "\xC3\xA9", true, true, 2 },         // U+00E9
		{ "\xC2\xA0", false, false, 2 },       // U+00A0, invisible
		{ "\xCC\xB2", false, true, 2 },        // U+0332, underscore look-alike
		{ "\xE2\x80\xAE", false, false, 3 },   // U+202E, bidi override
		{ "\xF0\x9F\x98\x80", true, true, 4 }, // U+1F600
		{ "\xE2\x80", false, false, 0 },       // truncated sequence does not decode
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.psz );
		// Neither function stores -1, so a matching length proves that the call wrote it. It is
		// set again before the second call so that the first result cannot stand in.
		int len = -1;
		EXPECT_EQ( c.bHost, Q_IsValidHostNameChar( c.psz, &len ) );
		EXPECT_EQ( c.len, len );
		len = -1;
		EXPECT_EQ( c.bURL, Q_IsValidURLChar( c.psz, &len ) );
		EXPECT_EQ( c.len, len );
		EXPECT_EQ( c.bHost, Q_IsValidHostNameChar( c.psz, nullptr ) );
	}
}

} // namespace
