/*
 * Opens and drains listings of one shared directory from four threads at once, 40 rounds each, and
 * tallies every wrong name or count per thread for a single check after the joins.
 */
#include "raro1/diriterator.h"

#include <fnmatch.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/scratchdir.h"

// Each thread keeps its own pattern while scandir filters, so four listings opened at once with
// different patterns each see exactly their own entries.
TEST( DirIteratorThreads, ConcurrentListingsKeepTheirPatterns )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const char *rgpszExtensions[] = { "txt", "dat", "log", "cfg" };
	constexpr int k_cFilesPerExtension = 25;
	for ( const char *pszExtension : rgpszExtensions )
		for ( int i = 0; i < k_cFilesPerExtension; ++i )
			std::ofstream( dir.Path( "f" + std::to_string( i ) + "." + pszExtension ) ) << i;

	// Sized before the threads start; each one writes only its own slot, so no lock is needed.
	std::vector< int > vecFailures( 4, 0 );
	std::vector< std::thread > threads;
	for ( int t = 0; t < 4; ++t )
	{
		// t is captured by value because the loop goes on changing it.
		threads.emplace_back( [ &, t ] {
			const std::string pattern = std::string( "*." ) + rgpszExtensions[ t ];
			for ( int nRound = 0; nRound < 40; ++nRound )
			{
				CDirIterator it( dir.Dir().c_str(), pattern.c_str() );
				int nCount = 0;
				while ( it.BNextFile() )
				{
					++nCount;
					if ( fnmatch( pattern.c_str(), it.CurrentFileName(), 0 ) != 0 )
						++vecFailures[ t ];
				}
				// Catches entries that went missing, which the name check cannot see.
				if ( nCount != k_cFilesPerExtension )
					++vecFailures[ t ];
			}
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();
	EXPECT_EQ( std::vector< int >( 4, 0 ), vecFailures );
}
