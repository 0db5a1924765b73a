/*
 * Drives CUtlMap through its index-based interface and compares in-order walks with the expected
 * pairs. InOrder gathers a walk into a Walk_t, so the content and order of a whole map are checked
 * in one assertion. Small fixed maps cover duplicates, replacement, removal, caseless string keys
 * and a 16-bit index type. A long random run then mirrors its changes into a std::map and compares
 * the two. Indices from earlier inserts are used again later, so an entry's index has to survive
 * changes to other entries.
 */
#include "raro1/utlmap.h"

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/utlstring.h"

namespace
{

typedef std::vector< std::pair< int, int > > Walk_t;

template < class Map >
Walk_t InOrder( const Map &map )
{
	Walk_t walk;
	for ( int i = map.FirstInOrder(); i != map.InvalidIndex(); i = map.NextInOrder( i ) )
		walk.emplace_back( map.Key( i ), map[ i ] );
	return walk;
}

} // namespace

TEST( UtlMap, InsertKeepsDuplicatesAndInsertOrReplaceOverwrites )
{
	CUtlMap< int, int > map;
	map.Insert( 2, 20 );
	map.Insert( 1, 10 );
	// Insert does not look for an equal key: the second 2 gets an entry of its own, placed behind
	// the first, so the walk shows 20 before 21.
	const int dup = map.Insert( 2, 21 );
	EXPECT_EQ( ( Walk_t{ { 1, 10 }, { 2, 20 }, { 2, 21 } } ), InOrder( map ) );

	const int three = map.InsertOrReplace( 3, 30 );
	EXPECT_EQ( three, map.InsertOrReplace( 3, 31 ) );
	EXPECT_EQ( 4, map.Count() );
	EXPECT_EQ( 31, map[ three ] );

	// Removing by index singles out the duplicate holding 21; the entry holding 20 must still be
	// found by key afterwards.
	map.RemoveAt( dup );
	EXPECT_TRUE( map.Remove( 1 ) );
	EXPECT_FALSE( map.Remove( 1 ) );
	EXPECT_EQ( ( Walk_t{ { 2, 20 }, { 3, 31 } } ), InOrder( map ) );
	EXPECT_EQ( map.InvalidIndex(), map.Find( 1 ) );
	EXPECT_EQ( 20, map.Element( map.Find( 2 ) ) );

	Walk_t reverse;
	for ( int i = map.LastInOrder(); i != map.InvalidIndex(); i = map.PrevInOrder( i ) )
		reverse.emplace_back( map.Key( i ), map[ i ] );
	EXPECT_EQ( ( Walk_t{ { 3, 31 }, { 2, 20 } } ), reverse );

	map.RemoveAll();
	EXPECT_EQ( 0, map.Count() );
	// Index numbering starts over at 0 once the map has been emptied.
	EXPECT_EQ( 0, map.Insert( 9, 90 ) );
}

TEST( UtlMap, StringKeysLookedUpByText )
{
	// Caseless order over owned strings, searched with plain text.
	CUtlMap< CUtlString, int, int, CDefCaselessStringLess, const char * > map;
	map.Insert( "Beta", 2 );
	map.Insert( "alpha", 1 );
	map.Insert( "GAMMA", 3 );

	// A case-sensitive order would put "Beta" and "GAMMA" before "alpha", so this walk shows that
	// the caseless comparison is in use.
	std::vector< std::string > keys;
	for ( int i = map.FirstInOrder(); i != map.InvalidIndex(); i = map.NextInOrder( i ) )
		keys.push_back( map.Key( i ).Get() );
	EXPECT_EQ( ( std::vector< std::string >{ "alpha", "Beta", "GAMMA" } ), keys );
	EXPECT_EQ( 3, map[ map.Find( "gamma" ) ] );
	EXPECT_EQ( map.InvalidIndex(), map.Find( "delta" ) );
	EXPECT_TRUE( map.Remove( "BETA" ) );
	EXPECT_EQ( 2, map.Count() );
}

TEST( UtlMap, SixteenBitMapReturnsFFFFForAMissingKey )
{
	// The missing-key index is all ones in the index type, so here it compares as 65535 and not as
	// -1.
	CUtlMap< int, int, unsigned short > map;
	EXPECT_EQ( 0xFFFF, map.Find( 1 ) );
	map.Insert( 1, 1 );
	EXPECT_EQ( 0xFFFF, map.Find( 2 ) );
	EXPECT_EQ( 0, map.Find( 1 ) );
}

// Random InsertOrReplace and removals against std::map: the in-order walk, the values and Find of
// present and absent keys agree after every step.
TEST( UtlMap, RandomOperationsMatchStdMap )
{
	CUtlMap< int, int > map;
	std::map< int, int > reference;
	std::mt19937 rng( 4711 );
	const int nKeyRange = 4000;
	bool bGrowing = true;

	for ( int op = 0; op < 60000; ++op )
	{
		// The map climbs to 2500 entries, shrinks until empty, then climbs again, so both
		// directions are exercised at many sizes.
		if ( reference.size() >= 2500 )
			bGrowing = false;
		else if ( reference.empty() )
			bGrowing = true;

		const int key = ( int )( rng() % nKeyRange );
		const uint32_t roll = rng() % 100;
		if ( bGrowing ? roll < 70 : roll < 30 )
		{
			const int value = ( int )rng();
			const bool bPresent = reference.count( key ) != 0;
			// For a present key the replacement must keep this index; for an absent key the value
			// is not compared.
			const int before = map.Find( key );
			const int idx = map.InsertOrReplace( key, value );
			if ( bPresent )
			{
				ASSERT_EQ( before, idx );
			}
			reference[ key ] = value;
		}
		else if ( roll % 2 )
		{
			ASSERT_EQ( reference.erase( key ) != 0, map.Remove( key ) ) << "key " << key;
		}
		else if ( !reference.empty() )
		{
			// Taking the smallest key removes entries from one end of the order, and by index
			// instead of by key.
			const int victim = reference.begin()->first;
			const int idx = map.Find( victim );
			ASSERT_TRUE( map.IsValidIndex( idx ) );
			map.RemoveAt( idx );
			reference.erase( victim );
		}

		ASSERT_EQ( ( int )reference.size(), map.Count() );
		const int found = map.Find( key );
		auto it = reference.find( key );
		ASSERT_EQ( it != reference.end(), found != map.InvalidIndex() ) << "key " << key;
		if ( found != map.InvalidIndex() )
		{
			ASSERT_EQ( it->second, map[ found ] );
		}

		// A full walk costs time in proportion to the size, so it runs at each step only below 64
		// entries and otherwise on every 256th.
		if ( reference.size() < 64 || op % 256 == 0 )
		{
			ASSERT_TRUE( map.CheckInvariantsForTesting() ) << "operation " << op;
			ASSERT_EQ( Walk_t( reference.begin(), reference.end() ), InOrder( map ) ) << "operation " << op;
		}
	}
	ASSERT_EQ( Walk_t( reference.begin(), reference.end() ), InOrder( map ) );
}
