// The global allocator's normal path (diagnostics off) against the C library's malloc and free, for
// the small blocks that dominate the system's allocations.
#include "zuza0/memalloc.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace
{
constexpr size_t k_cBatch = 64;

std::vector< size_t > SmallSizes()
{
	std::mt19937 rng( 1 );
	std::vector< size_t > vecSizes( 1024 );
	for ( size_t &nSize : vecSizes )
		nSize = 16 + rng() % 241; // 16 to 256 bytes
	return vecSizes;
}

// Allocates a batch of mixed sizes, then frees it, so blocks do not simply bounce off one free slot.
template < typename AllocFn, typename FreeFn >
void RunBatches( benchmark::State &state, AllocFn fnAlloc, FreeFn fnFree )
{
	const std::vector< size_t > vecSizes = SmallSizes();
	void *rgpBlocks[ k_cBatch ];
	size_t iSize = 0;
	for ( auto _ : state )
	{
		for ( void *&pBlock : rgpBlocks )
		{
			pBlock = fnAlloc( vecSizes[ iSize++ & ( vecSizes.size() - 1 ) ] );
			benchmark::DoNotOptimize( pBlock );
		}
		for ( void *pBlock : rgpBlocks )
			fnFree( pBlock );
	}
	state.SetItemsProcessed( static_cast< int64_t >( state.iterations() * k_cBatch ) );
}
}

static void BM_KestrelAllocFree( benchmark::State &state )
{
	IMemAlloc *pMemAlloc = g_pMemAllocKestrel();
	RunBatches( state, [ pMemAlloc ]( size_t n ) { return pMemAlloc->Alloc( n ); }, [ pMemAlloc ]( void *p ) { pMemAlloc->Free( p ); } );
}
BENCHMARK( BM_KestrelAllocFree );

static void BM_KestrelAllocFreeWithSite( benchmark::State &state )
{
	IMemAlloc *pMemAlloc = g_pMemAllocKestrel();
	RunBatches( state, [ pMemAlloc ]( size_t n ) { return pMemAlloc->Alloc( n, __FILE__, __LINE__ ); }, [ pMemAlloc ]( void *p ) { pMemAlloc->Free( p, __FILE__, __LINE__ ); } );
}
BENCHMARK( BM_KestrelAllocFreeWithSite );

static void BM_MallocFree( benchmark::State &state )
{
	RunBatches( state, []( size_t n ) { return malloc( n ); }, []( void *p ) { free( p ); } );
}
BENCHMARK( BM_MallocFree );

static void BM_KestrelAllocFreeThreaded( benchmark::State &state )
{
	IMemAlloc *pMemAlloc = g_pMemAllocKestrel();
	RunBatches( state, [ pMemAlloc ]( size_t n ) { return pMemAlloc->Alloc( n ); }, [ pMemAlloc ]( void *p ) { pMemAlloc->Free( p ); } );
}
BENCHMARK( BM_KestrelAllocFreeThreaded )->Threads( 4 );

static void BM_MallocFreeThreaded( benchmark::State &state )
{
	RunBatches( state, []( size_t n ) { return malloc( n ); }, []( void *p ) { free( p ); } );
}
BENCHMARK( BM_MallocFreeThreaded )->Threads( 4 );
