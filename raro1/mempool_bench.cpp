// CMemoryPool against glibc malloc/free for 16-byte blocks: a batch of allocations freed in reverse
// order (LIFO), and a batch freed in a shuffled order and allocated again (the free list then runs
// through the blobs out of address order). Compare the items/s of each pair for the ratio.
#include "raro1/mempool.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

namespace
{
constexpr int k_nBlocks = 4096;
constexpr int k_cubBlock = 16;

const std::vector< int > &ShuffledOrder()
{
	static const std::vector< int > s_vecOrder = [] {
		std::vector< int > vecOrder( k_nBlocks );
		for ( int i = 0; i < k_nBlocks; ++i )
			vecOrder[ i ] = i;
		std::shuffle( vecOrder.begin(), vecOrder.end(), std::mt19937( 1047 ) );
		return vecOrder;
	}();
	return s_vecOrder;
}

struct PoolAllocator
{
	CMemoryPool m_pool{ k_cubBlock, 256, CMemoryPool::GROW_FIXED };
	void *Alloc() { return m_pool.Alloc(); }
	void Free( void *pBlock ) { m_pool.Free( pBlock ); }
};

struct MallocAllocator
{
	void *Alloc() { return malloc( k_cubBlock ); }
	void Free( void *pBlock ) { free( pBlock ); }
};

template < typename Allocator >
void BM_Lifo( benchmark::State &state )
{
	Allocator allocator;
	std::vector< void * > vecBlocks( k_nBlocks );
	for ( auto _ : state )
	{
		for ( void *&pBlock : vecBlocks )
		{
			pBlock = allocator.Alloc();
			*static_cast< char * >( pBlock ) = 1;
		}
		for ( int i = k_nBlocks - 1; i >= 0; --i )
			allocator.Free( vecBlocks[ i ] );
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed( state.iterations() * k_nBlocks );
}

template < typename Allocator >
void BM_Shuffled( benchmark::State &state )
{
	Allocator allocator;
	const std::vector< int > &vecOrder = ShuffledOrder();
	std::vector< void * > vecBlocks( k_nBlocks );
	for ( auto _ : state )
	{
		for ( void *&pBlock : vecBlocks )
		{
			pBlock = allocator.Alloc();
			*static_cast< char * >( pBlock ) = 1;
		}
		for ( int i : vecOrder )
			allocator.Free( vecBlocks[ i ] );
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed( state.iterations() * k_nBlocks );
}

BENCHMARK_TEMPLATE( BM_Lifo, PoolAllocator );
BENCHMARK_TEMPLATE( BM_Lifo, MallocAllocator );
BENCHMARK_TEMPLATE( BM_Shuffled, PoolAllocator );
BENCHMARK_TEMPLATE( BM_Shuffled, MallocAllocator );
} // namespace
