#include "common/runtime/scheduledfunction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/testsupport/busywait.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "zuza0/testsupport/spewcapture.h"

// At namespace scope so that its type name is the plain "3Foo".
struct Foo
{
	void Tick() { ++m_cTicks; }
	int m_cTicks = 0;
};

namespace
{
class CTestScheduledFunction : public CBaseScheduledFunction
{
public:
	explicit CTestScheduledFunction( const char *pchName = "Test" ) { m_pchName = pchName; }

	void Run() override
	{
		m_vecRunTimes.push_back( CSTime::LServerTimeCur() );
		if ( m_OnRun )
			m_OnRun( *this );
	}
	int64_t GetRepeatPeriod() const override { return m_lRepeatPeriod; }

	std::vector< int64_t > m_vecRunTimes;
	std::function< void( CTestScheduledFunction & ) > m_OnRun;
	int64_t m_lRepeatPeriod = 0;
};

// The manager is process-wide: every test works in its own stretch of frame time, and the stale heap
// entries it leaves are drained afterwards so the next test starts from an empty heap.
class ScheduledFunctionTest : public testing::Test
{
protected:
	void SetUp() override
	{
		static int64_t s_lNextBase = 1000000000000ll;
		m_lBase = s_lNextBase;
		s_lNextBase += 100000000000ll;
		// Stale entries that other test files of this program left in the heap are drained first.
		if ( GetScheduledFunctionMgr().GetHeapCount() != 0 )
		{
			CSTime::SetServerTimeCur( int64_t( 1 ) << 62 );
			RunFrame();
		}
		CSTime::SetServerTimeCur( m_lBase );
		ASSERT_EQ( GetScheduledFunctionMgr().GetScheduledCount(), 0 );
		ASSERT_EQ( GetScheduledFunctionMgr().GetHeapCount(), 0 );
	}
	void TearDown() override
	{
		EXPECT_EQ( m_asserts.Count(), m_cExpectedAsserts ) << m_asserts.All();
		EXPECT_EQ( GetScheduledFunctionMgr().GetScheduledCount(), 0 );
		CSTime::SetServerTimeCur( m_lBase + 50000000000ll );
		RunFrame( 3600000000ull );
		EXPECT_EQ( GetScheduledFunctionMgr().GetHeapCount(), 0 );
	}

	void SetTime( int64_t lOffset ) { CSTime::SetServerTimeCur( m_lBase + lOffset ); }
	static bool RunFrame( uint64_t cMicroSecLimit = 3600000000ull )
	{
		CFrameTimeLimit limit( cMicroSecLimit );
		return GetScheduledFunctionMgr().BFrameFuncRun( &limit );
	}

	int64_t m_lBase = 0;
	CAssertCapture m_asserts;
	int m_cExpectedAsserts = 0;
};
} // namespace

// Which time wins when a function is scheduled again before it ran, and cancellation in between.
TEST_F( ScheduledFunctionTest, RescheduleAndCancel )
{
	struct Case_t
	{
		const char *pchName;
		std::function< void( CTestScheduledFunction & ) > arrange;
		std::vector< int64_t > runOffsets;
		int cHeapAfter1000; // entries left once the frame at 1000 has run
	};
	const Case_t cases[] = {
		{ "later time wins", []( CTestScheduledFunction &f ) { f.Schedule( 1000 ); f.Schedule( 5000 ); }, { 5000 }, 1 },
		{ "earlier time wins", []( CTestScheduledFunction &f ) { f.Schedule( 5000 ); f.Schedule( 1000 ); }, { 1000 }, 1 },
		{ "schedule, cancel, schedule", []( CTestScheduledFunction &f ) { f.Schedule( 1000 ); f.Cancel(); f.Schedule( 1000 ); }, { 1000 }, 0 },
		{ "schedule, cancel, schedule later", []( CTestScheduledFunction &f ) { f.Schedule( 1000 ); f.Cancel(); f.Schedule( 5000 ); }, { 5000 }, 1 },
		{ "cancelled", []( CTestScheduledFunction &f ) { f.Schedule( 1000 ); f.Cancel(); }, {}, 0 },
	};
	const int64_t frames[] = { 0, 999, 1000, 4999, 5000, 6000, 20000 };
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		SetTime( 0 );
		CTestScheduledFunction f;
		c.arrange( f );
		for ( int64_t lFrame : frames )
		{
			SetTime( lFrame );
			EXPECT_FALSE( RunFrame() );
			if ( lFrame == 1000 )
			{
				EXPECT_EQ( GetScheduledFunctionMgr().GetHeapCount(), c.cHeapAfter1000 );
			}
		}
		std::vector< int64_t > runOffsets;
		for ( int64_t lTime : f.m_vecRunTimes )
			runOffsets.push_back( lTime - m_lBase );
		EXPECT_EQ( runOffsets, c.runOffsets );
		EXPECT_FALSE( f.BIsScheduled() );
	}
}

TEST_F( ScheduledFunctionTest, LaterTimeKeepsItsEntryUntilTheEarlierTimePasses )
{
	CTestScheduledFunction f;
	f.Schedule( 1000 );
	f.Schedule( 5000 );
	EXPECT_EQ( GetScheduledFunctionMgr().GetHeapCount(), 1 );
	SetTime( 1000 );
	RunFrame();
	// The entry was filed again for the later time; the function is still scheduled.
	EXPECT_TRUE( f.m_vecRunTimes.empty() );
	EXPECT_TRUE( f.BIsScheduled() );
	EXPECT_EQ( GetScheduledFunctionMgr().GetHeapCount(), 1 );
	EXPECT_EQ( f.GetTimeScheduled().LTime(), m_lBase + 5000 );
	f.Cancel();
	EXPECT_EQ( f.GetTimeScheduled().LTime(), 0 );
}

TEST_F( ScheduledFunctionTest, AllowedLateness )
{
	struct Case_t
	{
		int64_t lDelay;
		int64_t lLateness;
	};
	const Case_t cases[] = {
		{ 100000, 5000 }, { 10000000, 500000 }, { 20000000, 500000 }, { 19, 0 }, { 20, 1 }, { 0, 0 }, { 9999980, 499999 },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.lDelay );
		CTestScheduledFunction f;
		f.Schedule( c.lDelay );
		EXPECT_EQ( f.GetTimeScheduled().LTime(), m_lBase + c.lDelay );
		EXPECT_EQ( f.GetDeadlineTime().LTime() - f.GetTimeScheduled().LTime(), c.lLateness );
		f.Cancel();
	}
}

TEST_F( ScheduledFunctionTest, NegativeDelayAssertsAndIsDueAtOnce )
{
	CTestScheduledFunction f( "Late" );
	f.Schedule( -5000 );
	m_cExpectedAsserts = 1;
	EXPECT_EQ( m_asserts.CountOf( "Attempt to schedule 'Late' 5000usec in the past" ), 1 );
	EXPECT_EQ( f.GetTimeScheduled().LTime(), m_lBase - 5000 );
	EXPECT_EQ( f.GetDeadlineTime().LTime(), m_lBase - 5000 );
	EXPECT_FALSE( RunFrame() );
	EXPECT_EQ( f.m_vecRunTimes, ( std::vector< int64_t >{ m_lBase } ) );
}

TEST_F( ScheduledFunctionTest, ScheduleNoLaterThan )
{
	CTestScheduledFunction f;
	f.ScheduleNoLaterThan( 5000 );
	EXPECT_EQ( f.GetTimeScheduled().LTime(), m_lBase + 5000 );
	f.ScheduleNoLaterThan( 10000 );
	EXPECT_EQ( f.GetTimeScheduled().LTime(), m_lBase + 5000 );
	f.ScheduleNoLaterThan( 1000 );
	EXPECT_EQ( f.GetTimeScheduled().LTime(), m_lBase + 1000 );
	SetTime( 10000 );
	RunFrame();
	EXPECT_EQ( f.m_vecRunTimes, ( std::vector< int64_t >{ m_lBase + 10000 } ) );
}

TEST_F( ScheduledFunctionTest, ScheduleZeroFromRunRerunsUntilTheLimit )
{
	CTestScheduledFunction f;
	f.m_OnRun = []( CTestScheduledFunction &self ) { self.Schedule( 0 ); };
	f.Schedule( 0 );
	// A limit of many runs' length: a loaded or emulated machine can spend a few milliseconds on one.
	EXPECT_TRUE( RunFrame( 100000 ) );
	EXPECT_GT( f.m_vecRunTimes.size(), 1u );
	EXPECT_TRUE( f.BIsScheduled() );
	f.Cancel();
}

// About five functions of 1 ms fit in one call's 5,000 us; the manager's frame function moves to the
// RunUntilCompleted list until a call finds nothing due.
TEST_F( ScheduledFunctionTest, ManyDueFunctionsSpreadOverCalls )
{
	CFrameFunctionMgr mgr;
	CFrameFunction< CScheduledFunctionMgr > &frameFunction = GetScheduledFunctionMgr().GetFrameFunction();
	mgr.Register( &frameFunction );
	ASSERT_EQ( frameFunction.GetFrameType(), k_EFrameTypeRunOnce );

	constexpr int k_cFunctions = 100;
	int cRuns = 0;
	std::vector< std::unique_ptr< CTestScheduledFunction > > vecFunctions;
	for ( int i = 0; i < k_cFunctions; ++i )
	{
		vecFunctions.push_back( std::make_unique< CTestScheduledFunction >() );
		vecFunctions.back()->m_OnRun = [ &cRuns ]( CTestScheduledFunction & ) {
			++cRuns;
			SpinMicroSec( 1000 );
		};
		vecFunctions.back()->Schedule( 0 );
	}

	EXPECT_TRUE( mgr.BRun( k_EFrameTypeRunOnce, nullptr ) );
	EXPECT_GE( cRuns, 1 );
	EXPECT_LE( cRuns, 5 );
	EXPECT_EQ( frameFunction.GetFrameType(), k_EFrameTypeRunUntilCompleted );

	int cCalls = 1;
	for ( ;; )
	{
		const int cBefore = cRuns;
		const bool bMore = mgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
		++cCalls;
		EXPECT_LE( cRuns - cBefore, 5 );
		if ( !bMore )
			break;
		EXPECT_GE( cRuns - cBefore, 1 );
		ASSERT_LT( cCalls, 1000 );
	}
	EXPECT_EQ( cRuns, k_cFunctions );
	EXPECT_GE( cCalls, k_cFunctions / 5 );
	EXPECT_EQ( frameFunction.GetFrameType(), k_EFrameTypeRunOnce );
	mgr.Deregister( &frameFunction );
}

// A function destroyed while scheduled never runs; its heap entry is recognised as stale without
// reading the freed object, also when another function has taken over its list entry.
TEST_F( ScheduledFunctionTest, DestroyedWhileScheduled )
{
	auto pGone = std::make_unique< CTestScheduledFunction >( "Gone" );
	pGone->Schedule( 1000 );
	pGone.reset();
	EXPECT_EQ( GetScheduledFunctionMgr().GetScheduledCount(), 0 );

	CTestScheduledFunction takesTheSlot( "Successor" );
	takesTheSlot.Schedule( 1000 );
	auto pGoneLater = std::make_unique< CTestScheduledFunction >( "GoneLater" );
	pGoneLater->Schedule( 2000 );
	pGoneLater.reset();
	EXPECT_EQ( GetScheduledFunctionMgr().GetHeapCount(), 3 );

	SetTime( 5000 );
	EXPECT_FALSE( RunFrame() );
	EXPECT_EQ( takesTheSlot.m_vecRunTimes, ( std::vector< int64_t >{ m_lBase + 5000 } ) );
	EXPECT_EQ( GetScheduledFunctionMgr().GetHeapCount(), 0 );
}

TEST_F( ScheduledFunctionTest, NextDeadline )
{
	CScheduledFunctionMgr &mgr = GetScheduledFunctionMgr();

	// No estimate and nothing scheduled: half a second ahead, and nothing is stored (an hour later the
	// answer follows the clock).
	EXPECT_EQ( mgr.GetNextDeadline(), ( uint64_t )( m_lBase + 500000 ) );
	SetTime( 3600000000ll );
	EXPECT_EQ( mgr.GetNextDeadline(), ( uint64_t )( m_lBase + 3600000000ll + 500000 ) );

	// An estimate 2 s ahead is clamped to half a second.
	SetTime( 0 );
	CTestScheduledFunction far( "Far" ), near( "Near" );
	far.Schedule( 2000000 );
	EXPECT_EQ( mgr.GetNextDeadline(), ( uint64_t )( m_lBase + 500000 ) );

	// Once a frame clears the estimate, it is found again in the heap.
	near.Schedule( 100000 );
	far.Schedule( 300000 );
	SetTime( 106000 );
	RunFrame();
	ASSERT_EQ( near.m_vecRunTimes.size(), 1u );
	EXPECT_EQ( mgr.GetNextDeadline(), ( uint64_t )( m_lBase + 300000 + 15000 ) );
	far.Cancel();
}

TEST_F( ScheduledFunctionTest, DumpListsOverdueFirst )
{
	m_cExpectedAsserts = 1;
	Foo foo;
	CScheduledFunction< Foo > fooFunction( &foo, &Foo::Tick );
	EXPECT_STREQ( fooFunction.GetName(), "3Foo" );
	CTestScheduledFunction later( "Later" ), overdue( "Overdue" );
	later.m_lRepeatPeriod = 2500999;
	later.Schedule( 3000000 );
	fooFunction.Schedule( 1000000 );
	overdue.Schedule( -2000000 );

	std::vector< std::string > texts;
	{
		CSpewCapture spew;
		GetScheduledFunctionMgr().DumpScheduledFunctions();
		texts = spew.Spews();
	}
	const std::vector< std::string > expected = {
		"Next schedule deadline: 0us\n",
		"--- 3 scheduled functions\n",
		"    -2.000000s Overdue\n",
		"     1.000000s 3Foo\n",
		"     3.000000s Later (repeat period: 2500ms)\n",
		"---\n",
	};
	EXPECT_EQ( texts, expected );

	SetTime( 1000000 );
	RunFrame();
	EXPECT_EQ( foo.m_cTicks, 1 );
	EXPECT_EQ( overdue.m_vecRunTimes.size(), 1u );
	later.Cancel();
}

TEST_F( ScheduledFunctionTest, ValidateReportsTheDeadlineHeapAndTheFunctionList )
{
	CTestScheduledFunction first( "First" ), second( "Second" );
	first.Schedule( 1000 );
	second.Schedule( 2000 );
	CClaimRecorder claims;
	GetScheduledFunctionMgr().Validate( claims.Validator(), "mgr" );
	const std::vector< std::string > vecPaths = claims.Paths();
	const auto fnClaimedUnder = [ &vecPaths ]( const std::string &strPrefix ) {
		return std::any_of( vecPaths.begin(), vecPaths.end(), [ &strPrefix ]( const std::string &str ) { return str.rfind( strPrefix, 0 ) == 0; } );
	};
	EXPECT_TRUE( fnClaimedUnder( "mgr/m_QueueScheduledItems/m_heap" ) ) << testing::PrintToString( vecPaths );
	EXPECT_TRUE( fnClaimedUnder( "mgr/m_ListScheduledFunctions" ) ) << testing::PrintToString( vecPaths );
	first.Cancel();
	second.Cancel();
}
