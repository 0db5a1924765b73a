// The UDP socket layer: receives on the completion-port manager handed to the main thread, polled
// receives, and immediate sends.
#include "common/transports/udpsocket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "common/logging/logger.h"
#include "common/net/netmisc.h"
#include "common/net/socketlayer.h"
#include "common/runtime/framefunction.h"
#include "common/transports/completedrecordqueue.h"
#include "common/transports/completionrecordnames.h"
#include "common/transports/udpstats.h"
#include "stat.h"
#include "strata/debugstatssystem.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"
#include "zuza0/tslist.h"
#include "zuza0/validator.h"

int64_t CUDPSocket::sm_usecLoadSignal = 0;
std::atomic< bool > CUDPSocket::sm_bLayerInitialized{ false };
std::atomic< int32_t > CUDPSocket::sm_cQueuedRecvs{ 0 };
CUDPSocket::SendFunc_t CUDPSocket::sm_pfnSendForTesting = nullptr;

namespace
{
// Completed receives on their way from the workers to the main thread.
CCompletedRecordQueue< CompletionData_t * > g_queueCompletedRecvs;

CDebugStatCounter g_statSentBytes( "client/UDPSocket/SentBytes" );
CDebugStatCounter g_statRecvBytes( "client/UDPSocket/RecvBytes" );
CDebugStatCounter g_statSentPacket( "client/UDPSocket/SentPacket" );
CDebugStatCounter g_statRecvPacket( "client/UDPSocket/RecvPacket" );

// A socket with this much waiting is falling behind; this much more is beyond recovery.
constexpr int k_cubRecvBacklogWarning = 1000000;
constexpr int k_cubRecvBacklogFatal = 50000000;
std::atomic< bool > g_bRecvBacklogAsserted{ false };
std::atomic< uint64_t > g_usLastRecvBacklogWarning{ 0 };

void LogNetwork( SpewType_t eType, int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... ) __attribute__( ( format( printf, 4, 5 ) ) );
void LogNetwork( SpewType_t eType, int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	LogEventVNoContext( nullptr, 0, k_ESpewNetwork, eType, nConsoleLevel, nLogFileLevel, pchFormat, args );
	va_end( args );
}

// Errors a receive post may answer that pass when tried again (a peer's ICMP answers, interruptions).
bool BIsBenignRecvError( int nError )
{
	return nError == ECONNREFUSED || nError == ECONNRESET || nError == EHOSTUNREACH || nError == ENETUNREACH || nError == EINTR || nError == EAGAIN;
}

void RaiseMax( std::atomic< int64_t > &max, int64_t nValue )
{
	int64_t nMax = max.load( std::memory_order_relaxed );
	while ( nValue > nMax && !max.compare_exchange_weak( nMax, nValue, std::memory_order_relaxed ) )
	{
	}
}

void CountSent( uint32_t cub )
{
	UDPStatIncrement( g_UDPStats.m_cPktsSent );
	UDPStatIncrement( g_UDPStats.m_cubSent, cub );
	g_statSentPacket.Increment();
	g_statSentBytes.Add( cub );
}

void CountReceived( uint32_t cub )
{
	UDPStatIncrement( g_UDPStats.m_cPktsRecv );
	UDPStatIncrement( g_UDPStats.m_cubRecv, cub );
	g_statRecvPacket.Increment();
	g_statRecvBytes.Add( cub );
}

// A receive record keeps the owner handle and the user value in its caller fields, and the sender,
// once known, in its caller area.
static_assert( sizeof( CIPAndPort ) <= sizeof( CompletionData_t::rgpvCallerArea ), "the sender fits the record's caller area" );

HSocketOwner RecordOwner( const CompletionData_t *pRecord )
{
	return HSocketOwner( pRecord->nCallerValue );
}

void SetRecordSender( CompletionData_t *pRecord, const CIPAndPort &adr )
{
	memcpy( static_cast< void * >( pRecord->rgpvCallerArea ), &adr, sizeof( adr ) );
}

CIPAndPort RecordSender( const CompletionData_t *pRecord )
{
	CIPAndPort adr;
	memcpy( &adr, static_cast< const void * >( pRecord->rgpvCallerArea ), sizeof( adr ) );
	return adr;
}

CompletionData_t *AllocRecvRecord( int hSocket, HSocketOwner hSocketOwner, uint64_t ulUserValue, uint8_t *pubBuffer )
{
	CompletionData_t *pRecord = g_CompletionPortManager.AllocCompletionData(
		IOTYPE_RECV, CUDPSocket::ThreadedFunc_RecvUDP, hSocket, int32_t( hSocketOwner ), int64_t( ulUserValue ), nullptr, pubBuffer );
	pRecord->hSocket = hSocket;
	return pRecord;
}

bool BIsOwnerRegistered( HSocketOwner hSocketOwner )
{
	return hSocketOwner != INVALID_HSOCKETOWNER && ( CNet::GetUDPSocketCallback( hSocketOwner ) || CNet::GetTCPHostCallback( hSocketOwner ) );
}

// Warns about a socket whose queued bytes grow beyond what the main thread keeps up with.
void CheckRecvBacklog( int hSocket )
{
	int cubWaiting = 0;
	if ( ioctl( hSocket, FIONREAD, &cubWaiting ) != 0 || cubWaiting <= k_cubRecvBacklogWarning )
		return;
	if ( !g_bRecvBacklogAsserted.exchange( true ) )
		AssertMsg( false, "CUDPSocket::ContinueRecv: more than 1 million bytes to read from socket, are we falling behind?" );
	AssertFatalMsg( cubWaiting < k_cubRecvBacklogFatal, "CUDPSocket::ContinueRecv: critically behind on socket reads, something's wrong, committing suicide" );
	const uint64_t usNow = Plat_USTime();
	uint64_t usLast = g_usLastRecvBacklogWarning.load();
	if ( usLast == 0 )
	{
		// The first sighting starts the clock: the first warning comes a second later.
		g_usLastRecvBacklogWarning.compare_exchange_strong( usLast, usNow );
		return;
	}
	if ( usNow - usLast < 1000000 || !g_usLastRecvBacklogWarning.compare_exchange_strong( usLast, usNow ) )
		return;
	LogNetwork( SPEW_WARNING, 3, 1, "UDP Socket %i too full (%d bytes, warning limit %d)\n", hSocket, cubWaiting, k_cubRecvBacklogWarning );
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Receiving on the completion-port manager

bool CUDPSocket::BStartRecv( int hSocket, HSocketOwner hSocketOwner, bool bUseIOCP, uint64_t ulUserValue )
{
	AssertFatalMsg( bUseIOCP, "bUseIOCP" );
	AssertMsg( INVALID_SOCKET != hSocket, "INVALID_SOCKET != hSocket" );
	// Both receives are posted here rather than by workers taking two priming records: posting never
	// blocks on this platform, and a socket closed right after this call then finds both receives
	// pending and completes them, where a priming record taken after the close would try to post on
	// the closed socket.
	for ( int i = 0; i < 2; ++i )
	{
		if ( CompletionData_t *pCompleted = ContinueRecv( hSocket, hSocketOwner, ulUserValue ) )
			ThreadedFunc_RecvUDP( pCompleted );
	}
	return true;
}

CompletionData_t *CUDPSocket::ContinueRecv( int hSocket, HSocketOwner hSocketOwner, uint64_t ulUserValue )
{
	CheckRecvBacklog( hSocket );

	uint8_t *pubBuffer = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( k_cubRecvBuffer, __FILE__, __LINE__ ) );
	CompletionData_t *pRecord = AllocRecvRecord( hSocket, hSocketOwner, ulUserValue, pubBuffer );
	sockaddr *pFrom = reinterpret_cast< sockaddr * >( pubBuffer + k_cubRecvData );
	int32_t *pcubFrom = reinterpret_cast< int32_t * >( pubBuffer + k_cubRecvData + k_cubRecvAddress );
	const SocketBuffer_t buffer = { k_cubRecvData, pubBuffer };
	for ( ;; )
	{
		*pcubFrom = int32_t( k_cubRecvAddress );
		const int32_t nError = AsyncSocketReadFrom( hSocket, &buffer, 1, pFrom, pcubFrom, nullptr, pRecord );
		if ( nError == 0 )
			break;
		if ( !BIsRecvSocketGone( nError ) && BIsBenignRecvError( nError ) )
		{
			LogNetwork( SPEW_MESSAGE, 4, 1, "UDPSocket: WSARecvFrom returned benign error %d, retrying\n", nError );
			continue;
		}
		// The owner map belongs to the main thread, so this line cannot tell whether the owner is still
		// registered; the main thread reports the error again when it dispatches the record.
		LogNetwork( SPEW_MESSAGE, 3, 1,
			"UDPSocket: WSARecvFrom synchronously returned error %d (%s) from socket %d, (invalid) hSocketOwner %d, we're not receiving on this socket now.\n",
			nError, GetSocketErrorName( nError ), hSocket, int( hSocketOwner ) );
		pRecord->cubTransferred = 0;
		pRecord->ulResult = uint32_t( nError );
		QueueCompletedRecv( pRecord );
		return nullptr;
	}
	UDPStatIncrement( g_UDPStats.m_cRecvsPosted );
	// The manager completes every receive through a worker (it never skips the queue on success), so
	// there is no record to hand back.
	return nullptr;
}

void CUDPSocket::ThreadedFunc_RecvUDP( CompletionData_t *pCompletionData )
{
	while ( pCompletionData )
	{
		const int hSocket = pCompletionData->hSocket;
		const HSocketOwner hSocketOwner = RecordOwner( pCompletionData );
		const uint64_t ulUserValue = uint64_t( pCompletionData->lCallerValue );
		const int nError = int( pCompletionData->ulResult );
		CompleteRecv( pCompletionData );
		if ( BIsRecvSocketGone( nError ) )
		{
			LogNetwork( SPEW_MESSAGE, 3, 3,
				"UDPSocket: ThreadedFunc_RecvUDP got error %d (%s) from socket %d, (invalid) hSocketOwner %d, we're not receiving on this socket now!\n",
				nError, GetSocketErrorName( nError ), hSocket, int( hSocketOwner ) );
			pCompletionData = nullptr;
		}
		else
		{
			pCompletionData = BIsLayerInitialized() ? ContinueRecv( hSocket, hSocketOwner, ulUserValue ) : nullptr;
		}
	}
}

void CUDPSocket::CompleteRecv( CompletionData_t *pCompletionData )
{
	const bool bReceived = pCompletionData->ulResult == 0;
	const uint32_t cubData = pCompletionData->cubTransferred;
	if ( bReceived )
	{
		uint8_t *pubBuffer = pCompletionData->pubBuffer;
		CIPAndPort adrFrom;
		const uint32_t cubFrom = *reinterpret_cast< const uint32_t * >( pubBuffer + k_cubRecvData + k_cubRecvAddress );
		if ( !adrFrom.BSetFromSockadr( pubBuffer + k_cubRecvData, cubFrom, &adrFrom.m_usPort ) )
			adrFrom = CIPAndPort();
		SetRecordSender( pCompletionData, adrFrom );
		if ( cubData >= 1 && cubData <= k_cubSmallDatagram )
		{
			uint8_t *pubSmall = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubData, __FILE__, __LINE__ ) );
			memcpy( pubSmall, pubBuffer, cubData );
			g_pMemAllocKestrel()->Free( pubBuffer, __FILE__, __LINE__ );
			pCompletionData->pubBuffer = pubSmall;
		}
	}
	QueueCompletedRecv( pCompletionData );
	// Counted once the main thread can take it: a datagram counted as received is never one it
	// cannot see yet (the record may already be gone, so only the size is used).
	if ( bReceived )
		CountReceived( cubData );
}

void CUDPSocket::QueueCompletedRecv( CompletionData_t *pCompletionData )
{
	g_queueCompletedRecvs.PushItem( pCompletionData );
	sm_cQueuedRecvs.fetch_add( 1, std::memory_order_release );
}

bool CUDPSocket::BIsRecvSocketGone( int nError )
{
	// Closing a socket completes its pending receives with the socket layer's close error, which ends
	// receiving just as a vanished socket does: posting again would be refused.
	return CNet::BIsUDPSocketGoneError( nError );
}

void CUDPSocket::PostFailedRecvForTesting( int hSocket, HSocketOwner hSocketOwner, int nError )
{
	uint8_t *pubBuffer = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( k_cubRecvBuffer, __FILE__, __LINE__ ) );
	CompletionData_t *pRecord = AllocRecvRecord( hSocket, hSocketOwner, 0, pubBuffer );
	pRecord->bPostedResult = true;
	pRecord->unPostedError = uint32_t( nError );
	g_CompletionPortManager.PostCompletion( pRecord );
}

// ---------------------------------------------------------------------------------------------
// The main thread's side

bool CUDPSocket::BProcessIOCPRecvs( CFrameTimeLimit *pLimitTimer )
{
	if ( sm_cQueuedRecvs.load( std::memory_order_acquire ) <= 0 )
	{
		sm_usecLoadSignal = 0;
		return false;
	}
	while ( sm_cQueuedRecvs.load( std::memory_order_acquire ) > 0 )
	{
		CompletionData_t *pRecord = nullptr;
		// The count rises after the push, so a counted record is always there to pop.
		if ( !g_queueCompletedRecvs.PopItem( &pRecord ) )
			break;
		sm_cQueuedRecvs.fetch_sub( 1, std::memory_order_acq_rel );

		if ( pRecord->type == IOTYPE_RECV )
		{
			if ( !BSkipCompletedIO( pRecord ) )
				OnRecvComplete( pRecord );
		}
		else
		{
			AssertMsg( false, "false" );
		}

		const int nError = int( pRecord->ulResult );
		if ( nError != 0 && nError != ENETUNREACH && nError != EHOSTUNREACH && BIsOwnerRegistered( RecordOwner( pRecord ) ) )
		{
			char szRemote[ 64 ];
			RecordSender( pRecord ).ToString( szRemote, sizeof( szRemote ), false );
			LogNetwork( SPEW_MESSAGE, 3, 3, "CUDPSocket: UDP %s failed with error %d (%s) on socket %d, hhost %d, remote addr %s\n",
				CompletionRecordTypeName( pRecord->type ), nError, GetSocketErrorName( nError ), pRecord->hSocket, int( RecordOwner( pRecord ) ), szRemote );
		}
		FreeRecvRecord( pRecord );
		if ( pLimitTimer && pLimitTimer->BLimitReached() )
			break;
	}
	return sm_cQueuedRecvs.load( std::memory_order_acquire ) > 0;
}

void CUDPSocket::OnRecvComplete( CompletionData_t *pCompletionData )
{
	IUDPSocketCallback *pCallback = nullptr;
	const HSocketOwner hSocketOwner = RecordOwner( pCompletionData );
	if ( hSocketOwner != INVALID_HSOCKETOWNER )
		pCallback = CNet::GetUDPSocketCallback( hSocketOwner );
	if ( pCallback )
	{
		const int nError = int( pCompletionData->ulResult );
		if ( nError == 0 )
		{
			pCallback->UDPRecvPkt( pCompletionData->hSocket, RecordSender( pCompletionData ), pCompletionData->pubBuffer, pCompletionData->cubTransferred,
				uint64_t( pCompletionData->lCallerValue ) );
			UDPStatIncrement( g_UDPStats.m_cRecvsDispatched );
		}
		else if ( BIsRecvSocketGone( nError ) )
		{
			pCallback->OnFatalSocketError( pCompletionData->hSocket, nError );
		}
	}
	sm_usecLoadSignal = CSTime( pCompletionData->lTimeStamp ).LMicroSecsPassed();
}

void CUDPSocket::FreeRecvRecord( CompletionData_t *pCompletionData )
{
	g_pMemAllocKestrel()->Free( pCompletionData->pubBuffer, __FILE__, __LINE__ );
	pCompletionData->pubBuffer = nullptr;
	g_CompletionPortManager.FreeCompletionData( pCompletionData );
}

// ---------------------------------------------------------------------------------------------
// Sending and polling

bool CUDPSocket::BSend( int hSocket, bool, const CIPAndPort &adrTo, uint8_t *pubPkt, uint32_t cubPkt )
{
	sockaddr_storage addrTo;
	const size_t cubAddrTo = adrTo.ToSockadr( &addrTo, sizeof( addrTo ) );

	const int64_t cInFlight = g_UDPStats.m_cSendsInFlight.fetch_add( 1, std::memory_order_relaxed ) + 1;
	RaiseMax( g_UDPStats.m_cSendsInFlightMax, cInFlight );
	const long cubSent = sm_pfnSendForTesting
		? sm_pfnSendForTesting( hSocket, pubPkt, cubPkt, MSG_DONTWAIT | MSG_NOSIGNAL, &addrTo, uint32_t( cubAddrTo ) )
		: long( sendto( hSocket, pubPkt, cubPkt, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast< const sockaddr * >( &addrTo ), socklen_t( cubAddrTo ) ) );
	const int nError = cubSent < 0 ? GetLastSocketError() : 0;
	g_UDPStats.m_cSendsInFlight.fetch_sub( 1, std::memory_order_relaxed );
	g_pMemAllocKestrel()->Free( pubPkt, __FILE__, __LINE__ );

	if ( cubSent < 0 )
	{
		LogNetwork( SPEW_MESSAGE, 4, 3, "UDPSocket::BSend received error %d (%s) from WSASendTo\n", nError, GetSocketErrorName( nError ) );
		return false;
	}
	AssertMsg( uint32_t( cubSent ) == cubPkt, "cubSent == cubPkt" );
	CountSent( uint32_t( cubSent ) );
	return true;
}

bool CUDPSocket::BPollRecv( int hSocket, IUDPSocketCallback *pCallback )
{
	if ( hSocket == INVALID_SOCKET )
		return false;
	bool bReceived = false;
	uint8_t rgubData[ k_cubRecvData ];
	for ( ;; )
	{
		pollfd pfd = { hSocket, POLLIN | POLLPRI, 0 };
		if ( poll( &pfd, 1, 0 ) <= 0 || !( pfd.revents & POLLIN ) )
			break;
		sockaddr_storage addrFrom;
		socklen_t cubFrom = sizeof( addrFrom );
		const ssize_t cubData = recvfrom( hSocket, rgubData, sizeof( rgubData ), 0, reinterpret_cast< sockaddr * >( &addrFrom ), &cubFrom );
		if ( cubData < 0 )
		{
			AssertMsg( GetLastSocketError() != 0, "GetLastNetError() != 0" );
			return true;
		}
		bReceived = true;
		CIPAndPort adrFrom;
		if ( !adrFrom.BSetFromSockadr( &addrFrom, cubFrom, &adrFrom.m_usPort ) )
			adrFrom = CIPAndPort();
		CountReceived( uint32_t( cubData ) );
		pCallback->UDPRecvPkt( hSocket, adrFrom, rgubData, uint32_t( cubData ), 0 );
	}
	return bReceived;
}

bool CUDPSocket::GetSocketPollState( int hSocket, bool *pbReadable, bool *pbWritable, bool *pbError )
{
	*pbReadable = false;
	*pbWritable = false;
	*pbError = false;
	if ( hSocket == INVALID_SOCKET )
		return false;
	pollfd pfd = { hSocket, POLLIN | POLLOUT, 0 };
	if ( poll( &pfd, 1, 0 ) <= 0 )
		return false;
	*pbReadable = ( pfd.revents & POLLIN ) != 0;
	*pbWritable = ( pfd.revents & POLLOUT ) != 0;
	*pbError = ( pfd.revents & POLLERR ) != 0;
	return true;
}

bool CUDPSocket::BIsSocketReadable( int hSocket )
{
	bool bReadable;
	bool bWritable;
	bool bError;
	return GetSocketPollState( hSocket, &bReadable, &bWritable, &bError ) && bReadable;
}

void CUDPSocket::ValidateStatics( CValidator &validator )
{
	validator.Push( "CUDPSocket Globals", nullptr, "CUDPSocket Globals" );
	g_queueCompletedRecvs.ValidateNodes( validator );
	validator.Pop();
}
