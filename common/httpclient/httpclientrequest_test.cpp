/*
 * Exercises a client request from the parsing of its URL, through the text it writes for the wire,
 * to the callbacks and handlers it refers to. Most tests walk a table: each row builds a fresh
 * request, changes its members or headers directly, and compares fields or output bytes. Small
 * helpers turn parameters and buffers into std::string by length, so embedded zero bytes take part
 * in the comparison. Assert and log captures are scoped objects that must exist before the call
 * they observe. Where FinalizeRequest is used with a head, it runs after the request is set up and
 * before the head is written.
 */
#include "common/httpclient/httpclientrequest.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "common/httpclient/httpredirecthandler.h"
#include "common/httpclient/testsupport/httpclienttest.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{

// Owns a request made with new for one scope. The handler test depends on this: the closing brace
// is what makes the request give back its references.
typedef CReleasedAtEnd< CHTTPClientRequest > CRequest;

// Flattens parameters in vector order, so a wrong order fails as surely as a wrong value. Values
// appear decoded, as stored: "?x=1&y=2" gives "x=1;y=2;".
std::string ParamsText( const CHTTPRequestParamVector &vecParams )
{
	std::string str;
	for ( const CHTTPRequestParam &param : vecParams )
		str += std::string( param.GetName() ) + "=" + std::string( param.GetValue(), param.GetValueLength() ) + ";";
	return str;
}

std::string PathAndQuery( const CHTTPClientRequest &request )
{
	// The writer puts no terminator in the buffer, so the length has to come from TellPut.
	CUtlBuffer buf;
	request.AppendPathAndQueryString( buf );
	return std::string( ( const char * )buf.Base(), ( size_t )buf.TellPut() );
}

// Returns whatever the buffer holds after the call, whether or not the head was written, and
// passes the result out through pbWritten.
std::string Head( CHTTPClientRequest &request, bool *pbWritten )
{
	CUtlBuffer buf;
	// Old content proves that the writer clears the buffer first: "left over" must show up neither
	// before a good head nor after a refused one.
	buf.PutStringWithoutTerminator( "left over" );
	*pbWritten = request.WriteHTTP11RequestHeaders( buf );
	return std::string( ( const char * )buf.Base(), ( size_t )buf.TellPut() );
}

// Passing true to FindKey creates the header if it is absent. The name and value go in as given,
// which lets the tests plant bytes that the head writer has to refuse.
void SetHeader( CHTTPClientRequest &request, const char *pchName, const char *pchValue )
{
	request.m_pkvRequestHeaders->FindKey( pchName, true )->SetString( pchValue );
}

// In the first row "user@" is dropped, the port stays part of the host, and the query is held
// twice: verbatim with its '?' and split into decoded parameters.
TEST( HTTPClientRequestURL, AbsoluteURLs )
{
	struct Case
	{
		const char *pszURL;
		const char *pszHost;
		const char *pszPath;
		const char *pszRawQuery;
		const char *pszGetParams;
		bool bHTTPS;
	};
	const Case cases[] = {
		{ "https://user@host:8443/a/b?x=1&y=2", "host:8443", "/a/b", "?x=1&y=2", "x=1;y=2;", true },
		{ "wss://h/p", "h", "/p", "", "", true },
		{ "ws://h/p", "h", "/p", "", "", false },
		{ "http://h", "h", "/", "", "", false },
		{ "HTTPS://h/", "h", "/", "", "", false }, // the scheme is compared as written
		// The host ends at the query or the fragment as well as at the path.
		{ "https://h?x=1", "h", "/", "?x=1", "x=1;", true },
		{ "https://h/p#f", "h", "/p", "", "", true },
		{ "https://h#f?x=1", "h", "/", "", "", true },
		{ "http://h/p?q=%41+b#frag?x=2", "h", "/p", "?q=%41+b", "q=A b;", false },
		{ "http://h/p?", "h", "/p", "?", "", false },
		// Only the text after the last '@' of the authority is the host; an '@' in the path is not.
		{ "http://a@b@h:80#f", "h:80", "/", "", "", false },
		{ "http://h/a@b", "h", "/a@b", "", "", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszURL );
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, c.pszURL ) );
		EXPECT_STREQ( request->m_strHostname.Get(), c.pszHost );
		EXPECT_STREQ( request->m_strURL.Get(), c.pszPath );
		EXPECT_STREQ( request->m_strRawQueryString.Get(), c.pszRawQuery );
		EXPECT_EQ( ParamsText( request->m_vecGetParams ), c.pszGetParams );
		EXPECT_EQ( request->m_bHTTPS, c.bHTTPS );
		// Host matching of the certificate follows the scheme: on for https and wss, off for the
		// rest.
		EXPECT_EQ( request->m_bRequireCertificateHostMatch, c.bHTTPS );
		EXPECT_EQ( request->m_eRequestMethod, k_EHTTPMethodGET );
	}
}

// A constructor cannot return an error, so a bad URL shows only as an empty host, a log event and,
// for some input, an assert.
TEST( HTTPClientRequestURL, BadAbsoluteURLsAreLoggedAndLeaveTheHostEmpty )
{
	struct Case
	{
		const char *pszURL;
		const char *pszPath;
		const char *pszLog;
		int cAsserts;
	};
	// Without "://" nothing is taken from the text and the path falls back to "/", with no assert.
	// With a scheme but no host the path is still parsed, and the empty host asserts as well.
	const Case cases[] = {
		{ "h/p", "/", "Bad absolute URL to CHTTPClientRequest constructor, must start with protocol://\n", 0 },
		{ "http:///p", "/p", "Bad absolute URL to CHTTPClientRequest constructor, empty hostnamed\n", 1 },
		{ "https://user@/p", "/p", "Bad absolute URL to CHTTPClientRequest constructor, empty hostnamed\n", 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszURL );
		// The expected event carries level 4 for both console and log file, so the group is set to
		// 4 on both before the constructor runs.
		CScopedSpewGroupLevels levels( k_ESpewHTTPClient, 4, 4 );
		CScopedRecordingLog log;
		CAssertCapture asserts;
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, c.pszURL ) );
		EXPECT_TRUE( request->m_strHostname.IsEmpty() );
		EXPECT_STREQ( request->m_strURL.Get(), c.pszPath );

		const std::vector< RecordedEvent_t > events = log.Instance().Events();
		// Stops the test here on a wrong count, because the lines below index the first event.
		ASSERT_EQ( events.size(), 1u );
		EXPECT_EQ( events[ 0 ].m_eGroup, k_ESpewHTTPClient );
		EXPECT_EQ( events[ 0 ].m_nConsoleLevel, 4 );
		EXPECT_EQ( events[ 0 ].m_nLogFileLevel, 4 );
		EXPECT_EQ( events[ 0 ].m_strText, c.pszLog );
		EXPECT_EQ( asserts.CountOf( "appears invalid" ), c.cAsserts ) << asserts.All();
	}
}

// This constructor takes host and path separately and parses neither: '?' and '#' stay inside
// m_strURL, and the raw query and the parameters stay empty.
TEST( HTTPClientRequestURL, RelativeConstructorKeepsItsURLVerbatim )
{
	CAssertCapture asserts;
	CRequest request( new CHTTPClientRequest( k_EHTTPMethodPOST, "h:81", "/p?x=1#f", true ) );
	EXPECT_STREQ( request->m_strHostname.Get(), "h:81" );
	EXPECT_STREQ( request->m_strURL.Get(), "/p?x=1#f" );
	EXPECT_TRUE( request->m_strRawQueryString.IsEmpty() );
	EXPECT_EQ( request->m_vecGetParams.Count(), 0 );
	EXPECT_TRUE( request->m_bHTTPS );
	EXPECT_TRUE( request->m_bRequireCertificateHostMatch );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();

	// The defaults every client request starts with.
	EXPECT_EQ( request->m_unActivityTimeoutMS, 60000u );
	// In milliseconds: 60000 is one minute without activity, 14400000 is four hours in total.
	EXPECT_EQ( request->m_unAbsoluteTimeoutMS, 14400000u );
	EXPECT_EQ( request->m_cMaxQueuedRequestsPerHost, 1000000u );
	EXPECT_FALSE( request->m_ipAndPortConnect.IsValid() );
	EXPECT_EQ( request->m_ipAndPortServer.m_usPort, 0 );
	auto *pRedirect = dynamic_cast< CHTTPDefaultRedirectEnableHandlerInternal * >( request->m_pHTTPRedirectHandler );
	// A failed cast gives null, and the lines below would dereference it.
	ASSERT_NE( pRedirect, nullptr );
	EXPECT_EQ( pRedirect->m_vecRedirectStack.Count(), 0 );
	EXPECT_EQ( pRedirect->m_nRedirectCount, 0 );
	EXPECT_EQ( pRedirect->m_nMaxRedirects, 8 );

	CRequest plain( new CHTTPClientRequest( k_EHTTPMethodGET, "h", "/", false ) );
	EXPECT_FALSE( plain->m_bRequireCertificateHostMatch );
}

TEST( HTTPClientRequestURL, RelativeConstructorWithAnEmptyHostAsserts )
{
	CAssertCapture asserts;
	{
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, "", "/p", false ) );
		// A null host must behave like an empty one; the path "/q" tells its assert apart from the
		// first.
		CRequest nullHost( new CHTTPClientRequest( k_EHTTPMethodGET, nullptr, "/q", false ) );
	}
	// The two spaces after "host" are where the empty host name is printed.
	EXPECT_EQ( asserts.CountOf( "Request host  with relative URL /p appears invalid" ), 1 ) << asserts.All();
	EXPECT_EQ( asserts.CountOf( "Request host  with relative URL /q appears invalid" ), 1 ) << asserts.All();

	// Method 0 is the empty request that is filled in afterwards.
	asserts.Clear();
	CRequest empty( new CHTTPClientRequest( k_EHTTPMethodInvalid, "", "", false ) );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

// Parameters are encoded one by one, while a raw query replaces them all and is copied without
// encoding.
TEST( HTTPClientRequestText, PathAndQuery )
{
	struct Param
	{
		std::string strName, strValue;
	};
	struct Case
	{
		const char *pszPath;
		std::vector< Param > params;
		const char *pszRawQuery;
		std::string strExpected;
	};
	// Encoding keeps a value from being read as syntax: '&' in "x&y" becomes %26, or it would
	// start a new parameter. The value "a\0b" is given with length 3, so its zero byte comes out
	// as %00. The 2500 spaces take three encoding steps, 1024 + 1024 + 452, so a byte lost or
	// doubled where steps meet would change the result.
	const Case cases[] = {
		{ "/p", { { "a", "1 2" }, { "b", "x&y" } }, "", "/p?a=1+2&b=x%26y" },
		{ "/p", { { "", "v" } }, "", "/p?=v" },
		{ "/p", { { "k", std::string( "a\0b", 3 ) } }, "", "/p?k=a%00b" },
		{ "/p", { { "n m", "-._~/\r\n" } }, "", "/p?n+m=-._%7E%2F%0D%0A" },
		{ "/p", { { "a", "1" } }, "?raw=x y", "/p?raw=x y" }, // a raw query wins, verbatim
		{ "/p", {}, "", "/p" },
		{ "", { { "a", "" } }, "", "?a=" },
		// Values longer than one encoding step come out whole.
		{ "/", { { "big", std::string( 2500, ' ' ) } }, "", "/?big=" + std::string( 2500, '+' ) },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.strExpected );
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, "h", c.pszPath, false ) );
		// The value is passed with its size and not as a C string, since one row has a zero byte
		// in the middle.
		for ( const Param &param : c.params )
			request->SetGETParamRaw( param.strName.c_str(), param.strValue.data(), ( uint32_t )param.strValue.size() );
		// Set after the parameters so that a row can have both; an empty string here leaves the
		// parameters in charge.
		request->m_strRawQueryString = c.pszRawQuery;
		EXPECT_EQ( PathAndQuery( *request.Get() ), c.strExpected );
	}
}

TEST( HTTPClientRequestText, FullURL )
{
	struct Case
	{
		const char *pszPath;
		bool bHTTPS;
		const char *pszRawQuery;
		bool bParam;
		const char *pszExpected;
	};
	// One leading slash is removed from the path and one is always written after the host. So "x"
	// and "/x" give the same URL, while "//x" keeps its second slash.
	const Case cases[] = {
		{ "/x", false, "", false, "http://h/x" },
		{ "x", false, "", false, "http://h/x" },
		{ "/", true, "", false, "https://h/" },
		{ "//x", false, "", false, "http://h//x" },
		{ "/x", true, "?q=1", true, "https://h/x?q=1" },
		{ "/x", false, "", true, "http://h/x?a=1+2" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszExpected );
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, "h", c.pszPath, c.bHTTPS ) );
		if ( c.bParam )
			request->SetGETParamRaw( "a", "1 2", 3 );
		request->m_strRawQueryString = c.pszRawQuery;
		CUtlString strURL;
		request->GetFullURL( strURL );
		EXPECT_STREQ( strURL.Get(), c.pszExpected );
	}

	// The URL of an absolute request names the same resource.
	CRequest absolute( new CHTTPClientRequest( k_EHTTPMethodGET, "https://u@h:8443/a/b?x=1&y=2#f" ) );
	CUtlString strURL;
	absolute->GetFullURL( strURL );
	// User name and fragment were dropped when the URL was parsed and cannot come back; the port
	// is part of the host and stays.
	EXPECT_STREQ( strURL.Get(), "https://h:8443/a/b?x=1&y=2" );
}

TEST( HTTPClientRequestText, RequestHeadsGolden )
{
	struct Case
	{
		bool bHTTPS;
		bool bUsingProxy;
		const char *pszRequestLine;
	};
	// The absolute form, with scheme and host, appears only for a proxy without TLS. With TLS the
	// proxy flag makes no difference to the request line.
	const Case cases[] = {
		{ false, true, "GET http://host/p?a=1 HTTP/1.1\r\n" },
		{ true, true, "GET /p?a=1 HTTP/1.1\r\n" },
		{ false, false, "GET /p?a=1 HTTP/1.1\r\n" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszRequestLine );
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, "host", "/p", c.bHTTPS ) );
		request->SetGETParamRaw( "a", "1", 1 );
		request->m_bUsingProxy = c.bUsingProxy;
		SetHeader( *request.Get(), "Host", "host" );
		// An empty value is still a value: the line is written as "X-Empty: " with nothing after
		// the space. Only a header whose string is null is skipped.
		SetHeader( *request.Get(), "X-Empty", "" );
		request->m_pkvRequestHeaders->FindKey( "X-Number", true )->SetInt( 42 );
		bool bWritten;
		// Compares the whole head, so it also fixes the order of the headers, which is the order
		// they were added in, and the single blank line at the end.
		EXPECT_EQ( Head( *request.Get(), &bWritten ), std::string( c.pszRequestLine ) + "Host: host\r\nX-Empty: \r\nX-Number: 42\r\n\r\n" );
		EXPECT_TRUE( bWritten );
	}
}

// Has a Python script read the head, so that the writer is not judged only by expectations written
// alongside it.
TEST( HTTPClientRequestText, HeadsReadBackByPython )
{
	struct Case
	{
		EHTTPMethod eMethod;
		bool bUsingProxy;
		const char *pszExpectedLine;
	};
	const Case cases[] = {
		{ k_EHTTPMethodGET, true, "GET http://example.test:8080/dir/file?q=a+b&r=%26 HTTP/1.1" },
		{ k_EHTTPMethodHEAD, false, "HEAD /dir/file?q=a+b&r=%26 HTTP/1.1" },
		{ k_EHTTPMethodDELETE, false, "DELETE /dir/file?q=a+b&r=%26 HTTP/1.1" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszExpectedLine );
		CRequest request( new CHTTPClientRequest( c.eMethod, "example.test:8080", "/dir/file", false ) );
		request->SetGETParamRaw( "q", "a b", 3 );
		request->SetGETParamRaw( "r", "&", 1 );
		request->m_bUsingProxy = c.bUsingProxy;
		request->SetUserAgentInfo( "python check" );
		SetHeader( *request.Get(), "Connection", "close" );
		request->FinalizeRequest();
		bool bWritten;
		const std::string strHead = Head( *request.Get(), &bWritten );
		ASSERT_TRUE( bWritten );

		std::string strExpected = std::string( c.pszExpectedLine ) + "\n";
		// The expected headers are read from the request after FinalizeRequest, so those it adds
		// are compared without being named here.
		for ( const auto &header : HeaderList( request->m_pkvRequestHeaders ) )
			strExpected += header.first + ": " + header.second + "\n";
		strExpected += "rest 0\n";
		// Starts at a value other than 0, so a status that was never filled in cannot pass for
		// success.
		int nStatus = -1;
		const std::string strParsed = RunTestdataPython( "request_head.py", "", strHead, &nStatus );
		ASSERT_FALSE( strParsed.empty() ) << "python3 is needed for the reference";
		EXPECT_EQ( nStatus, 0 );
		EXPECT_EQ( strParsed, strExpected );
	}
}

// Whatever part of a request carries the bytes, no head is written: a line break would end a header
// (or the request) early and let the rest read as headers or a request of its own.
TEST( HTTPClientRequestText, HeadsThatWouldChangeOnTheWireAreNotWritten )
{
	struct Case
	{
		const char *pszName;
		// A plain function pointer is enough because the lambdas below capture nothing.
		void ( *pfnSpoil )( CHTTPClientRequest &request );
		bool bWritten;
	};
	// The refusals come at two points. Host, path and raw query are checked before the first byte
	// is written; a header is checked in the loop, when the request line is already in the buffer
	// and has to be cleared again. The longest path row would otherwise read as a complete request
	// followed by a second one for /q.
	const Case cases[] = {
		{ "line break in the host", []( CHTTPClientRequest &r ) { r.m_strHostname = "h\r\nX-Injected: 1"; }, false },
		{ "space in the host", []( CHTTPClientRequest &r ) { r.m_strHostname = "h x"; }, false },
		{ "line break in the path", []( CHTTPClientRequest &r ) { r.m_strURL = "/p HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /q"; }, false },
		{ "space in the path", []( CHTTPClientRequest &r ) { r.m_strURL = "/p q"; }, false },
		{ "tab in the path", []( CHTTPClientRequest &r ) { r.m_strURL = "/p\tq"; }, false },
		{ "DEL in the path", []( CHTTPClientRequest &r ) { r.m_strURL = "/p\x7f"; }, false },
		{ "line feed in the raw query", []( CHTTPClientRequest &r ) { r.m_strRawQueryString = "?a=\n"; }, false },
		{ "line break in a header name", []( CHTTPClientRequest &r ) { SetHeader( r, "X-A\r\nX-Injected", "1" ); }, false },
		{ "space in a header name", []( CHTTPClientRequest &r ) { SetHeader( r, "X A", "1" ); }, false },
		{ "line break in a header value", []( CHTTPClientRequest &r ) { SetHeader( r, "X-A", "1\r\nX-Injected: 1" ); }, false },
		{ "lone CR in a header value", []( CHTTPClientRequest &r ) { SetHeader( r, "X-A", "1\r2" ); }, false },
		{ "line break in the user-agent info", []( CHTTPClientRequest &r ) { r.SetUserAgentInfo( "x\nX-Injected: 1" ); }, false },
		{ "line break in the WebSocket origin", []( CHTTPClientRequest &r ) { r.SetWebSocketUpgrade( nullptr, 1, "o\r\nX-Injected: 1" ); }, false },
		// Allowed: bytes above ASCII in the path, a tab inside a value, anything in an encoded parameter.
		{ "UTF-8 in the path", []( CHTTPClientRequest &r ) { r.m_strURL = "/caf\xc3\xa9"; }, true },
		{ "tab in a header value", []( CHTTPClientRequest &r ) { SetHeader( r, "X-A", "1\t2" ); }, true },
		{ "line break in a GET parameter", []( CHTTPClientRequest &r ) { r.SetGETParamRaw( "a", "\r\n", 2 ); }, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, "h", "/p", false ) );
		c.pfnSpoil( *request.Get() );
		// Runs after the spoiling, so that anything it derives from the spoiled request is in the
		// header list before the head is written.
		request->FinalizeRequest();
		CScopedSpewGroupLevels levels( k_ESpewHTTPClient, 2, 2 );
		// Created only now, so that the count below covers the writing of the head and not the
		// setup.
		CScopedRecordingLog log;
		bool bWritten;
		const std::string strHead = Head( *request.Get(), &bWritten );
		EXPECT_EQ( bWritten, c.bWritten );
		if ( !c.bWritten )
		{
			// A refused head must leave no partial text, even if some lines were written before
			// the bad header was met.
			EXPECT_EQ( strHead, "" );
			EXPECT_EQ( log.Instance().Count(), 1u );
			continue;
		}
		// A written head has exactly its own line ends and nothing after the blank line.
		const size_t iEnd = strHead.find( "\r\n\r\n" );
		ASSERT_NE( iEnd, std::string::npos );
		EXPECT_EQ( iEnd + 4, strHead.size() );
		// The first CR or LF of either kind has to be the start of a CR LF pair, which rules out a
		// stray one in the request line.
		EXPECT_EQ( strHead.find_first_of( "\r\n" ), strHead.find( "\r\n" ) );
		EXPECT_EQ( strHead.find( "\n\n" ), std::string::npos );
		EXPECT_EQ( strHead.find( "X-Injected" ), std::string::npos );
	}
}

TEST( HTTPClientRequestText, HeaderWithoutValueAssertsAndIsSkipped )
{
	CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, "h", "/p", false ) );
	SetHeader( *request.Get(), "Host", "h" );
	// A key with a subkey is a section and has no string of its own, so GetString( nullptr ) gives
	// null in the head writer.
	request->m_pkvRequestHeaders->FindKey( "X-Section", true )->FindKey( "inner", true )->SetString( "v" );
	SetHeader( *request.Get(), "X-After", "1" );
	CAssertCapture asserts;
	bool bWritten;
	// The writer goes on after the skipped section: X-After still appears and the head counts as
	// written.
	EXPECT_EQ( Head( *request.Get(), &bWritten ), "GET /p HTTP/1.1\r\nHost: h\r\nX-After: 1\r\n\r\n" );
	EXPECT_TRUE( bWritten );
	EXPECT_EQ( asserts.CountOf( "Invalid headers pkv in http request object?" ), 1 ) << asserts.All();
}

TEST( HTTPClientRequestWebSocket, UpgradeHeadersAndKey )
{
	int nCallbackStandIn = 0;
	// Just an address to compare with; no callback object stands behind it, so nothing may call
	// through this pointer.
	IConnectionCallback *pCallback = reinterpret_cast< IConnectionCallback * >( &nCallbackStandIn );
	CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, "wss://h/chat" ) );
	CRequest other( new CHTTPClientRequest( k_EHTTPMethodGET, "wss://h/chat" ) );
	CAssertCapture asserts;
	request->SetWebSocketUpgrade( pCallback, 77, "https://origin.test" );
	// The second request differs in two ways that matter below: it has no origin, and it draws a
	// key of its own.
	other->SetWebSocketUpgrade( pCallback, 78, nullptr );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	EXPECT_EQ( request->m_pWebSocketConnectionCallback, pCallback );
	EXPECT_EQ( request->m_hWebSocketConnection, 77u );

	KeyValues *pkvHeaders = request->m_pkvRequestHeaders;
	EXPECT_STREQ( pkvHeaders->FindKey( "Upgrade" )->GetString(), "websocket" );
	EXPECT_STREQ( pkvHeaders->FindKey( "Sec-WebSocket-Version" )->GetString(), "13" );
	EXPECT_STREQ( pkvHeaders->FindKey( "Origin" )->GetString(), "https://origin.test" );
	EXPECT_EQ( other->m_pkvRequestHeaders->FindKey( "Origin" ), nullptr );

	const std::string strKey = pkvHeaders->FindKey( "Sec-WebSocket-Key" )->GetString();
	// Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, hence
	// 24 characters including padding.
	ASSERT_EQ( strKey.size(), 24u );
	// Larger than the 16 bytes expected, so a nonce that is too long still decodes and fails on
	// its length. cubNonce carries the capacity in and the decoded length out.
	uint8_t rgubNonce[ 32 ];
	uint32_t cubNonce = sizeof( rgubNonce );
	ASSERT_TRUE( CCrypto::Base64Decode( strKey.c_str(), ( uint32_t )strKey.size(), rgubNonce, &cubNonce, false ) );
	EXPECT_EQ( cubNonce, 16u );
	EXPECT_NE( strKey, std::string( other->m_pkvRequestHeaders->FindKey( "Sec-WebSocket-Key" )->GetString() ) );

	request->FinalizeRequest();
	// Connection is checked only after FinalizeRequest, on the same KeyValues that the request
	// held before it.
	EXPECT_STREQ( pkvHeaders->FindKey( "Connection" )->GetString(), "upgrade" );
}

// Both misuses, a method other than GET and a second upgrade, assert and then carry on: the
// headers are set, and the later callback and handle replace the earlier ones.
TEST( HTTPClientRequestWebSocket, MisuseAssertsAndStillPrepares )
{
	int nFirst = 0, nSecond = 0;
	CRequest request( new CHTTPClientRequest( k_EHTTPMethodPOST, "ws://h/" ) );
	CAssertCapture asserts;
	request->SetWebSocketUpgrade( reinterpret_cast< IConnectionCallback * >( &nFirst ), 1, nullptr );
	EXPECT_EQ( asserts.CountOf( "m_eRequestMethod == k_EHTTPMethodGET" ), 1 ) << asserts.All();
	EXPECT_STREQ( request->m_pkvRequestHeaders->FindKey( "Upgrade" )->GetString(), "websocket" );

	request->SetWebSocketUpgrade( reinterpret_cast< IConnectionCallback * >( &nSecond ), 2, nullptr );
	EXPECT_EQ( asserts.CountOf( "!m_pWebSocketConnectionCallback" ), 1 ) << asserts.All();
	EXPECT_EQ( request->m_pWebSocketConnectionCallback, reinterpret_cast< IConnectionCallback * >( &nSecond ) );
	EXPECT_EQ( request->m_hWebSocketConnection, 2u );
}

// Counts its references and records the progress it is told.
class CCountingResponseHandler : public IHTTPResponseHandler
{
public:
	int AddRef() override { return ++m_cRefs; }
	// Only counts and never deletes, because the test keeps the handler on the stack.
	int Release() override { return --m_cRefs; }
	void OnRequestSent( CHTTPRequestHandle * ) override {}
	void OnResponseDataReceived( CHTTPRequestHandle *, uint32_t ) override {}
	void OnRequestBodyBytesSent( CHTTPRequestHandle *, uint32_t cubSent ) override { m_vecSent.push_back( cubSent ); }
	void OnRequestCompleted( CHTTPRequestHandle * ) override {}
	// The 1 stands for the test's own reference, so a count of 2 means that the request holds
	// exactly one.
	int m_cRefs = 1;
	std::vector< uint32_t > m_vecSent;
};

// The same counting for the streaming interface, kept apart so that the test can see which of the
// two was told.
class CCountingStreamingHandler : public IHTTPStreamingResponseHandler
{
public:
	int AddRef() override { return ++m_cRefs; }
	int Release() override { return --m_cRefs; }
	void OnRequestBodyBytesSent( CHTTPRequestHandle *, uint32_t cubSent ) override { m_vecSent.push_back( cubSent ); }
	void OnRequestSent( CHTTPRequestHandle * ) override {}
	void OnHeadersReceived( CHTTPRequestHandle *, KeyValues * ) override {}
	void OnStreamingDataReceived( CHTTPRequestHandle *, CUtlBuffer & ) override {}
	void OnStreamingComplete( CHTTPRequestHandle *, uint32_t ) override {}
	int m_cRefs = 1;
	std::vector< uint32_t > m_vecSent;
};

// Follows one request through no handler, a streaming handler, a response handler and both at
// once, checking the reference counts and who hears of the progress.
TEST( HTTPClientRequestHandlers, ReferencesAndProgress )
{
	CCountingResponseHandler response;
	CCountingStreamingHandler streaming;
	{
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodPOST, "h", "/up", false ) );
		request->NotifyRequestBodyBytesSent( nullptr, 1 ); // nobody to tell

		request->SetStreamingResponseHandler( &streaming );
		EXPECT_EQ( streaming.m_cRefs, 2 );
		request->NotifyRequestBodyBytesSent( nullptr, 10 );
		EXPECT_EQ( streaming.m_vecSent, std::vector< uint32_t >{ 10 } );
		// Clearing gives the reference back at once, and leaves the request free to take a
		// response handler without the assert provoked further down.
		request->ClearStreamingResponseHandler();
		EXPECT_EQ( streaming.m_cRefs, 1 );

		request->SetResponseHandler( &response );
		request->SetResponseHandler( &response ); // the same one again keeps one reference
		EXPECT_EQ( response.m_cRefs, 2 );
		request->NotifyRequestBodyBytesSent( nullptr, 20 );
		EXPECT_EQ( response.m_vecSent, std::vector< uint32_t >{ 20 } );

		// Both set is misuse; the response handler is told first.
		CAssertCapture asserts;
		request->SetStreamingResponseHandler( &streaming );
		EXPECT_EQ( asserts.CountOf( "!( m_pHTTPResponseHandler && m_pHTTPStreamingResponseHandler )" ), 1 ) << asserts.All();
		request->NotifyRequestBodyBytesSent( nullptr, 30 );
		// The extra parentheses keep the comma in the braces from splitting the macro's arguments.
		EXPECT_EQ( response.m_vecSent, ( std::vector< uint32_t >{ 20, 30 } ) );
		// The streaming handler has not heard of the 30 bytes: with both set, only the response
		// handler is told.
		EXPECT_EQ( streaming.m_vecSent, std::vector< uint32_t >{ 10 } );
	}
	// The request gave back what it held.
	EXPECT_EQ( response.m_cRefs, 1 );
	EXPECT_EQ( streaming.m_cRefs, 1 );
}

} // namespace
