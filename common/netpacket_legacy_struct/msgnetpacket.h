// IMsgNetPacket: a message view of one received CNetPacket that answers the same header questions
// whatever the header format (struct, client struct or protobuf); a format without a field answers a
// fixed default, and for some fields reports the question first. Packets are made by
// CreateIMsgNetPacket (common/msgprotobuf), always inside RefCountPvWrapper, with one reference for
// the caller; a packet holds one reference on its CNetPacket for its whole life. The count is atomic,
// so a packet may be released on any thread; the header is not locked, so whoever edits it must be
// its only user at the time.
#pragma once

#include <new>
#include <utility>

#include "common/net/net.h"
#include "common/netpacket_legacy_struct/msgheaders.h"
#include "raro1/ipaddress.h"
#include "raro1/refcount.h"
#include "schema/kestrelmessages_base.pb.h"
#include "zuza0/memalloc.h"

class CNetPacket;

// A system id as the protobuf header's sysid rearranges it; the process-wide default is 0 and nothing
// changes it.
typedef uint32_t KestrelSysID_t;
constexpr KestrelSysID_t k_KestrelSysIDDefault = 0;

class IMsgNetPacket : public CRefCounted< CRefCountServiceMT >
{
public:
	virtual EMsgFormatType GetEMsgFormatType() const = 0;
	// The received packet; a protobuf packet first writes its edited header into the bytes.
	virtual CNetPacket *GetCNetPacket() = 0;
	virtual HConnection GetHConnection() const = 0;
	virtual void SetHConnection( HConnection hConnection ) = 0;
	// The whole message, header included (brought up to date like GetCNetPacket).
	virtual uint8_t *PubData() = 0;
	virtual uint32_t CubData() = 0;

	virtual uint32_t GetEMsg() const = 0;
	virtual JobID_t GetSourceJobID() const = 0;
	virtual JobID_t GetTargetJobID() const = 0;
	virtual void SetTargetJobID( JobID_t jobID ) = 0;
	virtual void SetSourceJobID( JobID_t jobID ) = 0;
	virtual uint64_t GetKestrelID() const = 0;
	virtual void SetKestrelID( uint64_t ulKestrelID ) = 0;
	virtual int32_t GetSessionID() const = 0;
	virtual void SetSessionID( int32_t nSessionID ) = 0;
	virtual uint32_t GetRoutingAppID() const = 0;
	virtual KestrelSysID_t GetSourceSysID() const = 0;
	virtual int32_t GetTimeoutMS() const = 0;
	virtual CIPAddress GetHdrIP() const = 0;
	virtual void SetHdrIP( const CIPAddress &adr ) = 0;
	virtual bool BHasTargetJobName() const = 0;
	// Null for the struct formats, never null for protobuf.
	virtual const char *GetTargetJobName() const = 0;
	virtual uint64_t GetTraceTag() const = 0;
	virtual void SetTraceTag( uint64_t ulTraceTag ) = 0;
	virtual bool BHasInvalidHeader() const = 0;
	virtual uint32_t GetRealm() const = 0;
	virtual void SetRealm( uint32_t unRealm ) = 0;
	virtual bool BIsClientSessionExcluded( int32_t nSessionID ) const = 0;
	virtual void ResetHeaderKeepSessionAndRealm() = 0;
	virtual void ResetHeaderKeepSession() = 0;
	virtual void ResetHeaderKeepOrigin() = 0;
	virtual CMsgGCRoutingProtoBufHeader GetGCRouting() const = 0;
	virtual void SetGCRouting( const CMsgGCRoutingProtoBufHeader &routing ) = 0;
	virtual bool BIsZorvikDS() const = 0;
	virtual void SetIsZorvikDS( bool bIsZorvikDS ) = 0;

protected:
	IMsgNetPacket() = default;
	~IMsgNetPacket() override = default;
};

// The form every packet is created in: a block of the global allocator that the last Release
// destroys and frees in place, so the deleting destructor never runs on it.
template < class T >
class RefCountPvWrapper final : public T
{
public:
	template < class... Args >
	static RefCountPvWrapper *Create( const char *pchFile, int nLine, Args &&...args )
	{
		void *pv = g_pMemAllocKestrel()->Alloc( sizeof( RefCountPvWrapper ), pchFile, nLine );
		return new ( pv ) RefCountPvWrapper( std::forward< Args >( args )... );
	}

protected:
	bool BAllowDeleteOnRelease() override
	{
		this->~RefCountPvWrapper();
		g_pMemAllocKestrel()->Free( this );
		return false;
	}

private:
	template < class... Args >
	explicit RefCountPvWrapper( Args &&...args ) : T( std::forward< Args >( args )... )
	{
	}
	~RefCountPvWrapper() override = default;
};
