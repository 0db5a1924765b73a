// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::atomic< int > g_cAssertSpews{ 0 };
std::string g_strCollected; // written only while a single thread spews

SpewRetval_t CountingOutputFunc( SpewType_t spewType, const char * )
{
	if ( spewType == SPEW_ASSERT )
		++g_cAssertSpews;
	return SPEW_CONTINUE;
}

SpewRetval_t CollectingOutputFunc( SpewType_t, const char *pMsg )
{
	g_strCollected += pMsg;
	return SPEW_CONTINUE;
}
}

// Many threads allocate and free through the arena (contended callers fall back to malloc), the
// call-stack tracking and plain malloc at once, while another thread keeps dumping both diagnostics.
// Afterwards every counter and diagnostic is back where it started.
TEST( MemStdThreads, ConcurrentAllocFreeWithDiagnosticsOn )
{
	SetSpewOutputFunc( &CountingOutputFunc );
	IMemAlloc *pMemAlloc = g_pMemAllocKestrel();
	const int64_t nBlocksStart = pMemAlloc->GetBlocksAllocated();
	const int64_t nBytesStart = pMemAlloc->GetLogicalBytesAllocated();

	pMemAlloc->DumpTrackedAllocs( 16, 64, 1000000 );
	pMemAlloc->SetStackTracking( 16, 256, 0, false );

	constexpr int k_cThreads = 4;
	constexpr int k_cRounds = 3000;
	std::atomic< bool > bStop{ false };
	std::thread dumper( [ & ] {
		while ( !bStop.load() )
		{
			pMemAlloc->DumpTrackedAllocs( 16, 64, 1000000 );
			pMemAlloc->DumpMemTrackingStats( 1 << 30, 0, 0, false );
		}
	} );
	std::vector< std::thread > vecThreads;
	for ( int iThread = 0; iThread < k_cThreads; ++iThread )
	{
		vecThreads.emplace_back( [ pMemAlloc, iThread ] {
			std::mt19937 rng( iThread );
			std::vector< unsigned char * > vecLive;
			for ( int i = 0; i < k_cRounds; ++i )
			{
				const size_t nSize = 16 + rng() % 241;
				unsigned char *p = static_cast< unsigned char * >( i % 2 ? pMemAlloc->Alloc( nSize ) : pMemAlloc->Alloc( nSize, "threads", iThread ) );
				memset( p, iThread, nSize );
				vecLive.push_back( p );
				if ( vecLive.size() > 32 )
				{
					const size_t iVictim = rng() % vecLive.size();
					EXPECT_EQ( vecLive[ iVictim ][ 0 ], iThread );
					if ( rng() % 4 == 0 )
						vecLive[ iVictim ] = static_cast< unsigned char * >( pMemAlloc->Realloc( vecLive[ iVictim ], 16 + rng() % 241 ) );
					pMemAlloc->Free( vecLive[ iVictim ] );
					vecLive.erase( vecLive.begin() + iVictim );
				}
			}
			for ( unsigned char *p : vecLive )
				pMemAlloc->Free( p );
		} );
	}
	for ( std::thread &thread : vecThreads )
		thread.join();
	bStop = true;
	dumper.join();

	EXPECT_EQ( pMemAlloc->GetBlocksAllocated(), nBlocksStart );
	EXPECT_EQ( pMemAlloc->GetLogicalBytesAllocated(), nBytesStart );
	EXPECT_EQ( g_cAssertSpews.load(), 0 );

	// No arena block and no tracking record is left.
	SetSpewOutputFunc( &CollectingOutputFunc );
	pMemAlloc->SetStackTracking( 0, 0, 0, false );
	pMemAlloc->DumpTrackedAllocs( 0, 0, 0 );
	pMemAlloc->DumpMemTrackingStats( 0, 0, 0, false );
	SetSpewOutputFunc( nullptr );
	EXPECT_NE( g_strCollected.find( "No tracked allocs currently in use." ), std::string::npos ) << g_strCollected;
	EXPECT_EQ( g_strCollected.find( "\t" ), std::string::npos ) << "a tracking record outlived its block:\n" << g_strCollected;
}

// Eight threads make 100,000 blocks each (mixed sizes, some grown by Realloc); once they have ended
// the counters hold exactly those blocks and their usable sizes. Eight new threads (taking over the
// ended threads' counter slots) then free every block made by another thread, which leaves the
// counters at their start values.
TEST( MemStdThreads, CountersAreExactAcrossThreadsAndCrossThreadFrees )
{
	IMemAlloc *pMemAlloc = g_pMemAllocKestrel();
	const int64_t nBlocksStart = pMemAlloc->GetBlocksAllocated();
	const int64_t nBytesStart = pMemAlloc->GetLogicalBytesAllocated();

	constexpr int k_cThreads = 8;
	constexpr int k_cBlocksPerThread = 100000;
	std::vector< std::vector< void * > > vecBlocks( k_cThreads );
	std::vector< int64_t > vecBytes( k_cThreads, 0 );
	std::vector< std::thread > vecThreads;
	for ( int iThread = 0; iThread < k_cThreads; ++iThread )
	{
		vecThreads.emplace_back( [ pMemAlloc, iThread, &vecBlocks, &vecBytes ] {
			std::mt19937 rng( 100 + iThread );
			std::vector< void * > &vecMine = vecBlocks[ iThread ];
			vecMine.reserve( k_cBlocksPerThread );
			for ( int i = 0; i < k_cBlocksPerThread; ++i )
			{
				void *p = pMemAlloc->Alloc( 1 + rng() % 256 );
				if ( i % 16 == 0 )
					p = pMemAlloc->Realloc( p, 200 + rng() % 600 );
				vecMine.push_back( p );
				vecBytes[ iThread ] += ( int64_t )pMemAlloc->GetSize( p );
			}
		} );
	}
	for ( std::thread &thread : vecThreads )
		thread.join();
	vecThreads.clear();

	int64_t nBytesMade = 0;
	for ( int64_t nBytes : vecBytes )
		nBytesMade += nBytes;
	EXPECT_EQ( pMemAlloc->GetBlocksAllocated(), nBlocksStart + k_cThreads * k_cBlocksPerThread );
	EXPECT_EQ( pMemAlloc->GetLogicalBytesAllocated(), nBytesStart + nBytesMade );

	for ( int iThread = 0; iThread < k_cThreads; ++iThread )
	{
		vecThreads.emplace_back( [ pMemAlloc, iThread, &vecBlocks ] {
			for ( void *p : vecBlocks[ ( iThread + 1 ) % k_cThreads ] )
				pMemAlloc->Free( p );
		} );
	}
	for ( std::thread &thread : vecThreads )
		thread.join();

	EXPECT_EQ( pMemAlloc->GetBlocksAllocated(), nBlocksStart );
	EXPECT_EQ( pMemAlloc->GetLogicalBytesAllocated(), nBytesStart );
}
