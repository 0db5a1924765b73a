/*
 * Keeps a parsed protobuf header and the raw bytes of its packet in step, and converts addresses
 * and system ids between header fields and the program's own types. The constructor parses the
 * header onto an arena, and later reads and edits work on that object. An edit sets
 * m_bHeaderDirty, and the next call that hands out the packet or its bytes runs
 * RebuildPacketIfNeeded first. ResetHeader cuts the header down to a chosen set of fields and
 * takes the same path back into the bytes.
 */
#include "common/msgprotobuf/protobufnetpacket.h"

#include <cstring>

#include "common/msgprotobuf/msgprotobuf_internal.h"
#include "common/msgprotobuf/protobufarena.h"
#include "common/net/netpacket.h"
#include "zuza0/qprof.h"

CIPAddress HdrIPFromProtoBufHeader( const CMsgProtoBufHeader &hdr, const char *pchWrongLength )
{
	CIPAddress adr;
	switch ( hdr.ip_addr_case() )
	{
	case CMsgProtoBufHeader::kIpV6:
		// Checked before the copy, which reads exactly 16 bytes. On a wrong length the address
		// stays as it was constructed.
		if ( hdr.ip_v6().length() != 16 )
		{
			AssertMsg( false, "%s", pchWrongLength );
			break;
		}
		memcpy( adr.m_rgubIPv6, hdr.ip_v6().data(), 16 );
		adr.m_usType = k_EIPTypeV6;
		break;
	case CMsgProtoBufHeader::kIp:
		adr.m_unIPv4 = hdr.ip();
		break;
	default:
		break;
	}
	return adr;
}

void SetHdrIPInProtoBufHeader( CMsgProtoBufHeader &hdr, const CIPAddress &adr )
{
	// Both fields belong to one protobuf oneof, so setting either clears the other.
	if ( adr.GetType() == k_EIPTypeV6 )
		hdr.set_ip_v6( adr.m_rgubIPv6, 16 );
	else
		hdr.set_ip( adr.m_unIPv4 );
}

KestrelSysID_t SysIDFromProtoBufValue( uint32_t v )
{
	// Moves the low 16 bits to the top, bits 16 to 23 down to bits 8 to 15, and the top byte to
	// the bottom: 0x04030201 becomes 0x02010304.
	return ( ( v & 0xFFFF ) << 16 ) | ( ( ( v >> 16 ) & 0xFF ) << 8 ) | ( v >> 24 );
}

CProtoBufNetPacket::CProtoBufNetPacket( CNetPacket *pNetPacket )
{
	pNetPacket->AddRef();
	m_pArena = GetProtobufArenaForHeader();
	// The packet holds its own reference because m_pHeader lives in the arena's memory and must
	// not outlast it.
	m_pArena->AddRef();
	m_pHeader = google::protobuf::Arena::CreateMessage< CMsgProtoBufHeader >( &m_pArena->Arena() );
	m_pNetPacket = pNetPacket;

	// Read only now: the reference above may have moved borrowed bytes.
	const uint8_t *pubData = m_pNetPacket->PubData();
	const uint32_t cubData = m_pNetPacket->CubData();
	const uint32_t cubHeader = MsgHeaderBytes::Read< uint32_t >( pubData + 4 );
	// The same as header length plus 8 being more than the packet, in 64 bits so that it cannot
	// wrap. A 20-byte header needs 28 bytes: with 27 the test reads 27 >= 27 and the header is
	// invalid.
	if ( static_cast< uint64_t >( cubHeader ) + 7 >= cubData )
	{
		// m_pHeader is already an empty message here, so the getters still work and return
		// defaults.
		m_bInvalidHeader = true;
		return;
	}
	if ( !m_pHeader->ParseFromArray( pubData + sizeof( ProtoBufMsgHeader_t ), static_cast< int >( cubHeader ) ) )
	{
		m_bInvalidHeader = true;
		// A failed parse can leave some fields filled, so they are put back to defaults.
		m_pHeader->CopyFrom( CMsgProtoBufHeader::default_instance() );
	}
}

CProtoBufNetPacket::~CProtoBufNetPacket()
{
	CRefCountedProtobufArena *pArena = m_pArena;
	m_pArena = nullptr;
	// The header goes with its arena and is not deleted by itself; m_pHeader must not be used
	// after this release.
	if ( pArena )
		pArena->Release();
	if ( m_pNetPacket )
		m_pNetPacket->Release();
	m_pNetPacket = nullptr;
}

CNetPacket *CProtoBufNetPacket::GetCNetPacket()
{
	RebuildPacketIfNeeded();
	return m_pNetPacket;
}

HConnection CProtoBufNetPacket::GetHConnection() const
{
	return m_pNetPacket->GetHConnection();
}

void CProtoBufNetPacket::SetHConnection( HConnection hConnection )
{
	m_pNetPacket->SetHConnection( hConnection );
}

uint8_t *CProtoBufNetPacket::PubData()
{
	// The rebuild may replace the block, so a pointer returned earlier should not be kept across a
	// header edit.
	RebuildPacketIfNeeded();
	return const_cast< uint8_t * >( m_pNetPacket->PubData() );
}

uint32_t CProtoBufNetPacket::CubData()
{
	RebuildPacketIfNeeded();
	return m_pNetPacket->CubData();
}

uint32_t CProtoBufNetPacket::GetEMsg() const
{
	// Needs no rebuild, because a rebuild keeps these first 4 bytes as they are.
	return MsgHeaderBytes::Read< uint32_t >( m_pNetPacket->PubData() ) & k_EMsgMask;
}

void CProtoBufNetPacket::SetTargetJobID( JobID_t jobID )
{
	m_pHeader->set_jobid_target( jobID.ToUint64() );
	// Without this flag the bytes would keep the old value. A change made directly through
	// GetProtoBufHdr() does not set it.
	m_bHeaderDirty = true;
}

void CProtoBufNetPacket::SetSourceJobID( JobID_t jobID )
{
	m_pHeader->set_jobid_source( jobID.ToUint64() );
	m_bHeaderDirty = true;
}

void CProtoBufNetPacket::SetKestrelID( uint64_t ulKestrelID )
{
	m_pHeader->set_kestrelid( ulKestrelID );
	m_bHeaderDirty = true;
}

void CProtoBufNetPacket::SetSessionID( int32_t nSessionID )
{
	m_pHeader->set_client_sessionid( nSessionID );
	m_bHeaderDirty = true;
}

KestrelSysID_t CProtoBufNetPacket::GetSourceSysID() const
{
	return m_pHeader->has_sysid() ? SysIDFromProtoBufValue( m_pHeader->sysid() ) : k_KestrelSysIDDefault;
}

CIPAddress CProtoBufNetPacket::GetHdrIP() const
{
	return HdrIPFromProtoBufHeader( *m_pHeader, "m_pHeader->ip_v6().length() == 16" );
}

void CProtoBufNetPacket::SetHdrIP( const CIPAddress &adr )
{
	SetHdrIPInProtoBufHeader( *m_pHeader, adr );
	m_bHeaderDirty = true;
}

void CProtoBufNetPacket::SetTraceTag( uint64_t ulTraceTag )
{
	// A zero tag removes the field, so it takes no room in the serialized header.
	if ( ulTraceTag )
		m_pHeader->set_trace_tag( ulTraceTag );
	else
		m_pHeader->clear_trace_tag();
	m_bHeaderDirty = true;
}

void CProtoBufNetPacket::SetRealm( uint32_t unRealm )
{
	m_pHeader->set_realm( unRealm );
	m_bHeaderDirty = true;
}

bool CProtoBufNetPacket::BIsClientSessionExcluded( int32_t nSessionID ) const
{
	for ( int32_t nExcluded : m_pHeader->exclude_client_sessionids() )
	{
		if ( nExcluded == nSessionID )
			return true;
	}
	return false;
}

void CProtoBufNetPacket::ResetHeaderKeepSessionAndRealm()
{
	ResetHeader( k_EResetKeepSessionAndRealm );
}

void CProtoBufNetPacket::ResetHeaderKeepSession()
{
	ResetHeader( k_EResetKeepSession );
}

void CProtoBufNetPacket::ResetHeaderKeepOrigin()
{
	ResetHeader( k_EResetKeepOrigin );
}

void CProtoBufNetPacket::ResetHeader( EResetKeep eKeep )
{
	CMsgProtoBufHeader old;
	// The swap empties the header but keeps the object at its address, so code that borrowed
	// m_pHeader still points at the live header. Fields not copied back below are dropped, such as
	// timeout_ms, trace_tag and routing_gc.
	m_pHeader->Swap( &old );
	CMsgProtoBufHeader &hdr = *m_pHeader;

	// The fields every reset keeps.
	if ( old.has_kestrelid() )
		hdr.set_kestrelid( old.kestrelid() );
	// Testing for presence keeps an unset field unset, where a plain copy would write its default
	// into the header.
	if ( old.has_jobid_source() )
		hdr.set_jobid_source( old.jobid_source() );
	if ( old.has_jobid_target() )
		hdr.set_jobid_target( old.jobid_target() );
	if ( old.has_seq_num() )
		hdr.set_seq_num( old.seq_num() );
	if ( old.has_messageid() )
		hdr.set_messageid( old.messageid() );
	if ( old.has_eresult() )
		hdr.set_eresult( old.eresult() );
	if ( old.has_error_message() )
		hdr.set_error_message( old.error_message() );
	if ( old.has_transport_error() )
		hdr.set_transport_error( old.transport_error() );
	if ( old.has_target_job_name() )
		hdr.set_target_job_name( old.target_job_name() );
	if ( old.has_routing_appid() )
		hdr.set_routing_appid( old.routing_appid() );

	if ( eKeep == k_EResetKeepSession || eKeep == k_EResetKeepSessionAndRealm )
	{
		if ( old.has_client_sessionid() )
			hdr.set_client_sessionid( old.client_sessionid() );
	}
	if ( eKeep == k_EResetKeepOrigin && old.has_admin_request_spoofing_kestrelid() )
		hdr.set_admin_request_spoofing_kestrelid( old.admin_request_spoofing_kestrelid() );
	// Keeping the session alone drops the realm; keeping the origin keeps the realm but drops
	// client_sessionid.
	if ( eKeep == k_EResetKeepSessionAndRealm || eKeep == k_EResetKeepOrigin )
	{
		if ( old.has_debug_source_string_index() && old.debug_source_string_index() != 0 )
			hdr.set_debug_source_string_index( old.debug_source_string_index() );
		if ( old.has_realm() )
			hdr.set_realm( old.realm() );
	}
	if ( eKeep == k_EResetKeepOrigin )
	{
		if ( old.has_wg_token() )
			hdr.set_wg_token( old.wg_token() );
		if ( old.ip_addr_case() == CMsgProtoBufHeader::kIp )
			hdr.set_ip( old.ip() );
		else if ( old.ip_addr_case() == CMsgProtoBufHeader::kIpV6 )
			hdr.set_ip_v6( old.ip_v6() );
	}
	m_bHeaderDirty = true;
}

CMsgGCRoutingProtoBufHeader CProtoBufNetPacket::GetGCRouting() const
{
	CMsgGCRoutingProtoBufHeader routing;
	if ( m_pHeader->has_routing_gc() )
		routing.CopyFrom( m_pHeader->routing_gc() );
	return routing;
}

void CProtoBufNetPacket::SetGCRouting( const CMsgGCRoutingProtoBufHeader &routing )
{
	m_pHeader->mutable_routing_gc()->CopyFrom( routing );
	m_bHeaderDirty = true;
}

void CProtoBufNetPacket::SetIsZorvikDS( bool bIsZorvikDS )
{
	// An absent field reads as false, so setting false on it changes nothing and avoids a needless
	// rebuild.
	if ( bIsZorvikDS == m_pHeader->is_zorvikds() )
		return;
	if ( bIsZorvikDS )
		m_pHeader->set_is_zorvikds( true );
	else
		m_pHeader->clear_is_zorvikds();
	m_bHeaderDirty = true;
}

void CProtoBufNetPacket::RebuildPacketIfNeeded()
{
	if ( !m_bHeaderDirty )
		return;
	CQProfScope scope( "CProtoBufNetPacket::RebuildPacketIfNeeded (needed)", k_nBudgetGroupNetworkMsg );
	m_bHeaderDirty = false;

	const uint8_t *pubOld = m_pNetPacket->PubData();
	const uint32_t cubOld = m_pNetPacket->CubData();
	const uint32_t cubOldHeader = MsgHeaderBytes::Read< uint32_t >( pubOld + 4 );
	// ByteSizeLong also stores the sizes that both serialize calls below use, so the header must
	// not change in between.
	const uint32_t cubNewHeader = static_cast< uint32_t >( m_pHeader->ByteSizeLong() );
	// With an equal length the prefix and body stay valid, so only the header bytes are
	// overwritten, in the packet's own block.
	if ( cubNewHeader == cubOldHeader )
	{
		m_pHeader->SerializeWithCachedSizesToArray( const_cast< uint8_t * >( pubOld ) + sizeof( ProtoBufMsgHeader_t ) );
		return;
	}

	// Signed 64-bit arithmetic makes a packet too short for its stated header come out negative
	// instead of wrapping to a huge size.
	const int64_t cubOldBody = static_cast< int64_t >( cubOld ) - cubOldHeader - sizeof( ProtoBufMsgHeader_t );
	AssertMsg( cubOldBody >= 0, "unOldBodySize >= 0" );
	if ( cubOldBody < 0 )
		return;
	// For a 100-byte packet whose header grows from 20 to 26 bytes, the body is 72 and the new
	// size 106.
	const uint32_t cubNew = cubOld + cubNewHeader - cubOldHeader;
	AssertMsg( cubNew == cubNewHeader + cubOldBody + sizeof( ProtoBufMsgHeader_t ),
		"unNewPacketSize == cubExtHdrSize + unOldBodySize + sizeof( ProtoBufMsgHeader_t )" );
	uint8_t *pubNew = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubNew, __FILE__, __LINE__ ) );
	memcpy( pubNew, pubOld, sizeof( uint32_t ) );
	MsgHeaderBytes::Write( pubNew + 4, cubNewHeader );
	uint8_t *pubEnd = m_pHeader->SerializeWithCachedSizesToArray( pubNew + sizeof( ProtoBufMsgHeader_t ) );
	// The body is copied while the old block is still in place, so this must come before
	// SetOwnedData, which also takes over pubNew; it is not freed here.
	memcpy( pubEnd, pubOld + sizeof( ProtoBufMsgHeader_t ) + cubOldHeader, static_cast< size_t >( cubOldBody ) );
	m_pNetPacket->SetOwnedData( pubNew, cubNew );
}
