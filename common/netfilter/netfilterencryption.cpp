// The channel-encryption filter: the client handshake, the record paths and the failure rules.
#include "common/netfilter/netfilterencryption.h"

#include <atomic>
#include <cstring>

#include "common/crypto/cryptokeys.h"
#include "common/crypto/cryptomemory.h"
#include "common/enum_names/enum_names.h"
#include "common/logging/logger.h"
#include "common/msgprotobuf/msgnetpacketfactory.h"
#include "common/net/netpacket.h"
#include "common/netfilter/netfilterworkitems.h"
#include "common/netpacket_legacy_struct/msgbase.h"
#include "common/netpacket_legacy_struct/msgheaders.h"
#include "raro1/convar.h"
#include "stat.h"
#include "zuza0/dbg.h"

// Registered for the operators' configuration; nothing reads them.
ConVar cNetEncryptionHandshakeWorkMax_LowPri( "@cNetEncryptionHandshakeWorkMax_LowPri", "2000", 4 );
ConVar cNetEncryptionHandshakeWorkMax_MedPri( "@cNetEncryptionHandshakeWorkMax_MedPri", "4000", 4 );
ConVar cNetEncryptionHandshakeWorkMax_HighPri( "@cNetEncryptionHandshakeWorkMax_HighPri", "8000", 4 );

namespace
{
// The request's and the result's bodies after the 20-byte header.
constexpr uint32_t k_cubRequestBody = 8;
constexpr uint32_t k_cubResultBody = 4;
constexpr const char *k_pchKeyUsage = "System";
// Results without an enumerator of their own.
constexpr EResult k_EResultNetFilterInvalidProtocol = EResult( 7 );
constexpr EResult k_EResultNetFilterInvalidState = EResult( 11 );
constexpr EResult k_EResultNetFilterHandshakeFailed = EResult( 36 );

// Process-wide count of handshakes that BOnWakeUp ended on time-out, over all connections. Relaxed
// order is enough because no other data is published through it.
std::atomic< int64_t > s_cHandshakeTimeouts{ 0 };

CLogWatchContext RemoteContext( CNetConnection *pNetConnection )
{
	CLogWatchContext context;
	if ( pNetConnection )
		context.m_adr = pNetConnection->GetRemoteAddress();
	return context;
}

// The terminator is written first, so a null connection leaves an empty string that can still be
// printed. pchOut must have room for at least one character.
void RemoteText( CNetConnection *pNetConnection, char *pchOut, size_t cchOut )
{
	pchOut[ 0 ] = '\0';
	if ( pNetConnection )
		pNetConnection->GetRemoteAddress().ToString( pchOut, ( uint32_t )cchOut, false );
}

CNetFilter *CreateNetFilterEncryption()
{
	return new CNetFilterEncryption;
}
} // namespace

// The connection is looked up by its handle and pFilter is only compared, never dereferenced, so a
// caller may ask about a filter that has since been deleted. A handle that finds no connection
// counts as not attached.
bool BNetFilterStillAttached( HConnection hConnection, const CNetFilter *pFilter )
{
	CNetConnection *pNetConnection = CNet::InternalGetNetConnection( hConnection );
	if ( !pNetConnection )
		return false;
	for ( const CNetFilter *p = pNetConnection->GetNetFilter(); p; p = p->GetNextFilter() )
	{
		if ( p == pFilter )
			return true;
	}
	return false;
}

void InstallNetFilterEncryption()
{
	CNet::SetNetFilterFactory( CreateNetFilterEncryption );
}

int64_t CNetFilterEncryption::GetHandshakeTimeoutCount()
{
	return s_cHandshakeTimeouts.load( std::memory_order_relaxed );
}

// The receive rule set here is provisional: OnConnectCompleted replaces it once the connection
// type is known.
CNetFilterEncryption::CNetFilterEncryption() : m_RecvSequence( true )
{
	memset( m_rgubSessionKey, 0, sizeof( m_rgubSessionKey ) );
}

CNetFilterEncryption::~CNetFilterEncryption()
{
	// The connection is going away with its poll entry; only the held records are ours to free.
	for ( int i = m_listPendingSends.Head(); i != m_listPendingSends.InvalidIndex(); i = m_listPendingSends.Next( i ) )
		m_listPendingSends.Element( i )->Release();
	// The loop gave back the reference that OnRecordEncrypted took for each held record. The nodes
	// can go only now, since the loop walked them.
	m_listPendingSends.Purge();
	CryptoWipe( m_rgubSessionKey, sizeof( m_rgubSessionKey ) );
}

// ---------------------------------------------------------------------------------------------
// Handshake

void CNetFilterEncryption::OnConnectCompleted( HConnection )
{
	AssertMsg( k_EConnectionModeClient == m_pNetConnection->GetConnectionMode(), "k_EConnectionModeClient == m_pNetConnection->m_EConnectionMode" );
	// Datagrams may be lost or overtake a resent message; a stream delivers every record in order.
	m_RecvSequence = CNetFilterRecordSequence( m_pNetConnection->GetConnectionType() != k_EConnectionTypeUDP );
	// The transport is connected, but the owner is not told yet: its OnConnectCompleted comes from
	// OnEncryptResult, so it does not start sending before there is a key.
	m_EHandshakeState = k_EHandshakeStateInProgress;
	// Without this deadline a host that never speaks would leave the owner waiting without an
	// answer; BOnWakeUp acts on it.
	SetWakeUpTime( CSTime::LServerTimeCur() + k_cMicroSecNetFilterHandshakeTimeout );
}

void CNetFilterEncryption::OnConnectFailed( HConnection, EResult eResult, uint64_t ulExtended )
{
	// A transport failure takes the same path as a handshake failure, so the owner hears of it
	// once and the state ends as failed.
	FailHandshake( eResult, ulExtended );
}

void CNetFilterEncryption::OnIncomingConnectionEstablished( HConnection, const CIPAndPort &, const CIPAndPort & )
{
	m_EHandshakeState = k_EHandshakeStateInProgress;
	BeginHostHandshake();
	SetWakeUpTime( CSTime::LServerTimeCur() + k_cMicroSecNetFilterHandshakeTimeout );
}

void CNetFilterEncryption::BeginHostHandshake()
{
	// Only the client side exists; a host connection times out.
	AssertMsg( false, "false" );
}

// The handshake state decides how a packet is read: as a plain handshake message while in
// progress, as an encrypted record once complete. After a failure packets are dropped.
void CNetFilterEncryption::RecvPkt( CNetPacket *pPacket )
{
	switch ( m_EHandshakeState )
	{
	case k_EHandshakeStateNotStarted:
		AssertMsg( false, "false" );
		return;
	case k_EHandshakeStateInProgress:
		HandleHandshakeMessage( pPacket );
		return;
	case k_EHandshakeStateComplete:
		// After a bad record no more decryption work is queued. Otherwise the packet goes to a
		// work item, and OnRecordDecrypted takes the outcome.
		if ( m_bBroken )
			return;
		( new CWorkItemNetFilterDecrypt( this, pPacket, m_rgubSessionKey ) )->BQueue();
		return;
	default:
		return;
	}
}

void CNetFilterEncryption::HandleHandshakeMessage( CNetPacket *pPacket )
{
	// Each packet restarts the time-out, so it limits the silence between handshake messages and
	// not the length of the whole handshake.
	ClearWakeUp();
	SetWakeUpTime( CSTime::LServerTimeCur() + k_cMicroSecNetFilterHandshakeTimeout );

	// A packet that cannot be wrapped is ignored and the time-out keeps running. From here on
	// every path must release pMsgPacket exactly once.
	IMsgNetPacket *pMsgPacket = CreateIMsgNetPacket( pPacket, false );
	if ( !pMsgPacket )
		return;
	const uint32_t eMsg = pMsgPacket->GetEMsg();
	if ( eMsg == k_EMsgChannelEncryptRequest )
	{
		// The view reports a message shorter than its fixed part and then reads nothing of it.
		CMsgBase_t< StructMsgHdr_t > msg( k_cubRequestBody, pMsgPacket );
		NetFilterEncryptRequest_t request;
		if ( msg.BPacketTooSmall() || !BNetFilterParseEncryptRequest( msg.PubPkt(), msg.CubPkt(), &request ) )
		{
			pMsgPacket->Release();
			FailHandshake( k_EResultNetFilterInvalidState, eMsg );
			return;
		}
		// The challenge is optional: with fewer than k_cubNetFilterChallenge bytes behind the
		// 8-byte body there is none, and the response is built without it. This is read before the
		// release because msg is a view of the packet.
		const bool bHasChallenge = msg.CubVarData() >= k_cubNetFilterChallenge;
		pMsgPacket->Release();
		OnEncryptRequest( request, bHasChallenge );
		return;
	}
	if ( eMsg == k_EMsgChannelEncryptResult )
	{
		CMsgBase_t< StructMsgHdr_t > msg( k_cubResultBody, pMsgPacket );
		uint32_t eResult = 0;
		// The size test comes first so that a short message is never parsed. eResult is used only
		// when bRead is true, so its initial 0 cannot pass for an answer.
		const bool bRead = !msg.BPacketTooSmall() && BNetFilterParseEncryptResult( msg.PubPkt(), msg.CubPkt(), &eResult );
		pMsgPacket->Release();
		if ( !bRead )
		{
			FailHandshake( k_EResultNetFilterInvalidState, eMsg );
			return;
		}
		OnEncryptResult( eResult );
		return;
	}
	// Any other message type ends the handshake, so plain data sent before encryption is up never
	// reaches the owner.
	pMsgPacket->Release();
	CLogWatchContext context = RemoteContext( m_pNetConnection );
	LogEvent( nullptr, 0, k_ESpewCrypto, SPEW_WARNING, 4, 1, &context,
		"CNetFilterEncryption: invalid message (msg type/1st 4 bytes %d) from during encryption handshake, closing connection\n", ( int )eMsg );
	FailHandshake( k_EResultNetFilterInvalidState, eMsg );
}

// Both handshake messages are meant for the client side. On false the handshake has already been
// failed, so the caller must just return.
bool CNetFilterEncryption::BClientOrFail()
{
	if ( m_pNetConnection->GetConnectionMode() == k_EConnectionModeClient )
		return true;
	char szRemote[ 64 ];
	RemoteText( m_pNetConnection, szRemote, sizeof( szRemote ) );
	AssertMsg( false, "unexpected connection mode %d on connection from %s", ( int )m_pNetConnection->GetConnectionMode(), szRemote );
	FailHandshake( k_EResultNetFilterInvalidProtocol, 0 );
	return false;
}

void CNetFilterEncryption::OnEncryptRequest( const NetFilterEncryptRequest_t &request, bool bHasChallenge )
{
	if ( !BClientOrFail() )
		return;
	// Only a newer host is refused, with its version as the extended code; an equal or older
	// version goes on.
	if ( request.m_unProtocolVersion > k_unNetFilterProtocolVersion )
	{
		CLogWatchContext context = RemoteContext( m_pNetConnection );
		LogEvent( nullptr, 0, k_ESpewCrypto, SPEW_WARNING, 2, 1, &context,
			"CNetFilterEncryption: host has newer protocol version (%d) than ours (%d), can't connect\n", ( int )request.m_unProtocolVersion,
			( int )k_unNetFilterProtocolVersion );
		FailHandshake( k_EResultNetFilterInvalidProtocol, request.m_unProtocolVersion );
		return;
	}
	// The host's request names the universe whose public key is used. A missing callback and a
	// missing key end alike, with extended code 1; code 2 marks a response that could not be
	// queued or built.
	INetKeyCallback *pKeyCallback = m_pNetConnection->GetKeyCallback();
	AssertMsg( pKeyCallback, "pKeyCallback" );
	CRSAPublicKey *pKey = pKeyCallback ? pKeyCallback->GetPublicKey( ( EUniverse )request.m_unUniverse, k_pchKeyUsage ) : nullptr;
	if ( !pKey )
	{
		AssertMsg( false, "Failed to get public key for universe %s, encrypted connection setup failed\n",
			EUniverse_Name( ( EUniverse )request.m_unUniverse, "Invalid" ) );
		FailHandshake( k_EResultEncryptionFailure, 1 );
		return;
	}
	// A later request is answered again; its key replaces this one's when its response goes out.
	m_bResponseSent = false;
	CWorkItemNetEncryptionHandshakeEncrypt *pItem = new CWorkItemNetEncryptionHandshakeEncrypt(
		m_pNetConnection->GetHConnection(), this, *pKey, bHasChallenge ? request.m_rgubChallenge : nullptr );
	if ( !pItem->BQueue() )
		FailHandshake( k_EResultEncryptionFailure, 2 );
}

void CNetFilterEncryption::OnHandshakeResponseReady( bool bSuccess, const uint8_t *pubSessionKey, const uint8_t *pubResponse, uint32_t cubResponse )
{
	// The item may finish after a time-out or disconnect has failed the handshake; its key and
	// response are then dropped.
	if ( m_EHandshakeState != k_EHandshakeStateInProgress )
		return;
	if ( !bSuccess )
	{
		FailHandshake( k_EResultEncryptionFailure, 2 );
		return;
	}
	// Installed before the response is sent, so the key is in place when the host's result
	// arrives. The same key serves both directions: RecvPkt decrypts and BFilterOutgoing encrypts
	// with it.
	memcpy( m_rgubSessionKey, pubSessionKey, sizeof( m_rgubSessionKey ) );
	// The response goes straight to the transport: it is not a record.
	if ( !m_pNetConnection->BInternalAsyncSend( pubResponse, cubResponse, false, false ) )
	{
		FailHandshake( k_EResultIOFailure, 0 );
		return;
	}
	m_bResponseSent = true;
}

void CNetFilterEncryption::OnEncryptResult( uint32_t eResult )
{
	if ( !BClientOrFail() )
		return;
	// A result is accepted only after our response went out. Otherwise the channel would be
	// declared complete with a key the host was never sent.
	if ( !m_bResponseSent )
	{
		FailHandshake( k_EResultNetFilterInvalidState, k_EMsgChannelEncryptResult );
		return;
	}
	if ( eResult != k_EResultOK )
	{
		FailHandshake( k_EResultNetFilterHandshakeFailed, eResult );
		return;
	}
	AssertMsg( k_EHandshakeStateInProgress == m_EHandshakeState, "k_EHandshakeStateInProgress == m_EHandshakeState" );
	// The state changes before the owner is called because the owner may send from within its
	// callback, and BFilterOutgoing refuses data until the handshake is complete.
	m_EHandshakeState = k_EHandshakeStateComplete;
	ClearWakeUp();
	m_pConnectionCallbackOrig->OnConnectCompleted( m_pNetConnection->GetHConnection() );
}

bool CNetFilterEncryption::BOnWakeUp()
{
	AssertMsg( m_pNetConnection, "m_pNetConnection" );
	// The network core consumed the entry.
	m_hWakeUp = 0;
	// A wake-up that finds the handshake no longer in progress does nothing and returns true;
	// false means that the handshake was failed here.
	if ( m_EHandshakeState != k_EHandshakeStateInProgress || !m_pNetConnection )
		return true;
	s_cHandshakeTimeouts.fetch_add( 1, std::memory_order_relaxed );
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, 4, nullptr, "CNetFilter: %s connection timed out during %s, closing\n",
		m_pNetConnection->GetConnectionMode() == k_EConnectionModeHost ? "incoming" : "outgoing", GetFilterName() );
	FailHandshake( k_EResultTimeout, 0 );
	return false;
}

// Every handshake failure ends here. It may be called again: once the state is failed, a further
// call can still disconnect, but reports nothing more to the owner.
void CNetFilterEncryption::FailHandshake( EResult eResult, uint64_t ulExtended )
{
	if ( !m_pNetConnection )
		return;
	const HConnection hConnection = m_pNetConnection->GetHConnection();
	if ( m_pNetConnection->GetConnectionState() == k_EConnectionStateConnected )
		CNet::AsyncDisconnect( hConnection );
	if ( m_EHandshakeState != k_EHandshakeStateFailed )
	{
		// A client's owner is waiting for its connect to finish, so it gets OnConnectFailed. A
		// host connection was never announced to an owner by this filter, so it is simply
		// destroyed.
		if ( m_pNetConnection->GetConnectionMode() == k_EConnectionModeClient )
			m_pConnectionCallbackOrig->OnConnectFailed( hConnection, eResult, ulExtended );
		else
			CNet::DestroyConnection( hConnection );
	}
	ClearWakeUp();
	m_EHandshakeState = k_EHandshakeStateFailed;
}

void CNetFilterEncryption::OnDisconnect( HConnection hConnection, EResult eResult )
{
	// What a disconnect means depends on what the owner knows: before completion it is reported as
	// a failed connect, afterwards as a disconnect.
	switch ( m_EHandshakeState )
	{
	case k_EHandshakeStateNotStarted:
		return;
	case k_EHandshakeStateInProgress:
	case k_EHandshakeStateFailed:
		FailHandshake( eResult, 0 );
		return;
	// If the item cannot be queued the owner is told at once, so that the disconnect is not lost.
	case k_EHandshakeStateComplete:
		// Behind the records already queued for decryption.
		if ( !( new CWorkItemNetFilterOnDisconnect( hConnection, this, eResult ) )->BQueue() )
			m_pConnectionCallbackOrig->OnDisconnect( hConnection, eResult );
		return;
	default:
		AssertMsg( false, "Unknown state %d", ( int )m_EHandshakeState );
		return;
	}
}

// Second half of OnDisconnect for a complete channel. It calls the owner directly, as going
// through OnDisconnect again would queue another item.
void CNetFilterEncryption::OnDisconnectAfterRecords( HConnection hConnection, EResult eResult )
{
	m_pConnectionCallbackOrig->OnDisconnect( hConnection, eResult );
}

// ---------------------------------------------------------------------------------------------
// Records

bool CNetFilterEncryption::BFilterOutgoing( const void *pubData, uint32_t cubData, bool bAsDatagram )
{
	AssertMsg( m_pNetConnection, "m_pNetConnection" );
	AssertMsg( k_EHandshakeStateComplete == m_EHandshakeState, "k_EHandshakeStateComplete == m_EHandshakeState" );
	if ( !m_pNetConnection || m_EHandshakeState != k_EHandshakeStateComplete )
		return false;
	// The counter is taken here, in the order of the callers' sends, and not when the encryption
	// finishes. It is unsigned and wraps to 0 after 4294967295.
	const uint32_t unCounter = m_unSendCounter++;
	( new CWorkItemNetFilterEncrypt( m_pNetConnection->GetHConnection(), this, pubData, cubData, m_rgubSessionKey, unCounter, bAsDatagram ) )->BQueue();
	// True says only that the filter has taken the data over; the send itself follows in
	// OnRecordEncrypted.
	return true;
}

bool CNetFilterEncryption::BSendRecord( CWorkItemNetFilterEncrypt *pWorkItem )
{
	if ( m_pNetConnection->BInternalAsyncSend( pWorkItem->PubRecord(), pWorkItem->CubRecord(), pWorkItem->BAsDatagram(), false ) )
		return true;
	if ( m_pNetConnection->BAreSendsCompleted() )
		m_pNetConnection->OnDisconnect( k_EResultNetFilterInvalidState );
	return false;
}

void CNetFilterEncryption::OnRecordEncrypted( CWorkItemNetFilterEncrypt *pWorkItem )
{
	if ( m_bBroken || !pWorkItem->PubRecord() )
		return;
	// Connections without this flag send at once; the waiting list and its polling reference serve
	// only those that have it.
	if ( !( m_pNetConnection->GetNetFlags() & k_uNetFlagNoIOCP ) )
	{
		BSendRecord( pWorkItem );
		return;
	}
	// A record may go directly only when none is waiting. If record 7 is held and the transport
	// then has room, sending 8 at once would overtake it and break the order the peer checks.
	if ( m_listPendingSends.Count() == 0 && !m_pNetConnection->BIsSendBlocked( k_cubNetFilterSendBlockedThreshold ) )
	{
		BSendRecord( pWorkItem );
		return;
	}
	// Held in counter order until the transport's poll step finds room.
	pWorkItem->AddRef();
	m_listPendingSends.AddAtTail( pWorkItem );
	// Only the step from empty to one entry takes a polling reference. Three held records thus
	// share one, which BPollSends gives back when the list is empty.
	if ( m_listPendingSends.Count() == 1 )
		m_pNetConnection->AddPollingRef();
}

bool CNetFilterEncryption::BPollSends()
{
	// Nothing is held, so there is no polling reference to give back either.
	if ( m_listPendingSends.Count() == 0 )
		return false;
	bool bTook = false;
	while ( m_listPendingSends.Count() > 0 )
	{
		// Asked again before each record, since every send uses up room. On this return records
		// remain, so the polling reference must stay.
		if ( m_pNetConnection->BIsSendBlocked( k_cubNetFilterSendBlockedThreshold ) )
			return bTook;
		const int iHead = m_listPendingSends.Head();
		CWorkItemNetFilterEncrypt *pWorkItem = m_listPendingSends.Element( iHead );
		m_listPendingSends.Remove( iHead );
		AssertMsg( pWorkItem, "pWorkItem" );
		bTook = true;
		// On a broken channel the held records are still taken off and released, just not sent, so
		// the list empties and the polling reference is returned.
		if ( pWorkItem && !m_bBroken )
			BSendRecord( pWorkItem );
		if ( pWorkItem )
			pWorkItem->Release();
	}
	m_listPendingSends.Purge();
	m_pNetConnection->ReleasePollingRef();
	return bTook;
}

void CNetFilterEncryption::OnRecordDecrypted( CNetPacket *pPacket, bool bSuccess, uint32_t unCounter )
{
	// Records queued before the channel broke still arrive here. If the first of three is bad, the
	// other two are dropped and m_cDecryptFailures stays at 1.
	if ( m_bBroken )
		return;
	// The counter is checked only after decryption succeeded, so a record that fails to decrypt
	// cannot affect the sequence. One that decrypts but is replayed or out of order is refused all
	// the same.
	if ( bSuccess && m_RecvSequence.BAccept( unCounter ) )
	{
		m_pConnectionCallbackOrig->RecvPkt( pPacket );
		return;
	}
	++m_cDecryptFailures;
	char szRemote[ 64 ];
	RemoteText( m_pNetConnection, szRemote, sizeof( szRemote ) );
	CLogWatchContext context = RemoteContext( m_pNetConnection );
	// By the crypto group's levels, not always: bad records are the peer's doing, and it can send them at will.
	LogEvent( nullptr, 0, k_ESpewCrypto, SPEW_MESSAGE, 4, 3, &context, "CNetFilterEncryption: failed to decrypt incoming data from %s\n", szRemote );
	EndOnRecordFailure();
}

void CNetFilterEncryption::EndOnRecordFailure()
{
	// A forged, replayed or reordered record ends the channel: nothing after it is trusted.
	m_bBroken = true;
	// The handshake state stays complete, so the disconnect that follows reaches the owner as
	// OnDisconnect and not as a failed connect.
	if ( m_pNetConnection->GetConnectionState() == k_EConnectionStateConnected )
		CNet::AsyncDisconnect( m_pNetConnection->GetHConnection() );
}
