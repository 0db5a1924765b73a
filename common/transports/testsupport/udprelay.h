// Test helper: a loss shim between a UDP client and a host, both on 127.0.0.1. The client sends to the
// relay's client side; the relay forwards to the host from its host side and back. Per direction a
// script decides for each datagram: pass, drop, duplicate, hold until released, or delay on the frame
// clock. The test pumps the relay together with the frame functions, so nothing moves on its own.
// Main thread only.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/transports/udppkthdr.h"
#include "stat.h"

namespace udptest
{
class CUDPRelay
{
public:
	enum EAction
	{
		k_Pass,
		k_Drop,
		k_Duplicate,
		k_Hold,  // until ReleaseHeld
		k_Delay, // until the frame clock reaches arrival + the delay set with SetDelay
	};
	enum EDirection
	{
		k_ToHost = 0,
		k_ToClient = 1,
	};
	// Decides for one datagram; nIndex counts the datagrams of that direction from 0.
	typedef std::function< EAction( const std::vector< uint8_t > &vecPkt, int nIndex ) > Script_t;

	explicit CUDPRelay( uint16_t usHostPort ) : m_usHostPort( usHostPort )
	{
		m_rghSocket[ k_ToHost ] = OpenSocket( &m_usClientSidePort );
		m_rghSocket[ k_ToClient ] = OpenSocket( &m_usHostSidePort );
	}
	~CUDPRelay()
	{
		for ( int hSocket : m_rghSocket )
			if ( hSocket >= 0 )
				close( hSocket );
	}
	CUDPRelay( const CUDPRelay & ) = delete;
	CUDPRelay &operator=( const CUDPRelay & ) = delete;

	// Where the client sends to.
	uint16_t ClientSidePort() const { return m_usClientSidePort; }
	// The port the host sees the client at.
	uint16_t HostSidePort() const { return m_usHostSidePort; }

	void SetScript( EDirection eDirection, Script_t fnScript ) { m_rgScript[ eDirection ] = std::move( fnScript ); }
	void SetDelay( EDirection eDirection, int64_t usecDelay ) { m_rgusecDelay[ eDirection ] = usecDelay; }
	// Datagrams of a type, as the script saw them (before its decision).
	const std::vector< std::vector< uint8_t > > &Seen( EDirection eDirection ) const { return m_rgvecSeen[ eDirection ]; }
	int CountSeen( EDirection eDirection, uint8_t eType ) const
	{
		int c = 0;
		for ( const auto &vec : m_rgvecSeen[ eDirection ] )
			c += vec.size() >= sizeof( UDPPktHdr_t ) && vec[ 6 ] == eType ? 1 : 0;
		return c;
	}
	void ClearSeen()
	{
		m_rgvecSeen[ 0 ].clear();
		m_rgvecSeen[ 1 ].clear();
	}
	int HeldCount( EDirection eDirection ) const { return int( m_rgvecHeld[ eDirection ].size() ); }
	// Sends every held (not delayed) datagram of the direction on, in arrival order.
	void ReleaseHeld( EDirection eDirection )
	{
		std::vector< Held_t > vecHeld;
		vecHeld.swap( m_rgvecHeld[ eDirection ] );
		for ( Held_t &held : vecHeld )
		{
			if ( held.usecDue == 0 )
				Forward( eDirection, held.vecPkt );
			else
				m_rgvecHeld[ eDirection ].push_back( std::move( held ) );
		}
	}

	// Reads what waits on both sides and applies the scripts; forwards delayed datagrams now due.
	// The number of datagrams read.
	int Pump()
	{
		int cRead = 0;
		for ( int eDirection : { k_ToHost, k_ToClient } )
		{
			uint8_t rgub[ 2048 ];
			for ( ;; )
			{
				sockaddr_in addr;
				socklen_t cubAddr = sizeof( addr );
				const ssize_t cub = recvfrom( m_rghSocket[ eDirection ], rgub, sizeof( rgub ), MSG_DONTWAIT, reinterpret_cast< sockaddr * >( &addr ), &cubAddr );
				if ( cub < 0 )
					break;
				++cRead;
				++m_cIn;
				if ( eDirection == k_ToHost )
					m_usClientPort = ntohs( addr.sin_port );
				std::vector< uint8_t > vecPkt( rgub, rgub + cub );
				m_rgvecSeen[ eDirection ].push_back( vecPkt );
				const int nIndex = m_rgnIndex[ eDirection ]++;
				const EAction eAction = m_rgScript[ eDirection ] ? m_rgScript[ eDirection ]( vecPkt, nIndex ) : k_Pass;
				switch ( eAction )
				{
				case k_Pass:
					Forward( EDirection( eDirection ), vecPkt );
					break;
				case k_Drop:
					++m_cDropped;
					break;
				case k_Duplicate:
					Forward( EDirection( eDirection ), vecPkt );
					Forward( EDirection( eDirection ), vecPkt );
					break;
				case k_Hold:
					m_rgvecHeld[ eDirection ].push_back( { vecPkt, 0 } );
					break;
				case k_Delay:
					m_rgvecHeld[ eDirection ].push_back( { vecPkt, CSTime::LServerTimeCur() + m_rgusecDelay[ eDirection ] } );
					break;
				}
			}
			std::vector< Held_t > &vecHeld = m_rgvecHeld[ eDirection ];
			for ( size_t i = 0; i < vecHeld.size(); )
			{
				if ( vecHeld[ i ].usecDue != 0 && vecHeld[ i ].usecDue <= CSTime::LServerTimeCur() )
				{
					Forward( EDirection( eDirection ), vecHeld[ i ].vecPkt );
					vecHeld.erase( vecHeld.begin() + long( i ) );
				}
				else
				{
					++i;
				}
			}
		}
		return cRead;
	}

	// Datagrams read, forwarded (a duplicate twice) and dropped.
	int64_t m_cIn = 0;
	int64_t m_cOut = 0;
	int64_t m_cDropped = 0;

private:
	struct Held_t
	{
		std::vector< uint8_t > vecPkt;
		int64_t usecDue; // 0: until released
	};

	static int OpenSocket( uint16_t *pusPort )
	{
		const int hSocket = socket( AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0 );
		sockaddr_in addr = {};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		socklen_t cubAddr = sizeof( addr );
		if ( hSocket < 0 || bind( hSocket, reinterpret_cast< sockaddr * >( &addr ), sizeof( addr ) ) != 0 ||
			 getsockname( hSocket, reinterpret_cast< sockaddr * >( &addr ), &cubAddr ) != 0 )
			return -1;
		*pusPort = ntohs( addr.sin_port );
		return hSocket;
	}

	void Forward( EDirection eDirection, const std::vector< uint8_t > &vecPkt )
	{
		sockaddr_in addr = {};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		addr.sin_port = htons( eDirection == k_ToHost ? m_usHostPort : m_usClientPort );
		// Out of the other side: the host hears the host side, the client the client side.
		const int hSocket = m_rghSocket[ eDirection == k_ToHost ? k_ToClient : k_ToHost ];
		if ( sendto( hSocket, vecPkt.data(), vecPkt.size(), 0, reinterpret_cast< sockaddr * >( &addr ), sizeof( addr ) ) >= 0 )
			++m_cOut;
	}

	uint16_t m_usHostPort;
	uint16_t m_usClientPort = 0;
	uint16_t m_usClientSidePort = 0;
	uint16_t m_usHostSidePort = 0;
	int m_rghSocket[ 2 ] = { -1, -1 };
	Script_t m_rgScript[ 2 ];
	int64_t m_rgusecDelay[ 2 ] = {};
	int m_rgnIndex[ 2 ] = {};
	std::vector< std::vector< uint8_t > > m_rgvecSeen[ 2 ];
	std::vector< Held_t > m_rgvecHeld[ 2 ];
};
} // namespace udptest
