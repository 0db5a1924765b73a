// The HTTPS tunnel through a proxy: the CONNECT request, and the proxy's answer to it. Only a 200
// that ends at its header block opens the tunnel; what the proxy says instead fails the request naming
// the proxy, and no byte after its answer is ever read as the server's.
#include "common/httpclient_internal/httpclientconnection.h"


#include "common/enum_names/enum_names.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/logging/logger.h"
#include "raro1/keyvalues.h"
#include "zuza0/platform.h"

void CHTTPClientConnection::SendProxyConnectRequest()
{
	if ( m_vecRequestsToSend.Count() == 0 || !m_vecRequestsToSend[ 0 ] )
	{
		AssertMsg( false, "m_vecRequestsToSend.Count()" );
		AbortConnectionOrDefer();
		return;
	}
	HTTPClientSpew( 4, 5, "(%p) Need to establish HTTPS Tunnel through proxy, sending CONNECT request\n", ( void * )this );
	CHTTPRequestHandle *pHandle = m_vecRequestsToSend[ 0 ]->m_pRequestHandle;
	const char *pchHost = pHandle->m_pClientRequest->m_strHostname.Get();
	CUtlString strTarget( pchHost );
	const char *pchAfterAddress = *pchHost == '[' ? strchr( pchHost, ']' ) : pchHost;
	if ( !pchAfterAddress || !strchr( pchAfterAddress, ':' ) )
		strTarget.Format( "%s:443", pchHost );

	// The target goes into the request line and the Host header as it is: a blank or a control byte
	// in it would split the request the proxy reads.
	for ( const char *pch = strTarget.Get(); *pch; ++pch )
	{
		const unsigned char uch = ( unsigned char )*pch;
		if ( uch <= ' ' || uch == 0x7F )
		{
			HTTPClientSpew( 4, 4, "(%p) Aborting HTTP request because its host cannot be a CONNECT target\n", ( void * )this );
			AbortConnectionOrDefer();
			return;
		}
	}

	pHandle->m_flTimeTunnelRequestSent = ( float )Plat_FloatTime();
	CUtlString strConnect;
	strConnect.Format( "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", strTarget.Get(), strTarget.Get() );
	if ( !BSendRaw( strConnect.Get(), ( uint32_t )strConnect.Length() ) )
	{
		HTTPClientSpew( 4, 4, "(%p) Aborting HTTP request because BAsyncSend() failed (AsyncSendCurrentRequest)\n", ( void * )this );
		AbortConnectionOrDefer();
		return;
	}
	m_eConnectionState = k_EHTTPClientConnectionState_WAITING_RESPONSELINE_VERSION;
	m_bHTTPSTunnelRequestSent = true;
}

void CHTTPClientConnection::OnHTTPSTunnelEstablished()
{
	AssertMsg( !m_bHTTPSTunnelCompleted, "m_bHTTPSTunnelCompleted == false" );
	AssertMsg( !m_pSSLConnection, "m_pSSLConnection == NULL" );
	m_bHTTPSTunnelCompleted = true;
	m_bHTTPSTunnelRequestSent = false;
	HTTPClientSpew( 4, 5, "HTTPS Tunnel established, proceeding to send actual HTTP request through OpenSSL with connection %p\n", ( void * )this );
	BeginHandshake();
}

void CHTTPClientConnection::CompleteTunnelAnswer( CHTTPClientNetworkRequest *pRequest, uint32_t cubAfterAnswer )
{
	CHTTPClientResponse *pResponse = pRequest->m_pRequestHandle->m_pResponse;
	const EHTTPStatusCode eStatus = pResponse->m_eStatusCode;
	if ( eStatus != 200 )
	{
		AbortTunnel( 4, 4, CUtlString::FromFormat( "the proxy %s refused the tunnel to %s: %d %s", ProxyForLog().Get(), TunnelHostForLog(),
							   ( int )eStatus, EHTTPStatusCode_Name( eStatus, "" ) ) );
		return;
	}
	// The proxy's answer is not the server's: its status and headers must not mix with the answer
	// that comes through the tunnel, nor stand for one when the tunnel fails.
	pResponse->SetStatusCode( EHTTPStatusCode( 0 ) );
	pResponse->m_pkvResponseHeaders->Clear();
	pRequest->m_ResponseHeaderIndex.Reset();
	if ( cubAfterAnswer > 0 )
	{
		// A TLS server says nothing before the client's hello, which is not sent yet: whatever came
		// with the answer is the proxy's own (or an injection on its way), never the server's.
		AbortTunnel( 4, 4, CUtlString::FromFormat( "the proxy %s sent %u bytes after its answer to CONNECT for %s, before the server could speak",
							   ProxyForLog().Get(), cubAfterAnswer, TunnelHostForLog() ) );
		return;
	}
	OnHTTPSTunnelEstablished();
}

void CHTTPClientConnection::AbortTunnel( int nConsoleLevel, int nLogFileLevel, const CUtlString &strReason )
{
	LogEvent( nullptr, 0, k_ESpewHTTPClient, SPEW_MESSAGE, nConsoleLevel, nLogFileLevel, nullptr, "Aborting HTTP request because %s\n", strReason.Get() );
	for ( CHTTPClientNetworkRequest *pRequest : m_vecRequestsToSend )
	{
		if ( pRequest )
			NoteFailureReason( pRequest->m_pRequestHandle, strReason.Get() );
	}
	AbortConnectionOrDefer();
}

CUtlString CHTTPClientConnection::ProxyForLog() const
{
	char rgchAddress[ 64 ];
	m_ipAndPortConnect.ToString( rgchAddress, sizeof( rgchAddress ), false );
	return CUtlString( rgchAddress );
}

const char *CHTTPClientConnection::TunnelHostForLog() const
{
	CHTTPClientNetworkRequest *pRequest = m_vecRequestsToSend.Count() > 0 ? m_vecRequestsToSend[ 0 ] : nullptr;
	return pRequest ? RequestHostForLog( pRequest ) : "unknown hostname";
}
