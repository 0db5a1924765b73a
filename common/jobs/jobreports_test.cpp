// The manager's reports: the running-jobs summary and the category dump (golden lines), and the
// validation walks, which leave no block of the manager, its jobs, buckets, orphans or futures
// unclaimed.
#include "common/jobs/jobmgr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/jobs/jobfuture.h"
#include "common/jobs/joblock.h"
#include "common/jobs/jobwaitdetails.h"
#include "common/jobs/testsupport/consolelines.h"
#include "common/jobs/testsupport/testjob.h"
#include "raro1/testsupport/claimrecorder.h"
#include "strata/coroutine.h"
#include "zuza0/memalloc.h"

namespace
{
// The report lines, rendered independently of the report's code.
const char *const k_rgpchRunningJobs[] = {
	"                                                    --- running jobs (usec)---  holding --- waiting----  pause reasons----------------------------------------\n",
	"                                              name        count    duration     lock       for lock      netmsg   fileio    sleep   waitlock  yield workitem\n",
	"                                           Sleeper            2      9500000            0            0        0        0        2        0        0        0 \n",
	"                                            Holder            1      9000000            1            0        0        0        0        0        1        0 \n",
	"                                            Waiter            1      9000000            0            1        0        0        0        1        0        0 \n",
	"                                            Worker            1      9000000            0            0        0        0        0        0        0        1 \n",
	"JobMgr ThreadPoolStats:\n",
	"                                                       num threads     active      queue      backlog     avg time\n",
	"                                                                 0          0          0          0ms       0.00ms\n",
};
// Ends with the Owner category. The two lines for Locked contain an address known only at run
// time, so the test appends them. The 21st key, info20, appears only as "... and 1 detail types".
const char *const k_rgpchCategories[] = {
	" count  job:\n",
	"\n     22  <link cmd=\"open_browser http://x/detail\">Detail</link> (5000ms)\n",
	"          waiting on 22 elsewhere  (5000ms)\n",
	"                    details: info00 (2) (5000ms)\n",
	"                    details: info01 (1) (5000ms)\n",
	"                    details: info02 (1) (5000ms)\n",
	"                    details: info03 (1) (5000ms)\n",
	"                    details: info04 (1) (5000ms)\n",
	"                    details: info05 (1) (5000ms)\n",
	"                    details: info06 (1) (5000ms)\n",
	"                    details: info07 (1) (5000ms)\n",
	"                    details: info08 (1) (5000ms)\n",
	"                    details: info09 (1) (5000ms)\n",
	"                    details: info10 (1) (5000ms)\n",
	"                    details: info11 (1) (5000ms)\n",
	"                    details: info12 (1) (5000ms)\n",
	"                    details: info13 (1) (5000ms)\n",
	"                    details: info14 (1) (5000ms)\n",
	"                    details: info15 (1) (5000ms)\n",
	"                    details: info16 (1) (5000ms)\n",
	"                    details: info17 (1) (5000ms)\n",
	"                    details: info18 (1) (5000ms)\n",
	"                    details: info19 (1) (5000ms)\n",
	"                    ... and 1 detail types\n",
	"          shard 12 s1\n",
	"          shard 10 s2\n",
	"\n      1  Owner (5000ms)\n",
	"          waiting on 1 BYield() -  - wait details: [db] - row 7  (5000ms)\n",
};

// A job that answers the category dump's link and value questions.
class CReportJob : public CTestJob
{
public:
	using CTestJob::CTestJob;

	CUtlString GetReservedString() override { return CUtlString( m_pchLink ); }
	// Answers only for "shard" and only when a shard is set, so other keys take the path of a job
	// without a value.
	bool GetReservedInt64( const char *pchKey, CUtlString *pValue ) override
	{
		if ( !m_pchShard || strcmp( pchKey, "shard" ) != 0 )
			return false;
		*pValue = m_pchShard;
		return true;
	}

	// Plain pointers that are not copied here; the test gives them string literals, which outlive
	// the job.
	const char *m_pchLink = nullptr;
	const char *m_pchShard = nullptr;
};

// Starts jobs on a manager of its own, with the clock, the ticks and the console output under the
// test's control. The member order matters: the manager is built after these helpers and destroyed
// before them.
class JobReportsTest : public ::testing::Test
{
protected:
	// Runs before the members are destroyed, so the manager still exists when the jobs left paused
	// are abandoned.
	~JobReportsTest() override { AbandonRemainingJobs( m_JobMgr, m_vecJobIDs ); }

	template < class JOB = CTestJob >
	JOB *Start( const char *pchName, CTestJob::Body_t body )
	{
		JOB *pJob = new JOB( m_JobMgr, std::move( body ), pchName );
		// The ID is noted before the job starts, so nothing has to be read from pJob after a body
		// that runs straight to its end.
		m_vecJobIDs.push_back( pJob->GetJobID() );
		pJob->StartJob( nullptr );
		return pJob;
	}

	CJobTestClock m_clock;
	CScopedJobTicks m_ticks;
	CConsoleLineRecorder m_console;
	CJobMgr m_JobMgr;
	std::vector< JobID_t > m_vecJobIDs;
};

// Drops the two levels so that the texts can be compared as one list; the tests check the levels
// separately.
std::vector< std::string > Texts( const std::vector< ConsoleLine_t > &vecLines )
{
	std::vector< std::string > vecTexts;
	for ( const ConsoleLine_t &line : vecLines )
		vecTexts.push_back( line.m_strText );
	return vecTexts;
}

// Uses the same "0x%p" format as the lock key in the report, so both sides spell an address alike
// on any platform.
std::string AddressText( const void *pv )
{
	char szText[ 64 ];
	snprintf( szText, sizeof( szText ), "0x%p", pv );
	return szText;
}
} // namespace

TEST_F( JobReportsTest, RunningJobsByTypeAndPauseReason )
{
	CLock lock;
	Start( "Sleeper", []( CTestJob &job ) { return job.BYieldingWaitTime( 15000000 ); } );
	// Separates the two Sleepers by one second. With the nine seconds added below they are 10 and
	// 9 seconds old, which gives the expected average of 9500000.
	CScopedJobTicks::AdvanceMicroseconds( 1 * k_cMicroSecSecond );
	Start( "Sleeper", []( CTestJob &job ) { return job.BYieldingWaitTime( 15000000 ); } );
	// Must start before Waiter: it takes the free lock and then yields while holding it, which
	// gives 1 under holding and 1 under yield.
	Start( "Holder", [ &lock ]( CTestJob &job ) {
		job.BYieldingAcquireLock( &lock );
		return job.BYield();
	} );
	// Finds the lock taken and stays paused, so it shows both as waiting for a lock and in the
	// waitlock column.
	Start( "Waiter", [ &lock ]( CTestJob &job ) { return job.BYieldingAcquireLock( &lock ); } );
	// Nothing is handed to the pool here; the job just waits, which is why the pool's figures stay
	// at 0.
	Start( "Worker", []( CTestJob &job ) { return job.BYieldingWaitForSubmittedWork( "workitem", nullptr, k_GIDNil ); } );
	// Less than the 15 seconds the Sleepers asked for, so they still count as asleep when the
	// report runs.
	CScopedJobTicks::AdvanceMicroseconds( 9 * k_cMicroSecSecond );

	// The result counts jobs, not lines: two Sleepers and three single jobs make 5.
	EXPECT_EQ( m_JobMgr.DumpRunningJobStats( 2 ), 5u );
	const std::vector< ConsoleLine_t > vecLines = m_console.Take();
	EXPECT_EQ( Texts( vecLines ), std::vector< std::string >( std::begin( k_rgpchRunningJobs ), std::end( k_rgpchRunningJobs ) ) );
	for ( const ConsoleLine_t &line : vecLines )
	{
		EXPECT_EQ( line.m_nConsoleLevel, 2 );
		EXPECT_EQ( line.m_nLogFileLevel, 3 );
	}
}

TEST_F( JobReportsTest, CategoriesWithTheirDetailsValuesAndLinks )
{
	// 22 jobs of one class waiting on 21 different yield infos: "info00" twice.
	for ( int i = 0; i < 22; ++i )
	{
		char szInfo[ 16 ];
		// Both i = 0 and i = 1 give info00, i = 2 gives info01, and i = 21 gives info20. That
		// makes 21 keys, one above the cap of 20 lines.
		snprintf( szInfo, sizeof( szInfo ), "info%02d", i == 0 ? 0 : i - 1 );
		// The lambda needs a copy of its own, because szInfo is reused by the next turn of the
		// loop.
		const std::string strInfo = szInfo;
		// Built by hand instead of through Start, so that the link and the shard are in place
		// before the job runs.
		CReportJob *pJob = new CReportJob( m_JobMgr, [ strInfo ]( CTestJob &job ) {
			return job.BYieldingWaitForSubmittedWork( "elsewhere", strInfo.c_str(), k_GIDNil );
		}, "Detail" );
		pJob->m_pchLink = "http://x/detail";
		// i = 0 to 11 give 12 jobs for s1 and i = 12 to 21 give 10 for s2, hence the lines "shard
		// 12 s1" and "shard 10 s2".
		pJob->m_pchShard = i < 12 ? "s1" : "s2";
		m_vecJobIDs.push_back( pJob->GetJobID() );
		pJob->StartJob( nullptr );
	}
	CLock lock;
	// Starts before Locked so that it gets the lock. Its wait details are set just before the
	// yield, so they are there to be printed while it is paused.
	CTestJob *pOwner = Start( "Owner", [ &lock ]( CTestJob &job ) {
		job.BYieldingAcquireLock( &lock );
		job.SetWaitDetails( "db", "row 7" );
		return job.BYield();
	} );
	// The second argument becomes the yield info, which is the first half of the lock key expected
	// below.
	Start( "Locked", [ &lock ]( CTestJob &job ) { return job.BYieldingAcquireLock( &lock, "table lock" ); } );
	CScopedJobTicks::AdvanceMicroseconds( 5 * k_cMicroSecSecond );

	// Not verbose, with a value key and with links: console level 1 and no pool section at the
	// end.
	m_JobMgr.DumpJobCategories( false, "shard", true );
	const std::vector< ConsoleLine_t > vecLines = m_console.Take();
	std::vector< std::string > vecExpected( std::begin( k_rgpchCategories ), std::end( k_rgpchCategories ) );
	const std::string strLockKey = "table lock - locked by " + AddressText( pOwner );
	vecExpected.push_back( "\n      1  Locked (5000ms)\n" );
	// The owner's yield info is empty, which explains the two spaces after the slash. The first
	// time is the owner's own wait, the second that of Locked; both are 5000ms because both jobs
	// paused before the clock moved.
	vecExpected.push_back( "          waiting on 1 Job Lock - " + strLockKey + " [locked by Owner - BYield() /  (5000ms)]  (5000ms)\n" );
	EXPECT_EQ( Texts( vecLines ), vecExpected );
	for ( const ConsoleLine_t &line : vecLines )
	{
		EXPECT_EQ( line.m_nConsoleLevel, 1 ) << line.m_strText;
		// The value lines go to the log file at level 5.
		EXPECT_EQ( line.m_nLogFileLevel, line.m_strText.find( "          shard " ) == 0 ? 5 : 1 ) << line.m_strText;
	}

	// Verbose: console level 5, no links without asking, and the pool's state at the end.
	m_JobMgr.DumpJobCategories( true, nullptr, false );
	const std::vector< ConsoleLine_t > vecVerbose = m_console.Take();
	// Guards the fixed positions used below, which would otherwise run outside the vector.
	ASSERT_GE( vecVerbose.size(), 3u );
	// Position 1 follows the " count  job:" title. The name is plain here although the jobs have a
	// link, because bLinks is false.
	EXPECT_EQ( vecVerbose[ 1 ].m_strText, "\n     22  Detail (5000ms)\n" );
	// The pool section is the last three lines: its title, the column names and the figures.
	EXPECT_EQ( vecVerbose[ vecVerbose.size() - 3 ].m_strText, "JobMgr ThreadPoolStats:\n" );
	EXPECT_EQ( vecVerbose.back().m_strText,
		"                                                                 0               0               0                  0          0ms       0.00ms\n" );
	for ( const ConsoleLine_t &line : vecVerbose )
		EXPECT_EQ( line.m_nConsoleLevel, 5 );
}

TEST_F( JobReportsTest, ValidationLeavesNothingUnclaimed )
{
	// Warm-up: the first job makes the thread's coroutine and profile records, the first detail the
	// wait-detail queue.
	Start( "WarmUp", []( CTestJob & ) { return true; } );
	// Called for its side effect of making the wait-detail queue before the first count, so that
	// its creation is not mistaken for something the test added.
	GWaitDetailMgr();
	// Walks the manager, its statics and the coroutines under one root and returns the number of
	// claims. The recorder is local, so its own memory is gone before the next block count.
	auto ClaimedBlocks = [ this ] {
		CClaimRecorder claims;
		static const char s_chRoot = 0;
		claims.Validator().Push( "walk", &s_chRoot, "walk" );
		m_JobMgr.Validate( claims.Validator(), "m_JobMgr" );
		m_JobMgr.ValidateStatics( claims.Validator(), "CJobMgr" );
		// The paused jobs keep coroutines, whose blocks must be claimed as well for the totals to
		// match.
		Coroutine_Validate( claims.Validator() );
		claims.Validator().Pop();
		return claims.Paths().size();
	};
	const int64_t cBlocksBefore = g_pMemAllocKestrel()->GetBlocksAllocated();
	const size_t cClaimsBefore = ClaimedBlocks();

	// Jobs paused in every queue, buckets, orphans, and futures: a wait still open and a state alone.
	m_JobMgr.ProcessJobStats( k_EJobStatsCollectOn, 0, nullptr, nullptr );
	// Three different names make three buckets; the bodies end at once, so no paused job stays
	// behind.
	for ( const char *pchName : { "Alpha", "Beta", "Gamma" } )
		Start( pchName, []( CTestJob & ) { return false; } );
	// Two different messages, so the orphan map gets two entries instead of one with a count of 2.
	m_JobMgr.CountOrphanMessage( 113 );
	m_JobMgr.CountOrphanMessage( 900 );
	Start( "Sleeper", []( CTestJob &job ) {
		job.SetWaitDetails( "why", "because" );
		return job.BYieldingWaitTime( 15000000, "a/src/sleeper.cpp" );
	} );
	Start( "Yielder", []( CTestJob &job ) { return job.BYield(); } );
	// One state gets a waiting job and the other stands alone, so the walk has to reach both
	// kinds.
	CFutureSharedStateBase *pWaited = new CFutureSharedStateBase;
	CFutureSharedStateBase *pAlone = new CFutureSharedStateBase;
	Start( "FutureWaiter", [ pWaited ]( CTestJob & ) { return CJobFutureBase::YieldingWait( pWaited, "future", 5000000 ) >= 0; } );
	// Read before the second walk, so the walk's own allocations cannot enter the figure.
	const int64_t cBlocksAdded = g_pMemAllocKestrel()->GetBlocksAllocated() - cBlocksBefore;
	// Without this the comparison below could pass with nothing allocated and nothing claimed.
	ASSERT_GT( cBlocksAdded, 0 );

	// Compares growth, not totals, so blocks made before the warm-up ended do not matter. A
	// container left out of the walk makes the left side too small; a block claimed twice makes it
	// too large.
	EXPECT_EQ( int64_t( ClaimedBlocks() - cClaimsBefore ), cBlocksAdded );
	// The states are given up only after the comparison, since both have to exist during the walk.
	pAlone->Release();
	CJobPromiseBase promise( pWaited );
}
