// The tracking arena: a diagnostic that serves the next N allocations of a size range from one
// 1 MiB region, each block carrying a sentinel and its allocating call stack, so a dump can show
// who holds them. Contended threads never wait for it: they fall back to malloc.
#include "memstd.h"

#include "zuza0/dbg.h"

#include <cstdlib>

bool CStdMemAlloc::TryTakeArena()
{
	return !m_bArenaBusy.exchange( true, std::memory_order_acquire );
}

void CStdMemAlloc::ReleaseArena()
{
	m_bArenaBusy.store( false, std::memory_order_release );
}

bool CStdMemAlloc::BWantsArena( size_t nSize ) const
{
	return m_nTrackedAllocsRemaining.load( std::memory_order_relaxed ) != 0
		&& nSize >= m_nTrackedMinSize.load( std::memory_order_relaxed )
		&& nSize <= m_nTrackedMaxSize.load( std::memory_order_relaxed );
}

TrackedAllocHeader_t *CStdMemAlloc::ArenaHeader( const void *pMem ) const
{
	return reinterpret_cast< TrackedAllocHeader_t * >( const_cast< char * >( static_cast< const char * >( pMem ) ) + m_nHeaderOffset.load( std::memory_order_relaxed ) );
}

// One bound for handing out and for Free: the whole block (user area, header, padding) lies inside
// the arena, so the last block of a full arena is recognised as an arena block when it is freed.
bool CStdMemAlloc::BIsArenaBlock( const void *pMem ) const
{
	const char *pBase = m_pArenaBase.load( std::memory_order_acquire );
	if ( !pBase )
		return false;
	const uintptr_t uMem = reinterpret_cast< uintptr_t >( pMem );
	const uintptr_t uBase = reinterpret_cast< uintptr_t >( pBase );
	return uMem >= uBase && uMem - uBase + m_nSizeWithStack.load( std::memory_order_relaxed ) <= k_cubTrackingArena;
}

void *CStdMemAlloc::ArenaAlloc( size_t nSize )
{
	if ( !TryTakeArena() )
		return nullptr;
	// Checked again under the flag: the count must not be driven past 0 by racing callers.
	if ( m_nTrackedAllocsRemaining.load( std::memory_order_relaxed ) == 0 )
	{
		ReleaseArena();
		return nullptr;
	}
	m_nTrackedAllocsRemaining.fetch_sub( 1, std::memory_order_relaxed );

	char *pBase = m_pArenaBase.load( std::memory_order_relaxed );
	if ( !pBase )
	{
		pBase = static_cast< char * >( malloc( k_cubTrackingArena ) );
		if ( !pBase )
		{
			ReleaseArena();
			return nullptr;
		}
		m_pArenaNext = pBase;
		m_pArenaBase.store( pBase, std::memory_order_release );
	}

	const uint64_t nSizeWithStack = m_nSizeWithStack.load( std::memory_order_relaxed );
	void *pBlock = m_pArenaFreeList;
	if ( pBlock )
	{
		m_pArenaFreeList = ArenaHeader( pBlock )->m_pNext;
	}
	else
	{
		if ( static_cast< uint64_t >( m_pArenaNext - pBase ) + nSizeWithStack > k_cubTrackingArena )
		{
			ReleaseArena();
			return nullptr;
		}
		pBlock = m_pArenaNext;
		m_pArenaNext += nSizeWithStack;
	}

	TrackedAllocHeader_t *pHeader = ArenaHeader( pBlock );
	pHeader->m_CallStack.Capture( 16, 1 );
	__atomic_store_n( &pHeader->m_uSentinel, k_uTrackedAllocSentinel, __ATOMIC_RELAXED );
	pHeader->m_nSize = static_cast< uint32_t >( nSize );
	pHeader->m_pNext = nullptr;

	++m_nTrackedAllocsMade;
	m_nLiveTrackedBlocks.fetch_add( 1, std::memory_order_relaxed );
	ReleaseArena();
	AddToCounters( 1, static_cast< int64_t >( nSize ) );
	return pBlock;
}

void CStdMemAlloc::ArenaFree( void *pMem )
{
	const uint64_t nSizeWithStack = m_nSizeWithStack.load( std::memory_order_relaxed );
	const uint64_t iub = static_cast< uint64_t >( static_cast< char * >( pMem ) - m_pArenaBase.load( std::memory_order_relaxed ) );
	if ( ( iub & ( nSizeWithStack - 1 ) ) != 0 )
	{
		MemStdAssert( false, 3298, "(iub & (m_nSizeWithStack-1)) == 0" );
		return;
	}

	TrackedAllocHeader_t *pAllocTracker = ArenaHeader( pMem );
	AddToCounters( -1, -static_cast< int64_t >( pAllocTracker->m_nSize ) );
	MemStdAssert( __atomic_load_n( &pAllocTracker->m_uSentinel, __ATOMIC_RELAXED ) == k_uTrackedAllocSentinel, 3309, "pAllocTracker->m_uSentinel == 0xaa110ced" );
	pAllocTracker->m_nSize = 0;
	pAllocTracker->m_nReserved = 0;
	__atomic_store_n( &pAllocTracker->m_uSentinel, 0u, __ATOMIC_RELEASE );
	m_nLiveTrackedBlocks.fetch_sub( 1, std::memory_order_relaxed );
}

void CStdMemAlloc::DumpTrackedAllocs( int nMinSize, int nMaxSize, int nCount )
{
	if ( !TryTakeArena() )
	{
		SpewMsg( "Busy, please retry.\n" );
		return;
	}
	m_nTrackedAllocsRemaining.store( 0, std::memory_order_relaxed );

	char *pBase = m_pArenaBase.load( std::memory_order_relaxed );
	const int32_t nLive = m_nLiveTrackedBlocks.load( std::memory_order_acquire );
	if ( nLive != 0 )
	{
		SpewMsg( "Tracked allocs currently in use. %d Total %d\n", nLive, m_nTrackedAllocsMade );
		const uint64_t nSizeWithStack = m_nSizeWithStack.load( std::memory_order_relaxed );
		m_pArenaFreeList = nullptr;
		for ( char *pBlock = pBase; pBlock < m_pArenaNext; pBlock += nSizeWithStack )
		{
			TrackedAllocHeader_t *pHeader = ArenaHeader( pBlock );
			const uint32_t uSentinel = __atomic_load_n( &pHeader->m_uSentinel, __ATOMIC_ACQUIRE );
			if ( uSentinel == k_uTrackedAllocSentinel )
			{
				pHeader->m_CallStack.Print( false, false );
			}
			else if ( uSentinel == 0 )
			{
				pHeader->m_pNext = m_pArenaFreeList;
				m_pArenaFreeList = pBlock;
			}
			else
			{
				SpewMsg( "item %p sentinel corrupted. skipping.\n", static_cast< void * >( pBlock ) );
			}
		}
	}
	else
	{
		SpewMsg( "No tracked allocs currently in use. Total %d\n", m_nTrackedAllocsMade );
		m_pArenaNext = pBase;
		m_pArenaFreeList = nullptr;

		// Block sizes change only while no block is live: a live block's header must stay findable.
		const uint64_t nMin = static_cast< uint64_t >( nMinSize < 0 ? 0 : nMinSize );
		const uint64_t nMax = static_cast< uint64_t >( nMaxSize < 0 ? 0 : nMaxSize );
		// Rounded to the header's alignment (not just 4) so its 64-bit fields are naturally aligned.
		const uint64_t nHeaderOffset = ( nMax + alignof( TrackedAllocHeader_t ) - 1 ) & ~static_cast< uint64_t >( alignof( TrackedAllocHeader_t ) - 1 );
		uint64_t nSizeWithStack = 256;
		while ( nSizeWithStack < nHeaderOffset + sizeof( TrackedAllocHeader_t ) )
			nSizeWithStack *= 2;
		m_nTrackedMinSize.store( nMin, std::memory_order_relaxed );
		m_nTrackedMaxSize.store( nMax, std::memory_order_relaxed );
		m_nHeaderOffset.store( nHeaderOffset, std::memory_order_relaxed );
		m_nSizeWithStack.store( nSizeWithStack, std::memory_order_relaxed );
	}

	if ( nCount != 0 )
		m_bDiagnosticsUsed.store( true, std::memory_order_seq_cst );
	m_nTrackedAllocsRemaining.store( nCount, std::memory_order_relaxed );
	ReleaseArena();
}
