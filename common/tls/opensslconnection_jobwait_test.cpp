// A job's wait for a TLS connection's sends: it resumes with success once every accepted send has
// reached the transport, and with failure when its deadline passes first or the connection is
// destroyed under it; meanwhile the connection's validation reports the waiting job's entry.
#include "common/tls/opensslconnection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/jobs/testsupport/testjob.h"
#include "common/runtime/scheduledfunction.h"
#include "common/tls/testsupport/tlstestpeers.h"
#include "common/tls/testsupport/tlstesttransport.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"

namespace
{
// What the waiting job saw when it resumed.
struct SendsWait_t
{
	bool m_bFinished = false;
	bool m_bResult = false;
	int32_t m_cPendingAtResume = -1;
};

// A job that sends each text, then waits for the sends with the given deadline. bConnectionOutlives:
// the connection is still there when the job resumes, so the job may look at it again.
void StartSendingJob( CJobMgr &jobMgr, ISSLConnection *pConnection, std::vector< std::string > vecSends, int64_t cMicroSecTimeout, bool bConnectionOutlives,
	SendsWait_t *pWait )
{
	CTestJob *pJob = new CTestJob( jobMgr, [ &jobMgr, pConnection, vecSends, cMicroSecTimeout, bConnectionOutlives, pWait ]( CTestJob & ) {
		for ( const std::string &str : vecSends )
			EXPECT_TRUE( pConnection->BAsyncSend( str.data(), ( uint32_t )str.size() ) );
		pWait->m_bResult = pConnection->BYieldingWaitForSendsCompleted( &jobMgr, cMicroSecTimeout );
		if ( bConnectionOutlives )
			pWait->m_cPendingAtResume = pConnection->GetSendsPending();
		pWait->m_bFinished = true;
		return true;
	} );
	pJob->StartJob( nullptr );
}

// The owner's frame: the pool's completions, the manager's yield pass and the scheduled functions.
void RunFrame( CJobMgr &jobMgr, CWorkThreadPool &pool )
{
	pool.DispatchCompletedWorkItems( nullptr, nullptr );
	RunYieldPass( jobMgr );
	CFrameTimeLimit limit( k_cMicroSecJobTestBudget );
	GetScheduledFunctionMgr().BFrameFuncRun( &limit );
}

// A client connection that no peer answers: the handshake a send starts never completes, so the send
// stays pending. The test gives the connection up with Release.
struct UnansweredConnection_t
{
	UnansweredConnection_t()
	{
		RunFrame( m_jobMgr, m_pool );
		m_pConnection = new COpenSSLConnection( &m_owner, k_ESSLConnectionType_Client, m_context.Get(), &m_pool, nullptr, "localhost" );
	}
	void Release()
	{
		m_pConnection->ClearConnectionCallback( &m_owner );
		m_pConnection->Release();
		m_pConnection = nullptr;
	}
	// Frames until the job has resumed (about two seconds at most), the clock moved on by each.
	void RunFramesUntilFinished( const SendsWait_t &wait, int64_t cMicroSecPerFrame )
	{
		for ( int i = 0; i < 2000 && !wait.m_bFinished; ++i )
		{
			usleep( 1000 );
			CSTime::AdvanceServerTimeCur( cMicroSecPerFrame );
			RunFrame( m_jobMgr, m_pool );
		}
	}

	CJobTestClock m_clock;
	CJobMgr m_jobMgr;
	CReleaser< COpenSSLContext > m_context{ TestClientContext( 0, "ca.pem" ) };
	CTLSTestPool m_pool;
	CTLSTestTransport m_owner{ &m_pool };
	CAssertCapture m_asserts;
	COpenSSLConnection *m_pConnection = nullptr;
};
} // namespace

TEST( OpenSSLConnectionJobWait, AJobResumesWhenItsSendsHaveReachedTheTransport )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	CJobTestClock clock;
	CJobMgr jobMgr;
	CTestPeerProcess peer;
	CAssertCapture asserts;
	CReleaser< COpenSSLContext > context( TestClientContext( 0, "ca.pem" ) );
	CTLSTestPool pool;
	CTLSTestTransport transport( &pool );
	RunFrame( jobMgr, pool );
	const int nPort = StartPythonPeer( peer, { "records", "17" } );
	ASSERT_TRUE( nPort != 0 && transport.BConnectTCP( nPort ) ) << peer.Output();
	COpenSSLConnection *pConnection = transport.Start( context.Get(), "localhost" );
	ASSERT_TRUE( transport.PumpUntilHandshakeOrFailure() );
	ASSERT_TRUE( transport.m_bHandshakeCompleted );

	// Nothing pending: the wait answers at once, without suspending the job.
	SendsWait_t idle;
	StartSendingJob( jobMgr, pConnection, {}, 10000000, true, &idle );
	EXPECT_TRUE( idle.m_bFinished );
	EXPECT_TRUE( idle.m_bResult );

	SendsWait_t wait;
	StartSendingJob( jobMgr, pConnection, { "first-", "second-", "thrd" }, 10000000, true, &wait );
	EXPECT_FALSE( wait.m_bFinished ) << "three sends were pending";
	ASSERT_TRUE( transport.PumpUntil( [ & ] {
		RunFrame( jobMgr, pool );
		return wait.m_bFinished;
	} ) );
	EXPECT_TRUE( wait.m_bResult );
	EXPECT_EQ( wait.m_cPendingAtResume, 0 );
	ASSERT_TRUE( transport.PumpUntil( [ & ] {
		peer.BReadOutput( 0 );
		return peer.Output().find( "TOTAL 17" ) != std::string::npos;
	} ) ) << peer.Output();
	EXPECT_EQ( jobMgr.GetJobCount(), 0 );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

TEST( OpenSSLConnectionJobWait, ADeadlineOrADestroyedConnectionWakesTheJobWithFailure )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	for ( bool bDestroy : { false, true } )
	{
		SCOPED_TRACE( bDestroy ? "connection destroyed" : "deadline passed" );
		UnansweredConnection_t c;
		SendsWait_t wait;
		StartSendingJob( c.m_jobMgr, c.m_pConnection, { "never written" }, 50000, !bDestroy, &wait );
		ASSERT_FALSE( wait.m_bFinished );
		if ( bDestroy )
			c.Release();
		// The run that carries the handshake's start holds the last reference until it is dispatched.
		c.RunFramesUntilFinished( wait, bDestroy ? 0 : 1000 );
		EXPECT_TRUE( wait.m_bFinished );
		EXPECT_FALSE( wait.m_bResult );
		if ( !bDestroy )
		{
			EXPECT_EQ( wait.m_cPendingAtResume, 1 );
			c.Release();
		}
		EXPECT_EQ( c.m_jobMgr.GetJobCount(), 0 );
		EXPECT_EQ( c.m_asserts.Count(), 0 ) << c.m_asserts.All();
	}
}

// While a job waits for the sends, the connection's validation reports the list that holds the job.
TEST( OpenSSLConnectionJobWait, ValidationClaimsTheListOfWaitingJobs )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	UnansweredConnection_t c;
	SendsWait_t wait;
	{
		// The worker holds back the run the send queues, so nothing but this thread touches the
		// connection during the walk.
		CTLSTestPool::CGate gate( &c.m_pool );
		StartSendingJob( c.m_jobMgr, c.m_pConnection, { "never written" }, 50000, true, &wait );
		ASSERT_FALSE( wait.m_bFinished );
		CClaimRecorder claims;
		c.m_pConnection->Validate( claims.Validator(), "connection" );
		const std::vector< std::string > vecPaths = claims.Paths();
		EXPECT_EQ( std::count( vecPaths.begin(), vecPaths.end(), "connection/m_listJobsToWakeOnSendsComplete/m_Memory" ), 1 );
		EXPECT_EQ( claims.Validator().GetCurrentNode(), nullptr ) << "every push was popped";
	}
	c.RunFramesUntilFinished( wait, 1000 );
	EXPECT_TRUE( wait.m_bFinished );
	c.Release();
	EXPECT_EQ( c.m_jobMgr.GetJobCount(), 0 );
	EXPECT_EQ( c.m_asserts.Count(), 0 ) << c.m_asserts.All();
}
