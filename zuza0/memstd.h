// CStdMemAlloc, the one implementation of IMemAlloc, shared by the memstd*.cpp files: malloc plus
// live counters and the out-of-memory policy (memstd.cpp), the tracking arena (memstd_arena.cpp) and
// call-stack tracking (memstd_tracking.cpp). Internal to the platform core.
#pragma once

#include "zuza0/memalloc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Source name under which the allocator reports its assertions (crash reports match on it).
constexpr const char *k_pchMemStdSource = "/data/src/zuza0/memstd";

// Header placed after the user area of every tracking-arena block.
struct TrackedAllocHeader_t
{
	uint32_t m_uSentinel; // k_uTrackedAllocSentinel in use, 0 freed
	uint32_t m_nSize;     // requested size
	uint64_t m_nReserved;
	void *m_pNext;        // next free block (user area address)
	CCallStack m_CallStack;
};

constexpr uint32_t k_uTrackedAllocSentinel = 0xaa110ced;

// One thread's share of the live-block and live-byte counters (memstd_counters.cpp). Aligned to two
// cache lines so that neighbouring slots are not pulled in together either.
struct alignas( 128 ) MemCounterSlot_t
{
	std::atomic< int64_t > m_nBlocks{ 0 };
	std::atomic< int64_t > m_nBytes{ 0 };
	MemCounterSlot_t *m_pNextFree = nullptr; // while no thread holds it
};

// The calling thread's slot, null until its first count.
extern __thread MemCounterSlot_t *g_tpMemCounterSlot __attribute__( ( tls_model( "initial-exec" ) ) );

// Makes sure the counters have memory; null when they do not. Returns the first slot.
const MemCounterSlot_t *MemCounters_Init();
// The count of a thread without a slot yet: takes one and counts there.
void MemCounters_AddSlow( int64_t nBlocks, int64_t nBytes );
// Sums every slot: exact once no thread changes the counters.
void MemCounters_Sum( int64_t *pnBlocks, int64_t *pnBytes );

// Only the slot's own thread writes it, so a plain load and store is enough (and no locked add).
static inline void MemCounters_AddToSlot( MemCounterSlot_t *pSlot, int64_t nBlocks, int64_t nBytes )
{
	pSlot->m_nBlocks.store( pSlot->m_nBlocks.load( std::memory_order_relaxed ) + nBlocks, std::memory_order_relaxed );
	pSlot->m_nBytes.store( pSlot->m_nBytes.load( std::memory_order_relaxed ) + nBytes, std::memory_order_relaxed );
}

static inline void MemCounters_Add( int64_t nBlocks, int64_t nBytes )
{
	if ( MemCounterSlot_t *pSlot = g_tpMemCounterSlot )
		MemCounters_AddToSlot( pSlot, nBlocks, nBytes );
	else
		MemCounters_AddSlow( nBlocks, nBytes );
}
constexpr size_t k_cubTrackingArena = 1024 * 1024;

class CStdMemAlloc final : public IMemAlloc
{
public:
	CStdMemAlloc();

	bool IsDebugHeap() override { return m_nMode != 4; }

	// In memstd.cpp, where the normal path is inlined into each of them.
	void *Alloc( size_t nSize ) override;
	void *Realloc( void *pMem, size_t nSize ) override;
	void Free( void *pMem ) override;
	void *Alloc( size_t nSize, const char *pFileName, int nLine, int, bool ) override;
	void *Realloc( void *pMem, size_t nSize, const char *pFileName, int nLine, bool ) override;
	void Free( void *pMem, const char *, int ) override;

	size_t GetSize( void *pMem ) override;
	int64_t GetBlocksAllocated() override;
	int64_t GetLogicalBytesAllocated() override;
	void *AllocOrNull( size_t nSize ) override;

	void DumpTrackedAllocs( int nMinSize, int nMaxSize, int nCount ) override;

	void SetStackTracking( int nMinSize, int nMaxSize, int nMaxRecords, bool bCaptureStacks ) override;
	void ResetStackTracking() override;
	void DumpMemTrackingStats( int64_t nMinTotal, int nSkip, int nMaxStacks, bool bPause ) override;

private:
	void *AllocImpl( size_t nSize, const char *pFileName, int nLine, bool bHandleOutOfMemory );
	void *ReallocImpl( void *pMem, size_t nSize, const char *pFileName, int nLine );
	void FreeImpl( void *pMem );
	// Returns only when a debugger is attached; otherwise ends the process with status 1.
	void OutOfMemory( size_t nSize );
	void AddToCounters( int64_t nBlocks, int64_t nBytes ) { MemCounters_Add( nBlocks, nBytes ); }
	bool BDiagnosticsUsed() const { return m_bDiagnosticsUsed.load( std::memory_order_relaxed ); }
	void *AllocWithDiagnostics( size_t nSize, const char *pFileName, int nLine, bool bHandleOutOfMemory );
	void FreeWithDiagnostics( void *pMem );

	// Tracking arena (memstd_arena.cpp). The spin flag is only ever tried, never waited for.
	bool TryTakeArena();
	void ReleaseArena();
	bool BWantsArena( size_t nSize ) const;
	void *ArenaAlloc( size_t nSize );
	bool BIsArenaBlock( const void *pMem ) const;
	void ArenaFree( void *pMem );
	TrackedAllocHeader_t *ArenaHeader( const void *pMem ) const;

	// Call-stack tracking (memstd_tracking.cpp).
	bool BTrackingWanted( size_t nSize ) const;
	void RecordAllocation( void *pMem, size_t nSize, const char *pFileName, int nLine );
	void RemoveAllocationRecord( void *pMem );

	int32_t m_nMode = 4;
	// Set for good the first time either diagnostic is switched on; until then Alloc and Free skip
	// every diagnostic test. A block or record of a diagnostic can only exist once it is set, and a
	// thread that frees one got the pointer after it was set, so it sees the flag too.
	std::atomic< bool > m_bDiagnosticsUsed{ false };
	std::atomic< int32_t > m_nStackTrackingMinSize{ 0 };
	std::atomic< int32_t > m_nStackTrackingMaxSize{ 0 };
	std::atomic< int64_t > m_nLastFailedAllocSize{ 0 };

	std::atomic< int32_t > m_nTrackedAllocsRemaining{ 0 };
	std::atomic< uint64_t > m_nTrackedMinSize{ 0 };
	std::atomic< uint64_t > m_nTrackedMaxSize{ 0 };
	std::atomic< uint64_t > m_nSizeWithStack{ 256 };
	std::atomic< uint64_t > m_nHeaderOffset{ 0 };
	std::atomic< char * > m_pArenaBase{ nullptr }; // the arena end is base + k_cubTrackingArena
	char *m_pArenaNext = nullptr;                  // guarded by the arena flag
	void *m_pArenaFreeList = nullptr;              // guarded by the arena flag
	std::atomic< int32_t > m_nLiveTrackedBlocks{ 0 };
	int32_t m_nTrackedAllocsMade = 0; // guarded by the arena flag
	std::atomic< bool > m_bArenaBusy{ false };
};

// Reports an assertion under the allocator's source name and the given line.
void MemStdAssert( bool bCondition, uint32_t unLine, const char *pchExpression );
