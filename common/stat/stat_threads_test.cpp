/*
 * Four threads update one mutex-guarded CStatT at the same time, and the totals read after the
 * joins show whether an update was lost.
 */
#include "stat.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

TEST( StatThreads, MutexFormCountsEverySample )
{
	constexpr int k_cThreads = 4;
	constexpr int k_cSamplesEach = 5000;
	CStatT< CThreadMutex > stat;
	// There is one bucket for each of the 20,000 samples, so none drops out before the checks.
	stat.Init( k_cThreads * k_cSamplesEach, 0 );
	std::vector< std::thread > threads;
	for ( int t = 0; t < k_cThreads; ++t )
	{
		threads.emplace_back( [ &stat, t ] {
			for ( int i = 0; i < k_cSamplesEach; ++i )
				stat.Update( t + 1 );
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();
	EXPECT_EQ( stat.GetSampleCount(), k_cThreads * k_cSamplesEach );
	EXPECT_EQ( stat.GetTotal(), int64_t( k_cSamplesEach ) * ( 1 + 2 + 3 + 4 ) );
	EXPECT_EQ( stat.GetMin(), 1 );
	EXPECT_EQ( stat.GetMax(), 4 );
}

} // namespace
