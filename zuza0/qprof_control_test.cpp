// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/dbg.h"
#include "zuza0/qprof.h"
#include "zuza0/testsupport/qprofclock.h"
#include "zuza0/testsupport/qprofmanager.h"
#include "zuza0/testsupport/spewcapture.h"
#include "zuza0/threadtools_id.h"

#include <memory>
#include <string>
#include <vector>

// The control step of a profile registered for the test's own thread, driven frame by frame on the
// profiler's test clock. Each test has a registry of its own.

namespace
{
using Clock = CQProfTestClock;

std::vector< std::string > g_vecReports;

// Each report ends with "\t\n": pieces are joined until then.
void CollectReports( const char *pszText )
{
	if ( g_vecReports.empty() || g_vecReports.back().ends_with( "\t\n" ) )
		g_vecReports.emplace_back();
	g_vecReports.back() += pszText;
}

int32_t ActiveThreads()
{
	// The control layer changes this plain integer with interlocked operations, so it is read
	// atomically too.
	return __atomic_load_n( &g_QProfActiveThreads, __ATOMIC_RELAXED );
}

const char k_szWorkScope[] = "Work";
const char k_szSleepScope[] = "Sleep";

// Requests go to m_pEntry and take effect only at the next MarkFrame, which runs the entry's
// control step on this thread. A test therefore makes a request, drives a frame, then looks at the
// entry, the profile and the collected reports.
class QProfControl : public testing::Test
{
protected:
	void SetUp() override
	{
		g_vecReports.clear();
		// The count is process-wide, so tests compare with its value at the start instead of with
		// zero.
		m_nActiveBefore = ActiveThreads();
		const int32_t nThreadId = static_cast< int32_t >( ThreadGetCurrentId() );
		m_pProfile = new CQProfile();
		m_pProfile->SetOutputFunc( &CollectReports );
		m_pEntry = m_pManager->RegisterProfile( m_pProfile, nThreadId, nThreadId );
		ASSERT_NE( m_pEntry, nullptr );
		m_pProfile->SetThreadEntry( m_pEntry );
	}

	// One frame of unMilliseconds with a scope of unWorkMs inside it.
	void Frame( uint64_t unMilliseconds, uint64_t unWorkMs = 0 )
	{
		if ( unWorkMs )
			Clock::Scope( *m_pProfile, k_szWorkScope, 16, unWorkMs );
		// unWorkMs must not exceed unMilliseconds, as the unsigned difference would wrap. Frame(
		// 200, 10 ) spends 10 ms in the scope and 190 ms outside it.
		Clock::AdvanceMs( unMilliseconds - unWorkMs );
		m_pProfile->MarkFrame( "qprof control" );
	}

	// Declared before the registry, so the clock is constructed first and destroyed last.
	Clock m_clock;
	ManagerPtr_t m_pManager{ new KestrelQProf::CQProfManager() };
	CQProfile *m_pProfile = nullptr; // owned by the registry
	CQProfThreadEntry *m_pEntry = nullptr;
	int32_t m_nActiveBefore = 0;
};

TEST_F( QProfControl, DurationRunEndsWithOneReport )
{
	// A positive duration makes RequestStart store the report flags as well; without one they are
	// left alone.
	m_pEntry->RequestStart( 1, 2.0f );
	EXPECT_EQ( m_pEntry->m_nReportFlags.load(), 1 );
	Clock::SetSeconds( 3.0 );
	// This mark only takes the start request: the control step clears the tree, enables the
	// profile and returns, so the run's 2000 ms begin here.
	m_pProfile->MarkFrame( "qprof control" ); // the start
	EXPECT_TRUE( m_pProfile->IsProfiling() );
	EXPECT_FALSE( m_pEntry->m_bStartRequested.load() );
	EXPECT_EQ( m_pEntry->m_flRunStart.load(), 3.0f );
	EXPECT_EQ( ActiveThreads(), m_nActiveBefore + 1 );

	// Nineteen frames bring the root to 1900 ms, still under the 2000 ms asked for.
	for ( int i = 1; i < 20; ++i )
	{
		Frame( 100, 10 );
		ASSERT_TRUE( m_pProfile->IsProfiling() ) << "frame " << i;
		ASSERT_TRUE( g_vecReports.empty() ) << "frame " << i;
	}
	// The run goes on only while the duration is greater than the root's time, so reaching exactly
	// 2000 ms ends it.
	Frame( 100, 10 ); // the root now holds 2000 ms
	EXPECT_FALSE( m_pProfile->IsProfiling() );
	EXPECT_EQ( ActiveThreads(), m_nActiveBefore );
	EXPECT_EQ( m_pEntry->m_flRunStart.load(), -1.0f );
	EXPECT_EQ( m_pEntry->m_flDuration.load(), -1.0f );
	ASSERT_EQ( g_vecReports.size(), 1u );
	// 20 frames in 2 seconds make 10 fps, and 10 ms of scope in each 100 ms frame make the 10
	// percent accounted for.
	EXPECT_EQ( g_vecReports[ 0 ], "QPROF Report for Thread: " + std::to_string( ThreadGetCurrentId() ) +
									  " - qprof control\n-- Summary --\n20 frames sampled for 2.00 seconds\n"
									  "Average 10.00 fps, 100.00 ms per frame\nPeak 100.00 ms frame\n10.0 pct of time accounted for\n\n\t\n" );

	Frame( 100, 10 );
	EXPECT_EQ( g_vecReports.size(), 1u ) << "idle: no further report";
	EXPECT_EQ( m_pProfile->GetRoot()->m_nTotalCalls, 20 ) << "idle: the tree stays as it was";
}

TEST_F( QProfControl, StartWhileProfilingRestartsAndStopEnds )
{
	m_pEntry->RequestStart( 17, -1.0f );
	EXPECT_EQ( m_pEntry->m_nReportFlags.load(), 17 ) << "no duration: the flags stay";
	// Takes the start request, which clears the tree; the next frame is the first one measured.
	Frame( 10 );
	Frame( 10, 5 );
	ASSERT_NE( m_pProfile->GetRoot()->m_pChild, nullptr );
	EXPECT_EQ( m_pProfile->FrameCount(), 1 );

	// On a thread already profiling, the control step disables the profile instead of raising
	// g_QProfActiveThreads, then clears and enables it again. That keeps both the enabled count
	// and the thread's share at one.
	m_pEntry->RequestStart( 17, -1.0f );
	Frame( 10 );
	EXPECT_EQ( m_pProfile->GetRoot()->m_pChild, nullptr ) << "the tree was cleared";
	EXPECT_EQ( m_pProfile->FrameCount(), 0 );
	EXPECT_EQ( m_pProfile->EnabledCount(), 1 );
	EXPECT_EQ( ActiveThreads(), m_nActiveBefore + 1 ) << "the thread is counted once";

	// A report request neither stops the run nor clears the tree. The frame count was 0, so the
	// report holds just the 100 ms frame that follows.
	m_pEntry->RequestReport( 1 );
	Frame( 100, 50 );
	ASSERT_EQ( g_vecReports.size(), 1u );
	EXPECT_NE( g_vecReports[ 0 ].find( "1 frames sampled for 0.10 seconds\n" ), std::string::npos ) << g_vecReports[ 0 ];
	EXPECT_EQ( m_pEntry->m_nReportFlags.load(), 1 );
	EXPECT_FALSE( m_pEntry->m_bReportRequested.load() );

	m_pEntry->RequestStop();
	Frame( 10 );
	EXPECT_FALSE( m_pProfile->IsProfiling() );
	EXPECT_EQ( ActiveThreads(), m_nActiveBefore );
	EXPECT_EQ( m_pEntry->m_flRunStart.load(), -1.0f );
	EXPECT_FALSE( m_pEntry->m_bStopRequested.load() );

	// A stop for an idle thread is only cleared: the count is not taken down twice.
	m_pEntry->RequestStop();
	Frame( 10 );
	EXPECT_FALSE( m_pEntry->m_bStopRequested.load() );
	EXPECT_EQ( ActiveThreads(), m_nActiveBefore );
	EXPECT_EQ( g_vecReports.size(), 1u );
}

TEST_F( QProfControl, SpikesAreReportedUntilTheRateLimit )
{
	CSpewCapture spew;
	// No duration is set, because a timed run returns from the control step before the spike
	// branch is reached.
	m_pEntry->RequestStart( 17, -1.0f );
	Frame( 10 );
	m_pEntry->SetSpikeThreshold( 5 );

	// Sleep does not count: 1 ms of work under 50 ms of sleep is no spike.
	Clock::Scope( *m_pProfile, k_szSleepScope, 1, 50 );
	// FrameWorkMs skips the sleeping group, so it finds 1 ms against a threshold of 5. The tree is
	// restarted even without a spike, which keeps the sleep out of the next frame's report.
	Frame( 60, 1 );
	EXPECT_TRUE( g_vecReports.empty() );

	// The limit trips when more than 10 spikes are already counted. The eleventh frame finds 10
	// and is still reported, and all eleven fit in the 5 second window at 200 ms each.
	for ( int i = 1; i <= 11; ++i )
	{
		Frame( 200, 10 );
		ASSERT_EQ( static_cast< int >( g_vecReports.size() ), i );
		EXPECT_NE( g_vecReports.back().find( "1 frames sampled for 0.20 seconds\n" ), std::string::npos ) << "each frame is measured on its own";
		EXPECT_TRUE( m_pProfile->IsProfiling() );
	}
	EXPECT_EQ( spew.Count( "WARNING" ), 0 );

	// Eleven spikes are now counted, so CheckForSpike warns and calls RequestStop. The control
	// step then takes the stop branch, which returns before the spike report.
	Frame( 200, 10 );
	EXPECT_EQ( g_vecReports.size(), 11u ) << "the twelfth is not reported";
	EXPECT_EQ( spew.Count( "WARNING: Disabling qprof spike dumping and stopping profile for thread " + std::to_string( ThreadGetCurrentId() ) +
						   " - qprof control because of exceeded rate limit, try a higher threshold.\n" ),
			   1 );
	EXPECT_EQ( m_pEntry->m_nSpikeThresholdMs.load(), 0 );
	EXPECT_FALSE( m_pProfile->IsProfiling() );
	EXPECT_EQ( ActiveThreads(), m_nActiveBefore );
}

TEST_F( QProfControl, SpikeWindowRestartsAfterFiveSeconds )
{
	m_pEntry->RequestStart( 17, -1.0f );
	Frame( 10 );
	m_pEntry->SetSpikeThreshold( 5 );
	// Eleven spikes in the first window, the next one after it: the count starts again.
	for ( int i = 0; i < 11; ++i )
		Frame( 100, 10 );
	// At the next mark 1100 + 5000 + 100 = 6200 ms have passed since SetSpikeThreshold opened the
	// window. The expired window is tested before the rate limit, so the eleven spikes are dropped
	// and the new one counts as 1.
	Clock::AdvanceMs( 5000 );
	Frame( 100, 10 );
	EXPECT_EQ( g_vecReports.size(), 12u );
	EXPECT_EQ( m_pEntry->m_nSpikesInWindow.load(), 1 );
	EXPECT_EQ( m_pEntry->m_nSpikeThresholdMs.load(), 5 );
	// RequestStop also zeroes the threshold, so the last frame is not checked for a spike and does
	// not restart the tree.
	m_pEntry->RequestStop();
	Frame( 10 );
	EXPECT_EQ( ActiveThreads(), m_nActiveBefore );
}

TEST_F( QProfControl, RequestsNeedAProfile )
{
	CQProfThreadEntry *pEmpty = m_pManager->RegisterProfile( nullptr, 1, static_cast< int32_t >( ThreadGetCurrentId() ) );
	ASSERT_NE( pEmpty, nullptr );
	pEmpty->RequestStart( 1, 2.0f );
	pEmpty->RequestReport( 2 );
	pEmpty->SetSpikeThreshold( 5 );
	// Each request returns at once when the entry has no profile, so the fields keep their initial
	// values; the flags stay 17 although 1 and 2 were passed.
	EXPECT_FALSE( pEmpty->m_bStartRequested.load() );
	EXPECT_FALSE( pEmpty->m_bReportRequested.load() );
	EXPECT_EQ( pEmpty->m_nSpikeThresholdMs.load(), 0 );
	EXPECT_EQ( pEmpty->m_nReportFlags.load(), 17 );

	// The registry's operations reach every entry with a profile.
	m_pManager->StartAll( 2, 3.0f );
	EXPECT_TRUE( m_pEntry->m_bStartRequested.load() );
	EXPECT_EQ( m_pEntry->m_nReportFlags.load(), 2 );
	EXPECT_EQ( m_pEntry->m_flDuration.load(), 3.0f );
	m_pManager->StopAll();
	EXPECT_FALSE( m_pEntry->m_bStartRequested.load() );
	EXPECT_TRUE( m_pEntry->m_bStopRequested.load() );
	// Each entry gets a start request of one second with the default flags before its threshold.
	// This withdraws the pending stop and replaces the 3 seconds and flags 2 left by StartAll.
	m_pManager->SetSpikeThresholdAll( 7 );
	EXPECT_TRUE( m_pEntry->m_bStartRequested.load() );
	EXPECT_FALSE( m_pEntry->m_bStopRequested.load() );
	EXPECT_EQ( m_pEntry->m_flDuration.load(), 1.0f );
	EXPECT_EQ( m_pEntry->m_nReportFlags.load(), 17 );
	EXPECT_EQ( m_pEntry->m_nSpikeThresholdMs.load(), 7 );
	// The entry's thread is running, so ReportAll only leaves the request for its next frame mark;
	// entries of ended threads are reported and deleted by ReportAll itself.
	m_pManager->ReportAll( 4 );
	EXPECT_TRUE( m_pEntry->m_bReportRequested.load() );
	EXPECT_EQ( m_pEntry->m_nReportFlags.load(), 4 );
	EXPECT_TRUE( g_vecReports.empty() ) << "a live thread writes its own report";
	EXPECT_FALSE( pEmpty->m_bStartRequested.load() );
}

} // namespace
