// One reliable message in a UDP connection's send queue: its bytes (owned, freed with it), the
// sequence numbers of its packets, and the send window's 8 slots (send time and retries left) from its
// first unacknowledged packet on. Records come from the connection layer's pool. Main thread only.
#pragma once

#include <cstdint>

#include "common/transports/udppkthdr.h"

class CUDPConnection;

class CPendingMsg
{
public:
	struct SendSlot_t
	{
		int64_t m_usecSent; // frame clock; 0 while not sent since the slot was new
		int32_t m_cRetriesLeft;
	};

	// A message of the type and bytes (pubData: a block of the global allocator, or null for an empty
	// message) whose first packet is number nSeqStart.
	CPendingMsg( CUDPConnection *pConnection, EUDPPktType eType, uint8_t *pubData, uint32_t cubData, uint32_t nSeqStart );
	// Frees the bytes.
	~CPendingMsg();
	CPendingMsg( const CPendingMsg & ) = delete;
	CPendingMsg &operator=( const CPendingMsg & ) = delete;

	// Builds packet nSeq and sends it to the owner's peer, spending one retry of its slot.
	void SendPkt( uint32_t nSeq );
	// The peer has every packet up to nSeqAck: the window slides past it and the vacated slots are new.
	void OnAcked( uint32_t nSeqAck );
	// Every slot counts as never sent, so the next resend check sends them at once.
	void ClearSendTimes();

	const uint8_t *GetPktData( uint32_t nSeq ) const;
	uint32_t GetPktSize( uint32_t nSeq ) const;
	SendSlot_t &GetSendSlot( uint32_t nSeq );

	CPendingMsg *m_pNext = nullptr;
	EUDPPktType GetType() const { return m_eType; }
	uint32_t GetSize() const { return m_cubData; }
	uint32_t GetSeqStart() const { return m_nSeqStart; }
	uint32_t GetSeqEnd() const { return m_nSeqStart + m_cPkts - 1; }
	uint32_t GetPktCount() const { return m_cPkts; }
	uint32_t GetSeqFirstUnacked() const { return m_nSeqFirstUnacked; }
	CUDPConnection *GetPUDPConnection() const { return m_pConnection; }

private:
	static SendSlot_t NewSlot();

	EUDPPktType m_eType;
	uint8_t *m_pubData;
	uint32_t m_cubData;
	uint32_t m_nSeqStart;
	uint32_t m_cPkts;
	uint32_t m_cubLastPkt;
	uint32_t m_nSeqFirstUnacked;
	SendSlot_t m_rgSlots[ k_nMaxUnackedPkts ];
	CUDPConnection *m_pConnection;
};
