#include "raro1/utlpriorityqueue.h"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

struct Timer_t
{
	int m_nDeadline;
	int m_nId;
};

// Later deadline is "less": the earliest deadline rises to the head, as the schedulers use it.
bool LaterDeadline( const Timer_t &a, const Timer_t &b )
{
	return a.m_nDeadline > b.m_nDeadline;
}

// Keeps the owner's table of where each timer sits, as a scheduler does.
struct CTrackIndex
{
	std::map< int, int > *m_pPositions = nullptr;
	void SetIndex( Timer_t &t, int idx ) { ( *m_pPositions )[ t.m_nId ] = idx; }
};

typedef CUtlPriorityQueue< Timer_t, CTrackIndex > TimerQueue_t;

// Heap order holds and every element's recorded position is where it is.
void CheckHeap( const TimerQueue_t &q, const std::map< int, int > &positions )
{
	ASSERT_EQ( ( size_t )q.Count(), positions.size() );
	for ( int i = 0; i < q.Count(); ++i )
	{
		ASSERT_EQ( i, positions.at( q.Element( i ).m_nId ) ) << "id " << q.Element( i ).m_nId;
		if ( i > 0 )
		{
			ASSERT_FALSE( LaterDeadline( q.Element( ( i + 1 ) / 2 - 1 ), q.Element( i ) ) ) << "at " << i;
		}
	}
}

} // namespace

TEST( UtlPriorityQueue, EarliestDeadlineAtTheHead )
{
	std::map< int, int > positions;
	TimerQueue_t q( LaterDeadline, CTrackIndex{ &positions } );
	const int deadlines[] = { 50, 20, 80, 20, 10, 90, 30 };
	int nId = 0;
	for ( int d : deadlines )
	{
		q.Insert( { d, nId++ } );
		CheckHeap( q, positions );
	}
	EXPECT_EQ( 10, q.ElementAtHead().m_nDeadline );

	std::vector< int > order;
	while ( q.Count() )
	{
		order.push_back( q.ElementAtHead().m_nDeadline );
		positions.erase( q.ElementAtHead().m_nId );
		q.RemoveAtHead();
		CheckHeap( q, positions );
	}
	EXPECT_EQ( ( std::vector< int >{ 10, 20, 20, 30, 50, 80, 90 } ), order );
}

TEST( UtlPriorityQueue, OutOfRangeIndexAssertsFalse )
{
	CAssertCapture asserts;
	CUtlPriorityQueue< Timer_t > q( LaterDeadline );
	q.Insert( { 5, 0 } );
	q.Insert( { 3, 1 } );
	q.RemoveAt( q.Count() );
	q.RevalidateElement( q.Count() );
	q.RemoveAt( -1 );
	EXPECT_EQ( 3, asserts.CountOf( ": false\n" ) ) << asserts.All();
	EXPECT_EQ( 2, q.Count() );
	EXPECT_EQ( 3, q.ElementAtHead().m_nDeadline );
}

// Equal children: the left one is taken, so the heap is as the order of insertion left it.
TEST( UtlPriorityQueue, SiftDownTakesTheLeftOfEqualChildren )
{
	CUtlPriorityQueue< Timer_t > q( LaterDeadline );
	q.Insert( { 1, 0 } );
	q.Insert( { 5, 1 } );
	q.Insert( { 5, 2 } );
	q.Insert( { 9, 3 } );
	q.RemoveAtHead(); // the last (9) moves to the head and sinks into the left child's place
	ASSERT_EQ( 3, q.Count() );
	EXPECT_EQ( 1, q.Element( 0 ).m_nId );
	EXPECT_EQ( 3, q.Element( 1 ).m_nId );
	EXPECT_EQ( 2, q.Element( 2 ).m_nId );
}

// Random inserts, head removals, removals by recorded position and re-keying in place, against a
// sorted reference; the heap order and the positions are checked after every step.
TEST( UtlPriorityQueue, RandomisedRemoveAndRekeyByIndex )
{
	std::mt19937 rng( 77 );
	std::map< int, int > positions;
	std::map< int, int > deadlineOf; // id -> deadline
	TimerQueue_t q( LaterDeadline, CTrackIndex{ &positions } );
	int nNextId = 0;
	for ( int step = 0; step < 5000; ++step )
	{
		const int op = ( int )( rng() % 8 );
		if ( op < 3 || deadlineOf.empty() )
		{
			const Timer_t t{ ( int )( rng() % 500 ), nNextId++ };
			deadlineOf[ t.m_nId ] = t.m_nDeadline;
			q.Insert( t );
		}
		else
		{
			auto it = deadlineOf.begin();
			std::advance( it, rng() % deadlineOf.size() );
			const int nId = it->first;
			const int idx = positions.at( nId );
			if ( op == 3 )
			{
				const int nEarliest = std::min_element( deadlineOf.begin(), deadlineOf.end(),
														[]( const auto &a, const auto &b ) { return a.second < b.second; } )->second;
				ASSERT_EQ( nEarliest, q.ElementAtHead().m_nDeadline );
				deadlineOf.erase( q.ElementAtHead().m_nId );
				positions.erase( q.ElementAtHead().m_nId );
				q.RemoveAtHead();
			}
			else if ( op < 6 )
			{
				q.RemoveAt( idx );
				positions.erase( nId );
				deadlineOf.erase( nId );
			}
			else
			{
				const int nDeadline = ( int )( rng() % 500 );
				q.Element( idx ).m_nDeadline = nDeadline;
				deadlineOf[ nId ] = nDeadline;
				q.RevalidateElement( idx );
			}
		}
		ASSERT_NO_FATAL_FAILURE( CheckHeap( q, positions ) ) << "step " << step;
	}
}
