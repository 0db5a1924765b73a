/*
 * Checks that a cumulative timer adds up its runs, ignores idle time and restarts correctly on a
 * reset. Most cases run on a timer whose clock is a plain counter moved by hand, so spans can be
 * compared with exact seconds. The last one uses the real clock and also provokes the assertion
 * for asking an idle timer for its span.
 */
#include "common/runtime/cumulativetimer.h"

#include <gtest/gtest.h>

#include "common/runtime/testsupport/busywait.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Replaces only the clock-reading steps, so the bookkeeping of the others runs against known ticks.
class CFakeClockTimer : public CFastTimerCumulativeTimer
{
public:
	void StampStartForStart() override { m_ulStart = m_ulNow; }
	void StampStartForReset() override { m_ulStart = m_ulNow; }
	double GetSpanSinceStart() override { return ( double )( int64_t )( m_ulNow - m_ulStart ) * g_flPlatSecondsPerTick; }

	void Advance( double flSeconds ) { m_ulNow += ( uint64_t )( flSeconds * ( double )Plat_GetTicksPerSecond() ); }

	// Not zero, so a start that was never stamped would show up as a span.
	uint64_t m_ulNow = 1000;
};
} // namespace

TEST( CumulativeTimer, AddsUpRuns )
{
	CFakeClockTimer timer;
	EXPECT_FALSE( timer.IsRunning() );
	EXPECT_DOUBLE_EQ( timer.Stop(), 0.0 ) << "stopping an idle timer changes nothing";

	timer.Start();
	timer.Advance( 1.0 );
	EXPECT_DOUBLE_EQ( timer.Stop(), 1.0 );
	timer.Advance( 5.0 ); // not running: not counted
	timer.Start();
	timer.Advance( 1.0 );
	EXPECT_DOUBLE_EQ( timer.Stop(), 2.0 );
	EXPECT_DOUBLE_EQ( timer.Stop(), 2.0 );

	// Two quarter seconds on top of the stored 2.0: the total stays put until Stop adds the run.
	timer.Start();
	timer.Advance( 0.25 );
	timer.Start(); // keeps the start of the current run
	timer.Advance( 0.25 );
	EXPECT_DOUBLE_EQ( timer.GetCurrentSpan(), 0.5 );
	EXPECT_DOUBLE_EQ( timer.GetTotal(), 2.0 );
	EXPECT_DOUBLE_EQ( timer.GetTotalIncludingCurrent(), 2.5 );
	EXPECT_TRUE( timer.IsRunning() );
}

TEST( CumulativeTimer, ResetWhileRunningRestartsTheSpan )
{
	CFakeClockTimer timer;
	timer.Start();
	timer.Advance( 3.0 );
	timer.Stop();
	timer.Start();
	timer.Advance( 2.0 );
	timer.Reset();
	EXPECT_TRUE( timer.IsRunning() );
	EXPECT_DOUBLE_EQ( timer.GetTotal(), 0.0 );
	EXPECT_DOUBLE_EQ( timer.GetCurrentSpan(), 0.0 );
	timer.Advance( 0.5 );
	EXPECT_DOUBLE_EQ( timer.Stop(), 0.5 );

	// Works on a stopped timer as well: 0.5 + 1.5 = 2.0.
	timer.AddToTotal( 1.5 );
	EXPECT_DOUBLE_EQ( timer.GetTotal(), 2.0 );
	timer.Reset();
	EXPECT_FALSE( timer.IsRunning() );
	EXPECT_DOUBLE_EQ( timer.Stop(), 0.0 );
}

TEST( CumulativeTimer, RealClock )
{
	CFastTimerCumulativeTimer timer;
	timer.Start();
	SpinMicroSec( 2000 );
	const double flTotal = timer.Stop();
	// The upper bound is loose so that a busy machine does not fail the test.
	EXPECT_GE( flTotal, 0.002 );
	EXPECT_LT( flTotal, 10.0 );

	CAssertCapture asserts;
	// An idle timer answers 0 without asking for the span, so the one assertion counted below
	// comes from the direct call.
	EXPECT_DOUBLE_EQ( CFastTimerCumulativeTimer().GetCurrentSpan(), 0.0 );
	CFastTimerCumulativeTimer idle;
	idle.GetSpanSinceStart(); // only meaningful while running
	EXPECT_EQ( asserts.CountOf( "IsRunning()" ), 1 );
}
