// CProtoBufNetPacket: the message packet of the protobuf format. Its header is parsed once into a
// CMsgProtoBufHeader on a shared arena; every question is answered from that object and every edit
// goes into it and marks the packet dirty. The bytes catch up only when someone asks for them
// (GetCNetPacket, PubData, CubData): in place when the serialized header keeps its size, else in a new
// block the CNetPacket takes over. Created by CreateIMsgNetPacket; one thread at a time, like its arena.
#pragma once

#include "common/netpacket_legacy_struct/msgnetpacket.h"

class CRefCountedProtobufArena;

class CProtoBufNetPacket : public IMsgNetPacket
{
public:
	// The caller has checked the prefix: at least 8 bytes, bit 31 set, the header length within them.
	explicit CProtoBufNetPacket( CNetPacket *pNetPacket );

	EMsgFormatType GetEMsgFormatType() const override { return k_EMsgFormatTypeProtocolBuffer; }
	CNetPacket *GetCNetPacket() override;
	HConnection GetHConnection() const override;
	void SetHConnection( HConnection hConnection ) override;
	uint8_t *PubData() override;
	uint32_t CubData() override;

	uint32_t GetEMsg() const override;
	JobID_t GetSourceJobID() const override { return JobID_t( m_pHeader->jobid_source() ); }
	JobID_t GetTargetJobID() const override { return JobID_t( m_pHeader->jobid_target() ); }
	void SetTargetJobID( JobID_t jobID ) override;
	void SetSourceJobID( JobID_t jobID ) override;
	uint64_t GetKestrelID() const override { return m_pHeader->kestrelid(); }
	void SetKestrelID( uint64_t ulKestrelID ) override;
	int32_t GetSessionID() const override { return m_pHeader->client_sessionid(); }
	void SetSessionID( int32_t nSessionID ) override;
	uint32_t GetRoutingAppID() const override { return m_pHeader->routing_appid(); }
	KestrelSysID_t GetSourceSysID() const override;
	int32_t GetTimeoutMS() const override { return m_pHeader->timeout_ms(); }
	CIPAddress GetHdrIP() const override;
	void SetHdrIP( const CIPAddress &adr ) override;
	bool BHasTargetJobName() const override { return m_pHeader->has_target_job_name(); }
	const char *GetTargetJobName() const override { return m_pHeader->target_job_name().c_str(); }
	uint64_t GetTraceTag() const override { return m_pHeader->trace_tag(); }
	void SetTraceTag( uint64_t ulTraceTag ) override;
	bool BHasInvalidHeader() const override { return m_bInvalidHeader; }
	uint32_t GetRealm() const override { return m_pHeader->realm(); }
	void SetRealm( uint32_t unRealm ) override;
	bool BIsClientSessionExcluded( int32_t nSessionID ) const override;
	void ResetHeaderKeepSessionAndRealm() override;
	void ResetHeaderKeepSession() override;
	void ResetHeaderKeepOrigin() override;
	CMsgGCRoutingProtoBufHeader GetGCRouting() const override;
	void SetGCRouting( const CMsgGCRoutingProtoBufHeader &routing ) override;
	bool BIsZorvikDS() const override { return m_pHeader->is_zorvikds(); }
	void SetIsZorvikDS( bool bIsZorvikDS ) override;

	// The parsed header, for the message layer, which borrows it.
	CMsgProtoBufHeader *GetProtoBufHdr() { return m_pHeader; }
	bool BHeaderDirty() const { return m_bHeaderDirty; }
	// Writes an edited header into the bytes; nothing when the header is clean.
	void RebuildPacketIfNeeded();

protected:
	~CProtoBufNetPacket() override;

private:
	enum EResetKeep
	{
		k_EResetKeepSession,
		k_EResetKeepSessionAndRealm,
		k_EResetKeepOrigin,
	};
	void ResetHeader( EResetKeep eKeep );

	bool m_bInvalidHeader = false;
	CNetPacket *m_pNetPacket = nullptr;
	CMsgProtoBufHeader *m_pHeader = nullptr; // on m_pArena; never deleted by the packet
	bool m_bHeaderDirty = false;
	CRefCountedProtobufArena *m_pArena = nullptr;
};

// The IP choice of a protobuf header as an address: ip as IPv4, a 16-byte ip_v6 as IPv6, anything
// else (after reporting a wrong length under pchWrongLength) IPv4 0.0.0.0.
CIPAddress HdrIPFromProtoBufHeader( const CMsgProtoBufHeader &hdr, const char *pchWrongLength );
// Selects ip_v6 for an IPv6 address, ip for any other.
void SetHdrIPInProtoBufHeader( CMsgProtoBufHeader &hdr, const CIPAddress &adr );
// The system id a header's sysid (or forward_to_sysid element) stands for.
KestrelSysID_t SysIDFromProtoBufValue( uint32_t v );
