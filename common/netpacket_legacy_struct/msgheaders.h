// The three message headers on the wire and the format rule. Every message starts with its EMsg
// word; bit 31 set means a protobuf header follows (an 8-byte prefix and a serialized
// CMsgProtoBufHeader), else one of the two struct headers, which the bytes cannot tell apart: the
// receiver knows from its connection which one it gets. The struct headers are packed (the client
// header's 64-bit fields start at odd offsets), so their fields are read and written through memcpy
// and a header may sit at any address. Integers are little-endian, as on every host this builds for.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/gid/gid.h"

static_assert( std::endian::native == std::endian::little, "message headers are read in host order" );

typedef GID_t JobID_t;

// Bit 31 of the first word: the protobuf header follows.
constexpr uint32_t k_EMsgProtoBufFlag = 0x80000000u;
constexpr uint32_t k_EMsgMask = ~k_EMsgProtoBufFlag;

enum EMsgFormatType : int32_t
{
	k_EMsgFormatTypeStruct = 0,
	k_EMsgFormatTypeClientStruct = 1,
	k_EMsgFormatTypeProtocolBuffer = 3,
};

namespace MsgHeaderBytes
{
template < class T >
inline T Read( const uint8_t *pub )
{
	T value;
	memcpy( &value, pub, sizeof( value ) );
	return value;
}
template < class T >
inline void Write( uint8_t *pub, T value )
{
	memcpy( pub, &value, sizeof( value ) );
}
} // namespace MsgHeaderBytes

// 20 bytes: EMsg at 0, target job id at 4, source job id at 12; the body follows.
struct StructMsgHdr_t
{
	uint8_t m_rgubBytes[ 20 ];

	uint32_t GetEMsg() const { return MsgHeaderBytes::Read< uint32_t >( m_rgubBytes ); }
	void SetEMsg( uint32_t eMsg ) { MsgHeaderBytes::Write( m_rgubBytes, eMsg ); }
	JobID_t GetTargetJobID() const { return JobID_t( MsgHeaderBytes::Read< uint64_t >( m_rgubBytes + 4 ) ); }
	void SetTargetJobID( JobID_t id ) { MsgHeaderBytes::Write( m_rgubBytes + 4, id.ToUint64() ); }
	JobID_t GetSourceJobID() const { return JobID_t( MsgHeaderBytes::Read< uint64_t >( m_rgubBytes + 12 ) ); }
	void SetSourceJobID( JobID_t id ) { MsgHeaderBytes::Write( m_rgubBytes + 12, id.ToUint64() ); }
};
static_assert( sizeof( StructMsgHdr_t ) == 20 && alignof( StructMsgHdr_t ) == 1 );

// The canary byte of a valid client struct header.
constexpr uint8_t k_ubClientStructMsgHdrCanary = 0xEF;

// 36 bytes: EMsg at 0, 3 bytes nobody reads, target job id at 7, source job id at 15, the canary at
// 23, the account id at 24, the client session at 32; the body follows.
struct ClientStructMsgHdr_t
{
	uint8_t m_rgubBytes[ 36 ];

	uint32_t GetEMsg() const { return MsgHeaderBytes::Read< uint32_t >( m_rgubBytes ); }
	void SetEMsg( uint32_t eMsg ) { MsgHeaderBytes::Write( m_rgubBytes, eMsg ); }
	JobID_t GetTargetJobID() const { return JobID_t( MsgHeaderBytes::Read< uint64_t >( m_rgubBytes + 7 ) ); }
	void SetTargetJobID( JobID_t id ) { MsgHeaderBytes::Write( m_rgubBytes + 7, id.ToUint64() ); }
	JobID_t GetSourceJobID() const { return JobID_t( MsgHeaderBytes::Read< uint64_t >( m_rgubBytes + 15 ) ); }
	void SetSourceJobID( JobID_t id ) { MsgHeaderBytes::Write( m_rgubBytes + 15, id.ToUint64() ); }
	uint8_t GetCanary() const { return m_rgubBytes[ 23 ]; }
	void SetCanary( uint8_t ub ) { m_rgubBytes[ 23 ] = ub; }
	uint64_t GetKestrelID() const { return MsgHeaderBytes::Read< uint64_t >( m_rgubBytes + 24 ); }
	void SetKestrelID( uint64_t ul ) { MsgHeaderBytes::Write( m_rgubBytes + 24, ul ); }
	int32_t GetSessionID() const { return MsgHeaderBytes::Read< int32_t >( m_rgubBytes + 32 ); }
	void SetSessionID( int32_t n ) { MsgHeaderBytes::Write( m_rgubBytes + 32, n ); }
};
static_assert( sizeof( ClientStructMsgHdr_t ) == 36 && alignof( ClientStructMsgHdr_t ) == 1 );

// The older client header: EMsg at 0, 4 bytes nobody reads, the account id at 8. Only described.
struct DeprecatedClientMsgHdr_t
{
	uint8_t m_rgubBytes[ 16 ];

	uint32_t GetEMsg() const { return MsgHeaderBytes::Read< uint32_t >( m_rgubBytes ); }
	uint64_t GetKestrelID() const { return MsgHeaderBytes::Read< uint64_t >( m_rgubBytes + 8 ); }
};
static_assert( sizeof( DeprecatedClientMsgHdr_t ) == 16 );

// The prefix of a protobuf message: EMsg | k_EMsgProtoBufFlag, then the length of the serialized
// header that follows it.
struct ProtoBufMsgHeader_t
{
	uint32_t m_EMsgFlagged;
	uint32_t m_cubProtoBufExtHdr;
};
static_assert( sizeof( ProtoBufMsgHeader_t ) == 8 );
