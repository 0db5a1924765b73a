// The follow-up request of a redirect, the redirect handler setter and the WebSocket callback's
// detachment.
#include "common/httpclient/httpclientrequest.h"

#include <cstdlib>
#include <cstring>

#include "common/http/httputil.h"
#include "common/httpclient/dummywebsocketcallback.h"
#include "common/httpclient/httpredirecthandler.h"
#include "raro1/keyvalues.h"
#include "strata/strtools.h"

namespace
{
// Host and port of a request's host text ("name", "name:port", "[v6]", "[v6]:port"); the scheme's
// port when none is written.
struct Authority_t
{
	CUtlString m_strHost;
	int m_nPort;
};

Authority_t ParseAuthority( const char *pchHost, bool bHTTPS )
{
	Authority_t authority{ CUtlString(), bHTTPS ? 443 : 80 };
	const char *pchPort = nullptr;
	if ( pchHost[ 0 ] == '[' )
	{
		const char *pchClose = strchr( pchHost, ']' );
		const size_t cchHost = pchClose ? ( size_t )( pchClose + 1 - pchHost ) : strlen( pchHost );
		authority.m_strHost.SetDirect( pchHost, cchHost );
		if ( pchClose && pchClose[ 1 ] == ':' )
			pchPort = pchClose + 2;
	}
	else
	{
		const char *pchColon = strrchr( pchHost, ':' );
		authority.m_strHost.SetDirect( pchHost, pchColon ? ( size_t )( pchColon - pchHost ) : strlen( pchHost ) );
		if ( pchColon )
			pchPort = pchColon + 1;
	}
	if ( pchPort && *pchPort )
		authority.m_nPort = atoi( pchPort );
	return authority;
}

// The same origin: scheme, host (caseless) and port.
bool BSameOrigin( bool bHTTPSA, const char *pchHostA, bool bHTTPSB, const char *pchHostB )
{
	if ( bHTTPSA != bHTTPSB )
		return false;
	const Authority_t a = ParseAuthority( pchHostA, bHTTPSA );
	const Authority_t b = ParseAuthority( pchHostB, bHTTPSB );
	return a.m_nPort == b.m_nPort && a.m_strHost.BEqualsCaseless( b.m_strHost.Get() );
}

void RemoveEveryHeader( KeyValues *pkvHeaders, const char *pchName )
{
	while ( KeyValues *pkv = pkvHeaders->FindKey( pchName ) )
	{
		pkvHeaders->RemoveSubKey( pkv );
		pkv->Delete();
	}
}
} // namespace

CHTTPClientRequest::CHTTPClientRequest( const CHTTPClientRequest &previous, const char *pchTargetURL, EHTTPStatusCode eRedirectStatusCode )
{
	Assert( CHTTPUtil::BStatusCodeIsRedirect( eRedirectStatusCode ) );
	const bool bKeepMethodAndBody = eRedirectStatusCode == 307 || eRedirectStatusCode == 308;
	if ( bKeepMethodAndBody )
		m_eRequestMethod = previous.m_eRequestMethod;
	else
		m_eRequestMethod = previous.m_eRequestMethod == k_EHTTPMethodHEAD ? k_EHTTPMethodHEAD : k_EHTTPMethodGET;
	InitDefaults( false );

	m_unActivityTimeoutMS = previous.m_unActivityTimeoutMS;
	m_unAbsoluteTimeoutMS = previous.m_unAbsoluteTimeoutMS;
	m_bDisableProxy = previous.m_bDisableProxy;
	m_bKeepContentEncoding = previous.m_bKeepContentEncoding;
	m_bMultipartPost = previous.m_bMultipartPost;
	m_bCacheKeyOmitsParams = previous.m_bCacheKeyOmitsParams;
	m_bCacheKeyOmitsHost = previous.m_bCacheKeyOmitsHost;
	m_nAllowIPv6 = previous.m_nAllowIPv6;
	m_ulRangeStart = previous.m_ulRangeStart;
	m_ulRangeEnd = previous.m_ulRangeEnd;
	SetResponseHandler( previous.m_pHTTPResponseHandler );
	SetStreamingResponseHandler( previous.m_pHTTPStreamingResponseHandler );
	m_hWebSocketConnection = previous.m_hWebSocketConnection;
	m_pWebSocketConnectionCallback = previous.m_pWebSocketConnectionCallback;
	// One handler for the whole chain, so that its count and its stack span every leg.
	SetRedirectHandler( previous.m_pHTTPRedirectHandler );
	// The jar too: cookies set on the way count for the rest of the chain.
	SetCookieContainer( previous.m_pCookieContainer );
	if ( bKeepMethodAndBody )
	{
		m_bufBody.Put( previous.m_bufBody.Base(), previous.m_bufBody.TellPut() );
		m_pBodyProvider = previous.m_pBodyProvider;
	}

	ParseAbsoluteURL( pchTargetURL ? pchTargetURL : "" );
	m_bRequireCertificateHostMatch = m_bHTTPS;

	m_pkvRequestHeaders->MergeFrom( previous.m_pkvRequestHeaders, false );
	RemoveEveryHeader( m_pkvRequestHeaders, "Cookie" );
	RemoveEveryHeader( m_pkvRequestHeaders, "Host" );
	RemoveEveryHeader( m_pkvRequestHeaders, "Content-Length" );
	// Credentials, the header's and the client certificate, go only to the server they were meant for.
	if ( BSameOrigin( previous.m_bHTTPS, previous.m_strHostname.Get(), m_bHTTPS, m_strHostname.Get() ) )
	{
		m_strPathCertPEMFile = previous.m_strPathCertPEMFile;
		m_strPathPrivKeyPEMFile = previous.m_strPathPrivKeyPEMFile;
	}
	else
	{
		RemoveEveryHeader( m_pkvRequestHeaders, "Authorization" );
	}
}

void CHTTPClientRequest::SetRedirectHandler( IHTTPRedirectHandler *pHandler )
{
	IHTTPRedirectHandler *pNew = pHandler;
	if ( pNew )
		pNew->AddRef();
	else
		pNew = new CHTTPDefaultRedirectEnableHandlerInternal;
	IHTTPRedirectHandler *pOld = m_pHTTPRedirectHandler;
	m_pHTTPRedirectHandler = pNew;
	if ( pOld )
		pOld->Release();
}

void CHTTPClientRequest::DetachWebSocketConnectionCallback()
{
	// A request without a callback is no upgrade, and a stand-in would make it look like one.
	Assert( m_pWebSocketConnectionCallback );
	if ( m_pWebSocketConnectionCallback )
		m_pWebSocketConnectionCallback = CDummyWebSocketCallback::Get();
}
