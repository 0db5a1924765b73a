// The UDP listening host: challenges, connect requests, routing and recovery from socket errors.
#include "common/transports/udphost.h"

#include <cstring>

#include "common/net/netconnection.h"
#include "common/net/netmisc.h"
#include "common/net/nettransport.h"
#include "common/transports/udpconnection.h"
#include "common/transports/udpconnectionrouter.h"
#include "common/transports/udpstats.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

namespace
{
// The UDP connection a destination id names: ids are the connections' handles, so only a handle of
// the UDP type is looked up, in the UDP transport's table.
IUDPSocketCallback *FindUDPConnection( uint32_t unConnectionID )
{
	if ( CNet::GetConnectionType( unConnectionID ) != k_EConnectionTypeUDP )
		return nullptr;
	INetTransport *pTransport = CNet::GetTransport( k_EConnectionTypeUDP );
	if ( !pTransport )
		return nullptr;
	// A null from the table stays null through the cast, and a connection that does not implement
	// IUDPSocketCallback becomes null too, so the caller has a single case to test.
	return dynamic_cast< IUDPSocketCallback * >( pTransport->FindConnection( unConnectionID ) );
}

void StoreU32( uint8_t *pub, uint32_t un )
{
	memcpy( pub, &un, sizeof( un ) );
}
} // namespace

CUDPHost::~CUDPHost()
{
	// Incoming connections were given this host's socket handle by InitIncoming, so they are
	// deleted before that handle is closed.
	CloseAllConnections( true );
	CloseSocket();
}

bool CUDPHost::BInit( IConnectionCallback *pConnectionCallback, const CIPAndPort &netadrToBind, uint32_t uNetFlags, INetKeyCallback *pKeyCallback,
	INetSSLConnectionCallback *pSSLCallback )
{
	// The calls below use m_hSocket and m_hSocketOwner, so a failed base start has to end here.
	if ( !CNetHost::BInit( pConnectionCallback, netadrToBind, uNetFlags, pKeyCallback, pSSLCallback ) )
		return false;
	// Registered before receiving starts, so that no datagram arrives for an owner handle without
	// a callback.
	CNet::RegisterUDPSocketCallback( m_hSocketOwner, this );
	CUDPSocket::BStartRecv( m_hSocket, m_hSocketOwner, true, 0 );
	return true;
}

void CUDPHost::UDPRecvPacket( int hSocket, const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt, uint64_t )
{
	// ReadUDPPktHdr reads a whole header from the raw bytes, so this check has to come first.
	if ( !BIsValidUDPPacket( pubPkt, cubPkt ) )
		return;
	const UDPPktHdr_t hdr = ReadUDPPktHdr( pubPkt );
	// These two requests come from clients that have no connection here yet, so they are handled
	// before the destination id is looked at.
	switch ( hdr.m_EUDPPktType )
	{
	case k_EUDPPktTypeConnectRequest:
		OnConnectRequest( adrFrom, pubPkt, cubPkt );
		return;
	case k_EUDPPktTypeChallengeRequest:
		OnChallengeRequest( adrFrom, hdr );
		return;
	default:
		break;
	}
	// Dropped before the lookup, so it is not counted as a packet for an unknown connection. Other
	// types with id 0 go on to the lookup.
	if ( hdr.m_EUDPPktType == k_EUDPPktTypeDatagram && hdr.m_nDstConnectionID == 0 )
		return;
	// The connection gets user value 0, whatever value the host itself was called with.
	if ( IUDPSocketCallback *pConnection = FindUDPConnection( hdr.m_nDstConnectionID ) )
		pConnection->UDPRecvPkt( hSocket, adrFrom, pubPkt, cubPkt, 0 );
	else
		CountUDPPktForUnknownConnection( hdr.m_EUDPPktType, hdr.m_cbMsg );
}

bool CUDPHost::BAcceptChallengeRequest( uint8_t nFlags )
{
	// Tested first, so a high-priority request passes at every load, even if it carries the low
	// flag as well.
	if ( nFlags & k_nUDPPktFlagQOSHigh )
		return true;
	const int64_t usecLoad = CUDPSocket::GetLoadSignal();
	if ( usecLoad >= k_usecLoadRefuseAll )
		return false;
	if ( usecLoad < k_usecLoadRefuseSome )
		return true;
	// Reached only with a load from 500000 up to 999999 µs. Low requests are refused without
	// touching the counter, so they do not disturb the alternation of the medium ones.
	if ( nFlags & k_nUDPPktFlagQOSLow )
		return false;
	// Every other medium request passes, the first one refused.
	return ( m_cMiddleLoadRequests++ & 1 ) != 0;
}

void CUDPHost::OnChallengeRequest( const CIPAndPort &adrFrom, const UDPPktHdr_t &hdrRequest )
{
	// A refused client is sent nothing; only the counter shows it.
	if ( !BAcceptChallengeRequest( hdrRequest.m_nFlags ) )
	{
		UDPStatIncrement( g_UDPStats.m_cChallengesRefusedForLoad );
		return;
	}
	// Changed before GetChallenge below, so the reply carries a challenge of the newest secret.
	// Only an accepted challenge request gets here: without one, the secret stays as it is however
	// much time passes.
	m_ChallengeSecret.BChangeIfDue();

	UDPPktHdr_t hdr = MakeUDPPktHdr( k_EUDPPktTypeChallengeReply, k_cubUDPChallengeReply - k_cubUDPPktHdr );
	hdr.m_nDstConnectionID = hdrRequest.m_nSrcConnectionID;
	hdr.m_nSeqThis = 1;
	hdr.m_nSeqAck = hdrRequest.m_nSeqThis;
	// The block is handed to BSend and not freed here.
	uint8_t *pubReply = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( k_cubUDPChallengeReply, __FILE__, __LINE__ ) );
	memcpy( pubReply, &hdr, sizeof( hdr ) );
	// The 8 payload bytes follow the 36-byte header: the challenge at offset 36, the added ping at
	// offset 40.
	StoreU32( pubReply + k_cubUDPPktHdr, m_ChallengeSecret.GetChallenge( adrFrom ) );
	StoreU32( pubReply + k_cubUDPPktHdr + 4, m_unAddedPingMS );
	CUDPSocket::BSend( m_hSocket, true, adrFrom, pubReply, k_cubUDPChallengeReply );
	UDPStatIncrement( g_UDPStats.m_cChallengeReplies );
}

void CUDPHost::OnConnectRequest( const CIPAndPort &adrFrom, const uint8_t *pubPkt, uint32_t cubPkt )
{
	// Guards the 4-byte read of the answer behind the header: 36 + 4 = 40 bytes are needed, so 39
	// are refused.
	if ( cubPkt < k_cubUDPConnectRequest )
	{
		UDPStatIncrement( g_UDPStats.m_cInvalidPkts );
		return;
	}
	if ( CNet::GetFakeLocalSystemState() != 0 )
		return;
	uint32_t unAnswer;
	memcpy( &unAnswer, pubPkt + k_cubUDPPktHdr, sizeof( unAnswer ) );
	// The host keeps no record of the challenges it handed out; the answer is checked against the
	// sender's address and the secret alone.
	if ( !m_ChallengeSecret.BIsValidAnswer( adrFrom, unAnswer ) )
	{
		UDPStatIncrement( g_UDPStats.m_cConnectWrongAnswers );
		return;
	}
	const UDPPktHdr_t hdr = ReadUDPPktHdr( pubPkt );
	// A client resends its request while the accept is lost: the connection the first one made
	// acknowledges it, so the client stops resending, and its accept is resent on its own timer.
	CUDPConnection *pExisting = CUDPConnection::BIsInitialized() ? CUDPConnection::FindIncoming( m_netAdrBound, adrFrom, hdr.m_nSrcConnectionID ) : nullptr;
	// Looked up before the owner is asked, so a resent request neither raises
	// BOnIncomingConnection again nor makes a second connection.
	if ( pExisting )
	{
		pExisting->AcknowledgeRepeatedConnectRequest( hdr.m_nSeqThis );
		return;
	}
	// A refusal by the owner is silent: no packet goes back to the client.
	if ( !m_pConnectionCallback || !m_pConnectionCallback->BOnIncomingConnection( adrFrom, m_netAdrBound ) )
		return;
	// Without the connections' layer there is nothing to make the connection in.
	if ( !CUDPConnection::BIsInitialized() )
		return;
	CNetConnection *pNetConnection = CNet::CreateConnection( k_EConnectionTypeUDP, k_EConnectionModeHost, m_pConnectionCallback, m_uNetFlags,
		m_pKeyCallback, nullptr, m_pSSLCallback );
	AssertFatalMsg( pNetConnection, "pNetConnection" );
	CUDPConnection *pUDPConnection = dynamic_cast< CUDPConnection * >( pNetConnection );
	AssertFatalMsg( pUDPConnection, "pUDPConnection" );
	if ( !pUDPConnection )
		return;
	pUDPConnection->AdoptQOSFromFlags( hdr.m_nFlags );
	UDPStatIncrement( g_UDPStats.m_cConnectAccepts );
	// The new connection's own handle becomes the local id, which is what FindUDPConnection later
	// looks up. The request's source id names the client's end, and its sequence number is passed
	// on as the first one received.
	pUDPConnection->InitIncoming( m_pConnectionCallback, m_hSocket, adrFrom, m_netAdrBound, m_pKeyCallback, m_uNetFlags,
		pUDPConnection->GetHConnection(), hdr.m_nSrcConnectionID, hdr.m_nSeqThis );
}

void CUDPHost::OnFatalSocketError( int, int nError )
{
	AssertMsg( false, "CUDPHost: fatal error %d (%s) on socket, closing socket", nError, GetSocketErrorName( nError ) );
	// The stored time moves only on a restart. With errors at 160 s and 164 s the second stops the
	// host; at 160 s and 166 s both restart it.
	if ( CSTime( m_usecLastFatalError ).LMicroSecsPassed() >= k_usecFatalErrorWindow )
	{
		m_usecLastFatalError = CSTime::LServerTimeCur();
		Restart();
		return;
	}
	CloseConnectionsAndSocket( false );
	AssertMsg( false, "CUDPHost: 2nd fatal error within 5 seconds, host is STOPPED and giving up" );
}

bool CUDPHost::Restart()
{
	// Copied because BInit binds again and may change m_netAdrBound.
	const CIPAndPort adrBefore = m_netAdrBound;
	if ( CUDPConnection::BIsInitialized() )
		CUDPConnection::CloseAllForLocalAddr( adrBefore, false );
	CloseSocket();
	const bool bStarted = BInit( m_pConnectionCallback, m_netAdrBind, m_uNetFlags, m_pKeyCallback, m_pSSLCallback );
	// m_netAdrBind keeps the port that was asked for, so port 0 can lead to a different bound
	// port. Only an address that really changed is remembered; otherwise CloseAllConnections would
	// visit the same one twice.
	if ( adrBefore.GetPort() != 0 && !adrBefore.CompareAdr( m_netAdrBound, false ) )
		m_vecAdrEarlier.Append( adrBefore );
	return bStarted;
}

void CUDPHost::CloseConnectionsAndSocket( bool bDestroy )
{
	CloseAllConnections( bDestroy );
	CloseSocket();
}

void CUDPHost::CloseAllConnections( bool bDestroy )
{
	if ( !CUDPConnection::BIsInitialized() )
		return;
	CUDPConnection::CloseAllForLocalAddr( m_netAdrBound, bDestroy );
	for ( const CIPAndPort &adr : m_vecAdrEarlier )
		CUDPConnection::CloseAllForLocalAddr( adr, bDestroy );
	// After a mere disconnect the list stays, because a later call with bDestroy still has to find
	// those connections.
	if ( bDestroy )
		m_vecAdrEarlier.Purge();
}

void CUDPHost::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CUDPHost", this, pchName );
	CNetHost::Validate( validator, "CNetHost" );
	validator.Pop();
}

void CUDPHost::ValidateStatics( CValidator &validator )
{
	validator.Push( "CUDPHost globals", nullptr, "CUDPHost globals" );
	validator.Pop();
}
