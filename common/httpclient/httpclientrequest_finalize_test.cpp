/*
 * Checks what FinalizeRequest leaves behind in a request: its headers, range fields, body bytes
 * and the assertions raised on the way. A test builds a request on the heap, sets parameters or
 * fields directly, finalizes it and then reads the header tree and body buffer back through the
 * small helpers at the top. Several tests finalize the same request more than once, because a
 * repeated run has to keep what the earlier one produced, with the Cookie header as the exception
 * that is rebuilt. Multipart bodies are compared byte for byte and also read back by a Python
 * parser.
 */
#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/cookiecontainer/cookiecontainer.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/testsupport/httpclienttest.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{

typedef CReleasedAtEnd< CHTTPClientRequest > CRequest;

// Kept as an array, not a pointer, because the truncation test uses sizeof on it: 30 characters
// plus the terminator give 31.
const char k_szUserAgent[] = "Zorvik/Kestrel HTTP Client 1.0";

// Null means the header is absent, while a header set to nothing comes back as an empty string.
// The cookie checks depend on that difference.
const char *RequestHeader( CHTTPClientRequest &request, const char *pchName )
{
	KeyValues *pkv = request.m_pkvRequestHeaders->FindKey( pchName );
	return pkv ? pkv->GetString( nullptr ) : nullptr;
}

// Looks the header up with creation switched on, so an existing value is overwritten and a second
// header of the same name is not added.
void SetRequestHeader( CHTTPClientRequest &request, const char *pchName, const char *pchValue )
{
	request.m_pkvRequestHeaders->FindKey( pchName, true )->SetString( pchValue );
}

// Built from pointer and length, not as a C string, so that NUL bytes inside a body survive into
// the comparison.
std::string RequestBody( const CHTTPClientRequest &request )
{
	return std::string( ( const char * )request.m_bufBody.Base(), ( size_t )request.m_bufBody.TellPut() );
}

// A provider whose claimed length is independent of any data. FinalizeRequest asks it just for
// GetBodyLength, so a test can claim four billion bytes without allocating them.
class CFixedBodyProvider : public IHTTPRequestBodyProvider
{
public:
	explicit CFixedBodyProvider( uint32_t cubBody ) : m_cubBody( cubBody ) {}
	~CFixedBodyProvider() override = default;
	uint32_t GetBodyLength() override { return m_cubBody; }
	void GetBodyData( uint32_t, CUtlBuffer &buf ) override { buf.PutStringWithoutTerminator( "x" ); }

private:
	uint32_t m_cubBody;
};

// Its presence on the request is what matters: that alone turns off the gzip default. The
// callbacks can stay empty because finalizing calls none of them.
class CStreamingHandler : public IHTTPStreamingResponseHandler
{
public:
	// Fixed results instead of a count: the one instance is static, so no Release may ever reach
	// zero and delete it.
	int AddRef() override { return 2; }
	int Release() override { return 1; }
	void OnRequestSent( CHTTPRequestHandle * ) override {}
	void OnHeadersReceived( CHTTPRequestHandle *, KeyValues * ) override {}
	void OnStreamingDataReceived( CHTTPRequestHandle *, CUtlBuffer & ) override {}
	void OnStreamingComplete( CHTTPRequestHandle *, uint32_t ) override {}
};

// The whole header list is compared, so an unexpected extra fails too: no Connection, no
// Content-Length, and no Cookie as long as no jar is attached.
TEST( HTTPClientFinalize, BareGetGetsTheDefaultsOnce )
{
	CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, "h:8080", "/p", false ) );
	CAssertCapture asserts;
	request->FinalizeRequest();
	const HeaderList_t expected = {
		{ "Host", "h:8080" },
		{ "Accept", "text/html,*/*;q=0.9" },
		{ "accept-encoding", "gzip,identity,*;q=0" },
		{ "accept-charset", "ISO-8859-1,utf-8,*;q=0.7" },
		{ "user-agent", k_szUserAgent },
	};
	EXPECT_EQ( HeaderList( request->m_pkvRequestHeaders ), expected );

	// On the second run each default is found already present and is left alone, so the list must
	// neither grow nor change.
	request->FinalizeRequest();
	EXPECT_EQ( HeaderList( request->m_pkvRequestHeaders ), expected );
	EXPECT_EQ( request->m_bufBody.TellPut(), 0 );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

// Each row prepares a plain GET for host "h", finalizes it and checks a single header.
TEST( HTTPClientFinalize, HeaderCases )
{
	// Static storage lets the lambdas below name it without capturing it. A lambda with a capture
	// would not convert to the plain function pointer in pfnPrepare.
	static CStreamingHandler s_streaming;
	struct Case
	{
		const char *pszName;
		void ( *pfnPrepare )( CHTTPClientRequest &request );
		const char *pszHeader;
		const char *pszExpected; // null: absent
	};
	// Some rows write a name in one case and read it in another, as with "host" and "Host", so
	// lookup has to ignore case. An empty Host counts as missing and is replaced by the request's
	// own host name.
	const Case cases[] = {
		{ "streaming handler", []( CHTTPClientRequest &r ) { r.SetStreamingResponseHandler( &s_streaming ); }, "Accept-Encoding",
			"identity,*;q=0" },
		{ "streaming handler keeping the encoding",
			[]( CHTTPClientRequest &r ) {
				r.SetStreamingResponseHandler( &s_streaming );
				// This flag overrides the handler's effect: the caller takes the bytes still
				// encoded, so nothing has to be inflated on the way and gzip can be offered again.
				r.m_bKeepContentEncoding = true;
			},
			"Accept-Encoding", "gzip,identity,*;q=0" },
		{ "caller's accept-encoding", []( CHTTPClientRequest &r ) { SetRequestHeader( r, "Accept-Encoding", "br" ); }, "accept-encoding", "br" },
		{ "user-agent info", []( CHTTPClientRequest &r ) { r.SetUserAgentInfo( "abc" ); }, "User-Agent",
			"Zorvik/Kestrel HTTP Client 1.0 (abc)" },
		{ "no user-agent info", []( CHTTPClientRequest &r ) { r.SetUserAgentInfo( nullptr ); }, "User-Agent", k_szUserAgent },
		{ "caller's host", []( CHTTPClientRequest &r ) { SetRequestHeader( r, "host", "other" ); }, "Host", "other" },
		{ "caller's empty host", []( CHTTPClientRequest &r ) { SetRequestHeader( r, "Host", "" ); }, "Host", "h" },
		{ "Connection: close", []( CHTTPClientRequest &r ) { SetRequestHeader( r, "Connection", "close" ); }, "Connection", "keep-alive" },
		{ "Connection: close through a proxy",
			[]( CHTTPClientRequest &r ) {
				SetRequestHeader( r, "Connection", "close" );
				// Without the proxy flag, any Connection value the caller set is rewritten to
				// keep-alive, as the row before shows. With it, "close" passes through unchanged.
				r.m_bUsingProxy = true;
			},
			"Connection", "close" },
		{ "no Connection", []( CHTTPClientRequest & ) {}, "Connection", nullptr },
		{ "defaults omitted", []( CHTTPClientRequest &r ) { r.m_bOmitDefaultHeaders = true; }, "Accept", nullptr },
		{ "defaults omitted, no user-agent", []( CHTTPClientRequest &r ) { r.m_bOmitDefaultHeaders = true; }, "User-Agent", nullptr },
		{ "defaults omitted, host still", []( CHTTPClientRequest &r ) { r.m_bOmitDefaultHeaders = true; }, "Host", "h" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, "h", "/", false ) );
		c.pfnPrepare( *request.Get() );
		request->FinalizeRequest();
		// The second run sees the headers written by the first as if the caller had set them, and
		// the outcome must still be the same.
		request->FinalizeRequest();
		const char *pchValue = RequestHeader( *request.Get(), c.pszHeader );
		// In the null branch pchValue is streamed only when the check fails, which means it is not
		// null at that point.
		if ( c.pszExpected )
			EXPECT_STREQ( pchValue, c.pszExpected );
		else
			EXPECT_EQ( pchValue, nullptr ) << pchValue;
		request->ClearStreamingResponseHandler();
	}
}

// SetUserAgentInfo formats into a 256-character buffer, which leaves 255 for text. Overlong info
// is cut there and takes the closing parenthesis with it.
TEST( HTTPClientFinalize, LongUserAgentInfoIsCut )
{
	CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, "h", "/", false ) );
	request->SetUserAgentInfo( std::string( 300, 'i' ).c_str() );
	request->FinalizeRequest();
	const std::string strAgent = RequestHeader( *request.Get(), "User-Agent" );
	EXPECT_EQ( strAgent.size(), 255u );
	// The arithmetic: 255 - 31 - 1 leaves 223 times 'i'. With the 30-character agent and the two
	// characters " (" that makes 255 again.
	EXPECT_EQ( strAgent, std::string( k_szUserAgent ) + " (" + std::string( 255 - sizeof( k_szUserAgent ) - 1, 'i' ) );
}

// The range can come from two sides. A Range header set by the caller is parsed into the two
// fields and replaces what they held; without one, the fields are formatted into a header.
TEST( HTTPClientFinalize, Range )
{
	struct Case
	{
		uint64_t ulStart, ulEnd;
		const char *pszCallerHeader;
		const char *pszExpectedHeader;
		uint64_t ulExpectedStart, ulExpectedEnd;
		const char *pszAssert;
	};
	// Both fields at zero mean no range at all, so no header appears. With fields 1 and 2 but a
	// caller's "bytes=5-10", the fields end up as 5 and 10. The unparsable "bytes=x" resets 7 and
	// 9 to zero while the header still goes out as given, and 5-0 is sent after its assertion. The
	// largest 64-bit value has to parse without overflowing.
	const Case cases[] = {
		{ 100, 199, nullptr, "bytes=100-199", 100, 199, nullptr },
		{ 0, 499, nullptr, "bytes=0-499", 0, 499, nullptr },
		{ 0, 0, nullptr, nullptr, 0, 0, nullptr },
		{ 5, 0, nullptr, "bytes=5-0", 5, 0, "Range request upper bound is less than lower bound" },
		{ 1, 2, "bytes=5-10", "bytes=5-10", 5, 10, nullptr },
		{ 0, 0, "bytes=18446744073709551615-18446744073709551615", "bytes=18446744073709551615-18446744073709551615", UINT64_MAX,
			UINT64_MAX, nullptr },
		{ 7, 9, "bytes=x", "bytes=x", 0, 0, "Failed to parse provided range request header" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszExpectedHeader ? c.pszExpectedHeader : "none" );
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodGET, "h", "/", false ) );
		request->m_ulRangeStart = c.ulStart;
		request->m_ulRangeEnd = c.ulEnd;
		if ( c.pszCallerHeader )
			SetRequestHeader( *request.Get(), "Range", c.pszCallerHeader );
		// Created after the request is prepared, so that it covers the finalizing step and not the
		// setup.
		CAssertCapture asserts;
		request->FinalizeRequest();
		const char *pchRange = RequestHeader( *request.Get(), "Range" );
		if ( c.pszExpectedHeader )
			EXPECT_STREQ( pchRange, c.pszExpectedHeader );
		else
			EXPECT_EQ( pchRange, nullptr );
		EXPECT_EQ( request->m_ulRangeStart, c.ulExpectedStart );
		EXPECT_EQ( request->m_ulRangeEnd, c.ulExpectedEnd );
		if ( c.pszAssert )
			EXPECT_EQ( asserts.CountOf( c.pszAssert ), 1 ) << asserts.All();
		else
			EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	}
}

TEST( HTTPClientBody, URLEncodedForm )
{
	CRequest request( new CHTTPClientRequest( k_EHTTPMethodPOST, "h", "/form", false ) );
	request->SetPOSTParamRaw( "a", "1 2", 3 );
	request->SetPOSTParamRaw( "b", "x&y", 3 );
	// An empty name is kept as a parameter and shows up as a bare "=" before its encoded value.
	request->SetPOSTParamRaw( "", "=", 1 );
	// The length is passed explicitly because the value starts with a NUL. The temporary string is
	// gone before FinalizeRequest builds the body, so the parameter must hold its own copy.
	request->SetPOSTParamRaw( "n", std::string( "\0\xff", 2 ).data(), 2 );
	request->FinalizeRequest();
	EXPECT_EQ( RequestBody( *request.Get() ), "a=1+2&b=x%26y&=%3D&n=%00%FF" );
	EXPECT_STREQ( RequestHeader( *request.Get(), "Content-Type" ), "application/x-www-form-urlencoded" );
	// Length after encoding, not before: "&" alone grows to the three characters "%26". The four
	// pairs take 5, 7, 4 and 8 characters and the three separators bring the sum to 27.
	EXPECT_STREQ( RequestHeader( *request.Get(), "Content-Length" ), "27" );
	EXPECT_EQ( request->m_cPostParamsInBody, 4 );

	CRequest simple( new CHTTPClientRequest( k_EHTTPMethodPOST, "h", "/form", false ) );
	simple->SetPOSTParamRaw( "a", "1 2", 3 );
	simple->SetPOSTParamRaw( "b", "x&y", 3 );
	simple->FinalizeRequest();
	EXPECT_EQ( RequestBody( *simple.Get() ), "a=1+2&b=x%26y" );
	EXPECT_STREQ( RequestHeader( *simple.Get(), "Content-Length" ), "13" );
}

// Form encoding needs both the POST method and at least one parameter. Missing either leaves the
// body empty, and an empty body gets no Content-Length, not even a zero.
TEST( HTTPClientBody, OnlyAPostWithParametersGetsAFormBody )
{
	CRequest put( new CHTTPClientRequest( k_EHTTPMethodPUT, "h", "/", false ) );
	put->SetPOSTParamRaw( "a", "1", 1 );
	put->FinalizeRequest();
	EXPECT_EQ( put->m_bufBody.TellPut(), 0 );
	EXPECT_EQ( RequestHeader( *put.Get(), "Content-Type" ), nullptr );
	EXPECT_EQ( RequestHeader( *put.Get(), "Content-Length" ), nullptr );
	// The count is recorded on every run, even when no body was built from the parameters.
	EXPECT_EQ( put->m_cPostParamsInBody, 1 );

	CRequest post( new CHTTPClientRequest( k_EHTTPMethodPOST, "h", "/", false ) );
	post->FinalizeRequest();
	EXPECT_EQ( post->m_bufBody.TellPut(), 0 );
	EXPECT_EQ( RequestHeader( *post.Get(), "Content-Length" ), nullptr );
}

// Gives the boundary text after the fixed prefix, or an empty string for another content type. The
// request must already be finalized, since the header is written while the body is built.
std::string BoundaryOf( CHTTPClientRequest &request )
{
	const std::string strType = RequestHeader( request, "Content-Type" );
	const std::string strPrefix = "multipart/form-data; boundary=";
	return strType.compare( 0, strPrefix.size(), strPrefix ) == 0 ? strType.substr( strPrefix.size() ) : std::string();
}

TEST( HTTPClientBody, MultipartLayout )
{
	// Nine bytes with a control byte, a CRLF and a trailing NUL: part values must go out
	// untouched, unlike names.
	const std::string strValue( "\x01\r\nbytes\0", 9 );
	std::string strBoundaries[ 2 ];
	// Two identical requests, so that their boundaries can be compared after the loop.
	for ( std::string &strBoundary : strBoundaries )
	{
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodPOST, "h", "/up", false ) );
		request->m_bMultipartPost = true;
		request->SetPOSTParamRaw( "f", strValue.data(), ( uint32_t )strValue.size(), "a.bin", "application/octet-stream" );
		request->FinalizeRequest();

		strBoundary = BoundaryOf( *request.Get() );
		// 24 dashes, then two random 32-bit numbers as eight hex digits each, zero-padded so that
		// the length is constant.
		EXPECT_TRUE( std::regex_match( strBoundary, std::regex( "-{24}[0-9a-f]{16}" ) ) ) << strBoundary;
		// The first delimiter has no CRLF in front. The CRLF before the closing one belongs to the
		// delimiter and not to the value, so a reader gets the value back exactly.
		const std::string strExpected = "--" + strBoundary +
										"\r\n"
										"Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
										"Content-Type: application/octet-stream\r\n"
										"\r\n" +
										strValue + "\r\n--" + strBoundary + "--\r\n";
		EXPECT_EQ( RequestBody( *request.Get() ), strExpected );
		EXPECT_STREQ( RequestHeader( *request.Get(), "Content-Length" ), std::to_string( strExpected.size() ).c_str() );
	}
	EXPECT_NE( strBoundaries[ 0 ], strBoundaries[ 1 ] );
}

// The parts of the request's multipart body as python3's email package reads them (multipart_parts.py).
std::string PartsReadByPython( CHTTPClientRequest &request, int *pnStatus )
{
	// The content type is quoted because it contains a semicolon and a space and has to arrive as
	// one argument.
	return RunTestdataPython( "multipart_parts.py", "'" + std::string( RequestHeader( request, "Content-Type" ) ) + "'", RequestBody( request ),
		pnStatus );
}

TEST( HTTPClientBody, MultipartReadBackByPython )
{
	CRequest request( new CHTTPClientRequest( k_EHTTPMethodPOST, "h", "/up", false ) );
	request->m_bMultipartPost = true;
	const std::string strFile( "line one\r\nline two\n\0\xfe", 21 );
	request->SetPOSTParamRaw( "upload", strFile.data(), ( uint32_t )strFile.size(), "notes.txt", "text/plain" );
	request->SetPOSTParamRaw( "comment", "plain field", 11 );
	request->FinalizeRequest();

	// Starts at -1 so that a status that was not filled in cannot pass for success.
	int nStatus = -1;
	const std::string strParts = PartsReadByPython( *request.Get(), &nStatus );
	ASSERT_FALSE( strParts.empty() ) << "python3 is needed for the reference";
	EXPECT_EQ( nStatus, 0 );
	// Each line holds name, file name or "-", type and the value in hex. The "comment" part is
	// sent without a Content-Type, and text/plain is what the parser assumes for it.
	EXPECT_EQ( strParts,
		"upload notes.txt text/plain 6c696e65206f6e650d0a6c696e652074776f0a00fe\n"
		"comment - text/plain 706c61696e206669656c64\n"
		"defects 0\n" );
}

// A quote, CR or LF in a part or file name would end the quoted value or start a header of the
// caller's making: they go out percent-encoded, the way browsers send such names.
TEST( HTTPClientBody, MultipartNamesStayInsideTheirQuotes )
{
	struct Case
	{
		const char *pchName;
		const char *pchFileName;
		const char *pchDisposition;
	};
	// The third name tries to close its quotes and add a file name of its own, and the fourth
	// tries to start a new header line. A percent sign and non-ASCII letters pass unchanged, so
	// "100% sure" stays as it is.
	const Case rgCases[] = {
		{ "plain", nullptr, "form-data; name=\"plain\"" },
		{ "a\"b", nullptr, "form-data; name=\"a%22b\"" },
		{ "q\"; filename=\"x", nullptr, "form-data; name=\"q%22; filename=%22x\"" },
		{ "f\r\nX-Injected: 1", "a\rb\nc\".bin", "form-data; name=\"f%0D%0AX-Injected: 1\"; filename=\"a%0Db%0Ac%22.bin\"" },
		{ "100% sure", "naïve.txt", "form-data; name=\"100% sure\"; filename=\"naïve.txt\"" },
	};
	for ( const Case &c : rgCases )
	{
		SCOPED_TRACE( c.pchDisposition );
		CRequest request( new CHTTPClientRequest( k_EHTTPMethodPOST, "h", "/up", false ) );
		request->m_bMultipartPost = true;
		request->SetPOSTParamRaw( c.pchName, "v", 1, c.pchFileName );
		request->FinalizeRequest();
		const std::string strBoundary = BoundaryOf( *request.Get() );
		EXPECT_EQ( RequestBody( *request.Get() ),
			"--" + strBoundary + "\r\nContent-Disposition: " + c.pchDisposition + "\r\n\r\nv\r\n--" + strBoundary + "--\r\n" );
	}

	// A form-data reader sees exactly the parts that were set, with no header smuggled in.
	CRequest request( new CHTTPClientRequest( k_EHTTPMethodPOST, "h", "/up", false ) );
	request->m_bMultipartPost = true;
	request->SetPOSTParamRaw( "q\"; filename=\"x", "1", 1 );
	// Unencoded, this name would give its part a text/html header. The reader must instead report
	// text/plain and show the whole text as part of the name.
	request->SetPOSTParamRaw( "f\r\nContent-Type: text/html", "2", 1, "a\r\n.bin" );
	request->FinalizeRequest();
	int nStatus = -1;
	const std::string strParts = PartsReadByPython( *request.Get(), &nStatus );
	ASSERT_FALSE( strParts.empty() ) << "python3 is needed for the reference";
	EXPECT_EQ( nStatus, 0 );
	EXPECT_EQ( strParts,
		"q%22; filename=%22x - text/plain 31\n"
		"f%0D%0AContent-Type: text/html a%0D%0A.bin text/plain 32\n"
		"defects 0\n" );
}

// A non-empty body whose recorded parameter count matches the current one is taken as already
// built, so the second run adds nothing and asserts nothing.
TEST( HTTPClientBody, FinalizingTwiceBuildsTheBodyOnce )
{
	CRequest request( new CHTTPClientRequest( k_EHTTPMethodPOST, "h", "/", false ) );
	request->SetPOSTParamRaw( "a", "1", 1 );
	CAssertCapture asserts;
	request->FinalizeRequest();
	request->FinalizeRequest();
	EXPECT_EQ( RequestBody( *request.Get() ), "a=1" );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();

	request->SetPOSTParamRaw( "b", "2", 1 );
	// Now two parameters stand against a recorded count of one. Both assertions fire, and the body
	// stays "a=1" because it is not rebuilt once it holds data.
	request->FinalizeRequest();
	EXPECT_EQ( asserts.CountOf( "Parameters were changed after calculating the POST body" ), 1 ) << asserts.All();
	EXPECT_EQ( asserts.CountOf( "You can't set a body manually AND set POST params" ), 1 ) << asserts.All();
	EXPECT_EQ( RequestBody( *request.Get() ), "a=1" );
	EXPECT_STREQ( RequestHeader( *request.Get(), "Content-Length" ), "3" );
}

// The body is non-empty although no run has recorded the parameter, which is how the mix is
// noticed. The manual bytes win, and the form's Content-Type is not set because that branch is
// skipped.
TEST( HTTPClientBody, ManualBodyWithPostParamsKeepsTheBody )
{
	CRequest request( new CHTTPClientRequest( k_EHTTPMethodPOST, "h", "/", false ) );
	request->SetBodyData( "{}", 2 );
	request->SetPOSTParamRaw( "a", "1", 1 );
	CAssertCapture asserts;
	request->FinalizeRequest();
	EXPECT_EQ( asserts.CountOf( "You can't set a body manually AND set POST params" ), 1 ) << asserts.All();
	EXPECT_EQ( RequestBody( *request.Get() ), "{}" );
	EXPECT_EQ( RequestHeader( *request.Get(), "Content-Type" ), nullptr );
}

TEST( HTTPClientBody, ContentLength )
{
	struct Case
	{
		EHTTPMethod eMethod;
		const char *pszBody;
		uint32_t cubProvided; // 0: no provider
		const char *pszExpected;
		// The text of the asserted expression itself, so renaming a variable inside those
		// assertions means changing these strings too.
		const char *pszAssert;
	};
	// Misuse is asserted but the length still goes out, as the DELETE and GET rows show. Where a
	// provider and a body are both set, the provider's 10 beats the 3 bytes of "abc". 4000000000
	// does not fit a signed 32-bit integer, so the length has to stay unsigned up to the header
	// text.
	const Case cases[] = {
		{ k_EHTTPMethodPUT, "12345", 0, "5", nullptr },
		{ k_EHTTPMethodPATCH, "1", 0, "1", nullptr },
		{ k_EHTTPMethodDELETE, "12345", 0, "5", "nContentLength == 0 || CHTTPUtil::BMethodAllowsRequestBody( m_eRequestMethod )" },
		{ k_EHTTPMethodGET, "12", 0, "2", "nContentLength == 0 || CHTTPUtil::BMethodAllowsRequestBody( m_eRequestMethod )" },
		{ k_EHTTPMethodPOST, "", 4000000000u, "4000000000", nullptr },
		{ k_EHTTPMethodPOST, "abc", 10, "10", "m_bufBody.TellPut() == 0" },
		{ k_EHTTPMethodGET, "", 0, nullptr, nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszExpected ? c.pszExpected : "none" );
		CRequest request( new CHTTPClientRequest( c.eMethod, "h", "/", false ) );
		request->SetBodyData( c.pszBody, ( uint32_t )strlen( c.pszBody ) );
		CFixedBodyProvider provider( c.cubProvided );
		if ( c.cubProvided )
			request->m_pBodyProvider = &provider;
		CAssertCapture asserts;
		request->FinalizeRequest();
		const char *pchLength = RequestHeader( *request.Get(), "Content-Length" );
		if ( c.pszExpected )
			EXPECT_STREQ( pchLength, c.pszExpected );
		else
			EXPECT_EQ( pchLength, nullptr );
		if ( c.pszAssert )
			EXPECT_EQ( asserts.CountOf( c.pszAssert ), 1 ) << asserts.All();
		else
			EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	}

	// A provider with nothing to give is misuse and sends no length.
	CRequest empty( new CHTTPClientRequest( k_EHTTPMethodPOST, "h", "/", false ) );
	CFixedBodyProvider nothing( 0 );
	empty->m_pBodyProvider = &nothing;
	CAssertCapture asserts;
	empty->FinalizeRequest();
	// After the assertion the zero length takes the same path as an empty body, which writes no
	// header.
	EXPECT_EQ( asserts.CountOf( "nContentLength != 0" ), 1 ) << asserts.All();
	EXPECT_EQ( RequestHeader( *empty.Get(), "Content-Length" ), nullptr );
}

} // namespace

TEST( HTTPClientFinalize, CookiesComeFromTheJarOnEveryRunAndRedirectsCarryTheJar )
{
	// Shared by all requests below, and declared first so that this holder is destroyed after
	// theirs.
	CReleasedAtEnd< CCookieContainer > jar( new CCookieContainer );
	CRequest first( new CHTTPClientRequest( k_EHTTPMethodGET, "w.x.y", "/dir/page?q=1", false ) );
	first->SetCookieContainer( jar.Get() );
	first->OnSetCookieReceived( "a=1; Path=/" );
	// A secure cookie offered over plain http is not taken.
	first->OnSetCookieReceived( "s=secret; Path=/; Secure" );
	first->OnSetCookieReceived( "b=2; Path=/" );
	EXPECT_EQ( jar->CountForTesting(), 2 );

	CRequest second( new CHTTPClientRequest( k_EHTTPMethodGET, "w.x.y", "/other?z=1", false ) );
	second->SetCookieContainer( jar.Get() );
	second->FinalizeRequest();
	// Set through one request and sent by another with a different path: both cookies carry
	// Path=/, and the query string is not part of the path they are matched against.
	EXPECT_STREQ( RequestHeader( *second.Get(), "Cookie" ), "b=2;a=1" );
	second->OnSetCookieReceived( "c=3; Path=/" );
	second->FinalizeRequest();
	EXPECT_STREQ( RequestHeader( *second.Get(), "Cookie" ), "c=3;b=2;a=1" ) << "computed anew on every run";

	// The redirect constructor merges the previous headers and then removes Cookie, so the new leg
	// has none until it is finalized and asks the jar for its own host and path.
	CRequest redirected( new CHTTPClientRequest( *second.Get(), "http://w.x.y/next", EHTTPStatusCode( 302 ) ) );
	EXPECT_EQ( redirected->GetCookieContainer(), jar.Get() );
	EXPECT_EQ( RequestHeader( *redirected.Get(), "Cookie" ), nullptr ) << "the old header is not carried";
	redirected->FinalizeRequest();
	EXPECT_STREQ( RequestHeader( *redirected.Get(), "Cookie" ), "c=3;b=2;a=1" );

	CRequest elsewhere( new CHTTPClientRequest( k_EHTTPMethodGET, "other.y", "/", false ) );
	elsewhere->SetCookieContainer( jar.Get() );
	elsewhere->FinalizeRequest();
	// With a jar attached the Cookie header is written even if nothing matches, hence empty and
	// not absent.
	EXPECT_STREQ( RequestHeader( *elsewhere.Get(), "Cookie" ), "" );

	CRequest disabled( new CHTTPClientRequest( k_EHTTPMethodGET, "w.x.y", "/", false ) );
	disabled->SetCookieContainer( jar.Get() );
	// Done last because it switches off the jar for every request that shares it.
	// OnSetCookieReceived checks the flag before storing, so "d" is dropped and a, b and c remain.
	jar->SetEnabled( false );
	disabled->OnSetCookieReceived( "d=4; Path=/" );
	EXPECT_EQ( jar->CountForTesting(), 3 ) << "a disabled jar takes nothing";
}
