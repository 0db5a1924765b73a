// The HTTP/2 side of a connection: an nghttp2 client session driven through memory. Decrypted bytes
// from the TLS connection are fed to the session, the frames it makes go out through the TLS
// connection, and every request is one stream. This file sets the session up, submits requests,
// feeds received bytes, flushes frames and ends streams; what nghttp2 reports comes back through
// httpclientconnection_http2callbacks.cpp. nghttp2 calls back into the connection from inside its
// send and receive calls, so nothing here deletes the connection: failures stop the connection
// taking requests and schedule its abort for the next run of the scheduled functions.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/http/httputil.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/httpclient_internal/httpclientconnection_http2.h"
#include "common/net/net.h"
#include "common/tls/opensslconnection.h"
#include "raro1/keyvalues.h"
#include "raro1/refcount.h"
#include "strata/strtools.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"

namespace
{
// Used twice: announced in SETTINGS, where it bounds streams the peer may open, and kept in
// m_nMaxConcurrentStreams, where GetAvailableRequestCapacity uses it to cap our own requests.
constexpr int32_t k_nHTTP2MaxConcurrentStreams = 100;
// The windows the client's 0 settings stand for. Smaller ones held a 1 GiB download over loopback
// TLS to about two thirds of the rate these allow (the download benchmark).
constexpr uint32_t k_unHTTP2DefaultStreamWindow = 8388608;
// Twice the default stream window, 2 * 8388608, so one stream whose data is not being consumed
// cannot use up the whole connection's allowance.
constexpr uint32_t k_unHTTP2DefaultConnectionWindow = 16777216;
// The connection window every session starts with, before our own WINDOW_UPDATE.
constexpr uint32_t k_unHTTP2StartConnectionWindow = 1048576;

// nghttp2's allocations are the process allocator's, tagged with this file.
void *HTTP2Malloc( size_t cub, void * )
{
	return g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ );
}
// nghttp2 expects the behaviour of C's free, where null is a no-op, so null never reaches the
// allocator.
void HTTP2Free( void *pMem, void * )
{
	if ( pMem )
		g_pMemAllocKestrel()->Free( pMem, __FILE__, __LINE__ );
}
void *HTTP2Calloc( size_t cMembers, size_t cubMember, void * )
{
	// Refuses a product that would wrap. With a 64-bit size_t, 2^61 + 1 members of 8 bytes would
	// come out as 8 bytes, far less than the caller goes on to use. The zero test comes first
	// because the check divides by cubMember.
	if ( cubMember != 0 && cMembers > SIZE_MAX / cubMember )
		return nullptr;
	void *pMem = g_pMemAllocKestrel()->Alloc( cMembers * cubMember, __FILE__, __LINE__ );
	if ( pMem )
		memset( pMem, 0, cMembers * cubMember );
	return pMem;
}
void *HTTP2Realloc( void *pMem, size_t cub, void * )
{
	return g_pMemAllocKestrel()->Realloc( pMem, cub, __FILE__, __LINE__ );
}

// Stores the pointers without copying the text, so both strings must live until
// nghttp2_submit_request returns, and longer where a no-copy flag is set. The const_casts only
// satisfy nghttp2's field types; the library does not write through them.
nghttp2_nv MakeNV( const char *pchName, size_t cchName, const char *pchValue, size_t cchValue, uint8_t flags )
{
	nghttp2_nv nv;
	nv.name = reinterpret_cast< uint8_t * >( const_cast< char * >( pchName ) );
	nv.namelen = cchName;
	nv.value = reinterpret_cast< uint8_t * >( const_cast< char * >( pchValue ) );
	nv.valuelen = cchValue;
	nv.flags = flags;
	return nv;
}

} // namespace

// ------------------------------------------------------------------------------------------------
// Session set-up and teardown

bool CHTTPClientConnection::BInitHTTP2Session()
{
	nghttp2_session_callbacks *pCallbacks = CHTTP2SessionCallbacks::NewCallbackTable();
	if ( !pCallbacks )
	{
		HTTPClientSpew( 4, 5, "(%p) Could not initialize HTTP/2 session: %s\n", ( void * )this, nghttp2_strerror( NGHTTP2_ERR_NOMEM ) );
		AbortConnectionOrDefer();
		return false;
	}

	// nghttp2 copies both this struct and the callback table while creating the session, which is
	// why a local is enough here and the table can be deleted right after the call, whether or not
	// it succeeded.
	nghttp2_mem mem = { nullptr, &HTTP2Malloc, &HTTP2Free, &HTTP2Calloc, &HTTP2Realloc };
	m_pHTTP2Session = new HTTP2Session_t;
	m_pHTTP2Session->m_nMaxConcurrentStreams = k_nHTTP2MaxConcurrentStreams;
	// The connection itself is the user pointer that nghttp2 hands to the callbacks, so it has to
	// outlive the session.
	const int nCreated = nghttp2_session_client_new3( &m_pHTTP2Session->m_NGHTTP2Session, pCallbacks, this, nullptr, &mem );
	nghttp2_session_callbacks_del( pCallbacks );
	if ( nCreated != 0 )
	{
		HTTPClientSpew( 4, 5, "(%p) Could not initialize HTTP/2 session: %s\n", ( void * )this, nghttp2_strerror( nCreated ) );
		// The holder stays allocated with a null session. The other methods test both pointers,
		// and DestroyHTTP2Session then frees just the holder.
		m_pHTTP2Session->m_NGHTTP2Session = nullptr;
		AbortConnectionOrDefer();
		return false;
	}
	nghttp2_session *pSession = m_pHTTP2Session->m_NGHTTP2Session;
	// From here the receive buffer holds only what the session has not consumed yet.
	m_ReceiveBuffer.Purge();

	// Zero in the client's setting means the default. This window applies to each stream's
	// response data; the connection-wide window is opened separately below, since SETTINGS cannot
	// change it.
	const uint32_t unStreamWindow = m_pHTTPClient->m_unHTTP2InitialWindowSize ? m_pHTTPClient->m_unHTTP2InitialWindowSize : k_unHTTP2DefaultStreamWindow;
	const nghttp2_settings_entry rgSettings[] = {
		{ NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, unStreamWindow },
		{ NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ( uint32_t )m_pHTTP2Session->m_nMaxConcurrentStreams },
		{ NGHTTP2_SETTINGS_ENABLE_PUSH, 0 },
	};
	// HTTP/2 requires SETTINGS to be the first frame a client sends after the connection preface,
	// so it is queued before the window updates.
	const int nSettings = nghttp2_submit_settings( pSession, NGHTTP2_FLAG_NONE, rgSettings, sizeof( rgSettings ) / sizeof( rgSettings[ 0 ] ) );
	if ( nSettings != 0 )
	{
		HTTPClientSpew( 4, 5, "(%p) Could not submit HTTP/2 SETTINGS: %s\n", ( void * )this, nghttp2_strerror( nSettings ) );
		AbortConnectionOrDefer();
		return false;
	}

	uint32_t unConnectionWindow = m_pHTTPClient->m_unHTTP2ConnectionWindowSize;
	if ( unConnectionWindow == 0 )
		unConnectionWindow = k_unHTTP2DefaultConnectionWindow;
	if ( unConnectionWindow > k_unHTTP2StartConnectionWindow )
	{
		// Stream 0 means the connection as a whole. With the default window this adds 16777216 -
		// 1048576 = 15728640 bytes.
		nghttp2_submit_window_update( pSession, NGHTTP2_FLAG_NONE, 0, ( int32_t )( unConnectionWindow - k_unHTTP2StartConnectionWindow ) );
	}
	// Tops the window up to the exact target. HTTP/2 starts a connection at 65535 bytes, so after
	// the update above nghttp2 counts 65535 + 15728640 = 15794175 and queues another 983041 to
	// reach 16777216. For a configured 524288 the branch above is skipped and this call alone adds
	// 458753.
	nghttp2_session_set_local_window_size( pSession, NGHTTP2_FLAG_NONE, 0, ( int32_t )std::min< uint32_t >( unConnectionWindow, INT32_MAX ) );

	// Set before the first send, so that callbacks run from inside it already see an active HTTP/2
	// session.
	m_eConnectionState = k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE;
	// nghttp2_session_send must not be entered again from its own callbacks. While this flag is
	// up, SendHTTP2Frames only notes that another send is wanted.
	m_bInNGHTTP2Call = true;
	const int nSent = nghttp2_session_send( pSession );
	m_bInNGHTTP2Call = false;
	if ( nSent != 0 )
	{
		HTTPClientSpew( 4, 4, "(%p) Fatal HTTP2 error in nghttp2_session_send after init (%s)\n", ( void * )this, nghttp2_strerror( nSent ) );
		AbortConnectionOrDefer();
		return false;
	}
	return true;
}

// Must not run while nghttp2 is on the stack, because the session being freed would still be in
// use by the caller. A second call does nothing, as the pointer is cleared.
void CHTTPClientConnection::DestroyHTTP2Session()
{
	if ( !m_pHTTP2Session )
		return;
	if ( m_pHTTP2Session->m_NGHTTP2Session )
		nghttp2_session_del( m_pHTTP2Session->m_NGHTTP2Session );
	delete m_pHTTP2Session;
	m_pHTTP2Session = nullptr;
}

// Queues a GOAWAY with NO_ERROR and makes one attempt to write it. It calls nghttp2 directly
// rather than through SendHTTP2Frames, so a failed write does not go through EndHTTP2Session and
// schedule an abort; the result is ignored.
void CHTTPClientConnection::TerminateHTTP2Session()
{
	if ( !m_pHTTP2Session || !m_pHTTP2Session->m_NGHTTP2Session )
		return;
	nghttp2_session_terminate_session( m_pHTTP2Session->m_NGHTTP2Session, NGHTTP2_NO_ERROR );
	m_bInNGHTTP2Call = true;
	nghttp2_session_send( m_pHTTP2Session->m_NGHTTP2Session );
	m_bInNGHTTP2Call = false;
}

// Tells how many more requests fit. Without a session that is one when nothing is in flight, else
// none. With one it is the smaller of our limit and the peer's, less what is in flight: limits of
// 100 and 32 with 30 in flight leave 2. A peer that lowers its limit below the current count gives
// 0, not a negative number.
int CHTTPClientConnection::GetAvailableRequestCapacity() const
{
	if ( !m_pHTTP2Session )
		return GetRequestsInFlightCount() == 0 ? 1 : 0;
	// Unsigned: before the peer's SETTINGS nghttp2 reports the largest value, and our own limit holds.
	uint32_t unLimit = ( uint32_t )std::max( m_pHTTP2Session->m_nMaxConcurrentStreams, 0 );
	if ( m_pHTTP2Session->m_NGHTTP2Session )
		unLimit = std::min( unLimit, nghttp2_session_get_remote_settings( m_pHTTP2Session->m_NGHTTP2Session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS ) );
	const int64_t cFree = ( int64_t )unLimit - GetRequestsInFlightCount();
	return cFree > 0 ? ( int )cFree : 0;
}

// A limit of zero makes GetAvailableRequestCapacity return 0, and moving the connection out of the
// waiting set keeps the pool from offering it. Streams already open are not touched and may still
// finish.
void CHTTPClientConnection::StopAcceptingHTTP2Requests()
{
	if ( m_pHTTP2Session )
		m_pHTTP2Session->m_nMaxConcurrentStreams = 0;
	if ( !m_bDisconnecting )
		m_pHTTPClient->MoveConnnectionFromWaitingToInUse( this );
}

// Takes back the requests that were never submitted to the session and hands each to the client
// again, or fails it once its retries are used up. Requests in m_mapRequestsAwaitingCompletion are
// left alone.
void CHTTPClientConnection::RequeuePendingHTTP2Requests()
{
	AssertMsg( m_pHTTP2Session, "m_pHTTP2Session" );
	CUtlVector< CHTTPClientNetworkRequest * > vecRequests;
	for ( CHTTPClientNetworkRequest *pRequest : m_vecRequestsToSend )
		if ( pRequest )
			vecRequests.Append( pRequest );
	// Emptied before any request is handed back, so that code run from the calls below does not
	// find records that are being deleted.
	m_vecRequestsToSend.Purge();
	// Handed back in reverse so that, each going to the front, they keep their order there.
	for ( int i = vecRequests.Count() - 1; i >= 0; --i )
	{
		// The handle is read before its record is deleted, and released last because both branches
		// still use it.
		CHTTPRequestHandle *pHandle = vecRequests[ i ]->m_pRequestHandle;
		delete vecRequests[ i ];
		if ( pHandle->m_cHTTP2Retries < k_cHTTP2MaxRetries )
		{
			++pHandle->m_cHTTP2Retries;
			m_pHTTPClient->SendRequestForHandle( pHandle, true );
		}
		else
		{
			pHandle->m_bSuccessful = false;
			pHandle->DispatchRequest();
		}
		pHandle->Release();
	}
}

// ------------------------------------------------------------------------------------------------
// Sending

bool CHTTPClientConnection::BRequestTextIsWireSafe( CHTTPClientRequest *pRequest )
{
	// Runs the HTTP/1.1 header writer only for its verdict; the text it produces is thrown away.
	// This way both protocols refuse the same requests, for instance a header value containing a
	// line feed.
	CUtlBuffer bufScratch;
	const bool bSafe = pRequest->WriteHTTP11RequestHeaders( bufScratch );
	if ( bufScratch.TellPut() > 0 && BIsSensitive( pRequest ) )
		memset( bufScratch.Base(), 0, ( size_t )bufScratch.TellPut() );
	return bSafe;
}

// Turns a request into header fields and opens a stream for it, without flushing anything: the
// HEADERS frame waits in nghttp2 until the next send. On failure the stream ID stays 0 and the
// caller still owns the record.
bool CHTTPClientConnection::BHTTP2SubmitRequest( CHTTPClientNetworkRequest *pRequest, int32_t *pnStreamID )
{
	*pnStreamID = 0;
	if ( !m_pHTTP2Session || !m_pHTTP2Session->m_NGHTTP2Session )
	{
		AssertMsg( false, "m_pHTTP2Session" );
		return false;
	}
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;

	constexpr uint8_t k_unNoCopy = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
	const char *pchMethod = EHTTPMethod_Name( pClientRequest->m_eRequestMethod, "GET" );
	CUtlBuffer bufPath;
	pClientRequest->AppendPathAndQueryString( bufPath );
	const char *pchScheme = pClientRequest->m_bHTTPS ? "https" : "http";
	const char *pchAuthority = pClientRequest->m_strHostname.Get() ? pClientRequest->m_strHostname.Get() : "";

	CUtlVector< nghttp2_nv > vecNV;
	// HTTP/2 field names are lower case; ours are stored as the caller wrote them.
	CUtlVector< CUtlString > vecLowerNames;
	// First of two passes over the headers. All lower-case names are stored before any pointer
	// into them is taken, so a growing vector cannot move a string that vecNV already refers to.
	for ( KeyValues *pkvHeader = pClientRequest->m_pkvRequestHeaders->GetFirstSubKey(); pkvHeader; pkvHeader = pkvHeader->GetNextKey() )
	{
		const char *pchName = pkvHeader->GetName();
		const char *pchValue = pkvHeader->GetString( nullptr );
		if ( !*pchName || !pchValue )
		{
			AssertMsg( false, "Invalid headers pkv in http request object?" );
			continue;
		}
		if ( !Q_stricmp( pchName, "host" ) )
		{
			// HTTP/2 carries the host in :authority, so a Host header replaces the request's
			// hostname there and is not sent as a field of its own.
			pchAuthority = pchValue;
			continue;
		}
		CUtlString strLower( pchName );
		for ( char *pch = strLower.Access(); *pch; ++pch )
			if ( *pch >= 'A' && *pch <= 'Z' )
				*pch = char( *pch - 'A' + 'a' );
		vecLowerNames.Append( strLower );
	}
	// HTTP/2 requires the pseudo-headers to come before all regular fields. The no-copy flag is
	// given only for text that outlives this call, since the frame is written later; the path sits
	// in a local buffer and must be copied.
	vecNV.Append( MakeNV( ":method", 7, pchMethod, strlen( pchMethod ), k_unNoCopy ) );
	vecNV.Append( MakeNV( ":path", 5, reinterpret_cast< const char * >( bufPath.Base() ), ( size_t )bufPath.TellPut(), NGHTTP2_NV_FLAG_NO_COPY_NAME ) );
	vecNV.Append( MakeNV( ":scheme", 7, pchScheme, strlen( pchScheme ), k_unNoCopy ) );
	vecNV.Append( MakeNV( ":authority", 10, pchAuthority, strlen( pchAuthority ), NGHTTP2_NV_FLAG_NO_COPY_NAME ) );
	int iName = 0;
	for ( KeyValues *pkvHeader = pClientRequest->m_pkvRequestHeaders->GetFirstSubKey(); pkvHeader; pkvHeader = pkvHeader->GetNextKey() )
	{
		const char *pchName = pkvHeader->GetName();
		const char *pchValue = pkvHeader->GetString( nullptr );
		// Must skip exactly what the first pass skipped, or iName falls out of step. For Accept,
		// Host, X-Mixed-Case the stored names are accept and x-mixed-case, taken with indexes 0
		// and 1.
		if ( !*pchName || !pchValue || !Q_stricmp( pchName, "host" ) )
			continue;
		const CUtlString &strLower = vecLowerNames[ iName++ ];
		vecNV.Append( MakeNV( strLower.Get(), ( size_t )strLower.Length(), pchValue, strlen( pchValue ), NGHTTP2_NV_FLAG_NONE ) );
	}

	pRequest->m_cubResponseContentLength = 0;
	pRequest->m_cubResponseBodyReceived = 0;
	nghttp2_data_provider provider;
	provider.source.ptr = this;
	// The provider is passed only when there is a body. Without one, nghttp2 ends our side of the
	// stream with the HEADERS frame itself.
	provider.read_callback = &CHTTP2SessionCallbacks::ReadBody;
	const int32_t nStreamID = nghttp2_submit_request( m_pHTTP2Session->m_NGHTTP2Session, nullptr, vecNV.Base(), ( size_t )vecNV.Count(),
		pRequest->m_cRequestBodyBytesTotal != 0 ? &provider : nullptr, pHandle );
	if ( nStreamID < 0 )
	{
		HTTPClientSpew( 4, 5, "(%p) Could not submit HTTP/2 request via nghttp2_submit_request: %s\n", ( void * )this, nghttp2_strerror( nStreamID ) );
		return false;
	}
	HTTPClientSpew( 4, 5, "(%p) Beginning HTTP/2 headers for Stream %d - http%s://%s%s\n", ( void * )this, nStreamID, pClientRequest->m_bHTTPS ? "s" : "",
		pClientRequest->m_strHostname.Get(), pClientRequest->m_strURL.Get() );
	*pnStreamID = nStreamID;
	pRequest->m_nStreamID = nStreamID;
	// A request without a body has nothing more to send. For the others HTTP2ReadRequestBody sets
	// this time when it hands over the last byte.
	if ( pRequest->m_cRequestBodyBytesTotal == 0 )
		pHandle->m_flTimeSendCompleted = HTTP2Now();
	return true;
}

// Writes out what nghttp2 has queued. True does not prove that anything was written: there may be
// no session, or the call came from inside nghttp2 and was only noted. False means the session has
// been ended and its abort scheduled.
bool CHTTPClientConnection::SendHTTP2Frames()
{
	if ( !m_pHTTP2Session || !m_pHTTP2Session->m_NGHTTP2Session )
		return true;
	if ( m_bInNGHTTP2Call )
	{
		m_bHTTP2SendRequested = true;
		return true;
	}
	m_bInNGHTTP2Call = true;
	int nSent = 0;
	do
	{
		// Cleared before each send, so a request for another send made by a callback during it
		// brings one more round. The loop stops once an abort has run or is scheduled.
		m_bHTTP2SendRequested = false;
		nSent = nghttp2_session_send( m_pHTTP2Session->m_NGHTTP2Session );
	} while ( nSent == 0 && m_bHTTP2SendRequested && m_pHTTP2Session && !m_bAborted && !m_schedAsyncAbort.BIsScheduled() );
	m_bInNGHTTP2Call = false;
	if ( nSent == 0 )
		return true;
	HTTPClientSpew( 4, 4, "(%p) Fatal HTTP2 error in nghttp2_session_send (%s)\n", ( void * )this, nghttp2_strerror( nSent ) );
	const char *pchWhy = nSent == NGHTTP2_ERR_CALLBACK_FAILURE ? "the TLS connection takes no more data" : nghttp2_strerror( nSent );
	EndHTTP2Session( CUtlString::FromFormat( "HTTP/2 frames to %s could not be sent: %s", m_strTargetHostName.Get(), pchWhy ).Get() );
	return false;
}

// Joins the two texts as "error; goaway" when both are set, gives the one that is set otherwise,
// and "no reason given" when neither is.
CUtlString HTTP2Session_t::EndCause() const
{
	if ( m_strLibraryError.IsEmpty() || m_strGoaway.IsEmpty() )
		return m_strLibraryError.IsEmpty() ? ( m_strGoaway.IsEmpty() ? CUtlString( "no reason given" ) : m_strGoaway ) : m_strLibraryError;
	return CUtlString::FromFormat( "%s; %s", m_strLibraryError.Get(), m_strGoaway.Get() );
}

// Ends the session without deleting anything, so it may be called with callers still using the
// connection. It records the reason on requests that will fail, stops new ones and leaves the rest
// to the scheduled abort.
void CHTTPClientConnection::EndHTTP2Session( const char *pchReason )
{
	HTTPClientSpew( 4, 4, "(%p) %s\n", ( void * )this, pchReason );
	// The requests that end with the session; their owners would otherwise learn nothing of why. One
	// never written goes out again on another connection while it has tries left: no failure of its own.
	CUtlVector< CHTTPClientNetworkRequest * > vecRequests;
	ListRequests( vecRequests );
	for ( CHTTPClientNetworkRequest *pRequest : vecRequests )
	{
		CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
		if ( pHandle->m_bRequestSent || pHandle->m_cHTTP2Retries >= k_cHTTP2MaxRetries )
			NoteFailureReason( pHandle, pchReason );
	}
	StopAcceptingHTTP2Requests();
	// An abort already scheduled is left as it is, so repeated failures do not push it back.
	if ( !m_schedAsyncAbort.BIsScheduled() )
		m_schedAsyncAbort.Schedule( k_cMicroSecHTTP2DeferredAbort );
}

// nghttp2 wanting neither to read nor to write means the session is finished. After a graceful
// GOAWAY with streams still open it wants to read, so those streams can complete. The caller must
// have a live session.
bool CHTTPClientConnection::BEndHTTP2SessionIfOver()
{
	nghttp2_session *pSession = m_pHTTP2Session->m_NGHTTP2Session;
	if ( nghttp2_session_want_read( pSession ) || nghttp2_session_want_write( pSession ) )
		return false;
	EndHTTP2Session(
		CUtlString::FromFormat( "the HTTP/2 session with %s ended: %s", m_strTargetHostName.Get(), m_pHTTP2Session->EndCause().Get() ).Get() );
	return true;
}

// Fills nghttp2's buffer with the next part of a stream's body and returns the byte count. An
// unknown stream, or a body already sent in full, gives 0 bytes with the end flag set.
// m_cRequestBodyBytesSent is the position in the body and carries over between calls.
uint32_t CHTTPClientConnection::HTTP2ReadRequestBody( int32_t nStreamID, uint8_t *pubBuffer, uint32_t cubMax, bool *pbEnd )
{
	AssertMsg( m_eConnectionState == k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE, "m_eConnectionState == k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE" );
	*pbEnd = true;
	const int i = m_mapRequestsAwaitingCompletion.Find( nStreamID );
	if ( i == m_mapRequestsAwaitingCompletion.InvalidIndex() )
		return 0;
	CHTTPClientNetworkRequest *pRequest = m_mapRequestsAwaitingCompletion[ i ];
	const uint32_t cubTotal = pRequest->m_cRequestBodyBytesTotal;
	if ( pRequest->m_cRequestBodyBytesSent >= cubTotal )
	{
		AssertMsg( pRequest->m_cRequestBodyBytesSent == cubTotal, "pReq->m_cRequestBodyBytesSent == pReq->m_cRequestBodyBytesTotal" );
		return 0;
	}
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;
	uint32_t cubCopied = 0;
	if ( !pClientRequest->m_pBodyProvider )
	{
		CUtlBuffer &bufBody = pClientRequest->m_bufBody;
		AssertMsg( bufBody.TellPut() == ( int )cubTotal, "pBodyBuffer->TellPut() == (int)pRequest->GetReqBodyBytesTotal()" );
		cubCopied = std::min( cubMax, cubTotal - pRequest->m_cRequestBodyBytesSent );
		memcpy( pubBuffer, bufBody.Base() + pRequest->m_cRequestBodyBytesSent, cubCopied );
		pRequest->m_cRequestBodyBytesSent += cubCopied;
	}
	else
	{
		// Holds the part of a provider's piece that did not fit last time. With 70000-byte pieces
		// and room for 16384 a call, four calls take 65536; the fifth takes the remaining 4464,
		// fetches the piece at offset 70000 and takes 11920 from it.
		CUtlBuffer &bufLeftOver = pRequest->m_bufLeftOverHTTP2BodyDataChunk;
		while ( cubCopied < cubMax && pRequest->m_cRequestBodyBytesSent < cubTotal )
		{
			if ( bufLeftOver.GetBytesRemaining() <= 0 )
			{
				bufLeftOver.Purge();
				pClientRequest->m_pBodyProvider->GetBodyData( pRequest->m_cRequestBodyBytesSent, bufLeftOver );
				AssertMsg( bufLeftOver.TellPut() > 0, "bufDataChunk.TellPut() > 0" );
				// An empty piece has to leave the loop, because asking again at the same offset
				// would make no progress.
				if ( bufLeftOver.TellPut() <= 0 )
					break;
			}
			// The third bound cuts off a provider that hands out more than the declared total.
			const uint32_t cubPiece = std::min( { cubMax - cubCopied, ( uint32_t )bufLeftOver.GetBytesRemaining(), cubTotal - pRequest->m_cRequestBodyBytesSent } );
			bufLeftOver.Get( pubBuffer + cubCopied, ( int )cubPiece );
			cubCopied += cubPiece;
			pRequest->m_cRequestBodyBytesSent += cubPiece;
		}
		if ( bufLeftOver.GetBytesRemaining() <= 0 )
			bufLeftOver.Purge();
	}
	if ( cubCopied > 0 )
		pClientRequest->NotifyRequestBodyBytesSent( pHandle, cubCopied );
	*pbEnd = pRequest->m_cRequestBodyBytesSent >= cubTotal;
	if ( *pbEnd )
		pHandle->m_flTimeSendCompleted = HTTP2Now();
	return cubCopied;
}

// ------------------------------------------------------------------------------------------------
// Receiving

void CHTTPClientConnection::RecvHTTP2Data( const uint8_t *pubData, uint32_t cubData )
{
	// Without a usable session the bytes cannot be interpreted, so they are dropped and the
	// connection is scheduled to abort.
	if ( !m_pHTTP2Session || !m_pHTTP2Session->m_NGHTTP2Session )
	{
		if ( m_pHTTP2Session )
			StopAcceptingHTTP2Requests();
		if ( !m_schedAsyncAbort.BIsScheduled() )
			m_schedAsyncAbort.Schedule( k_cMicroSecHTTP2DeferredAbort );
		return;
	}
	nghttp2_session *pSession = m_pHTTP2Session->m_NGHTTP2Session;
	ssize_t cubConsumed = 0;
	m_bInNGHTTP2Call = true;
	// Bytes left from an earlier call must be parsed first, so new data is appended behind them
	// and the whole is offered. With nothing left over, nghttp2 reads straight from the caller's
	// memory and only an unread tail is copied: of 1000 bytes with 900 consumed, 100 are kept.
	if ( m_ReceiveBuffer.GetBytesRemaining() > 0 )
	{
		m_ReceiveBuffer.Put( pubData, ( int )cubData );
		cubConsumed = nghttp2_session_mem_recv( pSession, m_ReceiveBuffer.Base() + m_ReceiveBuffer.TellGet(), ( size_t )m_ReceiveBuffer.GetBytesRemaining() );
		if ( cubConsumed >= 0 )
		{
			m_ReceiveBuffer.SeekGet( CUtlBuffer::SEEK_FROM_CURRENT, ( int )cubConsumed );
			if ( m_ReceiveBuffer.GetBytesRemaining() <= 0 )
				m_ReceiveBuffer.Purge();
		}
	}
	else
	{
		cubConsumed = nghttp2_session_mem_recv( pSession, pubData, cubData );
		// The sign is tested before the cast, as a negative error code would turn into a huge
		// unsigned count.
		if ( cubConsumed >= 0 && ( uint32_t )cubConsumed < cubData )
			m_ReceiveBuffer.Put( pubData + cubConsumed, ( int )( cubData - ( uint32_t )cubConsumed ) );
	}
	m_bInNGHTTP2Call = false;

	if ( cubConsumed < 0 )
	{
		HTTPClientSpew( 4, 4, "(%p) Fatal HTTP2 error in nghttp2_session_mem_recv (%s)\n", ( void * )this, nghttp2_strerror( ( int )cubConsumed ) );
		EndHTTP2Session( CUtlString::FromFormat( "the HTTP/2 session with %s failed: %s", m_strTargetHostName.Get(), nghttp2_strerror( ( int )cubConsumed ) ).Get() );
		return;
	}
	if ( !m_pSSLConnection || m_pSSLConnection->BShutdownRequested() || m_pSSLConnection->BSSLClosed() || m_pSSLConnection->GetRunSSLResult() != k_EResultOK )
	{
		HTTPClientSpew( 4, 4, "(%p) SSL Connection has shutdown or closed (probably by remote end), closing HTTP connection\n", ( void * )this );
		StopAcceptingRequestsAndDeferAbort();
		return;
	}
	// A callback run during the read may have aborted the connection or scheduled its abort;
	// nothing more is sent then.
	if ( m_bAborted || m_schedAsyncAbort.BIsScheduled() )
		return;
	// Reading makes nghttp2 queue answers such as SETTINGS and PING acknowledgements and window
	// updates, which go out only with a send.
	if ( !SendHTTP2Frames() )
		return;
	// nghttp2 ignores all input after it stopped the session (a protocol error, or a GOAWAY with no
	// stream left to finish), yet reads it without an error: the connection must end here, or its
	// requests wait for their time-outs on a peer that keeps it open.
	if ( BEndHTTP2SessionIfOver() )
		return;
	UpdateAbortStaleConnectionTimeout();
	// No new stream may be opened, for instance after a GOAWAY. Requests still waiting here move
	// to another connection, while the streams already open keep this one going.
	if ( nghttp2_session_check_request_allowed( pSession ) == 0 )
	{
		HTTPClientSpew( 4, 4, "(%p) no more requests allowed on HTTP session\n", ( void * )this );
		StopAcceptingHTTP2Requests();
		RequeuePendingHTTP2Requests();
	}
	// Requests queued while the session was being set up go out here, once the callbacks have seen
	// the peer acknowledge our SETTINGS.
	if ( m_pHTTP2Session->m_bSettingsAcknowledged && m_vecRequestsToSend.Count() > 0 )
		AsyncSendPendingRequests();
}

// ------------------------------------------------------------------------------------------------
// Ending streams

void CHTTPClientConnection::CancelHTTP2Stream( CHTTPClientNetworkRequest *pRequest, int nConsoleLevel, int nLogFileLevel, const char *pchLog )
{
	// The stream ID and the handle are copied out because the record is deleted before either is
	// last used. It leaves the map before the reset, whose flush can run callbacks that look
	// requests up by stream ID.
	const int32_t nStreamID = pRequest->m_nStreamID;
	const int i = m_mapRequestsAwaitingCompletion.Find( nStreamID );
	if ( i != m_mapRequestsAwaitingCompletion.InvalidIndex() && m_mapRequestsAwaitingCompletion[ i ] == pRequest )
		m_mapRequestsAwaitingCompletion.RemoveAt( i );
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	delete pRequest;
	ResetHTTP2Stream( nStreamID );
	HTTPClientSpew( nConsoleLevel, nLogFileLevel, "%s", pchLog );
	NoteFailureReason( pHandle, pchLog );
	pHandle->m_bSuccessful = false;
	pHandle->DispatchRequest();
	pHandle->Release();
}

// Chooses between pooling the connection, leaving it alone and aborting it. While streams are open
// it is never aborted here: with a limit of 0 and two streams left it just stays out of the pool,
// and a call made when the count has reached 0 aborts it.
void CHTTPClientConnection::DecideHTTP2ConnectionFuture()
{
	// A closing connection's retried close finishes it once its streams are done.
	if ( m_bDisconnecting )
		return;
	const int32_t nLimit = m_pHTTP2Session ? m_pHTTP2Session->m_nMaxConcurrentStreams : 0;
	const int cStreams = m_mapRequestsAwaitingCompletion.Count();
	const bool bReusable = m_pHTTPClient->m_unIdleConnectionTimeoutSeconds != 0 && !m_bConnectionReleased;
	if ( bReusable )
	{
		if ( nLimit == 0 && cStreams == 0 )
		{
			StopAcceptingRequestsAndDeferAbort();
			return;
		}
		// A connection qualifies for the pool only if its socket has no sends outstanding and its
		// TLS side is neither closing nor failed.
		const bool bHealthy = CNet::BAreSendsCompleted( m_hConnection ) && m_pSSLConnection && !m_pSSLConnection->BShutdownRequested()
							  && !m_pSSLConnection->BSSLClosed() && m_pSSLConnection->GetRunSSLResult() == k_EResultOK;
		if ( bHealthy )
		{
			UpdateAbortStaleConnectionTimeout();
			m_bInitialRequest = false;
			// A client shutting down deletes returning connections, which must not happen while the
			// library is on the stack: the shutdown takes this one down itself.
			if ( nLimit != 0 && !m_bDisconnecting && !m_schedAsyncAbort.BIsScheduled() && !m_pHTTPClient->BIsShutdown() )
				m_pHTTPClient->AddClientConnectionBackToPool( this );
		}
		else if ( cStreams == 0 )
		{
			StopAcceptingRequestsAndDeferAbort();
		}
		return;
	}
	// Not kept: the connection goes once its last stream ended.
	if ( cStreams == 0 )
		StopAcceptingRequestsAndDeferAbort();
}

// ------------------------------------------------------------------------------------------------
// Handing requests to the session

void CHTTPClientConnection::AsyncSendPendingHTTP2Requests()
{
	AssertMsg( m_eConnectionState == k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE, "m_eConnectionState == k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE" );
	// Requests wait until the peer has our SETTINGS: its answer tells how many streams it takes.
	if ( !m_pHTTP2Session->m_bSettingsAcknowledged || m_vecRequestsToSend.Count() == 0 )
		return;
	if ( !BDropAbandonedRequests() )
		return;
	UpdateAbortStaleConnectionTimeout();

	// Entries are set to null rather than removed, so indexes stay valid, and the count is read
	// again each round. A request refused with continue keeps its entry, which is how the pass
	// after the loop finds it.
	for ( int i = 0; i < m_vecRequestsToSend.Count(); ++i )
	{
		CHTTPClientNetworkRequest *pNetRequest = m_vecRequestsToSend[ i ];
		if ( !pNetRequest )
			continue;
		CHTTPRequestHandle *pHandle = pNetRequest->m_pRequestHandle;
		CHTTPClientRequest *pRequest = pHandle->m_pClientRequest;
		if ( !BSetDeclaredBodyLength( pNetRequest ) )
			continue; // fails below, unwritten
		// Text the HTTP/1.1 writer would refuse is refused here too, before any stream opens.
		if ( !BRequestTextIsWireSafe( pRequest ) )
			continue;
		pNetRequest->ResetActivityTimeout();
		// May stop the whole pass; requests not yet submitted then stay in the list.
		if ( !BCheckCertificateForRequest( pNetRequest ) )
			return;

		pHandle->m_flTimeSendStarted = HTTP2Now();
		pHandle->m_pResponse->m_bSentOverHTTP2 = true;
		int32_t nStreamID = 0;
		if ( !BHTTP2SubmitRequest( pNetRequest, &nStreamID ) )
		{
			if ( m_bInitialRequest || pHandle->m_bRequestSent )
				HTTPClientSpew( 4, 5, "Aborting HTTP request because !bSent\n" );
			StopAcceptingRequestsAndDeferAbort();
			return;
		}
		// From here the record is the session's: a handler below may end its stream at once. It counts
		// as written only when TLS takes its HEADERS frame (CHTTP2SessionCallbacks::Send).
		m_vecRequestsToSend[ i ] = nullptr;
		// Must happen before the flush below. nghttp2 pulls the body through HTTP2ReadRequestBody,
		// which finds the record in this map and would end the body at 0 bytes without it.
		m_mapRequestsAwaitingCompletion.Insert( nStreamID, pNetRequest );
		if ( pNetRequest->m_cRequestBodyBytesTotal != 0 )
			HTTPClientSpew( 4, 5, "(%p) Sending HTTP/2 request body to %s\n", ( void * )this, pRequest->m_strHostname.Get() );
		// Keeps the handle alive through both handler calls, as the first may end the stream and
		// drop other references.
		CSmartPtr< CHTTPRequestHandle > pHold( pHandle );
		if ( pRequest->m_pHTTPResponseHandler )
			pRequest->m_pHTTPResponseHandler->OnRequestSent( pHandle );
		if ( pRequest->m_pHTTPStreamingResponseHandler )
			pRequest->m_pHTTPStreamingResponseHandler->OnRequestSent( pHandle );
		if ( m_bAborted )
			return;
	}

	// What is left was never written: its declared body length or its text was wrong.
	CUtlVector< CHTTPClientNetworkRequest * > vecFailed;
	for ( CHTTPClientNetworkRequest *pNetRequest : m_vecRequestsToSend )
		if ( pNetRequest )
			vecFailed.Append( pNetRequest );
	// The list is emptied before the failures are dispatched, so code run by them cannot reach the
	// same records through it.
	m_vecRequestsToSend.Purge();
	for ( CHTTPClientNetworkRequest *pNetRequest : vecFailed )
		FailAndFreeRequest( pNetRequest, "HTTP Connection (%p) Dispatching pending request (%p) as failed due to failure sending\n" );

	if ( m_bAborted || m_schedAsyncAbort.BIsScheduled() )
		return;
	// One flush after the loop, so the HEADERS of all the requests submitted above go out
	// together.
	SendHTTP2Frames();
	// Nothing went out after all: the connection is free for the pool again.
	if ( vecFailed.Count() > 0 && GetRequestsInFlightCount() == 0 )
		DecideHTTP2ConnectionFuture();
}

// Queues an RST_STREAM with the code CANCEL for this one stream; the others continue. It is
// flushed at once unless the connection is aborted or about to be.
void CHTTPClientConnection::ResetHTTP2Stream( int32_t nStreamID )
{
	if ( !m_pHTTP2Session || !m_pHTTP2Session->m_NGHTTP2Session )
		return;
	nghttp2_submit_rst_stream( m_pHTTP2Session->m_NGHTTP2Session, NGHTTP2_FLAG_NONE, nStreamID, NGHTTP2_CANCEL );
	if ( !m_bAborted && !m_schedAsyncAbort.BIsScheduled() )
		SendHTTP2Frames();
}
