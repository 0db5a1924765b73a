// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/dbg.h"

#include "zuza0/platform.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Runs under the spew lock, so plain globals are safe here.
std::vector< std::string > g_asserts;
// What each inner AssertFailed returned, one entry for every reported assertion while
// g_bNestAssert is set.
std::vector< bool > g_nestedResults;
bool g_bNestAssert = false;

// Records each assertion's text and, when asked, raises a second assertion while the first is
// still being reported. The inner one must return without calling this function again, or the
// recursion would not end.
SpewRetval_t NestingOutputFunc( SpewType_t spewType, const char *pMsg )
{
	if ( spewType != SPEW_ASSERT )
		return SPEW_CONTINUE;
	g_asserts.push_back( pMsg );
	if ( g_bNestAssert )
		g_nestedResults.push_back( AssertFailed( "/data/src/zuza0/dbgthread_inner", 2, "inner" ) );
	return SPEW_DEBUGGER;
}

class DbgThreadsTest : public testing::Test
{
protected:
	void SetUp() override
	{
		// These globals outlive a single test, so leftovers from an earlier one would spoil the
		// exact comparisons.
		g_asserts.clear();
		g_nestedResults.clear();
		g_bNestAssert = false;
		SetSpewOutputFunc( NestingOutputFunc );
	}
	void TearDown() override { SetSpewOutputFunc( nullptr ); }
};

TEST_F( DbgThreadsTest, AssertionInsideAnAssertionOnAThreadReturnsTrueAtOnce )
{
	// Both start as true, so the checks for false pass only if the thread really stored its
	// results.
	bool bOuter = true;
	bool bAfter = true;
	std::thread thread( [ & ] {
		g_bNestAssert = true;
		bOuter = AssertFailed( "/data/src/zuza0/dbgthread_outer", 1, "outer" );
		g_bNestAssert = false;
		// The depth is back to 0: the next assertion on this thread is reported again.
		bAfter = AssertFailed( "/data/src/zuza0/dbgthread_after", 3, "after" );
	} );
	thread.join();

	EXPECT_EQ( std::vector< bool >{ true }, g_nestedResults );
	// The inner text must be absent: its assertion returned true but was never handed to the
	// output function.
	EXPECT_EQ( ( std::vector< std::string >{ "src/zuza0/dbgthread_outer (1) : outer\n", "src/zuza0/dbgthread_after (3) : after\n" } ), g_asserts );
	EXPECT_FALSE( bOuter );
	EXPECT_FALSE( bAfter );
}

TEST_F( DbgThreadsTest, OneSpewAtATime )
{
	// Static because a lambda used as a plain function pointer cannot capture locals.
	static std::atomic< int > s_nInside{ 0 };
	static std::atomic< int > s_nOverlaps{ 0 };
	static std::atomic< int > s_nCalls{ 0 };
	static std::atomic< int > s_nNested{ 0 };
	SetSpewOutputFunc( []( SpewType_t, const char * ) {
		// Depth is counted per thread, so a nested spew on the same thread is not mistaken for an
		// overlap with another thread.
		static thread_local int t_nDepth = 0;
		if ( t_nDepth++ == 0 )
		{
			// fetch_add returns the old value: anything but 0 means another thread is inside at
			// this moment.
			if ( s_nInside.fetch_add( 1 ) != 0 )
				s_nOverlaps.fetch_add( 1 );
			// A spew from inside the output function takes the lock again on the same thread.
			if ( s_nCalls.fetch_add( 1 ) % 100 == 0 )
				SpewLog( "nested" );
		}
		else
		{
			s_nNested.fetch_add( 1 );
		}
		if ( --t_nDepth == 0 )
			s_nInside.fetch_sub( 1 );
		return SPEW_CONTINUE;
	} );

	// 4 threads with 2000 spews make 8000 outer calls. Those that find the count at 0, 100, ...
	// 7900 nest once each, which gives 80 nested calls.
	constexpr int k_nThreads = 4;
	constexpr int k_nSpews = 2000;
	std::vector< std::thread > threads;
	for ( int i = 0; i < k_nThreads; ++i )
	{
		threads.emplace_back( [] {
			for ( int j = 0; j < k_nSpews; ++j )
				SpewMsg( "%d", j );
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();

	EXPECT_EQ( 0, s_nOverlaps.load() );
	EXPECT_EQ( k_nThreads * k_nSpews, s_nCalls.load() );
	EXPECT_EQ( k_nThreads * k_nSpews / 100, s_nNested.load() );
}

TEST_F( DbgThreadsTest, PromptOffTheMainThreadOnlyAsksTheDebugger )
{
	int argc = 0;
	char **argvSaved = Plat_GetCommandLineArgs( &argc );
	char szProgram[] = "dbg_threads_test";
	char szDebugBreak[] = "-debugbreak";
	char *argv[] = { szProgram, szDebugBreak, nullptr };
	Plat_SetCommandLineForTesting( 2, argv );

	EXPECT_TRUE( AssertBreakPrompt( "/data/src/zuza0/dbgthread_prompt", 4, "main" ) );
	bool bOnThread = true;
	std::thread thread( [ & ] { bOnThread = AssertBreakPrompt( "/data/src/zuza0/dbgthread_prompt", 5, "thread" ); } );
	thread.join();
	EXPECT_FALSE( bOnThread );

	// Must run before the test returns, because argv and its strings are locals that the installed
	// command line still points to.
	Plat_SetCommandLineForTesting( argc, argvSaved );
}
} // namespace
