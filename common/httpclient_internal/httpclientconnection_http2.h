// The HTTP/2 session of a connection, shared by its two sources: the session holder, the limits
// both use, and the nghttp2 callbacks (plain functions with the connection as nghttp2's user data,
// a friend of the connection). Main thread only.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>

#include "raro1/utlstring.h"
#include "zuza0/platform.h"

class CHTTPClientConnection;
class CHTTPClientNetworkRequest;

struct HTTP2Session_t
{
	nghttp2_session *m_NGHTTP2Session = nullptr;
	bool m_bSettingsAcknowledged = false;
	// What the connection offers the pool; 0: the session takes no more requests.
	int32_t m_nMaxConcurrentStreams = 100;
	// Why the session may end, for the requests it fails: nghttp2's last error, and the last GOAWAY
	// sent or received with its code and text.
	CUtlString m_strLibraryError;
	CUtlString m_strGoaway;
	// The two texts above, joined.
	CUtlString EndCause() const;
};

// A refused stream, or a request the session could not take, is tried again this often.
constexpr uint32_t k_cHTTP2MaxRetries = 5;
// The largest body read without a streaming handler.
constexpr uint64_t k_ulHTTP2MaxUnstreamedBody = 268435456;
// The deferred abort runs on the next run of the scheduled functions.
constexpr int64_t k_cMicroSecHTTP2DeferredAbort = 1;

static inline float HTTP2Now()
{
	return ( float )Plat_FloatTime();
}

struct CHTTP2SessionCallbacks
{
	// Raises the connection's callback depth for the duration of a callback.
	class CDepth
	{
	public:
		explicit CDepth( CHTTPClientConnection *pConnection );
		~CDepth();
		CDepth( const CDepth & ) = delete;
		CDepth &operator=( const CDepth & ) = delete;

	private:
		CHTTPClientConnection *m_pConnection;
	};

	// A table with every callback below; the caller deletes it.
	static nghttp2_session_callbacks *NewCallbackTable();
	// The data provider's read function: the request body a stream pulls.
	static ssize_t ReadBody( nghttp2_session *pSession, int32_t nStreamID, uint8_t *pubBuffer, size_t cubMax, uint32_t *pDataFlags,
		nghttp2_data_source *pSource, void *pvUser );

	static CHTTPClientConnection *Connection( nghttp2_session *pSession, void *pvUser );
	static CHTTPClientNetworkRequest *FindRequest( CHTTPClientConnection *pConnection, int32_t nStreamID );
	// Notes the stream of a request's HEADERS frame about to go out: Send marks its request written.
	static int BeforeFrameSend( nghttp2_session *pSession, const nghttp2_frame *pFrame, void *pvUser );
	static ssize_t Send( nghttp2_session *pSession, const uint8_t *pubData, size_t cubData, int nFlags, void *pvUser );
	static int OnFrameRecv( nghttp2_session *pSession, const nghttp2_frame *pFrame, void *pvUser );
	static int OnBeginHeaders( nghttp2_session *pSession, const nghttp2_frame *pFrame, void *pvUser );
	static int OnHeader( nghttp2_session *pSession, const nghttp2_frame *pFrame, const uint8_t *pubName, size_t cchName, const uint8_t *pubValue,
		size_t cchValue, uint8_t nFlags, void *pvUser );
	static int OnDataChunk( nghttp2_session *pSession, uint8_t nFlags, int32_t nStreamID, const uint8_t *pubData, size_t cubData, void *pvUser );
	static int OnStreamClose( nghttp2_session *pSession, int32_t nStreamID, uint32_t unErrorCode, void *pvUser );
	static int OnError( nghttp2_session *pSession, int nCode, const char *pchMessage, size_t cchMessage, void *pvUser );
};
