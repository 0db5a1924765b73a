// 1 GiB received over loopback in 65,536-byte reads: through a raw CNet TCP connection in polling mode
// and in completion-port mode (the owner counting the bytes of each packet, the main loop running the
// frame functions), and, for comparison, by a plain blocking recv() loop. The same sender thread
// writes the same bytes with blocking sends in every case; each run counts the whole 1 GiB from the
// first byte sent to the last byte received. The plain loop runs twice: with the system's socket
// buffer, and with the buffer the network core gives its sockets, which bounds the TCP window.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/net/net.h"
#include "common/net/netconnection.h"
#include "common/net/netpacket.h"
#include "common/runtime/completionportmanager.h"
#include "common/runtime/framefunction.h"
#include "common/transports/tcpconnection.h"
#include "common/transports/tcpstats.h"
#include "stat.h"
#include "zuza0/platform.h"

namespace
{
constexpr int64_t k_cubTotal = 1ll << 30;
constexpr size_t k_cubRead = 65536;

// Counts what reaches it.
class CCountingOwner : public IConnectionCallback
{
public:
	void OnConnectCompleted( HConnection ) override { m_bConnected = true; }
	void OnConnectFailed( HConnection, EResult, uint64_t ) override { m_bFailed = true; }
	void OnDisconnect( HConnection, EResult ) override { m_bFailed = true; }
	void RecvPkt( CNetPacket *pPacket ) override { m_cubReceived += pPacket->CubData(); }
	bool BOnIncomingConnection( const CIPAndPort &, const CIPAndPort & ) override { return true; }
	void OnIncomingConnectionEstablished( HConnection, const CIPAndPort &, const CIPAndPort & ) override {}

	bool m_bConnected = false;
	bool m_bFailed = false;
	int64_t m_cubReceived = 0;
};

// A loopback listener at a port the system picks.
struct Listener_t
{
	int m_fd = -1;
	uint16_t m_usPort = 0;

	Listener_t()
	{
		m_fd = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		bind( m_fd, reinterpret_cast< sockaddr * >( &sin ), sizeof( sin ) );
		listen( m_fd, 4 );
		socklen_t cub = sizeof( sin );
		getsockname( m_fd, reinterpret_cast< sockaddr * >( &sin ), &cub );
		m_usPort = ntohs( sin.sin_port );
	}
	~Listener_t() { close( m_fd ); }
};

// One frame of the main loop: the frame clock from the real one, then the frame functions.
void RunFrame( CFrameFunctionMgr &manager )
{
	CSTime::SetServerTimeCur( uint64_t( Plat_FloatTime() * 1000000.0 ) );
	manager.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
	manager.BRun( k_EFrameTypeRunOnce, nullptr );
}

// Writes 1 GiB to the socket with blocking sends, then closes it.
void SendAll( int fd )
{
	static const std::string s_strChunk( k_cubRead, 'x' );
	int64_t cubSent = 0;
	while ( cubSent < k_cubTotal )
	{
		const ssize_t cub = send( fd, s_strChunk.data(), s_strChunk.size(), MSG_NOSIGNAL );
		if ( cub <= 0 )
			break;
		cubSent += cub;
	}
	close( fd );
}

// range(0) 1: the receiving socket gets the receive buffer of the network core's sockets (131,072
// bytes, which also ends the kernel's tuning of it); 0: the system's default.
void BM_PlainBlockingRecv( benchmark::State &state )
{
	std::vector< char > vecBuffer( k_cubRead );
	for ( auto _ : state )
	{
		Listener_t listener;
		const int fdClient = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		if ( state.range( 0 ) )
		{
			const int nBuffer = 131072;
			setsockopt( fdClient, SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof( nBuffer ) );
		}
		sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		sin.sin_port = htons( listener.m_usPort );
		connect( fdClient, reinterpret_cast< sockaddr * >( &sin ), sizeof( sin ) );
		const int fdPeer = accept4( listener.m_fd, nullptr, nullptr, SOCK_CLOEXEC );
		std::thread sender( SendAll, fdPeer );
		int64_t cubReceived = 0;
		for ( ;; )
		{
			const ssize_t cub = recv( fdClient, vecBuffer.data(), vecBuffer.size(), 0 );
			if ( cub <= 0 )
				break;
			cubReceived += cub;
		}
		sender.join();
		close( fdClient );
		if ( cubReceived != k_cubTotal )
			state.SkipWithError( "short transfer" );
	}
	state.SetBytesProcessed( state.iterations() * k_cubTotal );
}

void RunCNetReceive( benchmark::State &state, uint32_t uModeFlags )
{
	g_CompletionPortManager.Start( 2 );
	const int64_t cReadsPosted = TCPStatValue( g_TCPStats.m_cReadsPosted );
	const int64_t cReadsDirect = TCPStatValue( g_TCPStats.m_cReadsDirect );
	CFrameFunctionMgr manager;
	CTCPConnection::GlobalInit( 0, &manager );
	for ( auto _ : state )
	{
		Listener_t listener;
		CCountingOwner owner;
		CIPAndPort adr;
		adr.BSetFromString( "127.0.0.1", nullptr );
		adr.m_usPort = listener.m_usPort;
		const HConnection h = CNet::AsyncConnect( k_EConnectionTypeTCP, &owner, &adr, uModeFlags | k_uNetFlagRawStream, nullptr, nullptr, nullptr,
			k_ENetQOSLevelMedium, -1 );
		const int fdPeer = accept4( listener.m_fd, nullptr, nullptr, SOCK_CLOEXEC );
		while ( !owner.m_bConnected && !owner.m_bFailed )
			RunFrame( manager );
		std::thread sender( SendAll, fdPeer );
		while ( owner.m_cubReceived < k_cubTotal && !owner.m_bFailed )
			RunFrame( manager );
		sender.join();
		if ( owner.m_cubReceived != k_cubTotal )
			state.SkipWithError( "short transfer" );
		CNet::RemoveAndDeleteConnection( h );
		// The packets released during the run wait out their delay.
		CSTime::AdvanceServerTimeCur( ( int32_t )k_cMicroSecNetPacketDeleteDelay );
		FreeDeletedPackets();
	}
	state.SetBytesProcessed( state.iterations() * k_cubTotal );
	// Completion-port reads per run: posted to the manager, and made at once by a worker.
	state.counters[ "posted" ] = double( TCPStatValue( g_TCPStats.m_cReadsPosted ) - cReadsPosted ) / double( state.iterations() );
	state.counters[ "direct" ] = double( TCPStatValue( g_TCPStats.m_cReadsDirect ) - cReadsDirect ) / double( state.iterations() );
	CNet::Shutdown();
	CTCPConnection::BFrameFuncRunConnections( nullptr );
	manager.Shutdown();
	g_CompletionPortManager.Stop();
}

void BM_CNetPollingRecv( benchmark::State &state )
{
	RunCNetReceive( state, k_uNetFlagNoIOCP );
}

void BM_CNetCompletionPortRecv( benchmark::State &state )
{
	RunCNetReceive( state, 0 );
}
} // namespace

BENCHMARK( BM_PlainBlockingRecv )->Arg( 0 )->Arg( 1 )->Unit( benchmark::kMillisecond )->Iterations( 3 )->UseRealTime();
BENCHMARK( BM_CNetPollingRecv )->Unit( benchmark::kMillisecond )->Iterations( 3 )->UseRealTime();
BENCHMARK( BM_CNetCompletionPortRecv )->Unit( benchmark::kMillisecond )->Iterations( 3 )->UseRealTime();
