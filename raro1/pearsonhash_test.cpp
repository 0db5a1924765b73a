#include "raro1/pearsonhash.h"

#include <set>

#include <gtest/gtest.h>

TEST( PearsonHash, EmptyAndSingleCharacters )
{
	EXPECT_EQ( 0, PearsonHash16( "" ) );
	EXPECT_EQ( 0, PearsonHash16Caseless( "" ) );

	// One character leaves the odd-position hash at 0; the high bytes of all 255 differ because
	// the table is a permutation.
	std::set< int > highBytes;
	for ( int c = 1; c < 256; ++c )
	{
		const char sz[ 2 ] = { ( char )c, 0 };
		const uint16_t h = PearsonHash16( sz );
		EXPECT_EQ( 0, h & 0xFF ) << c;
		highBytes.insert( h >> 8 );
	}
	EXPECT_EQ( 255u, highBytes.size() );
	EXPECT_EQ( 184 << 8, PearsonHash16( "\x01" ) ); // the table's second entry
}

TEST( PearsonHash, EvenAndOddPositionsHashApart )
{
	// Changing an odd-position character changes only the low byte, and an even one only the high.
	EXPECT_EQ( PearsonHash16( "ab" ) >> 8, PearsonHash16( "ac" ) >> 8 );
	EXPECT_NE( PearsonHash16( "ab" ) & 0xFF, PearsonHash16( "ac" ) & 0xFF );
	EXPECT_EQ( PearsonHash16( "abc" ) & 0xFF, PearsonHash16( "abd" ) & 0xFF );
	EXPECT_NE( PearsonHash16( "abc" ) >> 8, PearsonHash16( "abd" ) >> 8 );
}

TEST( PearsonHash, Caseless )
{
	EXPECT_EQ( PearsonHash16Caseless( "Hello_World" ), PearsonHash16Caseless( "hELLO_wORLD" ) );
	EXPECT_EQ( PearsonHash16( "HELLO_WORLD" ), PearsonHash16Caseless( "hello_world" ) );
	EXPECT_NE( PearsonHash16( "hello" ), PearsonHash16Caseless( "hello" ) );
	// Only a-z fold: the braces stay apart from the brackets.
	EXPECT_EQ( PearsonHash16( "{|}" ), PearsonHash16Caseless( "{|}" ) );
	EXPECT_NE( PearsonHash16Caseless( "[" ), PearsonHash16Caseless( "{" ) );
}
