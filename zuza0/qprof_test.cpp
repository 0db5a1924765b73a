// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"
#include "zuza0/testsupport/spewlog.h"
#include "zuza0/validator.h"

#include <memory>
#include <string>
#include <vector>

// A profile driven directly on the test's thread; the scope object, the thread slot and the registry
// are exercised in qprof_threads_test.cpp.

namespace
{
// Drives one CQProfile by hand and checks its node tree, frame counts, budget groups, clearing,
// self times and memory claims. Each test gets a fresh profile from the fixture, usually enables
// it, enters and leaves scopes in pairs, then reads the nodes through the root's child and sibling
// links. Spew goes to a recording function, so an assertion that a test provokes becomes an entry
// it can count. Measured times depend on the real clock, so they are checked only by bounds or
// against each other; exact times are set by hand.
class QProfTest : public testing::Test
{
protected:
	// The recorded list is global and outlives a fixture, so it is emptied here; otherwise
	// assertions of an earlier test would be counted in the next one.
	void SetUp() override
	{
		g_vecSpews.clear();
		SetSpewOutputFunc( &RecordingOutputFunc );
	}
	void TearDown() override { SetSpewOutputFunc( nullptr ); }

	// Matches by substring, so a test names just the part of the condition or message it expects.
	// An empty text would match every recorded assertion.
	static int CountAsserts( const char *pchText )
	{
		int nCount = 0;
		for ( const auto &spew : g_vecSpews )
			nCount += ( spew.first == SPEW_ASSERT && spew.second.find( pchText ) != std::string::npos ) ? 1 : 0;
		return nCount;
	}

	// Follows the first child and then its sibling links, so grandchildren are not counted.
	static int CountChildren( const CQProfNode *pNode )
	{
		int nCount = 0;
		for ( const CQProfNode *pChild = pNode->m_pChild; pChild; pChild = pChild->m_pSibling )
			++nCount;
		return nCount;
	}

	// Destroyed with the fixture, which gtest does after TearDown, so the recording function is
	// already uninstalled when the profile goes away.
	std::unique_ptr< CQProfile > m_pProfile = std::make_unique< CQProfile >();
};

// Keeps the two callbacks in separate counters, so a test can tell which kind of frame MarkFrame
// reported and how often.
class CCountingListener : public IQProfFrameListener
{
public:
	void OnProfiledFrame() override { ++m_nProfiled; }
	void OnUnprofiledFrame() override { ++m_nUnprofiled; }

	int m_nProfiled = 0;
	int m_nUnprofiled = 0;
};

// Named arrays rather than literals at each call: the profile finds a node by the address of its
// name, so every use of one scope must pass the same pointer.
const char k_szOuter[] = "Outer";
const char k_szInner[] = "Inner";

TEST_F( QProfTest, IdleProfileEntersNothing )
{
	CQProfile &profile = *m_pProfile;
	EXPECT_FALSE( profile.IsProfiling() );
	EXPECT_FALSE( profile.EnterScope( k_szOuter, 16, this ) );
	EXPECT_FALSE( profile.ExitScope() );
	EXPECT_EQ( profile.GetRoot()->m_pChild, nullptr );
	EXPECT_STREQ( profile.GetRoot()->m_pszName, "Root" );
	EXPECT_EQ( profile.GetRoot()->m_nRecursions, 0 );

	// Switched off with a scope open: entering and leaving go on until the frame has unwound.
	profile.Enable();
	EXPECT_EQ( profile.GetRoot()->m_nRecursions, 1 ) << "enabling opens the root scope";
	ASSERT_TRUE( profile.EnterScope( k_szOuter, 16, this ) );
	profile.Disable();
	EXPECT_EQ( profile.GetRoot()->m_nRecursions, 0 ) << "the last disable closes it";
	EXPECT_TRUE( profile.EnterScope( k_szInner, 16, this ) );
	// ExitScope answers true when the exit brings the profile back to its root. Leaving Inner
	// gives false because Outer is still open; leaving Outer gives true.
	EXPECT_FALSE( profile.ExitScope() );
	EXPECT_TRUE( profile.ExitScope() );
	// The enable count is 0 and no scope is open any more, so from here on entering is refused
	// again.
	EXPECT_FALSE( profile.EnterScope( k_szOuter, 16, this ) );
	profile.Disable(); // already 0: stays 0 instead of reading as profiling
	EXPECT_EQ( profile.EnabledCount(), 0 );
}

TEST_F( QProfTest, RecursionSharesOneNode )
{
	CQProfile &profile = *m_pProfile;
	profile.Enable();
	int rgnRecords[ 3 ];
	// Each entry passes a different record address, so the check below can tell that the node kept
	// the first of the three.
	for ( int &nRecord : rgnRecords )
		ASSERT_TRUE( profile.EnterScope( k_szOuter, 16, &nRecord ) );
	CQProfNode *pNode = profile.GetRoot()->m_pChild;
	ASSERT_NE( pNode, nullptr );
	EXPECT_EQ( pNode->m_pSibling, nullptr );
	EXPECT_EQ( pNode->m_nRecursions, 3 );
	EXPECT_EQ( pNode->m_nCurFrameCalls, 3 );
	EXPECT_EQ( pNode->m_pScopeRecord, &rgnRecords[ 0 ] ) << "the outermost entry's record";
	EXPECT_STREQ( pNode->m_pszName, "Outer" );
	EXPECT_NE( pNode->m_pszName, k_szOuter ) << "the profile keeps its own copy";

	EXPECT_FALSE( profile.ExitScope() );
	EXPECT_FALSE( profile.ExitScope() );
	// The recursion count has gone from 3 to 1 here; time is added only when it reaches 0.
	EXPECT_EQ( pNode->m_nCurFrameTime, 0 ) << "inner exits add no time";
	EXPECT_EQ( profile.GetCurrentNode(), pNode );
	EXPECT_TRUE( profile.ExitScope() );
	EXPECT_EQ( pNode->m_nRecursions, 0 );
	EXPECT_GE( pNode->m_nCurFrameTime, 0 );
	EXPECT_EQ( pNode->m_nTimer, pNode->m_nCurFrameTime ) << "after the outermost exit the timer holds the visit";
	EXPECT_EQ( pNode->m_pScopeRecord, nullptr );
	EXPECT_EQ( profile.GetCurrentNode(), profile.GetRoot() );
}

TEST_F( QProfTest, NamesMatchByAddressAndGroupsInherit )
{
	// Two separate arrays, because a compiler may store equal literals once and both names would
	// then share an address.
	static const char s_szFirst[] = "Same";
	static const char s_szSecond[] = "Same";
	CQProfile &profile = *m_pProfile;
	profile.Enable();
	for ( const char *pszName : { s_szFirst, s_szSecond, s_szFirst } )
	{
		ASSERT_TRUE( profile.EnterScope( pszName, 16, nullptr ) );
		profile.ExitScope();
	}
	const CQProfNode *pRoot = profile.GetRoot();
	// Three entries, two addresses, two nodes: the third entry finds the first node again, which
	// is why that one shows two calls below.
	ASSERT_EQ( CountChildren( pRoot ), 2 );
	EXPECT_EQ( pRoot->m_pChild->m_pszNameKey, s_szSecond ) << "a new child goes to the head";
	EXPECT_EQ( pRoot->m_pChild->m_pSibling->m_nCurFrameCalls, 2 );

	// Group 0 takes the parent's group; an existing node keeps the group it was made with.
	profile.SetBudgetGroup( 6, 0, "Network" );
	// Both groups start with flags 0 so that a mark becomes visible. An untouched group can read
	// 0xFFFF, where the bit of value 4 is already set.
	profile.SetBudgetGroup( 3, 0, "FileSystem" );
	ASSERT_TRUE( profile.EnterScope( k_szOuter, 6, nullptr ) );
	ASSERT_TRUE( profile.EnterScope( k_szInner, 0, nullptr ) );
	EXPECT_EQ( profile.GetCurrentNode()->m_nBudgetGroup, 6 );
	profile.ExitScope();
	// Asks for group 3, but finds the Inner node made under group 6. The node's own group is the
	// one in use, so group 3 stays unmarked at the end.
	ASSERT_TRUE( profile.EnterScope( k_szInner, 3, nullptr ) );
	EXPECT_EQ( profile.GetCurrentNode()->m_nBudgetGroup, 6 );
	profile.ExitScope();
	profile.ExitScope();
	EXPECT_EQ( profile.BudgetGroupFlags( 6 ), 4 ) << "entering marks the group";
	EXPECT_EQ( profile.BudgetGroupFlags( 3 ), 0 );
}

TEST_F( QProfTest, MarkFrameFoldsCounts )
{
	CQProfile &profile = *m_pProfile;
	CCountingListener listener;
	profile.AddFrameListener( &listener );
	profile.AddFrameListener( &listener ); // added once
	// While the profile is idle, a frame reaches only the listeners: no frame is counted and the
	// name is not taken, so "first" can still name the thread later.
	profile.MarkFrame( "idle name" );
	EXPECT_EQ( listener.m_nUnprofiled, 1 );
	EXPECT_EQ( profile.FrameCount(), 0 );

	profile.Enable();
	// Two frames of four calls each: the fold leaves 4 as the previous frame's calls, 8 as the
	// total and 0 for the frame just begun.
	for ( int iFrame = 0; iFrame < 2; ++iFrame )
	{
		for ( int i = 0; i < 4; ++i )
		{
			ASSERT_TRUE( profile.EnterScope( k_szOuter, 16, nullptr ) );
			profile.ExitScope();
		}
		profile.MarkFrame( iFrame == 0 ? "first" : "second" );
	}
	const CQProfNode *pRoot = profile.GetRoot();
	const CQProfNode *pNode = pRoot->m_pChild;
	ASSERT_NE( pNode, nullptr );
	EXPECT_EQ( pNode->m_nPrevFrameCalls, 4 );
	EXPECT_EQ( pNode->m_nTotalCalls, 8 );
	EXPECT_EQ( pNode->m_nCurFrameCalls, 0 );
	EXPECT_EQ( pNode->m_nCurFrameTime, 0 );
	EXPECT_GE( pRoot->m_nPrevFrameTime, pNode->m_nPrevFrameTime ) << "the root's frame holds its children";
	EXPECT_GE( pRoot->m_nPeak, pRoot->m_nPrevFrameTime );
	// The root is entered once per frame, by Enable for the first and by MarkFrame for those after
	// it, so two folded frames make two calls and the open one shows 1.
	EXPECT_EQ( pRoot->m_nTotalCalls, 2 );
	EXPECT_EQ( pRoot->m_nRecursions, 1 ) << "the root is reopened for the next frame";
	EXPECT_EQ( pRoot->m_nCurFrameCalls, 1 );
	EXPECT_EQ( profile.FrameCount(), 2 );
	EXPECT_STREQ( profile.GetThreadName(), "first" ) << "only the first profiled frame names the thread";
	EXPECT_EQ( listener.m_nProfiled, 2 );

	profile.ClearPeaks();
	EXPECT_EQ( pRoot->m_nPeak, 0 );
	profile.RemoveFrameListener( &listener );
	profile.MarkFrame( "third" );
	EXPECT_EQ( listener.m_nProfiled, 2 );
}

TEST_F( QProfTest, UnbalancedExitAsserts )
{
	CQProfile &profile = *m_pProfile;
	profile.Enable();
	EXPECT_TRUE( profile.ExitScope() ) << "closes the root scope itself";
	EXPECT_EQ( profile.GetRoot()->m_nRecursions, 0 );
	// The root's count is already 0, so this exit raises the assertion. It still returns true, and
	// the count stays 0 instead of going to -1.
	EXPECT_TRUE( profile.ExitScope() );
	EXPECT_EQ( CountAsserts( "m_nRecursions > 0" ), 1 );
	EXPECT_EQ( profile.GetRoot()->m_nRecursions, 0 ) << "counts stay as they are";
}

TEST_F( QProfTest, BudgetGroupTable )
{
	const CQProfile &profile = *m_pProfile;
	struct NameCase { int nIndex; const char *pszName; };
	// Valid groups run from 0 to 20. The index -1 has a name of its own, while -2 and 21, the
	// first past the end, read as unknown.
	const NameCase names[] = {
		{ -1, "all" }, { 21, "unknown" }, { -2, "unknown" }, { 0, "Unaccounted" }, { 1, "Sleeping" },
		{ 14, "Jobs/Coroutines" }, { 20, "raro1" },
	};
	for ( const NameCase &c : names )
		EXPECT_STREQ( profile.BudgetGroupName( c.nIndex ), c.pszName ) << c.nIndex;
	// Group names are looked up without regard to case, unlike node names. A name that is not
	// found gives 0, which is also the index of "Unaccounted", so the caller cannot tell these
	// apart.
	EXPECT_EQ( profile.BudgetGroupIndex( "sleeping" ), 1 );
	EXPECT_EQ( profile.BudgetGroupIndex( "NETWORK" ), 6 );
	EXPECT_EQ( profile.BudgetGroupIndex( "no such group" ), 0 );
	EXPECT_EQ( profile.BudgetGroupFlags( 5 ), 0xFFFF );

	struct ColorCase { int nIndex; int nRed, nGreen, nBlue; };
	// Colours are not limited to the table's groups: 33 and 63 lie beyond the last group and still
	// get one, and 64 gives the same as 0. Alpha is 255 throughout.
	const ColorCase colors[] = {
		{ 0, 160, 160, 160 }, { 63, 223, 223, 223 }, { 33, 223, 160, 160 }, { 6, 160, 255, 255 }, { 8, 160, 160, 191 }, { 64, 160, 160, 160 },
	};
	for ( const ColorCase &c : colors )
	{
		int nRed, nGreen, nBlue, nAlpha;
		profile.BudgetGroupColor( c.nIndex, &nRed, &nGreen, &nBlue, &nAlpha );
		EXPECT_EQ( std::vector< int >( { nRed, nGreen, nBlue, nAlpha } ), std::vector< int >( { c.nRed, c.nGreen, c.nBlue, 255 } ) ) << c.nIndex;
	}

	m_pProfile->SetBudgetGroup( 3, 7, "Disk" );
	EXPECT_STREQ( profile.BudgetGroupName( 3 ), "Disk" );
	EXPECT_EQ( profile.BudgetGroupIndex( "disk" ), 3 );
	EXPECT_EQ( profile.BudgetGroupFlags( 3 ), 7 );
	// One index past the end and one before the start: both fail the same range assertion, hence
	// the count of 2, and the last group keeps its name.
	m_pProfile->SetBudgetGroup( 21, 7, "Beyond" );
	m_pProfile->SetBudgetGroup( -1, 7, "Before" );
	EXPECT_EQ( CountAsserts( "eGroup < QPROF_BUDGETGROUP_MAX" ), 2 );
	EXPECT_STREQ( profile.BudgetGroupName( 20 ), "raro1" );
}

TEST_F( QProfTest, ClearTreeAndFindByName )
{
	CQProfile &profile = *m_pProfile;
	profile.Enable();
	// root { A { X }, B { X } }: B is the root's first child, A its sibling.
	static const char s_szA[] = "A", s_szB[] = "B", s_szX[] = "X";
	// The same X address is entered under both parents and still makes two nodes, since a name is
	// matched only among the current node's children.
	for ( const char *pszParent : { s_szA, s_szB } )
	{
		profile.EnterScope( pszParent, 16, nullptr );
		profile.EnterScope( s_szX, 16, nullptr );
		profile.ExitScope();
		profile.ExitScope();
	}
	const CQProfNode *pFound = CQProfile::FindNodeByName( profile.GetRoot(), "X" );
	ASSERT_NE( pFound, nullptr );
	EXPECT_STREQ( pFound->m_pParent->m_pszName, "A" ) << "siblings' subtrees come before the first child's";
	EXPECT_EQ( CQProfile::FindNodeByName( profile.GetRoot(), "x" ), nullptr ) << "case counts";
	EXPECT_EQ( CQProfile::FindNodeByName( profile.GetRoot(), "Root" ), profile.GetRoot() );

	// More nodes than a block holds: a second block appears, and clearing keeps only the root.
	std::vector< std::string > vecNames( k_nQProfNodesPerBlock + 10, "n" );
	// The strings have equal text but separate buffers that are alive together, so every c_str()
	// is a different address and makes a new node.
	for ( const std::string &strName : vecNames )
	{
		profile.EnterScope( strName.c_str(), 16, nullptr );
		profile.ExitScope();
	}
	EXPECT_EQ( profile.NodeBlockCount(), 2 );
	// Folding a frame first gives the root's totals and the frame count something for ClearTree to
	// reset. Disabling then closes the root, so no scope is open when the nodes go away.
	profile.MarkFrame( "t" );
	profile.Disable();
	profile.ClearTree();
	EXPECT_EQ( profile.NodeBlockCount(), 1 );
	EXPECT_EQ( profile.GetRoot()->m_pChild, nullptr );
	EXPECT_EQ( profile.GetRoot()->m_nTotalCalls, 0 );
	EXPECT_EQ( profile.GetRoot()->m_nPeak, 0 );
	EXPECT_EQ( profile.FrameCount(), 0 );
	EXPECT_EQ( CQProfile::FindNodeByName( profile.GetRoot(), "X" ), nullptr );
	EXPECT_EQ( CountAsserts( "m_vecNodeMemBlocks" ), 0 );

	// The tree grows again from the cleared root.
	profile.Enable();
	ASSERT_TRUE( profile.EnterScope( s_szA, 16, nullptr ) );
	profile.ExitScope();
	EXPECT_EQ( CountChildren( profile.GetRoot() ), 1 );
}

TEST_F( QProfTest, SelfTimesAndSuspend )
{
	CQProfile &profile = *m_pProfile;
	profile.Enable();
	profile.EnterScope( k_szOuter, 16, nullptr );
	profile.EnterScope( k_szInner, 16, nullptr );
	profile.ExitScope();
	profile.ExitScope();
	CQProfNode *pOuter = profile.GetRoot()->m_pChild;
	CQProfNode *pInner = pOuter->m_pChild;
	ASSERT_NE( pInner, nullptr );

	const double flTicksPerMs = 1.0 / g_flPlatMillisecondsPerTick;
	// Replaces the measured times with known ones: Outer 100 ms and Inner 75 ms leave Outer 25 ms
	// of its own.
	pOuter->SetCurFrameTime( 100 );
	EXPECT_EQ( pOuter->m_nCurFrameTime, static_cast< int64_t >( 100 * flTicksPerMs ) );
	pInner->SetCurFrameTime( 75 );
	EXPECT_NEAR( pOuter->CurFrameSelfMs(), 25.0, 1e-6 );
	pOuter->m_nTotalTime = pOuter->m_nCurFrameTime;
	pInner->m_nTotalTime = pInner->m_nCurFrameTime;
	// Set on Outer alone, so the previous frame's self time is 100 - 0 = 100 ms, while the totals
	// again give 100 - 75 = 25 ms.
	pOuter->m_nPrevFrameTime = pOuter->m_nCurFrameTime;
	EXPECT_NEAR( pOuter->TotalSelfMs(), 25.0, 1e-6 );
	EXPECT_NEAR( pOuter->PrevFrameSelfMs(), 100.0, 1e-6 ) << "the child had no previous frame";
	// Clearing a node reaches its children too, which is why Inner's times are part of the sum.
	pOuter->ClearData();
	EXPECT_EQ( pOuter->m_nTotalTime + pInner->m_nTotalTime + pInner->m_nCurFrameTime, 0 );

	// Suspending stops the clocks of the open scopes and lets the thread read as idle.
	profile.EnterScope( k_szOuter, 16, nullptr );
	// Taken while Outer is open. Unsuspend restarts the clock, so the timer may not lie before
	// this value; it can be equal if the clock has not moved on.
	const int64_t nTimer = pOuter->m_nTimer;
	profile.Suspend();
	EXPECT_FALSE( profile.IsProfiling() );
	EXPECT_GE( pOuter->m_nCurFrameTime, 0 );
	profile.Unsuspend();
	EXPECT_EQ( profile.EnabledCount(), 1 );
	EXPECT_GE( pOuter->m_nTimer, nTimer );
	// Outer stayed open across the suspension, so it is left normally and leads back to the root.
	EXPECT_TRUE( profile.ExitScope() );
}

TEST_F( QProfTest, ValidateReportsNamesOncePerNode )
{
	CQProfile &profile = *m_pProfile;
	profile.Enable();
	profile.EnterScope( k_szOuter, 16, nullptr );
	profile.EnterScope( k_szInner, 16, nullptr );
	profile.ExitScope();
	profile.ExitScope();
	profile.EnterScope( k_szInner, 16, nullptr );
	profile.ExitScope();

	CValidator validator;
	validator.Push( "Test", this, "test" );
	profile.Validate( validator, "profile" );
	validator.Pop();
	// The profile's own blocks: the group table, 21 group names, the block list and one node block;
	// then one name per node: Root, Outer, Inner under Outer, Inner under Root.
	EXPECT_EQ( validator.GetClaimCount(), 1 + QPROF_BUDGETGROUP_MAX + 1 + 1 + 4 );
}

} // namespace
