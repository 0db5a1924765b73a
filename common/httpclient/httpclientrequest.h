// CHTTPClientRequest: a request addressed to a host over HTTP or HTTPS, as callers hand it to the
// HTTP client, with what the client needs to send it (handlers, redirect policy, time-outs, range,
// proxy and TLS flags, a WebSocket upgrade) and its text forms: path and query, the HTTP/1.1 head and
// the full URL. FinalizeRequest completes its headers and body just before it goes to a connection.
// Counted references may be taken and dropped on any thread; the fields are written by one thread at
// a time (the owner before submission, then the client). Allocated with new and released, never
// deleted directly.
#pragma once

#include <cstdint>

#include "common/http/httprequest.h"
#include "common/net/net.h"
#include "raro1/ipaddress.h"

class CCookieContainer;
class CHTTPRequestHandle;
class IConnectionCallback;
class IHTTPRedirectHandler;

// The source of a body produced elsewhere (m_pBodyProvider): it knows the whole length up front and
// hands the body out in pieces. Owned by the caller, who keeps it alive until the request completes.
class IHTTPRequestBodyProvider
{
public:
	// The whole body length in bytes.
	virtual uint32_t GetBodyLength() = 0;
	// Appends the piece of the body that starts at unOffset to buf: at least one byte while unOffset is
	// below the length.
	virtual void GetBodyData( uint32_t unOffset, CUtlBuffer &buf ) = 0;

protected:
	virtual ~IHTTPRequestBodyProvider() = default;
};

// Notifications of a request whose caller takes the whole response when it completes. Callers supply
// the implementation with its own thread-safe count.
class IHTTPResponseHandler
{
public:
	virtual ~IHTTPResponseHandler() = default;
	virtual int AddRef() = 0;
	virtual int Release() = 0;
	virtual void OnRequestSent( CHTTPRequestHandle *pHandle ) = 0;
	virtual void OnResponseDataReceived( CHTTPRequestHandle *pHandle, uint32_t cubReceived ) = 0;
	virtual void OnRequestBodyBytesSent( CHTTPRequestHandle *pHandle, uint32_t cubSent ) = 0;
	virtual void OnRequestCompleted( CHTTPRequestHandle *pHandle ) = 0;
};

// Notifications of a request whose caller takes the body in pieces as it arrives (so it cannot be
// inflated on the way). Same ownership as IHTTPResponseHandler.
class IHTTPStreamingResponseHandler
{
public:
	virtual ~IHTTPStreamingResponseHandler() = default;
	virtual int AddRef() = 0;
	virtual int Release() = 0;
	virtual void OnRequestBodyBytesSent( CHTTPRequestHandle *, uint32_t ) {}
	virtual void OnRequestSent( CHTTPRequestHandle *pHandle ) = 0;
	virtual void OnHeadersReceived( CHTTPRequestHandle *pHandle, KeyValues *pkvResponseHeaders ) = 0;
	virtual void OnStreamingDataReceived( CHTTPRequestHandle *pHandle, CUtlBuffer &bufData ) = 0;
	virtual void OnStreamingComplete( CHTTPRequestHandle *pHandle, uint32_t cubTotalReceived ) = 0;
};

class CHTTPClientRequest : public CHTTPRequest
{
public:
	// The client identification that every request sends unless told otherwise.
	static constexpr const char *k_pchUserAgent = "Zorvik/Kestrel HTTP Client 1.0";

	// Host and path as given: a '?' in the path is not split off and no GET parameters are made. An
	// empty host asserts unless the method is 0 (an empty request that is filled afterwards).
	CHTTPClientRequest( EHTTPMethod eMethod, const char *pchHost, const char *pchRelativeURL, bool bHTTPS );
	// "scheme://[user@]host[:port][/path][?query][#fragment]": https for "https://" and "wss://",
	// plain for any other scheme; the user part and the fragment are dropped, the query is kept both
	// verbatim and as GET parameters. A URL without "://" or with an empty host is logged and leaves
	// the host empty (the request then fails its address check).
	CHTTPClientRequest( EHTTPMethod eMethod, const char *pchAbsoluteURL );
	// The follow-up request of a redirect answer (301, 302, 303, 307 or 308) to previous, sent to the
	// absolute target URL. 307 and 308 keep the method and the body; the others ask again with GET
	// (HEAD stays HEAD) and no body. The settings, handlers, WebSocket callback and the shared redirect
	// handler are carried over, and so are the headers, except the ones finalisation computes again
	// (Cookie, Host, Content-Length) and, when the scheme, host or port changes, the credentials
	// (Authorization and the client certificate's paths), which were meant for the first server only.
	CHTTPClientRequest( const CHTTPClientRequest &previous, const char *pchTargetURL, EHTTPStatusCode eRedirectStatusCode );
	~CHTTPClientRequest() override;

	// The base members, the certificate paths, the cookie container and the redirect handler.
	void Validate( CValidator &validator, const char *pchName ) override;

	// ---- attachments, set by the owner before submission. Each setter takes a reference on the new
	// handler before it releases the old one; at most one of the two handlers may be set.
	void SetResponseHandler( IHTTPResponseHandler *pHandler );
	void SetStreamingResponseHandler( IHTTPStreamingResponseHandler *pHandler );
	void ClearResponseHandler() { SetResponseHandler( nullptr ); }
	void ClearStreamingResponseHandler() { SetStreamingResponseHandler( nullptr ); }
	void SetClientCertificatePEMPaths( const char *pchCertFile, const char *pchKeyFile );
	// Turns a GET request into a WebSocket upgrade: the upgrade headers with a fresh key, and the
	// callback and connection handle that the WebSocket connection takes over when the upgrade
	// succeeds. Asserts (and still prepares it) when one is already set or the method is not GET.
	void SetWebSocketUpgrade( IConnectionCallback *pCallback, HConnection hConnection, const char *pchOrigin );
	// "User-Agent: <identification> (<info>)", at most 255 characters in all; null does nothing.
	void SetUserAgentInfo( const char *pchInfo );
	// Installs the handler (counted) or, given none, a fresh default one.
	void SetRedirectHandler( IHTTPRedirectHandler *pHandler );
	// The jar that takes the responses' cookies and gives the request its "Cookie" header; null for none.
	void SetCookieContainer( CCookieContainer *pContainer );
	CCookieContainer *GetCookieContainer() const { return m_pCookieContainer; }
	// One "Set-Cookie" value of the response, for an enabled cookie container.
	void OnSetCookieReceived( const char *pchSetCookieValue );
	// The WebSocket connection closed before the upgrade finished: a late answer goes to the shared
	// do-nothing callback instead. Main thread.
	void DetachWebSocketConnectionCallback();
	// The most response body bytes taken before the request fails; 0 takes any size (the
	// connection's own limits still hold).
	void SetMaxResponseBodySize( uint32_t cubMax ) { m_cubMaxResponseBody = cubMax; }

	// ---- sending time
	// Upload progress, to the response handler or else the streaming handler.
	void NotifyRequestBodyBytesSent( CHTTPRequestHandle *pHandle, uint32_t cubSent );
	// Sets "Cookie" from the cookie container, adds the headers the caller left out (Host, the
	// defaults, Connection, Range, Content-Length) and builds the body from the POST parameters. A
	// second run changes nothing already in place but the cookies.
	void FinalizeRequest();
	// The body from the POST parameters: a URL-encoded form, or multipart/form-data when
	// m_bMultipartPost. Only for a POST with parameters and an empty body; built once.
	void BuildPostBody();

	// ---- text forms
	// The path, then the raw query or else the URL-encoded GET parameters.
	void AppendPathAndQueryString( CUtlBuffer &buf ) const;
	// The request line and every header into the emptied buffer. False, with the buffer empty, when
	// the host, path, query or a header holds bytes that would change the request on the wire (a line
	// break or NUL anywhere; a space or other control byte in the host, path or query).
	bool WriteHTTP11RequestHeaders( CUtlBuffer &buf );
	// "http[s]://host/path?query", for logs, metrics, redirects and the response cache.
	void GetFullURL( CUtlString &strURL ) const;

	IHTTPResponseHandler *m_pHTTPResponseHandler;
	IHTTPStreamingResponseHandler *m_pHTTPStreamingResponseHandler;
	HConnection m_hWebSocketConnection;                // taken by the WebSocket connection after the upgrade
	IConnectionCallback *m_pWebSocketConnectionCallback; // not owned; set for a WebSocket upgrade
	IHTTPRedirectHandler *m_pHTTPRedirectHandler;      // counted; never null after construction
	CCookieContainer *m_pCookieContainer;             // counted, or null
	uint32_t m_unActivityTimeoutMS;
	uint32_t m_cMaxQueuedRequestsPerHost; // the request fails early when this many already wait for its host
	uint32_t m_unAbsoluteTimeoutMS;
	uint64_t m_ulRangeStart; // both 0: not a partial request
	uint64_t m_ulRangeEnd;
	uint32_t m_cubMaxResponseBody = 0; // 0: no limit of the request's own
	CIPAndPort m_ipAndPortConnect; // the proxy's address when a proxy is used, else the server's
	CIPAndPort m_ipAndPortServer;
	bool m_bUsingProxy;
	bool m_bDisableProxy;
	bool m_bHTTPS;
	bool m_bRequireCertificateHostMatch;
	bool m_bKeepContentEncoding; // the caller takes the body as transferred
	bool m_bOmitDefaultHeaders;
	bool m_bWipeResponseData; // the response bytes are sensitive even without TLS
	bool m_bMultipartPost;
	bool m_bCacheKeyOmitsParams;
	bool m_bCacheKeyOmitsHost;
	int32_t m_nAllowIPv6;        // 0 the client's default, 1 allowed, anything else refused
	int32_t m_cPostParamsInBody; // POST parameters when the body was built; 0 before
	CUtlString m_strPathCertPEMFile;
	CUtlString m_strPathPrivKeyPEMFile;

private:
	// The defaults that both constructors share.
	void InitDefaults( bool bHTTPS );
	void ParseAbsoluteURL( const char *pchAbsoluteURL );
	// "name=value" pairs, URL-encoded and joined by '&', with pchFirstSeparator before the first.
	static void AppendURLEncodedParams( CUtlBuffer &buf, const CHTTPRequestParamVector &vecParams, const char *pchFirstSeparator );
};
