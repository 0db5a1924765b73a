// The UDP connections' table and statics: the layer's start and shutdown, the transport record the
// network core reaches the table through, the shared client sockets with their router, and the frame
// functions that poll the shared sockets and drain the acknowledgement and resend timer queues.
#include <new>

#include "common/logging/logger.h"
#include "common/net/netmisc.h"
#include "common/netfilter/netfilterencryption.h"
#include "common/net/nettransport.h"
#include "common/runtime/framefunction.h"
#include "common/transports/udpconnection.h"
#include "common/transports/udpconnectionrouter.h"
#include "common/transports/udppendingmsg.h"
#include "common/transports/udpstats.h"
#include "common/transports/websocketconnection.h"
#include "raro1/mempool.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

// Latency samples gather here. GlobalInit sets the bucket count by mode, and
// BFrameFuncRunConnections reduces the samples to three integers that GetLatencyFigures hands out.
CStatT< KestrelThreadTools::CThreadNullMutex > g_StatMicroSecLatency;

// Maps a connection handle to the connection it owns. An entry and its object go together through
// RemoveFromTableAndDelete, so code that must survive deletions keeps handles and looks them up
// again instead of keeping pointers.
CUtlHashMap< uint32_t, CUDPConnection * > CUDPConnection::sm_HashMapPUDPConnection;
// The pools and schedulers exist only between GlobalInit and GlobalShutdown; null marks the layer
// as down, and the two timer frame functions test for it.
CMemoryPool *CUDPConnection::sm_pMemPoolPendingMsg = nullptr;
CMemoryPool *CUDPConnection::sm_pMemPoolReceivedPkt = nullptr;
CScheduler *CUDPConnection::sm_pSchedulerACK = nullptr;
CScheduler *CUDPConnection::sm_pSchedulerResend = nullptr;
// One slot per combination of address family and receive method, picked by SharedSocketIndex. The
// IPv6 slot directly follows its IPv4 partner, which GlobalShutdown relies on. Empty slots must
// hold INVALID_SOCKET, because zero can be a real descriptor.
int CUDPConnection::sm_rghSocketShared[ 4 ] = { INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET };
// One owner handle serves both address families of a receive method, so there are two owners for
// four sockets.
HSocketOwner CUDPConnection::sm_hSocketOwnerSharedClient = INVALID_HSOCKETOWNER;
HSocketOwner CUDPConnection::sm_hSocketOwnerSharedClientIOCP = INVALID_HSOCKETOWNER;
bool CUDPConnection::sm_bInitialized = false;
int32_t CUDPConnection::sm_rgcHostQOS[ 3 ] = {};
uint64_t ( *CUDPConnection::sm_pfnPingClockForTesting )() = nullptr;

namespace
{
constexpr int32_t k_cReceivedPktBlocksPerBlobServer = 1000;
constexpr int32_t k_cLatencyBucketsServer = 100000;
constexpr int32_t k_cLatencyBucketsClient = 100;
// The resend frame function checks the frame's time limit this often.
constexpr int k_cResendItemsPerLimitCheck = 999;

CUDPConnectionRouter g_UDPConnectionRouter;
// Holds the last computed values; they stay as they were while the statistic has no sample
// buckets.
int32_t g_rgnLatencyFigures[ 3 ] = {}; // average, maximum, minimum

// Borrowed from the caller of GlobalInit and never deleted here. It may be null, in which case the
// frame functions are created but not registered.
CFrameFunctionMgr *g_pUDPFrameFunctionMgr = nullptr;
CBaseFrameFunction *g_rgpUDPFrameFunctions[ 4 ] = {};

// The record through which the network core reaches the UDP connections' table.
class CUDPTransportRecord final : public INetTransport
{
public:
	// The stream parser argument is left unnamed and dropped, since
	// CUDPConnection::CreateConnection takes none.
	CNetConnection *CreateConnection( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pConnectionCallback, uint32_t uNetFlags,
		INetKeyCallback *pKeyCallback, IStreamParser *, INetSSLConnectionCallback *pSSLCallback ) override
	{
		return CUDPConnection::CreateConnection( hConnection, eMode, pConnectionCallback, uNetFlags, pKeyCallback, pSSLCallback );
	}
	CNetConnection *FindConnection( HConnection hConnection ) override { return CUDPConnection::InternalGetUDPConnection( hConnection ); }
	int32_t GetConnectionCount() override { return CUDPConnection::GetUDPConnectionCount(); }
	void ForEachConnection( void ( *pfnVisit )( CNetConnection *pConnection, void *pvContext ), void *pvContext ) override
	{
		CUDPConnection::ForEachConnectionInTable( pfnVisit, pvContext );
	}
	void GlobalShutdown() override { CUDPConnection::GlobalShutdown(); }
	void ValidateStatics( CValidator &validator ) override { CUDPConnection::ValidateStatics( validator ); }
};
CUDPTransportRecord g_UDPTransportRecord;
} // namespace

// ---------------------------------------------------------------------------------------------
// Start and shutdown

void CUDPConnection::GlobalInit( int nMode, CFrameFunctionMgr *pFrameFunctionMgr )
{
	// A repeated call changes nothing, even with another mode or manager; GlobalShutdown must run
	// before new arguments can take effect.
	if ( sm_bInitialized )
		return;
	// Set before the rest of the setup because InternalGetUDPConnection asserts and returns null
	// while it is false.
	sm_bInitialized = true;
	CNet::RegisterTransport( k_EConnectionTypeUDP, &g_UDPTransportRecord );
	CWebSocketConnection::RegisterTransport();
	InstallNetFilterEncryption();
	CNet::Init( nMode, pFrameFunctionMgr );

	AssertMsg( !sm_pMemPoolPendingMsg, "!sm_pMemPoolPendingMsg" );
	AssertMsg( !sm_pMemPoolReceivedPkt, "!sm_pMemPoolReceivedPkt" );
	// Mode 1 makes both pools grow by 1000 blocks at a time; any other mode grows them one block
	// at a time, trading more allocations for less idle memory.
	const int32_t cBlocksPerBlob = nMode == 1 ? k_cReceivedPktBlocksPerBlobServer : 1;
	delete sm_pMemPoolPendingMsg;
	delete sm_pMemPoolReceivedPkt;
	sm_pMemPoolPendingMsg = new CMemoryPool( int32_t( sizeof( CPendingMsg ) ), cBlocksPerBlob, CMemoryPool::GROW_FIXED );
	sm_pMemPoolReceivedPkt = new CMemoryPool( int32_t( sizeof( CReceivedPkt ) ), cBlocksPerBlob, CMemoryPool::GROW_FIXED );
	sm_pSchedulerACK = new CScheduler( k_usecAckDelay );
	sm_pSchedulerResend = new CScheduler( k_usecResendDelay );
	g_StatMicroSecLatency.Init( nMode == 1 ? k_cLatencyBucketsServer : k_cLatencyBucketsClient, 0 );

	struct FrameFunction_t
	{
		const char *pchName;
		CStaticFrameFunction::FrameFunc_t pfn;
	};
	// The order matches the slots of g_rgpUDPFrameFunctions. The loop below and the array both
	// have a fixed size of four, so a new entry means changing all three.
	const FrameFunction_t rgFrameFunctions[] = {
		{ "CUDPConnection::BFrameFuncRunConnections", BFrameFuncRunConnections },
		{ "CUDPConnection::BFrameFuncProcessACKs", BFrameFuncProcessACKs },
		{ "CUDPConnection::BFrameFuncProcessResends", BFrameFuncProcessResends },
		{ "CUDPSocket::BProcessIOCPRecvs", CUDPSocket::BProcessIOCPRecvs },
	};
	g_pUDPFrameFunctionMgr = pFrameFunctionMgr;
	for ( int i = 0; i < 4; ++i )
	{
		g_rgpUDPFrameFunctions[ i ] = new CStaticFrameFunction( rgFrameFunctions[ i ].pchName, k_EFrameTypeRunUntilCompleted, rgFrameFunctions[ i ].pfn );
		if ( pFrameFunctionMgr )
			pFrameFunctionMgr->Register( g_rgpUDPFrameFunctions[ i ] );
	}
	CUDPSocket::SetLayerInitialized( true );
}

// Tears the layer down in dependency order: connections first, then pools and schedulers, then
// sockets, and the frame functions after the last receives are drained. Statics are reset to their
// empty values so that GlobalInit can run again.
void CUDPConnection::GlobalShutdown()
{
	// Handles are copied out first because deleting a connection removes its entry from the map
	// being walked.
	CUtlVector< HConnection > vecHandles;
	for ( int i : sm_HashMapPUDPConnection )
		vecHandles.Append( sm_HashMapPUDPConnection.Key( i ) );
	for ( HConnection hConnection : vecHandles )
	{
		// Looked up again by handle, so a connection that disappeared while an earlier one was
		// being deleted is skipped rather than deleted twice.
		if ( CUDPConnection *pConnection = InternalGetUDPConnection( hConnection ) )
			pConnection->RemoveFromTableAndDelete();
	}
	sm_HashMapPUDPConnection.Purge();
	// Comes after the connections are deleted, so their destructors still find the pools and
	// schedulers in place.
	delete sm_pMemPoolPendingMsg;
	sm_pMemPoolPendingMsg = nullptr;
	delete sm_pMemPoolReceivedPkt;
	sm_pMemPoolReceivedPkt = nullptr;
	delete sm_pSchedulerACK;
	sm_pSchedulerACK = nullptr;
	delete sm_pSchedulerResend;
	sm_pSchedulerResend = nullptr;

	struct SharedPair_t
	{
		HSocketOwner *phOwner;
		int iFirst;
		const char *pchAssert;
	};
	const SharedPair_t rgPairs[] = {
		{ &sm_hSocketOwnerSharedClient, SharedSocketIndex( false, false ), "0 != sm_hSocketOwnerSharedClient" },
		{ &sm_hSocketOwnerSharedClientIOCP, SharedSocketIndex( false, true ), "0 != sm_hSocketOwnerSharedClientIOCP" },
	};
	for ( const SharedPair_t &pair : rgPairs )
	{
		int &hSocketV4 = sm_rghSocketShared[ pair.iFirst ];
		int &hSocketV6 = sm_rghSocketShared[ pair.iFirst + 1 ];
		// Neither family was ever opened for this receive method, so there is no owner to
		// unregister. If just one was opened, the pair is still handled, and CloseSocketIfValid
		// copes with the empty slot.
		if ( hSocketV4 == INVALID_SOCKET && hSocketV6 == INVALID_SOCKET )
			continue;
		AssertMsg( *pair.phOwner != INVALID_HSOCKETOWNER, "%s", pair.pchAssert );
		// The owner is unregistered before its sockets are closed, so receives completed by the
		// close find no owner to be delivered to.
		CNet::UnregisterSocketOwner( *pair.phOwner );
		*pair.phOwner = INVALID_HSOCKETOWNER;
		CNet::CloseSocketIfValid( hSocketV4 );
		CNet::CloseSocketIfValid( hSocketV6 );
		hSocketV4 = INVALID_SOCKET;
		hSocketV6 = INVALID_SOCKET;
	}

	// Closing a completion-port socket completes its posted receives at once; with the frame functions
	// about to go, they are handed back (to no owner) and freed here.
	CUDPSocket::BProcessIOCPRecvs( nullptr );

	for ( CBaseFrameFunction *&pFunction : g_rgpUDPFrameFunctions )
	{
		if ( !pFunction )
			continue;
		// A function is taken off the manager before it is deleted; otherwise the manager would
		// keep a dangling pointer. One that was never registered is only deleted.
		if ( g_pUDPFrameFunctionMgr && pFunction->BIsRegistered() )
			g_pUDPFrameFunctionMgr->Deregister( pFunction );
		delete pFunction;
		pFunction = nullptr;
	}
	g_pUDPFrameFunctionMgr = nullptr;
	// Clears the slot only if it still holds this record, leaving a record registered by someone
	// else alone.
	if ( CNet::GetTransport( k_EConnectionTypeUDP ) == &g_UDPTransportRecord )
		CNet::RegisterTransport( k_EConnectionTypeUDP, nullptr );
	CUDPSocket::SetLayerInitialized( false );
	// Cleared last, since the connection lookups earlier in the shutdown need it to be true.
	sm_bInitialized = false;
}

// Counts only functions currently registered: 4 after GlobalInit with a manager whose
// registrations hold, and 0 without a manager or after shutdown.
int32_t CUDPConnection::GetFrameFunctionCount()
{
	int32_t c = 0;
	for ( const CBaseFrameFunction *pFunction : g_rgpUDPFrameFunctions )
		c += pFunction && pFunction->BIsRegistered() ? 1 : 0;
	return c;
}

// ---------------------------------------------------------------------------------------------
// The table

CUDPConnection *CUDPConnection::CreateConnection( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pConnectionCallback,
	uint32_t uNetFlags, INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback )
{
	// Zero is reserved as "no connection": InternalGetUDPConnection returns null for it without
	// searching, so an entry under zero could not be found.
	AssertMsg( 0 != hConnection, "0 != hConnection" );
	CUDPConnection *pConnection = new CUDPConnection;
	pConnection->BInit( hConnection, eMode, pConnectionCallback, uNetFlags, pKeyCallback, nullptr, pSSLCallback, nullptr );
	// From here the table owns the connection; the returned pointer is for use only and must not
	// be deleted by the caller.
	sm_HashMapPUDPConnection.InsertOrReplace( hConnection, pConnection );
	return pConnection;
}

// Returns null for handle zero, for an unknown handle and, with an assert, when the layer is not
// initialized. Callers in the receive and timer paths treat null as a connection that has already
// gone.
CUDPConnection *CUDPConnection::InternalGetUDPConnection( HConnection hConnection )
{
	if ( !sm_bInitialized )
	{
		AssertMsg( false, "CUDPConnection::InternalGetUDPConnection called without calling CUDPConnection::GlobalInit first" );
		return nullptr;
	}
	if ( hConnection == 0 )
		return nullptr;
	const int i = sm_HashMapPUDPConnection.Find( hConnection );
	return i == sm_HashMapPUDPConnection.InvalidIndex() ? nullptr : sm_HashMapPUDPConnection.Element( i );
}

void CUDPConnection::ForEachConnectionInTable( void ( *pfnVisit )( CNetConnection *pConnection, void *pvContext ), void *pvContext )
{
	for ( int i : sm_HashMapPUDPConnection )
		pfnVisit( sm_HashMapPUDPConnection.Element( i ), pvContext );
}

// The entry is removed while m_hConnection can still be read. The object is gone on return, so the
// caller must not touch it again, and must not be iterating over the table.
void CUDPConnection::RemoveFromTableAndDelete()
{
	sm_HashMapPUDPConnection.Remove( m_hConnection );
	delete this;
}

// Works in two passes, collecting matching handles and then acting on them, because destroying a
// connection alters the table. With bDestroy each match is deleted at once; otherwise it is told
// to disconnect with an OK result and this function leaves it in the table.
void CUDPConnection::CloseAllForLocalAddr( const CIPAndPort &adrLocal, bool bDestroy )
{
	CUtlVector< HConnection > vecHandles;
	for ( int i : sm_HashMapPUDPConnection )
	{
		if ( sm_HashMapPUDPConnection.Element( i )->GetLocalAddress().CompareAdr( adrLocal, false ) )
			vecHandles.Append( sm_HashMapPUDPConnection.Key( i ) );
	}
	for ( HConnection hConnection : vecHandles )
	{
		CUDPConnection *pConnection = InternalGetUDPConnection( hConnection );
		if ( !pConnection )
			continue;
		if ( bDestroy )
			pConnection->RemoveFromTableAndDelete();
		else
			pConnection->OnDisconnect( k_EResultOK );
	}
}

// Scans the whole table, since the key is our own handle and not the peer's ID. Only host-mode
// connections qualify, and the peer's ID, remote address and local address must all match, because
// different peers may pick the same ID.
CUDPConnection *CUDPConnection::FindIncoming( const CIPAndPort &adrLocal, const CIPAndPort &adrRemote, uint32_t unTheirID )
{
	for ( int i : sm_HashMapPUDPConnection )
	{
		CUDPConnection *pConnection = sm_HashMapPUDPConnection.Element( i );
		if ( pConnection->m_EConnectionMode == k_EConnectionModeHost && pConnection->m_nTheirConnectionID == unTheirID &&
			 pConnection->m_adrRemote.CompareAdr( adrRemote, false ) && pConnection->m_adrLocal.CompareAdr( adrLocal, false ) )
			return pConnection;
	}
	return nullptr;
}

void CUDPConnection::ValidateStatics( CValidator &validator )
{
	validator.Push( "CUDPConnection globals", nullptr, "CUDPConnection globals" );
	for ( int i : sm_HashMapPUDPConnection )
	{
		CUDPConnection *pConnection = sm_HashMapPUDPConnection.Element( i );
		// The table owns the connection's memory, so it is claimed here; Validate then lets the
		// connection account for what it holds itself.
		validator.ClaimMemory( pConnection );
		pConnection->Validate( validator, "CUDPConnection" );
	}
	validator.Pop();
}

// ---------------------------------------------------------------------------------------------
// Shared sockets

int CUDPConnection::GetOrCreateSharedSocket( bool bIPv6, const CIPAndPort &adrBind, uint32_t uNetFlags )
{
	// Completion-port receiving is the default; the caller has to set the flag to opt out.
	const bool bUseIOCP = !( uNetFlags & k_uNetFlagNoIOCP );
	// A reference into the shared table, so assigning to it below publishes the socket for later
	// callers.
	int &hSocket = sm_rghSocketShared[ SharedSocketIndex( bIPv6, bUseIOCP ) ];
	// An existing socket is returned as it is: adrBind and the remaining flags matter only to the
	// call that creates it.
	if ( hSocket != INVALID_SOCKET )
		return hSocket;
	CIPAndPort adrBound;
	const int hNewSocket = CNet::CreateBoundSocket( k_EConnectionTypeUDP, &adrBind, uNetFlags, &adrBound, true );
	// The slot is still INVALID_SOCKET at this point, so a later call tries again.
	if ( hNewSocket == INVALID_SOCKET )
		return INVALID_SOCKET;
	hSocket = hNewSocket;
	HSocketOwner &hOwner = bUseIOCP ? sm_hSocketOwnerSharedClientIOCP : sm_hSocketOwnerSharedClient;
	if ( hOwner != INVALID_HSOCKETOWNER )
		CNet::UnregisterSocketOwner( hOwner );
	hOwner = CNet::GetNextConnectionHandle( k_EConnectionTypeUDP );
	CNet::RegisterUDPSocketCallback( hOwner, &g_UDPConnectionRouter );
	// Only completion-port sockets need receives started here. The others are polled each time
	// BFrameFuncRunConnections runs.
	if ( bUseIOCP )
		CUDPSocket::BStartRecv( hSocket, hOwner, true, m_hConnection );
	return hSocket;
}

void CUDPConnectionRouter::UDPRecvPkt( int hSocket, const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt, uint64_t ulUserValue )
{
	// Must precede ReadUDPPktHdr, which is given no length and so depends on this check having
	// accepted the packet.
	if ( !BIsValidUDPPacket( pubPkt, cubPkt ) )
		return;
	const UDPPktHdr_t hdr = ReadUDPPktHdr( pubPkt );
	// The destination ID comes off the wire, so its connection type is tested before the table is
	// searched. An ID of another type, or one with no table entry, ends up in the
	// unknown-connection count.
	CUDPConnection *pConnection = CNet::GetConnectionType( hdr.m_nDstConnectionID ) == k_EConnectionTypeUDP
		? CUDPConnection::InternalGetUDPConnection( hdr.m_nDstConnectionID )
		: nullptr;
	if ( pConnection )
		pConnection->UDPRecvPkt( hSocket, adrFrom, pubPkt, cubPkt, ulUserValue );
	else
		CountUDPPktForUnknownConnection( hdr.m_EUDPPktType, hdr.m_cbMsg );
}

// A shared socket belongs to no single connection, so the error is only reported and no connection
// is closed.
void CUDPConnectionRouter::OnFatalSocketError( int, int nError )
{
	AssertMsg( false, "CUDPConnectionRouter: received fatal UDP error %d (%s)", nError, GetSocketErrorName( nError ) );
}

void CountUDPPktForUnknownConnection( uint8_t eType, uint32_t cbMsg )
{
	// Disconnects and empty datagrams for a connection that no longer exists are left out of the
	// statistic. A datagram with cbMsg 0 is ignored, while one with cbMsg 20 is counted.
	if ( eType == k_EUDPPktTypeDisconnect || ( eType == k_EUDPPktTypeDatagram && cbMsg == 0 ) )
		return;
	UDPStatIncrement( g_UDPStats.m_cUnknownConnectionPkts );
}

// ---------------------------------------------------------------------------------------------
// Frame functions

void CUDPConnection::GetLatencyFigures( int32_t *pnAverage, int32_t *pnMax, int32_t *pnMin )
{
	*pnAverage = g_rgnLatencyFigures[ 0 ];
	*pnMax = g_rgnLatencyFigures[ 1 ];
	*pnMin = g_rgnLatencyFigures[ 2 ];
}

bool CUDPConnection::BFrameFuncRunConnections( CFrameTimeLimit * )
{
	// Done ahead of the connection check, so the figures are refreshed even when there are no
	// connections. The guard avoids reading figures from a statistic without buckets.
	if ( g_StatMicroSecLatency.GetSampleBucketCount() > 0 )
	{
		g_rgnLatencyFigures[ 0 ] = int32_t( g_StatMicroSecLatency.GetAverage() );
		g_rgnLatencyFigures[ 1 ] = int32_t( g_StatMicroSecLatency.GetMax() );
		g_rgnLatencyFigures[ 2 ] = int32_t( g_StatMicroSecLatency.GetMin() );
	}
	if ( CNet::GetConnectionCount( k_EConnectionTypeUDP ) <= 0 )
		return false;
	bool bReceived = false;
	for ( bool bIPv6 : { false, true } )
	{
		// The second argument picks the polled sockets only; receives on completion-port sockets
		// are handled by the separate BProcessIOCPRecvs frame function.
		const int hSocket = sm_rghSocketShared[ SharedSocketIndex( bIPv6, false ) ];
		// The non-short-circuiting |= lets the IPv6 socket be polled even when IPv4 has already
		// received something.
		if ( hSocket != INVALID_SOCKET )
			bReceived |= CUDPSocket::BPollRecv( hSocket, &g_UDPConnectionRouter );
	}
	return bReceived;
}

// Drains every due acknowledgement in one call without consulting the time limit, so it always
// reports itself finished. The value stored with each item is not used.
bool CUDPConnection::BFrameFuncProcessACKs( CFrameTimeLimit * )
{
	if ( !sm_pSchedulerACK )
		return false;
	uint32_t unValue;
	for ( ;; )
	{
		const uint32_t hConnection = sm_pSchedulerACK->GetNextDueItem( &unValue );
		if ( hConnection == CScheduler::k_unNoItemDue )
			break;
		// A timer item carries a handle, not a pointer, so it may outlive its connection; the
		// lookup then yields null and the item is dropped.
		if ( CUDPConnection *pConnection = InternalGetUDPConnection( hConnection ) )
			pConnection->ProcessACKSToSend();
	}
	return false;
}

// Returns false once nothing more is due, and true when the time limit cut the work short and
// items may remain. Unlike the acknowledgement queue, each item's value is passed on to
// ProcessResends.
bool CUDPConnection::BFrameFuncProcessResends( CFrameTimeLimit *pLimit )
{
	if ( !sm_pSchedulerResend )
		return false;
	uint32_t unValue;
	for ( int cItems = 1;; ++cItems )
	{
		const uint32_t hConnection = sm_pSchedulerResend->GetNextDueItem( &unValue );
		if ( hConnection == CScheduler::k_unNoItemDue )
			return false;
		if ( CUDPConnection *pConnection = InternalGetUDPConnection( hConnection ) )
			pConnection->ProcessResends( unValue );
		// Items whose connection has gone count too. The remainder test comes first so the limit
		// is queried only on every 999th item, and without a limit the queue is drained
		// completely.
		if ( cItems % k_cResendItemsPerLimitCheck == 0 && pLimit && pLimit->BLimitReached() )
			return true;
	}
}
