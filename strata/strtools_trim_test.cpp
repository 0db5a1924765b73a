/*
 * Tests the in-place trims and character edits on byte strings, then the UTF-8 and wide clean-up
 * functions. The byte-string tests need no locale, while the clean-up tests share a fixture that
 * sets one before each test and puts "C" back after it. Most clean-up cases are table rows that a
 * helper runs, checking both the text left in the buffer and the returned flag. The remaining
 * tests cover long input, the sizes handed to a filter step, and the wide forms called directly.
 */
#include "strata/strtools.h"

#include <clocale>
#include <cstring>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace
{

// The clean-up functions follow iswspace, so they run under a UTF-8 locale like the program.
class StrToolsCleanup : public ::testing::Test
{
protected:
	// setlocale returns null when the locale isn't installed. A fatal failure in SetUp skips the
	// test body, so the cause is reported here and not as a row of wrong results.
	void SetUp() override { ASSERT_NE( nullptr, setlocale( LC_ALL, "C.UTF-8" ) ); }
	// The locale belongs to the whole process, so leaving it set would change later tests.
	void TearDown() override { setlocale( LC_ALL, "C" ); }
};

struct CleanupCase
{
	const char *pszIn;
	const char *pszExpected;
	// The value the function must return: true when it altered the text.
	bool bChanged;
};

void ExpectCleanup( bool ( *pfn )( char * ), const CleanupCase *pCases, size_t cCases )
{
	for ( size_t i = 0; i < cCases; ++i )
	{
		const CleanupCase &c = pCases[ i ];
		// All rows share the same two checks, so the trace is what tells which input failed.
		SCOPED_TRACE( c.pszIn );
		// The functions edit in place and need a writable copy. They can't update the length held
		// by std::string, so the result is compared as a C string.
		std::string buf( c.pszIn );
		EXPECT_EQ( c.bChanged, pfn( buf.data() ) );
		EXPECT_STREQ( c.pszExpected, buf.c_str() );
	}
}

TEST( StrToolsTrim, ByteStringTrims )
{
	struct Case { const char *pszIn; const char *pszStrTrim; const char *pszTrimSpaces; };
	const Case cases[] = {
		{ "  ab c\t", "ab c", "ab c\t" },
		{ "\tab ", "ab", "\tab" }, // Q_TrimSpaces keeps a leading tab
		{ "   ", "", "" },
		{ "", "", "" },
		{ "a b", "a b", "a b" },
		{ " \n x \r\n", "x", "\n x \r\n" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszIn );
		std::string buf( c.pszIn );
		EXPECT_EQ( int( strlen( c.pszStrTrim ) ), Q_StrTrim( buf.data() ) );
		EXPECT_STREQ( c.pszStrTrim, buf.c_str() );
		// Q_StrTrim has already changed the buffer, so the input is loaded again for the second
		// function.
		buf = c.pszIn;
		EXPECT_EQ( int( strlen( c.pszTrimSpaces ) ), Q_TrimSpaces( buf.data() ) );
		EXPECT_STREQ( c.pszTrimSpaces, buf.c_str() );
	}
}

TEST( StrToolsTrim, TrailingWhitespaceAndCharacters )
{
	char sz[] = " a b \t\n";
	Q_StripTrailingWhitespace( sz );
	EXPECT_STREQ( " a b", sz );
	// Null is accepted; returning without a crash is the whole check.
	Q_StripTrailingWhitespace( nullptr );

	char szRemove[] = "a,b,,c,";
	Q_RemoveCharacter( szRemove, ',' );
	EXPECT_STREQ( "abc", szRemove );

	char szReplace[] = "a\\b\\c";
	Q_ReplaceCharacter( szReplace, '\\', '/' );
	EXPECT_STREQ( "a/b/c", szReplace );
}

TEST_F( StrToolsCleanup, TrimWhitespace )
{
	const CleanupCase cases[] = {
		{ "\xE3\x80\x80", "", true },                     // only U+3000
		{ "\xE3\x80\x80 a b\t\xE3\x80\x80", "a b", true },
		{ "a b", "a b", false },
		{ "", "", false },
		{ " \xE2\x80\x8B ", "\xE2\x80\x8B", true },      // U+200B is not white space
	};
	ExpectCleanup( Q_TrimWhitespace, cases, std::size( cases ) );
}

TEST_F( StrToolsCleanup, TrimInvisibleAndWhitespace )
{
	const CleanupCase cases[] = {
		{ "\xEF\xBB\xBF name \xE2\x80\x8B", "name", true },
		{ "\xC2\xA0x\xC2\xA0y\xC2\xA0", "x\xC2\xA0y", true },
		{ "name", "name", false },
	};
	ExpectCleanup( Q_TrimInvisibleAndWhitespace, cases, std::size( cases ) );
}

TEST_F( StrToolsCleanup, StripInvisibleCharacters )
{
	// Some literals are split before a "b" because a hex escape takes in every hex digit that
	// follows it, and b is one.
	const CleanupCase cases[] = {
		{ "\xEF\xBB\xBFwo\xE2\x80\x8Brd", "word", true },                    // leading U+FEFF, inner U+200B
		{ "a\xE2\x81\xA5" "b", "a\xE2\x81\xA5" "b", false },                // U+2065 is kept
		{ "\xF3\xA0\x80\x81x\xF0\x9F\x98\x80", "\xF3\xA0\x80\x81x\xF0\x9F\x98\x80", false }, // above U+FFFF kept
		{ "\xE2\x80\x8B\xE2\x80\x8B", "", true },
	};
	ExpectCleanup( Q_StripInvisibleCharacters, cases, std::size( cases ) );
}

TEST_F( StrToolsCleanup, StripControlCharacters )
{
	const CleanupCase cases[] = {
		{ "a\tb\nc", "abc", true },
		{ "a\xE2\x80\xAF" "b", "a\xE2\x80\xAF" "b", false },           // U+202F is kept
		{ "a\xE2\x80\xA8\xE2\x80\xAE" "b\xC2\x85", "ab", true },       // U+2028, U+202E, U+0085
		{ "plain", "plain", false },
		// A rewritten string carries '?' where it held invalid UTF-8.
		{ "\xFF" "a\tb", "?ab", true },
	};
	ExpectCleanup( Q_StripControlCharacters, cases, std::size( cases ) );
}

TEST_F( StrToolsCleanup, LongStringsUseHeapScratchWithSameResult )
{
	// 2,000 characters need 8,004 bytes of scratch, beyond the stack limit.
	std::string input;
	std::string expected;
	for ( int i = 0; i < 500; ++i )
	{
		input += "ab\tc";
		expected += "abc";
	}
	// Keeps the premise of the test true: 500 rounds of four bytes.
	ASSERT_EQ( 2000u, input.size() );
	EXPECT_TRUE( Q_StripControlCharacters( input.data() ) );
	EXPECT_STREQ( expected.c_str(), input.c_str() );

	std::string padded = std::string( 1500, ' ' ) + "x" + std::string( 1500, ' ' );
	EXPECT_TRUE( Q_TrimWhitespace( padded.data() ) );
	EXPECT_STREQ( "x", padded.c_str() );
}

TEST_F( StrToolsCleanup, RunnerPassesStringAndScratchSizes )
{
	// Static storage lets the lambda write these without capturing them.
	static int s_cubString;
	static int s_cubScratch;
	auto step = []( char *, wchar_t *pScratch, int cubString, int cubScratch ) {
		s_cubString = cubString;
		s_cubScratch = cubScratch;
		// The division by 4 relies on a four-byte wchar_t. For 28 bytes of scratch this writes
		// element 6, the last one.
		pScratch[ cubScratch / 4 - 1 ] = 0; // the whole scratch is writable
		return true;
	};
	char sz[] = "h\xC3\xA9llo";
	EXPECT_TRUE( Q_RunUTF32Filter( sz, step ) );
	// The string size is in bytes without the terminator: the accented letter takes two, so five
	// characters give 6. Scratch is sized from bytes too, ( 6 + 1 ) * 4 = 28.
	EXPECT_EQ( 6, s_cubString );
	EXPECT_EQ( 28, s_cubScratch );

	std::string big( 1500, 'x' );
	Q_RunUTF32Filter( big.data(), step );
	// ( 1500 + 1 ) * 4 bytes.
	EXPECT_EQ( 6004, s_cubScratch );
}

TEST_F( StrToolsCleanup, WideForms )
{
	// The first trim stops at U+200B and U+00A0. The second removes those as well, and the third
	// finds nothing left and returns false.
	wchar_t wsz[] = L"\u3000 \u200Bab c\u00A0\t";
	EXPECT_TRUE( Q_TrimWhitespaceW( wsz ) );
	EXPECT_STREQ( L"\u200Bab c\u00A0", wsz );
	EXPECT_TRUE( Q_TrimInvisibleAndWhitespaceW( wsz ) );
	EXPECT_STREQ( L"ab c", wsz );
	EXPECT_FALSE( Q_TrimInvisibleAndWhitespaceW( wsz ) );

	wchar_t wszTrailingOnly[] = L"ab  ";
	EXPECT_TRUE( Q_TrimWhitespaceW( wszTrailingOnly ) );
	EXPECT_STREQ( L"ab", wszTrailingOnly );

	wchar_t wszControl[] = L"a\tb\u202Fc\u206A";
	EXPECT_TRUE( Q_StripControlCharactersW( wszControl ) );
	EXPECT_STREQ( L"ab\u202Fc", wszControl );
	EXPECT_FALSE( Q_StripControlCharactersW( wszControl ) );
}

} // namespace
