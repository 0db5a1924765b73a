// Job futures: what a wait answers by when the signal, the limit or the manager's time-out comes,
// waits on several states, events, signals outside a job and the list of live states.
#include "common/jobs/jobfuture.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testjob.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
class JobFutureTest : public ::testing::Test
{
protected:
	JobFutureTest() { ResetFutureLimitWarningForTesting(); }

	// A job that waits on the state and keeps the answer.
	void StartWaiter( CFutureSharedStateBase *pState, int64_t nLimit, std::optional< int > *pResult )
	{
		( new CTestJob( m_JobMgr, [ pState, nLimit, pResult ]( CTestJob & ) {
			*pResult = CJobFutureBase::YieldingWait( pState, "future", nLimit );
			return true;
		} ) )->StartJob( nullptr );
	}

	// A job that signals the state and ends.
	void SignalFromJob( CFutureSharedStateBase *pState )
	{
		( new CTestJob( m_JobMgr, [ pState ]( CTestJob & ) {
			CJobPromiseBase::Signal( pState );
			return true;
		} ) )->StartJob( nullptr );
	}

	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
};
} // namespace

TEST_F( JobFutureTest, WhatASingleWaitAnswers )
{
	struct Case_t
	{
		const char *pchName;
		bool bSignalBeforeWait;
		int64_t lSignalAt; // offset of a signal from another job; -1: none
		int64_t lLimit;
		int64_t lRunTo; // the clock runs to this offset
		int nExpected;
		int cLimitAsserts;
	};
	const Case_t cases[] = {
		{ "signalled before the limit", false, 500000, k_cMicroSecSecond, 2 * k_cMicroSecSecond, k_EFutureState_Ready, 0 },
		{ "limit first, a late signal", false, 1500000, k_cMicroSecSecond, 2 * k_cMicroSecSecond, k_EFutureState_TimedOut, 0 },
		{ "timed out by the manager", false, -1, 30 * k_cMicroSecSecond, 25 * k_cMicroSecSecond, -1, 1 },
		{ "signalled before the wait", true, -1, 10 * k_cMicroSecSecond, 0, k_EFutureState_Ready, 0 },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CSTime::SetServerTimeCur( k_lT0 );
		ResetFutureLimitWarningForTesting();
		CFutureSharedStateBase *pState = new CFutureSharedStateBase;
		CAssertCapture asserts;
		if ( c.bSignalBeforeWait )
			SignalFromJob( pState );
		std::optional< int > result;
		StartWaiter( pState, c.lLimit, &result );
		// A wait on a state already signalled does not pause.
		EXPECT_EQ( result.has_value(), c.bSignalBeforeWait );

		bool bSignalled = c.lSignalAt < 0;
		for ( int64_t lNow = 0; lNow <= c.lRunTo; lNow += 100000 )
		{
			AdvanceFramesTo( m_JobMgr, k_lT0 + lNow );
			if ( !bSignalled && lNow >= c.lSignalAt )
			{
				bSignalled = true;
				SignalFromJob( pState );
			}
			RunYieldPass( m_JobMgr );
			// Nothing answers before the limit, the signal or the manager's time-out.
			if ( !result.has_value() )
			{
				EXPECT_LT( lNow, std::min( c.lLimit, c.lSignalAt < 0 ? int64_t( 20 * k_cMicroSecSecond ) : c.lSignalAt ) );
			}
		}
		ASSERT_TRUE( result.has_value() );
		EXPECT_EQ( *result, c.nExpected );
		// A late signal leaves the limit's mark; the manager's time-out leaves the state untouched.
		EXPECT_EQ( pState->m_eSignalState, c.nExpected < 0 ? int( k_EFutureState_Pending ) : c.nExpected );
		EXPECT_EQ( asserts.CountOf( "nMicroSecLimit should be smaller than overall job timeout" ), c.cLimitAsserts ) << asserts.All();
		EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
		EXPECT_EQ( pState->GetRefCount(), 1 );
		pState->Release();
	}
}

TEST_F( JobFutureTest, TheLimitWarningIsGivenOncePerProcess )
{
	CAssertCapture asserts;
	for ( int i = 0; i < 2; ++i )
	{
		CSTime::SetServerTimeCur( k_lT0 );
		CFutureSharedStateBase *pState = new CFutureSharedStateBase;
		std::optional< int > result;
		StartWaiter( pState, 30 * k_cMicroSecSecond, &result );
		AdvanceFramesTo( m_JobMgr, k_lT0 + 25 * k_cMicroSecSecond );
		EXPECT_EQ( result, std::optional< int >( -1 ) );
		pState->Release();
	}
	EXPECT_EQ( asserts.CountOf( "nMicroSecLimit should be smaller than overall job timeout" ), 1 ) << asserts.All();
}

TEST_F( JobFutureTest, AWaitOnSeveralStatesWakesAtTheLastOneStillPending )
{
	struct Case_t
	{
		const char *pchName;
		int cReadyBefore; // states signalled before the wait
	};
	const Case_t cases[] = {
		{ "none ready", 0 },
		{ "one of three ready", 1 },
		{ "all ready", 3 },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CUtlVector< CFutureSharedStateBase * > vecStates;
		for ( int i = 0; i < 3; ++i )
			vecStates.Append( new CFutureSharedStateBase );
		for ( int i = 0; i < c.cReadyBefore; ++i )
			SignalFromJob( vecStates[ i ] );

		std::optional< bool > result;
		( new CTestJob( m_JobMgr, [ &vecStates, &result ]( CTestJob &job ) {
			result = job.BYieldingWaitForAllFutures( "three", vecStates, 10 * k_cMicroSecSecond, nullptr );
			return true;
		} ) )->StartJob( nullptr );

		for ( int i = c.cReadyBefore; i < 3; ++i )
		{
			EXPECT_FALSE( result.has_value() ) << i;
			SignalFromJob( vecStates[ i ] );
			RunYieldPass( m_JobMgr );
		}
		EXPECT_EQ( result, std::optional< bool >( true ) );
		for ( CFutureSharedStateBase *pState : vecStates )
		{
			EXPECT_EQ( pState->m_eSignalState, k_EFutureState_Ready );
			pState->Release();
		}
		EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	}
}

// A job deleted while it waits lets go of its states: no reference stays behind, and a later signal
// looks for no job.
TEST_F( JobFutureTest, AJobAbandonedInAWaitLeavesNothingBehind )
{
	CUtlVector< CFutureSharedStateBase * > vecStates;
	for ( int i = 0; i < 3; ++i )
		vecStates.Append( new CFutureSharedStateBase );
	SignalFromJob( vecStates[ 0 ] );

	CTestJob *pWaiter = new CTestJob( m_JobMgr, [ &vecStates ]( CTestJob &job ) {
		job.BYieldingWaitForAllFutures( "three", vecStates, 10 * k_cMicroSecSecond, nullptr );
		ADD_FAILURE() << "an abandoned wait never returns";
		return true;
	} );
	pWaiter->StartJob( nullptr );
	for ( CFutureSharedStateBase *pState : vecStates )
		EXPECT_EQ( pState->GetRefCount(), 2 );

	CAssertCapture asserts;
	pWaiter->AbandonAndDelete();
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	SignalFromJob( vecStates[ 1 ] );
	SignalFromJob( vecStates[ 2 ] );
	RunYieldPass( m_JobMgr );
	AdvanceFramesTo( m_JobMgr, k_lT0 + 20 * k_cMicroSecSecond );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	for ( CFutureSharedStateBase *pState : vecStates )
	{
		EXPECT_EQ( pState->GetRefCount(), 1 );
		pState->Release();
	}
}

TEST_F( JobFutureTest, Events )
{
	for ( bool bManualReset : { false, true } )
	{
		SCOPED_TRACE( bManualReset ? "manual reset" : "auto reset" );
		CJobEvent event( &m_JobMgr, bManualReset );
		std::vector< int > vecResults;
		( new CTestJob( m_JobMgr, [ &event, &vecResults ]( CTestJob & ) {
			vecResults.push_back( event.YieldingWait( "event", k_cMicroSecSecond ) );
			vecResults.push_back( event.YieldingWait( "event", k_cMicroSecSecond ) );
			return true;
		} ) )->StartJob( nullptr );
		ASSERT_TRUE( vecResults.empty() );

		// Set outside any job; the second Set changes nothing.
		event.Set();
		event.Set();
		EXPECT_TRUE( event.BIsSet() );
		RunYieldPass( m_JobMgr );
		ASSERT_GE( vecResults.size(), 1u );
		EXPECT_EQ( vecResults[ 0 ], k_EFutureState_Ready );
		EXPECT_EQ( event.BIsSet(), bManualReset );
		EXPECT_EQ( event.GetState()->m_eSignalState, k_EFutureState_Pending );

		if ( bManualReset )
		{
			// Still set: the second wait answers at once.
			ASSERT_EQ( vecResults.size(), 2u );
			EXPECT_EQ( vecResults[ 1 ], k_EFutureState_Ready );
			EXPECT_TRUE( event.BIsSet() );
			event.Reset();
			EXPECT_FALSE( event.BIsSet() );
		}
		else
		{
			// Unset: the second wait runs to its limit.
			EXPECT_EQ( vecResults.size(), 1u );
			AdvanceFramesTo( m_JobMgr, CSTime::LServerTimeCur() + k_cMicroSecSecond );
			ASSERT_EQ( vecResults.size(), 2u );
			EXPECT_EQ( vecResults[ 1 ], k_EFutureState_TimedOut );
		}
		EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	}
}

TEST_F( JobFutureTest, ASignalOutsideAJobAssertsAndTouchesNoJob )
{
	CFutureSharedStateBase *pState = new CFutureSharedStateBase;
	CJobPromiseBase promise( pState );
	std::optional< int > result;
	StartWaiter( pState, k_cMicroSecSecond, &result );

	{
		CAssertCapture asserts;
		promise.Signal();
		EXPECT_EQ( asserts.CountOf( "NULL != g_pJobCur" ), 1 ) << asserts.All();
	}
	EXPECT_EQ( pState->m_eSignalState, k_EFutureState_Pending );
	RunYieldPass( m_JobMgr );
	EXPECT_FALSE( result.has_value() );

	// A wait outside a job fails the same way.
	{
		CAssertCapture asserts;
		EXPECT_EQ( CJobFutureBase::YieldingWait( pState, "outside", k_cMicroSecSecond ), -1 );
		EXPECT_EQ( asserts.CountOf( "NULL != g_pJobCur" ), 1 ) << asserts.All();
	}

	AdvanceFramesTo( m_JobMgr, k_lT0 + k_cMicroSecSecond );
	EXPECT_EQ( result, std::optional< int >( k_EFutureState_TimedOut ) );
}

TEST_F( JobFutureTest, TheListOfStatesStaysWholeWhenAMiddleStateIsFreed )
{
	CFutureSharedStateBase *const pHeadBefore = g_pAllFutureSharedStates;
	CFutureSharedStateBase *pFirst = new CFutureSharedStateBase;
	CFutureSharedStateBase *pMiddle = new CFutureSharedStateBase;
	CFutureSharedStateBase *pLast = new CFutureSharedStateBase;
	{
		// Futures and promises hold references of their own.
		CJobFutureBase future( pMiddle );
		CJobPromiseBase promise( pMiddle );
		EXPECT_EQ( pMiddle->GetRefCount(), 2 );
	}

	std::vector< CFutureSharedStateBase * > vecWalk;
	for ( CFutureSharedStateBase *pState = g_pAllFutureSharedStates; pState != pHeadBefore; pState = pState->GetNext() )
		vecWalk.push_back( pState );
	EXPECT_EQ( vecWalk, ( std::vector< CFutureSharedStateBase * >{ pLast, pFirst } ) );

	pLast->Release();
	EXPECT_EQ( g_pAllFutureSharedStates, pFirst );
	pFirst->Release();
	EXPECT_EQ( g_pAllFutureSharedStates, pHeadBefore );
}
