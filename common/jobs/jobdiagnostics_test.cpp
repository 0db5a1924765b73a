// Caller deadlines, aborts, the long-interyield and net-send warnings, wait descriptions and caller
// chains.
#include "common/jobs/job.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testjob.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Fixture for the tests below. The clock is declared before the manager, so it is constructed
// first and destroyed last.
class JobDiagnosticsTest : public ::testing::Test
{
protected:
	JobDiagnosticsTest()
	{
		// Both levels are opened to 5, the highest console level that the tested messages use.
		CLogger::SetSpewGroupLevels( k_ESpewJob, 5, 5 );
	}

	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
};

// The recorded lines that contain the text, with their console levels.
std::vector< std::pair< std::string, int > > LinesWith( CScopedRecordingLog &log, const std::string &text )
{
	// An empty search text matches every event, which lets a test compare the complete log. The
	// group and file level are checked here for each match, so callers compare only text and
	// console level.
	std::vector< std::pair< std::string, int > > vecLines;
	for ( const RecordedEvent_t &event : log.Instance().Events() )
	{
		if ( event.m_strText.find( text ) != std::string::npos )
		{
			EXPECT_EQ( event.m_eGroup, k_ESpewJob );
			EXPECT_EQ( event.m_nLogFileLevel, 1 );
			vecLines.emplace_back( event.m_strText, event.m_nConsoleLevel );
		}
	}
	return vecLines;
}

std::string IdText( const CJob &job )
{
	return std::to_string( job.GetJobID().ToUint64() );
}
} // namespace

// Tries both setters at the edges of their range, then sets several deadlines on one job. The
// first part needs a fresh job for each case, because a second deadline on the same job would
// assert and could only shorten the first.
TEST_F( JobDiagnosticsTest, SuspiciousCallerDeadlinesAreIgnoredAndASecondOnlyShortens )
{
	struct Case_t
	{
		bool bMilliseconds;
		int64_t lValue;
		int64_t lExpectedMicroseconds; // -1: no deadline
		const char *pchAssert;
	};
	// The limit is the same twelve hours in both units: 43,200,000 ms and 43,200,000,000 us pass,
	// one more is refused.
	const Case_t cases[] = {
		{ true, 43200000, 43200000000, nullptr },
		{ true, 43200001, -1, "Ignoring attempt to set suspicious caller deadline 43200001ms from now" },
		{ true, -1, -1, "Ignoring attempt to set suspicious caller deadline -1ms from now" },
		{ false, 43200000000, 43200000000, nullptr },
		{ false, 43200000001, -1, "Ignoring attempt to set suspicious caller deadline 43200000001usec from now" },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.lValue );
		CTestJob *pJob = new CTestJob( m_JobMgr );
		// Taken before the setter runs, as the value to expect when the deadline is refused.
		const int64_t lNone = pJob->GetMicrosecsUntilCallerDeadline();
		CAssertCapture asserts;
		if ( c.bMilliseconds )
			pJob->SetCallerDeadlineMS( c.lValue );
		else
			pJob->SetCallerDeadlineMicroseconds( c.lValue );
		EXPECT_EQ( pJob->GetMicrosecsUntilCallerDeadline(), c.lExpectedMicroseconds < 0 ? lNone : c.lExpectedMicroseconds );
		EXPECT_EQ( asserts.Count(), c.pchAssert ? 1 : 0 ) << asserts.All();
		if ( c.pchAssert )
		{
			EXPECT_EQ( asserts.CountOf( c.pchAssert ), 1 ) << asserts.All();
		}
		pJob->AbandonAndDelete();
	}

	CTestJob *pJob = new CTestJob( m_JobMgr );
	CAssertCapture asserts;
	// From 1000 ms, the request for 2000 leaves 1,000,000 us and the one for 500 lowers it to
	// 500,000. Both later calls assert, hence the count of 2.
	pJob->SetCallerDeadlineMS( 1000 );
	pJob->SetCallerDeadlineMS( 2000 );
	EXPECT_EQ( pJob->GetMicrosecsUntilCallerDeadline(), 1000000 );
	pJob->SetCallerDeadlineMS( 500 );
	EXPECT_EQ( pJob->GetMicrosecsUntilCallerDeadline(), 500000 );
	EXPECT_EQ( asserts.CountOf( "SetCallerDeadlineMS - caller deadline already set?" ), 2 ) << asserts.All();
	pJob->ClearCallerDeadline();
	// Without a deadline the remaining time is not 0 but very large. Thirty days is far above the
	// twelve hours that a setter accepts.
	EXPECT_GT( pJob->GetMicrosecsUntilCallerDeadline(), int64_t( 1000000 ) * 3600 * 24 * 30 );
	pJob->AbandonAndDelete();
}

// Runs one job per case into its caller deadline while it waits for data that never comes. The
// cases cover a job that is not abortable, one that gave its own reason and one that may be
// aborted.
TEST_F( JobDiagnosticsTest, CallerDeadlineReportsAPlainJobAndAbortsOnlyOneThatAllowsIt )
{
	struct Case_t
	{
		const char *pchNoAbortReason; // given to BDisableCallerDeadlineAbort
		bool bAbortable;
		const char *pchExpected; // the reason in the report; null: aborted
	};
	const Case_t cases[] = {
		{ nullptr, false, "never" },
		{ "httpclient_start", false, "httpclient_start" },
		{ nullptr, true, nullptr },
	};
	CScopedJobTicks ticks; // the job's age is 0 ms
	int64_t lStart = k_lJobTestStartTime;
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchExpected ? c.pchExpected : "aborted" );
		// Reports of different jobs are at least 250 ms apart.
		lStart += 10000000;
		CSTime::SetServerTimeCur( lStart );
		CScopedRecordingLog log;
		std::optional< bool > result;
		// The body sets the reason and the deadline itself and then blocks. result stays empty
		// until the wait returns, which shows whether the job has been resumed.
		CTestJob *pJob = new CTestJob( m_JobMgr, [ &result, &c ]( CTestJob &job ) {
			if ( c.pchNoAbortReason )
				job.BDisableCallerDeadlineAbort( c.pchNoAbortReason );
			job.SetCallerDeadlineMS( 1000 );
			static int s_nDest;
			result = job.BYieldingWaitForGenericData( &s_nDest );
			return true;
		} );
		// Must be set before StartJob, which runs the body up to its wait.
		pJob->m_bAbortable = c.bAbortable;
		// Two lines, to show that LogAbort writes each as its own entry.
		pJob->m_pchDescription = "first line\nsecond line";
		pJob->StartJob( nullptr );
		// One microsecond before the deadline nothing may have happened yet; the next step lands
		// exactly on it.
		AdvanceFramesTo( m_JobMgr, lStart + 999999 );
		EXPECT_FALSE( pJob->BCallerDeadlineTriggered() );
		AdvanceFramesTo( m_JobMgr, lStart + 1000000 );
		EXPECT_TRUE( pJob->BCallerDeadlineTriggered() );
		// Neither outcome of the deadline wakes the job: it is still inside its wait.
		EXPECT_FALSE( result.has_value() );
		if ( c.pchExpected )
		{
			EXPECT_FALSE( pJob->m_bAborted );
			EXPECT_STREQ( pJob->GetNoAbortOnCallerDeadlineReason(), c.pchExpected );
			const std::string expected = "Job " + IdText( *pJob ) + " (8CTestJob) caller deadline reached, but not aborting because '" + c.pchExpected + "'\n";
			EXPECT_EQ( LinesWith( log, "caller deadline reached" ), ( std::vector< std::pair< std::string, int > >{ { expected, 4 } } ) );
		}
		else
		{
			EXPECT_TRUE( pJob->m_bAborted );
			// The empty search text takes in all events, so this checks the order of the abort
			// lines and also that nothing else was logged. The wait is 1000 ms because that much
			// server time passed, while the job's tick clock stood still.
			EXPECT_EQ( LinesWith( log, "" ), ( std::vector< std::pair< std::string, int > >{
												{ "Job " + IdText( *pJob ) + " (8CTestJob) aborting.  Caller deadline reached\n", 1 },
												{ "  Created 0ms ago, current wait 1000ms for Paused for undefined (13)\n", 1 },
												{ "  first line\n", 5 },
												{ "  second line\n", 5 },
											} ) );
			// The prefix appears now that the abort is complete; the logged line above was built
			// before the flag was set.
			EXPECT_STREQ( pJob->GetWaitDescription().Get(), "[Aborted] Paused for undefined (13)" );
		}
		// The deadline is not a time-out: the wait goes on to its own.
		AdvanceFramesTo( m_JobMgr, lStart + 20000000 );
		// The wait ended at its own time-out and failed, in the aborted case and in the others
		// alike.
		EXPECT_EQ( result, false );
	}
}

// Checks the reason without any deadline: the first one given stays, clearing it brings back
// "never", and after an abort a new reason is refused.
TEST_F( JobDiagnosticsTest, NoAbortReasonKeepsTheFirstAndAnAbortedJobRefusesIt )
{
	CTestJob *pJob = new CTestJob( m_JobMgr );
	EXPECT_STREQ( pJob->GetNoAbortOnCallerDeadlineReason(), "never" );
	EXPECT_TRUE( pJob->BDisableCallerDeadlineAbort( "first" ) );
	EXPECT_TRUE( pJob->BDisableCallerDeadlineAbort( "second" ) );
	EXPECT_STREQ( pJob->GetNoAbortOnCallerDeadlineReason(), "first" );
	pJob->ClearNoAbortReason();
	EXPECT_STREQ( pJob->GetNoAbortOnCallerDeadlineReason(), "never" );

	// Can be called on a job that never started, since no job is current at this point.
	pJob->LogAbort( "test" );
	EXPECT_TRUE( pJob->m_bAborted );
	EXPECT_FALSE( pJob->BDisableCallerDeadlineAbort( "late" ) );
	EXPECT_STREQ( pJob->GetNoAbortOnCallerDeadlineReason(), "never" );
	pJob->AbandonAndDelete();
}

// Aborts each job while it waits and then ends that wait in its usual way. The wait must still
// return false, which is how the body learns of the abort.
TEST_F( JobDiagnosticsTest, AbortedJobsWorkItemSleepAndYieldWaitsFail )
{
	struct Case_t
	{
		const char *pchName;
		// What the body blocks in; end is the matching event that resumes it.
		std::function< bool( CTestJob & ) > wait;
		std::function< void( CJobMgr &, CTestJob & ) > end;
	};
	const Case_t cases[] = {
		{ "work item", []( CTestJob &job ) { return job.BYieldingWaitForSubmittedWork( "x", nullptr, k_GIDNil ); },
			[]( CJobMgr &mgr, CTestJob &job ) { mgr.BRouteWorkItemCompleted( job.GetJobID(), false, true, true ); } },
		{ "sleep", []( CTestJob &job ) { return job.BYieldingWaitTime( 1000 ); },
			[]( CJobMgr &mgr, CTestJob & ) {
				// Moves the server clock by exactly the time slept, so the sleeper is due when the
				// pass runs.
				CSTime::SetServerTimeCur( CSTime::LServerTimeCur() + 1000 );
				RunSleepersAndTimeouts( mgr );
			} },
		{ "yield", []( CTestJob &job ) { return job.BYield(); }, []( CJobMgr &mgr, CTestJob & ) { RunYieldPass( mgr ); } },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		std::optional< bool > result;
		CTestJob *pJob = new CTestJob( m_JobMgr, [ &result, &c ]( CTestJob &job ) {
			result = c.wait( job );
			return true;
		} );
		pJob->StartJob( nullptr );
		// Called from outside the job, after StartJob has returned with the body blocked in its
		// wait.
		pJob->LogAbort( "stop" );
		c.end( m_JobMgr, *pJob );
		EXPECT_EQ( result, false );
	}
}

TEST_F( JobDiagnosticsTest, NetSendWarningEveryThresholdSends )
{
	CScopedRecordingLog log;
	CTestJob *pJob = new CTestJob( m_JobMgr, {}, "Sender" );
	struct Case_t
	{
		uint32_t cSends;
		bool bWarns;
	};
	// Warnings are due 15,000 sends after the last one. At 29,999 only 14,999 have been added
	// since the warning at 15,000, and at 30,000 the threshold is met again.
	const Case_t cases[] = { { 14999, false }, { 15000, true }, { 29999, false }, { 30000, true } };
	size_t cWarnings = 0;
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.cSends );
		pJob->m_cNetSends = c.cSends;
		pJob->CheckInsaneNetSends();
		const auto lines = LinesWith( log, "Insane net sends" );
		// The log covers all cases, so the expected number of lines is a running total.
		cWarnings += c.bWarns ? 1 : 0;
		ASSERT_EQ( lines.size(), cWarnings );
		if ( c.bWarns )
		{
			EXPECT_EQ( lines.back(), std::make_pair( "Insane net sends - Sender job has made " + std::to_string( c.cSends ) + " net sends so far:\n", 5 ) );
		}
	}
	pJob->AbandonAndDelete();
}

// Runs a job for an exact span of test ticks and checks the log line, its console level and the
// job's counters against the default thresholds.
TEST_F( JobDiagnosticsTest, LongRunSpansAreLoggedCountedAndShown )
{
	CScopedJobTicks ticks;
	struct Case_t
	{
		int64_t cMilliseconds;
		bool bLogged;
		bool bCounted;
		int nConsoleLevel;
	};
	// The steps lie at the defaults: logged from 80 ms, counted from 120 and on console level 3
	// from 500.
	const Case_t cases[] = {
		{ 79, false, false, 0 },
		{ 80, true, false, 5 },
		{ 120, true, true, 5 },
		{ 499, true, true, 5 },
		{ 500, true, true, 3 },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.cMilliseconds );
		CScopedRecordingLog log;
		CTestJob *pJob = new CTestJob(
			m_JobMgr,
			[ &c ]( CTestJob &job ) {
				// Advancing the clock inside the body makes the run span exactly this long; the
				// yield after it ends the span.
				CScopedJobTicks::AdvanceMicroseconds( c.cMilliseconds * 1000 );
				return job.BYield();
			},
			"Busy" );
		// The leading space is part of the expected line, because the description is appended
		// directly after the colon.
		pJob->m_pchDescription = " details";
		pJob->StartJob( nullptr );
		const auto lines = LinesWith( log, "Long interyield runtime" );
		if ( c.bLogged )
		{
			EXPECT_EQ( lines, ( std::vector< std::pair< std::string, int > >{
								  { "Long interyield runtime - Busy job ran for " + std::to_string( c.cMilliseconds ) +
										" milliseconds without yielding: details\n",
									  c.nConsoleLevel } } ) );
		}
		else
		{
			EXPECT_TRUE( lines.empty() );
		}
		EXPECT_EQ( pJob->BHadLongInteryield(), c.bCounted );
		EXPECT_EQ( pJob->GetLongInteryieldCount(), c.bCounted ? 1 : 0 );
		// A test millisecond is 1,000,000 ticks, so a counted span of 120 ms adds 120,000,000.
		EXPECT_EQ( pJob->GetLongInteryieldTicks(), c.bCounted ? c.cMilliseconds * 1000000 : 0 );
		// Resumes the yielded job so that its body can return before the next case.
		RunYieldPass( m_JobMgr );
	}

	// An unmonitored job is neither logged nor counted.
	CScopedRecordingLog log;
	CTestJob *pQuiet = new CTestJob( m_JobMgr, []( CTestJob &job ) {
		// 600 ms is above all three default thresholds, so only SetUnmonitored can account for the
		// missing line and count.
		CScopedJobTicks::AdvanceMicroseconds( 600000 );
		return job.BYield();
	} );
	pQuiet->SetUnmonitored();
	pQuiet->StartJob( nullptr );
	EXPECT_TRUE( LinesWith( log, "Long interyield runtime" ).empty() );
	EXPECT_EQ( pQuiet->GetLongInteryieldCount(), 0 );
	RunYieldPass( m_JobMgr );
}

TEST_F( JobDiagnosticsTest, WaitDescriptionNamesWhatAWorkItemWaitIsFor )
{
	// Started first and left in its yield until the pass at the end, so each case sees it as
	// "Yielding (ready to run)".
	CTestJob *pWorker = new CTestJob( m_JobMgr, []( CTestJob &job ) { return job.BYield(); }, "Worker" );
	pWorker->StartJob( nullptr );
	const std::string workerText = "Worker(" + IdText( *pWorker ) + ") / Yielding (ready to run)";
	struct Case_t
	{
		const char *pchReason;
		bool bOnWorker;
		std::string expected;
	};
	// The reasons vary in letter case and length on purpose: "HTTP" matches regardless of case,
	// and "CMemcachedAccessGet" by its beginning alone. When a job is waited on, its link replaces
	// these texts and a specific reason moves into brackets.
	const Case_t cases[] = {
		{ "workitem", false, "Waiting on workitem" },
		{ "HTTP", false, "Waiting on HTTP" },
		{ "sql", false, "Waiting on SQL" },
		{ "CMemcachedAccessGet", false, "Waiting on memcached" },
		{ "resolver", false, "Waiting on workitem resolver" },
		{ "workitem", true, "Waiting on job " + workerText },
		{ "resolver", true, "Waiting on job (resolver) " + workerText },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.expected );
		const JobID_t onID = c.bOnWorker ? pWorker->GetJobID() : k_GIDNil;
		CTestJob *pJob = new CTestJob( m_JobMgr, [ &c, onID ]( CTestJob &job ) { return job.BYieldingWaitForSubmittedWork( c.pchReason, nullptr, onID ); } );
		pJob->StartJob( nullptr );
		EXPECT_EQ( std::string( pJob->GetWaitDescription().Get() ), c.expected );
		// Completes the wait so that the body returns and the job is finished before the next one
		// is made.
		m_JobMgr.BRouteWorkItemCompleted( pJob->GetJobID(), false, true, true );
	}
	RunYieldPass( m_JobMgr );
}

TEST_F( JobDiagnosticsTest, CallerChainKeepsTheEndsOfLongChains )
{
	struct Case_t
	{
		int cLinks; // jobs above the last one
		const char *pchExpected;
	};
	// With 7 links the chain is still whole. At 8 the middle is cut for the first time and J3
	// drops out; at 10 J5, J4 and J3 are gone, and there is still a single "...".
	const Case_t cases[] = {
		{ 1, "J1 < J0" },
		{ 7, "J7 < J6 < J5 < J4 < J3 < J2 < J1 < J0" },
		{ 8, "J8 < J7 < J6 < J5 < J4 < ... < J2 < J1 < J0" },
		{ 10, "J10 < J9 < J8 < J7 < J6 < ... < J2 < J1 < J0" },
	};
	static const char *const s_rgpchNames[] = { "J0", "J1", "J2", "J3", "J4", "J5", "J6", "J7", "J8", "J9", "J10" };
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.cLinks );
		std::vector< CTestJob * > vecJobs;
		// Built from the outermost caller inwards, since SetCaller copies the chain as it stands
		// at that moment.
		for ( int i = 0; i <= c.cLinks; ++i )
		{
			vecJobs.push_back( new CTestJob( m_JobMgr, {}, s_rgpchNames[ i ] ) );
			if ( i > 0 )
				vecJobs[ i ]->SetCaller( vecJobs[ i - 1 ] );
		}
		EXPECT_STREQ( vecJobs.back()->GetCallerChain().Get(), c.pchExpected );
		for ( CTestJob *pJob : vecJobs )
			pJob->AbandonAndDelete();
	}
}
