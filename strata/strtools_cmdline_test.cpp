/*
 * Checks how command lines are split into arguments, how arguments are quoted onto a buffer or
 * string builder, how characters are backslash-escaped, and how wildcard patterns match. The
 * table-driven tests name the failing row through SCOPED_TRACE, so one bad case does not hide the
 * next. Tokenize() picks the POSIX or the Windows splitter and returns a plain vector; the rule
 * tables, the shlex comparison and the round trip go through it. The round trip ties the two
 * halves together by feeding quoted output back into the matching splitter. Where misuse is
 * expected, CAssertCapture counts the assertions raised.
 */
#include <climits>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/hexbytes.h"
#include "raro1/testsupport/utlstringlist.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"

namespace
{

// Leaves the argument limit and the rest pointer at their defaults, so the whole text is split.
// The result is converted to standard strings so that EXPECT_EQ can compare it with a
// brace-written list.
std::vector< std::string > Tokenize( const char *pText, bool bWindows )
{
	CUtlVector< CUtlString > args;
	if ( bWindows )
		Q_TokenizeWindowsCommandLine( pText, args );
	else
		Q_TokenizeCommandLine( pText, args );
	return ToStd( args );
}

struct TokenizeCase
{
	const char *pszText;
	std::vector< std::string > expected;
};

} // namespace

TEST( TokenizeCommandLine, PosixRules )
{
	// Quoted and bare pieces that touch form one argument: "de f" followed by g gives de fg. A
	// pair of quotes with nothing inside still yields an empty argument, whereas blank text yields
	// none.
	const TokenizeCase cases[] = {
		{ "a 'b c' \"de f\"g", { "a", "b c", "de fg" } },
		{ "''", { "" } },
		{ "a '' b", { "a", "", "b" } },
		{ "a\\ b", { "a b" } },
		{ "\"\\n\"", { "\\n" } },
		{ "\"a\\\"b\\\\c\"", { "a\"b\\c" } },
		{ "  \t\n ", {} },
		{ "", {} },
		{ "a\tb\nc", { "a", "b", "c" } },
		// Carriage return, vertical tab and form feed are ordinary characters.
		{ "a\rb c\vd\fe", { "a\rb", "c\vd\fe" } },
		// Inside double quotes a backslash keeps only \ " $ ` and LF.
		{ "\"\\$x\\`y\\z\"", { "$x`y\\z" } },
		{ "\"a\\\nb\"", { "a\nb" } },
		// Outside quotes backslash-LF is a line continuation and a final backslash is dropped.
		{ "ab\\\ncd", { "abcd" } },
		{ "ab\\", { "ab" } },
		// No expansion of any kind.
		{ "$HOME `ls` *", { "$HOME", "`ls`", "*" } },
		// An unterminated quote runs to the end of the text.
		{ "a 'b c", { "a", "b c" } },
		{ "a \"b\\\"", { "a", "b\"" } },
	};
	for ( const TokenizeCase &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		EXPECT_EQ( Tokenize( c.pszText, false ), c.expected );
	}
}

TEST( TokenizeCommandLine, WindowsRules )
{
	// Backslashes are special only in front of a double quote, where each pair gives one backslash
	// and an odd one left over makes the quote literal. Three and a quote give \" as text; two and
	// a quote give one backslash and open a quoted part. Elsewhere they stay as they are, as in
	// \a, and single quotes are ordinary characters.
	const TokenizeCase cases[] = {
		{ "\\\\\\\"", { "\\\"" } },
		{ "\\\\\"a b\"", { "\\a b" } },
		{ "\\a b\\", { "\\a", "b\\" } },
		{ "\"a b\" c", { "a b", "c" } },
		{ "\"\"", { "" } },
		{ "x\"\"y", { "xy" } },
		{ "it's 'a b'", { "it's", "'a", "b'" } },
		{ "\"a\tb\nc\"", { "a\tb\nc" } },
		{ "\\\\\\\\\"x\"", { "\\\\x" } },
		{ "\"open to the end", { "open to the end" } },
	};
	for ( const TokenizeCase &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		EXPECT_EQ( Tokenize( c.pszText, true ), c.expected );
	}
}

TEST( TokenizeCommandLine, LimitLeavesTheRest )
{
	struct Case
	{
		const char *pszText;
		// Minus one means no limit.
		int maxArgs;
		std::vector< std::string > expected;
		// Text after the last argument taken, without the separators in front of it. Spacing
		// further on is kept, so "b  c" still has both spaces.
		const char *pszRest;
	};
	const Case cases[] = {
		{ "a b c", 1, { "a" }, "b c" },
		{ "a \t\n b  c", 1, { "a" }, "b  c" },
		{ "\"x y\" z", 1, { "x y" }, "z" },
		{ "a b", 2, { "a", "b" }, "" },
		{ "a b  ", 2, { "a", "b" }, "" },
		{ "a b", -1, { "a", "b" }, "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		for ( bool bWindows : { false, true } )
		{
			CUtlVector< CUtlString > args;
			// A leftover element shows that the splitter replaces the contents of the vector
			// instead of adding to them.
			args.Append( CUtlString( "stale" ) );
			const char *pRest = nullptr;
			if ( bWindows )
				Q_TokenizeWindowsCommandLine( c.pszText, args, c.maxArgs, &pRest );
			else
				Q_TokenizeCommandLine( c.pszText, args, c.maxArgs, &pRest );
			EXPECT_EQ( ToStd( args ), c.expected );
			// Fatal, because the checks below read through the pointer and compare it with the
			// bounds of the text.
			ASSERT_NE( pRest, nullptr );
			EXPECT_STREQ( pRest, c.pszRest );
			// The rest points into the caller's text, at its terminator when nothing is left.
			EXPECT_TRUE( pRest >= c.pszText && pRest <= c.pszText + strlen( c.pszText ) );
		}
	}
}

// python3's shlex.split (POSIX mode) on random balanced texts is the independent reference.
TEST( TokenizeCommandLine, AgreesWithShlexOnRandomTexts )
{
	std::ifstream in( KESTREL_TESTDATA_DIR "/shlex_fixtures.txt" );
	ASSERT_TRUE( in.good() );
	std::string line;
	int nCases = 0;
	while ( std::getline( in, line ) )
	{
		if ( line.empty() || line[ 0 ] == '#' )
			continue;
		// A record is the text in hex, the argument count, then the arguments in hex with commas
		// between, the three parts divided by bars. If the first bar is missing, bar1 + 1 wraps to
		// 0 and the second search fails too, so testing bar2 covers both.
		const size_t bar1 = line.find( '|' );
		const size_t bar2 = line.find( '|', bar1 + 1 );
		ASSERT_NE( bar2, std::string::npos ) << line;
		const std::string text = BytesFromHex( line.substr( 0, bar1 ) );
		// The count is stored because no arguments and one empty argument would both leave the
		// last field blank.
		const int nArgs = std::stoi( line.substr( bar1 + 1, bar2 - bar1 - 1 ) );
		std::vector< std::string > expected;
		if ( nArgs > 0 )
		{
			std::stringstream ss( line.substr( bar2 + 1 ) );
			std::string hex;
			while ( std::getline( ss, hex, ',' ) )
				expected.push_back( BytesFromHex( hex ) );
			while ( ( int )expected.size() < nArgs ) // a trailing empty argument leaves no text after ','
				expected.emplace_back();
		}
		SCOPED_TRACE( line );
		EXPECT_EQ( Tokenize( text.c_str(), false ), expected );
		++nCases;
	}
	// Guards against a truncated fixture file, which would otherwise pass with little or nothing
	// compared.
	EXPECT_GE( nCases, 500 );
}

TEST( AppendQuotedArg, ShellForm )
{
	struct Case
	{
		const char *pszDest;
		const char *pszArg;
		const char *pszResult;
		// Characters added, counting a separating space but not the terminator.
		int nAdded;
	};
	// A single quote cannot appear inside single quotes, so it is written as close,
	// backslash-quote, reopen: it's becomes 'it'\''s', nine characters. After "ls" a space makes
	// it ten, but "ls " already ends in one and gets no second.
	const Case cases[] = {
		{ "", "it's", "'it'\\''s'", 9 },
		{ "ls", "it's", "ls 'it'\\''s'", 10 },
		{ "ls ", "x", "ls 'x'", 3 },
		{ "", "", "''", 2 },
		{ "a", "$HOME \"q\"", "a '$HOME \"q\"'", 12 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszArg );
		char szBuf[ 64 ];
		Q_strncpy( szBuf, c.pszDest, sizeof( szBuf ) );
		EXPECT_EQ( Q_AppendShellQuotedArg( szBuf, sizeof( szBuf ), c.pszArg ), c.nAdded );
		EXPECT_STREQ( szBuf, c.pszResult );
	}
}

TEST( AppendQuotedArg, WindowsForm )
{
	struct Case
	{
		const char *pszArg;
		const char *pszQuoted;
	};
	// Quotes are added only where the argument needs them, and the first two rows pass through
	// bare. Backslashes double only before a quote: a\"b needs two for its backslash and one more
	// for the quote. The trailing one in "dir with space\" is doubled as well, since otherwise it
	// would escape the closing quote. An empty argument must become "" or it would vanish when
	// split.
	const Case cases[] = {
		{ "C:/dir/file.txt", "C:/dir/file.txt" },
		{ "a\\b_c-d+e", "a\\b_c-d+e" },
		{ "a b", "\"a b\"" },
		{ "a\"b", "\"a\\\"b\"" },
		{ "a\\\"b", "\"a\\\\\\\"b\"" },
		{ "dir with space\\", "\"dir with space\\\\\"" },
		{ "", "\"\"" },
		{ "it's", "\"it's\"" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszArg );
		char szBuf[ 64 ] = "";
		EXPECT_EQ( Q_AppendWindowsQuotedArg( szBuf, sizeof( szBuf ), c.pszArg ), ( int )strlen( c.pszQuoted ) );
		EXPECT_STREQ( szBuf, c.pszQuoted );
		// With text already present, the same argument costs one character more, for the space.
		char szAfter[ 64 ] = "cmd";
		EXPECT_EQ( Q_AppendWindowsQuotedArg( szAfter, sizeof( szAfter ), c.pszArg ), ( int )strlen( c.pszQuoted ) + 1 );
		EXPECT_EQ( std::string( szAfter ), std::string( "cmd " ) + c.pszQuoted );
	}
}

// Exactly enough room succeeds; one byte less leaves the destination as it was (no stray space).
TEST( AppendQuotedArg, FailsWithoutRoomAndLeavesDestination )
{
	for ( bool bWindows : { false, true } )
	{
		SCOPED_TRACE( bWindows );
		// Gives both quoting styles one signature, so the size checks below run unchanged on each.
		auto append = [ bWindows ]( char *pDest, size_t maxLen, const char *pArg ) {
			return bWindows ? Q_AppendWindowsQuotedArg( pDest, maxLen, pArg ) : Q_AppendShellQuotedArg( pDest, maxLen, pArg );
		};
		const char *pszArg = "x y";
		char szFit[ 32 ] = "ab";
		const int nAdded = append( szFit, sizeof( szFit ), pszArg );
		ASSERT_GT( nAdded, 0 );
		// Existing text, added characters and terminator. For x y that is 2 + 6 + 1 = 9, the six
		// being a space, two quotes and three characters.
		const size_t nNeeded = strlen( "ab" ) + ( size_t )nAdded + 1;

		char szExact[ 32 ] = "ab";
		EXPECT_EQ( append( szExact, nNeeded, pszArg ), nAdded );
		EXPECT_STREQ( szExact, szFit );

		char szShort[ 32 ] = "ab";
		// The marker starts just behind the terminator at index 2. A half-done append would put
		// the space at index 2 and the opening quote at index 3, and the two checks after the call
		// look at exactly those places. The last byte stays zero so the array is terminated
		// whatever happens.
		memset( szShort + 3, 'Z', sizeof( szShort ) - 4 );
		szShort[ sizeof( szShort ) - 1 ] = '\0';
		EXPECT_EQ( append( szShort, nNeeded - 1, pszArg ), 0 );
		EXPECT_STREQ( szShort, "ab" );
		EXPECT_EQ( szShort[ 3 ], 'Z' );

		// A non-empty destination needs four free bytes even for the shortest argument.
		char szTight[ 8 ] = "abcde";
		// Five characters, a space, two quotes and the terminator make nine bytes, one more than
		// the buffer has.
		EXPECT_EQ( append( szTight, 8, "" ), 0 );
		EXPECT_STREQ( szTight, "abcde" );
	}
}

TEST( AppendQuotedArg, RefusesMisuse )
{
	CAssertCapture asserts;
	char szBuf[ 8 ] = "";
	EXPECT_EQ( Q_AppendShellQuotedArg( szBuf, sizeof( szBuf ), nullptr ), 0 );
	EXPECT_EQ( Q_AppendShellQuotedArg( szBuf, 0, "a" ), 0 );
	// A null argument and a zero size are refused quietly; the oversized and unterminated cases
	// below must also assert.
	EXPECT_EQ( asserts.Count(), 0 );

	// The cast comes before the addition, because INT_MAX + 1 computed as int would overflow.
	EXPECT_EQ( Q_AppendShellQuotedArg( szBuf, ( size_t )INT_MAX + 1, "a" ), 0 );
	EXPECT_EQ( Q_AppendWindowsQuotedArg( szBuf, ( size_t )INT_MAX + 1, "a" ), 0 );
	EXPECT_EQ( asserts.CountOf( "maxLen <= INT_MAX" ), 2 );
	EXPECT_STREQ( szBuf, "" );

	// No terminator within the four bytes, so the existing length cannot be found and the append
	// must refuse. The contents are compared with memcmp because this is not a valid string.
	char szUnterminated[ 4 ] = { 'a', 'b', 'c', 'd' };
	EXPECT_EQ( Q_AppendShellQuotedArg( szUnterminated, sizeof( szUnterminated ), "x" ), 0 );
	EXPECT_EQ( asserts.CountOf( "checkLen >= 0" ), 1 );
	EXPECT_EQ( memcmp( szUnterminated, "abcd", 4 ), 0 );
}

TEST( AppendQuotedArg, OntoBuilder )
{
	CUtlStringBuilder sb;
	// The first argument gets no space: 'prog' is six characters. 'a b' is five plus a space, also
	// six. A null argument adds nothing, not even the space, and the final flag selects Windows
	// quoting, so one builder can hold both styles.
	EXPECT_EQ( Q_AppendQuotedArgument( sb, "prog", false ), 6u );
	EXPECT_EQ( Q_AppendQuotedArgument( sb, "a b", false ), 6u );
	EXPECT_EQ( Q_AppendQuotedArgument( sb, nullptr, false ), 0u );
	EXPECT_EQ( Q_AppendQuotedArgument( sb, "c d", true ), 6u );
	EXPECT_STREQ( sb.Get(), "'prog' 'a b' \"c d\"" );
}

// Quoting then tokenising in the same style gives the arguments back, whatever they hold.
TEST( AppendQuotedArg, RoundTripsThroughTokenizer )
{
	// The fixed seed and plain modulo repeat the same arguments on each run; the standard
	// distributions may differ between libraries.
	std::mt19937 rng( 147 );
	// Mixes separators, quotes, shell characters and control bytes. The last two bytes form one
	// UTF-8 character but are drawn singly, so broken sequences occur too. Drawing uses sizeof - 1
	// to leave out the terminator, which would cut an argument short.
	const char alphabet[] = "ab \t\n'\"\\$`*?-/.:_+=\r\x01\xc3\xa9";
	for ( bool bWindows : { false, true } )
	{
		for ( int iRound = 0; iRound < 300; ++iRound )
		{
			std::vector< std::string > args( rng() % 5 + 1 );
			CUtlStringBuilder sb;
			for ( std::string &arg : args )
			{
				// Lengths run from 0 to 7, so empty arguments turn up; they still add a pair of
				// quotes, which is why the append must return more than zero.
				const size_t nLen = rng() % 8;
				for ( size_t i = 0; i < nLen; ++i )
					arg.push_back( alphabet[ rng() % ( sizeof( alphabet ) - 1 ) ] );
				ASSERT_GT( Q_AppendQuotedArgument( sb, arg.c_str(), bWindows ), 0u );
			}
			SCOPED_TRACE( sb.Get() );
			EXPECT_EQ( Tokenize( sb.Get(), bWindows ), args );
		}
	}
}

TEST( BackslashEscape, EscapesAndReportsCuts )
{
	struct Case
	{
		const char *pszSrc;
		// Chooses the set of escaped characters. In these rows true escapes backslash, double
		// quote and dollar but leaves the single quote; false escapes backslash and single quote
		// and leaves the other two.
		bool bForDoubleQuotes;
		// Includes the terminator: "ab" fits in 3, while "abc" is cut to "ab" and reported as
		// false.
		int destSize;
		const char *pszExpected;
		bool bResult;
	};
	const Case cases[] = {
		{ "a\\b\"c$d'e", true, 64, "a\\\\b\\\"c\\$d'e", true },
		{ "a\\b\"c$d'e", false, 64, "a\\\\b\"c$d\\'e", true },
		{ "", true, 1, "", true },
		{ "ab", true, 3, "ab", true },
		{ "abc", true, 3, "ab", false },
		// An escape pair that does not fit is left out whole, never half written.
		{ "a$", true, 3, "a", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszSrc );
		char szBuf[ 64 ];
		// With no zero bytes beforehand, the string comparison can succeed only if the call wrote
		// its own terminator.
		memset( szBuf, 'Z', sizeof( szBuf ) );
		EXPECT_EQ( Q_BackslashEscape( szBuf, c.destSize, c.pszSrc, c.bForDoubleQuotes ), c.bResult );
		EXPECT_STREQ( szBuf, c.pszExpected );
	}
	char szBuf[ 4 ] = "xy";
	// A zero size fails without touching the buffer, as there is no room even for a terminator.
	EXPECT_FALSE( Q_BackslashEscape( szBuf, 0, "a", true ) );
	EXPECT_STREQ( szBuf, "xy" );
	CAssertCapture asserts;
	EXPECT_FALSE( Q_BackslashEscape( nullptr, 4, "a", true ) );
	EXPECT_EQ( asserts.CountOf( "pDest" ), 1 );
}

TEST( Wildcard, Match )
{
	struct Case
	{
		const char *pszPattern;
		const char *pszText;
		bool bCaseSensitive;
		bool bExpected;
	};
	// The pattern must cover the whole text. A star takes any run, including an empty one or one
	// with slashes and dots, and a question mark takes exactly one character. In a*b*c against
	// axxbyyc the stars take xx and yy; with a final d nothing can satisfy the c.
	const Case cases[] = {
		{ "a*c?e", "abcde", true, true },
		{ "A*", "abc", false, true },
		{ "A*", "abc", true, false },
		{ "*", "", true, true },
		{ "", "", true, true },
		{ "", "a", true, false },
		{ "?", "", true, false },
		{ "a*b*c", "axxbyyc", true, true },
		{ "a*b*c", "axxbyyd", true, false },
		{ "*.txt", "dir.d/file.txt", true, true },
		{ "*a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", true, false },
		{ "**a**b", "xaYb", true, true },
		{ "[ab]", "[ab]", true, true },
		{ "\\*", "\\x", true, true }, // no escape character
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszPattern ) + " / " + c.pszText );
		EXPECT_EQ( Q_WildcardMatch( c.pszPattern, c.pszText, c.bCaseSensitive ), c.bExpected );
	}
}

TEST( Wildcard, CompareNoDots )
{
	struct Case
	{
		const char *pszPattern;
		const char *pszText;
		bool bExpected;
	};
	// A star that is not last in the pattern stops at a dot, so *.b.c rejects x.a.b.c, where it
	// would have to take x.a. Within a label it may still need a second try: in *b*.d against
	// abcb.d the later star takes cb. Letter case is ignored.
	const Case cases[] = {
		{ "*.b.c", "a.b.c", true },
		{ "*.b.c", "x.a.b.c", false },
		{ "*.B.C", "A.b.c", true },
		{ "*", "a.b.c", true },
		{ "*", "", true },
		{ "a.*", "a.b.c", true },   // a final star crosses dots
		{ "a.*.c", "a.b.c", true },
		{ "a.*.c", "a.b.x.c", false },
		{ "a?c", "abc", false },    // '?' is literal here
		{ "a?c", "a?c", true },
		{ "*b*.d", "abcb.d", true },
		{ "*b*.d", "ab.c.d", false },
		{ "a*", "a.b", true },
		{ "*x", "a.x", false },
		{ "", "", true },
		{ "a", "", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszPattern ) + " / " + c.pszText );
		EXPECT_EQ( Q_WildcardCompareNoDots( c.pszPattern, c.pszText ), c.bExpected );
	}
}

// Many stars against a long label that cannot match must not take exponential time (the suite's
// time-out is the check).
TEST( Wildcard, ManyStarsStayCheap )
{
	// The text holds neither a b nor a dot, so both patterns must fail, but only after their stars
	// have had many ways to share out the letters. A matcher that tried every combination would
	// not finish in reasonable time.
	const std::string text( 2000, 'a' );
	const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b.x";
	EXPECT_FALSE( Q_WildcardCompareNoDots( pattern.c_str(), text.c_str() ) );
	EXPECT_FALSE( Q_WildcardMatch( "*a*a*a*a*a*a*a*a*a*a*a*a*b", text.c_str(), true ) );
}
