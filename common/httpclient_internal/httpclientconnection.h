// CHTTPClientConnection: one TCP connection of an HTTP client to one server, directly or through a
// proxy's CONNECT tunnel, optionally with TLS, that carries one HTTP/1.1 request at a time (never
// pipelined), or, when ALPN picked "h2", many requests as streams of one HTTP/2 session: it connects, sets TLS up with SNI and session resumption, writes each request the pool
// hands it, reads the response (head and body) and goes back to the pool or closes. Every request it takes is
// completed exactly once, or handed back to the pool when a kept-alive connection closed before the
// answer began. Not reference-counted: the pool holds the only pointer and the connection deletes
// itself in CloseAndDelete. Main thread only, except BVerifyCertificate (a TLS work thread), which
// touches no member.
#pragma once

#include <cstdint>

#include "common/http/httpheaderindex.h"
#include "common/net/netconnection.h"
#include "common/runtime/scheduledfunction.h"
#include "common/tls/sslconnection.h"
#include "raro1/ipaddress.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlmap.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CHTTPClient;
class CHTTPClientRequest;
class CHTTPClientConnection;
class CHTTPRequestHandle;
class COpenSSLConnection;
class COpenSSLContext;
class CValidator;
struct HTTP2Session_t;
struct CHTTP2SessionCallbacks;

enum EHTTPClientConnectionState : int32_t
{
	k_EHTTPClientConnectionState_CONNECTING = 0,
	k_EHTTPClientConnectionState_HANDSHAKING = 1,
	k_EHTTPClientConnectionState_SENDINGREQUEST = 2,
	k_EHTTPClientConnectionState_SENDINGREQUEST_BODY = 3,
	k_EHTTPClientConnectionState_WAITING_RESPONSELINE_VERSION = 4,
	k_EHTTPClientConnectionState_WAITING_RESPONSELINE_STATUSCODE = 5,
	k_EHTTPClientConnectionState_WAITING_RESPONSELINE_STATUSSTRING = 6,
	k_EHTTPClientConnectionState_WAITING_HEADERS = 7,
	k_EHTTPClientConnectionState_WAITING_BODY_WITH_LENGTH = 8,
	k_EHTTPClientConnectionState_WAITING_BODY_UNKNOWN_LENGTH = 9,
	k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_HEADER = 10,
	k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_CHUNK = 11,
	k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_TRAILER = 12,
	k_EHTTPClientConnectionState_RESPONSE_COMPLETE = 13,
	k_EHTTPClientConnectionState_KEEPALIVE = 14,
	k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE = 15,
};

// Socket writes go out in pieces of at most this size.
constexpr uint32_t k_cubHTTPSendPiece = 262144;
// A request body is handed to the socket in steps of at most this size...
constexpr uint32_t k_cubHTTPBodySendStep = 1048576;
// ...and the next step waits until fewer than this many bytes are queued.
constexpr int32_t k_cubHTTPSendBlockedThreshold = 524288;
// The most a response head may take, from the status line through the empty line.
constexpr uint32_t k_cubHTTPMaxResponseHead = 2097152;
// The largest body read without a streaming handler.
constexpr uint32_t k_cubHTTPMaxUnstreamedBody = 268435456;
// The most bytes a chunk-size line may take before its line end arrives.
constexpr uint32_t k_cubHTTPMaxChunkPrefix = 2000;

// The connection's record of one request, from its hand-over until its response completes or the
// connection closes. Holds a counted reference to the handle, which whoever removes the record
// releases. Its two time-outs (absolute, and network activity) are armed when it is made and end
// with it.
class CHTTPClientNetworkRequest
{
public:
	CHTTPClientNetworkRequest( CHTTPClientConnection *pConnection, CHTTPRequestHandle *pHandle, uint32_t cubBodyBufferGrow, uint32_t cubBodyBufferInit );
	~CHTTPClientNetworkRequest();
	CHTTPClientNetworkRequest( const CHTTPClientNetworkRequest & ) = delete;
	CHTTPClientNetworkRequest &operator=( const CHTTPClientNetworkRequest & ) = delete;

	// Re-arms the activity time-out with its full delay: the request was written, or bytes came for it.
	void ResetActivityTimeout();
	void OnAbsoluteTimeout();
	void OnActivityTimeout();
	CScheduledFunction< CHTTPClientNetworkRequest > m_schedAbsoluteTimeout;
	CScheduledFunction< CHTTPClientNetworkRequest > m_schedActivityTimeout;

	CHTTPClientConnection *m_pConnection;
	int32_t m_nStreamID = 0;
	CHTTPRequestHandle *m_pRequestHandle;
	uint32_t m_cRequestBodyBytesSent = 0;
	uint32_t m_cRequestBodyBytesTotal = 0;
	// Bytes of this request's head the network core has not yet reported sent: the first bytes it
	// reports belong to the head, not to the body's progress.
	uint32_t m_cubHeadBytesUnreported = 0;
	// Body bytes reported to the handlers as sent so far.
	uint32_t m_cRequestBodyBytesReported = 0;
	uint32_t m_cubResponseContentLength = 0;
	uint32_t m_cubRangeExpected = 0;
	bool m_bBodyCutShort = false;
	CUtlBuffer m_BodyDataBuffer;
	uint32_t m_cubResponseBodyReceived = 0;
	// HTTP/2: request-body bytes fetched from the body provider but not yet taken by the session.
	CUtlBuffer m_bufLeftOverHTTP2BodyDataChunk;
	// HTTP/2: bytes of the response's header fields so far (names and values).
	uint32_t m_cubResponseHeaderBytes = 0;
	// The response's header tree as the parser fills it, and its lines counted against the limit.
	CHTTPHeaderIndex m_ResponseHeaderIndex;
};

class CHTTPClientConnection final : public IConnectionCallback, public ISSLConnectionCallback
{
public:
	// Only the pool makes connections: state CONNECTING, nothing connected yet, one reference taken on
	// the context.
	CHTTPClientConnection( CHTTPClient *pClient, const CIPAndPort &ipAndPortConnect, const CIPAndPort &ipAndPortServer, const char *pchHostName,
		bool bSSL, COpenSSLContext *pSSLContext );
	// Leaves the pool (unless already out), closes the socket, and fails every request still held.
	~CHTTPClientConnection();
	CHTTPClientConnection( const CHTTPClientConnection & ) = delete;
	CHTTPClientConnection &operator=( const CHTTPClientConnection & ) = delete;

	// ---- IConnectionCallback (network core, main thread)
	void OnConnectCompleted( HConnection hConnection ) override;
	void OnConnectFailed( HConnection hConnection, EResult eResult, uint64_t ulExtended ) override;
	void OnDisconnect( HConnection hConnection, EResult eResult ) override;
	void RecvPkt( CNetPacket *pPacket ) override;
	// A client connection never listens: both assert.
	bool BOnIncomingConnection( const CIPAndPort &adrRemote, const CIPAndPort &adrBound ) override;
	void OnIncomingConnectionEstablished( HConnection hConnection, const CIPAndPort &adrRemote, const CIPAndPort &adrLocal ) override;
	// Queued sends went out: upload progress, and the next step of a request body.
	void OnSendCompleted( HConnection hConnection, uint32_t cubSent ) override;

	// ---- ISSLConnectionCallback (the TLS connection, main thread; BVerifyCertificate on a TLS work thread)
	void RecvPlaintext( const void *pData, uint32_t cubData ) override;
	void SendEncryptedData( const void *pData, uint32_t cubData ) override;
	void HandleSSLFailure( EResult eResult ) override;
	void OnHandshakeCompleted() override;
	void OnSSLShutdownCompleted() override;
	bool BVerifyCertificate( ISSLConnection *pSSLConnection, ISSLCertificate *pCertificate ) override;

	// ---- the pool's side
	// Takes the request (one reference) and connects or writes it. False only for a null handle.
	bool BAsyncSendRequest( CHTTPRequestHandle *pHandle );
	// The socket is connected with no send pending, and TLS (when used) is up and healthy.
	bool BIsConnected();
	int GetRequestsInFlightCount() const { return m_vecRequestsToSend.Count() + m_mapRequestsAwaitingCompletion.Count(); }
	// HTTP/1.1: 1 while nothing is in flight, else 0 (requests are not pipelined). HTTP/2: the
	// smaller of our stream limit and the peer's, less the requests held, never below 0.
	int GetAvailableRequestCapacity() const;
	bool BHasHTTP2Session() const { return m_pHTTP2Session != nullptr; }
	// Appends each request's handle (queued ones first) with a reference of the caller's.
	void GetAllRequests( CUtlVector< CHTTPRequestHandle * > &vecHandles ) const;

	// ---- ending
	// Takes the connection down at once and deletes it; its requests are disposed of by CloseAndDelete.
	void AbortConnection();
	// AbortConnection, unless a call into the HTTP/2 library or an owner's callback under the parser
	// is on the stack: then on the next run of the scheduled functions (after an owner's callback the
	// connection reads nothing more meanwhile).
	void AbortConnectionOrDefer();
	// Takes no more requests (leaves the pool's idle set) and aborts on the next run of the scheduled
	// functions.
	void StopAcceptingRequestsAndDeferAbort();
	// Leaves the pool, disposes of every request by the state the connection is in (failed, or sent
	// again on another connection when a kept-alive connection was closed before the answer began, or
	// an HTTP/2 session ended before TLS took the request's HEADERS frame) and deletes the connection.
	// Over TLS a close that is not hard first starts the TLS close and, while TLS work is outstanding,
	// runs again 100 ms later (at most 15 times) from the client's disconnecting set, the requests
	// still in place; an abort waits so only on HTTP/2 (for its GOAWAY), its requests disposed of first.
	void CloseAndDelete();
	// Re-arms the connection time-out on a sign of life: the keep-alive idle time-out while kept
	// alive, the longest activity time-out of its requests while it holds some, else 60 s.
	void UpdateAbortStaleConnectionTimeout();
	// The connection time-out fired: its requests fail as timed out and the connection goes.
	void OnStaleConnectionTimeout();
	// One of the request's time-outs fired (its flag is set): an HTTP/1.x connection cannot end one
	// request alone, so it is closed hard, failing the request.
	void OnRequestTimedOut( CHTTPRequestHandle *pHandle, int32_t nStreamID );
	// Takes the handle's request off this connection: a queued one is dropped unwritten, and an HTTP/2
	// stream is cancelled (the connection lives on), and true answered: the caller completes the
	// request; one awaiting its response over HTTP/1.x takes the whole connection down, which
	// completes it as failed. Stream 0 finds the request by its handle.
	bool AbortInFlightRequest( CHTTPRequestHandle *pHandle, int32_t nStreamID );
	// The request's end without the connection where the protocol allows it; over HTTP/1.x the
	// connection is aborted.
	void AbortRequestOnConnection( CHTTPRequestHandle *pHandle, int32_t nStreamID );

	// After an accepted WebSocket upgrade: the socket and the TLS session go to the WebSocket
	// connection hWebSocket (pCallback its callback interface); this connection no longer touches them.
	void ReleaseConnectionForWebSocket( IConnectionCallback *pCallback, HConnection hWebSocket );

	// The SNI name of a request host: empty for a numeric address; otherwise the name before any port,
	// without one trailing '.', in lower case.
	static CUtlString GetSNIHostName( const char *pchHost );

	// ---- what the pool's key is rebuilt from
	const CIPAndPort &GetConnectAddress() const { return m_ipAndPortConnect; }
	const CIPAndPort &GetServerAddress() const { return m_ipAndPortServer; }
	const CUtlString &GetTargetHostName() const { return m_strTargetHostName; }
	COpenSSLContext *GetSSLContext() const { return m_pSSLContext; }
	bool BIsSSL() const { return m_bSSL; }
	EHTTPClientConnectionState GetConnectionState() const { return m_eConnectionState; }
	HConnection GetHConnection() const { return m_hConnection; }
	COpenSSLConnection *GetSSLConnection() const { return m_pSSLConnection; }
	// The remote address and port as text, for the time-out lines.
	CUtlString RemoteAddressText() const;

	void Validate( CValidator &validator, const char *pchName );

	// ---- the response parser (httpclientconnection_response.cpp)
	// Appends the bytes (null with 0: parse what is buffered) and advances the response state. The
	// caller holds a reference on the request's handle; the connection may be gone on return.
	void RecvHTTPResponseData( const uint8_t *pubData, uint32_t cubData, CHTTPClientNetworkRequest *pRequest );
	// Parses what arrived while the request body was still being written.
	void RecvBufferedResponseData();

	// ---- HTTP/2 (httpclientconnection_http2.cpp)
	// Sets the session up after ALPN chose "h2": SETTINGS, the connection window, state
	// HTTP2SESSIONACTIVE. Queued requests go out once the peer acknowledged our SETTINGS.
	bool BInitHTTP2Session();
	// Submits the request as a new stream; false when the session refused it.
	bool BHTTP2SubmitRequest( CHTTPClientNetworkRequest *pRequest, int32_t *pnStreamID );
	// Decrypted bytes for the session; the caller holds the callback depth raised.
	void RecvHTTP2Data( const uint8_t *pubData, uint32_t cubData );
	// Flushes what the session has to send; false when it failed (an abort is then scheduled).
	bool SendHTTP2Frames();
	// The pool hands the connection no more requests.
	void StopAcceptingHTTP2Requests();
	// Every request never submitted goes back to the front of its host's queue (or fails after
	// too many tries).
	void RequeuePendingHTTP2Requests();
	// The session's pull of a request body: up to cubMax bytes copied, *pbEnd set with the last.
	uint32_t HTTP2ReadRequestBody( int32_t nStreamID, uint8_t *pubBuffer, uint32_t cubMax, bool *pbEnd );

private:
	friend struct CHTTP2SessionCallbacks;
	// Ends the stream with CANCEL and completes its request as failed, logging the line.
	void CancelHTTP2Stream( CHTTPClientNetworkRequest *pRequest, int nConsoleLevel, int nLogFileLevel, const char *pchLog );
	// The session carries nothing more: each request that fails with it (written, or out of tries)
	// is given the reason, which is logged, and the connection goes on the next run of the scheduled
	// functions; one never written goes out again on another connection.
	void EndHTTP2Session( const char *pchReason );
	// nghttp2 has ended the session (it wants neither to read nor to write: it sent or received
	// GOAWAY and no stream is left open, or it stopped on a protocol error): true after ending it.
	bool BEndHTTP2SessionIfOver();
	// Whether the pool may still use this connection after a stream ended, and acts on it.
	void DecideHTTP2ConnectionFuture();
	// The abort's last words on HTTP/2: GOAWAY, sent at once.
	void TerminateHTTP2Session();
	// RST_STREAM with CANCEL, sent at once unless the session is on the stack.
	void ResetHTTP2Stream( int32_t nStreamID );
	void DestroyHTTP2Session();
	// The request's header text passes the HTTP/1.1 writer's checks (no CR, LF or blank where it
	// would change what the peer reads).
	static bool BRequestTextIsWireSafe( CHTTPClientRequest *pRequest );

	// Each request the connection holds is failed, or sent again on another connection (CloseAndDelete).
	void DisposeOfRequests();
	// Every request record, queued ones first, then the awaiting ones; taking them empties both containers.
	void ListRequests( CUtlVector< CHTTPClientNetworkRequest * > &vecRequests ) const;
	void TakeAllRequests( CUtlVector< CHTTPClientNetworkRequest * > &vecRequests );

	// Connecting and TLS.
	void StartConnect();
	void InitializeSSLConnection();
	void BeginHandshake();
	// The tunnel (httpclientconnection_tunnel.cpp): the CONNECT request to the proxy.
	void SendProxyConnectRequest();
	// The proxy's whole answer to CONNECT was read, cubAfterAnswer bytes arrived after it (already
	// dropped): a 200 with nothing after it opens the tunnel, anything else fails the request.
	void CompleteTunnelAnswer( CHTTPClientNetworkRequest *pRequest, uint32_t cubAfterAnswer );
	// The proxy answered 200: TLS starts on the tunnel.
	void OnHTTPSTunnelEstablished();
	// Logs the reason, gives it to the queued requests (none of which reached the server) as their
	// failure reason, and aborts the connection.
	void AbortTunnel( int nConsoleLevel, int nLogFileLevel, const CUtlString &strReason );
	// The proxy's address and port, and the host the tunnel was asked for, as the log names them.
	CUtlString ProxyForLog() const;
	const char *TunnelHostForLog() const;
	void DecrementEstablishing();
	// The request host without its port: what the certificate must name.
	static CUtlString HostWithoutPort( const char *pchHost );

	// Writing (httpclientconnection_send.cpp).
	void AsyncSendPendingRequests();
	// The same on an HTTP/2 session: every queued request becomes a stream (httpclientconnection_http2.cpp).
	void AsyncSendPendingHTTP2Requests();
	// The peer's close ended a body without a length: it goes to the response or the streaming
	// handler; false when it cannot be set (a gzip body that does not inflate).
	bool BCompleteBodyEndedByClose( CHTTPClientNetworkRequest *pRequest );
	// Fails (as not written) every queued request whose handle chain was abandoned; true when some remain.
	bool BDropAbandonedRequests();
	// The TLS session serves the request's host and the certificate names it; false when the
	// connection is being closed or aborted because of it.
	bool BCheckCertificateForRequest( CHTTPClientNetworkRequest *pRequest );
	// The declared Content-Length becomes the body total; false (asserting) when the body differs.
	bool BSetDeclaredBodyLength( CHTTPClientNetworkRequest *pNetRequest );
	bool BAsyncSendHeaders( CUtlBuffer &bufHead );
	bool BAsyncSendPartialBody( CHTTPClientNetworkRequest *pRequest, uint32_t cubMax, bool *pbDone );
	bool BSendRaw( const void *pubData, uint32_t cubData );
	bool BIsSendBlocked();
	void SendMoreBody();
	void OnRequestBodySent();
	// The single request awaiting its response, or null.
	CHTTPClientNetworkRequest *GetSingleAwaitingRequest();
	// Completes the request as failed, releases its handle and frees the record.
	void FailAndFreeRequest( CHTTPClientNetworkRequest *pRequest, const char *pchReason );

	// Reading (httpclientconnection_response.cpp).
	// Each returns true to go on with the next state, false to wait for more bytes (or after an abort,
	// with bAborted set).
	bool BParseResponseVersion( CHTTPClientNetworkRequest *pRequest, bool *pbAborted );
	bool BParseResponseStatusCode( CHTTPClientNetworkRequest *pRequest, bool *pbAborted );
	bool BParseResponseStatusString();
	bool BParseResponseHeaders( CHTTPClientNetworkRequest *pRequest, bool *pbAborted );
	// Header lines into the response's header tree up to the empty line (the cursor then past it):
	// true at its end; false to wait, or after logging pchInvalidLog and aborting (*pbAborted).
	bool BReadHeaderBlock( CHTTPClientNetworkRequest *pRequest, bool *pbAborted, const char *pchInvalidLog );
	// The header block ended: the next state from the status and the method; false after an abort.
	bool BChooseResponseFraming( CHTTPClientNetworkRequest *pRequest );

	// The body (httpclientconnection_body.cpp). BChooseBodyFraming picks the body state from the
	// head (false after an abort); the states' parsers return as the head's do.
	bool BChooseBodyFraming( CHTTPClientNetworkRequest *pRequest );
	bool BCheckRangeAnswer( CHTTPClientNetworkRequest *pRequest, const char *pchContentRange, const char *pchContentLength );
	bool BCheckContentEncoding( CHTTPClientNetworkRequest *pRequest );
	bool BParseBodyWithLength( CHTTPClientNetworkRequest *pRequest, bool *pbAborted );
	bool BParseBodyUnknownLength( CHTTPClientNetworkRequest *pRequest, bool *pbAborted );
	bool BParseChunkHeader( CHTTPClientNetworkRequest *pRequest, bool *pbAborted );
	bool BParseChunkData( CHTTPClientNetworkRequest *pRequest, bool *pbAborted );
	bool BParseChunkTrailer( CHTTPClientNetworkRequest *pRequest, bool *pbAborted );
	// Moves cub bytes at the cursor into the request's streamed-body buffer.
	void MoveToBodyDataBuffer( CHTTPClientNetworkRequest *pRequest, uint32_t cub );
	// The chunks gathered in the streamed-body buffer make the whole body (the last chunk, or the end
	// of the range asked for): unless streamed, they go to the response (false after an abort).
	bool BEndGatheredBody( CHTTPClientNetworkRequest *pRequest );
	// Why the response did not store a received body (eStored, from SetBodyDataWithin under the
	// request's limit cubMaxBody), worded to follow "because ".
	static CUtlString UnstoredBodyReason( EResult eStored, uint32_t cubMaxBody );
	// Refuses, as AbortResponse does, a body the response did not store.
	void AbortUnstoredBody( CHTTPClientNetworkRequest *pRequest, EResult eStored );
	// Hands the streamed-body buffer to the streaming handler and empties it; false when the owner
	// aborted from inside.
	bool BDeliverStreamedBody( CHTTPClientNetworkRequest *pRequest );
	// Runs a callback of the request's owner, who may abort from inside it: false when it did, the
	// connection then reading nothing more and going once the parser returned.
	template < typename Fn > bool BCallOwner( Fn &&fnCall )
	{
		++m_nOwnerCallbackDepth;
		fnCall();
		--m_nOwnerCallbackDepth;
		return !m_bAborted;
	}
	// While nothing waits in the receive buffer or the streamed-body buffer, the body bytes at the
	// start of what arrived go to the streaming handler where they lie, uncopied (*pcubUsed of them).
	// False after an abort (a body limit, or the owner's from inside the handler).
	bool BStreamArrivedBody( CHTTPClientNetworkRequest *pRequest, const uint8_t *pubData, uint32_t cubData, uint32_t *pcubUsed );
	// While a body is awaited with every received byte consumed, the receive buffer starts over.
	void EmptyConsumedReceiveBuffer( CHTTPClientNetworkRequest *pRequest );
	// The body-size limits (the request's own, and 256 MiB unless streamed); false after an abort.
	bool BCheckBodyLimits( CHTTPClientNetworkRequest *pRequest );
	void CompleteResponse( CHTTPClientNetworkRequest *pRequest );
	// A WebSocket request's answer (httpclientconnection_websocket.cpp): when the upgrade is accepted the
	// connection leaves the pool and is deleted, the bytes that followed the answer go to the WebSocket
	// connection, and true is returned.
	bool BCompleteWebSocketHandOver( CHTTPRequestHandle *pHandle );
	void CompactReceiveBuffer( bool bSensitive );
	// A line end has arrived at or after the parse cursor with at least cubAfter bytes behind it.
	bool BLineEndArrived( uint32_t cubAfter );
	// The request's response bytes must not stay behind in memory given up: https, or asked for.
	static bool BIsSensitive( const CHTTPClientRequest *pRequest );
	// Appends to m_ReceiveBuffer; a sensitive request's bytes never stay behind in memory given up.
	void AppendToReceiveBuffer( const uint8_t *pubData, uint32_t cubData, bool bSensitive );
	void EnsureReceiveCapacity( uint32_t cubNeeded, bool bSensitive );
	// Grows buf to hold cubNeeded bytes; a sensitive buffer moves to a new block and the old is zeroed.
	static void EnsureBufferCapacity( CUtlBuffer &buf, uint32_t cubNeeded, bool bSensitive, uint32_t cubGrow );
	// The limit checks when the parser stops to wait; false after an abort.
	bool BCheckLimitsWhileWaiting();
	// Sets the socket to reset on close when a request awaits its answer on HTTP/1.x.
	void CloseHardIfRequestAwaits();
	// Over TLS, unless closing hard or aborted without an HTTP/2 session: starts the TLS close on the
	// first pass and, while TLS work or output is still outstanding, waits another 100 ms (15 times at
	// most) in the client's disconnecting set; true while it waits.
	bool BWaitForGracefulTLSClose();
	// Logs the line at the given levels, gives it to the requests awaiting an answer as their failure
	// reason, and aborts the connection; an answer to CONNECT fails as the proxy's (AbortTunnel).
	void AbortResponse( int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... ) __attribute__( ( format( printf, 4, 5 ) ) );
	const char *RequestHostForLog( CHTTPClientNetworkRequest *pRequest ) const;
	// Why a request failed when its connect did (ulExtended, the transport's detail: an errno), with
	// the host and, where it differs, the address connected to.
	CUtlString ConnectFailureReason( CHTTPClientNetworkRequest *pRequest, uint64_t ulExtended ) const;
	// Why a request failed with its connection when nothing more was known: how far its answer came.
	CUtlString EndedAnswerReason( CHTTPClientNetworkRequest *pRequest ) const;
	// The log line of a refusal as the request's failure reason: without its "Aborting ... because"
	// opening and its line end. A reason already given stays.
	static void NoteFailureReason( CHTTPRequestHandle *pHandle, const char *pchLogLine );
	static CUtlString FailureReasonOfLogLine( const char *pchLogLine );

	CScheduledFunction< CHTTPClientConnection > m_schedFinishClose;
	CScheduledFunction< CHTTPClientConnection > m_schedAsyncAbort;
	CScheduledFunction< CHTTPClientConnection > m_schedAbortStale;
	CScheduledFunction< CHTTPClientConnection > m_schedRecvBuffered;
	CScheduledFunction< CHTTPClientConnection > m_schedSendBody;
	CIPAndPort m_ipAndPortConnect; // the proxy's when a proxy is used, else the server's
	CIPAndPort m_ipAndPortServer;  // also the TLS session-cache key
	CUtlString m_strTargetHostName;
	CUtlBuffer m_ReceiveBuffer;
	uint32_t m_nParseOffset = 0;
	uint32_t m_nResponseStartOffset = 0;
	// Where the head parser's search for the next line end goes on: bytes before it were searched, so
	// a head that arrives in small pieces is read in time linear in its size.
	uint32_t m_nLineEndScanOffset = 0;
	uint32_t m_cubChunkSize = 0;
	uint32_t m_cubChunkReceived = 0;
	EHTTPClientConnectionState m_eConnectionState = k_EHTTPClientConnectionState_CONNECTING;
	HConnection m_hConnection = 0;
	bool m_bCloseHard = false;
	// Passes of the graceful TLS close that waited for outstanding TLS work.
	int32_t m_cCloseRetries = 0;
	// The TLS close is being started: a shutdown reported from inside that call is this close's own.
	bool m_bStartingTLSClose = false;
	int32_t m_nRecvThrottleGroup;
	CUtlVector< CHTTPClientNetworkRequest * > m_vecRequestsToSend;                  // owned, in arrival order
	CUtlMap< int32_t, CHTTPClientNetworkRequest * > m_mapRequestsAwaitingCompletion; // owned, by stream id
	CHTTPClient *m_pHTTPClient;
	bool m_bSSL;
	bool m_bInitialRequest = true;
	bool m_bHTTPSTunnelCompleted = false;
	bool m_bCertificateHostMatched = false;
	bool m_bHTTPSTunnelRequestSent = false;
	bool m_bResponseIsHTTP11 = false;
	bool m_bDisconnecting = false;
	bool m_bClosedByRemote = false;
	bool m_bAborted = false;
	bool m_bConnectStarted = false;
	COpenSSLConnection *m_pSSLConnection = nullptr; // counted; made when TLS starts
	COpenSSLContext *m_pSSLContext;                 // counted
	bool m_bEstablishingCounted = false;
	// The socket went to a WebSocket connection (whose handle this is).
	bool m_bConnectionReleased = false;
	HConnection m_hWebSocketConnection = 0;
	// Calls into the HTTP/2 library on the stack; a connection is never deleted while it is above 0.
	int32_t m_nHTTP2CallbackDepth = 0;
	// Callbacks of a request's owner on the parser's stack: an abort asked for from inside one (the
	// owner gave up on its request) waits until the parser returned.
	int32_t m_nOwnerCallbackDepth = 0;
	HTTP2Session_t *m_pHTTP2Session = nullptr; // owned; null on HTTP/1.x
	// Set while the HTTP/2 library sends or receives; a send asked for meanwhile is made by that call.
	bool m_bInNGHTTP2Call = false;
	bool m_bHTTP2SendRequested = false;
	// The stream whose request HEADERS frame the session is handing to TLS next (0: none).
	int32_t m_nHTTP2StreamBeingWritten = 0;
};
