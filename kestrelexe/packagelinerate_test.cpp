#include "kestrelexe/packagelinerate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kestrelexe/updaterkeys.h"

namespace
{
// The product's rule (updaterkeys.cpp; the unit tests link the test tree's settings): 16 KiB/s over the
// last minute, after half a minute, and only once a line whose first bytes came late has been measured
// for five seconds.
const PackageRateRule_t k_ProductRule = { 30.0, 60.0, 16384.0, 5.0 };

// The bytes a line has delivered by a time, in seconds from the start of the pass.
using BytesBy_t = std::function< uint64_t( double ) >;

// Polls the line as the updater does, every quarter second from the start to flUntil: the first poll
// (seconds from the start) at which the rule fires, or -1 if it never does.
double FirstBelowMinimum( const PackageRateRule_t &rule, const BytesBy_t &fnBytesBy, double flUntil )
{
	const double flStart = 1000.0;
	CPackageLineRate line( rule, flStart );
	uint64_t cubSampled = 0;
	for ( int iPoll = 1; iPoll * 0.25 <= flUntil + 1e-9; ++iPoll )
	{
		const double flNow = iPoll * 0.25;
		const uint64_t cubTotal = fnBytesBy( flNow );
		line.AddSample( flStart + flNow, cubTotal - cubSampled );
		cubSampled = cubTotal;
		if ( line.BBelowMinimum() )
			return flNow;
	}
	return -1.0;
}

// The rule first fired at flFirstBelow (-1: never): no earlier than flFrom and no later than flBy; or
// never, for flFrom -1.
void ExpectFirstBelow( double flFirstBelow, double flFrom, double flBy )
{
	if ( flFrom < 0.0 )
	{
		EXPECT_LT( flFirstBelow, 0.0 ) << "fired at " << flFirstBelow << " s";
		return;
	}
	EXPECT_GE( flFirstBelow, flFrom );
	EXPECT_LE( flFirstBelow, flBy );
}

// A line's delivery: for m_flSeconds, m_flBytesPerSecond.
struct LinePhase_t
{
	double m_flSeconds;
	double m_flBytesPerSecond;
};

double PhasesSeconds( const std::vector< LinePhase_t > &vecPhases )
{
	double flSeconds = 0.0;
	for ( const LinePhase_t &phase : vecPhases )
		flSeconds += phase.m_flSeconds;
	return flSeconds;
}

BytesBy_t BytesOfPhases( const std::vector< LinePhase_t > &vecPhases )
{
	return [ vecPhases ]( double flTime )
	{
		double flBytes = 0.0;
		double flPhaseStart = 0.0;
		for ( const LinePhase_t &phase : vecPhases )
		{
			flBytes += phase.m_flBytesPerSecond * std::clamp( flTime - flPhaseStart, 0.0, phase.m_flSeconds );
			flPhaseStart += phase.m_flSeconds;
		}
		return uint64_t( flBytes );
	};
}

// A new connection whose first bytes arrive at flFirst: a 1,460-byte segment, then twice as much every
// round trip (slow start), arriving at once at the start of each, up to 4 MiB/s.
BytesBy_t BytesOfSlowStart( double flFirst, double flRoundTrip )
{
	return [ flFirst, flRoundTrip ]( double flTime )
	{
		const double flMostPerTrip = 4.0 * 1024 * 1024 * flRoundTrip;
		double flBytes = 0.0;
		double flTrip = 1460.0;
		for ( int iTrip = 0; flFirst + iTrip * flRoundTrip <= flTime; ++iTrip )
		{
			flBytes += flTrip;
			flTrip = std::min( 2.0 * flTrip, flMostPerTrip );
		}
		return uint64_t( flBytes );
	};
}

TEST( PackageLineRate, TheLineIsJudgedOverItsWindowOnceTheGracePeriodHasPassed )
{
	const PackageRateRule_t &rule = k_ProductRule;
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
		// Measured from the last poll without bytes (29 s) for the five seconds of the ramp.
		{ "a first byte just before the grace ends, then a trickle", { { 29.0, 0.0 }, { 91.0, 200.0 } }, 34.0, 34.0 },
		// The fast part holds the window up until (most of) it has left it.
		{ "fast, then a trickle", { { 10.0, 1024.0 * 1024.0 }, { 200.0, 200.0 } }, 69.0, 70.0 },
		// The window has room for a stall of a sixth of it at 1.2 times the minimum.
		{ "a nine-second stall at 1.2 times the minimum", { { 100.0, 1.2 * flMin }, { 9.0, 0.0 }, { 200.0, 1.2 * flMin } }, -1.0, -1.0 },
		{ "an eleven-second stall at 1.2 times the minimum", { { 100.0, 1.2 * flMin }, { 11.0, 0.0 }, { 200.0, 1.2 * flMin } }, 110.0, 111.0 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const double flFirstBelow = FirstBelowMinimum( rule, BytesOfPhases( c.m_vecPhases ), PhasesSeconds( c.m_vecPhases ) );
		ExpectFirstBelow( flFirstBelow, c.m_flBelowFrom, c.m_flBelowBy );
	}
}

TEST( PackageLineRate, ALineWhoseFirstBytesComeLateIsJudgedOnceItHasRampedUp )
{
	struct Tree_t
	{
		const char *m_pchName;
		PackageRateRule_t m_Rule;
		// The round trips its ramp period is made for.
		std::vector< double > m_vecRoundTrips;
	};
	const Tree_t rgTrees[] = {
		{ "the product", k_ProductRule, { 0.2, 0.6 } },
		{ "the test tree", GetPackageRateRule(), { 0.2 } },
	};
	for ( const Tree_t &tree : rgTrees )
	{
		SCOPED_TRACE( tree.m_pchName );
		const PackageRateRule_t &rule = tree.m_Rule;
		const double flGrace = rule.m_flGraceSeconds;
		const double flWindow = rule.m_flWindowSeconds;
		ASSERT_GT( flGrace, 0.0 );
		ASSERT_GT( rule.m_flRampSeconds, 0.0 );
		struct Case_t
		{
			std::string m_strName;
			BytesBy_t m_fnBytesBy;
			// When the rule first fires: no earlier than the first, no later than the second; -1: never.
			double m_flBelowFrom, m_flBelowBy;
		};
		std::vector< Case_t > vecCases;
		for ( const double flRoundTrip : tree.m_vecRoundTrips )
		{
			// First bytes between polls, at one, and a poll before the grace ends.
			for ( const double flEarly : { 0.1, 0.25, 0.5 } )
				vecCases.push_back( { "slow start over " + std::to_string( int( flRoundTrip * 1000 ) ) + " ms round trips from "
										  + std::to_string( int( flEarly * 1000 ) ) + " ms before the grace ends",
					BytesOfSlowStart( flGrace - flEarly, flRoundTrip ), -1.0, -1.0 } );
		}
		vecCases.push_back( { "nothing", []( double ) { return uint64_t( 0 ); }, flGrace, flGrace } );
		// A hundredth of the minimum from 0.1 s before the grace ends: the last poll without it is a
		// quarter second before the grace ends, and the ramp period runs from there.
		const double flTrickleFirst = flGrace - 0.1;
		const double flTrickleRate = rule.m_flMinBytesPerSecond / 100.0;
		vecCases.push_back( { "a late trickle",
			[ = ]( double flTime ) { return flTime < flTrickleFirst ? uint64_t( 0 ) : uint64_t( 1 + flTrickleRate * ( flTime - flTrickleFirst ) ); },
			flGrace - 0.25 + rule.m_flRampSeconds, flGrace - 0.25 + rule.m_flRampSeconds } );
		for ( const Case_t &c : vecCases )
		{
			SCOPED_TRACE( c.m_strName );
			const double flFirstBelow = FirstBelowMinimum( rule, c.m_fnBytesBy, flGrace + 2.0 * flWindow );
			ExpectFirstBelow( flFirstBelow, c.m_flBelowFrom, c.m_flBelowBy );
			if ( c.m_flBelowFrom >= 0.0 )
			{
				EXPECT_LE( flFirstBelow, flGrace + flWindow );
			}
		}
	}
}

TEST( PackageLineRate, TheMeasuredRateIsTakenOverTheWindowOnly )
{
	const PackageRateRule_t rule = { 2.0, 4.0, 1000.0, 1.0 };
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
	const PackageRateRule_t rule = { 2.0, 4.0, 1000.0, 1.0 };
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
