// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/dbg.h"
#include "zuza0/memblockhdr.h"
#include "zuza0/testsupport/spewlog.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Records every spew and opens the console group at level 1, the level at which stack lines are
// sent. Without that, the checks on printed lines would find nothing.
class CallStackTest : public testing::Test
{
protected:
	void SetUp() override
	{
		g_vecSpews.clear();
		SetSpewOutputFunc( &RecordingOutputFunc );
		SpewSetGroupLevel( "console", 1, 1 );
	}
	void TearDown() override { SetSpewOutputFunc( nullptr ); }
};

// Captures twice from one frame, so the two records differ only by what was dropped. It must keep
// a frame of its own, hence no inlining.
__attribute__( ( noinline ) ) void CaptureTwoWays( CCallStack *pWithCaller, CCallStack *pAboveCaller )
{
	pWithCaller->Capture( 20, -1 ); // drops only the capture itself
	pAboveCaller->Capture( 20, 0 ); // drops this function's frame as well
	__asm__ __volatile__( "" );     // keeps the calls from becoming tail calls
}

TEST_F( CallStackTest, CaptureSkipsFramesAndHashes )
{
	CCallStack withCaller, aboveCaller;
	CaptureTwoWays( &withCaller, &aboveCaller );
	ASSERT_GE( withCaller.m_iStackPC, 3 );
	// Both captures take the same number of raw frames: if that is 10, they keep 9 and 8.
	ASSERT_EQ( aboveCaller.m_iStackPC, std::min( withCaller.m_iStackPC - 1, 20 ) );
	// Dropping one more frame shifts the rest of the stack by one.
	for ( int i = 0; i + 1 < withCaller.m_iStackPC; ++i )
		EXPECT_EQ( aboveCaller.m_StackPC[ i ], withCaller.m_StackPC[ i + 1 ] ) << "frame " << i;

	// Repeats the hash formula by hand, so a change to ComputeHash has to be made here too.
	uint64_t uHash = 0;
	for ( int i = 0; i < withCaller.m_iStackPC; ++i )
		uHash = reinterpret_cast< uintptr_t >( withCaller.m_StackPC[ i ] ) ^ ( uHash << 2 );
	EXPECT_EQ( withCaller.m_nHash, static_cast< int64_t >( uHash ) );

	CCallStack limited;
	limited.Capture( 3, -1 );
	EXPECT_EQ( limited.m_iStackPC, 2 ) << "three frames taken, the capture itself dropped";
	CCallStack none;
	// A skip far beyond the depth of the stack is clamped to the frames taken, leaving an empty
	// record with hash 0.
	none.Capture( 20, 500 );
	EXPECT_EQ( none.m_iStackPC, 0 );
	EXPECT_EQ( none.m_nHash, 0 );
	EXPECT_TRUE( g_vecSpews.empty() );
}

TEST_F( CallStackTest, OrderIsHashThenCountThenFrames )
{
	// Sets the hash by hand, unrelated to the frames, so each level of the ordering can be tested
	// alone.
	auto Make = []( std::vector< uintptr_t > vecFrames, int64_t nHash ) {
		CCallStack stack{};
		for ( uintptr_t u : vecFrames )
			stack.m_StackPC[ stack.m_iStackPC++ ] = reinterpret_cast< void * >( u );
		stack.m_nHash = nHash;
		return stack;
	};
	// The lower hash wins although its stack has more and larger frames.
	EXPECT_TRUE( CCallStack::Less( Make( { 9, 9, 9 }, 1 ), Make( { 1 }, 2 ) ) );
	// With equal hashes the shorter stack comes first, even though its frame 9 is larger than 1.
	EXPECT_TRUE( CCallStack::Less( Make( { 9 }, 5 ), Make( { 1, 1 }, 5 ) ) );
	// Hash and count tie, so the second frame decides.
	EXPECT_TRUE( CCallStack::Less( Make( { 1, 2 }, 5 ), Make( { 1, 3 }, 5 ) ) );
	EXPECT_FALSE( CCallStack::Less( Make( { 1, 3 }, 5 ), Make( { 1, 3 }, 5 ) ) );
}

TEST_F( CallStackTest, PrintForms )
{
	CCallStack empty{};
	empty.Print( true, false );
	EXPECT_TRUE( g_vecSpews.empty() ) << "quiet when empty";
	empty.Print( false, false );
	ASSERT_EQ( g_vecSpews.size(), 1u );
	EXPECT_EQ( g_vecSpews[ 0 ].second, "Failed to capture callstack\n" );
	g_vecSpews.clear();

	CCallStack stack;
	stack.Capture( 20, -1 );
	stack.Print( false, false );
	// One spew for each captured frame, with no heading or closing line.
	ASSERT_EQ( g_vecSpews.size(), static_cast< size_t >( stack.m_iStackPC ) );
	EXPECT_EQ( g_vecSpews[ 0 ].first, SPEW_MESSAGE );
	// rfind with position 0 matches only at the start of the text. The index is padded to two
	// places, which gives the blank in "Stack 0".
	EXPECT_EQ( g_vecSpews[ 0 ].second.rfind( "Stack 0: ", 0 ), 0u ) << g_vecSpews[ 0 ].second;
	EXPECT_EQ( g_vecSpews[ 1 ].second.rfind( "Stack 1: ", 0 ), 0u ) << g_vecSpews[ 1 ].second;
	g_vecSpews.clear();

	stack.Print( false, true );
	ASSERT_EQ( g_vecSpews.size(), static_cast< size_t >( stack.m_iStackPC ) );
	EXPECT_EQ( g_vecSpews[ 0 ].first, SPEW_ASSERT );
	// 882 is the line number used for the symbol form, so this also shows that symbols were
	// resolved.
	EXPECT_EQ( g_vecSpews[ 0 ].second.rfind( "src/zuza0/memblockhdr (882) : Assertion Failed: stack 0: ", 0 ), 0u ) << g_vecSpews[ 0 ].second;
	g_vecSpews.clear();

	// Only the console group's level lets the lines out.
	SpewSetGroupLevel( "console", 0, 0 );
	stack.Print( false, false );
	EXPECT_TRUE( g_vecSpews.empty() );
}

// Four entries go in: 0x1 is skipped, and the other three are numbered again from 0, so the null
// one is printed as stack 1.
TEST_F( CallStackTest, PrintFramesSkipsTheFirstAndReportsNullEntries )
{
	void *rgpFrames[] = { reinterpret_cast< void * >( 0x1 ), reinterpret_cast< void * >( 0x1234 ), nullptr, reinterpret_cast< void * >( 0x5678 ) };
	CCallStack::PrintFrames( rgpFrames, 4, false, false );
	int cAsserts = 0, cLines = 0;
	for ( const auto &spew : g_vecSpews )
	{
		// PrintFrames checks entries while copying, so the assertion arrives before the stack
		// lines; counting the two kinds apart keeps the expected index right.
		if ( spew.first == SPEW_ASSERT )
		{
			++cAsserts;
			EXPECT_NE( spew.second.find( "src/zuza0/memblockhdr (" ), std::string::npos );
			EXPECT_NE( spew.second.find( ") : ppFrames[iFrame] != NULL\n" ), std::string::npos ) << spew.second;
		}
		else
		{
			EXPECT_EQ( spew.second.rfind( "Stack " + std::to_string( cLines ) + ": ", 0 ), 0u ) << spew.second;
			++cLines;
		}
	}
	EXPECT_EQ( cAsserts, 1 );
	EXPECT_EQ( cLines, 3 ) << "entries 1 to 3, the null one kept";
}

// An empty record must still reach the callback, as one frame that carries the failure text.
TEST_F( CallStackTest, GetSymbolsOfAnEmptyRecord )
{
	// The zero defaults differ from the expected 1 and -1, so a callback that never ran would fail
	// the checks.
	struct Seen_t { int m_nFrames = 0; int m_nLine = 0; std::string m_strSymbol; } seen;
	CCallStack empty{};
	empty.GetSymbols(
		[]( int nFrames, const CallStackFrame_t *pFrames, void *pUserData ) {
			Seen_t *pSeen = static_cast< Seen_t * >( pUserData );
			pSeen->m_nFrames = nFrames;
			pSeen->m_nLine = pFrames[ 0 ].m_nLine;
			// Copied into a string of its own, because the frame handed in lasts only for the
			// call.
			pSeen->m_strSymbol = pFrames[ 0 ].m_pchSymbol;
		},
		&seen );
	EXPECT_EQ( seen.m_nFrames, 1 );
	EXPECT_EQ( seen.m_nLine, -1 );
	EXPECT_EQ( seen.m_strSymbol, "Failed to capture callstack" );
}

} // namespace
