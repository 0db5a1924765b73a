// The allocator's normal path: malloc and free plus the calling thread's counter slot, and the
// out-of-memory policy. Until a diagnostic is first switched on they cost one flag test a call.
#include "memstd.h"

#include "zuza0/dbg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <unistd.h>

void MemStdAssert( bool bCondition, uint32_t unLine, const char *pchExpression )
{
	if ( !bCondition )
		KESTREL_ASSERT_BREAK_IF( AssertFailed( k_pchMemStdSource, unLine, pchExpression ) );
}

CStdMemAlloc::CStdMemAlloc()
{
	const MemCounterSlot_t *pSlot = MemCounters_Init();
	// posix_memalign cannot hand out a misaligned block; these catch counters that failed to allocate.
	MemStdAssert( pSlot && ( ( size_t )( &pSlot->m_nBlocks ) % 8 ) == 0, __LINE__, "( ( size_t )( m_nBlocksAllocated ) % 8 ) == 0" );
	MemStdAssert( pSlot && ( ( size_t )( &pSlot->m_nBytes ) % 8 ) == 0, __LINE__, "( ( size_t )( m_nLogicalBytesAllocated ) % 8 ) == 0" );
	if ( !pSlot )
		OutOfMemory( sizeof( MemCounterSlot_t ) );
}

int64_t CStdMemAlloc::GetBlocksAllocated()
{
	int64_t nBlocks, nBytes;
	MemCounters_Sum( &nBlocks, &nBytes );
	return nBlocks;
}

int64_t CStdMemAlloc::GetLogicalBytesAllocated()
{
	int64_t nBlocks, nBytes;
	MemCounters_Sum( &nBlocks, &nBytes );
	return nBytes;
}

// The normal path: while no diagnostic was ever switched on, malloc or free and the calling thread's
// counter slot, nothing else.
__attribute__( ( always_inline ) ) inline void *CStdMemAlloc::AllocImpl( size_t nSize, const char *pFileName, int nLine, bool bHandleOutOfMemory )
{
	if ( __builtin_expect( BDiagnosticsUsed(), 0 ) )
		return AllocWithDiagnostics( nSize, pFileName, nLine, bHandleOutOfMemory );
	void *pMem = malloc( nSize );
	if ( __builtin_expect( !pMem, 0 ) )
	{
		if ( bHandleOutOfMemory )
			OutOfMemory( nSize );
		return nullptr;
	}
	AddToCounters( 1, static_cast< int64_t >( malloc_usable_size( pMem ) ) );
	return pMem;
}

__attribute__( ( always_inline ) ) inline void CStdMemAlloc::FreeImpl( void *pMem )
{
	if ( !pMem )
		return;
	if ( __builtin_expect( BDiagnosticsUsed(), 0 ) )
	{
		FreeWithDiagnostics( pMem );
		return;
	}
	const size_t nUsable = malloc_usable_size( pMem );
	free( pMem );
	AddToCounters( -1, -static_cast< int64_t >( nUsable ) );
}

__attribute__( ( noinline ) ) void *CStdMemAlloc::AllocWithDiagnostics( size_t nSize, const char *pFileName, int nLine, bool bHandleOutOfMemory )
{
	void *pMem = BWantsArena( nSize ) ? ArenaAlloc( nSize ) : nullptr;
	if ( !pMem )
	{
		pMem = malloc( nSize );
		if ( !pMem )
		{
			if ( bHandleOutOfMemory )
				OutOfMemory( nSize );
			return nullptr;
		}
		AddToCounters( 1, static_cast< int64_t >( malloc_usable_size( pMem ) ) );
	}
	if ( BTrackingWanted( nSize ) )
		RecordAllocation( pMem, nSize, pFileName, nLine );
	return pMem;
}

__attribute__( ( noinline ) ) void CStdMemAlloc::FreeWithDiagnostics( void *pMem )
{
	RemoveAllocationRecord( pMem );
	if ( BIsArenaBlock( pMem ) )
	{
		ArenaFree( pMem );
		return;
	}
	const size_t nUsable = malloc_usable_size( pMem );
	free( pMem );
	AddToCounters( -1, -static_cast< int64_t >( nUsable ) );
}

void *CStdMemAlloc::ReallocImpl( void *pMem, size_t nSize, const char *pFileName, int nLine )
{
	if ( nSize == 0 )
	{
		FreeImpl( pMem );
		return nullptr;
	}
	if ( !pMem )
		return AllocImpl( nSize, pFileName, nLine, true );

	const bool bDiagnostics = BDiagnosticsUsed();
	if ( bDiagnostics && BIsArenaBlock( pMem ) )
	{
		void *pNew = AllocImpl( nSize, pFileName, nLine, true );
		if ( !pNew )
			return nullptr; // out of memory with a debugger attached: the old block stays valid
		memcpy( pNew, pMem, std::min< size_t >( ArenaHeader( pMem )->m_nSize, nSize ) );
		FreeImpl( pMem );
		return pNew;
	}

	const size_t nOldUsable = malloc_usable_size( pMem );
	if ( bDiagnostics )
		RemoveAllocationRecord( pMem );
	void *pNew = realloc( pMem, nSize );
	if ( !pNew )
	{
		OutOfMemory( nSize );
		return nullptr;
	}
	AddToCounters( 0, static_cast< int64_t >( malloc_usable_size( pNew ) ) - static_cast< int64_t >( nOldUsable ) );
	if ( bDiagnostics && BTrackingWanted( nSize ) )
		RecordAllocation( pNew, nSize, pFileName, nLine );
	return pNew;
}

void *CStdMemAlloc::Alloc( size_t nSize )
{
	return AllocImpl( nSize, nullptr, 0, true );
}

void *CStdMemAlloc::Alloc( size_t nSize, const char *pFileName, int nLine, int, bool )
{
	return AllocImpl( nSize, pFileName, nLine, true );
}

void *CStdMemAlloc::AllocOrNull( size_t nSize )
{
	return AllocImpl( nSize, nullptr, 0, false );
}

void CStdMemAlloc::Free( void *pMem )
{
	FreeImpl( pMem );
}

void CStdMemAlloc::Free( void *pMem, const char *, int )
{
	FreeImpl( pMem );
}

void *CStdMemAlloc::Realloc( void *pMem, size_t nSize )
{
	return ReallocImpl( pMem, nSize, nullptr, 0 );
}

void *CStdMemAlloc::Realloc( void *pMem, size_t nSize, const char *pFileName, int nLine, bool )
{
	return ReallocImpl( pMem, nSize, pFileName, nLine );
}

size_t CStdMemAlloc::GetSize( void *pMem )
{
	if ( !pMem )
		return 0;
	// An arena block lies inside one malloc'd region: malloc_usable_size would be asked about an
	// interior pointer. Its own size is the requested one.
	if ( BIsArenaBlock( pMem ) )
		return ArenaHeader( pMem )->m_nSize;
	return malloc_usable_size( pMem );
}

void CStdMemAlloc::OutOfMemory( size_t nSize )
{
	m_nLastFailedAllocSize.store( static_cast< int64_t >( nSize ), std::memory_order_relaxed );
	const bool bDebugger = Plat_IsDebuggerPresent();
	if ( bDebugger )
		KESTREL_DEBUGGER_BREAK();
	printf( "***** OUT OF MEMORY! attempted allocation size: %zu ****\n", nSize );
	fflush( stdout ); // _exit below skips the stdio flush
	if ( bDebugger )
		return;
	AssertFailed( k_pchMemStdSource, 3039 | k_unAssertFatalBit, "OUT OF MEMORY" );
	_exit( 1 );
}

IMemAlloc *g_pMemAllocKestrel()
{
	// Never destroyed: static destructors that run after it still free their memory through it.
	alignas( CStdMemAlloc ) static unsigned char s_rgubStorage[ sizeof( CStdMemAlloc ) ];
	static CStdMemAlloc *s_pMemAlloc = new ( s_rgubStorage ) CStdMemAlloc;
	return s_pMemAlloc;
}

static void DefaultAllocErrorFn( size_t )
{
}

static std::atomic< PlatAllocErrorFn_t > s_pfnAllocError{ &DefaultAllocErrorFn };

void Plat_SetAllocErrorFn( PlatAllocErrorFn_t pfnAllocError )
{
	s_pfnAllocError.store( pfnAllocError ? pfnAllocError : &DefaultAllocErrorFn );
}

void *Plat_Alloc( size_t nSize )
{
	void *pMem = g_pMemAllocKestrel()->Alloc( nSize );
	if ( !pMem )
		s_pfnAllocError.load()( nSize );
	return pMem;
}

void *Plat_Realloc( void *pMem, size_t nSize )
{
	void *pNew = g_pMemAllocKestrel()->Realloc( pMem, nSize );
	if ( !pNew && nSize != 0 ) // size 0 frees: null is the answer, not a failure
		s_pfnAllocError.load()( nSize );
	return pNew;
}

void Plat_Free( void *pMem )
{
	g_pMemAllocKestrel()->Free( pMem );
}
