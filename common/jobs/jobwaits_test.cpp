// The waits of a job: sleeping, limits, turns, work items on the manager's pool and submitted work,
// and the routes that deliver asynchronous results, I/O completions and generic data.
#include "common/jobs/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testjob.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Runs one waiting job at a time against a test clock. A test starts the job, checks that m_result
// is still empty while it is paused, makes the awaited event happen and then reads the answer.
// Tests that loop over cases reset m_result first, or the previous answer would pass for the new
// one.
class JobWaitsTest : public ::testing::Test
{
protected:

	// Starts a job that makes one wait; the answer lands in m_result.
	CTestJob *StartWaiting( std::function< bool( CTestJob & ) > wait )
	{
		// The wait is copied into the job's closure, since the job may still need it after this
		// call has returned. The pointer handed back is good only while the job waits: a job that
		// has finished is gone.
		CTestJob *pJob = new CTestJob( m_JobMgr, [ this, wait ]( CTestJob &job ) {
			m_result = wait( job );
			return true;
		} );
		pJob->StartJob( nullptr );
		return pJob;
	}

	// Declared before the manager, so the clock is set up first and is still there when the
	// manager is destroyed.
	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
	std::optional< bool > m_result;
};

class CCountingItem final : public CWorkItem
{
public:
	const char *GetWorkItemClassName() const override { return "CCountingItem"; }
	const char *GetThreadProcessName() const override { return "CCountingItem::ThreadProcess"; }
	bool ThreadProcess( CWorkThread * ) override
	{
		++m_cProcessed;
		return true;
	}
	// Atomic because a pool thread counts while the test's thread reads.
	std::atomic< int > m_cProcessed{ 0 };
};

// Dispatches completions (at most 10 s) until the job has its answer.
void DispatchUntilAnswered( CJobMgr &jobMgr, const std::optional< bool > &result )
{
	for ( int i = 0; i < 10000 && !result.has_value(); ++i )
	{
		// Completions are handed to jobs only here, on the test's own thread, so m_result needs no
		// lock.
		DispatchCompletedWorkItems( jobMgr );
		if ( !result.has_value() )
			ThreadSleep( 1 );
	}
}
} // namespace

TEST_F( JobWaitsTest, SleepResumesAtItsTimeEvenWhenTheDurationIsReported )
{
	struct Case_t
	{
		uint32_t cMicroseconds;
		bool bAsserts;
	};
	// A duration of 0 and one of 20 seconds are each reported by one assertion, yet the job sleeps
	// for the time it asked for; 5 ms passes without a report.
	const Case_t cases[] = { { 5000, false }, { 0, true }, { 20000000, true } };
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.cMicroseconds );
		// Earlier cases moved the clock forward; each case starts again from the same time, so its
		// due time is simply start plus duration.
		CSTime::SetServerTimeCur( k_lJobTestStartTime );
		m_result.reset();
		CAssertCapture asserts;
		StartWaiting( [ &c ]( CTestJob &job ) { return job.BYieldingWaitTime( c.cMicroseconds ); } );
		EXPECT_EQ( asserts.Count(), c.bAsserts ? 1 : 0 ) << asserts.All();
		// A sleep of 0 is due at once and has no earlier moment to check; the subtraction below
		// would put the clock before the start.
		if ( c.cMicroseconds > 0 )
		{
			AdvanceFramesTo( m_JobMgr, k_lJobTestStartTime + c.cMicroseconds - 1, 5000000 );
			EXPECT_FALSE( m_result.has_value() );
		}
		AdvanceFramesTo( m_JobMgr, k_lJobTestStartTime + c.cMicroseconds, 5000000 );
		RunSleepersAndTimeouts( m_JobMgr );
		ASSERT_TRUE( m_result.has_value() );
		EXPECT_TRUE( *m_result );
	}
}

TEST_F( JobWaitsTest, OneFrameSleepsFiftyMillisecondsAndSaysSo )
{
	CTestJob *pJob = StartWaiting( []( CTestJob &job ) { return job.BYieldingWaitOneFrame(); } );
	EXPECT_STREQ( pJob->GetYieldInfo(), "BYieldingWaitOneFrame (50.00ms)" );
	// The description joins the pause reason, the wait reason and, in brackets, the yield info.
	// The first two read alike here because the timed waits set "wait for time" themselves.
	EXPECT_STREQ( pJob->GetWaitDescription().Get(), "Wait for time in wait for time[BYieldingWaitOneFrame (50.00ms)]" );
	// At 49999 microseconds, one short of the frame, the sleeper must stay paused; at 50000 it is
	// due.
	CSTime::SetServerTimeCur( k_lJobTestStartTime + 49999 );
	RunSleepersAndTimeouts( m_JobMgr );
	EXPECT_FALSE( m_result.has_value() );
	CSTime::SetServerTimeCur( k_lJobTestStartTime + 50000 );
	RunSleepersAndTimeouts( m_JobMgr );
	EXPECT_EQ( m_result, true );
}

TEST_F( JobWaitsTest, CallerReasonAndInfoWinOverTheWaitsOwn )
{
	CTestJob *pJob = StartWaiting( []( CTestJob &job ) {
		job.SetWaitReason( "caller reason", "/home/b/src/common/caller.cpp (12)" );
		return job.BYieldingWaitTime( 1000, "Ignored" );
	} );
	EXPECT_STREQ( pJob->GetWaitReason(), "caller reason" );
	// The path is cut up to and including "/src/", and neither the name "Ignored" nor the duration
	// replaces it.
	EXPECT_STREQ( pJob->GetYieldInfo(), "common/caller.cpp (12)" );
	CSTime::SetServerTimeCur( k_lJobTestStartTime + 1000 );
	RunSleepersAndTimeouts( m_JobMgr );
	EXPECT_EQ( m_result, true );
}

TEST_F( JobWaitsTest, WaitWithLimitPastItsLimitAnswersAtOnce )
{
	// Starting the job counts as one resume. The expected total of one more therefore shows that
	// the refused wait never paused.
	const int32_t cResumesBefore = m_JobMgr.GetJobResumeCount();
	bool bStillCurrent = false;
	StartWaiting( [ & ]( CTestJob &job ) {
		// The start lies 2001 microseconds back against a limit of 2000, the smallest overrun that
		// refuses the wait.
		const CSTime start( CSTime::LServerTimeCur() - 2001 );
		const bool bWaited = job.BYieldingWaitTimeWithLimit( 1000, start, 2000 );
		bStillCurrent = g_pJobCur == &job;
		return bWaited;
	} );
	EXPECT_EQ( m_result, false );
	EXPECT_TRUE( bStillCurrent );
	EXPECT_EQ( m_JobMgr.GetJobResumeCount(), cResumesBefore + 1 );
}

TEST_F( JobWaitsTest, YieldIfNeededYieldsOnlyAfterTenMilliseconds )
{
	CScopedJobTicks ticks;
	struct Case_t
	{
		int64_t cMicrosecondsRun;
		bool bPauses;
	};
	// The time slice is 10 ms: at exactly 10000 microseconds the job runs on, and one more makes
	// it yield.
	for ( const Case_t &c : { Case_t{ 10000, false }, Case_t{ 10001, true } } )
	{
		SCOPED_TRACE( c.cMicrosecondsRun );
		m_result.reset();
		std::optional< bool > yielded;
		CTestJob *pJob = StartWaiting( [ & ]( CTestJob &job ) {
			CScopedJobTicks::AdvanceMicroseconds( c.cMicrosecondsRun );
			// Starts as true, so that reading false afterwards proves the call wrote it.
			bool bYielded = true;
			const bool bAnswer = job.BYieldIfNeeded( "busy loop", &bYielded );
			yielded = bYielded;
			return bAnswer;
		} );
		if ( c.bPauses )
		{
			EXPECT_FALSE( m_result.has_value() );
			EXPECT_STREQ( pJob->GetWaitReason(), "busy loop" );
			// The paused job goes on only when the manager makes its pass over yielded jobs; in
			// the other case the answer is already there.
			RunYieldPass( m_JobMgr );
		}
		EXPECT_EQ( m_result, true );
		EXPECT_EQ( yielded, c.bPauses );
	}
}

TEST_F( JobWaitsTest, PoolItemResumesItsJobWhenTheCompletionIsDispatched )
{
	struct Case_t
	{
		const char *pchCallerReason;
		const char *pchExpectedReason;
	};
	// With a null reason the wait fills in "workitem"; a reason set by the caller stays, though
	// the yield info still comes from the item.
	for ( const Case_t &c : { Case_t{ nullptr, "workitem" }, Case_t{ "mine", "mine" } } )
	{
		SCOPED_TRACE( c.pchExpectedReason );
		m_result.reset();
		CCountingItem *pItem = new CCountingItem;
		CTestJob *pJob = StartWaiting( [ pItem, &c ]( CTestJob &job ) {
			job.SetWaitReason( c.pchCallerReason, nullptr );
			return job.BYieldingWaitForWorkItem( pItem );
		} );
		// The item was created without a job id, so the wait has stamped it with the id of the job
		// that waits.
		EXPECT_EQ( pItem->GetJobID(), pJob->GetJobID().ToUint64() );
		EXPECT_STREQ( pJob->GetWaitReason(), c.pchExpectedReason );
		EXPECT_STREQ( pJob->GetYieldInfo(), "CCountingItem::ThreadProcess" );
		// Waits until the pool has finished the item but does not dispatch the completion, so the
		// next lines can show that a processed item alone does not resume the job.
		ASSERT_TRUE( WaitForCompletedWorkItems( m_JobMgr ) );
		EXPECT_EQ( pItem->m_cProcessed, 1 );
		EXPECT_FALSE( m_result.has_value() );
		DispatchCompletedWorkItems( m_JobMgr );
		EXPECT_EQ( m_result, true );
		pItem->Release();
	}
}

// With no thread for the pool (the system refused it under a limit on processes) the wait for an item
// fails at once instead of waiting for a completion that never comes.
TEST_F( JobWaitsTest, AnItemWithNoThreadToRunItFailsTheWaitAtOnce )
{
	CAssertCapture asserts;
	CCountingItem *pItem = new CCountingItem;
	ThreadRefuseCreationForTesting( EAGAIN );
	StartWaiting( [ pItem ]( CTestJob &job ) { return job.BYieldingWaitForWorkItem( pItem ); } );
	// Thread creation is allowed again before the checks, so a failure among them cannot leave the
	// refusal in force for later tests.
	ThreadRefuseCreationForTesting( 0 );
	EXPECT_EQ( m_result, false );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	EXPECT_EQ( pItem->m_cProcessed, 0 );
	// Only the test's own reference is left: the refused add kept none.
	EXPECT_EQ( pItem->GetRefCount(), 1 );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	pItem->Release();
}

TEST_F( JobWaitsTest, ItemTakenAfterItsDeadlineIsACancelledWait )
{
	CCountingItem *pItem = new CCountingItem;
	// One microsecond in the past, so the item is already overdue when a pool thread takes it. It
	// is then completed as timed out without ThreadProcess being run, and the job's wait answers
	// false.
	pItem->SetDeadline( CSTime::LServerTimeCur() - 1 );
	StartWaiting( [ pItem ]( CTestJob & ) { return BYieldingRunWorkItem( pItem, nullptr ); } );
	DispatchUntilAnswered( m_JobMgr, m_result );
	EXPECT_EQ( m_result, false );
	EXPECT_EQ( pItem->m_cProcessed, 0 );
	EXPECT_TRUE( pItem->BTimedOut() );
	pItem->Release();
}

TEST_F( JobWaitsTest, SubmittedWorkResumesOnTheLastCompletion )
{
	// The id is taken while the job is still paused, because the routes below need it after the
	// job has finished and its pointer is no longer good.
	const JobID_t jobID = StartWaiting( []( CTestJob &job ) { return job.BYieldingWaitForSubmittedWork( "two", 2, nullptr, k_GIDNil ); } )->GetJobID();
	EXPECT_TRUE( m_JobMgr.BRouteWorkItemCompleted( jobID, false, true, true ) );
	EXPECT_FALSE( m_result.has_value() );
	EXPECT_TRUE( m_JobMgr.BRouteWorkItemCompleted( jobID, false, true, true ) );
	EXPECT_EQ( m_result, true );
	// The job is gone: a completion for it finds nobody.
	EXPECT_FALSE( m_JobMgr.BRouteWorkItemCompleted( jobID, false, false, true ) );
}

// The last argument of the route decides when the job runs: true resumes it inside the call, as in
// the test above, and false leaves it for the next yield pass. The cancelled flag has to survive
// that delay and come out as the negated answer.
TEST_F( JobWaitsTest, DeferredCompletionRunsInTheNextYieldPassWithItsCancelledFlag )
{
	for ( bool bCancelled : { false, true } )
	{
		SCOPED_TRACE( bCancelled );
		m_result.reset();
		CTestJob *pJob = StartWaiting( []( CTestJob &job ) { return job.BYieldingWaitForSubmittedWork( "later", nullptr, k_GIDNil ); } );
		EXPECT_TRUE( m_JobMgr.BRouteWorkItemCompleted( pJob->GetJobID(), bCancelled, true, false ) );
		// The completion has turned the work item wait into a plain yield, which is why the yield
		// pass picks the job up.
		EXPECT_EQ( pJob->GetPauseReason(), k_EJobPauseReasonYield );
		EXPECT_FALSE( m_result.has_value() );
		RunYieldPass( m_JobMgr );
		EXPECT_EQ( m_result, !bCancelled );
	}
}

TEST_F( JobWaitsTest, RoutesDeliverToTheJobWaitingForThem )
{
	struct Delivery_t
	{
		int nResult = 0;
		void *pvData = nullptr;
		int nGeneric = 0;
	};
	// Only its address matters; static storage lets the captureless route lambdas name it.
	static int s_nPayload;
	// Each case pairs a wait with the route that ends it and the outputs expected afterwards;
	// fields that a wait does not write keep their zero defaults.
	struct Case_t
	{
		const char *pchName;
		std::function< bool( CTestJob &, Delivery_t & ) > wait;
		std::function< bool( CJobMgr &, JobID_t ) > route;
		Delivery_t expected;
	};
	const Case_t cases[] = {
		{ "async read", []( CTestJob &job, Delivery_t &d ) { return job.BYieldingAsyncRead( &d.nResult, &d.pvData ); },
			[]( CJobMgr &mgr, JobID_t id ) { return mgr.BRouteAsyncReadCompleted( id, 11, &s_nPayload ); }, { 11, &s_nPayload, 0 } },
		{ "async write", []( CTestJob &job, Delivery_t &d ) { return job.BYieldingAsyncWrite( &d.nResult, &d.pvData ); },
			[]( CJobMgr &mgr, JobID_t id ) { return mgr.BRouteAsyncWriteCompleted( id, 22, &s_nPayload ); }, { 22, &s_nPayload, 0 } },
		{ "I/O completion", []( CTestJob &job, Delivery_t & ) { return job.BYieldingWaitForIOCompletion(); },
			[]( CJobMgr &mgr, JobID_t id ) { return mgr.BRouteIOCompletion( id ); }, {} },
		{ "generic data", []( CTestJob &job, Delivery_t &d ) { return job.BYieldingWaitForGenericData( &d.nGeneric ); },
			[]( CJobMgr &mgr, JobID_t id ) {
				// Generic data takes two steps: ask for the job's destination and write there,
				// then route to resume the job. The order matters, since the job may read the
				// value as soon as it runs.
				int *pDest = static_cast< int * >( mgr.GetGenericDataDestination( id, nullptr ) );
				if ( !pDest )
					return false;
				*pDest = 33;
				return mgr.BRouteGenericDataToJob( id, false );
			},
			{ 0, nullptr, 33 } },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		m_result.reset();
		// Heap-held: the job's stack moves while it waits.
		Delivery_t *pDelivery = new Delivery_t;
		CTestJob *pJob = StartWaiting( [ &c, pDelivery ]( CTestJob &job ) { return c.wait( job, *pDelivery ); } );
		const JobID_t jobID = pJob->GetJobID();
		// The route resumes the job before it returns, so the answer and the outputs can be
		// checked directly afterwards.
		EXPECT_TRUE( c.route( m_JobMgr, jobID ) );
		EXPECT_EQ( m_result, true );
		EXPECT_EQ( pDelivery->nResult, c.expected.nResult );
		EXPECT_EQ( pDelivery->pvData, c.expected.pvData );
		EXPECT_EQ( pDelivery->nGeneric, c.expected.nGeneric );
		delete pDelivery;
	}
}

TEST_F( JobWaitsTest, GenericDataForAJobWaitingForSomethingElseIsRefused )
{
	CTestJob *pJob = StartWaiting( []( CTestJob &job ) { return job.BYieldingWaitForIOCompletion(); } );
	CAssertCapture asserts;
	EXPECT_EQ( m_JobMgr.GetGenericDataDestination( pJob->GetJobID(), nullptr ), nullptr );
	EXPECT_FALSE( m_JobMgr.BRouteGenericDataToJob( pJob->GetJobID(), false ) );
	// Asking for the destination just gives null; only the route asserts, hence one report for two
	// refused calls. The 8 is the length that stands before the name CTestJob in its mangled type
	// name.
	EXPECT_EQ( asserts.CountOf( "CJobMgr::BRouteGenericToJob() job 8CTestJob received unexpected generic event" ), 1 ) << asserts.All();
	EXPECT_EQ( pJob->GetPauseReason(), k_EJobPauseReasonIOCompletion );
	EXPECT_FALSE( m_result.has_value() );
	// The refused data left the real wait untouched, and its own completion still ends it.
	EXPECT_TRUE( m_JobMgr.BRouteIOCompletion( pJob->GetJobID() ) );
	EXPECT_EQ( m_result, true );
}

TEST_F( JobWaitsTest, TimedOutAsyncReadLeavesItsOutputsAlone )
{
	int *pnResult = new int( -5 );
	// Starts out non-null, so the null found at the end shows that the wait cleared it. Both
	// outputs live on the heap because the job's stack moves while it is paused.
	void **ppData = new void *( pnResult );
	CTestJob *pJob = new CTestJob( m_JobMgr, [ this, pnResult, ppData ]( CTestJob &job ) {
		m_result = job.BYieldingAsyncRead( pnResult, ppData );
		return true;
	} );
	// Has to be set before the job starts, as the job runs straight into its wait.
	pJob->m_unPauseTimeout = 1000000;
	pJob->StartJob( nullptr );
	// One microsecond before the timeout of 1000000 the job must still be paused.
	AdvanceFramesTo( m_JobMgr, k_lJobTestStartTime + 999999 );
	EXPECT_FALSE( m_result.has_value() );
	AdvanceFramesTo( m_JobMgr, k_lJobTestStartTime + 1000000 );
	EXPECT_EQ( m_result, false );
	EXPECT_EQ( *pnResult, -5 );
	EXPECT_EQ( *ppData, nullptr );
	delete ppData;
	delete pnResult;
}
