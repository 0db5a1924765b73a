// The crash memory reserve: a block of C heap held back so that the crash path can free memory.
#include "zuza0/crashhandler.h"

#include "zuza0/dbg.h"

#include <cstdlib>

constinit std::atomic< void * > g_pCrashMemoryReserve{ nullptr };

void ReserveCrashMemory( size_t cubReserve )
{
	ReleaseCrashMemory();
	if ( cubReserve > 0 )
	{
		// Exchanged, so a reserve another thread made meanwhile is freed rather than lost.
		free( g_pCrashMemoryReserve.exchange( malloc( cubReserve ) ) );
	}
}

void ReleaseCrashMemory()
{
	void *pReserve = g_pCrashMemoryReserve.load();
	const bool bTaken = g_pCrashMemoryReserve.compare_exchange_strong( pReserve, nullptr );
	// Still set: another thread reserved anew between the read and the swap.
	if ( g_pCrashMemoryReserve.load() != nullptr )
		KESTREL_ASSERT_BREAK_IF( AssertFailed( "/data/src/zuza0/minidump", __LINE__, "!g_pCrashMemoryReserve" ) );
	if ( bTaken )
		free( pReserve );
}
