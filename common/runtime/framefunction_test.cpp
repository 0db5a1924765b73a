/*
 * Drives the frame function manager, the run history, the dump, the time limit and the queued
 * lambda runner through small scripted functions, and compares what ran, in which order, with what
 * each list holds afterwards. Tests that need a list build their own manager instead of using the
 * global one. They declare their functions after it, so the functions are destroyed first, while
 * the manager they deregister from still exists. Expected failures show up as assertions, which a
 * capture object collects and the tests count by message text.
 */
#include "common/runtime/framefunction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "common/runtime/testsupport/busywait.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "zuza0/platform.h"
#include "zuza0/testsupport/tracemarkercapture.h"
#include "zuza0/testsupport/spewcapture.h"
#include "zuza0/validator.h"

namespace
{
// A member-style frame function whose behaviour each test sets; it notes its name in a shared log.
class CTestFrameFunction : public CBaseFrameFunction
{
public:
	// The log is not owned and must outlive the function; without one, runs leave no trace.
	CTestFrameFunction( const char *pchName, EFrameType eFrameType, std::vector< std::string > *pLog = nullptr )
		: CBaseFrameFunction( pchName, eFrameType ), m_pLog( pLog )
	{
	}

	// The name is logged before the body runs, so the log shows the order of the calls even when a
	// body changes the list or deregisters its own function.
	bool BRun( CFrameTimeLimit *pLimitTimer ) override
	{
		if ( m_pLog )
			m_pLog->push_back( GetName() );
		return m_Body ? m_Body( pLimitTimer ) : m_bAnswer;
	}
	bool BIsStatic() override { return false; }

	// When set, it decides the answer and m_bAnswer is ignored.
	std::function< bool( CFrameTimeLimit * ) > m_Body;
	bool m_bAnswer = false;

private:
	std::vector< std::string > *m_pLog;
};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int CountOf( const std::string &text, const std::string &needle )
{
	int n = 0;
	for ( size_t pos = text.find( needle ); pos != std::string::npos; pos = text.find( needle, pos + 1 ) )
		++n;
	return n;
}

// Gives the names in list order, which is registration order and so the reverse of the run order.
// A null slot appears as "<null>" so that tests can tell a list with a hole from a compacted one.
std::vector< std::string > Names( const CUtlVector< CBaseFrameFunction * > &vec )
{
	std::vector< std::string > names;
	for ( CBaseFrameFunction *p : vec )
		names.push_back( p ? p->GetName() : "<null>" );
	return names;
}
} // namespace

TEST( FrameFunctionMgr, RunsLastRegisteredFirst )
{
	std::vector< std::string > log;
	CFrameFunctionMgr mgr;
	CTestFrameFunction a( "A", k_EFrameTypeRunOnce, &log ), b( "B", k_EFrameTypeRunOnce, &log ), c( "C", k_EFrameTypeRunOnce, &log );
	mgr.Register( &a );
	mgr.Register( &b );
	mgr.Register( &c );

	// B sits in the middle: A runs after it and answers false, so the pass returns true only if it
	// combines the answers instead of keeping the last one.
	b.m_bAnswer = true;
	uint64_t ulTicks = 0;
	EXPECT_TRUE( mgr.BRun( k_EFrameTypeRunOnce, &ulTicks ) );
	EXPECT_EQ( log, ( std::vector< std::string >{ "C", "B", "A" } ) );
	EXPECT_GT( ulTicks, 0u );
	EXPECT_TRUE( b.BHadMoreWorkLastFrame() );
	EXPECT_FALSE( a.BHadMoreWorkLastFrame() );

	// The names come from the more-work flags that the pass above left behind, so a run has to
	// come first.
	CUtlVector< CUtlString > vecNames;
	mgr.GetFunctionsWithMoreWork( k_EFrameTypeRunOnce, vecNames );
	ASSERT_EQ( vecNames.Count(), 1 );
	EXPECT_STREQ( vecNames[ 0 ].Get(), "B" );

	// The earlier true answer must not carry over into the next pass.
	b.m_bAnswer = false;
	EXPECT_FALSE( mgr.BRun( k_EFrameTypeRunOnce, nullptr ) );
}

TEST( FrameFunctionMgr, EmptyListAnswersFalseAndStillCountsTicks )
{
	CFrameFunctionMgr mgr;
	// Starting from a nonzero value checks that the pass adds to the caller's counter. The low
	// priority list is empty in a new manager, whereas RunUntilCompleted already holds the queued
	// lambda runner.
	const uint64_t ulBefore = 1000;
	uint64_t ulTicks = ulBefore;
	EXPECT_FALSE( mgr.BRun( k_EFrameTypeRunUntilCompletedLowPri, &ulTicks ) );
	EXPECT_GT( ulTicks, ulBefore );
}

// How a list behaves when its functions change it while it runs. Every case starts from A, B, C
// registered as RunOnce; run 1 is a RunOnce pass followed by the same frame's RunUntilCompleted pass,
// run 2 the next frame's RunOnce pass.
TEST( FrameFunctionMgr, ListChangesDuringRun )
{
	// Member order matters: destruction goes from D back to A, then the manager, then the log, so
	// neither the manager nor the log disappears while a function still points to it.
	struct Fixture_t
	{
		std::vector< std::string > log;
		CFrameFunctionMgr mgr;
		CTestFrameFunction a{ "A", k_EFrameTypeRunOnce, &log };
		CTestFrameFunction b{ "B", k_EFrameTypeRunOnce, &log };
		CTestFrameFunction c{ "C", k_EFrameTypeRunOnce, &log };
		CTestFrameFunction d{ "D", k_EFrameTypeRunOnce, &log };
	};
	typedef std::vector< std::string > Log_t;
	// arrange runs after A, B and C are registered and before the first pass. The lists are in
	// registration order and the logs in run order; a null cleanup means there is nothing to undo.
	struct Case_t
	{
		const char *pchName;
		std::function< void( Fixture_t & ) > arrange;
		Log_t runOnce1;
		Log_t listAfter1;
		Log_t runUntilCompleted1;
		Log_t runOnce2;
		Log_t listAfter2;
		std::function< void( Fixture_t & ) > cleanup;
	};
	const Case_t cases[] = {
		{ "registered mid-run runs next time",
		  []( Fixture_t &f ) {
			  // C is at index 2 and runs first. D is appended at index 3, behind a pass that moves
			  // towards index 0, so it has to wait for run 2.
			  f.c.m_Body = [ &f ]( CFrameTimeLimit * ) {
				  // C's body runs again in run 2; without this test D would be put in the list a
				  // second time.
				  if ( !f.d.BIsRegistered() )
					  f.mgr.Register( &f.d );
				  return false;
			  };
		  },
		  { "C", "B", "A" }, { "A", "B", "C", "D" }, {}, { "D", "C", "B", "A" }, { "A", "B", "C", "D" }, nullptr },
		{ "deregistering an unvisited function skips it and compacts",
		  []( Fixture_t &f ) {
			  // A waits at index 0 while C runs at index 2. If its slot were taken out at once, C
			  // would slide to index 1 and run twice; the expected log C, B rules that out.
			  f.c.m_Body = [ &f ]( CFrameTimeLimit * ) {
				  // In run 2 A is already gone, and deregistering it again would raise an
				  // assertion, which this test counts as a failure.
				  if ( f.a.BIsRegistered() )
					  f.mgr.Deregister( &f.a );
				  return false;
			  };
		  },
		  { "C", "B" }, { "B", "C" }, {}, { "C", "B" }, { "B", "C" }, nullptr },
		{ "deregistering itself leaves a null slot until the next run",
		  []( Fixture_t &f ) {
			  f.b.m_Body = [ &f ]( CFrameTimeLimit * ) {
				  // B empties the slot being visited, index 1, and the pass moves on to index 0.
				  // The hole therefore stays until run 2 comes across it and removes it.
				  f.mgr.Deregister( &f.b );
				  return false;
			  };
		  },
		  { "C", "B", "A" }, { "A", "<null>", "C" }, {}, { "C", "A" }, { "A", "C" }, nullptr },
		{ "moved to RunUntilCompleted runs again in the same frame",
		  []( Fixture_t &f ) {
			  f.b.m_Body = [ &f ]( CFrameTimeLimit * ) {
				  // B leaves a null slot in the RunOnce list and joins the RunUntilCompleted list,
				  // whose pass comes later in the same frame. That second run asks for the type B
				  // already has, which must raise no assertion.
				  f.b.SetFrameType( k_EFrameTypeRunUntilCompleted );
				  return false;
			  };
		  },
		  { "C", "B", "A" }, { "A", "<null>", "C" }, { "B" }, { "C", "A" }, { "A", "C" }, nullptr },
		{ "SetFrameType on an unregistered function keeps its type",
		  []( Fixture_t &f ) {
			  // The request is dropped, so the registration below still puts D in the RunOnce
			  // list, at index 3, where it runs first.
			  f.d.SetFrameType( k_EFrameTypeRunUntilCompleted );
			  EXPECT_EQ( f.d.GetFrameType(), k_EFrameTypeRunOnce );
			  f.mgr.Register( &f.d );
		  },
		  { "D", "C", "B", "A" }, { "A", "B", "C", "D" }, {}, { "D", "C", "B", "A" }, { "A", "B", "C", "D" }, nullptr },
		{ "registered twice runs twice",
		  []( Fixture_t &f ) { f.mgr.Register( &f.a ); },
		  { "A", "C", "B", "A" }, { "A", "B", "C", "A" }, {}, { "A", "C", "B", "A" }, { "A", "B", "C", "A" },
		  []( Fixture_t &f ) {
			  // Two registrations need two deregistrations.
			  f.mgr.Deregister( &f.a );
			  // The first deregistration already clears the function's link to the manager
			  // although one slot still points to it, so BIsRegistered does not tell whether a
			  // slot is left.
			  EXPECT_FALSE( f.a.BIsRegistered() );
			  // Without this call the list would keep a pointer to A that A itself no longer knows
			  // about.
			  f.mgr.Deregister( &f.a );
			  EXPECT_EQ( Names( f.mgr.GetFrameFunctions( k_EFrameTypeRunOnce ) ), ( Log_t{ "B", "C" } ) );
		  } },
	};

	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CAssertCapture asserts;
		{
			Fixture_t f;
			f.mgr.Register( &f.a );
			f.mgr.Register( &f.b );
			f.mgr.Register( &f.c );
			// The bodies capture the fixture by reference, so they are set per fixture and must
			// not outlive it.
			c.arrange( f );

			f.mgr.BRun( k_EFrameTypeRunOnce, nullptr );
			EXPECT_EQ( f.log, c.runOnce1 );
			EXPECT_EQ( Names( f.mgr.GetFrameFunctions( k_EFrameTypeRunOnce ) ), c.listAfter1 );
			f.log.clear();
			// The manager's own queued lambda runner is in this list as well, but it does not
			// write to the log, so an empty log is the normal result here.
			f.mgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
			EXPECT_EQ( f.log, c.runUntilCompleted1 );

			f.log.clear();
			f.mgr.BRun( k_EFrameTypeRunOnce, nullptr );
			EXPECT_EQ( f.log, c.runOnce2 );
			EXPECT_EQ( Names( f.mgr.GetFrameFunctions( k_EFrameTypeRunOnce ) ), c.listAfter2 );
			if ( c.cleanup )
				c.cleanup( f );
			// Members are destroyed before the manager, so each deregisters itself.
			f.a.m_Body = f.b.m_Body = f.c.m_Body = nullptr;
		}
		// The fixture is gone by now, so assertions raised by the destructors are counted too.
		EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	}
}

TEST( FrameFunctionMgr, DeregisterUnknownFunctionChangesNothing )
{
	CAssertCapture asserts;
	CFrameFunctionMgr mgr;
	CTestFrameFunction a( "A", k_EFrameTypeRunOnce ), b( "B", k_EFrameTypeRunOnce );
	mgr.Register( &a );
	// B was never registered: the call reports this once and leaves A's slot alone.
	mgr.Deregister( &b );
	EXPECT_EQ( asserts.CountOf( "CFrameFunctionMgr::Deregister: function to deregister not found" ), 1 );
	EXPECT_EQ( Names( mgr.GetFrameFunctions( k_EFrameTypeRunOnce ) ), ( std::vector< std::string >{ "A" } ) );
}

// A type outside the three lists is reported and refused: nothing touches a list that does not exist.
TEST( FrameFunctionMgr, InvalidFrameTypeIsRefused )
{
	CAssertCapture asserts;
	CFrameFunctionMgr mgr;
	// The value is 3, one past the last valid list index, 2.
	const EFrameType eBad = k_EFrameTypeMax;

	// The constructor reports the bad type but still builds the object. The counts below are
	// running totals: one here, one more for Register and one more for BRun.
	CTestFrameFunction bad( "Bad", eBad );
	EXPECT_EQ( asserts.CountOf( "eFrameType < k_EFrameTypeMax" ), 1 );
	mgr.Register( &bad );
	EXPECT_FALSE( bad.BIsRegistered() );
	EXPECT_EQ( asserts.CountOf( "eFrameType < k_EFrameTypeMax" ), 2 );

	uint64_t ulTicks = 0;
	EXPECT_FALSE( mgr.BRun( eBad, &ulTicks ) );
	EXPECT_EQ( asserts.CountOf( "eFrameType < k_EFrameTypeMax" ), 3 );

	// A refused static registration leaves no object behind (the leak checker watches this one).
	mgr.RegisterStaticFunction( []( CFrameTimeLimit * ) { return true; }, "StaticBad", eBad );
	// Two more than before, as with the object above: one for building the static function and one
	// for registering it.
	EXPECT_EQ( asserts.CountOf( "eFrameType < k_EFrameTypeMax" ), 5 );

	// Moving a registered function to a bad type keeps it where it was.
	CTestFrameFunction good( "Good", k_EFrameTypeRunOnce );
	mgr.Register( &good );
	good.SetFrameType( eBad );
	EXPECT_TRUE( good.BIsRegistered() );
	EXPECT_EQ( good.GetFrameType(), k_EFrameTypeRunOnce );
	EXPECT_EQ( Names( mgr.GetFrameFunctions( k_EFrameTypeRunOnce ) ), ( std::vector< std::string >{ "Good" } ) );
	EXPECT_FALSE( mgr.BRun( k_EFrameTypeRunOnce, nullptr ) );
}

TEST( FrameFunctionHistory, TicksToHistory )
{
	struct Case_t
	{
		const char *pchName;
		uint64_t ulStart;
		uint64_t ulNow;
		uint64_t ulTicksPerSecond;
		uint32_t unExpected;
	};
	const uint64_t k_ulStart = 5000000000ull;
	// The elapsed ticks become milliseconds, rounded down, times 1,000: 2,500,000 ticks at
	// 1,000,000,000 per second are 2.5 ms and record 2000. A clock that stepped back counts one
	// tick, which rounds to 0 on a nanosecond clock but is a full millisecond, 1000, at 1,000
	// ticks per second.
	const Case_t cases[] = {
		{ "999 us", k_ulStart, k_ulStart + 999000, 1000000000, 0 },
		{ "1,300 us", k_ulStart, k_ulStart + 1300000, 1000000000, 1000 },
		{ "2,500 us", k_ulStart, k_ulStart + 2500000, 1000000000, 2000 },
		{ "exactly 1 ms", k_ulStart, k_ulStart + 1000000, 1000000000, 1000 },
		{ "microsecond ticks", 100, 100 + 3999, 1000000, 3000 },
		{ "clock stepped back counts one tick", k_ulStart, k_ulStart - 5000000, 1000000000, 0 },
		{ "clock stepped back, one tick of a millisecond clock", 10, 5, 1000, 1000 },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		EXPECT_EQ( FrameFunctionRunTimeForHistory( c.ulStart, c.ulNow, c.ulTicksPerSecond ), c.unExpected );
	}
}

TEST( FrameFunctionHistory, RealRunStoresWholeMilliseconds )
{
	CFrameFunctionMgr mgr;
	CTestFrameFunction a( "A", k_EFrameTypeRunOnce );
	a.m_Body = []( CFrameTimeLimit * ) {
		SpinMicroSec( 1500 );
		return false;
	};
	mgr.Register( &a );
	mgr.BRun( k_EFrameTypeRunOnce, nullptr );
	EXPECT_EQ( a.GetHistoryIndex(), 1 );
	// The spin may last longer than 1.5 ms on a busy machine, so the test asks for at least one
	// millisecond and a whole number of them, not an exact value.
	EXPECT_GE( a.GetRunHistory()[ 0 ], 1000u );
	EXPECT_EQ( a.GetRunHistory()[ 0 ] % 1000, 0u );
	for ( int i = 1; i < 5; ++i )
		EXPECT_EQ( a.GetRunHistory()[ i ], 0u );
}

TEST( FrameFunctionHistory, RecentRunTimesExceed )
{
	struct Case_t
	{
		std::vector< uint32_t > runs;
		uint32_t unThreshold;
		bool bExpected;
	};
	// Five runs fill the ring exactly. With a limit of 1000, 2000 and 3000 are two runs above it
	// and give true, while a single 2000 gives false.
	const Case_t cases[] = {
		{ { 0, 0, 0, 2000, 3000 }, 1000, true },
		{ { 0, 0, 0, 0, 2000 }, 1000, false },
		{ { 1000, 1000, 1000, 1000, 1000 }, 1000, false }, // equal is not greater
		{ { 1000, 1000, 1000, 1000, 1000 }, 999, true },
	};
	for ( const Case_t &c : cases )
	{
		CTestFrameFunction f( "F", k_EFrameTypeRunOnce );
		for ( uint32_t un : c.runs )
			f.RecordRunTime( un );
		EXPECT_EQ( f.BRecentRunTimesExceed( c.unThreshold ), c.bExpected ) << c.unThreshold;
	}
}

// The dump prints the most recent slot first, then the ring from the oldest; with the write index at 0
// the most recent slot is the last one (an index of -1 would read before the ring).
TEST( FrameFunctionDump, RecentRuntimesOrder )
{
	struct Case_t
	{
		std::vector< uint32_t > runs;
		int iHistory;
		const char *pchExpected;
	};
	// Eight runs wrap the five slots: 6000, 7000 and 8000 overwrite slots 0 to 2 and the write
	// index ends at 3. The dump shows slot 2 first (8000), then slots 3, 4, 0 and 1: 4000, 5000,
	// 6000, 7000.
	const Case_t cases[] = {
		{ { 0, 0, 0, 1000, 2000 }, 0, "Recent Runtimes(2.0000ms, 0.0000ms, 0.0000ms, 0.0000ms, 1.0000ms)" },
		{ { 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000 }, 3, "Recent Runtimes(8.0000ms, 4.0000ms, 5.0000ms, 6.0000ms, 7.0000ms)" },
		{ { 1500 }, 1, "Recent Runtimes(1.5000ms, 0.0000ms, 0.0000ms, 0.0000ms, 0.0000ms)" },
	};
	CLogger::SetSpewGroupLevels( k_ESpewSystem, 1, 1 );
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchExpected );
		CFrameFunctionMgr mgr;
		CTestFrameFunction f( "Func", k_EFrameTypeRunOnce );
		for ( uint32_t un : c.runs )
			f.RecordRunTime( un );
		ASSERT_EQ( f.GetHistoryIndex(), c.iHistory );
		// The history belongs to the function, so runs recorded before registration appear in the
		// dump.
		mgr.Register( &f );

		CSpewCapture spew;
		mgr.DumpFrameFunctions();
		// The dump arrives in several pieces; joining them keeps the search independent of where
		// it is split.
		std::string all;
		for ( const std::string &s : spew.Spews() )
			all += s;
		EXPECT_NE( all.find( std::string( "\tFunc - " ) + c.pchExpected + "\n" ), std::string::npos ) << all;
	}
}

TEST( FrameFunctionDump, HeadersMoreWorkFormAndFlushEveryThirtyLines )
{
	CLogger::SetSpewGroupLevels( k_ESpewSystem, 1, 1 );
	CFrameFunctionMgr mgr;
	// The manager keeps plain pointers, so the objects must stay at one address while the vector
	// grows; they also cannot be copied.
	std::vector< std::unique_ptr< CTestFrameFunction > > vecFunctions;
	char rgchName[ 16 ];
	// One function more than the 30 lines that fit in one piece, so the last line has to come out
	// separately.
	for ( int i = 0; i < 31; ++i )
	{
		snprintf( rgchName, sizeof( rgchName ), "F%02d", i );
		vecFunctions.push_back( std::make_unique< CTestFrameFunction >( rgchName, k_EFrameTypeRunOnce ) );
		mgr.Register( vecFunctions.back().get() );
	}
	// F30 is the last in the list, so the marked more-work form is the one line in the second
	// piece.
	vecFunctions[ 30 ]->m_bAnswer = true;
	mgr.BRun( k_EFrameTypeRunOnce, nullptr );

	CSpewCapture spew;
	mgr.DumpFrameFunctions();
	const std::vector< std::string > texts = spew.Spews();
	// RunOnce: header, the first 30 lines, the last line; the two other types: header and empty rest.
	ASSERT_EQ( texts.size(), 7u );
	EXPECT_EQ( texts[ 0 ], "\n31 frame functions of type RunOnce:\n\n" );
	EXPECT_EQ( CountOf( texts[ 1 ], "\n" ), 30 );
	EXPECT_NE( texts[ 1 ].find( "\tF00 - Recent Runtimes(" ), std::string::npos );
	EXPECT_NE( texts[ 1 ].find( "\tF29 - Recent Runtimes(" ), std::string::npos );
	// F30's one run was timed for real (a loaded machine can make it a millisecond or more); the other
	// history slots are empty.
	EXPECT_TRUE( std::regex_match( texts[ 2 ],
		std::regex( "\t\\*\\*\\* F30 - Recent Runtimes\\([0-9]+\\.[0-9]{4}ms, 0\\.0000ms, 0\\.0000ms, 0\\.0000ms, "
					"0\\.0000ms\\) - \\(had more work last frame!!\\) \\*\\*\\*\n\n\n" ) ) )
		<< texts[ 2 ];
	// The single entry is the queued lambda runner, which a new manager already contains.
	EXPECT_EQ( texts[ 3 ], "\n1 frame functions of type RunUntilCompleted:\n\n" );
	EXPECT_NE( texts[ 4 ].find( "\tCQueuedLambdaRunner::BFrameFuncRunQueuedFunctions - Recent Runtimes(" ), std::string::npos );
	EXPECT_EQ( texts[ 5 ], "\n0 frame functions of type RunUntilCompletedLowPri:\n\n" );
	EXPECT_EQ( texts[ 6 ], "\n\n" );
}

TEST( FrameFunctionName, LengthLimit )
{
	struct Case_t
	{
		size_t cchName;
		int cAsserts;
		size_t cchKept;
	};
	// The name array has 64 characters including the terminator, so 63 fit; at 64 the assertion
	// fires and the last character is cut.
	const Case_t cases[] = {
		{ 63, 0, 63 },
		{ 64, 1, 63 },
		{ 100, 1, 63 },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.cchName );
		const std::string name( c.cchName, 'n' );
		CAssertCapture asserts;
		CTestFrameFunction f( name.c_str(), k_EFrameTypeRunOnce );
		EXPECT_EQ( asserts.CountOf( "Q_strlen( pchName ) < Q_ARRAYSIZE( m_rgchName )" ), c.cAsserts );
		EXPECT_EQ( std::string( f.GetName() ), name.substr( 0, c.cchKept ) );

		f.SetName( name.c_str() );
		// SetName applies the same limit as the constructor, so each overlong name has now been
		// reported twice.
		EXPECT_EQ( asserts.CountOf( "Q_strlen( pchName ) < Q_ARRAYSIZE( m_rgchName )" ), 2 * c.cAsserts );
		EXPECT_EQ( std::string( f.GetName() ), name.substr( 0, c.cchKept ) );
	}
}

TEST( FrameTimeLimit, ReachedAndClockSteppedBack )
{
	const uint64_t ulTicksPerMs = Plat_GetTicksPerSecond() / 1000;
	// Starting at 1,000 ms leaves room to step back 300 ms without the unsigned tick value
	// wrapping below zero.
	const uint64_t ulStart = 1000 * ulTicksPerMs;
	struct Case_t
	{
		const char *pchName;
		uint64_t ulNow;
		bool bReached;
		uint64_t ulDeadlineAfter;
	};
	// The limit runs from 1,000 to 1,005 ms, and the deadline tick itself counts as reached. A
	// reading of 700 ms lies 300 ms before the start, so the deadline moves to 705 ms, which is
	// the start minus 295, and 5 ms remain.
	const Case_t cases[] = {
		{ "just started", ulStart, false, ulStart + 5 * ulTicksPerMs },
		{ "one tick before the deadline", ulStart + 5 * ulTicksPerMs - 1, false, ulStart + 5 * ulTicksPerMs },
		{ "at the deadline", ulStart + 5 * ulTicksPerMs, true, ulStart + 5 * ulTicksPerMs },
		{ "clock stepped back 300 ms", ulStart - 300 * ulTicksPerMs, false, ulStart - 295 * ulTicksPerMs },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CFrameTimeLimit limit;
		limit.SetLimitFrom( ulStart, 5000 );
		EXPECT_EQ( limit.BLimitReachedAt( c.ulNow ), c.bReached );
		EXPECT_EQ( limit.m_ulDeadlineTick, c.ulDeadlineAfter );
	}

	// With the real clock: a start tick ahead of now moves the deadline back by the same span.
	CFrameTimeLimit limit;
	const uint64_t ulAhead = Plat_GetTicks() + 10000 * ulTicksPerMs;
	limit.SetLimitFrom( ulAhead, 5000 );
	// The start lies about 10 seconds ahead, so this reading counts as a step back and pulls the
	// deadline to 5 ms after the reading.
	EXPECT_FALSE( limit.BLimitReached() );
	EXPECT_LT( limit.m_ulDeadlineTick, ulAhead );
	EXPECT_GT( limit.m_ulDeadlineTick, Plat_GetTicks() );
}

TEST( FrameFunctionMgr, ShutdownDeletesStaticFunctionsAndReportsMemberFunctions )
{
	// Declared first so that it outlives the manager and the member function, whose late
	// deregistration can still raise an assertion after the checks below.
	CAssertCapture asserts;
	CFrameFunctionMgr mgr;
	CTestFrameFunction member( "StillHere", k_EFrameTypeRunUntilCompleted );
	mgr.Register( &member );
	// Owned by the manager from here on; the leak checker sees whether Shutdown deletes them.
	mgr.RegisterStaticFunction( []( CFrameTimeLimit * ) { return false; }, "StaticOnce", k_EFrameTypeRunOnce );
	// This function answers true and the member function false, so the true result of the pass
	// comes from here.
	mgr.RegisterStaticFunction( []( CFrameTimeLimit * ) { return true; }, "StaticUntil", k_EFrameTypeRunUntilCompleted );
	EXPECT_TRUE( mgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr ) );

	// The use count shows whether the queued callable still exists: 2 while its captured copy is
	// alive, 1 once the callable has been destroyed.
	std::shared_ptr< int > token = std::make_shared< int >( 0 );
	bool bRan = false;
	mgr.GetQueuedLambdaRunner().QueueFunction( "dropped", [ token, &bRan ]() { bRan = true; } );
	EXPECT_EQ( token.use_count(), 2 );

	mgr.Shutdown();
	// The message names the destructor, but it is raised by the Shutdown call above; the manager
	// is still alive at this point.
	EXPECT_EQ( asserts.CountOf( "CFrameFunctionMgr::~CFrameFunctionMgr: non static FrameFunction[StillHere] still registered" ), 1 );
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
	EXPECT_FALSE( bRan );
	EXPECT_EQ( token.use_count(), 1 );
	EXPECT_EQ( mgr.GetQueuedLambdaRunner().GetQueuedCount(), 0 );
	for ( int i = 0; i < k_EFrameTypeMax; ++i )
		EXPECT_EQ( mgr.GetFrameFunctions( ( EFrameType )i ).Count(), 0 );
	// A pass after Shutdown is allowed and finds an empty list.
	EXPECT_FALSE( mgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr ) );

	// The member function still names the manager; its destructor's deregistration finds nothing.
	EXPECT_TRUE( member.BIsRegistered() );
}

TEST( QueuedLambdaRunner, EmptyCallableIsSkipped )
{
	CAssertCapture asserts;
	CFrameFunctionMgr mgr;
	std::vector< int > order;
	mgr.GetQueuedLambdaRunner().QueueFunction( "first", [ &order ]() { order.push_back( 1 ); } );
	// Calling an empty std::function throws, so the runner has to recognise this record and pass
	// over it without losing the one queued behind it.
	mgr.GetQueuedLambdaRunner().QueueFunction( "empty", std::function< void() >() );
	mgr.GetQueuedLambdaRunner().QueueFunction( "third", [ &order ]() { order.push_back( 3 ); } );
	// The report may take longer than the runner's limit, so the rest can fall to a later call.
	for ( int i = 0; i < 3 && mgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr ); ++i )
	{
	}
	EXPECT_EQ( order, ( std::vector< int >{ 1, 3 } ) );
	// The skipped record must be taken off the count as well.
	EXPECT_EQ( mgr.GetQueuedLambdaRunner().GetQueuedCount(), 0 );
	EXPECT_EQ( asserts.CountOf( "queued function 'empty' is empty" ), 1 );
}

TEST( QueuedLambdaRunner, RunAndRecordsInTraceScopes )
{
	CTraceMarkerCapture trace;
	CFrameFunctionMgr mgr;
	int nCalls = 0;
	// The cast gives the list elements one common type; a bare nullptr would stop the compiler
	// from deducing it.
	for ( const char *pchName : { "first", static_cast< const char * >( nullptr ), "third" } )
		mgr.GetQueuedLambdaRunner().QueueFunction( pchName, [ &nCalls ]() { ++nCalls; } );
	// Sixty seconds, so that the limit does not cut the run short and all three records fall into
	// one call.
	CFrameTimeLimit limit( 60000000 );
	EXPECT_FALSE( mgr.GetQueuedLambdaRunner().BFrameFuncRunQueuedFunctions( &limit ) );
	EXPECT_EQ( nCalls, 3 );
	// An unnamed record runs without a trace scope of its own.
	EXPECT_EQ( trace.Text(), CTraceMarkerCapture::WithPid( "[CQueuedLambdaRunner::BFrameFuncRunQueuedFunctions] tgid=<pid> begin_ctx=1"
														   "[first] tgid=<pid> begin_ctx=2[first] tgid=<pid> end_ctx=2"
														   "[third] tgid=<pid> begin_ctx=3[third] tgid=<pid> end_ctx=3"
														   "[CQueuedLambdaRunner::BFrameFuncRunQueuedFunctions] tgid=<pid> end_ctx=1" ) );
}

TEST( QueuedLambdaRunner, QueueFunctionTakesTheCallable )
{
	CFrameFunctionMgr mgr;
	int nCalls = 0;
	// A named function object, so that the test can look at the caller's copy after the move.
	std::function< void() > fn = [ &nCalls ]() { ++nCalls; };
	mgr.GetQueuedLambdaRunner().QueueFunction( "taken", std::move( fn ) );
	EXPECT_FALSE( fn );
	EXPECT_EQ( mgr.GetQueuedLambdaRunner().GetQueuedCount(), 1 );
	// The runner is registered as RunUntilCompleted, so a pass of that type empties the queue.
	mgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
	EXPECT_EQ( nCalls, 1 );
	EXPECT_EQ( mgr.GetQueuedLambdaRunner().GetQueuedCount(), 0 );
}

// The manager owns the static functions and the queued records: both are claimed by a validation walk.
TEST( FrameFunctionMgr, ValidateClaimsOwnedObjects )
{
	CAssertCapture asserts;
	CFrameFunctionMgr mgr;
	mgr.RegisterStaticFunction( []( CFrameTimeLimit * ) { return false; }, "Static", k_EFrameTypeRunOnce );
	mgr.GetQueuedLambdaRunner().QueueFunction( "queued", []() {} );
	mgr.GetQueuedLambdaRunner().QueueFunction( "queued too", []() {} );

	// The first walk happens while both records are queued, the second after a pass has run them.
	CClaimRecorder withRecords;
	mgr.Validate( withRecords.Validator(), "mgr" );
	// The static function is the sole entry in the RunOnce list, hence index 0.
	EXPECT_TRUE( withRecords.IsClaimed( mgr.GetFrameFunctions( k_EFrameTypeRunOnce )[ 0 ], false ) );
	// The runner's queue nodes are its own too: at least the dummy and the two queued ones.
	const std::vector< std::string > vecPaths = withRecords.Paths();
	EXPECT_GE( std::count( vecPaths.begin(), vecPaths.end(), std::string( "mgr/m_QueuedLambdaRunner" ) ), 3 );

	mgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
	CClaimRecorder withoutRecords;
	mgr.Validate( withoutRecords.Validator(), "mgr" );
	// The static function is claimed in both walks, so the two paths that disappear stand for the
	// two records that were run and deleted.
	EXPECT_EQ( withRecords.Paths().size() - withoutRecords.Paths().size(), 2u ) << "one claim per queued record";
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}
