// Test helpers: HTTP clients of the bootstrapper's shape (60 s keep-alive, no cache, 3 per host, its
// own TLS context): one for BInit to own, and one on a frame-function manager of the test's own (or
// the one given) with the network core running over it, lent to an updater, with frames that run the
// updater's main-thread step before the client's frame functions, as the main loop does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "common/httpclient/httpclient.h"
#include "common/httpclientmgr/httpclientmgr.h"
#include "common/net/net.h"
#include "common/net/netpacket.h"
#include "common/runtime/completionportmanager.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/scheduledfunction.h"
#include "common/runtime/workthreadpool.h"
#include "common/transports/tcpconnection.h"
#include "stat.h"
#include "kestrelexe/kestrelupdater.h"

// The status text of an updater whose requests go unanswered.
inline constexpr char k_szNoNetwork[] =
	"Duduzoziro needs to be online to update.\t Please confirm your network connection and try again.";

// A client of the bootstrapper's shape for BInit to take over, on a manager of the test process's own
// whose frames never run. It is shut down already, so every request sent through it ends at once
// unanswered, as without a network (JoinPassRunningMainThreadStep sends them); a test that wants
// answers lends a CUpdaterTestClient's client or a sender as well.
inline CHTTPClient *NewUpdaterTestHTTPClient()
{
	static CFrameFunctionMgr s_FrameFunctionMgr;
	static CHTTPClientMgr s_ClientMgr( &s_FrameFunctionMgr );
	CHTTPClient *pClient = new CHTTPClient( &s_ClientMgr, "Bootstrapper", 60, nullptr, 1, 3, nullptr, nullptr, 0 );
	pClient->Shutdown();
	return pClient;
}

// Waits for the updater's pass thread to end while running the main-thread step every millisecond,
// as the main loop does (the pass's requests are sent by it); then joins. False when the pass was
// still running after cSeconds.
inline bool JoinPassRunningMainThreadStep( CKestrelUpdater &updater, int cSeconds = 60 )
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( cSeconds );
	while ( updater.IsRunning() )
	{
		if ( std::chrono::steady_clock::now() > deadline )
			return false;
		updater.RunMainThreadFrame();
		std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	}
	return updater.Join();
}

// The network core over a frame-function manager for a test's lifetime, as the bootstrapper starts it:
// a lent client's requests really connect (on loopback). At the end what the connections left to the
// core runs before it stops.
class CUpdaterTestNetwork
{
public:
	explicit CUpdaterTestNetwork( CFrameFunctionMgr *pFrameFunctionMgr ) : m_pFrameFunctionMgr( pFrameFunctionMgr )
	{
		g_CompletionPortManager.Start( 2 );
		CTCPConnection::GlobalInit( 0, m_pFrameFunctionMgr );
		// The requests' time-outs are scheduled functions.
		m_pFrameFunctionMgr->Register( &GetScheduledFunctionMgr().GetFrameFunction() );
	}
	~CUpdaterTestNetwork()
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
		for ( ;; )
		{
			const CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
			if ( !pPool || ( !pPool->BHasPendingWork() && pPool->GetWorkItemsInProcessCount() == 0 && pPool->GetCompletedWorkItemCount() == 0 ) )
				break;
			if ( std::chrono::steady_clock::now() > deadline )
				break;
			for ( EFrameType eType : { k_EFrameTypeRunOnce, k_EFrameTypeRunUntilCompleted, k_EFrameTypeRunUntilCompletedLowPri } )
				m_pFrameFunctionMgr->BRun( eType, nullptr );
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		}
		m_pFrameFunctionMgr->Deregister( &GetScheduledFunctionMgr().GetFrameFunction() );
		CNet::Shutdown();
		CTCPConnection::BFrameFuncRunConnections( nullptr );
		g_CompletionPortManager.Stop();
		CSTime::AdvanceServerTimeCur( ( int32_t )k_cMicroSecNetPacketDeleteDelay );
		FreeDeletedPackets();
	}
	CUpdaterTestNetwork( const CUpdaterTestNetwork & ) = delete;
	CUpdaterTestNetwork &operator=( const CUpdaterTestNetwork & ) = delete;

private:
	CFrameFunctionMgr *m_pFrameFunctionMgr;
};

class CUpdaterTestClient
{
public:
	explicit CUpdaterTestClient( CKestrelUpdater &updater, CFrameFunctionMgr *pFrameFunctionMgr = nullptr )
		: m_Updater( updater ), m_pFrameFunctionMgr( pFrameFunctionMgr ? pFrameFunctionMgr : &m_OwnFrameFunctionMgr ),
		  m_Network( m_pFrameFunctionMgr ), m_ClientMgr( m_pFrameFunctionMgr ), m_Client( &m_ClientMgr, "Bootstrapper", 60, nullptr, 1, 3, nullptr, nullptr, 0 )
	{
		m_Updater.SetHTTPClientForTesting( &m_Client );
	}
	~CUpdaterTestClient()
	{
		m_Updater.SetHTTPClientForTesting( nullptr );
		m_Client.Shutdown();
	}
	CUpdaterTestClient( const CUpdaterTestClient & ) = delete;
	CUpdaterTestClient &operator=( const CUpdaterTestClient & ) = delete;

	CHTTPClient &Client() { return m_Client; }

	// The updater's step, then every frame type once; bClientFrames false runs the updater's step alone.
	void RunFrame( bool bClientFrames = true )
	{
		m_Updater.RunMainThreadFrame();
		if ( !bClientFrames )
			return;
		m_pFrameFunctionMgr->BRun( k_EFrameTypeRunOnce, nullptr );
		m_pFrameFunctionMgr->BRun( k_EFrameTypeRunUntilCompleted, nullptr );
		m_pFrameFunctionMgr->BRun( k_EFrameTypeRunUntilCompletedLowPri, nullptr );
	}
	// Frames every millisecond until the condition holds (true) or the time is up.
	bool RunFramesUntil( const std::function< bool() > &fnDone, int cSeconds = 20, bool bClientFrames = true )
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( cSeconds );
		while ( !fnDone() )
		{
			if ( std::chrono::steady_clock::now() > deadline )
				return false;
			RunFrame( bClientFrames );
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		}
		return true;
	}

private:
	CKestrelUpdater &m_Updater;
	CFrameFunctionMgr m_OwnFrameFunctionMgr;
	CFrameFunctionMgr *m_pFrameFunctionMgr;
	CUpdaterTestNetwork m_Network;
	CHTTPClientMgr m_ClientMgr;
	CHTTPClient m_Client;
};
