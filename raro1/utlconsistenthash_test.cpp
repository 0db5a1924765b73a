// The weighted choice list: which choice a draw lands on, and what taking one out leaves.
#include "raro1/utlconsistenthash.h"

#include <gtest/gtest.h>

namespace
{
// Running weights are 1, 4 and 6, and a draw takes the first one that is not below it: draw 4
// still gives 'b', draw 5 passes to 'c'.
TEST( UtlConsistentHash, DrawLandsOnTheFirstChoiceWhoseRunningWeightReachesIt )
{
	CUtlConsistentHash< char > choices;
	ASSERT_TRUE( choices.AddChoice( 1, 'a' ) );
	ASSERT_TRUE( choices.AddChoice( 3, 'b' ) );
	ASSERT_TRUE( choices.AddChoice( 2, 'c' ) );
	EXPECT_EQ( 6, choices.GetTotalWeight() );
	// Draws 0..6: 0 and 1 give 'a' (so the first choice gets one more draw than its weight), 2-4 'b', 5-6 'c'.
	const char rgchExpected[] = "aabbbcc";
	for ( int32_t nDraw = 0; nDraw <= 6; ++nDraw )
	{
		SCOPED_TRACE( nDraw );
		EXPECT_EQ( rgchExpected[ nDraw ], choices.GetItem( choices.FindChoice( nDraw ) ) );
	}
	// A draw beyond the total of 6 falls to the last choice instead of failing.
	EXPECT_EQ( 2, choices.FindChoice( 100 ) );
	EXPECT_EQ( 2, choices.GetWeight( 2 ) );
}

TEST( UtlConsistentHash, TakingAChoiceLowersTheWeightsBehindIt )
{
	CUtlConsistentHash< char > choices;
	choices.AddChoice( 1, 'a' );
	choices.AddChoice( 3, 'b' );
	choices.AddChoice( 2, 'c' );
	// With the 3 of 'b' gone, the running weights are 1 and 3, so 'c' moves to index 1, keeps its
	// own weight of 2, and draw 2 lands on it.
	EXPECT_EQ( 'b', choices.TakeChoice( 1 ) );
	EXPECT_EQ( 3, choices.GetTotalWeight() );
	EXPECT_EQ( 2, choices.Count() );
	EXPECT_EQ( 2, choices.GetWeight( 1 ) );
	EXPECT_EQ( 'c', choices.GetItem( choices.FindChoice( 2 ) ) );
	EXPECT_EQ( 'a', choices.TakeChoice( 0 ) );
	EXPECT_EQ( 2, choices.GetWeight( 0 ) );
	EXPECT_EQ( 'c', choices.TakeChoice( 0 ) );
	EXPECT_TRUE( choices.IsEmpty() );
	EXPECT_EQ( 0, choices.GetTotalWeight() );
	// An empty list has no last choice to fall back on, so even draw 0 gives -1.
	EXPECT_EQ( -1, choices.FindChoice( 0 ) );
}

TEST( UtlConsistentHash, RefusesWeightsThatCannotCount )
{
	CUtlConsistentHash< int > choices;
	EXPECT_FALSE( choices.AddChoice( 0, 1 ) );
	EXPECT_FALSE( choices.AddChoice( -1, 1 ) );
	EXPECT_TRUE( choices.AddChoice( INT32_MAX - 1, 1 ) );
	// The total would pass INT32_MAX by one, so the choice is refused; a weight of 1 then reaches
	// the limit exactly. The final count of 2 shows that refused choices leave no entry.
	EXPECT_FALSE( choices.AddChoice( 2, 2 ) );
	EXPECT_TRUE( choices.AddChoice( 1, 3 ) );
	EXPECT_EQ( INT32_MAX, choices.GetTotalWeight() );
	EXPECT_EQ( 2, choices.Count() );
}
} // namespace
