// The TCP connection's receive paths: reads on the completion-port workers (framed messages cut out
// there), the main-thread completion handler, and the polling-mode reads with their own assembly of
// framed messages.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/logging/logger.h"
#include "common/net/netfilter.h"
#include "common/net/netmisc.h"
#include "common/net/netpacket.h"
#include "common/net/recvblockcache.h"
#include "common/net/tcpstreamparser.h"
#include "common/runtime/completionportmanager.h"
#include "common/runtime/framefunction.h"
#include "common/transports/completionrecordnames.h"
#include "common/transports/tcpconnection.h"
#include "common/transports/tcpstats.h"
#include "common/transports/udpsocket.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"
#include "zuza0/tslist.h"

namespace
{
constexpr EResult k_EResultNoConnection = EResult( 3 );
constexpr EResult k_EResultInvalidState = EResult( 11 );
// One poll makes at most this many reads.
constexpr int k_cMaxPollPasses = 24;
// A worker makes at most this many reads of one stream before it posts the next one.
constexpr int k_cMaxDirectReads = 16;
// A raw stream that fills its read buffer arrives faster than the buffer takes it: the next buffer
// is twice the size, up to this (or the receive size, when that is larger). A wake-up that reads
// less than a quarter of it halves it again.
constexpr int32_t k_cubRawReadCap = 1 << 17;
static_assert( k_cubRawReadCap == int32_t( k_cubRecvBlock ), "a stream grown to the cap reads into the cache's warm blocks" );
constexpr int k_nMaxRawGrowth = 16;

CTSQueue< CompletionData_t * > s_queueCompleted;
std::atomic< int32_t > s_cRecvStates{ 0 };
std::atomic< void ( * )( int ) > s_pfnPostRecvHook{ nullptr };

void SetRecordRemote( CompletionData_t *pRecord, const CIPAndPort &adr )
{
	memcpy( static_cast< void * >( pRecord->rgpvCallerArea ), &adr, sizeof( adr ) );
}

void FreeBlock( void *pub )
{
	if ( pub )
		g_pMemAllocKestrel()->Free( pub, __FILE__, __LINE__ );
}

// A received message's record says whether its block is a receive block (recvblockcache.h).
constexpr int32_t k_nRecordHoldsRecvBlock = 1;

// A raw read buffer of cub bytes: a warm receive block for a stream grown to the cap.
uint8_t *NewRawBlock( int32_t cub )
{
	if ( cub == int32_t( k_cubRecvBlock ) )
		return TakeRecvBlock();
	return static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( size_t( cub ), __FILE__, __LINE__ ) );
}

void FreeRawBlock( uint8_t *pub, int32_t cub )
{
	if ( cub == int32_t( k_cubRecvBlock ) )
		GiveBackRecvBlock( pub );
	else
		FreeBlock( pub );
}

// The block of a received message whose owner never saw it.
void FreeRecordBlock( const CompletionData_t *pRecord )
{
	if ( pRecord->nCallerValue2 == k_nRecordHoldsRecvBlock )
		GiveBackRecvBlock( pRecord->pubBuffer );
	else
		FreeBlock( pRecord->pubBuffer );
}

// The read cap of a polling connection in a receive-throttle group, by the group's rate.
int32_t ThrottledReadCap( int32_t nBytesPerSecond )
{
	if ( nBytesPerSecond <= 50000 )
		return 512;
	if ( nBytesPerSecond <= 200000 )
		return 2048;
	return 8192;
}
} // namespace

std::atomic< int32_t > CTCPConnection::sm_cQueuedRecords{ 0 };

void CTCPConnection::SetPostRecvHookForTesting( void ( *pfnHook )( int hSocket ) )
{
	s_pfnPostRecvHook.store( pfnHook, std::memory_order_release );
}

int32_t CTCPConnection::GetRecvStateCount()
{
	return s_cRecvStates.load( std::memory_order_acquire );
}

void CTCPConnection::ThreadedFunc_QueueToMainThread( CompletionData_t *pRecord )
{
	s_queueCompleted.PushItem( pRecord );
	sm_cQueuedRecords.fetch_add( 1, std::memory_order_acq_rel );
}

// ---------------------------------------------------------------------------------------------
// Completion-port receives (worker threads)

void CTCPConnection::RecvState_t::Release()
{
	const int32_t cRef = m_cRef.fetch_sub( 1, std::memory_order_acq_rel ) - 1;
	AssertMsg( cRef >= 0, "cRefCount >= 0" );
	if ( cRef != 0 )
		return;
	m_bufMsg.Purge();
	s_cRecvStates.fetch_sub( 1, std::memory_order_acq_rel );
	delete this;
}

bool CTCPConnection::RecvState_t::OnStreamMessage( const uint8_t *pubMsg, uint32_t cubMsg )
{
	uint8_t *pubCopy = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubMsg > 0 ? cubMsg : 1, __FILE__, __LINE__ ) );
	if ( cubMsg > 0 )
		memcpy( pubCopy, pubMsg, cubMsg );
	CompletionData_t *pRecord = g_CompletionPortManager.AllocCompletionData(
		m_bIntraProcess ? k_ETCPRecordRecvMsgDirect : k_ETCPRecordRecvMsg, nullptr, -1, int32_t( m_hConnection ), 0, nullptr, pubCopy );
	SetRecordRemote( pRecord, m_adrRemote );
	pRecord->cubTransferred = cubMsg;
	pRecord->bCallerFlag = m_bIntraProcess;
	ThreadedFunc_QueueToMainThread( pRecord );
	return true;
}

void CTCPConnection::StartRecv()
{
	if ( !BUseIOCP() || m_EConnectionState == k_EConnectionStateUnconnected )
		return;
	AssertMsg( m_pRecvState == NULL, "m_pRecvState == NULL" );
	if ( m_pRecvState )
		return;
	RecvState_t *pRecvState = new RecvState_t;
	s_cRecvStates.fetch_add( 1, std::memory_order_acq_rel );
	pRecvState->m_bIntraProcess = m_bIntraProcess;
	pRecvState->m_bRaw = ( m_uNetFlags & ( k_uNetFlagRawStream | k_uNetFlagRawRecvOwnerStarts | k_uNetFlagSSL ) ) != 0;
	pRecvState->m_cubRecvSize = m_cubRecvBufferSize;
	pRecvState->m_hConnection = m_hConnection;
	pRecvState->m_adrRemote = m_adrRemote;
	pRecvState->m_pStreamParser = m_pStreamParser ? m_pStreamParser : &CKestrel3StreamParser::Get();
	// One reference for the connection, one for the record.
	pRecvState->m_cRef.store( 2, std::memory_order_release );
	m_pRecvState = pRecvState;

	CompletionData_t *pRecord = g_CompletionPortManager.AllocCompletionData( k_ETCPRecordPostRecv, ThreadedFunc_PostRecv, m_hSocket,
		int32_t( m_hConnection ), 0, this, nullptr, pRecvState );
	pRecord->hSocket = m_hSocket;
	SetRecordRemote( pRecord, m_adrRemote );
	pRecord->bCallerFlag = m_bIntraProcess;
	g_CompletionPortManager.PostCompletion( pRecord );
}

static int32_t RawReadSize( int32_t cubRecvSize, int nGrowth )
{
	const int64_t cubGrown = int64_t( cubRecvSize ) << nGrowth;
	if ( cubGrown <= k_cubRawReadCap )
		return int32_t( cubGrown );
	return cubRecvSize > k_cubRawReadCap ? cubRecvSize : k_cubRawReadCap;
}

// The buffer the next read of the record goes to: the unfilled rest of a raw buffer sized to the
// stream's pace, or the free room of the reassembly buffer.
static SocketBuffer_t PrepareReadBuffer( CompletionData_t *pRecord, CTCPConnection::RecvState_t *pRecvState )
{
	const int32_t cubRecvSize = pRecvState->m_cubRecvSize.load( std::memory_order_relaxed );
	if ( pRecvState->m_bRaw )
	{
		const int32_t cubWanted = RawReadSize( cubRecvSize, pRecvState->m_nRawGrowth );
		if ( pRecvState->m_cubRawFilled == 0 && ( !pRecord->pubBuffer || pRecvState->m_cubRawBuffer != cubWanted ) )
		{
			FreeRawBlock( pRecord->pubBuffer, pRecvState->m_cubRawBuffer );
			pRecord->pubBuffer = NewRawBlock( cubWanted );
			pRecvState->m_cubRawBuffer = cubWanted;
		}
		return { uint32_t( pRecvState->m_cubRawBuffer - pRecvState->m_cubRawFilled ), pRecord->pubBuffer + pRecvState->m_cubRawFilled };
	}
	CUtlBuffer &buf = pRecvState->m_bufMsg;
	int cubRead = buf.Size() - buf.TellPut();
	if ( cubRead <= 0 )
	{
		cubRead = cubRecvSize;
		buf.EnsureCapacity( buf.TellPut() + cubRead );
	}
	pRecord->pubBuffer = static_cast< uint8_t * >( buf.PeekPut() );
	return { uint32_t( cubRead ), pRecord->pubBuffer };
}

static void QueueRawData( CTCPConnection::RecvState_t *pRecvState, uint8_t *pubData, uint32_t cubData, bool bRecvBlock )
{
	CompletionData_t *pMsg = g_CompletionPortManager.AllocCompletionData(
		pRecvState->m_bIntraProcess ? k_ETCPRecordRecvMsgDirect : k_ETCPRecordRecvMsg, nullptr, -1, int32_t( pRecvState->m_hConnection ), 0, nullptr, pubData );
	SetRecordRemote( pMsg, pRecvState->m_adrRemote );
	pMsg->cubTransferred = cubData;
	pMsg->nCallerValue2 = bRecvBlock ? k_nRecordHoldsRecvBlock : 0;
	CTCPConnection::ThreadedFunc_QueueToMainThread( pMsg );
}

// Hands on the raw bytes read since the last hand-off as one message. A buffer at least half full
// travels itself (cut to its contents, unless it is a receive block, which comes back whole); less is
// copied and the buffer kept for the next reads.
static void FlushRawData( CompletionData_t *pRecord, CTCPConnection::RecvState_t *pRecvState )
{
	const int32_t cubFilled = pRecvState->m_cubRawFilled;
	if ( !pRecvState->m_bRaw || cubFilled == 0 )
		return;
	pRecvState->m_cubRawFilled = 0;
	uint8_t *pubData;
	bool bRecvBlock = false;
	if ( cubFilled >= pRecvState->m_cubRawBuffer / 2 )
	{
		bRecvBlock = pRecvState->m_cubRawBuffer == int32_t( k_cubRecvBlock );
		pubData = bRecvBlock ? pRecord->pubBuffer
							 : static_cast< uint8_t * >( g_pMemAllocKestrel()->Realloc( pRecord->pubBuffer, size_t( cubFilled ), __FILE__, __LINE__ ) );
		pRecord->pubBuffer = nullptr;
		pRecvState->m_cubRawBuffer = 0;
	}
	else
	{
		pubData = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( size_t( cubFilled ), __FILE__, __LINE__ ) );
		memcpy( pubData, pRecord->pubBuffer, size_t( cubFilled ) );
	}
	QueueRawData( pRecvState, pubData, uint32_t( cubFilled ), bRecvBlock );
}

// Ends the record's reads: bytes read before go first, its buffer goes, the receive state loses the
// record's reference, and the record travels to the main thread as the given kind.
static void FinishReads( CompletionData_t *pRecord, CTCPConnection::RecvState_t *pRecvState, int32_t type )
{
	if ( pRecvState->m_bRaw )
	{
		FlushRawData( pRecord, pRecvState );
		if ( pRecord->pubBuffer )
			FreeRawBlock( pRecord->pubBuffer, pRecvState->m_cubRawBuffer );
		pRecvState->m_cubRawBuffer = 0;
	}
	pRecord->pubBuffer = nullptr;
	pRecord->pvUserData = nullptr;
	pRecord->type = type;
	pRecvState->Release();
	CTCPConnection::ThreadedFunc_QueueToMainThread( pRecord );
}

void CTCPConnection::ThreadedFunc_PostRecv( CompletionData_t *pRecord )
{
	RecvState_t *pRecvState = static_cast< RecvState_t * >( pRecord->pvUserData );
	pRecord->type = k_ETCPRecordRecv;
	pRecord->pfnCallback = ThreadedFunc_DataArrived;
	pRecord->bPostedResult = false;
	const SocketBuffer_t buffer = PrepareReadBuffer( pRecord, pRecvState );
	// A connection that went away meanwhile has its socket closed, or about to be. The first read of a
	// connection is posted here from the completion port's own queue, not from its socket's, so
	// nothing else keeps the socket open until the read is queued on it.
	int32_t nError = ENOTSOCK;
	{
		std::lock_guard< std::mutex > lock( pRecvState->m_mutexPost );
		if ( pRecvState->m_bActive.load( std::memory_order_acquire ) )
		{
			if ( void ( *pfnHook )( int ) = s_pfnPostRecvHook.load( std::memory_order_acquire ) )
				pfnHook( pRecord->hSocket );
			nError = AsyncSocketRead( pRecord->hSocket, &buffer, 1, nullptr, pRecord );
		}
	}
	if ( nError == 0 )
	{
		TCPStatAdd( g_TCPStats.m_cReadsPosted );
		return;
	}
	pRecord->ulResult = uint32_t( nError );
	// A socket closed meanwhile was closed after the state went inactive.
	FinishReads( pRecord, pRecvState, pRecvState->m_bActive.load( std::memory_order_acquire ) ? k_ETCPRecordSocketFail : k_ETCPRecordSocketAlreadyClosed );
}

bool CTCPConnection::BHandleArrival( CompletionData_t *pRecord, uint32_t cubRead, uint32_t unError )
{
	CQProfScope scope( "CTCPConnection::ThreadedDataArrived", k_nBudgetGroupNetwork );
	RecvState_t *pRecvState = static_cast< RecvState_t * >( pRecord->pvUserData );
	if ( !pRecvState->m_bActive.load( std::memory_order_acquire ) )
	{
		FinishReads( pRecord, pRecvState, k_ETCPRecordSocketAlreadyClosed );
		return false;
	}
	// 0 bytes without an error: the peer closed the stream.
	if ( unError != 0 || cubRead == 0 )
	{
		pRecord->ulResult = unError;
		FinishReads( pRecord, pRecvState, k_ETCPRecordSocketFail );
		return false;
	}

	TCPStatAdd( g_TCPStats.m_cubRecvd, cubRead );
	TCPStatRecvBytes().Add( cubRead );
	if ( pRecvState->m_bRaw )
	{
		// Raw bytes gather until the buffer is full or the socket would block (FlushRawData).
		pRecvState->m_cubRawFilled += int32_t( cubRead );
		if ( pRecvState->m_cubRawFilled < pRecvState->m_cubRawBuffer )
			return true;
		// A full buffer travels as it is; the next read gets a new, larger one.
		QueueRawData( pRecvState, pRecord->pubBuffer, uint32_t( pRecvState->m_cubRawFilled ), pRecvState->m_cubRawBuffer == int32_t( k_cubRecvBlock ) );
		pRecord->pubBuffer = nullptr;
		pRecvState->m_cubRawBuffer = 0;
		pRecvState->m_cubRawFilled = 0;
		const int32_t cubRecvSize = pRecvState->m_cubRecvSize.load( std::memory_order_relaxed );
		if ( pRecvState->m_nRawGrowth < k_nMaxRawGrowth
			 && RawReadSize( cubRecvSize, pRecvState->m_nRawGrowth + 1 ) > RawReadSize( cubRecvSize, pRecvState->m_nRawGrowth ) )
			++pRecvState->m_nRawGrowth;
		return true;
	}

	AssertMsg( pRecord->pubBuffer == pRecvState->m_bufMsg.PeekPut(), "pCompletionData->pubBuffer == pRecvState->m_bufMsg.PeekPut()" );
	if ( !BHandleTCPMessageData( pRecord->pubBuffer, cubRead, pRecvState->m_bufMsg, *pRecvState->m_pStreamParser, *pRecvState,
			 pRecvState->m_cubRecvSize + 1 ) )
	{
		pRecord->ulResult = uint32_t( -1 );
		FinishReads( pRecord, pRecvState, k_ETCPRecordSocketFail );
		return false;
	}
	return true;
}

void CTCPConnection::ThreadedFunc_DataArrived( CompletionData_t *pRecord )
{
	if ( !BHandleArrival( pRecord, pRecord->cubTransferred, pRecord->ulResult ) )
		return;
	// While a stream keeps coming, the next reads are made here and now: the completion-port manager
	// holds this socket for this worker until it returns (a close waits for that), and each read
	// saved from the manager saves a round through epoll. A read that finds nothing is posted.
	RecvState_t *pRecvState = static_cast< RecvState_t * >( pRecord->pvUserData );
	int64_t cubWakeUp = pRecord->cubTransferred;
	for ( int i = 0; i < k_cMaxDirectReads && pRecvState->m_bActive.load( std::memory_order_acquire ); ++i )
	{
		const SocketBuffer_t buffer = PrepareReadBuffer( pRecord, pRecvState );
		const ssize_t cubRead = recv( pRecord->hSocket, buffer.m_pubBuffer, buffer.m_cubBuffer, MSG_DONTWAIT );
		if ( cubRead < 0 && ( errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ) )
			break;
		TCPStatAdd( g_TCPStats.m_cReadsDirect );
		if ( !BHandleArrival( pRecord, cubRead > 0 ? uint32_t( cubRead ) : 0, cubRead < 0 ? uint32_t( errno ) : 0 ) )
			return;
		cubWakeUp += cubRead;
	}
	if ( pRecvState->m_bRaw && pRecvState->m_nRawGrowth > 0
		 && cubWakeUp < RawReadSize( pRecvState->m_cubRecvSize.load( std::memory_order_relaxed ), pRecvState->m_nRawGrowth ) / 4 )
		--pRecvState->m_nRawGrowth;
	// What this wake-up read goes on as one message before the socket waits again.
	FlushRawData( pRecord, pRecvState );
	ThreadedFunc_PostRecv( pRecord );
}

// ---------------------------------------------------------------------------------------------
// Main-thread completion handling

void CTCPConnection::NotifyOwnerOfRecv( CTCPConnection *pConnection, const uint8_t *pubData, uint32_t cubData, uint8_t *pubOwnedBuffer, bool bIntraProcess,
	bool bRecvBlock )
{
	CQProfScope scope( "CTCPConnection::NotifyOwnerOfRecv", k_nBudgetGroupNetwork );
	CNetPacket *pPacket = CNet::AllocNetPacket();
	pPacket->Init( pConnection->m_hConnection, pubData, cubData, pubOwnedBuffer, true );
	if ( bRecvBlock )
		pPacket->MarkOwnedDataAsRecvBlock();
	++pConnection->m_cMsgsRecvd;
	TCPStatAdd( g_TCPStats.m_cMsgsRecvd );
	if ( pConnection->m_cOutstandingIntraProcessRecvs > 0 )
	{
		AssertMsg( sm_cOutstandingIntraProcessRecvsAllConnections.load() >= pConnection->m_cOutstandingIntraProcessRecvs,
			"sm_cOutstandingIntraProcessRecvsAllConnections >= m_cOutstandingIntraProcessRecvs" );
		--pConnection->m_cOutstandingIntraProcessRecvs;
		sm_cOutstandingIntraProcessRecvsAllConnections.fetch_sub( 1, std::memory_order_acq_rel );
	}
	pConnection->m_usecLastRecv = CSTime::LServerTimeCur();
	pConnection->HandleReceivedPacket( pPacket, bIntraProcess );
	// An owner that kept no reference is done with the bytes: the block goes back now rather than with
	// the packet's delayed deletion, so that a fast stream keeps reusing warm memory instead of holding
	// (and faulting in) the last 150 ms of it.
	if ( pubOwnedBuffer && pPacket->GetRefCount() == 1 && pPacket->PubData() == pubOwnedBuffer )
		pPacket->BDropUnsharedData();
	pPacket->Release();
}

void CTCPConnection::FinishConnectRecord( CompletionData_t *pRecord )
{
	DecrementSends( this, 0 );
	if ( m_EConnectionState != k_EConnectionStateConnecting )
		return;
	const int nError = int( pRecord->ulResult );
	if ( nError == 0 )
	{
		OnConnectionSucceeded();
		return;
	}
	char szRemote[ 64 ];
	m_adrRemote.ToString( szRemote, sizeof( szRemote ), false );
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, 3, nullptr, "CTCPConnection::BFrameFuncRunConnections: outgoing connect to %s failed, error %d (%s)\n",
		szRemote, nError, GetSocketErrorName( nError ) );
	OnConnectFailure( k_EResultConnectFailed, uint64_t( nError ) );
}

void CTCPConnection::FinishSendRecord( CompletionData_t *pRecord, bool bUnbuffered )
{
	const int32_t cubPayload = pRecord->nCallerValue2;
	const bool bError = pRecord->ulResult != 0;
	if ( bError && !m_bDisconnectReported )
	{
		LogDisconnect( int( pRecord->ulResult ), "IOTYPE_SEND/UNBUFERREDSEND", "WSASend" );
		m_bDisconnectReported = true;
		OnDisconnect( k_EResultIOFailure );
	}
	if ( !bError )
		AssertMsg( pRecord->cubTransferred > 0, "cBytes > 0" );
	DecrementAllSends( this, cubPayload );
	TCPStatAdd( g_TCPStats.m_cSends );
	TCPStatAdd( g_TCPStats.m_cubSent, cubPayload );
	m_cubTotalSent += cubPayload;
	const HConnection hConnection = m_hConnection;
	if ( bUnbuffered )
	{
		static_cast< IUnbufferedSendCallback * >( pRecord->pOwner )
			->OnUnbufferedSendCompleted( hConnection, bError ? k_EResultFail : k_EResultOK, pRecord->pubBuffer );
	}
	else
	{
		FreeBlock( pRecord->pubBuffer );
	}
	pRecord->pubBuffer = nullptr;
	if ( m_pConnectionCallback && !CNet::BIsShuttingDown() )
		m_pConnectionCallback->OnSendCompleted( hConnection, uint32_t( cubPayload ) );
}

void CTCPConnection::HandleRecord( CompletionData_t *pRecord )
{
	const HConnection hConnection = HConnection( pRecord->nCallerValue );
	CTCPConnection *pConnection = InternalGetTCPConnection( hConnection );
	const int32_t type = pRecord->type;
	if ( !pConnection )
	{
		// The connection is gone: buffers are freed, the send accounting still settles.
		switch ( type )
		{
		case k_ETCPRecordRecvMsg:
		case k_ETCPRecordRecvMsgDirect:
			FreeRecordBlock( pRecord );
			break;
		case k_ETCPRecordSend:
			FreeBlock( pRecord->pubBuffer );
			DecrementSends( nullptr, pRecord->nCallerValue2 );
			break;
		case k_ETCPRecordUnbufferedSend:
			DecrementSends( nullptr, pRecord->nCallerValue2 );
			static_cast< IUnbufferedSendCallback * >( pRecord->pOwner )
				->OnUnbufferedSendCompleted( hConnection, pRecord->ulResult ? k_EResultFail : k_EResultOK, pRecord->pubBuffer );
			break;
		case k_ETCPRecordConnect:
			DecrementSends( nullptr, 0 );
			break;
		default:
			break;
		}
		return;
	}

	switch ( type )
	{
	case k_ETCPRecordRecvMsg:
	case k_ETCPRecordRecvMsgDirect:
	{
		uint8_t *pubData = pRecord->pubBuffer;
		pRecord->pubBuffer = nullptr;
		NotifyOwnerOfRecv( pConnection, pubData, pRecord->cubTransferred, pubData, type == k_ETCPRecordRecvMsgDirect,
			pRecord->nCallerValue2 == k_nRecordHoldsRecvBlock );
		return;
	}
	case k_ETCPRecordRecv:
		AssertMsg( false, "IOTYPE_RECV should never be posted back to main thread" );
		return;
	case k_ETCPRecordConnect:
		pConnection->FinishConnectRecord( pRecord );
		return;
	case k_ETCPRecordSocketFail:
		pConnection->LogDisconnect( int( pRecord->ulResult ), "IOTYPE_SOCKETFAIL", "WSARecv" );
		pConnection->OnDisconnect( pRecord->ulResult == 0 ? k_EResultRemoteDisconnect : k_EResultIOFailure );
		return;
	case k_ETCPRecordSend:
	case k_ETCPRecordUnbufferedSend:
		pConnection->FinishSendRecord( pRecord, type == k_ETCPRecordUnbufferedSend );
		return;
	case k_ETCPRecordSQL:
		LogEvent( nullptr, 0, k_ESpewGeneric, SPEW_MESSAGE, 2, 2, nullptr,
			"CTCPConnection::BFrameFuncRunConnections: got work item with no job mgr set, possible but unexpected during shutdown, otherwise likely a bug\n" );
		break;
	default:
		AssertMsg( false, "Invalid TCP queue work item type %d", int( type ) );
		break;
	}
	if ( pRecord->ulResult != 0 && !pConnection->m_bDisconnectReported )
	{
		pConnection->LogDisconnect( int( pRecord->ulResult ), "CTCPConnection::BFrameFuncRunConnections", CompletionRecordTypeName( type ) );
		pConnection->OnDisconnect( k_EResultInvalidState );
		pConnection->m_bDisconnectReported = true;
	}
}

bool CTCPConnection::BFrameFuncRunConnections( CFrameTimeLimit *pLimitTimer )
{
	CQProfScope scope( "CTCPConnection::BFrameFuncRunConnections", k_nBudgetGroupNetwork );
	while ( sm_cQueuedRecords.load( std::memory_order_acquire ) > 0 )
	{
		if ( pLimitTimer && pLimitTimer->BLimitReached() )
			break;
		CompletionData_t *pRecord = nullptr;
		if ( !s_queueCompleted.PopItem( &pRecord ) )
			break;
		sm_cQueuedRecords.fetch_sub( 1, std::memory_order_acq_rel );
		if ( pRecord->type == k_ETCPRecordSocketAlreadyClosed )
			TCPStatAdd( g_TCPStats.m_cRecordsAlreadyClosed );
		else
			HandleRecord( pRecord );
		g_CompletionPortManager.FreeCompletionData( pRecord );
	}
	return sm_cQueuedRecords.load( std::memory_order_acquire ) > 0;
}

// ---------------------------------------------------------------------------------------------
// Polling mode

void CTCPConnection::BPollConnection()
{
	// A completion-port connection is polled only while a simulated hold keeps it in the list.
	if ( !BUseIOCP() )
		BPoll();
}

bool CTCPConnection::BPoll()
{
	AssertMsg( m_pConnectionCallback, "m_pConnectionCallback" );
	AssertMsg( m_hConnection != 0xdddddddd, "m_hConnection != 0xdddddddd" );
	m_stimeLastPoll = CSTime::LServerTimeCur();
	// A connect held by the simulated network state never started: its socket is not connecting.
	if ( m_EConnectionState == k_EConnectionStateConnecting && m_eFakeStateAction == k_nFakeStateActionHold )
		return false;
	const HConnection hConnection = m_hConnection;
	const auto BGone = [ this, hConnection ]() { return InternalGetTCPConnection( hConnection ) != this; };
	bool bResult = false;
	// After a read that filled its buffer more is likely waiting: the next pass reads without asking
	// poll first (a read that finds nothing just answers EAGAIN), which halves the system calls of a
	// fast download.
	bool bReadWasFull = false;
	for ( int iPass = 0; iPass < k_cMaxPollPasses; ++iPass )
	{
		m_bPollAgain = false;
		bool bReadable = bReadWasFull, bWritable = false, bError = false;
		if ( !bReadWasFull && !CUDPSocket::GetSocketPollState( m_hSocket, &bReadable, &bWritable, &bError ) )
			break;
		if ( bWritable && !m_bSendFailed && m_EConnectionState != k_EConnectionStateConnecting )
		{
			BProcessPendingSends();
			if ( BGone() )
				return bResult;
		}
		if ( bError )
		{
			if ( m_EConnectionState == k_EConnectionStateConnecting )
			{
				// The socket's own error, as the completion-port mode reports it, tells a refused
				// connect from others; without one, which of the poll's flags came with the error.
				int nSocketError = 0;
				socklen_t cubOption = sizeof( nSocketError );
				if ( getsockopt( m_hSocket, SOL_SOCKET, SO_ERROR, &nSocketError, &cubOption ) != 0 )
					nSocketError = 0;
				OnConnectFailure( k_EResultConnectFailed, nSocketError != 0 ? uint64_t( nSocketError ) : ( !bReadable && !bWritable ) ? 5 : 6 );
			}
			else if ( m_EConnectionState == k_EConnectionStateConnected )
				OnDisconnect( k_EResultInvalidState );
			return false;
		}
		if ( m_EConnectionState == k_EConnectionStateConnecting && bWritable )
		{
			OnConnectionSucceeded();
			if ( BGone() )
				return bResult;
		}
		if ( ( m_EConnectionState != k_EConnectionStateConnected && m_EConnectionState != k_EConnectionStateDisconnecting ) || !bReadable ||
			 !BIsRecvAllowedNow() )
			break;

		if ( !m_pubRecvBuffer )
		{
			m_pubRecvBuffer = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( size_t( m_cubRecvBufferSize ), __FILE__, __LINE__ ) );
			m_cubRecvBufferAlloc = m_cubRecvBufferSize;
		}
		int32_t cubRead = m_cubRecvBufferAlloc - m_cubRecvBufferUsed;
		if ( const NetRecvThrottleGroup_t *pGroup = m_iRecvThrottleGroup != -1 ? CNet::GetRecvThrottleGroup( m_iRecvThrottleGroup ) : nullptr )
		{
			const int32_t cubCap = ThrottledReadCap( pGroup->m_nBytesPerSecond );
			if ( cubRead > cubCap )
				cubRead = cubCap;
		}
		const ssize_t cubReceived = recv( m_hSocket, m_pubRecvBuffer + m_cubRecvBufferUsed, size_t( cubRead ), 0 );
		if ( cubReceived < 0 )
		{
			const int nError = errno;
			if ( nError != EAGAIN && nError != EWOULDBLOCK )
			{
				LogDisconnect( nError, "CTCPConnection::BPollConnection", "recv" );
				OnDisconnect( k_EResultNoConnection );
			}
			break;
		}
		bResult = true;
		if ( cubReceived == 0 )
		{
			LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, 4, nullptr, "Disconnecting connection because ::recv() returned zero bytes\n" );
			if ( !m_bRecvZeroSeen )
			{
				m_bRecvZeroSeen = true;
				OnDisconnect( k_EResultRemoteDisconnect );
			}
			break;
		}
		bReadWasFull = cubReceived == cubRead;
		OnDataArrived( int32_t( cubReceived ) );
		if ( BGone() )
			return bResult;
		ChargeRecvThrottle( int32_t( cubReceived ) );
		if ( !m_bPollAgain || !BIsRecvAllowedNow() )
			break;
	}
	if ( m_pNetFilter && m_pNetFilter->BPollSends() )
		bResult = true;
	return bResult;
}

void CTCPConnection::OnDataArrived( int32_t cubRead )
{
	CQProfScope scope( "CTCPConnection::OnDataArrived", k_nBudgetGroupNetwork );
	AssertMsg( cubRead >= 0, "bytesTransferred >= 0" );
	TCPStatRecvBytes().Add( cubRead );
	TCPStatAdd( g_TCPStats.m_cubRecvd, cubRead );
	if ( cubRead == 0 )
	{
		LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, 4, nullptr, "Disconnecting connection OnDataArrived() returned zero bytes\n" );
		OnDisconnect( k_EResultRemoteDisconnect );
		return;
	}
	if ( m_uNetFlags & ( k_uNetFlagRawStream | k_uNetFlagRawRecvOwnerStarts | k_uNetFlagSSL ) )
	{
		m_bPollAgain = true;
		NotifyOwnerOfRecv( this, m_pubRecvBuffer, uint32_t( cubRead ), nullptr, false );
		return;
	}
	AppendToIncomingMessage( cubRead );
}

void CTCPConnection::AppendToIncomingMessage( int32_t cubRead )
{
	CQProfScope scope( "CTCPConnection::AppendToIncomingMessage", k_nBudgetGroupNetwork );
	AssertMsg( !BUseIOCP(), "!BUseIOCP()" );
	AssertMsg( m_pubRecvBuffer, "m_pubRecvBuffer" );
	const HConnection hConnection = m_hConnection;
	IStreamParser &parser = m_pStreamParser ? *m_pStreamParser : CKestrel3StreamParser::Get();
	const uint8_t *pubCurrent = m_pubRecvBuffer;
	int32_t cubRemaining = m_cubRecvBufferUsed + cubRead;
	m_cubRecvBufferUsed = 0;
	bool bDelivered = false;
	for ( ;; )
	{
		if ( m_pubMsgIncoming )
		{
			CQProfScope scopeCopy( "CTCPConnection::AppendToIncomingMessage (copy)", k_nBudgetGroupNetwork );
			const int32_t cubMsgRemaining = m_cubMsgIncomingAlloc - m_cubMsgIncomingRecv;
			AssertMsg( cubMsgRemaining > 0, "cubMsgRemaining > 0" );
			const int32_t cubCopy = cubMsgRemaining < cubRemaining ? cubMsgRemaining : cubRemaining;
			memcpy( m_pubMsgIncoming + m_cubMsgIncomingRecv, pubCurrent, size_t( cubCopy ) );
			m_cubMsgIncomingRecv += cubCopy;
			pubCurrent += cubCopy;
			cubRemaining -= cubCopy;
			AssertMsg( m_cubMsgIncomingRecv <= m_cubMsgIncomingAlloc, "m_cubMsgIncomingRecv <= m_cubMsgIncomingAlloc" );
			AssertMsg( cubRemaining >= 0, "cubRemaining >= 0" );
			const uint8_t *pubMsgEnd = nullptr;
			if ( !parser.BIsMessageComplete( m_pubMsgIncoming, m_cubMsgIncomingRecv, m_cubMsgIncomingAlloc, &pubMsgEnd ) )
			{
				if ( !bDelivered )
					m_bPollAgain = true;
				return;
			}
			uint8_t *pubMsg = m_pubMsgIncoming;
			const int32_t cubMsg = m_cubMsgIncomingAlloc;
			m_pubMsgIncoming = nullptr;
			m_cubMsgIncomingAlloc = 0;
			m_cubMsgIncomingRecv = 0;
			NotifyOwnerOfRecv( this, pubMsg, uint32_t( cubMsg ), pubMsg, false );
			bDelivered = true;
			if ( InternalGetTCPConnection( hConnection ) != this || cubRemaining == 0 )
				return;
			continue;
		}

		AssertMsg( 0 == m_cubMsgIncomingAlloc, "0 == m_cubMsgIncomingAlloc" );
		AssertMsg( 0 == m_cubMsgIncomingRecv, "0 == m_cubMsgIncomingRecv" );
		if ( cubRemaining < int32_t( k_cubTCPFrameHeader ) )
			break;
		int cubMsgSizeMax = 0;
		const uint8_t *pubMsgStart = nullptr;
		if ( !parser.BIsValidMsgType( pubCurrent, cubRemaining, &cubMsgSizeMax, &pubMsgStart ) )
		{
			LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_WARNING, 2, 1, nullptr, "CTCPConnection stream parser indicates an error.  Disconnecting.\n" );
			OnDisconnect( k_EResultInvalidState );
			return;
		}
		if ( !pubMsgStart )
			break;
		AssertMsg( pubMsgStart >= pubCurrent, "pubMsgStart >= pubCurrent" );
		AssertMsg( pubMsgStart <= pubCurrent + cubMsgSizeMax + k_cubTCPFrameHeader, "pubMsgStart <= pubCurrent + cubMsgSizeMax" );
		if ( uint32_t( cubMsgSizeMax ) > k_cubMaxMsgNetworkSize )
		{
			char szRemote[ 64 ];
			m_adrRemote.ToString( szRemote, sizeof( szRemote ), false );
			AssertMsg( false, "CTCPConnection: message size %d exceeds max size of %d, received from %s, disconnecting", cubMsgSizeMax,
				int( k_cubMaxMsgNetworkSize ), szRemote );
			OnDisconnect( k_EResultInvalidState );
			return;
		}
		cubRemaining -= int32_t( pubMsgStart - pubCurrent );
		pubCurrent = pubMsgStart;
		if ( cubMsgSizeMax == 0 )
		{
			// An empty message: its header alone is the whole frame.
			NotifyOwnerOfRecv( this, pubCurrent, 0, nullptr, false );
			bDelivered = true;
			if ( InternalGetTCPConnection( hConnection ) != this )
				return;
			continue;
		}
		AssertMsg( m_pubMsgIncoming == NULL, "m_pubMsgIncoming == NULL" );
		m_pubMsgIncoming = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( size_t( cubMsgSizeMax ), __FILE__, __LINE__ ) );
		m_cubMsgIncomingAlloc = cubMsgSizeMax;
		m_cubMsgIncomingRecv = 0;
		if ( cubRemaining == 0 )
		{
			m_bPollAgain = !bDelivered;
			return;
		}
	}

	// Keep what is left of an unfinished header for the next read.
	CQProfScope scopeRepost( "CTCPConnection::AppendToIncomingMessage (repost)", k_nBudgetGroupNetwork );
	if ( cubRemaining > m_cubRecvBufferAlloc )
	{
		LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_WARNING, 2, 1, nullptr,
			"About to overflow TCP msg buffer after failing to determine cubMsgSizeMax.  Disconnecting.\n" );
		AssertMsg( false, "About to overflow TCP msg buffer after failing to determine cubMsgSizeMax.  Disconnecting." );
		OnDisconnect( k_EResultInvalidState );
		return;
	}
	if ( cubRemaining > 0 )
		memmove( m_pubRecvBuffer, pubCurrent, size_t( cubRemaining ) );
	m_cubRecvBufferUsed = cubRemaining;
	if ( cubRemaining > 0 && !bDelivered )
		m_bPollAgain = true;
}
