// Push and pop of the lock-free queue and list, alone and with several threads on one queue.
#include "zuza0/tslist.h"

#include <benchmark/benchmark.h>

#include <cstdint>

static void BM_TSQueuePushPop( benchmark::State &state )
{
	static CTSQueue< uint64_t > s_Queue;
	uint64_t ulValue = 0;
	for ( auto _ : state )
	{
		s_Queue.PushItem( ulValue );
		benchmark::DoNotOptimize( s_Queue.PopItem( &ulValue ) );
	}
}
BENCHMARK( BM_TSQueuePushPop );
BENCHMARK( BM_TSQueuePushPop )->Threads( 4 );

static void BM_TSListPushPop( benchmark::State &state )
{
	static CTSList< uint64_t > s_List;
	uint64_t ulValue = 0;
	for ( auto _ : state )
	{
		s_List.PushItem( ulValue );
		benchmark::DoNotOptimize( s_List.PopItem( &ulValue ) );
	}
}
BENCHMARK( BM_TSListPushPop );
BENCHMARK( BM_TSListPushPop )->Threads( 4 );
