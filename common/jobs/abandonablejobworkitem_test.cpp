// The abandonable job work item: abandoned while its body runs, the job resumes at once and the late
// completion reaches nobody; abandoned before, the body never runs; and the offload test.
#include "common/jobs/abandonablejobworkitem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testjob.h"
#include "common/logging/testsupport/recordinglog.h"
#include "common/runtime/testsupport/workitems.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// An item whose body the test can hold open. BRunBody counts the run, signals m_evStarted and then
// waits on the test's event, at most 10 s. The counters are atomic because the pool thread writes
// them while the test's thread reads them; OnAbandoned itself may come from either thread, from
// Abandon or from ThreadProcess.
class CTestAbandonableItem final : public CAbandonableJobWorkItem
{
public:
	CTestAbandonableItem( CJobMgr *pJobMgr, CThreadEvent *pHold ) : CAbandonableJobWorkItem( pJobMgr ), m_pHold( pHold ) {}

	const char *GetWorkItemClassName() const override { return "CTestAbandonableItem"; }
	const char *GetThreadProcessName() const override { return "CTestAbandonableItem::ThreadProcess"; }
	bool BRunBody( CWorkThread * ) override
	{
		++m_cBodyRuns;
		m_evStarted.Set();
		m_pHold->Wait( 10000 );
		return true;
	}
	void OnAbandoned() override { ++m_cAbandoned; }

	CThreadEvent *m_pHold;
	CThreadEvent m_evStarted;
	std::atomic< int > m_cBodyRuns{ 0 };
	std::atomic< int > m_cAbandoned{ 0 };
};

class AbandonableJobWorkItemTest : public ::testing::Test
{
protected:
	// Counts the log lines of completions that found no job. Zero shows that an abandoned item's
	// completion was not routed to a job that had already moved on or ended.
	int NoJobLines()
	{
		int cLines = 0;
		for ( const RecordedEvent_t &event : m_log.Instance().Events() )
			cLines += event.m_strText.find( "completed but job no longer existed" ) != std::string::npos;
		return cLines;
	}

	// Members are destroyed in reverse order, so the manager goes first, while the clock and the
	// log still exist.
	CJobTestClock m_clock;
	CScopedRecordingLog m_log;
	CJobMgr m_JobMgr;
};
} // namespace

TEST_F( AbandonableJobWorkItemTest, AbandonedWhileRunningTheJobResumesAtOnceAndTheLateCompletionReachesNobody )
{
	CThreadEvent holdFirst( true );
	CThreadEvent holdSecond( true );
	CTestAbandonableItem *pFirst = new CTestAbandonableItem( &m_JobMgr, &holdFirst );
	CTestAbandonableItem *pSecond = new CTestAbandonableItem( &m_JobMgr, &holdSecond );
	std::optional< bool > firstResult;
	std::optional< bool > secondResult;
	( new CTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		// This is assigned inside the Abandon call below; the job then goes straight on to its
		// second wait.
		firstResult = job.BYieldingWaitForWorkItem( pFirst );
		// The pool's only thread is still in the first body: this one waits behind it.
		secondResult = job.BYieldingWaitForWorkItem( pSecond );
		return true;
	} ) )->StartJob( nullptr );
	// Abandon must find the body running. Called any earlier, it would only mark the item done,
	// and the job would stay paused until the completion was dispatched.
	ASSERT_TRUE( pFirst->m_evStarted.Wait( 10000 ) );

	CAssertCapture asserts;
	// Abandon routes a failed completion itself, so by the time it returns the job has seen false
	// and paused again on the second item. No dispatch is needed before the checks.
	pFirst->Abandon();
	EXPECT_EQ( firstResult, std::optional< bool >( false ) );
	EXPECT_FALSE( secondResult.has_value() );
	EXPECT_EQ( pFirst->m_cAbandoned.load(), 1 );

	// The first body ends late: its completion leaves the job waiting for the second item.
	holdFirst.Set();
	ASSERT_TRUE( WaitForCompletedWorkItems( m_JobMgr ) );
	// The late completion stops at m_bAbandonedWhileRunning. Routed by job id, it would end the
	// wait for the second item too early.
	DispatchCompletedWorkItems( m_JobMgr );
	EXPECT_FALSE( secondResult.has_value() );
	EXPECT_EQ( NoJobLines(), 0 );

	holdSecond.Set();
	ASSERT_TRUE( WaitForCompletedWorkItems( m_JobMgr ) );
	DispatchCompletedWorkItems( m_JobMgr );
	EXPECT_EQ( secondResult, std::optional< bool >( true ) );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	EXPECT_EQ( pFirst->m_cAbandoned.load(), 1 );
	EXPECT_EQ( pFirst->m_cBodyRuns.load(), 1 );
	EXPECT_EQ( pSecond->m_cAbandoned.load(), 0 );
	EXPECT_EQ( NoJobLines(), 0 );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	// The test's own references go last, after the final reads of the counters.
	pFirst->Release();
	pSecond->Release();
}

TEST_F( AbandonableJobWorkItemTest, AbandonedBeforeItsBodyTheBodyNeverRuns )
{
	// A blocker holds the pool's only thread, so the item waits in the queue.
	CThreadEvent holdBlocker( true );
	CThreadEvent blockerStarted;
	CTestItem *pBlocker = new CTestItem( 1 );
	pBlocker->m_pHold = &holdBlocker;
	pBlocker->m_pStarted = &blockerStarted;
	m_JobMgr.AddWorkItem( pBlocker );
	// The blocker has to occupy the thread before the item is queued, or the item's body could
	// start first.
	ASSERT_TRUE( blockerStarted.Wait( 10000 ) );

	CThreadEvent holdItem( true );
	// Set in advance: a body that ran by mistake would end at once and show up in m_cBodyRuns
	// instead of stalling.
	holdItem.Set();
	CTestAbandonableItem *pItem = new CTestAbandonableItem( &m_JobMgr, &holdItem );
	std::optional< bool > result;
	( new CTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		result = job.BYieldingWaitForWorkItem( pItem );
		return true;
	} ) )->StartJob( nullptr );

	CAssertCapture asserts;
	// No thread runs the item yet, so Abandon just sets m_bDone. OnAbandoned is left to the pool
	// thread and the job's resume to the dispatch, which is why the result is still empty here.
	pItem->Abandon();
	EXPECT_FALSE( result.has_value() );
	holdBlocker.Set();
	// Two completions are due: the blocker's and that of the item whose body was skipped.
	ASSERT_TRUE( WaitForCompletedWorkItems( m_JobMgr, 2 ) );
	DispatchCompletedWorkItems( m_JobMgr );

	EXPECT_EQ( pItem->m_cBodyRuns.load(), 0 );
	EXPECT_EQ( pItem->m_cAbandoned.load(), 1 );
	// The work was never done: the wait does not read as a success.
	EXPECT_EQ( result, std::optional< bool >( false ) );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	EXPECT_EQ( NoJobLines(), 0 );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	pItem->Release();
	pBlocker->Release();
}

TEST_F( AbandonableJobWorkItemTest, OffloadOnlyFromANoBlockThreadInsideAJob )
{
	struct Case_t
	{
		bool bMayBlock;
		bool bInJob;
		bool bExpected;
	};
	const Case_t cases[] = {
		{ true, false, false },
		{ true, true, false },
		{ false, false, false },
		{ false, true, true },
	};
	// The setting outlives this test, so the old value is put back after the loop.
	const bool bMayBlockBefore = ThreadMayBlock();
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( std::string( c.bMayBlock ? "may block" : "no block" ) + ( c.bInJob ? ", in a job" : ", outside jobs" ) );
		ThreadSetMayBlock( c.bMayBlock );
		// Stays empty if the job's body never runs, which would not compare equal to an expected
		// false.
		std::optional< bool > answer;
		if ( c.bInJob )
		{
			( new CTestJob( m_JobMgr, [ &answer ]( CTestJob & ) {
				// StartJob runs the body before it returns, with g_pJobCur set, so the answer is
				// ready for the check below.
				answer = BShouldOffloadBlockingCall();
				return true;
			} ) )->StartJob( nullptr );
		}
		else
		{
			answer = BShouldOffloadBlockingCall();
		}
		EXPECT_EQ( answer, std::optional< bool >( c.bExpected ) );
	}
	ThreadSetMayBlock( bMayBlockBefore );
}
