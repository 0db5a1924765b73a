// Pool of fixed-size blocks carved from larger allocations ("blobs") of the global allocator, for
// objects made and dropped often. A magic word right before each block tells free from in use, so
// double frees and stray writes are caught. Blocks are 8-byte aligned. No locking: one thread at a
// time, or the owner locks. Blobs go back to the allocator only on Clear or destruction.
#pragma once

#include <cstdint>

class CValidator;

constexpr int32_t k_nMemPoolMagic_InUse = static_cast< int32_t >( 0xAAAAAAAAu );
constexpr int32_t k_nMemPoolMagic_Free = static_cast< int32_t >( 0xEEEEEEEEu );

class CMemoryPool
{
public:
	enum MemoryPoolGrowType_t : int32_t
	{
		GROW_NONE = 0,        // one blob, made by the constructor
		GROW_INCREASING = 1,  // the k-th blob holds k times blocks-per-blob blocks
		GROW_FIXED = 2,       // every blob holds blocks-per-blob blocks
		GROW_FIXED_QUIET = 3, // as GROW_FIXED; out of memory is a silent null instead of the end of the process
	};

	// printf-style receiver of leak reports.
	typedef void ( *MemoryPoolReportFunc_t )( const char *pszFormat, ... );

	// Block sizes below 8 become 8 (a free block holds the free-list link).
	CMemoryPool( int32_t nBlockSize, int32_t nBlocksPerBlob, int32_t nGrowMode );
	// Reports blocks still in use, then frees every blob.
	~CMemoryPool();
	CMemoryPool( const CMemoryPool & ) = delete;
	CMemoryPool &operator=( const CMemoryPool & ) = delete;

	// Null when the pool cannot grow (GROW_NONE full, or no memory in GROW_FIXED_QUIET).
	void *Alloc();
	// Null when unSize exceeds the block size.
	void *Alloc( uint32_t unSize );
	// Null is ignored; a block that is not in use (a second free) asserts and is left alone.
	void Free( void *pMem );
	// Frees every blob and resets the counts, without a leak report.
	void Clear();

	void ReportLeaks();
	void PrintStats();
	// Process-wide; null switches leak reports off.
	static void SetErrorReportFunc( MemoryPoolReportFunc_t pfnReport );
	void Validate( CValidator &validator, const char *pchName ) const;

	int32_t BlockSize() const { return m_nBlockSize; }
	int32_t Count() const { return m_nBlocksAllocated; }
	int32_t PeakCount() const { return m_nPeakAlloc; }
	int32_t NumBlobs() const { return m_nNumBlobs; }
	int32_t TotalBlocks() const { return m_nTotalBlocks; }

private:
	struct CBlob
	{
		CBlob *m_pNext;
		CBlob *m_pPrev;
		int32_t m_cubSize; // Stride() x its blocks
	};

	void AddNewBlob();
	void FreeAllBlobs();
	// Distance between two blocks: block and magic word, rounded up so every block stays 8-aligned.
	int32_t Stride() const;

	int32_t m_nBlockSize;
	int32_t m_nBlocksPerBlob;
	int32_t m_nGrowMode;
	CBlob m_BlobHead; // sentinel of the circular blob list
	void *m_pHeadOfFreeList;
	int32_t m_nBlocksAllocated;
	int32_t m_nPeakAlloc;
	int32_t m_nNumBlobs;
	int32_t m_nTotalBlocks;
};
