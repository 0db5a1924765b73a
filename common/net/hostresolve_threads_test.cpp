#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/hostresolve.h"
#include "common/net/testsupport/fakeresolver.h"

// Threads resolving more names than the cache holds, at once: slots are read and overwritten under
// the cache's mutex, so every answer is the one of its name and every port the one of its text.
TEST( HostResolveThreads, ConcurrentLookupsShareTheCache )
{
	ResetHostNameCacheForTesting();
	CFakeResolver resolver;
	constexpr int k_cNames = 12;
	for ( int i = 0; i < k_cNames; ++i )
		resolver.Answer( "host" + std::to_string( i ), { "198.51.100." + std::to_string( i + 1 ) } );

	constexpr int k_cThreads = 6;
	constexpr int k_cRounds = 200;
	std::atomic< int > cWrong{ 0 };
	std::vector< std::thread > threads;
	for ( int t = 0; t < k_cThreads; ++t )
	{
		threads.emplace_back( [ t, &cWrong ] {
			for ( int round = 0; round < k_cRounds; ++round )
			{
				const int iName = ( t + round ) % k_cNames;
				CIPAndPort addr;
				const std::string strHost = "host" + std::to_string( iName ) + ":" + std::to_string( 1000 + round );
				if ( !addr.BSetFromHostString( strHost.c_str(), 2, &addr.m_usPort ) || addr.m_unIPv4 != 0xC6336400u + uint32_t( iName + 1 ) ||
					addr.m_usPort != 1000 + round )
					++cWrong;
			}
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();
	EXPECT_EQ( cWrong.load(), 0 );
	EXPECT_GE( resolver.CallCount(), k_cNames );
	EXPECT_LE( resolver.CallCount(), k_cThreads * k_cRounds );
	ResetHostNameCacheForTesting();
}
