/*
 * Checks CMemoryPool from the outside: block size, alignment and reuse order, how blobs are added
 * in each grow mode, the size limits, leak reports, refused double frees and the statistics text.
 * A typical test builds a pool on the stack, allocates from it, compares its counters and frees
 * what is left before the scope ends, because the destructor reports blocks still in use. Asserts,
 * spew and leak reports are caught by scoped helpers. The leak helper keeps its texts in static
 * storage and has to outlive the pools it watches.
 */
#include "raro1/mempool.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// Reads the 32-bit mark in the four bytes right before a block. It is also used on freed blocks,
// which works only while the pool still holds their blob.
int32_t MagicBefore( const void *pBlock )
{
	int32_t nMagic;
	memcpy( &nMagic, static_cast< const char * >( pBlock ) - sizeof( int32_t ), sizeof( nMagic ) );
	return nMagic;
}

// Collects the leak reports of the pool's process-wide report function while it lives.
class CLeakReports
{
public:
	// The pool takes a plain function pointer without a context argument, so the texts go to a
	// static vector. Clearing it here keeps out the reports of an earlier instance. Two instances
	// alive at once would share the list, and the first to end would unset the function for both.
	CLeakReports()
	{
		s_vecReports.clear();
		CMemoryPool::SetErrorReportFunc( &Record );
	}
	~CLeakReports() { CMemoryPool::SetErrorReportFunc( nullptr ); }
	CLeakReports( const CLeakReports & ) = delete;
	CLeakReports &operator=( const CLeakReports & ) = delete;

	const std::vector< std::string > &Reports() const { return s_vecReports; }

private:
	static void Record( const char *pszFormat, ... )
	{
		// Longer reports are cut to 255 characters; vsnprintf still ends the text with a zero.
		char szText[ 256 ];
		va_list args;
		va_start( args, pszFormat );
		vsnprintf( szText, sizeof( szText ), pszFormat, args );
		va_end( args );
		s_vecReports.emplace_back( szText );
	}

	static inline std::vector< std::string > s_vecReports;
};
} // namespace

TEST( MemoryPool, BlocksAreAlignedAndMarked )
{
	// Block size as asked, and the distance between neighbouring blocks of one blob.
	struct Case { int32_t nAsked; int32_t nBlockSize; intptr_t nStride; };
	// The stride is the block size plus the 4-byte mark, rounded up to 8: 12 + 4 = 16 stays 16,
	// but 13 + 4 = 17 becomes 24. Requests below 8 are raised to 8 first, so 1 gives 8 + 4 = 12,
	// then 16.
	const Case cases[] = {
		{ 1, 8, 16 }, { 4, 8, 16 }, { 8, 8, 16 }, { 12, 12, 16 }, { 13, 13, 24 }, { 16, 16, 24 }, { 20, 20, 24 }, { 100, 100, 104 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nAsked );
		CAssertCapture asserts;
		// Ten blocks per blob and ten allocations keep all blocks in one blob, which the stride
		// check depends on.
		CMemoryPool pool( c.nAsked, 10, CMemoryPool::GROW_FIXED );
		EXPECT_EQ( pool.BlockSize(), c.nBlockSize );
		std::vector< char * > vecBlocks;
		for ( int i = 0; i < 10; ++i )
		{
			char *pBlock = static_cast< char * >( pool.Alloc() );
			ASSERT_NE( pBlock, nullptr );
			EXPECT_EQ( reinterpret_cast< uintptr_t >( pBlock ) % 8, 0u ) << "block " << i;
			if ( !vecBlocks.empty() )
			{
				EXPECT_EQ( pBlock - vecBlocks.back(), c.nStride ) << "block " << i;
			}
			vecBlocks.push_back( pBlock );
		}
		// Filling every block whole leaves every neighbour's magic word alone.
		for ( char *pBlock : vecBlocks )
			memset( pBlock, 0x5A, static_cast< size_t >( c.nBlockSize ) );
		for ( char *pBlock : vecBlocks )
			EXPECT_EQ( MagicBefore( pBlock ), k_nMemPoolMagic_InUse );
		// The literals here pin the bit patterns, so a changed constant is noticed even though the
		// comparison above would still pass.
		EXPECT_EQ( static_cast< uint32_t >( MagicBefore( vecBlocks[ 0 ] ) ), 0xAAAAAAAAu );
		pool.Free( vecBlocks[ 3 ] );
		EXPECT_EQ( static_cast< uint32_t >( MagicBefore( vecBlocks[ 3 ] ) ), 0xEEEEEEEEu );
		EXPECT_EQ( MagicBefore( vecBlocks[ 4 ] ), k_nMemPoolMagic_InUse );
		EXPECT_EQ( pool.Alloc(), vecBlocks[ 3 ] ) << "the last freed block comes back first";
		EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
		for ( char *pBlock : vecBlocks )
			pool.Free( pBlock );
		EXPECT_EQ( pool.Count(), 0 );
	}
}

TEST( MemoryPool, HoldsAtomicPointersAcrossBlobs )
{
	// The key-name pool's chain items are atomic pointers: every block must take one.
	CMemoryPool pool( 16, 256, CMemoryPool::GROW_FIXED );
	std::vector< std::atomic< void * > * > vecItems;
	for ( int i = 0; i < 600; ++i )
	{
		// Two pointers take 16 bytes on a 64-bit build, exactly the block size, so the sized Alloc
		// accepts them.
		void *pBlock = pool.Alloc( sizeof( std::atomic< void * > ) * 2 );
		ASSERT_NE( pBlock, nullptr );
		ASSERT_EQ( reinterpret_cast< uintptr_t >( pBlock ) % alignof( std::atomic< void * > ), 0u ) << i;
		auto *pItem = new ( pBlock ) std::atomic< void * >( pBlock );
		vecItems.push_back( pItem );
	}
	// 600 blocks at 256 a blob need three blobs: 256 + 256 + 88.
	EXPECT_EQ( pool.NumBlobs(), 3 );
	// Each item holds its own address, so overlapping blocks would show up as a wrong value.
	for ( std::atomic< void * > *pItem : vecItems )
		EXPECT_EQ( pItem->load(), static_cast< void * >( pItem ) );
	for ( std::atomic< void * > *pItem : vecItems )
		pool.Free( pItem );
}

TEST( MemoryPool, GrowNoneStopsAtItsOneBlob )
{
	CAssertCapture asserts;
	CMemoryPool pool( 8, 10, CMemoryPool::GROW_NONE );
	EXPECT_EQ( pool.NumBlobs(), 1 ) << "made by the constructor";
	std::vector< void * > vecBlocks;
	for ( int i = 0; i < 10; ++i )
		vecBlocks.push_back( pool.Alloc() );
	// A set drops duplicates, so ten entries prove that no block was handed out twice.
	EXPECT_EQ( std::set< void * >( vecBlocks.begin(), vecBlocks.end() ).size(), 10u );
	EXPECT_EQ( pool.Alloc(), nullptr );
	EXPECT_EQ( pool.Count(), 10 );
	EXPECT_EQ( asserts.Count(), 0 ) << "a full GROW_NONE pool is no fault";

	// With the pool full, only the freed block can serve the next Alloc. The count goes 10, 9, 10,
	// so the peak stays at 10.
	pool.Free( vecBlocks[ 6 ] );
	EXPECT_EQ( pool.Alloc(), vecBlocks[ 6 ] );
	EXPECT_EQ( pool.NumBlobs(), 1 );
	EXPECT_EQ( pool.PeakCount(), 10 );
	for ( void *pBlock : vecBlocks )
		pool.Free( pBlock );
}

TEST( MemoryPool, BlobsGrowByMode )
{
	struct Case { int32_t nMode; std::vector< int32_t > vecBlobBlocks; };
	// Increasing mode adds 16 blocks more with each blob, 96 in all after three; the fixed modes
	// reach 48.
	const Case cases[] = {
		{ CMemoryPool::GROW_INCREASING, { 16, 32, 48 } },
		{ CMemoryPool::GROW_FIXED, { 16, 16, 16 } },
		{ CMemoryPool::GROW_FIXED_QUIET, { 16, 16, 16 } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nMode );
		CMemoryPool pool( 16, 16, c.nMode );
		EXPECT_EQ( pool.NumBlobs(), 0 ) << "no blob before the first allocation";
		std::vector< int32_t > vecBlobBlocks;
		std::vector< void * > vecBlocks;
		int32_t nTotalBefore = 0;
		// Runs until the third blob exists and is full. The full check alone would end the loop at
		// once, as an empty pool has 0 of 0 blocks in use.
		while ( pool.NumBlobs() < 3 || pool.Count() < pool.TotalBlocks() )
		{
			const int nBlobsBefore = pool.NumBlobs();
			vecBlocks.push_back( pool.Alloc() );
			ASSERT_NE( vecBlocks.back(), nullptr );
			if ( pool.NumBlobs() != nBlobsBefore )
			{
				// The rise of the total at the moment a blob appears is the size of that blob.
				vecBlobBlocks.push_back( pool.TotalBlocks() - nTotalBefore );
				nTotalBefore = pool.TotalBlocks();
			}
		}
		EXPECT_EQ( vecBlobBlocks, c.vecBlobBlocks );
		EXPECT_EQ( std::set< void * >( vecBlocks.begin(), vecBlocks.end() ).size(), vecBlocks.size() );
		for ( void *pBlock : vecBlocks )
			pool.Free( pBlock );
	}
}

// A long-lived pool of one-block blobs passes 65,535 blobs; the count keeps counting.
TEST( MemoryPool, BlobCountPassesSixteenBits )
{
	CMemoryPool pool( 8, 1, CMemoryPool::GROW_FIXED );
	// 65,538 blobs; a 16-bit counter would show 2.
	const int32_t nBlobs = 0x10000 + 2;
	std::vector< void * > vecBlocks;
	vecBlocks.reserve( nBlobs );
	for ( int32_t i = 0; i < nBlobs; ++i )
		vecBlocks.push_back( pool.Alloc() );
	EXPECT_EQ( pool.NumBlobs(), nBlobs );
	EXPECT_EQ( pool.TotalBlocks(), nBlobs );
	EXPECT_EQ( std::set< void * >( vecBlocks.begin(), vecBlocks.end() ).size(), vecBlocks.size() );
	for ( void *pBlock : vecBlocks )
		pool.Free( pBlock );
}

TEST( MemoryPool, SizedAllocRefusesLargerThanTheBlock )
{
	CMemoryPool pool( 24, 4, CMemoryPool::GROW_FIXED );
	// One byte too many is refused and leaves the count alone, while exactly 24 fits.
	EXPECT_EQ( pool.Alloc( 25 ), nullptr );
	EXPECT_EQ( pool.Count(), 0 );
	void *pBlock = pool.Alloc( 24 );
	EXPECT_NE( pBlock, nullptr );
	EXPECT_EQ( pool.Count(), 1 );
	pool.Free( pBlock );
	pool.Free( nullptr );
	EXPECT_EQ( pool.Count(), 0 );
}

TEST( MemoryPool, LeaksAreReportedOnDestructionNotOnClear )
{
	CLeakReports leaks;
	{
		CMemoryPool pool( 8, 4, CMemoryPool::GROW_INCREASING );
		void *rgpBlocks[ 5 ];
		// Five blocks go past the first blob of four, so the report has to count across blobs: 5 -
		// 2 = 3 left.
		for ( void *&pBlock : rgpBlocks )
			pBlock = pool.Alloc();
		pool.Free( rgpBlocks[ 1 ] );
		pool.Free( rgpBlocks[ 4 ] );
		// An explicit report leaves the pool as it is, so the destructor reports the same 3 again.
		pool.ReportLeaks();
		ASSERT_EQ( leaks.Reports().size(), 1u );
		EXPECT_EQ( leaks.Reports()[ 0 ], "Memory leak: mempool blocks left in memory: 3\n" );
	}
	ASSERT_EQ( leaks.Reports().size(), 2u ) << "destroyed with 3 blocks in use";
	EXPECT_EQ( leaks.Reports()[ 1 ], "Memory leak: mempool blocks left in memory: 3\n" );

	{
		CMemoryPool pool( 8, 4, CMemoryPool::GROW_FIXED );
		for ( int i = 0; i < 6; ++i )
			pool.Alloc();
		// Clear drops six blocks still in use without a report and takes the counters, the peak
		// included, back to zero.
		pool.Clear();
		EXPECT_EQ( pool.Count(), 0 );
		EXPECT_EQ( pool.PeakCount(), 0 );
		EXPECT_EQ( pool.NumBlobs(), 0 );
		EXPECT_EQ( pool.TotalBlocks(), 0 );
		// A cleared pool grows again from nothing.
		pool.Free( pool.Alloc() );
		EXPECT_EQ( pool.NumBlobs(), 1 );
	}
	EXPECT_EQ( leaks.Reports().size(), 2u ) << "neither Clear nor an empty pool's end reports";
}

TEST( MemoryPool, SecondFreeIsRefused )
{
	CAssertCapture asserts;
	CMemoryPool pool( 16, 8, CMemoryPool::GROW_FIXED );
	void *pFirst = pool.Alloc();
	void *pKept = pool.Alloc();
	pool.Free( pFirst );
	// The first Free has changed the mark, so this one fails the in-use check and leaves the free
	// list alone. Otherwise the block would be listed twice and go to two owners.
	pool.Free( pFirst );
	EXPECT_EQ( asserts.CountOf( "k_nMemPoolMagic_InUse == *(( (int *) pMem) - 1)" ), 1 );
	EXPECT_EQ( pool.Count(), 1 );

	// Freed once only: the block comes back once, then the pool moves on to fresh blocks.
	void *pA = pool.Alloc();
	void *pB = pool.Alloc();
	EXPECT_NE( pA, pB );
	EXPECT_EQ( pA, pFirst );
	EXPECT_NE( pB, pKept );
	EXPECT_EQ( pool.Count(), 3 );
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
	for ( void *pBlock : { pA, pB, pKept } )
		pool.Free( pBlock );
}

TEST( MemoryPool, BlobSizeIsLimitedWithoutWrapping )
{
	// 4097 blocks of 1 MiB are just over 2^32 bytes: cut to the 256 MiB limit, not wrapped to one block.
	CAssertCapture asserts;
	// With its mark a block takes 2^20 - 8 + 4 bytes, rounded up to 2^20, so the limit holds 256
	// of them.
	CMemoryPool pool( ( 1 << 20 ) - 8, 4097, CMemoryPool::GROW_FIXED );
	void *pBlock = pool.Alloc();
	ASSERT_NE( pBlock, nullptr );
	EXPECT_EQ( pool.NumBlobs(), 1 );
	EXPECT_EQ( pool.TotalBlocks(), 256 );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	pool.Free( pBlock );
}

TEST( MemoryPool, RunningOutIsReportedUnlessQuiet )
{
	// A block larger than the blob limit leaves no room for a single block: the pool cannot grow.
	struct Case { int32_t nMode; int nAsserts; };
	const Case cases[] = { { CMemoryPool::GROW_FIXED, 1 }, { CMemoryPool::GROW_INCREASING, 1 }, { CMemoryPool::GROW_FIXED_QUIET, 0 } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nMode );
		CAssertCapture asserts;
		// The block size alone equals the 256 MiB limit, so the mark already pushes a single block
		// over it. Quiet mode fails the same way, only without the assert.
		CMemoryPool pool( 0x10000000, 4, c.nMode );
		EXPECT_EQ( pool.Alloc(), nullptr );
		EXPECT_EQ( asserts.CountOf( "CMemoryPool::Alloc: ran out of memory" ), c.nAsserts );
		EXPECT_EQ( pool.Count(), 0 );
		EXPECT_EQ( pool.NumBlobs(), 0 );
	}
}

TEST( MemoryPool, StatsAndValidation )
{
	CMemoryPool pool( 16, 70, CMemoryPool::GROW_FIXED );
	// The 71st block forces a second blob; freeing 30 leaves 41 in use.
	void *rgpBlocks[ 71 ];
	for ( void *&pBlock : rgpBlocks )
		pBlock = pool.Alloc();
	for ( int i = 0; i < 30; ++i )
		pool.Free( rgpBlocks[ i ] );
	{
		CSpewCapture spew;
		pool.PrintStats();
		// The size counts block bytes without marks or padding: 2 x 70 x 16 = 2240 bytes, or 2.19
		// KB.
		EXPECT_EQ( spew.Spews(), std::vector< std::string >{ "Block size: 16 bytes\tAlloc'd: 41 (peak: 71)\tNum blobs: 2 (2.19 KB)\n" } );
	}

	CClaimRecorder recorder;
	pool.Validate( recorder.Validator(), "m_pool" );
	EXPECT_EQ( recorder.Paths(), ( std::vector< std::string >{ "m_pool", "m_pool" } ) ) << "one claim per blob";
	for ( int i = 30; i < 71; ++i )
		pool.Free( rgpBlocks[ i ] );
}
