// Test helpers for the reliable datagram transport: datagrams built from headers, a python3 UDP peer
// on a loopback address (testdata/udppeer.py, stopped by pid), a socket owner that records what reaches
// it, the UDP layer switched on for a test, and a pump that runs the main thread's side of the socket
// layer until a condition holds. Main thread only, like the layer; one layer scope at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "common/tls/testsupport/testpeerprocess.h"
#include "common/transports/udppkthdr.h"
#include "common/transports/udpsocket.h"
#include "zuza0/threadtools_thread.h"

namespace udptest
{
// The header followed by the payload.
inline std::vector< uint8_t > Datagram( const UDPPktHdr_t &hdr, const std::vector< uint8_t > &vecPayload = {} )
{
	std::vector< uint8_t > vec( sizeof( hdr ) );
	memcpy( vec.data(), &hdr, sizeof( hdr ) );
	vec.insert( vec.end(), vecPayload.begin(), vecPayload.end() );
	return vec;
}

inline std::vector< uint8_t > U32Bytes( uint32_t un )
{
	std::vector< uint8_t > vec( 4 );
	memcpy( vec.data(), &un, 4 );
	return vec;
}

inline std::string Hex( const std::vector< uint8_t > &vec )
{
	std::string str;
	char rgch[ 3 ];
	for ( uint8_t ub : vec )
	{
		snprintf( rgch, sizeof( rgch ), "%02x", ub );
		str += rgch;
	}
	return str;
}

inline std::vector< uint8_t > Unhex( const std::string &str )
{
	std::vector< uint8_t > vec;
	for ( size_t i = 0; i + 1 < str.size(); i += 2 )
		vec.push_back( uint8_t( std::stoi( str.substr( i, 2 ), nullptr, 16 ) ) );
	return vec;
}

inline CIPAndPort Loopback( const char *pchIP, uint16_t usPort )
{
	CIPAndPort adr;
	adr.BSetFromString( pchIP, nullptr );
	adr.m_usPort = usPort;
	return adr;
}

// What a peer received: sender address and port, and the bytes.
struct PeerDatagram_t
{
	std::string strIP;
	uint16_t usPort;
	std::vector< uint8_t > vecData;
};

// The python3 peer: bound to a loopback address, it sends its datagrams to 127.0.0.1:usTargetPort and
// then waits for cExpect datagrams.
class CUDPPeer
{
public:
	bool BStart( const char *pchBindIP, uint16_t usTargetPort, int cExpect, const std::vector< std::vector< uint8_t > > &vecDatagrams )
	{
		std::vector< std::string > vecArgs = { "/usr/bin/python3", std::string( KESTREL_TESTDATA_DIR ) + "/udppeer.py", pchBindIP,
			std::to_string( usTargetPort ), std::to_string( cExpect ) };
		for ( const auto &vec : vecDatagrams )
			vecArgs.push_back( Hex( vec ) );
		if ( !m_Process.BStart( vecArgs ) )
			return false;
		m_usPort = uint16_t( atoi( m_Process.WaitForLine( "port " ).c_str() ) );
		return m_usPort != 0 && !m_Process.WaitForLine( "sent " ).empty();
	}
	uint16_t Port() const { return m_usPort; }

	// The datagrams received once the peer finished (or timed out).
	std::vector< PeerDatagram_t > WaitForReceived()
	{
		m_Process.WaitForExit( 15000 );
		std::vector< PeerDatagram_t > vec;
		std::istringstream lines( m_Process.Output() );
		std::string strLine;
		while ( std::getline( lines, strLine ) )
		{
			std::istringstream words( strLine );
			std::string strWord;
			PeerDatagram_t datagram;
			std::string strHex;
			int nPort = 0;
			if ( !( words >> strWord ) || strWord != "recv" || !( words >> datagram.strIP >> nPort ) )
				continue;
			words >> strHex;
			datagram.usPort = uint16_t( nPort );
			datagram.vecData = Unhex( strHex );
			vec.push_back( datagram );
		}
		return vec;
	}
	const std::string &Output() { return m_Process.Output(); }

private:
	CTestPeerProcess m_Process;
	uint16_t m_usPort = 0;
};

// A socket owner that records its datagrams and fatal errors; an optional check runs inside each call.
class CRecordingUDPOwner : public IUDPSocketCallback
{
public:
	struct Received_t
	{
		int hSocket;
		CIPAndPort adrFrom;
		std::vector< uint8_t > vecData;
		uint64_t ulUserValue;
	};

	void UDPRecvPkt( int hSocket, const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt, uint64_t ulUserValue ) override
	{
		m_vecReceived.push_back( { hSocket, adrFrom, std::vector< uint8_t >( pubPkt, pubPkt + cubPkt ), ulUserValue } );
		if ( m_fnOnRecv )
			m_fnOnRecv( pubPkt, cubPkt );
	}
	void OnFatalSocketError( int hSocket, int nError ) override { m_vecFatal.push_back( { hSocket, nError } ); }

	std::vector< Received_t > m_vecReceived;
	std::vector< std::pair< int, int > > m_vecFatal;
	std::function< void( const uint8_t *, uint32_t ) > m_fnOnRecv;
};

// Runs the main thread's side of the socket layer until the condition holds; false after 10 s.
inline bool BPumpUntil( const std::function< bool() > &fnDone )
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
	for ( ;; )
	{
		CUDPSocket::BProcessIOCPRecvs( nullptr );
		if ( fnDone() )
			return true;
		if ( std::chrono::steady_clock::now() > deadline )
			return false;
		ThreadSleep( 1 );
	}
}

// The UDP layer switched on (receives are posted again) and the network spew group at its most
// verbose for the test; on leaving, the layer is off again and queued completions are handled.
class CUDPLayerScope
{
public:
	CUDPLayerScope()
	{
		CLogger::GetSpewGroupLevels( k_ESpewNetwork, &m_nConsoleLevel, &m_nLogFileLevel );
		CLogger::SetSpewGroupLevels( k_ESpewNetwork, 5, 5 );
		CUDPSocket::SetLayerInitializedForTesting( true );
	}
	~CUDPLayerScope()
	{
		CUDPSocket::SetLayerInitializedForTesting( false );
		CUDPSocket::SetLoadSignalForTesting( 0 );
		CUDPSocket::SetSendFuncForTesting( nullptr );
		while ( CUDPSocket::BProcessIOCPRecvs( nullptr ) )
		{
		}
		CLogger::SetSpewGroupLevels( k_ESpewNetwork, m_nConsoleLevel, m_nLogFileLevel );
	}
	CUDPLayerScope( const CUDPLayerScope & ) = delete;
	CUDPLayerScope &operator=( const CUDPLayerScope & ) = delete;

private:
	int32_t m_nConsoleLevel = 1;
	int32_t m_nLogFileLevel = 1;
};
} // namespace udptest
