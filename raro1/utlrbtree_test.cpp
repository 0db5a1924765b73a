/*
 * Tests the red-black tree through its public calls, plus a short check of the set built on the
 * same interface. Small cases fix the exact slot numbers, the order of equal elements and the
 * reaction to bad indices or full storage. The helpers turn a tree into a vector by walking it
 * forward or backward, so one comparison covers contents and order. At the end, long pseudo-random
 * runs apply the same inserts and removals to a tree and a std::multimap and compare the two.
 */
#include "raro1/utlrbtree.h"

#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlset.h"
#include "raro1/utlstring.h"

namespace
{

// An element ordered by its key only, so equal keys stay distinguishable by their sequence number.
struct Entry_t
{
	int m_nKey;
	int m_nSeq;
};

struct EntryLess
{
	// The mixed overloads let a plain int be compared with an entry from either side, so a lookup
	// by key needs no dummy entry.
	bool operator()( const Entry_t &lhs, const Entry_t &rhs ) const { return lhs.m_nKey < rhs.m_nKey; }
	bool operator()( const Entry_t &lhs, int rhs ) const { return lhs.m_nKey < rhs; }
	bool operator()( int lhs, const Entry_t &rhs ) const { return lhs < rhs.m_nKey; }
};

typedef std::vector< std::pair< int, int > > TreeWalk_t;

template < class I >
using EntryTree = CUtlRBTree< Entry_t, I, EntryLess, int >;

template < class Tree >
std::vector< std::pair< int, int > > TreeInOrder( const Tree &tree )
{
	std::vector< std::pair< int, int > > walk;
	for ( auto i = tree.FirstInOrder(); i != tree.InvalidIndex(); i = tree.NextInOrder( i ) )
		walk.emplace_back( tree[ i ].m_nKey, tree[ i ].m_nSeq );
	return walk;
}

// Walks from the last element backward, so PrevInOrder is tested separately from NextInOrder.
template < class Tree >
std::vector< std::pair< int, int > > ReverseOrder( const Tree &tree )
{
	std::vector< std::pair< int, int > > walk;
	for ( auto i = tree.LastInOrder(); i != tree.InvalidIndex(); i = tree.PrevInOrder( i ) )
		walk.emplace_back( tree[ i ].m_nKey, tree[ i ].m_nSeq );
	return walk;
}

std::vector< int > TreeValues( const CUtlRBTree< int > &tree )
{
	std::vector< int > values;
	for ( int i = tree.FirstInOrder(); i != tree.InvalidIndex(); i = tree.NextInOrder( i ) )
		values.push_back( tree[ i ] );
	return values;
}

} // namespace

TEST( UtlRBTree, EqualElementsKeepInsertionOrder )
{
	EntryTree< int > tree;
	// The sequence number is the position in this list. The four 5s carry 0, 2, 4 and 7 and must
	// come out in that order.
	const int keys[] = { 5, 3, 5, 8, 5, 3, 1, 5 };
	int seq = 0;
	for ( int key : keys )
		tree.Insert( { key, seq++ } );

	const std::vector< std::pair< int, int > > expected = { { 1, 6 }, { 3, 1 }, { 3, 5 }, { 5, 0 }, { 5, 2 }, { 5, 4 }, { 5, 7 }, { 8, 3 } };
	EXPECT_EQ( expected, TreeInOrder( tree ) );
	EXPECT_EQ( TreeWalk_t( expected.rbegin(), expected.rend() ), ReverseOrder( tree ) );
	EXPECT_EQ( 8, tree.Count() );
	EXPECT_TRUE( tree.CheckInvariantsForTesting() );

	// Only the key is checked, because the test does not fix which of several equal elements Find
	// returns.
	EXPECT_EQ( 5, tree[ tree.Find( 5 ) ].m_nKey );
	EXPECT_EQ( tree.InvalidIndex(), tree.Find( 4 ) );
}

TEST( UtlRBTree, ReplaceFlagOverwritesInPlace )
{
	EntryTree< int > tree;
	tree.Insert( { 1, 0 } );
	const int two = tree.Insert( { 2, 1 } );
	tree.Insert( { 3, 2 } );

	// With the replace flag, the equal element's slot is reused: the index and the count stay the
	// same, and only the stored value changes.
	EXPECT_EQ( two, tree.Insert( { 2, 9 }, true ) );
	EXPECT_EQ( 3, tree.Count() );
	EXPECT_EQ( 9, tree[ two ].m_nSeq );

	// Without the flag an equal element is a new node after its equal.
	const int dup = tree.Insert( { 2, 10 } );
	EXPECT_NE( two, dup );
	EXPECT_EQ( ( std::vector< std::pair< int, int > >{ { 1, 0 }, { 2, 9 }, { 2, 10 }, { 3, 2 } } ), TreeInOrder( tree ) );
}

TEST( UtlRBTree, RemoveAllHandsSlotsOutFromZero )
{
	CUtlRBTree< int > tree;
	for ( int v : { 50, 40, 30, 20, 10 } )
		tree.Insert( v );
	tree.RemoveAt( tree.Find( 30 ) ); // the freed slot 2 would be reused first without RemoveAll
	tree.RemoveAll();
	EXPECT_EQ( 0, tree.Count() );
	EXPECT_EQ( tree.InvalidIndex(), tree.FirstInOrder() );
	EXPECT_TRUE( tree.CheckInvariantsForTesting() );

	// Five slots were used before, so indices 0 to 4 come from the rebuilt free list. The sixth
	// insertion finds that list empty and gets the fresh slot 5.
	for ( int i = 0; i < 5; ++i )
		EXPECT_EQ( i, tree.Insert( 100 - i ) );
	EXPECT_EQ( 5, tree.Insert( 1 ) );
	EXPECT_EQ( ( std::vector< int >{ 1, 96, 97, 98, 99, 100 } ), TreeValues( tree ) );
	EXPECT_TRUE( tree.CheckInvariantsForTesting() );

	// Purge, unlike RemoveAll, also gives up the storage, so MaxElement drops to 0 and the next
	// insertion starts again at slot 0.
	tree.Purge();
	EXPECT_EQ( 0, tree.MaxElement() );
	EXPECT_EQ( 0, tree.Insert( 7 ) );
}

TEST( UtlRBTree, RemovingFreesTheSlotForReuse )
{
	CUtlRBTree< int > tree;
	// Ascending inserts into an empty tree give each value the slot of the same number, which is
	// why value 4 and index 7 can be used directly below.
	for ( int v = 0; v < 10; ++v )
		tree.Insert( v );
	EXPECT_TRUE( tree.Remove( 4 ) );
	EXPECT_FALSE( tree.Remove( 4 ) );
	tree.RemoveAt( 7 );
	EXPECT_FALSE( tree.IsValidIndex( 7 ) );
	EXPECT_EQ( ( std::vector< int >{ 0, 1, 2, 3, 5, 6, 8, 9 } ), TreeValues( tree ) );
	// Freed slots come back last in, first out: 7 was freed after 4, so it is reused first. With
	// the free list empty, the third insertion takes the new slot 10.
	EXPECT_EQ( 7, tree.Insert( 42 ) );
	EXPECT_EQ( 4, tree.Insert( 43 ) );
	EXPECT_EQ( 10, tree.Insert( 44 ) );
	EXPECT_TRUE( tree.CheckInvariantsForTesting() );
}

TEST( UtlRBTree, BadIndicesAreReportedAndIgnored )
{
	CUtlRBTree< int > tree;
	for ( int v = 0; v < 4; ++v )
		tree.Insert( v );
	tree.RemoveAt( 2 );

	// From here on, failed assertions are recorded, so the test can count them by their text.
	CAssertCapture asserts;
	// A freed slot, an index beyond the used range and the invalid index must each be reported
	// once and leave the count at 3.
	tree.RemoveAt( 2 );
	tree.RemoveAt( 99 );
	tree.RemoveAt( tree.InvalidIndex() );
	EXPECT_EQ( 3, asserts.CountOf( "_IsValidIndex( elem, unNodeSize, pMemBase )" ) ) << asserts.All();
	EXPECT_EQ( 3, tree.Count() );

	asserts.Clear();
	// Slot 2 is free, and its links now belong to the free list. Stepping from it must report the
	// error and return the invalid index.
	EXPECT_EQ( tree.InvalidIndex(), tree.NextInOrder( 2 ) );
	EXPECT_EQ( tree.InvalidIndex(), tree.PrevInOrder( 2 ) );
	EXPECT_EQ( 2, asserts.CountOf( "IsValidIndex( elem )" ) ) << asserts.All();
	EXPECT_EQ( ( std::vector< int >{ 0, 1, 3 } ), TreeValues( tree ) );
	EXPECT_TRUE( tree.CheckInvariantsForTesting() );
}

TEST( UtlRBTree, SixteenBitIndices )
{
	CUtlRBTree< int, unsigned short > tree;
	// Even an empty tree has to answer with the 16-bit invalid index.
	EXPECT_EQ( 0xFFFF, tree.Find( 3 ) );
	for ( int v = 0; v < 100; v += 2 )
		tree.Insert( v );
	EXPECT_EQ( 0xFFFF, tree.Find( 3 ) );
	EXPECT_EQ( 0xFFFF, tree.InvalidIndex() );

	// Index 0xFFFF cannot name a node: the 65,536th insertion finds no slot.
	tree.RemoveAll();
	// Indices 0 to 0xFFFE give 65,535 usable slots. ASSERT_EQ stops at the first mismatch instead
	// of repeating the failure thousands of times.
	for ( int v = 0; v < 0xFFFF; ++v )
		ASSERT_EQ( v, tree.Insert( v ) );
	EXPECT_EQ( 0xFFFF, tree.Insert( -1 ) );
	EXPECT_EQ( 0xFFFF, tree.Count() );
	EXPECT_TRUE( tree.CheckInvariantsForTesting() );
}

TEST( UtlRBTree, ExternalMemoryIsNeitherGrownNorFreed )
{
	// The array is declared outside the inner block so that it outlives the tree whose destructor
	// is under test.
	CUtlRBTree< int >::Node_t nodes[ 3 ];
	{
		CUtlRBTree< int > tree( nodes, 3 );
		for ( int v : { 2, 1, 3 } )
			tree.Insert( v );

		CAssertCapture asserts;
		// All three nodes are in use, so the insertion has to fail with one assertion and leave
		// the tree as it was.
		EXPECT_EQ( tree.InvalidIndex(), tree.Insert( 4 ) );
		EXPECT_EQ( 1, asserts.Count() ) << asserts.All();
		EXPECT_EQ( ( std::vector< int >{ 1, 2, 3 } ), TreeValues( tree ) );

		// Purge empties the tree but keeps it attached to the caller's array, so the next element
		// lands in nodes[ 0 ].
		tree.Purge();
		EXPECT_EQ( 0, tree.Insert( 9 ) );
		EXPECT_EQ( 9, nodes[ 0 ].m_Data );
	} // ASan reports a free of the caller's array here
}

TEST( UtlRBTree, AnElementOfTheTreeItselfCanBeInserted )
{
	CUtlRBTree< CUtlString > tree;
	tree.Insert( CUtlString( "an element long enough to need the heap" ) );
	// The argument comes from the tree's own storage, which has to grow during these insertions.
	// The new element must still receive the intact text.
	for ( int i = 0; i < 100; ++i )
		tree.Insert( tree[ tree.FirstInOrder() ] );
	ASSERT_EQ( 101, tree.Count() );
	for ( int i = tree.FirstInOrder(); i != tree.InvalidIndex(); i = tree.NextInOrder( i ) )
		EXPECT_STREQ( "an element long enough to need the heap", tree[ i ].Get() );
}

TEST( UtlSet, OrdersAndFindsStrings )
{
	CUtlSet< CUtlString > set;
	// The second "apple" is inserted with the replace flag and takes the place of the first, so
	// four inserts leave three elements.
	for ( const char *psz : { "pear", "apple", "fig", "apple" } )
		set.Insert( psz, true );
	EXPECT_EQ( 3, set.Count() );
	std::vector< std::string > walk;
	for ( int i = set.FirstInOrder(); i != set.InvalidIndex(); i = set.NextInOrder( i ) )
		walk.push_back( set[ i ].Get() );
	EXPECT_EQ( ( std::vector< std::string >{ "apple", "fig", "pear" } ), walk );
	EXPECT_NE( set.InvalidIndex(), set.Find( "fig" ) );
	EXPECT_TRUE( set.Remove( "fig" ) );
	EXPECT_EQ( set.InvalidIndex(), set.Find( "fig" ) );
}

namespace
{

// Random inserts (with many equal keys) and removals against std::multimap, whose equal ranges also
// keep insertion order, comparing the whole in-order walk and the red-black rules as it goes.
template < class I >
void RunTreeAgainstMultimap( uint32_t seed, int nOperations, int nKeyRange, int nMaxSize )
{
	// The ASSERT macros return from the function they are used in and need a void return type. The
	// lambda below therefore reports its result as a bool.
	EntryTree< I > tree;
	std::multimap< int, int > reference;
	std::vector< I > live; // tree index of every live node
	std::mt19937 rng( seed );
	int seq = 0;
	bool bGrowing = true;

	// Erases the one pair with this key and sequence number. Erasing by key alone would drop all
	// its equals.
	auto removeFromReference = [ & ]( const Entry_t &entry ) {
		auto range = reference.equal_range( entry.m_nKey );
		for ( auto it = range.first; it != range.second; ++it )
		{
			if ( it->second == entry.m_nSeq )
			{
				reference.erase( it );
				return true;
			}
		}
		return false;
	};

	for ( int op = 0; op < nOperations; ++op )
	{
		// The run changes direction only at the size limit or when empty, so the tree passes
		// through many sizes instead of settling at one.
		if ( ( int )reference.size() >= nMaxSize )
			bGrowing = false;
		else if ( reference.empty() )
			bGrowing = true;

		// While growing, 65 rolls in 100 insert; while shrinking, 35 do. Of the other rolls, odd
		// ones remove by index and even ones look up a random key.
		const uint32_t roll = rng() % 100;
		if ( bGrowing ? roll < 65 : roll < 35 )
		{
			const int key = ( int )( rng() % ( uint32_t )nKeyRange );
			const I idx = tree.Insert( { key, seq } );
			ASSERT_NE( tree.InvalidIndex(), idx );
			reference.emplace( key, seq++ );
			live.push_back( idx );
		}
		else if ( !live.empty() && roll % 2 )
		{
			const size_t pick = rng() % live.size();
			const I idx = live[ pick ];
			// The entry is read before RemoveAt, because afterwards the index no longer names a
			// live element.
			ASSERT_TRUE( removeFromReference( tree[ idx ] ) );
			tree.RemoveAt( idx );
			// The last index fills the gap, so removal takes constant time; the order of live does
			// not matter.
			live[ pick ] = live.back();
			live.pop_back();
		}
		else
		{
			// By key: the tree picks one of the equal elements; the reference drops that same one.
			const int key = ( int )( rng() % ( uint32_t )nKeyRange );
			const I idx = tree.Find( key );
			// Tree and reference must agree on whether the key exists, so failed lookups are
			// tested too.
			ASSERT_EQ( reference.count( key ) != 0, idx != tree.InvalidIndex() ) << "key " << key;
			if ( idx != tree.InvalidIndex() )
			{
				ASSERT_EQ( key, tree[ idx ].m_nKey );
				ASSERT_TRUE( removeFromReference( tree[ idx ] ) );
				tree.RemoveAt( idx );
				for ( size_t i = 0; i < live.size(); ++i )
				{
					if ( live[ i ] == idx )
					{
						live[ i ] = live.back();
						live.pop_back();
						break;
					}
				}
			}
		}

		ASSERT_EQ( ( int )reference.size(), tree.Count() );
		// A full comparison visits every node. Small trees get it after each operation, larger
		// ones only on every 256th.
		if ( reference.size() < 64 || op % 256 == 0 )
		{
			ASSERT_TRUE( tree.CheckInvariantsForTesting() ) << "operation " << op;
			ASSERT_EQ( TreeWalk_t( reference.begin(), reference.end() ), TreeInOrder( tree ) ) << "operation " << op;
		}
	}
	// The last operation may have skipped the full comparison, so the final state is checked once
	// more.
	ASSERT_TRUE( tree.CheckInvariantsForTesting() );
	ASSERT_EQ( TreeWalk_t( reference.begin(), reference.end() ), TreeInOrder( tree ) );
}

} // namespace

TEST( UtlRBTree, RandomOperationsMatchMultimap )
{
	// The fixed seed makes a failure repeatable. With 300 keys and up to 2000 elements, many keys
	// have several equal entries at once.
	RunTreeAgainstMultimap< int >( 1047, 60000, 300, 2000 );
}

TEST( UtlRBTree, RandomOperationsMatchMultimapSixteenBit )
{
	RunTreeAgainstMultimap< unsigned short >( 20240607, 40000, 5000, 3000 );
}
