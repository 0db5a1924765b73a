// The job object: start, the current job around resumes and pauses, names and types, the start
// listener and the end of a job that still has a work item out.
#include "common/jobs/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/helditem.h"
#include "common/jobs/testsupport/testjob.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/testsupport/assertcapture.h"
#include "zuza0/testsupport/tracemarkercapture.h"
#include "zuza0/threadtools_sync.h"

namespace
{
class JobTest : public ::testing::Test
{
protected:

	// Declared before the manager, so it is constructed first and destroyed only after the manager
	// is gone.
	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
};

// Turns each call into one line of text, so a test can compare the whole sequence, order and times
// included, in a single check.
class CRecordingStartListener final : public IJobStartListener
{
public:
	explicit CRecordingStartListener( int32_t nTag ) : m_nTag( nTag ) {}
	int32_t OnJobStarted( CJob & ) override
	{
		m_vecCalls.push_back( "started" );
		// The answer becomes the job's tag: with 0 the manager makes no further calls for that
		// job.
		return m_nTag;
	}
	void OnJobResumed( CJob &, uint64_t usecRun, uint64_t usecPaused, const char *pchWaitReason, const char *pchYieldInfo ) override
	{
		// For example, 2000 microseconds of running, then no time paused under "my reason" with no
		// yield info, gives "resumed my reason [] 2000 0".
		m_vecCalls.push_back( std::string( "resumed " ) + pchWaitReason + " [" + pchYieldInfo + "] " + std::to_string( usecRun ) + " " +
			std::to_string( usecPaused ) );
	}
	void OnJobEnded( CJob &, uint64_t usecLifetime ) override { m_vecCalls.push_back( "ended " + std::to_string( usecLifetime ) ); }

	int32_t m_nTag;
	std::vector< std::string > m_vecCalls;
};

// An unregistered type record, as a job given its type by hand sees it.
JobType_t TestJobType( const char *pchName, const MessageInfo_t *pInfo, int32_t *pcLive )
{
	// The name and the counter are kept by pointer, so both must outlive every job that is given
	// this type.
	JobType_t type;
	type.m_pchName = pchName;
	type.m_pCreationMessageInfo = pInfo;
	type.m_pNumCurrentJobs = pcLive;
	return type;
}
} // namespace

TEST_F( JobTest, NeverPausingJobRunsInsideStartJobAndRestoresTheCurrentJob )
{
	bool bDestroyed = false;
	CJob *pSeenInside = nullptr;
	CJob *pSeenAfterInner = nullptr;
	int nParam = 0;
	CTestJob *pInner = nullptr;
	CTestJob *pOuter = new CTestJob( m_JobMgr, [ & ]( CTestJob &outer ) {
		pInner = new CTestJob( m_JobMgr, [ & ]( CTestJob &inner ) {
			pSeenInside = g_pJobCur;
			EXPECT_EQ( inner.m_pvStartParamSeen, &nParam );
			return true;
		} );
		pInner->m_pbDestroyed = &bDestroyed;
		// Converted while the inner job still exists. It deletes itself inside StartJob, so
		// afterwards only the address may be compared.
		CJob *pInnerJob = pInner;
		pInner->StartJob( &nParam );
		pSeenAfterInner = g_pJobCur;
		EXPECT_TRUE( bDestroyed );
		EXPECT_NE( pSeenInside, nullptr );
		EXPECT_EQ( pSeenInside, pInnerJob );
		// The end of a nested job must bring back the job that started it, not null.
		EXPECT_EQ( pSeenAfterInner, &outer );
		// The pause makes the outer StartJob return with the job still alive, which is why the
		// count below is 1.
		return outer.BYield();
	} );
	pOuter->StartJob( nullptr );
	EXPECT_EQ( g_pJobCur, nullptr );
	EXPECT_EQ( pSeenAfterInner, pOuter );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 1 );

	// The paused outer job is resumed by the manager: the current job is null again after it ends.
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( g_pJobCur, nullptr );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}

TEST_F( JobTest, SecondStartLogsAndGoesOn )
{
	CLogger::SetSpewGroupLevels( k_ESpewJob, 5, 5 );
	CScopedRecordingLog log;
	int cRuns = 0;
	bool bDestroyed = false;
	CTestJob *pJob = new CTestJob(
		m_JobMgr,
		[ & ]( CTestJob &job ) {
			++cRuns;
			job.BYield();
			++cRuns;
			return true;
		},
		"TwiceStarted" );
	pJob->m_pbDestroyed = &bDestroyed;
	pJob->StartJob( nullptr );
	EXPECT_EQ( cRuns, 1 );
	EXPECT_TRUE( log.Lines().empty() );

	// The second start resumes the coroutine where BYield left it: the count goes from 1 to 2, the
	// body returns and the job deletes itself. pJob must not be used after this.
	pJob->StartJob( nullptr );
	EXPECT_EQ( log.Lines(), std::vector< std::string >{ "CJob::StartJob() called twice on job TwiceStarted\n" } );
	EXPECT_EQ( cRuns, 2 );
	EXPECT_TRUE( bDestroyed );
	// The yield-list entry of the finished job is skipped.
	EXPECT_FALSE( RunYieldPass( m_JobMgr ) );
}

TEST_F( JobTest, QueuedJobRunsInTheNextYieldPassAndAYieldingJobOncePerPass )
{
	int cRuns = 0;
	CTestJob *pJob = new CTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		for ( int i = 0; i < 3; ++i )
		{
			++cRuns;
			job.BYield();
		}
		return true;
	} );
	pJob->StartJobQueued();
	EXPECT_EQ( cRuns, 0 );
	// Queuing already records the yield reason, although the body has not run; the descriptions
	// must still say that the job has not started.
	EXPECT_EQ( pJob->GetPauseReason(), k_EJobPauseReasonYield );
	EXPECT_STREQ( pJob->GetPauseReasonText(), "not started" );
	EXPECT_STREQ( pJob->GetWaitDescription().Get(), "Not yet started" );

	for ( int nPass = 1; nPass <= 3; ++nPass )
	{
		SCOPED_TRACE( nPass );
		EXPECT_TRUE( RunYieldPass( m_JobMgr ) );
		EXPECT_EQ( cRuns, nPass );
		EXPECT_STREQ( pJob->GetWaitDescription().Get(), "Yielding (ready to run)" );
	}
	// This pass resumes the job from its third yield. The loop is over, so the job ends, and the
	// pass answers false with nothing left to yield. pJob is gone from here on.
	EXPECT_FALSE( RunYieldPass( m_JobMgr ) );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}

TEST_F( JobTest, NameComesFromTheConstructorTheTypeOrTheClass )
{
	static int32_t s_cLive = 0;
	static const JobType_t s_type = TestJobType( "TypedJob", nullptr, &s_cLive );
	CTestJob *pNameless = new CTestJob( m_JobMgr );
	CTestJob *pNamed = new CTestJob( m_JobMgr, {}, "GivenName" );
	CTestJob *pTyped = new CTestJob( m_JobMgr, {}, "GivenName" );
	pTyped->SetJobType( &s_type );
	// Without a given name or a type, the class name appears as typeid spells it in the Itanium
	// C++ ABI: the length 8, then the name.
	EXPECT_STREQ( pNameless->GetName(), "8CTestJob" );
	EXPECT_STREQ( pNamed->GetName(), "GivenName" );
	// The type's name wins over the one given to the constructor.
	EXPECT_STREQ( pTyped->GetName(), "TypedJob" );
	EXPECT_EQ( pTyped->GetNumCurrentJobsOfType(), 1 );
	// These jobs never run, so they cannot delete themselves by returning from their body.
	for ( CTestJob *pJob : { pNameless, pNamed, pTyped } )
		pJob->AbandonAndDelete();
	EXPECT_EQ( s_cLive, 0 );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}

TEST_F( JobTest, SecondJobTypeMovesTheLiveCount )
{
	// Only the address matters: it gives the first type a non-null message record, which must
	// never be read through.
	static int s_nMessageInfo = 0;
	static int32_t s_cFirst = 0;
	static int32_t s_cSecond = 0;
	static const JobType_t s_first = TestJobType( "First", reinterpret_cast< const MessageInfo_t * >( &s_nMessageInfo ), &s_cFirst );
	static const JobType_t s_second = TestJobType( "Second", nullptr, &s_cSecond );
	CTestJob *pJob = new CTestJob( m_JobMgr );
	pJob->SetJobType( &s_first );
	EXPECT_EQ( s_cFirst, 1 );
	{
		CAssertCapture asserts;
		// The assertion is reported, yet the change goes through: the first counter drops to 0 and
		// the second rises to 1.
		pJob->SetJobType( &s_second );
		EXPECT_EQ( asserts.CountOf( "Can't change job type once it has been set" ), 1 ) << asserts.All();
	}
	EXPECT_EQ( s_cFirst, 0 );
	EXPECT_EQ( s_cSecond, 1 );
	EXPECT_STREQ( pJob->GetName(), "Second" );
	pJob->StartJob( nullptr );
	EXPECT_EQ( s_cSecond, 0 );
}

TEST_F( JobTest, StartListenerHearsFirstRunEveryResumeAndTheEnd )
{
	CScopedJobTicks ticks;
	for ( int32_t nTag : { 7, 0 } )
	{
		SCOPED_TRACE( nTag );
		CRecordingStartListener listener( nTag );
		m_JobMgr.SetJobStartListener( &listener );
		CTestJob *pJob = new CTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
			CScopedJobTicks::AdvanceMicroseconds( 3000 );
			job.BYieldingWaitTime( 1000, "Sleeper" );
			CScopedJobTicks::AdvanceMicroseconds( 2000 );
			// A reason is kept only when none is set, so this one shows up only if the sleep's
			// reason was cleared on resume.
			job.SetWaitReason( "my reason", nullptr );
			job.BYield();
			return true;
		} );
		pJob->StartJob( nullptr );
		// Ticks and server time are moved separately: the ticks give the measured pause of 40000,
		// while the server time makes the 1000 microsecond sleep due.
		CScopedJobTicks::AdvanceMicroseconds( 40000 );
		CSTime::SetServerTimeCur( CSTime::LServerTimeCur() + 1000 );
		// Resumes the sleeper, which runs up to its BYield; the yield pass after it then finishes
		// the job.
		RunSleepersAndTimeouts( m_JobMgr );
		RunYieldPass( m_JobMgr );
		// The listener lives only for this round of the loop, so the manager must let go of it
		// first.
		m_JobMgr.SetJobStartListener( nullptr );

		std::vector< std::string > vecExpected = { "started" };
		// The lifetime is 3000 run, 40000 asleep and 2000 run, 45000 in all; no ticks pass during
		// the yield. With tag 0 only the first call is heard.
		if ( nTag != 0 )
			vecExpected.insert( vecExpected.end(),
				{ "resumed wait for time [Sleeper (1.00ms)] 3000 40000", "resumed my reason [] 2000 0", "ended 45000" } );
		EXPECT_EQ( listener.m_vecCalls, vecExpected );
	}
}

TEST_F( JobTest, AbandonedJobWaitsUntilItsWorkItemStoppedRunning )
{
	CHeldItem *pItem = new CHeldItem;
	bool bWaitReturned = false;
	bool bDestroyed = false;
	CTestJob *pJob = new CTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		job.BYieldingWaitForWorkItem( pItem );
		bWaitReturned = true;
		return true;
	} );
	pJob->m_pbDestroyed = &bDestroyed;
	pJob->StartJob( nullptr );
	// The item must already be running, or abandoning the job would not have to wait for it. The
	// check also comes before the thread is created, since leaving the test with an unjoined
	// std::thread would end the process.
	ASSERT_TRUE( pItem->m_Started.Wait( 10000 ) );

	// AbandonAndDelete blocks this thread until the item stops, so the release has to come from
	// another one.
	std::thread releaser( [ pItem ] {
		ThreadSleep( 100 );
		pItem->m_Release.Set();
	} );
	pJob->AbandonAndDelete();
	EXPECT_TRUE( bDestroyed );
	// The paused coroutine is never resumed, so nothing after the wait in the job's body runs.
	EXPECT_FALSE( bWaitReturned );
	EXPECT_TRUE( pItem->m_bFinished );
	EXPECT_FALSE( pItem->BIsRunning() );
	EXPECT_TRUE( pItem->BQuietCompletion() );
	EXPECT_NE( pItem->GetDeadline(), 0 );
	releaser.join();

	// Its completion finds no job and says nothing.
	CAssertCapture asserts;
	ASSERT_TRUE( WaitForCompletedWorkItems( m_JobMgr ) );
	DispatchCompletedWorkItems( m_JobMgr );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	// The item is still read after the job is gone, so the test gives up its reference last.
	pItem->Release();
}

TEST_F( JobTest, JobOnACoroutineStackIsReported )
{
	CAssertCapture asserts;
	CTestJob *pJob = new CTestJob( m_JobMgr, [ & ]( CTestJob & ) {
		// The object sits on the outer job's coroutine stack and is destroyed when the body
		// returns, so both jobs are gone by the final count.
		CTestJob onStack( m_JobMgr );
		return true;
	} );
	pJob->StartJob( nullptr );
	EXPECT_EQ( asserts.CountOf( "CJob instances should never live on the stack; yielding will break the job manager!" ), 1 ) << asserts.All();
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}

TEST_F( JobTest, EachRunSpanIsATraceScopeNamedAfterTheJob )
{
	CTraceMarkerCapture trace;
	( new CTestJob( m_JobMgr, []( CTestJob &job ) { return job.BYield(); }, "Traced" ) )->StartJob( nullptr );
	EXPECT_EQ( trace.Text(), CTraceMarkerCapture::WithPid( "[Traced] tgid=<pid> begin_ctx=1[Traced] tgid=<pid> end_ctx=1" ) );
	RunYieldPass( m_JobMgr );
	// The captured text accumulates: the resume after the yield opens a second scope with its own
	// context number, 2, and closes it when the job ends.
	EXPECT_EQ( trace.Text(), CTraceMarkerCapture::WithPid( "[Traced] tgid=<pid> begin_ctx=1[Traced] tgid=<pid> end_ctx=1"
															"[Traced] tgid=<pid> begin_ctx=2[Traced] tgid=<pid> end_ctx=2" ) );
}
