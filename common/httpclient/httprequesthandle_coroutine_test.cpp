// A job waiting for a request: the answer is the request's, an aborted job does not wait, and the
// job's caller-deadline abort is held off while the request runs.
#include "common/httpclient/httprequesthandle.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/httpclient/testsupport/clienttestenv.h"
#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testjob.h"

namespace
{
// Runs a job whose body waits for a request handle and stores the answer in m_result, so an empty
// m_result means the job is still waiting. Most handles are built directly and ended by calling
// DispatchRequest by hand, which forgets the waiting job; a RunYieldPass on the job manager then
// lets the job go on. One test sends its request through the client and runs frames instead.
class RequestJobWaitTest : public ::testing::Test
{
protected:
	RequestJobWaitTest() : m_pClient( m_env.NewClient() ) {}

	// Starts a job that waits for the handle; its answer lands in m_result.
	CTestJob *StartWaiting( CHTTPRequestHandle *pHandle )
	{
		CTestJob *pJob = new CTestJob( m_JobMgr, [ this, pHandle ]( CTestJob & ) {
			m_result = pHandle->BYieldingWaitForRequest();
			return true;
		} );
		// The body runs inside this call up to its first wait, so a handle that is already
		// finished has its answer in m_result on return.
		pJob->StartJob( nullptr );
		return pJob;
	}

	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
	CClientTestEnv m_env;
	// Declared after m_env, so the client is destroyed before the client manager it points to.
	std::unique_ptr< CHTTPClient > m_pClient;
	std::optional< bool > m_result;
};

TEST_F( RequestJobWaitTest, TheJobGetsTheRequestsOutcome )
{
	for ( bool bSuccessful : { true, false } )
	{
		SCOPED_TRACE( bSuccessful ? "successful" : "failed" );
		m_result.reset();
		CReleasedAtEnd< CHTTPClientRequest > request( NewGet( "h.test", "/wait" ) );
		CReleasedAtEnd< CHTTPRequestHandle > handle( new CHTTPRequestHandle( request.Get(), m_pClient.get(), nullptr ) );
		CTestJob *pJob = StartWaiting( handle.Get() );
		EXPECT_FALSE( m_result.has_value() );
		EXPECT_EQ( handle->m_JobIDWaiting, pJob->GetJobID() );
		EXPECT_EQ( handle->m_pJobMgr, &m_JobMgr );
		EXPECT_STREQ( pJob->GetWaitReason(), "http" );
		EXPECT_STREQ( pJob->GetYieldInfo(), "GET http://h.test/wait" );
		EXPECT_STREQ( pJob->GetNoAbortOnCallerDeadlineReason(), "httpclient_start" );

		// Set before the dispatch, because this flag is the answer the job receives.
		handle->m_bSuccessful = bSuccessful;
		handle->DispatchRequest();
		EXPECT_EQ( handle->m_JobIDWaiting, k_GIDNil );
		RunYieldPass( m_JobMgr );
		ASSERT_TRUE( m_result.has_value() );
		EXPECT_EQ( *m_result, bSuccessful );
	}
}

TEST_F( RequestJobWaitTest, ALiveRequestWakesItsJob )
{
	CReleasedAtEnd< CHTTPClientRequest > request( NewGet() );
	CReleasedAtEnd< CHTTPRequestHandle > handle( m_pClient->SendRequest( request.Get(), false ) );
	StartWaiting( handle.Get() );
	// RunFramesUntil runs only frame functions, so the condition itself gives the job manager its
	// pass; without it the job would never wake.
	ASSERT_TRUE( m_env.RunFramesUntil( [ & ] {
		RunYieldPass( m_JobMgr );
		return m_result.has_value();
	} ) );
	EXPECT_FALSE( *m_result ) << "the request fails its address check";
	EXPECT_TRUE( handle->BFinished() );
}

TEST_F( RequestJobWaitTest, AFinishedRequestOrAnAbortedJobDoesNotWait )
{
	CReleasedAtEnd< CHTTPClientRequest > request( NewGet() );
	CReleasedAtEnd< CHTTPRequestHandle > finished( new CHTTPRequestHandle( request.Get(), m_pClient.get(), nullptr ) );
	finished->m_bSuccessful = true;
	finished->DispatchRequest();
	StartWaiting( finished.Get() );
	ASSERT_TRUE( m_result.has_value() );
	EXPECT_TRUE( *m_result );

	m_result.reset();
	CReleasedAtEnd< CHTTPRequestHandle > pending( new CHTTPRequestHandle( request.Get(), m_pClient.get(), nullptr ) );
	pending->m_bSuccessful = true;
	CTestJob *pJob = new CTestJob( m_JobMgr, [ this, &pending ]( CTestJob &job ) {
		// The job is marked aborted before it waits: the call must return false at once and also
		// clear the success flag set above.
		job.m_bAborted = true;
		m_result = pending->BYieldingWaitForRequest();
		return true;
	} );
	pJob->StartJob( nullptr );
	ASSERT_TRUE( m_result.has_value() );
	EXPECT_FALSE( *m_result );
	EXPECT_FALSE( pending->m_bSuccessful );
	EXPECT_EQ( pending->m_JobIDWaiting, k_GIDNil ) << "nobody waits";
	pending->DispatchRequest();
}

TEST_F( RequestJobWaitTest, TheDeadlineAbortIsHeldOffOnlyWhileTheSwitchIsOn )
{
	// Switched off before the job starts, since the reason is fixed by the time StartWaiting
	// returns; the first test sees "httpclient_start" here instead of "never".
	CScopedConVarValue disable( "@bCallerDeadlineAbortJobDisableWhenHTTPReqStart", "0" );
	ASSERT_TRUE( disable.BFound() );
	CReleasedAtEnd< CHTTPClientRequest > request( NewGet() );
	CReleasedAtEnd< CHTTPRequestHandle > handle( new CHTTPRequestHandle( request.Get(), m_pClient.get(), nullptr ) );
	CTestJob *pJob = StartWaiting( handle.Get() );
	EXPECT_STREQ( pJob->GetNoAbortOnCallerDeadlineReason(), "never" );
	handle->DispatchRequest();
	RunYieldPass( m_JobMgr );
	ASSERT_TRUE( m_result.has_value() );
}

} // namespace
