// Uncontended lock and unlock: the fast mutex against std::mutex (run both in one go for the ratio).
#include "zuza0/threadtools.h"

#include <benchmark/benchmark.h>

#include <mutex>

static void BM_FastMutexUncontended( benchmark::State &state )
{
	CThreadFastMutex mutex;
	for ( auto _ : state )
	{
		mutex.Lock();
		mutex.Unlock();
	}
}
BENCHMARK( BM_FastMutexUncontended );

static void BM_StdMutexUncontended( benchmark::State &state )
{
	std::mutex mutex;
	for ( auto _ : state )
	{
		mutex.lock();
		mutex.unlock();
	}
}
BENCHMARK( BM_StdMutexUncontended );

// The recursive re-entry the spew lock sees when the output function spews again.
static void BM_FastMutexRecursive( benchmark::State &state )
{
	CThreadFastMutex mutex;
	mutex.Lock();
	for ( auto _ : state )
	{
		mutex.Lock();
		mutex.Unlock();
	}
	mutex.Unlock();
}
BENCHMARK( BM_FastMutexRecursive );
