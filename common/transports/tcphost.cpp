/*
 * Moves accept records in a circle between a listening host, the completion port manager and the
 * main thread. A record carries its host's owner handle, not a pointer, so a completion that
 * arrives after the host has gone can still be recognised and disposed of. Workers only push
 * records onto one queue shared by all hosts; the main thread pops them, looks up the host and
 * lets it handle the result. The host then posts the same record again or gives it up, and
 * m_cPostedAccepts follows how many are still in service.
 */
#include "common/transports/tcphost.h"

#include <sys/socket.h>

#include "common/logging/logger.h"
#include "common/net/netmisc.h"
#include "common/net/socketlayer.h"
#include "common/net/tcpstreamparser.h"
#include "common/runtime/completionportmanager.h"
#include "common/runtime/framefunction.h"
#include "common/transports/completedrecordqueue.h"
#include "common/transports/tcpconnection.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

namespace
{
// This is a request: the kernel may cap the backlog at its own limit, such as somaxconn on Linux.
constexpr int k_nListenBacklog = 4096;

// Completed accepts on their way from the workers to the main thread.
CCompletedRecordQueue< CompletionData_t * > &CompletedAccepts()
{
	// A function-local static is built on first use, and the language makes that safe even when
	// several workers get here at once.
	static CCompletedRecordQueue< CompletionData_t * > s_queue;
	return s_queue;
}
// Raised after a push and lowered after a pop, so when the main thread sees a positive count at
// the top of its loop, a record is already in the queue.
std::atomic< int32_t > s_cCompletedAccepts{ 0 };

// Closes an accepted socket that is turned away. It is shut down first: the close alone can leave the
// connection open, because a manager worker that was just told of the socket may hold the last
// reference to it, and the kernel then ends the connection only when that worker next wakes.
void TurnAway( int hSocket )
{
	PlatformSocketShutdownBoth( hSocket );
	PlatformSocketClose( hSocket );
}

HSocketOwner AcceptRecordOwner( const CompletionData_t *pCompletionData )
{
	// Undoes the cast to int32_t made when the record was filled: a handle of 0x80000001 is stored
	// as -2147483647 and comes back with the same bits.
	return HSocketOwner( uint32_t( pCompletionData->nCallerValue ) );
}

// The accepted socket of a successful record (or -1), and where the remote address lies in its buffer.
int32_t CompleteAccept( CompletionData_t *pCompletionData, sockaddr **ppRemote, int32_t *pcubRemote )
{
	int32_t hNewSocket = INVALID_SOCKET;
	sockaddr *pLocal = nullptr;
	int32_t cubLocal = 0;
	// The sizes repeat the buffer layout given to AsyncSocketAcceptEx: no data bytes and 48 bytes
	// for an address. Changing one call means changing the other.
	AsyncSocketAcceptExComplete( pCompletionData, &hNewSocket, 0, CTCPHost::k_cubAcceptAddress, &pLocal, &cubLocal, ppRemote, pcubRemote );
	return hNewSocket;
}
} // namespace

CTCPHost::~CTCPHost()
{
	Shutdown();
}

bool CTCPHost::BInit( IConnectionCallback *pConnectionCallback, const CIPAndPort &netadrToBind, uint32_t uNetFlags, INetKeyCallback *pKeyCallback,
	INetSSLConnectionCallback *pSSLCallback )
{
	return BInitInternal( pConnectionCallback, netadrToBind, uNetFlags, pKeyCallback, pSSLCallback, &CKestrel3StreamParser::Get() );
}

bool CTCPHost::BInitWithStreamParser( IConnectionCallback *pConnectionCallback, const CIPAndPort &netadrToBind, uint32_t uNetFlags,
	INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, IStreamParser *pStreamParser )
{
	return BInitInternal( pConnectionCallback, netadrToBind, uNetFlags, pKeyCallback, pSSLCallback, pStreamParser );
}

bool CTCPHost::BInitInternal( IConnectionCallback *pConnectionCallback, const CIPAndPort &netadrToBind, uint32_t uNetFlags,
	INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, IStreamParser *pStreamParser )
{
	if ( !CNetHost::BInit( pConnectionCallback, netadrToBind, uNetFlags, pKeyCallback, pSSLCallback ) )
		return false;
	// Completed accepts find their host through this registration; without it
	// BProcessCompletedAccepts would turn every peer away.
	CNet::RegisterTCPHostCallback( m_hSocketOwner, this );
	// Only the pointer is kept, and it is handed to each accepted connection, so the parser must
	// outlive their use of it.
	m_pStreamParser = pStreamParser;
	if ( listen( m_hSocket, k_nListenBacklog ) != 0 )
	{
		GetLastSocketError();
		return false;
	}
	// A failed post is tolerated and simply not counted: if 3 of the 16 fail, the host runs with
	// 13.
	for ( int i = 0; i < k_cAcceptsPosted; ++i )
	{
		if ( BPostSocketAccept( nullptr ) )
			++m_cPostedAccepts;
	}
	return m_cPostedAccepts > 0;
}

void CTCPHost::Shutdown()
{
	// The connections are looked up by bound address, so they go while the host still holds it. A
	// host without a socket skips this, which covers the destructor running after an explicit
	// Shutdown.
	if ( m_hSocket != INVALID_SOCKET )
		CTCPConnection::DestroyAllForOwner( m_netAdrBound );
	CNetHost::Shutdown();
	// Records still pending are not freed here. When they complete, BProcessCompletedAccepts finds
	// no host for them and frees them.
	m_cPostedAccepts = 0;
}

CompletionData_t *CTCPHost::AllocAcceptRecord( HSocketOwner hSocketOwner )
{
	// Room for two addresses, 96 bytes in all. The buffer is a separate allocation that stays with
	// the record through every repost until FreeAcceptRecord.
	uint8_t *pubBuffer = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( 2 * k_cubAcceptAddress, __FILE__, __LINE__ ) );
	CompletionData_t *pCompletionData = g_CompletionPortManager.AllocCompletionData( IOTYPE_ACCEPT, OnAcceptCompletedIO, -1, int32_t( hSocketOwner ), -1,
		nullptr, pubBuffer, nullptr );
	pCompletionData->lTimeStamp = CSTime::LServerTimeCur();
	return pCompletionData;
}

void CTCPHost::FreeAcceptRecord( CompletionData_t *pCompletionData )
{
	if ( !pCompletionData )
		return;
	// The buffer goes first, because the record holds the pointer to it.
	if ( pCompletionData->pubBuffer )
		g_pMemAllocKestrel()->Free( pCompletionData->pubBuffer, __FILE__, __LINE__ );
	g_CompletionPortManager.FreeCompletionData( pCompletionData );
}

// Leaves m_cPostedAccepts alone; callers adjust it from the result. After false the record passed
// in must not be touched again.
bool CTCPHost::BPostSocketAccept( CompletionData_t *pCompletionData )
{
	if ( pCompletionData )
	{
		// A used record starts over, keeping its address buffer.
		uint8_t *pubBuffer = pCompletionData->pubBuffer;
		*pCompletionData = CompletionData_t();
		// The reset above wiped the routing fields too, so the type, callback and owner must be
		// set again or the completion would not find its way back to this host.
		pCompletionData->type = IOTYPE_ACCEPT;
		pCompletionData->pfnCallback = OnAcceptCompletedIO;
		pCompletionData->hHandle = m_hSocket;
		pCompletionData->nCallerValue = int32_t( m_hSocketOwner );
		pCompletionData->pubBuffer = pubBuffer;
		pCompletionData->lTimeStamp = CSTime::LServerTimeCur();
	}
	else
		pCompletionData = AllocAcceptRecord( m_hSocketOwner );

	const int32_t nError = AsyncSocketAcceptEx( m_hSocket, k_EConnectionTypeTCP, m_uNetFlags, pCompletionData->pubBuffer, 0, k_cubAcceptAddress,
		k_cubAcceptAddress, nullptr, pCompletionData );
	if ( nError != 0 )
	{
		LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 3, 3, nullptr, "CTCPHost: AcceptEx failed with error %d\n", nError );
		FreeAcceptRecord( pCompletionData );
		return false;
	}
	return true;
}

void CTCPHost::RetireAccept( CompletionData_t *pCompletionData, const char *pchLastAssert, int nError )
{
	// The guard keeps the count from going negative when a record arrives that was never counted,
	// such as one injected by a test.
	if ( m_cPostedAccepts > 0 )
		--m_cPostedAccepts;
	if ( m_cPostedAccepts == 0 )
		AssertMsg( false, pchLastAssert, nError, GetSocketErrorName( nError ) );
	FreeAcceptRecord( pCompletionData );
}

void CTCPHost::OnAcceptComplete( CompletionData_t *pCompletionData )
{
	AssertMsg( m_pConnectionCallback, "m_pConnectionCallback" );
	const int nError = int( pCompletionData->ulResult );
	// A lost socket is handled before the error count, since posting on it again could not
	// succeed. Each pending accept retires as its own completion arrives.
	if ( nError != 0 && CNet::BIsTCPSocketGoneError( nError ) )
	{
		RetireAccept( pCompletionData,
			"CTCPHost::OnAcceptComplete: accept failed with fatal error %d (%s), TCP host is no longer functioning!", nError );
		return;
	}
	if ( nError != 0 )
	{
		++m_cConsecutiveAcceptErrors;
		// The count is not reset at the limit, so each further error retires one more accept: with
		// 16 posted, error 1000 leaves 15, error 1001 leaves 14 and error 1015 leaves none. A
		// success resets the count but does not bring retired accepts back.
		if ( m_cConsecutiveAcceptErrors >= k_cMaxConsecutiveAcceptErrors )
		{
			RetireAccept( pCompletionData,
				"CTCPHost::OnAcceptComplete: 1000 consecutive errors.  Last error %d (%s).  Stopping accepts, TCP host is no longer functioning",
				nError );
			return;
		}
	}
	else
	{
		m_cConsecutiveAcceptErrors = 0;
		// Must come before the repost below, which clears the accepted socket from the record and
		// reuses its address buffer.
		AcceptPeer( pCompletionData );
	}

	// The same accept goes round again, so the posted count does not change.
	if ( BPostSocketAccept( pCompletionData ) )
		return;
	if ( m_cPostedAccepts > 0 )
		--m_cPostedAccepts;
	// The failed post has freed the old record, so one retry is made with a new one. If it works,
	// the count goes from 16 to 15 and back to 16.
	if ( BPostSocketAccept( nullptr ) )
	{
		LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 3, 3, nullptr, "CTCPHost: AcceptEx succeeded after failure with new pCompletionData...\n" );
		++m_cPostedAccepts;
	}
	if ( m_cPostedAccepts > 0 )
		LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, 3, nullptr, "CTCPHost::OnAcceptComplete: BPostSocketAccept failed, only %d current posted accepts\n",
			m_cPostedAccepts );
	else
		AssertMsg( false, "CTCPHost::OnAcceptComplete: BPostSocketAccept failed, no more posted accepts, TCP host is no longer functioning" );
}

void CTCPHost::AcceptPeer( CompletionData_t *pCompletionData )
{
	sockaddr *pRemote = nullptr;
	int32_t cubRemote = 0;
	const int32_t hNewSocket = CompleteAccept( pCompletionData, &pRemote, &cubRemote );
	if ( hNewSocket == INVALID_SOCKET )
		return;
	CIPAndPort adrRemote;
	if ( pRemote )
	{
		adrRemote.BSetFromSockadr( pRemote, size_t( cubRemote ), &adrRemote.m_usPort );
		adrRemote.BConvertMappedToIPv4();
	}

	// Refusal is the default, so a host without a callback turns peers away.
	bool bAccept = false;
	if ( m_pConnectionCallback )
		bAccept = m_pConnectionCallback->BOnIncomingConnection( adrRemote, m_netAdrBound );
	if ( !bAccept )
	{
		TurnAway( hNewSocket );
		return;
	}
	// The host keeps no handle to the new connection; Shutdown later reaches it through the bound
	// address.
	CNet::CreateIncomingConnection( k_EConnectionTypeTCP, hNewSocket, m_pConnectionCallback, m_pKeyCallback, m_pSSLCallback, &adrRemote, m_uNetFlags,
		m_pStreamParser, m_cubRecvBufferAccepted );
}

// ---------------------------------------------------------------------------------------------
// The completed-accept queue

void CTCPHost::OnAcceptCompletedIO( CompletionData_t *pCompletionData )
{
	// Runs on a worker, so it leaves the host alone, which the main thread may be closing at that
	// moment.
	CompletedAccepts().PushItem( pCompletionData );
	s_cCompletedAccepts.fetch_add( 1, std::memory_order_acq_rel );
}

int32_t CTCPHost::GetCompletedAcceptCount()
{
	return s_cCompletedAccepts.load( std::memory_order_acquire );
}

bool CTCPHost::BProcessCompletedAccepts( CFrameTimeLimit *pLimit )
{
	while ( s_cCompletedAccepts.load( std::memory_order_acquire ) > 0 )
	{
		CompletionData_t *pCompletionData = nullptr;
		if ( !CompletedAccepts().PopItem( &pCompletionData ) )
			break;
		s_cCompletedAccepts.fetch_sub( 1, std::memory_order_acq_rel );
		AssertMsg( IOTYPE_ACCEPT == pCompletionData->type, "IOTYPE_ACCEPT == pCompletionData->type" );

		// The callee takes over the record and either posts it again or frees it. Only the branch
		// without a host frees it here.
		if ( ITCPHostCallback *pHost = CNet::GetTCPHostCallback( AcceptRecordOwner( pCompletionData ) ) )
			pHost->OnAcceptComplete( pCompletionData );
		else
		{
			// The host closed meanwhile: a peer that got through is turned away.
			if ( pCompletionData->ulResult == 0 && pCompletionData->SocketAcceptEx.hNewSocket != INVALID_SOCKET )
			{
				sockaddr *pRemote = nullptr;
				int32_t cubRemote = 0;
				const int32_t hNewSocket = CompleteAccept( pCompletionData, &pRemote, &cubRemote );
				if ( hNewSocket != INVALID_SOCKET )
					TurnAway( hNewSocket );
			}
			FreeAcceptRecord( pCompletionData );
		}
		// Tested after a record is handled, so each call with work waiting makes progress even
		// when the time is already used up. A null limit drains until the count reaches zero.
		if ( pLimit && pLimit->BLimitReached() )
			break;
	}
	return s_cCompletedAccepts.load( std::memory_order_acquire ) > 0;
}

void CTCPHost::ValidateStatics( CValidator &validator )
{
	validator.Push( "CTCPHost Globals", nullptr, "CTCPHost Globals" );
	// The queue is static and belongs to no single host, so its nodes are claimed here and not
	// through a CTCPHost object.
	CompletedAccepts().ValidateNodes( validator );
	validator.Pop();
}
