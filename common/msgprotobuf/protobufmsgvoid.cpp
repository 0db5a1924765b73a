// CProtoBufMsg<void>: the raw-body message.
#include <climits>
#include <cstring>

#include "common/msgprotobuf/protobufmsg.h"
#include "zuza0/memalloc.h"

CProtoBufMsg< void >::CProtoBufMsg( IMsgNetPacket *pPacket )
{
	InternalInitFromPacket( pPacket );
	// The body is not copied out; it is read from the packet's bytes until a replacement body is
	// set.
	m_bBodyFromPacket = true;
	m_cubPacketHeader = m_ProtoBufMsgHeader.m_cubProtoBufExtHdr;
}

CProtoBufMsg< void >::CProtoBufMsg( EMsg eMsg ) : CProtoBufMsgBase( eMsg, 0 ) {}

CProtoBufMsg< void >::CProtoBufMsg( EMsg eMsg, const CProtoBufMsgBase &msgRequest ) : CProtoBufMsgBase( eMsg, msgRequest ) {}

CProtoBufMsg< void >::CProtoBufMsg( int n ) : CProtoBufMsgBase( k_EMsgInvalid, n ) {}

CProtoBufMsg< void >::~CProtoBufMsg()
{
	FreeReplacementBody();
}

bool CProtoBufMsg< void >::InitFromPacket( IMsgNetPacket *pPacket )
{
	// The old header and packet are let go before the new ones are taken. A replacement body from
	// earlier stays allocated but is not read while m_bBodyFromPacket is set.
	ReleaseHeaderAndPacket();
	InternalInitFromPacket( pPacket );
	m_bBodyFromPacket = true;
	m_cubPacketHeader = m_ProtoBufMsgHeader.m_cubProtoBufExtHdr;
	return !m_bInvalid;
}

bool CProtoBufMsg< void >::InitHeaderFromPacket( IMsgNetPacket *pPacket )
{
	const bool bValid = InitFromPacket( pPacket );
	// This must follow InitFromPacket, which turns the flag on. With the flag off and the
	// replacement freed, the message has the packet's header and an empty body.
	m_bBodyFromPacket = false;
	FreeReplacementBody();
	return bValid;
}

void CProtoBufMsg< void >::FreeReplacementBody()
{
	if ( m_ReplacementBody )
		g_pMemAllocKestrel()->Free( m_ReplacementBody );
	// Resetting the pointer makes a second call harmless and lets CubReplacementBody report 0.
	m_ReplacementBody = nullptr;
}

uint32_t CProtoBufMsg< void >::CubReplacementBody() const
{
	// The block starts with its body length in 4 bytes and the body follows, so "hello" takes 9
	// bytes.
	return m_ReplacementBody ? MsgHeaderBytes::Read< uint32_t >( m_ReplacementBody ) : 0;
}

const uint8_t *CProtoBufMsg< void >::PubReplacementBody() const
{
	return m_ReplacementBody ? m_ReplacementBody + sizeof( uint32_t ) : nullptr;
}

void CProtoBufMsg< void >::SetReplacementBody( const google::protobuf::Message *pBody )
{
	// Cleared before the null check, so a null body means an empty one and not a return to the
	// packet's.
	m_bBodyFromPacket = false;
	if ( !pBody )
	{
		FreeReplacementBody();
		return;
	}
	// ByteSizeLong also stores the sizes that SerializeWithCachedSizesToArray relies on, so pBody
	// must not change between the two calls.
	const size_t cubMsgByteSize = pBody->ByteSizeLong();
	AssertFatal( cubMsgByteSize <= INT_MAX );
	FreeReplacementBody();
	const uint32_t cubBody = static_cast< uint32_t >( cubMsgByteSize );
	m_ReplacementBody = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubBody + sizeof( uint32_t ), __FILE__, __LINE__ ) );
	MsgHeaderBytes::Write( m_ReplacementBody, cubBody );
	const uint8_t *pEnd = pBody->SerializeWithCachedSizesToArray( m_ReplacementBody + sizeof( uint32_t ) );
	AssertMsg( pEnd == m_ReplacementBody + sizeof( uint32_t ) + cubBody, "pEnd == m_ReplacementBody.Base() + m_ReplacementBody.Count()" );
}

void CProtoBufMsg< void >::SetReplacementBody( const void *pData, int cubData )
{
	m_bBodyFromPacket = false;
	if ( !pData || cubData <= 0 )
	{
		FreeReplacementBody();
		return;
	}
	const uint32_t cubBody = static_cast< uint32_t >( cubData );
	// A block of the same length is reused and just overwritten. cubBody is above 0 here, so a
	// missing block, which counts as 0, leads to an allocation. pData must not point into the
	// current block, which may be freed before the copy.
	if ( CubReplacementBody() != cubBody )
	{
		FreeReplacementBody();
		m_ReplacementBody = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubBody + sizeof( uint32_t ), __FILE__, __LINE__ ) );
		MsgHeaderBytes::Write( m_ReplacementBody, cubBody );
	}
	memcpy( m_ReplacementBody + sizeof( uint32_t ), pData, cubBody );
}

uint32_t CProtoBufMsg< void >::CubPacketBody()
{
	if ( !m_pNetPacket || m_pNetPacket->CubData() < sizeof( ProtoBufMsgHeader_t ) )
	{
		AssertMsg( false, "m_pNetPacket && m_pNetPacket->CubData() >= sizeof( ProtoBufMsgHeader_t )" );
		return 0;
	}
	// Read afresh on each call, because a packet with an edited header can rebuild its bytes with
	// another header length.
	m_cubPacketHeader = MsgHeaderBytes::Read< uint32_t >( m_pNetPacket->PubData() + 4 );
	// Added in 64 bits: a header length of 0xFFFFFFFC plus 8 would wrap to 4 in 32 bits and pass
	// the check below.
	const uint64_t cubSkip = static_cast< uint64_t >( m_cubPacketHeader ) + sizeof( ProtoBufMsgHeader_t );
	if ( m_pNetPacket->CubData() < cubSkip )
	{
		AssertMsg( false, "m_pNetPacket->CubData() >= cubSkip" );
		return 0;
	}
	return static_cast< uint32_t >( m_pNetPacket->CubData() - cubSkip );
}

uint32_t CProtoBufMsg< void >::CubSerialized()
{
	const uint32_t cubRawBody = m_bBodyFromPacket ? CubPacketBody() : CubReplacementBody();
	// SerializeWriteBytes reads this flag, so CubSerialized has to run first and again after the
	// body changes.
	m_bHasBody = cubRawBody != 0;
	return CubSerializedWithRawBody( cubRawBody );
}

uint32_t CProtoBufMsg< void >::SerializeWriteBytes( uint8_t *pBuffer, uint32_t cubBuffer )
{
	if ( !m_bHasBody )
		return WritePrefixHeaderAndBody( pBuffer, cubBuffer, 0, "" );

	uint32_t cubRawBody;
	const uint8_t *pubRawBody;
	const char *pchCheck;
	if ( m_bBodyFromPacket )
	{
		// This call refreshes m_cubPacketHeader, which the next line uses to find the body, so the
		// two must stay in this order.
		cubRawBody = CubPacketBody();
		pubRawBody = m_pNetPacket ? m_pNetPacket->PubData() + sizeof( ProtoBufMsgHeader_t ) + m_cubPacketHeader : nullptr;
		pchCheck = "cubBuffer >= cbWritten + ( m_pNetPacket->CubData() - cubSkip )";
	}
	else
	{
		cubRawBody = CubReplacementBody();
		pubRawBody = PubReplacementBody();
		pchCheck = "cubBuffer >= cbWritten + m_ReplacementBody.Count()";
	}
	const uint32_t cubWritten = WritePrefixHeaderAndBody( pBuffer, cubBuffer, cubRawBody, pchCheck );
	// Zero means that the prefix and header were not written, so no body is added and the caller
	// gets 0 as well.
	if ( cubWritten == 0 )
		return 0;
	if ( cubRawBody )
		memcpy( pBuffer + cubWritten, pubRawBody, cubRawBody );
	return cubWritten + cubRawBody;
}

const uint8_t *CProtoBufMsg< void >::PubBody()
{
	return m_bBodyFromPacket ? CProtoBufMsgBase::PubBody() : PubReplacementBody();
}

uint32_t CProtoBufMsg< void >::CubBody()
{
	return m_bBodyFromPacket ? CProtoBufMsgBase::CubBody() : CubReplacementBody();
}
