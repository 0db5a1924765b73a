// The static core of the network stack. For now it holds what every transport and owner already
// shares: connection handles, the completion interface of unbuffered sends, and the allocation of
// received packets (CNetPacket) with the process-wide count of live packets. Packets are made and
// freed on the main thread; the count may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/enum_names/enum_names.h"

class CNetPacket;

// A connection handle; 0 names no connection.
typedef uint32_t HConnection;

// The largest received message the stack expects; bigger ones are reported and carried anyway.
constexpr uint32_t k_cubMaxExpectedMsgDataSize = 10485760;

// Completion of a send whose bytes the caller keeps alive until this runs (once, on the owner's thread).
class IUnbufferedSendCallback
{
public:
	// unCookie is the caller's value (a connection handle for the network core's own sends).
	virtual void OnUnbufferedSendCompleted( uint32_t unCookie, EResult eResult, const void *pubData ) = 0;

protected:
	~IUnbufferedSendCallback() = default;
};

class CNet
{
public:
	CNet() = delete;

	// An empty packet without references, from the global allocator.
	static CNetPacket *AllocNetPacket();
	// A packet that owns a copy of the bytes, with handle 0 and one reference.
	static CNetPacket *AllocNetPacket( const void *pubData, uint32_t cubData );
	// Runs the destructor and frees the object. Only CNetPacket::ReallyRelease calls it.
	static void FreeNetPacket( CNetPacket *pPacket );
	// Packets allocated and not yet freed.
	static int32_t GetNetPacketCount() { return sm_cNetPackets.load( std::memory_order_acquire ); }

private:
	static std::atomic< int32_t > sm_cNetPackets;
};
