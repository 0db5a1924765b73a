/*
 * Runs WebSocket connections on top of connections the network core has already established. A
 * table keyed by handle holds each connection until RemoveFromTableAndDelete, and the network core
 * and queued work items reach connections through it. An upgrade makes the WebSocket the callback
 * of the underlying connection: received bytes then enter at RecvPkt, pass through the TLS session
 * and RecvPlaintext if there is one, and reach the frame decoder, while TLS output leaves through
 * SendEncryptedData. A host connection must be answered with BCompleteServerUpgrade before it
 * counts as connected. Closing goes through BSendCloseFrame, which either waits for the peer or
 * disconnects at once. GlobalInit has to run before connections are created or looked up.
 */
#include "common/transports/websocketconnection.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/net/netpacket.h"
#include "common/transports/websocketprotocol.h"
#include "common/net/nettransport.h"
#include "common/runtime/workthreadpool.h"
#include "common/tls/opensslconnection.h"
#include "raro1/sha1.h"
#include "raro1/utlhashmap.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

namespace
{
// Fixed by the protocol: every server appends it to the client's key.
constexpr char k_szWebSocketAcceptGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Our close frame waits this long for the peer's answer.
constexpr int64_t k_cMicroSecDelayedClose = 5000000;

// Owns the connections: RemoveFromTableAndDelete takes the entry out and deletes the object in one
// go.
CUtlHashMap< HConnection, CWebSocketConnection * > s_mapWebSocketConnection;
// Set by GlobalInit and not cleared by GlobalShutdown, so a lookup after shutdown finds an empty
// table instead of asserting.
bool s_bInitialized = false;

// A WebSocket takes over a running TLS session and never needs a context or a certificate check.
class CDummySSLConnectionCallback : public INetSSLConnectionCallback
{
public:
	COpenSSLContext *GetSSLContextForNewConnection( CNetConnection * ) override
	{
		AssertMsg( false, "CDummySSLConnectionCallback::GetSSLContextForNewConnection" );
		return nullptr;
	}
	bool BVerifyCertificate( CNetConnection *, ISSLConnection *, ISSLCertificate * ) override
	{
		AssertMsg( false, "CDummySSLConnectionCallback::BVerifyCertificate" );
		return false;
	}
};
// Stateless, so one instance serves every upgraded connection.
CDummySSLConnectionCallback s_DummySSLCallback;

// Starts the close handshake on the main thread, behind the network work already queued.
class CWebSocketConnectionDelayedCloseConnectionWorkItem : public CWorkItem
{
public:
	CWebSocketConnectionDelayedCloseConnectionWorkItem( HConnection hConnection, uint16_t usCode ) : m_hConnection( hConnection ), m_usCode( usCode ) {}
	const char *GetWorkItemClassName() const override { return "CWebSocketConnectionDelayedCloseConnectionWorkItem"; }
	const char *GetThreadProcessName() const override { return "CWebSocketConnectionDelayedCloseConnectionWorkItem::ThreadProcess"; }
	// Nothing to do on the worker thread; the item passes through the pool just to have its
	// completion dispatched.
	bool ThreadProcess( CWorkThread * ) override { return true; }
	bool DispatchCompletedWorkItem( CJobMgr * ) override
	{
		// The connection may have been deleted while the item was queued, so it is looked up again
		// by handle; a missing one is skipped. The last argument, false, leaves time for the
		// peer's answer.
		if ( CWebSocketConnection *pConnection = CWebSocketConnection::InternalGetWebSocketConnection( m_hConnection ) )
			pConnection->BSendCloseFrame( m_usCode, "", false );
		// The item gives up its own reference here, after a successful AddWorkItem; it must not be
		// touched afterwards.
		Release();
		return true;
	}

private:
	// A handle and not a pointer, because the item can outlive the connection.
	HConnection m_hConnection;
	uint16_t m_usCode;
};

// The network core's view of the WebSocket table.
class CWebSocketTransport : public INetTransport
{
public:
	CNetConnection *CreateConnection( HConnection, EConnectionMode, IConnectionCallback *, uint32_t, INetKeyCallback *, IStreamParser *,
		INetSSLConnectionCallback * ) override
	{
		// WebSocket connections come from upgrades only.
		AssertMsg( false, "false" );
		return nullptr;
	}
	CNetConnection *FindConnection( HConnection hConnection ) override
	{
		return CWebSocketConnection::InternalGetWebSocketConnection( hConnection );
	}
	int32_t GetConnectionCount() override { return CWebSocketConnection::GetConnectionCount(); }
	void ForEachConnection( void ( *pfnVisit )( CNetConnection *, void * ), void *pvContext ) override
	{
		// The visitor runs in the middle of the walk and sees the live table, not a snapshot.
		for ( int idx : s_mapWebSocketConnection )
			pfnVisit( s_mapWebSocketConnection.Element( idx ), pvContext );
	}
	void GlobalInit() override { CWebSocketConnection::GlobalInit(); }
	bool BAsyncSendWebSocketText( HConnection hConnection, const char *pchText ) override
	{
		CWebSocketConnection *pConnection = CWebSocketConnection::InternalGetWebSocketConnection( hConnection );
		return pConnection && pConnection->BAsyncSendText( pchText );
	}
	void ValidateStatics( CValidator &validator ) override { CWebSocketConnection::ValidateStatics( validator ); }
};
CWebSocketTransport s_WebSocketTransport;

void AddToTable( CWebSocketConnection *pConnection )
{
	AssertMsg( s_bInitialized, "CWebSocketConnection not initialized, was Init called?" );
	AssertMsg( 0 != pConnection->GetHConnection(), "0 != pWebSocketConnection->GetHConnection()" );
	// The handle is the key, so BInit must have run with it before this call.
	s_mapWebSocketConnection.InsertOrReplace( pConnection->GetHConnection(), pConnection );
}

// IPv4-mapped addresses are shown as IPv4.
CIPAndPort Unmapped( CIPAndPort adr )
{
	// Works on the by-value copy; the caller's address stays as it was.
	adr.BConvertMappedToIPv4();
	return adr;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Statics

void CWebSocketConnection::GlobalInit()
{
	CQProfScope scope( "CWebSocketConnection::GlobalInit()", k_nBudgetGroupNetwork );
	s_bInitialized = true;
}

void CWebSocketConnection::GlobalShutdown()
{
	// Each round takes the first entry afresh, because deleting a connection removes it from the
	// table and an iterator kept across that would be stale. The count falls with each round,
	// which ends the loop.
	while ( s_mapWebSocketConnection.Count() > 0 )
	{
		const int idx = *s_mapWebSocketConnection.begin();
		s_mapWebSocketConnection.Element( idx )->RemoveFromTableAndDelete();
	}
	s_mapWebSocketConnection.Purge();
}

void CWebSocketConnection::RegisterTransport()
{
	CNet::RegisterTransport( k_EConnectionTypeWebSocket, &s_WebSocketTransport );
}

CWebSocketConnection *CWebSocketConnection::InternalGetWebSocketConnection( HConnection hConnection )
{
	if ( !s_bInitialized )
	{
		AssertMsg( false, "CWebSocketConnection::InternalGetWebSocketConnection called without calling CWebSocketConnection::GlobalInit first" );
		return nullptr;
	}
	const int idx = s_mapWebSocketConnection.Find( hConnection );
	return idx == s_mapWebSocketConnection.InvalidIndex() ? nullptr : s_mapWebSocketConnection.Element( idx );
}

int32_t CWebSocketConnection::GetConnectionCount()
{
	return s_mapWebSocketConnection.Count();
}

CUtlString CWebSocketConnection::ComputeAcceptKey( const char *pchClientKey )
{
	// A null key is hashed as an empty one, so the result is still a well-formed value.
	if ( !pchClientKey )
		pchClientKey = "";
	CSHA1 sha1;
	sha1.Update( pchClientKey, ( uint32_t )strlen( pchClientKey ) );
	// The size of the array includes the terminator; subtracting 1 hashes just the 36 characters
	// of the GUID.
	sha1.Update( k_szWebSocketAcceptGUID, sizeof( k_szWebSocketAcceptGUID ) - 1 );
	sha1.Final();
	uint8_t rgubDigest[ k_cubSHA1Hash ];
	sha1.GetHash( rgubDigest );
	// The raw 20-byte digest is encoded, not its hex text, which gives 28 Base64 characters.
	return CCrypto::Base64EncodeToString( rgubDigest, sizeof( rgubDigest ), nullptr );
}

CWebSocketConnection *CWebSocketConnection::NewClientConnection( IConnectionCallback *pConnectionCallback )
{
	if ( !s_bInitialized )
	{
		AssertMsg( false, "CWebSocketConnection not initialized, was Init called?" );
		return nullptr;
	}
	CWebSocketConnection *pConnection = new CWebSocketConnection;
	// The connection gets its handle and owner now but no underlying connection and no TLS
	// session; BUpgradeHTTPClientConnection supplies those later through hPreallocated.
	pConnection->BInit( CNet::GetNextConnectionHandle( k_EConnectionTypeWebSocket ), k_EConnectionModeClient, pConnectionCallback, 0, nullptr, nullptr,
		nullptr, nullptr );
	AddToTable( pConnection );
	return pConnection;
}

HConnection CWebSocketConnection::BUpgradeHTTPClientConnection( HConnection hUnderlying, IConnectionCallback *pConnectionCallback,
	ISSLConnection *pSSLConnection, HConnection hPreallocated, const CIPAndPort *pAdrReported )
{
	if ( !s_bInitialized )
	{
		AssertMsg( false, "Must initialize with CWebSocketConnection::GlobalInit before accepting connections" );
		return 0;
	}
	// The mode is inherited: upgrading an accepted connection gives a host WebSocket, upgrading
	// one opened from here gives a client WebSocket.
	const EConnectionMode eConnectionMode = CNet::GetConnectionMode( hUnderlying );

	CWebSocketConnection *pConnection = nullptr;
	IConnectionCallback *pOwner = pConnectionCallback;
	bool bNew = true;
	// The upgrade request reported to the WebSocket itself, so pConnectionCallback is the
	// preallocated connection here. The real owner is the callback stored in it, and pOwner is
	// switched to that one; otherwise the connection would become its own owner.
	if ( hPreallocated )
	{
		AssertMsg( eConnectionMode == k_EConnectionModeClient, "eConnectionMode == k_EConnectionModeClient" );
		pConnection = InternalGetWebSocketConnection( hPreallocated );
		if ( pConnection )
		{
			AssertMsg( pConnectionCallback == static_cast< IConnectionCallback * >( pConnection ), "pConnectionCallback == pWebSocketConnection" );
			AssertMsg( pConnection->m_pHTTPRequest, "pWebSocketConnection->m_pHTTPRequest" );
			pOwner = pConnection->m_pConnectionCallback;
			// The request has done its work, so it is released without being abandoned.
			pConnection->ReleaseHTTPRequest( false );
			bNew = false;
		}
		else
			AssertMsg( false, "Upgrading websocket client connection, should have been pre-allocated!" );
	}
	HConnection hConnection = hPreallocated;
	// Also reached when hPreallocated was given but not found: a fresh handle replaces it, and the
	// returned handle then differs from hPreallocated. Callers should go on with the returned one.
	if ( bNew )
	{
		hConnection = CNet::GetNextConnectionHandle( k_EConnectionTypeWebSocket );
		pConnection = new CWebSocketConnection;
	}

	// The underlying connection takes over the settings made on the WebSocket so far;
	// SetFakeLocalSystemState and SetRecvBufferSize could only store them while there was no
	// underlying handle.
	pConnection->m_hUnderlyingConnection = hUnderlying;
	CNet::SetConnectionFakeLocalSystemState( hUnderlying, pConnection->GetFakeLocalSystemStateOverride() );
	CNet::SetConnectionCallback( hUnderlying, pConnection );
	CNet::SetRecvBufferSize( hUnderlying, pConnection->m_cubRecvBufferSize );

	uint32_t uNetFlags = 0;
	if ( pSSLConnection )
	{
		// From here the TLS session hands its plaintext to RecvPlaintext and its ciphertext to
		// SendEncryptedData of the WebSocket instead of the connection it belonged to.
		pSSLConnection->SetConnectionCallback( pConnection );
		static_cast< COpenSSLConnection * >( pSSLConnection )->SetRecvBufferSize( pConnection->m_cubRecvBufferSize );
		uNetFlags = k_uNetFlagSSL;
	}
	// For a preallocated connection this is a second BInit, now with the TLS session and its flag.
	// It is already in the table under the same handle, so only a new one is added below.
	pConnection->BInit( hConnection, eConnectionMode, pOwner, uNetFlags, nullptr, nullptr, &s_DummySSLCallback, pSSLConnection );
	if ( bNew )
		AddToTable( pConnection );

	// The addresses come from the underlying connection, since the WebSocket has no socket of its
	// own.
	pConnection->m_adrRemote = Unmapped( CNet::GetRemoteAddress( hUnderlying ) );
	pConnection->m_adrLocal = Unmapped( CNet::GetLocalAddress( hUnderlying ) );
	if ( pAdrReported )
		pConnection->m_adrRemoteReported = *pAdrReported;

	if ( eConnectionMode == k_EConnectionModeHost )
	{
		// Connecting lets the HTTP answer out but no frames yet. State, addresses and table entry
		// are in place before the callback, so the owner can call BCompleteServerUpgrade from
		// inside it.
		pConnection->m_EConnectionState = k_EConnectionStateConnecting;
		if ( pOwner )
			pOwner->OnIncomingConnectionEstablished( hConnection, pConnection->m_adrRemote, pConnection->m_adrLocal );
	}
	else
	{
		pConnection->m_EConnectionState = k_EConnectionStateConnected;
		// The protocol requires a client to mask its frames. The flag is set before the callback
		// because the owner may send from inside OnConnectCompleted.
		pConnection->m_bMaskOutgoing = true;
		if ( pOwner )
			pOwner->OnConnectCompleted( hConnection );
	}
	// Returns the local copy of the handle: nothing reads pConnection after the owner's callback,
	// in which the owner may have deleted it.
	return hConnection;
}

bool CWebSocketConnection::BCompleteServerUpgrade( HConnection hWebSocket, const char *pchClientKey )
{
	CWebSocketConnection *pConnection = InternalGetWebSocketConnection( hWebSocket );
	if ( !pConnection )
		return false;
	AssertMsg( pConnection->m_EConnectionMode == k_EConnectionModeHost, "pWebSocketConnection->m_EConnectionMode == k_EConnectionModeHost" );
	// Refuses a second answer: once the state is connected, another HTTP response would land in
	// the middle of the frame stream.
	if ( pConnection->m_EConnectionState != k_EConnectionStateConnecting )
	{
		AssertMsg( false, "pWebSocketConnection->m_EConnectionState == k_EConnectionStateConnecting" );
		return false;
	}
	CUtlBuffer buf( 0, 256 );
	buf.PutStringWithoutTerminator( "HTTP/1.1 101 Switching Protocols\r\n" );
	buf.PutStringWithoutTerminator( "Upgrade: websocket\r\n" );
	buf.PutStringWithoutTerminator( "Connection: Upgrade\r\n" );
	buf.PutStringWithoutTerminator( "Sec-WebSocket-Accept: " );
	buf.PutStringWithoutTerminator( ComputeAcceptKey( pchClientKey ).Get() );
	// The first line break ends the accept header, the second is the empty line that ends the
	// response; the peer reads whatever follows as frames.
	buf.PutStringWithoutTerminator( "\r\n\r\n" );
	// The answer is sent before the state changes. Frames need the connected state, so none can
	// get ahead of the 101 response.
	pConnection->BInternalAsyncSendEncodedFrame( buf );
	pConnection->m_EConnectionState = k_EConnectionStateConnected;
	return true;
}

bool CWebSocketConnection::BCloseConnection( HConnection hWebSocket, uint16_t usCode, const char *pchReason, bool bDropCallback, bool bImmediate )
{
	CWebSocketConnection *pConnection = InternalGetWebSocketConnection( hWebSocket );
	if ( !pConnection )
		return false;
	// Cleared before the close frame goes out, so nothing that follows from the close reaches the
	// owner. It stays cleared even if BSendCloseFrame then returns false.
	if ( bDropCallback )
		pConnection->m_pConnectionCallback = nullptr;
	return pConnection->BSendCloseFrame( usCode, pchReason, bImmediate );
}

void CWebSocketConnection::SetMaskOutgoingFrames( HConnection hWebSocket, bool bMask )
{
	CWebSocketConnection *pConnection = InternalGetWebSocketConnection( hWebSocket );
	AssertMsg( pConnection, "pWebSocketConnection" );
	if ( pConnection )
		pConnection->m_bMaskOutgoing = bMask;
}

void CWebSocketConnection::ValidateStatics( CValidator &validator )
{
	validator.Push( "CWebSocketConnection Globals", nullptr, "CWebSocketConnection Globals" );
	s_mapWebSocketConnection.Validate( validator, "sm_mapWebSocketConnection" );
	for ( int idx : s_mapWebSocketConnection )
		s_mapWebSocketConnection.Element( idx )->Validate( validator, "CWebSocketConnection" );
	validator.Pop();
}

// ---------------------------------------------------------------------------------------------
// The object

CWebSocketConnection::CWebSocketConnection() : m_DelayedClose( this, &CWebSocketConnection::DelayedClose ) {}

// The callback is cleared before the underlying connection is destroyed, so that its end is not
// reported to an object already being torn down. After CloseSocket the handle is 0 and both steps
// are skipped. A request still running is abandoned.
CWebSocketConnection::~CWebSocketConnection()
{
	if ( m_hUnderlyingConnection )
		CNet::ClearConnectionCallback( m_hUnderlyingConnection, this );
	m_DelayedClose.Cancel();
	if ( m_hUnderlyingConnection )
		CNet::DestroyConnection( m_hUnderlyingConnection );
	m_hUnderlyingConnection = 0;
	ReleaseHTTPRequest( true );
	ResetFrame();
	m_bufMultiFragment.Purge();
}

void CWebSocketConnection::ReleaseHTTPRequest( bool bAbandon )
{
	if ( !m_pHTTPRequest )
		return;
	IWebSocketUpgradeRequest *pRequest = m_pHTTPRequest;
	// The member is cleared before the calls, so a nested call to this method finds nothing left
	// to release.
	m_pHTTPRequest = nullptr;
	// Abandoning comes on top of the release, not in its place: the reference is dropped either
	// way.
	if ( bAbandon )
		pRequest->AbandonAndDetach();
	pRequest->DetachAndRelease();
}

bool CWebSocketConnection::BAsyncSendText( const char *pchText )
{
	// A null string is sent as an empty text frame.
	return BBuildAndAsyncSendFrame( k_nWebSocketOpcodeText, pchText, pchText ? uint32_t( strlen( pchText ) ) : 0 );
}

bool CWebSocketConnection::BSendCloseFrame( uint16_t usCode, const char *pchReason, bool bImmediate )
{
	// One close frame per connection: a second call returns false, and so does a call before the
	// upgrade is complete or once disconnecting has begun.
	if ( m_EConnectionState != k_EConnectionStateConnected || m_bSentCloseFrame )
		return false;
	const uint32_t cchReason = pchReason ? uint32_t( strlen( pchReason ) ) : 0;
	CUtlBuffer bufPayload;
	// The protocol wants the status in network byte order, ahead of the reason: 1000 is 0x03E8 and
	// goes out as 03 E8.
	const uint8_t rgubCode[ 2 ] = { uint8_t( usCode >> 8 ), uint8_t( usCode ) };
	bufPayload.Put( rgubCode, 2 );
	if ( cchReason )
		bufPayload.Put( pchReason, int( cchReason ) );
	BBuildAndAsyncSendFrame( k_nWebSocketOpcodeClose, bufPayload.Base(), uint32_t( bufPayload.TellPut() ) );
	m_bSentCloseFrame = true;
	// Two cases skip the wait: the peer's close came first, so this frame is the answer that
	// completes the handshake, or the caller asked for bImmediate. Otherwise the state stays
	// connected while the timer runs, so the peer's answer can still come in.
	if ( !m_bRcvdCloseFrame && !bImmediate )
	{
		m_DelayedClose.Schedule( k_cMicroSecDelayedClose );
		return true;
	}
	m_DelayedClose.Cancel();
	m_EConnectionState = k_EConnectionStateDisconnecting;
	// Calls the base class directly, because this class's own AsyncDisconnect is the entry to the
	// close handshake, which is finished here.
	CNetConnection::AsyncDisconnect();
	return true;
}

void CWebSocketConnection::DelayedClose()
{
	// Reached when the wait begun in BSendCloseFrame runs out; the assert expects that the peer's
	// close frame has not come in by then. The connection is now dropped without it.
	AssertMsg( !m_bRcvdCloseFrame, "!m_bRcvdCloseFrame" );
	m_EConnectionState = k_EConnectionStateDisconnecting;
	CNetConnection::AsyncDisconnect();
}

void CWebSocketConnection::RecvPlaintext( const void *pubData, uint32_t cubData )
{
	// Second half of the TLS receive path: RecvPkt gave the ciphertext to the TLS session, which
	// returns the plaintext here.
	DecodePktAndDispatch( static_cast< const uint8_t * >( pubData ), cubData );
}

void CWebSocketConnection::SendEncryptedData( const void *pubData, uint32_t cubData )
{
	// Counts only what the underlying connection accepted. These are ciphertext bytes, so the
	// total includes the TLS overhead and not just frames.
	if ( CNet::BAsyncSend( k_EMsgWebSocketFrame, m_hUnderlyingConnection, pubData, cubData ) )
		m_cubTotalSent += cubData;
}

void CWebSocketConnection::SetFakeLocalSystemState( int32_t eState )
{
	// Stored in the base first, so that a connection without an underlying one yet passes the
	// state on when it is upgraded.
	CNetConnection::SetFakeLocalSystemState( eState );
	if ( m_hUnderlyingConnection )
		CNet::SetConnectionFakeLocalSystemState( m_hUnderlyingConnection, eState );
}

void CWebSocketConnection::AsyncDisconnect()
{
	// A connected WebSocket says goodbye with a close frame first. If that frame is already out,
	// or the connection never got as far as connected, the base disconnects directly; a second
	// call during the 5 s wait therefore cuts the wait short.
	if ( m_EConnectionState == k_EConnectionStateConnected && !m_bSentCloseFrame )
	{
		CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
		CWorkItem *pItem = new CWebSocketConnectionDelayedCloseConnectionWorkItem( m_hConnection, k_usWebSocketCloseNormal );
		// An accepted item releases itself in DispatchCompletedWorkItem; one that was not queued
		// is still owned here and is released below.
		if ( pPool && pPool->AddWorkItem( pItem ) )
			return;
		pItem->Release();
		return;
	}
	CNetConnection::AsyncDisconnect();
}

bool CWebSocketConnection::BInternalAsyncConnect( const CIPAndPort *, int32_t, const CIPAndPort *, uint32_t, int32_t )
{
	AssertMsg( false, "Web socket client mode not supported" );
	return false;
}

bool CWebSocketConnection::BInternalAsyncSend( const void *pubData, uint32_t cubData, bool, bool )
{
	// The datagram and pre-framed flags have no effect: the data goes out as one binary frame.
	return BBuildAndAsyncSendFrame( k_nWebSocketOpcodeBinary, pubData, cubData );
}

bool CWebSocketConnection::BGracefulShutdown()
{
	// Leaving the connected state first stops further frames; the shutdown itself is left to the
	// underlying connection.
	m_EConnectionState = k_EConnectionStateDisconnecting;
	return CNet::AsyncDisconnect( m_hUnderlyingConnection );
}

void CWebSocketConnection::SetIncoming( int, const CIPAndPort & )
{
	AssertMsg( false, "CWebSocketConnection::SetIncoming not supported" );
}

void CWebSocketConnection::RemoveFromTableAndDelete()
{
	// The entry goes before the object does, so a lookup made while the destructor runs no longer
	// finds this connection. Handle 0 means it never got into the table.
	if ( m_hConnection )
	{
		const int iIndex = s_mapWebSocketConnection.Find( m_hConnection );
		AssertMsg( iIndex != s_mapWebSocketConnection.InvalidIndex() && s_mapWebSocketConnection.Element( iIndex ) == this,
			"sm_mapWebSocketConnection[iIndex] == this" );
		if ( iIndex != s_mapWebSocketConnection.InvalidIndex() )
			s_mapWebSocketConnection.RemoveAt( iIndex );
	}
	// The object is gone after this line; callers must not use the pointer again.
	delete this;
}

bool CWebSocketConnection::BIsSendBlocked( int32_t cubThreshold )
{
	return CNet::BIsSendBlocked( m_hUnderlyingConnection, cubThreshold );
}

const CIPAndPort *CWebSocketConnection::GetRemoteAddr()
{
	// An address given to the upgrade takes precedence over the one seen on the underlying
	// connection. The pointer refers to a member and is good only as long as the connection lives.
	return m_adrRemoteReported.IsValid() ? &m_adrRemoteReported : &m_adrRemote;
}

bool CWebSocketConnection::SetRecvBufferSize( int32_t cub )
{
	// Kept even without an underlying connection, because the upgrade reads it later. The TLS
	// session has a receive buffer of its own and needs the same size.
	m_cubRecvBufferSize = cub;
	if ( m_hUnderlyingConnection )
		CNet::SetRecvBufferSize( m_hUnderlyingConnection, cub );
	if ( m_pSSLConnectionData && m_pSSLConnectionData->m_pSSLConnection )
		static_cast< COpenSSLConnection * >( m_pSSLConnectionData->m_pSSLConnection )->SetRecvBufferSize( cub );
	return true;
}

void CWebSocketConnection::CloseSocket()
{
	m_DelayedClose.Cancel();
	if ( m_hUnderlyingConnection )
	{
		// The handle is copied and the member zeroed before the calls, so that a nested
		// CloseSocket or the destructor does not destroy the underlying connection twice. The
		// callback is cleared first so that the destruction is not reported back here. The object
		// itself stays in the table.
		const HConnection hUnderlying = m_hUnderlyingConnection;
		m_hUnderlyingConnection = 0;
		CNet::ClearConnectionCallback( hUnderlying, this );
		CNet::DestroyConnection( hUnderlying );
	}
	ReleaseHTTPRequest( true );
}

void CWebSocketConnection::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CWebSocketConnection", this, pchName );
	CNetConnection::Validate( validator, "CNetConnection" );
	// The frame being decoded and the collected fragments are memory this object owns, so both are
	// claimed for the validator.
	if ( m_sFrameCur.m_pubPayload )
		validator.ClaimMemory( m_sFrameCur.m_pubPayload );
	if ( m_bufMultiFragment.Base() )
		validator.ClaimMemory( m_bufMultiFragment.Base() );
	validator.Pop();
}

// ---------------------------------------------------------------------------------------------
// What the underlying connection reports

void CWebSocketConnection::OnConnectCompleted( HConnection )
{
	AssertMsg( false, "CWebSocketConnection::OnConnectCompleted: the underlying connection is already connected" );
}

void CWebSocketConnection::OnConnectFailed( HConnection hConnection, EResult eResult, uint64_t ulExtended )
{
	// The report comes from the upgrade request, not from an underlying connection, so it carries
	// the WebSocket's own handle. The request is over and is released, not abandoned, before the
	// owner hears of the failure.
	AssertMsg( hConnection == m_hConnection, "hConnection == m_hConnection" );
	AssertMsg( m_pHTTPRequest, "m_pHTTPRequest" );
	ReleaseHTTPRequest( false );
	if ( m_pConnectionCallback )
		m_pConnectionCallback->OnConnectFailed( m_hConnection, eResult, ulExtended );
}

void CWebSocketConnection::OnDisconnect( HConnection, EResult eResult )
{
	// Leaving the connected state before the base reports the end keeps frames from being sent
	// during it. An unconnected WebSocket ignores the report.
	if ( m_EConnectionState == k_EConnectionStateConnected )
		m_EConnectionState = k_EConnectionStateDisconnecting;
	if ( m_EConnectionState != k_EConnectionStateUnconnected )
		CNetConnection::OnDisconnect( eResult );
}

void CWebSocketConnection::RecvPkt( CNetPacket *pPacket )
{
	// With TLS the packet holds ciphertext and takes the way through the session, which calls
	// RecvPlaintext with the result. Without TLS the bytes are already frames and go straight to
	// the decoder, so either way they are decoded once.
	if ( m_pSSLConnectionData && m_pSSLConnectionData->m_pSSLConnection )
	{
		m_pSSLConnectionData->m_pSSLConnection->RecvPkt( pPacket );
		return;
	}
	DecodePktAndDispatch( pPacket->PubData(), pPacket->CubData() );
}

bool CWebSocketConnection::BOnIncomingConnection( const CIPAndPort &, const CIPAndPort & )
{
	AssertMsg( false, "CWebSocketConnection::BOnIncomingConnection" );
	return false;
}

void CWebSocketConnection::OnIncomingConnectionEstablished( HConnection, const CIPAndPort &, const CIPAndPort & )
{
	AssertMsg( false, "CWebSocketConnection::OnIncomingConnectionEstablished" );
}
