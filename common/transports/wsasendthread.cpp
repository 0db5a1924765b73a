// The TCP send thread: its queue, the back-pressure and fatal limit of the send path, and the writes,
// shutdowns and closes it performs.
#include "common/transports/wsasendthread.h"

#include <cstring>

#include "common/net/socketlayer.h"
#include "common/net/tcpstreamparser.h"
#include "common/runtime/completionportmanager.h"
#include "raro1/convar.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"

namespace
{
// The thread looks at its queue at least this often, so a missed wake-up costs at most this long.
constexpr uint32_t k_cMillisecIdleWait = 200;
// A sender waits at most this many 1 ms steps for a long queue.
constexpr int k_cMaxSleepSteps = 10;
// While a shutdown or close waits for writes, the thread looks again this often.
constexpr uint32_t k_cMillisecDeferredWait = 2;
// Seconds a shutdown or close waits for its socket's posted writes before it is performed
// regardless.
constexpr double k_flDefaultMarkerWaitLimit = 30.0;

// QueueSend reads these three at every send, so a changed value counts from the next one. The
// first and last are queue lengths in items, the middle one is seconds.
ConVar MaxOutstandingSendThreadItemSleep( "@MaxOutstandingSendThreadItemSleep", "10000" );
ConVar MaxOutstandingSendThreadItemFatalAssertSecondsAtLimit( "@MaxOutstandingSendThreadItemFatalAssertSecondsAtLimit", "30" );
ConVar MaxOutstandingSendThreadItemFatalAssert( "@MaxOutstandingSendThreadItemFatalAssert", "30000" );

// Only the addresses matter, never the bytes. No allocated block can share them, so m_pubData
// alone tells a marker from a send.
uint8_t s_rgubMarkers[ 3 ];

// PushItem counts an item after it is already in the queue. The thread may pop it and subtract
// first, which leaves the length at -1 for a moment.
int32_t NonNegative( int32_t n )
{
	return n < 0 ? 0 : n;
}
} // namespace

uint8_t *const CWSASendThread::sm_pubMarkerShutdown = &s_rgubMarkers[ 0 ];
uint8_t *const CWSASendThread::sm_pubMarkerClose = &s_rgubMarkers[ 1 ];
uint8_t *const CWSASendThread::sm_pubMarkerNoOp = &s_rgubMarkers[ 2 ];

// Time passes only between calls: two checks above the limit 31 s apart fire at a 30 s limit, even
// if the queue dipped unseen between them.
bool CSendQueueLimit::BCheck( int32_t cQueued, int32_t nFatalLimit, int32_t nSecondsAtLimit, double flNow )
{
	if ( cQueued <= nFatalLimit )
	{
		m_bAboveLimit = false;
		return false;
	}
	if ( !m_bAboveLimit )
	{
		m_bAboveLimit = true;
		m_flAboveLimitSince = flNow;
		return false;
	}
	// Strictly more: with a limit of 30 s, exactly 30 s is still allowed.
	return flNow - m_flAboveLimitSince > double( nSecondsAtLimit );
}

CWSASendThread &GetTCPSendThread()
{
	static CWSASendThread s_SendThread;
	return s_SendThread;
}

CWSASendThread::CWSASendThread() : m_flMarkerWaitLimit( k_flDefaultMarkerWaitLimit )
{
	SetName( "CWSASendThread" );
}

CWSASendThread::~CWSASendThread()
{
	if ( BRunning() )
		StopAndJoin();
	// The queue has one consumer, so this must follow the join.
	FreeQueuedItems();
}

void CWSASendThread::SetMarkerWaitLimitForTesting( double flSeconds )
{
	m_flMarkerWaitLimit = flSeconds > 0 ? flSeconds : k_flDefaultMarkerWaitLimit;
}

int32_t CWSASendThread::GetPendingWriteCount( int hSocket )
{
	m_lockPendingWrites.Lock();
	const int idx = m_mapPendingWrites.Find( hSocket );
	const int32_t cPending = idx == m_mapPendingWrites.InvalidIndex() ? 0 : m_mapPendingWrites.Element( idx );
	m_lockPendingWrites.Unlock();
	return cPending;
}

// Holds entries only for sockets with writes under way: two posts and two completions take the
// count through 1, 2, 1 and then remove the entry. Completions arrive on other threads, hence the
// lock.
void CWSASendThread::AdjustPendingWrites( int hSocket, int32_t nDelta )
{
	m_lockPendingWrites.Lock();
	int idx = m_mapPendingWrites.Find( hSocket );
	if ( idx == m_mapPendingWrites.InvalidIndex() )
		idx = m_mapPendingWrites.InsertOrReplace( hSocket, 0 ).m_iNode;
	int32_t &cPending = m_mapPendingWrites.Element( idx );
	cPending += nDelta;
	// Without the removal the map would keep an entry for every socket number ever written to.
	if ( cPending <= 0 )
		m_mapPendingWrites.RemoveAt( idx );
	m_lockPendingWrites.Unlock();
}

// Ends one posted write, whether the socket layer reports it or HandleItem calls this itself for a
// write that failed at once.
void CWSASendThread::ThreadedFunc_WriteCompleted( CompletionData_t *pRecord )
{
	CWSASendThread *pThread = static_cast< CWSASendThread * >( pRecord->pvUserData );
	pRecord->pvUserData = nullptr;
	// The count drops before the wake-up; the other way round the thread could look, still find
	// the write pending and go back to waiting. It also comes before the record is handed on,
	// after which the record must not be touched.
	pThread->AdjustPendingWrites( pRecord->hSocket, -1 );
	// A waiting shutdown or close may go now.
	pThread->m_eventWake.Set();
	if ( pThread->m_pfnCompletion )
		pThread->m_pfnCompletion( pRecord );
	else
		g_CompletionPortManager.FreeCompletionData( pRecord );
}

void CWSASendThread::PerformMarker( int hSocket, uint8_t *pubMarker )
{
	if ( pubMarker == sm_pubMarkerShutdown )
	{
		CQProfScope scope( "DisconnectPlatformSocket", k_nBudgetGroupNetwork );
		PlatformSocketShutdownBoth( hSocket );
	}
	else if ( pubMarker == sm_pubMarkerClose )
	{
		CQProfScope scope( "ClosePlatformSocket", k_nBudgetGroupNetwork );
		PlatformSocketClose( hSocket );
	}
}

void CWSASendThread::RunDeferredMarkers( bool bForce )
{
	const double flNow = Plat_FloatTime();
	for ( int i = 0; i < m_vecDeferred.Count(); )
	{
		// A copy, because Remove takes the element out of the vector before the marker is
		// performed.
		const DeferredMarker_t marker = m_vecDeferred[ i ];
		if ( !bForce && flNow < marker.m_flDeadline && GetPendingWriteCount( marker.m_hSocket ) > 0 )
		{
			++i;
			continue;
		}
		// The index stays where it is: the next marker moves into this slot.
		m_vecDeferred.Remove( i );
		m_cDeferred.fetch_sub( 1, std::memory_order_acq_rel );
		PerformMarker( marker.m_hSocket, marker.m_pubMarker );
	}
}

bool CWSASendThread::EnsureStarted()
{
	// The flag goes up before Start because Run loops on it: a new thread that found it false
	// would return at once.
	if ( m_bRunning.exchange( true, std::memory_order_acq_rel ) )
		return true;
	if ( Start() )
		return true;
	// Start logged the refusal with its error. Not running, the thread is tried again next time.
	m_bRunning.store( false, std::memory_order_release );
	return false;
}

void CWSASendThread::StopAndJoin()
{
	// Cleared before the wake-up, so the woken thread finds it false. Without the wake-up the join
	// could last a whole idle wait.
	m_bRunning.store( false, std::memory_order_release );
	m_eventWake.Set();
	Join();
}

void CWSASendThread::FreeQueuedItems()
{
	SendItem_t *pItem = nullptr;
	while ( m_queue.PopItem( &pItem ) )
	{
		m_cQueued.fetch_sub( 1, std::memory_order_acq_rel );
		// A buffered send owns its buffer; an unbuffered one belongs to its sender.
		if ( !pItem->m_pSendCallback && pItem->m_pubData != sm_pubMarkerShutdown && pItem->m_pubData != sm_pubMarkerClose &&
			 pItem->m_pubData != sm_pubMarkerNoOp )
			g_pMemAllocKestrel()->Free( pItem->m_pubData, __FILE__, __LINE__ );
		delete pItem;
	}
}

// The queue owns the item from here on, and the thread may already have deleted it when this
// returns. A busy thread is not signalled, which saves a wake-up per send in a burst; it reads the
// queue length again after clearing m_bBusy.
void CWSASendThread::PushItem( SendItem_t *pItem, bool bAlwaysSignal )
{
	m_queue.PushItem( pItem );
	const int32_t cQueued = m_cQueued.fetch_add( 1, std::memory_order_acq_rel ) + 1;
	if ( bAlwaysSignal || !m_bBusy.load( std::memory_order_acquire ) )
		m_eventWake.Set();
	int32_t cMax = m_cQueuedMax.load( std::memory_order_relaxed );
	// A failed exchange reloads cMax, so the loop ends once the stored maximum is at least
	// cQueued.
	while ( cQueued > cMax && !m_cQueuedMax.compare_exchange_weak( cMax, cQueued, std::memory_order_relaxed ) )
	{
	}
}

void CWSASendThread::QueueMarker( int hSocket, uint8_t *pubMarker )
{
	// The braces zero the rest, so a marker has a null callback just like a buffered send.
	// FreeQueuedItems therefore has to compare addresses before it frees a buffer.
	SendItem_t *pItem = new SendItem_t{};
	pItem->m_hSocket = hSocket;
	pItem->m_pubData = pubMarker;
	PushItem( pItem, true );
}

void CWSASendThread::QueueSend( int hSocket, HConnection hConnection, uint8_t *pubData, int32_t cubWire, int32_t cubPayload,
	const CIPAndPort &adrRemote, bool bIntraProcess, uint32_t uNetFlags, IUnbufferedSendCallback *pSendCallback )
{
	// Back-pressure: a long queue slows the sender down a little, never for long.
	for ( int i = 0; i < k_cMaxSleepSteps && NonNegative( GetQueueLength() ) > MaxOutstandingSendThreadItemSleep.GetInt(); ++i )
		ThreadSleep( 1 );

	// Judged before this item is counted, and after the sleep, which gave the thread a chance to
	// shorten the queue.
	if ( m_limit.BCheck( NonNegative( GetQueueLength() ), MaxOutstandingSendThreadItemFatalAssert.GetInt(),
			 MaxOutstandingSendThreadItemFatalAssertSecondsAtLimit.GetInt(), Plat_FloatTime() ) )
	{
		AssertFatalMsg( false, "TCP send queue for send thread was above fatal limit %d for more than %d seconds, killing process.",
			MaxOutstandingSendThreadItemFatalAssert.GetInt(), MaxOutstandingSendThreadItemFatalAssertSecondsAtLimit.GetInt() );
	}

	SendItem_t *pItem = new SendItem_t{};
	pItem->m_hSocket = hSocket;
	pItem->m_hConnection = hConnection;
	pItem->m_pubData = pubData;
	pItem->m_cubWire = cubWire;
	pItem->m_cubPayload = cubPayload;
	pItem->m_adrRemote = adrRemote;
	pItem->m_bIntraProcess = bIntraProcess;
	pItem->m_uNetFlags = uNetFlags;
	pItem->m_pSendCallback = pSendCallback;
	PushItem( pItem, false );
}

// Returns without a result, also when the steps run out with items left. With no thread running
// nothing would drain the queue, so it does not wait at all.
void CWSASendThread::WaitForEmptyQueue( int32_t cSteps )
{
	if ( !BRunning() )
		return;
	QueueNoOp();
	for ( int32_t i = 0; i < cSteps && ( GetQueueLength() > 0 || GetDeferredMarkerCount() > 0 ); ++i )
		ThreadSleep( 1 );
}

int CWSASendThread::Run()
{
	while ( m_bRunning.load( std::memory_order_acquire ) )
	{
		// Cleared before the length is read: a sender that pushes after that read sees an idle
		// thread and signals it.
		m_bBusy.store( false, std::memory_order_release );
		RunDeferredMarkers( false );
		if ( GetQueueLength() <= 0 )
		{
			CQProfScope scope( "CWSASendThread -- Sleep", k_nBudgetGroupNetwork );
			// Deadlines raise no event, so waiting markers need the short interval to be noticed
			// in time.
			m_eventWake.Wait( m_vecDeferred.Count() > 0 ? k_cMillisecDeferredWait : k_cMillisecIdleWait );
		}
		m_bBusy.store( true, std::memory_order_release );
		SendItem_t *pItem = nullptr;
		while ( m_queue.PopItem( &pItem ) )
		{
			m_cQueued.fetch_sub( 1, std::memory_order_acq_rel );
			HandleItem( pItem );
			delete pItem;
		}
	}
	// Nothing more will be written: the waiting shutdowns and closes go now.
	RunDeferredMarkers( true );
	return 0;
}

void CWSASendThread::HandleItem( SendItem_t *pItem )
{
	if ( pItem->m_pubData == sm_pubMarkerShutdown || pItem->m_pubData == sm_pubMarkerClose )
	{
		// The pending count alone is not enough: the last write may have completed while a
		// shutdown still sits in the deferred list, and a close performed now would overtake it.
		bool bWaitsAlready = false;
		for ( const DeferredMarker_t &marker : m_vecDeferred )
			bWaitsAlready |= marker.m_hSocket == pItem->m_hSocket;
		// Behind the socket's posted writes, and behind a marker of the same socket that waits for them.
		if ( bWaitsAlready || GetPendingWriteCount( pItem->m_hSocket ) > 0 )
		{
			// Deferring instead of blocking keeps the writes of other sockets moving. Each marker
			// gets its own deadline, so a peer that stops reading cannot hold a socket open
			// forever.
			m_vecDeferred.Append( DeferredMarker_t{ pItem->m_hSocket, pItem->m_pubData, Plat_FloatTime() + m_flMarkerWaitLimit } );
			m_cDeferred.fetch_add( 1, std::memory_order_acq_rel );
			return;
		}
		PerformMarker( pItem->m_hSocket, pItem->m_pubData );
		return;
	}
	if ( pItem->m_pubData == sm_pubMarkerNoOp )
		return;

	const bool bUnbuffered = pItem->m_pSendCallback != nullptr;
	// The item is deleted as soon as this method returns, so whatever the completion needs has to
	// travel in the record.
	CompletionData_t *pRecord = g_CompletionPortManager.AllocCompletionData( bUnbuffered ? IOTYPE_UNBUFFEREDSEND : IOTYPE_SEND,
		ThreadedFunc_WriteCompleted, pItem->m_hSocket, int32_t( pItem->m_hConnection ), 0, pItem->m_pSendCallback, pItem->m_pubData, this );
	static_assert( sizeof( CIPAndPort ) <= sizeof( CompletionData_t::rgpvCallerArea ), "the remote address fits the record's caller area" );
	memcpy( static_cast< void * >( pRecord->rgpvCallerArea ), &pItem->m_adrRemote, sizeof( CIPAndPort ) );
	pRecord->bCallerFlag = pItem->m_bIntraProcess;
	// The completion reports payload bytes, not wire bytes: a framed send of 8 payload bytes puts
	// 16 on the wire.
	pRecord->nCallerValue2 = pItem->m_cubPayload;

	SocketBuffer_t rgBuffers[ 2 ];
	uint32_t cBuffers = 0;
	// Buffered sends arrive with any header already in their buffer, and raw or SSL payloads go
	// out as given. Only an unbuffered framed send needs its header built here.
	if ( bUnbuffered && !( pItem->m_uNetFlags & ( k_uNetFlagRawStream | k_uNetFlagRawStreamSend | k_uNetFlagSSL ) ) )
	{
		// The frame header travels in the record, so the payload is written without a copy.
		uint8_t *pubHeader = reinterpret_cast< uint8_t * >( &pRecord->lCallerValue );
		const uint32_t unLength = uint32_t( pItem->m_cubPayload );
		// Both fields are written lowest byte first: a payload of 300 bytes gives 2c 01 00 00,
		// then the magic.
		for ( int i = 0; i < 4; ++i )
		{
			pubHeader[ i ] = uint8_t( unLength >> ( 8 * i ) );
			pubHeader[ 4 + i ] = uint8_t( k_unTCPFrameMagic >> ( 8 * i ) );
		}
		rgBuffers[ cBuffers++ ] = { k_cubTCPFrameHeader, pubHeader };
		rgBuffers[ cBuffers++ ] = { uint32_t( pItem->m_cubPayload ), pItem->m_pubData };
	}
	else
	{
		rgBuffers[ cBuffers++ ] = { uint32_t( bUnbuffered ? pItem->m_cubPayload : pItem->m_cubWire ), pItem->m_pubData };
	}

	CQProfScope scope( "WSASend", k_nBudgetGroupNetwork );
	// Counted before the write, because the completion can run on another thread before
	// AsyncSocketWrite returns. Counted afterwards, the early completion would find no entry and
	// leave none, and the late increment would stay at 1, holding up the socket's close until its
	// deadline.
	AdjustPendingWrites( pItem->m_hSocket, 1 );
	// An error here means the write was not accepted, so the completion routine is called
	// directly, with the error in the record. After a 0 the record belongs to the completion.
	if ( const int32_t nError = AsyncSocketWrite( pItem->m_hSocket, rgBuffers, cBuffers, nullptr, pRecord ) )
	{
		pRecord->ulResult = uint32_t( nError );
		ThreadedFunc_WriteCompleted( pRecord );
	}
}
