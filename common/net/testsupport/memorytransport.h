// Test helpers of the connection base class: a transport whose connections come in pairs inside this
// process (what one side sends lands in its twin's inbox, delivered when the test says so, so nothing
// ever leaves the process), an owner that records what reaches it, a TLS callback with a context, and
// the network core started on a manager of its own with the steps of a main loop. Each connection
// holds an unconnected socket of its own so that socket options and closing behave as for a transport.
// Main thread only, like the core.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/net.h"
#include "common/net/netconnection.h"
#include "common/net/netpacket.h"
#include "common/net/nettransport.h"
#include "common/net/tcpstreamparser.h"
#include "common/net/testsupport/transporttable.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/scheduledfunction.h"
#include "common/runtime/workthreadpool.h"
#include "common/tls/opensslconnection.h"
#include "common/tls/opensslcontext.h"
#include "raro1/testsupport/ipaddresstext.h"
#include "stat.h"

class CMemoryNetTransport;

// An owner that notes each notification ("OnConnectCompleted", "OnConnectFailed(23,0)",
// "OnDisconnect(38)", "RecvPkt(5)", "OnIncomingConnectionEstablished") and keeps the messages.
class CRecordingOwner : public IConnectionCallback
{
public:
	void OnConnectCompleted( HConnection ) override { Note( "OnConnectCompleted" ); }
	void OnConnectFailed( HConnection, EResult eResult, uint64_t ulExtended ) override
	{
		Note( "OnConnectFailed(" + std::to_string( eResult ) + "," + std::to_string( ulExtended ) + ")" );
	}
	void OnDisconnect( HConnection, EResult eResult ) override { Note( "OnDisconnect(" + std::to_string( eResult ) + ")" ); }
	void RecvPkt( CNetPacket *pPacket ) override
	{
		m_vecMessages.emplace_back( reinterpret_cast< const char * >( pPacket->PubData() ), pPacket->CubData() );
		Note( "RecvPkt(" + std::to_string( pPacket->CubData() ) + ")" );
	}
	bool BOnIncomingConnection( const CIPAndPort &, const CIPAndPort & ) override { return true; }
	void OnIncomingConnectionEstablished( HConnection, const CIPAndPort &, const CIPAndPort & ) override { Note( "OnIncomingConnectionEstablished" ); }

	bool BHas( const std::string &strEvent ) const
	{
		for ( const std::string &str : m_vecEvents )
		{
			if ( str == strEvent )
				return true;
		}
		return false;
	}

	std::vector< std::string > m_vecEvents;
	std::vector< std::string > m_vecMessages;
	// Sees each notification as it arrives.
	std::function< void( const std::string & ) > m_fnOnEvent;

private:
	void Note( const std::string &strEvent )
	{
		m_vecEvents.push_back( strEvent );
		if ( m_fnOnEvent )
			m_fnOnEvent( strEvent );
	}
};

// Hands out its context (one reference for each connection) and answers the certificate check.
class CTestSSLCallback : public INetSSLConnectionCallback
{
public:
	// Takes over the caller's reference.
	explicit CTestSSLCallback( COpenSSLContext *pContext ) : m_pContext( pContext ) {}
	~CTestSSLCallback()
	{
		if ( m_pContext )
			m_pContext->Release();
	}
	CTestSSLCallback( const CTestSSLCallback & ) = delete;
	CTestSSLCallback &operator=( const CTestSSLCallback & ) = delete;

	COpenSSLContext *GetSSLContextForNewConnection( CNetConnection * ) override
	{
		if ( m_pContext )
			m_pContext->AddRef();
		return m_pContext;
	}
	bool BVerifyCertificate( CNetConnection *, ISSLConnection *, ISSLCertificate * ) override
	{
		++m_cVerifyCalls;
		return m_bAccept;
	}

	std::atomic< bool > m_bAccept{ true };
	std::atomic< int > m_cVerifyCalls{ 0 };

private:
	COpenSSLContext *m_pContext;
};

class CMemoryNetConnection : public CNetConnection
{
public:
	explicit CMemoryNetConnection( CMemoryNetTransport &transport ) : m_Transport( transport ) {}
	~CMemoryNetConnection() override
	{
		if ( m_pTwin && m_pTwin->m_pTwin == this )
			m_pTwin->m_pTwin = nullptr;
		if ( m_hSocket != INVALID_SOCKET )
			close( m_hSocket );
		m_hSocket = INVALID_SOCKET;
	}

	// Levers.
	void SetState( EConnectionState eState ) { m_EConnectionState = eState; }
	void SetHandshakePending( bool bPending ) { m_bSSLHandshakePending = bPending; }
	void SetRemoteAddress( const CIPAndPort &adr ) { m_adrRemote = adr; }
	void OpenSocket()
	{
		if ( m_hSocket == INVALID_SOCKET )
			m_hSocket = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	}
	// What the twin sent and this side has not been handed yet.
	std::string m_strInbox;
	CMemoryNetConnection *m_pTwin = nullptr;
	bool m_bSendBlocked = false;
	int32_t m_cubRecvBuffer = 65536;
	// Every accepted BInternalAsyncSend, by size; and the transport calls in order.
	std::vector< uint32_t > m_vecSentSizes;
	std::vector< std::string > m_vecCalls;
	// Polls of several connections in order, when a test gives the list.
	std::vector< HConnection > *m_pvecPollLog = nullptr;
	int m_cFakeStateEvaluations = 0;

	// The inbox, as the transport's receive path hands it on (borrowed bytes, ciphertext under TLS).
	bool DeliverInbox()
	{
		// A closed socket receives nothing more.
		if ( m_hSocket == INVALID_SOCKET )
			m_strInbox.clear();
		if ( m_strInbox.empty() )
			return false;
		const std::string strBytes = std::move( m_strInbox );
		m_strInbox.clear();
		Deliver( strBytes, false );
		return true;
	}
	// Bytes that never went through TLS (the intra-process path).
	void DeliverPlaintext( const std::string &strBytes ) { Deliver( strBytes, true ); }

	EConnectionType GetConnectionType() override;
	bool BInternalAsyncConnect( const CIPAndPort *pAddrs, int32_t, const CIPAndPort *, uint32_t, int32_t ) override
	{
		m_adrRemote = pAddrs[ 0 ];
		OpenSocket();
		if ( !BAttachSSLConnection() )
			return false;
		m_EConnectionState = k_EConnectionStateConnecting;
		return true;
	}
	bool BInternalAsyncSend( const void *pubData, uint32_t cubData, bool, bool ) override
	{
		// A closed socket writes nothing more.
		if ( m_hSocket == INVALID_SOCKET )
			return false;
		m_vecSentSizes.push_back( cubData );
		m_cubTotalSent += cubData;
		if ( m_pTwin )
			m_pTwin->m_strInbox.append( static_cast< const char * >( pubData ), cubData );
		return true;
	}
	bool BGracefulShutdown() override
	{
		m_vecCalls.push_back( "BGracefulShutdown" );
		m_EConnectionState = k_EConnectionStateDisconnecting;
		return true;
	}
	// As the TCP transport: the TLS connection first; a TLS host reports itself after its handshake.
	void SetIncoming( int hSocket, const CIPAndPort &adrRemote ) override
	{
		CNetConnection::SetIncoming( hSocket, adrRemote );
		if ( !BAttachSSLConnection() )
		{
			CloseSocket();
			return;
		}
		if ( m_pSSLConnectionData )
			m_bSSLHandshakePending = true;
		else
			m_pConnectionCallback->OnIncomingConnectionEstablished( m_hConnection, m_adrRemote, m_adrLocal );
	}
	void RemoveFromTableAndDelete() override;
	void BPollConnection() override
	{
		m_vecCalls.push_back( "BPollConnection" );
		if ( m_pvecPollLog )
			m_pvecPollLog->push_back( m_hConnection );
	}
	void SetFakeLocalSystemState( int32_t eState ) override
	{
		++m_cFakeStateEvaluations;
		CNetConnection::SetFakeLocalSystemState( eState );
	}
	bool BIsIntraProcess() override { return false; }
	bool BIsSendBlocked( int32_t ) override { return m_bSendBlocked; }
	bool SetRecvBufferSize( int32_t cub ) override
	{
		m_cubRecvBuffer = cub;
		return true;
	}
	int32_t GetRecvBufferSize() override { return m_cubRecvBuffer; }
	void CloseSocket() override
	{
		m_vecCalls.push_back( "CloseSocket" );
		if ( m_hSocket != INVALID_SOCKET )
			close( m_hSocket );
		m_hSocket = INVALID_SOCKET;
		m_EConnectionState = k_EConnectionStateUnconnected;
	}

private:
	void Deliver( const std::string &strBytes, bool bPlaintext )
	{
		CNetPacket *pPacket = CNet::AllocNetPacket();
		pPacket->Init( m_hConnection, reinterpret_cast< const uint8_t * >( strBytes.data() ), ( uint32_t )strBytes.size(), nullptr, true );
		HandleReceivedPacket( pPacket, bPlaintext );
		pPacket->Release();
	}

	bool BAttachSSLConnection()
	{
		if ( !m_pSSLConnectionData || m_pSSLConnectionData->m_pSSLConnection )
			return true;
		INetSSLConnectionCallback *pSSLCallback = m_pSSLConnectionData->m_pSSLCallback;
		COpenSSLContext *pContext = pSSLCallback ? pSSLCallback->GetSSLContextForNewConnection( this ) : nullptr;
		if ( !pContext )
			return false;
		m_pSSLConnectionData->m_pSSLConnection =
			new COpenSSLConnection( this, pContext->GetConnectionType(), pContext, CNet::GetWorkThreadPool(), nullptr, nullptr );
		pContext->Release();
		return true;
	}

	CMemoryNetTransport &m_Transport;
};

class CMemoryNetTransport : public CTestTransportTable< CMemoryNetConnection >
{
public:
	using CTestTransportTable::CTestTransportTable;

	CNetConnection *CreateConnection( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pConnectionCallback, uint32_t uNetFlags,
		INetKeyCallback *pKeyCallback, IStreamParser *pStreamParser, INetSSLConnectionCallback *pSSLCallback ) override
	{
		CMemoryNetConnection *pConnection = new CMemoryNetConnection( *this );
		pConnection->BInit( hConnection, eMode, pConnectionCallback, uNetFlags, pKeyCallback, pStreamParser, pSSLCallback, nullptr );
		Add( hConnection, pConnection );
		return pConnection;
	}

	// A client made by CNet::AsyncConnect (connecting: the test completes the connect) and, for its
	// peer, a host made by CNet::CreateIncomingConnection; what one sends reaches the other's inbox.
	struct Pair_t
	{
		CMemoryNetConnection *m_pClient;
		CMemoryNetConnection *m_pHost;
	};
	Pair_t Connect( IConnectionCallback *pClientOwner, IConnectionCallback *pHostOwner, uint32_t uNetFlags, INetSSLConnectionCallback *pClientSSL,
		INetSSLConnectionCallback *pHostSSL, const CIPAndPort &adrPeer )
	{
		const HConnection hClient = CNet::AsyncConnect( m_eType, pClientOwner, &adrPeer, uNetFlags, nullptr, pClientSSL, nullptr, k_ENetQOSLevelMedium, -1 );
		const int hHostSocket = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		const HConnection hHost = CNet::CreateIncomingConnection( m_eType, hHostSocket, pHostOwner, nullptr, pHostSSL, &adrPeer, uNetFlags,
			&CKestrel3StreamParser::Get(), 0 );
		Pair_t pair = { Find( hClient ), Find( hHost ) };
		if ( pair.m_pClient && pair.m_pHost )
		{
			pair.m_pClient->m_pTwin = pair.m_pHost;
			pair.m_pHost->m_pTwin = pair.m_pClient;
		}
		return pair;
	}

	// Hands every inbox on; true when any held bytes.
	bool DeliverAll()
	{
		std::vector< HConnection > vecHandles;
		for ( auto &entry : m_mapConnections )
			vecHandles.push_back( entry.first );
		bool bAny = false;
		for ( HConnection hConnection : vecHandles )
		{
			if ( CMemoryNetConnection *pConnection = Find( hConnection ) )
				bAny |= pConnection->DeliverInbox();
		}
		return bAny;
	}
};

inline EConnectionType CMemoryNetConnection::GetConnectionType()
{
	return m_Transport.m_eType;
}

inline void CMemoryNetConnection::RemoveFromTableAndDelete()
{
	m_Transport.Remove( m_hConnection );
	delete this;
}

// The network core started on a manager of its own, with memory transports for TCP and UDP. Its
// destructor deletes what the test left, puts the simulated network state back and shuts the core down.
class CMemoryNetCore
{
public:
	CMemoryNetCore() { CNet::Init( 0, &m_Manager ); }
	~CMemoryNetCore()
	{
		m_tcp.DeleteAll();
		m_udp.DeleteAll();
		RunPoolUntilIdle();
		// Takes the deleted connections' entries out of the poll list.
		CNet::BFrameFuncPollConnections( nullptr );
		CNet::SetFakeLocalSystemState( k_ENetFakeLocalSystemState_Normal );
		CNet::Shutdown();
		CSTime::AdvanceServerTimeCur( ( int32_t )k_cMicroSecNetPacketDeleteDelay );
		FreeDeletedPackets();
	}
	CMemoryNetCore( const CMemoryNetCore & ) = delete;
	CMemoryNetCore &operator=( const CMemoryNetCore & ) = delete;

	// The scheduled functions due at the current frame time.
	static void RunScheduledFunctions()
	{
		CFrameTimeLimit limit( 1000000 );
		GetScheduledFunctionMgr().BFrameFuncRun( &limit );
	}
	// Moves the frame clock and runs what fell due.
	static void AdvanceClock( int64_t cMicroSec )
	{
		CSTime::AdvanceServerTimeCur( ( int32_t )cMicroSec );
		RunScheduledFunctions();
	}
	static bool BDispatchNetworkWork()
	{
		CFrameTimeLimit limit( 100000 );
		return CNet::BFrameFuncHandleCompletedWorkItems( &limit );
	}

	// One main-loop step: the inboxes, the network pool's completions and, with bAdvanceClock, 1 ms of
	// frame time with the scheduled functions due by then.
	void Step( bool bAdvanceClock = true )
	{
		m_tcp.DeliverAll();
		m_udp.DeliverAll();
		BDispatchNetworkWork();
		if ( bAdvanceClock )
			AdvanceClock( 1000 );
		else
			std::this_thread::sleep_for( std::chrono::microseconds( 200 ) );
	}
	bool StepUntil( const std::function< bool() > &fnDone, bool bAdvanceClock = true, int msTimeout = 15000 )
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( msTimeout );
		while ( !fnDone() )
		{
			if ( std::chrono::steady_clock::now() >= deadline )
				return false;
			Step( bAdvanceClock );
		}
		return true;
	}
	// The network pool's completions only (no inbox is handed on, the clock stands) until fnDone.
	bool DispatchUntil( const std::function< bool() > &fnDone, int msTimeout = 15000 )
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( msTimeout );
		while ( !fnDone() )
		{
			if ( std::chrono::steady_clock::now() >= deadline )
				return false;
			BDispatchNetworkWork();
			std::this_thread::sleep_for( std::chrono::microseconds( 200 ) );
		}
		return true;
	}
	// Dispatches the network pool until nothing is queued, in process or completed (at most 10 s).
	bool RunPoolUntilIdle()
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
		for ( ;; )
		{
			BDispatchNetworkWork();
			CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
			if ( !pPool || ( !pPool->BHasPendingWork() && pPool->GetCompletedWorkItemCount() == 0 ) )
				return true;
			if ( std::chrono::steady_clock::now() > deadline )
				return false;
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		}
	}

	CFrameFunctionMgr m_Manager;
	CMemoryNetTransport m_tcp{ k_EConnectionTypeTCP };
	CMemoryNetTransport m_udp{ k_EConnectionTypeUDP };
};

// Two connected TCP connections of the core's memory transport, each the other's twin: what one sends
// lands in the other's inbox. The address only labels them (nothing leaves the process).
struct CMemoryTCPPair
{
	explicit CMemoryTCPPair( CMemoryNetCore &core ) : m_pClient( Connected( core, &m_ClientOwner ) ), m_pHost( Connected( core, &m_HostOwner ) )
	{
		m_pClient->m_pTwin = m_pHost;
		m_pHost->m_pTwin = m_pClient;
	}

	static CMemoryNetConnection *Connected( CMemoryNetCore &core, IConnectionCallback *pOwner )
	{
		CNetConnection *pConnection =
			CNet::CreateConnection( k_EConnectionTypeTCP, k_EConnectionModeClient, pOwner, 0, nullptr, &CKestrel3StreamParser::Get(), nullptr );
		CMemoryNetConnection *pMemory = core.m_tcp.Find( pConnection->GetHConnection() );
		pMemory->SetRemoteAddress( ParsedEndpoint( "127.0.0.1:27015" ) );
		pMemory->OpenSocket();
		pMemory->SetState( k_EConnectionStateConnected );
		return pMemory;
	}

	CRecordingOwner m_ClientOwner;
	CRecordingOwner m_HostOwner;
	CMemoryNetConnection *m_pClient;
	CMemoryNetConnection *m_pHost;
};
