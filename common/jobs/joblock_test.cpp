// Job locks: hand-over, first-come order, deadlock refusal, re-taking, release at the end of a job,
// a destroyed lock and the scope objects.
#include "common/jobs/joblock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testjob.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// These tests step real jobs through CLock by hand. StartJob runs a body up to its first pause,
// and RunYieldPass resumes jobs that have yielded, so lock and queue can be checked between
// passes. A job woken from a lock wait during a pass runs in a later one, which lets the tests
// tell the hand-over from the moment the new holder runs. A shared vector records in which order
// the jobs got on.
class JobLockTest : public ::testing::Test
{
protected:
	JobLockTest()
	{
		// Set to 5 because the failure lines in joblock.cpp are logged at console level 4, the
		// highest level used there.
		CLogger::SetSpewGroupLevels( k_ESpewJob, 5, 5 );
	}

	// A job that takes the lock, records that it got it and, after one yield, lets it go.
	CTestJob *StartLockingJob( const char *pchName, CLock *pLock, std::vector< std::string > *pOrder )
	{
		// The body reaches the lock within StartJob, so jobs started one after another queue in
		// that order. The returned pointer is good only until the body has ended and the job is
		// destroyed.
		CTestJob *pJob = new CTestJob(
			m_JobMgr,
			[ pLock, pOrder ]( CTestJob &job ) {
				const bool bLocked = job.BYieldingAcquireLock( pLock );
				pOrder->push_back( std::string( job.GetName() ) + ( bLocked ? " locked" : " failed" ) );
				if ( !bLocked )
					return false;
				job.BYield();
				job.ReleaseLock( pLock );
				return true;
			},
			pchName );
		pJob->StartJob( nullptr );
		return pJob;
	}

	void RunUntilNoJobs()
	{
		// The cap of 100 passes turns a job that never ends into a failed check instead of an
		// endless loop.
		for ( int i = 0; i < 100 && m_JobMgr.GetJobCount() > 0; ++i )
			RunYieldPass( m_JobMgr );
	}

	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
};

// Compares the whole text, so an expected line must carry its trailing newline exactly where the
// format string has one.
bool BLogged( CScopedRecordingLog &log, const std::string &text )
{
	for ( const RecordedEvent_t &event : log.Instance().Events() )
	{
		if ( event.m_strText == text )
			return true;
	}
	return false;
}
} // namespace

TEST_F( JobLockTest, ReleaseHandsTheLockToTheFirstWaiterBeforeItRuns )
{
	CLock lock;
	std::vector< std::string > order;
	CTestJob *pHolder = StartLockingJob( "A", &lock, &order );
	CTestJob *pWaiter = StartLockingJob( "B", &lock, &order );
	EXPECT_EQ( lock.GetJobLocking(), pHolder );
	EXPECT_EQ( pWaiter->GetPauseReason(), k_EJobPauseReasonWaitingForLock );
	EXPECT_EQ( pWaiter->GetLockWaitingOn(), &lock );
	EXPECT_EQ( lock.GetWaitingCount(), 1u );

	// A's yield pass releases: B holds the lock although it has not run yet.
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( lock.GetJobLocking(), pWaiter );
	EXPECT_EQ( lock.GetWaitingCount(), 0u );
	EXPECT_EQ( pWaiter->GetPauseReason(), k_EJobPauseReasonYield );
	EXPECT_EQ( order, std::vector< std::string >{ "A locked" } );
	EXPECT_EQ( pWaiter->GetLockAttempts(), 1 );
	EXPECT_EQ( pWaiter->GetLockWaits(), 1 );

	RunUntilNoJobs();
	EXPECT_EQ( order, ( std::vector< std::string >{ "A locked", "B locked" } ) );
	EXPECT_FALSE( lock.BIsLocked() );
}

TEST_F( JobLockTest, WaitersGetTheLockInTheOrderTheyAsked )
{
	CLock lock;
	std::vector< std::string > order;
	for ( const char *pchName : { "A", "B", "C", "D" } )
		StartLockingJob( pchName, &lock, &order );
	EXPECT_EQ( lock.GetWaitingCount(), 3u );
	RunUntilNoJobs();
	EXPECT_EQ( order, ( std::vector< std::string >{ "A locked", "B locked", "C locked", "D locked" } ) );
}

TEST_F( JobLockTest, WaitThatWouldCloseACycleIsRefused )
{
	CScopedRecordingLog log;
	CLock lock1;
	CLock lock2;
	// Starts as true, so the later check passes only if B's request was really refused.
	bool bLockedByB = true;
	CTestJob *pA = new CTestJob(
		m_JobMgr,
		[ & ]( CTestJob &job ) {
			job.BYieldingAcquireLock( &lock1 );
			job.BYield();
			const bool bLocked = job.BYieldingAcquireLock( &lock2 );
			job.ReleaseLock( &lock2 );
			job.ReleaseLock( &lock1 );
			return bLocked;
		},
		"A" );
	CTestJob *pB = new CTestJob(
		m_JobMgr,
		[ & ]( CTestJob &job ) {
			job.BYieldingAcquireLock( &lock2 );
			job.BYield();
			// The second yield keeps B from asking during the first pass, so the test can see A
			// waiting for lock2 before the cycle is tried.
			job.BYield();
			// A holds lock1 and waits for lock2, which B holds.
			bLockedByB = job.BYieldingAcquireLock( &lock1 );
			job.ReleaseLock( &lock2 );
			return true;
		},
		"B" );
	pA->StartJob( nullptr );
	pB->StartJob( nullptr );
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( pA->GetLockWaitingOn(), &lock2 );
	// B asks for lock1, the walk goes from A through lock2 back to B, and the wait is refused. B
	// then releases lock2, which goes to A, so both jobs can finish.
	RunYieldPass( m_JobMgr );
	EXPECT_FALSE( bLockedByB );
	EXPECT_TRUE( BLogged( log, "Job (B) would deadlock if it waited on desired lock\n" ) );
	RunUntilNoJobs();
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	EXPECT_FALSE( lock1.BIsLocked() );
	EXPECT_FALSE( lock2.BIsLocked() );
}

TEST_F( JobLockTest, TakingAHeldLockAgainAnswersTrue )
{
	CScopedRecordingLog log;
	// The retake assertion comes once per process, so whether it is caught here depends on what
	// ran before; no count is expected.
	CAssertCapture asserts;
	CLock lock;
	bool bAgain = false;
	( new CTestJob(
		  m_JobMgr,
		  [ & ]( CTestJob &job ) {
			  job.BYieldingAcquireLock( &lock );
			  bAgain = job.BYieldingAcquireLock( &lock );
			  EXPECT_EQ( job.GetLocksHeldCount(), 1 );
			  job.ReleaseLock( &lock );
			  return true;
		  },
		  "Again" ) )
		->StartJob( nullptr );
	EXPECT_TRUE( bAgain );
	EXPECT_TRUE( BLogged( log, "Job (Again) is trying to take the same lock more than once" ) );
	EXPECT_FALSE( lock.BIsLocked() );
}

// B asks first, yet C runs first: the ending holder gives up lock2 before lock1, so C is woken
// ahead of B.
TEST_F( JobLockTest, EndingJobReleasesItsLocksLastTakenFirst )
{
	CLock lock1;
	CLock lock2;
	std::vector< std::string > order;
	CTestJob *pHolder = new CTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		job.BYieldingAcquireLock( &lock1 );
		job.BYieldingAcquireLock( &lock2 );
		job.BYield();
		return true; // ends holding both
	} );
	pHolder->StartJob( nullptr );
	CTestJob *pB = StartLockingJob( "B", &lock1, &order );
	CTestJob *pC = StartLockingJob( "C", &lock2, &order );
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( lock1.GetJobLocking(), pB );
	EXPECT_EQ( lock2.GetJobLocking(), pC );
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( order, ( std::vector< std::string >{ "C locked", "B locked" } ) );
	RunUntilNoJobs();
}

TEST_F( JobLockTest, DestroyedLockFailsItsWaiters )
{
	CScopedRecordingLog log;
	CLock *pLock = new CLock;
	std::vector< std::string > order;
	( new CTestJob( m_JobMgr, [ pLock ]( CTestJob &job ) {
		job.BYieldingAcquireLock( pLock );
		job.BYield();
		// Deleted inside the holder's body because ReleaseLockAndWakeWaiters expects the holder to
		// be the current job, unless the manager allows access from elsewhere.
		delete pLock;
		return true;
	} ) )->StartJob( nullptr );
	CTestJob *pB = StartLockingJob( "B", pLock, &order );
	CTestJob *pC = StartLockingJob( "C", pLock, &order );
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( pB->GetPauseReason(), k_EJobPauseReasonYield );
	EXPECT_EQ( pB->GetLockWaitingOn(), nullptr );
	EXPECT_EQ( pC->GetLockWaitingOn(), nullptr );
	bool bBFailed = false;
	pB->m_pbDestroyed = &bBFailed; // destroyed at the end of the failed body
	// B's body returns false in this pass and the job is destroyed, so pB must not be used
	// afterwards.
	RunYieldPass( m_JobMgr );
	EXPECT_TRUE( bBFailed );
	EXPECT_EQ( order, ( std::vector< std::string >{ "B failed", "C failed" } ) );
	EXPECT_TRUE( BLogged( log, "Failed to get lock after waiting in B\n" ) );
	EXPECT_TRUE( BLogged( log, "Failed to get lock after waiting in C\n" ) );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}

TEST_F( JobLockTest, ScopedLocksHoldForTheirScope )
{
	CLock lock1;
	CLock lock2;
	CAssertCapture asserts;
	bool bHeldInside = false;
	( new CTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		{
			CScopedJobLock scoped;
			EXPECT_TRUE( scoped.BYieldingLock( &lock1 ) );
			// Refused because the object already holds lock1. lock2 stays free, so the next object
			// can take it without a pause.
			EXPECT_FALSE( scoped.BYieldingLock( &lock2 ) );
			CYieldingScopedJobLock yielding( &lock2 );
			bHeldInside = lock1.GetJobLocking() == &job && lock2.GetJobLocking() == &job;
		}
		EXPECT_FALSE( lock1.BIsLocked() );
		EXPECT_FALSE( lock2.BIsLocked() );
		return true;
	} ) )->StartJob( nullptr );
	EXPECT_TRUE( bHeldInside );
	EXPECT_EQ( asserts.CountOf( "CScopedJobLock already holds lock, can't take another one." ), 1 ) << asserts.All();
	// The total of 1 shows that the refusal above was the only assertion, and that both
	// destructors released their locks without one.
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
}
