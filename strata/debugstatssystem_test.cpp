/*
 * Checks how counters are shared by name, listed, released and freed. The first test works through
 * CDebugStatCounter handles on the process-wide list. The other two build a CDebugStatsSystem of
 * their own, which gives them an empty list and lets them choose when it is destroyed. Reference
 * counts link the steps: each AddStat adds one, each ReleaseStat takes one away, and destruction
 * frees the nodes that have reached 0.
 */
#include "debugstatssystem_internal.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/claimrecorder.h"
#include "zuza0/memalloc.h"

TEST( DebugStats, HandlesOfOneNameShareACounter )
{
	CDebugStatCounter first( "test/DebugStats/Shared" );
	CDebugStatCounter second( "test/DebugStats/Shared" );
	CDebugStatCounter other( "test/DebugStats/SharedNot" );
	DebugStatNode_t *pNode = DebugStatsSystem()->FindStat( "test/DebugStats/Shared" );
	ASSERT_NE( nullptr, pNode );
	// The third handle's longer name has a node of its own and does not count here.
	EXPECT_EQ( 2, pNode->m_nRefCount.load() );

	first.Add( 40 );
	second.Increment();
	second.Increment();
	first.Subtract( 5 );
	second.Decrement();
	other.Add( 1000 );
	// 40 + 1 + 1 - 5 - 1 = 36 over both handles; the 1000 went to the other node.
	EXPECT_EQ( 36, pNode->m_nCounter.load() );
	// Set returns the value it replaces: first 36, then the -7 just stored through the other
	// handle.
	EXPECT_EQ( 36, first.Set( -7 ) );
	EXPECT_EQ( -7, second.Set( 0 ) );
	EXPECT_EQ( 1000, DebugStatsSystem()->FindStat( "test/DebugStats/SharedNot" )->m_nCounter.load() );

	// Exact bytes: another case or a prefix is another name.
	EXPECT_EQ( nullptr, DebugStatsSystem()->FindStat( "TEST/debugstats/shared" ) );
	EXPECT_EQ( nullptr, DebugStatsSystem()->FindStat( "test/DebugStats/Share" ) );
}

TEST( DebugStats, ListAndRelease )
{
	auto pSystem = std::make_unique< CDebugStatsSystem >();
	EXPECT_EQ( nullptr, pSystem->GetFirstStat() );
	std::atomic< int64_t > *pFirst = pSystem->AddStat( "client/First" );
	std::atomic< int64_t > *pSecond = pSystem->AddStat( "client/Second" );
	std::atomic< int64_t > *pThird = pSystem->AddStat( "client/Third" );
	std::vector< std::string > names;
	for ( DebugStatNode_t *pNode = pSystem->GetFirstStat(); pNode; pNode = pNode->m_pNext )
		names.push_back( pNode->m_pszName );
	// Each new node is put at the head, so the last one added comes first.
	EXPECT_EQ( ( std::vector< std::string >{ "client/Third", "client/Second", "client/First" } ), names );

	// An address no node owns changes nothing.
	std::atomic< int64_t > stranger{ 0 };
	EXPECT_FALSE( pSystem->ReleaseStat( &stranger ) );
	EXPECT_FALSE( pSystem->ReleaseStat( nullptr ) );
	for ( DebugStatNode_t *pNode = pSystem->GetFirstStat(); pNode; pNode = pNode->m_pNext )
		EXPECT_EQ( 1, pNode->m_nRefCount.load() );
	EXPECT_TRUE( pSystem->ReleaseStat( pFirst ) );
	EXPECT_EQ( 0, pSystem->FindStat( "client/First" )->m_nRefCount.load() );
	EXPECT_NE( nullptr, pSystem->FindStat( "client/First" ) ); // released nodes stay listed

	CClaimRecorder recorder;
	pSystem->Validate( recorder.Validator(), "stats" );
	for ( DebugStatNode_t *pNode = pSystem->GetFirstStat(); pNode; pNode = pNode->m_pNext )
	{
		// Both the node and its separately allocated name must be claimed under the name given to
		// Validate.
		EXPECT_EQ( "stats", recorder.PathOf( pNode ) );
		EXPECT_EQ( "stats", recorder.PathOf( pNode->m_pszName ) );
	}
	// Released, so the system frees them with itself.
	EXPECT_TRUE( pSystem->ReleaseStat( pSecond ) );
	EXPECT_TRUE( pSystem->ReleaseStat( pThird ) );
}

// Destruction frees what nobody holds and leaves a held counter usable.
TEST( DebugStats, DestructionKeepsHeldNodes )
{
	const int64_t nBlocksBefore = g_pMemAllocKestrel()->GetBlocksAllocated();
	auto pSystem = std::make_unique< CDebugStatsSystem >();
	std::atomic< int64_t > *pGone = pSystem->AddStat( "client/Gone" );
	// The same name again: no new node or name copy, but a second reference, which is why two
	// releases follow below.
	pSystem->AddStat( "client/Gone" );
	std::atomic< int64_t > *pKept = pSystem->AddStat( "client/Kept" );
	DebugStatNode_t *pKeptNode = pSystem->FindStat( "client/Kept" );
	EXPECT_EQ( nBlocksBefore + 2, g_pMemAllocKestrel()->GetBlocksAllocated() ); // the two name copies
	pSystem->ReleaseStat( pGone );
	pSystem->ReleaseStat( pGone );
	// "client/Gone" is at 0 and goes with its name copy. "client/Kept" is still at 1, so one of
	// the two blocks remains.
	pSystem.reset();
	EXPECT_EQ( nBlocksBefore + 1, g_pMemAllocKestrel()->GetBlocksAllocated() );

	// The system no longer exists here, yet the counter and its name must still be usable through
	// the old pointers.
	pKept->fetch_add( 2 );
	EXPECT_STREQ( "client/Kept", pKeptNode->m_pszName );
	EXPECT_EQ( 2, pKeptNode->m_nCounter.load() );
	// Its holder would have gone with the process; the test gives the node back itself.
	g_pMemAllocKestrel()->Free( pKeptNode->m_pszName );
	delete pKeptNode;
}
