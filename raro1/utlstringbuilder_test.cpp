/*
 * Exercises CUtlStringBuilder across its three states: text held inside the object, text in a heap
 * block, and the error state. GetDataForTesting() reveals the state, LiveBlocks() the allocations,
 * and unchanged addresses prove that a buffer was reused or handed over instead of copied. The
 * expected capacities follow from the growth rule in InternalPrepareBuffer, so changing that rule
 * means working out these numbers again. CAssertCapture counts the assertions that the error and
 * empty-format cases are expected to raise.
 */
#include "raro1/utlstring.h"

#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/liveblocks.h"

namespace
{
bool IsHeap( const CUtlStringBuilder &sb )
{
	return sb.GetDataForTesting().IsHeap();
}

// The last byte of the object tells the form: 23 for an empty inline text, 0 for a full one, 0x80
// for a heap block and 0xC0 for a heap block with the error flag.
uint8_t Byte23( const CUtlStringBuilder &sb )
{
	return sb.GetDataForTesting().m_rgb[ 23 ];
}
} // namespace

TEST( UtlStringBuilder, InlineUpTo23Characters )
{
	const int64_t nBlocks = LiveBlocks();
	CUtlStringBuilder sb;
	EXPECT_EQ( 23, Byte23( sb ) );
	EXPECT_STREQ( "", sb.Get() );
	EXPECT_TRUE( sb.IsEmpty() );
	EXPECT_EQ( 23u, sb.Capacity() );

	const std::string text23( 23, 'x' );
	sb.Append( text23.c_str() );
	EXPECT_FALSE( IsHeap( sb ) );
	EXPECT_EQ( 0, Byte23( sb ) ); // the length byte doubles as the terminator
	EXPECT_EQ( text23, sb.Get() );
	EXPECT_EQ( 23u, sb.Length() );
	EXPECT_EQ( nBlocks, LiveBlocks() );

	// The 24th character no longer fits inline and forces the first allocation.
	sb.AppendChar( 'y' );
	EXPECT_TRUE( IsHeap( sb ) );
	EXPECT_EQ( 0x80, Byte23( sb ) );
	EXPECT_EQ( 68u, sb.Capacity() ); // 24 + min( 12 + 32, 1,000,000 )
	EXPECT_EQ( text23 + "y", sb.Get() );
	EXPECT_EQ( nBlocks + 1, LiveBlocks() );
}

TEST( UtlStringBuilder, GrowthSlack )
{
	struct Case
	{
		size_t nChars, nCapacity;
	};
	// Each capacity is the length plus half of it plus 32, as in 100 + 50 + 32 = 182. At 1999936
	// that slack is 999968 + 32, exactly the cap of 1,000,000.
	const Case cases[] = {
		{ 24, 68 },
		{ 100, 182 },
		{ 1999934, 2999933 }, // 1999934 + 999967 + 32
		{ 1999936, 2999936 }, // the slack reaches its cap
		{ 3000000, 4000000 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nChars );
		CUtlStringBuilder sb;
		// Only the terminator and the sizes are checked, as the characters themselves are left for
		// the caller to write.
		char *pch = sb.PrepareBuffer( c.nChars );
		ASSERT_NE( nullptr, pch );
		EXPECT_EQ( '\0', pch[ c.nChars ] );
		EXPECT_EQ( c.nChars, sb.Length() );
		EXPECT_EQ( c.nCapacity, sb.Capacity() );
	}

	// A minimum capacity above the length is reserved exactly; the old text survives with bCopyOld.
	CUtlStringBuilder sb;
	sb.Append( "keep" );
	ASSERT_NE( nullptr, sb.PrepareBuffer( 4, true, 1000 ) );
	EXPECT_EQ( 1000u, sb.Capacity() );
	EXPECT_STREQ( "keep", sb.Get() );
	const char *pchBlock = sb.Get();
	// 4 + 996 fills the reserved 1000 characters to the last one.
	sb.Append( std::string( 996, 'z' ).c_str() );
	EXPECT_EQ( pchBlock, sb.Get() ); // fits: no reallocation
	EXPECT_EQ( 1000u, sb.Length() );
}

TEST( UtlStringBuilder, ErrorState )
{
	CAssertCapture asserts;
	CUtlStringBuilder sb;
	sb.Append( "keep me" );
	// The size is refused before any allocation is tried. One assertion comes from the size check
	// and one from SetError, which makes two in all.
	EXPECT_EQ( nullptr, sb.PrepareBuffer( 0x80000000u, true ) );
	EXPECT_EQ( 1, asserts.CountOf( "nMinCapacity <= k_nMaxStringSize" ) ) << asserts.All();
	EXPECT_EQ( 1, asserts.CountOf( "Error State on string being set." ) ) << asserts.All();
	EXPECT_EQ( 2, asserts.Count() ) << asserts.All();

	EXPECT_TRUE( sb.HasError() );
	EXPECT_EQ( 0xC0, Byte23( sb ) );
	EXPECT_STREQ( "keep me", sb.Get() ); // the inline text moved to the heap and stays readable

	// Edits in the error state return 0 or false, or do nothing, and raise no further assertion,
	// so the count below is still 2.
	EXPECT_EQ( 0u, sb.Format( "%d", 5 ) );
	EXPECT_EQ( 0u, sb.AppendFormat( "%d", 5 ) );
	EXPECT_EQ( 0u, sb.Replace( "keep", "lose" ) );
	EXPECT_EQ( 0u, sb.Trim() );
	EXPECT_FALSE( sb.SetLengthInPlace( 2 ) );
	sb.Append( "more" );
	sb.AppendHex( reinterpret_cast< const uint8_t * >( "a" ), 1 );
	sb.Truncate( 1 );
	EXPECT_STREQ( "keep me", sb.Get() );
	EXPECT_EQ( 2, asserts.Count() ) << asserts.All();

	// GetWritable does assert, unlike the calls above.
	EXPECT_EQ( nullptr, sb.GetWritable() );
	EXPECT_EQ( 1, asserts.CountOf( "!m_data.HasError()" ) ) << asserts.All();

	// Detaching hands out nothing and does not clear the error, so the text stays with the
	// builder.
	EXPECT_EQ( nullptr, sb.DetachToUtlString().Access() );
	EXPECT_TRUE( sb.HasError() );
	// Starting from 1 shows that DetachBuffer sets both outputs even when it fails.
	size_t nLen = 1, nCapacity = 1;
	EXPECT_EQ( nullptr, sb.DetachBuffer( &nLen, &nCapacity ) );
	EXPECT_EQ( 0u, nLen );
	EXPECT_EQ( 0u, nCapacity );
	CUtlString fromError( std::move( sb ) );
	EXPECT_EQ( nullptr, fromError.Access() );

	sb.SetError( true ); // already set: no second report
	EXPECT_EQ( 1, asserts.CountOf( "Error State on string being set." ) ) << asserts.All();

	// Clearing drops the old text and its block, after which the builder works again.
	sb.ClearError();
	EXPECT_FALSE( sb.HasError() );
	EXPECT_FALSE( IsHeap( sb ) );
	EXPECT_TRUE( sb.IsEmpty() );
	EXPECT_EQ( 3u, sb.Format( "%s", "new" ) );
}

TEST( UtlStringBuilder, Format )
{
	CAssertCapture asserts;
	CUtlStringBuilder sb( "%d-%s", 42, "x" );
	EXPECT_STREQ( "42-x", sb.Get() );
	// The result is the whole length, 4 + 3.
	EXPECT_EQ( 7u, sb.AppendFormat( "%03d", 7 ) );
	EXPECT_STREQ( "42-x007", sb.Get() );

	// An empty result is reported and leaves the text.
	EXPECT_EQ( 0u, sb.Format( "%s", "" ) );
	// With nothing to append, the result is the unchanged length 7. Together with the Format call
	// before it, that makes the two assertions counted next.
	EXPECT_EQ( 7u, sb.AppendFormat( "%s", "" ) );
	EXPECT_EQ( 2, asserts.CountOf( "len > 0 || HasError()" ) ) << asserts.All();
	EXPECT_STREQ( "42-x007", sb.Get() );

	// A heap block that is large enough is kept, even for a short text.
	const std::string longText( 40, 'L' );
	EXPECT_EQ( 40u, sb.Format( "%s", longText.c_str() ) );
	ASSERT_TRUE( IsHeap( sb ) );
	const char *pchBlock = sb.Get();
	EXPECT_EQ( 5u, sb.Format( "%s", "short" ) );
	EXPECT_EQ( pchBlock, sb.Get() );
	EXPECT_STREQ( "short", sb.Get() );

	CUtlStringBuilder big;
	const std::string bigText( 100000, 'b' );
	EXPECT_EQ( 100000u, big.Format( "%s", bigText.c_str() ) );
	// Formatting 100000 characters reserved 50032 more, so these 6 fit without another allocation.
	EXPECT_EQ( 100006u, big.AppendFormat( "%s", "-tail-" ) );
	EXPECT_EQ( bigText + "-tail-", big.Get() );
}

TEST( UtlStringBuilder, Replace )
{
	struct Case
	{
		const char *pchText, *pchTarget, *pchReplacement;
		bool bCaseless;
		const char *pchExpected;
		size_t cExpected;
	};
	const std::string long30( 30, 'a' );
	const std::string long30b( 30, 'b' );
	const std::string long45( 45, 'a' );
	// Thirty characters get a block of capacity 30 + 15 + 32 = 77. Replacing the 15 pairs by three
	// characters each gives 45 and fits, while six characters each give 90 and need a new block.
	// The inline case with "[...]" grows from 13 to 13 - 6 + 30 = 37, past the 23 inline
	// characters.
	const Case cases[] = {
		{ "aaa", "aa", "b", false, "ba", 1 },
		{ "abcabc", "bc", "", false, "aa", 2 },                             // shrinking in place
		{ "abcabc", "b", "XY", false, "aXYcaXYc", 2 },                       // growing inline
		{ "a.b.c", ".", "<-->", false, "a<-->b<-->c", 2 },
		{ "a.b.c.d.e.f.g", ".", "[...]", false, "a[...]b[...]c[...]d[...]e[...]f[...]g", 6 }, // inline to heap
		{ long30.c_str(), "a", "b", false, long30b.c_str(), 30 },          // heap, same length
		{ long30.c_str(), "aa", "aaa", false, long45.c_str(), 15 },        // heap, growing in place
		{ long30.c_str(), "aa", "ccbbbb", false, nullptr, 15 },            // heap beyond its capacity
		{ "xAx", "a", "yy", true, "xyyx", 1 },
		{ "xAx", "a", "yy", false, "xAx", 0 },
		{ "abc", "", "x", false, "abc", 0 },
		{ "abc", "b", nullptr, false, "ac", 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.pchText << " / " << c.pchTarget << " / " << ( c.pchReplacement ? c.pchReplacement : "(null)" ) );
		CUtlStringBuilder sb;
		sb.Append( c.pchText );
		std::string expected = c.pchExpected ? c.pchExpected : "";
		// A null expectation stands for the one result that is built here instead of written out.
		if ( !c.pchExpected )
		{
			for ( int i = 0; i < 15; ++i )
				expected += "ccbbbb";
		}
		EXPECT_EQ( c.cExpected, c.bCaseless ? sb.ReplaceCaseless( c.pchTarget, c.pchReplacement ) : sb.Replace( c.pchTarget, c.pchReplacement ) );
		EXPECT_EQ( expected, sb.Get() );
		// The length is stored apart from the characters, so a correct text alone would not prove
		// it.
		EXPECT_EQ( expected.size(), sb.Length() );
	}

	// Replacing everything leaves the builder empty and inline, also from the heap.
	CUtlStringBuilder sb;
	sb.Append( "aaa" );
	EXPECT_EQ( 3u, sb.Replace( "a", "" ) );
	EXPECT_TRUE( sb.IsEmpty() );
	EXPECT_FALSE( IsHeap( sb ) );
	sb.Append( long30.c_str() );
	EXPECT_EQ( 30u, sb.Replace( "a", nullptr ) );
	EXPECT_FALSE( IsHeap( sb ) );
	EXPECT_EQ( 0u, sb.Replace( "a", "b" ) ); // empty
}

TEST( UtlStringBuilder, DetachAndSwap )
{
	const int64_t nBlocks = LiveBlocks();
	{
		CUtlStringBuilder empty;
		CUtlString detached = empty.DetachToUtlString();
		EXPECT_EQ( nullptr, detached.Access() );
		EXPECT_EQ( nBlocks, LiveBlocks() ); // nothing allocated

		// A string constructed from an empty builder holds an empty block instead.
		CUtlString constructed( std::move( empty ) );
		EXPECT_NE( nullptr, constructed.Access() );
		EXPECT_STREQ( "", constructed.Get() );
	}

	CUtlStringBuilder sb;
	sb.Append( std::string( 40, 'h' ).c_str() );
	const char *pchBlock = sb.Get();
	// The 40 characters are in a heap block already, so the string takes over that very block.
	CUtlString str = sb.DetachToUtlString();
	EXPECT_EQ( pchBlock, str.Get() ); // moved, not copied
	EXPECT_TRUE( sb.IsEmpty() );
	EXPECT_FALSE( IsHeap( sb ) );

	// The emptied builder can be filled again at once. This text is inline, so moving it into a
	// string needs a new block.
	sb.Append( "inline" );
	str = std::move( sb );
	EXPECT_STREQ( "inline", str.Get() );
	EXPECT_TRUE( sb.IsEmpty() );

	sb.Append( "from builder" );
	CUtlString other( "from string" );
	const char *pchStringBlock = other.Get();
	other.SwapWithBuilder( sb );
	EXPECT_STREQ( "from builder", other.Get() );
	EXPECT_STREQ( "from string", sb.Get() );
	EXPECT_EQ( pchStringBlock, sb.Get() );
	// The string's block comes without a recorded size, so its text length of 11 becomes the
	// capacity.
	EXPECT_EQ( 11u, sb.Capacity() );
	// Twelve characters exceed that capacity but fit inline, so the text moves back into the
	// object and the block is freed.
	sb.Append( "!" ); // grows the adopted block
	EXPECT_STREQ( "from string!", sb.Get() );

	// An empty builder gives a null string; a null string leaves the builder empty.
	CUtlStringBuilder emptyBuilder;
	CUtlString nullString;
	emptyBuilder.SwapWithUtlString( nullString );
	EXPECT_EQ( nullptr, nullString.Access() );
	EXPECT_TRUE( emptyBuilder.IsEmpty() );
	EXPECT_FALSE( IsHeap( emptyBuilder ) );

	// One side is inline and the other on the heap, so the swap has to exchange the form as well
	// as the text.
	CUtlStringBuilder a, b;
	a.Append( "first" );
	b.Append( std::string( 30, 's' ).c_str() );
	a.Swap( b );
	EXPECT_EQ( std::string( 30, 's' ), a.Get() );
	EXPECT_STREQ( "first", b.Get() );
}

TEST( UtlStringBuilder, DetachAndAdoptBuffer )
{
	CUtlStringBuilder sb;
	sb.Append( "raw" );
	size_t nLen = 0, nCapacity = 0;
	// The inline text is first moved to a block of exactly its size, hence capacity 3 without
	// slack.
	char *pch = sb.DetachBuffer( &nLen, &nCapacity );
	ASSERT_NE( nullptr, pch );
	EXPECT_STREQ( "raw", pch );
	EXPECT_EQ( 3u, nLen );
	EXPECT_EQ( 3u, nCapacity );
	EXPECT_TRUE( sb.IsEmpty() );

	// All three characters are overwritten, and adopting with length 2 then puts the terminator
	// over the "z". The capacity becomes 2 although the block is larger, since only the length is
	// passed.
	memcpy( pch, "xyz", 3 );
	sb.AdoptBuffer( pch, 2 ); // the terminator goes at the length
	EXPECT_STREQ( "xy", sb.Get() );
	EXPECT_EQ( 2u, sb.Capacity() );
	EXPECT_TRUE( IsHeap( sb ) );
}

TEST( UtlStringBuilder, EditingInPlace )
{
	CUtlStringBuilder sb;
	sb.Append( "  a,b,,c \t" );
	EXPECT_EQ( 3u, sb.ReplaceChar( ',', ';' ) );
	EXPECT_STREQ( "  a;b;;c \t", sb.Get() );
	EXPECT_EQ( 3u, sb.RemoveChar( ';' ) );
	EXPECT_STREQ( "  abc \t", sb.Get() );
	// Only the blank and the tab at the end go; the two leading blanks are left for Trim.
	EXPECT_EQ( 5u, sb.TrimTrailingWhitespace() );
	EXPECT_EQ( 3u, sb.Trim() );
	EXPECT_STREQ( "abc", sb.Get() );

	sb.Truncate( 5 ); // never lengthens
	EXPECT_STREQ( "abc", sb.Get() );
	sb.Truncate( 2 );
	EXPECT_STREQ( "ab", sb.Get() );

	// Lengthens "ab" to the inline limit. Only the length is checked, as the added characters are
	// not set; 24 would need a block, which this method never allocates.
	EXPECT_TRUE( sb.SetLengthInPlace( 23 ) );
	EXPECT_EQ( 23u, sb.Length() );
	EXPECT_FALSE( sb.SetLengthInPlace( 24 ) );
	EXPECT_TRUE( sb.SetLengthInPlace( 0 ) );
	EXPECT_FALSE( sb.SetLengthInPlace( 0 ) ); // held no text

	// Emptied by trimming: a heap block is freed.
	const int64_t nBlocks = LiveBlocks();
	// Thirty blanks and a tab exceed the inline room, so there is a block for Trim to free.
	sb.Append( ( std::string( 30, ' ' ) + "\t" ).c_str() );
	EXPECT_EQ( nBlocks + 1, LiveBlocks() );
	EXPECT_EQ( 0u, sb.Trim() );
	EXPECT_FALSE( IsHeap( sb ) );
	EXPECT_EQ( nBlocks, LiveBlocks() );

	sb.Append( " x y\nz " );
	// The result counts the removed characters, 4 of 7, not those left.
	EXPECT_EQ( 4u, sb.RemoveWhitespace() );
	EXPECT_STREQ( "xyz", sb.Get() );
	EXPECT_EQ( 0u, CUtlStringBuilder().RemoveChar( 'a' ) );

	const uint8_t bytes[] = { 0x01, 0xAB };
	sb.AppendHex( bytes, 2, false );
	EXPECT_STREQ( "xyz01AB", sb.Get() );

	sb.SetValue( "value" );
	EXPECT_STREQ( "value", sb.Get() );
	sb.SetValue( sb.Get() + 2 ); // its own tail
	EXPECT_STREQ( "lue", sb.Get() );
	sb.Append( sb.Get(), 3 ); // its own text
	EXPECT_STREQ( "luelue", sb.Get() );
	sb.Append( std::string( 30, '-' ).c_str() );
	const std::string text36 = sb.Get();
	// At 36 characters the block has capacity 36 + 18 + 32 = 86. This call reaches 72 and stays in
	// it; the next needs 108 and must find its source again after the block has moved.
	sb.Append( sb.Get(), 36 );
	sb.Append( sb.Get(), 36 ); // its own text across a reallocation (ASan checks)
	EXPECT_EQ( text36 + text36 + text36, sb.Get() );
}

TEST( UtlStringBuilder, SearchAndAffixes )
{
	CUtlStringBuilder sb;
	sb.Append( "Hello.TXT" );
	// The result is the index of the match, counted from 0.
	EXPECT_EQ( 5, sb.Find( ".T" ) );
	EXPECT_TRUE( sb.BStartsWith( "Hell" ) );
	EXPECT_TRUE( sb.BStartsWithCaseless( "hELL" ) );
	EXPECT_TRUE( sb.BEndsWith( ".TXT" ) );
	EXPECT_TRUE( sb.BEndsWithCaseless( ".txt" ) );
	EXPECT_FALSE( sb.BEndsWith( ".txt" ) );
	EXPECT_TRUE( sb.BEqualsCaseless( "HELLO.txt" ) );
	EXPECT_TRUE( sb == "Hello.TXT" );
}
