// The job wait tree report: the placement of jobs by what they wait on (messages, lock chains, work
// items with their URL and SQL labels, callers), the reduction to a line limit, the printed layout
// and legend, and a cycle of waits that neither the report nor a job's description follows forever.
#include "common/jobs/jobwaittree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/jobs/joblock.h"
#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testjob.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// The report's lines, rendered independently of the report's code.
const char *const k_rgpchTree_msg[] = {
	"      2     8500                              Waiting on network message",
	"      2     8500                                 Msg: k_EMsgFoo",
	"      2     8500       2     8500     20000         Job: MsgJob",
};
// The waits are 9000, 8000 and 7000 ms. The Sleeping and Worker lines average all three jobs,
// 24000 / 3 = 8000, while Owner's branch averages Owner and Waiter, 15000 / 2 = 7500. The three
// job columns cover just the jobs on that line and stay blank on a cause such as the lock.
const char *const k_rgpchTree_chain[] = {
	"      3     8000                              Sleeping for time",
	"      3     8000       1     9000     20000      Job: Worker",
	"      2     7500       1     8000     20000         Job: Owner",
	"      1     7000                                       waiting for lock",
	"      1     7000       1     7000     20000               Job: Waiter",
};
const char *const k_rgpchTree_labels[] = {
	"      1     9000                              Waiting on SQL",
	"      1     9000                                 Foo: bar",
	"      1     9000       1     9000     20000         Job: SqlJob",
	"",
	"      1     8000                              Waiting on http",
	"      1     8000                                 URL: http://host",
	"      1     8000       1     8000     20000         Job: HttpJob",
};
// Jobs started 1, 2 and 3 s after the start time have waited 9, 8 and 7 s at 10 s; the longest
// wait comes first.
const char *const k_rgpchTree_full[] = {
	"      3     8000                              Sleeping for time",
	"      1     9000       1     9000     20000      Job: First",
	"      1     8000       1     8000     20000      Job: Second",
	"      1     7000       1     7000     20000      Job: Third",
};
// Second and Third merge into one line with 2 jobs and a wait of (8000 + 7000) / 2 = 7500. The
// parent keeps its 3 jobs and 8000 ms, so combining loses no job from the totals.
const char *const k_rgpchTree_combined[] = {
	"      3     8000                              Sleeping for time",
	"      1     9000       1     9000     20000      Job: First",
	"      2     7500       2     7500     20000      ...(2 more items)",
};
// Callers run from the nearest one outwards and fill only the Hier columns. The times are 0
// because neither clock moves before this report.
const char *const k_rgpchTree_callers[] = {
	"      1        0                              Sleeping for time",
	"      1        0       1        0         0      Job: Inner",
	"      1        0                                    < Called by: Mid",
	"      1        0                                       < Called by: Top",
};
// Holder sits below LockWaiter, the job linked as doing its work. LockWaiter's own link leads back
// to Holder, which is already on the path, so the lock's owner counts as not known.
const char *const k_rgpchTree_cycle[] = {
	"      2        0                              Waiting on lock (job owning lock not known)",
	"      2        0       1        0         0      Job: LockWaiter",
	"      1        0       1        0         0         Job: Holder",
};
const char *const k_rgpchHeader[] = {
	"   Hier Hier Avg     Num  Job Avg   Avg Job   ",
	"   Jobs  Wait ms    Jobs  Wait ms    Dur ms   Wait cause, job, or caller",
	"------- --------   ----- --------  --------   -----------------------------------------",
};

// The leading empty string belongs to the legend: it is the blank line after the tree, so Report
// never returns it as a tree line.
const char *const k_rgpchLegend[] = {
	"",
	"This report shows all running jobs, organized into a tree based on what",
	"they are waiting on.  If a job is waiting on X, then it will be indented",
	"and underneath X, a child in the tree.",
	"",
	"The report contains three types of items:",
	"  - Jobs (prefixed by 'Job:')",
	"  - Things that jobs are waiting on (net messages, SQL, DBOs, memcached,",
	"    locks, HTTP, etc).  Note: a job can be a \"thing a job is waiting on\"\t(e.g. when it holds a lock), leading to a chain.",
	"  - Callers",
	"",
	"Legend:",
	"  Hier Jobs        :  Number of jobs in total, including this item and its descendants",
	"  Hier Avg Wait ms :  Average wait time (ms) of all jobs in this branch of the tree",
	"  Num Jobs         :  Number of jobs of this specific type waiting on this same cause chain",
	"  Job Avg Wait ms  :  Average wait time (ms) of the jobs of this type that have been waiting",
	"                      on this cause chain",
	"  Avg Job Dur ms   :  Average total job run time (ms).  Not just the time spent in the current",
	"                      yield.",
};

// N is deduced from the array, so a table can gain or lose lines without a count to keep in step.
template < size_t N >
std::vector< std::string > Lines( const char *const ( &rgpchLines )[ N ] )
{
	return std::vector< std::string >( rgpchLines, rgpchLines + N );
}

class JobWaitTreeTest : public ::testing::Test
{
protected:
	// This body runs before the members are destroyed, so the manager is still alive while the
	// leftover paused jobs are ended. IDs of jobs that already finished find no job and are
	// skipped.
	~JobWaitTreeTest() override { AbandonRemainingJobs( m_JobMgr, m_vecJobIDs ); }

	// A job made at the start time and started lStartOffset later, so that its wait counts from then.
	CTestJob *Start( const char *pchName, CTestJob::Body_t body, int64_t lStartOffset = 0 )
	{
		// An earlier Start or Report may have moved the frame clock on, so it goes back to the
		// start time for each job.
		CSTime::SetServerTimeCur( k_lT0 );
		CTestJob *pJob = new CTestJob( m_JobMgr, std::move( body ), pchName );
		// The ID is taken before StartJob because a body that never pauses finishes inside that
		// call. For the same reason the returned pointer is of use only for a job that is still
		// waiting.
		m_vecJobIDs.push_back( pJob->GetJobID() );
		CSTime::SetServerTimeCur( k_lT0 + lStartOffset );
		pJob->StartJob( nullptr );
		return pJob;
	}

	// The report at the given frame time: checks the header and the legend and returns the tree's
	// lines between them.
	std::vector< std::string > Report( int cLineLimit, int64_t lReportOffset = 10 * k_cMicroSecSecond )
	{
		// With the default offset, a job started at 1 s shows a wait of 10 - 1 = 9 s. This clock
		// drives the wait columns only; the duration column follows the tick clock, which tests
		// advance separately.
		CSTime::SetServerTimeCur( k_lT0 + lReportOffset );
		CSpewCapture capture;
		m_JobMgr.DumpJobWaitTree( cLineLimit );
		std::vector< std::string > vecLines;
		for ( const std::string &strSpew : capture.Spews( SPEW_MESSAGE ) )
		{
			EXPECT_EQ( strSpew.back(), '\n' );
			vecLines.push_back( strSpew.substr( 0, strSpew.size() - 1 ) );
		}
		const std::vector< std::string > vecHeader = Lines( k_rgpchHeader );
		const std::vector< std::string > vecLegend = Lines( k_rgpchLegend );
		// Without this check the iterator arithmetic below could run outside the vector.
		if ( vecLines.size() < vecHeader.size() + vecLegend.size() )
		{
			// The failure is recorded explicitly because the empty result alone would satisfy a
			// test that expects an empty tree.
			ADD_FAILURE() << "too few lines: " << vecLines.size();
			return {};
		}
		EXPECT_EQ( std::vector< std::string >( vecLines.begin(), vecLines.begin() + vecHeader.size() ), vecHeader );
		EXPECT_EQ( std::vector< std::string >( vecLines.end() - vecLegend.size(), vecLines.end() ), vecLegend );
		return std::vector< std::string >( vecLines.begin() + vecHeader.size(), vecLines.end() - vecLegend.size() );
	}

	// Pauses the job as a wait for the named message does.
	static bool WaitForMessage( CTestJob &job, const char *pchMsg )
	{
		// The reason has to be in place before the pause, since the body does not go on until the
		// job is resumed and the report reads the reason in between.
		job.SetWaitReason( pchMsg, nullptr );
		job.GetJobMgr().PauseJob( job, k_EJobPauseReasonNetworkMsg );
		return true;
	}

	// Three sleepers that have waited 9, 8 and 7 s at the report.
	void StartThreeSleepers()
	{
		const char *rgpchNames[] = { "First", "Second", "Third" };
		// Each sleeps 15 s, so the earliest is due at 1 + 15 = 16 s, well after the report at 10
		// s.
		for ( int i = 0; i < 3; ++i )
			Start( rgpchNames[ i ], []( CTestJob &job ) { return job.BYieldingWaitTime( 15000000 ); }, ( i + 1 ) * k_cMicroSecSecond );
		// The ticks stand still while the jobs are made, so one advance gives all of them a
		// duration of 20000 ms.
		CScopedJobTicks::AdvanceMicroseconds( 20 * k_cMicroSecSecond );
	}

	CJobTestClock m_clock;
	// Declared before the manager, so the test's tick clock is still installed while the manager
	// is destroyed.
	CScopedJobTicks m_ticks;
	CJobMgr m_JobMgr;
	std::vector< JobID_t > m_vecJobIDs;
};
} // namespace

TEST_F( JobWaitTreeTest, WithNoOtherJobOnlyTheHeaderAndTheLegendPrint )
{
	// The placeholder makes the test fail if the body, and with it the inner report, never runs.
	std::vector< std::string > vecTree = { "not run" };
	Start( "Reporter", [ & ]( CTestJob & ) {
		// The report is taken from inside a running job, which must not list itself.
		vecTree = Report( 100 );
		return true;
	} );
	// The message is evaluated only on failure, when the vector has a first element to show.
	EXPECT_TRUE( vecTree.empty() ) << vecTree[ 0 ];
	EXPECT_TRUE( Report( 100 ).empty() );
}

TEST_F( JobWaitTreeTest, JobsOfOneNameWaitingOnOneMessageShareALine )
{
	Start( "MsgJob", []( CTestJob &job ) { return WaitForMessage( job, "k_EMsgFoo" ); }, 1 * k_cMicroSecSecond );
	Start( "MsgJob", []( CTestJob &job ) { return WaitForMessage( job, "k_EMsgFoo" ); }, 2 * k_cMicroSecSecond );
	// Waits of 9 and 8 s on the frame clock average to 8500 ms; this advance supplies the 20000 ms
	// duration.
	CScopedJobTicks::AdvanceMicroseconds( 20 * k_cMicroSecSecond );
	EXPECT_EQ( Report( 100 ), Lines( k_rgpchTree_msg ) );
}

TEST_F( JobWaitTreeTest, ALockHeldByAJobWaitingOnAnotherJobPrintsAsAChain )
{
	CLock lock;
	CTestJob *pWorker = Start( "Worker", []( CTestJob &job ) { return job.BYieldingWaitTime( 15000000 ); }, 1 * k_cMicroSecSecond );
	CTestJob *pOwner = Start( "Owner", [ &lock ]( CTestJob &job ) {
		// The lock is free, so Owner gets it at once and then pauses on the work item while still
		// holding it.
		job.BYieldingAcquireLock( &lock );
		return job.BYieldingWaitForSubmittedWork( "workitem", nullptr, k_GIDNil );
	}, 2 * k_cMicroSecSecond );
	// The waiting job comes first, then the job doing the work. This link is what places Owner
	// below Worker.
	m_JobMgr.LinkJobWaitingForWorkItem( pOwner->GetJobID(), pWorker->GetJobID() );
	// Waiter must start after Owner, or it would take the free lock itself and there would be no
	// chain.
	Start( "Waiter", [ &lock ]( CTestJob &job ) { return job.BYieldingAcquireLock( &lock ); }, 3 * k_cMicroSecSecond );
	CScopedJobTicks::AdvanceMicroseconds( 20 * k_cMicroSecSecond );
	EXPECT_EQ( Report( 100 ), Lines( k_rgpchTree_chain ) );
}

TEST_F( JobWaitTreeTest, HttpAndSqlWorkItemsAreLabelledFromTheirYieldInfo )
{
	// The first argument, "sql" or "http", selects the top branch, and the yield info after it
	// supplies the label below.
	Start( "SqlJob", []( CTestJob &job ) { return job.BYieldingWaitForSubmittedWork( "sql", "class Foo name = \"bar\"", k_GIDNil ); },
		1 * k_cMicroSecSecond );
	Start( "HttpJob", []( CTestJob &job ) { return job.BYieldingWaitForSubmittedWork( "http", "http://host/a/b", k_GIDNil ); },
		2 * k_cMicroSecSecond );
	CScopedJobTicks::AdvanceMicroseconds( 20 * k_cMicroSecSecond );
	// Top branches are set apart by an empty line; each level indents by 3.
	EXPECT_EQ( Report( 100 ), Lines( k_rgpchTree_labels ) );
}

TEST_F( JobWaitTreeTest, LabelRules )
{
	struct Case_t
	{
		const char *pchInfo;
		const char *pchURL;
		const char *pchSQL; // null: not a class text
	};
	// The URL is cut at the first single slash, while a double slash is kept wherever it stands,
	// as in "//cdn//x/y". The SQL keywords match in either case, quotes around a name are dropped,
	// and an empty pair of quotes stays as it is.
	const Case_t cases[] = {
		{ "http://host/a/b", "URL: http://host", nullptr },
		{ "host/path", "URL: host", nullptr },
		{ "//cdn//x/y", "URL: //cdn//x", nullptr },
		{ "class Foo name = \"bar\"", "URL: class Foo name = \"bar\"", "Foo: bar" },
		{ "CLASS Foo NAME = bar", "URL: CLASS Foo NAME = bar", "Foo: bar" },
		{ "class Foo \"\"", "URL: class Foo \"\"", "Foo: \"\"" },
		{ "classFoo", "URL: classFoo", nullptr },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchInfo );
		EXPECT_STREQ( JobWaitTreeURLLabel( c.pchInfo ).Get(), c.pchURL );
		// The preset text shows whether a rejected input leaves the label alone.
		CUtlString sLabel( "untouched" );
		EXPECT_EQ( BJobWaitTreeSQLLabel( c.pchInfo, &sLabel ), c.pchSQL != nullptr );
		EXPECT_STREQ( sLabel.Get(), c.pchSQL ? c.pchSQL : "untouched" );
	}
}

TEST_F( JobWaitTreeTest, ReductionToALineLimit )
{
	// The same waiting jobs serve all three reports, since each dump builds and reduces its own
	// tree.
	StartThreeSleepers();
	// Room for everything: nothing changes.
	EXPECT_EQ( Report( 100 ), Lines( k_rgpchTree_full ) );
	// One line too many: the last two single leaves are combined.
	EXPECT_EQ( Report( 4 ), Lines( k_rgpchTree_combined ) );
	// A combined node is not reconsidered: a limit of 1 stops there too.
	EXPECT_EQ( Report( 1 ), Lines( k_rgpchTree_combined ) );
}

TEST_F( JobWaitTreeTest, ALimitOfOneCollapsesTwoLeavesUpToTheRoot )
{
	Start( "First", []( CTestJob &job ) { return job.BYieldingWaitTime( 15000000 ); }, 1 * k_cMicroSecSecond );
	Start( "Second", []( CTestJob &job ) { return job.BYieldingWaitTime( 15000000 ); }, 2 * k_cMicroSecSecond );
	// The full tree would print three lines, yet a limit of 3 already reduces it. Two lone leaves
	// collapse into their parent, leaving only the Sleeping line, rather than becoming a "2 more
	// items" line.
	EXPECT_EQ( Report( 3 ).size(), 1u );
	// Here the Sleeping line collapses as well, so nothing is left between header and legend.
	EXPECT_TRUE( Report( 1 ).empty() );
}

TEST_F( JobWaitTreeTest, CallersHangBelowTheirJob )
{
	Start( "Top", [ this ]( CTestJob & ) {
		( new CTestJob( m_JobMgr, [ this ]( CTestJob & ) {
			CTestJob *pInner = new CTestJob( m_JobMgr, []( CTestJob &job ) { return job.BYieldingWaitTime( 15000000 ); }, "Inner" );
			// Inner does not go through Start, so its ID is added by hand for the teardown to end
			// it. Mid needs no entry because it finishes within its own StartJob.
			m_vecJobIDs.push_back( pInner->GetJobID() );
			pInner->StartJob( nullptr );
			return true;
		}, "Mid[3]" ) )->StartJob( nullptr );
		return true;
	} );
	// Top and Mid have ended by now, so their names must show up without a live job behind them.
	EXPECT_EQ( m_JobMgr.GetJobCount(), 1 );
	EXPECT_EQ( Report( 100, 0 ), Lines( k_rgpchTree_callers ) );
}

TEST_F( JobWaitTreeTest, ACycleOfWaitsEndsAtTheRepeatedJob )
{
	// The holder waits on work that the lock's waiter is linked as doing.
	CLock lock;
	CTestJob *pHolder = Start( "Holder", [ &lock ]( CTestJob &job ) {
		job.BYieldingAcquireLock( &lock );
		return job.BYieldingWaitForSubmittedWork( "workitem", nullptr, k_GIDNil );
	} );
	CTestJob *pWaiter = Start( "LockWaiter", [ &lock ]( CTestJob &job ) { return job.BYieldingAcquireLock( &lock ); } );
	// This closes the circle: LockWaiter waits on Holder's lock, and Holder on LockWaiter's work.
	m_JobMgr.LinkJobWaitingForWorkItem( pHolder->GetJobID(), pWaiter->GetJobID() );

	EXPECT_EQ( Report( 100, 0 ), Lines( k_rgpchTree_cycle ) );

	const std::string strHolder = "Holder(" + std::to_string( pHolder->GetJobID().ToUint64() ) + ")";
	const std::string strWaiter = "LockWaiter(" + std::to_string( pWaiter->GetJobID().ToUint64() ) + ")";
	// The description names each wait once and stops on coming back to Holder, where it began.
	EXPECT_EQ( std::string( pHolder->GetWaitDescription().Get() ), "Waiting on job " + strWaiter + " / Waiting on lock held by " + strHolder );

	CScopedRecordingLog log;
	// The job group's levels are raised so that the abort's lines reach the recording.
	CScopedSpewGroupLevels levels( k_ESpewJob, 5, 5 );
	pWaiter->LogAbort( "cycle" );
	int cAbortLines = 0;
	for ( const RecordedEvent_t &event : log.Instance().Events() )
	{
		// Seen from LockWaiter the same two waits appear in the opposite order. Other lines of the
		// abort are ignored, but this one must come exactly once.
		cAbortLines += event.m_strText == "  Created 0ms ago, current wait 0ms for Waiting on lock held by " + strHolder + " / Waiting on job " + strWaiter + "\n";
	}
	EXPECT_EQ( cAbortLines, 1 );
}
