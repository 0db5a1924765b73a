// CUtlBuffer PutInt/GetInt of a million ints against a std::vector< uint8_t > written and read with
// memcpy; compare the items per second of each pair for the ratio.
#include "raro1/utlbuffer.h"

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

namespace
{
// Multiplied by the iteration count in each benchmark, so the reported rate is in ints; with a
// 4-byte int one pass moves 4,000,000 bytes.
constexpr int k_nInts = 1000000;

void BM_UtlBufferPutInt( benchmark::State &state )
{
	for ( auto _ : state )
	{
		// Constructed inside the timed loop, so growing from empty and freeing are part of the
		// measured cost, as they are for the vector below.
		CUtlBuffer buf;
		for ( int i = 0; i < k_nInts; ++i )
			buf.PutInt( i );
		benchmark::DoNotOptimize( buf.Base() );
	}
	// The product is taken in 64 bits; in 32 it would overflow from the 2148th iteration on.
	state.SetItemsProcessed( ( int64_t )state.iterations() * k_nInts );
}
BENCHMARK( BM_UtlBufferPutInt )->Unit( benchmark::kMillisecond );

void BM_VectorPutInt( benchmark::State &state )
{
	for ( auto _ : state )
	{
		std::vector< uint8_t > bytes;
		for ( int i = 0; i < k_nInts; ++i )
		{
			uint8_t rgb[ sizeof( int ) ];
			memcpy( rgb, &i, sizeof( int ) );
			bytes.insert( bytes.end(), rgb, rgb + sizeof( int ) );
		}
		benchmark::DoNotOptimize( bytes.data() );
	}
	state.SetItemsProcessed( ( int64_t )state.iterations() * k_nInts );
}
BENCHMARK( BM_VectorPutInt )->Unit( benchmark::kMillisecond );

void BM_UtlBufferGetInt( benchmark::State &state )
{
	CUtlBuffer buf;
	for ( int i = 0; i < k_nInts; ++i )
		buf.PutInt( i );
	for ( auto _ : state )
	{
		// The cursor stands at the end after a pass. Without this seek the next pass would fail
		// its first read, and the error bit would make the rest return 0 as well.
		buf.SeekGet( CUtlBuffer::SEEK_FROM_START, 0 );
		int64_t nSum = 0;
		for ( int i = 0; i < k_nInts; ++i )
			nSum += buf.GetInt();
		benchmark::DoNotOptimize( nSum );
	}
	state.SetItemsProcessed( ( int64_t )state.iterations() * k_nInts );
}
BENCHMARK( BM_UtlBufferGetInt )->Unit( benchmark::kMillisecond );

void BM_VectorGetInt( benchmark::State &state )
{
	std::vector< uint8_t > bytes( ( size_t )k_nInts * sizeof( int ) );
	for ( int i = 0; i < k_nInts; ++i )
		memcpy( bytes.data() + ( size_t )i * sizeof( int ), &i, sizeof( int ) );
	for ( auto _ : state )
	{
		// Bounds-checked like the buffer's reads, so both sides do the same work.
		size_t nGet = 0;
		int64_t nSum = 0;
		for ( int i = 0; i < k_nInts; ++i )
		{
			int value = 0;
			// The vector holds exactly k_nInts values, so this test passes each time; it is there
			// for its cost.
			if ( nGet + sizeof( int ) <= bytes.size() )
			{
				memcpy( &value, bytes.data() + nGet, sizeof( int ) );
				nGet += sizeof( int );
			}
			nSum += value;
		}
		benchmark::DoNotOptimize( nSum );
	}
	state.SetItemsProcessed( ( int64_t )state.iterations() * k_nInts );
}
BENCHMARK( BM_VectorGetInt )->Unit( benchmark::kMillisecond );
} // namespace
