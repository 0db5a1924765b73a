// Connection handles: allocation per type, the look-up through the transports' tables, and the
// handle operations that forward to one operation of the connection.
#include "common/net/net.h"
#include "common/net/netconnection.h"
#include "common/net/netfilter.h"
#include "common/net/nettransport.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

namespace
{
// The next handle of each type, indexed by type; they advance by 4, so a handle keeps its type in
// its low two bits.
uint32_t s_rgunNextConnectionHandle[ 4 ] = { 0, k_EConnectionTypeTCP, k_EConnectionTypeUDP, k_EConnectionTypeWebSocket };

// Also guards the index into s_rgunNextConnectionHandle: slot 0 stands for no type, and a value
// above 3 would lie past the array.
bool BKnownType( uint32_t eType )
{
	return eType >= k_EConnectionTypeTCP && eType <= k_EConnectionTypeWebSocket;
}

// What the owner sees of a connection's address: IPv4-mapped addresses of dual-stack connections as
// IPv4, unless the connection keeps them.
CIPAndPort AddressForOwner( CIPAndPort adr, uint32_t uNetFlags )
{
	// adr is a copy, so the conversion does not touch the address the connection itself holds.
	if ( ( uNetFlags & k_uNetFlagAllowIPv6 ) && !( uNetFlags & k_uNetFlagKeepMappedAddresses ) )
		adr.BConvertMappedToIPv4();
	return adr;
}
} // namespace

// Returns the type's current counter value and moves the counter on. TCP handles run 1, 5, 9 and
// UDP handles 2, 6, 10, so two types cannot produce the same handle. An unknown type asserts and
// gives 0, the invalid handle.
HConnection CNet::GetNextConnectionHandle( EConnectionType eType )
{
	if ( !BKnownType( eType ) )
	{
		AssertMsg( false, "Unknown connection type: %u", unsigned( eType ) );
		return 0;
	}
	uint32_t &unNext = s_rgunNextConnectionHandle[ eType ];
	const HConnection hConnection = unNext;
	// 0 and ~0 are never handed out: the counter steps over them.
	const uint32_t unFollowing = hConnection + 4;
	// A step of 8 keeps the low two bits just as 4 does. For type 3, 0xFFFFFFFB + 4 would be ~0,
	// so the counter goes to 0xFFFFFFFB + 8, which wraps to 3.
	unNext = ( unFollowing == 0 || unFollowing == ~0u ) ? hConnection + 8 : unFollowing;
	AssertMsg( 0 != hConnection, "0 != hConnection" );
	AssertMsg( ( uint32_t )~0 != hConnection, "(uint)~0 != hConnection" );
	return hConnection;
}

// Sets the counter as given, without checking that the low two bits of hNext match eType; the
// caller must pass a value that fits.
void CNet::SetNextConnectionHandleForTesting( EConnectionType eType, HConnection hNext )
{
	if ( BKnownType( eType ) )
		s_rgunNextConnectionHandle[ eType ] = hNext;
}

// Reads the type from the handle alone, so it says nothing about whether the connection exists.
// Handle 6 gives 6 & 3 = 2, UDP; handle 8 gives 0, no type.
EConnectionType CNet::GetConnectionType( HConnection hConnection )
{
	const uint32_t eType = hConnection & 3;
	return BKnownType( eType ) ? EConnectionType( eType ) : EConnectionType( 0 );
}

// The look-up behind the handle operations below. It returns null for handle 0 without a
// complaint, asserts on a non-zero handle whose low bits name no type, and returns null when the
// type has no transport or the transport does not know the handle. Callers must therefore expect
// null for a connection that has already gone.
CNetConnection *CNet::InternalGetNetConnection( HConnection hConnection )
{
	if ( hConnection == 0 )
		return nullptr;
	const EConnectionType eType = GetConnectionType( hConnection );
	if ( eType == 0 )
	{
		AssertMsg( false, "Invalid connection type %d hConn=%x", int( eType ), hConnection );
		return nullptr;
	}
	INetTransport *pTransport = GetTransport( eType );
	return pTransport ? pTransport->FindConnection( hConnection ) : nullptr;
}

// Counts TCP and UDP connections only; WebSocket, though a known type, asserts and gives 0.
int32_t CNet::GetConnectionCount( EConnectionType eType )
{
	if ( eType != k_EConnectionTypeTCP && eType != k_EConnectionTypeUDP )
	{
		Assert( false );
		return 0;
	}
	INetTransport *pTransport = GetTransport( eType );
	return pTransport ? pTransport->GetConnectionCount() : 0;
}

// ---------------------------------------------------------------------------------------------
// Handle operations

bool CNet::BIsValidConnection( HConnection hConnection )
{
	return InternalGetNetConnection( hConnection ) != nullptr;
}

// True means that the connection was found and asked to disconnect, not that the disconnect has
// finished.
bool CNet::AsyncDisconnect( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
		return false;
	pNetConnection->AsyncDisconnect();
	return true;
}

bool CNet::BGracefulShutdown( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->BGracefulShutdown() : false;
}

bool CNet::ReportDisconnect( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
		return false;
	// Reported with k_EResultOK, so the connection's handler sees a disconnect without an error.
	pNetConnection->OnDisconnect( k_EResultOK );
	return true;
}

bool CNet::RemoveAndDeleteConnection( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
		return false;
	// The connection is deleted by this call, so pointers to it must not be used afterwards; the
	// handle then no longer finds it.
	pNetConnection->RemoveFromTableAndDelete();
	return true;
}

bool CNet::AsyncDisconnectAndDestroy( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
		return false;
	// An unconnected connection has no disconnect to wait for, so it is destroyed directly.
	if ( pNetConnection->GetConnectionState() == k_EConnectionStateUnconnected )
		return DestroyConnection( hConnection );
	// The mark goes on before the disconnect starts, so it is already in place whenever the
	// disconnect is reported.
	pNetConnection->SetDestroyOnDisconnect();
	return AsyncDisconnect( hConnection );
}

// An unknown handle gives false, the same answer as for sends still pending; a caller that waits
// for true should check the handle as well.
bool CNet::BAreSendsCompleted( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->BAreSendsCompleted() : false;
}

// An unknown handle counts as not blocked, so false does not prove that a send would succeed.
bool CNet::BIsSendBlocked( HConnection hConnection, int32_t cubThreshold )
{
	CQProfScope scope( "CNet::BIsSendBlocked", k_nBudgetGroupNetwork );
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->BIsSendBlocked( cubThreshold ) : false;
}

bool CNet::SetResetOnClose( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->SetResetOnClose() : false;
}

bool CNet::SetRecvBufferSize( HConnection hConnection, int32_t cub )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->SetRecvBufferSize( cub ) : false;
}

// Null for an unknown handle, so check before printing it. The text comes from the connection, and
// a caller that needs it for longer should copy it.
const char *CNet::GetDisconnectDescription( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->GetDisconnectDescription() : nullptr;
}

bool CNet::SetConnectionUserData( HConnection hConnection, uint64_t ulUserData )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
		return false;
	pNetConnection->SetUserData( ulUserData );
	return true;
}

// On failure *pulContext is left as it was, so the caller must test the result or set a default
// first.
bool CNet::GetConnectionUserData( HConnection hConnection, uint64_t *pulContext )
{
	Assert( pulContext );
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection || !pulContext )
		return false;
	*pulContext = pNetConnection->GetUserData();
	return true;
}

CIPAndPort CNet::GetRemoteAddress( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? AddressForOwner( pNetConnection->GetRemoteAddress(), pNetConnection->GetNetFlags() ) : CIPAndPort();
}

CIPAndPort CNet::GetRemoteAddr( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	// The connection returns a pointer here; dereferencing it into a by-value parameter makes the
	// copy that the conversion may change.
	return pNetConnection ? AddressForOwner( *pNetConnection->GetRemoteAddr(), pNetConnection->GetNetFlags() ) : CIPAndPort();
}

CIPAndPort CNet::GetLocalAddress( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? AddressForOwner( pNetConnection->GetLocalAddress(), pNetConnection->GetNetFlags() ) : CIPAndPort();
}

EConnectionMode CNet::GetConnectionMode( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->GetConnectionMode() : EConnectionMode( 0 );
}

uint32_t CNet::GetConnectionFlags( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->GetNetFlags() : 0;
}

// An unknown handle reports the medium level, which cannot be told apart from a connection really
// set to it.
int32_t CNet::GetConnectionQOSLevel( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->GetQOSLevel() : k_ENetQOSLevelMedium;
}

void CNet::SetConnectionQOSLevel( HConnection hConnection, int32_t nLevel )
{
	if ( CNetConnection *pNetConnection = InternalGetNetConnection( hConnection ) )
		pNetConnection->SetQOSLevel( nLevel );
}

int64_t CNet::GetConnectionBytesSent( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->GetBytesSent() : 0;
}

bool CNet::BIsIntraProcess( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->BIsIntraProcess() : false;
}

bool CNet::GetConnectPingResults( HConnection hConnection, CUtlVector< ConnectPingResults_t > &vecResults )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->GetConnectPingResults( vecResults ) : false;
}

// Unlike most look-ups here, this one asserts when the connection is missing, so callers are
// expected to hold a live handle.
ISSLConnection *CNet::GetSSLConnection( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	Assert( pNetConnection );
	return pNetConnection ? pNetConnection->GetSSLConnection() : nullptr;
}

// False covers both an unknown handle and a connection without SSL data. Only the SSL callback is
// cleared; the connection's own callback stays.
bool CNet::ClearSSLConnectionCallback( HConnection hConnection )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	CNetConnection::SSLNetConnectionData_t *pSSLData = pNetConnection ? pNetConnection->GetSSLConnectionData() : nullptr;
	if ( !pSSLData )
		return false;
	pSSLData->m_pSSLCallback = nullptr;
	return true;
}

void CNet::CloseConnectionSocket( HConnection hConnection )
{
	if ( CNetConnection *pNetConnection = InternalGetNetConnection( hConnection ) )
		pNetConnection->CloseSocket();
}

// If there is no TCP connection to ask, the current server time is returned, so a caller measuring
// idle time sees about zero instead of a huge value.
int64_t CNet::GetTCPConnectionLastPollTime( HConnection hConnection )
{
	Assert( k_EConnectionTypeTCP == GetConnectionType( hConnection ) );
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	INetTransport *pTransport = GetTransport( k_EConnectionTypeTCP );
	if ( !pNetConnection || !pTransport || pNetConnection->GetConnectionType() != k_EConnectionTypeTCP )
		return CSTime::LServerTimeCur();
	return pTransport->GetLastPollTime( pNetConnection );
}

// Swaps the callback at the head of the connection and returns the one it replaced, so the caller
// can restore it. With a filter attached the head is that filter, and it is the filter that comes
// back. Null means that nothing was changed.
IConnectionCallback *CNet::SetConnectionCallback( HConnection hConnection, IConnectionCallback *pConnectionCallback )
{
	Assert( pConnectionCallback );
	if ( !pConnectionCallback )
		return nullptr;
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
		return nullptr;
	IConnectionCallback *pOldCallback = pNetConnection->GetConnectionCallback();
	Assert( pOldCallback );
	Assert( pOldCallback != pConnectionCallback );
	pNetConnection->SetConnectionCallback( pConnectionCallback );
	return pOldCallback;
}

namespace
{
// Takes an owner's place when the owner goes away before its connection: ignores everything.
class CDummyCnxCallback : public IConnectionCallback
{
public:
	void OnConnectCompleted( HConnection ) override {}
	void OnConnectFailed( HConnection, EResult, uint64_t ) override {}
	void OnDisconnect( HConnection, EResult ) override {}
	void RecvPkt( CNetPacket * ) override {}
	bool BOnIncomingConnection( const CIPAndPort &, const CIPAndPort & ) override { return false; }
	void OnIncomingConnectionEstablished( HConnection, const CIPAndPort &, const CIPAndPort & ) override {}
};

// One instance serves all connections: it has no state, and its static lifetime lets a connection
// point at it after the owner is gone.
CDummyCnxCallback s_DummyCnxCallback;
} // namespace

// Detaches an owner that goes away first, wherever its pointer is kept. Without filters that is
// the connection itself; with filters it is the replaced callback saved in one of them. The dummy
// takes its place, so later events still have a target. False means that the pointer was not found
// and nothing changed.
bool CNet::ClearConnectionCallback( HConnection hConnection, IConnectionCallback *pConnectionCallback )
{
	Assert( pConnectionCallback );
	if ( !pConnectionCallback )
		return false;
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
		return false;
	if ( pNetConnection->GetConnectionCallback() == pConnectionCallback )
	{
		pNetConnection->SetConnectionCallback( &s_DummyCnxCallback );
		return true;
	}
	bool bReplaced = false;
	// With filter B in front of A, the connection points at B, B saved A and A saved the owner, so
	// the match comes at A. The walk goes on after a match and replaces further copies too.
	for ( CNetFilter *pNetFilter = pNetConnection->GetNetFilter(); pNetFilter; pNetFilter = pNetFilter->GetNextFilter() )
	{
		if ( pNetFilter->GetConnectionCallbackOrig() == pConnectionCallback )
		{
			pNetFilter->SetConnectionCallbackOrig( &s_DummyCnxCallback );
			bReplaced = true;
		}
	}
	return bReplaced;
}

bool CNet::SetConnectionFakeLocalSystemState( HConnection hConnection, int32_t eState )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
		return false;
	pNetConnection->SetFakeLocalSystemState( eState );
	return true;
}

// Holding is one of the fake local system states, so it goes through the same setter and fails
// only when the handle is unknown.
bool CNet::HoldConnection( HConnection hConnection )
{
	return SetConnectionFakeLocalSystemState( hConnection, k_nFakeStateActionHold );
}

bool CNet::BSetConnectionRecvThrottleGroup( HConnection hConnection, int32_t iGroup )
{
	CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
	return pNetConnection ? pNetConnection->BSetRecvThrottleGroup( iGroup ) : false;
}
