// Job statistics: which ended jobs are recorded, the statistics request's modes, filter and sort
// columns, its standard and resource lines, the orphan counts, the long-interyield listener and the
// finished-job counters.
#include "common/jobs/jobstats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/jobs/joblock.h"
#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/consolelines.h"
#include "common/jobs/testsupport/testjob.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Runs small jobs on a manager driven by test clocks, requests statistics in one mode after
// another, and compares the returned number, the console lines and the buckets' fields. That
// number counts the jobs in the buckets the request covered, not the lines it printed. Most jobs
// here return failure, because failed jobs are recorded even while collection is off.
// TakeConsoleLines drains the recorder and checks the levels, so a test calls it first to drop
// what earlier steps logged, then again to read what a request printed.
class JobStatsTest : public ::testing::Test
{
protected:
	// The console lines logged since the last call; every statistics line is at levels 1.
	std::vector< std::string > TakeConsoleLines()
	{
		const std::vector< ConsoleLine_t > vecLines = m_console.Take();
		std::vector< std::string > vecTexts;
		for ( const ConsoleLine_t &line : vecLines )
		{
			EXPECT_EQ( line.m_nConsoleLevel, 1 );
			EXPECT_EQ( line.m_nLogFileLevel, 1 );
			vecTexts.push_back( line.m_strText );
		}
		return vecTexts;
	}

	// A job that ends at once, failed or not.
	void RunJob( const char *pchName, bool bSucceed = true )
	{
		( new CTestJob( m_JobMgr, [ bSucceed ]( CTestJob & ) { return bSucceed; }, pchName ) )->StartJob( nullptr );
	}

	CJobTestClock m_clock;
	CScopedJobTicks m_ticks;
	CConsoleLineRecorder m_console;
	// Declared last, so the manager is built after the clocks and the recorder and destroyed
	// before them.
	CJobMgr m_JobMgr;
};

// Passed to ProcessJobStats to name the resource columns. There is no range check: the index must
// lie in 0 to 11, one text for each of the k_cJobStatsResources entries.
const char *ResourceName( int nResource )
{
	static const char *const s_rgpchNames[] = { "r0", "r1", "r2", "disk", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "net" };
	return s_rgpchNames[ nResource ];
}

// Right-aligns a name as the statistics lines do: "Failing" at width 44 gets 37 spaces in front.
// The name must not be longer than the width, as the unsigned subtraction would wrap round.
// Finding the result at position 0 proves both the name and its alignment.
std::string Padded( const char *pchName, size_t cchWidth )
{
	return std::string( cchWidth - strlen( pchName ), ' ' ) + pchName;
}

class CRecordingStatsListener final : public IJobStatsListener
{
public:
	// Copies the name and the description into strings of its own, so a test can still compare
	// them after the job has ended and the bucket has changed.
	void OnJobStatsLongInteryields( const JobStatsBucket_t &bucket, int64_t cLongInteryields, int64_t usecLongInteryields, const char *pchJobDescription ) override
	{
		m_vecCalls.push_back( { bucket.m_szName, cLongInteryields, usecLongInteryields, pchJobDescription ? pchJobDescription : "(null)" } );
	}

	struct Call_t
	{
		std::string m_strName;
		int64_t m_cLongInteryields;
		int64_t m_usecLongInteryields;
		std::string m_strDescription;
	};
	std::vector< Call_t > m_vecCalls;
};
} // namespace

TEST_F( JobStatsTest, WhatIsRecordedAndWhenModeZeroPrints )
{
	// Unflagged jobs count only while collection is on.
	RunJob( "Plain" );
	EXPECT_EQ( m_JobMgr.GetStatsBucketCount(), 0 );
	EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsCollectOn, 0, nullptr, nullptr ), 0u );
	EXPECT_TRUE( m_JobMgr.BCollectJobStats() );
	RunJob( "Plain" );
	RunJob( "Plain" );
	ASSERT_NE( m_JobMgr.FindStatsBucket( "Plain" ), nullptr );
	EXPECT_EQ( m_JobMgr.FindStatsBucket( "Plain" )->m_cJobs, 2 );

	// Nothing flagged since the last mode-0 print: nothing to say, although jobs were recorded.
	TakeConsoleLines();
	// The plain jobs succeeded, so nothing is flagged and the return value is 0 although the
	// bucket holds two jobs.
	EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsPrintFlagged, 0, nullptr, nullptr ), 0u );
	EXPECT_TRUE( TakeConsoleLines().empty() );

	// A failed job: mode 0 prints the troubled type only and counts every type; collection keeps them.
	RunJob( "Failing", false );
	// Two Plain jobs and one Failing job make 3, while the single line printed is for Failing.
	EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsPrintFlagged, 0, nullptr, nullptr ), 3u );
	const std::vector< std::string > vecLines = TakeConsoleLines();
	ASSERT_EQ( vecLines.size(), 1u );
	EXPECT_EQ( vecLines[ 0 ].find( Padded( "Failing", 44 ) ), 0u );
	EXPECT_EQ( m_JobMgr.FindStatsBucket( "Failing" )->m_cJobs, 1 );
	// The print before this one used up the flag, so the same mode now returns 0 even though
	// collection kept all three jobs in their buckets.
	EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsPrintFlagged, 0, nullptr, nullptr ), 0u );

	// Without collection the print resets the buckets, and plain jobs are no longer recorded.
	EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsCollectOff, 0, nullptr, nullptr ), 0u );
	RunJob( "Plain" );
	RunJob( "Failing", false );
	// The 4 is made of the two Plain jobs and one Failing job kept from the collecting time, plus
	// the Failing job just run. The Plain job run after collection went off is not in it.
	EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsPrintFlagged, 0, nullptr, nullptr ), 4u );
	// A reset zeroes the counts but keeps the bucket, which is why the lookup still finds one to
	// read.
	EXPECT_EQ( m_JobMgr.FindStatsBucket( "Plain" )->m_cJobs, 0 );
	EXPECT_EQ( m_JobMgr.FindStatsBucket( "Failing" )->m_cJobs, 0 );
}

TEST_F( JobStatsTest, EqualNamesAtTwoAddressesAreTwoBuckets )
{
	// Two named arrays are distinct objects with distinct addresses, whereas two equal literals
	// may share one. The buckets compare name pointers, so the test needs this difference.
	static const char s_szFirst[] = "SameName";
	static const char s_szSecond[] = "SameName";
	ASSERT_NE( static_cast< const void * >( s_szFirst ), static_cast< const void * >( s_szSecond ) );
	RunJob( s_szFirst, false );
	RunJob( s_szSecond, false );
	RunJob( s_szSecond, false );
	EXPECT_EQ( m_JobMgr.GetStatsBucketCount(), 2 );
	// One job under the first address and two under the second: 3 jobs in two lines that carry the
	// same name.
	EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsPrintAll, 0, nullptr, nullptr ), 3u );
	EXPECT_EQ( TakeConsoleLines().size(), 2u );
}

TEST_F( JobStatsTest, AFilterMatchingNothingLeavesEveryBucketAlone )
{
	RunJob( "Alpha", false );
	RunJob( "Beta", false );
	TakeConsoleLines();
	// Both modes are tried because one only reads and the other clears. With a filter that matches
	// no name, neither may count, print or reset anything.
	for ( int eMode : { k_EJobStatsPrintAll, k_EJobStatsReset } )
	{
		SCOPED_TRACE( eMode );
		EXPECT_EQ( m_JobMgr.ProcessJobStats( eMode, 0, nullptr, "zzz" ), 0u );
		EXPECT_TRUE( TakeConsoleLines().empty() );
		EXPECT_EQ( m_JobMgr.FindStatsBucket( "Alpha" )->m_cJobs, 1 );
		EXPECT_EQ( m_JobMgr.FindStatsBucket( "Beta" )->m_cJobs, 1 );
	}
	// A filter ignores case; the reset mode prints nothing and clears what it matched.
	EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsReset, 0, nullptr, "ALP" ), 1u );
	EXPECT_TRUE( TakeConsoleLines().empty() );
	EXPECT_EQ( m_JobMgr.FindStatsBucket( "Alpha" )->m_cJobs, 0 );
	// The reset reaches only the buckets that the filter matched, so Beta keeps its job.
	EXPECT_EQ( m_JobMgr.FindStatsBucket( "Beta" )->m_cJobs, 1 );
}

TEST_F( JobStatsTest, SortColumns )
{
	// Counts 1, 3, 2 and run times 300, 30, 600 µs in all.
	struct Type_t
	{
		const char *pchName;
		int cJobs;
		int64_t usecRun;
	};
	// The figures give each sort column its own order. Charlie and bravo run equally long per job,
	// 300 µs, so only the totals of 600 and 300 separate them in the run-time column.
	const Type_t types[] = { { "bravo", 1, 300 }, { "Alpha", 3, 10 }, { "charlie", 2, 300 } };
	for ( const Type_t &type : types )
	{
		for ( int i = 0; i < type.cJobs; ++i )
		{
			const int64_t usecRun = type.usecRun;
			( new CTestJob( m_JobMgr, [ usecRun ]( CTestJob & ) {
				CScopedJobTicks::AdvanceMicroseconds( usecRun );
				return false;
			}, type.pchName ) )->StartJob( nullptr );
		}
	}
	TakeConsoleLines();

	struct Case_t
	{
		int nSortColumn;
		std::vector< const char * > vecOrder;
	};
	// Column 1 puts the highest job count first (3, 2, 1) and column 2 the longest total run time
	// (600, 300, 30). Column 0 and the unknown column 7 both give the order by name.
	const Case_t cases[] = {
		{ 1, { "Alpha", "charlie", "bravo" } },
		{ 2, { "charlie", "bravo", "Alpha" } },
		{ 0, { "Alpha", "bravo", "charlie" } },
		{ 7, { "Alpha", "bravo", "charlie" } },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.nSortColumn );
		// The order of the lines does not affect the result: 1 + 3 + 2 jobs make 6 for every
		// column.
		EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsPrintAll, c.nSortColumn, nullptr, nullptr ), 6u );
		const std::vector< std::string > vecLines = TakeConsoleLines();
		ASSERT_EQ( vecLines.size(), c.vecOrder.size() );
		for ( size_t i = 0; i < vecLines.size(); ++i )
			EXPECT_EQ( vecLines[ i ].find( Padded( c.vecOrder[ i ], 44 ) ), 0u ) << vecLines[ i ];
	}
}

TEST_F( JobStatsTest, StandardAndResourceLines )
{
	CLock lock;
	( new CTestJob( m_JobMgr, [ &lock ]( CTestJob &job ) {
		job.RecordResourceAccess( 3 );
		job.BYieldingAcquireLock( &lock );
		// Index 15 is beyond the 12 resources and is counted under the last one, 11, which
		// ResourceName calls "net". The lock is held here, so the access shows up in the brackets
		// of the resource line.
		job.RecordResourceAccess( 15 );
		// The second access to resource 3 happens under the lock, the first did not, hence "disk 1
		// ( 1)" in the resource line.
		job.RecordResourceAccess( 3 );
		job.ReleaseLock( &lock );
		job.BYieldingAcquireLock( &lock );
		job.ReleaseLock( &lock );
		CScopedJobTicks::AdvanceMicroseconds( 100 );
		job.BYield();
		CScopedJobTicks::AdvanceMicroseconds( 200 );
		return false;
	}, "GoldenJob" ) )->StartJob( nullptr );
	// Paused for 1,000 µs of ticks, resumed a frame later: 300 µs of running in a lifetime of 1,300.
	CScopedJobTicks::AdvanceMicroseconds( 1000 );
	CSTime::SetServerTimeCur( k_lT0 + 1000 );
	RunYieldPass( m_JobMgr );
	ASSERT_EQ( m_JobMgr.GetJobCount(), 0 );
	TakeConsoleLines();

	// Three requests in a row each return 1, so neither of these two modes empties the buckets.
	EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsPrintAll, 0, ResourceName, nullptr ), 1u );
	EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsPrintResources, 0, ResourceName, nullptr ), 1u );
	// Without names the resource mode prints the standard line.
	EXPECT_EQ( m_JobMgr.ProcessJobStats( k_EJobStatsPrintResources, 0, nullptr, nullptr ), 1u );
	// The last six numbers follow EJobStatsPauseColumn: the 1 in the fifth is the single BYield.
	// The 2 further left counts the two lock acquisitions, neither of which had to wait.
	const std::string strStandard = "                                   GoldenJob            1          300          300         1300        1        2        0        0        0        0        0        0        1        0\n";
	const std::vector< std::string > vecExpected = {
		strStandard,
		"                                   GoldenJob            1       disk     1 (    1)   net     0 (    1)\n",
		strStandard,
	};
	EXPECT_EQ( TakeConsoleLines(), vecExpected );
}

TEST_F( JobStatsTest, OrphanCountsAreEmptiedExceptInTheCountingMode )
{
	m_JobMgr.CountOrphanMessage( 113 );
	m_JobMgr.CountOrphanMessage( 113 );
	m_JobMgr.CountOrphanMessage( 7 );
	EXPECT_EQ( m_JobMgr.GetOrphanMessageCount( 113 ), 2 );
	m_JobMgr.ProcessJobStats( k_EJobStatsCount, 0, nullptr, nullptr );
	EXPECT_EQ( m_JobMgr.GetOrphanMessageCount( 113 ), 2 );
	EXPECT_EQ( m_JobMgr.GetOrphanMessageCount( 7 ), 1 );
	// No job has ended, so there is no bucket to print, yet the request still empties the orphan
	// counts.
	m_JobMgr.ProcessJobStats( k_EJobStatsPrintAll, 0, nullptr, nullptr );
	EXPECT_EQ( m_JobMgr.GetOrphanMessageCount( 113 ), 0 );
	EXPECT_EQ( m_JobMgr.GetOrphanMessageCount( 7 ), 0 );
}

TEST_F( JobStatsTest, TheListenerHearsOfLongInteryieldsAtMostOncePer120Seconds )
{
	constexpr RTime32 k_rtStart = 1700000000;
	CRTime::SetRTime32TimeCurForTesting( k_rtStart );
	CRecordingStatsListener listener;
	m_JobMgr.SetJobStatsListenerForTesting( &listener );
	auto RunSlowJob = [ this ] {
		CTestJob *pJob = new CTestJob( m_JobMgr, []( CTestJob & ) {
			CScopedJobTicks::AdvanceMicroseconds( 130000 );
			return true;
		}, "SlowJob" );
		// The job runs to its end inside StartJob, so the description has to be set before the
		// start for the listener to receive it.
		pJob->m_pchDescription = "slow one";
		pJob->StartJob( nullptr );
	};

	// The frame clock stands still: the bucket's 15 tokens never refill.
	for ( int i = 0; i < 15; ++i )
		RunSlowJob();
	EXPECT_TRUE( listener.m_vecCalls.empty() );
	// The sixteenth long interyield finds no token left, and that refusal is what triggers the
	// report. It carries the totals of all 16, not just of the refused one.
	RunSlowJob();
	ASSERT_EQ( listener.m_vecCalls.size(), 1u );
	EXPECT_EQ( listener.m_vecCalls[ 0 ].m_strName, "SlowJob" );
	EXPECT_EQ( listener.m_vecCalls[ 0 ].m_cLongInteryields, 16 );
	EXPECT_EQ( listener.m_vecCalls[ 0 ].m_usecLongInteryields, 16 * 130000 );
	EXPECT_EQ( listener.m_vecCalls[ 0 ].m_strDescription, "slow one" );

	// One second short of the interval the job is counted but not reported. At exactly 120 s the
	// next report goes out, so the limit is inclusive.
	CRTime::SetRTime32TimeCurForTesting( k_rtStart + 119 );
	RunSlowJob();
	EXPECT_EQ( listener.m_vecCalls.size(), 1u );
	CRTime::SetRTime32TimeCurForTesting( k_rtStart + 120 );
	RunSlowJob();
	EXPECT_EQ( listener.m_vecCalls.size(), 2u );
	// The 16 of the first burst and the two later ones, including the one at 119 s that was not
	// reported.
	EXPECT_EQ( m_JobMgr.FindStatsBucket( "SlowJob" )->m_cLongInteryields, 18 );
	CRTime::SetRTime32TimeCurForTesting( 0 );
}

TEST_F( JobStatsTest, FinishedJobCounters )
{
	// Lifetimes 100, 300 and 500 µs of ticks: the second is aborted and fails, the third reaches its
	// caller deadline while it sleeps.
	( new CTestJob( m_JobMgr, []( CTestJob & ) {
		CScopedJobTicks::AdvanceMicroseconds( 100 );
		return true;
	} ) )->StartJob( nullptr );
	( new CTestJob( m_JobMgr, []( CTestJob &job ) {
		CScopedJobTicks::AdvanceMicroseconds( 300 );
		job.LogAbort( "test" );
		return false;
	} ) )->StartJob( nullptr );
	( new CTestJob( m_JobMgr, []( CTestJob &job ) {
		job.SetCallerDeadlineMS( 1 );
		job.BYieldingWaitTime( 5000 );
		CScopedJobTicks::AdvanceMicroseconds( 500 );
		return true;
	} ) )->StartJob( nullptr );
	AdvanceFramesTo( m_JobMgr, k_lT0 + 1000, 1000 );
	AdvanceFramesTo( m_JobMgr, k_lT0 + 5000, 1000 );
	ASSERT_EQ( m_JobMgr.GetJobCount(), 0 );

	// These counters take in every ended job, even the plain first one, with collection off.
	EXPECT_EQ( m_JobMgr.GetJobsFinishedCount(), 3 );
	// The deadline job returns true after its wait, so it counts under deadlines only and the
	// aborted job is the one failure.
	EXPECT_EQ( m_JobMgr.GetJobsFinishedFailedCount(), 1 );
	EXPECT_EQ( m_JobMgr.GetJobsFinishedAbortedCount(), 1 );
	EXPECT_EQ( m_JobMgr.GetJobsFinishedDeadlineCount(), 1 );
	// Ticks move only through AdvanceMicroseconds here, so the frames stepped while the third job
	// slept add nothing to its 500 µs. The sums come to 900 and 350,000.
	EXPECT_EQ( m_JobMgr.GetMaxJobMicroSec(), 500u );
	EXPECT_DOUBLE_EQ( m_JobMgr.GetSumJobMicroSec(), 100.0 + 300.0 + 500.0 );
	EXPECT_DOUBLE_EQ( m_JobMgr.GetSumSqJobMicroSec(), 100.0 * 100.0 + 300.0 * 300.0 + 500.0 * 500.0 );
	EXPECT_EQ( m_JobMgr.GetJobsCurrentCount(), 0 );
}
