// The manager's queries over its jobs and the current-job utilities.
#include "common/jobs/jobmgr.h"

#include <gtest/gtest.h>

#include <functional>

#include <string>

#include "common/jobs/joblock.h"
#include "common/jobs/testsupport/testjob.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlstring.h"
#include "strata/coroutine.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// Checks what the job manager reports about its jobs and the helper functions that act on the
// current job. The tests park jobs in a chosen pause, query the manager, and then end the jobs by
// a completion, a yield pass or AbandonAndDelete. StartYielding supplies the plain paused job that
// several of them need. Helpers run on a job's stack take no argument, so they report through the
// two file-level flags. Tests of stack dumps also change the console spew level and put it back.
class JobQueriesTest : public ::testing::Test
{
protected:
	// A job paused in the yield list (reason 7) under the name given.
	CTestJob *StartYielding( const char *pchName )
	{
		CTestJob *pJob = new CTestJob( m_JobMgr, []( CTestJob &job ) { return job.BYield(); }, pchName );
		pJob->StartJob( nullptr );
		return pJob;
	}

	// Declared before the manager, so it is constructed first and destroyed last, and the clock is
	// in place for the manager's whole life.
	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
};

bool s_bRanOnJobStack = false;
// Tells a function that did not run from one that ran on another stack; s_bRanOnJobStack is false
// in both cases.
bool s_bRanAtAll = false;

void NoteWhetherOnJobStack()
{
	// A local variable lies on whatever stack is in use, so its address shows where the function
	// runs.
	int nLocal = 0;
	s_bRanAtAll = true;
	s_bRanOnJobStack = Coroutine_IsActive() && Coroutine_IsAddressOnStack( &nLocal );
}
} // namespace

TEST_F( JobQueriesTest, IOCompletionScanIsSkippedUntilTheNextWaiter )
{
	EXPECT_FALSE( m_JobMgr.BHasJobsPausedFor( k_EJobPauseReasonIOCompletion ) );
	CTestJob *pWaiter = new CTestJob( m_JobMgr, []( CTestJob &job ) { return job.BYieldingWaitForIOCompletion(); } );
	const JobID_t waiterID = pWaiter->GetJobID();
	pWaiter->StartJob( nullptr );
	EXPECT_TRUE( m_JobMgr.BHasJobsPausedFor( k_EJobPauseReasonIOCompletion ) );
	EXPECT_EQ( m_JobMgr.CountJobsPausedFor( k_EJobPauseReasonIOCompletion ), 1 );
	EXPECT_TRUE( m_JobMgr.BRouteIOCompletion( waiterID ) );
	// The waiter has been resumed and has ended, so this scan finds nothing. That empty result is
	// what the next check relies on.
	EXPECT_FALSE( m_JobMgr.BHasJobsPausedFor( k_EJobPauseReasonIOCompletion ) );

	// After an empty scan the answer is false without looking, even with a job of another reason.
	CTestJob *pOther = StartYielding( "Other" );
	EXPECT_FALSE( m_JobMgr.BHasJobsPausedFor( k_EJobPauseReasonIOCompletion ) );
	EXPECT_TRUE( m_JobMgr.BHasJobsPausedFor( k_EJobPauseReasonYield ) );
	EXPECT_FALSE( m_JobMgr.BHasJobsPausedFor( k_EJobPauseReasonWorkItem ) );
	// Ends the paused job without resuming it, so its code after the pause does not run.
	pOther->AbandonAndDelete();

	// A new waiter has to make the manager look again; if the remembered empty result stayed, this
	// job would be overlooked.
	CTestJob *pSecond = new CTestJob( m_JobMgr, []( CTestJob &job ) { return job.BYieldingWaitForIOCompletion(); } );
	const JobID_t secondID = pSecond->GetJobID();
	pSecond->StartJob( nullptr );
	EXPECT_TRUE( m_JobMgr.BHasJobsPausedFor( k_EJobPauseReasonIOCompletion ) );
	m_JobMgr.BRouteIOCompletion( secondID );
}

TEST_F( JobQueriesTest, NamesMatchIgnoringCase )
{
	CTestJob *pJob = StartYielding( "CJobFetchManifest" );
	EXPECT_TRUE( m_JobMgr.BHasJobNamed( "cjobfetchMANIFEST" ) );
	// A prefix is not enough: the whole name has to match.
	EXPECT_FALSE( m_JobMgr.BHasJobNamed( "CJobFetch" ) );
	pJob->AbandonAndDelete();
	EXPECT_FALSE( m_JobMgr.BHasJobNamed( "CJobFetchManifest" ) );
}

TEST_F( JobQueriesTest, QuiescenceSkipsUnmonitoredJobsAndFileOperations )
{
	CUtlStringBuilder sBusy;
	EXPECT_TRUE( m_JobMgr.BAllJobsQuiescent( true, &sBusy ) );

	CTestJob *pUnmonitored = new CTestJob( m_JobMgr, []( CTestJob &job ) { return job.BYield(); }, "Unmonitored" );
	// Set before the start, so the job already counts as unmonitored when it pauses.
	pUnmonitored->SetUnmonitored();
	pUnmonitored->StartJob( nullptr );
	int nResult = 0;
	void *pvData = nullptr;
	std::vector< CTestJob * > vecFileJobs;
	for ( bool bRead : { true, false } )
	{
		// bRead is copied because the loop variable changes while the job is paused; the result
		// variables are captured by reference and outlive the jobs.
		CTestJob *pJob = new CTestJob( m_JobMgr, [ &, bRead ]( CTestJob &job ) {
			return bRead ? job.BYieldingAsyncRead( &nResult, &pvData ) : job.BYieldingAsyncWrite( &nResult, &pvData );
		} );
		pJob->StartJob( nullptr );
		vecFileJobs.push_back( pJob );
	}
	EXPECT_TRUE( m_JobMgr.BAllJobsQuiescent( true, &sBusy ) );
	EXPECT_STREQ( sBusy.Get(), "" );

	CTestJob *pBusy = StartYielding( "BusyJob" );
	EXPECT_FALSE( m_JobMgr.BAllJobsQuiescent( false, &sBusy ) );
	EXPECT_STREQ( sBusy.Get(), "" ) << "nothing listed unless asked";
	// With the same busy job, the flag decides whether its name is appended. Names are followed by
	// a semicolon, and neither the unmonitored job nor the two file jobs appear.
	EXPECT_FALSE( m_JobMgr.BAllJobsQuiescent( true, &sBusy ) );
	EXPECT_STREQ( sBusy.Get(), "BusyJob;" );

	// No completion arrives for the file jobs in this test, so the jobs are deleted while paused,
	// before nResult and pvData leave scope.
	for ( CTestJob *pJob : { pBusy, pUnmonitored, vecFileJobs[ 0 ], vecFileJobs[ 1 ] } )
		pJob->AbandonAndDelete();
}

TEST_F( JobQueriesTest, LinkingAWorkItemWaiter )
{
	CTestJob *pYielding = StartYielding( "Yielding" );
	CTestJob *pWaiter = new CTestJob( m_JobMgr, []( CTestJob &job ) { return job.BYieldingWaitForSubmittedWork( "workitem", nullptr, k_GIDNil ); }, "Waiter" );
	pWaiter->StartJob( nullptr );
	{
		CAssertCapture asserts;
		// An id that no job here has, which gives the first message. The next call names a job
		// that exists but is paused in a yield, which gives the second.
		m_JobMgr.LinkJobWaitingForWorkItem( JobID_t( 12345 ), pYielding->GetJobID() );
		m_JobMgr.LinkJobWaitingForWorkItem( pYielding->GetJobID(), pWaiter->GetJobID() );
		EXPECT_EQ( asserts.CountOf( "Cannot link job waiting for a work item with the job that is doing the work - waiting job doesn't exist." ), 1 )
			<< asserts.All();
		EXPECT_EQ( asserts.CountOf( "Cannot link job waiting for a work item with the job that is doing the work - waiting job Yielding isn't "
									"waiting on a work item." ),
			1 )
			<< asserts.All();
	}
	// The failed links left the waiter alone, so it still describes itself by the text given to
	// its wait. After the valid link the description names the working job instead.
	EXPECT_EQ( std::string( pWaiter->GetWaitDescription().Get() ), "Waiting on workitem" );
	m_JobMgr.LinkJobWaitingForWorkItem( pWaiter->GetJobID(), pYielding->GetJobID() );
	const std::string strDescription = pWaiter->GetWaitDescription().Get();
	EXPECT_EQ( strDescription.rfind( "Waiting on job", 0 ), 0u ) << strDescription;
	EXPECT_NE( strDescription.find( "Yielding(" ), std::string::npos ) << strDescription;
	// Completes the wait by hand and resumes the waiter inside the call, so that it ends before
	// the job it was linked to is deleted.
	m_JobMgr.BRouteWorkItemCompleted( pWaiter->GetJobID(), false, true, true );
	pYielding->AbandonAndDelete();
}

TEST( JobUtilities, ParseJobID )
{
	struct Case_t
	{
		const char *pchText;
		JobID_t expected;
	};
	// The text is read as hexadecimal in either case: 1A is 1 * 16 + 10 = 26. Text that is no
	// number gives k_GIDNil, and the last row is the highest id below that value.
	const Case_t rgCases[] = {
		{ "*", k_GIDNil },
		{ "", k_GIDNil },
		{ nullptr, k_GIDNil },
		{ "zz", k_GIDNil },
		{ "1A", JobID_t( 26 ) },
		{ "1a", JobID_t( 26 ) },
		{ "FFFFFFFFFFFFFFFE", JobID_t( 0xFFFFFFFFFFFFFFFEull ) },
	};
	// A null text is printed as a word, because streaming a null char pointer is undefined.
	for ( const Case_t &c : rgCases )
		EXPECT_EQ( ParseJobID( c.pchText ).ToUint64(), c.expected.ToUint64() ) << ( c.pchText ? c.pchText : "(null)" );
}

TEST_F( JobQueriesTest, RunTicksLeaveOutPauses )
{
	CScopedJobTicks ticks;
	int64_t llNoJob = 0;
	// With no job running, the run ticks are simply the current ticks, both as the return value
	// and in the output argument.
	EXPECT_EQ( GetJobRunTicks( &llNoJob ), JobTicks() );
	EXPECT_EQ( llNoJob, JobTicks() );

	// Starts at -1, a value no measurement gives, so a job that did not get to its end would fail
	// the check.
	int64_t llSince = -1;
	CTestJob *pJob = new CTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		int64_t llStart = 0;
		GetJobRunTicks( &llStart );
		// 2000 us run before the pause and 3000 us after it, with 50000 us in between. Just the
		// 5000 us of running may count, which is 5000000 ticks of one nanosecond.
		CScopedJobTicks::AdvanceMicroseconds( 2000 );
		job.BYield();
		CScopedJobTicks::AdvanceMicroseconds( 3000 );
		llSince = GetJobRunTicksSince( &llStart );
		return true;
	} );
	pJob->StartJob( nullptr );
	CScopedJobTicks::AdvanceMicroseconds( 50000 ); // paused
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( llSince, 5000 * 1000 ) << "5 ms of nanosecond ticks run, the 50 ms paused left out";
}

TEST_F( JobQueriesTest, RunOnJobStackUsesTheJobsStack )
{
	bool bInsideResult = false;
	CTestJob *pJob = new CTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		RunOnJobStack( &job, NoteWhetherOnJobStack );
		// Kept in a local at once, since the flag is shared and is set again by the later calls.
		bInsideResult = s_bRanOnJobStack;
		return job.BYield();
	} );
	pJob->StartJob( nullptr );
	EXPECT_TRUE( bInsideResult );

	// The first call left both flags true, so they are cleared to make the next checks meaningful.
	s_bRanAtAll = false;
	s_bRanOnJobStack = false;
	RunOnJobStack( pJob, NoteWhetherOnJobStack );
	EXPECT_TRUE( s_bRanAtAll );
	EXPECT_TRUE( s_bRanOnJobStack ) << "a paused job's stack";
	NoteWhetherOnJobStack();
	EXPECT_FALSE( s_bRanOnJobStack ) << "the test's own stack";
	// The paused job must still be able to go on after its stack was borrowed; it finishes in this
	// pass.
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}

TEST_F( JobQueriesTest, DoNotYieldBlocks )
{
	{
		CAssertCapture asserts;
		// Begin and end each assert on their own when no job is running, which gives the count of
		// 2. The inner scope closes this capture before the next one opens.
		BeginDoNotYieldBlock( "outside" );
		EndDoNotYieldBlock();
		EXPECT_EQ( asserts.CountOf( "g_pJobCur != NULL" ), 2 ) << asserts.All();
	}
	CAssertCapture asserts;
	CTestJob *pJob = new CTestJob( m_JobMgr, []( CTestJob &job ) {
		BeginDoNotYieldBlock( "balanced" );
		EndDoNotYieldBlock();
		job.BYield();
		// This block is left open on purpose, so the pause that follows must assert. The balanced
		// block above must not, which the count of 0 after StartJob confirms.
		BeginDoNotYieldBlock( "jobqueries_test.cpp:1" );
		return job.BYield();
	} );
	pJob->StartJob( nullptr );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( asserts.CountOf( "Job yielding despite declaring a Do Not Yield block at jobqueries_test.cpp:1" ), 1 ) << asserts.All();
	RunYieldPass( m_JobMgr );
}

TEST_F( JobQueriesTest, StackDumpOfTheRunningJob )
{
	int nConsoleLevel = 0;
	int nLogLevel = 0;
	SpewGetGroupLevels( "console", &nConsoleLevel, &nLogLevel );
	SpewSetGroupLevel( "console", 1, nLogLevel );
	CSpewCapture spew;
	CTestJob *pJob = new CTestJob( m_JobMgr, []( CTestJob &job ) {
		// With a null function nothing is called on the stack; the job's stack is dumped instead.
		RunOnJobStack( &job, nullptr );
		return true;
	} );
	pJob->StartJob( nullptr );
	const std::vector< std::string > vecSpews = spew.Spews();
	// Restored before the assertion below, because a failing ASSERT returns from the test and
	// would leave the level changed for later tests.
	SpewSetGroupLevel( "console", nConsoleLevel, nLogLevel );
	ASSERT_FALSE( vecSpews.empty() );
	EXPECT_EQ( vecSpews[ 0 ].rfind( "Stack", 0 ), 0u ) << vecSpews[ 0 ];
}

// Paused jobs' stacks, picked by name or by position. The first job is launched from deep in the
// stack and those bytes are then reused for something that is not frames before the dumps are asked
// for from a shallow caller: a dump must stay within the job's own frames.
TEST_F( JobQueriesTest, StackDumpsOfPausedJobs )
{
	int nConsoleLevel = 0;
	int nLogLevel = 0;
	SpewGetGroupLevels( "console", &nConsoleLevel, &nLogLevel );
	SpewSetGroupLevel( "console", 1, nLogLevel );
	const auto Paused = []( CTestJob &job ) { return job.BYield(); };
	// A std::function, because the lambda has to call itself. Each level holds 512 bytes, so depth
	// 40 puts at least 41 * 512 = 20992 bytes of junk on the stack before the job starts.
	std::function< void( int, bool ) > fnDeeper = [ & ]( int nDepth, bool bStart ) {
		// Volatile keeps the writes from being optimised away. The write after the recursive call
		// keeps the array in use until then.
		volatile uint8_t rgubJunk[ 512 ];
		for ( size_t i = 0; i < sizeof( rgubJunk ); ++i )
			rgubJunk[ i ] = 0xA5;
		if ( nDepth > 0 )
			fnDeeper( nDepth - 1, bStart );
		else if ( bStart )
			( new CTestJob( m_JobMgr, Paused, "Dumped" ) )->StartJob( nullptr );
		rgubJunk[ 0 ] = 0;
	};
	fnDeeper( 40, true );
	// Goes deeper than the launch did and starts nothing, so the bytes once below and around that
	// launch are overwritten with 0xA5.
	fnDeeper( 300, false );
	( new CTestJob( m_JobMgr, Paused, "dumped" ) )->StartJob( nullptr );
	( new CTestJob( m_JobMgr, Paused, "Other" ) )->StartJob( nullptr );
	ASSERT_EQ( m_JobMgr.GetJobCount(), 3 );

	// Counts dumps by their frame 0 line, in either of two line formats, so the depth of a stack
	// does not matter.
	const auto CountDumps = [ & ]( const std::function< void() > &fnDump ) {
		CSpewCapture spew;
		fnDump();
		// A dump is one line a frame, counted from 0.
		int cDumps = 0;
		for ( const std::string &strSpew : spew.Spews() )
			cDumps += strSpew.rfind( "Stack: 0 ", 0 ) == 0 || strSpew.rfind( "Stack 0:", 0 ) == 0;
		return cDumps;
	};
	// Dumped and dumped both match without regard to case. The limit of 5 leaves both, while the
	// limit of 1 in the next check stops after one.
	EXPECT_EQ( CountDumps( [ & ] { m_JobMgr.PrintJobStacks( "DUMPED", 5 ); } ), 2 );
	EXPECT_EQ( CountDumps( [ & ] { m_JobMgr.PrintJobStacks( "dumped", 1 ); } ), 1 );
	EXPECT_EQ( CountDumps( [ & ] { m_JobMgr.PrintJobStacks( "nobody", 5 ); } ), 0 );
	int cLive = 0;
	// Begins at -1 and runs past the three live jobs, so out-of-range and free positions are
	// covered as well as used ones.
	for ( int iJob = -1; iJob < 64; ++iJob )
		cLive += CountDumps( [ & ] { m_JobMgr.PrintJobStackByIndex( iJob ); } );
	EXPECT_EQ( cLive, 3 ) << "one dump per live position, none for free or out-of-range ones";
	// From inside another job, whose own stack the dumped coroutines are continued on.
	int cFromJob = 0;
	CTestJob *pAsker = new CTestJob( m_JobMgr, [ & ]( CTestJob & ) {
		cFromJob = CountDumps( [ & ] { m_JobMgr.PrintJobStacks( "dumped", 5 ); } );
		return true;
	} );
	pAsker->StartJob( nullptr );
	EXPECT_EQ( cFromJob, 2 );
	SpewSetGroupLevel( "console", nConsoleLevel, nLogLevel );

	// One pass lets the three dumped jobs finish, which shows that the dumps left their coroutines
	// able to continue.
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}

TEST_F( JobQueriesTest, ResourceAccessRecordKeepsTheFirstHundred )
{
	// Collection is switched on before the job starts, so that its accesses are recorded.
	m_JobMgr.ProcessJobStats( k_EJobStatsCollectOn, 0, nullptr, nullptr );
	CLock lock;
	CTestJob *pJob = new CTestJob( m_JobMgr, [ &lock ]( CTestJob &job ) {
		// These 60 records leave room for 40 of the 60 made under the lock, which gives the
		// expected 60 and 40 and drops the last 20.
		for ( int i = 0; i < 60; ++i )
			job.RecordResourceAccess( 1 );
		job.BYieldingAcquireLock( &lock );
		for ( int i = 0; i < 60; ++i )
			job.RecordResourceAccess( 15 );
		job.ReleaseLock( &lock );
		return true;
	}, "ResourceJob" );
	pJob->StartJob( nullptr );
	// The lock is free, so the job runs to its end inside StartJob and its numbers are already in
	// the bucket under its name.
	const JobStatsBucket_t *pBucket = m_JobMgr.FindStatsBucket( "ResourceJob" );
	ASSERT_NE( pBucket, nullptr );
	EXPECT_EQ( pBucket->m_rgcResourceAccess[ 1 ], 60 );
	EXPECT_EQ( pBucket->m_rgcResourceAccessLocked[ 1 ], 0 );
	EXPECT_EQ( pBucket->m_rgcResourceAccessLocked[ 11 ], 40 ) << "15 counts as 11, with the lock, up to 100 records";
	EXPECT_EQ( pBucket->m_rgcResourceAccess[ 11 ], 0 );
}
