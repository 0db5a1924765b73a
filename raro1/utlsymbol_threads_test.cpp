#include "raro1/utlsymbol.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Threads adding and reading overlapping names through the process-wide table agree on one symbol
// per name.
TEST( UtlSymbolThreads, ProcessWideTableIsShared )
{
	constexpr int k_nThreads = 4;
	constexpr int k_nNames = 500;
	std::vector< std::vector< unsigned short > > ids( k_nThreads, std::vector< unsigned short >( k_nNames ) );
	std::vector< std::thread > threads;
	for ( int t = 0; t < k_nThreads; ++t )
	{
		threads.emplace_back( [ t, &ids ] {
			for ( int i = 0; i < k_nNames; ++i )
			{
				const int n = ( i * 37 + t * 101 ) % k_nNames; // a different order per thread, every name once
				const std::string name = "threaded_" + std::to_string( n );
				const CUtlSymbol sym( name.c_str() );
				ids[ t ][ n ] = sym;
				if ( name != sym.String() )
					ADD_FAILURE() << name << " read back as " << sym.String();
			}
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();

	for ( int t = 1; t < k_nThreads; ++t )
		EXPECT_EQ( ids[ 0 ], ids[ t ] );
}

// One file-name table serves several threads; spellings that differ in case share a handle.
TEST( UtlSymbolThreads, FileNameTableFromSeveralThreads )
{
	CUtlFileNameTable table;
	std::vector< std::vector< UtlFileNameHandle_t > > handles( 3, std::vector< UtlFileNameHandle_t >( 200 ) );
	std::vector< std::thread > threads;
	for ( int t = 0; t < 3; ++t )
	{
		threads.emplace_back( [ t, &table, &handles ] {
			for ( int i = 0; i < 200; ++i )
			{
				const std::string name = ( t % 2 ? "Dir" : "dir" ) + std::to_string( i % 7 ) + "\\File" + std::to_string( i ) + ".bin";
				handles[ t ][ i ] = table.FindOrAdd( name.c_str() );
			}
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();
	EXPECT_EQ( handles[ 0 ], handles[ 1 ] );
	EXPECT_EQ( handles[ 0 ], handles[ 2 ] );
}
