// The sending half of a UDP connection: the queue of reliable messages cut into numbered packets, the
// window of 8 packets in flight, resends every 3 s until the retries are spent, the peer's
// acknowledgements and NACKs, user datagrams, the orderly disconnect and the failure that ends a
// connection which cannot send.
#include <cstring>
#include <new>

#include "common/logging/logger.h"
#include "common/transports/udpconnection.h"
#include "common/transports/udppendingmsg.h"
#include "common/transports/udpstats.h"
#include "raro1/convar.h"
#include "raro1/mempool.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"

// The count includes the first transmission: with 8, a packet goes out once and is resent up to 7
// times. The value is read when a slot is made, so a change does not reach slots already in use.
ConVar cUDPSendRetries( "@cUDPSendRetries", "8", 0x400000000ull, "Times a reliable UDP packet is sent before the connection fails" );
// Registered for configuration files that still set it; nothing reads it.
ConVar bEnableUDPHistory( "@EnableUDPHistory", "0", 0x400000000ull, "Unused" );

extern CStatT< KestrelThreadTools::CThreadNullMutex > g_StatMicroSecLatency;

// ---------------------------------------------------------------------------------------------
// CPendingMsg

CPendingMsg::CPendingMsg( CUDPConnection *pConnection, EUDPPktType eType, uint8_t *pubData, uint32_t cubData, uint32_t nSeqStart )
	: m_eType( eType ), m_pubData( pubData ), m_cubData( cubData ), m_nSeqStart( nSeqStart ), m_cPkts( UDPMsgPktCount( cubData ) ),
	  m_cubLastPkt( UDPMsgLastPktSize( cubData ) ), m_nSeqFirstUnacked( nSeqStart ), m_pConnection( pConnection )
{
	AssertMsg( m_cPkts <= k_nMaxPktsPerMsg, "m_cPkts <= k_nMaxPktsPerMsg" );
	for ( SendSlot_t &slot : m_rgSlots )
		slot = NewSlot();
}

// The message owns its payload block and returns it to the allocator it came from. A disconnect
// message has none.
CPendingMsg::~CPendingMsg()
{
	if ( m_pubData )
		g_pMemAllocKestrel()->Free( m_pubData, __FILE__, __LINE__ );
}

CPendingMsg::SendSlot_t CPendingMsg::NewSlot()
{
	return { 0, cUDPSendRetries.GetInt() };
}

// In a message that starts at 10, packet 12 begins at byte 2 * 1164 = 2328. Null means a message
// without payload.
const uint8_t *CPendingMsg::GetPktData( uint32_t nSeq ) const
{
	AssertMsg( nSeq >= GetSeqStart() && nSeq <= GetSeqEnd(), "nSeq >= GetSeqStart() && nSeq <= GetSeqEnd()" );
	return m_pubData ? m_pubData + size_t( nSeq - m_nSeqStart ) * k_nMaxDatagramSize : nullptr;
}

uint32_t CPendingMsg::GetPktSize( uint32_t nSeq ) const
{
	return nSeq == GetSeqEnd() ? m_cubLastPkt : k_nMaxDatagramSize;
}

// Slot 0 belongs to the first unacknowledged packet, so with that at 20, packet 23 uses slot 3 and
// 28 is already outside. Should execution go on after the assert, slot 0 is returned to keep the
// index within the array.
CPendingMsg::SendSlot_t &CPendingMsg::GetSendSlot( uint32_t nSeq )
{
	const bool bInWindow = nSeq >= m_nSeqFirstUnacked && nSeq < m_nSeqFirstUnacked + k_nMaxUnackedPkts;
	AssertMsg( bInWindow, "nSeq >= m_nSeqFirstUnacked && nSeq < ( m_nSeqFirstUnacked + k_nMaxUnackedPkts )" );
	return m_rgSlots[ bInWindow ? nSeq - m_nSeqFirstUnacked : 0 ];
}

// Serves first sends and resends alike. The header is built anew each time, and the
// acknowledgement number it carried is then passed to NoteAckSent.
void CPendingMsg::SendPkt( uint32_t nSeq )
{
	AssertMsg( nSeq >= GetSeqStart() && nSeq <= GetSeqEnd(), "nSeq >= GetSeqStart() && nSeq <= GetSeqEnd()" );
	const uint32_t cubPkt = GetPktSize( nSeq );
	UDPPktHdr_t hdr = m_pConnection->MakePeerHdr( m_eType, uint16_t( cubPkt ) );
	hdr.m_nSeqThis = nSeq;
	hdr.m_nPktsInMsg = m_cPkts;
	hdr.m_nMsgStartSeq = m_nSeqStart;
	hdr.m_cbMsg = m_cubData;

	uint8_t *pubPkt = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( k_cubUDPPktHdr + cubPkt, __FILE__, __LINE__ ) );
	memcpy( pubPkt, &hdr, sizeof( hdr ) );
	// A disconnect packet is a bare header; its data pointer is null and must not reach memcpy.
	if ( cubPkt > 0 )
		memcpy( pubPkt + k_cubUDPPktHdr, GetPktData( nSeq ), cubPkt );
	m_pConnection->BSendRaw( pubPkt, k_cubUDPPktHdr + cubPkt );

	// The result of BSendRaw is not looked at: a packet that failed to leave uses up a try and
	// waits for its resend like one lost on the way.
	SendSlot_t &slot = GetSendSlot( nSeq );
	--slot.m_cRetriesLeft;
	slot.m_usecSent = CSTime::LServerTimeCur();
	m_pConnection->NoteAckSent( hdr.m_nSeqAck );
}

// Acknowledgements are cumulative. With first unacknowledged 5 and nSeqAck 7, three packets are
// done: slots 3 to 7 move to 0 to 4, the last three are made new and the window starts at 8.
void CPendingMsg::OnAcked( uint32_t nSeqAck )
{
	// An older number, or one before this message, changes nothing; going on would make the
	// unsigned subtraction below yield 0 or wrap.
	if ( nSeqAck < m_nSeqFirstUnacked )
		return;
	const uint32_t cSeqsAcked = nSeqAck - m_nSeqFirstUnacked + 1;
	AssertMsg( cSeqsAcked > 0, "cSeqsAcked > 0" );
	// The connection refuses acknowledgements beyond what it sent, so the slide stays in the window.
	const uint32_t cSlide = cSeqsAcked < k_nMaxUnackedPkts ? cSeqsAcked : k_nMaxUnackedPkts;
	// Copying upwards from the lowest slot reads each source before it is overwritten. With a
	// slide of 8 nothing is copied and the second loop renews all slots.
	for ( uint32_t i = 0; i + cSlide < k_nMaxUnackedPkts; ++i )
		m_rgSlots[ i ] = m_rgSlots[ i + cSlide ];
	for ( uint32_t i = k_nMaxUnackedPkts - cSlide; i < k_nMaxUnackedPkts; ++i )
		m_rgSlots[ i ] = NewSlot();
	m_nSeqFirstUnacked = nSeqAck + 1;
}

// A send time of 0 makes a packet look long overdue, so the next ProcessResends sends it again at
// once. The tries left are kept, so NACKs cannot extend a packet's budget.
void CPendingMsg::ClearSendTimes()
{
	for ( SendSlot_t &slot : m_rgSlots )
		slot.m_usecSent = 0;
}

// ---------------------------------------------------------------------------------------------
// The connection's send queue

CPendingMsg *CUDPConnection::FindPendingMsg( uint32_t nSeq )
{
	// Starting from 0 makes the first assert also require that sequence numbers begin at 1 or
	// later. The list must ascend without overlap.
	uint32_t nSeqPrev = 0;
	for ( CPendingMsg *pPendingMsg = m_pPendingMsgFirst; pPendingMsg; pPendingMsg = pPendingMsg->m_pNext )
	{
		const uint32_t nSeqStart = pPendingMsg->GetSeqStart();
		const uint32_t nSeqEnd = pPendingMsg->GetSeqEnd();
		AssertMsg( nSeqStart > nSeqPrev, "nSeqStart > nSeqPrev" );
		AssertMsg( nSeqStart <= nSeqEnd, "nSeqStart <= nSeqEnd" );
		if ( nSeq >= nSeqStart && nSeq <= nSeqEnd )
			return pPendingMsg;
		nSeqPrev = nSeqEnd;
	}
	// The number is either acknowledged and its message freed, or not yet queued.
	return nullptr;
}

// Takes ownership of pubData on both paths: it is freed here when the backlog is full, otherwise
// by the message's destructor.
void CUDPConnection::QueuePendingMsg( EUDPPktType eType, uint8_t *pubData, uint32_t cubData )
{
	AssertMsg( cubData <= k_cubMaxMsgNetworkSize, "cubData <= k_cubMaxMsgNetworkSize" );
	AssertMsg( !m_bFindingBestServer, "!m_bFindingBestServer" );
	// The backlog is tested before this message is added, so a single large message may carry the
	// count past the limit; the next call then fails the connection.
	if ( m_cPktsPendingUnsent >= k_cMaxPktsPendingUnsent )
	{
		CLogWatchContext context;
		context.m_adr = m_adrRemote;
		LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 2, 2, &context, "Connection is behind sending UDP packets (%d pending), closing\n",
			int( m_cPktsPendingUnsent ) );
		if ( pubData )
			g_pMemAllocKestrel()->Free( pubData, __FILE__, __LINE__ );
		// This can end in the owner deleting the connection, so no member may be used afterwards.
		OnFailedSend();
		return;
	}
	AssertFatalMsg( sm_pMemPoolPendingMsg, "sm_pMemPoolPendingMsg" );
	// The block comes from the pool, so the message must be ended by an explicit destructor call
	// and the pool's Free, never by delete.
	void *pvBlock = sm_pMemPoolPendingMsg->Alloc();
	AssertFatalMsg( pvBlock, "NULL != pPendingMsg" );
	CPendingMsg *pPendingMsg = new ( pvBlock ) CPendingMsg( this, eType, pubData, cubData, m_nOurSeqCur );
	if ( m_pPendingMsgLast )
		m_pPendingMsgLast->m_pNext = pPendingMsg;
	else
		m_pPendingMsgFirst = pPendingMsg;
	m_pPendingMsgLast = pPendingMsg;

	AssertMsg( pPendingMsg->GetPUDPConnection() == this, "pPendingMsg->GetPUDPConnection() == this" );
	AssertMsg( pPendingMsg->GetSeqEnd() >= m_nOurSeqCur, "pPendingMsg->GetSeqEnd() >= m_nOurSeqCur" );
	// Reserves one number per packet: a message of 2329 bytes starting at 10 takes 10 to 12, and
	// the next one starts at 13.
	m_nOurSeqCur = pPendingMsg->GetSeqStart() + pPendingMsg->GetPktCount();
	m_cPktsPendingUnsent += pPendingMsg->GetPktCount();
	ProcessPendingSends();
}

// Moves packets from unsent to in flight until the window is full. The window spans the whole
// connection, not one message: with 3 in flight and 10 unsent, 5 go out, possibly from several
// messages.
void CUDPConnection::ProcessPendingSends()
{
	if ( m_cPktsPendingUnsent == 0 )
		return;
	bool bSent = false;
	for ( uint32_t nSeq = m_nOurSeqSent + 1; m_cPktsUnackedSent < k_nMaxUnackedPkts; ++nSeq )
	{
		CPendingMsg *pPendingMsg = FindPendingMsg( nSeq );
		AssertFatalMsg( pPendingMsg, "NULL != pPendingMsg" );
		AssertMsg( pPendingMsg->GetPUDPConnection() == this, "pPendingMsg->GetPUDPConnection() == this" );
		pPendingMsg->SendPkt( nSeq );
		bSent = true;
		++m_nOurSeqSent;
		--m_cPktsPendingUnsent;
		++m_cPktsUnackedSent;
		m_usecLastAckActivity = CSTime::LServerTimeCur();
		// Must stop before the next lookup: the number after the last queued packet belongs to no
		// message and would trip the fatal assert.
		if ( m_cPktsPendingUnsent == 0 )
			break;
	}
	// One check is scheduled for the whole burst, under its highest number.
	if ( bSent )
		sm_pSchedulerResend->ScheduleItem( m_hConnection, m_nOurSeqSent );
}

// Works in a fixed order: take the latency, slide or free the acknowledged messages, fill the
// opened window, then answer a NACK.
void CUDPConnection::OnAckReceived( uint32_t nSeqAck, bool bNack )
{
	// Only a faulty peer acknowledges what was never sent; taken in, it would slide a window past its
	// slots.
	if ( nSeqAck > m_nOurSeqSent )
	{
		UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
		return;
	}
	// A repeated or older number releases nothing, but its NACK flag is still honoured below.
	if ( nSeqAck > m_nOurSeqAcked )
	{
		// Has to be read before the slots slide, which would discard the send time of the packet
		// just acknowledged.
		if ( m_pPendingMsgFirst )
			g_StatMicroSecLatency.Update( CSTime::LServerTimeCur() - m_pPendingMsgFirst->GetSendSlot( m_pPendingMsgFirst->GetSeqFirstUnacked() ).m_usecSent );
		m_nOurSeqAcked = nSeqAck;
		// With 12 sent and 9 acknowledged, 3 remain in flight.
		m_cPktsUnackedSent = m_nOurSeqSent - nSeqAck;

		while ( CPendingMsg *pPendingMsg = m_pPendingMsgFirst )
		{
			AssertMsg( pPendingMsg->GetPUDPConnection() == this, "pPendingMsg->GetPUDPConnection() == this" );
			// Only part of this message, or none of it, is acknowledged. It stays at the head, and
			// later messages have higher numbers still.
			if ( pPendingMsg->GetSeqEnd() > nSeqAck )
			{
				pPendingMsg->OnAcked( nSeqAck );
				break;
			}
			if ( pPendingMsg->GetType() == k_EUDPPktTypeDisconnect )
			{
				AssertMsg( m_EConnectionState == k_EConnectionStateDisconnecting, "m_EConnectionState == k_EConnectionStateDisconnecting" );
				if ( m_EConnectionState != k_EConnectionStateDisconnecting )
					break;
				UDPStatIncrement( g_UDPStats.m_cDisconnects );
				m_nTheirConnectionID = 0;
				// The owner may delete the connection when it hears of the end.
				Disconnect( k_EResultOK );
				// Filling the window and answering a NACK are skipped, since both would use a
				// connection that may be gone.
				return;
			}
			// Unlinked before it is destroyed. The tail must be cleared along with the head, or
			// the next queued message would be appended to freed memory.
			m_pPendingMsgFirst = pPendingMsg->m_pNext;
			if ( !m_pPendingMsgFirst )
				m_pPendingMsgLast = nullptr;
			pPendingMsg->~CPendingMsg();
			sm_pMemPoolPendingMsg->Free( pPendingMsg );
		}
		ProcessPendingSends();
	}
	if ( bNack )
	{
		// Only the first message's packets become due at once; packets of later messages in the
		// window keep their own delay.
		if ( m_pPendingMsgFirst )
			m_pPendingMsgFirst->ClearSendTimes();
		// Passing the acknowledged number itself makes the last test of ProcessResends false, so a
		// new check is scheduled only if something was resent.
		ProcessResends( m_nOurSeqAcked );
	}
}

void CUDPConnection::ProcessResends( uint32_t nSeqCheck )
{
	if ( m_cPktsUnackedSent == 0 )
		return;
	bool bResent = false;
	for ( uint32_t nSeq = m_nOurSeqAcked + 1; nSeq <= m_nOurSeqSent; ++nSeq )
	{
		CPendingMsg *pPendingMsg = FindPendingMsg( nSeq );
		AssertFatalMsg( pPendingMsg, "NULL != pPendingMsg" );
		AssertMsg( pPendingMsg->GetPUDPConnection() == this, "pPendingMsg->GetPUDPConnection() == this" );
		CPendingMsg::SendSlot_t &slot = pPendingMsg->GetSendSlot( nSeq );
		// Not due yet; later packets may still be, as each slot has its own send time.
		if ( CSTime( slot.m_usecSent ).LMicroSecsPassed() < k_usecResendDelay )
			continue;
		if ( slot.m_cRetriesLeft < 1 )
		{
			UDPStatIncrement( g_UDPStats.m_cRetriesExhausted );
			OnFailedSend();
			// The message list is empty now and the connection may be deleted, so the loop cannot
			// go on.
			return;
		}
		pPendingMsg->SendPkt( nSeq );
		UDPStatIncrement( g_UDPStats.m_cResends );
		bResent = true;
	}
	// Keeps the checks going while the number this check was made for is unacknowledged. For a
	// check of 12, an acknowledgement of 10 schedules another; one of 12 lets it end unless
	// something was resent.
	if ( bResent || m_nOurSeqAcked < nSeqCheck )
		sm_pSchedulerResend->ScheduleItem( m_hConnection, m_nOurSeqSent );
}

bool CUDPConnection::BInternalAsyncSend( const void *pubData, uint32_t cubData, bool bAsDatagram, bool )
{
	if ( m_EConnectionState != k_EConnectionStateConnected && m_EConnectionState != k_EConnectionStateDisconnecting )
		return false;
	if ( bAsDatagram )
	{
		AssertMsg( cubData <= k_nMaxDatagramSize, "cubData <= k_nMaxDatagramSize" );
		if ( cubData > k_nMaxDatagramSize )
			return false;
		InternalAsyncSendDatagram( pubData, cubData, false );
		return true;
	}
	AssertMsg( cubData <= k_cubMaxMsgNetworkSize, "cubData <= k_cubMaxMsgNetworkSize" );
	// An empty reliable message is what the receiver counts as invalid and never delivers.
	if ( cubData == 0 || cubData > k_cubMaxMsgNetworkSize )
		return false;
	// The message must outlive this call for resends, so it gets its own copy and the caller keeps
	// its buffer.
	uint8_t *pubCopy = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubData, __FILE__, __LINE__ ) );
	memcpy( pubCopy, pubData, cubData );
	QueuePendingMsg( k_EUDPPktTypeData, pubCopy, cubData );
	UDPStatIncrement( g_UDPStats.m_cMsgsQueued );
	return true;
}

// Sends at once, outside the queue and the window: there is no sequence number of its own and no
// resend.
void CUDPConnection::InternalAsyncSendDatagram( const void *pubData, uint32_t cubData, bool bNack )
{
	if ( bNack )
	{
		AssertMsg( m_nTheirSeqNacked < m_nTheirSeqReceived, "m_nTheirSeqNacked < m_nTheirSeqReceived" );
		// Marks everything received so far as covered, so by the assert above another NACK has to
		// wait until m_nTheirSeqReceived grows.
		m_nTheirSeqNacked = m_nTheirSeqReceived;
	}
	UDPPktHdr_t hdr = MakePeerHdr( k_EUDPPktTypeDatagram, uint16_t( cubData ) );
	if ( bNack )
		hdr.m_nFlags |= k_nUDPPktFlagNack;
	hdr.m_nPktsInMsg = cubData >= 1 ? 1 : 0;
	hdr.m_cbMsg = cubData;
	uint8_t *pubPkt = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( k_cubUDPPktHdr + cubData, __FILE__, __LINE__ ) );
	memcpy( pubPkt, &hdr, sizeof( hdr ) );
	if ( cubData > 0 )
		memcpy( pubPkt + k_cubUDPPktHdr, pubData, cubData );
	if ( BSendRaw( pubPkt, k_cubUDPPktHdr + cubData ) )
		m_cubTotalSent += k_cubUDPPktHdr + cubData;
	UDPStatIncrement( g_UDPStats.m_cDatagramsSent );
	NoteAckSent( hdr.m_nSeqAck );
}

bool CUDPConnection::BGracefulShutdown()
{
	if ( m_EConnectionState != k_EConnectionStateConnected )
		return false;
	// Set before queueing, because OnAckReceived accepts the end of the disconnect message only in
	// this state. It also makes a second call return false.
	m_EConnectionState = k_EConnectionStateDisconnecting;
	// The disconnect takes a sequence number behind the data already queued, so its
	// acknowledgement covers all of that data too.
	QueuePendingMsg( k_EUDPPktTypeDisconnect, nullptr, 0 );
	return true;
}

// Leaves the packet counters alone; a caller that keeps the connection must reset them, as
// OnFailedSend does.
void CUDPConnection::FreePendingMsgs()
{
	while ( CPendingMsg *pPendingMsg = m_pPendingMsgFirst )
	{
		m_pPendingMsgFirst = pPendingMsg->m_pNext;
		pPendingMsg->~CPendingMsg();
		sm_pMemPoolPendingMsg->Free( pPendingMsg );
	}
	m_pPendingMsgLast = nullptr;
}

// Describes the state first, since the text is taken from counters and lists that are cleared
// further down.
void CUDPConnection::OnFailedSend()
{
	char szInfo[ 256 ];
	snprintf( szInfo, sizeof( szInfo ), "CUDPConnection::OnFailedSend() failure info\n  pending unsent: %d, unacked sent: %d, our seq sent: %d\n",
		int( m_cPktsPendingUnsent ), int( m_cPktsUnackedSent ), int( m_nOurSeqSent ) );
	m_sFailureInfo = szInfo;
	if ( m_bFindingBestServer )
		m_sFailureInfo += "  currently trying to find the best server\n";
	if ( m_cPktsPendingUnsent >= k_cMaxPktsPendingUnsent )
		m_sFailureInfo += "  too far behind sending packets\n";
	if ( BSimulatingFailure() )
		m_sFailureInfo += "  forced to disconnect because we are simulating failure\n";
	for ( CPendingMsg *pPendingMsg = m_pPendingMsgFirst; pPendingMsg; pPendingMsg = pPendingMsg->m_pNext )
	{
		m_sFailureInfo.AppendFormat( "  message pending type %d, packets %d, seq [%d, %d], first unacked: %d, size %d\n", int( pPendingMsg->GetType() ),
			int( pPendingMsg->GetPktCount() ), int( pPendingMsg->GetSeqStart() ), int( pPendingMsg->GetSeqEnd() ),
			int( pPendingMsg->GetSeqFirstUnacked() ), int( pPendingMsg->GetSize() ) );
	}
	FreePendingMsgs();
	// With both counters at 0, ProcessPendingSends and ProcessResends return before they look for
	// messages that are gone.
	m_cPktsUnackedSent = 0;
	m_cPktsPendingUnsent = 0;
	for ( CReceivedPkt *pPkt = m_pReceivedPktFirst; pPkt; pPkt = pPkt->m_pNext )
		m_sFailureInfo.AppendFormat( "  message received seq: %d, size %d\n", int( pPkt->m_nSeq ), int( pPkt->m_cubPkt ) );
	FreeReceivedPkts();
	m_bFindingBestServer = false;
	m_schedFindBestServer.Cancel();

	// The owner hears last: it may delete the connection from inside the notice.
	m_nTheirConnectionID = 0;
	// An established or closing connection ends through Disconnect. In the other states the
	// attempt to connect has failed, so the socket is closed here and the owner is told through
	// OnConnectFailed.
	if ( m_EConnectionState == k_EConnectionStateConnected || m_EConnectionState == k_EConnectionStateDisconnecting )
	{
		UDPStatIncrement( g_UDPStats.m_cFailedConnections );
		Disconnect( k_EResultIOFailure );
		return;
	}
	CloseSocket();
	if ( m_pConnectionCallback )
		m_pConnectionCallback->OnConnectFailed( m_hConnection, k_EResultConnectFailed, 0 );
}
