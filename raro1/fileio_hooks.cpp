// The completion-port manager's hooks into the file layer.

#include "raro1/fileio_hooks.h"

#include "zuza0/dbg.h"

// Keeps two process-wide hook pointers, null until a setter fills them. The release stores pair
// with the acquire load before a close, so a thread that sees the finalize hook also sees what was
// written before its installation.
std::atomic< FioAsyncEnqueueFunc_t > g_pFioAsyncEnqueue{ nullptr };
std::atomic< FioAsyncFinalizeFunc_t > g_pFioAsyncFinalize{ nullptr };

void SetFioAsyncEnqueueHook( FioAsyncEnqueueFunc_t pfn )
{
	Assert( g_pFioAsyncEnqueue == NULL );
	g_pFioAsyncEnqueue.store( pfn, std::memory_order_release );
}

void SetFioAsyncFinalizeHook( FioAsyncFinalizeFunc_t pfn )
{
	Assert( g_pFioAsyncFinalize == NULL );
	g_pFioAsyncFinalize.store( pfn, std::memory_order_release );
}

void FioAsyncFinalizeBeforeClose( int fd )
{
	// Loading once keeps a concurrent reset from nulling the pointer between test and call.
	if ( FioAsyncFinalizeFunc_t pfn = g_pFioAsyncFinalize.load( std::memory_order_acquire ) )
		pfn( fd, k_nFioFinalizeOnClose );
}

void ResetFioAsyncHooksForTesting()
{
	g_pFioAsyncEnqueue.store( nullptr, std::memory_order_release );
	g_pFioAsyncFinalize.store( nullptr, std::memory_order_release );
}
