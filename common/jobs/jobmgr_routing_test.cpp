// Completed work items reach the job that waits for them, and only the wait they were made for.
#include "common/jobs/jobmgr.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/jobs/testsupport/helditem.h"
#include "common/jobs/testsupport/testjob.h"
#include "raro1/testsupport/assertcapture.h"

// The first wait times out while its item still runs; that item's completion then arrives while the
// job waits for a second item, and must not end the second wait.
TEST( JobMgrRouting, ACompletionAfterItsWaitTimedOutWakesNoLaterWait )
{
	CJobTestClock clock;
	CJobMgr jobMgr;
	CHeldItem *pFirst = new CHeldItem;
	CHeldItem *pSecond = new CHeldItem;
	std::vector< bool > vecResults;
	CTestJob *pJob = new CTestJob( jobMgr, [ & ]( CTestJob &job ) {
		vecResults.push_back( job.BYieldingWaitForWorkItem( pFirst ) );
		vecResults.push_back( job.BYieldingWaitForWorkItem( pSecond ) );
		return true;
	} );
	pJob->m_unPauseTimeout = k_cMicroSecSecond;
	pJob->StartJob( nullptr );
	ASSERT_TRUE( pFirst->m_Started.Wait( 10000 ) );
	AdvanceFramesTo( jobMgr, k_lJobTestStartTime + k_cMicroSecSecond );
	ASSERT_EQ( vecResults, std::vector< bool >{ false } );

	CAssertCapture asserts;
	pFirst->m_Release.Set();
	ASSERT_TRUE( WaitForCompletedWorkItems( jobMgr ) );
	DispatchCompletedWorkItems( jobMgr );
	RunYieldPass( jobMgr );
	EXPECT_EQ( vecResults, std::vector< bool >{ false } ) << "the second item has not completed";

	ASSERT_TRUE( pSecond->m_Started.Wait( 10000 ) );
	pSecond->m_Release.Set();
	ASSERT_TRUE( WaitForCompletedWorkItems( jobMgr ) );
	DispatchCompletedWorkItems( jobMgr );
	RunYieldPass( jobMgr );
	EXPECT_EQ( vecResults, ( std::vector< bool >{ false, true } ) );
	EXPECT_EQ( jobMgr.GetJobCount(), 0 );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	pFirst->Release();
	pSecond->Release();
}
