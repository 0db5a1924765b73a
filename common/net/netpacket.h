// CNetPacket: one unit of received data (a framed message, a raw chunk or a datagram) on its way from
// a transport to the owner's RecvPkt. A transport wraps bytes it still holds without copying them;
// the second reference makes the packet copy them into a block of its own, so the transport may reuse
// its buffer once the callback returns. The last Release does not free the packet: it waits in a
// deletion queue until FreeDeletedPackets runs at least 150 ms of frame time later.
// Main thread only: the reference count is not atomic (only the process-wide packet count is).
#pragma once

#include <cstdint>

#include "common/net/net.h"

class CValidator;

class CNetPacket
{
public:
	CNetPacket() = default;
	~CNetPacket();
	CNetPacket( const CNetPacket & ) = delete;
	CNetPacket &operator=( const CNetPacket & ) = delete;

	// pubDataOwned is null (the bytes are borrowed: the caller keeps them valid until it has handed the
	// packet on and released it) or pubData itself, a block of the global allocator the packet takes over.
	// bAddRef takes the first reference.
	void Init( HConnection hConnection, const uint8_t *pubData, uint32_t cubData, uint8_t *pubDataOwned, bool bAddRef );

	// A second reference to a packet that borrows its bytes copies them first: the data pointer changes.
	void AddRef();
	// At 0 the packet is queued for deletion with the current frame time.
	void Release();
	// The owned block is a receive block (recvblockcache.h): it goes back to the cache, not to the
	// allocator, whenever the packet lets it go. Set by the transport after Init.
	void MarkOwnedDataAsRecvBlock() { m_bOwnedIsRecvBlock = m_pubDataOwned != nullptr; }
	// Frees the current owned block unless it is pub; the packet then owns pub as its data.
	void SetOwnedData( uint8_t *pub, uint32_t cub );
	// The holder of the only reference is done with the bytes: a block the packet owns goes back now
	// instead of with the packet's delayed deletion, and the packet is left holding no bytes. False
	// (nothing changed) when the packet is shared or only borrows its bytes.
	bool BDropUnsharedData();
	// Frees the packet now; a packet that still has references is reported (name and size, never the bytes).
	void ReallyRelease();

	HConnection GetHConnection() const { return m_hConnection; }
	void SetHConnection( HConnection hConnection ) { m_hConnection = hConnection; }
	const uint8_t *PubData() const { return m_pubData; }
	uint32_t CubData() const { return m_cubData; }
	int32_t GetRefCount() const { return m_cRef; }
	bool BOwnsData() const { return m_pubDataOwned != nullptr; }
	// A message-tracing tag the message layer reads and sets; 0 when none.
	uint64_t GetTraceTag() const { return m_ulTraceTag; }
	void SetTraceTag( uint64_t ulTraceTag ) { m_ulTraceTag = ulTraceTag; }

private:
	HConnection m_hConnection = 0;
	const uint8_t *m_pubData = nullptr;
	uint32_t m_cubData = 0;
	int32_t m_cRef = 0;
	uint8_t *m_pubDataOwned = nullptr;
	uint64_t m_ulTraceTag = 0;
	bool m_bOwnedIsRecvBlock = false;

	void FreeOwnedData();
};

// The frame time a released packet waits before it is freed.
constexpr int64_t k_cMicroSecNetPacketDeleteDelay = 150000;

// Frees, in release order, the queued packets released at least 150,000 µs of frame time ago; stops
// at the first younger one. The network core's host frame function calls it first thing.
void FreeDeletedPackets();
// Frees every queued packet whatever its age: at shutdown, once nothing can read a packet any more.
void FreeAllDeletedPackets();
// Packets released and not yet freed.
int GetDeletedPacketQueueCount();
// Reports the deletion queue to the validator.
void ValidateNetPacketGlobals( CValidator &validator );
