// The connection's reading of response bodies through the in-memory transport, whole and one byte at
// a time: the framings, range answers, content codings, the size limits, streaming delivery, a body
// ended by the peer's close, and which requests a closed kept-alive connection sends again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "common/httpclient_internal/testhttp/fakehttptransport.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/zip/deflatebuffer.h"
#include "common/zip/testsupport/gzipofzeros.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Drives an HTTP client against scripted server bytes and compares what comes out with fixed
// expectations, largely through tables of cases. Exchange in the fixture is the common path: it
// sends a request to an already resolved address, completes the fake connect and the queued sends,
// delivers the answer, optionally has the peer close, and copies the result into a BodyOutcome_t
// before the client is destroyed. Tests that must act in the middle of an exchange build their own
// transport and client and follow the same order of connect, send, deliver and settle. Streaming
// is observed by two handlers that live on the test's stack, one recording what it hears and one
// aborting its request from a chosen callback.
const CIPAndPort k_adrBodyServer = LoopbackAddress( 8080 );

// Records what a streaming handler is told; optionally checks, at the completion, that the bytes of
// the last delivery were zeroed once the connection took them back (the buffer is reused after).
class CRecordingStreamHandler final : public IHTTPStreamingResponseHandler
{
public:
	// The count is kept but nothing is deleted at zero, so a handler can live on the stack. A
	// count back at its starting value shows that each reference taken was also given back.
	int AddRef() override { return ++m_cRefs; }
	int Release() override { return --m_cRefs; }
	void OnRequestSent( CHTTPRequestHandle * ) override {}
	void OnHeadersReceived( CHTTPRequestHandle *, KeyValues * ) override { ++m_cHeaders; }
	void OnStreamingDataReceived( CHTTPRequestHandle *, CUtlBuffer &buf ) override
	{
		// The bytes are copied out during the callback, because the connection may zero or refill
		// its buffer afterwards. The pointer and size kept below serve just the later wipe check.
		m_strData.append( reinterpret_cast< const char * >( buf.Base() ), ( size_t )buf.TellPut() );
		m_pubLast = buf.Base();
		m_cubLast = ( uint32_t )buf.TellPut();
		++m_cDeliveries;
	}
	void OnStreamingComplete( CHTTPRequestHandle *, uint32_t cubTotal ) override
	{
		// The completion is the first callback after the last delivery, so the connection has had
		// its chance to zero the buffer, which must still exist here for the pointer to be
		// readable.
		CheckLastDeliveryWiped();
		++m_cComplete;
		m_cubTotal = cubTotal;
	}
	// The bytes of the last delivery, still in the connection's buffer, are zero.
	void CheckLastDeliveryWiped()
	{
		// Nothing to check when the test did not ask for it, or when no data was delivered, as
		// with an empty body.
		if ( !m_bCheckWiped || !m_pubLast )
			return;
		// One nonzero byte turns m_bAllWiped false, and the AND keeps it false from then on.
		for ( uint32_t i = 0; i < m_cubLast; ++i )
			m_bAllWiped = m_bAllWiped && m_pubLast[ i ] == 0;
		// Forgotten after the check, so that a second call does not read a buffer the connection
		// may have reused or freed.
		m_pubLast = nullptr;
	}

	// Starts at 1 for the test's own reference, so a test expects 1 again once the request and the
	// connection have let go.
	int m_cRefs = 1;
	int m_cHeaders = 0;
	int m_cDeliveries = 0;
	int m_cComplete = 0;
	uint32_t m_cubTotal = 0;
	std::string m_strData;
	bool m_bCheckWiped = false;
	// Starts true and is updated at the completion, so a body that never completes leaves it true.
	bool m_bAllWiped = true;
	const uint8_t *m_pubLast = nullptr;
	uint32_t m_cubLast = 0;
};

// Holds copies, not pointers, so a test can read it after the client, the handle and the transport
// are gone. The defaults double as the answer when no connection was made: not finished, not
// successful, empty.
struct BodyOutcome_t
{
	bool m_bFinished = false;
	bool m_bSuccessful = false;
	std::string m_strBody;
	// True when exactly one connection waits in the client's pool after the exchange, which is how
	// a reusable connection shows.
	bool m_bKeptAlive = false;
	std::string m_strLog;
	std::string m_strFailureReason;
	int m_cAsserts = 0;
};

class HTTPResponseBodyTest : public ::testing::Test
{
protected:
	// One GET of a fresh client (fnSetUp may change the request first), answered with the bytes whole
	// or one byte per packet; then, with bPeerCloses, the peer closes.
	BodyOutcome_t Exchange( const std::string &strAnswer, bool bByteAtATime, bool bPeerCloses,
		const std::function< void( CHTTPClientRequest * ) > &fnSetUp = nullptr )
	{
		// Declared before the client, and so destroyed after it: the client's connections run on
		// this transport. The log and assertion captures below are in place before the request is
		// sent, so that they cover the whole exchange.
		CFakeHTTPTransport transport;
		std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
		CHTTPClientLogCapture log;
		CAssertCapture asserts;
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodGET, "example.test", "/a", false ) );
		// Has to run before the send: the limit, range, wipe flag and handler are properties of
		// the request that the connection works from.
		if ( fnSetUp )
			fnSetUp( pRequest.Get() );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendResolved( pClient.get(), pRequest.Get(), k_adrBodyServer ) );
		CFakeTCPConnection *pConnection = transport.Made( 0 );
		EXPECT_TRUE( pConnection );
		// The expectation above records the failure without leaving the function, since this one
		// returns a value. The early return keeps the null pointer from being used.
		if ( !pConnection )
			return BodyOutcome_t();
		pConnection->CompleteConnect();
		// The whole request goes out before any answer byte arrives, so the answer is parsed as it
		// comes and not held back behind an unfinished send.
		pConnection->CompleteSends( pConnection->m_cubQueued );
		m_env.Settle();
		// The packets lend the bytes, which a sensitive request zeroes after use: the case keeps its own.
		const std::string strLent = strAnswer;
		// Looked up again: a connection that closed in the frames is gone.
		if ( CFakeTCPConnection *pOpen = transport.Made( 0 ) )
			pOpen->Deliver( strLent, bByteAtATime );
		m_env.Settle();
		// A refused answer may already have closed the connection from our side, in which case
		// there is no peer left to close it.
		if ( bPeerCloses && transport.Made( 0 ) )
		{
			transport.Made( 0 )->PeerCloses();
			// The close is noticed in later frames. Whether the request finished in time is not
			// checked here but reported through m_bFinished, read next.
			m_env.RunFrames( [ & ] { return pHandle->BFinished(); } );
		}
		BodyOutcome_t outcome;
		outcome.m_bFinished = pHandle->BFinished();
		outcome.m_bSuccessful = pHandle->m_bSuccessful;
		CUtlBuffer *pBody = pHandle->m_pResponse->GetBodyBuffer();
		// Assigned with an explicit length, as inflated bodies may hold zero bytes that would end
		// a C string.
		outcome.m_strBody.assign( reinterpret_cast< const char * >( pBody->Base() ), ( size_t )pBody->TellPut() );
		// Counted while the client still exists, since the pool goes with it.
		outcome.m_bKeptAlive = CountPool( pClient.get() ).m_cWaiting == 1;
		outcome.m_strLog = log.Text();
		outcome.m_strFailureReason = pHandle->m_strFailureReason.Get();
		outcome.m_cAsserts = asserts.Count();
		// The handler belongs to the calling test, which expects its count to be back at 1 when
		// Exchange returns, so the request must drop its reference here.
		pRequest->ClearStreamingResponseHandler();
		// The client goes first, while the request and the handle are still held and the captures
		// still listen. The locals would otherwise be destroyed in the reverse order, handle and
		// request before the client.
		pClient.reset();
		return outcome;
	}

	CHTTPConnectionTestEnv m_env;
};

// Returns the compressed bytes as a string of explicit length, since gzip data contains zero
// bytes. A failed compression is reported as a test failure by the expectation, not by the return
// value.
std::string Gzip( const std::string &strText )
{
	CUtlBuffer buf;
	EXPECT_EQ( CompressGzipBuffer( strText.data(), ( uint32_t )strText.size(), buf, 6 ), k_EResultOK );
	return std::string( reinterpret_cast< const char * >( buf.Base() ), ( size_t )buf.TellPut() );
}

// Writes a chunk size as the chunked coding wants it, in hex without a prefix: 26 gives "1a". A
// 64-bit size needs at most 16 digits and the terminator, so 32 characters suffice.
std::string ChunkSizeHex( size_t n )
{
	char rgch[ 32 ];
	snprintf( rgch, sizeof( rgch ), "%zx", n );
	return rgch;
}

// Both ends are inclusive, so 0 to 99 asks for 100 bytes, which is the length the range cases
// expect.
void AskRange0To99( CHTTPClientRequest *pRequest )
{
	pRequest->m_ulRangeStart = 0;
	pRequest->m_ulRangeEnd = 99;
}
// A streaming handler that gives up on its request (through the client) from inside one callback.
class CAbortingStreamHandler final : public IHTTPStreamingResponseHandler
{
public:
	enum EWhen
	{
		k_EHeaders,
		k_EData,
		k_EComplete,
	};
	// The client is borrowed, not owned, and must outlive the handler's last callback.
	CAbortingStreamHandler( CHTTPClient *pClient, EWhen eWhen ) : m_pClient( pClient ), m_eWhen( eWhen ) {}
	int AddRef() override { return ++m_cRefs; }
	int Release() override { return --m_cRefs; }
	void OnRequestSent( CHTTPRequestHandle * ) override {}
	// The three callbacks a connection makes while reading an answer go through Called, so that
	// each can be the abort point and each is counted if it comes after the abort.
	void OnHeadersReceived( CHTTPRequestHandle *pHandle, KeyValues * ) override { Called( pHandle, k_EHeaders ); }
	void OnStreamingDataReceived( CHTTPRequestHandle *pHandle, CUtlBuffer & ) override { Called( pHandle, k_EData ); }
	void OnStreamingComplete( CHTTPRequestHandle *pHandle, uint32_t ) override { Called( pHandle, k_EComplete ); }

	int m_cRefs = 1;
	int m_cCallsAfterAbort = 0;
	bool m_bAborted = false;

private:
	void Called( CHTTPRequestHandle *pHandle, EWhen eWhen )
	{
		// Counted before the early return below, so that calls of any kind after the abort are
		// seen. With k_EData, the headers call passes through, the first data call aborts, and a
		// completion heard afterwards would raise the count to 1.
		if ( m_bAborted )
			++m_cCallsAfterAbort;
		if ( eWhen != m_eWhen || m_bAborted )
			return;
		// Set before the abort, so that a callback made from inside AbortRequest is counted as a
		// late one and does not abort a second time.
		m_bAborted = true;
		m_pClient->AbortRequest( pHandle );
	}

	CHTTPClient *m_pClient;
	EWhen m_eWhen;
};

// Runs each answer twice, whole and split into single bytes, and expects the same outcome both
// ways: where the packets are cut must not change how a head, a chunk prefix or a body is read.
TEST_F( HTTPResponseBodyTest, FramingsWholeAndOneByteAtATime )
{
	const std::string strGzipped = Gzip( "inflated text" );
	std::string strCorrupt = strGzipped;
	// Exclusive-or with a nonzero value is certain to change the byte, and the length stays the
	// same, so the framing is still right and the failure has to come from the decoding.
	strCorrupt[ strCorrupt.size() / 2 ] ^= 0x5a;
	const std::string str1000( 1000, 'r' );
	struct Case
	{
		const char *pchName;
		std::string strAnswer;
		bool bPeerCloses;
		// Changes the request before it is sent; null leaves the plain GET.
		std::function< void( CHTTPClientRequest * ) > fnSetUp;
		// What the request must end with. A failed one is also expected to leave an empty body,
		// even when body bytes such as the "abc" of "no close yet" have arrived.
		bool bSuccessful;
		std::string strBody;
		bool bKeptAlive;
		const char *pchLog; // for a refused answer; "<assert>" when an assertion refuses it
	};
	// Several numbers sit just past a limit: 4294967296 and the hex chunk size 100000000 are both
	// 2^32, one more than 32 bits hold, and 268435457 is 256 MiB plus one. In the extension case
	// the chunk "a" is ten bytes, so 5 + 10 give the 15 of "hello, world!!!". The length "5x"
	// counts as no length: all six bytes of "hello!" are taken until the close. A 200 to a range
	// from 0 is cut to the first 100 of its 1000 bytes, and its connection is not kept.
	const Case cases[] = {
		{ "length 5", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, nullptr, true, "hello", true, nullptr },
		{ "length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, nullptr, true, "", true, nullptr },
		{ "until close", "HTTP/1.1 200 OK\r\n\r\nabc", true, nullptr, true, "abc", false, nullptr },
		{ "no close yet", "HTTP/1.1 200 OK\r\n\r\nabc", false, nullptr, false, "", false, nullptr },
		{ "length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello!", true, nullptr, true, "hello!", false, nullptr },
		{ "chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, nullptr, true, "hello", true, nullptr },
		{ "chunks with an extension and a trailer",
			"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhello\r\na\r\n, world!!!\r\n0\r\nX-Trailer: t\r\n\r\n", false, nullptr, true,
			"hello, world!!!", true, nullptr },
		{ "chunk prefix without a hex digit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false, nullptr, false, "",
			false, "invalid HTTP/1.1 chunk prefix" },
		{ "chunk size over 32 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nhello", false, nullptr, false, "", false,
			"chunk size over 4G" },
		{ "identity framed by its length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", false, nullptr, true,
			"hello", true, nullptr },
		{ "identity until close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nhello", true, nullptr, true, "hello", false, nullptr },
		{ "unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello", false, nullptr, false, "", false, "<assert>" },
		{ "length over 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nhello", false, nullptr, false, "", false,
			"content-length over 4G" },
		{ "length over 256 MiB unstreamed", "HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n", false, nullptr, false, "", false,
			"content-length over 256M" },
		{ "range answered with the whole entity", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + str1000, false, AskRange0To99, true,
			std::string( 100, 'r' ), false, nullptr },
		{ "range answered whole without a length", "HTTP/1.1 200 OK\r\n\r\n" + str1000, false, AskRange0To99, true, std::string( 100, 'r' ), false,
			nullptr },
		{ "range answered with the range", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-99/1000\r\nContent-Length: 100\r\n\r\n" + str1000.substr( 0, 100 ),
			false, AskRange0To99, true, std::string( 100, 'r' ), true, nullptr },
		{ "range answered with a length that does not match", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-99/1000\r\nContent-Length: 99\r\n\r\n",
			false, AskRange0To99, false, "", false, "larger than range request" },
		{ "range from 10 answered whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
			[]( CHTTPClientRequest *pRequest ) {
				// A range that does not start at 0 must not be satisfied from a whole entity: the
				// request fails, where the same kind of answer to 0-99 is cut to size and
				// accepted.
				pRequest->m_ulRangeStart = 10;
				pRequest->m_ulRangeEnd = 20;
			},
			false, "", false, "doesn't support range requests" },
		{ "gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string( strGzipped.size() ) + "\r\n\r\n" + strGzipped, false,
			nullptr, true, "inflated text", true, nullptr },
		{ "chunked gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: x-gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n" + strGzipped.substr( 0, 3 ) + "\r\n"
			+ ChunkSizeHex( strGzipped.size() - 3 ) + "\r\n" + strGzipped.substr( 3 ) + "\r\n0\r\n\r\n",
			false, nullptr, true, "inflated text", true, nullptr },
		{ "corrupt gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string( strCorrupt.size() ) + "\r\n\r\n" + strCorrupt,
			false, nullptr, false, "", false, "BSetBodyData() failed" },
		{ "br", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 5\r\n\r\nhello", false, nullptr, false, "", false, "<assert>" },
		{ "coding kept as sent", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 5\r\n\r\nhello", false,
			[]( CHTTPClientRequest *pRequest ) { pRequest->m_bKeepContentEncoding = true; }, true, "hello", true, nullptr },
	};
	for ( const Case &c : cases )
	{
		for ( bool bByteAtATime : { false, true } )
		{
			SCOPED_TRACE( std::string( c.pchName ) + ( bByteAtATime ? " (one byte at a time)" : " (whole)" ) );
			const BodyOutcome_t outcome = Exchange( c.strAnswer, bByteAtATime, c.bPeerCloses, c.fnSetUp );
			// A request ends when its answer is complete, when the peer closes or when the answer
			// is refused. The case "no close yet" has none of these, and its request must still be
			// waiting.
			EXPECT_EQ( outcome.m_bFinished, c.bSuccessful || c.bPeerCloses || c.pchLog );
			EXPECT_EQ( outcome.m_bSuccessful, c.bSuccessful );
			EXPECT_EQ( outcome.m_strBody, c.strBody );
			EXPECT_EQ( outcome.m_bKeptAlive, c.bKeptAlive );
			// The marker is not text to look for in the log; these refusals show as an assertion,
			// so the captured count is checked.
			if ( c.pchLog && std::string( c.pchLog ) == "<assert>" )
			{
				EXPECT_GT( outcome.m_cAsserts, 0 );
			}
			else if ( c.pchLog )
			{
				EXPECT_NE( outcome.m_strLog.find( c.pchLog ), std::string::npos ) << outcome.m_strLog;
			}
		}
	}
}

// The prefix has no line end, so the connection can only wait for more or give up. With 1999 bytes
// it waits, and the x characters are not yet judged as bad hex digits; with 2000 it aborts.
TEST_F( HTTPResponseBodyTest, ChunkPrefixOf1999BytesWaitsAnd2000Abort )
{
	for ( bool bByteAtATime : { false, true } )
	{
		for ( size_t cub : { size_t( 1999 ), size_t( 2000 ) } )
		{
			SCOPED_TRACE( std::to_string( cub ) + ( bByteAtATime ? " (one byte at a time)" : " (whole)" ) );
			const BodyOutcome_t outcome
				= Exchange( "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string( cub, 'x' ), bByteAtATime, false );
			EXPECT_EQ( outcome.m_bFinished, cub == 2000 );
			EXPECT_FALSE( outcome.m_bSuccessful );
			// Two-sided on purpose: the message must appear at 2000 bytes and must be absent at
			// 1999.
			EXPECT_EQ( outcome.m_strLog.find( "exceeded 2000 bytes" ) != std::string::npos, cub == 2000 );
		}
	}
}

// 268435456 is exactly 256 * 1024 * 1024, so the limit itself is allowed, while one byte more is
// refused in the framings table. Just 11 body bytes arrive, which leaves the request open and
// waiting for the rest.
TEST_F( HTTPResponseBodyTest, UnstreamedLengthOf256MiBIsAwaited )
{
	const BodyOutcome_t outcome = Exchange( "HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\nfirst bytes", false, false );
	EXPECT_FALSE( outcome.m_bFinished ) << outcome.m_strLog;
	EXPECT_EQ( outcome.m_strLog.find( "Aborting" ), std::string::npos );
}

// The body goes to the handler instead of the response, so the handler's copy must hold the bytes
// and the response's own buffer must stay empty.
TEST_F( HTTPResponseBodyTest, StreamingHandlerHearsHeadersOnceEveryByteAndTheTotal )
{
	struct Case
	{
		const char *pchName;
		std::string strAnswer;
		bool bPeerCloses;
		// Stands for success as well, since none of these answers is refused. The 2 GiB case
		// receives 11 of its 2147483648 bytes, so its data is delivered but no completion follows.
		bool bFinished;
		std::string strData;
	};
	const Case cases[] = {
		{ "length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false, true, "hello world" },
		{ "chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, true, "hello world" },
		{ "until close", "HTTP/1.1 200 OK\r\n\r\nhello world", true, true, "hello world" },
		// Streamed, a length past 2 GiB is framed like any other.
		{ "length of 2 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nhello world", false, false, "hello world" },
	};
	for ( const Case &c : cases )
	{
		for ( bool bByteAtATime : { false, true } )
		{
			SCOPED_TRACE( std::string( c.pchName ) + ( bByteAtATime ? " (one byte at a time)" : " (whole)" ) );
			CRecordingStreamHandler handler;
			// The response's bytes are sensitive: each delivery is zeroed once the handler had it.
			handler.m_bCheckWiped = true;
			const BodyOutcome_t outcome = Exchange( c.strAnswer, bByteAtATime, c.bPeerCloses, [ & ]( CHTTPClientRequest *pRequest ) {
				pRequest->m_bWipeResponseData = true;
				pRequest->SetStreamingResponseHandler( &handler );
			} );
			EXPECT_EQ( outcome.m_bFinished, c.bFinished );
			EXPECT_EQ( outcome.m_bSuccessful, c.bFinished );
			EXPECT_EQ( handler.m_cHeaders, 1 );
			EXPECT_EQ( handler.m_strData, c.strData );
			EXPECT_EQ( handler.m_cComplete, c.bFinished ? 1 : 0 );
			EXPECT_EQ( handler.m_cubTotal, c.bFinished ? c.strData.size() : 0u );
			EXPECT_EQ( outcome.m_strBody, "" );
			// A lower bound, since the connection may split a packet further. Sent a byte at a
			// time, the 11 bytes arrive in 11 packets and each is handed over without waiting for
			// the next.
			EXPECT_GE( handler.m_cDeliveries, bByteAtATime ? int( c.strData.size() ) : 1 );
			EXPECT_TRUE( handler.m_bAllWiped );
			EXPECT_EQ( handler.m_cRefs, 1 ) << "the connection let go of the handler";
		}
	}
}

// The refusal comes from the header, before the body matters: "hello" is no gzip data, and the
// handler must not be given any of it.
TEST_F( HTTPResponseBodyTest, GzipIsNotStreamed )
{
	CRecordingStreamHandler handler;
	const BodyOutcome_t outcome = Exchange( "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", false, false,
		[ & ]( CHTTPClientRequest *pRequest ) { pRequest->SetStreamingResponseHandler( &handler ); } );
	EXPECT_TRUE( outcome.m_bFinished );
	EXPECT_FALSE( outcome.m_bSuccessful );
	EXPECT_GT( outcome.m_cAsserts, 0 );
	EXPECT_EQ( handler.m_strData, "" );
}

TEST_F( HTTPResponseBodyTest, RequestBodyLimitFailsALargerLengthAtOnceAndStopsAnEndlessBody )
{
	// The limit is 256 pieces of 64 KiB. The loop below offers up to 17 MiB, or 272 pieces, so a
	// connection that ignored the limit would run out the loop and be caught by the expectations.
	constexpr uint32_t k_cubLimit = 16 * 1024 * 1024;
	constexpr uint32_t k_cubPiece = 65536;
	// A length above the limit fails before any body byte.
	const BodyOutcome_t outcome = Exchange( "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string( 17 * 1024 * 1024 ) + "\r\n\r\n", false, false,
		[]( CHTTPClientRequest *pRequest ) { pRequest->SetMaxResponseBodySize( k_cubLimit ); } );
	EXPECT_TRUE( outcome.m_bFinished );
	EXPECT_FALSE( outcome.m_bSuccessful );
	EXPECT_NE( outcome.m_strLog.find( "over the request's limit" ), std::string::npos );

	// A body without a length, streamed or not, is cut off soon after it passes the limit.
	for ( bool bStreamed : { false, true } )
	{
		SCOPED_TRACE( bStreamed ? "streamed" : "unstreamed" );
		CFakeHTTPTransport transport;
		std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
		CRecordingStreamHandler handler;
		CReleasedAtEnd< CHTTPClientRequest > pRequest( NewGet() );
		pRequest->SetMaxResponseBodySize( k_cubLimit );
		if ( bStreamed )
			pRequest->SetStreamingResponseHandler( &handler );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendResolved( pClient.get(), pRequest.Get(), k_adrBodyServer ) );
		CFakeTCPConnection *pConnection = transport.Made( 0 );
		ASSERT_TRUE( pConnection );
		pConnection->CompleteConnect();
		pConnection->Deliver( "HTTP/1.1 200 OK\r\n\r\n" );
		const std::string strPiece( k_cubPiece, 'b' );
		uint32_t cubSent = 0;
		// The request and the connection are looked at before each piece, because pConnection must
		// not be used once the transport no longer has it.
		while ( cubSent < 17 * 1024 * 1024 && !pHandle->BFinished() && transport.Made( 0 ) )
		{
			pConnection->Deliver( strPiece );
			cubSent += k_cubPiece;
		}
		m_env.Settle();
		EXPECT_TRUE( pHandle->BFinished() );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		// The 256th piece reaches the limit exactly and the 257th passes it, so the cut must come
		// by then: one piece over is allowed, a second is not.
		EXPECT_LE( cubSent, k_cubLimit + k_cubPiece );
		EXPECT_LE( handler.m_strData.size(), k_cubLimit + k_cubPiece );
		pRequest->ClearStreamingResponseHandler();
	}
}

// The limit applies to the inflated size, whatever frames the compressed bytes. Exactly 1048576
// bytes are accepted and 1048577 are refused, and the 256 MiB body must fail in the same way.
TEST_F( HTTPResponseBodyTest, ARequestsLimitHoldsAGzipBodyAsItInflatesInEveryFraming )
{
	constexpr uint32_t k_cubLimit = 1 << 20;
	const std::string strLimit = std::to_string( k_cubLimit );
	struct Body
	{
		const char *pchName;
		std::string strGzip;
		bool bTaken;
	};
	// The third is a quarter of a MiB on the wire, well within the limit there.
	const Body bodies[] = {
		{ "inflating to the limit", GzipOfZeros( k_cubLimit ), true },
		{ "inflating a byte past it", GzipOfZeros( k_cubLimit + 1 ), false },
		{ "inflating to 256 MiB", GzipOfZeros( 256u << 20 ), false },
	};
	struct Framing
	{
		const char *pchName;
		// Given the compressed body, returns the rest of the answer after the Content-Encoding
		// line: the framing header if there is one, the blank line that ends the head, and the
		// framed bytes.
		std::function< std::string( const std::string & ) > fnAnswer;
		bool bPeerCloses;
		// The log opens differently when the peer's close ended the body, because the connection
		// is then already ending and there is nothing left to abort.
		const char *pchLogOpening;
	};
	const Framing framings[] = {
		{ "length", []( const std::string &str ) { return "Content-Length: " + std::to_string( str.size() ) + "\r\n\r\n" + str; }, false,
			"Aborting HTTP request because " },
		{ "chunked", []( const std::string &str ) { return "Transfer-Encoding: chunked\r\n\r\n" + ChunkSizeHex( str.size() ) + "\r\n" + str + "\r\n0\r\n\r\n"; },
			false, "Aborting HTTP request because " },
		{ "until close", []( const std::string &str ) { return "\r\n" + str; }, true, "Failing HTTP request ended by the connection's close because " },
	};
	for ( const Body &body : bodies )
	{
		// Each compressed body stays under half the limit, 524288 bytes, so a refusal cannot be
		// due to the size on the wire.
		ASSERT_LT( body.strGzip.size(), k_cubLimit / 2 );
		for ( const Framing &framing : framings )
		{
			SCOPED_TRACE( std::string( body.pchName ) + ", " + framing.pchName );
			const BodyOutcome_t outcome =
				Exchange( "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + framing.fnAnswer( body.strGzip ), false, framing.bPeerCloses,
					[]( CHTTPClientRequest *pRequest ) { pRequest->SetMaxResponseBodySize( k_cubLimit ); } );
			EXPECT_TRUE( outcome.m_bFinished );
			EXPECT_EQ( outcome.m_bSuccessful, body.bTaken );
			// Compared whole but never printed: a body taken past the limit is many MiB.
			EXPECT_TRUE( outcome.m_strBody == ( body.bTaken ? std::string( k_cubLimit, '\0' ) : std::string() ) )
				<< "a body of " << outcome.m_strBody.size() << " bytes";
			if ( body.bTaken )
				continue;
			// Logged, and told to the owner, as a body over the limit on the wire is.
			const std::string strReason = "the response body is over the request's limit of " + strLimit + " bytes";
			// The newline is part of the search, so the logged line has to end right after the
			// reason.
			EXPECT_NE( outcome.m_strLog.find( framing.pchLogOpening + strReason + "\n" ), std::string::npos ) << outcome.m_strLog;
			EXPECT_EQ( outcome.m_strFailureReason, strReason );
		}
	}
}

// The reason is compared as a whole string, so a change of wording in the connection needs the
// same change here.
TEST_F( HTTPResponseBodyTest, AnAnswerTheConnectionRefusesOrLosesTellsItsOwnerWhy )
{
	const std::string strGzipped = Gzip( "inflated text" );
	struct Case
	{
		const char *pchName;
		std::string strAnswer;
		bool bPeerCloses;
		bool bStreamed;
		std::string strReason;
	};
	// The counts in the reasons are body bytes, without head or chunk framing: the cut chunked
	// answer reports 5 for "hello". With a Content-Length the total is named too, "4 of 10";
	// without one the reason can merely say that the answer was not complete. An empty answer is
	// told apart from a head that broke off, which counts as 0 body bytes.
	const Case cases[] = {
		{ "a streamed gzip body", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string( strGzipped.size() ) + "\r\n\r\n" + strGzipped,
			false, true, "the response's content-encoding (gzip) cannot be decoded while the body is streamed" },
		{ "an unknown content coding", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 5\r\n\r\nhello", false, false,
			"the response's content-encoding (br) is not supported" },
		{ "an unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello", false, false,
			"the response's transfer-encoding (gzip) is not supported" },
		// A name from the host is cut short.
		{ "a coding named at length", "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string( 300, 'z' ) + "\r\nContent-Length: 5\r\n\r\nhello", false, false,
			"the response's content-encoding (" + std::string( 64, 'z' ) + ") is not supported" },
		{ "a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhell", true, false, "the connection to example.test ended after 4 of 10 body bytes" },
		{ "a streamed body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhell", true, true,
			"the connection to example.test ended after 4 of 10 body bytes" },
		{ "chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, false,
			"the connection to example.test ended after 5 body bytes, before the answer was complete" },
		{ "a head cut short", "HTTP/1.1 200 OK\r\nContent-Le", true, false,
			"the connection to example.test ended after 0 body bytes, before the answer was complete" },
		{ "no answer at all", "", true, false, "the connection to example.test ended before an answer arrived" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CRecordingStreamHandler handler;
		const BodyOutcome_t outcome = Exchange( c.strAnswer, false, c.bPeerCloses, [ & ]( CHTTPClientRequest *pRequest ) {
			if ( c.bStreamed )
				pRequest->SetStreamingResponseHandler( &handler );
		} );
		EXPECT_TRUE( outcome.m_bFinished );
		EXPECT_FALSE( outcome.m_bSuccessful );
		EXPECT_EQ( outcome.m_strFailureReason, c.strReason );
	}
}

TEST_F( HTTPResponseBodyTest, AFailedConnectTellsTheOwnerWhoDidNotTakeIt )
{
	const CIPAndPort adrProxy = LoopbackAddress( 3128 );
	struct Case
	{
		const char *pchName;
		// Null connects directly to the server's address; otherwise the connection is made to this
		// proxy.
		const CIPAndPort *pAdrProxy;
		// An errno value, handed to the connection as the detail of the failed connect.
		uint64_t ulDetail;
		const char *pchReason;
	};
	// The reason names the side that failed to answer. A direct refusal gives the host with its
	// address, a refusal by the proxy gives the proxy's address and then the host it was for, and
	// a timeout is not called a refusal.
	const Case cases[] = {
		{ "refused", nullptr, ECONNREFUSED, "connection refused by example.test (127.0.0.1:8080)" },
		{ "timed out", nullptr, ETIMEDOUT, "could not connect to example.test (127.0.0.1:8080)" },
		{ "refused by the proxy", &adrProxy, ECONNREFUSED, "connection refused by the proxy 127.0.0.1:3128 for example.test" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CFakeHTTPTransport transport;
		std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodGET, "example.test", "/a", false ) );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendResolved( pClient.get(), pRequest.Get(), k_adrBodyServer, c.pAdrProxy ) );
		CFakeTCPConnection *pConnection = transport.Made( 0 );
		ASSERT_TRUE( pConnection );
		// The failure comes in a later frame, as the network core would report it.
		m_env.Settle();
		pConnection->FailConnect( c.ulDetail );
		EXPECT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		EXPECT_STREQ( pHandle->m_strFailureReason.Get(), c.pchReason );
		pClient.reset();
	}
}

// The abort arrives while the connection is in the middle of parsing, with the handler's call
// still on its stack. The cases cover the places where a callback can occur: with the head,
// between packets, on the last byte, inside chunks and from buffered input.
TEST_F( HTTPResponseBodyTest, AStreamingHandlerAbortingFromItsCallbackFailsTheRequestAndTheConnectionGoesAfter )
{
	using EWhen = CAbortingStreamHandler::EWhen;
	struct Case
	{
		const char *pchName;
		EWhen eWhen;
		// A POST whose answer arrives while its body is still going out is parsed from the buffer
		// once the body went out.
		bool bBuffered;
		std::string strHead;
		std::string strBody; // the next packet; empty: none
	};
	const std::string strLength = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
	const std::string strChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
	// The framed bodies are ten bytes long, so "01234" leaves the answer unfinished at the abort
	// and "0123456789" completes it. Even with the whole body there, and even from the completion
	// callback, an abort has to fail the request.
	const Case cases[] = {
		{ "headers", EWhen::k_EHeaders, false, strLength + "0123456789", "" },
		{ "headers of a 204", EWhen::k_EHeaders, false, "HTTP/1.1 204 No Content\r\n\r\n", "" },
		{ "data with the head", EWhen::k_EData, false, strLength + "01234", "56789" },
		{ "data after the head", EWhen::k_EData, false, strLength, "0123456789" },
		{ "data of a whole body", EWhen::k_EData, false, strLength + "0123456789", "" },
		{ "chunk", EWhen::k_EData, false, strChunked + "5\r\n01234\r\n", "5\r\n56789\r\n0\r\n\r\n" },
		{ "until close", EWhen::k_EData, false, "HTTP/1.1 200 OK\r\n\r\n01234", "56789" },
		{ "completion", EWhen::k_EComplete, false, strLength + "0123456789", "" },
		{ "buffered data", EWhen::k_EData, true, strLength + "0123456789", "" },
		{ "buffered completion", EWhen::k_EComplete, true, strChunked + "a\r\n0123456789\r\n0\r\n\r\n", "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CFakeHTTPTransport transport;
		std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
		CAbortingStreamHandler handler( pClient.get(), c.eWhen );
		CReleasedAtEnd< CHTTPClientRequest > pRequest(
			new CHTTPClientRequest( c.bBuffered ? k_EHTTPMethodPOST : k_EHTTPMethodGET, "example.test", "/a", false ) );
		if ( c.bBuffered )
			pRequest->SetBodyData( "abc", 3 );
		pRequest->SetStreamingResponseHandler( &handler );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendResolved( pClient.get(), pRequest.Get(), k_adrBodyServer ) );
		CFakeTCPConnection *pConnection = transport.Made( 0 );
		ASSERT_TRUE( pConnection );
		pConnection->CompleteConnect();
		// A buffered case leaves the sends pending, so that the answer below arrives before the
		// POST's body is reported as gone out.
		if ( !c.bBuffered )
			pConnection->CompleteSends( pConnection->m_cubQueued );
		m_env.Settle();
		pConnection->Deliver( c.strHead );
		if ( c.bBuffered )
		{
			EXPECT_FALSE( handler.m_bAborted ) << "the answer waits for the body to go out";
			// Finishing the send is what lets the held answer be parsed, and so brings the
			// handler's callback and its abort.
			pConnection->CompleteSends( pConnection->m_cubQueued );
		}
		m_env.Settle();
		// Bytes after the abort are not read.
		if ( !c.strBody.empty() && transport.Made( 0 ) )
			transport.Made( 0 )->Deliver( c.strBody );
		ASSERT_TRUE( handler.m_bAborted );
		// The request can finish before the connection is torn down, so the frames run until both
		// have happened.
		ASSERT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished() && transport.Made( 0 ) == nullptr; } ) );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		EXPECT_EQ( handler.m_cCallsAfterAbort, 0 );
		// The test does not clear the handler itself here, unlike Exchange, so the reference has
		// to be dropped by the abort.
		EXPECT_EQ( handler.m_cRefs, 1 ) << "the request let go of its handler";
		const PoolCounts_t counts = CountPool( pClient.get() );
		// An aborted connection may still have unread bytes of the old answer on it, so it must be
		// neither in use nor waiting for another request.
		EXPECT_EQ( counts.m_cWaiting + counts.m_cInUse, 0 ) << "the connection went";
	}
}

// A kept-alive connection can close just as a request is put on it. Once a POST has been written,
// the server may have acted on it, and sending it again could carry it out twice, so the request
// has to fail instead.
TEST_F( HTTPResponseBodyTest, WrittenPostIsNotSentAgainWhenAKeptAliveConnectionCloses )
{
	CFakeHTTPTransport transport;
	std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
	CReleasedAtEnd< CHTTPClientRequest > pFirst( NewGet( "example.test", "/1" ) );
	CReleasedAtEnd< CHTTPRequestHandle > pFirstHandle( SendResolved( pClient.get(), pFirst.Get(), k_adrBodyServer ) );
	CFakeTCPConnection *pConnection = transport.Made( 0 );
	ASSERT_TRUE( pConnection );
	pConnection->CompleteConnect();
	pConnection->Deliver( "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" );
	// The complete answer with its length leaves the connection open for reuse, which is the state
	// the POST needs.
	ASSERT_TRUE( pFirstHandle->m_bSuccessful );

	CReleasedAtEnd< CHTTPClientRequest > pPost( new CHTTPClientRequest( k_EHTTPMethodPOST, "example.test", "/p", false ) );
	pPost->SetBodyData( "abc", 3 );
	CReleasedAtEnd< CHTTPRequestHandle > pPostHandle( SendResolved( pClient.get(), pPost.Get(), k_adrBodyServer ) );
	// The POST must be on the first connection, or the rest of the test would not be about a
	// reused one.
	ASSERT_EQ( transport.MadeCount(), 1u ) << "reused";
	pConnection->CompleteSends( pConnection->m_cubQueued );
	m_env.Settle();
	// Makes sure that the close below comes after the POST went out in full; no byte of an answer
	// has arrived by then.
	ASSERT_TRUE( pPostHandle->m_bRequestSent );
	pConnection->PeerCloses();
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return pPostHandle->BFinished(); } ) );
	EXPECT_FALSE( pPostHandle->m_bSuccessful );
	// A repeat would need a new connection, as the old one is closed, so the count staying at 1
	// shows there was none.
	EXPECT_EQ( transport.MadeCount(), 1u ) << "not sent again";
}

} // namespace
