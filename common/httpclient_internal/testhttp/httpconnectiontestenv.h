// Test helpers of the connection tests: the client test environment with the network core started
// over the test's frame-function manager and the scheduled functions run by it (the frame clock set
// from the platform clock each frame), and requests handed to a client the way the resolve step
// leaves them: addresses set, finalised, routed with SendRequestForHandle.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/httpclient/testsupport/clienttestenv.h"
#include "common/httpclient/testsupport/httpclienttest.h"
#include "common/logging/logger.h"
#include "common/logging/testsupport/recordinglog.h"
#include "common/net/net.h"
#include "common/net/netpacket.h"
#include "common/runtime/completionportmanager.h"
#include "common/runtime/scheduledfunction.h"
#include "common/runtime/workthreadpool.h"
#include "common/transports/tcpconnection.h"
#include "stat.h"
#include "zuza0/platform.h"

class CHTTPConnectionTestEnv : public CClientTestEnv
{
public:
	// With bLoopbackTCP the connections run over real sockets (the TCP transport with the
	// completion-port manager); without, a test registers its own transport.
	explicit CHTTPConnectionTestEnv( bool bLoopbackTCP = false ) : m_bLoopbackTCP( bLoopbackTCP )
	{
		SetFrameClock();
		if ( m_bLoopbackTCP )
		{
			g_CompletionPortManager.Start( 2 );
			CTCPConnection::GlobalInit( 0, &m_FrameFunctionMgr );
		}
		else
		{
			CNet::Init( 0, &m_FrameFunctionMgr );
		}
		m_FrameFunctionMgr.Register( &GetScheduledFunctionMgr().GetFrameFunction() );
	}
	~CHTTPConnectionTestEnv()
	{
		// What the connections left to the network core (their disconnects) runs and is collected
		// first: its shutdown drops work items still in process.
		RunFrames( BNetWorkDone );
		m_FrameFunctionMgr.Deregister( &GetScheduledFunctionMgr().GetFrameFunction() );
		CNet::SetFakeLocalSystemState( k_ENetFakeLocalSystemState_Normal );
		CNet::Shutdown();
		if ( m_bLoopbackTCP )
		{
			// Records of the connections the shutdown deleted are only freed.
			CTCPConnection::BFrameFuncRunConnections( nullptr );
			g_CompletionPortManager.Stop();
		}
		// Received packets are freed some time after their last use.
		CSTime::AdvanceServerTimeCur( ( int32_t )k_cMicroSecNetPacketDeleteDelay );
		FreeDeletedPackets();
	}
	CHTTPConnectionTestEnv( const CHTTPConnectionTestEnv & ) = delete;
	CHTTPConnectionTestEnv &operator=( const CHTTPConnectionTestEnv & ) = delete;

	// Frames with the frame clock following the platform clock, until the condition holds (true) or
	// 10 s pass.
	bool RunFrames( const std::function< bool() > &fnDone )
	{
		return RunFramesUntil( [ & ] {
			SetFrameClock();
			return fnDone();
		} );
	}
	// A few frames, for what is due at once (a deferred abort, queued network work). What the network
	// core's work threads bring back (the deletion of a closed connection) may or may not have come
	// by then: a test looks a connection up again after frames (Made, SentBy) rather than keep it.
	void Settle( int cFrames = 5 )
	{
		for ( int i = 0; i < cFrames; ++i )
		{
			SetFrameClock();
			RunOneFrame();
		}
	}

	// No work item of the network core waits, runs, or waits to be handled.
	static bool BNetWorkDone()
	{
		const CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
		return !pPool || ( !pPool->BHasPendingWork() && pPool->GetWorkItemsInProcessCount() == 0 && pPool->GetCompletedWorkItemCount() == 0 );
	}

	static void SetFrameClock() { CSTime::SetServerTimeCur( ( uint64_t )Plat_USTime() + 1000000 ); }

private:
	bool m_bLoopbackTCP;
};

// The client's log lines while it lives, at every level of the "httpclient" group.
class CHTTPClientLogCapture
{
public:
	CHTTPClientLogCapture() : m_levels( k_ESpewHTTPClient, 5, 5 ) {}
	std::string Text()
	{
		CLogger::FlushEventQueue( false );
		std::string strText;
		for ( const std::string &strLine : m_log.Lines() )
			strText += strLine;
		return strText;
	}
	bool BHas( const std::string &strPart ) { return Text().find( strPart ) != std::string::npos; }
	// The console and log-file levels of each line that holds strPart, in order.
	std::vector< std::pair< int32_t, int32_t > > LevelsOf( const std::string &strPart )
	{
		CLogger::FlushEventQueue( false );
		std::vector< std::pair< int32_t, int32_t > > vecLevels;
		for ( const RecordedEvent_t &event : m_log.Instance().Events() )
		{
			if ( event.m_strText.find( strPart ) != std::string::npos )
				vecLevels.emplace_back( event.m_nConsoleLevel, event.m_nLogFileLevel );
		}
		return vecLevels;
	}

private:
	CScopedSpewGroupLevels m_levels;
	CScopedRecordingLog m_log;
};

// The host entries' connections: idle (waiting) and in use, summed over every entry.
struct PoolCounts_t
{
	int m_cEntries = 0;
	int m_cWaiting = 0;
	int m_cInUse = 0;
	int m_cQueued = 0;
};
inline PoolCounts_t CountPool( CHTTPClient *pClient )
{
	PoolCounts_t counts;
	CHTTPClient::HostMap_t &map = pClient->GetHostMap();
	for ( int i = map.FirstIndex(); i != CHTTPClient::HostMap_t::InvalidIndex(); i = map.NextIndex( i ) )
	{
		const CHTTPClient::AddrConnectionInfo_t &info = map.Peek( i );
		++counts.m_cEntries;
		counts.m_cWaiting += info.m_pTreeWaitingConnections->Count();
		counts.m_cInUse += info.m_pTreeInUseConnections->Count();
		counts.m_cQueued += info.m_pListWaitingRequestsForAddress->Count();
	}
	return counts;
}

// 127.0.0.1 at the port.
inline CIPAndPort LoopbackAddress( uint16_t usPort )
{
	CIPAndPort adr;
	adr.BSetFromString( "127.0.0.1", nullptr );
	adr.m_usPort = usPort;
	return adr;
}

// A handle for the request as the resolve step leaves it: the server at adrServer, reached through
// adrProxy when given; finalised. One reference, the caller's.
inline CHTTPRequestHandle *NewResolvedHandle( CHTTPClient *pClient, CHTTPClientRequest *pRequest, const CIPAndPort &adrServer,
	const CIPAndPort *pAdrProxy = nullptr )
{
	pRequest->m_ipAndPortServer = adrServer;
	pRequest->m_ipAndPortConnect = pAdrProxy ? *pAdrProxy : adrServer;
	pRequest->m_bUsingProxy = pAdrProxy != nullptr;
	pRequest->FinalizeRequest();
	return new CHTTPRequestHandle( pRequest, pClient, nullptr );
}

// Hands the request to the client as the resolve step would; the handle, with the caller's reference.
inline CHTTPRequestHandle *SendResolved( CHTTPClient *pClient, CHTTPClientRequest *pRequest, const CIPAndPort &adrServer,
	const CIPAndPort *pAdrProxy = nullptr )
{
	CHTTPRequestHandle *pHandle = NewResolvedHandle( pClient, pRequest, adrServer, pAdrProxy );
	pClient->SendRequestForHandle( pHandle, false );
	return pHandle;
}
