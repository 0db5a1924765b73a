// The allocator's live-block and live-byte counters, split into one slot per thread. A slot is
// written only by the thread that holds it, with plain loads and stores, so the normal path needs
// neither a locked instruction nor a cache line another thread writes. A read sums every slot ever
// handed out: exact once the threads are quiet, since a block freed on another thread than the one
// that made it only moves the count between slots. A slot outlives its thread (its sum still counts)
// and goes to the next thread that starts.
#include "memstd.h"

#include <pthread.h>
#include <cstdlib>
#include <new>

__thread MemCounterSlot_t *g_tpMemCounterSlot = nullptr;

namespace
{
constexpr int k_cSlotsPerChunk = 32;

struct MemCounterChunk_t
{
	MemCounterSlot_t m_rgSlots[ k_cSlotsPerChunk ];
	MemCounterChunk_t *m_pNext = nullptr;
};

// Process-wide plain data, usable before and after every static constructor and destructor.
std::atomic< MemCounterChunk_t * > s_pChunks{ nullptr }; // pushed only, never freed
pthread_mutex_t s_mutexSlots = PTHREAD_MUTEX_INITIALIZER;
int s_cSlotsUsedInChunk = 0;			  // of the head chunk; under the mutex
MemCounterSlot_t *s_pFreeSlots = nullptr; // under the mutex
pthread_key_t s_keySlot;
bool s_bHaveKey = false;
pthread_once_t s_onceKey = PTHREAD_ONCE_INIT;
// Shared by the threads that could not get a slot of their own (no memory for one): changed by
// atomic adds only.
MemCounterSlot_t s_SharedSlot;

// At thread exit. A later allocation of the same exiting thread takes a slot again.
void ReturnSlot( void *pSlot )
{
	g_tpMemCounterSlot = nullptr;
	pthread_mutex_lock( &s_mutexSlots );
	static_cast< MemCounterSlot_t * >( pSlot )->m_pNextFree = s_pFreeSlots;
	s_pFreeSlots = static_cast< MemCounterSlot_t * >( pSlot );
	pthread_mutex_unlock( &s_mutexSlots );
}

void CreateKey()
{
	// Without the key a slot is simply never handed back.
	s_bHaveKey = pthread_key_create( &s_keySlot, &ReturnSlot ) == 0;
}

bool BAddChunkLocked()
{
	void *pMem = nullptr;
	if ( posix_memalign( &pMem, alignof( MemCounterChunk_t ), sizeof( MemCounterChunk_t ) ) != 0 )
		return false;
	MemCounterChunk_t *pChunk = new ( pMem ) MemCounterChunk_t;
	pChunk->m_pNext = s_pChunks.load( std::memory_order_relaxed );
	s_cSlotsUsedInChunk = 0;
	s_pChunks.store( pChunk, std::memory_order_release );
	return true;
}

// Null only when there is no memory for a new chunk.
MemCounterSlot_t *TakeSlotLocked()
{
	if ( MemCounterSlot_t *pSlot = s_pFreeSlots )
	{
		s_pFreeSlots = pSlot->m_pNextFree;
		return pSlot;
	}
	if ( !s_pChunks.load( std::memory_order_relaxed ) || s_cSlotsUsedInChunk == k_cSlotsPerChunk )
	{
		if ( !BAddChunkLocked() )
			return nullptr;
	}
	return &s_pChunks.load( std::memory_order_relaxed )->m_rgSlots[ s_cSlotsUsedInChunk++ ];
}
} // namespace

const MemCounterSlot_t *MemCounters_Init()
{
	pthread_mutex_lock( &s_mutexSlots );
	const bool bOk = s_pChunks.load( std::memory_order_relaxed ) || BAddChunkLocked();
	pthread_mutex_unlock( &s_mutexSlots );
	return bOk ? s_pChunks.load( std::memory_order_relaxed )->m_rgSlots : nullptr;
}

void MemCounters_AddSlow( int64_t nBlocks, int64_t nBytes )
{
	pthread_once( &s_onceKey, &CreateKey );
	pthread_mutex_lock( &s_mutexSlots );
	MemCounterSlot_t *pSlot = TakeSlotLocked();
	pthread_mutex_unlock( &s_mutexSlots );
	if ( !pSlot )
	{
		s_SharedSlot.m_nBlocks.fetch_add( nBlocks, std::memory_order_relaxed );
		s_SharedSlot.m_nBytes.fetch_add( nBytes, std::memory_order_relaxed );
		return;
	}
	g_tpMemCounterSlot = pSlot;
	if ( s_bHaveKey )
		pthread_setspecific( s_keySlot, pSlot );
	MemCounters_AddToSlot( pSlot, nBlocks, nBytes );
}

void MemCounters_Sum( int64_t *pnBlocks, int64_t *pnBytes )
{
	int64_t nBlocks = s_SharedSlot.m_nBlocks.load( std::memory_order_relaxed );
	int64_t nBytes = s_SharedSlot.m_nBytes.load( std::memory_order_relaxed );
	for ( const MemCounterChunk_t *pChunk = s_pChunks.load( std::memory_order_acquire ); pChunk; pChunk = pChunk->m_pNext )
	{
		for ( const MemCounterSlot_t &slot : pChunk->m_rgSlots )
		{
			nBlocks += slot.m_nBlocks.load( std::memory_order_relaxed );
			nBytes += slot.m_nBytes.load( std::memory_order_relaxed );
		}
	}
	*pnBlocks = nBlocks;
	*pnBytes = nBytes;
}
