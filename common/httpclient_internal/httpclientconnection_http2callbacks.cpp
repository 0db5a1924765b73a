// The nghttp2 callbacks of a connection's HTTP/2 session: what a frame, a header, a piece of data, a
// stream's end or an error means for the connection and its requests. Each raises the connection's
// callback depth, so that nothing it sets off deletes the connection under nghttp2; aborts are
// deferred to the next run of the scheduled functions.
#include <cstdio>
#include <cstdlib>

#include "common/http/httputil.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/httpclient_internal/httpclientconnection_http2.h"
#include "common/tls/opensslconnection.h"
#include "raro1/keyvalues.h"
#include "strata/strtools.h"

namespace
{
// nghttp2 puts a stream's first response header block in this category. Trailers come in a
// different one, so they get past this test neither into the response's header tree nor to a
// streaming handler.
bool BIsResponseHeaders( const nghttp2_frame *pFrame )
{
	return pFrame->hd.type == NGHTTP2_HEADERS && pFrame->headers.cat == NGHTTP2_HCAT_RESPONSE;
}

// A GOAWAY as the log and a failed request name it: its code, the last stream and its text (what a
// peer sends there is cut short and shown only as printable ASCII).
CUtlString DescribeGoaway( const char *pchDirection, const nghttp2_goaway &goaway )
{
	constexpr size_t k_cchMaxText = 200;
	CUtlString strText;
	for ( size_t i = 0; i < goaway.opaque_data_len && i < k_cchMaxText; ++i )
	{
		const char ch = char( goaway.opaque_data[ i ] );
		strText.AppendFormat( "%c", ch >= 0x20 && ch < 0x7f ? ch : '?' );
	}
	// With error code 1, last stream 5 and the text "bad frame", a received one reads "GOAWAY
	// received PROTOCOL_ERROR (last stream 5): bad frame". Without a text the colon is left out
	// too.
	return CUtlString::FromFormat( "GOAWAY %s %s (last stream %d)%s%s", pchDirection, nghttp2_http2_strerror( goaway.error_code ), goaway.last_stream_id,
		strText.IsEmpty() ? "" : ": ", strText.Get() );
}
} // namespace

// Scope guard for the callback depth: the constructor adds one and the destructor takes it away,
// so a callback with many early returns stays balanced. Nested callbacks add up, and the depth is
// back at its old value only when the outermost one returns.
CHTTP2SessionCallbacks::CDepth::CDepth( CHTTPClientConnection *pConnection ) : m_pConnection( pConnection )
{
	++m_pConnection->m_nHTTP2CallbackDepth;
}

CHTTP2SessionCallbacks::CDepth::~CDepth()
{
	AssertMsg( m_pConnection->m_nHTTP2CallbackDepth > 0, "m_nHTTP2CallbackDepth > 0" );
	// The test is repeated after the assert, which may not stop the program: at zero the counter
	// stays as it is and does not go negative.
	if ( m_pConnection->m_nHTTP2CallbackDepth > 0 )
		--m_pConnection->m_nHTTP2CallbackDepth;
}

// Builds the table that a session is created with. The caller owns the result and frees it with
// nghttp2_session_callbacks_del; null means nghttp2 could not allocate it. ReadBody is not entered
// here because nghttp2 takes a body reader with each submitted request, not from this table.
nghttp2_session_callbacks *CHTTP2SessionCallbacks::NewCallbackTable()
{
	nghttp2_session_callbacks *pCallbacks = nullptr;
	if ( nghttp2_session_callbacks_new( &pCallbacks ) != 0 )
		return nullptr;
	nghttp2_session_callbacks_set_send_callback( pCallbacks, &Send );
	nghttp2_session_callbacks_set_before_frame_send_callback( pCallbacks, &BeforeFrameSend );
	nghttp2_session_callbacks_set_on_frame_recv_callback( pCallbacks, &OnFrameRecv );
	nghttp2_session_callbacks_set_on_data_chunk_recv_callback( pCallbacks, &OnDataChunk );
	nghttp2_session_callbacks_set_on_stream_close_callback( pCallbacks, &OnStreamClose );
	nghttp2_session_callbacks_set_on_header_callback( pCallbacks, &OnHeader );
	nghttp2_session_callbacks_set_on_begin_headers_callback( pCallbacks, &OnBeginHeaders );
	nghttp2_session_callbacks_set_error_callback2( pCallbacks, &OnError );
	return pCallbacks;
}

// Turns nghttp2's user pointer back into the connection. The session must have been created with a
// CHTTPClientConnection pointer as its user data, since the cast cannot check that. The assert
// reads m_pHTTP2Session, which has to be set before the session makes its first callback.
CHTTPClientConnection *CHTTP2SessionCallbacks::Connection( nghttp2_session *pSession, void *pvUser )
{
	CHTTPClientConnection *pConnection = static_cast< CHTTPClientConnection * >( pvUser );
	AssertMsg( pConnection->m_pHTTP2Session && pSession == pConnection->m_pHTTP2Session->m_NGHTTP2Session,
		"session == m_pHTTP2Session->m_NGHTTP2Session" );
	return pConnection;
}

// Null is a normal answer: frames can still arrive for a stream whose request has already left the
// map, so callers test for it. Find gives a map index, not the stream number, and the element is
// read by that index.
CHTTPClientNetworkRequest *CHTTP2SessionCallbacks::FindRequest( CHTTPClientConnection *pConnection, int32_t nStreamID )
{
	const int i = pConnection->m_mapRequestsAwaitingCompletion.Find( nStreamID );
	return i == pConnection->m_mapRequestsAwaitingCompletion.InvalidIndex() ? nullptr : pConnection->m_mapRequestsAwaitingCompletion[ i ];
}

// Runs before nghttp2 writes a frame and leaves a note for Send, which is handed only raw bytes
// and cannot tell which stream they belong to. Returning zero lets the frame go out.
int CHTTP2SessionCallbacks::BeforeFrameSend( nghttp2_session *pSession, const nghttp2_frame *pFrame, void *pvUser )
{
	CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
	const bool bRequestHeaders = pFrame->hd.type == NGHTTP2_HEADERS && pFrame->headers.cat == NGHTTP2_HCAT_REQUEST;
	// A frame that does not open a request sets this back to 0, so its bytes are not taken for a
	// request's head. Stream 0 is the connection itself in HTTP/2, so it can stand for "no
	// request".
	pConnection->m_nHTTP2StreamBeingWritten = bRequestHeaders ? pFrame->hd.stream_id : 0;
	if ( pFrame->hd.type == NGHTTP2_GOAWAY )
		pConnection->m_pHTTP2Session->m_strGoaway = DescribeGoaway( "sent", pFrame->goaway );
	return 0;
}

// Hands nghttp2's serialised bytes to the TLS connection, which takes a whole piece or none. No
// partial count is returned and nghttp2 is never asked to try again later: a piece is either taken
// in full or the session's send fails.
ssize_t CHTTP2SessionCallbacks::Send( nghttp2_session *pSession, const uint8_t *pubData, size_t cubData, int, void *pvUser )
{
	CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
	COpenSSLConnection *pSSL = pConnection->m_pSSLConnection;
	const int32_t nStreamID = pConnection->m_nHTTP2StreamBeingWritten;
	// The note is used up by the first write after it, even if that write fails. Otherwise a later
	// write for another frame would mark this request as sent.
	pConnection->m_nHTTP2StreamBeingWritten = 0;
	if ( !pSSL || pSSL->BShutdownRequested() || pSSL->BSSLClosed() || pSSL->GetRunSSLResult() != k_EResultOK
		 || !pSSL->BAsyncSend( pubData, ( uint32_t )cubData ) )
		return NGHTTP2_ERR_CALLBACK_FAILURE;
	// A request is written once TLS took its head; until then a session that ends sends it again.
	if ( CHTTPClientNetworkRequest *pRequest = nStreamID != 0 ? FindRequest( pConnection, nStreamID ) : nullptr )
		pRequest->m_pRequestHandle->m_bRequestSent = true;
	return ( ssize_t )cubData;
}

// nghttp2 calls this when it has room for more of a request's body. HTTP2ReadRequestBody fills the
// buffer and reports the end, and the EOF flag then makes nghttp2 close the request's side of the
// stream with that DATA frame.
ssize_t CHTTP2SessionCallbacks::ReadBody( nghttp2_session *pSession, int32_t nStreamID, uint8_t *pubBuffer, size_t cubMax, uint32_t *pDataFlags,
	nghttp2_data_source *, void *pvUser )
{
	CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
	CDepth depth( pConnection );
	bool bEnd = false;
	// The limit is applied before the cast: a cubMax of 4294967296 cut to 32 bits would be 0 and
	// ask for nothing.
	const uint32_t cubCopied = pConnection->HTTP2ReadRequestBody( nStreamID, pubBuffer, ( uint32_t )std::min< size_t >( cubMax, UINT32_MAX ), &bEnd );
	if ( bEnd )
		*pDataFlags |= NGHTTP2_DATA_FLAG_EOF;
	return ( ssize_t )cubCopied;
}

// Called once a frame has been received whole. Frames on stream 0 concern the session and are
// dealt with first; for the rest, this refreshes the request's timeout and tells a streaming
// handler that the headers are there. The end of a request is not handled here but in
// OnStreamClose.
int CHTTP2SessionCallbacks::OnFrameRecv( nghttp2_session *pSession, const nghttp2_frame *pFrame, void *pvUser )
{
	CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
	CDepth depth( pConnection );
	const int32_t nStreamID = pFrame->hd.stream_id;
	CHTTPClientNetworkRequest *pRequest = FindRequest( pConnection, nStreamID );
	// A DATA frame that carries nothing and ends nothing moves the stream no further: a peer could
	// send them for ever to keep a request alive. Data itself counts where it is taken (OnDataChunk).
	const bool bEmptyData = pFrame->hd.type == NGHTTP2_DATA && !( pFrame->hd.flags & NGHTTP2_FLAG_END_STREAM );
	if ( pRequest && !bEmptyData )
		pRequest->ResetActivityTimeout();
	if ( nStreamID == 0 )
	{
		if ( pFrame->hd.type == NGHTTP2_SETTINGS )
		{
			if ( pFrame->hd.flags & NGHTTP2_FLAG_ACK )
				pConnection->m_pHTTP2Session->m_bSettingsAcknowledged = true;
		}
		else if ( pFrame->hd.type == NGHTTP2_GOAWAY )
		{
			HTTPClientSpew( 5, 5, "Got GOAWAY frame with last stream processed %d for stream %d\n", pFrame->goaway.last_stream_id, 0 );
			// Shares its field with the GOAWAY that BeforeFrameSend records, so the later of the
			// two, sent or received, is the one that is kept.
			pConnection->m_pHTTP2Session->m_strGoaway = DescribeGoaway( "received", pFrame->goaway );
		}
		else
		{
			HTTPClientSpew( 5, 5, "Got frame type %d for stream %d\n", ( int )pFrame->hd.type, 0 );
		}
		return 0;
	}
	if ( pFrame->hd.type == NGHTTP2_HEADERS )
	{
		if ( pRequest && BIsResponseHeaders( pFrame ) )
		{
			CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
			// By now OnHeader has run for each line of this block, so the handler gets the block's
			// full set of headers and not a part of it.
			if ( IHTTPStreamingResponseHandler *pHandler = pHandle->m_pClientRequest->m_pHTTPStreamingResponseHandler )
				pHandler->OnHeadersReceived( pHandle, pHandle->m_pResponse->m_pkvResponseHeaders );
		}
	}
	else if ( pFrame->hd.type == NGHTTP2_RST_STREAM )
	{
		HTTPClientSpew( 5, 5, "Got RST STREAM for stream %d with error %u\n", nStreamID, pFrame->rst_stream.error_code );
	}
	else if ( pFrame->hd.type != NGHTTP2_DATA )
	{
		HTTPClientSpew( 5, 5, "Got frame type %d for stream %d\n", ( int )pFrame->hd.type, nStreamID );
	}
	return 0;
}

// Prepares a request for the header lines that OnHeader is about to receive, and notes on the
// response what is known about the connection. A block that is not the response's first head
// leaves the times and flags alone.
int CHTTP2SessionCallbacks::OnBeginHeaders( nghttp2_session *pSession, const nghttp2_frame *pFrame, void *pvUser )
{
	CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
	CDepth depth( pConnection );
	CHTTPClientNetworkRequest *pRequest = FindRequest( pConnection, pFrame->hd.stream_id );
	if ( !pRequest || !BIsResponseHeaders( pFrame ) )
		return 0;
	// Between two header blocks the tree was the handlers' to read (and change): it is read afresh.
	pRequest->m_ResponseHeaderIndex.Forget();
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	pHandle->m_flTimeFirstByteReceived = HTTP2Now();
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	pResponse->m_bCertificateHostMatched = pConnection->m_bCertificateHostMatched;
	pResponse->m_bConnectionReused = !pConnection->m_bInitialRequest;
	return 0;
}

// Called for one header line at a time. The line is counted against the size limit, stored in the
// response, and then the few names that matter here are acted on. A response that breaks a limit
// has only its own stream cancelled: the callback still returns zero, as an error would end the
// session for the other requests too.
int CHTTP2SessionCallbacks::OnHeader( nghttp2_session *pSession, const nghttp2_frame *pFrame, const uint8_t *pubName, size_t cchName, const uint8_t *pubValue,
	size_t cchValue, uint8_t, void *pvUser )
{
	CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
	CDepth depth( pConnection );
	CHTTPClientNetworkRequest *pRequest = FindRequest( pConnection, pFrame->hd.stream_id );
	if ( !pRequest || pFrame->hd.type != NGHTTP2_HEADERS )
		return 0;
	// The heads of a response (informational ones and trailers included) may take as much as an
	// HTTP/1.1 head may: more is no answer of ours.
	const uint64_t cubHeaders = ( uint64_t )pRequest->m_cubResponseHeaderBytes + cchName + cchValue + 4;
	// The extra 4 per line stands for the ": " and the line end that HTTP/1.1 would write:
	// "content-type" with "text/html" counts 12 + 9 + 4 = 25. The sum is made in 64 bits, so it
	// cannot wrap around and slip under the limit.
	if ( cubHeaders > k_cubHTTPMaxResponseHead )
	{
		pConnection->CancelHTTP2Stream( pRequest, 1, 1, "Aborting HTTP/2 request because its response headers are over 2M\n" );
		return 0;
	}
	pRequest->m_cubResponseHeaderBytes = ( uint32_t )cubHeaders;
	if ( !BIsResponseHeaders( pFrame ) )
		return 0;

	// nghttp2 hands out names and values with a terminating zero byte after them.
	const char *pchName = reinterpret_cast< const char * >( pubName );
	const char *pchValue = reinterpret_cast< const char * >( pubValue );
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	// Comes before the name is looked at, so ":status", cookies and content-length go into the
	// tree like other headers. The index passed along is the one that OnBeginHeaders emptied.
	CHTTPUtil::AppendHeaderValue( pResponse->m_pkvResponseHeaders, pchName, pchValue, &pRequest->m_ResponseHeaderIndex );
	if ( pRequest->m_ResponseHeaderIndex.BOverLineLimit() )
	{
		char rgchLog[ 96 ];
		snprintf( rgchLog, sizeof( rgchLog ), "Aborting HTTP/2 request because its response has over %u header lines\n", k_cHTTPMaxHeaderLines );
		pConnection->CancelHTTP2Stream( pRequest, 1, 1, rgchLog );
		return 0;
	}
	if ( !Q_stricmp( pchName, ":status" ) )
	{
		pResponse->SetStatusCode( EHTTPStatusCode( atoi( pchValue ) ) );
		return 0;
	}
	// Each cookie on its own, as it came, not the joined header value.
	if ( !Q_stricmp( pchName, "set-cookie" ) )
	{
		pHandle->m_pClientRequest->OnSetCookieReceived( pchValue );
		return 0;
	}
	if ( Q_stricmp( pchName, "content-length" ) != 0 )
		return 0;

	// The whole value is compared: a length cut to 32 bits could pass the limits.
	char *pchEnd = nullptr;
	const unsigned long long ulLength = strtoull( pchValue, &pchEnd, 10 );
	const CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;
	// Both fields hold 32 bits, so a length of 4294967297 is stored as 1. The checks below
	// therefore use ulLength and not these fields.
	pRequest->m_cubResponseContentLength = ( uint32_t )ulLength;
	pResponse->m_cubExpectedBodyLength = ( uint32_t )ulLength;
	// A limit of 0 means that the request sets none. A length equal to the limit passes.
	if ( pClientRequest->m_cubMaxResponseBody != 0 && ulLength > pClientRequest->m_cubMaxResponseBody )
	{
		const CUtlString strLog = CUtlString::FromFormat( "Aborting HTTP/2 request because the response's content-length %llu is over the request's limit of %u bytes\n",
			ulLength, pClientRequest->m_cubMaxResponseBody );
		pConnection->CancelHTTP2Stream( pRequest, 1, 1, strLog.Get() );
		return 0;
	}
	if ( !pClientRequest->m_pHTTPStreamingResponseHandler && ulLength > k_ulHTTP2MaxUnstreamedBody )
		pConnection->CancelHTTP2Stream( pRequest, 1, 1,
			"Aborting HTTP/2 request because we received a response with a content-length over 256M and we are not streaming\n" );
	return 0;
}

// Takes one piece of a response body. It is counted first, then either goes straight to the
// streaming handler or is added to the response's buffer, never both; OnStreamClose relies on that
// split when it finishes the request.
int CHTTP2SessionCallbacks::OnDataChunk( nghttp2_session *pSession, uint8_t, int32_t nStreamID, const uint8_t *pubData, size_t cubData, void *pvUser )
{
	CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
	CDepth depth( pConnection );
	CHTTPClientNetworkRequest *pRequest = FindRequest( pConnection, nStreamID );
	if ( !pRequest )
	{
		HTTPClientSpew( 4, 4,
			"HTTP client connection (%p) HTTP2OnDataChunkRecvCallback for a stream with no request, dropping data without closing connection (maybe we "
			"cancelled request)\n",
			( void * )pConnection );
		return 0;
	}
	pRequest->ResetActivityTimeout();
	pRequest->m_cubResponseBodyReceived += ( uint32_t )cubData;
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	pResponse->m_cubBodyBytesReceived = pRequest->m_cubResponseBodyReceived;
	// Tested on the running total, as a response need not declare a length. With a limit of 100,
	// pieces of 60 and 40 pass and one more byte cancels the stream; the piece that goes over is
	// not delivered. These are bytes as received, before any gzip decoding.
	if ( pClientRequest->m_cubMaxResponseBody != 0 && pRequest->m_cubResponseBodyReceived > pClientRequest->m_cubMaxResponseBody )
	{
		const CUtlString strLog = CUtlString::FromFormat( "Aborting HTTP/2 request because the response body is over the request's limit of %u bytes\n",
			pClientRequest->m_cubMaxResponseBody );
		pConnection->CancelHTTP2Stream( pRequest, 1, 1, strLog.Get() );
		return 0;
	}
	if ( IHTTPStreamingResponseHandler *pHandler = pClientRequest->m_pHTTPStreamingResponseHandler )
	{
		// pubData belongs to nghttp2 and the buffer object ends with this block, so a handler has
		// to take what it needs before it returns.
		CUtlBuffer bufView( pubData, ( int )cubData, CUtlBuffer::READONLY_DATA );
		pHandler->OnStreamingDataReceived( pHandle, bufView );
		return 0;
	}
	if ( pRequest->m_cubResponseBodyReceived > k_ulHTTP2MaxUnstreamedBody )
	{
		HTTPClientSpew( 1, 1, "Aborting HTTP request because we received a response with a content-length over 256M and we are not streaming\n" );
		pConnection->StopAcceptingRequestsAndDeferAbort();
		return 0;
	}
	CUtlBuffer &bufBody = *pResponse->GetBodyBuffer();
	// Asks for the bytes already stored plus this piece: 1000 stored and 500 new ask for 1500. It
	// must come before Put, so that the buffer grows by this function's rules, which take into
	// account whether the request is sensitive.
	CHTTPClientConnection::EnsureBufferCapacity( bufBody, ( uint32_t )bufBody.TellPut() + ( uint32_t )cubData,
		CHTTPClientConnection::BIsSensitive( pClientRequest ), pConnection->m_pHTTPClient->GetConnectionRecvBufferSize() );
	bufBody.Put( pubData, ( int )cubData );
	if ( IHTTPResponseHandler *pHandler = pClientRequest->m_pHTTPResponseHandler )
		pHandler->OnResponseDataReceived( pHandle, ( uint32_t )cubData );
	return 0;
}

// Finishes a request when its stream ends: the record leaves the map and is deleted, the result is
// settled by the error code, and the handle is either sent again or dispatched to its owner.
// Exactly one of these two happens for each record found.
int CHTTP2SessionCallbacks::OnStreamClose( nghttp2_session *pSession, int32_t nStreamID, uint32_t unErrorCode, void *pvUser )
{
	CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
	CDepth depth( pConnection );
	const int iRequest = pConnection->m_mapRequestsAwaitingCompletion.Find( nStreamID );
	if ( iRequest == pConnection->m_mapRequestsAwaitingCompletion.InvalidIndex() )
	{
		if ( unErrorCode != NGHTTP2_NO_ERROR )
			HTTPClientSpew( 4, 4, "HTTP client connection (%p) HTTP2OnStreamCloseCallback %d - %s for stream %d which we don't have?  Ignoring it.\n",
				( void * )pConnection, ( int )unErrorCode, nghttp2_http2_strerror( unErrorCode ), nStreamID );
		return 0;
	}
	CHTTPClientNetworkRequest *pRequest = pConnection->m_mapRequestsAwaitingCompletion[ iRequest ];
	pConnection->m_mapRequestsAwaitingCompletion.RemoveAt( iRequest );
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle; // the record's reference, released below
	// Copied out because the record is deleted on the next line and the streaming handler is still
	// to be told the total.
	const uint32_t cubReceived = pRequest->m_cubResponseBodyReceived;
	delete pRequest;

	CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	bool bRetried = false;
	if ( unErrorCode == NGHTTP2_NO_ERROR )
	{
		pHandle->m_flTimeResponseCompleted = HTTP2Now();
		IHTTPStreamingResponseHandler *pStreaming = pClientRequest->m_pHTTPStreamingResponseHandler;
		if ( !pStreaming )
		{
			// The body is stored as its coding asks, within the request's limit once decoded; a gzip
			// body that does not inflate fails.
			CUtlBuffer bufBody;
			// The raw body is moved out of the response, so SetBodyDataWithin can fill the
			// response's own buffer while it reads from this one.
			bufBody.Swap( *pResponse->GetBodyBuffer() );
			const EResult eStored = pResponse->SetBodyDataWithin( bufBody, pClientRequest->m_cubMaxResponseBody );
			pHandle->m_bSuccessful = eStored == k_EResultOK;
			if ( !pHandle->m_bSuccessful )
			{
				const CUtlString strReason = CHTTPClientConnection::UnstoredBodyReason( eStored, pClientRequest->m_cubMaxResponseBody );
				HTTPClientSpew( 1, 1, "(%p) Failing HTTP/2 request because %s\n", ( void * )pConnection, strReason.Get() );
				CHTTPClientConnection::NoteFailureReason( pHandle, strReason.Get() );
			}
		}
		else
		{
			// A redirect's end is not reported and the handler stays attached to the request,
			// since this is not the answer the handler was waiting for.
			if ( !CHTTPUtil::BStatusCodeIsRedirect( pResponse->m_eStatusCode ) )
			{
				pStreaming->OnStreamingComplete( pHandle, cubReceived );
				pClientRequest->ClearStreamingResponseHandler();
			}
			pHandle->m_bSuccessful = true;
		}
	}
	else
	{
		HTTPClientSpew( 4, 4, "HTTP client connection (%p) HTTP2OnStreamCloseCallback %d - %s for stream %d\n", ( void * )pConnection, ( int )unErrorCode,
			nghttp2_http2_strerror( unErrorCode ), nStreamID );
		// In HTTP/2 this code says that the server did not process the request at all, so even a
		// POST can be repeated. The connection stops taking requests before the handle is sent
		// again, and the count lives on the handle because the record is already gone.
		if ( unErrorCode == NGHTTP2_REFUSED_STREAM )
		{
			pConnection->StopAcceptingHTTP2Requests();
			if ( pHandle->m_cHTTP2Retries < k_cHTTP2MaxRetries )
			{
				AssertMsg( pResponse->m_bufBody.TellPut() == 0, "pHandle->AccessResponse()->m_bufBody.TellPut() == 0" );
				++pHandle->m_cHTTP2Retries;
				pConnection->m_pHTTPClient->SendRequestForHandle( pHandle, true );
				bRetried = true;
			}
		}
		if ( !bRetried )
			CHTTPClientConnection::NoteFailureReason(
				pHandle, CUtlString::FromFormat( "the HTTP/2 stream was closed with %s", nghttp2_http2_strerror( unErrorCode ) ).Get() );
	}
	// Decided with the request already out of the map, so it no longer counts as open on this
	// connection, and before its owner hears of the result.
	pConnection->DecideHTTP2ConnectionFuture();
	// A request sent again is not finished yet; dispatching it here would report an end to its
	// owner while the new attempt is running.
	if ( !bRetried )
		pHandle->DispatchRequest();
	// Must stay last: the handle, its request and its response are used up to this point, and this
	// may be the last reference.
	pHandle->Release();
	return 0;
}

// Keeps nghttp2's own explanation, as its code in words and the message in brackets. A later error
// replaces an earlier one. Returning zero leaves it to nghttp2 whether the session goes on.
int CHTTP2SessionCallbacks::OnError( nghttp2_session *pSession, int nCode, const char *pchMessage, size_t cchMessage, void *pvUser )
{
	HTTPClientSpew( 4, 4, "HTTP client connection (%p) NGHTTP2_OnErrorCallback %d - %s\n", pvUser, nCode, pchMessage );
	// Kept for the requests a session that stops on it fails.
	Connection( pSession, pvUser )->m_pHTTP2Session->m_strLibraryError =
		CUtlString::FromFormat( "%s (%.*s)", nghttp2_strerror( nCode ), ( int )cchMessage, pchMessage );
	return 0;
}
