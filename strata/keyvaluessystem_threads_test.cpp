#include "keyvaluessystem_internal.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST( KeyValuesSystemThreads, OverlappingNamesGetOneSymbolEach )
{
	constexpr int k_nThreads = 8;
	constexpr int k_nNames = 4096; // a power of two, so every odd stride visits each name once
	auto pPool = std::make_unique< CKeyValuesSystem >();
	std::vector< std::vector< HKeySymbol > > vecResults( k_nThreads, std::vector< HKeySymbol >( k_nNames ) );
	std::atomic< int > nReady{ 0 };

	std::vector< std::thread > vecThreads;
	for ( int t = 0; t < k_nThreads; ++t )
	{
		vecThreads.emplace_back( [ &, t ] {
			++nReady;
			while ( nReady.load() < k_nThreads )
			{
			}
			for ( int i = 0; i < k_nNames; ++i )
			{
				// Every thread walks the names in its own order and letter case.
				const int n = ( i * ( 2 * t + 1 ) ) % k_nNames;
				std::string name = "Key_" + std::to_string( n ) + "_name";
				if ( t & 1 )
					for ( char &c : name )
						c = ( char )toupper( c );
				vecResults[ t ][ n ] = pPool->GetSymbolForString( name.c_str(), true );
				// A lock-free reader must see the text of what it was handed.
				EXPECT_EQ( 0, strcasecmp( name.c_str(), pPool->GetStringForSymbol( vecResults[ t ][ n ] ) ) );
			}
		} );
	}
	for ( std::thread &thread : vecThreads )
		thread.join();

	std::set< HKeySymbol > setSymbols;
	for ( int n = 0; n < k_nNames; ++n )
	{
		for ( int t = 1; t < k_nThreads; ++t )
			ASSERT_EQ( vecResults[ 0 ][ n ], vecResults[ t ][ n ] ) << "name " << n;
		ASSERT_NE( 0u, vecResults[ 0 ][ n ] );
		setSymbols.insert( vecResults[ 0 ][ n ] );
	}
	EXPECT_EQ( ( size_t )k_nNames, setSymbols.size() );
	// Each name was stored and chained once.
	CUtlString strReport;
	pPool->PrintStatistics( &strReport );
	EXPECT_NE( nullptr, strstr( strReport.Get(), "Total number of strings 4096," ) ) << strReport.Get();
}
