/*
 * Tests CUtlLinkedList, which keeps its nodes in one growing store and names them by index. Most
 * cases build a short list, change it, and compare its values walked from the head and often also
 * from the tail. The element type counts its live instances, and the fixture checks after each
 * test that none are left. The tests separate two states of a node: allocated, meaning its index
 * is valid and its element constructed, and linked, meaning it is part of the chain. Further cases
 * cover slot reuse, reported misuse, exhausted 16-bit indices and the memory claimed in
 * validation.
 */
#include "raro1/utllinkedlist.h"

#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/utlstring.h"

namespace
{

// Counts live elements, so a test sees every element destroyed exactly once.
struct CTrackedListElem
{
	static inline int s_nLive = 0;

	// The value -1 marks elements that the list default-constructed, which the tests can then tell
	// from the ones they passed in.
	CTrackedListElem() : m_nValue( -1 ) { ++s_nLive; }
	CTrackedListElem( int nValue ) : m_nValue( nValue ) { ++s_nLive; }
	CTrackedListElem( const CTrackedListElem &other ) : m_nValue( other.m_nValue ) { ++s_nLive; }
	CTrackedListElem &operator=( const CTrackedListElem & ) = default;
	~CTrackedListElem() { --s_nLive; }

	int m_nValue;
};

template < class L >
std::vector< int > Forward( const L &list )
{
	std::vector< int > values;
	for ( auto i = list.Head(); i != list.InvalidIndex(); i = list.Next( i ) )
		values.push_back( list[ i ].m_nValue );
	return values;
}

// Follows the Previous links on its own, so a broken back link shows even when the forward walk is
// right.
template < class L >
std::vector< int > Backward( const L &list )
{
	std::vector< int > values;
	for ( auto i = list.Tail(); i != list.InvalidIndex(); i = list.Previous( i ) )
		values.push_back( list[ i ].m_nValue );
	return values;
}

class UtlLinkedList : public testing::Test
{
protected:
	// The counter is static and outlives a test, so a failure in one test must not spill over into
	// the next.
	void SetUp() override { CTrackedListElem::s_nLive = 0; }
	// Runs after the test body has returned and its local lists are destroyed, so an element that
	// a list failed to destroy shows up here.
	void TearDown() override { EXPECT_EQ( 0, CTrackedListElem::s_nLive ); }
};

TEST_F( UtlLinkedList, InsertsLinkBothWays )
{
	CUtlLinkedList< CTrackedListElem > list;
	EXPECT_TRUE( list.IsEmpty() );
	const int two = list.AddAtTail( CTrackedListElem( 2 ) );
	list.AddAtHead( CTrackedListElem( 1 ) );
	const int four = list.AddAtTail( CTrackedListElem( 4 ) );
	// The list is 1, 2, 4 at this point. The next three calls put 3 before the 4, 5 after it, and
	// a default element after the 2.
	list.InsertBeforeNode( four, CTrackedListElem( 3 ) );
	list.InsertAfterNode( four, CTrackedListElem( 5 ) );
	list.InsertAfterNode( two ); // default-constructed

	EXPECT_EQ( ( std::vector< int >{ 1, 2, -1, 3, 4, 5 } ), Forward( list ) );
	EXPECT_EQ( ( std::vector< int >{ 5, 4, 3, -1, 2, 1 } ), Backward( list ) );
	EXPECT_EQ( 6, list.Count() );
	EXPECT_EQ( 6, CTrackedListElem::s_nLive );
}

TEST_F( UtlLinkedList, FreedNodesAreReusedLastFreedFirst )
{
	CUtlLinkedList< CTrackedListElem > list;
	const int a = list.AddAtTail( CTrackedListElem( 1 ) );
	const int b = list.AddAtTail( CTrackedListElem( 2 ) );
	const int c = list.AddAtTail( CTrackedListElem( 3 ) );
	EXPECT_EQ( ( std::vector< int >{ 0, 1, 2 } ), ( std::vector< int >{ a, b, c } ) );

	list.Remove( b );
	EXPECT_FALSE( list.IsValidIndex( b ) );
	// The index names a slot and not a position: the new tail element gets the freed slot in the
	// middle of the store.
	EXPECT_EQ( b, list.AddAtTail( CTrackedListElem( 4 ) ) );
	EXPECT_EQ( ( std::vector< int >{ 1, 3, 4 } ), Forward( list ) );

	// Slot 0 is freed first and slot 2 last, so the next two adds get 2 and then 0.
	list.Remove( a );
	list.Remove( c );
	EXPECT_EQ( c, list.AddAtTail( CTrackedListElem( 5 ) ) );
	EXPECT_EQ( a, list.AddAtTail( CTrackedListElem( 6 ) ) );
	EXPECT_EQ( 3, list.AddAtTail( CTrackedListElem( 7 ) ) ); // free list empty: the next new slot
	EXPECT_EQ( ( std::vector< int >{ 4, 5, 6, 7 } ), Forward( list ) );
	EXPECT_EQ( 4, CTrackedListElem::s_nLive );
}

TEST_F( UtlLinkedList, LinkingMovesAndUnlinkingKeepsTheNode )
{
	CUtlLinkedList< CTrackedListElem > list;
	const int one = list.AddAtTail( CTrackedListElem( 1 ) );
	const int two = list.AddAtTail( CTrackedListElem( 2 ) );
	const int three = list.AddAtTail( CTrackedListElem( 3 ) );

	// The first argument is the anchor and the second the node to move. The node is still linked,
	// so it has to leave its old place first.
	list.LinkBefore( one, three );
	EXPECT_EQ( ( std::vector< int >{ 3, 1, 2 } ), Forward( list ) );
	list.LinkAfter( two, three );
	EXPECT_EQ( ( std::vector< int >{ 1, 2, 3 } ), Forward( list ) );
	list.LinkToHead( two );
	EXPECT_EQ( ( std::vector< int >{ 2, 1, 3 } ), Forward( list ) );
	list.LinkBefore( one, one ); // before itself: stays
	EXPECT_EQ( ( std::vector< int >{ 2, 1, 3 } ), Forward( list ) );
	EXPECT_EQ( ( std::vector< int >{ 3, 1, 2 } ), Backward( list ) );

	// Unlinking takes the node out of the chain but keeps its slot and element, so it can be
	// linked again under the same index.
	list.Unlink( one );
	EXPECT_TRUE( list.IsValidIndex( one ) );
	EXPECT_FALSE( list.IsInList( one ) );
	EXPECT_EQ( ( std::vector< int >{ 2, 3 } ), Forward( list ) );
	EXPECT_EQ( ( std::vector< int >{ 3, 2 } ), Backward( list ) );
	// A second unlink of the same node must change nothing, in particular not the links of its
	// former neighbours.
	list.Unlink( one );
	EXPECT_EQ( ( std::vector< int >{ 2, 3 } ), Forward( list ) );
	// Count includes allocated nodes that are not linked: two are in the chain and one is loose.
	EXPECT_EQ( 3, list.Count() );

	list.LinkToTail( one );
	EXPECT_EQ( ( std::vector< int >{ 2, 3, 1 } ), Forward( list ) );

	// An allocated node holds a constructed element until freed.
	const int loose = list.AllocateNode();
	EXPECT_TRUE( list.IsValidIndex( loose ) );
	EXPECT_FALSE( list.IsInList( loose ) );
	EXPECT_EQ( -1, list[ loose ].m_nValue );
	EXPECT_EQ( 4, CTrackedListElem::s_nLive );
	list.FreeNode( loose );
	EXPECT_EQ( 3, CTrackedListElem::s_nLive );
}

TEST_F( UtlLinkedList, BadIndicesAreReportedAndIgnored )
{
	CUtlLinkedList< CTrackedListElem > list;
	const int one = list.AddAtTail( CTrackedListElem( 1 ) );
	const int two = list.AddAtTail( CTrackedListElem( 2 ) );
	list.Remove( two );

	CAssertCapture asserts;
	// The slot is already free. Putting it on the free list again would hand index 1 out twice,
	// which the two adds below would reveal.
	list.FreeNode( two );
	EXPECT_EQ( 1, asserts.CountOf( "Invalid index 1" ) ) << asserts.All();
	list.Remove( 7 );
	EXPECT_EQ( 1, asserts.CountOf( "Invalid index 7" ) ) << asserts.All();
	EXPECT_EQ( 1, list.Count() );
	EXPECT_EQ( two, list.AddAtTail( CTrackedListElem( 3 ) ) ); // the free list survived the double free
	EXPECT_EQ( 2, list.AddAtTail( CTrackedListElem( 4 ) ) );

	asserts.Clear();
	list.Unlink( 9 );
	list.LinkBefore( one, 9 );
	// One report comes from Unlink and one from LinkBefore, as index 9 was never allocated.
	EXPECT_EQ( 2, asserts.CountOf( "IsValidIndex(elem)" ) ) << asserts.All();

	// An anchor that is not linked refuses the insertion and gives the new node back.
	const int loose = list.AllocateNode();
	asserts.Clear();
	EXPECT_EQ( list.InvalidIndex(), list.InsertBeforeNode( loose, CTrackedListElem( 8 ) ) );
	EXPECT_EQ( list.InvalidIndex(), list.InsertAfterNode( loose ) );
	EXPECT_EQ( 1, asserts.CountOf( "IsInList(before)" ) ) << asserts.All();
	EXPECT_EQ( 1, asserts.CountOf( "IsInList(after)" ) ) << asserts.All();
	// Three linked nodes and the loose one remain. A refused insertion that kept its new node
	// would raise both this count and the live count.
	EXPECT_EQ( 4, list.Count() );
	EXPECT_EQ( ( std::vector< int >{ 1, 3, 4 } ), Forward( list ) );
	EXPECT_EQ( 4, CTrackedListElem::s_nLive );
}

TEST_F( UtlLinkedList, FreeingALinkedNodeUnlinksItFirst )
{
	CUtlLinkedList< CTrackedListElem > list;
	list.AddAtTail( CTrackedListElem( 1 ) );
	const int two = list.AddAtTail( CTrackedListElem( 2 ) );
	list.AddAtTail( CTrackedListElem( 3 ) );
	// The node is freed while still in the chain, so its neighbours must be joined to each other
	// first.
	list.FreeNode( two );
	EXPECT_EQ( ( std::vector< int >{ 1, 3 } ), Forward( list ) );
	EXPECT_EQ( ( std::vector< int >{ 3, 1 } ), Backward( list ) );
}

TEST_F( UtlLinkedList, RemoveAllHandsSlotsOutFromZeroAndPurgeFrees )
{
	CUtlLinkedList< CTrackedListElem > list;
	for ( int i = 0; i < 5; ++i )
		list.AddAtTail( CTrackedListElem( i ) );
	// Leaves slots 3 and 1 on the free list. RemoveAll has to forget that order, or the next adds
	// would start with slot 1 instead of 0.
	list.Remove( 3 );
	list.Remove( 1 );

	list.RemoveAll();
	EXPECT_EQ( 0, CTrackedListElem::s_nLive );
	EXPECT_TRUE( list.IsEmpty() );
	EXPECT_EQ( 0, list.Count() );
	EXPECT_EQ( list.InvalidIndex(), list.Head() );
	EXPECT_EQ( list.InvalidIndex(), list.Tail() );
	for ( int i = 0; i < 6; ++i )
		EXPECT_EQ( i, list.AddAtTail( CTrackedListElem( i ) ) );

	// Unlike RemoveAll, which is followed here by reuse of the slots, Purge is also expected to
	// bring the highest element index back to 0.
	list.Purge();
	EXPECT_EQ( 0, CTrackedListElem::s_nLive );
	EXPECT_EQ( 0, list.MaxElementIndex() );
	EXPECT_EQ( 0, list.AddAtTail( CTrackedListElem( 9 ) ) );
	EXPECT_EQ( ( std::vector< int >{ 9 } ), Forward( list ) );
}

TEST_F( UtlLinkedList, AnElementOfTheListItselfCanBeAdded )
{
	// Each add may grow the store and move the source; the list copies it aside first.
	CUtlLinkedList< CUtlString > list;
	list.AddAtTail( CUtlString( "first element text" ) );
	for ( int i = 0; i < 100; ++i )
		list.AddAtTail( list[ list.Head() ] );
	for ( int i = 0; i < 100; ++i )
		list.AddAtHead( list[ list.Tail() ] );
	// One first element, 100 copies added at the tail and 100 at the head.
	ASSERT_EQ( 201, list.Count() );
	for ( int i = list.Head(); i != list.InvalidIndex(); i = list.Next( i ) )
		EXPECT_STREQ( "first element text", list[ i ].Get() );
}

TEST_F( UtlLinkedList, SixteenBitIndicesRunOut )
{
	CUtlLinkedList< int, unsigned short > list;
	// Fills slots 0 to 65534. The value 0xFFFF is the invalid index for this index type, so it can
	// never name a slot and 65535 elements are the limit.
	for ( int i = 0; i < 0xFFFF; ++i )
		ASSERT_EQ( i, list.AddAtTail( i ) );

	CAssertCapture asserts;
	// The add is refused: it returns the invalid index, raises the assert and leaves the count
	// unchanged.
	EXPECT_EQ( 0xFFFF, list.AddAtTail( 1 ) );
	EXPECT_EQ( 1, asserts.CountOf( "m_TotalElements != InvalidIndex()" ) ) << asserts.All();
	EXPECT_EQ( 0xFFFF, list.Count() );

	// A freed slot is still usable.
	list.Remove( 17 );
	// Reuse takes a slot from the free list and needs no new index, so it still works when the
	// index range is used up.
	EXPECT_EQ( 17, list.AddAtHead( 5 ) );
	EXPECT_EQ( 5, list[ list.Head() ] );
}

TEST_F( UtlLinkedList, ValidateClaimsTheNodeStore )
{
	CUtlLinkedList< int > list;
	for ( int i = 0; i < 3; ++i )
		list.AddAtTail( i );

	CClaimRecorder recorder;
	// Push opens the outer level named root, Validate adds its claims below it, and Pop closes the
	// level again.
	recorder.Validator().Push( "Test", this, "root" );
	list.Validate( recorder.Validator(), "m_list" );
	recorder.Validator().Pop();

	EXPECT_EQ( recorder.Paths(), std::vector< std::string >{ "root/m_list/m_Memory" } );
	EXPECT_EQ( recorder.PathOf( &list.Element( list.Head() ) ), "root/m_list/m_Memory" ) << "the first node starts the block";
}

} // namespace
