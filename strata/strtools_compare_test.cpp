/*
 * Pins down the sign, the folding direction and the stopping point of the string comparisons.
 * Expected values are exact, since the ordering functions return -1, 0 or 1 while the
 * common-prefix pair returns a byte difference. Null handling is checked through captured
 * assertions, and the wide test switches the process locale for its duration.
 */
#include "strata/strtools.h"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

TEST( StrToolsCompare, StrnicmpFoldsASCIITowardsUpperCase )
{
	// The expected sign is for s1 against s2; the loop also swaps the arguments and expects the
	// negated result, which catches a lopsided ordering.
	struct Case { const char *s1; const char *s2; size_t n; int expected; };
	const Case cases[] = {
		{ "abc", "ABD", 2, 0 },
		{ "abc", "ABD", 3, -1 },
		{ "abc", "ABC", size_t( -1 ), 0 },
		{ "abd", "ABC", size_t( -1 ), 1 },
		{ "ab", "abc", size_t( -1 ), -1 },
		{ "abc", "ab", 0x7fffffff, 1 },
		{ "abc", "xyz", 0, 0 },
		{ "a_b", "aZb", 0x7fffffff, 1 }, // '_' (0x5F) sorts after 'Z' (0x5A), not after 'z'
		{ "a_b", "azb", 0x7fffffff, 1 },
		{ "\xC3\xA9", "\xC3\x89", 0x7fffffff, 1 }, // bytes above 0x7F are not folded and compare unsigned
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.s1 ) + " : " + c.s2 );
		EXPECT_EQ( c.expected, Q_strnicmp( c.s1, c.s2, c.n ) );
		EXPECT_EQ( -c.expected, Q_strnicmp( c.s2, c.s1, c.n ) );
	}
	EXPECT_EQ( 1, Q_stricmp( "a_b", "aZb" ) );
	EXPECT_EQ( 0, Q_stricmp( "Kestrel", "kESTREL" ) );
}

TEST( StrToolsCompare, NullArguments )
{
	CAssertCapture capture;
	// With a zero count nothing is read, so nulls are legal and must not assert.
	EXPECT_EQ( 0, Q_strnicmp( nullptr, nullptr, 0 ) );
	EXPECT_EQ( 0, Q_strncmp( nullptr, nullptr, 0 ) );
	EXPECT_EQ( 0, capture.Count() ) << capture.All();

	EXPECT_NE( 0, Q_strnicmp( nullptr, "a", 3 ) );
	EXPECT_EQ( 1, capture.CountOf( "n == 0 || s1 != NULL" ) ) << capture.All();
	EXPECT_NE( 0, Q_strncmp( "a", nullptr, 3 ) );
	EXPECT_EQ( 1, capture.CountOf( "count == 0 || s2 != NULL" ) ) << capture.All();
}

TEST( StrToolsCompare, StrncmpIsUnsignedAndSignOnly )
{
	// 0xFF would be negative as a signed char and sort before 'a'; the comparison must treat it as
	// 255.
	EXPECT_EQ( 1, Q_strncmp( "\xFF", "a", 1 ) );
	EXPECT_EQ( -1, Q_strncmp( "abc", "abd", 3 ) );
	EXPECT_EQ( 0, Q_strncmp( "abc", "abd", 2 ) );
	EXPECT_EQ( -1, Q_strncmp( "ab", "abc", 10 ) );
	EXPECT_EQ( -1, Q_strncmp( "A", "z", 1 ) );
}

TEST( StrToolsCompare, PathCompareTreatsBackslashAsSlash )
{
	EXPECT_EQ( 0, Q_PathCompareCaseless( "dir/Sub/file.txt", "DIR\\SUB\\FILE.TXT" ) );
	EXPECT_EQ( 0, Q_PathCompareCaseless( "a\\b", "a/b" ) );
	EXPECT_EQ( -1, Q_PathCompareCaseless( "a/b", "a/c" ) );
	EXPECT_EQ( 1, Q_PathCompareCaseless( "a/bc", "A\\B" ) );
}

TEST( StrToolsCompare, WideCaseless )
{
	// The default "C" locale need not pair é with É, so a UTF-8 one is set. It is process-wide,
	// hence the reset at the end.
	setlocale( LC_ALL, "C.UTF-8" );
	EXPECT_EQ( 0, Q_wcsicmp( L"h\u00e9llo", L"H\u00c9LLO" ) );
	EXPECT_EQ( -1, Q_wcsicmp( L"ab", L"abc" ) );
	EXPECT_EQ( 1, Q_wcsicmp( L"abc", L"AB" ) );
	EXPECT_EQ( 0, Q_wcsnicmp( L"abcX", L"ABCy", 3 ) );
	EXPECT_EQ( -1, Q_wcsnicmp( L"abcX", L"ABCy", 4 ) );
	EXPECT_EQ( 0, Q_wcsnicmp( L"a", L"b", 0 ) );
	setlocale( LC_ALL, "C" );
}

TEST( StrToolsCompare, CommonPrefix )
{
	EXPECT_EQ( 0, Q_CompareCommonPrefix( "abc", "abcdef" ) );
	EXPECT_EQ( 0, Q_CompareCommonPrefix( "", "abc" ) );
	EXPECT_EQ( 'c' - 'x', Q_CompareCommonPrefix( "abc", "abx" ) );
	// The difference is taken between unsigned bytes, 0xE9 - 0x61, and so stays positive.
	EXPECT_EQ( 0xE9 - 'a', Q_CompareCommonPrefix( "\xE9", "a" ) );
	EXPECT_EQ( 0, Q_CompareCommonPrefixCaseless( "ABC", "abcdef" ) );
	EXPECT_EQ( 'c' - 'x', Q_CompareCommonPrefixCaseless( "ABC", "abX" ) );
}
