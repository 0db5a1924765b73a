/*
 * Exercises splitting, joining, comma lists, bounded substitution and slicing, mostly with tables
 * of inputs and expected results. Split and ToStd convert between the project's containers and
 * standard ones so that whole lists can be compared at once. Output containers are often filled
 * with a stale entry beforehand to show whether a call empties them or adds to them. The
 * substitution and slice tests fill their buffers with 'Z' first, so that missing terminators and
 * writes beyond the bound can show up.
 */
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/utlstringlist.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"

namespace
{

std::vector< std::string > Split( const char *pszText, std::vector< const char * > separators, bool bIncludeEmpty )
{
	// One scratch slot for each separator, which is the least the splitter needs.
	std::vector< const char * > scratch( separators.size() );
	CUtlVector< CUtlString > out;
	// This entry must be gone from the result even if the text yields no pieces, as with the empty
	// string.
	out.Append( CUtlString( "stale" ) );
	Q_SplitString( pszText, separators.data(), scratch.data(), ( int )separators.size(), out, bIncludeEmpty );
	return ToStd( out );
}

} // namespace

TEST( SplitString, PiecesAndEmpties )
{
	struct Case
	{
		const char *pszText;
		std::vector< const char * > separators;
		std::vector< std::string > withoutEmpty;
		std::vector< std::string > withEmpty;
	};
	const Case cases[] = {
		{ "a,b,,c", { "," }, { "a", "b", "c" }, { "a", "b", "", "c" } },
		{ ",a,", { "," }, { "a" }, { "", "a" } },
		{ "", { "," }, {}, {} },
		{ "abc", { "," }, { "abc" }, { "abc" } },
		{ "aXYbxyc", { "xy" }, { "a", "b", "c" }, { "a", "b", "c" } },
		// At one position the separator listed first wins, not the longest.
		{ "1ab2", { "a", "ab" }, { "1", "b2" }, { "1", "b2" } },
		{ "1ab2", { "ab", "a" }, { "1", "2" }, { "1", "2" } },
		// Several separators, each searched again only once passed.
		{ "k=v;x=y", { ";", "=" }, { "k", "v", "x", "y" }, { "k", "v", "x", "y" } },
		{ "a;;=b", { ";", "=" }, { "a", "b" }, { "a", "", "", "b" } },
		// A separator that never occurs and an empty one are ignored.
		{ "a b", { "zz", "", " " }, { "a", "b" }, { "a", "b" } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		EXPECT_EQ( Split( c.pszText, c.separators, false ), c.withoutEmpty );
		// The second mode differs only where separators touch or the text starts with one; a
		// separator at the very end adds no empty piece in either mode.
		EXPECT_EQ( Split( c.pszText, c.separators, true ), c.withEmpty );
	}
}

TEST( SplitString, ToPointersGivesOwnedCopies )
{
	const char *separators[] = { "," };
	const char *scratch[ 1 ];
	CUtlVector< char * > out;
	// Commas at offsets 0, 2 and 3 give "", "x" and "", and the remaining text gives "yz".
	Q_SplitStringToPointers( ",x,,yz", separators, scratch, 1, out, true );
	// ASSERT ends the test here on a wrong count, so the loop cannot index expected beyond its
	// four entries.
	ASSERT_EQ( out.Count(), 4 );
	const char *expected[] = { "", "x", "", "yz" };
	for ( int i = 0; i < out.Count(); ++i )
	{
		EXPECT_STREQ( out[ i ], expected[ i ] );
		// The pieces belong to the caller and were allocated with new[], so they are released with
		// delete[].
		delete[] out[ i ];
	}
}

TEST( SplitString, KeepSeparators )
{
	struct Case
	{
		const char *pszText;
		std::vector< std::string > pieces;
		std::vector< std::string > separators;
	};
	const Case cases[] = {
		{ "a, b,c", { "a", "b", "c" }, { ", ", "," } },
		{ "a,, b", { "a", "b" }, { ",, " } },
		{ ", a", { "a" }, { ", " } },
		{ "a,", { "a" }, { "," } },
		{ "abc", { "abc" }, {} },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		const char *separators[] = { ",", " " };
		CUtlVector< CUtlString > pieces;
		CUtlVector< CUtlString > seps;
		// The comma and the space are separate separators here, so ", " in the expected lists is
		// one entry built from two adjacent matches.
		Q_SplitStringKeepSeparators( c.pszText, separators, 2, pieces, seps );
		EXPECT_EQ( ToStd( pieces ), c.pieces );
		EXPECT_EQ( ToStd( seps ), c.separators );
	}
	// The separator vector is added to, never emptied; a new call does not extend an old entry.
	const char *separators[] = { "," };
	CUtlVector< CUtlString > pieces;
	CUtlVector< CUtlString > seps;
	// The text below begins with a separator, the one situation in which a call could wrongly
	// extend an entry left by an earlier one.
	seps.Append( CUtlString( "old" ) );
	Q_SplitStringKeepSeparators( ",x", separators, 1, pieces, seps );
	EXPECT_EQ( ToStd( seps ), ( std::vector< std::string >{ "old", "," } ) );
	EXPECT_EQ( ToStd( pieces ), ( std::vector< std::string >{ "x" } ) );
}

TEST( JoinStrings, SeparatorsAndNullItems )
{
	struct Case
	{
		std::vector< const char * > items;
		const char *pszSeparator;
		const char *pszExpected;
	};
	const Case cases[] = {
		{ {}, ",", "" },
		{ { "a" }, ",", "a" },
		{ { "a", "b", "c" }, ", ", "a, b, c" },
		{ { "a", nullptr, "", "d" }, "-", "a---d" },
		{ { nullptr, "b" }, "+", "+b" },
		{ { "a", "b" }, nullptr, "ab" },
		{ { "a", "b" }, "", "ab" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszExpected );
		CUtlVector< const char * > items;
		for ( const char *p : c.items )
			items.Append( p );
		// Null and empty items are expected to leave their separators in place, while a null or
		// empty separator simply runs the items together.
		EXPECT_STREQ( Q_JoinStrings( items, c.pszSeparator ).Get(), c.pszExpected );
	}
}

TEST( JoinNumbers, DecimalWithSeparator )
{
	CUtlVector< int32_t > ints;
	// An empty list gives an empty string, not null.
	EXPECT_STREQ( Q_JoinInts( ',', ints ).Get(), "" );
	for ( int32_t v : { 1, 22, 333 } )
		ints.Append( v );
	EXPECT_STREQ( Q_JoinInts( ',', ints ).Get(), "1,22,333" );
	// A negative value must bypass the one-digit shortcut, and INT32_MIN is the longest value an
	// int32_t can print, at 11 characters.
	ints.Append( -7 );
	ints.Append( INT32_MIN );
	CUtlString out( "stale" );
	Q_JoinInts( ';', ints, out );
	EXPECT_STREQ( out.Get(), "1;22;333;-7;-2147483648" );

	CUtlVector< uint32_t > uints;
	// 9 and 10 lie on either side of the one-digit shortcut, and the largest value would print as
	// -1 if it were formatted as signed.
	for ( uint32_t v : { 0u, 9u, 10u, 4294967295u } )
		uints.Append( v );
	EXPECT_STREQ( Q_JoinUInts( ' ', uints ).Get(), "0 9 10 4294967295" );

	CUtlVector< uint64_t > u64s;
	for ( uint64_t v : { 18446744073709551615ull, 5ull } )
		u64s.Append( v );
	EXPECT_STREQ( Q_JoinUInt64s( ',', u64s ).Get(), "18446744073709551615,5" );

	// Long lists go past the builder's inline space.
	CUtlVector< int32_t > many;
	// The expected text is built separately with std::to_string. 200 values ask the joiner to
	// reserve 1600 characters in advance.
	std::string expected;
	for ( int i = 0; i < 200; ++i )
	{
		many.Append( i * 37 );
		expected += ( i ? "," : "" ) + std::to_string( i * 37 );
	}
	EXPECT_EQ( std::string( Q_JoinInts( ',', many ).Get() ), expected );
}

TEST( SplitStringToIntVector, TrimsAndSkipsEmptyTokens )
{
	struct Case
	{
		const char *pszText;
		char sep;
		std::vector< int > expected;
	};
	const Case cases[] = {
		{ "1, 2,,3", ',', { 1, 2, 3 } },
		{ "  ,4", ',', { 0, 4 } },
		{ "", ',', {} },
		{ "-5;0x10;7abc", ';', { -5, 16, 7 } },
		{ ",,,", ',', {} },
		// Only the first 31 bytes of a token count.
		{ "0000000000000000000000000000001234", ',', { 1 } },
	};
	// "0x10" is expected to be read as hexadecimal 16, and "7abc" to stop after the 7. In the long
	// token, the 31 bytes kept end with the 1, so the digits after it do not count.
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		CUtlVector< int > out;
		// A leftover value that would show up in both the count and the contents if the call did
		// not empty the vector.
		out.Append( 99 );
		EXPECT_EQ( Q_SplitStringToIntVector( c.pszText, c.sep, out ), ( int )c.expected.size() );
		EXPECT_EQ( std::vector< int >( out.begin(), out.end() ), c.expected );
	}
	CUtlVector< int > out;
	out.Append( 1 );
	// A null text still clears the vector, so the old entry must not remain.
	EXPECT_EQ( Q_SplitStringToIntVector( nullptr, ',', out ), 0 );
	EXPECT_EQ( out.Count(), 0 );
}

TEST( IsInCommaList, WholeItemsOnly )
{
	struct Case
	{
		const char *pszItem;
		const char *pszList;
		bool bExpected;
	};
	const Case cases[] = {
		{ "beta", "alpha,beta,gamma", true },
		{ "beta", "alphabeta,gamma", false },
		{ "BETA", "alpha,beta", true },
		{ "alpha", "alpha,beta", true },
		{ "gamma", "alpha,gamma", true },
		{ "gam", "alpha,gamma", false },
		{ "beta", "alpha, beta", false }, // spaces are not trimmed
		{ "beta", "beta", true },
		{ "", "alpha,,beta", false },
		{ "a", "", false },
	};
	// The comparison ignores case but takes blanks literally, so "beta" is not found in "alpha,
	// beta", where the item begins with a space.
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszItem ) + " in " + c.pszList );
		EXPECT_EQ( Q_IsInCommaList( c.pszItem, c.pszList ), c.bExpected );
	}
}

// An nMax of 0 or -1 replaces every match, while 1 stops after the first. outLen includes the
// terminator, so a size of 6 holds "aLONG" and the result is false because the text was cut.
// Replaced text is not searched again: "abab" with "ab" becoming "abab" ends at "abababab".
TEST( StrSubst, ReplacesWithinBounds )
{
	struct Case
	{
		const char *pszIn;
		const char *pszMatch;
		const char *pszReplacement;
		int nMax;
		bool bCaseSensitive;
		int outLen;
		const char *pszExpected;
		bool bResult;
	};
	const Case cases[] = {
		{ "a-b-c", "-", "+", 0, true, 64, "a+b+c", true },
		{ "a-b-c", "-", "", -1, true, 64, "abc", true },
		{ "a-b-c", "-", "==", 1, true, 64, "a==b-c", true },
		{ "aXbxc", "x", "_", 0, true, 64, "aXb_c", true },
		{ "aXbxc", "x", "_", 0, false, 64, "a_b_c", true },
		{ "abab", "ab", "abab", 0, true, 64, "abababab", true },
		// Cut: the text stops where it no longer fits and is terminated.
		{ "a-b-c", "-", "LONG", 0, true, 6, "aLONG", false },
		{ "a-b-c", "-", "+", 0, true, 5, "a+b+", false },
		{ "abc", "x", "y", 0, true, 3, "ab", false },
		// An empty match copies the input unchanged in both modes (the case-sensitive search would
		// otherwise find it at the same place for ever).
		{ "abc", "", "y", 0, true, 64, "abc", true },
		{ "abc", "", "y", 0, false, 64, "abc", true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszIn ) + " / " + c.pszMatch );
		char szOut[ 64 ];
		// Filling the buffer makes a missing terminator visible to the string comparison and gives
		// the bound check below a known byte.
		memset( szOut, 'Z', sizeof( szOut ) );
		EXPECT_EQ( Q_StrSubst( c.pszIn, c.pszMatch, c.pszReplacement, c.nMax, szOut, c.outLen, c.bCaseSensitive ), c.bResult );
		EXPECT_STREQ( szOut, c.pszExpected );
		// When outLen equals the buffer size, the byte after the bound lies outside the array and
		// cannot be checked.
		if ( c.outLen < ( int )sizeof( szOut ) )
		{
			EXPECT_EQ( szOut[ c.outLen ], 'Z' ); // nothing written past the bound
		}
	}
}

TEST( StrSubst, InPlaceOnlyWhenItFits )
{
	char szBuf[ 8 ] = "a.b.c";
	// Replacing two dots with three characters each needs 3 + 6 = 9 characters plus a terminator,
	// more than the 8 bytes available, so the buffer has to stay unchanged.
	EXPECT_FALSE( Q_StrSubstInPlace( szBuf, sizeof( szBuf ), ".", ":::", true ) );
	EXPECT_STREQ( szBuf, "a.b.c" );
	EXPECT_TRUE( Q_StrSubstInPlace( szBuf, sizeof( szBuf ), ".", "/", true ) );
	EXPECT_STREQ( szBuf, "a/b/c" );
	// The result takes 6 characters plus a terminator and just fits. It also shows the caseless
	// mode, as "B" matches 'b'.
	EXPECT_TRUE( Q_StrSubstInPlace( szBuf, sizeof( szBuf ), "B", "xx", false ) );
	EXPECT_STREQ( szBuf, "a/xx/c" );
}

// For Slice, negative indexes count from the end, so -3 in "hello" becomes 2. Left with -2 leaves
// out the last two characters, and 7 wraps to 2. Right does not wrap: 7 gives the whole text, 0
// does too, and -2 leaves out the first two characters.
TEST( StrSlice, IndexRules )
{
	enum EFunc
	{
		Slice,
		Left,
		Right
	};
	struct Case
	{
		EFunc eFunc;
		const char *pszStr;
		// Start index for Slice and the only argument for Left and Right, which ignore b.
		int a;
		int b;
		const char *pszExpected;
	};
	const Case cases[] = {
		{ Slice, "hello", -3, 5, "llo" },
		{ Slice, "hello", 0, 7, "he" },  // 7 wraps to 2
		{ Slice, "hello", -5, 5, "" },   // -5 becomes 5
		{ Slice, "hello", 1, 3, "el" },
		{ Slice, "hello", 5, 5, "" },
		{ Slice, "hello", 9, 2, "" },
		{ Slice, "hello", 0, -1, "hell" },
		{ Slice, "hello", 3, 10, "" },   // 10 wraps to 0
		{ Slice, "", 0, 3, "" },
		{ Slice, "hello", INT_MIN, INT_MAX, "" },
		{ Left, "hello", -2, 0, "hel" },
		{ Left, "hello", -5, 0, "hello" },
		{ Left, "hello", 7, 0, "he" },
		{ Left, "hello", 10, 0, "" },
		{ Left, "hello", 0, 0, "" },
		{ Left, "hello", 3, 0, "hel" },
		{ Left, "", 3, 0, "" },
		{ Right, "hello", 2, 0, "lo" },
		{ Right, "hello", 0, 0, "hello" },
		{ Right, "hello", -2, 0, "llo" },
		{ Right, "hello", 7, 0, "hello" },
		{ Right, "hello", -5, 0, "" },
		{ Right, "hello", INT_MIN, 0, "" },
		{ Right, "", 2, 0, "" },
	};
	for ( const Case &c : cases )
	{
		// The function appears in the trace as its enum number: 0 for Slice, 1 for Left and 2 for
		// Right.
		SCOPED_TRACE( std::to_string( c.eFunc ) + " " + c.pszStr + " " + std::to_string( c.a ) + " " + std::to_string( c.b ) );
		char szOut[ 16 ];
		memset( szOut, 'Z', sizeof( szOut ) );
		if ( c.eFunc == Slice )
			Q_StrSlice( c.pszStr, c.a, c.b, szOut, sizeof( szOut ) );
		else if ( c.eFunc == Left )
			Q_StrLeft( c.pszStr, c.a, szOut, sizeof( szOut ) );
		else
			Q_StrRight( c.pszStr, c.a, szOut, sizeof( szOut ) );
		EXPECT_STREQ( szOut, c.pszExpected );
	}
}

// Four bytes hold three characters and the terminator, and the cut always drops the end of the
// selected text. Right with 5 selects "defgh" and keeps "def", not the last three characters.
TEST( StrSlice, CutsToTheDestination )
{
	char szOut[ 4 ];
	Q_StrSlice( "abcdefgh", 1, 7, szOut, sizeof( szOut ) );
	EXPECT_STREQ( szOut, "bcd" );
	Q_StrLeft( "abcdefgh", 6, szOut, sizeof( szOut ) );
	EXPECT_STREQ( szOut, "abc" );
	Q_StrRight( "abcdefgh", 5, szOut, sizeof( szOut ) );
	EXPECT_STREQ( szOut, "def" );
	Q_StrRight( "abcdefgh", 100, szOut, sizeof( szOut ) );
	EXPECT_STREQ( szOut, "abc" );
	// With a size of 0 there is no room even for a terminator, so the buffer must keep its old
	// text.
	char szUntouched[ 2 ] = "x";
	Q_StrSlice( "abc", 0, 2, szUntouched, 0 );
	Q_StrLeft( "abc", 2, szUntouched, 0 );
	Q_StrRight( "abc", 2, szUntouched, 0 );
	EXPECT_STREQ( szUntouched, "x" );
}
