// A job's wait for a TLS connection's sends: it resumes with success once every accepted send has
// reached the transport, and with failure when its deadline passes first or the connection is
// destroyed under it.
#include "common/tls/opensslconnection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/jobs/testsupport/testjob.h"
#include "common/runtime/scheduledfunction.h"
#include "common/tls/testsupport/tlstestpeers.h"
#include "common/tls/testsupport/tlstesttransport.h"
#include "raro1/testsupport/assertcapture.h"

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
		CJobTestClock clock;
		CJobMgr jobMgr;
		CReleaser< COpenSSLContext > context( TestClientContext( 0, "ca.pem" ) );
		CTLSTestPool pool;
		CTLSTestTransport owner( &pool );
		CAssertCapture asserts;
		RunFrame( jobMgr, pool );
		COpenSSLConnection *pConnection = new COpenSSLConnection( &owner, k_ESSLConnectionType_Client, context.Get(), &pool, nullptr, "localhost" );

		SendsWait_t wait;
		// No peer answers the handshake that the send starts: the send stays pending.
		StartSendingJob( jobMgr, pConnection, { "never written" }, 50000, !bDestroy, &wait );
		ASSERT_FALSE( wait.m_bFinished );
		if ( bDestroy )
		{
			pConnection->ClearConnectionCallback( &owner );
			pConnection->Release();
			pConnection = nullptr;
		}
		// The run that carries the handshake's start holds the last reference until it is dispatched.
		for ( int i = 0; i < 2000 && !wait.m_bFinished; ++i )
		{
			usleep( 1000 );
			CSTime::AdvanceServerTimeCur( bDestroy ? 0 : 1000 );
			RunFrame( jobMgr, pool );
		}
		EXPECT_TRUE( wait.m_bFinished );
		EXPECT_FALSE( wait.m_bResult );
		if ( !bDestroy )
		{
			EXPECT_EQ( wait.m_cPendingAtResume, 1 );
			pConnection->ClearConnectionCallback( &owner );
			pConnection->Release();
		}
		EXPECT_EQ( jobMgr.GetJobCount(), 0 );
		EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	}
}
