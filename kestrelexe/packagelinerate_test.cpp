#include "kestrelexe/packagelinerate.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
// A line's delivery: for m_flSeconds, m_flBytesPerSecond.
struct LinePhase_t
{
	double m_flSeconds;
	double m_flBytesPerSecond;
};

TEST( PackageLineRate, TheLineIsJudgedOverItsWindowOnceTheGracePeriodHasPassed )
{
	// The product's rule: 16 KiB/s over the last minute, after half a minute.
	const PackageRateRule_t rule = { 30.0, 60.0, 16384.0 };
	const double flMin = rule.m_flMinBytesPerSecond;
	struct Case_t
	{
		const char *m_pchName;
		std::vector< LinePhase_t > m_vecPhases;
		// When the rule first fires, sampled every quarter second: no earlier than the first, no later than
		// the second; -1: never.
		double m_flBelowFrom, m_flBelowBy;
	};
	const Case_t rgCases[] = {
		{ "nothing at all", { { 120.0, 0.0 } }, 30.0, 30.0 },
		{ "a byte a second", { { 120.0, 1.0 } }, 30.0, 30.0 },
		{ "a little under the minimum", { { 300.0, 0.99 * flMin } }, 30.0, 30.0 },
		{ "exactly the minimum", { { 300.0, flMin } }, -1.0, -1.0 },
		{ "1.2 times the minimum", { { 300.0, 1.2 * flMin } }, -1.0, -1.0 },
		{ "a late start that catches up within the grace", { { 20.0, 0.0 }, { 280.0, 4.0 * flMin } }, -1.0, -1.0 },
		// The wait for the first byte is not part of the line's rate.
		{ "a slow first answer, then a little over the minimum", { { 2.0, 0.0 }, { 298.0, 1.05 * flMin } }, -1.0, -1.0 },
		{ "a first byte just before the grace ends, then a trickle", { { 29.0, 0.0 }, { 91.0, 200.0 } }, 30.0, 30.0 },
		// The fast part holds the window up until (most of) it has left it.
		{ "fast, then a trickle", { { 10.0, 1024.0 * 1024.0 }, { 200.0, 200.0 } }, 69.0, 70.0 },
		// The window has room for a stall of a sixth of it at 1.2 times the minimum.
		{ "a nine-second stall at 1.2 times the minimum", { { 100.0, 1.2 * flMin }, { 9.0, 0.0 }, { 200.0, 1.2 * flMin } }, -1.0, -1.0 },
		{ "an eleven-second stall at 1.2 times the minimum", { { 100.0, 1.2 * flMin }, { 11.0, 0.0 }, { 200.0, 1.2 * flMin } }, 110.0, 111.0 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const double flStart = 1000.0;
		CPackageLineRate line( rule, flStart );
		double flNow = 0.0;
		double flFirstBelow = -1.0;
		for ( const LinePhase_t &phase : c.m_vecPhases )
		{
			for ( double flEnd = flNow + phase.m_flSeconds; flNow < flEnd - 1e-9; )
			{
				flNow += 0.25;
				line.AddSample( flStart + flNow, uint64_t( phase.m_flBytesPerSecond * 0.25 ) );
				if ( flFirstBelow < 0.0 && line.BBelowMinimum() )
					flFirstBelow = flNow;
			}
		}
		if ( c.m_flBelowFrom < 0.0 )
		{
			EXPECT_LT( flFirstBelow, 0.0 ) << "fired at " << flFirstBelow << " s";
		}
		else
		{
			EXPECT_GE( flFirstBelow, c.m_flBelowFrom );
			EXPECT_LE( flFirstBelow, c.m_flBelowBy );
		}
	}
}

TEST( PackageLineRate, TheMeasuredRateIsTakenOverTheWindowOnly )
{
	const PackageRateRule_t rule = { 2.0, 4.0, 1000.0 };
	CPackageLineRate line( rule, 0.0 );
	// Early in a pass the window is the pass so far.
	line.AddSample( 1.0, 3000 );
	EXPECT_DOUBLE_EQ( line.WindowSpanSeconds(), 1.0 );
	EXPECT_DOUBLE_EQ( line.BytesPerSecond(), 3000.0 );
	EXPECT_FALSE( line.BBelowMinimum() ) << "within the grace";
	// Later the oldest bytes fall out: from 3 s on, 400 bytes a second.
	for ( int i = 3; i <= 8; ++i )
		line.AddSample( double( i ), i == 3 ? 0 : 400 );
	EXPECT_EQ( line.BytesInWindow(), 1600u );
	EXPECT_DOUBLE_EQ( line.WindowSpanSeconds(), 4.0 );
	EXPECT_DOUBLE_EQ( line.BytesPerSecond(), 400.0 );
	EXPECT_TRUE( line.BBelowMinimum() );
	// A sample dated before the last one counts as at the last one's time.
	line.AddSample( 7.5, 4000 );
	EXPECT_DOUBLE_EQ( line.WindowSpanSeconds(), 4.0 );
	EXPECT_FALSE( line.BBelowMinimum() );
}

TEST( PackageLineRate, ALineThatHasDeliveredNothingShowsItOverTheWholeWait )
{
	const PackageRateRule_t rule = { 2.0, 4.0, 1000.0 };
	CPackageLineRate line( rule, 10.0 );
	for ( double flNow = 10.25; flNow <= 13.0; flNow += 0.25 )
		line.AddSample( flNow, 0 );
	// What the log reports: nothing over the three seconds the line had, not over the last poll.
	EXPECT_EQ( line.BytesInWindow(), 0u );
	EXPECT_DOUBLE_EQ( line.WindowSpanSeconds(), 3.0 );
	EXPECT_TRUE( line.BBelowMinimum() );
	// The first bytes: the wait for them is not part of the line's rate.
	line.AddSample( 13.5, 600 );
	EXPECT_DOUBLE_EQ( line.WindowSpanSeconds(), 0.5 );
	EXPECT_DOUBLE_EQ( line.BytesPerSecond(), 1200.0 );
	EXPECT_FALSE( line.BBelowMinimum() );
}
} // namespace
