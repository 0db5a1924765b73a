// Test helpers for the TCP transport: the network core started with the TCP transport on a frame-function
// manager of its own (and the completion-port manager running), main-loop steps, an owner that records
// what reaches it, and the peer side: a listening socket of the test on a loopback address at a port
// chosen when it runs, with non-blocking reads and writes that keep the main loop stepping meanwhile.
// Main thread only, like the core.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/msg/messagelist.h"
#include "common/net/net.h"
#include "common/net/netconnection.h"
#include "common/net/netpacket.h"
#include "common/net/testsupport/memorytransport.h"
#include "common/runtime/completionportmanager.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/scheduledfunction.h"
#include "common/runtime/workthreadpool.h"
#include "common/transports/tcpconnection.h"
#include "stat.h"

namespace tcptest
{
// The two I/O modes, by their creation flag.
constexpr uint32_t k_rguModes[] = { 0, k_uNetFlagNoIOCP };
inline const char *ModeName( uint32_t uModeFlags )
{
	return ( uModeFlags & k_uNetFlagNoIOCP ) ? "polling" : "completion port";
}

// The recording owner of the connection tests, which also keeps the received bytes as one stream,
// counts events and notes the completed sends.
class COwner : public CRecordingOwner
{
public:
	void RecvPkt( CNetPacket *pPacket ) override
	{
		m_strStream.append( reinterpret_cast< const char * >( pPacket->PubData() ), pPacket->CubData() );
		CRecordingOwner::RecvPkt( pPacket );
	}
	void OnSendCompleted( HConnection, uint32_t cubSent ) override { m_vecSendsCompleted.push_back( cubSent ); }

	int Count( const std::string &strEvent ) const
	{
		int n = 0;
		for ( const std::string &str : m_vecEvents )
			n += str == strEvent;
		return n;
	}
	// Events that start with the prefix.
	int CountPrefix( const std::string &strPrefix ) const
	{
		int n = 0;
		for ( const std::string &str : m_vecEvents )
			n += str.compare( 0, strPrefix.size(), strPrefix ) == 0;
		return n;
	}

	std::string m_strStream;
	std::vector< uint32_t > m_vecSendsCompleted;
};

// The network core with the TCP transport, started on a manager of its own; the completion-port
// manager runs while it lives. The destructor shuts the core down (deleting what the test left).
class CCore
{
public:
	CCore()
	{
		g_CompletionPortManager.Start( 2 );
		CTCPConnection::GlobalInit( 0, &m_Manager );
	}
	~CCore()
	{
		// Disconnect items still making their passes through the network pool finish first.
		StepUntil(
			[] {
				CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
				return !pPool || ( !pPool->BHasPendingWork() && pPool->GetCompletedWorkItemCount() == 0 );
			},
			2000 );
		CNet::Shutdown();
		// Reads still on their way to a worker end there (their connections are gone); their records,
		// like the others of deleted connections, are only freed.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 2 );
		while ( CTCPConnection::GetRecvStateCount() > 0 && std::chrono::steady_clock::now() < deadline )
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		CTCPConnection::BFrameFuncRunConnections( nullptr );
		g_CompletionPortManager.Stop();
		CSTime::AdvanceServerTimeCur( ( int32_t )k_cMicroSecNetPacketDeleteDelay );
		FreeDeletedPackets();
		m_Manager.Shutdown();
	}
	CCore( const CCore & ) = delete;
	CCore &operator=( const CCore & ) = delete;

	// One main-loop step: 1 ms of frame time, every frame function and the scheduled functions due.
	void Step()
	{
		CSTime::AdvanceServerTimeCur( 1000 );
		m_Manager.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
		m_Manager.BRun( k_EFrameTypeRunOnce, nullptr );
		CFrameTimeLimit limit( 100000 );
		GetScheduledFunctionMgr().BFrameFuncRun( &limit );
		std::this_thread::sleep_for( std::chrono::microseconds( 200 ) );
	}
	bool StepUntil( const std::function< bool() > &fnDone, int msTimeout = 15000 )
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( msTimeout );
		while ( !fnDone() )
		{
			if ( std::chrono::steady_clock::now() >= deadline )
				return false;
			Step();
		}
		return true;
	}
	void StepFor( int msDuration )
	{
		StepUntil( [] { return false; }, msDuration );
	}

	CFrameFunctionMgr m_Manager;
};

inline CIPAndPort Endpoint( const char *pchIP, uint16_t usPort )
{
	CIPAndPort adr;
	adr.BSetFromString( pchIP, nullptr );
	adr.m_usPort = usPort;
	return adr;
}

inline void SetNonBlocking( int fd )
{
	fcntl( fd, F_SETFL, fcntl( fd, F_GETFL ) | O_NONBLOCK );
}

// A listening socket of the test on 127.0.0.1 (or ::1) at a port the system picks.
class CListener
{
public:
	explicit CListener( bool bIPv6 = false )
	{
		m_fd = socket( bIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		sockaddr_storage ss = {};
		socklen_t cub;
		if ( bIPv6 )
		{
			sockaddr_in6 &sin6 = reinterpret_cast< sockaddr_in6 & >( ss );
			sin6.sin6_family = AF_INET6;
			sin6.sin6_addr = in6addr_loopback;
			cub = sizeof( sin6 );
		}
		else
		{
			sockaddr_in &sin = reinterpret_cast< sockaddr_in & >( ss );
			sin.sin_family = AF_INET;
			sin.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
			cub = sizeof( sin );
		}
		bind( m_fd, reinterpret_cast< sockaddr * >( &ss ), cub );
		listen( m_fd, 16 );
		getsockname( m_fd, reinterpret_cast< sockaddr * >( &ss ), &cub );
		m_usPort = ntohs( bIPv6 ? reinterpret_cast< sockaddr_in6 & >( ss ).sin6_port : reinterpret_cast< sockaddr_in & >( ss ).sin_port );
		SetNonBlocking( m_fd );
	}
	~CListener() { close( m_fd ); }
	CListener( const CListener & ) = delete;
	CListener &operator=( const CListener & ) = delete;

	// An accepted socket (non-blocking), or -1 when none came while the core stepped.
	int Accept( CCore &core, int msTimeout = 10000 )
	{
		int fd = -1;
		core.StepUntil(
			[ & ] {
				fd = accept4( m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK );
				return fd >= 0;
			},
			msTimeout );
		return fd;
	}
	CIPAndPort Address() const { return Endpoint( "127.0.0.1", m_usPort ); }

	int m_fd;
	uint16_t m_usPort = 0;
};

// Writes all the bytes to a non-blocking peer socket, stepping the core while it is full.
inline bool BPeerSend( CCore &core, int fd, const std::string &strBytes, int msTimeout = 15000 )
{
	size_t cubSent = 0;
	return core.StepUntil(
		[ & ] {
			while ( cubSent < strBytes.size() )
			{
				const ssize_t cub = send( fd, strBytes.data() + cubSent, strBytes.size() - cubSent, MSG_NOSIGNAL );
				if ( cub <= 0 )
					break;
				cubSent += size_t( cub );
			}
			return cubSent == strBytes.size();
		},
		msTimeout );
}

// Reads from a non-blocking peer socket while the core steps, until cub bytes came (or the end of the
// stream with cub 0); *pbEnd tells whether the stream ended.
inline std::string PeerRead( CCore &core, int fd, size_t cub, bool *pbEnd = nullptr, int msTimeout = 15000 )
{
	std::string str;
	bool bEnd = false;
	core.StepUntil(
		[ & ] {
			char rgch[ 65536 ];
			for ( ;; )
			{
				const ssize_t cubRead = recv( fd, rgch, sizeof( rgch ), 0 );
				if ( cubRead == 0 )
					bEnd = true;
				if ( cubRead <= 0 )
					break;
				str.append( rgch, size_t( cubRead ) );
			}
			return bEnd || ( cub > 0 && str.size() >= cub );
		},
		msTimeout );
	if ( pbEnd )
		*pbEnd = bEnd;
	return str;
}

// The 8-byte frame header for a payload of cub bytes, followed by the payload.
inline std::string Frame( const std::string &strPayload )
{
	std::string str( 8, '\0' );
	const uint32_t cub = uint32_t( strPayload.size() );
	for ( int i = 0; i < 4; ++i )
		str[ i ] = char( cub >> ( 8 * i ) );
	memcpy( &str[ 4 ], "QT01", 4 );
	return str + strPayload;
}

// Bytes that differ from position to position, so a lost or repeated piece shows.
inline std::string Pattern( size_t cub, uint32_t unSeed = 1 )
{
	std::string str( cub, '\0' );
	uint32_t un = unSeed;
	for ( size_t i = 0; i < cub; ++i )
	{
		un = un * 1103515245u + 12345u;
		str[ i ] = char( un >> 16 );
	}
	return str;
}

// A connected client of the mode: its handle and the peer's accepted socket.
struct Connected_t
{
	HConnection m_hConnection = 0;
	int m_fdPeer = -1;
};
inline Connected_t Connect( CCore &core, CListener &listener, COwner &owner, uint32_t uNetFlags )
{
	Connected_t connected;
	const CIPAndPort adr = listener.Address();
	connected.m_hConnection = CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adr, uNetFlags, nullptr, nullptr, nullptr, k_ENetQOSLevelMedium, -1 );
	if ( connected.m_hConnection == 0 )
		return connected;
	connected.m_fdPeer = listener.Accept( core );
	core.StepUntil( [ & ] { return owner.BHas( "OnConnectCompleted" ) || owner.CountPrefix( "OnConnectFailed" ) > 0; } );
	return connected;
}
// A client connection of the test, connected to the listener when it can be; at the end it is
// deleted (unless the test did) and the peer's socket closed (unless the test set it to -1).
class CClient
{
public:
	CClient( CCore &core, CListener &listener, uint32_t uNetFlags )
	{
		const Connected_t connected = Connect( core, listener, m_owner, uNetFlags );
		m_hConnection = connected.m_hConnection;
		m_fdPeer = connected.m_fdPeer;
	}
	~CClient()
	{
		if ( m_hConnection && CNet::InternalGetNetConnection( m_hConnection ) )
			CNet::RemoveAndDeleteConnection( m_hConnection );
		if ( m_fdPeer >= 0 )
			close( m_fdPeer );
	}
	CClient( const CClient & ) = delete;
	CClient &operator=( const CClient & ) = delete;

	bool BConnected() const { return m_owner.BHas( "OnConnectCompleted" ); }

	COwner m_owner;
	HConnection m_hConnection = 0;
	int m_fdPeer = -1;
};
} // namespace tcptest
