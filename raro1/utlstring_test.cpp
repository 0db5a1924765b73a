/*
 * Exercises CUtlString from storage and copying through formatting, replacing and UTF-8 truncation
 * to trimming and searching. Two views of the string recur: Get() gives readable text even for a
 * null string, while Access() shows whether a block is held, which tells a null string from an
 * empty block. Where ownership matters, LiveBlocks() is compared with a count taken at the start,
 * so a block kept or leaked shows up as a difference. The last test also drives a
 * CUtlStringBuilder and then looks up the profiler scopes both classes opened.
 */
#include "raro1/utlstring.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/liveblocks.h"
#include "raro1/testsupport/qprofcapture.h"

TEST( UtlString, NullAndEmptyAreOneValue )
{
	const int64_t nBlocks = LiveBlocks();
	CUtlString str;
	EXPECT_NE( nullptr, str.Get() );
	EXPECT_STREQ( "", str.Get() );
	EXPECT_EQ( 0u, str.Length() );
	EXPECT_TRUE( str.IsEmpty() );

	str = "hello";
	// Exactly one block above the starting count: the text has a single allocation and no side
	// storage.
	EXPECT_EQ( nBlocks + 1, LiveBlocks() );
	EXPECT_STREQ( "hello", str.Get() );
	EXPECT_EQ( 5u, str.Length() );

	str = "";
	EXPECT_EQ( nullptr, str.Access() ); // the block is freed, not kept empty
	EXPECT_EQ( nBlocks, LiveBlocks() );
	str = "x";
	str.SetValue( nullptr );
	EXPECT_EQ( nullptr, str.Access() );
	EXPECT_EQ( nBlocks, LiveBlocks() );

	// The size_t casts select the sizing constructor; a plain 0 could also convert to const char
	// *. A nonzero size gives a block holding an empty text, size 0 gives no block.
	CUtlString sized( ( size_t )16 );
	EXPECT_NE( nullptr, sized.Access() );
	EXPECT_TRUE( sized.IsEmpty() );
	CUtlString sizedZero( ( size_t )0 );
	EXPECT_EQ( nullptr, sizedZero.Access() );
}

TEST( UtlString, AssignmentFromItsOwnBlock )
{
	// The source pointers below lie inside the string's own block, so each call must read the text
	// before releasing or overwriting it.
	CUtlString str( "hello world" );
	const char *pchBlock = str.Get();
	str = str.Get();
	EXPECT_EQ( pchBlock, str.Get() ); // nothing happens
	EXPECT_STREQ( "hello world", str.Get() );

	str.SetValue( str.Get() + 6 ); // copied before the old block goes (ASan checks)
	EXPECT_STREQ( "world", str.Get() );

	// The source is the string itself: "world" plus its own first three characters.
	str.Append( str.Get(), 3 );
	EXPECT_STREQ( "worldwor", str.Get() );

	// Offset 1 and length 2 of "worldwor" select "or"; the length counts, not a terminator in the
	// source.
	str.SetDirect( str.Get() + 1, 2 );
	EXPECT_STREQ( "or", str.Get() );
	str.SetDirect( "abc", 0 );
	EXPECT_EQ( nullptr, str.Access() );
	str.Append( "abcdef", 3 ); // appending to null sets the prefix
	EXPECT_STREQ( "abc", str.Get() );
}

TEST( UtlString, CopyMoveCompareConcatenate )
{
	CUtlString a( "abc" );
	CUtlString b( a );
	// A copy owns a block of its own, so the addresses differ although the texts compare equal.
	EXPECT_NE( a.Get(), b.Get() );
	EXPECT_TRUE( a == b );
	EXPECT_TRUE( a == "abc" );
	EXPECT_TRUE( a != "abd" );
	EXPECT_TRUE( CUtlString() == nullptr );
	EXPECT_TRUE( a < CUtlString( "abd" ) );

	// The move takes the block over and leaves the source null, which is still a valid string: b
	// is assigned again further down.
	CUtlString c( std::move( b ) );
	EXPECT_EQ( nullptr, b.Access() );
	EXPECT_STREQ( "abc", c.Get() );
	c += "de";
	c += 'f';
	c += CUtlString( "g" );
	EXPECT_STREQ( "abcdefg", c.Get() );
	EXPECT_STREQ( "abc!", ( a + "!" ).Get() );

	// c is overwritten right after the copy, so b keeps "abcdefg" only if it does not share c's
	// block.
	b = c;
	c = std::move( a );
	EXPECT_STREQ( "abcdefg", b.Get() );
	EXPECT_STREQ( "abc", c.Get() );
}

TEST( UtlString, Format )
{
	CUtlString str;
	EXPECT_EQ( 6, str.Format( "%d-%s", 42, "abc" ) );
	EXPECT_STREQ( "42-abc", str.Get() );
	// AppendFormat returns the characters it added, 2 here, not the new total of 8.
	EXPECT_EQ( 2, str.AppendFormat( "%c%c", 'x', 'y' ) );
	EXPECT_STREQ( "42-abcxy", str.Get() );
	EXPECT_EQ( 0, str.AppendFormat( "%s", "" ) );
	EXPECT_STREQ( "42-abcxy", str.Get() );

	EXPECT_EQ( 0, str.Format( "%s", "" ) ); // an empty result stores null
	EXPECT_EQ( nullptr, str.Access() );

	EXPECT_STREQ( "7 ok", CUtlString::FromFormat( "%d %s", 7, "ok" ).Get() );
	// Long enough that a result cut to a small fixed buffer would fail both the length and the
	// text check.
	const std::string longText( 5000, 'q' );
	EXPECT_EQ( 5000, str.Format( "%s", longText.c_str() ) );
	EXPECT_EQ( longText, str.Get() );
}

TEST( UtlString, Replace )
{
	struct Case
	{
		const char *pchText, *pchTarget, *pchReplacement;
		bool bCaseless;
		const char *pchExpected;
		size_t cExpected;
	};
	// Matches do not overlap and the search goes on behind each one: in "aaa" the target "aa"
	// matches once, and the last "a" is left over. A null replacement acts like an empty one.
	const Case cases[] = {
		{ "aaa", "aa", "b", false, "ba", 1 },
		{ "aaa", "a", "", false, "", 3 },
		{ "aaa", "a", nullptr, false, "", 3 },
		{ "abcabc", "bc", "XYZ", false, "aXYZaXYZ", 2 },
		{ "abc", "x", "y", false, "abc", 0 },
		{ "x.y.z", ".", "::", false, "x::y::z", 2 },
		{ "aAa", "A", "b", false, "aba", 1 },
		{ "aAa", "A", "b", true, "bbb", 3 },
		{ "Hello HELLO", "hello", "bye", true, "bye bye", 2 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.pchText << " / " << c.pchTarget << " / " << ( c.pchReplacement ? c.pchReplacement : "(null)" ) );
		CUtlString str( c.pchText );
		// Compared only in the cases without a match, where Replace must leave the very same block
		// in place.
		const char *pchBefore = str.Get();
		EXPECT_EQ( c.cExpected, c.bCaseless ? str.ReplaceCaseless( c.pchTarget, c.pchReplacement ) : str.Replace( c.pchTarget, c.pchReplacement ) );
		EXPECT_STREQ( c.pchExpected, str.Get() );
		if ( c.cExpected == 0 )
		{
			EXPECT_EQ( pchBefore, str.Get() ); // untouched
		}
		else if ( !*c.pchExpected )
		{
			EXPECT_NE( nullptr, str.Access() ); // replacing everything leaves a non-null empty string
		}
	}

	// An empty and a null target each trip the same assertion, hence the count of 2, and both
	// calls return 0 without touching the text.
	CAssertCapture asserts;
	CUtlString str( "abc" );
	EXPECT_EQ( 0u, str.Replace( "", "x" ) );
	EXPECT_EQ( 0u, str.Replace( nullptr, "x" ) );
	EXPECT_EQ( 2, asserts.CountOf( "nTargetLength > 0" ) ) << asserts.All();
	EXPECT_STREQ( "abc", str.Get() );
	CUtlString empty;
	EXPECT_EQ( 0u, empty.Replace( "a", "b" ) );
	EXPECT_EQ( nullptr, empty.Access() );
}

TEST( UtlString, AppendHex )
{
	// 0x01 checks that the leading zero is kept, 0xAB that the high half comes first and that the
	// letter case follows the flag.
	const uint8_t bytes[] = { 0x01, 0xAB };
	CUtlString str;
	str.AppendHex( bytes, 2, true );
	EXPECT_STREQ( "01ab", str.Get() );
	str.AppendHex( bytes, 2, false );
	EXPECT_STREQ( "01ab01AB", str.Get() );
	str.AppendHex( bytes, 0, false );
	EXPECT_STREQ( "01ab01AB", str.Get() );
}

TEST( UtlString, TruncateUTF8 )
{
	// The text is cut at whichever limit is reached first, and only between whole characters.
	// bExpected is false where a malformed sequence is met before either limit; the text then ends
	// at the last good character.
	struct Case
	{
		const char *pchText;
		size_t nMaxChars, nMaxBytes;
		const char *pchExpected;
		bool bExpected;
	};
	const char *pchThreeTwoByte = "\xC3\xA9\xC3\xA8\xC3\xA0"; // three 2-byte characters
	const Case cases[] = {
		{ pchThreeTwoByte, 2, 10, "\xC3\xA9\xC3\xA8", true },
		{ pchThreeTwoByte, 3, 5, "\xC3\xA9\xC3\xA8", true }, // the third would end at byte 6
		{ pchThreeTwoByte, 3, 6, pchThreeTwoByte, true },
		{ pchThreeTwoByte, 10, 100, pchThreeTwoByte, true },
		{ pchThreeTwoByte, 0, 10, "", true },
		{ "abc", 2, 0, "", true },
		{ "a\xF0\x9F\x98\x80z", 5, 4, "a", true }, // a 4-byte character is dropped whole
		{ "a\xF0\x9F\x98\x80z", 2, 5, "a\xF0\x9F\x98\x80", true },
		{ "\xFC\x80\x80\x80\x80\x80x", 1, 10, "\xFC\x80\x80\x80\x80\x80", true }, // 6-byte form
		{ "ab\xC3x", 10, 10, "ab", false },         // a bad continuation byte
		{ "ab\xC3", 10, 10, "ab", false },          // a sequence cut by the terminator
		{ "a\xFF" "b", 10, 10, "a", false },        // no such lead byte
		{ "a\x80" "b", 10, 10, "a", false },        // a continuation byte as lead
		{ "\xFF", 0, 10, "", true },                // the limit comes first
	};
	for ( const Case &c : cases )
	{
		// The text goes through PrintToString because several cases hold bytes that are not valid
		// UTF-8.
		SCOPED_TRACE( testing::Message() << c.nMaxChars << "/" << c.nMaxBytes << " " << testing::PrintToString( std::string( c.pchText ) ) );
		CUtlString str( c.pchText );
		EXPECT_EQ( c.bExpected, str.TruncateUTF8( c.nMaxChars, c.nMaxBytes ) );
		EXPECT_EQ( std::string( c.pchExpected ), str.Get() );
	}
	// A null string returns false, unlike a text cut down to nothing, which returns true.
	CUtlString null;
	EXPECT_FALSE( null.TruncateUTF8( 5, 5 ) );
}

TEST( UtlString, TrimAndWhitespace )
{
	CUtlString str( "  ab c\t" );
	EXPECT_EQ( 4u, str.Trim() );
	EXPECT_STREQ( "ab c", str.Get() );

	// The tab and the newline at the ends shield the blanks behind them, so all 7 characters stay.
	str = "\t a b \n";
	EXPECT_EQ( 7u, str.TrimSpaces() ); // only blanks go
	EXPECT_STREQ( "\t a b \n", str.Get() );
	str = "  \ta b  ";
	EXPECT_EQ( 4u, str.TrimSpaces() );
	EXPECT_STREQ( "\ta b", str.Get() );

	// Only the end is trimmed, so the leading blank survives until RemoveWhitespace takes it
	// together with the inner one.
	str = " a b \r\n\t";
	EXPECT_EQ( 4u, str.TrimTrailingWhitespace() );
	EXPECT_STREQ( " a b", str.Get() );
	EXPECT_EQ( 2u, str.RemoveWhitespace() );
	EXPECT_STREQ( "ab", str.Get() );

	str = " \t ";
	EXPECT_EQ( 0u, str.Trim() );
	EXPECT_NE( nullptr, str.Access() ); // the block stays
	EXPECT_TRUE( str.IsEmpty() );

	CUtlString null;
	EXPECT_EQ( 0u, null.Trim() );
	EXPECT_EQ( 0u, null.TrimSpaces() );
	EXPECT_EQ( 0u, null.TrimTrailingWhitespace() );
	EXPECT_EQ( 0u, null.RemoveWhitespace() );
}

TEST( UtlString, SearchAndAffixes )
{
	const CUtlString str( "Hello.TXT" );
	EXPECT_EQ( 5, str.Find( ".T" ) );
	EXPECT_EQ( -1, str.Find( ".t" ) );
	EXPECT_TRUE( str.BStartsWith( "Hell" ) );
	EXPECT_FALSE( str.BStartsWith( "hell" ) );
	EXPECT_TRUE( str.BStartsWithCaseless( "hell" ) );
	EXPECT_TRUE( str.BEndsWith( ".TXT" ) );
	EXPECT_FALSE( str.BEndsWith( ".txt" ) );
	EXPECT_TRUE( str.BEndsWithCaseless( ".txt" ) );
	EXPECT_TRUE( str.BEqualsCaseless( "hello.txt" ) );
	// A matching prefix is not enough, the lengths have to agree too.
	EXPECT_FALSE( str.BEqualsCaseless( "hello.tx" ) );
	EXPECT_TRUE( CUtlString().BEqualsCaseless( "" ) );
}

TEST( UtlString, ProfilerScopesWhileProfiling )
{
	// Each scope's name and budget group as the profiler reports them.
	const struct
	{
		const char *pchScope;
		int nBudgetGroup;
	} rgScopes[] = {
		{ "CUtlString::SetValue", 20 },
		{ "CUtlString::VFormat", 20 },
		{ "CUtlString::VAppendFormat", 20 },
		{ "CUtlString::ReplaceInternal", 20 },
		{ "CUtlStringBuilder::InternalPrepareBuffer", 20 },
		{ "CUtlStringBuilder::Data::MoveToHeap", 20 },
		{ "CUtlStringBuilder::ReplaceInternal", 20 },
	};

	CQProfCapture capture;
	ASSERT_NE( capture.Profile(), nullptr );
	// No scope may be present beforehand, so that the nodes found later stem from the calls below.
	for ( const auto &scope : rgScopes )
		EXPECT_EQ( capture.Find( scope.pchScope ), nullptr ) << scope.pchScope;

	CUtlString str;
	str.Format( "%d apples", 3 );
	str.AppendFormat( " and %d pears", 2 );
	str.Replace( "apples", "plums" );
	EXPECT_STREQ( str.Get(), "3 plums and 2 pears" );

	CUtlStringBuilder builder;
	builder.SetValue( "short" );
	// The result is longer than the 23 characters a builder holds inline, which forces the growth
	// path and its scope.
	builder.Append( " text grown long enough to need a heap block of its own" );
	builder.Replace( "short", "brief" );
	// The text is on the heap already, yet MoveToHeap opens its scope before it checks for that,
	// so the node appears all the same.
	CUtlString detached = builder.DetachToUtlString();
	EXPECT_STREQ( detached.Get(), "brief text grown long enough to need a heap block of its own" );

	for ( const auto &scope : rgScopes )
	{
		const CQProfNode *pNode = capture.Find( scope.pchScope );
		ASSERT_NE( pNode, nullptr ) << scope.pchScope;
		EXPECT_EQ( pNode->m_nBudgetGroup, scope.nBudgetGroup ) << scope.pchScope;
		EXPECT_GE( pNode->m_nCurFrameCalls, 1 ) << scope.pchScope;
		EXPECT_EQ( pNode->m_nRecursions, 0 ) << scope.pchScope << " was left again";
	}
	// Formatting assigns through SetValue, so that scope opens inside the formatting one.
	const CQProfNode *pSet = capture.Find( "CUtlString::VFormat" )->m_pChild;
	// Find cannot have returned null for this scope: the loop's ASSERT_NE would have ended the
	// test.
	ASSERT_NE( pSet, nullptr );
	EXPECT_STREQ( pSet->m_pszName, "CUtlString::SetValue" );
}
