/*
 * Chooses the view of a received packet from its bytes, testing for protobuf first and then for
 * the struct layout the caller's flag selects. A match creates a reference-counted wrapper around
 * the packet; a mismatch goes through one reject routine that logs the leading bytes and returns
 * null.
 */
#include "common/msgprotobuf/msgnetpacketfactory.h"

#include "common/logging/logger.h"
#include "common/msgprotobuf/protobufnetpacket.h"
#include "common/net/netpacket.h"
#include "common/netpacket_legacy_struct/structnetpacket.h"

namespace
{
IMsgNetPacket *RejectPacket( const uint8_t *pub, uint32_t cub )
{
	// The dump reads bytes 0 to 15, so 17 bytes cover it; a 16-byte packet gets the short line.
	if ( cub >= 17 )
	{
		LogEventNoContext( __FILE__, __LINE__, k_ESpewNetwork, SPEW_MESSAGE, 4, 2,
			"Bad packet received: EMsg would be %u, next 12 bytes: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n",
			MsgHeaderBytes::Read< uint32_t >( pub ), pub[ 4 ], pub[ 5 ], pub[ 6 ], pub[ 7 ], pub[ 8 ], pub[ 9 ], pub[ 10 ], pub[ 11 ], pub[ 12 ],
			pub[ 13 ], pub[ 14 ], pub[ 15 ] );
	}
	else if ( cub > 4 )
	{
		LogEventNoContext( __FILE__, __LINE__, k_ESpewNetwork, SPEW_MESSAGE, 4, 2, "Bad packet received: EMsg would be %u\n",
			MsgHeaderBytes::Read< uint32_t >( pub ) );
	}
	return nullptr;
}
} // namespace

IMsgNetPacket *CreateIMsgNetPacket( CNetPacket *pNetPacket, bool bClientStructHeader )
{
	const uint8_t *pub = pNetPacket->PubData();
	const uint32_t cub = pNetPacket->CubData();
	if ( cub >= sizeof( ProtoBufMsgHeader_t ) && ( MsgHeaderBytes::Read< uint32_t >( pub ) & k_EMsgProtoBufFlag ) )
	{
		const uint32_t cubHeader = MsgHeaderBytes::Read< uint32_t >( pub + 4 );
		// The size test above keeps this subtraction from wrapping. With 12 bytes, a header length
		// of 4 fits and 5 is rejected.
		if ( cubHeader <= cub - sizeof( ProtoBufMsgHeader_t ) )
			return RefCountPvWrapper< CProtoBufNetPacket >::Create( __FILE__, __LINE__, pNetPacket );
		return RejectPacket( pub, cub );
	}
	if ( bClientStructHeader )
	{
		if ( cub >= sizeof( ClientStructMsgHdr_t ) )
			return RefCountPvWrapper< CClientStructNetPacket >::Create( __FILE__, __LINE__, pNetPacket );
		return RejectPacket( pub, cub );
	}
	if ( cub >= sizeof( StructMsgHdr_t ) )
		return RefCountPvWrapper< CStructNetPacket >::Create( __FILE__, __LINE__, pNetPacket );
	return RejectPacket( pub, cub );
}
