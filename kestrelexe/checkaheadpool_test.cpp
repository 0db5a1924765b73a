// The pool that checks ahead of its caller: answers in the caller's order whoever computed them, each
// item computed once, and a pool dropped early cancels and waits for what its threads have started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kestrelexe/checkaheadpool.h"

namespace
{
TEST( CheckAheadPool, AnswersInOrderEachItemComputedOnce )
{
	for ( const int cItems : { 0, 1, 3, 1000 } )
	{
		SCOPED_TRACE( cItems );
		std::vector< std::atomic< int > > vecRuns( static_cast< size_t >( cItems ) );
		std::atomic< int > cOtherThreads{ 0 };
		const std::thread::id idCaller = std::this_thread::get_id();
		{
			CCheckAheadPool pool( cItems, [ & ]( int i, uint8_t *pScratch, size_t cubScratch, const std::atomic< bool > & ) {
				EXPECT_NE( pScratch, nullptr );
				EXPECT_EQ( cubScratch, CCheckAheadPool::k_cubScratch );
				pScratch[ cubScratch - 1 ] = uint8_t( i ); // the scratch buffer is the item's to use
				++vecRuns[ static_cast< size_t >( i ) ];
				if ( std::this_thread::get_id() != idCaller )
					++cOtherThreads;
				return CUtlString::FromFormat( "item %d", i );
			} );
			EXPECT_EQ( pool.GetThreadCount(), CCheckAheadPool::HelperThreadsFor( cItems ) );
			EXPECT_LE( pool.GetThreadCount(), CCheckAheadPool::k_cThreadsMax - 1 );
			for ( int i = 0; i < cItems; ++i )
				ASSERT_STREQ( pool.Take( i ).Get(), CUtlString::FromFormat( "item %d", i ).Get() );
		}
		for ( const std::atomic< int > &cRuns : vecRuns )
			EXPECT_EQ( cRuns.load(), 1 );
		if ( CCheckAheadPool::HelperThreadsFor( cItems ) == 0 )
		{
			EXPECT_EQ( cOtherThreads.load(), 0 ) << "without helpers every item runs in Take";
		}
	}
}

// A caller that stops after its first answer: the helpers see the cancel flag and the pool's end
// waits for every item one of them had started. The first answer waits until a helper has begun
// another item, and the others run until they see the cancel, so one is always in flight when the
// pool ends however slowly the helpers start (bounded, so a missed cancel fails instead of hanging).
TEST( CheckAheadPool, DroppedPoolCancelsAndWaits )
{
	const bool bHelpers = CCheckAheadPool::HelperThreadsFor( 10000 ) > 0;
	std::atomic< int > cStarted{ 0 }, cFinished{ 0 }, cSawCancel{ 0 };
	{
		CCheckAheadPool pool( 10000, [ & ]( int iItem, uint8_t *, size_t, const std::atomic< bool > &bCancelled ) {
			++cStarted;
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
			const auto BWaitOn = [ & ]() { return iItem == 0 ? bHelpers && cStarted.load() < 2 : !bCancelled.load(); };
			while ( BWaitOn() && std::chrono::steady_clock::now() < deadline )
				std::this_thread::sleep_for( std::chrono::microseconds( 50 ) );
			cSawCancel += bCancelled.load() ? 1 : 0;
			++cFinished;
			return CUtlString();
		} );
		EXPECT_TRUE( pool.Take( 0 ).IsEmpty() );
	}
	EXPECT_EQ( cStarted.load(), cFinished.load() );
	EXPECT_LT( cStarted.load(), 10000 );
	if ( bHelpers )
	{
		EXPECT_GT( cSawCancel.load(), 0 );
	}
}
} // namespace
