// The connection's life outside the request and response bytes: construction and destruction,
// connecting, TLS with SNI and resumption, and where received bytes go (the CONNECT tunnel through a
// proxy is httpclientconnection_tunnel.cpp's).
#include "common/httpclient_internal/httpclientconnection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/net/netpacket.h"
#include "common/runtime/completionportmanager.h"
#include "common/tls/opensslcontext.h"
#include "common/tls/opensslconnection.h"
#include "raro1/refcount.h"
#include "schema/enums_clientserver.pb.h"
#include "stat.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

namespace
{
// The quality-of-service level of every HTTP connection.
constexpr int32_t k_nHTTPConnectionQOSLevel = 2;
// Follow the process-wide simulated network state.
constexpr int32_t k_nFollowGlobalFakeState = -1;

bool BIsIPLiteral( const char *pchHost )
{
	unsigned char rgubAddress[ 16 ];
	return inet_pton( AF_INET, pchHost, rgubAddress ) == 1 || inet_pton( AF_INET6, pchHost, rgubAddress ) == 1;
}

// Zeroes the bytes a packet carried once they were parsed: they are the plaintext of a sensitive
// response. The packet may only lend them; they are the transport's to reuse afterwards.
void WipePacket( CNetPacket *pPacket )
{
	if ( pPacket->CubData() > 0 )
		memset( const_cast< uint8_t * >( pPacket->PubData() ), 0, pPacket->CubData() );
}
} // namespace

CHTTPClientNetworkRequest::CHTTPClientNetworkRequest( CHTTPClientConnection *pConnection, CHTTPRequestHandle *pHandle, uint32_t cubBodyBufferGrow,
	uint32_t cubBodyBufferInit )
	: m_schedAbsoluteTimeout( this, &CHTTPClientNetworkRequest::OnAbsoluteTimeout ),
	  m_schedActivityTimeout( this, &CHTTPClientNetworkRequest::OnActivityTimeout ),
	  m_pConnection( pConnection ),
	  m_pRequestHandle( pHandle ),
	  m_BodyDataBuffer( ( int )cubBodyBufferGrow, ( int )cubBodyBufferInit )
{
	m_pRequestHandle->AddRef();
	// The absolute time-out runs from the first connection that took the request: one sent again
	// (an HTTP/2 session that ended, a refused stream) has only what is left of it.
	const int64_t lNow = CSTime::LServerTimeCur();
	if ( m_pRequestHandle->m_lAbsoluteDeadline == 0 )
		m_pRequestHandle->m_lAbsoluteDeadline = lNow + ( int64_t )m_pRequestHandle->m_pClientRequest->m_unAbsoluteTimeoutMS * 1000;
	m_schedAbsoluteTimeout.Schedule( std::max< int64_t >( m_pRequestHandle->m_lAbsoluteDeadline - lNow, 0 ) );
	ResetActivityTimeout();
}

CHTTPClientNetworkRequest::~CHTTPClientNetworkRequest() = default;

CHTTPClientConnection::CHTTPClientConnection( CHTTPClient *pClient, const CIPAndPort &ipAndPortConnect, const CIPAndPort &ipAndPortServer,
	const char *pchHostName, bool bSSL, COpenSSLContext *pSSLContext )
	: m_schedFinishClose( this, &CHTTPClientConnection::CloseAndDelete ),
	  m_schedAsyncAbort( this, &CHTTPClientConnection::AbortConnectionOrDefer ),
	  m_schedAbortStale( this, &CHTTPClientConnection::OnStaleConnectionTimeout ),
	  m_schedRecvBuffered( this, &CHTTPClientConnection::RecvBufferedResponseData ),
	  m_schedSendBody( this, &CHTTPClientConnection::SendMoreBody ),
	  m_ipAndPortConnect( ipAndPortConnect ),
	  m_ipAndPortServer( ipAndPortServer ),
	  m_strTargetHostName( pchHostName ),
	  m_ReceiveBuffer( ( int )pClient->GetConnectionRecvBufferSize(), ( int )pClient->GetConnectionRecvBufferSize() ),
	  m_nRecvThrottleGroup( pClient->m_iRecvThrottleGroup ),
	  m_pHTTPClient( pClient ),
	  m_bSSL( bSSL ),
	  m_pSSLContext( pSSLContext )
{
	if ( m_pSSLContext )
		m_pSSLContext->AddRef();
}

CHTTPClientConnection::~CHTTPClientConnection()
{
	AssertMsg( m_nHTTP2CallbackDepth <= 0, "Hit destructor inside a HTTP2 callback from nghttp2 - not safe" );
	DestroyHTTP2Session();
	if ( !m_bDisconnecting )
		m_pHTTPClient->RemoveClientConnectionFromPool( this );
	if ( m_hConnection != 0 && CNet::BIsValidConnection( m_hConnection ) )
	{
		CNet::ClearConnectionCallback( m_hConnection, this );
		if ( m_bCloseHard )
			CNet::ImmediateDisconnect( m_hConnection );
		else
			CNet::AsyncDisconnect( m_hConnection );
		CNet::DestroyConnection( m_hConnection );
	}
	DecrementEstablishing();

	if ( m_pSSLConnection )
	{
		m_pSSLConnection->ClearConnectionCallback( this );
		m_pSSLConnection->Release();
		m_pSSLConnection = nullptr;
	}
	if ( m_pSSLContext )
		m_pSSLContext->Release();

	CUtlVector< CHTTPClientNetworkRequest * > vecPending;
	TakeAllRequests( vecPending );
	for ( CHTTPClientNetworkRequest *pRequest : vecPending )
	{
		HTTPClientSpew( 4, 5, "HTTP Connection (%p) (connection handle %X) destructing! - Dispatching pending request (%p)\n", ( void * )this,
			m_hConnection, ( void * )pRequest->m_pRequestHandle );
		CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
		delete pRequest;
		pHandle->m_bSuccessful = false;
		pHandle->DispatchRequest();
		pHandle->Release();
	}
}

void CHTTPClientConnection::DecrementEstablishing()
{
	if ( m_bEstablishingCounted )
		return;
	m_bEstablishingCounted = true;
	m_pHTTPClient->DecrementConnectionsEstablishing( this );
}

bool CHTTPClientConnection::BIsConnected()
{
	if ( !CNet::BAreSendsCompleted( m_hConnection ) )
		return false;
	if ( !m_bSSL )
		return true;
	return m_pSSLConnection && !m_pSSLConnection->BShutdownRequested() && !m_pSSLConnection->BSSLClosed()
		&& m_pSSLConnection->GetRunSSLResult() == k_EResultOK;
}

void CHTTPClientConnection::ListRequests( CUtlVector< CHTTPClientNetworkRequest * > &vecRequests ) const
{
	for ( CHTTPClientNetworkRequest *pRequest : m_vecRequestsToSend )
		if ( pRequest )
			vecRequests.Append( pRequest );
	for ( int i = m_mapRequestsAwaitingCompletion.FirstInOrder(); i != m_mapRequestsAwaitingCompletion.InvalidIndex();
		  i = m_mapRequestsAwaitingCompletion.NextInOrder( i ) )
		vecRequests.Append( m_mapRequestsAwaitingCompletion[ i ] );
}

void CHTTPClientConnection::TakeAllRequests( CUtlVector< CHTTPClientNetworkRequest * > &vecRequests )
{
	ListRequests( vecRequests );
	m_vecRequestsToSend.Purge();
	m_mapRequestsAwaitingCompletion.Purge();
}

void CHTTPClientConnection::GetAllRequests( CUtlVector< CHTTPRequestHandle * > &vecHandles ) const
{
	CUtlVector< CHTTPClientNetworkRequest * > vecRequests;
	ListRequests( vecRequests );
	for ( CHTTPClientNetworkRequest *pRequest : vecRequests )
	{
		pRequest->m_pRequestHandle->AddRef();
		vecHandles.Append( pRequest->m_pRequestHandle );
	}
}

CUtlString CHTTPClientConnection::GetSNIHostName( const char *pchHost )
{
	if ( !pchHost )
		return CUtlString();
	CIPAddress adr;
	uint16_t usPort = 0;
	if ( adr.BSetFromString( pchHost, &usPort ) )
		return CUtlString();
	size_t cch = strcspn( pchHost, ":" );
	// A lone label keeps its dot: only a name of more than one character is left without it.
	if ( cch > 2 && pchHost[ cch - 1 ] == '.' )
		--cch;
	CUtlString strName;
	strName.SetDirect( pchHost, cch );
	for ( char *pch = strName.Access(); pch && *pch; ++pch )
	{
		if ( *pch >= 'A' && *pch <= 'Z' )
			*pch = char( *pch - 'A' + 'a' );
	}
	return strName;
}

CUtlString CHTTPClientConnection::HostWithoutPort( const char *pchHost )
{
	CUtlString strHost;
	if ( *pchHost == '[' )
	{
		const char *pchClose = strchr( pchHost, ']' );
		strHost.SetDirect( pchHost + 1, pchClose ? size_t( pchClose - pchHost - 1 ) : strlen( pchHost + 1 ) );
		return strHost;
	}
	const char *pchColon = strchr( pchHost, ':' );
	// Two colons or more: an IPv6 address without brackets, which carries no port.
	if ( !pchColon || strchr( pchColon + 1, ':' ) )
		strHost = pchHost;
	else
		strHost.SetDirect( pchHost, size_t( pchColon - pchHost ) );
	return strHost;
}

// ------------------------------------------------------------------------------------------------
// Connecting

void CHTTPClientConnection::StartConnect()
{
	AssertMsg( m_eConnectionState == k_EHTTPClientConnectionState_CONNECTING, "m_eConnectionState == k_EHTTPClientConnectionState_CONNECTING" );
	// A raw stream; polled unless the completion-port manager can read it (a throttled socket is
	// always polled, so that its reads can be held back).
	uint32_t uNetFlags = k_uNetFlagRawStream | k_uNetFlagRawStreamSend | k_uNetFlagNoIOCP;
	if ( m_nRecvThrottleGroup == -1 && g_CompletionPortManager.BStarted() )
		uNetFlags &= ~k_uNetFlagNoIOCP;
	const CHTTPClientRequest *pFirst = m_vecRequestsToSend.Count() > 0 && m_vecRequestsToSend[ 0 ] ? m_vecRequestsToSend[ 0 ]->m_pRequestHandle->m_pClientRequest
																								: nullptr;
	if ( pFirst && m_pHTTPClient->BAllowIPv6ForRequest( pFirst ) && m_ipAndPortConnect.GetType() == k_EIPTypeV6 )
		uNetFlags |= k_uNetFlagAllowIPv6;

	const CIPAndPort adrLocal; // any local address, any port
	m_bConnectStarted = true;
	m_hConnection = CNet::AsyncConnect( k_EConnectionTypeTCP, this, &m_ipAndPortConnect, uNetFlags, nullptr, nullptr, &adrLocal,
		k_nHTTPConnectionQOSLevel, k_nFollowGlobalFakeState );
	if ( m_hConnection != 0 )
	{
		CNet::BSetConnectionRecvThrottleGroup( m_hConnection, m_nRecvThrottleGroup );
		if ( m_pHTTPClient->m_cubSocketRecvSize != 0 )
			CNet::SetRecvBufferSize( m_hConnection, ( int32_t )m_pHTTPClient->m_cubSocketRecvSize );
	}
	HTTPClientSpew( 4, 5, "HttpClientConnection (%p) now initiating TCP connection through %X \n", ( void * )this, m_hConnection );
	// Nothing will report on a connect that never started: the requests come back through the abort.
	if ( m_hConnection == 0 )
		StopAcceptingRequestsAndDeferAbort();
}

void CHTTPClientConnection::OnConnectCompleted( HConnection hConnection )
{
	AssertMsg( !m_bDisconnecting, "!m_bDisconnecting" );
	UpdateAbortStaleConnectionTimeout();
	m_bInitialRequest = true;
	m_bClosedByRemote = false;
	if ( !m_bSSL )
		DecrementEstablishing();
	if ( m_vecRequestsToSend.Count() == 0 )
		return; // nothing to write: the connection waits
	HTTPClientSpew( 4, 5, "HTTP client (%p) connect completed (handle %X handle in %X) (request handle %p)\n", ( void * )this, m_hConnection,
		hConnection, m_vecRequestsToSend[ 0 ] ? ( void * )m_vecRequestsToSend[ 0 ]->m_pRequestHandle : nullptr );
	if ( m_bAborted )
		return;
	m_eConnectionState = k_EHTTPClientConnectionState_SENDINGREQUEST;
	AsyncSendPendingRequests();
}

void CHTTPClientConnection::OnConnectFailed( HConnection hConnection, EResult eResult, uint64_t ulExtended )
{
	HTTPClientSpew( 4, 5, "(%p) Aborting HTTP request because we received a ConnectFailed callback (handle: %X  eResult: %d  extended: %llu)\n",
		( void * )this, hConnection, ( int )eResult, ( unsigned long long )ulExtended );
	// A proxy chosen for this server did not answer: the next request chooses again. Every request
	// of a connection goes to its one server, so it does not matter which of them asks.
	if ( m_pHTTPClient->m_bCacheProxyResults.load( std::memory_order_relaxed ) && GetRequestsInFlightCount() > 0 )
	{
		m_pHTTPClient->m_mutexProxyCache.Lock();
		const int iCached = m_pHTTPClient->m_cacheProxyHosts.Find( m_ipAndPortServer );
		if ( iCached != CHTTPClient::ProxyCache_t::InvalidIndex() )
			m_pHTTPClient->m_cacheProxyHosts.RemoveAt( iCached );
		m_pHTTPClient->m_mutexProxyCache.Unlock();
	}
	DecrementEstablishing();
	CUtlVector< CHTTPClientNetworkRequest * > vecRequests;
	ListRequests( vecRequests );
	for ( CHTTPClientNetworkRequest *pRequest : vecRequests )
		NoteFailureReason( pRequest->m_pRequestHandle, ConnectFailureReason( pRequest, eResult == k_EResultConnectFailed ? ulExtended : 0 ).Get() );
	AbortConnectionOrDefer();
}

CUtlString CHTTPClientConnection::ConnectFailureReason( CHTTPClientNetworkRequest *pRequest, uint64_t ulExtended ) const
{
	const char *pchHost = RequestHostForLog( pRequest );
	char szAddress[ 64 ];
	m_ipAndPortConnect.ToString( szAddress, sizeof( szAddress ), false );
	// Through a proxy it is the proxy that did not take the connection.
	const bool bProxy = !m_ipAndPortConnect.CompareAdr( m_ipAndPortServer, false );
	CUtlString strWhere = bProxy ? CUtlString::FromFormat( "the proxy %s for %s", szAddress, pchHost ) : CUtlString( pchHost );
	if ( !bProxy && strcmp( pchHost, szAddress ) != 0 )
		strWhere.AppendFormat( " (%s)", szAddress );
	if ( ulExtended == ECONNREFUSED )
		return CUtlString::FromFormat( "connection refused by %s", strWhere.Get() );
	return CUtlString::FromFormat( "could not connect to %s", strWhere.Get() );
}

void CHTTPClientConnection::OnDisconnect( HConnection, EResult eResult )
{
	// Over TLS a plain close may be an attacker's cut: only the peer's close_notify (reported through
	// OnSSLShutdownCompleted) ends a body that has no length.
	if ( eResult == k_EResultRemoteDisconnect && !m_bDisconnecting && !m_bSSL )
		m_bClosedByRemote = true;
	CloseAndDelete();
}

bool CHTTPClientConnection::BOnIncomingConnection( const CIPAndPort &, const CIPAndPort & )
{
	AssertMsg( false, "false" );
	return false;
}

void CHTTPClientConnection::OnIncomingConnectionEstablished( HConnection, const CIPAndPort &, const CIPAndPort & )
{
	AssertMsg( false, "false" );
}

// ------------------------------------------------------------------------------------------------
// TLS and the tunnel

void CHTTPClientConnection::InitializeSSLConnection()
{
	AssertMsg( m_eConnectionState == k_EHTTPClientConnectionState_HANDSHAKING, "m_eConnectionState == k_EHTTPClientConnectionState_HANDSHAKING" );
	AssertMsg( !m_pSSLConnection, "!m_pSSLConnection" );
	const char *pchHost = m_vecRequestsToSend.Count() > 0 && m_vecRequestsToSend[ 0 ]
							  ? m_vecRequestsToSend[ 0 ]->m_pRequestHandle->m_pClientRequest->m_strHostname.Get()
							  : "";
	const CUtlString strSNI = GetSNIHostName( pchHost );
	COpenSSLCachedSession *pSession = m_pSSLContext->FindCachedSession( m_ipAndPortServer, strSNI.Get() );
	COpenSSLConnection *pSSLConnection = new COpenSSLConnection( this, k_ESSLConnectionType_Client, m_pSSLContext, m_pHTTPClient->m_pSSLWorkThreadPool,
		pSession, strSNI.Get() );
	// A numeric host is sent no SNI, but the handshake still checks that the certificate is for it.
	if ( strSNI.IsEmpty() )
	{
		const CUtlString strAddress = HostWithoutPort( pchHost );
		if ( BIsIPLiteral( strAddress.Get() ) )
			pSSLConnection->SetPeerNameToVerify( strAddress.Get() );
	}
	if ( m_pHTTPClient->m_cubSocketRecvSize != 0 )
		pSSLConnection->SetRecvBufferSize( ( int )m_pHTTPClient->m_cubSocketRecvSize );
	m_pSSLConnection = pSSLConnection;
}

void CHTTPClientConnection::BeginHandshake()
{
	m_eConnectionState = k_EHTTPClientConnectionState_HANDSHAKING;
	InitializeSSLConnection();
	const char *pchHost = m_vecRequestsToSend.Count() > 0 && m_vecRequestsToSend[ 0 ]
							  ? m_vecRequestsToSend[ 0 ]->m_pRequestHandle->m_pClientRequest->m_strHostname.Get()
							  : "";
	HTTPClientSpew( 4, 5, "(%p) Beginning HTTPS handshake to %s with connection %p\n", ( void * )this, pchHost, ( void * )m_pSSLConnection );
	m_pSSLConnection->BeginHandshake();
}

void CHTTPClientConnection::OnHandshakeCompleted()
{
	AssertMsg( m_eConnectionState == k_EHTTPClientConnectionState_HANDSHAKING, "m_eConnectionState == k_EHTTPClientConnectionState_HANDSHAKING" );
	if ( m_pSSLConnection && !m_pSSLConnection->BShutdownRequested() && !m_pSSLConnection->BSSLClosed()
		 && m_pSSLConnection->GetRunSSLResult() == k_EResultOK )
	{
		if ( COpenSSLCachedSession *pSession = m_pSSLConnection->GetCachedSession() )
			m_pSSLContext->CacheSession( m_ipAndPortServer, pSession );
		if ( m_pSSLConnection->BIsHTTP2Negotiated() )
		{
			m_pHTTPClient->SetHTTP2SupportForHost( this, true );
			DecrementEstablishing();
			// The queued request goes out once the peer acknowledged our SETTINGS.
			if ( !m_bDisconnecting && !m_bAborted )
				BInitHTTP2Session();
			return;
		}
		m_pHTTPClient->SetHTTP2SupportForHost( this, false );
	}
	DecrementEstablishing();
	if ( m_bDisconnecting || m_bAborted )
		return;
	if ( m_vecRequestsToSend.Count() == 0 )
	{
		CloseAndDelete();
		return;
	}
	m_eConnectionState = k_EHTTPClientConnectionState_SENDINGREQUEST;
	AsyncSendPendingRequests();
}

bool CHTTPClientConnection::BVerifyCertificate( ISSLConnection *, ISSLCertificate * )
{
	// The chain and the host name are the handshake's to check (the TLS connection was told the
	// request host); each request is matched against the certificate again before it is written.
	return true;
}

void CHTTPClientConnection::HandleSSLFailure( EResult eResult )
{
	DecrementEstablishing();
	HTTPClientSpew( 4, 5, "(%p) Disconnecting HTTP connection due to SSL failure: %s(%d)\n", ( void * )this, EResult_Name( eResult, "" ), ( int )eResult );
	// Every request the connection carries fails with it; their owners learn the TLS library's words.
	const char *pchTLS = m_pSSLConnection ? m_pSSLConnection->GetFailureReason() : "";
	CUtlVector< CHTTPClientNetworkRequest * > vecRequests;
	ListRequests( vecRequests );
	for ( CHTTPClientNetworkRequest *pRequest : vecRequests )
		NoteFailureReason( pRequest->m_pRequestHandle,
			CUtlString::FromFormat( "TLS failure with %s: %s", RequestHostForLog( pRequest ), *pchTLS ? pchTLS : EResult_Name( eResult, "" ) ).Get() );
	AbortConnectionOrDefer();
}

void CHTTPClientConnection::OnSSLShutdownCompleted()
{
	if ( m_bStartingTLSClose )
		return;
	if ( !m_bDisconnecting )
		m_bClosedByRemote = true;
	CloseAndDelete();
}

void CHTTPClientConnection::SendEncryptedData( const void *pData, uint32_t cubData )
{
	if ( BSendRaw( pData, cubData ) )
		return;
	if ( m_pSSLConnection && m_pSSLConnection->BShutdownRequested() )
		return;
	if ( m_pHTTP2Session && m_mapRequestsAwaitingCompletion.Count() > 0 )
	{
		StopAcceptingHTTP2Requests();
		RequeuePendingHTTP2Requests();
		return;
	}
	HTTPClientSpew( 4, 5, "Unable to send encrypted SSL data over connection\n" );
	AbortConnectionOrDefer();
}

// ------------------------------------------------------------------------------------------------
// Receiving

void CHTTPClientConnection::RecvPkt( CNetPacket *pPacket )
{
	// The client may have moved its connections to another receive-throttle group since.
	if ( m_pHTTPClient->m_iRecvThrottleGroup != m_nRecvThrottleGroup )
	{
		m_nRecvThrottleGroup = m_pHTTPClient->m_iRecvThrottleGroup;
		CNet::BSetConnectionRecvThrottleGroup( m_hConnection, m_nRecvThrottleGroup );
		// A socket read by the completion ports cannot be held back: an HTTP/2 connection takes no
		// more streams and hands back what it has not sent.
		if ( m_pHTTP2Session && m_nRecvThrottleGroup != -1 && ( CNet::GetConnectionFlags( m_hConnection ) & k_uNetFlagNoIOCP ) == 0 )
		{
			StopAcceptingHTTP2Requests();
			RequeuePendingHTTP2Requests();
		}
	}

	if ( m_pSSLConnection )
	{
		if ( pPacket )
			m_pSSLConnection->RecvPkt( pPacket );
		return;
	}

	// A plain connection, or a TLS one whose proxy answers the CONNECT request.
	if ( !pPacket || GetRequestsInFlightCount() == 0 )
	{
		AbortConnectionOrDefer();
		return;
	}
	CHTTPClientNetworkRequest *pRequest = nullptr;
	if ( m_bSSL && m_bHTTPSTunnelRequestSent )
	{
		AssertMsg( m_vecRequestsToSend.Count() == 1, "m_vecRequestsToSend.Count() == 1" );
		pRequest = m_vecRequestsToSend.Count() > 0 ? m_vecRequestsToSend[ 0 ] : nullptr;
	}
	else
	{
		AssertMsg( m_mapRequestsAwaitingCompletion.Count() == 1, "m_mapRequestsAwaitingCompletion.Count() == 1" );
		pRequest = GetSingleAwaitingRequest();
	}
	if ( !pRequest )
	{
		AbortConnectionOrDefer();
		return;
	}
	// The parser may complete the request and delete this connection: only the handle is used after.
	CSmartPtr< CHTTPRequestHandle > pHandle( pRequest->m_pRequestHandle );
	RecvHTTPResponseData( pPacket->PubData(), pPacket->CubData(), pRequest );
	if ( BIsSensitive( pHandle->m_pClientRequest ) )
		WipePacket( pPacket );
}

void CHTTPClientConnection::RecvPlaintext( const void *pData, uint32_t cubData )
{
	// An aborted session only waits for its GOAWAY to leave: it reads nothing more.
	if ( m_bAborted )
		return;
	if ( m_pHTTP2Session )
	{
		AssertMsg( m_eConnectionState == k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE,
			"m_eConnectionState == k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE" );
		++m_nHTTP2CallbackDepth;
		RecvHTTP2Data( static_cast< const uint8_t * >( pData ), pData ? cubData : 0 );
		--m_nHTTP2CallbackDepth;
		return;
	}
	CHTTPClientNetworkRequest *pRequest = GetSingleAwaitingRequest();
	if ( !pData || !pRequest )
	{
		AbortConnectionOrDefer();
		return;
	}
	CSmartPtr< CHTTPRequestHandle > pHandle( pRequest->m_pRequestHandle );
	RecvHTTPResponseData( static_cast< const uint8_t * >( pData ), cubData, pRequest );
}

CHTTPClientNetworkRequest *CHTTPClientConnection::GetSingleAwaitingRequest()
{
	if ( m_mapRequestsAwaitingCompletion.Count() != 1 )
		return nullptr;
	return m_mapRequestsAwaitingCompletion[ m_mapRequestsAwaitingCompletion.FirstInOrder() ];
}

void CHTTPClientConnection::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPClientConnection", this, pchName );
	if ( m_ReceiveBuffer.Base() && !m_ReceiveBuffer.IsExternallyAllocated() )
		validator.ClaimMemory( m_ReceiveBuffer.Base() );
	if ( m_pSSLConnection && !validator.IsClaimed( m_pSSLConnection ) )
	{
		validator.ClaimMemory( m_pSSLConnection );
		m_pSSLConnection->Validate( validator, "m_pSSLConnection" );
	}
	if ( !m_strTargetHostName.IsEmpty() )
		validator.ClaimMemory( m_strTargetHostName.Get() );
	// The session holder; nghttp2's own blocks are the library's to account for.
	if ( m_pHTTP2Session )
		validator.ClaimMemory( m_pHTTP2Session );
	m_vecRequestsToSend.Validate( validator, "m_vecRequestsToSend" );
	m_mapRequestsAwaitingCompletion.Validate( validator, "m_mapRequestsAwaitingCompletion" );
	CUtlVector< CHTTPClientNetworkRequest * > vecRequests;
	ListRequests( vecRequests );
	for ( CHTTPClientNetworkRequest *pRequest : vecRequests )
	{
		validator.ClaimMemory( pRequest );
		if ( pRequest->m_BodyDataBuffer.Base() )
			validator.ClaimMemory( pRequest->m_BodyDataBuffer.Base() );
		if ( pRequest->m_bufLeftOverHTTP2BodyDataChunk.Base() && !pRequest->m_bufLeftOverHTTP2BodyDataChunk.IsExternallyAllocated() )
			validator.ClaimMemory( pRequest->m_bufLeftOverHTTP2BodyDataChunk.Base() );
		if ( !validator.IsClaimed( pRequest->m_pRequestHandle ) )
		{
			validator.ClaimMemory( pRequest->m_pRequestHandle );
			pRequest->m_pRequestHandle->Validate( validator, "m_pRequestHandle" );
		}
	}
	validator.Pop();
}
