/*
 * Tests CUtlHashMap in two ways: small cases with worked bucket, node and index numbers, and long
 * random runs compared with std::unordered_map. The small cases pin down hashing, table doubling,
 * node reuse, ownership of keys and values, reported misuse and the memory blocks claimed in
 * validation. The random runs go through one driver template, which gets its keys from a traits
 * struct and repeats the map's operations on a reference container. Rehashing is incremental, so
 * several tests set the global migration budget through a scoped object to hold a rehash open
 * while they look keys up. Map results are node indices, with -1 for a missing key.
 */
#include "raro1/utlhashmap.h"

#include <cctype>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/utlstring.h"

namespace
{

// Counts live values, so a test sees the map destroy each one exactly once.
struct CTrackedMapValue
{
	// Shared by all instances and not reset by itself, so a test sets it to zero before it creates
	// values.
	static inline int s_nLive = 0;

	CTrackedMapValue( int nValue = 0 ) : m_nValue( nValue ) { ++s_nLive; }
	CTrackedMapValue( const CTrackedMapValue &other ) : m_nValue( other.m_nValue ) { ++s_nLive; }
	// Assignment creates and destroys no object, so the count must stay as it is.
	CTrackedMapValue &operator=( const CTrackedMapValue & ) = default;
	~CTrackedMapValue() { --s_nLive; }

	int m_nValue;
};

// Equality and hash must both ignore case: keys that compare equal but hash differently would land
// in different buckets and miss each other. Keys are stored as CUtlString and looked up as plain
// text.
typedef CUtlHashMap< CUtlString, int, CDefCaselessStringEquals, CDefCaselessStringHash, const char * > CaselessMap_t;

// Sets how many buckets each operation migrates for the life of the object; 0 leaves every rehash
// pending, so lookups must search all the older masks (also across several doublings).
class CRehashBudget
{
public:
	// The initializer saves the old budget before the body overwrites it. The destructor puts it
	// back even when a failed ASSERT returns early, so later tests run with the previous setting.
	explicit CRehashBudget( int nBuckets ) : m_nPrevious( g_nUtlHashMapRehashBucketsPerStepForTesting )
	{
		g_nUtlHashMapRehashBucketsPerStepForTesting = nBuckets;
	}
	~CRehashBudget() { g_nUtlHashMapRehashBucketsPerStepForTesting = m_nPrevious; }

private:
	int m_nPrevious;
};

// Iterating the map yields node indices, not keys or values.
template < class Map >
std::vector< int > Indices( const Map &map )
{
	std::vector< int > indices;
	for ( int i : map )
		indices.push_back( i );
	return indices;
}

} // namespace

TEST( UtlHashMap, HashFunctorsMatchTheReferenceMixes )
{
	// Reference values: the published MurmurHash3 fmix32 and x86_32 block step, computed outside.
	struct Case32
	{
		uint32_t key;
		uint32_t hash;
	};
	// The same bit pattern must hash alike as int and as uint32_t; 0xffffffff, for example, is
	// passed as -1 in the second check.
	for ( const Case32 &c : { Case32{ 0, 0 }, Case32{ 1, 0x514e28b7 }, Case32{ 0x12345678, 0xe37cd1bc }, Case32{ 0xffffffff, 0x81f16f39 } } )
	{
		EXPECT_EQ( c.hash, HashFunctor< uint32_t >()( c.key ) ) << std::hex << c.key;
		EXPECT_EQ( c.hash, HashFunctor< int >()( ( int )c.key ) ) << std::hex << c.key;
	}

	struct Case64
	{
		uint64_t key;
		uint32_t hash;
	};
	// The keys 1 and 0x100000000 have the same two halves in swapped places, so their different
	// hashes show that the position of each half matters.
	for ( const Case64 &c : { Case64{ 0, 0xff19274a }, Case64{ 1, 0x87be548a }, Case64{ 0x100000000ull, 0xad0af653 },
							  Case64{ 0x123456789abcdef0ull, 0x7f8ea7cc }, Case64{ ~0ull, 0x27f3175f } } )
		EXPECT_EQ( c.hash, HashFunctor< uint64_t >()( c.key ) ) << std::hex << c.key;

	// The text functor hashes the characters without the terminator, 5 for this word, with seed
	// 1047.
	EXPECT_EQ( MurmurHash3_32( "Hello", 5, 1047 ), HashFunctor< const char * >()( "Hello" ) );
	// A null pointer hashes like empty text instead of being read.
	EXPECT_EQ( HashFunctor< const char * >()( "" ), HashFunctor< const char * >()( nullptr ) );
	// A map with CUtlString keys can be searched by const char *, which works only if both types
	// give the same hash for the same text.
	EXPECT_EQ( HashFunctor< const char * >()( "Hello" ), HashFunctor< CUtlString >()( CUtlString( "Hello" ) ) );
	EXPECT_EQ( CDefCaselessStringHash()( "hello" ), CDefCaselessStringHash()( "HeLLo" ) );
	EXPECT_NE( HashFunctor< const char * >()( "hello" ), HashFunctor< const char * >()( "HeLLo" ) );
}

TEST( UtlHashMap, BucketTableStartsAt16AndDoublesWithAPendingRehash )
{
	CUtlHashMap< int, int > map;
	// A lookup in a map that was never filled must miss without creating a bucket table.
	EXPECT_EQ( -1, map.Find( 1 ) );
	EXPECT_EQ( 0, map.BucketCountForTesting() );

	auto first = map.InsertOrReplace( 100, 1 );
	EXPECT_TRUE( first.m_bInserted );
	EXPECT_EQ( 0, first.m_iNode );
	EXPECT_EQ( 16, map.BucketCountForTesting() );
	EXPECT_EQ( 16, map.NodeCapacityForTesting() );
	EXPECT_FALSE( map.IsRehashPendingForTesting() );

	// Keys 1 to 15 join key 100, which makes 16 keys in 16 buckets: one key per bucket is still
	// within the load factor.
	for ( int key = 1; key < 16; ++key )
		map.InsertOrReplace( key, key * 10 );
	EXPECT_EQ( 16, map.BucketCountForTesting() );

	// Sixteen keys fill the load factor: the 17th doubles the table and starts moving nodes.
	map.InsertOrReplace( 16, 160 );
	EXPECT_EQ( 32, map.BucketCountForTesting() );
	// Node storage grows on its own schedule, here from 16 to 24, while the buckets go from 16 to
	// 32.
	EXPECT_EQ( 24, map.NodeCapacityForTesting() );
	EXPECT_TRUE( map.IsRehashPendingForTesting() );
	EXPECT_TRUE( map.CheckInvariantsForTesting() );
	// These lookups run while the rehash is pending, so they must find nodes that have moved as
	// well as nodes that have not.
	for ( int key = 1; key <= 16; ++key )
		EXPECT_EQ( key * 10, map[ map.Find( key ) ] ) << key;

	// A present key keeps its node and count and takes the value.
	auto again = map.InsertOrReplace( 100, 2 );
	EXPECT_FALSE( again.m_bInserted );
	EXPECT_EQ( 0, again.m_iNode );
	EXPECT_EQ( 2, map[ 0 ] );
	EXPECT_EQ( 17, map.Count() );

	// Each later operation moves a few buckets until the rehash is done.
	for ( int key = 17; key < 24 && map.IsRehashPendingForTesting(); ++key )
		map.InsertOrReplace( key, key * 10 );
	// The loop above has at most seven inserts, which take the count from 17 to 24. That stays
	// under 32, so no second doubling can start and the pending rehash has to finish within those
	// steps.
	EXPECT_FALSE( map.IsRehashPendingForTesting() );
	EXPECT_TRUE( map.CheckInvariantsForTesting() );
}

TEST( UtlHashMap, ReservedCapacityTakesItsElementsWithoutGrowing )
{
	struct Case
	{
		int nReserve;
		int nBuckets;
	};
	// Bucket counts are powers of two. An exact fit such as 512 is not doubled, because one key
	// per bucket is allowed, while 17 needs 32 and 382 needs 512.
	const Case cases[] = { { 1, 16 }, { 16, 16 }, { 17, 32 }, { 382, 512 }, { 512, 512 } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nReserve );
		CUtlHashMap< uint32_t, int > map;
		map.EnsureCapacity( c.nReserve );
		EXPECT_EQ( c.nBuckets, map.BucketCountForTesting() );
		// Remembered before filling, so that growth of the node store during the inserts shows up
		// below.
		const int nNodes = map.NodeCapacityForTesting();
		EXPECT_GE( nNodes, c.nReserve );

		for ( int i = 0; i < c.nReserve; ++i )
			map.InsertOrReplace( ( uint32_t )i * 7919u, i );
		EXPECT_EQ( c.nBuckets, map.BucketCountForTesting() );
		EXPECT_EQ( nNodes, map.NodeCapacityForTesting() );
		EXPECT_FALSE( map.IsRehashPendingForTesting() );
		EXPECT_TRUE( map.CheckInvariantsForTesting() );
		for ( int i = 0; i < c.nReserve; ++i )
			ASSERT_EQ( i, map[ map.Find( ( uint32_t )i * 7919u ) ] ) << i;
	}

	// A filled map keeps its buckets and leaves their growth to insertion.
	CUtlHashMap< int, int > map;
	// Ten keys give the map a table of 16 buckets, so the call below may enlarge only the node
	// store. The later inserts up to 100 keys then double the buckets to 32, 64 and 128.
	for ( int key = 0; key < 10; ++key )
		map.InsertOrReplace( key, key );
	map.EnsureCapacity( 100 );
	EXPECT_EQ( 16, map.BucketCountForTesting() );
	EXPECT_GE( map.NodeCapacityForTesting(), 100 );
	for ( int key = 10; key < 100; ++key )
		map.InsertOrReplace( key, key );
	EXPECT_TRUE( map.CheckInvariantsForTesting() );
	for ( int key = 0; key < 100; ++key )
		ASSERT_EQ( key, map[ map.Find( key ) ] ) << key;
}

TEST( UtlHashMap, RemovingEverythingMidRehashResetsTheRehash )
{
	// Without incremental steps the rehash of 16 -> 32 is still pending when 32 -> 64 starts.
	CRehashBudget budget( 0 );
	CUtlHashMap< int, int > map;
	// The 17th key doubles the table to 32 and the 33rd to 64, so nodes may still sit under the
	// masks of 16 and 32 buckets.
	for ( int key = 0; key < 40; ++key )
		map.InsertOrReplace( key, key );
	ASSERT_EQ( 64, map.BucketCountForTesting() );
	ASSERT_TRUE( map.IsRehashPendingForTesting() );

	// The flag is checked before each removal, so the rehash must stay pending even with a single
	// key left. The inner loop then proves that no removal so far has cut a remaining key off from
	// lookup.
	for ( int key = 0; key < 40; ++key )
	{
		EXPECT_TRUE( map.IsRehashPendingForTesting() ) << key;
		for ( int other = key; other < 40; ++other )
			ASSERT_EQ( other, map[ map.Find( other ) ] ) << other;
		EXPECT_TRUE( map.Remove( key ) ) << key;
		EXPECT_TRUE( map.CheckInvariantsForTesting() ) << key;
	}
	EXPECT_EQ( 0, map.Count() );
	// With a budget of 0 no migration step could have finished the rehash, so removing the last
	// key must have ended it. The bucket table keeps its size.
	EXPECT_FALSE( map.IsRehashPendingForTesting() );
	EXPECT_EQ( 64, map.BucketCountForTesting() );

	// The emptied map works on without a leftover rehash.
	for ( int key = 0; key < 40; ++key )
		map.InsertOrReplace( key * 7, key );
	// Forty keys fit in the 64 buckets that were kept, so refilling starts no new rehash, and a
	// pending flag here would be left over from before.
	EXPECT_FALSE( map.IsRehashPendingForTesting() );
	for ( int key = 0; key < 40; ++key )
		EXPECT_EQ( key, map[ map.Find( key * 7 ) ] );
	EXPECT_TRUE( map.CheckInvariantsForTesting() );
}

TEST( UtlHashMap, FreedNodesAreReusedLastFreedFirst )
{
	CUtlHashMap< int, int > map;
	// A fresh map hands out node indices in order, so key and index agree in the steps below.
	for ( int key = 0; key < 10; ++key )
		EXPECT_EQ( key, map.InsertOrReplace( key, key ).m_iNode );

	map.RemoveAt( 3 );
	map.RemoveAt( 7 );
	// The walk skips freed nodes and goes on in rising index order.
	EXPECT_EQ( ( std::vector< int >{ 0, 1, 2, 4, 5, 6, 8, 9 } ), Indices( map ) );
	EXPECT_FALSE( map.IsValidIndex( 3 ) );
	EXPECT_EQ( -1, map.Find( 3 ) );

	// Node 3 was freed first and node 7 last, so 7 comes back first, then 3. With no freed node
	// left, the next insert takes the new index 10.
	EXPECT_EQ( 7, map.InsertOrReplace( 100, 0 ).m_iNode );
	EXPECT_EQ( 3, map.InsertOrReplace( 101, 0 ).m_iNode );
	EXPECT_EQ( 10, map.InsertOrReplace( 102, 0 ).m_iNode );
	EXPECT_EQ( 7, map.Find( 100 ) );
	EXPECT_EQ( 11, map.Count() );
	EXPECT_TRUE( map.CheckInvariantsForTesting() );
}

TEST( UtlHashMap, CaselessStringKeys )
{
	CaselessMap_t map;
	const int content = map.InsertOrReplace( "Content-Type", 1 ).m_iNode;
	map.InsertOrReplace( "Accept", 2 );

	// A match in another case replaces the value but keeps the node and the key's first spelling.
	auto again = map.InsertOrReplace( "CONTENT-type", 3 );
	EXPECT_FALSE( again.m_bInserted );
	EXPECT_EQ( content, again.m_iNode );
	EXPECT_STREQ( "Content-Type", map.Key( content ).Get() );
	EXPECT_EQ( 3, map[ content ] );
	EXPECT_EQ( content, map.Find( "content-type" ) );
	EXPECT_EQ( -1, map.Find( "content_type" ) );
	EXPECT_TRUE( map.Remove( "ACCEPT" ) );
	EXPECT_EQ( 1, map.Count() );

	// The default functors over text compare and hash by content, with case.
	CUtlHashMap< const char *, int > byText;
	// A separate array has a different address from the literal used in the lookup, so a hit
	// proves that text is compared and not pointers.
	char key[] = "name";
	byText.InsertOrReplace( key, 1 );
	EXPECT_EQ( 0, byText.Find( "name" ) );
	EXPECT_EQ( -1, byText.Find( "NAME" ) );
}

TEST( UtlHashMap, MovedInKeyIsLeftEmpty )
{
	CUtlHashMap< CUtlString, int > map;
	CUtlString key( "a key long enough for its own block" );
	map.InsertOrReplace( std::move( key ), 1 );
	// Reading the key after the move is intended: the map must take over its contents and leave an
	// empty string behind.
	EXPECT_TRUE( key.IsEmpty() );
	EXPECT_EQ( 0, map.Find( CUtlString( "a key long enough for its own block" ) ) );

	CUtlString copied( "copied" );
	// Passed as an lvalue, the key must be copied and the caller's string left intact.
	map.InsertOrReplace( copied, 2 );
	EXPECT_STREQ( "copied", copied.Get() );
	EXPECT_EQ( 2, map[ map.Find( copied ) ] );
}

TEST( UtlHashMap, BadIndicesAreReportedAndIgnored )
{
	CUtlHashMap< int, int > map;
	for ( int key = 0; key < 4; ++key )
		map.InsertOrReplace( key, key );
	map.RemoveAt( 1 );

	CAssertCapture asserts;
	// The three indices are a node already freed, the first index past the four nodes used, and a
	// negative one. Each must raise the assert and change nothing, so the count stays at 3.
	map.RemoveAt( 1 );
	map.RemoveAt( 4 );
	map.RemoveAt( -1 );
	EXPECT_EQ( 3, asserts.CountOf( "CUtlHashMap::RemoveAt - Invalid index" ) ) << asserts.All();
	EXPECT_EQ( 3, map.Count() );
	EXPECT_TRUE( map.CheckInvariantsForTesting() );

	// Drops the three earlier reports so that the next count covers NextIndex alone.
	asserts.Clear();
	EXPECT_EQ( -1, map.NextIndex( 4 ) );
	EXPECT_EQ( 1, asserts.CountOf( "idx < m_map.m_nMaxElement" ) ) << asserts.All();
	// From node 2 the walk goes to 3, and from the last node it ends with -1, which is a normal
	// end and not a misuse.
	EXPECT_EQ( 3, map.NextIndex( 2 ) );
	EXPECT_EQ( -1, map.NextIndex( 3 ) );
}

TEST( UtlHashMap, OwnsItsValuesAndPurgeStartsOver )
{
	CTrackedMapValue::s_nLive = 0;
	{
		// The inner block destroys the map before the last check, so values left alive by its
		// destructor would be counted.
		CUtlHashMap< int, CTrackedMapValue > map;
		for ( int key = 0; key < 40; ++key )
			map.InsertOrReplace( key, CTrackedMapValue( key ) );
		EXPECT_EQ( 40, CTrackedMapValue::s_nLive );
		// Replacing a value must not leave an extra one alive: the temporary is gone after the
		// statement and the map still owns 40.
		map.InsertOrReplace( 5, CTrackedMapValue( 55 ) );
		EXPECT_EQ( 40, CTrackedMapValue::s_nLive );
		EXPECT_TRUE( map.Remove( 6 ) );
		EXPECT_EQ( 39, CTrackedMapValue::s_nLive );

		// Purge destroys the 39 remaining values and gives up both the buckets and the node store,
		// unlike removing keys one by one, which keeps the table.
		map.Purge();
		EXPECT_EQ( 0, CTrackedMapValue::s_nLive );
		EXPECT_EQ( 0, map.Count() );
		EXPECT_EQ( 0, map.BucketCountForTesting() );
		EXPECT_EQ( 0, map.NodeCapacityForTesting() );
		EXPECT_EQ( -1, map.FirstIndex() );
		EXPECT_TRUE( map.CheckInvariantsForTesting() );

		// After a purge the map starts like a new one, with node 0 and 16 buckets.
		EXPECT_EQ( 0, map.InsertOrReplace( 7, CTrackedMapValue( 7 ) ).m_iNode );
		EXPECT_EQ( 16, map.BucketCountForTesting() );
		EXPECT_EQ( 7, map[ map.Find( 7 ) ].m_nValue );
	}
	EXPECT_EQ( 0, CTrackedMapValue::s_nLive );
}

TEST( UtlHashMap, AValueOfTheMapItselfCanBeInserted )
{
	CUtlHashMap< int, CUtlString > map;
	// The source of each following insert is an element of the same map. Some of the 99 inserts
	// enlarge the node store, so the value has to be taken before its old place goes away.
	map.InsertOrReplace( 0, CUtlString( "a value long enough for its own block" ) );
	for ( int key = 1; key < 100; ++key )
		map.InsertOrReplace( key, map[ map.Find( key - 1 ) ] );
	for ( int key = 0; key < 100; ++key )
		EXPECT_STREQ( "a value long enough for its own block", map[ map.Find( key ) ].Get() );
}

namespace
{

// Drives a map and a std::unordered_map with the same random inserts, replaces and removals (by key
// and by index). Each cycle grows to a random size and shrinks to empty, and most cycles start over
// from a purged map, so the table doubles through many incremental rehashes. After every operation
// Find must agree for the touched key and a few absent keys, and for every live key while a rehash
// is pending (sampled once the map holds more than 1,500 keys) or the map is small. A rehash budget
// of 0 leaves every rehash pending, so doublings pile up and lookups cross all the older masks.
template < class Map, class Traits >
void RunHashMapAgainstUnorderedMap( uint32_t seed, int nOperations, int nKeyRange, int nMaxSize, int nRehashBudget = 5 )
{
	CRehashBudget budget( nRehashBudget );
	// Without incremental steps a rehash stays pending for whole cycles: check everything less often.
	const size_t nFullCheckWhileRehashing = nRehashBudget ? 1500 : 0;
	typedef typename Traits::Key_t Key_t;
	Map map;
	std::unordered_map< std::string, std::pair< Key_t, int > > reference; // normalised key -> (first spelling, value)
	// Holds the same keys as reference, in no particular order, so that a random live key can be
	// picked by position. Both must change together.
	std::vector< std::string > liveKeys;
	std::mt19937 rng( seed );
	bool bGrowing = true;
	int nCycleSize = nMaxSize;
	int nRehashSteps = 0;
	// Counts how often the map was emptied and began to grow again. The check at the end asks for
	// 6 cycles after 100000 operations and for 2 after 40000.
	int nCycles = 0;

	// Fills the gap with the last key, since order does not matter here. Finding the key is a
	// linear scan.
	auto eraseLive = [ & ]( const std::string &norm ) {
		for ( size_t i = 0; i < liveKeys.size(); ++i )
		{
			if ( liveKeys[ i ] == norm )
			{
				liveKeys[ i ] = liveKeys.back();
				liveKeys.pop_back();
				return;
			}
		}
	};
	// Returns an AssertionResult instead of asserting, so the caller's ASSERT_TRUE can add the
	// operation number. It checks the stored spelling and the value as well as the hit, which
	// catches a lookup that ends at the wrong node.
	auto checkLive = [ & ]( const std::string &norm, const std::pair< Key_t, int > &entry ) {
		const int idx = map.Find( Traits::Lookup( entry.first ) );
		if ( idx == -1 )
			return testing::AssertionFailure() << "live key not found: " << norm << " (" << map.BucketCountForTesting() << " buckets)";
		if ( !Traits::SameKey( map.Key( idx ), entry.first ) || map[ idx ] != entry.second )
			return testing::AssertionFailure() << "wrong node for " << norm;
		return testing::AssertionSuccess();
	};
	// The reference decides whether the key must be found or must be missing, so callers can pass
	// either kind.
	auto checkKey = [ & ]( const Key_t &key ) {
		const std::string norm = Traits::Normalise( key );
		auto it = reference.find( norm );
		if ( it != reference.end() )
			return checkLive( norm, it->second );
		if ( map.Find( Traits::Lookup( key ) ) != -1 )
			return testing::AssertionFailure() << "absent key found: " << norm;
		return testing::AssertionSuccess();
	};

	for ( int op = 0; op < nOperations; ++op )
	{
		// The direction changes only at the two ends: growth stops at the cycle size and starts
		// again when the map is empty.
		if ( ( int )reference.size() >= nCycleSize )
		{
			bGrowing = false;
		}
		else if ( reference.empty() && !bGrowing )
		{
			bGrowing = true;
			++nCycles;
			// With nMaxSize 4000 this gives a size from 100 to 4099.
			nCycleSize = 100 + ( int )( rng() % ( uint32_t )nMaxSize );
			// Three times in four the table is purged. Otherwise the next cycle fills the empty
			// table that is already large.
			if ( rng() % 4 )
				map.Purge();
		}

		const Key_t key = Traits::MakeKey( rng, nKeyRange );
		const std::string norm = Traits::Normalise( key );
		const uint32_t roll = rng() % 100;
		// While growing, 70 of 100 rolls insert. While shrinking 15 do, and the other 85 split
		// into 43 odd ones that remove by random key and 42 even ones that remove a live key by
		// index.
		if ( bGrowing ? roll < 70 : roll < 15 )
		{
			const int value = ( int )( rng() & 0x7fffffff );
			auto result = map.InsertOrReplace( key, value );
			// Looked up before the reference is updated, so it still tells whether the key was new
			// to the map.
			auto it = reference.find( norm );
			ASSERT_EQ( it == reference.end(), result.m_bInserted ) << norm;
			if ( it == reference.end() )
			{
				reference.emplace( norm, std::make_pair( key, value ) );
				liveKeys.push_back( norm );
			}
			else
			{
				it->second.second = value; // a replace keeps the first spelling
			}
		}
		else if ( roll % 2 || liveKeys.empty() )
		{
			const bool bPresent = reference.erase( norm ) != 0;
			ASSERT_EQ( bPresent, map.Remove( Traits::Lookup( key ) ) ) << norm;
			if ( bPresent )
				eraseLive( norm );
		}
		else
		{
			// A copy, because eraseLive overwrites that slot of liveKeys while it still needs the
			// name.
			const std::string victim = liveKeys[ rng() % liveKeys.size() ];
			const int idx = map.Find( Traits::Lookup( reference.at( victim ).first ) );
			ASSERT_TRUE( map.IsValidIndex( idx ) ) << victim;
			map.RemoveAt( idx );
			reference.erase( victim );
			eraseLive( victim );
		}

		ASSERT_EQ( ( int )reference.size(), map.Count() ) << "operation " << op;
		ASSERT_TRUE( checkKey( key ) ) << "operation " << op;
		for ( int i = 0; i < 3; ++i )
			ASSERT_TRUE( checkKey( Traits::MakeAbsentKey( rng, nKeyRange ) ) ) << "operation " << op;

		const bool bRehashing = map.IsRehashPendingForTesting();
		nRehashSteps += bRehashing;
		// A full check costs time in proportion to the map's size, so larger maps get it on every
		// 250th operation and are sampled in between.
		if ( ( bRehashing && reference.size() <= nFullCheckWhileRehashing ) || reference.size() < 64 || op % 250 == 0 )
		{
			ASSERT_TRUE( map.CheckInvariantsForTesting() ) << "operation " << op;
			for ( const auto &entry : reference )
				ASSERT_TRUE( checkLive( entry.first, entry.second ) ) << "operation " << op;
		}
		else if ( !liveKeys.empty() )
		{
			for ( int i = 0; i < ( bRehashing ? 64 : 4 ); ++i )
			{
				const std::string &norm = liveKeys[ rng() % liveKeys.size() ];
				ASSERT_TRUE( checkLive( norm, reference.at( norm ) ) ) << "operation " << op;
			}
		}
	}

	// The walk over node indices visits exactly the live keys.
	size_t nWalked = 0;
	for ( int i : map )
	{
		ASSERT_TRUE( map.IsValidIndex( i ) );
		// A stored key that the reference does not know fails here too, because checkKey then
		// expects Find to miss it.
		ASSERT_TRUE( checkKey( Traits::FromStored( map.Key( i ) ) ) );
		++nWalked;
	}
	ASSERT_EQ( reference.size(), nWalked );
	// The run went through many cycles and rehash steps.
	ASSERT_GE( nCycles, nOperations / 15000 );
	ASSERT_GT( nRehashSteps, 1000 );
}

// Key traits for the random driver. Normalise must give the same string for exactly those keys
// that the map treats as equal, and MakeAbsentKey must never give a key that MakeKey can produce.
struct IntKeys
{
	typedef int Key_t;
	static int MakeKey( std::mt19937 &rng, int nKeyRange ) { return ( int )( rng() % ( uint32_t )nKeyRange ) * 3; }
	// Keys not divisible by 3 are never inserted.
	static int MakeAbsentKey( std::mt19937 &rng, int nKeyRange ) { return ( int )( rng() % ( uint32_t )nKeyRange ) * 3 + 1; }
	static std::string Normalise( int key ) { return std::to_string( key ); }
	static int Lookup( int key ) { return key; }
	static bool SameKey( int a, int b ) { return a == b; }
	static int FromStored( int key ) { return key; }
};

struct CaselessStringKeys
{
	typedef std::string Key_t;
	// Flips a coin for each character; digits and the slash have no upper case and stay as they
	// are. The cast to unsigned char is needed because toupper is undefined for negative values
	// other than EOF.
	static std::string Spell( std::mt19937 &rng, const std::string &base )
	{
		std::string text = base;
		for ( char &c : text )
		{
			if ( rng() & 1 )
				c = ( char )toupper( ( unsigned char )c );
		}
		return text;
	}
	static std::string MakeKey( std::mt19937 &rng, int nKeyRange ) { return Spell( rng, "key/" + std::to_string( rng() % ( uint32_t )nKeyRange ) ); }
	// The different prefix keeps these keys apart from those of MakeKey in any spelling.
	static std::string MakeAbsentKey( std::mt19937 &rng, int nKeyRange ) { return Spell( rng, "absent/" + std::to_string( rng() % ( uint32_t )nKeyRange ) ); }
	static std::string Normalise( const std::string &key )
	{
		std::string norm = key;
		for ( char &c : norm )
			c = ( char )tolower( ( unsigned char )c );
		return norm;
	}
	// The pointer is valid only as long as the key string lives and is not changed.
	static const char *Lookup( const std::string &key ) { return key.c_str(); }
	// Compares with case on purpose: the map must still hold the spelling that was inserted first.
	static bool SameKey( const CUtlString &stored, const std::string &first ) { return first == stored.Get(); }
	static std::string FromStored( const CUtlString &stored ) { return stored.Get(); }
};

// The driver's keys are std::string; the map stores them as CUtlString and looks them up as text.
struct CaselessTestMap : CaselessMap_t
{
	// Hides the inherited method, so the call has to name CaselessMap_t; an unqualified call would
	// look in this struct first.
	auto InsertOrReplace( const std::string &key, int value ) { return CaselessMap_t::InsertOrReplace( CUtlString( key.c_str() ), value ); }
};

} // namespace

TEST( UtlHashMap, RandomIntKeysMatchUnorderedMap )
{
	// With 20000 possible keys and about 4000 in the map, roughly one random key in five is
	// present at the peak, so both hits and misses occur often.
	RunHashMapAgainstUnorderedMap< CUtlHashMap< int, int >, IntKeys >( 1047, 100000, 20000, 4000 );
}

TEST( UtlHashMap, RandomCaselessStringKeysMatchUnorderedMap )
{
	RunHashMapAgainstUnorderedMap< CaselessTestMap, CaselessStringKeys >( 77, 100000, 12000, 3000 );
}

TEST( UtlHashMap, RandomKeysMatchUnorderedMapWithRehashesLeftPending )
{
	RunHashMapAgainstUnorderedMap< CUtlHashMap< int, int >, IntKeys >( 5, 40000, 12000, 3000, 0 );
	RunHashMapAgainstUnorderedMap< CaselessTestMap, CaselessStringKeys >( 6, 40000, 12000, 3000, 0 );
}

TEST( UtlHashMap, ValidateReportsBucketsNodesAndMigrationBits )
{
	// 33 keys make 64 buckets: the migration bits then need a heap block while the rehash is pending.
	CUtlHashMap< int, int > map;
	// The 17th and the 33rd key double the table, and the loop stops right after the second
	// doubling, before further inserts can finish the rehash.
	for ( int i = 0; i < 33; ++i )
		map.InsertOrReplace( i, i );
	ASSERT_TRUE( map.IsRehashPendingForTesting() );
	ASSERT_EQ( map.BucketCountForTesting(), 64 );

	CClaimRecorder recorder;
	recorder.Validator().Push( "Test", &map, "root" );
	map.Validate( recorder.Validator(), "m_map" );
	recorder.Validator().Pop();

	// The whole vector is compared, so a missing block, an extra block or a different order fails
	// the test.
	const std::vector< std::string > vecExpected = { "root/m_map/m_bitsMigratedBuckets", "root/m_map/m_memNodes",
		"root/m_map/m_vecHashBuckets/m_Memory" };
	EXPECT_EQ( recorder.Paths(), vecExpected );

	// An empty map has no blocks to report.
	map.Purge();
	// A fresh recorder, so the claims of the filled map cannot mix with those of the purged one.
	CClaimRecorder recorderEmpty;
	recorderEmpty.Validator().Push( "Test", &map, "root" );
	map.Validate( recorderEmpty.Validator(), "m_map" );
	recorderEmpty.Validator().Pop();
	EXPECT_TRUE( recorderEmpty.Paths().empty() );
}
