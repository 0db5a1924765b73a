/*
 * Updates one shared counter from eight threads at once and checks that no update is lost.
 */
#include "strata/debugstatssystem.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST( DebugStatsThreads, ConcurrentAddsReachTheExactTotal )
{
	constexpr int k_nThreads = 8;
	constexpr int k_nRounds = 100000;
	// Registered up front, as units do during static initialisation; only the counting is concurrent.
	CDebugStatCounter counter( "test/DebugStatsThreads/Bytes" );
	counter.Set( 0 );
	std::atomic< int > nReady{ 0 };
	std::vector< std::thread > vecThreads;
	for ( int t = 0; t < k_nThreads; ++t )
	{
		vecThreads.emplace_back( [ & ] {
			++nReady;
			// Holds each thread until all have started, so that the loops overlap.
			while ( nReady.load() < k_nThreads )
			{
			}
			for ( int i = 0; i < k_nRounds; ++i )
			{
				counter.Add( 5 );
				counter.Increment();
				counter.Subtract( 2 );
				counter.Decrement();
			}
		} );
	}
	for ( std::thread &thread : vecThreads )
		thread.join();
	// A round adds 5 + 1 - 2 - 1 = 3, so the total is 8 * 100000 * 3 = 2400000.
	EXPECT_EQ( int64_t( k_nThreads ) * k_nRounds * 3, counter.Set( 0 ) );
}
