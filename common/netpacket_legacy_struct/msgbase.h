// CMsgBase_t: a legacy struct message as a header, a fixed-size body structure and variable data
// after it. Built for sending it owns a block of the global allocator; as a view of a received
// message it points into the packet's bytes and owns nothing (the packet must outlive it). Also the
// registry's look-ups by the EMsg in a struct message's first word.
#pragma once

#include <cstring>

#include "common/msg/messagelist.h"
#include "common/netpacket_legacy_struct/msgnetpacket.h"
#include "zuza0/dbg.h"

template < class MSG_HEADER_TYPE >
class CMsgBase_t
{
public:
	// Empty, to be bound to a received message later.
	CMsgBase_t() = default;
	// For sending: the header with eMsg and no jobs (a client header also gets its canary), a zeroed
	// body structure of cubStruct bytes, and room for cubReserveVarData bytes of variable data.
	CMsgBase_t( uint32_t cubStruct, uint32_t eMsg, uint32_t cubReserveVarData = 0 )
		: m_cubPktAlloc( sizeof( MSG_HEADER_TYPE ) + cubStruct + cubReserveVarData ), m_cubStruct( cubStruct ), m_bAlloced( true )
	{
		m_pubPkt = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( m_cubPktAlloc, __FILE__, __LINE__ ) );
		memset( m_pubPkt, 0, m_cubPktAlloc );
		m_cubPkt = sizeof( MSG_HEADER_TYPE ) + cubStruct;
		Hdr().SetEMsg( eMsg );
		Hdr().SetTargetJobID( k_GIDNil );
		Hdr().SetSourceJobID( k_GIDNil );
		if constexpr ( sizeof( MSG_HEADER_TYPE ) == sizeof( ClientStructMsgHdr_t ) )
			Hdr().SetCanary( k_ubClientStructMsgHdrCanary );
	}
	// A view of a received message; one shorter than header and body structure is reported and
	// marked (BPacketTooSmall), and its body and variable data are then empty.
	CMsgBase_t( uint32_t cubStruct, IMsgNetPacket *pNetPacket ) : m_cubStruct( cubStruct )
	{
		m_pubPkt = pNetPacket->PubData();
		m_cubPkt = pNetPacket->CubData();
		m_hConnection = pNetPacket->GetHConnection();
		if ( m_cubPkt < sizeof( MSG_HEADER_TYPE ) + cubStruct )
		{
			m_bPacketTooSmall = true;
			if ( m_cubPkt >= sizeof( uint32_t ) )
				AssertMsg( false, "CMsgBase_t : packet too small (EMsg %u)", MsgHeaderBytes::Read< uint32_t >( m_pubPkt ) );
			else
				AssertMsg( false, "CMsgBase_t : packet too small" );
		}
	}
	~CMsgBase_t()
	{
		if ( m_bAlloced && m_pubPkt )
			g_pMemAllocKestrel()->Free( m_pubPkt );
	}
	CMsgBase_t( const CMsgBase_t & ) = delete;
	CMsgBase_t &operator=( const CMsgBase_t & ) = delete;

	uint8_t *PubPkt() const { return m_pubPkt; }
	uint32_t CubPkt() const { return m_cubPkt; }
	MSG_HEADER_TYPE &Hdr() { return *reinterpret_cast< MSG_HEADER_TYPE * >( m_pubPkt ); }
	const MSG_HEADER_TYPE &Hdr() const { return *reinterpret_cast< const MSG_HEADER_TYPE * >( m_pubPkt ); }
	// The first word, or 0 for an empty message or one shorter than a word.
	uint32_t GetEMsg() const { return m_pubPkt && m_cubPkt >= sizeof( uint32_t ) ? MsgHeaderBytes::Read< uint32_t >( m_pubPkt ) : 0; }
	bool BPacketTooSmall() const { return m_bPacketTooSmall; }
	bool BOwnsPkt() const { return m_bAlloced; }
	HConnection GetHConnection() const { return m_hConnection; }

	// The body structure (null when the message is too short for it) and the variable data after it.
	uint8_t *PubBody() const { return m_bPacketTooSmall || !m_pubPkt ? nullptr : m_pubPkt + sizeof( MSG_HEADER_TYPE ); }
	uint32_t CubStruct() const { return m_cubStruct; }
	uint8_t *PubVarData() const { return m_bPacketTooSmall || !m_pubPkt ? nullptr : m_pubPkt + sizeof( MSG_HEADER_TYPE ) + m_cubStruct; }
	uint32_t CubVarData() const { return m_bPacketTooSmall || !m_pubPkt ? 0 : m_cubPkt - sizeof( MSG_HEADER_TYPE ) - m_cubStruct; }

	// Appends to a message built for sending, growing its block when the reserve is used up.
	// Makes this message a view of a received packet (which must outlive it), as a job's message wait
	// does with what it received. A message built for sending is reported (by the name given) and its
	// buffer freed first.
	void BindToReceivedPacket( IMsgNetPacket *pNetPacket, const char *pchMsgName )
	{
		if ( m_bAlloced && m_pubPkt )
		{
			AssertMsg( false, "Message %s constructed to be sent but was received instead. Use the default constructor instead.", pchMsgName );
			g_pMemAllocKestrel()->Free( m_pubPkt );
		}
		m_pubPkt = pNetPacket->PubData();
		m_cubPkt = pNetPacket->CubData();
		m_cubPktAlloc = 0;
		AssertMsg( !m_cubPkt || ( m_cubPkt >= ( sizeof( MSG_HEADER_TYPE ) + m_cubStruct ) ), "!m_cubPkt || ( m_cubPkt >= ( m_cubMsgHdr + m_cubStruct ) )" );
		m_bPacketTooSmall = m_cubPkt < sizeof( MSG_HEADER_TYPE ) + m_cubStruct;
		m_bAlloced = false;
		m_hConnection = pNetPacket->GetHConnection();
	}

	void AddVariableLenData( const void *pvData, uint32_t cubData )
	{
		AssertMsg( m_bAlloced, "AddVariableLenData on a received message" );
		if ( !m_bAlloced || cubData == 0 )
			return;
		if ( m_cubPkt + cubData > m_cubPktAlloc )
		{
			m_cubPktAlloc = m_cubPkt + cubData;
			m_pubPkt = static_cast< uint8_t * >( g_pMemAllocKestrel()->Realloc( m_pubPkt, m_cubPktAlloc ) );
		}
		memcpy( m_pubPkt + m_cubPkt, pvData, cubData );
		m_cubPkt += cubData;
	}

protected:
	uint8_t *m_pubPkt = nullptr; // first: the registry reads the EMsg through it
	uint32_t m_cubPkt = 0;
	uint32_t m_cubPktAlloc = 0;
	uint32_t m_cubStruct = 0;
	HConnection m_hConnection = 0;
	bool m_bPacketTooSmall = false;
	bool m_bAlloced = false;
};

typedef CMsgBase_t< StructMsgHdr_t > CStructMsgBase;
typedef CMsgBase_t< ClientStructMsgHdr_t > CClientStructMsgBase;

template < class MSG_HEADER_TYPE >
MessageInfo_t *CMessageList::GetMessageInfo( const CMsgBase_t< MSG_HEADER_TYPE > &msg ) const
{
	return GetMessageInfo( msg.GetEMsg() );
}

template < class MSG_HEADER_TYPE >
void CMessageList::AccumulateSendStats( const CMsgBase_t< MSG_HEADER_TYPE > &msg )
{
	AccumulateSendStats( GetMessageInfo( msg ), msg.CubPkt() );
}

template < class MSG_HEADER_TYPE >
const char *PchMsgNameFromStructMsg( const CMsgBase_t< MSG_HEADER_TYPE > &msg )
{
	const MessageInfo_t *pMsgInfo = GMessageList().GetMessageInfo( msg );
	return pMsgInfo ? pMsgInfo->pchMsgName : "Unknown";
}
