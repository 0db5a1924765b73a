// CUtlHashMap insert and find against std::unordered_map, with int and with string keys. Each
// benchmark fills a fresh map with the same pseudo-random keys (insert), or looks every key up in a
// filled map, half of them present (find). Compare the items/s of each pair for the ratio.
#include "raro1/utlhashmap.h"

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "raro1/utlstring.h"

namespace
{

// How many keys a benchmark inserts, and how many lookups one find pass makes. The key vectors
// hold twice as many, so indices from 100000 up supply the keys that were never inserted.
const int k_nKeys = 100000;

const std::vector< int > &IntKeys()
{
	// Built on the first call and shared afterwards. The benchmarks fetch the reference before
	// their timed loop, so making the keys costs no measured time, and both maps of a pair see the
	// same keys in the same order.
	static const std::vector< int > s_keys = [] {
		std::vector< int > keys( k_nKeys * 2 );
		// The fixed seed repeats the sequence from run to run. Draws may coincide, so a filled map
		// can hold slightly fewer than k_nKeys entries.
		std::mt19937 rng( 1047 );
		for ( int &key : keys )
			key = ( int )rng();
		return keys;
	}();
	return s_keys;
}

const std::vector< std::string > &StringKeys()
{
	static const std::vector< std::string > s_keys = [] {
		std::vector< std::string > keys;
		keys.reserve( k_nKeys * 2 );
		std::mt19937 rng( 1047 );
		// The prefix has 22 characters and the number and suffix add at least 5, so keys share a
		// long common start and are too long for the inline buffer of the common std::string
		// implementations.
		for ( int i = 0; i < k_nKeys * 2; ++i )
			keys.push_back( "/install/package/file_" + std::to_string( rng() ) + ".bin" );
		return keys;
	}();
	return s_keys;
}

void BM_UtlHashMap_InsertInt( benchmark::State &state )
{
	const std::vector< int > &keys = IntKeys();
	for ( auto _ : state )
	{
		// The map is local to the iteration, so its growth from empty and its destruction are
		// timed along with the inserts.
		CUtlHashMap< int, int > map;
		for ( int i = 0; i < k_nKeys; ++i )
			map.InsertOrReplace( keys[ i ], i );
		benchmark::DoNotOptimize( map.Count() );
	}
	state.SetItemsProcessed( state.iterations() * k_nKeys );
}
BENCHMARK( BM_UtlHashMap_InsertInt );

void BM_StdUnorderedMap_InsertInt( benchmark::State &state )
{
	const std::vector< int > &keys = IntKeys();
	for ( auto _ : state )
	{
		std::unordered_map< int, int > map;
		for ( int i = 0; i < k_nKeys; ++i )
			map[ keys[ i ] ] = i;
		benchmark::DoNotOptimize( map.size() );
	}
	state.SetItemsProcessed( state.iterations() * k_nKeys );
}
BENCHMARK( BM_StdUnorderedMap_InsertInt );

void BM_UtlHashMap_FindInt( benchmark::State &state )
{
	const std::vector< int > &keys = IntKeys();
	// Filled before the timed loop, so the iterations measure lookups alone.
	CUtlHashMap< int, int > map;
	for ( int i = 0; i < k_nKeys; ++i )
		map.InsertOrReplace( keys[ i ], i );
	for ( auto _ : state )
	{
		int nFound = 0;
		// Covers indices 50000 to 149999: the first 50000 keys were inserted and the others come
		// from the unused half, so nFound lands near 50000.
		for ( int i = k_nKeys / 2; i < k_nKeys + k_nKeys / 2; ++i )
			nFound += map.Find( keys[ i ] ) != -1;
		// Without this use of nFound the compiler could drop lookups whose result nobody reads.
		benchmark::DoNotOptimize( nFound );
	}
	state.SetItemsProcessed( state.iterations() * k_nKeys );
}
BENCHMARK( BM_UtlHashMap_FindInt );

void BM_StdUnorderedMap_FindInt( benchmark::State &state )
{
	const std::vector< int > &keys = IntKeys();
	std::unordered_map< int, int > map;
	for ( int i = 0; i < k_nKeys; ++i )
		map[ keys[ i ] ] = i;
	for ( auto _ : state )
	{
		int nFound = 0;
		for ( int i = k_nKeys / 2; i < k_nKeys + k_nKeys / 2; ++i )
			nFound += map.find( keys[ i ] ) != map.end();
		benchmark::DoNotOptimize( nFound );
	}
	state.SetItemsProcessed( state.iterations() * k_nKeys );
}
BENCHMARK( BM_StdUnorderedMap_FindInt );

void BM_UtlHashMap_InsertString( benchmark::State &state )
{
	const std::vector< std::string > &keys = StringKeys();
	for ( auto _ : state )
	{
		// The last argument makes const char * the lookup type, which lets the find benchmark pass
		// plain text.
		CUtlHashMap< CUtlString, int, CDefEquals< CUtlString >, HashFunctor< CUtlString >, const char * > map;
		// Building the CUtlString is part of the measured cost here, as copying the std::string
		// into a new entry is for std::unordered_map.
		for ( int i = 0; i < k_nKeys; ++i )
			map.InsertOrReplace( CUtlString( keys[ i ].c_str() ), i );
		benchmark::DoNotOptimize( map.Count() );
	}
	state.SetItemsProcessed( state.iterations() * k_nKeys );
}
BENCHMARK( BM_UtlHashMap_InsertString );

void BM_StdUnorderedMap_InsertString( benchmark::State &state )
{
	const std::vector< std::string > &keys = StringKeys();
	for ( auto _ : state )
	{
		std::unordered_map< std::string, int > map;
		for ( int i = 0; i < k_nKeys; ++i )
			map[ keys[ i ] ] = i;
		benchmark::DoNotOptimize( map.size() );
	}
	state.SetItemsProcessed( state.iterations() * k_nKeys );
}
BENCHMARK( BM_StdUnorderedMap_InsertString );

void BM_UtlHashMap_FindString( benchmark::State &state )
{
	const std::vector< std::string > &keys = StringKeys();
	CUtlHashMap< CUtlString, int, CDefEquals< CUtlString >, HashFunctor< CUtlString >, const char * > map;
	for ( int i = 0; i < k_nKeys; ++i )
		map.InsertOrReplace( CUtlString( keys[ i ].c_str() ), i );
	for ( auto _ : state )
	{
		int nFound = 0;
		for ( int i = k_nKeys / 2; i < k_nKeys + k_nKeys / 2; ++i )
			nFound += map.Find( keys[ i ].c_str() ) != -1;
		benchmark::DoNotOptimize( nFound );
	}
	state.SetItemsProcessed( state.iterations() * k_nKeys );
}
BENCHMARK( BM_UtlHashMap_FindString );

void BM_StdUnorderedMap_FindString( benchmark::State &state )
{
	const std::vector< std::string > &keys = StringKeys();
	std::unordered_map< std::string, int > map;
	for ( int i = 0; i < k_nKeys; ++i )
		map[ keys[ i ] ] = i;
	for ( auto _ : state )
	{
		int nFound = 0;
		for ( int i = k_nKeys / 2; i < k_nKeys + k_nKeys / 2; ++i )
			nFound += map.find( keys[ i ] ) != map.end();
		benchmark::DoNotOptimize( nFound );
	}
	state.SetItemsProcessed( state.iterations() * k_nKeys );
}
BENCHMARK( BM_StdUnorderedMap_FindString );

} // namespace
