/*
 * Checks the response cache's decisions on exchanges built in memory, with no server, disk or
 * waiting. Most tests walk a table: each row gives headers, ages or a status together with the
 * expected verdict, and a failure prints the row's own description. An Exchange supplies the
 * request and response that the policy functions read, and the date headers are written relative
 * to one fixed moment, so results do not depend on when the tests run. Two last tests look at what
 * the policy writes into a response: the Age and Warning headers and the 504 answer.
 */
#include "common/httpclient_internal/httpcachepolicy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "raro1/keyvalues.h"
#include "rtime.h"

namespace
{

// Stands for the moment of storing, passed as rtNow. Offsets from it are in seconds, so k_rtStore
// - 2 * 3600 is two hours earlier.
constexpr uint32_t k_rtStore = 1700000000;

// Writes the date form used in HTTP headers, so that the policy's own parser has to read it back.
std::string HTTPDate( uint32_t rtime )
{
	char sz[ 128 ];
	CRTime::RTime32Strftime( sz, rtime, "%a, %d %b %Y %H:%M:%S GMT", false );
	return sz;
}

typedef std::vector< std::pair< std::string, std::string > > Headers;

// One request with its response, by default a plain http GET answered with 200 and no headers.
// Tests change the members directly for what the constructor does not take, such as https, a range
// or a body.
struct Exchange
{
	explicit Exchange( int nStatus = 200, const Headers &responseHeaders = {}, const Headers &requestHeaders = {},
		EHTTPMethod eMethod = k_EHTTPMethodGET )
		: request( eMethod, "h.example", "/a", false )
	{
		response.SetStatusCode( ( EHTTPStatusCode )nStatus );
		for ( const auto &header : responseHeaders )
			response.SetHeaderValue( header.first.c_str(), header.second.c_str() );
		// The true makes FindKey create the key when it is missing.
		for ( const auto &header : requestHeaders )
			request.m_pkvRequestHeaders->FindKey( header.first.c_str(), true )->SetString( header.second.c_str() );
	}
	// Passes the exchange as successful, so that method, status, headers and size decide. The
	// failed case has to call BIsResponseCacheable itself.
	bool BCacheable( bool *pbInvalidate = nullptr, bool bAllowHTTPS = false )
	{
		return BIsResponseCacheable( request, response, true, bAllowHTTPS, pbInvalidate );
	}
	CHTTPClientRequest request;
	CHTTPClientResponse response;
};

// Null for a missing header, which lets a test tell "not set" from "set to an empty text".
const char *ResponseHeader( CHTTPClientResponse &response, const char *pchName )
{
	KeyValues *pkv = response.GetResponseHeaders()->FindKey( pchName );
	return pkv ? pkv->GetString() : nullptr;
}

// Covers each source of a lifetime and the order in which they are tried.
TEST( HTTPCachePolicy, FreshnessLifetime )
{
	struct Case
	{
		Headers headers;
		int64_t nLifetime;
	};
	// In the first row s-maxage wins although max-age stands before it. The bare "max-age" falls
	// through to Expires minus Date, 3600. The Last-Modified rows land in each tier: two days 600,
	// two hours 60, ten minutes 5, thirty seconds 0. An Expires without a Date gives nothing, so
	// the "yesterday" row ends at 0.
	const Case rgCases[] = {
		{ { { "Cache-Control", "max-age=60, s-maxage=10" } }, 10 },
		{ { { "Cache-Control", "max-age=60" } }, 60 },
		{ { { "Cache-Control", "max-age=abc" } }, 0 },
		{ { { "Cache-Control", "max-age=-5" } }, 0 },
		{ { { "Cache-Control", "max-age" }, { "Date", HTTPDate( k_rtStore ) }, { "Expires", HTTPDate( k_rtStore + 3600 ) } }, 3600 },
		{ { { "Date", HTTPDate( k_rtStore ) }, { "Expires", HTTPDate( k_rtStore - 10 ) } }, 0 },
		{ { { "Last-Modified", HTTPDate( k_rtStore - 2 * 86400 ) } }, 600 },
		{ { { "Last-Modified", HTTPDate( k_rtStore - 2 * 3600 ) } }, 60 },
		{ { { "Last-Modified", HTTPDate( k_rtStore - 600 ) } }, 5 },
		{ { { "Last-Modified", HTTPDate( k_rtStore - 30 ) } }, 0 },
		// A Last-Modified from the future gives no heuristic lifetime, whether later than now or than Date.
		{ { { "Last-Modified", HTTPDate( k_rtStore + 2 * 86400 ) } }, 0 },
		{ { { "Last-Modified", HTTPDate( k_rtStore + 1 ) } }, 0 },
		{ { { "Last-Modified", HTTPDate( k_rtStore - 2 * 86400 ) }, { "Date", HTTPDate( k_rtStore - 3 * 86400 ) } }, 0 },
		{ { { "Last-Modified", HTTPDate( k_rtStore - 2 * 86400 ) }, { "Date", HTTPDate( k_rtStore - 2 * 86400 ) } }, 600 },
		{ { { "Last-Modified", "yesterday" }, { "Expires", HTTPDate( k_rtStore + 60 ) } }, 0 },
		{ {}, 0 },
	};
	for ( const Case &c : rgCases )
	{
		Exchange exchange( 200, c.headers );
		EXPECT_EQ( ComputeFreshnessLifetime( exchange.response, k_rtStore ), c.nLifetime ) << c.headers.front().first << ": "
																							 << c.headers.front().second;
	}
}

// Covers the rules that depend on the status and headers of a GET; method, size, range and https
// have their own test below.
TEST( HTTPCachePolicy, WhatIsStored )
{
	const std::string strDate = HTTPDate( k_rtStore ), strLater = HTTPDate( k_rtStore + 60 ), strEarlier = HTTPDate( k_rtStore - 60 );
	struct Case
	{
		const char *pchWhat;
		int nStatus;
		Headers response;
		Headers request;
		bool bStored;
	};
	// Rows come in pairs where one detail turns the verdict. An ETag alone stores a 200 but not a
	// 302, and "public" turns the refusal of an Authorization request into a yes. The refused rows
	// for private, no-store, Vary and Content-Range also carry max-age=60, so the refusal cannot
	// come from missing freshness.
	const Case rgCases[] = {
		{ "302 with max-age", 302, { { "Cache-Control", "max-age=60" } }, {}, true },
		{ "302 with only a validator", 302, { { "ETag", "\"v1\"" } }, {}, false },
		{ "307 with a later Expires", 307, { { "Date", strDate }, { "Expires", strLater } }, {}, true },
		{ "200 with only a validator", 200, { { "ETag", "\"v1\"" } }, {}, true },
		{ "200 with Last-Modified", 200, { { "Last-Modified", strEarlier } }, {}, true },
		{ "200 with a later Expires", 200, { { "Date", strDate }, { "Expires", strLater } }, {}, true },
		{ "200 with an earlier Expires", 200, { { "Date", strDate }, { "Expires", strEarlier } }, {}, false },
		{ "200 without freshness", 200, {}, {}, false },
		{ "404", 404, { { "Cache-Control", "max-age=60" } }, {}, false },
		{ "410", 410, { { "Cache-Control", "max-age=60" } }, {}, true },
		{ "private", 200, { { "Cache-Control", "private, max-age=60" } }, {}, false },
		{ "Authorization without public", 200, { { "Cache-Control", "max-age=60" } }, { { "Authorization", "Basic eA==" } }, false },
		{ "Authorization with public", 200, { { "Cache-Control", "public, max-age=60" } }, { { "Authorization", "Basic eA==" } }, true },
		{ "no-store in the response", 200, { { "Cache-Control", "no-store, max-age=60" } }, {}, false },
		{ "no-store in the request", 200, { { "Cache-Control", "max-age=60" } }, { { "Cache-Control", "no-store" } }, false },
		{ "Vary accept-encoding", 200, { { "Cache-Control", "max-age=60" }, { "Vary", "accept-encoding" } }, {}, true },
		{ "Vary with User-Agent", 200, { { "Cache-Control", "max-age=60" }, { "Vary", "Accept-Encoding, User-Agent" } }, {}, false },
		{ "Content-Range", 200, { { "Cache-Control", "max-age=60" }, { "Content-Range", "bytes 0-1/2" } }, {}, false },
	};
	for ( const Case &c : rgCases )
	{
		Exchange exchange( c.nStatus, c.response, c.request );
		EXPECT_EQ( exchange.BCacheable(), c.bStored ) << c.pchWhat;
	}
}

// The response allows storing throughout with max-age=60, so each refusal comes from the request,
// the outcome or the body size.
TEST( HTTPCachePolicy, RequestSideLimitsOnStoring )
{
	const Headers maxAge = { { "Cache-Control", "max-age=60" } };
	{
		Exchange exchange( 200, maxAge );
		EXPECT_FALSE( BIsResponseCacheable( exchange.request, exchange.response, false, false, nullptr ) ) << "failed request";
		// A start without an end is already a range.
		exchange.request.m_ulRangeStart = 5;
		EXPECT_FALSE( exchange.BCacheable() ) << "range";
	}
	{
		// The same https exchange is refused or stored purely by the caller's permission.
		Exchange exchange( 200, maxAge );
		exchange.request.m_bHTTPS = true;
		EXPECT_FALSE( exchange.BCacheable( nullptr, false ) );
		EXPECT_TRUE( exchange.BCacheable( nullptr, true ) );
	}
	// The limit itself is still allowed: a body of exactly 4 MiB is stored, and one byte more is
	// refused.
	for ( uint32_t cubBody : { k_cubHTTPCacheMaxBody, k_cubHTTPCacheMaxBody + 1 } )
	{
		Exchange exchange( 200, maxAge );
		std::string strBody( cubBody, 'x' );
		exchange.response.SetDecodedBodyData( strBody.data(), cubBody );
		EXPECT_EQ( exchange.BCacheable(), cubBody == k_cubHTTPCacheMaxBody ) << cubBody;
	}
	struct MethodCase
	{
		EHTTPMethod eMethod;
		bool bInvalidates;
	};
	// Not being stored and invalidating are separate answers: OPTIONS is refused yet leaves stored
	// responses alone, while HEAD is stored.
	for ( const MethodCase &c : { MethodCase{ k_EHTTPMethodPOST, true }, MethodCase{ k_EHTTPMethodPUT, true }, MethodCase{ k_EHTTPMethodDELETE, true },
			  MethodCase{ k_EHTTPMethodPATCH, true }, MethodCase{ k_EHTTPMethodOPTIONS, false }, MethodCase{ k_EHTTPMethodHEAD, false } } )
	{
		Exchange exchange( 200, maxAge, {}, c.eMethod );
		// Starts at false for each method, because the policy only ever sets it and an earlier
		// POST would otherwise show through.
		bool bInvalidate = false;
		EXPECT_EQ( exchange.BCacheable( &bInvalidate ), c.eMethod == k_EHTTPMethodHEAD ) << c.eMethod;
		EXPECT_EQ( bInvalidate, c.bInvalidates ) << c.eMethod;
	}
}

// Each refusal changes one thing about a request that is otherwise looked up.
TEST( HTTPCachePolicy, WhichRequestsAreLookedUp )
{
	EXPECT_TRUE( BShouldCheckCache( Exchange().request, false, false ) );
	EXPECT_TRUE( BShouldCheckCache( Exchange( 200, {}, {}, k_EHTTPMethodHEAD ).request, false, false ) );
	EXPECT_FALSE( BShouldCheckCache( Exchange().request, true, false ) );
	EXPECT_FALSE( BShouldCheckCache( Exchange( 200, {}, {}, k_EHTTPMethodPOST ).request, false, false ) );
	// The lower-case "if-none-match" shows that header names match without regard to case, and the
	// empty values show that presence alone keeps the request from the cache.
	for ( const char *pchHeader : { "If-Modified-Since", "if-none-match", "If-Unmodified-Since", "If-Match", "If-Range" } )
		EXPECT_FALSE( BShouldCheckCache( Exchange( 200, {}, { { pchHeader, "" } } ).request, false, false ) ) << pchHeader;
	Exchange https;
	https.request.m_bHTTPS = true;
	EXPECT_FALSE( BShouldCheckCache( https.request, false, false ) );
	EXPECT_TRUE( BShouldCheckCache( https.request, false, true ) );
}

// The lifetime is given directly here instead of being computed from the headers, so each row
// tests only the decision between serving and validating.
TEST( HTTPCachePolicy, ServeOrRevalidate )
{
	struct Case
	{
		const char *pchRequestCC;
		const char *pchResponseCC;
		int64_t nLifetime;
		uint32_t unAge;
		bool bValidate;
	};
	// The first rows have 30 s left of 60: a request max-age of 20 is exceeded by the age of 30
	// and one of 40 is not, while min-fresh=40 asks for more than is left. max-age=0 forces
	// validation even at age 0. With lifetime 0 and age 0 the response is stale, and a bare
	// max-stale lets it through.
	const Case rgCases[] = {
		{ "", "max-age=60", 60, 30, false },
		{ "no-cache", "max-age=60", 60, 30, true },
		{ "max-age=20", "max-age=60", 60, 30, true },
		{ "max-age=40", "max-age=60", 60, 30, false },
		{ "max-age=0", "max-age=60", 60, 0, true },
		{ "min-fresh=40", "max-age=60", 60, 30, true },
		{ "min-fresh=20", "max-age=60", 60, 30, false },
		{ "", "max-age=60, must-revalidate", 60, 30, true },
		{ "", "no-cache", 60, 30, true },
		{ "", "", 0, 0, true },
		{ "", "max-age=10", 10, 50, true },
		{ "max-stale=100", "max-age=10", 10, 50, false },
		{ "max-stale=40", "max-age=10", 10, 50, true },
		{ "max-stale", "max-age=10", 10, 50, false },
		{ "max-stale", "", 0, 0, false },
	};
	for ( const Case &c : rgCases )
	{
		EXPECT_EQ( BCachedResponseNeedsValidation( "/a", c.pchRequestCC, c.pchResponseCC, c.nLifetime, c.unAge ), c.bValidate )
			<< "request \"" << c.pchRequestCC << "\", response \"" << c.pchResponseCC << "\", L " << c.nLifetime << ", age " << c.unAge;
	}
}

// Age 50 against lifetime 10 is stale and gets the warning; age 30 against 60 is fresh and gets
// none.
TEST( HTTPCachePolicy, ServedResponsesCarryAgeAndStaleWarning )
{
	Exchange stale;
	SetCachedResponseAge( stale.response, 50 );
	AddStaleWarningIfStale( stale.response, 10, 50 );
	EXPECT_STREQ( ResponseHeader( stale.response, "Age" ), "50" );
	EXPECT_STREQ( ResponseHeader( stale.response, "Warning" ), "100 127.0.0.1 stale" );

	// An earlier warning must survive, with the new one added behind it.
	Exchange warned( 200, { { "Warning", "199 - \"old\"" } } );
	AddStaleWarningIfStale( warned.response, 10, 50 );
	EXPECT_STREQ( ResponseHeader( warned.response, "Warning" ), "199 - \"old\",100 127.0.0.1 stale" );

	Exchange fresh;
	AddStaleWarningIfStale( fresh.response, 60, 30 );
	EXPECT_EQ( ResponseHeader( fresh.response, "Warning" ), nullptr );
}

// Compares the whole body, so the status name must appear in both the title and the heading.
TEST( HTTPCachePolicy, GatewayTimeoutAnswer )
{
	Exchange exchange;
	SetGatewayTimeoutResponse( exchange.response );
	EXPECT_EQ( ( int )exchange.response.GetStatusCode(), 504 );
	CUtlBuffer *pBody = exchange.response.GetBodyBuffer();
	// The length comes from TellPut, so a terminating zero stored along with the text would fail
	// the comparison.
	EXPECT_EQ( std::string( ( const char * )pBody->Base(), pBody->TellPut() ),
		"<html>\n<head>\n<title>504 Gateway Time-out</title>\n</head>\n<body>\n<h1>Gateway Time-out</h1>\n</body>\n</html>" );
	// The cache's own 504 is never stored.
	exchange.response.SetHeaderValue( "Cache-Control", "max-age=60" );
	// With max-age=60 set, the status is the only thing left that can refuse it.
	EXPECT_FALSE( exchange.BCacheable() );
}

} // namespace
