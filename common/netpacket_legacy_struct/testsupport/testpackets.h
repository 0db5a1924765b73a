// Test helpers of the message packets: a received CNetPacket over bytes the test gives (borrowed, as
// a transport hands them on, or owned, as a kept packet holds them), drained from the deletion queue
// when done; and the bytes of struct and protobuf messages.
#pragma once

#include <cstring>
#include <string>

#include "common/net/net.h"
#include "common/net/netpacket.h"
#include "common/netpacket_legacy_struct/msgheaders.h"
#include "schema/kestrelmessages_base.pb.h"
#include "stat.h"
#include "zuza0/memalloc.h"

// One received packet with the transport's reference; the bytes stay in this object while borrowed.
class CReceivedNetPacket
{
public:
	explicit CReceivedNetPacket( const std::string &strBytes, bool bOwned = false, HConnection hConnection = 9 ) : m_strBytes( strBytes )
	{
		m_pPacket = CNet::AllocNetPacket();
		uint8_t *pub = reinterpret_cast< uint8_t * >( m_strBytes.data() );
		if ( bOwned )
		{
			pub = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( m_strBytes.size() ? m_strBytes.size() : 1, __FILE__, __LINE__ ) );
			memcpy( pub, m_strBytes.data(), m_strBytes.size() );
		}
		m_pPacket->Init( hConnection, pub, static_cast< uint32_t >( m_strBytes.size() ), bOwned ? pub : nullptr, true );
	}
	~CReceivedNetPacket()
	{
		m_pPacket->Release();
		CSTime::AdvanceServerTimeCur( static_cast< int32_t >( k_cMicroSecNetPacketDeleteDelay ) );
		FreeDeletedPackets();
	}
	CReceivedNetPacket( const CReceivedNetPacket & ) = delete;
	CReceivedNetPacket &operator=( const CReceivedNetPacket & ) = delete;

	CNetPacket *Get() const { return m_pPacket; }
	// The transport's buffer (what a borrowing packet still points into).
	std::string &TransportBytes() { return m_strBytes; }
	std::string Bytes() const { return std::string( reinterpret_cast< const char * >( m_pPacket->PubData() ), m_pPacket->CubData() ); }

private:
	std::string m_strBytes;
	CNetPacket *m_pPacket = nullptr;
};

inline std::string LittleEndian32( uint32_t un )
{
	return std::string( reinterpret_cast< const char * >( &un ), 4 );
}

inline std::string LittleEndian64( uint64_t ul )
{
	return std::string( reinterpret_cast< const char * >( &ul ), 8 );
}

// A 20-byte struct header and the body.
inline std::string StructMessageBytes( uint32_t eMsg, uint64_t ulTarget, uint64_t ulSource, const std::string &strBody = "" )
{
	return LittleEndian32( eMsg ) + LittleEndian64( ulTarget ) + LittleEndian64( ulSource ) + strBody;
}

// A 36-byte client struct header and the body.
inline std::string ClientStructMessageBytes( uint32_t eMsg, uint64_t ulTarget, uint64_t ulSource, uint64_t ulKestrelID, int32_t nSession,
	uint8_t ubCanary = k_ubClientStructMsgHdrCanary, const std::string &strBody = "" )
{
	return LittleEndian32( eMsg ) + std::string( "\x01\x02\x03", 3 ) + LittleEndian64( ulTarget ) + LittleEndian64( ulSource ) +
		std::string( 1, static_cast< char >( ubCanary ) ) + LittleEndian64( ulKestrelID ) + LittleEndian32( static_cast< uint32_t >( nSession ) ) + strBody;
}

// The protobuf prefix with the given header bytes and body bytes.
inline std::string ProtoBufMessageBytes( uint32_t eMsg, const std::string &strHeader, const std::string &strBody = "" )
{
	return LittleEndian32( eMsg | k_EMsgProtoBufFlag ) + LittleEndian32( static_cast< uint32_t >( strHeader.size() ) ) + strHeader + strBody;
}

inline std::string ProtoBufMessageBytes( uint32_t eMsg, const CMsgProtoBufHeader &hdr, const std::string &strBody = "" )
{
	return ProtoBufMessageBytes( eMsg, hdr.SerializeAsString(), strBody );
}
