// The two struct packet classes: a received message with the 20-byte struct header or the 36-byte
// client struct header, read and edited in place in the CNetPacket's bytes (nothing is copied, so
// PubData shows every edit). Fields the format lacks answer their default; some report the question.
#pragma once

#include "common/netpacket_legacy_struct/msgnetpacket.h"

// What both struct formats share: the packet reference, the header pointer and the answers that do
// not depend on the layout.
template < class HEADER >
class CStructNetPacketBase : public IMsgNetPacket
{
public:
	CNetPacket *GetCNetPacket() override { return m_pNetPacket; }
	HConnection GetHConnection() const override;
	void SetHConnection( HConnection hConnection ) override;
	uint8_t *PubData() override;
	uint32_t CubData() override;

	uint32_t GetEMsg() const override { return m_pHeader->GetEMsg(); }
	JobID_t GetSourceJobID() const override { return m_pHeader->GetSourceJobID(); }
	JobID_t GetTargetJobID() const override { return m_pHeader->GetTargetJobID(); }
	void SetTargetJobID( JobID_t jobID ) override { m_pHeader->SetTargetJobID( jobID ); }
	void SetSourceJobID( JobID_t jobID ) override { m_pHeader->SetSourceJobID( jobID ); }
	uint32_t GetRoutingAppID() const override { return 0; }
	KestrelSysID_t GetSourceSysID() const override { return k_KestrelSysIDDefault; }
	int32_t GetTimeoutMS() const override { return -1; }
	bool BHasTargetJobName() const override { return false; }
	const char *GetTargetJobName() const override { return nullptr; }
	bool BHasInvalidHeader() const override { return m_bInvalidHeader; }
	bool BIsClientSessionExcluded( int32_t ) const override { return false; }
	void ResetHeaderKeepSessionAndRealm() override {}
	void ResetHeaderKeepSession() override {}
	void ResetHeaderKeepOrigin() override {}
	bool BIsZorvikDS() const override { return false; }
	void SetIsZorvikDS( bool ) override {}

protected:
	// Takes a reference on the packet before it reads the data pointer: a second reference moves
	// borrowed bytes into the packet's own block.
	explicit CStructNetPacketBase( CNetPacket *pNetPacket );
	~CStructNetPacketBase() override;

	bool m_bInvalidHeader = false;
	CNetPacket *m_pNetPacket = nullptr;
	HEADER *m_pHeader = nullptr;
};

class CStructNetPacket : public CStructNetPacketBase< StructMsgHdr_t >
{
public:
	explicit CStructNetPacket( CNetPacket *pNetPacket ) : CStructNetPacketBase( pNetPacket ) {}

	EMsgFormatType GetEMsgFormatType() const override { return k_EMsgFormatTypeStruct; }
	uint64_t GetKestrelID() const override;
	void SetKestrelID( uint64_t ulKestrelID ) override;
	int32_t GetSessionID() const override;
	void SetSessionID( int32_t nSessionID ) override;
	CIPAddress GetHdrIP() const override;
	void SetHdrIP( const CIPAddress &adr ) override;
	uint64_t GetTraceTag() const override;
	void SetTraceTag( uint64_t ulTraceTag ) override;
	uint32_t GetRealm() const override;
	void SetRealm( uint32_t unRealm ) override;
	CMsgGCRoutingProtoBufHeader GetGCRouting() const override;
	void SetGCRouting( const CMsgGCRoutingProtoBufHeader &routing ) override;
};

class CClientStructNetPacket : public CStructNetPacketBase< ClientStructMsgHdr_t >
{
public:
	// A header whose canary is not 0xEF is kept and marked invalid.
	explicit CClientStructNetPacket( CNetPacket *pNetPacket );

	EMsgFormatType GetEMsgFormatType() const override { return k_EMsgFormatTypeClientStruct; }
	uint64_t GetKestrelID() const override { return m_pHeader->GetKestrelID(); }
	void SetKestrelID( uint64_t ulKestrelID ) override { m_pHeader->SetKestrelID( ulKestrelID ); }
	int32_t GetSessionID() const override { return m_pHeader->GetSessionID(); }
	void SetSessionID( int32_t nSessionID ) override { m_pHeader->SetSessionID( nSessionID ); }
	CIPAddress GetHdrIP() const override;
	void SetHdrIP( const CIPAddress & ) override {}
	uint64_t GetTraceTag() const override { return 0; }
	void SetTraceTag( uint64_t ) override {}
	uint32_t GetRealm() const override;
	void SetRealm( uint32_t ) override {}
	CMsgGCRoutingProtoBufHeader GetGCRouting() const override;
	void SetGCRouting( const CMsgGCRoutingProtoBufHeader & ) override {}
};
