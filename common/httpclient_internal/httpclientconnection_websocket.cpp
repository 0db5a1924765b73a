// The end of a connection whose request was a WebSocket upgrade that the server accepted: the socket
// and its TLS session go to the WebSocket connection, and so do the bytes that came right behind the
// answer (the server's first frames).
#include "common/httpclient_internal/httpclientconnection.h"

#include "common/crypto/cryptomemory.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/tls/opensslconnection.h"
#include "common/transports/websocketconnection.h"

void CHTTPClientConnection::ReleaseConnectionForWebSocket( IConnectionCallback *pCallback, HConnection hWebSocket )
{
	if ( m_pSSLConnection )
		m_pSSLConnection->ClearConnectionCallback( this );
	const HConnection hUpgraded = CWebSocketConnection::BUpgradeHTTPClientConnection( m_hConnection, pCallback, m_pSSLConnection, hWebSocket, &m_ipAndPortServer );
	if ( hUpgraded == 0 )
	{
		// Nobody took the socket: it stays with this connection, which closes it as it goes.
		if ( m_pSSLConnection )
			m_pSSLConnection->SetConnectionCallback( this );
		return;
	}
	m_hConnection = 0;
	m_bConnectionReleased = true;
	m_hWebSocketConnection = hUpgraded;
	// Its reference went with the session.
	m_pSSLConnection = nullptr;
}

bool CHTTPClientConnection::BCompleteWebSocketHandOver( CHTTPRequestHandle *pHandle )
{
	if ( !pHandle->BCompleteWebSocketUpgrade( this ) )
		return false;

	CUtlBuffer bufFollowing;
	const uint32_t cubPut = ( uint32_t )m_ReceiveBuffer.TellPut();
	if ( m_bConnectionReleased && m_nParseOffset < cubPut )
		bufFollowing.Put( m_ReceiveBuffer.Base() + m_nParseOffset, int( cubPut - m_nParseOffset ) );
	const bool bSensitive = BIsSensitive( pHandle->m_pClientRequest );
	if ( bSensitive && m_ReceiveBuffer.Size() > 0 )
		CryptoWipe( m_ReceiveBuffer.Base(), ( size_t )m_ReceiveBuffer.Size() );
	const HConnection hWebSocket = m_hWebSocketConnection;

	if ( !m_bDisconnecting )
	{
		m_pHTTPClient->RemoveClientConnectionFromPool( this );
		m_bDisconnecting = true;
	}
	// The request record's reference (the record is gone already); the caller holds its own.
	pHandle->Release();
	delete this;

	if ( bufFollowing.TellPut() > 0 )
	{
		if ( CWebSocketConnection *pWebSocket = CWebSocketConnection::InternalGetWebSocketConnection( hWebSocket ) )
			pWebSocket->DecodePktAndDispatch( static_cast< const uint8_t * >( bufFollowing.Base() ), ( uint32_t )bufFollowing.TellPut() );
		if ( bSensitive )
			CryptoWipe( bufFollowing.Base(), ( size_t )bufFollowing.TellPut() );
	}
	return true;
}
