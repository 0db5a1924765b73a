// The wire format of the reliable datagram transport ("QS01"): the 36-byte header every datagram of it
// starts with (payload bytes follow directly, no padding or trailer), the packet types, flag bits and
// limits, the header check every receiver applies before anything else, and how a message is split
// over packets. Multi-byte fields are little-endian on the wire and in memory: the transport builds only
// for little-endian machines. Pure functions and constants; any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/net/net.h"

struct UDPPktHdr_t
{
	uint32_t m_nMagic;           // "QS01"
	uint16_t m_cbPkt;            // payload bytes after the header
	uint8_t m_EUDPPktType;       // EUDPPktType
	uint8_t m_nFlags;            // k_nUDPPktFlag... bits
	uint32_t m_nSrcConnectionID; // the sender's id; 0 in a challenge reply
	uint32_t m_nDstConnectionID; // the receiver's id; 0 while the sender does not know it
	uint32_t m_nSeqThis;         // 0 in a datagram
	uint32_t m_nSeqAck;          // highest number received in order from the receiver; 0 = nothing
	uint32_t m_nPktsInMsg;
	uint32_t m_nMsgStartSeq;
	uint32_t m_cbMsg;
};
static_assert( sizeof( UDPPktHdr_t ) == 36, "the header is 36 bytes on the wire, without padding" );
static_assert( std::endian::native == std::endian::little, "the header's fields are read and written in place as little-endian" );

enum EUDPPktType : uint8_t
{
	k_EUDPPktTypeChallengeRequest = 1,
	k_EUDPPktTypeChallengeReply = 2, // body: u32 challenge, u32 added ping in ms
	k_EUDPPktTypeConnectRequest = 3, // body: u32 answer
	k_EUDPPktTypeConnectAccept = 4,
	k_EUDPPktTypeDisconnect = 5,
	k_EUDPPktTypeData = 6,
	k_EUDPPktTypeDatagram = 7, // without payload: an acknowledgement, or a NACK with the NACK flag
};

constexpr uint8_t k_nUDPPktFlagNack = 0x1;
constexpr uint8_t k_nUDPPktFlagQOSHigh = 0x2;
constexpr uint8_t k_nUDPPktFlagQOSLow = 0x4;

constexpr uint32_t MakeUDPMagic( const char ( &rgch )[ 5 ] )
{
	return uint32_t( uint8_t( rgch[ 0 ] ) ) | uint32_t( uint8_t( rgch[ 1 ] ) ) << 8 | uint32_t( uint8_t( rgch[ 2 ] ) ) << 16 |
		uint32_t( uint8_t( rgch[ 3 ] ) ) << 24;
}
constexpr uint32_t k_unUDPPktMagic = MakeUDPMagic( "QS01" );
// Two other first words that are recognised, counted and dropped.
constexpr uint32_t k_unUDPConnectionlessMagic = 0xFFFFFFFF;
constexpr uint32_t k_unUDPForeignMagic = MakeUDPMagic( "QSTM" );

constexpr uint32_t k_cubUDPPktHdr = sizeof( UDPPktHdr_t );
constexpr uint32_t k_nMaxPktsPerMsg = 18017;
constexpr uint32_t k_nMaxUnackedPkts = 8; // the send window
constexpr uint32_t k_cubUDPChallengeReply = k_cubUDPPktHdr + 8;
constexpr uint32_t k_cubUDPConnectRequest = k_cubUDPPktHdr + 4;

// The value a client XORs into a challenge to make its answer, and the host out of the answer. It is
// fixed by the protocol and shared with every peer: it only keeps a raw challenge from being echoed back
// as an answer. It is no secret and must never serve as key material; the challenge's strength comes
// from the host's keyed challenge alone.
constexpr uint32_t k_unUDPChallengeAnswerMask = 0x6B1F2E4D;

// The header check: at least 36 bytes, magic "QS01", a type up to 7, the length equal to m_cbPkt + 36,
// m_cbMsg and m_nPktsInMsg within the limits and no flag above bit 2. A datagram that fails is counted
// (as connectionless, foreign or invalid) and must be dropped without an answer.
bool BIsValidUDPPacket( const void *pubPkt, uint32_t cubPkt );

// The header at the start of a datagram of at least 36 bytes (a copy: datagrams need not be aligned).
static inline UDPPktHdr_t ReadUDPPktHdr( const void *pubPkt )
{
	UDPPktHdr_t hdr;
	memcpy( &hdr, pubPkt, sizeof( hdr ) );
	return hdr;
}
// A header with the magic, the type and the payload size, every other field 0.
UDPPktHdr_t MakeUDPPktHdr( EUDPPktType eType, uint16_t cbPkt );

// How a reliable message of cubMsg bytes (0 to k_cubMaxMsgNetworkSize) is split: one packet up to
// k_nMaxDatagramSize bytes (an empty message too), else full packets of k_nMaxDatagramSize bytes and a
// last one with the rest (a full one when cubMsg is a multiple).
uint32_t UDPMsgPktCount( uint32_t cubMsg );
uint32_t UDPMsgLastPktSize( uint32_t cubMsg );

// The QoS flag bits a sender sets for its level (none for medium), and the level a receiver reads:
// the high bit first, then the low bit, else medium.
uint8_t UDPPktFlagsFromQOSLevel( int32_t nQOSLevel );
int32_t UDPQOSLevelFromPktFlags( uint8_t nFlags );
