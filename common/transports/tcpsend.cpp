// The TCP connection's send paths: the copying send with the backlog limit, the zero-copy send, the
// polling-mode write loop and the outstanding-send accounting.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/logging/logger.h"
#include "common/net/tcpstreamparser.h"
#include "common/transports/tcpconnection.h"
#include "common/transports/tcpstats.h"
#include "common/transports/wsasendthread.h"
#include "raro1/convar.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"

namespace
{
// A connection backlogged beyond its byte allowance is given this long before the limit applies.
constexpr int64_t k_cMicroSecBacklogBytesGrace = 1000;

// Counted in whole seconds of the backlog clock: at 7,999,999 microseconds a connection still
// passes, at 8,000,000 it is cut off, provided the process total is over its gate as well.
ConVar net_backlog_time_allowed_sec( "@net_backlog_time_allowed_sec", "8" );
// Compared with one connection's outstanding bytes. With the default, the backlog clock keeps
// restarting below 48,000,000 bytes (80 percent), and above 60,000,000 the short grace replaces
// the limit in seconds.
ConVar net_backlog_bytes_allowed( "@net_backlog_bytes_allowed", "60000000" );

// Compared with the total over all connections. Until that total exceeds the gate, no single
// connection is cut off, however long it has been backlogged.
std::atomic< int64_t > s_cubBacklogGate{ k_cubOutstandingSendBytesBacklogGate };
// The backlog limit's assertion is raised once per process; every later case is only logged.
std::atomic< bool > s_bBacklogAsserted{ false };

// The completion of an unbuffered send whose sender asked for none: the bytes stay the sender's.
class CIgnoreSendCompletion : public IUnbufferedSendCallback
{
public:
	void OnUnbufferedSendCompleted( uint32_t, EResult, const void * ) override {}
};
// One instance serves every connection because it holds no state, and its static lifetime lets
// queued sends keep pointing at it.
CIgnoreSendCompletion s_IgnoreSendCompletion;

void WriteFrameHeader( uint8_t *pubHeader, uint32_t cubPayload )
{
	// Shifting writes both fields low byte first whatever the host's byte order: the length goes
	// to bytes 0-3, the magic to bytes 4-7. A payload of 300 (0x12C) gives 2C 01 00 00.
	for ( int i = 0; i < 4; ++i )
	{
		pubHeader[ i ] = uint8_t( cubPayload >> ( 8 * i ) );
		pubHeader[ 4 + i ] = uint8_t( k_unTCPFrameMagic >> ( 8 * i ) );
	}
}

bool BSendsFrameHeader( uint32_t uNetFlags )
{
	// With TLS the socket carries TLS records, so a plain header between them would break the
	// stream. A framed TLS connection sends its header through the TLS layer instead, as
	// BAsyncUnbufferedSend does.
	return !( uNetFlags & ( k_uNetFlagRawStream | k_uNetFlagRawStreamSend | k_uNetFlagSSL ) );
}
} // namespace

std::atomic< int32_t > CTCPConnection::sm_cOutstandingSendsAllConnections{ 0 };
std::atomic< int64_t > CTCPConnection::sm_cubOutstandingSendBytesAllConnections{ 0 };
std::atomic< int32_t > CTCPConnection::sm_cOutstandingIntraProcessRecvsAllConnections{ 0 };

void CTCPConnection::SetBacklogGateForTesting( int64_t cubGate )
{
	// Zero or a negative value restores the default gate.
	s_cubBacklogGate.store( cubGate > 0 ? cubGate : k_cubOutstandingSendBytesBacklogGate, std::memory_order_relaxed );
}

void CTCPConnection::ResetBacklogAssertionForTesting()
{
	s_bBacklogAsserted.store( false );
}

void CTCPConnection::AddOutstandingSendBytesForTesting( int64_t cub )
{
	sm_cubOutstandingSendBytesAllConnections.fetch_add( cub, std::memory_order_acq_rel );
}

int32_t CTCPConnection::PayloadLength( int32_t cubWire ) const
{
	// Undoes the addition made when the send was built, since a queued buffer records only its
	// wire size: with the 8-byte header, 108 wire bytes are 100 of payload. The counters work in
	// payload bytes, so increments and decrements match only while the framing flags stay the
	// same.
	return BSendsFrameHeader( m_uNetFlags ) ? cubWire - int32_t( k_cubTCPFrameHeader ) : cubWire;
}

bool CTCPConnection::BIsSendBlocked( int32_t cubThreshold )
{
	// Exactly at the threshold is not yet blocked. The figure counts payload, not frame headers.
	return GetOutstandingSendBytes() > cubThreshold;
}

bool CTCPConnection::BInternalAsyncSend( const void *pubData, uint32_t cubData, bool bAsDatagram, bool bPreFramed )
{
	CQProfScope scope( "CTCPConnection::BInternalAsyncSend", k_nBudgetGroupNetwork );
	AssertMsg( int32_t( cubData ) >= 0, "cubData >= 0" );
	AssertMsg( !bAsDatagram, "!bAsDatagram" );
	// Sizes are kept as int32_t from here on, so a length above 2^31 - 1 shows up as negative and
	// is refused.
	if ( m_EConnectionState != k_EConnectionStateConnected || m_bSendFailed || int32_t( cubData ) < 0 )
		return false;

	// The backlog limit: a peer that stops reading must not make the process hold its data forever.
	const int64_t usecNow = CSTime::LServerTimeCur();
	const int64_t cubAllowed = net_backlog_bytes_allowed.GetInt64();
	// The clock restarts at every send made below 80 percent of the allowance, so the time
	// computed next runs from the last such send. It moves only when something is sent, as no
	// timer drives it.
	if ( GetOutstandingSendBytes() < cubAllowed * 8 / 10 )
		m_stimeBacklogStart = usecNow;
	const int64_t usecBacklogged = usecNow - m_stimeBacklogStart;
	const int64_t cubAll = GetOutstandingSendBytesAllConnections();
	if ( cubAll > s_cubBacklogGate.load( std::memory_order_relaxed ) &&
		 ( usecBacklogged / 1000000 >= net_backlog_time_allowed_sec.GetInt64() ||
			 ( GetOutstandingSendBytes() > cubAllowed && usecBacklogged >= k_cMicroSecBacklogBytesGrace ) ) )
	{
		// Later sends over the limit still return false, but they neither log nor disconnect
		// again.
		if ( !m_bDisconnectReported )
		{
			char szRemote[ 64 ];
			m_adrRemote.ToString( szRemote, sizeof( szRemote ), false );
			// The exchange returns the old value, so when several threads get here at once just
			// one of them raises the assertion.
			if ( !s_bBacklogAsserted.exchange( true ) )
			{
				AssertMsg( false,
					"CTCPConnection::BInternalAsyncSend(): Outstanding sends has reached %lld bytes.  Connection %d to %s with %d outstanding bytes self-destructing. Backlogged for %d seconds.",
					( long long )cubAll, int( m_hConnection ), szRemote, GetOutstandingSendBytes(), int( usecBacklogged / 1000000 ) );
			}
			LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, 3, nullptr,
				"CTCPConnection::BInternalAsyncSend(): Outstanding sends has reached %lld bytes.  Connection %d to %s with %d outstanding bytes, backlogged for %d seconds, self-destructing.\n",
				( long long )cubAll, int( m_hConnection ), szRemote, GetOutstandingSendBytes(), int( usecBacklogged / 1000000 ) );
			OnDisconnect( k_EResultLimitExceeded );
			m_bDisconnectReported = true;
		}
		return false;
	}

	if ( !( m_uNetFlags & ( k_uNetFlagRawStream | k_uNetFlagRawStreamSend ) ) )
		AssertMsg( cubData <= k_cubMaxMsgNetworkSize, "cubData <= k_cubMaxMsgNetworkSize" );
	if ( bPreFramed )
		return false;

	const bool bHeader = BSendsFrameHeader( m_uNetFlags );
	const int32_t cubWire = int32_t( cubData ) + ( bHeader ? int32_t( k_cubTCPFrameHeader ) : 0 );
	uint8_t *pubPkt;
	{
		CQProfScope scopeAlloc( "CTCPConnection::BInternalAsyncSend - MsgAlloc", k_nBudgetGroupNetwork );
		// An empty payload on a headerless connection has a wire size of 0. Asking for at least
		// one byte still gives it a real buffer to queue and free like the others.
		pubPkt = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( size_t( cubWire > 0 ? cubWire : 1 ), __FILE__, __LINE__ ) );
		AssertMsg( NULL != pubPkt, "NULL != pubPkt" );
	}
	{
		CQProfScope scopeCopy( "CTCPConnection::BInternalAsyncSend - memcpy", k_nBudgetGroupNetwork );
		if ( bHeader )
			WriteFrameHeader( pubPkt, cubData );
		if ( cubData > 0 )
			memcpy( pubPkt + ( bHeader ? k_cubTCPFrameHeader : 0 ), pubData, cubData );
	}
	TCPStatSentBytes().Add( cubData );
	AssertMsg( INVALID_SOCKET != m_hSocket, "INVALID_SOCKET != m_hSocket" );

	// Must come before the buffer is handed over: BProcessPendingSends can finish the send at
	// once, and DecrementSends asserts that the counts are above zero.
	IncrementAllSends( this, int32_t( cubData ) );
	if ( BUseIOCP() )
	{
		// The null callback sets this copied buffer apart from an unbuffered send, which always
		// passes a callback. The wire size includes the header, while the payload size is what was
		// counted above.
		GetTCPSendThread().QueueSend( m_hSocket, m_hConnection, pubPkt, cubWire, int32_t( cubData ), m_adrRemote, m_bIntraProcess, m_uNetFlags, nullptr );
		return true;
	}
	m_queueSendBuffers.Insert( SendBuffer_t{ cubWire, pubPkt } );
	// Tries to write at once on the caller's thread, so OnSendCompleted can run before this send
	// returns to its caller.
	BProcessPendingSends();
	return !m_bSendFailed;
}

bool CTCPConnection::BAsyncUnbufferedSend( const void *pubData, uint32_t cubData, IUnbufferedSendCallback *pSendCallback )
{
	CQProfScope scope( "CTCPConnection::BAsyncUnbufferedSend", k_nBudgetGroupNetwork );
	// Failures that go through here are reported twice, by the callback and by the false result.
	// The callback runs before the function returns, so the sender must be ready for it during the
	// call.
	const auto Fail = [ & ]() {
		if ( pSendCallback )
			pSendCallback->OnUnbufferedSendCompleted( m_hConnection, k_EResultIOFailure, pubData );
		return false;
	};
	if ( int32_t( cubData ) < 0 )
	{
		AssertMsg( false, "cubData >= 0" );
		return Fail();
	}
	if ( !BAreSendsCompleted() )
		return Fail();
	if ( m_pSSLConnectionData )
	{
		ISSLConnection *pSSLConnection = m_pSSLConnectionData->m_pSSLConnection;
		if ( !pSSLConnection )
			return Fail();
		// The payload is not copied, so there is no room in front of it for a header. The header
		// therefore goes as a TLS send of its own and has to be accepted first.
		if ( !( m_uNetFlags & ( k_uNetFlagRawStream | k_uNetFlagRawStreamSend ) ) )
		{
			uint8_t rgubHeader[ k_cubTCPFrameHeader ];
			WriteFrameHeader( rgubHeader, cubData );
			if ( !pSSLConnection->BAsyncSend( rgubHeader, sizeof( rgubHeader ) ) )
				return Fail();
		}
		// From here the SSL connection decides the result and has the callback; Fail is no longer
		// involved.
		return pSSLConnection->BAsyncUnbufferedSend( pubData, cubData, pSendCallback, m_hConnection );
	}
	if ( !BUseIOCP() )
	{
		AssertMsg( false, "CTCPConnection::BAsyncUnbufferedSend not implemented without IOCP!" );
		return Fail();
	}
	TCPStatSentBytes().Add( cubData );
	IncrementAllSends( this, int32_t( cubData ) );
	// Without a sender's callback the ignoring one is substituted, so the send thread never gets a
	// null callback for bytes that belong to the sender.
	GetTCPSendThread().QueueSend( m_hSocket, m_hConnection, static_cast< uint8_t * >( const_cast< void * >( pubData ) ), int32_t( cubData ),
		int32_t( cubData ), m_adrRemote, m_bIntraProcess, m_uNetFlags, pSendCallback ? pSendCallback : &s_IgnoreSendCompletion );
	return true;
}

bool CTCPConnection::BProcessPendingSends()
{
	AssertMsg( !BUseIOCP(), "!BUseIOCP()" );
	bool bWrote = false;
	while ( !m_bSendFailed && !m_queueSendBuffers.IsEmpty() )
	{
		SendBuffer_t &head = m_queueSendBuffers.Head();
		AssertMsg( m_cubAlreadySentFromHeadBuffer < head.m_cubWire || head.m_cubWire == 0, "m_cubAlreadySentFromHeadBuffer < head.len" );
		const int32_t nSendLen = head.m_cubWire - m_cubAlreadySentFromHeadBuffer;
		// An empty buffer skips the system call and counts as written. MSG_NOSIGNAL turns a closed
		// peer into an EPIPE error instead of a SIGPIPE that could end the process.
		const ssize_t rv = nSendLen > 0 ? send( m_hSocket, head.m_pubData + m_cubAlreadySentFromHeadBuffer, size_t( nSendLen ), MSG_NOSIGNAL ) : 0;
		if ( rv < 1 && nSendLen > 0 )
		{
			// Saved at once, because the calls below may overwrite errno.
			const int nError = errno;
			// The socket is full. The head buffer and its offset stay as they are, so the next
			// call resumes at the same byte; the result tells whether this call wrote anything.
			if ( nError == EAGAIN || nError == EWOULDBLOCK )
				return bWrote;
			// Set before the disconnect is reported, so that a send attempted from there is
			// refused instead of reaching the broken socket.
			m_bSendFailed = true;
			DiscardQueuedSends();
			LogDisconnect( nError, "CTCPConnection::BProcessPendingSends", "send" );
			OnDisconnect( k_EResultIOFailure );
			return false;
		}
		bWrote = true;
		AssertMsg( rv >= 0 && rv <= nSendLen, "rv > 0 && rv <= nSendLen" );
		m_cubTotalSent += rv;
		TCPStatAdd( g_TCPStats.m_cubSent, rv );
		TCPStatAdd( g_TCPStats.m_cSends );
		// A partial write keeps the buffer at the head. If 50 of 108 bytes were taken, the offset
		// becomes 50 and the next pass offers the remaining 58.
		if ( m_cubAlreadySentFromHeadBuffer + int32_t( rv ) < head.m_cubWire )
		{
			m_cubAlreadySentFromHeadBuffer += int32_t( rv );
			continue;
		}
		// Offset, queue and counters are all settled before the owner's callback, because the
		// owner may send again from there and re-enter this loop. The head reference must not be
		// used after the removal.
		m_cubAlreadySentFromHeadBuffer = 0;
		SendBuffer_t done = {};
		m_queueSendBuffers.RemoveAtHead( done );
		g_pMemAllocKestrel()->Free( done.m_pubData, __FILE__, __LINE__ );
		const int32_t cubPayload = PayloadLength( done.m_cubWire );
		DecrementAllSends( this, cubPayload );
		if ( !CNet::BIsShuttingDown() && m_pConnectionCallback )
		{
			const HConnection hConnection = m_hConnection;
			m_pConnectionCallback->OnSendCompleted( hConnection, uint32_t( cubPayload ) );
			// The owner may have let go of the connection in its callback.
			if ( InternalGetTCPConnection( hConnection ) != this )
				return false;
		}
		// A send made inside the callback may have failed and already reported the disconnect.
		if ( m_bSendFailed )
			return false;
	}
	// Reached only with an empty queue, since a full socket returns earlier and leaves the request
	// standing. SHUT_WR closes just the sending direction, so the peer's data can still be
	// received.
	if ( m_bShutdownAfterSends )
	{
		m_bShutdownAfterSends = false;
		PlatformSocketShutdown( m_hSocket, SHUT_WR );
	}
	return true;
}

void CTCPConnection::DiscardQueuedSends()
{
	SendBuffer_t buffer = {};
	// Dropped sends are taken off the counters but get no OnSendCompleted.
	while ( !m_queueSendBuffers.IsEmpty() && m_queueSendBuffers.RemoveAtHead( buffer ) )
	{
		DecrementAllSends( this, PayloadLength( buffer.m_cubWire ) );
		g_pMemAllocKestrel()->Free( buffer.m_pubData, __FILE__, __LINE__ );
	}
	m_cubAlreadySentFromHeadBuffer = 0;
}

// ---------------------------------------------------------------------------------------------
// Outstanding sends

void CTCPConnection::IncrementSends( CTCPConnection *pConnection, int32_t cub )
{
	// A null connection is allowed: the process-wide totals are then adjusted alone.
	if ( pConnection )
	{
		pConnection->m_cOutstandingSends.fetch_add( 1, std::memory_order_acq_rel );
		pConnection->m_cubOutstandingSendBytes.fetch_add( cub, std::memory_order_acq_rel );
	}
	// fetch_add returns the value before the addition, so the amount is added again to get the new
	// total for the maximum.
	const int32_t cSends = sm_cOutstandingSendsAllConnections.fetch_add( 1, std::memory_order_acq_rel ) + 1;
	const int64_t cubBytes = sm_cubOutstandingSendBytesAllConnections.fetch_add( cub, std::memory_order_acq_rel ) + cub;
	TCPStatRaiseMax( g_TCPStats.m_cOutstandingSendsMax, cSends );
	TCPStatRaiseMax( g_TCPStats.m_cubOutstandingSendBytesMax, cubBytes );
}

void CTCPConnection::DecrementSends( CTCPConnection *pConnection, int32_t cub )
{
	if ( pConnection )
	{
		AssertMsg( pConnection->m_cOutstandingSends.load( std::memory_order_acquire ) > 0, "pTCPConnection->m_cOutstandingSends > 0" );
		pConnection->m_cOutstandingSends.fetch_sub( 1, std::memory_order_acq_rel );
		pConnection->m_cubOutstandingSendBytes.fetch_sub( cub, std::memory_order_acq_rel );
	}
	AssertMsg( sm_cOutstandingSendsAllConnections.load( std::memory_order_acquire ) > 0, "sm_cOutstandingSendsAllConnections > 0" );
	sm_cOutstandingSendsAllConnections.fetch_sub( 1, std::memory_order_acq_rel );
	const int64_t cubAll = sm_cubOutstandingSendBytesAllConnections.fetch_sub( cub, std::memory_order_acq_rel ) - cub;
	AssertMsg( cubAll >= 0, "sm_cOutstandingSendBytesAllConnections >= 0" );
}

void CTCPConnection::IncrementAllSends( CTCPConnection *pConnection, int32_t cub )
{
	// Unlike IncrementSends, this needs a real connection. For a linked intra-process pair, each
	// send also counts as a receive the peer has yet to get.
	IncrementSends( pConnection, cub );
	++pConnection->m_cSendsPosted;
	CTCPConnection *pPeer = pConnection->m_pConnectionRemoteIntraProcess;
	if ( pConnection->m_bIntraProcess && pPeer )
	{
		++pPeer->m_cOutstandingIntraProcessRecvs;
		sm_cOutstandingIntraProcessRecvsAllConnections.fetch_add( 1, std::memory_order_acq_rel );
	}
}

void CTCPConnection::DecrementAllSends( CTCPConnection *pConnection, int32_t cub )
{
	DecrementSends( pConnection, cub );
	--pConnection->m_cSendsPosted;
	CTCPConnection *pPeer = pConnection->m_pConnectionRemoteIntraProcess;
	// A send counted before the peer was linked has no matching receive, so the check above zero
	// keeps the peer's count from going negative.
	if ( pConnection->m_bIntraProcess && pPeer && pPeer->m_cOutstandingIntraProcessRecvs > 0 )
	{
		AssertMsg( pPeer->m_bIntraProcess, "m_pConnectionRemoteIntraProcess->m_bIntraProcess" );
		AssertMsg( pPeer->m_pConnectionRemoteIntraProcess == pConnection, "m_pConnectionRemoteIntraProcess->m_pConnectionRemoteIntraProcess == this" );
		--pPeer->m_cOutstandingIntraProcessRecvs;
		sm_cOutstandingIntraProcessRecvsAllConnections.fetch_sub( 1, std::memory_order_acq_rel );
		AssertMsg( sm_cOutstandingIntraProcessRecvsAllConnections.load() >= 0, "sm_cOutstandingIntraProcessRecvsAllConnections >= 0" );
	}
}
