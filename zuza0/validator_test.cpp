// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/validator.h"

#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/testsupport/spewlog.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <string>
#include <vector>

namespace
{
int CountSpews( const std::string &text )
{
	int nCount = 0;
	for ( const auto &spew : g_vecSpews )
		nCount += spew.second.find( text ) != std::string::npos ? 1 : 0;
	return nCount;
}

// Each test starts with an empty log and the recording output function, so exact checks on
// g_vecSpews see the test's own messages. TearDown takes the recorder out again for the tests that
// follow.
class Validator : public ::testing::Test
{
protected:
	void SetUp() override
	{
		g_vecSpews.clear();
		SetSpewOutputFunc( RecordingOutputFunc );
	}
	void TearDown() override { SetSpewOutputFunc( nullptr ); }

	// The validator's pool is large: one per test, on the heap.
	std::unique_ptr< CValidator > m_pValidator = std::make_unique< CValidator >();
};

// A block from the global allocator, freed at the end of the test.
struct CBlock
{
	explicit CBlock( size_t cub ) : m_pv( g_pMemAllocKestrel()->Alloc( cub ) ) {}
	~CBlock() { g_pMemAllocKestrel()->Free( m_pv ); }
	CBlock( const CBlock & ) = delete;
	CBlock &operator=( const CBlock & ) = delete;
	void *m_pv;
};

// A claim tracker the tests steer by hand: m_known holds the keys Find answers for, m_claimed what
// Claim was told. The two are independent, so a key can be claimed without being known.
// m_bLastArray keeps the flag of the latest claim.
class CTracker final : public IValidatorClaimTracker
{
public:
	bool IsClaimed( const void *pKey, bool ) override { return m_claimed.count( pKey ) != 0; }
	void Claim( const void *pKey, bool bArray ) override
	{
		m_claimed.insert( pKey );
		m_bLastArray = bArray;
	}
	const void *Find( const void *pKey ) override { return m_known.count( pKey ) ? pKey : nullptr; }

	std::set< const void * > m_known;
	std::set< const void * > m_claimed;
	bool m_bLastArray = false;
};

TEST( FormatMemorySize, Units )
{
	struct Case
	{
		int nDecimals;
		bool bBinary;
		float flBytes;
		const char *pchExpected;
	};
	// The cases sit at the edges of the rules. A value equal to a unit stays in the smaller one, a
	// whole result loses its decimals, and -3 decimals act as 0, so 1.5 KiB rounds to "2 KiB".
	// 1025 bytes are about 1.00098 KiB, too far from whole to lose the decimals.
	const Case cases[] = {
		{ 2, true, 1536.0f, "1.50 KiB" },
		{ 2, true, 1048576.0f, "1,024 KiB" }, // not above 2^20
		{ 0, false, 2000000.0f, "2 MB" },
		{ 2, false, 12345678.0f, "12.35 MB" },
		{ 2, true, 1024.0f, "1,024 bytes" },
		{ 2, true, 1025.0f, "1.00 KiB" },
		{ 2, true, 512.0f, "512 bytes" },
		{ 2, true, 0.0f, "0 bytes" },
		{ 2, true, 3.0f * 1073741824.0f, "3 GiB" },
		{ 1, true, 1536.0f * 1048576.0f, "1.5 GiB" },
		{ -3, true, 1536.0f, "2 KiB" },
		{ 2, false, 1000.0f, "1,000 bytes" },
		{ 2, false, 2500.0f, "2.50 KB" },
		{ 2, false, 4398046511104.0f, "4,398.05 GB" },
		{ 0, false, 4e9f, "4 GB" },
		{ 2, true, 1234567.0f * 1073741824.0f, "1,234,567 GiB" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchExpected );
		EXPECT_STREQ( FormatMemorySize( c.nDecimals, c.bBinary, c.flBytes ), c.pchExpected );
	}
}

TEST( FormatMemorySize, IntoCallersBufferCutToFit )
{
	char szText[ 64 ];
	FormatMemorySizeInto( szText, sizeof( szText ), 2, true, 1234567.0f * 1073741824.0f );
	EXPECT_STREQ( szText, "1,234,567 GiB" );
	char szShort[ 6 ];
	FormatMemorySizeInto( szShort, sizeof( szShort ), 2, true, 1234567.0f * 1073741824.0f );
	EXPECT_STREQ( szShort, "1,234" );
	char chUntouched = 'x';
	FormatMemorySizeInto( &chUntouched, 0, 2, true, 1.0f );
	EXPECT_EQ( chUntouched, 'x' );
}

// All eight texts are read after the last call; a shared buffer would show a later number in an
// earlier slot. The ninth call returns to the first pointer, whichever slot earlier tests left the
// counter at.
TEST( FormatMemorySize, EightRotatingBuffers )
{
	const char *rgpch[ 8 ];
	for ( int i = 0; i < 8; ++i )
		rgpch[ i ] = FormatMemorySize( 0, true, static_cast< float >( i ) );
	for ( int i = 0; i < 8; ++i )
		EXPECT_EQ( atoi( rgpch[ i ] ), i );
	EXPECT_EQ( FormatMemorySize( 0, true, 8.0f ), rgpch[ 0 ] );
}

// Both pushes have the same parent, type pointer and member pointer, so the second continues the
// first node although its object differs. The 150 bytes come from untracked claims of 100 and 50;
// the claimed block raises the block counts and adds no bytes. The parent's totals include the
// child's, while its own block count stays 0.
TEST_F( Validator, MemberPushedTwiceWithUntrackedBytesSharesOneNode )
{
	CValidator &v = *m_pValidator;
	// Static arrays make sure that both pushes pass the very same addresses, on which the sharing
	// of the node depends.
	static const char k_szType[] = "CUtlVector";
	static const char k_szMember[] = "m_vecParms[i]";
	CBlock block( 32 );
	int rgnObjects[ 2 ] = {};

	v.Push( "CommandLine", &v, "CommandLine" );
	v.Push( k_szType, &rgnObjects[ 0 ], k_szMember );
	v.ClaimUntrackedMemory( 100 );
	v.Pop();
	v.Push( k_szType, &rgnObjects[ 1 ], k_szMember );
	v.ClaimUntrackedMemory( 50 );
	v.ClaimMemory( block.m_pv );
	v.Pop();
	v.Pop();

	ASSERT_EQ( v.GetNodeCount(), 2 );
	const CValObject *pRoot = v.GetFirstNode();
	const CValObject *pMember = pRoot->GetNext();
	ASSERT_NE( pMember, nullptr );
	EXPECT_EQ( pMember->GetNext(), nullptr );
	EXPECT_EQ( pMember->GetObject(), &rgnObjects[ 0 ] ); // the first push's object names the node
	EXPECT_EQ( pMember->GetParent(), pRoot );
	EXPECT_EQ( pMember->GetDepth(), 1 );
	EXPECT_EQ( pMember->GetBytes(), 150u );
	EXPECT_EQ( pMember->GetOwnBlocks(), 1 );
	EXPECT_EQ( pMember->GetBlocks(), 3 ); // two untracked claims and one block
	EXPECT_EQ( pRoot->GetBytes(), 150u );
	EXPECT_EQ( pRoot->GetBlocks(), 3 );
	EXPECT_EQ( pRoot->GetOwnBlocks(), 0 );
	EXPECT_EQ( v.GetClaimCount(), 1 );
	EXPECT_EQ( v.GetCurrentNode(), nullptr );
}

// A node that gathered no untracked bytes is removed by its Pop, and its blocks live on in the
// parent's count.
TEST_F( Validator, NodeWithBlockClaimsOnlyIsDroppedAtPop )
{
	CValidator &v = *m_pValidator;
	static const char k_szMember[] = "m_Memory";
	CBlock block1( 16 );
	CBlock block2( 16 );

	v.Push( "Root", &v, "root" );
	// This untracked claim is what keeps the root itself in the list after the last Pop.
	v.ClaimUntrackedMemory( 8 );
	v.Push( "CUtlMemory", block1.m_pv, k_szMember );
	v.ClaimMemory( block1.m_pv );
	const CValObject *pFirstSlot = v.GetCurrentNode();
	v.Pop();
	EXPECT_EQ( v.GetNodeCount(), 1 );
	EXPECT_EQ( v.GetFirstNode()->GetNext(), nullptr );
	EXPECT_EQ( v.GetFirstNode()->GetBlocks(), 2 ); // its own untracked claim and the child's block

	// The next push starts a fresh node in the same slot.
	v.Push( "CUtlMemory", block2.m_pv, k_szMember );
	EXPECT_EQ( v.GetCurrentNode(), pFirstSlot );
	EXPECT_EQ( v.GetCurrentNode()->GetObject(), block2.m_pv );
	EXPECT_EQ( v.GetCurrentNode()->GetBlocks(), 0 );
	v.ClaimMemory( block2.m_pv );
	v.Pop();
	v.Pop();
	EXPECT_EQ( v.GetFirstNode()->GetBlocks(), 3 );
	EXPECT_EQ( v.GetClaimCount(), 2 );

	// A pair with nothing between leaves nothing either.
	v.Push( "Empty", nullptr, "empty" );
	v.Pop();
	EXPECT_EQ( v.GetNodeCount(), 1 );
}

// Five nodes: "a" with two children, "b" with one. The same member pointer under another parent
// makes a new node, and so does equal text at another address.
TEST_F( Validator, SameNamesUnderDifferentParentsOrTypesAreDifferentNodes )
{
	CValidator &v = *m_pValidator;
	static const char k_szMember[] = "m_data";
	static const char k_szSameText[] = "m_data";
	v.Push( "A", nullptr, "a" );
	v.Push( "T", nullptr, k_szMember );
	v.ClaimUntrackedMemory( 1 );
	v.Pop();
	v.Push( "T", nullptr, k_szSameText ); // equal text at another address
	v.ClaimUntrackedMemory( 1 );
	v.Pop();
	v.Pop();
	v.Push( "B", nullptr, "b" );
	v.Push( "T", nullptr, k_szMember );
	v.ClaimUntrackedMemory( 1 );
	v.Pop();
	v.Pop();
	EXPECT_EQ( v.GetNodeCount(), 5 );
}

// The leading marks of a decorated name are skipped, whichever of these forms it has, while the
// trailing "@@" stays. ".?A" alone is too short to be a full prefix and is kept whole.
TEST_F( Validator, TypeNameDecorationIsSkipped )
{
	struct Case
	{
		const char *pchType;
		const char *pchExpected;
	};
	const Case cases[] = {
		{ ".?AVCUtlBuffer@@", "CUtlBuffer@@" },
		{ ".?AU?$CUtlVector@H@@", "CUtlVector@H@@" },
		{ "?$CUtlMap@@", "CUtlMap@@" },
		{ "CPlain", "CPlain" },
		{ ".?A", ".?A" },
	};
	CValidator &v = *m_pValidator;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchType );
		v.Push( c.pchType, nullptr, "m" );
		EXPECT_STREQ( v.GetCurrentNode()->GetTypeName(), c.pchExpected );
		v.Pop();
	}
}

// Fills the pool with k_nMaxNodes - 1 nodes, the most it stores, then checks that one more new
// node makes the validator ignore the pushes and claims that follow.
TEST_F( Validator, PoolExhaustionAssertsOnceThenIgnoresEverything )
{
	CValidator &v = *m_pValidator;
	// Distinct member-name pointers make distinct nodes; each keeps a byte so it stays.
	std::vector< char > names( CValidator::k_nMaxNodes, '\0' );
	for ( int i = 0; i < CValidator::k_nMaxNodes - 1; ++i )
	{
		v.Push( "T", nullptr, &names[ i ] );
		v.ClaimUntrackedMemory( 1 );
		v.Pop();
	}
	ASSERT_EQ( v.GetNodeCount(), 59999 );
	EXPECT_FALSE( v.IsPoolExhausted() );
	EXPECT_EQ( CountSpews( "too many memory nodes" ), 0 );

	CBlock block( 8 );
	// The last of the 60,000 name addresses has not been used, so this push needs a new node and
	// finds no room.
	v.Push( "T", nullptr, &names[ 59999 ] );
	EXPECT_TRUE( v.IsPoolExhausted() );
	v.Push( "T", nullptr, &names[ 0 ] ); // even a known node
	v.ClaimMemory( block.m_pv );
	v.ClaimUntrackedMemory( 5 );
	// Both pops belong to the ignored pushes; they raise no assertion about a missing current
	// node, as the last check shows.
	v.Pop();
	v.Pop();
	EXPECT_EQ( CountSpews( "CValidator : too many memory nodes to store, try again with a higher threshold value\n" ), 1 );
	EXPECT_EQ( v.GetNodeCount(), 59999 );
	EXPECT_EQ( v.GetClaimCount(), 0 );
	EXPECT_EQ( v.GetFirstNode()->GetBytes(), 1u );
	EXPECT_EQ( CountSpews( "NULL != m_pValObjectCur" ), 0 );
}

// Pop and a block claim without a node assert, which makes two. The null claim and the untracked
// claim add no message.
TEST_F( Validator, MisuseAsserts )
{
	CValidator &v = *m_pValidator;
	CBlock block( 8 );
	v.Pop();
	v.ClaimMemory( block.m_pv );
	EXPECT_EQ( CountSpews( "NULL != m_pValObjectCur" ), 2 );
	v.ClaimMemory( nullptr );
	v.ClaimUntrackedMemory( 10 ); // no current node: nothing to add to
	EXPECT_EQ( CountSpews( "NULL != m_pValObjectCur" ), 2 );
	EXPECT_EQ( v.GetNodeCount(), 0 );
}

// Suspension stops the counting in nodes but not the tracker's record, so IsClaimed still answers
// true for block1. After it ends, block2 is counted and its array flag reaches the tracker.
TEST_F( Validator, SuspendedClaimsAndTheClaimTracker )
{
	CTracker tracker;
	CValidator v( 0, false, &tracker );
	CBlock block1( 8 );
	CBlock block2( 8 );
	v.Push( "T", nullptr, "m" );
	v.ClaimUntrackedMemory( 1 );
	v.SetClaimsSuspended( 1 );
	v.ClaimMemory( block1.m_pv );
	EXPECT_EQ( v.GetCurrentNode()->GetOwnBlocks(), 0 );
	EXPECT_EQ( v.GetClaimCount(), 0 );
	EXPECT_TRUE( v.IsClaimed( block1.m_pv ) ); // the tracker still hears of it
	v.SetClaimsSuspended( 0 );
	v.ClaimArrayMemory( block2.m_pv, true );
	EXPECT_TRUE( tracker.m_bLastArray );
	EXPECT_EQ( v.GetCurrentNode()->GetOwnBlocks(), 1 );
	EXPECT_FALSE( v.IsClaimed( nullptr ) );

	// The debugging check: a known key may be claimed once; an unknown key asserts.
	int nKnown = 0;
	int nUnknown = 0;
	tracker.m_known.insert( &nKnown );
	v.CheckTrackerClaim( &nKnown );
	EXPECT_EQ( CountSpews( "!pTracker->IsClaimed( pKey )" ), 0 );
	// The first check claimed the key, so the same call now asserts.
	v.CheckTrackerClaim( &nKnown );
	EXPECT_EQ( CountSpews( "!pTracker->IsClaimed( pKey )" ), 1 );
	v.CheckTrackerClaim( &nUnknown );
	EXPECT_EQ( CountSpews( "pTracker->Find( pKey ) != NULL" ), 1 );
	v.Pop();

	EXPECT_FALSE( m_pValidator->IsClaimed( block1.m_pv ) ); // no tracker
}

// ClaimAlignedMemory reads the block's address from just before the pointer it gets. The frame
// holds that address in bytes 0 to 7, and byte 8 plays the aligned pointer; the claim must name
// the block and not the frame.
TEST_F( Validator, AlignedBlockIsClaimedThroughItsStoredAddress )
{
	CTracker tracker;
	CValidator v( 0, false, &tracker );
	CBlock block( 64 );
	alignas( 8 ) unsigned char rgubFrame[ 16 ];
	void *pvAllocation = block.m_pv;
	memcpy( rgubFrame, &pvAllocation, sizeof( pvAllocation ) );
	v.Push( "T", nullptr, "m" );
	v.ClaimAlignedMemory( rgubFrame + 8 );
	EXPECT_TRUE( tracker.m_claimed.count( block.m_pv ) );
	EXPECT_EQ( v.GetCurrentNode()->GetOwnBlocks(), 1 );
	v.Pop();
}

// With counting alone the validator builds no nodes; it adds up bytes and handles, takes an
// arbitrary allocation source as known and asserts on mutex calls.
TEST_F( Validator, CountOnlyModeKeepsTotals )
{
	CValidator v( 0, true, nullptr );
	CBlock block( 100 );
	v.Push( "T", nullptr, "m" );
	v.ClaimMemory( block.m_pv );
	v.ClaimUntrackedMemory( 11 );
	v.Pop();
	EXPECT_EQ( v.GetNodeCount(), 0 );
	EXPECT_EQ( v.GetFirstNode(), nullptr );
	// GetSize is asked instead of using 100, because an allocator may hand out more than was
	// requested.
	EXPECT_EQ( v.GetJustCountBytes(), g_pMemAllocKestrel()->GetSize( block.m_pv ) + 11 );

	// -1 for sockets and files and 0 for connections mean no handle, so each pair counts once.
	v.ClaimSocket( 5 );
	v.ClaimSocket( -1 );
	v.ClaimFile( 3 );
	v.ClaimFile( -1 );
	v.ClaimConnection( 9 );
	v.ClaimConnection( 0 );
	EXPECT_EQ( v.GetSocketCount(), 1u );
	EXPECT_EQ( v.GetFileCount(), 1u );
	EXPECT_EQ( v.GetConnectionCount(), 1u );
	EXPECT_TRUE( v.IsKnownAllocationSource( "whatever.cpp", 3 ) );

	pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
	v.LockThreadMutex( &mutex );
	v.UnlockThreadMutexes();
	EXPECT_EQ( CountSpews( "!m_bJustCount" ), 2 );
	EXPECT_EQ( v.GetLockedMutexCount(), 0 );

	// Handles are counted only in count-only mode.
	m_pValidator->ClaimSocket( 5 );
	EXPECT_EQ( m_pValidator->GetSocketCount(), 0u );
}

// One mutex more than the limit is offered. The extra one raises an assertion and stays free, the
// others stay held until UnlockThreadMutexes or the destructor releases them.
TEST_F( Validator, MutexesLockedForTheWalkAreReleasedTogether )
{
	pthread_mutex_t rgMutex[ CValidator::k_nMaxValidationLocks + 1 ];
	for ( pthread_mutex_t &mutex : rgMutex )
		pthread_mutex_init( &mutex, nullptr );
	{
		// The inner scope ends the validator's life before the mutexes are checked and destroyed.
		CValidator v;
		for ( pthread_mutex_t &mutex : rgMutex )
			v.LockThreadMutex( &mutex );
		EXPECT_EQ( v.GetLockedMutexCount(), CValidator::k_nMaxValidationLocks );
		EXPECT_EQ( CountSpews( "m_iThreadMutexValidationLock < (int) ( sizeof(m_threadMutexValidationLock)/sizeof(m_threadMutexValidationLock[0]) )" ), 1 );
		// The one over the limit was not taken.
		EXPECT_EQ( pthread_mutex_trylock( &rgMutex[ CValidator::k_nMaxValidationLocks ] ), 0 );
		pthread_mutex_unlock( &rgMutex[ CValidator::k_nMaxValidationLocks ] );
		EXPECT_NE( pthread_mutex_trylock( &rgMutex[ 0 ] ), 0 );
		v.UnlockThreadMutexes();
		EXPECT_EQ( v.GetLockedMutexCount(), 0 );
		v.LockThreadMutex( &rgMutex[ 1 ] );
	} // the destructor releases what is still recorded
	for ( pthread_mutex_t &mutex : rgMutex )
	{
		EXPECT_EQ( pthread_mutex_trylock( &mutex ), 0 );
		pthread_mutex_unlock( &mutex );
		pthread_mutex_destroy( &mutex );
	}
}

// Bytes add up towards the root: 100 in the innermost node, 2148 in m_vecParms, 2158 in
// CommandLine, the last two printed as 2.10 and 2.11 KiB. m_strCmdLine has 10 bytes and stays
// below the minimum of 100, so it is walked but not printed.
TEST_F( Validator, TreeReport )
{
	CValidator &v = *m_pValidator;
	v.Push( "CCommandLine", &v, "CommandLine" );
	v.Push( "CUtlVector", nullptr, "m_vecParms" );
	v.ClaimUntrackedMemory( 2048 );
	v.Push( "CUtlString", nullptr, "m_vecParms[i]" );
	v.ClaimUntrackedMemory( 100 );
	v.Pop();
	v.Pop();
	v.Push( "CUtlString", nullptr, "m_strCmdLine" );
	v.ClaimUntrackedMemory( 10 );
	v.Pop();
	v.Pop();

	g_vecSpews.clear();
	v.ReportTree( 100 );
	std::vector< std::string > lines;
	for ( const auto &spew : g_vecSpews )
		lines.push_back( spew.second );
	ASSERT_EQ( lines.size(), 8u );
	EXPECT_EQ( lines[ 0 ], "Total bytes allocated (os heap reported): 0 bytes\n" );
	// Compared by its beginning alone, as the figure depends on what the process has allocated.
	// rfind from position 0 tests for a prefix.
	EXPECT_EQ( lines[ 1 ].rfind( "Logical bytes allocated (no heap overhead/fragmentation, but includes sbh block size overhead): ", 0 ), 0u );
	EXPECT_EQ( lines[ 2 ], "Total bytes allocated counted: 0 bytes\n" );
	// Widest name column: "m_vecParms[i]" (13) at depth 2.
	EXPECT_EQ( lines[ 3 ], "           Object |    Blocks |         Size\n" );
	EXPECT_EQ( lines[ 4 ], "CommandLine       |         3 |     2.11 KiB\n" );
	EXPECT_EQ( lines[ 5 ], "|-m_vecParms      |         2 |     2.10 KiB\n" );
	EXPECT_EQ( lines[ 6 ], "| |-m_vecParms[i] |         1 |    100 bytes\n" );
	EXPECT_EQ( lines[ 7 ], "4 validator nodes, 3 nodes larger than 100 bytes\n" );
}

// Four objects around the 1024-byte limits: growth of 2000 is reported, growth of 1000 is not, a
// new node of exactly 1024 is reported, and one of 1023 is skipped.
TEST_F( Validator, ComparisonWithAPreviousWalk )
{
	int rgnObjects[ 3 ] = {};
	CValidator &previous = *m_pValidator;
	previous.Push( "CGrow", &rgnObjects[ 0 ], "grow" );
	previous.ClaimUntrackedMemory( 2000 );
	previous.Pop();
	previous.Push( "CSame", &rgnObjects[ 1 ], "same" );
	previous.ClaimUntrackedMemory( 2000 );
	previous.Pop();

	auto pCurrent = std::make_unique< CValidator >();
	CValidator &current = *pCurrent;
	current.Push( "CGrow", &rgnObjects[ 0 ], "grow" );
	current.ClaimUntrackedMemory( 4000 );
	current.Pop();
	current.Push( "CSame", &rgnObjects[ 1 ], "same" );
	current.ClaimUntrackedMemory( 3000 ); // grew by less than 1024
	current.Pop();
	current.Push( "CNew", &rgnObjects[ 2 ], "fresh" );
	current.ClaimUntrackedMemory( 1024 );
	current.Pop();
	current.Push( "CSmall", nullptr, "small" );
	current.ClaimUntrackedMemory( 1023 );
	current.Pop();

	int nConsoleLevel = 0;
	int nLogLevel = 0;
	SpewGetGroupLevels( "console", &nConsoleLevel, &nLogLevel );
	// CompareWithPrevious prints in group "console" at level 2, so the level is raised for the
	// call. The old levels go back right after it, because they outlast the test.
	SpewSetGroupLevel( "console", 2, nLogLevel );
	g_vecSpews.clear();
	current.CompareWithPrevious( previous );
	SpewSetGroupLevel( "console", nConsoleLevel, nLogLevel );
	ASSERT_EQ( g_vecSpews.size(), 2u );
	EXPECT_EQ( g_vecSpews[ 0 ].second, "CGrow grow --> 1 blocks = 3.91 KiB (1.95 KiB larger)\n" );
	EXPECT_EQ( g_vecSpews[ 1 ].second, "CNew fresh --> 1 blocks = 1,024 bytes (new)\n" );
	const CValObject *pGrow = current.GetFirstNode();
	EXPECT_FALSE( pGrow->IsNew() );
	EXPECT_TRUE( pGrow->GetNext()->GetNext()->IsNew() );
	EXPECT_FALSE( pGrow->GetNext()->GetNext()->GetNext()->IsNew() ); // below the threshold: not looked at
}

// The chain is built from member names, root first, and ends with the name passed in; the type
// names "A" and "B" do not appear.
TEST_F( Validator, DoubleClaimReportNamesTheChain )
{
	CValidator &v = *m_pValidator;
	v.Push( "A", nullptr, "root" );
	v.Push( "B", nullptr, "m_child" );
	v.ReportDoubleClaim( "m_pBuffer" );
	EXPECT_TRUE( g_vecSpews.empty() ); // reporting is off by default
	v.SetReportDoubleClaims( true );
	v.ReportDoubleClaim( "m_pBuffer" );
	v.Pop();
	v.Pop();
	ASSERT_EQ( g_vecSpews.size(), 1u );
	EXPECT_EQ( g_vecSpews[ 0 ].second, "root m_child m_pBuffer double claimed!\n" );
}

TEST_F( Validator, LeakReports )
{
	sockaddr_in address{};
	address.sin_family = AF_INET;
	// Port and address are stored in network order, as in a real socket address; 0x0A000102 is
	// 10.0.1.2.
	address.sin_port = htons( 27015 );
	address.sin_addr.s_addr = htonl( 0x0A000102 );
	sockaddr_in6 address6{};
	address6.sin6_family = AF_INET6;

	char szBuf[ 64 ];
	EXPECT_STREQ( CValidator::FormatLeakAddress( &address, sizeof( address ), szBuf, sizeof( szBuf ) ), "10.0.1.2:27015" );
	EXPECT_STREQ( CValidator::FormatLeakAddress( &address, 8, szBuf, sizeof( szBuf ) ), "10.0.1.2:27015" );
	// On Linux AF_INET6 is 10 and sockaddr_in6 has 28 bytes, so the fallback text can be checked
	// exactly.
	EXPECT_STREQ( CValidator::FormatLeakAddress( &address6, sizeof( address6 ), szBuf, sizeof( szBuf ) ), "<family 10, 28 bytes>" );
	EXPECT_STREQ( CValidator::FormatLeakAddress( &address, 1, szBuf, sizeof( szBuf ) ), "<no address info>" );

	int rgnSockets[ 2 ] = {};
	// Built from the tail, since socket1 points to socket2. The head, socket1, is the one printed
	// under a limit of 1.
	ValidatorLeakRecord_t socket2 = { nullptr, &rgnSockets[ 1 ], 0, nullptr, 0, nullptr, nullptr };
	ValidatorLeakRecord_t socket1 = { &socket2, &rgnSockets[ 0 ], 0, &address, sizeof( address ), nullptr, nullptr };
	pthread_mutex_t socketMutex = PTHREAD_MUTEX_INITIALIZER;
	ValidatorLeakList_t sockets = { &socketMutex, &socket1 };
	ValidatorLeakRecord_t file = { nullptr, &rgnSockets[ 0 ], 0, nullptr, 0, nullptr, nullptr };
	ValidatorLeakList_t files = { nullptr, &file };
	ValidatorLeakRecord_t connection = { nullptr, nullptr, 77, &address, sizeof( address ), nullptr, nullptr };
	ValidatorLeakList_t connections = { nullptr, &connection };

	CValidator &v = *m_pValidator;
	v.SetLeakLists( &sockets, &files, &connections );
	EXPECT_EQ( v.ReportLeaks( k_eValidatorLeakSocket, 1 ), 2u );
	char szSocket[ 64 ];
	snprintf( szSocket, sizeof( szSocket ), "Validate Failed: Leaked socket %p\n", static_cast< void * >( &rgnSockets[ 0 ] ) );
	ASSERT_EQ( g_vecSpews.size(), 3u );
	EXPECT_EQ( g_vecSpews[ 0 ].second, szSocket );
	EXPECT_EQ( g_vecSpews[ 1 ].second, "\tValidate Failed: leaked socket remote address 10.0.1.2:27015\n" );
	EXPECT_EQ( g_vecSpews[ 2 ].second, "Validate Failed: !!!Leaked:\t2 sockets\n" );

	g_vecSpews.clear();
	EXPECT_EQ( v.ReportLeaks( k_eValidatorLeakFile, 10 ), 1u );
	ASSERT_EQ( g_vecSpews.size(), 3u );
	EXPECT_EQ( g_vecSpews[ 1 ].second, "\tValidate Failed: leaked file '<unknown>'\n" );
	EXPECT_EQ( g_vecSpews[ 2 ].second, "Validate Failed: !!!Leaked:\t1 file\n" );

	g_vecSpews.clear();
	EXPECT_EQ( v.ReportLeaks( k_eValidatorLeakConnection, 10 ), 1u );
	ASSERT_EQ( g_vecSpews.size(), 3u );
	EXPECT_EQ( g_vecSpews[ 0 ].second, "Validate Failed: Leaked connection 77\n" );
	EXPECT_EQ( g_vecSpews[ 1 ].second, "\tValidate Failed: leaked connection to 10.0.1.2:27015\n" );

	// The list's lock was released.
	EXPECT_EQ( pthread_mutex_trylock( &socketMutex ), 0 );
	pthread_mutex_unlock( &socketMutex );

	g_vecSpews.clear();
	sockets.m_pHead = nullptr;
	EXPECT_EQ( v.ReportLeaks( k_eValidatorLeakSocket, 10 ), 0u );
	EXPECT_TRUE( g_vecSpews.empty() );
}

// The space, the zero byte and 0xFF turn into dots in the text while the hex column keeps their
// values. Of the 100-byte block, 64 bytes are shown.
TEST_F( Validator, LeakedMemoryShowsHexAndText )
{
	const unsigned char rgub[] = { 'A', 'b', ' ', 0x00, 0xFF, '~', '!' };
	CValidator::ReportLeakedMemory( rgub, sizeof( rgub ) );
	std::vector< unsigned char > large( 100, 'z' );
	CValidator::ReportLeakedMemory( large.data(), large.size() );
	ASSERT_EQ( g_vecSpews.size(), 2u );
	EXPECT_EQ( g_vecSpews[ 0 ].second, "Leaked mem: 41622000FF7E21 Ab...~!\n" );
	std::string hex;
	for ( int i = 0; i < 64; ++i )
		hex += "7A";
	EXPECT_EQ( g_vecSpews[ 1 ].second, "Leaked mem: " + hex + " " + std::string( 64, 'z' ) + "\n" );
}

TEST_F( Validator, KnownAllocationSources )
{
	struct Case
	{
		const char *pchFile;
		int nLine;
		bool bKnown;
	};
	// Entries with a line number match at that line alone: xmemory at 146, not at 147. "C-runtime
	// internal" has no line of its own and so matches at 12. The null file name is unknown because
	// this validator does not run in count-only mode.
	const Case cases[] = {
		{ "unknown", 0, true },
		{ "C-runtime internal", 12, true },
		{ "c:\\msvc\\include\\XMEMORY", 146, true },
		{ "/usr/include/xmemory", 147, false },
		{ "/usr/include/xlocale", 1760, true },
		{ "/src/cryptopp/misc.h", 67, true },
		{ "/src/cryptopp/misc.h", 68, false },
		{ "/src/cryptopp/secblock.h", 87, true },
		{ "/src/zuza0/validator.cpp", 10, false },
		{ "/opt/kestrel/kestrelconsole.so", 1234, true },
		{ nullptr, 0, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchFile ? c.pchFile : "(null)" );
		EXPECT_EQ( m_pValidator->IsKnownAllocationSource( c.pchFile, c.nLine ), c.bKnown );
	}
}

// Record of the callbacks' order: 1 or 2 names the callback, and 10 is added when it received a
// non-null argument.
std::vector< int > g_adHocRuns;
void AdHocOne( void *pvArg ) { g_adHocRuns.push_back( 1 + ( pvArg ? 10 : 0 ) ); }
void AdHocTwo( void *pvArg ) { g_adHocRuns.push_back( 2 + ( pvArg ? 10 : 0 ) ); }

// Construction links a callback at the head and destruction unlinks it. With both alive the newer
// runs first, giving 12 and 11; after the inner scope the null argument gives 1; the last RunAll
// reaches neither.
TEST( AdHocValidation, RunsTheMostRecentFirstUntilUnlinked )
{
	g_adHocRuns.clear();
	int nArg = 0;
	{
		CAdHocValidation_SimpleCallback one( AdHocOne );
		{
			CAdHocValidation_SimpleCallback two( AdHocTwo );
			CAdHocValidation::RunAll( &nArg );
		}
		CAdHocValidation::RunAll( nullptr );
	}
	CAdHocValidation::RunAll( &nArg );
	EXPECT_EQ( g_adHocRuns, ( std::vector< int >{ 12, 11, 1 } ) );
}

TEST_F( Validator, ValidatorsAndSpewGlobalsValidate )
{
	// A count-only validator measures the fixture's one, whose memory must come to more than
	// k_nMaxNodes - 1 nodes. The check is a lower bound, so other members may add to it.
	CValidator counted( 0, true, nullptr );
	m_pValidator->Validate( counted, "validator" );
	EXPECT_GT( counted.GetJustCountBytes(), sizeof( CValObject ) * ( CValidator::k_nMaxNodes - 1 ) );

	SpewSetGroupLevel( "validator_test_group", 1, 1 );
	CValidator &v = *m_pValidator;
	v.Push( "Root", nullptr, "root" );
	v.ClaimUntrackedMemory( 1 );
	ValidateSpewGlobals( v );
	v.Pop();
	EXPECT_EQ( v.GetNodeCount(), 1 ); // claims only: the "Spew globals" node is dropped
	// The root's untracked claim and the one block passed up by the dropped node.
	EXPECT_EQ( v.GetFirstNode()->GetBlocks(), 2 );
	EXPECT_EQ( v.GetClaimCount(), 1 );

	CValidator countedSpew( 0, true, nullptr );
	ValidateSpewGlobals( countedSpew );
	EXPECT_GE( countedSpew.GetJustCountBytes(), static_cast< uint64_t >( SpewGetGroupCount() - 1 ) * ( MAX_GROUP_NAME_LENGTH + 8 ) );
}

} // namespace
