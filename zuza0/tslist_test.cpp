// Lock-free list and queue: single-thread contracts, the full-list guard and concurrent hand-over.
// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/tslist.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zuza0/dbg.h"
#include "zuza0/testsupport/spewcapture.h"
#include "zuza0/threadtools_sync.h"

namespace
{
// A node carrying one 64-bit value right after the link.
struct alignas( 16 ) ValueNode_t
{
	TSLNodeBase_t *Next;
	uint64_t m_ulValue;
};
// PopNode and PopItem take this offset from the node's start; it is 8 with 64-bit pointers. The
// 16-byte alignment of the struct matters because Push and Init clear the low four address bits,
// which would turn a misaligned node into another address.
constexpr size_t k_nValueOffset = offsetof( ValueNode_t, m_ulValue );

TSLNodeBase_t *AsNode( ValueNode_t &node ) { return reinterpret_cast< TSLNodeBase_t * >( &node ); }
ValueNode_t *AsValueNode( TSLNodeBase_t *pNode ) { return reinterpret_cast< ValueNode_t * >( pNode ); }

// The raw queue on nodes the test owns.
class CValueQueue : public CTSQueueBase
{
public:
	// Init makes the caller's node the dummy, so the queue owns no node here and the test's nodes
	// must outlive their use in it.
	explicit CValueQueue( ValueNode_t &dummy ) { Init( AsNode( dummy ) ); }
	int FreeDepth() { return FreeList().Depth(); }
};
} // namespace

TEST( CTSListBase, PushPopDepthAndSequence )
{
	CTSListBase list;
	EXPECT_EQ( list.Pop(), nullptr );
	EXPECT_EQ( list.Depth(), 0 );

	ValueNode_t nodes[ 3 ] = {};
	for ( ValueNode_t &node : nodes )
		EXPECT_TRUE( list.Push( AsNode( node ) ) );
	EXPECT_EQ( list.Depth(), 3 );
	// Each push adds 0x10001 to the head's word, so three pushes leave 0x30003: depth 3 in the low
	// half, sequence 3 in the high half.
	EXPECT_EQ( list.Sequence(), 3 );
	EXPECT_EQ( list.GetHead(), AsNode( nodes[ 2 ] ) );

	EXPECT_EQ( list.Pop(), AsNode( nodes[ 2 ] ) );
	EXPECT_EQ( list.Depth(), 2 );
	// A pop subtracts 1, from 0x30003 to 0x30002, so the depth falls and the sequence number
	// stays.
	EXPECT_EQ( list.Sequence(), 3 );
	EXPECT_EQ( list.Pop(), AsNode( nodes[ 1 ] ) );
	EXPECT_EQ( list.Pop(), AsNode( nodes[ 0 ] ) );
	EXPECT_EQ( list.Pop(), nullptr );
}

TEST( CTSListBase, ReplaceAllSwapsTheWholeChain )
{
	CTSListBase list;
	ValueNode_t nodes[ 4 ] = {};
	list.Push( AsNode( nodes[ 0 ] ) );
	list.Push( AsNode( nodes[ 1 ] ) );

	int32_t nOldDepth = -1;
	// A null chain with depth 0 empties the list in one swap; the returned node still links to the
	// rest of the old chain.
	EXPECT_EQ( list.ReplaceAll( nullptr, 0, &nOldDepth ), AsNode( nodes[ 1 ] ) );
	EXPECT_EQ( nOldDepth, 2 );
	EXPECT_EQ( list.Depth(), 0 );
	EXPECT_EQ( list.Sequence(), 2 ); // kept
	EXPECT_EQ( list.Pop(), nullptr );

	// A prepared chain of two goes in at once.
	nodes[ 3 ].Next = AsNode( nodes[ 2 ] );
	// The chain must end in null and the depth passed must be its real length: ReplaceAll stores
	// both without walking the links, and each Pop takes 1 from that depth.
	nodes[ 2 ].Next = nullptr;
	EXPECT_EQ( list.ReplaceAll( AsNode( nodes[ 3 ] ), 2, &nOldDepth ), nullptr );
	EXPECT_EQ( nOldDepth, 0 );
	EXPECT_EQ( list.Pop(), AsNode( nodes[ 3 ] ) );
	EXPECT_EQ( list.Pop(), AsNode( nodes[ 2 ] ) );
}

TEST( CTSListBase, PushOntoAFullListAssertsAndChangesNothing )
{
	constexpr int k_nMaxDepth = 65535;
	// One node more than the 16-bit depth field can count.
	std::vector< ValueNode_t > nodes( k_nMaxDepth + 1 );
	CTSListBase list;
	for ( int i = 0; i < k_nMaxDepth; ++i )
		ASSERT_TRUE( list.Push( AsNode( nodes[ i ] ) ) );
	EXPECT_EQ( list.Depth(), k_nMaxDepth );
	const int nSequence = list.Sequence();

	CSpewCapture capture;
	EXPECT_FALSE( list.Push( AsNode( nodes[ k_nMaxDepth ] ) ) );
	EXPECT_EQ( capture.Count( "CTSListBase: Push onto a full list" ), 1 );
	EXPECT_EQ( list.Depth(), k_nMaxDepth );
	EXPECT_EQ( list.Sequence(), nSequence );
	EXPECT_EQ( list.GetHead(), AsNode( nodes[ k_nMaxDepth - 1 ] ) );

	// Room again after a pop.
	EXPECT_EQ( list.Pop(), AsNode( nodes[ k_nMaxDepth - 1 ] ) );
	// The sequence number wraps here: the pop left the word at 0xFFFFFFFE, and adding 0x10001 and
	// keeping 32 bits gives 0x0000FFFF, which is depth 65535 and sequence 0.
	EXPECT_TRUE( list.Push( AsNode( nodes[ k_nMaxDepth ] ) ) );
}

TEST( CTSQueue, PopHandsBackTheOldDummy )
{
	ValueNode_t dummy = {}, node = {};
	CValueQueue queue( dummy );
	EXPECT_EQ( queue.PopNode( k_nValueOffset, sizeof( uint64_t ) ), nullptr );
	EXPECT_TRUE( queue.ValidateQueue( 0 ) );

	node.m_ulValue = 77;
	queue.PushNode( AsNode( node ) );
	EXPECT_TRUE( queue.ValidateQueue( 1 ) );
	EXPECT_EQ( queue.GetFirstNode(), AsNode( node ) );

	// The pop returns the old dummy, not the pushed node: TakeFirst copies 77 out of the successor
	// before the head moves, and PopNode then writes it into the dummy that left.
	TSLNodeBase_t *pPopped = queue.PopNode( k_nValueOffset, sizeof( uint64_t ) );
	ASSERT_EQ( pPopped, AsNode( dummy ) );
	EXPECT_EQ( AsValueNode( pPopped )->m_ulValue, 77u );
	// Empty again, with the pushed node as the new dummy.
	EXPECT_EQ( queue.GetHeadNode(), AsNode( node ) );
	EXPECT_TRUE( queue.ValidateQueue( 0 ) );
	EXPECT_EQ( queue.PopNode( k_nValueOffset, sizeof( uint64_t ) ), nullptr );
}

TEST( CTSQueue, PopItemKeepsTheNodeOnTheFreeList )
{
	ValueNode_t dummy = {}, node = {};
	CValueQueue queue( dummy );
	node.m_ulValue = 5;
	queue.PushNode( AsNode( node ) );

	// Odd sizes and destinations go through the holding area: only nSize bytes are written.
	unsigned char dest[ 12 ];
	memset( dest, 0xEE, sizeof( dest ) );
	// Size 3 is no multiple of 8, so PopItem loads one whole word into its holding area and copies
	// three bytes of it to the destination.
	EXPECT_TRUE( queue.PopItem( dest + 1, k_nValueOffset, 3 ) );
	// The value 5 is stored low byte first, so its first three bytes are 5, 0, 0; the 0xEE bytes
	// on both sides show that nothing else was written.
	const unsigned char expected[ 12 ] = { 0xEE, 5, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE };
	EXPECT_EQ( memcmp( dest, expected, sizeof( dest ) ), 0 );
	// The old dummy went to the free list; the pushed node is still in the queue as its new dummy.
	EXPECT_EQ( queue.FreeDepth(), 1 );
	EXPECT_FALSE( queue.PopItem( dest, k_nValueOffset, 8 ) );
	EXPECT_TRUE( queue.ValidateQueue( 0 ) );
}

TEST( CTSQueue, ValidateQueueReportsAWrongCount )
{
	ValueNode_t dummy = {}, node = {};
	CValueQueue queue( dummy );
	queue.PushNode( AsNode( node ) );

	CSpewCapture capture;
	// One element is queued, so expecting none fails three checks: the dummy's link is not the end
	// marker, head and tail differ, and the chain has two nodes instead of one.
	EXPECT_FALSE( queue.ValidateQueue( 0 ) );
	EXPECT_EQ( capture.Count( "CTSQueue bad peek pointer when empty" ), 1 );
	EXPECT_EQ( capture.Count( "CTSQueue m_HeadTailPair mismatch when empty" ), 1 );
	EXPECT_EQ( capture.Count( "CTSQueue bad node count" ), 1 );
	// The checks for an empty queue are skipped for a nonzero count, so only the node count is
	// reported: two nodes seen, three expected.
	EXPECT_FALSE( queue.ValidateQueue( 2 ) );
	EXPECT_EQ( capture.Count( "CTSQueue bad node count" ), 2 );
	const size_t nReports = capture.Total();
	EXPECT_TRUE( queue.ValidateQueue( 1 ) );
	EXPECT_EQ( capture.Total(), nReports );
}

TEST( CTSQueue, OrderIsKeptAcrossThreads )
{
	CTSQueue< uint64_t > queue;
	std::thread producer( [ & ] {
		for ( uint64_t ulValue : { 'A', 'B', 'C' } )
			queue.PushItem( ulValue );
	} );
	// Joined before the consumer starts, so all three elements are queued and the consumer may
	// take its first failed pop as the end.
	producer.join();

	std::vector< uint64_t > popped;
	std::thread consumer( [ & ] {
		uint64_t ulValue;
		while ( queue.PopItem( &ulValue ) )
			popped.push_back( ulValue );
	} );
	consumer.join();
	EXPECT_EQ( popped, ( std::vector< uint64_t >{ 'A', 'B', 'C' } ) );
}

TEST( CTSQueue, FourProducersFourConsumersHandOverEveryElementOnce )
{
	constexpr int k_nProducers = 4, k_nConsumers = 4, k_nPerProducer = 20000;
	constexpr int k_nTotal = k_nProducers * k_nPerProducer;
	// An element wider than a word, to catch torn copies.
	struct Item_t { uint32_t m_unProducer; uint32_t m_unIndex; uint64_t m_ulCheck; };
	CTSQueue< Item_t > queue;
	// One counter per element at producer * 20000 + index, so producer 3, index 5 uses slot 60005.
	// They are atomic because an element handed out twice could be counted by two consumers at
	// once.
	std::vector< std::atomic< int > > seen( k_nTotal );
	std::atomic< int > nPopped{ 0 }, nTorn{ 0 };
	// Each consumer writes only its own row, so plain ints do; -1 lets index 0 pass as the first
	// element.
	std::vector< std::vector< int > > lastIndex( k_nConsumers, std::vector< int >( k_nProducers, -1 ) );
	std::atomic< int > nOutOfOrder{ 0 };

	std::vector< std::thread > threads;
	for ( int p = 0; p < k_nProducers; ++p )
	{
		threads.emplace_back( [ &, p ] {
			for ( int i = 0; i < k_nPerProducer; ++i )
				queue.PushItem( Item_t{ uint32_t( p ), uint32_t( i ), uint64_t( p ) * 1000003u + uint64_t( i ) } );
		} );
	}
	for ( int c = 0; c < k_nConsumers; ++c )
	{
		threads.emplace_back( [ &, c ] {
			Item_t item;
			// The loop ends on the total, since a failed pop may only mean that the producers are
			// behind. A lost element would keep the consumers waiting here.
			while ( nPopped.load() < k_nTotal )
			{
				if ( !queue.PopItem( &item ) )
				{
					std::this_thread::yield();
					continue;
				}
				// Counted before the checks, so that a torn element also brings the loop nearer
				// its end.
				++nPopped;
				// Producer and index share the first word and the check fills the second, so words
				// from two different elements disagree. Producer 2, index 7 carries 2 * 1000003 +
				// 7 = 2000013. The range tests also protect the array accesses below.
				if ( item.m_unProducer >= k_nProducers || item.m_unIndex >= k_nPerProducer || item.m_ulCheck != uint64_t( item.m_unProducer ) * 1000003u + item.m_unIndex )
				{
					++nTorn;
					continue;
				}
				// One producer's elements reach any one consumer in the order pushed.
				int &nLast = lastIndex[ c ][ item.m_unProducer ];
				// Equal means a repeat, smaller means overtaken; gaps are normal, as other
				// consumers take the elements between.
				if ( int( item.m_unIndex ) <= nLast )
					++nOutOfOrder;
				nLast = int( item.m_unIndex );
				++seen[ item.m_unProducer * k_nPerProducer + item.m_unIndex ];
			}
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();

	EXPECT_EQ( nTorn.load(), 0 );
	EXPECT_EQ( nOutOfOrder.load(), 0 );
	int nWrong = 0;
	for ( std::atomic< int > &nSeen : seen )
		nWrong += nSeen.load() != 1;
	EXPECT_EQ( nWrong, 0 );
	// Done after the joins because ValidateQueue reads head, tail and links separately and would
	// misjudge a queue in motion.
	EXPECT_TRUE( queue.ValidateQueue( 0 ) );
}

TEST( CTSList, TypedValuesConcurrently )
{
	constexpr int k_nThreads = 4, k_nRounds = 20000;
	CTSList< uint64_t > list;
	std::atomic< uint64_t > ulSumPopped{ 0 };
	std::atomic< int > nPopped{ 0 };
	std::vector< std::thread > threads;
	for ( int t = 0; t < k_nThreads; ++t )
	{
		threads.emplace_back( [ &, t ] {
			for ( int i = 0; i < k_nRounds; ++i )
			{
				// The values are 1 to 80000, each pushed once: thread 3 in its last round pushes 3
				// * 20000 + 19999 + 1.
				ASSERT_TRUE( list.PushItem( uint64_t( t ) * k_nRounds + uint64_t( i ) + 1 ) );
				uint64_t ulValue;
				if ( list.PopItem( &ulValue ) )
				{
					ulSumPopped += ulValue;
					++nPopped;
				}
			}
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();
	uint64_t ulValue;
	while ( list.PopItem( &ulValue ) )
	{
		ulSumPopped += ulValue;
		++nPopped;
	}
	constexpr uint64_t k_ulCount = uint64_t( k_nThreads ) * k_nRounds;
	EXPECT_EQ( nPopped.load(), int( k_ulCount ) );
	// The sum is 80000 * 80001 / 2 = 3200040000; together with the count it exposes a lost value
	// replaced by a repeat of another.
	EXPECT_EQ( ulSumPopped.load(), k_ulCount * ( k_ulCount + 1 ) / 2 );
	EXPECT_EQ( list.Depth(), 0 );
}

TEST( TSListAllocNode, NodesAreAlignedAndFreeable )
{
	for ( size_t nSize : { 16, 24, 40, 100 } )
	{
		void *pNode = TSListAllocNode( nSize );
		EXPECT_EQ( reinterpret_cast< uintptr_t >( pNode ) % 16, 0u );
		memset( pNode, 0xAB, nSize ); // the whole node is usable (ASan checks the bounds)
		// The raw address is read back from the 8 bytes before the node, which the fill above must
		// leave alone.
		TSListFreeNode( pNode );
	}
}
