// Opening connections (outgoing and accepted) and the two work items that disconnect or destroy a
// connection behind the network work already queued for it.
#include "common/net/net.h"
#include "common/net/netconnection.h"
#include "common/net/nettransport.h"
#include "common/runtime/workthreadpool.h"
#include "zuza0/dbg.h"

namespace
{
constexpr int32_t k_nFakeStateNoLAN = 1;
constexpr int32_t k_nFakeStateActionReset = 1;
// The first bytes of memory a debug heap hands out, read as an address.
constexpr uint32_t k_unUninitializedMemoryIPv4 = 0xCDCDCDCD;

// Passes twice through "CNet Encrypt" before it acts on the connection. The pool has one worker and
// hands completions back in queue order, so the action comes after every network work item queued
// for the connection before the request and before the first pass. It holds its creator's reference
// until it has acted.
class CNetConnectionTwoPassWorkItem : public CWorkItem
{
public:
	explicit CNetConnectionTwoPassWorkItem( HConnection hConnection ) : m_hConnection( hConnection ) {}

	bool ThreadProcess( CWorkThread * ) override { return true; }

	bool DispatchCompletedWorkItem( CJobMgr * ) override
	{
		if ( m_nPass == 0 )
		{
			m_nPass = 1;
			CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
			if ( pPool && pPool->AddWorkItem( this ) )
				return true;
		}
		if ( CNetConnection *pNetConnection = CNet::InternalGetNetConnection( m_hConnection ) )
			Act( pNetConnection );
		Release();
		return true;
	}

protected:
	virtual void Act( CNetConnection *pNetConnection ) = 0;

private:
	HConnection m_hConnection;
	uint8_t m_nPass = 0;
};

class CNetConnectionImmediateDisconnectWorkItem : public CNetConnectionTwoPassWorkItem
{
public:
	using CNetConnectionTwoPassWorkItem::CNetConnectionTwoPassWorkItem;
	const char *GetWorkItemClassName() const override { return "CNetConnectionImmediateDisconnectWorkItem"; }
	const char *GetThreadProcessName() const override { return "CNetConnectionImmediateDisconnectWorkItem::ThreadProcess"; }

private:
	void Act( CNetConnection *pNetConnection ) override { pNetConnection->OnDisconnect( k_EResultOK ); }
};

class CNetConnectionDestroyWorkItem : public CNetConnectionTwoPassWorkItem
{
public:
	using CNetConnectionTwoPassWorkItem::CNetConnectionTwoPassWorkItem;
	const char *GetWorkItemClassName() const override { return "CNetConnectionDestroyWorkItem"; }
	const char *GetThreadProcessName() const override { return "CNetConnectionDestroyWorkItem::ThreadProcess"; }

private:
	void Act( CNetConnection *pNetConnection ) override { pNetConnection->RemoveFromTableAndDelete(); }
};

// Queues the item for an existing connection; the item owns the creator's reference from here.
bool BQueueTwoPassItem( CNetConnectionTwoPassWorkItem *pItem )
{
	CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
	if ( pPool && pPool->AddWorkItem( pItem ) )
		return true;
	pItem->Release();
	return false;
}

bool BValidConnectAddress( const CIPAndPort *pAddr )
{
	if ( !pAddr || pAddr->m_usPort == 0 )
		return false;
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
	if ( ( uNetFlags & k_uNetFlagUnboundSocket ) && !( uNetFlags & k_uNetFlagNoIOCP ) )
		AssertMsg( false, "Unbound socket cannot be used with IOCP" );
}

// Creates the connection and starts its connect; the handle, or 0 with nothing left behind.
HConnection StartConnect( EConnectionType eType, IConnectionCallback *pConnectionCallback, const CIPAndPort *pAddrs, int32_t cAddrs,
	uint32_t uNetFlags, INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pLocalAddr,
	int32_t eQOSLevel, int32_t eFakeStateOverride, IStreamParser *pStreamParser )
{
	CNetConnection *pNetConnection = CNet::CreateConnection( eType, k_EConnectionModeClient, pConnectionCallback, uNetFlags, pKeyCallback,
		pStreamParser, pSSLCallback );
	AssertFatal( pNetConnection );
	if ( !pNetConnection )
		return 0;
	if ( eQOSLevel != pNetConnection->GetQOSLevel() )
		pNetConnection->SetQOSLevel( eQOSLevel );
	if ( !pNetConnection->BInternalAsyncConnect( pAddrs, cAddrs, pLocalAddr, uNetFlags, eFakeStateOverride ) )
	{
		pNetConnection->RemoveFromTableAndDelete();
		return 0;
	}
	return pNetConnection->GetHConnection();
}
} // namespace

int32_t CNet::sm_eFakeLocalSystemState = 0;

int32_t CNet::GetFakeLocalSystemStateAction( int32_t eOverride )
{
	if ( eOverride >= 0 )
		return eOverride;
	static const int32_t s_rgnAction[] = { 0, 1, 2, 2, 2, 0 };
	if ( sm_eFakeLocalSystemState < 0 || sm_eFakeLocalSystemState > 5 )
	{
		Assert( false );
		return 0;
	}
	return s_rgnAction[ sm_eFakeLocalSystemState ];
}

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
	CNetConnection *pNetConnection = pTransport
		? pTransport->CreateConnection( hConnection, eMode, pConnectionCallback, uNetFlags, pKeyCallback,
			eType == k_EConnectionTypeTCP ? pStreamParser : nullptr, pSSLCallback )
		: nullptr;
	Assert( pNetConnection );
	return pNetConnection;
}

HConnection CNet::AsyncConnect( EConnectionType eType, IConnectionCallback *pConnectionCallback, const CIPAndPort *pAddr, uint32_t uNetFlags,
	INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pLocalAddr, int32_t eQOSLevel,
	int32_t eFakeStateOverride, IStreamParser *pStreamParser )
{
	AssertMsg( BIsInitialized(), "CNet class was not initialized" );
	if ( !BValidConnectAddress( pAddr ) )
	{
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
	// Framed connections get the process-wide frame parser here once it exists; raw ones need none.
	IStreamParser *const pDefaultStreamParser = nullptr;
	return AsyncConnect( eType, pConnectionCallback, pAddr, uNetFlags, pKeyCallback, pSSLCallback, pLocalAddr, eQOSLevel, eFakeStateOverride,
		pDefaultStreamParser );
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
	if ( GetFakeLocalSystemStateAction( eFakeStateOverride ) == k_nFakeStateActionReset )
		return 0;
	return StartConnect( eType, pConnectionCallback, pAddrs, cAddrs, uNetFlags, pKeyCallback, pSSLCallback, pLocalAddr, eQOSLevel,
		eFakeStateOverride, nullptr );
}

HConnection CNet::CreateIncomingConnection( EConnectionType eType, int hSocket, IConnectionCallback *pConnectionCallback,
	INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, const CIPAndPort *pRemote, uint32_t uNetFlags,
	IStreamParser *pStreamParser, int32_t cubRecvBuffer )
{
	if ( sm_eFakeLocalSystemState == k_nFakeStateNoLAN )
		return 0;
	CNetConnection *pNetConnection = CreateConnection( eType, k_EConnectionModeHost, pConnectionCallback, uNetFlags, pKeyCallback,
		pStreamParser, pSSLCallback );
	if ( !pNetConnection )
		return 0;
	if ( cubRecvBuffer != 0 )
		pNetConnection->SetRecvBufferSize( cubRecvBuffer );
	pNetConnection->SetIncoming( hSocket, *pRemote );
	if ( pNetConnection->GetConnectionState() == k_EConnectionStateUnconnected )
	{
		pNetConnection->RemoveFromTableAndDelete();
		return 0;
	}
	return pNetConnection->GetHConnection();
}

bool CNet::ImmediateDisconnect( HConnection hConnection )
{
	if ( !InternalGetNetConnection( hConnection ) )
		return false;
	return BQueueTwoPassItem( new CNetConnectionImmediateDisconnectWorkItem( hConnection ) );
}

bool CNet::DestroyConnection( HConnection hConnection )
{
	if ( !InternalGetNetConnection( hConnection ) )
		return false;
	return BQueueTwoPassItem( new CNetConnectionDestroyWorkItem( hConnection ) );
}
