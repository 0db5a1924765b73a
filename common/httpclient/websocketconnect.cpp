// The client side of a WebSocket connection's opening: its upgrade request goes out through an HTTP
// client, which hands the connection over when the answer is accepted (the request handle and the
// HTTP connection do that part). Lives with the HTTP client because the transports sit below it.
#include "common/transports/websocketconnection.h"

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httprequesthandle.h"
#include "zuza0/platform.h"

HConnection CWebSocketConnection::AsyncConnectViaHTTPClient( CHTTPClient *pHTTPClient, const char *pchURL, IConnectionCallback *pConnectionCallback,
	const char *pchOrigin, bool bRequireCertVerification, bool bNoProxy )
{
	CWebSocketConnection *pConnection = NewClientConnection( pConnectionCallback );
	if ( !pConnection )
		return 0;
	const HConnection hConnection = pConnection->GetHConnection();

	CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, pchURL );
	pRequest->SetWebSocketUpgrade( pConnection, hConnection, pchOrigin );
	// A wss connection is only ever made to a verified certificate that names the host: the caller
	// can ask for that, but not turn it off.
	if ( bRequireCertVerification && pRequest->m_bHTTPS )
		pRequest->m_bRequireCertificateHostMatch = true;
	pRequest->m_bDisableProxy = bNoProxy;
	pConnection->m_EConnectionState = k_EConnectionStateConnecting;
	// The connection holds its request before it is submitted: a client that has shut down fails it
	// at once, and the failure's report finds the request to let go of.
	CHTTPRequestHandle *pHandle = new CHTTPRequestHandle( pRequest, pHTTPClient, nullptr );
	pHandle->m_flTimeSubmitted = ( float )Plat_FloatTime();
	pConnection->m_pHTTPRequest = pHandle;
	// An upgrade is a conversation with the server: never answered from a cache.
	pHTTPClient->SubmitRequestHandle( pHandle, pRequest, true );
	pRequest->Release();
	return hConnection;
}
