// The HTTP/2 side of a connection: an nghttp2 client session driven through memory. Decrypted bytes
// from the TLS connection are fed to the session, the frames it makes go out through the TLS
// connection, and every request is one stream. nghttp2 calls back into the connection from inside
// its send and receive calls, so nothing here deletes the connection: failures stop the connection
// taking requests and schedule its abort for the next run of the scheduled functions.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/http/httputil.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/net/net.h"
#include "common/tls/opensslconnection.h"
#include "raro1/keyvalues.h"
#include "raro1/refcount.h"
#include "strata/strtools.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"

struct HTTP2Session_t
{
	nghttp2_session *m_NGHTTP2Session = nullptr;
	bool m_bSettingsAcknowledged = false;
	// What the connection offers the pool; 0: the session takes no more requests.
	int32_t m_nMaxConcurrentStreams = 100;
};

namespace
{
constexpr int32_t k_nHTTP2MaxConcurrentStreams = 100;
// The windows the client's 0 settings stand for. Smaller ones held a 1 GiB download over loopback
// TLS to about two thirds of the rate these allow (the download benchmark).
constexpr uint32_t k_unHTTP2DefaultStreamWindow = 8388608;
constexpr uint32_t k_unHTTP2DefaultConnectionWindow = 16777216;
// The connection window every session starts with, before our own WINDOW_UPDATE.
constexpr uint32_t k_unHTTP2StartConnectionWindow = 1048576;
// A refused stream, or a request the session could not take, is tried again this often.
constexpr int k_cHTTP2MaxRetries = 5;
constexpr uint64_t k_ulMaxUnstreamedBody = 268435456;
// The deferred abort runs on the next run of the scheduled functions.
constexpr int64_t k_cMicroSecDeferredAbort = 1;

// nghttp2's allocations are the process allocator's, tagged with this file.
void *HTTP2Malloc( size_t cub, void * )
{
	return g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ );
}
void HTTP2Free( void *pMem, void * )
{
	if ( pMem )
		g_pMemAllocKestrel()->Free( pMem, __FILE__, __LINE__ );
}
void *HTTP2Calloc( size_t cMembers, size_t cubMember, void * )
{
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

float Now()
{
	return ( float )Plat_FloatTime();
}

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

bool BIsResponseHeaders( const nghttp2_frame *pFrame )
{
	return pFrame->hd.type == NGHTTP2_HEADERS && pFrame->headers.cat == NGHTTP2_HCAT_RESPONSE;
}
} // namespace

// The nghttp2 callbacks: plain functions with the connection as nghttp2's user data.
struct CHTTP2SessionCallbacks
{
	// Raises the callback depth for the duration of a callback.
	class CDepth
	{
	public:
		explicit CDepth( CHTTPClientConnection *pConnection ) : m_pConnection( pConnection ) { ++m_pConnection->m_nHTTP2CallbackDepth; }
		~CDepth()
		{
			AssertMsg( m_pConnection->m_nHTTP2CallbackDepth > 0, "m_nHTTP2CallbackDepth > 0" );
			if ( m_pConnection->m_nHTTP2CallbackDepth > 0 )
				--m_pConnection->m_nHTTP2CallbackDepth;
		}
		CDepth( const CDepth & ) = delete;
		CDepth &operator=( const CDepth & ) = delete;

	private:
		CHTTPClientConnection *m_pConnection;
	};

	static CHTTPClientConnection *Connection( nghttp2_session *pSession, void *pvUser )
	{
		CHTTPClientConnection *pConnection = static_cast< CHTTPClientConnection * >( pvUser );
		AssertMsg( pConnection->m_pHTTP2Session && pSession == pConnection->m_pHTTP2Session->m_NGHTTP2Session,
			"session == m_pHTTP2Session->m_NGHTTP2Session" );
		return pConnection;
	}

	static CHTTPClientNetworkRequest *FindRequest( CHTTPClientConnection *pConnection, int32_t nStreamID )
	{
		const int i = pConnection->m_mapRequestsAwaitingCompletion.Find( nStreamID );
		return i == pConnection->m_mapRequestsAwaitingCompletion.InvalidIndex() ? nullptr : pConnection->m_mapRequestsAwaitingCompletion[ i ];
	}

	static ssize_t Send( nghttp2_session *pSession, const uint8_t *pubData, size_t cubData, int, void *pvUser )
	{
		CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
		COpenSSLConnection *pSSL = pConnection->m_pSSLConnection;
		if ( pSSL && !pSSL->BShutdownRequested() && !pSSL->BSSLClosed() && pSSL->GetRunSSLResult() == k_EResultOK
			 && pSSL->BAsyncSend( pubData, ( uint32_t )cubData ) )
			return ( ssize_t )cubData;
		return NGHTTP2_ERR_CALLBACK_FAILURE;
	}

	static ssize_t ReadBody( nghttp2_session *pSession, int32_t nStreamID, uint8_t *pubBuffer, size_t cubMax, uint32_t *pDataFlags,
		nghttp2_data_source *, void *pvUser )
	{
		CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
		CDepth depth( pConnection );
		bool bEnd = false;
		const uint32_t cubCopied = pConnection->HTTP2ReadRequestBody( nStreamID, pubBuffer, ( uint32_t )std::min< size_t >( cubMax, UINT32_MAX ), &bEnd );
		if ( bEnd )
			*pDataFlags |= NGHTTP2_DATA_FLAG_EOF;
		return ( ssize_t )cubCopied;
	}

	static int OnFrameRecv( nghttp2_session *pSession, const nghttp2_frame *pFrame, void *pvUser )
	{
		CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
		CDepth depth( pConnection );
		const int32_t nStreamID = pFrame->hd.stream_id;
		CHTTPClientNetworkRequest *pRequest = FindRequest( pConnection, nStreamID );
		if ( pRequest )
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

	static int OnBeginHeaders( nghttp2_session *pSession, const nghttp2_frame *pFrame, void *pvUser )
	{
		CHTTPClientConnection *pConnection = Connection( pSession, pvUser );
		CDepth depth( pConnection );
		CHTTPClientNetworkRequest *pRequest = FindRequest( pConnection, pFrame->hd.stream_id );
		if ( !pRequest || !BIsResponseHeaders( pFrame ) )
			return 0;
		CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
		pHandle->m_flTimeFirstByteReceived = Now();
		CHTTPClientResponse *pResponse = pHandle->m_pResponse;
		pResponse->m_bCertificateHostMatched = pConnection->m_bCertificateHostMatched;
		pResponse->m_bConnectionReused = !pConnection->m_bInitialRequest;
		return 0;
	}

	static int OnHeader( nghttp2_session *pSession, const nghttp2_frame *pFrame, const uint8_t *pubName, size_t cchName, const uint8_t *pubValue,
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
		CHTTPUtil::AppendHeaderValue( pResponse->m_pkvResponseHeaders, pchName, pchValue );
		if ( !Q_stricmp( pchName, ":status" ) )
		{
			pResponse->SetStatusCode( EHTTPStatusCode( atoi( pchValue ) ) );
			return 0;
		}
		if ( Q_stricmp( pchName, "content-length" ) != 0 )
			return 0;

		// The whole value is compared: a length cut to 32 bits could pass the limits.
		char *pchEnd = nullptr;
		const unsigned long long ulLength = strtoull( pchValue, &pchEnd, 10 );
		const CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;
		pRequest->m_cubResponseContentLength = ( uint32_t )ulLength;
		pResponse->m_cubExpectedBodyLength = ( uint32_t )ulLength;
		if ( pClientRequest->m_cubMaxResponseBody != 0 && ulLength > pClientRequest->m_cubMaxResponseBody )
		{
			pConnection->CancelHTTP2Stream( pRequest, 1, 1, "Aborting HTTP/2 request because the response's content-length is over the request's limit\n" );
			return 0;
		}
		if ( !pClientRequest->m_pHTTPStreamingResponseHandler && ulLength > k_ulMaxUnstreamedBody )
			pConnection->CancelHTTP2Stream( pRequest, 1, 1,
				"Aborting HTTP/2 request because we received a response with a content-length over 256M and we are not streaming\n" );
		return 0;
	}

	static int OnDataChunk( nghttp2_session *pSession, uint8_t, int32_t nStreamID, const uint8_t *pubData, size_t cubData, void *pvUser )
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
		if ( pClientRequest->m_cubMaxResponseBody != 0 && pRequest->m_cubResponseBodyReceived > pClientRequest->m_cubMaxResponseBody )
		{
			pConnection->CancelHTTP2Stream( pRequest, 1, 1, "Aborting HTTP/2 request because the response body is over the request's limit\n" );
			return 0;
		}
		if ( IHTTPStreamingResponseHandler *pHandler = pClientRequest->m_pHTTPStreamingResponseHandler )
		{
			CUtlBuffer bufView( pubData, ( int )cubData, CUtlBuffer::READONLY_DATA );
			pHandler->OnStreamingDataReceived( pHandle, bufView );
			return 0;
		}
		if ( pRequest->m_cubResponseBodyReceived > k_ulMaxUnstreamedBody )
		{
			HTTPClientSpew( 1, 1, "Aborting HTTP request because we received a response with a content-length over 256M and we are not streaming\n" );
			pConnection->StopAcceptingRequestsAndDeferAbort();
			return 0;
		}
		CUtlBuffer &bufBody = *pResponse->GetBodyBuffer();
		CHTTPClientConnection::EnsureBufferCapacity( bufBody, ( uint32_t )bufBody.TellPut() + ( uint32_t )cubData,
			CHTTPClientConnection::BIsSensitive( pClientRequest ), pConnection->m_pHTTPClient->GetConnectionRecvBufferSize() );
		bufBody.Put( pubData, ( int )cubData );
		if ( IHTTPResponseHandler *pHandler = pClientRequest->m_pHTTPResponseHandler )
			pHandler->OnResponseDataReceived( pHandle, ( uint32_t )cubData );
		return 0;
	}

	static int OnStreamClose( nghttp2_session *pSession, int32_t nStreamID, uint32_t unErrorCode, void *pvUser )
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
		const uint32_t cubReceived = pRequest->m_cubResponseBodyReceived;
		delete pRequest;

		CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;
		CHTTPClientResponse *pResponse = pHandle->m_pResponse;
		bool bRetried = false;
		if ( unErrorCode == NGHTTP2_NO_ERROR )
		{
			pHandle->m_flTimeResponseCompleted = Now();
			IHTTPStreamingResponseHandler *pStreaming = pClientRequest->m_pHTTPStreamingResponseHandler;
			if ( !pStreaming )
			{
				// The body is stored as its coding asks; a gzip body that does not inflate fails.
				CUtlBuffer bufBody;
				bufBody.Swap( *pResponse->GetBodyBuffer() );
				pHandle->m_bSuccessful = pResponse->BSetBodyData( bufBody );
				if ( !pHandle->m_bSuccessful )
					HTTPClientSpew( 4, 4, "(%p) Failing HTTP/2 request because its body could not be stored as its content-encoding asks\n",
						( void * )pConnection );
			}
			else
			{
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
		}
		pConnection->DecideHTTP2ConnectionFuture();
		if ( !bRetried )
			pHandle->DispatchRequest();
		pHandle->Release();
		return 0;
	}

	static int OnError( nghttp2_session *, int nCode, const char *pchMessage, size_t, void *pvUser )
	{
		HTTPClientSpew( 4, 4, "HTTP client connection (%p) NGHTTP2_OnErrorCallback %d - %s\n", pvUser, nCode, pchMessage );
		return 0;
	}
};

// ------------------------------------------------------------------------------------------------
// Session set-up and teardown

bool CHTTPClientConnection::BInitHTTP2Session()
{
	nghttp2_session_callbacks *pCallbacks = nullptr;
	if ( nghttp2_session_callbacks_new( &pCallbacks ) != 0 )
	{
		HTTPClientSpew( 4, 5, "(%p) Could not initialize HTTP/2 session: %s\n", ( void * )this, nghttp2_strerror( NGHTTP2_ERR_NOMEM ) );
		AbortConnectionOrDefer();
		return false;
	}
	nghttp2_session_callbacks_set_send_callback( pCallbacks, &CHTTP2SessionCallbacks::Send );
	nghttp2_session_callbacks_set_on_frame_recv_callback( pCallbacks, &CHTTP2SessionCallbacks::OnFrameRecv );
	nghttp2_session_callbacks_set_on_data_chunk_recv_callback( pCallbacks, &CHTTP2SessionCallbacks::OnDataChunk );
	nghttp2_session_callbacks_set_on_stream_close_callback( pCallbacks, &CHTTP2SessionCallbacks::OnStreamClose );
	nghttp2_session_callbacks_set_on_header_callback( pCallbacks, &CHTTP2SessionCallbacks::OnHeader );
	nghttp2_session_callbacks_set_on_begin_headers_callback( pCallbacks, &CHTTP2SessionCallbacks::OnBeginHeaders );
	nghttp2_session_callbacks_set_error_callback2( pCallbacks, &CHTTP2SessionCallbacks::OnError );

	nghttp2_mem mem = { nullptr, &HTTP2Malloc, &HTTP2Free, &HTTP2Calloc, &HTTP2Realloc };
	m_pHTTP2Session = new HTTP2Session_t;
	m_pHTTP2Session->m_nMaxConcurrentStreams = k_nHTTP2MaxConcurrentStreams;
	const int nCreated = nghttp2_session_client_new3( &m_pHTTP2Session->m_NGHTTP2Session, pCallbacks, this, nullptr, &mem );
	nghttp2_session_callbacks_del( pCallbacks );
	if ( nCreated != 0 )
	{
		HTTPClientSpew( 4, 5, "(%p) Could not initialize HTTP/2 session: %s\n", ( void * )this, nghttp2_strerror( nCreated ) );
		m_pHTTP2Session->m_NGHTTP2Session = nullptr;
		AbortConnectionOrDefer();
		return false;
	}
	nghttp2_session *pSession = m_pHTTP2Session->m_NGHTTP2Session;
	// From here the receive buffer holds only what the session has not consumed yet.
	m_ReceiveBuffer.Purge();

	const uint32_t unStreamWindow = m_pHTTPClient->m_unHTTP2InitialWindowSize ? m_pHTTPClient->m_unHTTP2InitialWindowSize : k_unHTTP2DefaultStreamWindow;
	const nghttp2_settings_entry rgSettings[] = {
		{ NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, unStreamWindow },
		{ NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ( uint32_t )m_pHTTP2Session->m_nMaxConcurrentStreams },
		{ NGHTTP2_SETTINGS_ENABLE_PUSH, 0 },
	};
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
		nghttp2_submit_window_update( pSession, NGHTTP2_FLAG_NONE, 0, ( int32_t )( unConnectionWindow - k_unHTTP2StartConnectionWindow ) );
	}
	nghttp2_session_set_local_window_size( pSession, NGHTTP2_FLAG_NONE, 0, ( int32_t )std::min< uint32_t >( unConnectionWindow, INT32_MAX ) );

	m_eConnectionState = k_EHTTPClientConnectionState_HTTP2SESSIONACTIVE;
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

void CHTTPClientConnection::DestroyHTTP2Session()
{
	if ( !m_pHTTP2Session )
		return;
	if ( m_pHTTP2Session->m_NGHTTP2Session )
		nghttp2_session_del( m_pHTTP2Session->m_NGHTTP2Session );
	delete m_pHTTP2Session;
	m_pHTTP2Session = nullptr;
}

void CHTTPClientConnection::TerminateHTTP2Session()
{
	if ( !m_pHTTP2Session || !m_pHTTP2Session->m_NGHTTP2Session )
		return;
	nghttp2_session_terminate_session( m_pHTTP2Session->m_NGHTTP2Session, NGHTTP2_NO_ERROR );
	m_bInNGHTTP2Call = true;
	nghttp2_session_send( m_pHTTP2Session->m_NGHTTP2Session );
	m_bInNGHTTP2Call = false;
}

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

void CHTTPClientConnection::StopAcceptingHTTP2Requests()
{
	if ( m_pHTTP2Session )
		m_pHTTP2Session->m_nMaxConcurrentStreams = 0;
	if ( !m_bDisconnecting )
		m_pHTTPClient->MoveConnnectionFromWaitingToInUse( this );
}

void CHTTPClientConnection::RequeuePendingHTTP2Requests()
{
	AssertMsg( m_pHTTP2Session, "m_pHTTP2Session" );
	CUtlVector< CHTTPClientNetworkRequest * > vecRequests;
	for ( CHTTPClientNetworkRequest *pRequest : m_vecRequestsToSend )
		if ( pRequest )
			vecRequests.Append( pRequest );
	m_vecRequestsToSend.Purge();
	// Handed back in reverse so that, each going to the front, they keep their order there.
	for ( int i = vecRequests.Count() - 1; i >= 0; --i )
	{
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
	CUtlBuffer bufScratch;
	const bool bSafe = pRequest->WriteHTTP11RequestHeaders( bufScratch );
	if ( bufScratch.TellPut() > 0 && BIsSensitive( pRequest ) )
		memset( bufScratch.Base(), 0, ( size_t )bufScratch.TellPut() );
	return bSafe;
}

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
			pchAuthority = pchValue;
			continue;
		}
		CUtlString strLower( pchName );
		for ( char *pch = strLower.Access(); *pch; ++pch )
			if ( *pch >= 'A' && *pch <= 'Z' )
				*pch = char( *pch - 'A' + 'a' );
		vecLowerNames.Append( strLower );
	}
	vecNV.Append( MakeNV( ":method", 7, pchMethod, strlen( pchMethod ), k_unNoCopy ) );
	vecNV.Append( MakeNV( ":path", 5, reinterpret_cast< const char * >( bufPath.Base() ), ( size_t )bufPath.TellPut(), NGHTTP2_NV_FLAG_NO_COPY_NAME ) );
	vecNV.Append( MakeNV( ":scheme", 7, pchScheme, strlen( pchScheme ), k_unNoCopy ) );
	vecNV.Append( MakeNV( ":authority", 10, pchAuthority, strlen( pchAuthority ), NGHTTP2_NV_FLAG_NO_COPY_NAME ) );
	int iName = 0;
	for ( KeyValues *pkvHeader = pClientRequest->m_pkvRequestHeaders->GetFirstSubKey(); pkvHeader; pkvHeader = pkvHeader->GetNextKey() )
	{
		const char *pchName = pkvHeader->GetName();
		const char *pchValue = pkvHeader->GetString( nullptr );
		if ( !*pchName || !pchValue || !Q_stricmp( pchName, "host" ) )
			continue;
		const CUtlString &strLower = vecLowerNames[ iName++ ];
		vecNV.Append( MakeNV( strLower.Get(), ( size_t )strLower.Length(), pchValue, strlen( pchValue ), NGHTTP2_NV_FLAG_NONE ) );
	}

	pRequest->m_cubResponseContentLength = 0;
	pRequest->m_cubResponseBodyReceived = 0;
	nghttp2_data_provider provider;
	provider.source.ptr = this;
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
	if ( pRequest->m_cRequestBodyBytesTotal == 0 )
		pHandle->m_flTimeSendCompleted = Now();
	return true;
}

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
		m_bHTTP2SendRequested = false;
		nSent = nghttp2_session_send( m_pHTTP2Session->m_NGHTTP2Session );
	} while ( nSent == 0 && m_bHTTP2SendRequested && m_pHTTP2Session && !m_bAborted && !m_schedAsyncAbort.BIsScheduled() );
	m_bInNGHTTP2Call = false;
	if ( nSent == 0 )
		return true;
	HTTPClientSpew( 4, 4, "(%p) Fatal HTTP2 error in nghttp2_session_send (%s)\n", ( void * )this, nghttp2_strerror( nSent ) );
	StopAcceptingHTTP2Requests();
	if ( !m_schedAsyncAbort.BIsScheduled() )
		m_schedAsyncAbort.Schedule( k_cMicroSecDeferredAbort );
	return false;
}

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
		CUtlBuffer &bufLeftOver = pRequest->m_bufLeftOverHTTP2BodyDataChunk;
		while ( cubCopied < cubMax && pRequest->m_cRequestBodyBytesSent < cubTotal )
		{
			if ( bufLeftOver.GetBytesRemaining() <= 0 )
			{
				bufLeftOver.Purge();
				pClientRequest->m_pBodyProvider->GetBodyData( pRequest->m_cRequestBodyBytesSent, bufLeftOver );
				AssertMsg( bufLeftOver.TellPut() > 0, "bufDataChunk.TellPut() > 0" );
				if ( bufLeftOver.TellPut() <= 0 )
					break;
			}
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
		pHandle->m_flTimeSendCompleted = Now();
	return cubCopied;
}

// ------------------------------------------------------------------------------------------------
// Receiving

void CHTTPClientConnection::RecvHTTP2Data( const uint8_t *pubData, uint32_t cubData )
{
	if ( !m_pHTTP2Session || !m_pHTTP2Session->m_NGHTTP2Session )
	{
		if ( m_pHTTP2Session )
			StopAcceptingHTTP2Requests();
		if ( !m_schedAsyncAbort.BIsScheduled() )
			m_schedAsyncAbort.Schedule( k_cMicroSecDeferredAbort );
		return;
	}
	nghttp2_session *pSession = m_pHTTP2Session->m_NGHTTP2Session;
	ssize_t cubConsumed = 0;
	m_bInNGHTTP2Call = true;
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
		if ( cubConsumed >= 0 && ( uint32_t )cubConsumed < cubData )
			m_ReceiveBuffer.Put( pubData + cubConsumed, ( int )( cubData - ( uint32_t )cubConsumed ) );
	}
	m_bInNGHTTP2Call = false;

	if ( cubConsumed < 0 )
	{
		HTTPClientSpew( 4, 4, "(%p) Fatal HTTP2 error in nghttp2_session_mem_recv (%s)\n", ( void * )this, nghttp2_strerror( ( int )cubConsumed ) );
		StopAcceptingRequestsAndDeferAbort();
		return;
	}
	if ( !m_pSSLConnection || m_pSSLConnection->BShutdownRequested() || m_pSSLConnection->BSSLClosed() || m_pSSLConnection->GetRunSSLResult() != k_EResultOK )
	{
		HTTPClientSpew( 4, 4, "(%p) SSL Connection has shutdown or closed (probably by remote end), closing HTTP connection\n", ( void * )this );
		StopAcceptingRequestsAndDeferAbort();
		return;
	}
	if ( m_bAborted || m_schedAsyncAbort.BIsScheduled() )
		return;
	if ( !SendHTTP2Frames() )
		return;
	UpdateAbortStaleConnectionTimeout();
	if ( nghttp2_session_check_request_allowed( pSession ) == 0 )
	{
		HTTPClientSpew( 4, 4, "(%p) no more requests allowed on HTTP session\n", ( void * )this );
		StopAcceptingHTTP2Requests();
		RequeuePendingHTTP2Requests();
	}
	if ( m_pHTTP2Session->m_bSettingsAcknowledged && m_vecRequestsToSend.Count() > 0 )
		AsyncSendPendingRequests();
}

// ------------------------------------------------------------------------------------------------
// Ending streams

void CHTTPClientConnection::CancelHTTP2Stream( CHTTPClientNetworkRequest *pRequest, int nConsoleLevel, int nLogFileLevel, const char *pchLog )
{
	const int32_t nStreamID = pRequest->m_nStreamID;
	const int i = m_mapRequestsAwaitingCompletion.Find( nStreamID );
	if ( i != m_mapRequestsAwaitingCompletion.InvalidIndex() && m_mapRequestsAwaitingCompletion[ i ] == pRequest )
		m_mapRequestsAwaitingCompletion.RemoveAt( i );
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	delete pRequest;
	ResetHTTP2Stream( nStreamID );
	HTTPClientSpew( nConsoleLevel, nLogFileLevel, "%s", pchLog );
	pHandle->m_bSuccessful = false;
	pHandle->DispatchRequest();
	pHandle->Release();
}

void CHTTPClientConnection::DecideHTTP2ConnectionFuture()
{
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
		if ( !BCheckCertificateForRequest( pNetRequest ) )
			return;

		pHandle->m_flTimeSendStarted = Now();
		pHandle->m_pResponse->m_bSentOverHTTP2 = true;
		int32_t nStreamID = 0;
		if ( !BHTTP2SubmitRequest( pNetRequest, &nStreamID ) )
		{
			if ( m_bInitialRequest || pHandle->m_bRequestSent )
				HTTPClientSpew( 4, 5, "Aborting HTTP request because !bSent\n" );
			StopAcceptingRequestsAndDeferAbort();
			return;
		}
		pHandle->m_bRequestSent = true;
		// From here the record is the session's: a handler below may end its stream at once.
		m_vecRequestsToSend[ i ] = nullptr;
		m_mapRequestsAwaitingCompletion.Insert( nStreamID, pNetRequest );
		if ( pNetRequest->m_cRequestBodyBytesTotal != 0 )
			HTTPClientSpew( 4, 5, "(%p) Sending HTTP/2 request body to %s\n", ( void * )this, pRequest->m_strHostname.Get() );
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
	m_vecRequestsToSend.Purge();
	for ( CHTTPClientNetworkRequest *pNetRequest : vecFailed )
		FailAndFreeRequest( pNetRequest, "HTTP Connection (%p) Dispatching pending request (%p) as failed due to failure sending\n" );

	if ( m_bAborted || m_schedAsyncAbort.BIsScheduled() )
		return;
	SendHTTP2Frames();
	// Nothing went out after all: the connection is free for the pool again.
	if ( vecFailed.Count() > 0 && GetRequestsInFlightCount() == 0 )
		DecideHTTP2ConnectionFuture();
}

void CHTTPClientConnection::ResetHTTP2Stream( int32_t nStreamID )
{
	if ( !m_pHTTP2Session || !m_pHTTP2Session->m_NGHTTP2Session )
		return;
	nghttp2_submit_rst_stream( m_pHTTP2Session->m_NGHTTP2Session, NGHTTP2_FLAG_NONE, nStreamID, NGHTTP2_CANCEL );
	if ( !m_bAborted && !m_schedAsyncAbort.BIsScheduled() )
		SendHTTP2Frames();
}
