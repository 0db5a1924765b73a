// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
std::string g_strSpew;

SpewRetval_t CollectingOutputFunc( SpewType_t, const char *pMsg )
{
	g_strSpew += pMsg;
	return SPEW_CONTINUE; // an assertion answered "continue" does not break
}

// Collects every spew (assertions included) for one test.
class CSpewCollector
{
public:
	CSpewCollector()
	{
		g_strSpew.clear();
		SetSpewOutputFunc( &CollectingOutputFunc );
		// Call stacks print through the "console" group at level 1; the logger normally sets it.
		SpewSetGroupLevel( "console", 1, 1 );
	}
	~CSpewCollector() { SetSpewOutputFunc( nullptr ); }
	std::string Take()
	{
		std::string str;
		str.swap( g_strSpew );
		return str;
	}
};

size_t CountOf( const std::string &str, const std::string &strNeedle )
{
	size_t c = 0;
	for ( size_t i = str.find( strNeedle ); i != std::string::npos; i = str.find( strNeedle, i + 1 ) )
		++c;
	return c;
}

IMemAlloc *MemAlloc()
{
	return g_pMemAllocKestrel();
}

// The counters are process-wide; a test compares them with their values when it began.
struct CounterSnapshot_t
{
	CounterSnapshot_t() : m_nBlocks( MemAlloc()->GetBlocksAllocated() ), m_nBytes( MemAlloc()->GetLogicalBytesAllocated() ) {}
	int64_t BlocksDelta() const { return MemAlloc()->GetBlocksAllocated() - m_nBlocks; }
	int64_t BytesDelta() const { return MemAlloc()->GetLogicalBytesAllocated() - m_nBytes; }
	int64_t m_nBlocks;
	int64_t m_nBytes;
};

// Switches the tracking arena off and returns it to its empty state (no arena block may be live).
void ResetArena()
{
	CSpewCollector spew;
	MemAlloc()->DumpTrackedAllocs( 0, 0, 0 );
	EXPECT_NE( spew.Take().find( "No tracked allocs currently in use." ), std::string::npos ) << "an arena block leaked";
}
}

TEST( MemStd, CountersFollowBlocks )
{
	const CounterSnapshot_t start;

	void *pZero = MemAlloc()->Alloc( 0 );
	void *pZero2 = MemAlloc()->Alloc( 0 );
	ASSERT_NE( pZero, nullptr );
	EXPECT_NE( pZero, pZero2 );
	EXPECT_EQ( start.BlocksDelta(), 2 );
	MemAlloc()->Free( pZero );
	MemAlloc()->Free( pZero2 );
	EXPECT_EQ( start.BlocksDelta(), 0 );
	EXPECT_EQ( start.BytesDelta(), 0 );

	char *p = static_cast< char * >( MemAlloc()->Alloc( 100, "memstd_test", __LINE__ ) );
	ASSERT_NE( p, nullptr );
	EXPECT_EQ( start.BlocksDelta(), 1 );
	EXPECT_EQ( start.BytesDelta(), static_cast< int64_t >( MemAlloc()->GetSize( p ) ) );
	EXPECT_GE( MemAlloc()->GetSize( p ), 100u );
	memset( p, 'a', 100 );

	// Growing keeps the contents and the count of blocks; the bytes follow the usable size.
	p = static_cast< char * >( MemAlloc()->Realloc( p, 5000 ) );
	ASSERT_NE( p, nullptr );
	EXPECT_EQ( std::string( p, 100 ), std::string( 100, 'a' ) );
	EXPECT_EQ( start.BlocksDelta(), 1 );
	EXPECT_EQ( start.BytesDelta(), static_cast< int64_t >( malloc_usable_size( p ) ) );

	EXPECT_EQ( MemAlloc()->Realloc( p, 0 ), nullptr );
	EXPECT_EQ( start.BlocksDelta(), 0 );
	EXPECT_EQ( start.BytesDelta(), 0 );

	void *pNew = MemAlloc()->Realloc( nullptr, 24, "memstd_test", __LINE__ );
	ASSERT_NE( pNew, nullptr );
	EXPECT_EQ( start.BlocksDelta(), 1 );
	MemAlloc()->Free( pNew, "memstd_test", __LINE__ );
	MemAlloc()->Free( nullptr );
	EXPECT_EQ( MemAlloc()->Realloc( nullptr, 0 ), nullptr );
	EXPECT_EQ( start.BlocksDelta(), 0 );
	EXPECT_EQ( start.BytesDelta(), 0 );
	EXPECT_FALSE( MemAlloc()->IsDebugHeap() );
}

namespace
{
size_t g_cAllocErrors = 0;
void CountingAllocErrorFn( size_t )
{
	++g_cAllocErrors;
}
}

TEST( MemStd, PlatWrappers )
{
	const CounterSnapshot_t start;
	Plat_SetAllocErrorFn( &CountingAllocErrorFn );
	g_cAllocErrors = 0;

	void *p = Plat_Alloc( 40 );
	ASSERT_NE( p, nullptr );
	p = Plat_Realloc( p, 400 );
	ASSERT_NE( p, nullptr );
	EXPECT_EQ( start.BlocksDelta(), 1 );
	// Size 0 frees: its null answer is not an allocation failure.
	EXPECT_EQ( Plat_Realloc( p, 0 ), nullptr );
	EXPECT_EQ( g_cAllocErrors, 0u );
	Plat_Free( Plat_Alloc( 1 ) );
	EXPECT_EQ( start.BlocksDelta(), 0 );

	Plat_SetAllocErrorFn( nullptr );
}

// DumpTrackedAllocs( 16, 64, 10 ): header offset 64, so blocks lie 512 bytes apart.
TEST( MemStd, TrackingArenaServesTheNextAllocations )
{
	CSpewCollector spew;
	const CounterSnapshot_t start;
	MemAlloc()->DumpTrackedAllocs( 16, 64, 10 );
	// The total of tracked allocations made runs for the life of the process.
	int nMadeBefore = -1;
	ASSERT_EQ( sscanf( spew.Take().c_str(), "No tracked allocs currently in use. Total %d\n", &nMadeBefore ), 1 );

	std::vector< char * > vecBlocks;
	char *pOutOfRange = static_cast< char * >( MemAlloc()->Alloc( 65 ) ); // not counted against the ten
	for ( int i = 0; i < 11; ++i )
		vecBlocks.push_back( static_cast< char * >( MemAlloc()->Alloc( 16 + i ) ) );
	char *const pBase = vecBlocks[ 0 ];
	for ( int i = 0; i < 10; ++i )
	{
		EXPECT_EQ( vecBlocks[ i ], pBase + 512 * i ) << "block " << i;
		EXPECT_EQ( MemAlloc()->GetSize( vecBlocks[ i ] ), static_cast< size_t >( 16 + i ) ) << "an arena block's size is its requested size";
	}
	const uintptr_t uEleventh = reinterpret_cast< uintptr_t >( vecBlocks[ 10 ] );
	EXPECT_TRUE( uEleventh < reinterpret_cast< uintptr_t >( pBase ) || uEleventh >= reinterpret_cast< uintptr_t >( pBase ) + 1024 * 1024 ) << "the eleventh comes from malloc";
	EXPECT_EQ( start.BlocksDelta(), 12 );
	EXPECT_EQ( MemAlloc()->GetBlocksAllocated() - start.m_nBlocks, 12 );

	// A dump with live blocks prints their call stacks, keeps the block sizes and only takes the new count.
	MemAlloc()->DumpTrackedAllocs( 100, 200, 3 );
	const std::string strDump = spew.Take();
	EXPECT_NE( strDump.find( "Tracked allocs currently in use. 10 Total " + std::to_string( nMadeBefore + 10 ) + "\n" ), std::string::npos ) << strDump;
	EXPECT_EQ( CountOf( strDump, "Stack 0: " ), 10u ) << strDump;
	char *pStillSmall = static_cast< char * >( MemAlloc()->Alloc( 30 ) );
	char *pNewRange = static_cast< char * >( MemAlloc()->Alloc( 150 ) );
	EXPECT_EQ( pStillSmall, pBase + 512 * 10 ) << "old size range and stride kept";
	EXPECT_FALSE( pNewRange >= pBase && pNewRange < pBase + 1024 * 1024 ) << "new size range not taken";

	// A freed arena block is reused only after a dump has rebuilt the free list.
	MemAlloc()->Free( vecBlocks[ 3 ] );
	char *pAfterFree = static_cast< char * >( MemAlloc()->Alloc( 20 ) );
	EXPECT_EQ( pAfterFree, pBase + 512 * 11 );
	MemAlloc()->DumpTrackedAllocs( 16, 64, 1 );
	EXPECT_NE( spew.Take().find( "Tracked allocs currently in use. 11 Total " + std::to_string( nMadeBefore + 12 ) + "\n" ), std::string::npos );
	vecBlocks[ 3 ] = static_cast< char * >( MemAlloc()->Alloc( 20 ) );
	EXPECT_EQ( vecBlocks[ 3 ], pBase + 512 * 3 );

	// Moving an arena block out keeps its bytes and frees it.
	memcpy( vecBlocks[ 0 ], "0123456789abcdef", 16 );
	char *pMoved = static_cast< char * >( MemAlloc()->Realloc( vecBlocks[ 0 ], 1000 ) );
	EXPECT_EQ( std::string( pMoved, 16 ), "0123456789abcdef" );
	vecBlocks[ 0 ] = pMoved;

	for ( char *p : vecBlocks )
		MemAlloc()->Free( p );
	for ( char *p : { pOutOfRange, pStillSmall, pNewRange, pAfterFree } )
		MemAlloc()->Free( p );
	EXPECT_EQ( start.BlocksDelta(), 0 );
	EXPECT_EQ( start.BytesDelta(), 0 );
	EXPECT_EQ( spew.Take(), "" ) << "no assertion while freeing";
	ResetArena();
}

// The last block of a full arena ends exactly at the arena's end; handing out and Free use the
// same bound, so it goes back to the arena instead of to free().
TEST( MemStd, FullArenaLastBlockFreesCleanly )
{
	CSpewCollector spew;
	const CounterSnapshot_t start;
	MemAlloc()->DumpTrackedAllocs( 16, 64, 4096 );
	constexpr int k_cBlocks = 1024 * 1024 / 512;
	std::vector< char * > vecBlocks;
	for ( int i = 0; i < k_cBlocks + 1; ++i )
	{
		vecBlocks.push_back( static_cast< char * >( MemAlloc()->Alloc( 64 ) ) );
		memset( vecBlocks.back(), 0x5A, 64 );
	}
	char *const pBase = vecBlocks[ 0 ];
	EXPECT_EQ( vecBlocks[ k_cBlocks - 1 ], pBase + 512 * ( k_cBlocks - 1 ) ) << "the last block fits";
	EXPECT_FALSE( vecBlocks[ k_cBlocks ] >= pBase && vecBlocks[ k_cBlocks ] < pBase + 1024 * 1024 ) << "a full arena falls back to malloc";

	const int64_t nBlocksBefore = MemAlloc()->GetBlocksAllocated();
	const int64_t nBytesBefore = MemAlloc()->GetLogicalBytesAllocated();
	MemAlloc()->Free( vecBlocks[ k_cBlocks - 1 ] );
	EXPECT_EQ( MemAlloc()->GetBlocksAllocated(), nBlocksBefore - 1 );
	EXPECT_EQ( MemAlloc()->GetLogicalBytesAllocated(), nBytesBefore - 64 );
	vecBlocks[ k_cBlocks - 1 ] = nullptr;

	for ( char *p : vecBlocks )
		MemAlloc()->Free( p );
	EXPECT_EQ( start.BlocksDelta(), 0 );
	EXPECT_EQ( start.BytesDelta(), 0 );
	EXPECT_EQ( spew.Take().find( "Assertion" ), std::string::npos );
	ResetArena();
}

TEST( MemStd, ArenaMisuseIsReported )
{
	CSpewCollector spew;
	MemAlloc()->DumpTrackedAllocs( 16, 64, 2 );
	char *pA = static_cast< char * >( MemAlloc()->Alloc( 32 ) );
	char *pB = static_cast< char * >( MemAlloc()->Alloc( 32 ) );
	ASSERT_EQ( pB, pA + 512 );
	spew.Take();

	// A pointer into the middle of an arena block is reported and left alone: the block stays live.
	MemAlloc()->Free( pA + 8 );
	std::string strSpew = spew.Take();
	EXPECT_NE( strSpew.find( "src/zuza0/memstd (3298) : (iub & (m_nSizeWithStack-1)) == 0\n" ), std::string::npos ) << strSpew;
	EXPECT_EQ( MemAlloc()->GetSize( pA ), 32u );

	// A stray write over the header (which follows the 64-byte user area) is caught by the dump and by Free.
	memset( pB + 64, 0xEE, 4 );
	MemAlloc()->DumpTrackedAllocs( 16, 64, 0 );
	strSpew = spew.Take();
	EXPECT_NE( strSpew.find( "Tracked allocs currently in use. 2 Total " ), std::string::npos ) << strSpew;
	EXPECT_NE( strSpew.find( "sentinel corrupted. skipping.\n" ), std::string::npos ) << strSpew;
	MemAlloc()->Free( pB );
	strSpew = spew.Take();
	EXPECT_NE( strSpew.find( "src/zuza0/memstd (3309) : pAllocTracker->m_uSentinel == 0xaa110ced\n" ), std::string::npos ) << strSpew;

	// pA was never freed by the misaligned call: its own Free finds an intact sentinel.
	MemAlloc()->Free( pA );
	EXPECT_EQ( spew.Take(), "" );
	ResetArena();
}

namespace
{
void *AllocAtSiteA( size_t nSize )
{
	return MemAlloc()->Alloc( nSize, "siteA.cpp", 10 );
}
}

TEST( MemStd, CallStackTrackingTotalsPerSite )
{
	CSpewCollector spew;
	MemAlloc()->SetStackTracking( 16, 4096, 0, true );

	std::vector< void * > vecA;
	for ( int i = 0; i < 3; ++i )
		vecA.push_back( AllocAtSiteA( 32 ) );
	void *pB = MemAlloc()->Alloc( 48, "siteB.cpp", 20 );
	void *pUnknown = MemAlloc()->Alloc( 24 );
	void *pTooSmall = MemAlloc()->Alloc( 8, "tiny.cpp", 1 );
	std::vector< void * > vecBig;
	for ( int i = 0; i < 3; ++i )
		vecBig.push_back( MemAlloc()->Alloc( 1536, "big.cpp", 7 ) );

	MemAlloc()->DumpMemTrackingStats( 0, 0, 1, false );
	std::string strDump = spew.Take();
	const size_t iHeader = strDump.find( "DumpMemTrackingStats 8 0 \n" );
	const size_t iBig = strDump.find( "\t3 items : 4.50 KiB - big.cpp:7\n" );
	const size_t iA = strDump.find( "\t3 items : 96 bytes - siteA.cpp:10\n" );
	const size_t iB = strDump.find( "\t1 items : 48 bytes - siteB.cpp:20\n" );
	const size_t iUnknown = strDump.find( "\t1 items : 24 bytes - unknown:0\n" );
	EXPECT_NE( iHeader, std::string::npos ) << strDump;
	EXPECT_NE( iUnknown, std::string::npos ) << strDump;
	EXPECT_TRUE( iHeader < iBig && iBig < iA && iA < iB && iB < iUnknown ) << "largest total first:\n" << strDump;
	EXPECT_EQ( strDump.find( "tiny.cpp" ), std::string::npos ) << "outside the size range";
	// One stack printed (the largest group's), starting right after its line.
	EXPECT_EQ( CountOf( strDump, "Stack 0: " ), 1u ) << strDump;
	EXPECT_EQ( strDump.find( "Stack 0: " ), iBig + strlen( "\t3 items : 4.50 KiB - big.cpp:7\n" ) );

	// Frees through either form drop the records; a realloc moves its record to the new block and site.
	MemAlloc()->Free( vecA[ 0 ] );
	MemAlloc()->Free( vecA[ 1 ], "siteA.cpp", 99 );
	vecA[ 2 ] = MemAlloc()->Realloc( vecA[ 2 ], 40, "siteC.cpp", 30 );
	MemAlloc()->DumpMemTrackingStats( 40, 0, 0, false );
	strDump = spew.Take();
	EXPECT_EQ( strDump.find( "siteA.cpp" ), std::string::npos ) << strDump;
	EXPECT_NE( strDump.find( "\t1 items : 40 bytes - siteC.cpp:30\n" ), std::string::npos ) << strDump;
	EXPECT_NE( strDump.find( "\t1 items : 48 bytes - siteB.cpp:20\n" ), std::string::npos ) << strDump;
	EXPECT_EQ( strDump.find( "unknown" ), std::string::npos ) << "below the minimum total of 40";
	EXPECT_EQ( strDump.find( "Stack" ), std::string::npos ) << "no stacks asked for";

	for ( void *p : vecBig )
		MemAlloc()->Free( p );
	for ( void *p : { vecA[ 2 ], pB, pUnknown, pTooSmall } )
		MemAlloc()->Free( p );

	// 1 MiB in one group prints with a thousands separator; the record limit stops recording.
	MemAlloc()->SetStackTracking( 16, 4096, 256, false );
	std::vector< void * > vecMiB;
	for ( int i = 0; i < 256; ++i )
		vecMiB.push_back( MemAlloc()->Alloc( 4096, "mib.cpp", 1 ) );
	void *pNotRecorded = MemAlloc()->Alloc( 4096, "late.cpp", 2 );
	MemAlloc()->DumpMemTrackingStats( 0, 0, 0, false );
	strDump = spew.Take();
	EXPECT_NE( strDump.find( "DumpMemTrackingStats 256 256 \n" ), std::string::npos ) << strDump;
	EXPECT_NE( strDump.find( "\t256 items : 1,024 KiB - mib.cpp:1\n" ), std::string::npos ) << strDump;
	EXPECT_EQ( strDump.find( "late.cpp" ), std::string::npos ) << strDump;
	for ( size_t i = 44; i < vecMiB.size(); ++i )
		MemAlloc()->Free( vecMiB[ i ] );
	MemAlloc()->DumpMemTrackingStats( 0, 0, 0, false );
	strDump = spew.Take();
	EXPECT_NE( strDump.find( "\t44 items : 176 KiB - mib.cpp:1\n" ), std::string::npos ) << strDump;
	for ( size_t i = 0; i < 44; ++i )
		MemAlloc()->Free( vecMiB[ i ] );
	MemAlloc()->Free( pNotRecorded );

	MemAlloc()->SetStackTracking( 0, 0, 0, false );
	MemAlloc()->ResetStackTracking();
	MemAlloc()->DumpMemTrackingStats( 0, 0, 0, false );
	EXPECT_EQ( spew.Take(), "DumpMemTrackingStats 0 0 \n" );
}

TEST( MemStd, AllocOrNullReportsFailure )
{
	const CounterSnapshot_t start;
	volatile size_t nHuge = static_cast< size_t >( 1 ) << 62;
	EXPECT_EQ( MemAlloc()->AllocOrNull( nHuge ), nullptr );
	EXPECT_EQ( start.BlocksDelta(), 0 );
	void *p = MemAlloc()->AllocOrNull( 8 );
	EXPECT_NE( p, nullptr );
	MemAlloc()->Free( p );
}

// Out of memory ends the process with status 1 after the message on standard output (sent to
// standard error here, where the death test looks). Under ASan this needs allocator_may_return_null=1.
TEST( MemStdDeathTest, OutOfMemoryExits )
{
	volatile size_t nHuge = static_cast< size_t >( 1 ) << 62;
	const std::string strMessage = "\\*\\*\\*\\*\\* OUT OF MEMORY! attempted allocation size: " + std::to_string( nHuge ) + " \\*\\*\\*\\*\n";
	EXPECT_EXIT( ( dup2( 2, 1 ), MemAlloc()->Alloc( nHuge ) ), testing::ExitedWithCode( 1 ), strMessage );
	EXPECT_EXIT( ( dup2( 2, 1 ), MemAlloc()->Realloc( MemAlloc()->Alloc( 16 ), nHuge, "memstd_test", 1 ) ), testing::ExitedWithCode( 1 ), strMessage );
	EXPECT_EXIT( ( dup2( 2, 1 ), Plat_Alloc( nHuge ) ), testing::ExitedWithCode( 1 ), "OUT OF MEMORY" );
}

// With a debugger attached the failure traps into it, and once continued the allocation yields null.
TEST( MemStd, OutOfMemoryUnderDebuggerReturnsNull )
{
	int fdsGo[ 2 ];
	ASSERT_EQ( 0, pipe( fdsGo ) );
	const pid_t pid = fork();
	ASSERT_GE( pid, 0 );
	if ( pid == 0 )
	{
		close( fdsGo[ 1 ] );
		char chGo = 0;
		if ( read( fdsGo[ 0 ], &chGo, 1 ) != 1 || chGo != 't' )
			_exit( 10 );
		volatile size_t nHuge = static_cast< size_t >( 1 ) << 62;
		_exit( MemAlloc()->Alloc( nHuge ) == nullptr ? 11 : 12 );
	}
	close( fdsGo[ 0 ] );
	const bool bSeized = ptrace( PTRACE_SEIZE, pid, nullptr, nullptr ) == 0;
	const int nSeizeErrno = errno;
	const char chGo = bSeized ? 't' : 'u';
	EXPECT_EQ( 1, write( fdsGo[ 1 ], &chGo, 1 ) );
	close( fdsGo[ 1 ] );

	int cTraps = 0;
	int nStatus = 0;
	for ( ;; )
	{
		ASSERT_EQ( pid, waitpid( pid, &nStatus, 0 ) );
		if ( !WIFSTOPPED( nStatus ) )
			break;
		if ( WSTOPSIG( nStatus ) == SIGTRAP )
			++cTraps;
		// Continue without delivering the trap, as a debugger's "continue" does.
		ptrace( PTRACE_CONT, pid, nullptr, nullptr );
	}
	if ( !bSeized )
		GTEST_SKIP() << "this environment forbids tracing a child: " << strerror( nSeizeErrno );
	ASSERT_TRUE( WIFEXITED( nStatus ) ) << nStatus;
	EXPECT_EQ( WEXITSTATUS( nStatus ), 11 );
	EXPECT_EQ( cTraps, 1 );
}
