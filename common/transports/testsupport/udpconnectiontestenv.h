// Test helpers for UDP connections: the layer started for one test (completion-port manager, network
// core, UDP connections' statics, the frame clock at 100 s and a fake ping clock), owner callbacks that
// record what they hear, hosts on 127.0.0.1, and a pump that runs the relays and the main thread's frame
// functions until a condition holds or the traffic has settled. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/netpacket.h"
#include "common/net/testsupport/frameclock.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/scheduledfunction.h"
#include "common/runtime/testsupport/completionrecorder.h"
#include "common/transports/testsupport/udprelay.h"
#include "common/transports/testsupport/udptestsupport.h"
#include "common/transports/udpconnection.h"
#include "common/transports/udphost.h"
#include "common/transports/udpstats.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_thread.h"

namespace udptest
{
// What an owner heard, in order, as text ("connected 5", "failed 5 35 0", "disconnect 5 38",
// "incoming 6", "recv 5 1164"), with the payloads kept.
class CRecordingConnectionCallback : public IConnectionCallback
{
public:
	void OnConnectCompleted( HConnection h ) override { Note( "connected", h ); }
	void OnConnectFailed( HConnection h, EResult eResult, uint64_t ulExtended ) override
	{
		Note( "failed", h, int64_t( eResult ), int64_t( ulExtended ) );
	}
	void OnDisconnect( HConnection h, EResult eResult ) override { Note( "disconnect", h, int64_t( eResult ) ); }
	void RecvPkt( CNetPacket *pPacket ) override
	{
		m_vecPayloads.emplace_back( pPacket->PubData(), pPacket->PubData() + pPacket->CubData() );
		Note( "recv", pPacket->GetHConnection(), int64_t( pPacket->CubData() ) );
	}
	bool BOnIncomingConnection( const CIPAndPort &, const CIPAndPort & ) override
	{
		++m_cIncomingQuestions;
		return m_bAcceptIncoming;
	}
	void OnIncomingConnectionEstablished( HConnection h, const CIPAndPort &, const CIPAndPort & ) override
	{
		m_vecIncoming.push_back( h );
		Note( "incoming", h );
	}

	int Count( const std::string &strEvent ) const
	{
		int c = 0;
		for ( const std::string &str : m_vecEvents )
			c += str == strEvent ? 1 : 0;
		return c;
	}
	bool BHeard( const std::string &strEvent ) const { return Count( strEvent ) > 0; }

	std::vector< std::string > m_vecEvents;
	std::vector< std::vector< uint8_t > > m_vecPayloads;
	std::vector< HConnection > m_vecIncoming;
	int m_cIncomingQuestions = 0;
	bool m_bAcceptIncoming = true;

private:
	void Note( const char *pchEvent, HConnection h, int64_t a = INT64_MIN, int64_t b = INT64_MIN )
	{
		std::string str = std::string( pchEvent ) + " " + std::to_string( h );
		if ( a != INT64_MIN )
			str += " " + std::to_string( a );
		if ( b != INT64_MIN )
			str += " " + std::to_string( b );
		m_vecEvents.push_back( str );
	}
};

// The best-server search's ping clock follows the frame clock, so the relay's delays are round trips.
inline uint64_t FrameClockPingTicks()
{
	return uint64_t( CSTime::LServerTimeCur() ) * ( Plat_GetTicksPerSecond() / 1000000 );
}

class CUDPConnectionTestEnv
{
public:
	CUDPConnectionTestEnv()
	{
		CUDPConnection::SetPingClockForTesting( FrameClockPingTicks );
		CUDPConnection::GlobalInit( 0, &m_Manager );
	}
	~CUDPConnectionTestEnv()
	{
		m_vecHosts.clear();
		CNet::Shutdown();
		// Released packets are freed a while later, by the host frame function.
		m_Clock.Advance( k_cMicroSecNetPacketDeleteDelay );
		FreeDeletedPackets();
		CUDPConnection::SetPingClockForTesting( nullptr );
		CUDPSocket::SetSendFuncForTesting( nullptr );
	}
	CUDPConnectionTestEnv( const CUDPConnectionTestEnv & ) = delete;
	CUDPConnectionTestEnv &operator=( const CUDPConnectionTestEnv & ) = delete;

	// A host on 127.0.0.1 at a port the system picks, with the host callback.
	CUDPHost &AddHost( IConnectionCallback *pCallback = nullptr )
	{
		m_vecHosts.push_back( std::make_unique< CUDPHost >() );
		EXPECT_TRUE( m_vecHosts.back()->BInit( pCallback ? pCallback : &m_HostCallback, Loopback( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort, nullptr, nullptr ) );
		return *m_vecHosts.back();
	}
	static uint16_t Port( const CUDPHost &host ) { return host.GetBoundAddress().GetPort(); }

	// A client connection to the addresses, bound to 127.0.0.1.
	HConnection Connect( const std::vector< uint16_t > &vecPorts, uint32_t uNetFlags = 0 )
	{
		std::vector< CIPAndPort > vecAddrs;
		for ( uint16_t usPort : vecPorts )
			vecAddrs.push_back( Loopback( "127.0.0.1", usPort ) );
		const CIPAndPort adrLocal = Loopback( "127.0.0.1", 0 );
		return CNet::AsyncConnect( k_EConnectionTypeUDP, &m_ClientCallback, vecAddrs.data(), int32_t( vecAddrs.size() ), uNetFlags, nullptr, nullptr,
			&adrLocal, k_ENetQOSLevelMedium, -1 );
	}
	static CUDPConnection *Conn( HConnection h ) { return CUDPConnection::InternalGetUDPConnection( h ); }
	// The host-side connection the host's owner last heard of.
	CUDPConnection *HostConn() { return m_HostCallback.m_vecIncoming.empty() ? nullptr : Conn( m_HostCallback.m_vecIncoming.back() ); }

	void SetRelay( CUDPRelay *pRelay ) { m_vecRelays.push_back( pRelay ); }
	void Advance( int64_t usec ) { m_Clock.Advance( usec ); }

	// One round of the main thread's work. True when anything was read or handled.
	bool PumpOnce()
	{
		bool bWork = false;
		for ( CUDPRelay *pRelay : m_vecRelays )
			bWork |= pRelay->Pump() > 0;
		const int64_t cRecv = UDPStatValue( g_UDPStats.m_cRecvsDispatched ) + UDPStatValue( g_UDPStats.m_cPktsRecv );
		CUDPSocket::BProcessIOCPRecvs( nullptr );
		CUDPConnection::BFrameFuncRunConnections( nullptr );
		CUDPConnection::BFrameFuncProcessACKs( nullptr );
		CUDPConnection::BFrameFuncProcessResends( nullptr );
		CFrameTimeLimit limit( 100000 );
		GetScheduledFunctionMgr().BFrameFuncRun( &limit );
		CNet::BFrameFuncHandleCompletedWorkItems( &limit );
		CNet::BFrameFuncRunHosts( &limit );
		bWork |= cRecv != UDPStatValue( g_UDPStats.m_cRecvsDispatched ) + UDPStatValue( g_UDPStats.m_cPktsRecv );
		return bWork;
	}

	// Pumps until the condition holds; false after 20 s of real time.
	bool PumpUntil( const std::function< bool() > &fnDone )
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 20 );
		for ( ;; )
		{
			const bool bWork = PumpOnce();
			if ( fnDone() )
				return true;
			if ( std::chrono::steady_clock::now() > deadline )
				return false;
			if ( !bWork )
				ThreadSleep( 1 );
		}
	}

	// Pumps until every datagram sent through the socket layer has been received and handled, through
	// the relays when there are any (what it dropped or holds does not count), and nothing new went out.
	bool Settle()
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 20 );
		int cQuiet = 0;
		while ( cQuiet < 3 )
		{
			const int64_t cSent = UDPStatValue( g_UDPStats.m_cPktsSent );
			const bool bWork = PumpOnce();
			const int64_t cRecv = UDPStatValue( g_UDPStats.m_cPktsRecv );
			const bool bAllIn = m_vecRelays.empty() ? cRecv - m_cRecvBase == cSent - m_cSentBase
													  : ( RelayIn() == cSent - m_cSentBase && cRecv - m_cRecvBase == RelayOut() );
			const bool bQuiet = !bWork && bAllIn && CUDPSocket::GetQueuedRecvCount() == 0 && cSent == UDPStatValue( g_UDPStats.m_cPktsSent );
			cQuiet = bQuiet ? cQuiet + 1 : 0;
			if ( std::chrono::steady_clock::now() > deadline )
			{
				fprintf( stderr, "settle: sent %lld (base %lld) relay in %lld, recv %lld (base %lld) relay out %lld, queued %d\n", (long long)cSent,
					(long long)m_cSentBase, (long long)RelayIn(), (long long)cRecv, (long long)m_cRecvBase, (long long)RelayOut(),
					int( CUDPSocket::GetQueuedRecvCount() ) );
				return false;
			}
			if ( !bWork )
				ThreadSleep( 1 );
		}
		return true;
	}
	// Traffic that does not pass the relay (a raw peer's) is left out of Settle's sums from here.
	void RebaseSettle()
	{
		m_cSentBase = UDPStatValue( g_UDPStats.m_cPktsSent ) - RelayIn();
		m_cRecvBase = UDPStatValue( g_UDPStats.m_cPktsRecv ) - RelayOut();
	}
	int64_t RelayIn() const
	{
		int64_t c = 0;
		for ( const CUDPRelay *pRelay : m_vecRelays )
			c += pRelay->m_cIn;
		return c;
	}
	int64_t RelayOut() const
	{
		int64_t c = 0;
		for ( const CUDPRelay *pRelay : m_vecRelays )
			c += pRelay->m_cOut;
		return c;
	}

	CScopedFrameClock m_Clock{ 100000000 };
	CStartedCompletionPort m_Port{ 2 };
	CFrameFunctionMgr m_Manager;
	CRecordingConnectionCallback m_ClientCallback;
	CRecordingConnectionCallback m_HostCallback;
	std::vector< std::unique_ptr< CUDPHost > > m_vecHosts;
	std::vector< CUDPRelay * > m_vecRelays;
	int64_t m_cSentBase = UDPStatValue( g_UDPStats.m_cPktsSent );
	int64_t m_cRecvBase = UDPStatValue( g_UDPStats.m_cPktsRecv );
};
} // namespace udptest
