// The TCP transport's module and the connection's life: the table and its record for the network
// core, creation, outgoing connect, accepted sockets, shutdown, close and destruction.
#include "common/transports/tcpconnection.h"
#include "common/transports/websocketconnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/logging/logger.h"
#include "common/net/netmisc.h"
#include "common/netfilter/netfilterencryption.h"
#include "common/net/nettransport.h"
#include "common/runtime/completionportmanager.h"
#include "common/runtime/framefunction.h"
#include "common/tls/opensslconnection.h"
#include "common/tls/opensslcontext.h"
#include "common/transports/tcphost.h"
#include "common/transports/tcpstats.h"
#include "common/transports/wsasendthread.h"
#include "raro1/convar.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

namespace
{
// Goes to TCP_USER_TIMEOUT: how long sent data may stay unacknowledged before the kernel gives the
// connection up.
constexpr int k_cMilliSecUserTimeout = 8000;
constexpr int k_cConnectionsPresizedForServers = 16384;
// How long shutdown gives the send thread to finish the writes and closes queued before it.
constexpr int32_t k_cMilliSecShutdownSendWait = 2000;

ConVar net_loopback( "@net_loopback", "1" );

// The network core's view of the TCP table.
class CTCPTransport : public INetTransport
{
public:
	CNetConnection *CreateConnection( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pConnectionCallback, uint32_t uNetFlags,
		INetKeyCallback *pKeyCallback, IStreamParser *pStreamParser, INetSSLConnectionCallback *pSSLCallback ) override
	{
		return CTCPConnection::CreateConnection( hConnection, eMode, pConnectionCallback, uNetFlags, pKeyCallback, pStreamParser, pSSLCallback );
	}
	CNetConnection *FindConnection( HConnection hConnection ) override { return CTCPConnection::InternalGetTCPConnection( hConnection ); }
	int32_t GetConnectionCount() override { return CTCPConnection::GetConnectionCount(); }
	// A handle that is no longer in the table gives false, the same answer as a connection that
	// refuses.
	bool BTransmitFile( HConnection hConnection ) override
	{
		CTCPConnection *pConnection = CTCPConnection::InternalGetTCPConnection( hConnection );
		return pConnection && pConnection->BTransmitFile();
	}
	bool BReceiveFile( HConnection hConnection ) override
	{
		CTCPConnection *pConnection = CTCPConnection::InternalGetTCPConnection( hConnection );
		return pConnection && pConnection->BReceiveFile();
	}
	void ForEachConnection( void ( *pfnVisit )( CNetConnection *, void * ), void *pvContext ) override;
	void GlobalShutdown() override { CTCPConnection::GlobalShutdown(); }
	bool BRunHosts( CFrameTimeLimit *pLimit ) override { return CTCPHost::BProcessCompletedAccepts( pLimit ); }
	// The cast is unchecked, so the caller must pass a connection that came from this transport.
	int64_t GetLastPollTime( CNetConnection *pConnection ) override { return static_cast< CTCPConnection * >( pConnection )->GetLastPollTime(); }
	void ValidateStatics( CValidator &validator ) override
	{
		CTCPConnection::ValidateStatics( validator );
		CTCPHost::ValidateStatics( validator );
	}
};
CTCPTransport s_TCPTransport;
} // namespace

TCPStats_t g_TCPStats;

// Built on the first call, so it does not depend on the order in which static objects of different
// source files are constructed. GlobalInit makes that first call.
CDebugStatCounter &TCPStatSentBytes()
{
	static CDebugStatCounter s_stat( "client/TCPConnection/SentBytes" );
	return s_stat;
}

CDebugStatCounter &TCPStatRecvBytes()
{
	static CDebugStatCounter s_stat( "client/TCPConnection/RecvBytes" );
	return s_stat;
}

bool CTCPConnection::sm_bInitialized = false;
CUtlHashMap< HConnection, CTCPConnection * > CTCPConnection::sm_HashMapPTCPConnection;

void CTCPTransport::ForEachConnection( void ( *pfnVisit )( CNetConnection *, void * ), void *pvContext )
{
	CTCPConnection::ForEachConnection( pfnVisit, pvContext );
}

// ---------------------------------------------------------------------------------------------
// The module

void CTCPConnection::GlobalInit( int eMode, CFrameFunctionMgr *pFrameFunctionMgr )
{
	// A repeated call changes nothing, even with another mode or frame manager, until
	// GlobalShutdown clears the flag.
	if ( sm_bInitialized )
		return;
	CQProfScope scope( "CTCPConnection::GlobalInit()", k_nBudgetGroupNetwork );
	sm_bInitialized = true;
	// Touched here so the counters exist (and are listed) before the first byte moves.
	TCPStatSentBytes();
	TCPStatRecvBytes();
	CNet::RegisterTransport( k_EConnectionTypeTCP, &s_TCPTransport );
	CWebSocketConnection::RegisterTransport();
	// Encrypted (0x8) connections are refused unless their filter can be made.
	InstallNetFilterEncryption();
	GetTCPSendThread().SetCompletionRoutine( ThreadedFunc_QueueToMainThread );
	CNet::Init( eMode, pFrameFunctionMgr );
	if ( eMode == 1 )
		sm_HashMapPTCPConnection.EnsureCapacity( k_cConnectionsPresizedForServers );
	pFrameFunctionMgr->RegisterStaticFunction( BFrameFuncRunConnections, "CTCPConnection::BFrameFuncRunConnections", k_EFrameTypeRunUntilCompleted );
}

void CTCPConnection::GlobalShutdown()
{
	// WebSockets run over TCP connections: they go first. Accepts that completed after their host
	// closed are turned away and freed.
	CWebSocketConnection::GlobalShutdown();
	CTCPHost::BProcessCompletedAccepts( nullptr );
	// The iterator is taken afresh each round because deleting a connection removes its table
	// entry, which would upset a walk in progress.
	while ( sm_HashMapPTCPConnection.Count() > 0 )
	{
		const int idx = *sm_HashMapPTCPConnection.begin();
		sm_HashMapPTCPConnection.Element( idx )->RemoveFromTableAndDelete();
	}
	sm_HashMapPTCPConnection.Purge();
	CWSASendThread &sendThread = GetTCPSendThread();
	// Checked only after the loop above, since closing a connection's socket may itself have
	// started the thread. The wait is bounded, so a stuck write cannot hold shutdown up for ever.
	if ( sendThread.BRunning() )
	{
		// The closes just queued still go out, behind what was written before them.
		sendThread.WaitForEmptyQueue( k_cMilliSecShutdownSendWait );
		sendThread.StopAndJoin();
	}
	// From here GlobalInit does its full work again.
	sm_bInitialized = false;
}

// Makes the connection and enters it in the table under its handle; RemoveFromTableAndDelete is
// the way out again. The handle must be new and not 0: an entry already under it would be replaced
// without its object being deleted.
CTCPConnection *CTCPConnection::CreateConnection( HConnection hConnection, EConnectionMode eMode, IConnectionCallback *pCallback, uint32_t uNetFlags,
	INetKeyCallback *pKeyCallback, IStreamParser *pStreamParser, INetSSLConnectionCallback *pSSLCallback )
{
	AssertMsg( sm_bInitialized, "CTCPConnection not initialized, was GlobalInit called?" );
	CTCPConnection *pTCPConnection = new CTCPConnection;
	pTCPConnection->BInit( hConnection, eMode, pCallback, uNetFlags, pKeyCallback, pStreamParser, pSSLCallback, nullptr );
	AssertMsg( sm_bInitialized, "CTCPConnection not initialized, was Init called?" );
	AssertMsg( 0 != pTCPConnection->GetHConnection(), "0 != pTCPConnection->GetHConnection()" );
	sm_HashMapPTCPConnection.InsertOrReplace( hConnection, pTCPConnection );
	// A polled connection holds a polling reference for as long as it is in the table;
	// RemoveFromTableAndDelete gives it back.
	if ( uNetFlags & k_uNetFlagNoIOCP )
		pTCPConnection->AddPollingRef();
	return pTCPConnection;
}

CTCPConnection *CTCPConnection::InternalGetTCPConnection( HConnection hConnection )
{
	// Handle 0 stands for no connection and is not looked up.
	if ( hConnection == 0 )
		return nullptr;
	const int idx = sm_HashMapPTCPConnection.Find( hConnection );
	return idx == sm_HashMapPTCPConnection.InvalidIndex() ? nullptr : sm_HashMapPTCPConnection.Element( idx );
}

int32_t CTCPConnection::GetConnectionCount()
{
	return sm_HashMapPTCPConnection.Count();
}

// The walk runs over the live table, so the visitor must not create or delete connections.
// DestroyAllForOwner shows the way to do that: collect first, then act.
void CTCPConnection::ForEachConnection( void ( *pfnVisit )( CNetConnection *, void * ), void *pvContext )
{
	for ( int idx : sm_HashMapPTCPConnection )
		pfnVisit( sm_HashMapPTCPConnection.Element( idx ), pvContext );
}

// Works in two passes, because RemoveFromTableAndDelete changes the table that the first pass is
// walking.
void CTCPConnection::DestroyAllForOwner( const CIPAndPort &adrLocal )
{
	CQProfScope scope( "CTCPConnection::DestroyAllForOwner", k_nBudgetGroupNetwork );
	CUtlVector< CTCPConnection * > vecDoomed;
	for ( int idx : sm_HashMapPTCPConnection )
	{
		CTCPConnection *pConnection = sm_HashMapPTCPConnection.Element( idx );
		if ( pConnection->GetLocalAddress().CompareAdr( adrLocal, false ) )
			vecDoomed.Append( pConnection );
	}
	for ( int i = 0; i < vecDoomed.Count(); ++i )
		vecDoomed[ i ]->RemoveFromTableAndDelete();
}

// A step, not a scale: 9999 queued records still give 0, 10000 give 100.
int32_t CTCPConnection::GetLoadHint()
{
	return GetQueuedRecordCount() > 9999 ? 100 : 0;
}

// An unknown handle reads as 0, so the caller cannot tell a connection that is gone from one with
// nothing outstanding. The byte count below behaves the same way.
int32_t CTCPConnection::GetOutstandingSends( HConnection hConnection )
{
	CTCPConnection *pConnection = InternalGetTCPConnection( hConnection );
	return pConnection ? pConnection->GetOutstandingSends() : 0;
}

int32_t CTCPConnection::GetOutstandingSendBytes( HConnection hConnection )
{
	CTCPConnection *pConnection = InternalGetTCPConnection( hConnection );
	return pConnection ? pConnection->GetOutstandingSendBytes() : 0;
}

void CTCPConnection::WaitForSendThread( int32_t cSteps )
{
	GetTCPSendThread().WaitForEmptyQueue( cSteps );
}

// The table holds only pointers, so its own storage is claimed first and then each connection
// object with what it owns.
void CTCPConnection::ValidateStatics( CValidator &validator )
{
	validator.Push( "CTCPConnection Globals", nullptr, "CTCPConnection" );
	sm_HashMapPTCPConnection.Validate( validator, "sm_HashMapPTCPConnection" );
	for ( int idx : sm_HashMapPTCPConnection )
	{
		CTCPConnection *pConnection = sm_HashMapPTCPConnection.Element( idx );
		validator.ClaimMemory( pConnection );
		pConnection->Validate( validator, "CTCPConnection" );
	}
	validator.Pop();
}

// ---------------------------------------------------------------------------------------------
// The connection

CTCPConnection::CTCPConnection() : m_stimeBacklogStart( CSTime::LServerTimeCur() ), m_stimeLastPoll( CSTime::LServerTimeCur() ) {}

// CloseSocket comes first, so that receiving is stopped and the socket handed off before the
// buffers are freed.
CTCPConnection::~CTCPConnection()
{
	CloseSocket();
	g_pMemAllocKestrel()->Free( m_pubRecvBuffer, __FILE__, __LINE__ );
	m_pubRecvBuffer = nullptr;
	g_pMemAllocKestrel()->Free( m_pubMsgIncoming, __FILE__, __LINE__ );
	m_pubMsgIncoming = nullptr;
	DiscardQueuedSends();
	if ( m_pConnectionRemoteIntraProcess )
	{
		// The two ends of an in-process pair point at each other. The partner's pointer is cleared
		// so that it does not reach into this object later, and the total over all connections
		// drops by what this end still had outstanding: with 3 left, by 3.
		m_pConnectionRemoteIntraProcess->m_pConnectionRemoteIntraProcess = nullptr;
		m_pConnectionRemoteIntraProcess = nullptr;
		sm_cOutstandingIntraProcessRecvsAllConnections.fetch_sub( m_cOutstandingIntraProcessRecvs, std::memory_order_acq_rel );
		m_cOutstandingIntraProcessRecvs = 0;
	}
	AssertMsg( m_cOutstandingIntraProcessRecvs == 0, "m_cOutstandingIntraProcessRecvs == 0" );
}

void CTCPConnection::StopRecv()
{
	if ( !m_pRecvState )
		return;
	// A read in flight sees this and ends as "SocketAlreadyClosed"; set before the socket's close is
	// queued, so a read that finds the socket closed always sees it. A read being posted is queued on
	// the socket first, and the close completes it.
	{
		std::lock_guard< std::mutex > lock( m_pRecvState->m_mutexPost );
		m_pRecvState->m_bActive.store( false, std::memory_order_release );
	}
	// Done after the lock's scope has ended: the mutex lives inside the state, which may be freed
	// with this reference. Clearing the pointer makes a second StopRecv return at once.
	m_pRecvState->Release();
	m_pRecvState = nullptr;
}

// True means the caller may go on: the connection uses no TLS, already has its TLS object, or has
// just been given one. False means only that TLS is wanted and no context could be had.
bool CTCPConnection::BAttachSSLConnection()
{
	if ( !m_pSSLConnectionData || m_pSSLConnectionData->m_pSSLConnection )
		return true;
	INetSSLConnectionCallback *pSSLCallback = m_pSSLConnectionData->m_pSSLCallback;
	COpenSSLContext *pContext = pSSLCallback ? pSSLCallback->GetSSLContextForNewConnection( this ) : nullptr;
	if ( !pContext )
		return false;
	COpenSSLConnection *pSSLConnection = new COpenSSLConnection( this, pContext->GetConnectionType(), pContext, CNet::GetWorkThreadPool(), nullptr, nullptr );
	// Hands over a size set before the TLS object existed; later changes reach it through
	// SetRecvBufferSize.
	pSSLConnection->SetRecvBufferSize( m_cubRecvBufferSize );
	m_pSSLConnectionData->m_pSSLConnection = pSSLConnection;
	// Gives back the reference that came with the context from the callback. The failure return
	// above has none to give back.
	pContext->Release();
	return true;
}

// Starts an attempt towards the first address of the list; the count is ignored. True means only
// that the attempt is under way, not that the peer has answered.
bool CTCPConnection::BInternalAsyncConnect( const CIPAndPort *pAddrs, int32_t, const CIPAndPort *pLocalAddr, uint32_t uNetFlags, int32_t eFakeStateOverride )
{
	AssertMsg( k_EConnectionStateUnconnected == m_EConnectionState, "k_EConnectionStateUnconnected == m_EConnectionState" );
	m_adrRemote = pAddrs[ 0 ];
	CIPAndPort adrLocal;
	if ( pLocalAddr )
		adrLocal = *pLocalAddr;
	// One IPv6 address on either side makes the whole attempt IPv6. Both addresses then have to be
	// in that family, so an IPv4 one is turned into its IPv4-mapped form below.
	if ( m_adrRemote.GetType() == k_EIPTypeV6 || adrLocal.GetType() == k_EIPTypeV6 )
		uNetFlags |= k_uNetFlagAllowIPv6;
	m_uNetFlags |= uNetFlags & k_uNetFlagAllowIPv6;
	m_adrLocal = adrLocal;
	if ( uNetFlags & k_uNetFlagAllowIPv6 )
	{
		m_adrRemote.BConvertIPv4ToMapped();
		if ( !( uNetFlags & k_uNetFlagUnboundSocket ) && m_adrLocal.IsValid() )
			m_adrLocal.BConvertIPv4ToMapped();
	}

	m_bRecvZeroSeen = false;
	// Port 0 lets the kernel pick an ephemeral port, which is what an outgoing connection is
	// expected to use.
	if ( m_adrLocal.m_usPort != 0 )
	{
		char szRemote[ 64 ], szLocal[ 64 ];
		m_adrRemote.ToString( szRemote, sizeof( szRemote ), false );
		m_adrLocal.ToString( szLocal, sizeof( szLocal ), false );
		AssertMsg( false,
			"Tried to initiate an outbound connection to %s, bound to local address %s.  An ephemeral local port should be used for outbound TCP conections!  How does this work?",
			szRemote, szLocal );
	}
	AssertMsg( INVALID_SOCKET == m_hSocket, "INVALID_SOCKET == m_hSocket" );

	// The polling choice was made when the connection was created and may be absent from this
	// call's flags, so it is added here for the socket to suit the connection's mode.
	const uint32_t uSocketFlags = uNetFlags | ( m_uNetFlags & k_uNetFlagNoIOCP );
	const CIPAndPort adrBind = m_adrLocal;
	const int hSocket = CNet::CreateBoundSocket( k_EConnectionTypeTCP, &adrBind, uSocketFlags, nullptr, !( uNetFlags & k_uNetFlagUnboundSocket ) );
	if ( hSocket == INVALID_SOCKET )
		return false;
	// Socket, state and ownership are set before the next step that can fail, because CloseSocket
	// closes only a socket the connection owns.
	m_hSocket = hSocket;
	m_EConnectionState = k_EConnectionStateConnecting;
	m_bOwnsSocket = true;
	TCPStatAdd( g_TCPStats.m_cConnectsStarted );

	// The TLS object is attached before connecting, so a missing context ends the attempt before
	// anything reaches the peer.
	if ( !BAttachSSLConnection() )
	{
		char szRemote[ 64 ];
		m_adrRemote.ToString( szRemote, sizeof( szRemote ), false );
		LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, 3, nullptr,
			"CTCPConnection::BInternalAsyncConnect: GetSSLContextForNewConnection returned null, aborting connect to %s\n", szRemote );
		CloseSocket();
		return false;
	}

	SetFakeLocalSystemState( eFakeStateOverride );
	// A simulated network state can replace the real connect: a reset fails at once, a hold
	// reports a started attempt without calling connect, and no action goes on to the real one.
	switch ( m_eFakeStateAction )
	{
	case k_nFakeStateActionNone:
		break;
	case k_nFakeStateActionReset:
		CloseSocket();
		return false;
	case k_nFakeStateActionHold:
		// The base's simulated time-out ends the attempt.
		AssertMsg( m_usecFakeStateHoldPoll < INT64_MAX, "m_stimeFakeTimeout.LTime() < INT64_MAX" );
		return true;
	default:
		AssertMsg( false, "Unexpected simulated network state action %d", int( m_eFakeStateAction ) );
		CloseSocket();
		return false;
	}

	uint8_t rgubAddress[ 128 ];
	const size_t cubAddress = m_adrRemote.ToSockadr( rgubAddress, sizeof( rgubAddress ) );
	if ( BUseIOCP() )
	{
		// Every write of the connection would go through the send thread: without it there is no
		// connection.
		if ( !GetTCPSendThread().EnsureStarted() )
		{
			CloseSocket();
			TCPStatAdd( g_TCPStats.m_cConnectsFailed );
			return false;
		}
		// The record carries the handle, the connection and, in its caller area, a copy of the
		// remote address. Its completion routine passes it on to the main thread.
		CompletionData_t *pRecord =
			g_CompletionPortManager.AllocCompletionData( IOTYPE_CONNECT, ThreadedFunc_QueueToMainThread, m_hSocket, int32_t( m_hConnection ), 0, this );
		memcpy( static_cast< void * >( pRecord->rgpvCallerArea ), &m_adrRemote, sizeof( CIPAndPort ) );
		// The pending connect counts as one outstanding send of 0 bytes. It is counted before the
		// call, so that a quick completion cannot find it uncounted.
		IncrementSends( this, 0 );
		if ( AsyncSocketConnect( m_hSocket, reinterpret_cast< const sockaddr * >( rgubAddress ), uint32_t( cubAddress ), pRecord ) != 0 )
		{
			// A connect that fails to start posts no completion, so the record is freed and the
			// count taken back here.
			g_CompletionPortManager.FreeCompletionData( pRecord );
			DecrementSends( this, 0 );
			CloseSocket();
			TCPStatAdd( g_TCPStats.m_cConnectsFailed );
			return false;
		}
	}
	else if ( connect( m_hSocket, reinterpret_cast< const sockaddr * >( rgubAddress ), socklen_t( cubAddress ) ) < 0 && errno != EINPROGRESS )
	{
		TCPStatAdd( g_TCPStats.m_cConnectsFailed );
		return false;
	}

	const int nUserTimeout = k_cMilliSecUserTimeout;
	setsockopt( m_hSocket, IPPROTO_TCP, TCP_USER_TIMEOUT, &nUserTimeout, sizeof( nUserTimeout ) );
	return true;
}

void CTCPConnection::OnConnectionSucceeded()
{
	TCPStatAdd( g_TCPStats.m_cConnectionsSucceeded );
	// Only now is the local address final, since the kernel chose the port while connecting.
	GetSocketLocalAddress( m_hSocket, &m_adrLocal );
	// Turns off Nagle's algorithm, so that small messages go out at once instead of waiting for
	// earlier data to be acknowledged.
	const int nOne = 1;
	const int iRet = setsockopt( m_hSocket, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof( nOne ) );
	AssertMsg( 0 == iRet, "0 == iRet || (IsOSX() && errno == EINVAL)" );
	// Copied because the base call may run owner code that deletes this object. The check after it
	// then needs only this copy and the value of the pointer, and reads members only once the
	// table still maps the handle to this object.
	const HConnection hConnection = m_hConnection;
	CNetConnection::OnConnectionSucceeded();
	// The owner may have let go of the connection inside its callback.
	if ( InternalGetTCPConnection( hConnection ) != this || !BUseIOCP() )
		return;
	AssertMsg( !m_pubRecvBuffer, "!m_pubRecvBuffer" );
	// With the owner-starts flag the first read is left to the owner. The state is tested as well
	// because the callback may have closed the socket and kept the object.
	if ( !( m_uNetFlags & k_uNetFlagRawRecvOwnerStarts ) && m_EConnectionState != k_EConnectionStateUnconnected )
		StartRecv();
}

// Counts attempts that fail after they were started; BInternalAsyncConnect counts those that fail
// while it is still running.
void CTCPConnection::OnConnectFailure( EResult eResult, uint64_t ulExtended )
{
	TCPStatAdd( g_TCPStats.m_cConnectsFailed );
	CNetConnection::OnConnectFailure( eResult, ulExtended );
}

// Takes over an accepted socket. Failure is not returned: the socket is closed, the state becomes
// unconnected and the owner gets no call from here, so a caller who needs to know must look at the
// state.
void CTCPConnection::SetIncoming( int hSocket, const CIPAndPort &adrRemote )
{
	CNetConnection::SetIncoming( hSocket, adrRemote );
	if ( !BAttachSSLConnection() )
	{
		char szRemote[ 64 ];
		m_adrRemote.ToString( szRemote, sizeof( szRemote ), false );
		LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, 3, nullptr,
			"CTCPConnection::SetIncoming: GetSSLContextForNewConnection returned null, disconnecting %s\n", szRemote );
		CloseSocket();
		return;
	}
	AssertMsg( BUseIOCP(), "BUseIOCP()" );
	if ( !GetTCPSendThread().EnsureStarted() )
	{
		CloseSocket();
		return;
	}
	const int nOne = 1;
	const int iRet = setsockopt( m_hSocket, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof( nOne ) );
	AssertMsg( 0 == iRet, "0 == iRet" );
	AssertMsg( !m_pubRecvBuffer, "!m_pubRecvBuffer" );
	if ( !( m_uNetFlags & k_uNetFlagRawRecvOwnerStarts ) && m_EConnectionState != k_EConnectionStateUnconnected )
		StartRecv();
	// With TLS the TCP connection alone is not yet usable, so the owner is not told here; the flag
	// records that the handshake still has to finish.
	if ( m_pSSLConnectionData )
		m_bSSLHandshakePending = true;
	else
		m_pConnectionCallback->OnIncomingConnectionEstablished( m_hConnection, m_adrRemote, m_adrLocal );
}

// Ends only the sending direction, so the peer's remaining data can still arrive. It works once:
// the state leaves connected here, and a second call returns false.
bool CTCPConnection::BGracefulShutdown()
{
	if ( m_EConnectionState != k_EConnectionStateConnected )
		return false;
	m_EConnectionState = k_EConnectionStateDisconnecting;
	if ( BUseIOCP() )
	{
		// The writes of this mode go through the send thread, so the shutdown has to take its turn
		// there; a direct call could cut off data still queued. True therefore means accepted, not
		// done.
		GetTCPSendThread().QueueShutdown( m_hSocket );
		return true;
	}
	// Sends the socket has not taken yet go out first; the last write shuts it down.
	if ( !m_queueSendBuffers.IsEmpty() )
	{
		m_bShutdownAfterSends = true;
		return true;
	}
	return PlatformSocketShutdown( m_hSocket, SHUT_WR ) == 0;
}

// May be called repeatedly: without a socket it only stops receiving and resets the state. The
// owner is not notified. When the send thread takes the close, the descriptor is still open on
// return, though the connection has already forgotten it.
void CTCPConnection::CloseSocket()
{
	CQProfScope scope( "CTCPConnection::CloseSocket()", k_nBudgetGroupNetwork );
	StopRecv();
	// A socket the connection does not own is only forgotten, not closed.
	if ( m_hSocket != INVALID_SOCKET && m_bOwnsSocket )
	{
		// Behind the writes queued for the socket; with no send thread none can be, and it closes now.
		CWSASendThread &sendThread = GetTCPSendThread();
		if ( sendThread.EnsureStarted() )
			sendThread.QueueClose( m_hSocket );
		else
			PlatformSocketClose( m_hSocket );
	}
	m_hSocket = INVALID_SOCKET;
	m_bOwnsSocket = false;
	m_EConnectionState = k_EConnectionStateUnconnected;
}

void CTCPConnection::OnDisconnect( EResult eResult )
{
	// Counted before the base takes over; nothing of this object is touched after that call.
	if ( m_EConnectionMode == k_EConnectionModeClient && BAreSendsCompleted() )
		TCPStatAdd( g_TCPStats.m_cClientDisconnectsWhileUsable );
	CNetConnection::OnDisconnect( eResult );
}

void CTCPConnection::LogDisconnect( int nError, const char *pchFunction, const char *pchCall )
{
	char szRemote[ 64 ];
	m_adrRemote.ToString( szRemote, sizeof( szRemote ), false );
	const int32_t cSends = GetOutstandingSends();
	const int64_t cubBytes = GetOutstandingSendBytes();
	// Decides the log level, 4 for quiet and 3 otherwise. An error with 0 sends and 0 bytes
	// outstanding is quiet when the remote is outside the private 10 network; the same error with
	// 2 sends outstanding is not.
	const bool bQuiet = nError == 0 || ( cSends == 0 && cubBytes == 0 && !BIsInPrivate10Network( m_adrRemote ) );
	TCPStatAdd( nError == 0 ? g_TCPStats.m_cDisconnectsNormal : g_TCPStats.m_cDisconnectsError );
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, bQuiet ? 4 : 3, nullptr,
		"%s: %s returned %s %d (%s), disconnecting TCP connection. %d sends, %lld bytes outstanding %s\n", pchFunction, pchCall,
		nError == 0 ? "normal disconnect" : "error", nError, GetSocketErrorName( nError ), cSends, ( long long )cubBytes, "on this connection." );
}

// The entry leaves the table before the object is deleted, so no lookup can return a dying
// connection. Pointers to it are invalid once this returns; a caller that may outlive it should
// keep the handle.
void CTCPConnection::RemoveFromTableAndDelete()
{
	if ( m_hConnection != 0 )
	{
		// Matches the reference CreateConnection took; the count is tested so that it is not
		// released twice.
		if ( !BUseIOCP() && GetPollingRefCount() > 0 )
			ReleasePollingRef();
		sm_HashMapPTCPConnection.Remove( m_hConnection );
	}
	delete this;
}

// The size is kept in up to three places: here, in the read state and in the TLS object. Those
// that exist are updated now, and a TLS object made later gets the value when it is attached.
bool CTCPConnection::SetRecvBufferSize( int32_t cub )
{
	m_cubRecvBufferSize = cub;
	if ( m_pRecvState )
		m_pRecvState->m_cubRecvSize = cub;
	// The cast relies on BAttachSSLConnection, which creates this type.
	if ( m_pSSLConnectionData && m_pSSLConnectionData->m_pSSLConnection )
		static_cast< COpenSSLConnection * >( m_pSSLConnectionData->m_pSSLConnection )->SetRecvBufferSize( cub );
	return true;
}

// File transfer is not offered on this transport: the answer is false in every state, and the
// assertion reports only calls on a connected socket. BReceiveFile asserts regardless of state.
bool CTCPConnection::BTransmitFile()
{
	if ( m_EConnectionState == k_EConnectionStateConnected )
		AssertMsg( false, "%s called", "BTransmitFile" );
	return false;
}

bool CTCPConnection::BReceiveFile()
{
	AssertMsg( false, "%s called", "BReceiveFile" );
	return false;
}

void CTCPConnection::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CTCPConnection", this, pchName );
	CNetConnection::Validate( validator, "CNetConnection" );
	m_queueSendBuffers.Validate( validator, "m_queueSendBuffers" );
	// The loop condition only guards against an empty queue; the walk itself ends at the break,
	// once the tail's data has been claimed and before the index moves past it.
	for ( int i = m_queueSendBuffers.HeadIndex(); !m_queueSendBuffers.IsEmpty(); i = m_queueSendBuffers.NextIndex( i ) )
	{
		validator.ClaimMemory( m_queueSendBuffers.Element( i ).m_pubData );
		if ( i == m_queueSendBuffers.TailIndex() )
			break;
	}
	if ( m_pRecvState )
	{
		validator.ClaimMemory( m_pRecvState );
		// A buffer over external memory is not claimed, because that memory is not the state's
		// own.
		if ( m_pRecvState->m_bufMsg.Base() && !m_pRecvState->m_bufMsg.IsExternallyAllocated() )
			validator.ClaimMemory( m_pRecvState->m_bufMsg.Base() );
	}
	if ( m_pubRecvBuffer )
		validator.ClaimMemory( m_pubRecvBuffer );
	if ( m_pubMsgIncoming )
		validator.ClaimMemory( m_pubMsgIncoming );
	validator.Pop();
}
