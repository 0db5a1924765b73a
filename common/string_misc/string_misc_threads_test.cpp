#include "common/string_misc/string_misc.h"

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace
{

TEST( TempTextBuffer, ThreadsNeverShareABuffer )
{
	constexpr int k_cThreads = 4;
	std::vector< std::set< char * > > buffers( k_cThreads );
	std::vector< std::thread > threads;
	for ( int t = 0; t < k_cThreads; ++t )
	{
		threads.emplace_back( [ &buffers, t ] {
			for ( int i = 0; i < 50; ++i )
			{
				char *pch = GetTempTextBuffer();
				// Each thread writes its own buffers; a shared one would show as a race.
				pch[ 0 ] = char( 'a' + t );
				pch[ 1 ] = '\0';
				buffers[ t ].insert( pch );
			}
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();

	std::set< char * > all;
	for ( const std::set< char * > &mine : buffers )
	{
		EXPECT_EQ( mine.size(), 5u );
		for ( char *pch : mine )
			EXPECT_TRUE( all.insert( pch ).second ) << "a buffer was handed to two threads";
	}
	for ( int i = 0; i < 5; ++i )
		EXPECT_EQ( all.count( GetTempTextBuffer() ), 0u ) << "the main thread got a worker's buffer";
}

// Exit runs the static destructors while a thread that is not joined may still be writing into
// its buffer: the buffer must outlive them (the address sanitizer reports a write to freed memory).
TEST( TempTextBuffer, BuffersOutliveTheExitOfTheProcess )
{
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	EXPECT_EXIT(
		{
			// A write to a freed buffer is reported by the address sanitizer, whose report can then
			// wedge the exit: that ends the test too instead of stalling it.
			alarm( 120 );
			std::atomic< bool > bWriting{ false };
			std::thread writer( [ &bWriting ] {
				volatile char *pch = GetTempTextBuffer();
				for ( unsigned n = 0;; ++n )
				{
					for ( int i = 0; i < GetTempTextBufferSize(); ++i )
						pch[ i ] = char( n + unsigned( i ) );
					bWriting.store( true );
				}
			} );
			writer.detach();
			while ( !bWriting.load() )
				std::this_thread::yield();
			exit( 0 );
		},
		::testing::ExitedWithCode( 0 ), "" );
}

} // namespace
