/*
 * Four threads draw ids from the one process-wide generator at the same time, and the merged
 * result must show neither repeats nor gaps.
 */
#include "common/gid/gid.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

TEST( GIDThreads, ThreadsNeverReceiveTheSameId )
{
	ResetGIDSystemForTesting();
	InitGIDSystem( 0, false );
	constexpr int k_cThreads = 4;
	constexpr int k_cIdsEach = 10000;
	std::vector< std::vector< uint64_t > > ids( k_cThreads );
	std::vector< std::thread > threads;
	for ( int t = 0; t < k_cThreads; ++t )
	{
		// Each thread appends only to its own inner vector, and the outer one is already at full
		// size, so no lock is needed.
		threads.emplace_back( [ &ids, t ] {
			for ( int i = 0; i < k_cIdsEach; ++i )
				ids[ t ].push_back( GetNextGID().ToUint64() );
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();

	std::set< uint64_t > all;
	for ( const std::vector< uint64_t > &mine : ids )
		all.insert( mine.begin(), mine.end() );
	EXPECT_EQ( all.size(), size_t( k_cThreads * k_cIdsEach ) );
	// 40000 distinct values spanning 39999 must be consecutive.
	EXPECT_EQ( *all.rbegin() - *all.begin(), uint64_t( k_cThreads * k_cIdsEach - 1 ) );
	ResetGIDSystemForTesting();
}

} // namespace
