// Test helper: a transport of one connection type whose connections record every operation the
// network core calls on them ("OnDisconnect(1)", "BGracefulShutdown", ...), so handle tests can see
// what reached a connection; and an owner callback that ignores everything. It registers itself with CNet while it lives and deletes the connections
// left in its table at the end. Main thread only, like the core.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/net/netconnection.h"
#include "common/net/nettransport.h"
#include "common/net/testsupport/transporttable.h"

// Lets a test drive the network core against connections that do no I/O. The core creates each
// connection through the transport, which enters it in its table. Most overrides then turn a call
// into text and pass it to one recorder, which appends it to the transport's list and tells an
// optional hook. Connecting, accepting and closing also change the connection's state, and flags
// on the transport make creating, connecting or accepting fail. Each connection refers to its
// transport, so the transport must outlive it. The methods that need the transport's members are
// defined after both classes.
class CTestNetTransport;

// An owner callback that ignores everything (and refuses incoming connections).
class CNullConnectionCallback : public IConnectionCallback
{
public:
	void OnConnectCompleted( HConnection ) override {}
	void OnConnectFailed( HConnection, EResult, uint64_t ) override {}
	void OnDisconnect( HConnection, EResult ) override {}
	void RecvPkt( CNetPacket * ) override {}
	bool BOnIncomingConnection( const CIPAndPort &, const CIPAndPort & ) override { return false; }
	void OnIncomingConnectionEstablished( HConnection, const CIPAndPort &, const CIPAndPort & ) override {}
};

// The overrides replace the base class's behaviour and do not call it, so a recorded OnDisconnect
// or OnConnectFailure does not reach the owner callback. A test that needs a later state sets it
// with SetState.
class CTestNetConnection : public CNetConnection
{
public:
	CTestNetConnection( CTestNetTransport &transport, HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pConnectionCallback,
		uint32_t uNetFlags, IStreamParser *pStreamParser )
		: m_Transport( transport )
	{
		// The base fields are filled in directly. The callback may be null, as Make passes by
		// default, because no override here calls it.
		m_hConnection = hConnection;
		m_EConnectionMode = eMode;
		m_pConnectionCallback = pConnectionCallback;
		m_uNetFlags = uNetFlags;
		m_pStreamParser = pStreamParser;
	}

	// Levers for the tests.
	void SetState( EConnectionState eState ) { m_EConnectionState = eState; }
	void SetAddresses( const CIPAndPort &adrRemote, const CIPAndPort &adrLocal )
	{
		m_adrRemote = adrRemote;
		m_adrLocal = adrLocal;
	}
	// Only stores the descriptor. CloseSocket below neither closes it nor resets the field.
	void SetSocket( int hSocket ) { m_hSocket = hSocket; }
	void SetBytesSent( int64_t cubSent ) { m_cubTotalSent = cubSent; }
	// TLS data as a transport with TLS would attach it (no TLS connection).
	void AttachSSLData( INetSSLConnectionCallback *pSSLCallback )
	{
		// Owned by this connection and freed in its destructor; the callback inside is only
		// borrowed.
		m_pSSLConnectionData = new SSLNetConnectionData_t;
		m_pSSLConnectionData->m_pSSLCallback = pSSLCallback;
	}
	~CTestNetConnection() override
	{
		delete m_pSSLConnectionData;
		// The base destructor runs after this one, so the pointer is cleared to keep it from
		// seeing freed data.
		m_pSSLConnectionData = nullptr;
	}
	// Read by the transport's GetLastPollTime. BPollConnection does not move it, so it stays 0
	// until a test sets it.
	int64_t m_lLastPollTime = 0;

	EConnectionType GetConnectionType() override;
	bool GetConnectPingResults( CUtlVector< ConnectPingResults_t > & ) override { return Record( "GetConnectPingResults" ); }
	void DispatchRecvPacket( const uint8_t *, uint32_t cubData ) override { Record( "DispatchRecvPacket(" + std::to_string( cubData ) + ")" ); }
	void SetFakeLocalSystemState( int32_t eState ) override { Record( "SetFakeLocalSystemState(" + std::to_string( eState ) + ")" ); }
	void AsyncDisconnect() override { Record( "AsyncDisconnect" ); }
	// Answers true but never calls the completion callback, so a test that waits for a completion
	// must report it itself.
	bool BAsyncUnbufferedSend( const void *, uint32_t, IUnbufferedSendCallback * ) override { return Record( "BAsyncUnbufferedSend" ); }
	bool BInternalAsyncConnect( const CIPAndPort *pAddrs, int32_t cAddrs, const CIPAndPort *, uint32_t, int32_t ) override;
	// Accepts the data without adding to m_cubTotalSent; use SetBytesSent to give a count.
	bool BInternalAsyncSend( const void *, uint32_t, bool, bool ) override { return Record( "BInternalAsyncSend" ); }
	bool BGracefulShutdown() override { return Record( "BGracefulShutdown" ); }
	void SetIncoming( int hSocket, const CIPAndPort &adrRemote ) override;
	void RemoveFromTableAndDelete() override;
	void BPollConnection() override { Record( "BPollConnection" ); }
	// Record's true is also the answer here and in BIsSendBlocked, so the core is told that the
	// connection is intra-process and that its sending is blocked, whatever the threshold.
	bool BIsIntraProcess() override { return Record( "BIsIntraProcess" ); }
	bool BIsSendBlocked( int32_t cubThreshold ) override { return Record( "BIsSendBlocked(" + std::to_string( cubThreshold ) + ")" ); }
	bool SetRecvBufferSize( int32_t cub ) override { return Record( "SetRecvBufferSize(" + std::to_string( cub ) + ")" ); }
	// Fixed and not recorded: after SetRecvBufferSize(4096) the call is in the list, but this
	// still answers 1024.
	int32_t GetRecvBufferSize() override { return 1024; }
	const char *GetDisconnectDescription() override { return "test disconnect"; }
	void OnDisconnect( EResult eResult ) override { Record( "OnDisconnect(" + std::to_string( eResult ) + ")" ); }
	void Disconnect( EResult eResult ) override { Record( "Disconnect(" + std::to_string( eResult ) + ")" ); }
	void OnConnectionSucceeded() override { Record( "OnConnectionSucceeded" ); }
	void OnConnectFailure( EResult eResult, uint64_t ) override { Record( "OnConnectFailure(" + std::to_string( eResult ) + ")" ); }
	void CloseSocket() override
	{
		Record( "CloseSocket" );
		// Set after the record, so the hook still sees the state from before the close.
		m_EConnectionState = k_EConnectionStateUnconnected;
	}
	// The new level comes first in the text: a change from 1 to 2 reads "OnQOSLevelChanged(2,1)".
	void OnQOSLevelChanged( int32_t nNew, int32_t nOld ) override { Record( "OnQOSLevelChanged(" + std::to_string( nNew ) + "," + std::to_string( nOld ) + ")" ); }

	void RecvPlaintext( const void *, uint32_t ) override { Record( "RecvPlaintext" ); }
	void SendEncryptedData( const void *, uint32_t ) override { Record( "SendEncryptedData" ); }
	void HandleSSLFailure( EResult ) override { Record( "HandleSSLFailure" ); }
	void OnHandshakeCompleted() override { Record( "OnHandshakeCompleted" ); }
	void OnSSLShutdownCompleted() override { Record( "OnSSLShutdownCompleted" ); }
	bool BVerifyCertificate( ISSLConnection *, ISSLCertificate * ) override { return Record( "BVerifyCertificate" ); }
	bool OnStreamMessage( const uint8_t *, uint32_t ) override { return Record( "OnStreamMessage" ); }

private:
	// Notes the call with the connection's handle; answers true.
	bool Record( const std::string &strCall );

	CTestNetTransport &m_Transport;
};

class CTestNetTransport : public CTestTransportTable< CTestNetConnection >
{
public:
	using CTestTransportTable::CTestTransportTable;

	CNetConnection *CreateConnection( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pConnectionCallback, uint32_t uNetFlags,
		INetKeyCallback *, IStreamParser *pStreamParser, INetSSLConnectionCallback * ) override
	{
		// Counts attempts, so a refused creation is included.
		++m_cCreated;
		if ( m_bRefuseCreate )
			return nullptr;
		// The key and TLS callbacks are dropped; a test that needs TLS data calls AttachSSLData
		// afterwards.
		CTestNetConnection *pConnection = new CTestNetConnection( *this, hConnection, eMode, pConnectionCallback, uNetFlags, pStreamParser );
		Add( hConnection, pConnection );
		return pConnection;
	}
	void GlobalInit() override { NoteGlobal( "GlobalInit" ); }
	void GlobalShutdown() override { NoteGlobal( "GlobalShutdown" ); }
	bool BRunHosts( CFrameTimeLimit * ) override
	{
		++m_cRunHosts;
		return m_bMoreHostWork;
	}
	void ValidateStatics( CValidator & ) override { ++m_cValidated; }
	int64_t GetLastPollTime( CNetConnection *pConnection ) override { return static_cast< CTestNetConnection * >( pConnection )->m_lLastPollTime; }

	// A connection made as the core would make it, in state s.
	CTestNetConnection *Make( EConnectionState eState, uint32_t uNetFlags = 0, IConnectionCallback *pCallback = nullptr )
	{
		// Goes through CNet so that the handle comes from the core. The cast relies on this
		// transport being the one registered for m_eType. The result may be null, for instance
		// under m_bRefuseCreate.
		auto *pConnection = static_cast< CTestNetConnection * >(
			CNet::CreateConnection( m_eType, k_EConnectionModeClient, pCallback, uNetFlags, nullptr, nullptr, nullptr ) );
		if ( pConnection )
			pConnection->SetState( eState );
		return pConnection;
	}

	// Calls of one connection (without the handle), or of all ("<handle>:<call>").
	std::vector< std::string > CallsOf( HConnection hConnection ) const
	{
		std::vector< std::string > vecCalls;
		// The colon keeps handles apart: "1:" matches "1:CloseSocket" but not "12:CloseSocket".
		const std::string strPrefix = std::to_string( hConnection ) + ":";
		for ( const std::string &strCall : m_vecCalls )
		{
			if ( strCall.compare( 0, strPrefix.size(), strPrefix ) == 0 )
				vecCalls.push_back( strCall.substr( strPrefix.size() ) );
		}
		return vecCalls;
	}

	std::vector< std::string > m_vecCalls;
	// Sees every call as it is recorded (for orderings against other events).
	std::function< void( HConnection, const std::string & ) > m_fnOnCall;
	// Global steps of every test transport, in order: "<type>:GlobalInit" and so on.
	inline static std::vector< std::string > s_vecGlobalSteps;
	int m_cCreated = 0;
	int m_cRunHosts = 0;
	int m_cValidated = 0;
	bool m_bMoreHostWork = false;
	bool m_bRefuseCreate = false;
	bool m_bRefuseConnect = false;
	// Accepted sockets leave the connection unconnected, as a transport that cannot adopt them.
	bool m_bRefuseIncoming = false;

private:
	// The list is static, so steps of several transports interleave in call order and outlast the
	// transports; nothing here clears it.
	void NoteGlobal( const char *pchStep ) { s_vecGlobalSteps.push_back( std::to_string( m_eType ) + ":" + pchStep ); }
};

inline EConnectionType CTestNetConnection::GetConnectionType()
{
	return m_Transport.m_eType;
}

inline bool CTestNetConnection::BInternalAsyncConnect( const CIPAndPort *pAddrs, int32_t cAddrs, const CIPAndPort *, uint32_t, int32_t )
{
	// Recorded before the refusal check, so a refused attempt shows up too, with address and state
	// unchanged.
	Record( "BInternalAsyncConnect(" + std::to_string( cAddrs ) + ")" );
	if ( m_Transport.m_bRefuseConnect )
		return false;
	// Only the first address is used, so the caller must pass at least one; the count only goes
	// into the text. The state stays connecting until the test moves it on.
	m_adrRemote = pAddrs[ 0 ];
	m_EConnectionState = k_EConnectionStateConnecting;
	return true;
}

inline void CTestNetConnection::SetIncoming( int hSocket, const CIPAndPort &adrRemote )
{
	Record( "SetIncoming(" + std::to_string( hSocket ) + ")" );
	// A refused socket is neither stored nor closed here.
	if ( m_Transport.m_bRefuseIncoming )
		return;
	m_hSocket = hSocket;
	m_adrRemote = adrRemote;
	// Connected at once, without telling the owner callback.
	m_EConnectionState = k_EConnectionStateConnected;
}

inline void CTestNetConnection::RemoveFromTableAndDelete()
{
	// Must come first, since it reads the handle and lets the hook see a connection that still
	// exists. The table entry goes next, before the delete, and nothing may touch the object
	// afterwards.
	Record( "RemoveFromTableAndDelete" );
	m_Transport.Remove( m_hConnection );
	delete this;
}

inline bool CTestNetConnection::Record( const std::string &strCall )
{
	m_Transport.m_vecCalls.push_back( std::to_string( m_hConnection ) + ":" + strCall );
	// The call is already in the list when the hook runs. The hook must not delete the connection,
	// because callers such as CloseSocket write to its fields after Record returns.
	if ( m_Transport.m_fnOnCall )
		m_Transport.m_fnOnCall( m_hConnection, strCall );
	return true;
}
