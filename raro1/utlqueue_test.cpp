#include "raro1/utlqueue.h"

#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

// The queue's elements from head to tail.
template < class T >
std::vector< T > Contents( const CUtlQueue< T > &q )
{
	std::vector< T > out;
	if ( q.IsEmpty() )
		return out;
	for ( int i = q.HeadIndex();; i = CUtlQueueBase::NextIndex( i ) )
	{
		out.push_back( q.Element( i ) );
		if ( i == q.TailIndex() )
			break;
	}
	return out;
}

// Counts live instances so a test sees each element constructed and destroyed exactly once.
struct CTrackedQueueElem
{
	static inline int s_nLive = 0;
	CTrackedQueueElem( int n = 0 ) : m_n( n ) { ++s_nLive; }
	CTrackedQueueElem( const CTrackedQueueElem &other ) : m_n( other.m_n ) { ++s_nLive; }
	CTrackedQueueElem &operator=( const CTrackedQueueElem & ) = default;
	~CTrackedQueueElem() { --s_nLive; }
	bool operator==( const CTrackedQueueElem &other ) const { return m_n == other.m_n; }
	int m_n;
};

} // namespace

TEST( UtlQueue, FirstPushAllocatesEightSlotsAndNinthDoubles )
{
	CUtlQueue< int > q;
	EXPECT_EQ( 0, q.NumAllocated() );
	EXPECT_EQ( -1, q.HeadIndex() );
	EXPECT_EQ( -1, q.TailIndex() );

	EXPECT_EQ( 0, q.Insert( 100 ) );
	EXPECT_EQ( 8, q.NumAllocated() );
	EXPECT_EQ( 0, q.HeadIndex() );
	EXPECT_EQ( 0, q.TailIndex() );

	for ( int i = 1; i < 8; ++i )
		q.Insert( 100 + i );
	EXPECT_EQ( 8, q.NumAllocated() );

	EXPECT_EQ( 8, q.Insert( 108 ) );
	EXPECT_EQ( 16, q.NumAllocated() );
	EXPECT_EQ( 0, q.HeadIndex() );
	EXPECT_EQ( 8, q.TailIndex() );
	EXPECT_EQ( ( std::vector< int >{ 100, 101, 102, 103, 104, 105, 106, 107, 108 } ), Contents( q ) );
}

// A full queue whose run wraps the end of its 8-slot block grows to 16 with every absolute index
// keeping its element: contiguously when the run fits after the head's new slot, split at the new
// block's end otherwise (also across the 31-bit wrap of the indices).
TEST( UtlQueue, WrappedQueueGrowsInOrder )
{
	struct Case
	{
		int nHeadPushes; // elements pushed at the head of an empty queue first
		int iExpectedHead;
		int iExpectedHeadSlotAfterGrowth;
	};
	const Case cases[] = {
		{ 0, 6, 6 },          // head slot 6 of 8 -> slot 6 of 16, contiguous
		{ 0, 14, 14 },        // head slot 6 of 8 -> slot 14 of 16, split at the end
		{ 3, 0x7ffffffe, 14 }, // the same through indices that wrap at 2^31
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.iExpectedHead );
		CUtlQueue< int > q;
		std::deque< int > ref;
		int n = 0;
		for ( int i = 0; i < c.nHeadPushes; ++i )
		{
			new ( q.PushHead() ) int( n );
			ref.push_front( n++ );
		}
		// Push and pop until the head sits where the case wants it, then fill the 8 slots.
		while ( q.HeadIndex() != c.iExpectedHead || q.Count() < 8 )
		{
			if ( q.Count() == 8 )
			{
				int out;
				q.RemoveAtHead( out );
				ref.pop_front();
			}
			q.Insert( n );
			ref.push_back( n++ );
		}
		ASSERT_EQ( 8, q.NumAllocated() );
		ASSERT_EQ( 6, q.HeadIndex() & 7 );
		ASSERT_LT( q.TailIndex() & 7, q.HeadIndex() & 7 ) << "the run must wrap the block";

		const int iTail = q.TailIndex();
		q.Insert( n );
		ref.push_back( n++ );
		EXPECT_EQ( 16, q.NumAllocated() );
		EXPECT_EQ( c.iExpectedHead, q.HeadIndex() );
		EXPECT_EQ( CUtlQueueBase::NextIndex( iTail ), q.TailIndex() );
		EXPECT_EQ( c.iExpectedHeadSlotAfterGrowth,
				   ( int )( ( const char * )q.SlotAddress( q.HeadIndex() ) - ( const char * )q.MemoryBlock() ) / ( int )sizeof( int ) );
		EXPECT_EQ( std::vector< int >( ref.begin(), ref.end() ), Contents( q ) );
	}
}

TEST( UtlQueue, RemovalAtTheEndsAndInTheMiddle )
{
	CAssertCapture asserts;
	CUtlQueue< int > q;
	q.Insert( 1 );
	q.RemoveAt( q.HeadIndex() );
	EXPECT_TRUE( q.IsEmpty() );
	EXPECT_EQ( -1, q.HeadIndex() );
	EXPECT_EQ( -1, q.TailIndex() );

	for ( int i = 0; i < 6; ++i )
		q.Insert( i );
	q.RemoveAt( q.TailIndex() );
	q.RemoveAt( q.HeadIndex() );
	EXPECT_EQ( ( std::vector< int >{ 1, 2, 3, 4 } ), Contents( q ) );
	EXPECT_EQ( 0, asserts.Count() ) << asserts.All();

	// Without the flag a middle element stays where it is.
	q.RemoveAt( 2 );
	EXPECT_EQ( 1, asserts.CountOf( "m_bAllowUnstableRemoval" ) ) << asserts.All();
	EXPECT_EQ( ( std::vector< int >{ 1, 2, 3, 4 } ), Contents( q ) );
	EXPECT_EQ( 1, q.HeadIndex() );

	// With it, the shorter side closes the gap: near the head the head advances...
	q.SetAllowUnstableRemoval( true );
	q.RemoveAt( 2 );
	EXPECT_EQ( ( std::vector< int >{ 1, 3, 4 } ), Contents( q ) );
	EXPECT_EQ( 2, q.HeadIndex() );
	EXPECT_EQ( 4, q.TailIndex() );
	// ...and from the middle on the tail retreats.
	q.RemoveAt( 3 );
	EXPECT_EQ( ( std::vector< int >{ 1, 4 } ), Contents( q ) );
	EXPECT_EQ( 2, q.HeadIndex() );
	EXPECT_EQ( 3, q.TailIndex() );

	asserts.Clear();
	q.RemoveAt( 7 );
	q.RemoveAt( -1 );
	EXPECT_EQ( 2, asserts.CountOf( "IsValidIndex( idx )" ) ) << asserts.All();
	EXPECT_EQ( ( std::vector< int >{ 1, 4 } ), Contents( q ) );
}

// Copying in an element of the queue itself while the push grows the block: the old block is only
// freed after the copy (ASan reports a read of freed memory otherwise).
TEST( UtlQueue, InsertOfOwnElementAcrossGrowth )
{
	CUtlQueue< CTrackedQueueElem > q;
	for ( int i = 0; i < 8; ++i )
		q.Insert( CTrackedQueueElem( i ) );
	q.Insert( q.Head() );
	q.Insert( q.Element( 3 ) );
	EXPECT_EQ( 16, q.NumAllocated() );
	EXPECT_EQ( 3, q.Tail().m_n );
	EXPECT_EQ( 0, q.Element( 8 ).m_n );

	void *pOld = &pOld;
	new ( q.PushTail( &pOld ) ) CTrackedQueueElem( 42 );
	EXPECT_EQ( nullptr, pOld ) << "no growth hands back no block";
	EXPECT_EQ( 11, q.Count() );
	EXPECT_EQ( 11, CTrackedQueueElem::s_nLive );
	q.Purge();
	EXPECT_EQ( 0, q.NumAllocated() );
}

// Random pushes at both ends and removals at both ends and in the middle against std::deque, with a
// type that counts its instances.
TEST( UtlQueue, RandomisedAgainstDeque )
{
	std::mt19937 rng( 4242 );
	{
		CUtlQueue< CTrackedQueueElem > q;
		q.SetAllowUnstableRemoval( true );
		std::deque< int > ref;
		for ( int step = 0; step < 20000; ++step )
		{
			const int op = ( int )( rng() % 10 );
			// Lean towards growth for the first half, towards shrinking after it.
			const bool bGrow = step < 10000 ? op < 6 : op < 4;
			if ( bGrow || ref.empty() )
			{
				const int n = ( int )( rng() % 1000000 );
				if ( rng() & 1 )
				{
					q.Insert( CTrackedQueueElem( n ) );
					ref.push_back( n );
				}
				else
				{
					void *pOld = nullptr;
					new ( q.PushHead( &pOld ) ) CTrackedQueueElem( n );
					UtlQueue_FreeMemory( pOld );
					ref.push_front( n );
				}
			}
			else
			{
				switch ( rng() % 4 )
				{
				case 0:
				{
					CTrackedQueueElem out;
					ASSERT_TRUE( q.RemoveAtHead( out ) );
					EXPECT_EQ( ref.front(), out.m_n );
					ref.pop_front();
					break;
				}
				case 1:
					EXPECT_EQ( ref.back(), q.Tail().m_n );
					q.RemoveAt( q.TailIndex() );
					ref.pop_back();
					break;
				default:
				{
					const int k = ( int )( rng() % ref.size() );
					const int idx = ( int )( ( ( unsigned )q.HeadIndex() + ( unsigned )k ) & CUtlQueueBase::k_nIndexMask );
					ASSERT_EQ( ref[ k ], q.Element( idx ).m_n );
					q.RemoveAt( idx );
					ref.erase( ref.begin() + k );
					break;
				}
				}
			}
			ASSERT_EQ( ( int )ref.size(), q.Count() );
			ASSERT_EQ( ( int )ref.size(), CTrackedQueueElem::s_nLive );
			if ( step % 97 == 0 )
			{
				std::vector< int > got;
				for ( const CTrackedQueueElem &t : Contents( q ) )
					got.push_back( t.m_n );
				ASSERT_EQ( std::vector< int >( ref.begin(), ref.end() ), got ) << "step " << step;
			}
		}
		EXPECT_GE( q.NumAllocated(), 1024 );
	}
	EXPECT_EQ( 0, CTrackedQueueElem::s_nLive );
}

TEST( UtlQueueDeprecated, FirstInFirstOut )
{
	CAssertCapture asserts;
	CUtlQueueDeprecated< int > q;
	for ( int i = 0; i < 5; ++i )
		q.Insert( i );
	EXPECT_EQ( 5, q.Count() );
	EXPECT_EQ( 0, q.Head() );
	for ( int i = 0; i < 5; ++i )
	{
		int out = -1;
		EXPECT_TRUE( q.RemoveAtHead( out ) );
		EXPECT_EQ( i, out );
	}
	int out = 7;
	EXPECT_FALSE( q.RemoveAtHead( out ) );
	EXPECT_EQ( 7, out );
	EXPECT_EQ( 1, asserts.Count() ) << asserts.All();
}
