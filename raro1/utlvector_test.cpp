/*
 * Checks CUtlVector by comparing its contents, capacity and return values after each change.
 * Elements of a tracked type count their own constructions and destructions; the fixture resets
 * those counters before a test and requires zero live objects after it. Misuse such as a bad index
 * or a source inside the vector is provoked on purpose under a CAssertCapture, which lets the test
 * count the assertions and go on to check what the vector did. The assertion texts are matched
 * literally, so rewording a condition in the vector breaks these tests.
 */
#include "raro1/utlvector.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"

namespace
{

// Counts live objects and records the order of destruction, so a test sees that the vector
// constructs and destroys each element exactly once.
struct CTrackedVectorElem
{
	// Shared by all tests in the process, so the fixture has to reset both before each one.
	static inline int s_nLive = 0;
	static inline std::vector< int > s_vecDestroyed;

	// -1 marks a default-constructed element in the expected lists.
	CTrackedVectorElem() : m_nValue( -1 ) { ++s_nLive; }
	// Being implicit, it lets an array be initialised from plain ints, as in { 7, 8, 9 }.
	CTrackedVectorElem( int nValue ) : m_nValue( nValue ) { ++s_nLive; }
	CTrackedVectorElem( const CTrackedVectorElem &other ) : m_nValue( other.m_nValue ) { ++s_nLive; }
	// Assignment creates no object, so the live count stays as it is.
	CTrackedVectorElem &operator=( const CTrackedVectorElem & ) = default;
	~CTrackedVectorElem()
	{
		--s_nLive;
		s_vecDestroyed.push_back( m_nValue );
	}
	bool operator==( const CTrackedVectorElem &other ) const { return m_nValue == other.m_nValue; }

	int m_nValue;
};

template < class V >
std::vector< int > Values( const V &vec )
{
	std::vector< int > values;
	for ( int i = 0; i < vec.Count(); ++i )
		values.push_back( vec[ i ].m_nValue );
	return values;
}

// Plain ints have no m_nValue; overload resolution prefers this non-template for CUtlVector< int
// >.
std::vector< int > Values( const CUtlVector< int > &vec )
{
	return std::vector< int >( vec.begin(), vec.end() );
}

class UtlVector : public testing::Test
{
protected:
	void SetUp() override
	{
		CTrackedVectorElem::s_nLive = 0;
		CTrackedVectorElem::s_vecDestroyed.clear();
	}
	// Runs after the test body has returned and its local vectors are gone, so a leaked element
	// leaves the count above zero and a double destruction below it.
	void TearDown() override { EXPECT_EQ( 0, CTrackedVectorElem::s_nLive ); }
};

TEST_F( UtlVector, InsertAndRemoveKeepOrder )
{
	CUtlVector< CTrackedVectorElem > vec;
	EXPECT_TRUE( vec.IsEmpty() );
	EXPECT_EQ( 0, vec.Append( CTrackedVectorElem( 2 ) ) );
	EXPECT_EQ( 1, vec.Append( CTrackedVectorElem( 4 ) ) );
	EXPECT_EQ( 0, vec.Prepend( CTrackedVectorElem( 1 ) ) );
	EXPECT_EQ( 2, vec.InsertAt( 2, CTrackedVectorElem( 3 ) ) );
	// An index equal to the count is allowed and appends.
	EXPECT_EQ( 4, vec.InsertAt( 4, CTrackedVectorElem( 5 ) ) );
	EXPECT_EQ( ( std::vector< int >{ 1, 2, 3, 4, 5 } ), Values( vec ) );

	EXPECT_EQ( 1, vec.InsertAt( 1 ) ); // default-constructed
	EXPECT_EQ( ( std::vector< int >{ 1, -1, 2, 3, 4, 5 } ), Values( vec ) );

	EXPECT_EQ( 2, vec.InsertMultipleAt( 2, 2 ) );
	EXPECT_EQ( ( std::vector< int >{ 1, -1, -1, -1, 2, 3, 4, 5 } ), Values( vec ) );

	// Each removal shifts the tail down, so the next -1 is at index 1 again.
	vec.Remove( 1 );
	vec.Remove( 1 );
	vec.Remove( 1 );
	EXPECT_EQ( ( std::vector< int >{ 1, 2, 3, 4, 5 } ), Values( vec ) );
	EXPECT_EQ( 5, CTrackedVectorElem::s_nLive );

	EXPECT_EQ( 3, vec.Find( CTrackedVectorElem( 4 ) ) );
	EXPECT_EQ( -1, vec.Find( CTrackedVectorElem( 9 ) ) );
	EXPECT_TRUE( vec.HasElement( CTrackedVectorElem( 1 ) ) );
	EXPECT_TRUE( vec.IsValidIndex( 4 ) );
	EXPECT_FALSE( vec.IsValidIndex( 5 ) );
	EXPECT_FALSE( vec.IsValidIndex( -1 ) );
}

TEST_F( UtlVector, FastRemove )
{
	CUtlVector< CTrackedVectorElem > vec;
	for ( int i = 1; i <= 4; ++i )
		vec.Append( CTrackedVectorElem( i ) );

	// The temporaries passed to Append were recorded too; drop them so that only FastRemove's
	// destructions remain.
	CTrackedVectorElem::s_vecDestroyed.clear();
	vec.FastRemove( 3 ); // the last element: only the count shrinks
	EXPECT_EQ( ( std::vector< int >{ 1, 2, 3 } ), Values( vec ) );
	EXPECT_EQ( ( std::vector< int >{ 4 } ), CTrackedVectorElem::s_vecDestroyed );

	vec.FastRemove( 0 ); // the last element moves into the hole
	EXPECT_EQ( ( std::vector< int >{ 3, 2 } ), Values( vec ) );

	// The 3 sits at index 0, so the trailing 2 takes its place.
	EXPECT_TRUE( vec.FindAndFastRemove( CTrackedVectorElem( 3 ) ) );
	EXPECT_FALSE( vec.FindAndFastRemove( CTrackedVectorElem( 3 ) ) );
	EXPECT_EQ( ( std::vector< int >{ 2 } ), Values( vec ) );
	EXPECT_EQ( 1, CTrackedVectorElem::s_nLive );
}

TEST_F( UtlVector, RemoveAllDestroysFromTheLast )
{
	CUtlVector< CTrackedVectorElem > vec;
	for ( int i = 1; i <= 3; ++i )
		vec.Append( CTrackedVectorElem( i ) );
	const int nCapacity = vec.NumAllocated();

	CTrackedVectorElem::s_vecDestroyed.clear();
	vec.RemoveAll();
	EXPECT_EQ( ( std::vector< int >{ 3, 2, 1 } ), CTrackedVectorElem::s_vecDestroyed );
	EXPECT_EQ( 0, vec.Count() );
	EXPECT_EQ( nCapacity, vec.NumAllocated() ); // the memory stays

	vec.Append( CTrackedVectorElem( 7 ) );
	vec.Purge();
	EXPECT_EQ( 0, vec.NumAllocated() );
}

TEST_F( UtlVector, AppendingOwnElementAsserts )
{
	CAssertCapture asserts;
	CUtlVector< int64_t > vec;
	for ( int i = 0; i < 4; ++i )
		vec.Append( i + 10 );
	ASSERT_EQ( 4, vec.NumAllocated() ); // full: the next append moves the block

	// The argument refers into the block that this append has to replace, so its value, 11, must
	// be taken before the old block goes.
	vec.Append( vec[ 1 ] );
	EXPECT_EQ( 1, asserts.CountOf( "( &src < m_Memory.Base() ) || ( &src >= ( m_Memory.Base() + m_Size ) )" ) ) << asserts.All();
	ASSERT_EQ( 5, vec.Count() );
	EXPECT_EQ( 11, vec[ 4 ] ); // copied aside before the block moved (ASan checks the read)

	vec.Prepend( vec[ 4 ] );
	// After the prepend the list is 11, 10, 11, 12, 13, 11; this insert puts another 11 at index
	// 3. The prepend and the insert assert once each, which brings the total to 3.
	vec.InsertAt( 3, vec[ 0 ] );
	EXPECT_EQ( 3, asserts.Count() ) << asserts.All();
	EXPECT_EQ( 11, vec[ 0 ] );
	EXPECT_EQ( 11, vec[ 3 ] );

	const int64_t copy = vec[ 2 ]; // the way callers do it: no assertion
	vec.Append( copy );
	EXPECT_EQ( 3, asserts.Count() ) << asserts.All();
}

TEST_F( UtlVector, GrowthFollowsTheRule )
{
	CUtlVector< int64_t > vec;
	vec.Append( 1 );
	EXPECT_EQ( 4, vec.NumAllocated() );
	// Five elements no longer fit in 4 slots, so the block grows to 6.
	for ( int i = 0; i < 4; ++i )
		vec.Append( i );
	EXPECT_EQ( 6, vec.NumAllocated() );

	// With a grow size of 10 the capacity moves in multiples of 10: 11 elements need 20 slots.
	CUtlVector< int64_t > vecGrow10( 10 );
	vecGrow10.AppendMultiple( 11 );
	EXPECT_EQ( 20, vecGrow10.NumAllocated() );
}

TEST_F( UtlVector, AppendMultipleSetCountCopyFrom )
{
	CAssertCapture asserts;
	const CTrackedVectorElem source[ 3 ] = { 7, 8, 9 };
	CUtlVector< CTrackedVectorElem > vec;
	EXPECT_EQ( 0, vec.AppendMultiple( 3, source ) );
	EXPECT_EQ( 3, vec.AppendMultiple( 2 ) );
	EXPECT_EQ( ( std::vector< int >{ 7, 8, 9, -1, -1 } ), Values( vec ) );

	// SetCount does not keep the old front elements: 7 and 8 give way to two default-constructed
	// ones.
	vec.SetCount( 2 );
	EXPECT_EQ( ( std::vector< int >{ -1, -1 } ), Values( vec ) );

	vec.CopyFrom( source, 3 );
	EXPECT_EQ( ( std::vector< int >{ 7, 8, 9 } ), Values( vec ) );
	EXPECT_EQ( 0, asserts.Count() ) << asserts.All();

	// From the vector itself: reported, and the elements are copied aside first.
	vec.AppendMultiple( 2, vec.Base() + 1 );
	EXPECT_EQ( 1, asserts.CountOf( "!pToCopy || ( pToCopy + num <= Base() ) || ( pToCopy >= ( Base() + Count() ) )" ) ) << asserts.All();
	EXPECT_EQ( ( std::vector< int >{ 7, 8, 9, 8, 9 } ), Values( vec ) );

	// Three elements from index 2 are 9, 8, 9. They lie in the contents that CopyFrom replaces, so
	// they have to be saved before those are cleared.
	vec.CopyFrom( vec.Base() + 2, 3 );
	EXPECT_EQ( 1, asserts.CountOf( "!pArray || ( Base() >= ( pArray + size ) ) || ( pArray >= ( Base() + Count() ) )" ) ) << asserts.All();
	EXPECT_EQ( ( std::vector< int >{ 9, 8, 9 } ), Values( vec ) );

	vec.SetCount( -1 );
	EXPECT_EQ( 1, asserts.CountOf( "count >= 0" ) ) << asserts.All();
	EXPECT_EQ( 0, vec.Count() );
}

TEST_F( UtlVector, BadIndicesAreRefused )
{
	CAssertCapture asserts;
	CUtlVector< CTrackedVectorElem > vec;
	vec.Append( CTrackedVectorElem( 1 ) );
	vec.Append( CTrackedVectorElem( 2 ) );

	EXPECT_EQ( -1, vec.InsertAt( 3 ) );
	// The condition casts to unsigned, so -1 becomes a huge value and one comparison rejects both
	// ends.
	EXPECT_EQ( -1, vec.InsertAt( -1, CTrackedVectorElem( 5 ) ) );
	EXPECT_EQ( 2, asserts.CountOf( "( unsigned )elem <= ( unsigned )m_Size" ) ) << asserts.All();

	EXPECT_EQ( -1, vec.InsertMultipleAt( 3, 1 ) );
	EXPECT_EQ( 1, asserts.CountOf( "( elem == Count() ) || IsValidIndex( elem )" ) ) << asserts.All();

	// The InsertMultipleAt condition ends in the same IsValidIndex( elem ) text and would be
	// counted below.
	asserts.Clear();
	vec.FastRemove( 2 );
	vec.Remove( -1 );
	EXPECT_EQ( 2, asserts.CountOf( "IsValidIndex( elem )\n" ) ) << asserts.All();
	EXPECT_EQ( ( std::vector< int >{ 1, 2 } ), Values( vec ) );
}

TEST_F( UtlVector, ExternalAndFixedMemoryStopAtCapacity )
{
	CAssertCapture asserts;
	int buffer[ 2 ];
	CUtlVector< int > vecExternal( buffer, 2 );
	EXPECT_EQ( 0, vecExternal.Append( 1 ) );
	EXPECT_EQ( 1, vecExternal.Append( 2 ) );
	EXPECT_EQ( -1, vecExternal.Append( 3 ) ); // the store refuses to grow; nothing is written past it
	EXPECT_EQ( 1, asserts.CountOf( " : 0\n" ) ) << asserts.All();
	EXPECT_EQ( ( std::vector< int >{ 1, 2 } ), Values( vecExternal ) );
	EXPECT_EQ( buffer, vecExternal.Base() );

	CUtlVector< int, CUtlMemoryFixed< int, 3 > > vecFixed;
	EXPECT_EQ( 0, vecFixed.AppendMultiple( 3 ) );
	EXPECT_EQ( -1, vecFixed.Append( 4 ) );
	EXPECT_EQ( -1, vecFixed.AppendMultiple( 1 ) );
	EXPECT_EQ( 3, vecFixed.Count() );
	// One from the external vector and two from the fixed one.
	EXPECT_EQ( 3, asserts.CountOf( " : 0\n" ) ) << asserts.All();
}

TEST_F( UtlVector, ValidateClaimsOnlyItsOwnBlock )
{
	CUtlVector< int > vec;
	for ( int i = 0; i < 5; ++i )
		vec.Append( i );
	int rgnExternal[ 4 ];
	CUtlVector< int > vecExternal( rgnExternal, 4, 2 );
	CUtlVector< int > vecEmpty;

	CClaimRecorder recorder;
	CValidator &validator = recorder.Validator();
	// Gives the recorded paths their "root" prefix; the matching Pop has to follow the three
	// Validate calls.
	validator.Push( "Test", this, "root" );
	vec.Validate( validator, "m_vec" );
	vecExternal.Validate( validator, "m_vecExternal" );
	vecEmpty.Validate( validator, "m_vecEmpty" );
	validator.Pop();

	EXPECT_EQ( recorder.PathOf( vec.Base() ), "root/m_vec/m_Memory" );
	EXPECT_EQ( recorder.Paths().size(), 1u ) << "external memory belongs to its owner; an empty vector has no block";
	EXPECT_EQ( validator.GetClaimCount(), 1 );
	EXPECT_EQ( validator.GetCurrentNode(), nullptr ) << "every push was popped";
}

} // namespace
