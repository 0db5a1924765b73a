// The cache of warm receive blocks: what comes back is handed out again, the cache's bound, the frees
// once it goes unused, and blocks passed between threads at once without one going to two takers.
#include "common/net/recvblockcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "stat.h"

TEST( RecvBlockCache, GivenBackBlocksAreTakenAgainUpToTheBound )
{
	FreeAllRecvBlocks();
	uint8_t *pubFirst = TakeRecvBlock();
	ASSERT_NE( pubFirst, nullptr );
	EXPECT_EQ( GetCachedRecvBlockCount(), 0 );
	// The whole size is the taker's to write.
	memset( pubFirst, 0x5A, k_cubRecvBlock );
	GiveBackRecvBlock( pubFirst );
	EXPECT_EQ( GetCachedRecvBlockCount(), 1 );
	EXPECT_EQ( TakeRecvBlock(), pubFirst ) << "the warm block, not a fresh one";
	EXPECT_EQ( GetCachedRecvBlockCount(), 0 );

	// One more than the cache holds: the last one given back is freed (ASan reports a leak otherwise).
	std::vector< uint8_t * > vecBlocks{ pubFirst };
	while ( vecBlocks.size() < size_t( k_cMaxCachedRecvBlocks + 1 ) )
		vecBlocks.push_back( TakeRecvBlock() );
	EXPECT_EQ( std::set< uint8_t * >( vecBlocks.begin(), vecBlocks.end() ).size(), vecBlocks.size() );
	for ( uint8_t *pub : vecBlocks )
		GiveBackRecvBlock( pub );
	EXPECT_EQ( GetCachedRecvBlockCount(), k_cMaxCachedRecvBlocks );
	GiveBackRecvBlock( nullptr );
	EXPECT_EQ( GetCachedRecvBlockCount(), k_cMaxCachedRecvBlocks );
	FreeAllRecvBlocks();
	EXPECT_EQ( GetCachedRecvBlockCount(), 0 );
}

TEST( RecvBlockCache, BlocksAreFreedOnceNoneWasTakenForAQuarterSecond )
{
	FreeAllRecvBlocks();
	// A look with nothing taken since the last one starts the test from a known point.
	CSTime::AdvanceServerTimeCur( 250000 );
	FreeIdleRecvBlocks();

	GiveBackRecvBlock( TakeRecvBlock() );
	struct Step
	{
		int32_t nAdvance; // frame time before the look
		bool bTake;       // a read takes (and gives back) a block before the look
		int cExpected;
	};
	const Step steps[] = {
		{ 250000, false, 1 }, // taken since the last look: still in use
		{ 249999, false, 1 }, // too soon for another look
		{ 1, false, 0 },      // nothing taken for a quarter second
		{ 250000, true, 1 },  // in use again
		{ 250000, false, 0 },
	};
	for ( const Step &step : steps )
	{
		SCOPED_TRACE( step.nAdvance );
		CSTime::AdvanceServerTimeCur( step.nAdvance );
		if ( step.bTake )
			GiveBackRecvBlock( TakeRecvBlock() );
		FreeIdleRecvBlocks();
		EXPECT_EQ( GetCachedRecvBlockCount(), step.cExpected );
	}
}

// Readers on the transport's workers take blocks while the owner's thread gives them back: a block is
// never handed to two takers at once (each stamps the whole block and finds only its own stamp).
TEST( RecvBlockCache, NoBlockGoesToTwoThreadsAtOnce )
{
	FreeAllRecvBlocks();
	constexpr int k_cThreads = 3;
	constexpr int k_cRounds = 2000;
	std::atomic< int > cCollisions{ 0 };
	std::vector< std::thread > vecThreads;
	for ( int iThread = 0; iThread < k_cThreads; ++iThread )
	{
		vecThreads.emplace_back( [ &cCollisions, iThread ] {
			const uint8_t ubStamp = uint8_t( 0x10 + iThread );
			std::vector< uint8_t * > vecHeld;
			for ( int iRound = 0; iRound < k_cRounds; ++iRound )
			{
				uint8_t *pub = TakeRecvBlock();
				memset( pub, ubStamp, 256 );
				memset( pub + k_cubRecvBlock - 256, ubStamp, 256 );
				vecHeld.push_back( pub );
				// Hold a few at a time, as deliveries in flight do.
				if ( vecHeld.size() < 4 )
					continue;
				for ( uint8_t *pubHeld : vecHeld )
				{
					if ( pubHeld[ 0 ] != ubStamp || pubHeld[ 255 ] != ubStamp || pubHeld[ k_cubRecvBlock - 1 ] != ubStamp )
						cCollisions.fetch_add( 1 );
					GiveBackRecvBlock( pubHeld );
				}
				vecHeld.clear();
			}
			for ( uint8_t *pubHeld : vecHeld )
				GiveBackRecvBlock( pubHeld );
		} );
	}
	for ( std::thread &thread : vecThreads )
		thread.join();
	EXPECT_EQ( cCollisions.load(), 0 );
	EXPECT_LE( GetCachedRecvBlockCount(), k_cMaxCachedRecvBlocks );
	FreeAllRecvBlocks();
}
