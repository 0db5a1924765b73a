// Test helpers of the TLS connection tests: a real work-thread pool whose completions the test thread
// dispatches, and a transport that carries a connection's ciphertext over a loopback socket (TCP, or
// UDP datagrams for DTLS) and records everything the connection tells its owner. The test thread is
// the owner's thread: it pumps the socket, the pool's completions and the packet deletion queue.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/netpacket.h"
#include "common/runtime/workthreadpool.h"
#include "common/tls/opensslcertificate.h"
#include "common/tls/opensslconnection.h"
#include "common/tls/opensslcontext.h"
#include "stat.h"

// Holds the pool's only worker thread until released, so that whatever is queued meanwhile is taken
// together afterwards. The events are shared: the worker may still be leaving Wait when the gate goes.
struct TLSTestGateEvents_t
{
	CThreadEvent m_evStarted;
	CThreadEvent m_evRelease;
};

class CTLSTestGateItem : public CWorkItem
{
public:
	explicit CTLSTestGateItem( std::shared_ptr< TLSTestGateEvents_t > pEvents ) : m_pEvents( std::move( pEvents ) ) {}
	const char *GetWorkItemClassName() const override { return "CTLSTestGateItem"; }
	const char *GetThreadProcessName() const override { return "CTLSTestGateItem::ThreadProcess"; }
	bool ThreadProcess( CWorkThread * ) override
	{
		m_pEvents->m_evStarted.Set();
		m_pEvents->m_evRelease.Wait( 10000 );
		return true;
	}
	bool DispatchCompletedWorkItem( CJobMgr * ) override
	{
		Release();
		return true;
	}

private:
	std::shared_ptr< TLSTestGateEvents_t > m_pEvents;
};

// A pool with one worker thread (items run in queue order) that remembers the class of every item it
// completed.
class CTLSTestPool : public CWorkThreadPool
{
public:
	CTLSTestPool() : CWorkThreadPool( "TLS test" ) { SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthAllAtOnce ); }

	// While the returned gate lives the worker waits: work queued meanwhile runs together afterwards.
	class CGate
	{
	public:
		explicit CGate( CWorkThreadPool *pPool ) : m_pEvents( std::make_shared< TLSTestGateEvents_t >() )
		{
			CTLSTestGateItem *pItem = new CTLSTestGateItem( m_pEvents );
			if ( pPool->AddWorkItem( pItem ) )
				m_pEvents->m_evStarted.Wait( 10000 );
			else
				pItem->Release();
		}
		~CGate() { m_pEvents->m_evRelease.Set(); }
		CGate( const CGate & ) = delete;
		CGate &operator=( const CGate & ) = delete;

	private:
		std::shared_ptr< TLSTestGateEvents_t > m_pEvents;
	};
	~CTLSTestPool() override
	{
		Drain();
		StopWorkThreads();
		DispatchCompletedWorkItems( nullptr, nullptr );
	}

	void OnWorkItemCompleted( CWorkItem *pWorkItem ) override
	{
		{
			std::lock_guard< std::mutex > lock( m_mutex );
			m_vecCompleted.push_back( pWorkItem->GetWorkItemClassName() );
		}
		CWorkThreadPool::OnWorkItemCompleted( pWorkItem );
	}

	// Dispatches until nothing is queued, in process or completed (at most 10 s).
	void Drain()
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
		while ( ( BHasPendingWork() || GetCompletedWorkItemCount() > 0 ) && std::chrono::steady_clock::now() < deadline )
		{
			DispatchCompletedWorkItems( nullptr, nullptr );
			usleep( 1000 );
		}
	}

	int CountCompleted( const std::string &strClass )
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		int n = 0;
		for ( const std::string &str : m_vecCompleted )
			n += str == strClass;
		return n;
	}

private:
	std::mutex m_mutex;
	std::vector< std::string > m_vecCompleted;
};

class CTLSTestTransport : public ISSLConnectionCallback
{
public:
	explicit CTLSTestTransport( CTLSTestPool *pPool ) : m_pPool( pPool ) {}
	~CTLSTestTransport()
	{
		if ( m_pConnection )
		{
			// The connection may outlive us in a queued work item: it must not call back here.
			m_pConnection->ClearConnectionCallback( this );
			m_pConnection->Release();
		}
		if ( m_fdSocket >= 0 )
			close( m_fdSocket );
		m_pPool->Drain();
		CSTime::AdvanceServerTimeCur( ( int32_t )k_cMicroSecNetPacketDeleteDelay );
		FreeDeletedPackets();
	}
	CTLSTestTransport( const CTLSTestTransport & ) = delete;
	CTLSTestTransport &operator=( const CTLSTestTransport & ) = delete;

	bool BConnectTCP( int nPort )
	{
		m_fdSocket = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		sockaddr_in adr = LoopbackAddress( nPort );
		return m_fdSocket >= 0 && connect( m_fdSocket, reinterpret_cast< sockaddr * >( &adr ), sizeof( adr ) ) == 0;
	}

	// Takes the next connection of a listening socket (waits at most 10 s).
	bool BAcceptTCP( int fdListen )
	{
		pollfd pfd = { fdListen, POLLIN, 0 };
		if ( poll( &pfd, 1, 10000 ) != 1 )
			return false;
		m_fdSocket = accept4( fdListen, nullptr, nullptr, SOCK_CLOEXEC );
		return m_fdSocket >= 0;
	}

	// A datagram socket on 127.0.0.1; the port, or 0. The first datagram received names the peer.
	int BindUDP()
	{
		m_bDatagram = true;
		m_fdSocket = socket( AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0 );
		sockaddr_in adr = LoopbackAddress( 0 );
		socklen_t cubAdr = sizeof( adr );
		if ( m_fdSocket < 0 || bind( m_fdSocket, reinterpret_cast< sockaddr * >( &adr ), sizeof( adr ) ) != 0 ||
			 getsockname( m_fdSocket, reinterpret_cast< sockaddr * >( &adr ), &cubAdr ) != 0 )
			return 0;
		return ntohs( adr.sin_port );
	}

	// Makes the connection with this transport as its owner; a client starts its handshake.
	COpenSSLConnection *Start( COpenSSLContext *pContext, const char *pchServerName = nullptr, COpenSSLCachedSession *pSession = nullptr,
		bool bBeginHandshake = true )
	{
		const ESSLConnectionType eType = pContext->GetConnectionType();
		m_pConnection = new COpenSSLConnection( this, eType, pContext, m_pPool, BIsServerSSLConnectionType( eType ) ? nullptr : pSession,
			BIsServerSSLConnectionType( eType ) ? nullptr : pchServerName );
		if ( bBeginHandshake && !BIsServerSSLConnectionType( eType ) )
			m_pConnection->BeginHandshake();
		return m_pConnection;
	}
	COpenSSLConnection *Connection() const { return m_pConnection; }

	// One step on the owner's thread: socket input, the pool's completions, a frame of packet deletion.
	void Pump( int msWait = 1 )
	{
		ReadSocket( msWait );
		m_pPool->DispatchCompletedWorkItems( nullptr, nullptr );
		CSTime::AdvanceServerTimeCur( 1000 );
		FreeDeletedPackets();
	}

	bool PumpUntil( const std::function< bool() > &fnDone, int msTimeout = 15000 )
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( msTimeout );
		while ( !fnDone() )
		{
			if ( std::chrono::steady_clock::now() >= deadline )
				return false;
			Pump();
		}
		return true;
	}

	bool PumpUntilHandshakeOrFailure() { return PumpUntil( [ this ] { return m_bHandshakeCompleted || m_cFailures > 0; } ); }

	// ISSLConnectionCallback
	void RecvPlaintext( const void *pData, uint32_t cubData ) override
	{
		m_strPlaintext.append( static_cast< const char * >( pData ), cubData );
		m_vecPlaintextSizes.push_back( cubData );
	}
	void SendEncryptedData( const void *pData, uint32_t cubData ) override
	{
		++m_cSendEncryptedCalls;
		m_cubCiphertextSent += cubData;
		if ( m_bDatagram )
		{
			sendto( m_fdSocket, pData, cubData, 0, reinterpret_cast< const sockaddr * >( &m_adrPeer ), sizeof( m_adrPeer ) );
			return;
		}
		const char *pch = static_cast< const char * >( pData );
		while ( cubData > 0 )
		{
			const ssize_t cch = send( m_fdSocket, pch, cubData, MSG_NOSIGNAL );
			if ( cch <= 0 )
				return;
			pch += cch;
			cubData -= ( uint32_t )cch;
		}
	}
	void HandleSSLFailure( EResult eResult ) override
	{
		++m_cFailures;
		m_eFailure = eResult;
	}
	void OnHandshakeCompleted() override
	{
		m_bHandshakeCompleted = true;
		m_nSendsPendingAtHandshake = m_pConnection ? m_pConnection->GetSendsPending() : -1;
		m_cSendEncryptedCallsAtHandshake = m_cSendEncryptedCalls;
	}
	void OnSSLShutdownCompleted() override { ++m_cShutdownsCompleted; }
	bool BVerifyCertificate( ISSLConnection *, ISSLCertificate *pCertificate ) override
	{
		std::lock_guard< std::mutex > lock( m_mutexVerify );
		++m_cVerifyCalls;
		CUtlVector< CUtlString > vecNames;
		pCertificate->GetHostNames( vecNames );
		for ( const CUtlString &strName : vecNames )
			m_vecVerifiedHostNames.push_back( strName.Get() );
		return m_bAcceptCertificate;
	}

	int VerifyCalls()
	{
		std::lock_guard< std::mutex > lock( m_mutexVerify );
		return m_cVerifyCalls;
	}

	// Delivery modes: one byte per packet, a new one only when no run is outstanding; or everything
	// held back until the peer closes its side, then one packet.
	bool m_bTrickle = false;
	bool m_bHoldUntilEOF = false;

	std::string m_strPlaintext;
	std::vector< uint32_t > m_vecPlaintextSizes;
	int m_cSendEncryptedCalls = 0;
	size_t m_cubCiphertextSent = 0;
	size_t m_cubCiphertextReceived = 0;
	bool m_bPeerClosed = false;
	int m_cFailures = 0;
	EResult m_eFailure = k_EResultOK;
	bool m_bHandshakeCompleted = false;
	int m_nSendsPendingAtHandshake = -1;
	int m_cSendEncryptedCallsAtHandshake = -1;
	int m_cShutdownsCompleted = 0;
	std::atomic< bool > m_bAcceptCertificate{ true };
	std::vector< std::string > m_vecVerifiedHostNames;

private:
	static sockaddr_in LoopbackAddress( int nPort )
	{
		sockaddr_in adr = {};
		adr.sin_family = AF_INET;
		adr.sin_port = htons( ( uint16_t )nPort );
		adr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		return adr;
	}

	void ReadSocket( int msWait )
	{
		if ( m_fdSocket >= 0 && !m_bPeerClosed )
		{
			pollfd pfd = { m_fdSocket, POLLIN, 0 };
			if ( poll( &pfd, 1, msWait ) > 0 )
			{
				char rgch[ 65536 ];
				sockaddr_in adrFrom = {};
				socklen_t cubFrom = sizeof( adrFrom );
				const ssize_t cch = recvfrom( m_fdSocket, rgch, sizeof( rgch ), MSG_DONTWAIT, reinterpret_cast< sockaddr * >( &adrFrom ), &cubFrom );
				if ( cch > 0 )
				{
					m_cubCiphertextReceived += ( size_t )cch;
					if ( m_bDatagram )
					{
						m_adrPeer = adrFrom;
						Deliver( rgch, ( uint32_t )cch );
					}
					else
					{
						m_strInbound.append( rgch, ( size_t )cch );
					}
				}
				else if ( cch == 0 && !m_bDatagram )
				{
					m_bPeerClosed = true;
				}
			}
		}
		if ( m_strInbound.empty() || !m_pConnection )
			return;
		if ( m_bTrickle )
		{
			if ( !m_pConnection->BRunSSLOutstanding() )
			{
				Deliver( m_strInbound.data(), 1 );
				m_strInbound.erase( 0, 1 );
			}
		}
		else if ( !m_bHoldUntilEOF || m_bPeerClosed )
		{
			Deliver( m_strInbound.data(), ( uint32_t )m_strInbound.size() );
			m_strInbound.clear();
		}
	}

	// As a transport does: the bytes are borrowed for the call and the packet released after it.
	void Deliver( const char *pch, uint32_t cub )
	{
		if ( !m_pConnection )
			return;
		CNetPacket *pPacket = CNet::AllocNetPacket();
		pPacket->Init( 1, reinterpret_cast< const uint8_t * >( pch ), cub, nullptr, true );
		m_pConnection->RecvPkt( pPacket );
		pPacket->Release();
	}

	CTLSTestPool *m_pPool;
	COpenSSLConnection *m_pConnection = nullptr;
	int m_fdSocket = -1;
	bool m_bDatagram = false;
	sockaddr_in m_adrPeer = {};
	std::string m_strInbound;
	std::mutex m_mutexVerify;
	int m_cVerifyCalls = 0;
};
