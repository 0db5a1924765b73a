#include "common/kestrelid/kestrelid.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Renders on different threads never share a buffer: each thread's text stays intact through its own
// next three renders while the other threads render as fast as they can.
TEST( KestrelIDThreads, RenderBuffersArePerThread )
{
	constexpr int k_cThreads = 6;
	constexpr int k_cRounds = 20000;
	std::atomic< int > cMismatches{ 0 };
	std::vector< std::thread > threads;
	for ( int t = 0; t < k_cThreads; ++t )
	{
		threads.emplace_back( [ t, &cMismatches ] {
			for ( int i = 0; i < k_cRounds; ++i )
			{
				const CKestrelID id( uint32_t( i ), 1, EUniverse( 1 + t % 4 ), k_EAccountTypeIndividual );
				const char *pch = id.Render();
				const char *pchGame = CGameID( uint64_t( t ) * 1000000 + uint64_t( i ) ).Render();
				for ( int k = 0; k < 3; ++k )
				{
					CKestrelID( uint32_t( k ), 1, EUniverse( 1 ), k_EAccountTypeGameServer ).Render();
					CGameID( uint64_t( k ) ).Render();
				}
				char rgchExpected[ 64 ];
				snprintf( rgchExpected, sizeof( rgchExpected ), "[U:%d:%d]", 1 + t % 4, i );
				char rgchGame[ 32 ];
				snprintf( rgchGame, sizeof( rgchGame ), "%llu", ( unsigned long long )t * 1000000 + unsigned( i ) );
				if ( strcmp( pch, rgchExpected ) != 0 || strcmp( pchGame, rgchGame ) != 0 )
					++cMismatches;
			}
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();
	EXPECT_EQ( cMismatches.load(), 0 );
}
