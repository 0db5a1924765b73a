// Opening connections (outgoing and accepted), the requests that disconnect or destroy a connection
// behind the network work already queued for it, and the global simulated network state.
#include "common/net/net.h"
#include "common/net/netconnection.h"
#include "common/net/nettransport.h"
#include "common/net/networkitems_internal.h"
#include "common/net/tcpstreamparser.h"
#include "zuza0/dbg.h"

namespace
{
// The first bytes of memory a debug heap hands out, read as an address.
constexpr uint32_t k_unUninitializedMemoryIPv4 = 0xCDCDCDCD;

bool BValidConnectAddress( const CIPAndPort *pAddr )
{
	if ( !pAddr || pAddr->m_usPort == 0 )
		return false;
	// Loopback is accepted on its type alone; IsValid() is asked only for the IPv4 and IPv6 types.
	if ( pAddr->GetType() == k_EIPTypeLoopback )
		return true;
	return ( pAddr->GetType() == k_EIPTypeV4 || pAddr->GetType() == k_EIPTypeV6 ) && pAddr->IsValid();
}

// The checks every form of AsyncConnect makes of its callbacks and flags; all of them go on.
void CheckConnectArguments( IConnectionCallback *pConnectionCallback, uint32_t uNetFlags, INetKeyCallback *pKeyCallback )
{
	Assert( pConnectionCallback );
	if ( uNetFlags & k_uNetFlagEncrypted )
		Assert( pKeyCallback );
	else
		Assert( !pKeyCallback );
	// The unbound flag is accepted only together with polling mode: 0x41 passes, 0x40 alone
	// asserts.
	if ( ( uNetFlags & k_uNetFlagUnboundSocket ) && !( uNetFlags & k_uNetFlagNoIOCP ) )
		AssertMsg( false, "Unbound socket cannot be used with IOCP" );
}

// A channel-encrypted connection is never run in the clear: without the filter's maker it is refused.
bool BEncryptionAvailable( uint32_t uNetFlags )
{
	if ( !( uNetFlags & k_uNetFlagEncrypted ) || CNet::GetNetFilterFactory() )
		return true;
	AssertMsg( false, "no channel-encryption filter installed, refusing an encrypted connection" );
	return false;
}

// Creates the connection and starts its connect; the handle, or 0 with nothing left behind.
HConnection StartConnect( EConnectionType eType, IConnectionCallback *pConnectionCallback, const CIPAndPort *pAddrs, int32_t cAddrs,
	uint32_t uNetFlags, INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pLocalAddr,
	int32_t eQOSLevel, int32_t eFakeStateOverride, IStreamParser *pStreamParser )
{
	// Tested before CreateConnection, so a refusal uses up no handle and leaves no table entry to
	// remove.
	if ( !BEncryptionAvailable( uNetFlags ) )
		return 0;
	CNetConnection *pNetConnection = CNet::CreateConnection( eType, k_EConnectionModeClient, pConnectionCallback, uNetFlags, pKeyCallback,
		pStreamParser, pSSLCallback );
	AssertFatal( pNetConnection );
	if ( !pNetConnection )
		return 0;
	// The level is set before the connect starts, and only when it differs from the one the
	// connection was created with.
	if ( eQOSLevel != pNetConnection->GetQOSLevel() )
		pNetConnection->SetQOSLevel( eQOSLevel );
	// The caller gets only 0 on this path and could never name the connection again, so it has to
	// leave the table here. The pointer must not be used after the removal.
	if ( !pNetConnection->BInternalAsyncConnect( pAddrs, cAddrs, pLocalAddr, uNetFlags, eFakeStateOverride ) )
	{
		pNetConnection->RemoveFromTableAndDelete();
		return 0;
	}
	return pNetConnection->GetHConnection();
}
} // namespace

int32_t CNet::sm_eFakeLocalSystemState = 0;

// An override of 0 or above is itself an action, not a network state: 1 means reset even while the
// global state is Normal. With -1 the global state picks from the table, so state 3 gives 2, hold.
int32_t CNet::GetFakeLocalSystemStateAction( int32_t eOverride )
{
	if ( eOverride >= 0 )
		return eOverride;
	// Indexed by ENetFakeLocalSystemState: Normal and NoKestrel do nothing, NoLAN resets, both
	// captive portals and NoInternet hold. A new state needs an entry here and a higher limit in
	// the range check below.
	static const int32_t s_rgnAction[] = { 0, 1, 2, 2, 2, 0 };
	if ( sm_eFakeLocalSystemState < 0 || sm_eFakeLocalSystemState > 5 )
	{
		Assert( false );
		return 0;
	}
	return s_rgnAction[ sm_eFakeLocalSystemState ];
}

void CNet::SetFakeLocalSystemState( ENetFakeLocalSystemState eState )
{
	if ( eState == sm_eFakeLocalSystemState )
		return;
	// Stored before the loop, because GetFakeLocalSystemStateAction reads this value; a connection
	// evaluated earlier would still get the old state's action.
	sm_eFakeLocalSystemState = eState;
	// Each connection re-evaluates its own override under the new state.
	for ( EConnectionType eType : { k_EConnectionTypeUDP, k_EConnectionTypeTCP, k_EConnectionTypeWebSocket } )
	{
		if ( INetTransport *pTransport = GetTransport( eType ) )
		{
			// Handing each connection its own override back leaves the override as it was and
			// serves only to trigger the evaluation. A type without a registered transport is
			// skipped.
			pTransport->ForEachConnection(
				[]( CNetConnection *pNetConnection, void * ) { pNetConnection->SetFakeLocalSystemState( pNetConnection->GetFakeLocalSystemStateOverride() ); },
				nullptr );
		}
	}
}

// The handle is drawn before the transport is asked, so a creation that fails still consumes a
// serial number. WebSocket connections cannot be made here, although their transport can be
// registered.
CNetConnection *CNet::CreateConnection( EConnectionType eType, EConnectionMode eMode, IConnectionCallback *pConnectionCallback, uint32_t uNetFlags,
	INetKeyCallback *pKeyCallback, IStreamParser *pStreamParser, INetSSLConnectionCallback *pSSLCallback )
{
	if ( eType != k_EConnectionTypeTCP && eType != k_EConnectionTypeUDP )
	{
		AssertFatal( false );
		return nullptr;
	}
	const HConnection hConnection = GetNextConnectionHandle( eType );
	AssertMsg( GetConnectionType( hConnection ) == eType, "GetConnectionType( hConnection ) == eConnectionType" );
	INetTransport *pTransport = GetTransport( eType );
	// Only TCP receives the stream parser. Callers may pass one for either type, as the
	// AsyncConnect forms with a default parser do; for UDP it is dropped here.
	CNetConnection *pNetConnection = pTransport
		? pTransport->CreateConnection( hConnection, eMode, pConnectionCallback, uNetFlags, pKeyCallback,
			eType == k_EConnectionTypeTCP ? pStreamParser : nullptr, pSSLCallback )
		: nullptr;
	Assert( pNetConnection );
	return pNetConnection;
}

// The other two single-address forms end up here, so the address checks apply to them as well.
HConnection CNet::AsyncConnect( EConnectionType eType, IConnectionCallback *pConnectionCallback, const CIPAndPort *pAddr, uint32_t uNetFlags,
	INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pLocalAddr, int32_t eQOSLevel,
	int32_t eFakeStateOverride, IStreamParser *pStreamParser )
{
	AssertMsg( BIsInitialized(), "CNet class was not initialized" );
	if ( !BValidConnectAddress( pAddr ) )
	{
		// Stays empty for a null address, so the message below can always print it.
		char szAddress[ 64 ] = "";
		if ( pAddr )
			pAddr->ToString( szAddress, sizeof( szAddress ), false );
		AssertMsg( false, "CNet::AsyncConnect - not a valid address: '%s'.", szAddress );
		return 0;
	}
	if ( pAddr->GetType() == k_EIPTypeV4 && pAddr->m_unIPv4 == k_unUninitializedMemoryIPv4 )
		AssertMsg( false, "CNet::AsyncConnect: somebody is trying to connect to 0xcdcdcdcd.  Uninitialized memory?" );
	CheckConnectArguments( pConnectionCallback, uNetFlags, pKeyCallback );
	return StartConnect( eType, pConnectionCallback, pAddr, 1, uNetFlags, pKeyCallback, pSSLCallback, pLocalAddr, eQOSLevel,
		eFakeStateOverride, pStreamParser );
}

HConnection CNet::AsyncConnect( EConnectionType eType, IConnectionCallback *pConnectionCallback, const CIPAndPort *pAddr, uint32_t uNetFlags,
	INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pLocalAddr, int32_t eQOSLevel,
	int32_t eFakeStateOverride )
{
	return AsyncConnect( eType, pConnectionCallback, pAddr, uNetFlags, pKeyCallback, pSSLCallback, pLocalAddr, eQOSLevel, eFakeStateOverride,
		&CKestrel3StreamParser::Get() );
}

HConnection CNet::AsyncConnect( IConnectionCallback *pConnectionCallback, const CIPAndPort *pAddr, uint32_t uNetFlags, INetKeyCallback *pKeyCallback,
	INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pLocalAddr, IStreamParser *pStreamParser, int32_t eFakeStateOverride )
{
	return AsyncConnect( k_EConnectionTypeTCP, pConnectionCallback, pAddr, uNetFlags, pKeyCallback, pSSLCallback, pLocalAddr,
		k_ENetQOSLevelMedium, eFakeStateOverride, pStreamParser );
}

HConnection CNet::AsyncConnect( EConnectionType eType, IConnectionCallback *pConnectionCallback, const CIPAndPort *pAddrs, int32_t cAddrs,
	uint32_t uNetFlags, INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pLocalAddr,
	int32_t eQOSLevel, int32_t eFakeStateOverride )
{
	AssertMsg( BIsInitialized(), "CNet class was not initialized" );
	CheckConnectArguments( pConnectionCallback, uNetFlags, pKeyCallback );
	// A reset action refuses before a connection exists: with override -1 under NoLAN the action
	// is 1 and the caller gets 0. A hold action goes on, and the override travels with the
	// connect.
	if ( GetFakeLocalSystemStateAction( eFakeStateOverride ) == k_nFakeStateActionReset )
		return 0;
	return StartConnect( eType, pConnectionCallback, pAddrs, cAddrs, uNetFlags, pKeyCallback, pSSLCallback, pLocalAddr, eQOSLevel,
		eFakeStateOverride, &CKestrel3StreamParser::Get() );
}

HConnection CNet::CreateIncomingConnection( EConnectionType eType, int hSocket, IConnectionCallback *pConnectionCallback,
	INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pRemote, uint32_t uNetFlags,
	IStreamParser *pStreamParser, int32_t cubRecvBuffer )
{
	// There is no override parameter, so the global state is read directly. Only NoLAN refuses
	// accepted sockets; the states that map to hold let them through. The socket has not been
	// handed over yet and stays the caller's.
	if ( sm_eFakeLocalSystemState == k_ENetFakeLocalSystemState_NoLAN )
		return 0;
	if ( !BEncryptionAvailable( uNetFlags ) )
		return 0;
	CNetConnection *pNetConnection = CreateConnection( eType, k_EConnectionModeHost, pConnectionCallback, uNetFlags, pKeyCallback,
		pStreamParser, pSSLCallback );
	if ( !pNetConnection )
		return 0;
	// 0 keeps the connection's own buffer size. Any other size is set before the connection
	// receives its socket.
	if ( cubRecvBuffer != 0 )
		pNetConnection->SetRecvBufferSize( cubRecvBuffer );
	// pRemote is dereferenced and must not be null. SetIncoming's outcome is read from the
	// connection state: still unconnected means the socket was not taken into use, and the new
	// connection is removed again.
	pNetConnection->SetIncoming( hSocket, *pRemote );
	if ( pNetConnection->GetConnectionState() == k_EConnectionStateUnconnected )
	{
		pNetConnection->RemoveFromTableAndDelete();
		return 0;
	}
	return pNetConnection->GetHConnection();
}

// The look-up only serves to answer false for an unknown handle. The work item is given the
// handle, not the pointer found here.
bool CNet::ImmediateDisconnect( HConnection hConnection )
{
	if ( !InternalGetNetConnection( hConnection ) )
		return false;
	return BQueueImmediateDisconnectItem( hConnection );
}

// True means only that the item was queued: the connection is still in its table on return, and
// look-ups find it until the item has run its course.
bool CNet::DestroyConnection( HConnection hConnection )
{
	if ( !InternalGetNetConnection( hConnection ) )
		return false;
	return BQueueDestroyItem( hConnection );
}
