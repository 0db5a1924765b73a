/*
 * Checks that a callable wrapped in a work item runs away from the job's thread and that the
 * waiting job gets its result. Each job makes its item, waits for it and releases it, while the
 * test's thread dispatches completions until the job sets its flag. The thread names show where
 * the callable ran.
 */
#include "common/jobs/internallambdaworkitem.h"

#include <gtest/gtest.h>

#include <optional>
#include <pthread.h>
#include <string>

#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testjob.h"

namespace
{
std::string ThreadName()
{
	// Zero-filled, so a failed name lookup gives an empty string.
	char szName[ 32 ] = {};
	pthread_getname_np( pthread_self(), szName, sizeof( szName ) );
	return szName;
}

// Dispatches completions (at most 10 s) until the flag is set.
void DispatchUntil( CJobMgr &jobMgr, const bool &bDone )
{
	// A plain bool is enough: the job sets it on this thread, inside the dispatch call.
	for ( int i = 0; i < 10000 && !bDone; ++i )
	{
		DispatchCompletedWorkItems( jobMgr );
		if ( !bDone )
			ThreadSleep( 1 );
	}
}
} // namespace

// The callable runs on a pool thread while the job waits; the job reads its result afterwards.
TEST( InternalLambdaWorkItem, RunsOnAPoolThreadForTheWaitingJob )
{
	CJobTestClock clock;
	CJobMgr jobMgr;
	const std::string strMainThread = ThreadName();
	std::string strWorkThread;
	std::optional< int > result;
	bool bDone = false;
	CTestJob *pJob = new CTestJob( jobMgr, [ & ]( CTestJob &job ) {
		int a = 20, b = 22;
		// The numbers are captured by value because they live on the job's stack, which is not in
		// place during the wait. The string belongs to the test's own stack and may be captured by
		// reference.
		auto *pItem = new CInternalLambdaWorkItem< int >( "AddTwoNumbers", [ a, b, &strWorkThread ] {
			strWorkThread = ThreadName();
			return a + b;
		} );
		EXPECT_EQ( pItem->GetJobID(), job.GetJobID().ToUint64() ) << "made inside the job, it carries the job's id";
		EXPECT_STREQ( pItem->GetWorkItemClassName(), "AddTwoNumbers" );
		EXPECT_STREQ( pItem->GetThreadProcessName(), "AddTwoNumbers" );
		EXPECT_TRUE( job.BYieldingWaitForWorkItem( pItem ) );
		// GetResult returns a reference into the item, so the value is copied out before Release.
		result = pItem->GetResult();
		pItem->Release();
		bDone = true;
		return true;
	} );
	pJob->StartJob( nullptr );
	// Holds even if the callable has already finished, since the job resumes only when this thread
	// dispatches the completion.
	EXPECT_FALSE( bDone ) << "the job waits for the item";
	DispatchUntil( jobMgr, bDone );
	EXPECT_EQ( result, 42 );
	EXPECT_NE( strWorkThread, strMainThread );
	EXPECT_FALSE( strWorkThread.empty() );
}

TEST( InternalLambdaWorkItem, CallableWithoutResult )
{
	CJobTestClock clock;
	CJobMgr jobMgr;
	int cCalls = 0;
	bool bDone = false;
	CTestJob *pJob = new CTestJob( jobMgr, [ & ]( CTestJob &job ) {
		auto *pItem = new CInternalLambdaWorkItem<>( "CountOnce", [ &cCalls ] { ++cCalls; } );
		EXPECT_TRUE( job.BYieldingWaitForWorkItem( pItem ) );
		pItem->Release();
		bDone = true;
		return true;
	} );
	pJob->StartJob( nullptr );
	DispatchUntil( jobMgr, bDone );
	EXPECT_EQ( cCalls, 1 );

	// Outside a job it carries no job id.
	CInternalLambdaWorkItem<> item( "Outside", [] {} );
	// No job is current here, so the constructor leaves the id unset.
	EXPECT_EQ( item.GetJobID(), k_ulWorkItemNoJobID );
}
