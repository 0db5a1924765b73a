// The connection driven through an in-memory transport: the SNI name of a host, the request bytes it
// writes (and the requests it refuses to write), a body paced by the network core's progress, the
// response head read whole and one byte at a time, and what becomes of its requests when it closes.
#include "common/httpclient_internal/httpclientconnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/cookiecontainer/cookiecontainer.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/testhttp/fakehttptransport.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/msg/messagelist.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "schema/enums_clientserver.pb.h"

namespace
{
// Records upload progress and completions.
class CProgressHandler final : public IHTTPResponseHandler
{
public:
	// Counts references without deleting at zero, because the handler lives on the test's stack.
	int AddRef() override { return ++m_cRefs; }
	int Release() override { return --m_cRefs; }
	void OnRequestSent( CHTTPRequestHandle * ) override { ++m_cSent; }
	void OnResponseDataReceived( CHTTPRequestHandle *, uint32_t ) override {}
	// Keeps each report apart instead of adding them up, so that a test can also see that no
	// report was for zero bytes.
	void OnRequestBodyBytesSent( CHTTPRequestHandle *, uint32_t cubSent ) override { m_vecProgress.push_back( cubSent ); }
	void OnRequestCompleted( CHTTPRequestHandle * ) override { ++m_cCompleted; }

	int m_cRefs = 1;
	int m_cSent = 0;
	int m_cCompleted = 0;
	std::vector< uint32_t > m_vecProgress;
};

const CIPAndPort k_adrServer = LoopbackAddress( 8080 );

// One client and one transport serve a whole test, so kept-alive connections and the transport's
// count carry over from one request to the next. Tests that loop over cases therefore note
// MadeCount before sending and use it as the index of their own connection.
class HTTPConnectionTest : public ::testing::Test
{
protected:
	// A request of this test's client to example.test, handed over as the resolve step would.
	CHTTPRequestHandle *Send( CHTTPClientRequest *pRequest ) { return SendResolved( m_pClient.get(), pRequest, k_adrServer ); }
	// The transport's connection made last.
	CFakeTCPConnection *Last() { return m_transport.Made( m_transport.MadeCount() - 1 ); }

	// The order of the members matters: m_pClient is made by m_env and must come after it.
	// Destruction runs the other way, so the client goes while the transport and the environment
	// are still there.
	CHTTPConnectionTestEnv m_env;
	CFakeHTTPTransport m_transport;
	std::unique_ptr< CHTTPClient > m_pClient = m_env.NewClient();
};

// What one request and its answer came to.
struct Outcome_t
{
	bool m_bFinished = false;
	bool m_bSuccessful = false;
	int m_nStatus = -1;
	std::string m_strHeader; // the header the case asks about, "<none>" when absent
	bool m_bKeptAlive = false;
	std::string m_strLog;
	bool operator==( const Outcome_t &other ) const
	{
		return m_bFinished == other.m_bFinished && m_bSuccessful == other.m_bSuccessful && m_nStatus == other.m_nStatus
			&& m_strHeader == other.m_strHeader && m_bKeptAlive == other.m_bKeptAlive;
	}
};

// Shares only the environment between exchanges. Transport and client are made anew for each, so a
// connection left open by one case cannot be reused by the next.
class HTTPResponseHeadTest : public ::testing::Test
{
protected:
	// A fresh client sends one request (a POST carries a small body) and the peer answers with the
	// bytes, whole or one byte per packet.
	Outcome_t Exchange( EHTTPMethod eMethod, const std::string &strAnswer, bool bByteAtATime, const char *pchHeader )
	{
		CFakeHTTPTransport transport;
		std::unique_ptr< CHTTPClient > pClient = m_env.NewClient();
		CHTTPClientLogCapture log;
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( eMethod, "example.test", "/a", false ) );
		if ( eMethod == k_EHTTPMethodPOST )
			pRequest->SetBodyData( "abc", 3 );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendResolved( pClient.get(), pRequest.Get(), k_adrServer ) );
		CFakeTCPConnection *pConnection = transport.Made( 0 );
		EXPECT_TRUE( pConnection );
		if ( !pConnection )
			return Outcome_t();
		pConnection->CompleteConnect();
		// Reports the whole request as sent. For a POST this is what takes the connection from
		// SENDINGREQUEST_BODY to waiting for the status line: OnSendCompleted sees the body
		// complete and calls OnRequestBodySent. A GET or HEAD is already waiting by then.
		pConnection->CompleteSends( pConnection->m_cubQueued );
		m_env.Settle();
		// Looked up again: a connection that closed in the frames is gone.
		if ( CFakeTCPConnection *pOpen = transport.Made( 0 ) )
			pOpen->Deliver( strAnswer, bByteAtATime );
		m_env.Settle();

		Outcome_t outcome;
		outcome.m_bFinished = pHandle->BFinished();
		outcome.m_bSuccessful = pHandle->m_bSuccessful;
		outcome.m_nStatus = pHandle->m_pResponse->m_eStatusCode;
		KeyValues *pkv = pHandle->m_pResponse->m_pkvResponseHeaders->FindKey( pchHeader );
		outcome.m_strHeader = pkv ? pkv->GetString() : "<none>";
		// The client is fresh and made one connection, so exactly one waiting in the pool means
		// that this one was kept. It has to be counted before the client is reset below.
		outcome.m_bKeptAlive = CountPool( pClient.get() ).m_cWaiting == 1;
		outcome.m_strLog = log.Text();
		// Locals are destroyed in reverse order, which would take the handle and the request away
		// before the client. Resetting here lets the client go first, while both are still held.
		pClient.reset();
		return outcome;
	}

	CHTTPConnectionTestEnv m_env;
};

TEST( HTTPConnectionSNI, HostNameReducedToTheSNIName )
{
	struct Case
	{
		const char *pchHost;
		const char *pchSNI;
	};
	// The name loses its port and the closing dot and is put in lower case: "LocalHost.:8443"
	// becomes "LocalHost.", then "localhost". IP addresses give no name, with or without a port or
	// brackets, as SNI carries DNS names only.
	const Case cases[] = {
		{ "LocalHost.:8443", "localhost" },
		{ "Example.TEST", "example.test" },
		{ "example.test:443", "example.test" },
		{ "a.", "a." }, // a lone label keeps its dot
		{ "127.0.0.1", "" },
		{ "127.0.0.1:8443", "" },
		{ "::1", "" },
		{ "[::1]:8443", "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchHost );
		EXPECT_STREQ( CHTTPClientConnection::GetSNIHostName( c.pchHost ).Get(), c.pchSNI );
	}
}

// Compares the complete head as one string, so a change in the order, spelling or letter case of a
// header shows up here, as does one in the traffic counters for the message type.
TEST_F( HTTPConnectionTest, FinalisedGETIsWrittenByteForByteAndCountedAsHTTPClientSends )
{
	// The counters belong to the message type and not to this test, so only the difference from
	// these starting values is compared.
	const MessageInfo_t *pInfo = GMessageList().GetMessageInfo( k_EMsgNonStdMsgHTTPClient );
	ASSERT_TRUE( pInfo );
	const uint64_t cSentBefore = pInfo->cSent;
	const uint64_t cubSentBefore = pInfo->cubSent;

	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewGet() );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get() ) );
	ASSERT_EQ( m_transport.MadeCount(), 1u );
	// The request was queued by BAsyncSendRequest, which started the connect and returned.
	// CompleteConnect is what lets the head out.
	EXPECT_EQ( Last()->m_strSent, "" ) << "nothing before the connect completes";
	EXPECT_EQ( Last()->GetRemoteAddress().GetPort(), 8080 );
	Last()->CompleteConnect();

	const std::string strExpected = "GET /a HTTP/1.1\r\n"
									"Host: example.test\r\n"
									"Accept: text/html,*/*;q=0.9\r\n"
									"accept-encoding: gzip,identity,*;q=0\r\n"
									"accept-charset: ISO-8859-1,utf-8,*;q=0.7\r\n"
									"user-agent: Zorvik/Kestrel HTTP Client 1.0\r\n"
									"\r\n";
	EXPECT_EQ( Last()->m_strSent, strExpected );
	// A single message: the head is far shorter than a send piece, so BSendRaw passes it on in one
	// go, and the byte count below has nothing but the head in it.
	EXPECT_EQ( pInfo->cSent, cSentBefore + 1 );
	EXPECT_EQ( pInfo->cubSent, cubSentBefore + strExpected.size() );
	EXPECT_TRUE( pHandle->m_bRequestSent );
	EXPECT_FALSE( pHandle->BFinished() );
}

// The three refusals come from different places: the body length check, the writing of the head,
// and the sweep for abandoned requests before it. The handle ends up the same in all of them, so
// the log text is what proves which one was taken.
TEST_F( HTTPConnectionTest, RequestsThatMustNotBeWrittenFailWithNothingWritten )
{
	struct Case
	{
		const char *pchName;
		const char *pchPath;
		const char *pchBody;
		const char *pchContentLength; // replaces the finalised header when given
		bool bAbandonBeforeConnect;
		const char *pchLog;
	};
	// In the first case the total becomes 10 while the body has 9 bytes, so BSetDeclaredBodyLength
	// refuses it. In the second the head cannot be written for a path with a blank in it. The
	// third is removed from the queue by BDropAbandonedRequests.
	const Case cases[] = {
		{ "Content-Length 10 over 9 bytes", "/a", "123456789", "10", false, "as failed due to failure sending" },
		{ "a path that would split the request line", "/a b", nullptr, nullptr, false, "Aborting HTTP request because !bSent" },
		{ "abandoned before the connect completed", "/a", nullptr, nullptr, true, "as failed due to AsyncAbort() called before send" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CHTTPClientLogCapture log;
		// The length mismatch raises an assert on purpose; the capture keeps it from disturbing
		// the test.
		CAssertCapture asserts;
		const size_t iConnection = m_transport.MadeCount();
		CReleasedAtEnd< CHTTPClientRequest > pRequest(
			new CHTTPClientRequest( c.pchBody ? k_EHTTPMethodPOST : k_EHTTPMethodGET, "example.test", c.pchPath, false ) );
		if ( c.pchBody )
			pRequest->SetBodyData( c.pchBody, ( uint32_t )strlen( c.pchBody ) );
		// Handle and sending are separate steps here, unlike in Send, so that the Content-Length
		// can be replaced after it was filled in and before the request goes out.
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( NewResolvedHandle( m_pClient.get(), pRequest.Get(), k_adrServer ) );
		if ( c.pchContentLength )
			pRequest->m_pkvRequestHeaders->FindKey( "Content-Length", true )->SetString( c.pchContentLength );
		m_pClient->SendRequestForHandle( pHandle.Get(), false );
		// The request is still queued at this point because the connect has not completed, so this
		// abandons it before anything was written.
		if ( c.bAbandonBeforeConnect )
			pHandle->AbandonRequest();
		CFakeTCPConnection *pConnection = m_transport.Made( iConnection );
		ASSERT_TRUE( pConnection );
		pConnection->CompleteConnect();
		// The abort after a refused head is deferred, so the handle may finish only in the frames
		// run here.
		m_env.Settle();
		EXPECT_TRUE( pHandle->BFinished() );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		EXPECT_FALSE( pHandle->m_bRequestSent );
		// The refused request closes the connection, which the network core deletes on a later frame,
		// as soon as the frames' clock (real time) lets it: it may be gone by now.
		EXPECT_EQ( m_transport.SentBy( iConnection ), "" );
		EXPECT_TRUE( log.BHas( c.pchLog ) ) << log.Text();
	}
}

TEST_F( HTTPConnectionTest, BodyGoesOutInMegabyteStepsOnlyWhileLittleIsQueued )
{
	constexpr uint32_t k_cubBody = 3 * 1048576;
	std::string strBody( k_cubBody, '\0' );
	// The top byte of a multiplied index varies along the body, so pieces that were swapped,
	// repeated or taken from a wrong offset would show in the comparison below. With a body of
	// equal bytes they would not. The multiplication is unsigned, and its wrapping is well
	// defined.
	for ( uint32_t i = 0; i < k_cubBody; ++i )
		strBody[ i ] = char( ( i * 2654435761u ) >> 24 );
	CProgressHandler handler;
	CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodPOST, "example.test", "/up", false ) );
	pRequest->SetBodyData( strBody.data(), k_cubBody );
	pRequest->SetResponseHandler( &handler );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get() ) );
	CFakeTCPConnection *pConnection = Last();
	pConnection->CompleteConnect();
	// The first send is the head and the second the first body piece, so both must exist before
	// the head's size is read.
	ASSERT_GE( pConnection->m_vecSends.size(), 2u );
	const size_t cubHead = pConnection->m_vecSends[ 0 ].m_strBytes.size();
	EXPECT_EQ( pConnection->m_cubQueued, cubHead + 1048576 ) << "the head and the first step";

	// The network core reports progress a quarter megabyte at a time.
	for ( int nGuard = 0; nGuard < 100 && pConnection->m_cubQueued > 0; ++nGuard )
	{
		pConnection->CompleteSends( 262144 );
		m_env.Settle( 2 );
	}
	ASSERT_EQ( pConnection->m_cubQueued, 0u );
	EXPECT_EQ( pConnection->m_strSent.substr( cubHead ), strBody );

	// Body pieces of 256 KiB, four to a step; a step starts only once at most 512 KiB are queued.
	ASSERT_EQ( pConnection->m_vecSends.size(), 1u + 12u );
	for ( size_t i = 1; i < pConnection->m_vecSends.size(); ++i )
	{
		SCOPED_TRACE( i );
		EXPECT_EQ( pConnection->m_vecSends[ i ].m_strBytes.size(), 262144u );
		// Sends 1, 5 and 9 begin a step. The other three of a step follow at once, with nothing
		// completed in between, so the queue before each is exactly one piece longer than before
		// its predecessor.
		const bool bStepStart = ( i - 1 ) % 4 == 0;
		if ( bStepStart )
		{
			EXPECT_LE( pConnection->m_vecSends[ i ].m_cubQueuedBefore, 524288u );
		}
		else
		{
			EXPECT_EQ( pConnection->m_vecSends[ i ].m_cubQueuedBefore, pConnection->m_vecSends[ i - 1 ].m_cubQueuedBefore + 262144u );
		}
	}
	// The first report is short by the head's size and the last one makes up for it, so the sum is
	// exactly the body. Counting the head as upload would make it too large or leave the last
	// bytes unreported.
	uint64_t cubProgress = 0;
	for ( uint32_t cub : handler.m_vecProgress )
	{
		EXPECT_GT( cub, 0u );
		cubProgress += cub;
	}
	EXPECT_EQ( cubProgress, k_cubBody ) << "the head is not body progress";

	pConnection->Deliver( "HTTP/1.1 204 No Content\r\n\r\n" );
	m_env.Settle();
	EXPECT_TRUE( pHandle->BFinished() );
	EXPECT_TRUE( pHandle->m_bSuccessful );
	EXPECT_EQ( handler.m_cCompleted, 1 );
	pRequest->ClearResponseHandler();
}

// Runs each answer twice, in one packet and in packets of one byte, and expects the same result.
// The parser must not depend on where a packet ends, be it within the status line, a header or the
// blank line after them.
TEST_F( HTTPResponseHeadTest, StatusLineAndHeadersWholeAndOneByteAtATime )
{
	struct Case
	{
		const char *pchName;
		EHTTPMethod eMethod;
		const char *pchAnswer;
		const char *pchHeader;
		bool bSuccessful;
		int nStatus;
		const char *pchHeaderValue;
		bool bKeptAlive;
		const char *pchLog; // for a refused answer
	};
	// Unknown codes are mapped by class: 499 becomes 418 and 509 becomes 599, while the known 451
	// stays and the unknown 299 is refused. A 204, a 304 and an answer to HEAD end at the blank
	// line even with a Content-Length. "Content-Length: 5" without a body thus leaves the
	// connection reusable, and the same with "hello" behind it does not.
	const Case cases[] = {
		{ "no reason phrase", k_EHTTPMethodGET, "HTTP/1.1 204\r\nX-Next: kept\r\n\r\n", "X-Next", true, 204, "kept", true, nullptr },
		{ "empty reason phrase", k_EHTTPMethodGET, "HTTP/1.1 204 \r\nX-Next: kept\r\n\r\n", "X-Next", true, 204, "kept", true, nullptr },
		{ "status code with a letter", k_EHTTPMethodGET, "HTTP/1.1 2x0 OK\r\n\r\n", "X", false, 0, "<none>", false, "Invalid status code" },
		{ "status code that is a word", k_EHTTPMethodGET, "HTTP/1.1 abc OK\r\n\r\n", "X", false, 0, "<none>", false, "Invalid status code" },
		{ "status code of four digits", k_EHTTPMethodGET, "HTTP/1.1 0204 OK\r\n\r\n", "X", false, 0, "<none>", false, "Invalid status code" },
		{ "unknown 4xx", k_EHTTPMethodHEAD, "HTTP/1.1 499 Odd\r\n\r\n", "X", true, 418, "<none>", true, nullptr },
		{ "unknown 5xx", k_EHTTPMethodHEAD, "HTTP/1.1 509 Odd\r\n\r\n", "X", true, 599, "<none>", true, nullptr },
		{ "known 451", k_EHTTPMethodHEAD, "HTTP/1.1 451 Legal\r\n\r\n", "X", true, 451, "<none>", true, nullptr },
		{ "unknown 2xx", k_EHTTPMethodHEAD, "HTTP/1.1 299 Odd\r\n\r\n", "X", false, 0, "<none>", false, "Invalid status code" },
		{ "HTTP/2.0", k_EHTTPMethodGET, "HTTP/2.0 204 OK\r\n\r\n", "X", false, 0, "<none>", false, "Unsupported HTTP version" },
		{ "ICY", k_EHTTPMethodGET, "ICY 200 OK\r\n\r\n", "X", false, 0, "<none>", false, "Unsupported HTTP version" },
		// Longer than any version: refused without waiting for a blank that may never come.
		{ "overlong version", k_EHTTPMethodGET, "HTTP/1.1-0123456789012345678901234567890123456789012345678901234567890123456789", "X", false, 0,
			"<none>", false, "Unsupported HTTP version" },
		{ "204 with a length", k_EHTTPMethodGET, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "Content-Length", true, 204, "5", true, nullptr },
		{ "304 with a length", k_EHTTPMethodGET, "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "Content-Length", true, 304, "5", true, nullptr },
		{ "HEAD with a length", k_EHTTPMethodHEAD, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "Content-Length", true, 200, "5", true, nullptr },
		{ "HTTP/1.0 without keep-alive", k_EHTTPMethodGET, "HTTP/1.0 204 No Content\r\n\r\n", "Connection", true, 204, "<none>", false, nullptr },
		{ "HTTP/1.0 with keep-alive", k_EHTTPMethodGET, "HTTP/1.0 204 No Content\r\nConnection: Keep-Alive\r\n\r\n", "Connection", true, 204,
			"Keep-Alive", true, nullptr },
		{ "HTTP/1.1 with close", k_EHTTPMethodGET, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "Connection", true, 204, "close", false,
			nullptr },
		{ "proxy closes", k_EHTTPMethodGET, "HTTP/1.1 204 No Content\r\nProxy-Connection: close\r\n\r\n", "Proxy-Connection", true, 204, "close",
			false, nullptr },
		{ "100 Continue before a POST's answer", k_EHTTPMethodPOST, "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 204 Done\r\nX-B: 2\r\n\r\n", "X-A",
			true, 204, "1", true, nullptr },
		{ "100 Continue to a GET", k_EHTTPMethodGET, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 Done\r\n\r\n", "X", false, 100, "<none>", false,
			"unexpected 100 Continue" },
		{ "malformed header", k_EHTTPMethodGET, "HTTP/1.1 204 OK\r\nNo colon here\r\n\r\n", "X", false, 204, "<none>", false, "invalid headers" },
		{ "a body", k_EHTTPMethodGET, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", "Content-Length", true, 200, "2", true, nullptr },
		// Bytes past the answer's end were never asked for: the connection holding them is not used again.
		{ "bytes after a 204", k_EHTTPMethodGET, "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "X", true, 204, "<none>", false, nullptr },
		{ "a body on a 304", k_EHTTPMethodGET, "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", "Content-Length", true, 304, "5", false,
			nullptr },
		{ "a body on HEAD", k_EHTTPMethodHEAD, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "Content-Length", true, 200, "5", false, nullptr },
		{ "more than the length", k_EHTTPMethodGET, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi!", "Content-Length", true, 200, "2", false,
			nullptr },
		{ "bytes after the last chunk", k_EHTTPMethodGET, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\nx",
			"Transfer-Encoding", true, 200, "chunked", false, nullptr },
	};
	for ( const Case &c : cases )
	{
		for ( bool bByteAtATime : { false, true } )
		{
			SCOPED_TRACE( std::string( c.pchName ) + ( bByteAtATime ? " (one byte at a time)" : " (whole)" ) );
			CAssertCapture asserts;
			const Outcome_t outcome = Exchange( c.eMethod, c.pchAnswer, bByteAtATime, c.pchHeader );
			EXPECT_TRUE( outcome.m_bFinished );
			EXPECT_EQ( outcome.m_bSuccessful, c.bSuccessful );
			// For a refused answer the status is not compared, so the numbers in those rows are
			// not checked. The header, the pool and the log text are.
			if ( c.bSuccessful )
			{
				EXPECT_EQ( outcome.m_nStatus, c.nStatus );
			}
			EXPECT_EQ( outcome.m_strHeader, c.pchHeaderValue );
			EXPECT_EQ( outcome.m_bKeptAlive, c.bKeptAlive );
			if ( c.pchLog )
			{
				EXPECT_NE( outcome.m_strLog.find( c.pchLog ), std::string::npos ) << outcome.m_strLog;
			}
		}
	}
}

// Tests both sides of the size limit: a head of exactly k_cubHTTPMaxResponseHead bytes is
// accepted, and one byte more fails the request with its own log text.
TEST_F( HTTPResponseHeadTest, HeadOfTwoMegabytesPassesOneByteMoreAborts )
{
	// Header lines of four kilobytes (each name its own; fewer than a head may have) up to the size,
	// then the empty line.
	auto Head = []( size_t cubHead ) {
		std::string strHead = "HTTP/1.1 204 No Content\r\n";
		// A filler line takes 4098 bytes, 4096 of name and value and 2 for the line end. The loop
		// stops while there is still room for the last line, whose length is then fitted to the
		// remainder.
		for ( int i = 0; strHead.size() + 4102 + 2 < cubHead; ++i )
		{
			const std::string strName = "X-Filler-" + std::to_string( i ) + ": ";
			strHead += strName + std::string( 4096 - strName.size(), 'v' ) + "\r\n";
		}
		const std::string strLast = "X-Last: ";
		// Subtracts the name and the four bytes of the two line ends, and fills the rest. For a
		// head of 2097152 bytes, 25 go to the status line and 511 * 4098 to fillers. That leaves
		// 3049, of which 3037 are the value.
		strHead += strLast + std::string( cubHead - strHead.size() - strLast.size() - 4, 'v' ) + "\r\n\r\n";
		return strHead;
	};
	for ( bool bByteAtATime : { false, true } )
	{
		for ( size_t cubHead : { k_cubHTTPMaxResponseHead, k_cubHTTPMaxResponseHead + 1 } )
		{
			SCOPED_TRACE( std::to_string( cubHead ) + ( bByteAtATime ? " (one byte at a time)" : " (whole)" ) );
			const std::string strHead = Head( cubHead );
			// Checks the builder itself first: a head one byte off would test the wrong side of
			// the limit.
			ASSERT_EQ( strHead.size(), cubHead );
			const Outcome_t outcome = Exchange( k_EHTTPMethodGET, strHead, bByteAtATime, "X-Last" );
			EXPECT_TRUE( outcome.m_bFinished );
			EXPECT_EQ( outcome.m_bSuccessful, cubHead == k_cubHTTPMaxResponseHead );
			if ( cubHead > k_cubHTTPMaxResponseHead )
			{
				EXPECT_NE( outcome.m_strLog.find( "over 2M in response without finding end of headers" ), std::string::npos );
			}
		}
	}
}

TEST_F( HTTPResponseHeadTest, HeaderLinesPastTheLimitAbortLikeAnOversizedHead )
{
	// Distinct names, each its own header; a 100 Continue head and chunked trailers count with the
	// final head, a repeated name counts every time.
	auto Lines = []( uint32_t cLines, uint32_t iFirst = 0 ) {
		std::string str;
		// iFirst shifts the numbering, so a second block of lines in the same answer can have
		// names that the first did not use.
		for ( uint32_t i = iFirst; i < iFirst + cLines; ++i )
			str += "X-Line-" + std::to_string( i ) + ": v\r\n";
		return str;
	};
	std::string strRepeated;
	// Runs to the limit inclusive, which makes one line more than allowed.
	for ( uint32_t i = 0; i <= k_cHTTPMaxHeaderLines; ++i )
		strRepeated += "X-Last: v\r\n";
	struct Case
	{
		const char *pchName;
		EHTTPMethod eMethod;
		std::string strAnswer;
		bool bByteAtATime;
		bool bSuccessful;
	};
	const uint32_t cMax = k_cHTTPMaxHeaderLines;
	// With the limit of 1024, Lines( 1023 ) and "X-Last" make 1024 and pass, while Lines( 1024 )
	// and "X-Last" make 1025 and fail. In the last two cases 512 lines come first and 513 follow.
	// Each block alone would pass, so these fail only if the count runs on across the 100 Continue
	// head or into the trailers.
	const Case cases[] = {
		{ "1,000 lines", k_EHTTPMethodGET, "HTTP/1.1 204 No Content\r\n" + Lines( 999 ) + "X-Last: v\r\n\r\n", false, true },
		{ "the limit, byte by byte", k_EHTTPMethodGET, "HTTP/1.1 204 No Content\r\n" + Lines( cMax - 1 ) + "X-Last: v\r\n\r\n", true, true },
		{ "one more, byte by byte", k_EHTTPMethodGET, "HTTP/1.1 204 No Content\r\n" + Lines( cMax ) + "X-Last: v\r\n\r\n", true, false },
		{ "100,000 lines", k_EHTTPMethodGET, "HTTP/1.1 204 No Content\r\n" + Lines( 100000 ) + "X-Last: v\r\n\r\n", false, false },
		{ "one name repeated", k_EHTTPMethodGET, "HTTP/1.1 204 No Content\r\n" + strRepeated + "\r\n", false, false },
		{ "with a 100 Continue head", k_EHTTPMethodPOST,
			"HTTP/1.1 100 Continue\r\n" + Lines( cMax / 2 ) + "\r\nHTTP/1.1 204 No Content\r\n" + Lines( cMax / 2, cMax ) + "X-Last: v\r\n\r\n", false,
			false },
		{ "with trailers", k_EHTTPMethodGET,
			"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + Lines( cMax / 2 ) + "\r\n2\r\nhi\r\n0\r\n" + Lines( cMax / 2, cMax ) + "X-Last: v\r\n\r\n",
			false, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		const Outcome_t outcome = Exchange( c.eMethod, c.strAnswer, c.bByteAtATime, "X-Last" );
		EXPECT_TRUE( outcome.m_bFinished );
		EXPECT_EQ( outcome.m_bSuccessful, c.bSuccessful );
		if ( c.bSuccessful )
		{
			EXPECT_EQ( outcome.m_strHeader, "v" );
		}
		else
		{
			EXPECT_NE( outcome.m_strLog.find( "over 1024 header lines in response" ), std::string::npos ) << outcome.m_strLog;
		}
	}
}

// A server may close an idle connection just as a request goes out on it, so a close without an
// answer does not fail a request on a reused connection: it is sent again on a new one. The same
// close on a fresh connection is final, which also keeps the resending from going on without end.
TEST_F( HTTPConnectionTest, KeptAliveConnectionClosedBeforeTheAnswerSendsTheRequestAgain )
{
	CReleasedAtEnd< CHTTPClientRequest > pFirst( NewGet( "example.test", "/1" ) );
	CReleasedAtEnd< CHTTPRequestHandle > pFirstHandle( Send( pFirst.Get() ) );
	CFakeTCPConnection *pConnection = Last();
	pConnection->CompleteConnect();
	// No sends need to be reported first: a request without a body goes straight to waiting for
	// the status line.
	pConnection->Deliver( "HTTP/1.1 204 No Content\r\n\r\n" );
	ASSERT_TRUE( pFirstHandle->m_bSuccessful );
	ASSERT_EQ( CountPool( m_pClient.get() ).m_cWaiting, 1 );

	// The second request goes out on the kept-alive connection, which the server closes unanswered.
	CReleasedAtEnd< CHTTPClientRequest > pSecond( NewGet( "example.test", "/2" ) );
	CReleasedAtEnd< CHTTPRequestHandle > pSecondHandle( Send( pSecond.Get() ) );
	// Still one connection made, so the second request can only have gone out on the first.
	EXPECT_EQ( m_transport.MadeCount(), 1u ) << "reused";
	EXPECT_NE( pConnection->m_strSent.find( "GET /2 " ), std::string::npos );
	// The connection may be deleted from here on, so pConnection is not used again and the new one
	// is fetched through Last.
	pConnection->PeerCloses();
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return m_transport.MadeCount() == 2; } ) );
	EXPECT_FALSE( pSecondHandle->BFinished() ) << "sent again, not failed";
	Last()->CompleteConnect();
	EXPECT_NE( Last()->m_strSent.find( "GET /2 " ), std::string::npos );

	// On a fresh connection the same close fails the request.
	Last()->PeerCloses();
	ASSERT_TRUE( m_env.RunFrames( [ & ] { return pSecondHandle->BFinished(); } ) );
	EXPECT_FALSE( pSecondHandle->m_bSuccessful );
	// No third connection was made, so the request was not tried again.
	EXPECT_EQ( m_transport.MadeCount(), 2u );
}

// Bytes that arrive while no request is waiting could be taken for the answer to the next one. The
// connection must therefore leave the pool as soon as they come.
TEST_F( HTTPConnectionTest, DataWithNoRequestAbortsAPlainConnection )
{
	CReleasedAtEnd< CHTTPClientRequest > pRequest( NewGet() );
	CReleasedAtEnd< CHTTPRequestHandle > pHandle( Send( pRequest.Get() ) );
	CFakeTCPConnection *pConnection = Last();
	pConnection->CompleteConnect();
	pConnection->Deliver( "HTTP/1.1 204 No Content\r\n\r\n" );
	ASSERT_EQ( CountPool( m_pClient.get() ).m_cWaiting, 1 );
	// Started after the first exchange, so the abort found in the log can only come from the bytes
	// delivered next.
	CHTTPClientLogCapture log;
	pConnection->Deliver( "unasked" );
	EXPECT_TRUE( log.BHas( "AbortConnection" ) ) << log.Text();
	EXPECT_EQ( CountPool( m_pClient.get() ).m_cWaiting, 0 );
}

// The answer to CONNECT comes from the proxy and not from the requested host, so its Set-Cookie
// must not reach the jar, whether the tunnel is granted or refused.
TEST_F( HTTPConnectionTest, AProxysAnswerToConnectSetsNoCookie )
{
	const CIPAndPort adrServer = LoopbackAddress( 8443 );
	const CIPAndPort adrProxy = LoopbackAddress( 3128 );
	struct Case
	{
		bool bThroughProxy;
		const char *pchAnswer;
		int cCookies;
	};
	const Case cases[] = {
		// The same line from the server itself is taken: the jar is wired up.
		{ false, "HTTP/1.1 204 No Content\r\nSet-Cookie: server=1; Path=/\r\n\r\n", 1 },
		{ true, "HTTP/1.1 200 Connection established\r\nSet-Cookie: proxy=1; Path=/\r\n\r\n", 0 },
		{ true, "HTTP/1.1 407 Proxy Authentication Required\r\nSet-Cookie: proxy=1; Path=/\r\nContent-Length: 0\r\n\r\n", 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchAnswer );
		CAssertCapture asserts;
		// A new jar for each case, so the cookie stored by the first cannot be counted in the
		// others.
		CReleasedAtEnd< CCookieContainer > pJar( new CCookieContainer );
		const size_t iConnection = m_transport.MadeCount();
		// The last argument asks for HTTPS. The proxy cases need it, as a tunnel is requested only
		// for TLS; the direct case stays plain, so that its answer can be given as readable text.
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodGET, "example.test", "/", c.bThroughProxy ) );
		pRequest->SetCookieContainer( pJar.Get() );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle(
			SendResolved( m_pClient.get(), pRequest.Get(), adrServer, c.bThroughProxy ? &adrProxy : nullptr ) );
		CFakeTCPConnection *pConnection = m_transport.Made( iConnection );
		ASSERT_TRUE( pConnection );
		pConnection->CompleteConnect();
		m_env.Settle();
		pConnection->Deliver( c.pchAnswer );
		m_env.Settle();
		EXPECT_EQ( pJar->CountForTesting(), c.cCookies );
		// Asked of the transport again because a refused tunnel may already have closed the
		// connection. Where it is still open, closing it ends the request before the next case
		// begins.
		if ( m_transport.Made( iConnection ) )
			m_transport.Made( iConnection )->PeerCloses();
		ASSERT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
	}
}

// The target appears in the request line and in the Host header, and both must be the same. A host
// without a port gets 443, so "localhost" is sent as "localhost:443", while "localhost:8443" is
// kept as it is.
TEST_F( HTTPConnectionTest, TunnelThroughAProxyNamesItsTargetTwiceAndNeedsA200 )
{
	const CIPAndPort adrServer = LoopbackAddress( 8443 );
	const CIPAndPort adrProxy = LoopbackAddress( 3128 );
	struct Case
	{
		const char *pchHost;
		const char *pchAnswer;
		const char *pchExpected; // what the proxy reads; empty: nothing at all
		bool bTLSStarts;
	};
	// Blanks, line breaks and other control characters are refused in the host, since either place
	// would carry them to the proxy. A line break would let the text behind it pass as a header of
	// its own.
	const Case cases[] = {
		{ "localhost", "HTTP/1.1 200 Connection established\r\n\r\n", "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n", true },
		{ "localhost:8443", "HTTP/1.1 200 Connection established\r\n\r\n", "CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\n\r\n",
			true },
		{ "localhost", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
			"CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n", false },
		{ "localhost:8443", "HTTP/1.1 403 Forbidden\r\n\r\n", "CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\n\r\n", false },
		// A target that would split the proxy's request is refused before anything is written.
		{ "local host", nullptr, "", false },
		{ "localhost\r\nX-Injected: 1", nullptr, "", false },
		{ "localhost\n", nullptr, "", false },
		{ "local\thost", nullptr, "", false },
		{ "local\x01host", nullptr, "", false },
		{ "local\x7fhost", nullptr, "", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchHost );
		CAssertCapture asserts;
		const size_t iConnection = m_transport.MadeCount();
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodHEAD, c.pchHost, "/", true ) );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendResolved( m_pClient.get(), pRequest.Get(), adrServer, &adrProxy ) );
		CFakeTCPConnection *pConnection = m_transport.Made( iConnection );
		ASSERT_TRUE( pConnection );
		EXPECT_TRUE( pConnection->GetRemoteAddress().CompareAdr( adrProxy, false ) ) << "connects to the proxy";
		pConnection->CompleteConnect();
		m_env.Settle();
		// A refused target closes the connection, which may be gone by now.
		EXPECT_EQ( m_transport.SentBy( iConnection ), c.pchExpected );
		if ( c.pchAnswer )
		{
			// Makes sure that the pointer still stands for an open connection before it is used.
			ASSERT_EQ( m_transport.Made( iConnection ), pConnection );
			pConnection->Deliver( c.pchAnswer );
			m_env.Settle();
		}
		if ( c.bTLSStarts )
		{
			// The handshake's first record follows the CONNECT request on the same socket.
			ASSERT_TRUE( m_env.RunFrames( [ & ] { return pConnection->m_strSent.size() > strlen( c.pchExpected ); } ) );
			// 0x16 is the TLS record type for handshake messages, so this byte shows that the
			// client began TLS and did not send the HTTP request in the clear.
			EXPECT_EQ( pConnection->m_strSent[ strlen( c.pchExpected ) ], '\x16' );
			EXPECT_FALSE( pHandle->BFinished() );
			// No TLS server answers in this test, so closing the connection is what brings the
			// request to its end.
			pConnection->PeerCloses();
			ASSERT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
			EXPECT_FALSE( pHandle->m_bSuccessful );
			continue;
		}
		EXPECT_TRUE( pHandle->BFinished() );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		// The CONNECT request does not count as sending the request: m_bRequestSent is set only
		// once the request's own head has been handed over.
		EXPECT_FALSE( pHandle->m_bRequestSent );
	}
}

// What ends an answer to CONNECT other than a tunnel fails the request naming the proxy, never the
// server, which was not reached: a refusal with the proxy's status, an answer over the limits, bytes
// after a 200 (no server speaks before the client's hello). A 2xx ends at its header block whatever
// framing it announces, so TLS starts at once.
TEST_F( HTTPConnectionTest, AProxysAnswerOtherThanATunnelFailsTheRequestNamingTheProxy )
{
	const CIPAndPort adrServer = LoopbackAddress( 8443 );
	const CIPAndPort adrProxy = LoopbackAddress( 3128 );
	std::string strManyLines = "HTTP/1.1 200 Connection established\r\n";
	// One line more than the limit, so that an answer which starts with a 200 is still refused.
	for ( uint32_t i = 0; i <= k_cHTTPMaxHeaderLines; ++i )
		strManyLines += "X-Line: " + std::to_string( i ) + "\r\n";
	strManyLines += "\r\n";
	struct Case
	{
		std::string strAnswer;
		int nStatus;           // what the failed request's response holds
		const char *pchReason; // after "the proxy 127.0.0.1:3128 "; null: the tunnel opens
	};
	// The oversized answer keeps status 200 because its status line was read before the limit was
	// passed. In the "HTTP/" case the five bytes would fit the announced length, yet they count as
	// bytes after the answer, since a 2xx to CONNECT has no body. The last two rows announce a
	// body that does not come, and TLS must start without waiting for it.
	const Case cases[] = {
		{ "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n", 407,
			"refused the tunnel to localhost:8443: 407 Proxy Authentication Required" },
		{ "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 403, "refused the tunnel to localhost:8443: 403 Forbidden" },
		{ "HTTP/1.0 502 Bad Gateway\r\n\r\n", 502, "refused the tunnel to localhost:8443: 502 Bad Gateway" },
		{ strManyLines, 200, "refused the tunnel to localhost:8443: we received over 1024 header lines in response" },
		{ "HTTP/1.1 200 Connection established\r\n\r\nX", 0,
			"sent 1 bytes after its answer to CONNECT for localhost:8443, before the server could speak" },
		{ "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/", 0,
			"sent 5 bytes after its answer to CONNECT for localhost:8443, before the server could speak" },
		{ "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 0, nullptr },
		{ "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.strAnswer.substr( 0, 60 ) );
		CAssertCapture asserts;
		const size_t iConnection = m_transport.MadeCount();
		CReleasedAtEnd< CHTTPClientRequest > pRequest( new CHTTPClientRequest( k_EHTTPMethodGET, "localhost:8443", "/", true ) );
		CReleasedAtEnd< CHTTPRequestHandle > pHandle( SendResolved( m_pClient.get(), pRequest.Get(), adrServer, &adrProxy ) );
		CFakeTCPConnection *pConnection = m_transport.Made( iConnection );
		ASSERT_TRUE( pConnection );
		pConnection->CompleteConnect();
		m_env.Settle();
		// The size of the CONNECT request marks where later bytes begin: the first TLS record in
		// the good cases, and nothing at all in the refused ones.
		const size_t cubConnect = pConnection->m_strSent.size();
		ASSERT_GT( cubConnect, 0u );
		CHTTPClientLogCapture log;
		pConnection->Deliver( c.strAnswer );
		m_env.Settle();
		if ( !c.pchReason )
		{
			// The handshake's first record follows the CONNECT request on the same socket.
			ASSERT_TRUE( m_env.RunFrames( [ & ] { return pConnection->m_strSent.size() > cubConnect; } ) );
			EXPECT_EQ( pConnection->m_strSent[ cubConnect ], '\x16' );
			EXPECT_FALSE( pHandle->BFinished() );
			// The tunnel is open but no server speaks TLS behind it, so the request ends with this
			// close. The reason text is not checked for these rows.
			pConnection->PeerCloses();
			ASSERT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
			EXPECT_FALSE( pHandle->m_bSuccessful );
			continue;
		}
		ASSERT_TRUE( m_env.RunFrames( [ & ] { return pHandle->BFinished(); } ) );
		EXPECT_FALSE( pHandle->m_bSuccessful );
		EXPECT_FALSE( pHandle->m_bRequestSent );
		// The failed request shows the proxy's status where the proxy refused, and 0 where the
		// tunnel was granted but followed by bytes that did not belong there.
		EXPECT_EQ( pHandle->m_pResponse->m_eStatusCode, c.nStatus );
		// The same text must appear in the handle's failure reason and in the log, where it
		// follows "Aborting HTTP request because ".
		const std::string strReason = std::string( "the proxy 127.0.0.1:3128 " ) + c.pchReason;
		EXPECT_STREQ( pHandle->m_strFailureReason.Get(), strReason.c_str() );
		EXPECT_TRUE( log.BHas( ( "Aborting HTTP request because " + strReason ).c_str() ) ) << log.Text();
		EXPECT_EQ( m_transport.SentBy( iConnection ).size(), cubConnect ) << "nothing more went to the proxy";
	}
}

} // namespace
