/*
 * Races eight threads for the first detection, twenty times over, and expects each of them to get
 * the tower type written to the scratch device tree.
 */
#include "common/linuxhelpers/gamingdevicetype.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/linuxhelpers/testsupport/platformroot.h"

TEST( GamingDeviceTypeThreads, ConcurrentFirstCallsAgree )
{
	CPlatformRoot root;
	ASSERT_TRUE( root.IsValid() );
	root.Write( "/proc/device-tree/compatible", "zorvik" );
	root.Write( "/proc/device-tree/model", "curlew" );
	for ( int nRound = 0; nRound < 20; ++nRound )
	{
		// Empties the cache, or the rounds after the first would test no race.
		ResetGamingDeviceTypeForTesting();
		constexpr int k_cThreads = 8;
		std::atomic< bool > bGo{ false };
		std::vector< EGamingDeviceType > vecAnswers( k_cThreads, k_EGamingDeviceTypeUnknown );
		std::vector< std::thread > vecThreads;
		for ( int i = 0; i < k_cThreads; ++i )
		{
			vecThreads.emplace_back( [ &, i ] {
				// Holds the threads until all have been created, so their calls start close
				// together.
				while ( !bGo.load() )
					std::this_thread::yield();
				vecAnswers[ i ] = GetGamingDeviceType();
			} );
		}
		bGo.store( true );
		// The answers may be read only after every join.
		for ( std::thread &thread : vecThreads )
			thread.join();
		for ( int i = 0; i < k_cThreads; ++i )
			EXPECT_EQ( vecAnswers[ i ], k_EGamingDeviceTypeKestrelTower ) << "round " << nRound << ", thread " << i;
	}
	ResetGamingDeviceTypeForTesting();
}
