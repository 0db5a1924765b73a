// Fixed-size block pool: blobs, the free list threaded through free blocks, and the magic words.
#include "raro1/mempool.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "strata/strtools_number.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

namespace
{
constexpr char k_szMemPoolFile[] = "/data/src/raro1/mempool";

// Just below 2^31, so the blob size still fits the int32_t m_cubSize.
constexpr int64_t k_cubMaxBlobGrowNone = 0x7FFFFFE7;
constexpr int64_t k_cubMaxBlob = 0x10000000; // 256 MiB

constexpr size_t RoundUp8( size_t cub )
{
	return ( cub + 7 ) & ~static_cast< size_t >( 7 );
}

// One callback shared by all pools, atomic so that it can be set while another thread is
// reporting.
std::atomic< CMemoryPool::MemoryPoolReportFunc_t > s_pfnErrorReport{ nullptr };

int32_t &MagicOf( void *pBlock )
{
	return static_cast< int32_t * >( pBlock )[ -1 ];
}

void *&NextFreeOf( void *pBlock )
{
	// A free block's first bytes hold the pointer to the next free one, so the link costs no extra
	// space. Once the block is handed out, those bytes belong to the caller.
	return *static_cast< void ** >( pBlock );
}
} // namespace

// Block sizes below 8 are raised to 8 so that a free block can hold the list pointer. The blob
// head starts out linked to itself, which is how an empty ring looks.
CMemoryPool::CMemoryPool( int32_t nBlockSize, int32_t nBlocksPerBlob, int32_t nGrowMode )
	: m_nBlockSize( nBlockSize < 8 ? 8 : nBlockSize ), m_nBlocksPerBlob( nBlocksPerBlob ), m_nGrowMode( nGrowMode ),
	  m_BlobHead{ &m_BlobHead, &m_BlobHead, 0 }, m_pHeadOfFreeList( nullptr ), m_nBlocksAllocated( 0 ), m_nPeakAlloc( 0 ),
	  m_nNumBlobs( 0 ), m_nTotalBlocks( 0 )
{
	// This mode gets its only blob here; the other modes wait until the first Alloc.
	if ( m_nGrowMode == GROW_NONE )
		AddNewBlob();
}

CMemoryPool::~CMemoryPool()
{
	if ( m_nBlocksAllocated > 0 )
	{
		if ( MemoryPoolReportFunc_t pfnReport = s_pfnErrorReport.load( std::memory_order_acquire ) )
			pfnReport( "Memory leak: mempool blocks left in memory: %d\n", m_nBlocksAllocated );
	}
	// The blobs go even if blocks are still in use, so pointers to those blocks must not be used
	// afterwards.
	FreeAllBlobs();
}

int32_t CMemoryPool::Stride() const
{
	// A 32-byte block plus its 4-byte magic word makes 36, rounded up to 40. Multiples of 8 keep
	// every block as aligned as the first.
	return static_cast< int32_t >( RoundUp8( static_cast< size_t >( m_nBlockSize ) + sizeof( int32_t ) ) );
}

// A blob: the header, then the first block at the first 8-aligned offset with room for its magic word
// before it, then a block every Stride() bytes, each magic word directly before its block. The limit
// applies to Stride() x blocks.
void CMemoryPool::AddNewBlob()
{
	int64_t nBlocks = m_nBlocksPerBlob;
	int64_t cubMaxBlob = k_cubMaxBlob;
	if ( m_nGrowMode == GROW_NONE )
	{
		if ( m_nNumBlobs != 0 )
		{
			KESTREL_ASSERT_BREAK_IF( AssertFailed( k_szMemPoolFile, __LINE__, "CMemoryPool::AddNewBlob: mode == GROW_NONE" ) );
			return;
		}
		cubMaxBlob = k_cubMaxBlobGrowNone;
	}
	// In the remaining modes blobs grow linearly: with 10 blocks per blob, the first has 10, the
	// second 20 and the third 30.
	if ( m_nGrowMode != GROW_FIXED && m_nGrowMode != GROW_FIXED_QUIET )
		nBlocks *= static_cast< int64_t >( m_nNumBlobs ) + 1;

	// 64-bit sizes: a product past 2^31 must meet the limit, not wrap below it.
	const int64_t cubStride = Stride();
	int64_t cubBlob = cubStride * nBlocks;
	if ( cubBlob > cubMaxBlob )
	{
		// Cuts the blob down to whole blocks: with a stride of 40, the 256 MiB limit allows
		// 6710886 blocks.
		nBlocks = cubMaxBlob / cubStride;
		cubBlob = cubStride * nBlocks;
	}
	if ( cubBlob > cubMaxBlob )
	{
		KESTREL_ASSERT_BREAK_IF( AssertFailed( k_szMemPoolFile, __LINE__, "blobSize <= nMaxBlobSize" ) );
		return;
	}
	// Reached with zero when a single stride exceeds the limit. The free list stays empty, which
	// is how Alloc notices that no blob was added.
	if ( nBlocks < 1 )
		return;

	const size_t cubFirstBlock = RoundUp8( sizeof( CBlob ) + sizeof( int32_t ) );
	const size_t cubAlloc = cubFirstBlock + static_cast< size_t >( cubBlob );
	void *pMem;
	if ( m_nGrowMode == GROW_FIXED_QUIET )
	{
		// The quiet mode treats a failed allocation as an ordinary result and raises no assertion.
		pMem = g_pMemAllocKestrel()->AllocOrNull( cubAlloc );
		if ( !pMem )
			return;
	}
	else
	{
		pMem = g_pMemAllocKestrel()->Alloc( cubAlloc, k_szMemPoolFile, __LINE__ );
		if ( !pMem )
		{
			KESTREL_ASSERT_BREAK_IF( AssertFailed( k_szMemPoolFile, __LINE__ | k_unAssertFatalBit, "pBlob" ) );
			return;
		}
	}

	CBlob *pBlob = static_cast< CBlob * >( pMem );
	pBlob->m_cubSize = static_cast< int32_t >( cubBlob );
	// Links the blob in right after the head. The ring has no null ends, so the first blob needs
	// no special case.
	pBlob->m_pPrev = &m_BlobHead;
	pBlob->m_pNext = m_BlobHead.m_pNext;
	m_BlobHead.m_pNext->m_pPrev = pBlob;
	m_BlobHead.m_pNext = pBlob;

	char *pBlock = static_cast< char * >( pMem ) + cubFirstBlock;
	// Replaces the list head outright, so this may only run while the free list is empty, as it is
	// in the constructor and in Alloc.
	m_pHeadOfFreeList = pBlock;
	for ( int64_t i = 0; i < nBlocks; ++i, pBlock += cubStride )
	{
		MagicOf( pBlock ) = k_nMemPoolMagic_Free;
		// Threads the blocks in address order, the last one ending the list.
		NextFreeOf( pBlock ) = i + 1 < nBlocks ? pBlock + cubStride : nullptr;
	}
	++m_nNumBlobs;
	m_nTotalBlocks += static_cast< int32_t >( nBlocks );
}

void *CMemoryPool::Alloc()
{
	if ( !m_pHeadOfFreeList )
	{
		if ( m_nGrowMode == GROW_NONE )
			return nullptr;
		AddNewBlob();
		if ( !m_pHeadOfFreeList )
		{
			if ( m_nGrowMode != GROW_FIXED_QUIET )
				KESTREL_ASSERT_BREAK_IF( AssertFailed( k_szMemPoolFile, __LINE__, "CMemoryPool::Alloc: ran out of memory" ) );
			return nullptr;
		}
	}

	if ( ++m_nBlocksAllocated > m_nPeakAlloc )
		m_nPeakAlloc = m_nBlocksAllocated;

	void *pReturnBlock = m_pHeadOfFreeList;
	if ( MagicOf( pReturnBlock ) != k_nMemPoolMagic_Free )
		KESTREL_ASSERT_BREAK_IF( AssertFailed( k_szMemPoolFile, __LINE__, "k_nMemPoolMagic_Free == *(( (int *) returnBlock) - 1)" ) );
	MagicOf( pReturnBlock ) = k_nMemPoolMagic_InUse;
	m_pHeadOfFreeList = NextFreeOf( pReturnBlock );
	return pReturnBlock;
}

void *CMemoryPool::Alloc( uint32_t unSize )
{
	// The limit is the raised block size, so a pool created for 4-byte blocks also accepts
	// requests of up to 8.
	if ( unSize > static_cast< uint32_t >( m_nBlockSize ) )
		return nullptr;
	return Alloc();
}

// The block must come from a CMemoryPool, since the magic word is read from the four bytes before
// it. Null is ignored.
void CMemoryPool::Free( void *pMem )
{
	if ( !pMem )
		return;
	// Pushing a block that is already free would put it on the list twice and hand it out twice.
	if ( MagicOf( pMem ) != k_nMemPoolMagic_InUse )
	{
		KESTREL_ASSERT_BREAK_IF( AssertFailed( k_szMemPoolFile, __LINE__, "k_nMemPoolMagic_InUse == *(( (int *) pMem) - 1)" ) );
		return;
	}
	MagicOf( pMem ) = k_nMemPoolMagic_Free;
	--m_nBlocksAllocated;
	// The link overwrites the start of the caller's data. The block goes to the front of the list,
	// so the next Alloc returns it first.
	NextFreeOf( pMem ) = m_pHeadOfFreeList;
	m_pHeadOfFreeList = pMem;
}

void CMemoryPool::FreeAllBlobs()
{
	CBlob *pBlob = m_BlobHead.m_pNext;
	while ( pBlob != &m_BlobHead )
	{
		// The link lives inside the blob, so it has to be read before the blob is freed.
		CBlob *pNext = pBlob->m_pNext;
		g_pMemAllocKestrel()->Free( pBlob, k_szMemPoolFile, __LINE__ );
		pBlob = pNext;
	}
	m_BlobHead.m_pNext = &m_BlobHead;
	m_BlobHead.m_pPrev = &m_BlobHead;
}

// Drops every blob at once, including blocks still in use, without reporting them. FreeAllBlobs
// resets only the ring, so the free list, which would point into freed memory, and the counters
// are reset here.
void CMemoryPool::Clear()
{
	FreeAllBlobs();
	m_pHeadOfFreeList = nullptr;
	m_nBlocksAllocated = 0;
	m_nPeakAlloc = 0;
	m_nNumBlobs = 0;
	m_nTotalBlocks = 0;
}

void CMemoryPool::ReportLeaks()
{
	// Unlike the destructor, this reports even when the count is zero.
	if ( MemoryPoolReportFunc_t pfnReport = s_pfnErrorReport.load( std::memory_order_acquire ) )
		pfnReport( "Memory leak: mempool blocks left in memory: %d\n", m_nBlocksAllocated );
}

void CMemoryPool::PrintStats()
{
	// Capacity counts usable block bytes only, without magic words or padding. Multiplying as
	// floats avoids overflowing 32-bit integers.
	const float flCapacity = static_cast< float >( m_nBlockSize ) * static_cast< float >( m_nTotalBlocks );
	SpewMsg( "Block size: %s\tAlloc'd: %d (peak: %d)\tNum blobs: %d (%s)\n", Q_PrettySize( 2, true, false, static_cast< float >( m_nBlockSize ) ),
			 m_nBlocksAllocated, m_nPeakAlloc, m_nNumBlobs, Q_PrettySize( 2, true, false, flCapacity ) );
}

void CMemoryPool::SetErrorReportFunc( MemoryPoolReportFunc_t pfnReport )
{
	s_pfnErrorReport.store( pfnReport, std::memory_order_release );
}

void CMemoryPool::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "CMemoryPool", this, pchName );
	// Each blob is one allocation, so claiming it covers all the blocks inside.
	for ( const CBlob *pBlob = m_BlobHead.m_pNext; pBlob != &m_BlobHead; pBlob = pBlob->m_pNext )
		validator.ClaimMemory( pBlob );
	validator.Pop();
}
