/*
 * Reads and edits a received struct message directly in the bytes of its CNetPacket. Construction
 * takes a reference and then lays the header type over the packet's data, which works at any
 * address because both header types have alignment 1. Connection handle, data pointer and size are
 * asked from the packet on each call. Fields missing from the 20-byte header are reported and
 * answered with zero or an empty value, while the client form also checks its canary once when it
 * is built.
 */
#include "common/netpacket_legacy_struct/structnetpacket.h"

#include "common/net/netpacket.h"

template < class HEADER >
CStructNetPacketBase< HEADER >::CStructNetPacketBase( CNetPacket *pNetPacket ) : m_pNetPacket( pNetPacket )
{
	// Must come before the data pointer is read. The other way round, m_pHeader could stay on the
	// transport's buffer while PubData returned the moved bytes, and header edits would not show
	// in the message.
	m_pNetPacket->AddRef();
	// The bytes are edited in place; the packet only ever hands them out read-only.
	m_pHeader = reinterpret_cast< HEADER * >( const_cast< uint8_t * >( m_pNetPacket->PubData() ) );
}

template < class HEADER >
CStructNetPacketBase< HEADER >::~CStructNetPacketBase()
{
	// m_pHeader points into the packet's bytes, so it must not be used once this reference is
	// given back.
	if ( m_pNetPacket )
		m_pNetPacket->Release();
	m_pNetPacket = nullptr;
}

template < class HEADER >
HConnection CStructNetPacketBase< HEADER >::GetHConnection() const
{
	return m_pNetPacket->GetHConnection();
}

template < class HEADER >
void CStructNetPacketBase< HEADER >::SetHConnection( HConnection hConnection )
{
	m_pNetPacket->SetHConnection( hConnection );
}

template < class HEADER >
uint8_t *CStructNetPacketBase< HEADER >::PubData()
{
	// Asks the packet each time, whereas m_pHeader is fixed at construction; if the packet's data
	// is replaced later, the two point to different blocks.
	return const_cast< uint8_t * >( m_pNetPacket->PubData() );
}

template < class HEADER >
uint32_t CStructNetPacketBase< HEADER >::CubData()
{
	return m_pNetPacket->CubData();
}

// The member bodies above are visible only in this source file, so each header type needs its
// instantiation here or its users fail to link.
template class CStructNetPacketBase< StructMsgHdr_t >;
template class CStructNetPacketBase< ClientStructMsgHdr_t >;

uint64_t CStructNetPacket::GetKestrelID() const
{
	AssertMsg( false, "CStructNetPacket->GetKestrelID() not valid." );
	return 0;
}

void CStructNetPacket::SetKestrelID( uint64_t )
{
	AssertMsg( false, "CStructNetPacket->SetKestrelID() not valid." );
}

int32_t CStructNetPacket::GetSessionID() const
{
	AssertMsg( false, "CStructNetPacket->GetSessionID() not valid." );
	return 0;
}

void CStructNetPacket::SetSessionID( int32_t )
{
	AssertMsg( false, "CStructNetPacket->SetSessionID() not valid." );
}

CIPAddress CStructNetPacket::GetHdrIP() const
{
	AssertMsg( false, "CStructNetPacket->GetHdrIP() not valid." );
	return CIPAddress();
}

void CStructNetPacket::SetHdrIP( const CIPAddress & )
{
	AssertMsg( false, "CStructNetPacket->SetHdrIP() not valid." );
}

uint64_t CStructNetPacket::GetTraceTag() const
{
	// The tag is kept on the CNetPacket and not in the 20 header bytes, so this format can answer
	// without a report and setting it leaves the message unchanged.
	return m_pNetPacket->GetTraceTag();
}

void CStructNetPacket::SetTraceTag( uint64_t ulTraceTag )
{
	m_pNetPacket->SetTraceTag( ulTraceTag );
}

uint32_t CStructNetPacket::GetRealm() const
{
	AssertMsg( false, "CStructNetPacket->GetRealm() not valid." );
	return 0;
}

void CStructNetPacket::SetRealm( uint32_t )
{
	AssertMsg( false, "CStructNetPacket->SetRealm() not valid." );
}

CMsgGCRoutingProtoBufHeader CStructNetPacket::GetGCRouting() const
{
	AssertMsg( false, "CStructNetPacket->GetGCRouting() not valid." );
	return CMsgGCRoutingProtoBufHeader();
}

void CStructNetPacket::SetGCRouting( const CMsgGCRoutingProtoBufHeader & )
{
	AssertMsg( false, "CStructNetPacket->SetGCRouting() not valid." );
}

CClientStructNetPacket::CClientStructNetPacket( CNetPacket *pNetPacket ) : CStructNetPacketBase( pNetPacket )
{
	// Byte 23 lies between the source job id (15 to 22) and the account id (24 to 31). No setter
	// of this class writes it, so the flag needs no update after construction.
	m_bInvalidHeader = m_pHeader->GetCanary() != k_ubClientStructMsgHdrCanary;
}

CIPAddress CClientStructNetPacket::GetHdrIP() const
{
	AssertMsg( false, "CClientStructNetPacket->GetHdrIP() not valid." );
	return CIPAddress();
}

uint32_t CClientStructNetPacket::GetRealm() const
{
	AssertMsg( false, "CClientStructNetPacket->GetRealm() not valid." );
	return 0;
}

CMsgGCRoutingProtoBufHeader CClientStructNetPacket::GetGCRouting() const
{
	AssertMsg( false, "CClientStructNetPacket->GetGCRouting() not valid." );
	return CMsgGCRoutingProtoBufHeader();
}
