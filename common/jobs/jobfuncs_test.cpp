// Functor jobs and job groups: when the functor runs and what the start answers, how many of a
// group's jobs run at once and in which order, waiting for a group, a group that goes away while its
// jobs run, the listener and the dispatch jobs' caller text.
#include "common/jobs/jobfuncs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testfunctor.h"
#include "common/jobs/testsupport/testjob.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Every test drives the manager by hand: StartJob runs a body up to its first wait on the spot,
// and the rest runs only when the test makes a yield pass. What is checked between the two is
// therefore exact and does not depend on timing.
class JobFuncsTest : public ::testing::Test
{
protected:
	// Runs yield passes until no job is left (at most 100).
	void RunUntilNoJobs()
	{
		// The bound turns a job that never ends into a failed expectation below instead of a
		// hanging test.
		for ( int i = 0; i < 100 && m_JobMgr.GetJobCount() > 0; ++i )
			RunYieldPass( m_JobMgr );
		EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	}

	// Declared before the manager, so it is constructed first and destroyed last.
	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
};

// Keeps the ids as plain 64-bit numbers in call order, so tests can compare them with the ids the
// functors saw. It must outlive the group's dispatch jobs, which call it when they are destroyed.
class CRecordingFuncsListener final : public IJobFuncsListener
{
public:
	void OnJobFuncsJobCreated( JobID_t jobID ) override { m_vecCreated.push_back( jobID.ToUint64() ); }
	void OnJobFuncsJobDestroyed( JobID_t jobID ) override { m_vecDestroyed.push_back( jobID.ToUint64() ); }

	std::vector< uint64_t > m_vecCreated;
	std::vector< uint64_t > m_vecDestroyed;
};

// A group functor that notes its start, yields once and notes how many of the group ran meanwhile.
struct GroupRun_t
{
	std::vector< int > m_vecStarts;
	// Functors between their start and their end. A plain int will do, as all of them run on the
	// manager's thread.
	int m_cRunning = 0;
	int m_cMaxRunning = 0;
	std::set< uint64_t > m_setJobIDs;
};

// The functor keeps pRun and pCounts as raw pointers, so both must live until its dispatch job is
// gone, not just until the group is.
CFunctor *NewGroupFunctor( FunctorCounts_t *pCounts, GroupRun_t *pRun, int nIndex )
{
	return new CTestFunctor( pCounts, [ pRun, nIndex ] {
		pRun->m_vecStarts.push_back( nIndex );
		pRun->m_setJobIDs.insert( g_pJobCur->GetJobID().ToUint64() );
		// Counts itself before comparing: with a limit of 2 the first functor records 1 and the
		// second, started while the first is paused, records 2.
		pRun->m_cMaxRunning = std::max( pRun->m_cMaxRunning, ++pRun->m_cRunning );
		// Without this pause each functor would end before the next one started, and the maximum
		// would be 1 whatever the limit.
		g_pJobCur->BYield();
		--pRun->m_cRunning;
	} );
}
} // namespace

TEST_F( JobFuncsTest, FunctorJobs )
{
	struct Case_t
	{
		const char *pchName;
		bool bQueued;
		bool bWaits;
		const char *pchJobName;
		const char *pchExpectedName;
	};
	const Case_t cases[] = {
		{ "runs to its first wait", false, true, "worker", "worker" },
		{ "never waits", false, false, "/home/build/src/common/jobs/worker.cpp (12)", "common/jobs/worker.cpp (12)" },
		{ "queued", true, false, "queued", "queued" },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		FunctorCounts_t counts;
		bool bBeforeWait = false;
		bool bAfterWait = false;
		uint64_t ulSeenID = 0;
		std::string strSeenName;
		const bool bWaits = c.bWaits;
		// Capturing the locals by reference is fine here because the job ends in the yield pass
		// below, within the same iteration.
		CFunctor *pFunctor = new CTestFunctor( &counts, [ & ] {
			ulSeenID = g_pJobCur->GetJobID().ToUint64();
			strSeenName = g_pJobCur->GetName();
			bBeforeWait = true;
			if ( bWaits )
				g_pJobCur->BYield();
			bAfterWait = true;
		} );
		const JobID_t jobID = c.bQueued ? StartFunctorJobQueued( m_JobMgr, pFunctor, c.pchJobName ) : StartFunctorJob( m_JobMgr, pFunctor, c.pchJobName );
		EXPECT_NE( jobID, k_GIDNil );
		// A direct start runs the functor before it returns; a queued one has not touched it yet.
		EXPECT_EQ( bBeforeWait, !c.bQueued );
		EXPECT_EQ( bAfterWait, !c.bQueued && !c.bWaits );
		// A job that never waited is already gone; its id was still handed back.
		EXPECT_EQ( m_JobMgr.BJobExists( jobID ), c.bQueued || c.bWaits );
		// The job releases its functor when it is destroyed, so only the case that never waits
		// shows a release before the yield pass.
		EXPECT_EQ( counts.m_cReleases.load(), c.bQueued || c.bWaits ? 0 : 1 );

		// One pass is enough for each case: it resumes the paused job or runs the queued one,
		// which has no wait, to its end.
		RunYieldPass( m_JobMgr );
		EXPECT_TRUE( bAfterWait );
		EXPECT_EQ( ulSeenID, jobID.ToUint64() );
		// The name loses everything up to and including "/src/", so the build path of the second
		// case becomes "common/jobs/worker.cpp (12)"; names without it stay whole.
		EXPECT_EQ( strSeenName, c.pchExpectedName );
		EXPECT_EQ( counts.m_cRuns.load(), 1 );
		EXPECT_EQ( counts.m_cReleases.load(), 1 );
		EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	}
}

TEST_F( JobFuncsTest, AGroupRunsAtMostItsLimitAtOnceInOrderOfAddition )
{
	struct Case_t
	{
		int cLimit;
		int cExpectedMaxRunning;
	};
	const Case_t cases[] = {
		{ 2, 2 },
		{ 0, 5 }, // no limit
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.cLimit );
		FunctorCounts_t counts;
		GroupRun_t run;
		// Stays -1 if the body never gets as far as dispatching, which no expected value matches.
		int cActiveAtBegin = -1;
		bool bWaited = false;
		CRecordingFuncsListener listener;
		( new CTestJob( m_JobMgr, [ & ]( CTestJob & ) {
			CJobFuncs group( c.cLimit, "grp", &listener );
			for ( int i = 0; i < 5; ++i )
				group.AddFunc( NewGroupFunctor( &counts, &run, i ) );
			// Before BeginDispatch nothing starts, so all five wait in the queue even when there
			// is no limit.
			EXPECT_EQ( group.GetQueuedFuncCount(), 5 );
			group.BeginDispatch();
			// Counts dispatch jobs that exist, not functors that have run: the jobs are made here
			// but first run in a later yield pass. That gives 2 for the limit of 2 and 5 without a
			// limit.
			cActiveAtBegin = group.GetActiveJobCount();
			group.YieldingWaitForFuncs();
			EXPECT_EQ( group.GetActiveJobCount(), 0 );
			bWaited = true;
			return true;
		} ) )->StartJob( nullptr );
		EXPECT_EQ( cActiveAtBegin, c.cExpectedMaxRunning );
		RunUntilNoJobs();

		EXPECT_TRUE( bWaited );
		EXPECT_EQ( run.m_vecStarts, ( std::vector< int >{ 0, 1, 2, 3, 4 } ) );
		EXPECT_EQ( run.m_cMaxRunning, c.cExpectedMaxRunning );
		EXPECT_EQ( counts.m_cRuns.load(), 5 );
		EXPECT_EQ( counts.m_cReleases.load(), 5 );
		// Each dispatch job is announced when made and when destroyed.
		const std::set< uint64_t > setCreated( listener.m_vecCreated.begin(), listener.m_vecCreated.end() );
		const std::set< uint64_t > setDestroyed( listener.m_vecDestroyed.begin(), listener.m_vecDestroyed.end() );
		// The vector's size would show an id announced twice, which the sets below would hide.
		// Sets are used there because only the ids matter, not the order of the calls.
		EXPECT_EQ( listener.m_vecCreated.size(), 5u );
		EXPECT_EQ( setCreated, run.m_setJobIDs );
		EXPECT_EQ( setDestroyed, run.m_setJobIDs );
	}
}

// The constructor reads a limit of 0 as no limit, while SetMaxActiveJobs stores the 0 itself; this
// test holds the second meaning.
TEST_F( JobFuncsTest, ALimitLoweredToZeroLeavesStartsToTheEndsOfRunningJobs )
{
	FunctorCounts_t counts;
	GroupRun_t run;
	std::unique_ptr< CJobFuncs > pGroup;
	( new CTestJob( m_JobMgr, [ & ]( CTestJob & ) {
		pGroup = std::make_unique< CJobFuncs >( 2, "grp" );
		pGroup->AddFunc( NewGroupFunctor( &counts, &run, 0 ) );
		pGroup->BeginDispatch();
		pGroup->SetMaxActiveJobs( 0 );
		// One job is active, which the first limit of 2 would have let this functor join. With the
		// stored 0 it is queued instead.
		pGroup->AddFunc( NewGroupFunctor( &counts, &run, 1 ) );
		EXPECT_EQ( pGroup->GetActiveJobCount(), 1 );
		EXPECT_EQ( pGroup->GetQueuedFuncCount(), 1 );
		// The end of functor 0 starts functor 1, so the wait spans both although the limit is 0.
		pGroup->YieldingWaitForFuncs();
		// Done inside the body, so that the destructor runs with a current job.
		pGroup.reset();
		return true;
	} ) )->StartJob( nullptr );
	RunUntilNoJobs();
	EXPECT_EQ( run.m_vecStarts, ( std::vector< int >{ 0, 1 } ) );
	// Functor 1 starts only after functor 0 has ended, so the two never overlap.
	EXPECT_EQ( run.m_cMaxRunning, 1 );
	EXPECT_EQ( counts.m_cReleases.load(), 2 );
	EXPECT_EQ( pGroup, nullptr );
}

TEST_F( JobFuncsTest, WaitingForAGroupWithNothingToRunDoesNotPause )
{
	const int32_t cResumesBefore = m_JobMgr.GetJobResumeCount();
	bool bReturned = false;
	( new CTestJob( m_JobMgr, [ & ]( CTestJob & ) {
		CJobFuncs group( 2, "empty" );
		group.YieldingWaitForFuncs();
		bReturned = true;
		return true;
	} ) )->StartJob( nullptr );
	// No yield pass has been made, so a wait that paused would still be open here.
	EXPECT_TRUE( bReturned );
	// The start of the job accounts for the one resume; a pause would have needed another.
	EXPECT_EQ( m_JobMgr.GetJobResumeCount(), cResumesBefore + 1 );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}

TEST_F( JobFuncsTest, AGroupDestroyedWhileItsJobsRunKeepsItsRecordToTheLastOne )
{
	FunctorCounts_t counts;
	GroupRun_t run;
	CRecordingFuncsListener listener;
	// On the heap, so that the group outlives the job that made it and can be deleted outside any
	// job.
	CJobFuncs *pGroup = nullptr;
	( new CTestJob( m_JobMgr, [ & ]( CTestJob & ) {
		pGroup = new CJobFuncs( 2, "grp", &listener );
		for ( int i = 0; i < 4; ++i )
			pGroup->AddFunc( NewGroupFunctor( &counts, &run, i ) );
		pGroup->BeginDispatch();
		return true;
	} ) )->StartJob( nullptr );
	// The two dispatch jobs run up to their yield.
	RunYieldPass( m_JobMgr );
	ASSERT_EQ( run.m_vecStarts, ( std::vector< int >{ 0, 1 } ) );
	ASSERT_EQ( pGroup->GetQueuedFuncCount(), 2 );

	{
		// Outside a job nothing can wait for the running jobs.
		CAssertCapture asserts;
		// Releases the two queued functors at once, while the record stays for the two paused
		// dispatch jobs.
		delete pGroup;
		EXPECT_EQ( asserts.CountOf( "g_pJobCur" ), 1 ) << asserts.All();
	}
	// The queued functors never run.
	EXPECT_EQ( counts.m_cReleases.load(), 2 );
	RunUntilNoJobs();
	EXPECT_EQ( run.m_vecStarts, ( std::vector< int >{ 0, 1 } ) );
	EXPECT_EQ( counts.m_cRuns.load(), 2 );
	// Two queued functors released with the group and two released by their own jobs make 4,
	// though only 2 ran.
	EXPECT_EQ( counts.m_cReleases.load(), 4 );
	EXPECT_EQ( listener.m_vecCreated.size(), 2u );
	// Compared in order: both jobs resume in the order they were started and end there. The calls
	// arrive after the group is gone, through the pointer each job keeps.
	EXPECT_EQ( listener.m_vecDestroyed, listener.m_vecCreated );
}

TEST_F( JobFuncsTest, DispatchJobsCarryTheGroupsCallerText )
{
	struct Case_t
	{
		const char *pchGroup;
		bool bOwnerHasCaller;
		const char *pchExpected;
	};
	// A null or empty group name reads "unknown" in the description, followed by the chain of the
	// job that made the group.
	const Case_t cases[] = {
		{ "grp", true, "grp JobFunc < owner < outer" },
		{ "grp", false, "grp JobFunc < owner" },
		{ nullptr, false, "unknown JobFunc < owner" },
		{ "", true, "unknown JobFunc < owner < outer" },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchExpected );
		FunctorCounts_t counts;
		std::string strDescription;
		std::string strChain;
		const char *pchGroup = c.pchGroup;
		CTestJob::Body_t ownerBody = [ & ]( CTestJob & ) {
			CJobFuncs group( 1, pchGroup );
			strDescription = group.GetDescription();
			// BeginDispatch is left out on purpose of the case: the wait has to begin dispatching
			// itself, or this functor would never run.
			group.AddFunc( new CTestFunctor( &counts, [ & ] { strChain = g_pJobCur->GetCallerChain().Get(); } ) );
			group.YieldingWaitForFuncs();
			return true;
		};
		// The owner job is made while the outer job is current, which is what puts "outer" at the
		// end of its chain.
		if ( c.bOwnerHasCaller )
		{
			( new CTestJob( m_JobMgr, [ & ]( CTestJob & ) {
				( new CTestJob( m_JobMgr, ownerBody, "owner" ) )->StartJob( nullptr );
				return true;
			}, "outer" ) )->StartJob( nullptr );
		}
		else
		{
			( new CTestJob( m_JobMgr, ownerBody, "owner" ) )->StartJob( nullptr );
		}
		RunUntilNoJobs();
		EXPECT_EQ( strDescription, c.pchExpected );
		// The job's own name treats the two cases apart: null falls back to the class name, while
		// an empty name stays empty. For "grp" the whole chain is "grp < grp JobFunc < owner".
		const std::string strJobName = pchGroup ? pchGroup : "CJobFuncsDispatchJob";
		EXPECT_EQ( strChain, ( strJobName.empty() ? std::string() : strJobName ) + " < " + c.pchExpected );
		EXPECT_EQ( counts.m_cReleases.load(), 1 );
	}
}

TEST_F( JobFuncsTest, AThreadedFunctorIsReleasedAfterItsRunEvenWhenTheWaitFails )
{
	struct Case_t
	{
		const char *pchName;
		bool bWaitTimesOut;
	};
	const Case_t cases[] = {
		{ "the wait ends with the run", false },
		{ "the wait times out first", true },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CSTime::SetServerTimeCur( k_lJobTestStartTime );
		FunctorCounts_t counts;
		CThreadEvent hold( true );
		CThreadEvent started( true );
		CFunctor *pFunctor = new CTestFunctor( &counts, [ &hold, &started ] {
			started.Set();
			// Keeps the run open until the test sets the event; the limit stops the pool thread
			// from being held for good.
			hold.Wait( 10000 );
		} );
		bool bReturned = false;
		// Each case goes through a different overload, told apart by whether the name comes first
		// or last.
		const bool bSecondForm = !c.bWaitTimesOut;
		CTestJob *pJob = new CTestJob( m_JobMgr, [ pFunctor, bSecondForm, &bReturned ]( CTestJob & ) {
			if ( bSecondForm )
				EXPECT_TRUE( YldThreadedRunFunctorAndRelease( nullptr, pFunctor, "HeldFunctor" ) );
			else
				YldThreadedRunFunctorAndRelease( "HeldFunctor", pFunctor, nullptr );
			bReturned = true;
			return true;
		} );
		pJob->m_unPauseTimeout = 1000000;
		pJob->StartJob( nullptr );
		// Makes sure the functor is really running before time moves, so the time-out below meets
		// a run in progress.
		ASSERT_TRUE( started.Wait( 10000 ) );
		EXPECT_FALSE( bReturned );

		if ( c.bWaitTimesOut )
		{
			// Moves time by the same 1000000 set as the job's pause timeout, so the job gives up
			// while the pool thread is still held.
			AdvanceFramesTo( m_JobMgr, k_lJobTestStartTime + 1000000 );
			EXPECT_TRUE( bReturned );
			EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
			// The run goes on: the functor is still held.
			EXPECT_EQ( counts.m_cReleases.load(), 0 );
		}
		// Opened after the time-out, so it covers only the late completion.
		CAssertCapture asserts;
		hold.Set();
		ASSERT_TRUE( WaitForCompletedWorkItems( m_JobMgr ) );
		// The completion is handled on the manager's thread, and in the first case this is what
		// resumes the job.
		DispatchCompletedWorkItems( m_JobMgr );
		EXPECT_TRUE( bReturned );
		EXPECT_EQ( counts.m_cRuns.load(), 1 );
		EXPECT_EQ( counts.m_cReleases.load(), 1 );
		EXPECT_FALSE( counts.m_bReleasedWhileRunning.load() );
		// A late completion whose job gave up is not reported.
		EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
		EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	}

	// Outside a job the functor runs at once, after the assertion.
	FunctorCounts_t counts;
	CAssertCapture asserts;
	// The test body is not a job. The functor is run and released before the call returns, so no
	// pass is needed before the checks.
	YldThreadedRunFunctorAndRelease( "Inline", new CTestFunctor( &counts ), nullptr );
	EXPECT_EQ( asserts.CountOf( "g_pJobCur != NULL" ), 1 ) << asserts.All();
	EXPECT_EQ( counts.m_cRuns.load(), 1 );
	EXPECT_EQ( counts.m_cReleases.load(), 1 );
}
