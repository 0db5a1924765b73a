// The one process-wide allocator: every heap allocation of the system goes through
// g_pMemAllocKestrel(). It sits on malloc, keeps live block and byte counters, ends the process
// with "***** OUT OF MEMORY! ..." when an allocation fails (callers never see null), and carries two
// diagnostics that are off unless switched on. Safe from any thread.
#pragma once

#include "zuza0/memblockhdr.h"

#include <cstddef>
#include <cstdint>

class IMemAlloc
{
public:
	// True for a debug heap; this allocator never is one.
	virtual bool IsDebugHeap() = 0;

	// Never null: a failed allocation ends the process (with a debugger attached it returns null).
	virtual void *Alloc( size_t nSize ) = 0;
	// Size 0 frees and returns null; a null block allocates.
	virtual void *Realloc( void *pMem, size_t nSize ) = 0;
	virtual void Free( void *pMem ) = 0;
	// The same with the allocation site, recorded when call-stack tracking is on.
	virtual void *Alloc( size_t nSize, const char *pFileName, int nLine, int nUnused = 0, bool bFlag = false ) = 0;
	virtual void *Realloc( void *pMem, size_t nSize, const char *pFileName, int nLine, bool bFlag = false ) = 0;
	virtual void Free( void *pMem, const char *pFileName, int nLine ) = 0;

	// Usable size of a block (the requested size for a tracking-arena block).
	virtual size_t GetSize( void *pMem ) = 0;

	// Live blocks and live bytes (usable sizes) of this allocator.
	virtual int64_t GetBlocksAllocated() = 0;
	virtual int64_t GetLogicalBytesAllocated() = 0;

	// Like Alloc, but null on failure without the out-of-memory path.
	virtual void *AllocOrNull( size_t nSize ) = 0;

	// Tracking arena: prints the live arena blocks' call stacks, then serves the next nCount
	// allocations of nMinSize..nMaxSize bytes from a 1 MiB arena (sizes change only while no arena
	// block is live; nCount 0 switches the arena off).
	virtual void DumpTrackedAllocs( int nMinSize, int nMaxSize, int nCount ) = 0;

	// Call-stack tracking of allocations of nMinSize..nMaxSize bytes (nMinSize 0 = off), at most
	// nMaxRecords records (0 or less = unlimited), with stacks when bCaptureStacks.
	virtual void SetStackTracking( int nMinSize, int nMaxSize, int nMaxRecords, bool bCaptureStacks ) = 0;
	virtual void ResetStackTracking() = 0;
	// Spews the tracked totals per (file, line, stack), largest first, from nMinTotal bytes on.
	virtual void DumpMemTrackingStats( int64_t nMinTotal, int nSkip, int nMaxStacks, bool bPause ) = 0;

protected:
	virtual ~IMemAlloc() = default;
};

// Built on first use; never null.
IMemAlloc *g_pMemAllocKestrel();

// Wrappers that call the allocation-failure function with the size when Alloc or Realloc yields null.
typedef void ( *PlatAllocErrorFn_t )( size_t nSize );
void *Plat_Alloc( size_t nSize );
void *Plat_Realloc( void *pMem, size_t nSize );
void Plat_Free( void *pMem );
void Plat_SetAllocErrorFn( PlatAllocErrorFn_t pfnAllocError ); // null restores the default (does nothing)
