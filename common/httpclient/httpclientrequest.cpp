// Construction (with the absolute-URL parser), attachments, the WebSocket upgrade set-up, progress
// forwarding and validation of a client request.
#include "common/httpclient/httpclientrequest.h"

#include <cstring>

#include "common/cookiecontainer/cookiecontainer.h"
#include "common/crypto/crypto.h"
#include "common/httpclient/httpredirecthandler.h"
#include "common/logging/logger.h"
#include "raro1/keyvalues.h"
#include "strata/random.h"
#include "zuza0/validator.h"

namespace
{

constexpr uint32_t k_unDefaultActivityTimeoutMS = 60000;
constexpr uint32_t k_cDefaultMaxQueuedRequestsPerHost = 1000000;
constexpr uint32_t k_unDefaultAbsoluteTimeoutMS = 14400000; // 4 hours
constexpr int k_cubWebSocketKeyNonce = 16;

// Takes the new reference before giving up the old one, so that setting the handler already held
// cannot free it.
template < class T >
void ReplaceCountedHandler( T *&pSlot, T *pNew )
{
	// A null pNew simply empties the slot, which is how the destructor drops a handler.
	if ( pNew )
		pNew->AddRef();
	T *pOld = pSlot;
	pSlot = pNew;
	// Release may destroy the old handler, so it comes after the slot already holds the new
	// pointer, and nothing reached from that destruction finds the old one there.
	if ( pOld )
		pOld->Release();
}

} // namespace

CHTTPClientRequest::CHTTPClientRequest( EHTTPMethod eMethod, const char *pchHost, const char *pchRelativeURL, bool bHTTPS )
{
	m_eRequestMethod = eMethod;
	// The defaults come first because they overwrite the flags. The host match flag set at the end
	// of the constructor would otherwise go back to false.
	InitDefaults( bHTTPS );
	m_strHostname = pchHost;
	m_strURL = pchRelativeURL;
	if ( eMethod != k_EHTTPMethodInvalid && m_strHostname.IsEmpty() )
		AssertMsg( false, "Request host %s with relative URL %s appears invalid", m_strHostname.Get(), m_strURL.Get() );
	m_bRequireCertificateHostMatch = m_bHTTPS;
}

CHTTPClientRequest::CHTTPClientRequest( EHTTPMethod eMethod, const char *pchAbsoluteURL )
{
	m_eRequestMethod = eMethod;
	// The false is provisional: ParseAbsoluteURL sets m_bHTTPS from the scheme, and the host match
	// flag below copies it, so that copy has to follow the parse.
	InitDefaults( false );
	// A null URL becomes an empty string, which has no "://", so it is logged as a bad URL and
	// leaves the host empty.
	ParseAbsoluteURL( pchAbsoluteURL ? pchAbsoluteURL : "" );
	m_bRequireCertificateHostMatch = m_bHTTPS;
}

// Writes the counted pointers directly, without releasing what they held, so it is only for
// construction. On a live request it would leak the references.
void CHTTPClientRequest::InitDefaults( bool bHTTPS )
{
	m_pHTTPResponseHandler = nullptr;
	m_pHTTPStreamingResponseHandler = nullptr;
	m_hWebSocketConnection = 0;
	m_pWebSocketConnectionCallback = nullptr;
	// No AddRef here: the request keeps the reference that comes with creation, and the destructor
	// gives it back unless the handler was replaced.
	m_pHTTPRedirectHandler = new CHTTPDefaultRedirectEnableHandlerInternal;
	m_pCookieContainer = nullptr;
	m_unActivityTimeoutMS = k_unDefaultActivityTimeoutMS;
	m_cMaxQueuedRequestsPerHost = k_cDefaultMaxQueuedRequestsPerHost;
	m_unAbsoluteTimeoutMS = k_unDefaultAbsoluteTimeoutMS;
	m_ulRangeStart = 0;
	m_ulRangeEnd = 0;
	m_bUsingProxy = false;
	m_bDisableProxy = false;
	m_bHTTPS = bHTTPS;
	m_bRequireCertificateHostMatch = false;
	m_bKeepContentEncoding = false;
	m_bOmitDefaultHeaders = false;
	m_bWipeResponseData = false;
	m_bMultipartPost = false;
	m_bCacheKeyOmitsParams = false;
	m_bCacheKeyOmitsHost = false;
	m_nAllowIPv6 = 0;
	m_cPostParamsInBody = 0;
}

void CHTTPClientRequest::ParseAbsoluteURL( const char *pchURL )
{
	m_bHTTPS = strncmp( pchURL, "https://", 8 ) == 0 || strncmp( pchURL, "wss://", 6 ) == 0;
	const char *pchSchemeEnd = strstr( pchURL, "://" );
	if ( !pchSchemeEnd )
	{
		LogEvent( __FILE__, __LINE__, k_ESpewHTTPClient, SPEW_MESSAGE, 4, 4, nullptr,
			"Bad absolute URL to CHTTPClientRequest constructor, must start with protocol://\n" );
		return;
	}

	// The authority ends at the path, the query or the fragment, whichever comes first; user
	// information before the last '@' in it is not part of the host.
	const char *pchAuthority = pchSchemeEnd + 3;
	// With none of the three characters present, strcspn gives the whole length, so the end is the
	// terminating NUL and the tests of *pch below still read inside the string.
	const char *pchAuthorityEnd = pchAuthority + strcspn( pchAuthority, "/?#" );
	const char *pchHost = pchAuthority;
	for ( const char *pch = pchAuthority; pch < pchAuthorityEnd; ++pch )
		if ( *pch == '@' )
			pchHost = pch + 1;
	// Any port stays part of the host name.
	m_strHostname.SetDirect( pchHost, ( size_t )( pchAuthorityEnd - pchHost ) );

	const char *pch = pchAuthorityEnd;
	if ( *pch == '/' )
	{
		const size_t cchPath = strcspn( pch, "?#" );
		m_strURL.SetDirect( pch, cchPath );
		pch += cchPath;
	}
	else
	{
		m_strURL = "/";
	}
	// The fragment belongs to the client: it is never sent.
	if ( *pch == '?' )
	{
		const size_t cchQuery = strcspn( pch, "#" );
		// The raw query keeps its leading '?'.
		m_strRawQueryString.SetDirect( pch, cchQuery );
		// A bare "?" has length 1 and holds nothing to decode. Otherwise the '?' is skipped and
		// left out of the count.
		if ( cchQuery > 1 )
			RetrieveURLEncodedData( pch + 1, ( int )( cchQuery - 1 ), m_vecGetParams );
	}

	if ( m_strHostname.IsEmpty() )
	{
		LogEvent( __FILE__, __LINE__, k_ESpewHTTPClient, SPEW_MESSAGE, 4, 4, nullptr,
			"Bad absolute URL to CHTTPClientRequest constructor, empty hostnamed\n" );
		AssertMsg( false, "Request host %s with absolute URL %s appears invalid", m_strHostname.Get(), pchURL );
	}
}

// The setters called with null release whatever is held and accept an empty slot. The redirect
// handler is released without a null check because it is set from construction on.
CHTTPClientRequest::~CHTTPClientRequest()
{
	SetCookieContainer( nullptr );
	m_pHTTPRedirectHandler->Release();
	SetStreamingResponseHandler( nullptr );
	SetResponseHandler( nullptr );
}

void CHTTPClientRequest::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPClientRequest", this, pchName );
	CHTTPRequest::Validate( validator, "CHTTPRequest" );
	for ( CUtlString *pString : { &m_strPathCertPEMFile, &m_strPathPrivKeyPEMFile } )
		if ( pString->Access() )
			validator.ClaimMemory( pString->Access() );
	// Several requests can share one container, so it is claimed only by the first one validated.
	if ( m_pCookieContainer && !validator.IsClaimed( m_pCookieContainer ) )
	{
		validator.ClaimMemory( m_pCookieContainer );
		m_pCookieContainer->Validate( validator, "m_pCookieContainer" );
	}
	validator.ClaimMemory( m_pHTTPRedirectHandler );
	m_pHTTPRedirectHandler->Validate( validator, "m_pHTTPRedirectHandler" );
	validator.Pop();
}

void CHTTPClientRequest::SetCookieContainer( CCookieContainer *pContainer )
{
	if ( pContainer )
		pContainer->AddRef();
	CCookieContainer *pOld = m_pCookieContainer;
	m_pCookieContainer = pContainer;
	if ( pOld )
		pOld->Release();
}

void CHTTPClientRequest::SetResponseHandler( IHTTPResponseHandler *pHandler )
{
	ReplaceCountedHandler( m_pHTTPResponseHandler, pHandler );
	// Checked after the swap, so changing from one kind of handler to the other means clearing the
	// old kind first.
	Assert( !( m_pHTTPResponseHandler && m_pHTTPStreamingResponseHandler ) );
}

void CHTTPClientRequest::SetStreamingResponseHandler( IHTTPStreamingResponseHandler *pHandler )
{
	ReplaceCountedHandler( m_pHTTPStreamingResponseHandler, pHandler );
	Assert( !( m_pHTTPResponseHandler && m_pHTTPStreamingResponseHandler ) );
}

void CHTTPClientRequest::SetClientCertificatePEMPaths( const char *pchCertFile, const char *pchKeyFile )
{
	m_strPathCertPEMFile = pchCertFile;
	m_strPathPrivKeyPEMFile = pchKeyFile;
}

void CHTTPClientRequest::SetWebSocketUpgrade( IConnectionCallback *pCallback, HConnection hConnection, const char *pchOrigin )
{
	Assert( !m_pWebSocketConnectionCallback );
	Assert( m_eRequestMethod == k_EHTTPMethodGET );

	// FindKey with true creates the header when it is absent, so a value the caller set earlier is
	// replaced.
	m_pkvRequestHeaders->FindKey( "Upgrade", true )->SetString( "websocket" );
	m_pkvRequestHeaders->FindKey( "Sec-WebSocket-Version", true )->SetString( "13" );
	if ( pchOrigin )
		m_pkvRequestHeaders->FindKey( "Origin", true )->SetString( pchOrigin );
	// Every call draws a new nonce. Its 16 bytes encode to 24 base64 characters: five full groups
	// of three bytes, then one byte padded with "==".
	uint8_t rgubNonce[ k_cubWebSocketKeyNonce ];
	RandomBytes( rgubNonce, sizeof( rgubNonce ) );
	const CUtlString strKey = CCrypto::Base64EncodeToString( rgubNonce, sizeof( rgubNonce ), nullptr );
	m_pkvRequestHeaders->FindKey( "Sec-WebSocket-Key", true )->SetString( strKey );

	m_hWebSocketConnection = hConnection;
	m_pWebSocketConnectionCallback = pCallback;
}

// The response handler is tried first. With neither handler set, the progress is dropped.
void CHTTPClientRequest::NotifyRequestBodyBytesSent( CHTTPRequestHandle *pHandle, uint32_t cubSent )
{
	if ( m_pHTTPResponseHandler )
		m_pHTTPResponseHandler->OnRequestBodyBytesSent( pHandle, cubSent );
	else if ( m_pHTTPStreamingResponseHandler )
		m_pHTTPStreamingResponseHandler->OnRequestBodyBytesSent( pHandle, cubSent );
}
