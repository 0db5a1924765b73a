// Test helper: a TCP transport in memory, registered with the network core in place of the real one
// while it lives. Its connections never touch a socket: a connect waits until the test completes or
// fails it, every send is kept (with what was queued when it came), the test decides when queued
// bytes count as sent, and the test hands in what the peer sends. So the HTTP connection can be
// driven step by step, one byte at a time if need be. Main thread only, like the network core.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/net/netconnection.h"
#include "common/net/nettransport.h"

class CFakeHTTPTransport;

class CFakeTCPConnection final : public CNetConnection
{
public:
	// One accepted send: its bytes and the bytes still queued before it.
	struct Send_t
	{
		std::string m_strBytes;
		uint64_t m_cubQueuedBefore;
	};

	explicit CFakeTCPConnection( CFakeHTTPTransport &transport ) : m_Transport( transport ) {}

	EConnectionType GetConnectionType() override { return k_EConnectionTypeTCP; }
	bool BInternalAsyncConnect( const CIPAndPort *pAddrs, int32_t cAddrs, const CIPAndPort *, uint32_t, int32_t ) override;
	bool BInternalAsyncSend( const void *pubData, uint32_t cubData, bool, bool ) override
	{
		if ( m_bRefuseSends )
			return false;
		m_vecSends.push_back( Send_t{ std::string( static_cast< const char * >( pubData ), cubData ), m_cubQueued } );
		m_strSent.append( static_cast< const char * >( pubData ), cubData );
		m_cubQueued += cubData;
		return true;
	}
	bool BGracefulShutdown() override
	{
		m_bShutdownRequested = true;
		return true;
	}
	void RemoveFromTableAndDelete() override;
	void BPollConnection() override {}
	bool BIsIntraProcess() override { return false; }
	bool BIsSendBlocked( int32_t cubThreshold ) override { return m_cubQueued > ( uint64_t )cubThreshold; }
	void CloseSocket() override { m_EConnectionState = k_EConnectionStateUnconnected; }

	// ---- the test's levers
	// The connect succeeds: the owner hears OnConnectCompleted.
	void CompleteConnect()
	{
		m_EConnectionState = k_EConnectionStateConnected;
		m_pConnectionCallback->OnConnectCompleted( m_hConnection );
	}
	// The connect fails with the transport's detail (an errno): the owner hears OnConnectFailed.
	void FailConnect( uint64_t ulDetail ) { OnConnectFailure( k_EResultConnectFailed, ulDetail ); }
	// cub of the queued bytes (at most all of them) went out: the owner hears OnSendCompleted.
	void CompleteSends( uint64_t cub )
	{
		if ( cub > m_cubQueued )
			cub = m_cubQueued;
		m_cubQueued -= cub;
		m_pConnectionCallback->OnSendCompleted( m_hConnection, ( uint32_t )cub );
	}
	// The peer's bytes arrive, whole or one byte per packet.
	void Deliver( const std::string &strBytes, bool bByteAtATime = false )
	{
		const HConnection hConnection = m_hConnection;
		for ( size_t i = 0; i < strBytes.size(); i += bByteAtATime ? 1 : strBytes.size() )
		{
			// The owner may have closed the connection on an earlier byte.
			if ( CNet::InternalGetNetConnection( hConnection ) != this || !m_pConnectionCallback )
				return;
			DispatchRecvPacket( reinterpret_cast< const uint8_t * >( strBytes.data() + i ), bByteAtATime ? 1u : ( uint32_t )strBytes.size() );
		}
	}
	// The peer closed its side: the network core tells the owner through its disconnect sequence.
	void PeerCloses() { OnDisconnect( k_EResultRemoteDisconnect ); }

	std::string m_strSent;
	std::vector< Send_t > m_vecSends;
	uint64_t m_cubQueued = 0;
	uint32_t m_uConnectFlags = 0;
	bool m_bRefuseSends = false;
	bool m_bShutdownRequested = false;

private:
	CFakeHTTPTransport &m_Transport;
};

class CFakeHTTPTransport final : public INetTransport
{
public:
	CFakeHTTPTransport() : m_pPrevious( CNet::GetTransport( k_EConnectionTypeTCP ) ) { CNet::RegisterTransport( k_EConnectionTypeTCP, this ); }
	~CFakeHTTPTransport()
	{
		while ( !m_mapConnections.empty() )
		{
			delete m_mapConnections.begin()->second;
			m_mapConnections.erase( m_mapConnections.begin() );
		}
		CNet::RegisterTransport( k_EConnectionTypeTCP, m_pPrevious );
	}
	CFakeHTTPTransport( const CFakeHTTPTransport & ) = delete;
	CFakeHTTPTransport &operator=( const CFakeHTTPTransport & ) = delete;

	CNetConnection *CreateConnection( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pConnectionCallback, uint32_t uNetFlags,
		INetKeyCallback *pKeyCallback, IStreamParser *pStreamParser, INetSSLConnectionCallback *pSSLCallback ) override
	{
		CFakeTCPConnection *pConnection = new CFakeTCPConnection( *this );
		pConnection->BInit( hConnection, eMode, pConnectionCallback, uNetFlags, pKeyCallback, pStreamParser, pSSLCallback, nullptr );
		m_mapConnections[ hConnection ] = pConnection;
		m_vecMade.push_back( hConnection );
		return pConnection;
	}
	CNetConnection *FindConnection( HConnection hConnection ) override { return Find( hConnection ); }
	int32_t GetConnectionCount() override { return int32_t( m_mapConnections.size() ); }
	void ForEachConnection( void ( *pfnVisit )( CNetConnection *, void * ), void *pvContext ) override
	{
		for ( auto &entry : m_mapConnections )
			pfnVisit( entry.second, pvContext );
	}

	CFakeTCPConnection *Find( HConnection hConnection )
	{
		auto it = m_mapConnections.find( hConnection );
		return it == m_mapConnections.end() ? nullptr : it->second;
	}
	// The i-th connection made (in order of making), or null once it is gone.
	CFakeTCPConnection *Made( size_t i ) { return i < m_vecMade.size() ? Find( m_vecMade[ i ] ) : nullptr; }
	size_t MadeCount() const { return m_vecMade.size(); }
	void Forget( HConnection hConnection, const std::string &strSent )
	{
		m_mapConnections.erase( hConnection );
		m_mapSentByGone[ hConnection ] = strSent;
	}
	// What the i-th connection made wrote, also once it is gone: the network core deletes a closed
	// connection on a later frame, however soon.
	std::string SentBy( size_t i )
	{
		if ( i >= m_vecMade.size() )
			return std::string();
		if ( CFakeTCPConnection *pConnection = Find( m_vecMade[ i ] ) )
			return pConnection->m_strSent;
		auto it = m_mapSentByGone.find( m_vecMade[ i ] );
		return it == m_mapSentByGone.end() ? std::string() : it->second;
	}

	std::map< HConnection, CFakeTCPConnection * > m_mapConnections;
	std::vector< HConnection > m_vecMade;
	std::map< HConnection, std::string > m_mapSentByGone;
	bool m_bRefuseConnects = false;

private:
	INetTransport *m_pPrevious;
};

inline bool CFakeTCPConnection::BInternalAsyncConnect( const CIPAndPort *pAddrs, int32_t cAddrs, const CIPAndPort *, uint32_t uNetFlags, int32_t )
{
	if ( m_Transport.m_bRefuseConnects || cAddrs < 1 )
		return false;
	m_adrRemote = pAddrs[ 0 ];
	m_uConnectFlags = uNetFlags;
	m_EConnectionState = k_EConnectionStateConnecting;
	return true;
}

inline void CFakeTCPConnection::RemoveFromTableAndDelete()
{
	m_Transport.Forget( m_hConnection, m_strSent );
	delete this;
}
