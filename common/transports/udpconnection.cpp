// A UDP connection from connect to close: the connect (one address, or a best-server search), a
// host-mode connection's start, the receive path with its order, acknowledgements, NACKs and
// reassembly, and the connection's own part of the QoS counts.
#include "common/transports/udpconnection.h"

#include <cstring>
#include <new>

#include "common/net/netpacket.h"
#include "common/transports/udppendingmsg.h"
#include "common/transports/udpstats.h"
#include "raro1/mempool.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

// Both time stamps start at the current frame time, so the first delay measured from them counts
// from construction and not from time 0.
CUDPConnection::CUDPConnection()
	: m_schedNackCheck( this, &CUDPConnection::ScheduledNackCheck ), m_usecLastAckActivity( CSTime::LServerTimeCur() ),
	  m_schedFindBestServer( this, &CUDPConnection::ScheduledUpdateFindingBestServer ), m_usecFindStart( CSTime::LServerTimeCur() )
{
	AssertMsg( sm_bInitialized, "CUDPConnection not initialized, was GlobalInit called?" );
}

// Releases what the connection still holds and, for a host connection, takes its level out of the
// shared QoS counts. With level 2, slot 1 of sm_rgcHostQOS goes down and the owner hears of a
// change from 2 to 0.
CUDPConnection::~CUDPConnection()
{
	FreeRecvMsg();
	FreePendingMsgs();
	FreeReceivedPkts();
	if ( m_EConnectionMode == k_EConnectionModeHost && m_nQOSLevel >= 1 && m_nQOSLevel <= 3 )
	{
		--sm_rgcHostQOS[ m_nQOSLevel - 1 ];
		if ( m_pConnectionCallback )
			m_pConnectionCallback->OnQOSLevelChanged( m_hConnection, 0, m_nQOSLevel );
	}
}

// Also resets the reassembly state, so the next fragment is taken as the first of a new message.
// RecvFragment clears m_pubRecvMsg before calling this when it wants the reset without the free.
void CUDPConnection::FreeRecvMsg()
{
	if ( m_pubRecvMsg )
		g_pMemAllocKestrel()->Free( m_pubRecvMsg, __FILE__, __LINE__ );
	m_pubRecvMsg = nullptr;
	m_cubRecvMsg = 0;
	m_cubRecvMsgAlloc = 0;
	m_bHavePartialMsg = false;
}

void CUDPConnection::FreeReceivedPkts()
{
	while ( CReceivedPkt *pPkt = m_pReceivedPktFirst )
	{
		// The link lives inside the block, so the head has to move on before the block goes back
		// to the pool. The packets are built with placement new, hence the explicit destructor
		// call.
		m_pReceivedPktFirst = pPkt->m_pNext;
		pPkt->~CReceivedPkt();
		sm_pMemPoolReceivedPkt->Free( pPkt );
	}
}

int32_t CUDPConnection::GetPendingMsgCount() const
{
	int32_t c = 0;
	for ( const CPendingMsg *p = m_pPendingMsgFirst; p; p = p->m_pNext )
		++c;
	return c;
}

int32_t CUDPConnection::GetReceivedPktCount() const
{
	int32_t c = 0;
	for ( const CReceivedPkt *p = m_pReceivedPktFirst; p; p = p->m_pNext )
		++c;
	return c;
}

// ---------------------------------------------------------------------------------------------
// Starting

bool CUDPConnection::BInternalAsyncConnect( const CIPAndPort *pAddrs, int32_t cAddrs, const CIPAndPort *pLocalAddr, uint32_t uNetFlags,
	int32_t eFakeStateOverride )
{
	if ( m_EConnectionState != k_EConnectionStateUnconnected )
	{
		AssertMsg( false, "k_EConnectionStateUnconnected == m_EConnectionState" );
		return false;
	}
	if ( !pAddrs || cAddrs < 1 )
		return false;
	// With several candidates the first one stands in as the remote address, and its type alone
	// decides below whether IPv6 is switched on.
	m_adrRemote = pAddrs[ 0 ];
	m_adrLocal = pLocalAddr ? *pLocalAddr : CIPAndPort();

	if ( m_adrRemote.GetType() == k_EIPTypeV6 )
		uNetFlags |= k_uNetFlagAllowIPv6;
	m_uNetFlags = uNetFlags;
	const bool bIPv6 = ( uNetFlags & k_uNetFlagAllowIPv6 ) != 0;
	const EIPType eBindType = EIPType( m_adrLocal.GetType() );
	// A bind address of another type or an invalid one is replaced by a default address of the
	// chosen family. Only the requested port survives, so a caller can ask for a port without
	// naming an interface.
	if ( ( eBindType != k_EIPTypeV4 && eBindType != k_EIPTypeV6 ) || !m_adrLocal.IsValid() )
	{
		const uint16_t usPort = m_adrLocal.m_usPort;
		m_adrLocal = CIPAndPort();
		if ( bIPv6 )
			m_adrLocal.m_usType = k_EIPTypeV6;
		m_adrLocal.m_usPort = usPort;
	}

	AssertMsg( INVALID_SOCKET == m_hSocket, "INVALID_SOCKET == m_hSocket" );
	// On failure the state is still unconnected, though the addresses and flags have already been
	// overwritten.
	const int hSocket = GetOrCreateSharedSocket( bIPv6, m_adrLocal, uNetFlags );
	if ( hSocket == INVALID_SOCKET )
		return false;

	m_EConnectionState = k_EConnectionStateConnecting;
	m_hSocket = hSocket;
	// The socket is shared with other connections, so CloseSocket must only forget it.
	m_bOwnsSocket = false;
	// Our handle doubles as the connection ID on the wire: the peer sends it back as the
	// destination ID, which BIsPacketFromPeer asserts.
	m_nOurConnectionID = m_hConnection;
	m_bFindingBestServer = false;
	SetFakeLocalSystemState( eFakeStateOverride );

	// A single address goes straight to the handshake through the message queue; several start a
	// search first. Either way, returning true means only that the attempt has begun.
	if ( cAddrs == 1 )
		QueuePendingMsg( k_EUDPPktTypeChallengeRequest, nullptr, 0 );
	else
		StartFindingBestServer( pAddrs, cAddrs );
	return true;
}

// Starts a host-mode connection whose client has already passed the challenge. The client's number
// is taken as received, so its next packet must carry unTheirSeq + 1. The callback argument is
// only checked against the one already set, and the unnamed arguments are ignored.
void CUDPConnection::InitIncoming( IConnectionCallback *pConnectionCallback, int hSocket, const CIPAndPort &adrRemote, const CIPAndPort &adrLocal,
	INetKeyCallback *, uint32_t, HConnection hConnection, uint32_t unTheirConnectionID, uint32_t unTheirSeq )
{
	Assert( pConnectionCallback == m_pConnectionCallback );
	SetIncoming( hSocket, adrRemote );
	m_adrLocal = adrLocal;
	// Number 1 was the host's challenge reply.
	++m_nOurSeqCur;
	// The sent and acknowledged counters move along with the current one, so the challenge reply
	// does not count as outstanding.
	++m_nOurSeqSent;
	++m_nOurSeqAcked;
	m_nTheirSeqReceived = unTheirSeq;
	m_nOurConnectionID = hConnection;
	m_nTheirConnectionID = unTheirConnectionID;
	// The accept is queued before the owner hears of the connection. The notice comes last because
	// the owner may delete the connection from inside it, and no member is touched afterwards.
	QueuePendingMsg( k_EUDPPktTypeConnectAccept, nullptr, 0 );
	if ( m_pConnectionCallback )
		m_pConnectionCallback->OnIncomingConnectionEstablished( hConnection, m_adrRemote, m_adrLocal );
}

// Answers a connect request the client sent again, for instance because the accept was lost. If
// InitIncoming took number 2, another request numbered 2 is acknowledged again, while one numbered
// 3 is not a repeat and is ignored.
void CUDPConnection::AcknowledgeRepeatedConnectRequest( uint32_t unTheirSeq )
{
	if ( unTheirSeq > m_nTheirSeqReceived )
		return;
	SendAck();
	UDPStatIncrement( g_UDPStats.m_cDuplicates );
}

void CUDPConnection::AdoptQOSFromFlags( uint8_t nFlags )
{
	const int32_t nLevel = UDPQOSLevelFromPktFlags( nFlags );
	if ( nLevel != m_nQOSLevel )
		SetQOSLevel( nLevel );
}

// Keeps sm_rgcHostQOS equal to the number of host connections at levels 1 to 3, stored in slots 0
// to 2; other levels are not counted. A change from 1 to 3 lowers slot 0 and raises slot 2. The
// destructor takes out the last level.
void CUDPConnection::OnQOSLevelChanged( int32_t nNewLevel, int32_t nOldLevel )
{
	if ( m_EConnectionMode != k_EConnectionModeHost )
		return;
	if ( nOldLevel >= 1 && nOldLevel <= 3 )
		--sm_rgcHostQOS[ nOldLevel - 1 ];
	if ( nNewLevel >= 1 && nNewLevel <= 3 )
		++sm_rgcHostQOS[ nNewLevel - 1 ];
	if ( m_pConnectionCallback )
		m_pConnectionCallback->OnQOSLevelChanged( m_hConnection, nNewLevel, nOldLevel );
}

void CUDPConnection::CloseSocket()
{
	// The socket is shared (or the host's): the connection only lets go of it.
	if ( m_bOwnsSocket )
		CNet::CloseSocketIfValid( m_hSocket );
	m_hSocket = INVALID_SOCKET;
	m_bOwnsSocket = false;
	m_EConnectionState = k_EConnectionStateUnconnected;
}

// Packets are pushed in through UDPRecvPkt, so there is nothing to poll and a call here is a
// programming error.
void CUDPConnection::BPollConnection()
{
	AssertMsg( false, "!\"Don't poll on UDP sockets dude\"" );
}

void CUDPConnection::OnFatalSocketError( int, int )
{
	AssertMsg( false, "false" );
}

// ---------------------------------------------------------------------------------------------
// Sending raw packets

UDPPktHdr_t CUDPConnection::MakePeerHdr( EUDPPktType eType, uint16_t cbPkt ) const
{
	UDPPktHdr_t hdr = MakeUDPPktHdr( eType, cbPkt );
	hdr.m_nFlags = QOSFlags();
	hdr.m_nSrcConnectionID = m_nOurConnectionID;
	hdr.m_nDstConnectionID = m_nTheirConnectionID;
	// The acknowledgement is cumulative: it names the last number accepted in order, so packets
	// stored beyond a gap are not covered by it.
	hdr.m_nSeqAck = m_nTheirSeqReceived;
	return hdr;
}

// Takes over pubPkt in every case: it is freed here when nothing can be sent and handed to the
// socket layer otherwise. Callers must not touch it after the call.
bool CUDPConnection::BSendRaw( uint8_t *pubPkt, uint32_t cubPkt )
{
	if ( BSimulatingFailure() || m_hSocket == INVALID_SOCKET )
	{
		g_pMemAllocKestrel()->Free( pubPkt, __FILE__, __LINE__ );
		return false;
	}
	return CUDPSocket::BSend( m_hSocket, BUseIOCP(), m_adrRemote, pubPkt, cubPkt );
}

// Moves only forward. Repeating an old acknowledgement does not restart the quiet spell that
// ProcessACKSToSend measures.
void CUDPConnection::NoteAckSent( uint32_t unAck )
{
	if ( m_nTheirSeqAcked < unAck )
	{
		m_nTheirSeqAcked = unAck;
		m_usecLastAckActivity = CSTime::LServerTimeCur();
	}
}

// Sends a bare header as a datagram. It uses up no sequence number, and with no payload the
// receiver only evaluates its acknowledgement fields, so it is never itself acknowledged.
void CUDPConnection::SendAck()
{
	const UDPPktHdr_t hdr = MakePeerHdr( k_EUDPPktTypeDatagram, 0 );
	uint8_t *pubPkt = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( k_cubUDPPktHdr, __FILE__, __LINE__ ) );
	memcpy( pubPkt, &hdr, sizeof( hdr ) );
	if ( BSendRaw( pubPkt, k_cubUDPPktHdr ) )
		m_cubTotalSent += k_cubUDPPktHdr;
	UDPStatIncrement( g_UDPStats.m_cAcksSent );
	NoteAckSent( m_nTheirSeqReceived );
}

// Limits NACKs to one for each position in the stream: with 7 both received and NACKed nothing
// goes out, and only after 8 has been accepted can a new gap be reported.
void CUDPConnection::SendNackIfCurSeqUnNacked()
{
	if ( m_nTheirSeqNacked >= m_nTheirSeqReceived )
		return;
	InternalAsyncSendDatagram( nullptr, 0, true );
	UDPStatIncrement( g_UDPStats.m_cNacksSent );
}

void CUDPConnection::ProcessACKSToSend()
{
	// Nothing is owed, so the item is not scheduled again; the next numbered packet in UDPRecvPkt
	// does that.
	if ( m_nTheirSeqReceived == m_nTheirSeqAcked )
		return;
	// A data packet about to go out carries the acknowledgement; otherwise it waits for a quiet spell.
	if ( m_cPktsPendingUnsent > 0 || CSTime( m_usecLastAckActivity ).LMicroSecsPassed() <= k_usecAckDelay )
	{
		sm_pSchedulerACK->ScheduleItem( m_hConnection, 0 );
		return;
	}
	SendAck();
}

// Packets on the list mean a gap in the stream, and the head's arrival time tells how long it has
// been open. An empty list ends the periodic check, which StorePktForLater starts again.
void CUDPConnection::ScheduledNackCheck()
{
	if ( !m_pReceivedPktFirst )
		return;
	// In whole microseconds this means at least one full interval, so a check that runs exactly
	// one interval after the arrival already counts.
	if ( CSTime( m_pReceivedPktFirst->m_usecArrival ).LMicroSecsPassed() > k_usecNackCheckInterval - 1 )
	{
		UDPStatIncrement( g_UDPStats.m_cNackChecks );
		SendNackIfCurSeqUnNacked();
	}
	m_schedNackCheck.Schedule( k_usecNackCheckInterval );
}

// ---------------------------------------------------------------------------------------------
// Receiving

bool CUDPConnection::BIsPacketFromPeer( const CIPAndPort &adrFrom, const UDPPktHdr_t &hdr, uint32_t cubPkt ) const
{
	// During a search, replies come from several candidates, so the sender is not compared with
	// the one remote address.
	if ( !m_bFindingBestServer && !adrFrom.CompareAdr( m_adrRemote, true ) )
		return false;
	AssertMsg( cubPkt >= sizeof( UDPPktHdr_t ), "cubPkt >= sizeof ( UDPPktHdr_t )" );
	AssertMsg( hdr.m_nDstConnectionID == m_nOurConnectionID, "pHdr->m_nDstConnectionID == m_nOurConnectionID" );
	// Zero means the peer's ID is not known yet. OnConnectAccept learns it, and from then on the
	// source ID must match.
	if ( m_nTheirConnectionID != 0 && hdr.m_nSrcConnectionID != m_nTheirConnectionID )
		return false;
	return true;
}

// Handshake replies count only while connecting, so a late accept cannot complete the connect
// twice. Data is let through while disconnecting so that its acknowledgement is still processed;
// RecvFragment then drops the payload.
bool CUDPConnection::BIsPktTypeValidForState( uint8_t eType ) const
{
	switch ( eType )
	{
	case k_EUDPPktTypeChallengeReply:
	case k_EUDPPktTypeConnectAccept:
		return m_EConnectionState == k_EConnectionStateConnecting;
	case k_EUDPPktTypeDisconnect:
	case k_EUDPPktTypeData:
	case k_EUDPPktTypeDatagram:
		return m_EConnectionState == k_EConnectionStateConnected || m_EConnectionState == k_EConnectionStateDisconnecting;
	case k_EUDPPktTypeChallengeRequest:
	case k_EUDPPktTypeConnectRequest:
		// The host takes these; a peer that sends them to a connection is broken.
		AssertMsg( false, "false" );
		return false;
	default:
		return false;
	}
}

// Entry point for packets from the socket and for stored ones being replayed. Datagrams branch off
// early; numbered packets are dropped as duplicates, handled when next in order, stored when
// slightly ahead, or dropped with a NACK when too far ahead.
void CUDPConnection::UDPRecvPkt( int hSocket, const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt, uint64_t ulUserValue )
{
	if ( BSimulatingFailure() || cubPkt < k_cubUDPPktHdr )
		return;
	const UDPPktHdr_t hdr = ReadUDPPktHdr( pubPkt );
	if ( !BIsPacketFromPeer( adrFrom, hdr, cubPkt ) )
	{
		UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
		return;
	}
	// Datagrams carry number 0 and must leave before the order check. There they would pass for
	// duplicates and be answered with SendAck, itself a datagram, so two peers would acknowledge
	// each other without end.
	if ( hdr.m_EUDPPktType == k_EUDPPktTypeDatagram )
	{
		RecvDatagram( pubPkt, cubPkt );
		return;
	}
	if ( m_EConnectionMode == k_EConnectionModeHost )
	{
		const int32_t nLevel = UDPQOSLevelFromPktFlags( hdr.m_nFlags );
		if ( nLevel != m_nQOSLevel )
		{
			UDPStatIncrement( g_UDPStats.m_cQOSChanges );
			SetQOSLevel( nLevel );
		}
	}

	const uint32_t nSeq = hdr.m_nSeqThis;
	// Each candidate numbers its own packets, so during a search the numbers form no single stream
	// to check.
	if ( !m_bFindingBestServer )
	{
		if ( nSeq <= m_nTheirSeqReceived )
		{
			// A repeat suggests that our acknowledgement was lost; without a new one the peer
			// would keep resending.
			SendAck();
			UDPStatIncrement( g_UDPStats.m_cDuplicates );
			return;
		}
		if ( nSeq > m_nTheirSeqReceived + 1 )
		{
			// With 10 received, 11 is handled now, 12 up to 10 + k_nMaxPktsAhead are stored, and
			// anything higher is dropped, which bounds the list.
			if ( nSeq <= m_nTheirSeqReceived + k_nMaxPktsAhead )
			{
				StorePktForLater( hSocket, adrFrom, pubPkt, cubPkt, ulUserValue, nSeq );
				return;
			}
			SendNackIfCurSeqUnNacked();
			UDPStatIncrement( g_UDPStats.m_cTooFarAhead );
			return;
		}
	}

	// The number is used up even if the type turns out invalid for the state; otherwise the stream
	// would stay stuck at this packet.
	m_nTheirSeqReceived = nSeq;
	if ( !BIsPktTypeValidForState( hdr.m_EUDPPktType ) )
	{
		UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
		return;
	}
	// Replies follow the port the peer last used. Duplicates, early packets and datagrams return
	// earlier and do not change it.
	m_adrRemote.m_usPort = adrFrom.m_usPort;

	// The handle is copied because notices may delete the connection, and then m_hConnection can
	// no longer be read for the BStillAlive checks.
	const HConnection hConnection = m_hConnection;
	if ( hdr.m_nSeqAck != 0 && !m_bFindingBestServer )
	{
		OnAckReceived( hdr.m_nSeqAck, ( hdr.m_nFlags & k_nUDPPktFlagNack ) != 0 );
		if ( !BStillAlive( hConnection, this ) || m_EConnectionState == k_EConnectionStateUnconnected )
			return;
	}

	switch ( hdr.m_EUDPPktType )
	{
	case k_EUDPPktTypeDisconnect:
		if ( m_EConnectionState == k_EConnectionStateConnected )
		{
			SendAck();
			UDPStatIncrement( g_UDPStats.m_cDisconnects );
		}
		// Cleared only after SendAck, whose header carries this ID as the destination.
		m_nTheirConnectionID = 0;
		Disconnect( k_EResultRemoteDisconnect );
		return;
	case k_EUDPPktTypeData:
		RecvFragment( pubPkt, cubPkt );
		break;
	case k_EUDPPktTypeChallengeReply:
		OnChallengeReceived( adrFrom, pubPkt, cubPkt );
		break;
	case k_EUDPPktTypeConnectAccept:
		OnConnectAccept( hdr.m_nSrcConnectionID );
		break;
	default:
		AssertMsg( false, "false" );
		break;
	}
	// The owner may have deleted or closed the connection from inside a notice.
	if ( !BStillAlive( hConnection, this ) || m_EConnectionState == k_EConnectionStateUnconnected )
		return;

	// A full batch of k_nAckEveryPkts is acknowledged at once. Below that, each packet restarts
	// the quiet spell, so a steady flow is acknowledged by count and the tail of a burst by time.
	if ( m_nTheirSeqReceived >= m_nTheirSeqAcked + k_nAckEveryPkts )
	{
		SendAck();
	}
	else
	{
		m_usecLastAckActivity = CSTime::LServerTimeCur();
		sm_pSchedulerACK->ScheduleItem( m_hConnection, 0 );
	}

	// The list is sorted, so only its head can be next. When 6 arrives with 7 and 8 stored, this
	// call replays 7, and the call for 7 replays 8.
	CReceivedPkt *pNextPkt = m_pReceivedPktFirst;
	if ( pNextPkt && pNextPkt->m_nSeq == m_nTheirSeqReceived + 1 )
	{
		// Unlinked before the replay, so that neither the nested call nor a destructor run from a
		// notice finds the packet and frees it a second time.
		m_pReceivedPktFirst = pNextPkt->m_pNext;
		AssertMsg( !m_pReceivedPktFirst || pNextPkt->m_nSeq != m_pReceivedPktFirst->m_nSeq,
			"!m_pReceivedPktFirst || pNextPkt->GetSeq() != m_pReceivedPktFirst->GetSeq()" );
		// Replaying the packet replays the rest of a chain in the same pass.
		UDPRecvPkt( pNextPkt->m_hSocket, pNextPkt->m_adrFrom, pNextPkt->m_rgPacketData, pNextPkt->m_cubPkt, pNextPkt->m_ulUserValue );
		// The block belongs to the static pool and not to the connection, so it is returned even
		// when the replay deleted the connection.
		pNextPkt->~CReceivedPkt();
		sm_pMemPoolReceivedPkt->Free( pNextPkt );
		if ( !BStillAlive( hConnection, this ) )
			return;
		AssertMsg( !m_pReceivedPktFirst || m_pReceivedPktFirst->m_nSeq > m_nTheirSeqReceived,
			"!m_pReceivedPktFirst || m_pReceivedPktFirst->GetSeq() > m_nTheirSeqReceived" );
	}
}

// Keeps a copy of a packet that arrived ahead of a gap, together with all that UDPRecvPkt needs to
// replay it. A pool that yields no block is fatal.
void CUDPConnection::StorePktForLater( int hSocket, const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt, uint64_t ulUserValue,
	uint32_t nSeq )
{
	void *pvBlock = sm_pMemPoolReceivedPkt ? sm_pMemPoolReceivedPkt->Alloc() : nullptr;
	AssertFatalMsg( pvBlock, "NULL != pReceivedPkt" );
	CReceivedPkt *pPkt = new ( pvBlock ) CReceivedPkt;
	pPkt->m_pNext = nullptr;
	pPkt->m_hSocket = hSocket;
	pPkt->m_adrFrom = adrFrom;
	pPkt->m_cubPkt = cubPkt <= sizeof( pPkt->m_rgPacketData ) ? cubPkt : uint32_t( sizeof( pPkt->m_rgPacketData ) );
	memcpy( pPkt->m_rgPacketData, pubPkt, pPkt->m_cubPkt );
	pPkt->m_ulUserValue = ulUserValue;
	pPkt->m_nSeq = nSeq;
	pPkt->m_usecArrival = CSTime::LServerTimeCur();
	if ( !BAddReceivedPktToList( pPkt ) )
	{
		pPkt->~CReceivedPkt();
		sm_pMemPoolReceivedPkt->Free( pPkt );
		return;
	}
	// A running timer is left alone, so further early packets do not push the check back.
	if ( !m_schedNackCheck.BIsScheduled() )
		m_schedNackCheck.Schedule( k_usecNackCheckInterval );
}

// Inserts in ascending order by walking the links themselves, so the head needs no special case:
// with 7 and 9 stored, 8 goes into the link of 7. On false the number is already stored, and the
// caller still owns the packet.
bool CUDPConnection::BAddReceivedPktToList( CReceivedPkt *pPkt )
{
	CReceivedPkt **ppLink = &m_pReceivedPktFirst;
	while ( *ppLink && ( *ppLink )->m_nSeq < pPkt->m_nSeq )
		ppLink = &( *ppLink )->m_pNext;
	if ( *ppLink && ( *ppLink )->m_nSeq == pPkt->m_nSeq )
	{
		UDPStatIncrement( g_UDPStats.m_cDuplicates );
		return false;
	}
	pPkt->m_pNext = *ppLink;
	*ppLink = pPkt;
	if ( m_pReceivedPktFirst->m_pNext )
		AssertMsg( m_pReceivedPktFirst->m_nSeq != m_pReceivedPktFirst->m_pNext->m_nSeq,
			"m_pReceivedPktFirst->GetSeq() != m_pReceivedPktFirst->PReceivedPktNext()->GetSeq()" );
	return true;
}

void CUDPConnection::RecvDatagram( const uint8_t *pubPkt, uint32_t cubPkt )
{
	if ( m_EConnectionState != k_EConnectionStateConnected && m_EConnectionState != k_EConnectionStateDisconnecting )
	{
		UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
		return;
	}
	const UDPPktHdr_t hdr = ReadUDPPktHdr( pubPkt );
	// The length must match exactly: a bare acknowledgement is just the header, with m_cbMsg 0. A
	// datagram is never split and never numbered.
	if ( hdr.m_cbMsg > k_nMaxDatagramSize || hdr.m_nPktsInMsg >= 2 || hdr.m_cbMsg + k_cubUDPPktHdr != cubPkt || hdr.m_nSeqThis != 0 )
	{
		UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
		return;
	}
	UDPStatIncrement( g_UDPStats.m_cDatagramsRecv );
	const HConnection hConnection = m_hConnection;
	// While disconnecting, the payload is dropped but the acknowledgement below still counts.
	if ( m_EConnectionState == k_EConnectionStateConnected && hdr.m_cbMsg > 0 )
	{
		DeliverPayload( pubPkt + k_cubUDPPktHdr, hdr.m_cbMsg );
		if ( !BStillAlive( hConnection, this ) )
			return;
	}
	OnAckReceived( hdr.m_nSeqAck, ( hdr.m_nFlags & k_nUDPPktFlagNack ) != 0 );
}

// Reassembles messages. UDPRecvPkt passes fragments strictly in order, so each is simply appended.
// A malformed packet is counted and dropped, but a contradiction inside a message closes the
// connection.
void CUDPConnection::RecvFragment( const uint8_t *pubPkt, uint32_t cubPkt )
{
	const UDPPktHdr_t hdr = ReadUDPPktHdr( pubPkt );
	if ( m_EConnectionState != k_EConnectionStateConnected || hdr.m_cbMsg < 1 || hdr.m_cbMsg > k_cubMaxMsgNetworkSize ||
		 cubPkt != uint32_t( hdr.m_cbPkt ) + k_cubUDPPktHdr )
	{
		UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
		return;
	}
	const uint8_t *pubPayload = pubPkt + k_cubUDPPktHdr;
	bool bProtocolError = false;
	if ( !m_bHavePartialMsg )
	{
		if ( hdr.m_nPktsInMsg == 1 )
		{
			// A message of one packet must fill it exactly and start at its own number.
			if ( hdr.m_cbPkt != hdr.m_cbMsg || hdr.m_nSeqThis != hdr.m_nMsgStartSeq )
			{
				UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
				return;
			}
			DeliverPayload( pubPayload, hdr.m_cbPkt );
			return;
		}
		AssertMsg( hdr.m_nMsgStartSeq == hdr.m_nSeqThis, "pHdr->m_nMsgStartSeq == pHdr->m_nSeqThis" );
		AssertMsg( hdr.m_cbMsg <= k_cubMaxMsgNetworkSize, "Packet has illegal total message size of %d", int( hdr.m_cbMsg ) );
		AssertMsg( hdr.m_nPktsInMsg <= k_nMaxPktsPerMsg, "pHdr->m_nPktsInMsg <= k_nMaxPktsPerMsg" );
		m_bHavePartialMsg = true;
		if ( m_pubRecvMsg )
		{
			AssertMsg( false, "!m_pubRecvMsg" );
			g_pMemAllocKestrel()->Free( m_pubRecvMsg, __FILE__, __LINE__ );
			m_pubRecvMsg = nullptr;
		}
		if ( hdr.m_cbMsg < hdr.m_cbPkt )
		{
			AssertMsg( false, "Initial packet in multi-packet UDP message is too large and would exceed initially allocated buffer" );
			bProtocolError = true;
		}
		else
		{
			m_pubRecvMsg = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( hdr.m_cbMsg, __FILE__, __LINE__ ) );
			// The first fragment fixes the size for the whole message; later fragments are
			// measured against it and not against their own m_cbMsg. After 1000 of 2500 bytes, a
			// fragment of 1600 is refused.
			m_cubRecvMsgAlloc = int32_t( hdr.m_cbMsg );
			memcpy( m_pubRecvMsg, pubPayload, hdr.m_cbPkt );
			m_cubRecvMsg = hdr.m_cbPkt;
		}
	}
	else if ( hdr.m_nPktsInMsg < 2 )
	{
		// A one-packet message in the middle of another cannot be valid, since the missing
		// fragments would have had to come first.
		bProtocolError = true;
	}
	else
	{
		AssertMsg( hdr.m_nSeqThis <= hdr.m_nMsgStartSeq + hdr.m_nPktsInMsg - 1, "pHdr->m_nSeqThis <= pHdr->m_nMsgStartSeq + pHdr->m_nPktsInMsg - 1" );
		if ( !m_pubRecvMsg )
		{
			AssertMsg( false, "m_bHavePartialMsg is true, but no receive buffer is allocated!" );
			bProtocolError = true;
		}
		else
		{
			AssertMsg( uint32_t( m_cubRecvMsg ) + hdr.m_cbPkt <= k_cubMaxMsgNetworkSize, "( m_cubRecvMsg + pHdr->m_cbPkt ) <= k_cubMaxMsgNetworkSize" );
			if ( m_cubRecvMsg + int32_t( hdr.m_cbPkt ) > m_cubRecvMsgAlloc )
			{
				AssertMsg( false, "Next packet in multi-packet UDP message is too large and would exceed initially allocated buffer" );
				bProtocolError = true;
			}
			else
			{
				memcpy( m_pubRecvMsg + m_cubRecvMsg, pubPayload, hdr.m_cbPkt );
				m_cubRecvMsg += hdr.m_cbPkt;
				// True for the last fragment: a message of 3 packets starting at 10 ends with 12,
				// and 12 + 1 == 10 + 3.
				if ( hdr.m_nSeqThis + 1 == hdr.m_nMsgStartSeq + hdr.m_nPktsInMsg )
				{
					// The buffer leaves the connection before the owner sees it, so a notice that
					// deletes the connection frees nothing twice.
					uint8_t *pubMsg = m_pubRecvMsg;
					const int32_t cubMsg = m_cubRecvMsg;
					// With the pointer cleared, FreeRecvMsg resets only the sizes and the flag.
					// From here on only locals are used.
					m_pubRecvMsg = nullptr;
					FreeRecvMsg();
					DeliverPayload( pubMsg, uint32_t( cubMsg ) );
					g_pMemAllocKestrel()->Free( pubMsg, __FILE__, __LINE__ );
				}
			}
		}
	}
	if ( bProtocolError )
	{
		UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
		BGracefulShutdown();
	}
}

// The caller keeps pubData and may free it as soon as this returns, as RecvFragment does. The
// receive time is set before the handover because the owner may delete the connection there;
// afterwards only the local packet is released.
void CUDPConnection::DeliverPayload( const uint8_t *pubData, uint32_t cubData )
{
	CNetPacket *pPacket = CNet::AllocNetPacket();
	pPacket->Init( m_hConnection, pubData, cubData, nullptr, true );
	m_usecLastRecv = CSTime::LServerTimeCur();
	UDPStatIncrement( g_UDPStats.m_cMsgsDelivered );
	HandleReceivedPacket( pPacket, false );
	pPacket->Release();
}

void CUDPConnection::OnConnectAccept( uint32_t unSrcConnectionID )
{
	AssertMsg( k_EConnectionStateConnecting == m_EConnectionState, "k_EConnectionStateConnecting == m_EConnectionState" );
	// Set before the success notice, so that packets sent from inside it already carry the peer's
	// ID.
	m_nTheirConnectionID = unSrcConnectionID;
	UDPStatIncrement( g_UDPStats.m_cConnectAccepts );
	OnConnectionSucceeded();
}

void CUDPConnection::Validate( CValidator &validator, const char *pchName )
{
	CNetConnection::Validate( validator, pchName );
	if ( !m_sFailureInfo.IsEmpty() )
		validator.ClaimMemory( const_cast< char * >( m_sFailureInfo.Get() ) );
	m_vecConnectPingResults.Validate( validator, "m_vecConnectPingResults" );
}
