/*
 * Pins down how a response stores a received body, how a size limit cuts that short, and how a
 * wiping response zeroes its contents. The encoding and limit tables put an older body in place
 * first, so that a cleared body can be told from an untouched one, and send each row through both
 * the pointer and the buffer overload. Freed memory cannot be inspected, so the wipe tests install
 * an observer that copies a block when it is reported as zeroed. Those copies go into one
 * process-wide list, which the fixture empties before a test and the tests read after a Release or
 * a Reset.
 */
#include "common/httpclient/httpclientresponse.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/httpclient/testsupport/httpclienttest.h"
#include "common/zip/testsupport/gzipofzeros.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"

namespace
{

typedef CReleasedAtEnd< CHTTPClientResponse > CResponse;

// The length comes from TellPut, the count of bytes written, so a body holding zero bytes is
// compared whole and not cut at the first one.
std::string Body( CHTTPClientResponse &response )
{
	return std::string( ( const char * )response.m_bufBody.Base(), ( size_t )response.m_bufBody.TellPut() );
}

const std::string &PlainFixture()
{
	// Read once and kept until the process ends, so the case tables may hold references to it.
	static const std::string s_str = ReadText( KESTREL_TESTDATA_DIR "/body.txt" );
	return s_str;
}

const std::string &GzipFixture()
{
	static const std::string s_str = ReadText( KESTREL_TESTDATA_DIR "/body.txt.gz" );
	return s_str;
}

TEST( HTTPClientResponseBody, StoredOrInflatedByContentEncoding )
{
	std::string strCorrupt = GzipFixture();
	// XOR with a non-zero mask is certain to change the byte, whatever the fixture holds there.
	strCorrupt[ strCorrupt.size() / 2 ] ^= 0x55;
	// A gzip stream ends in an 8-byte trailer (checksum and size), so cutting 9 bytes removes all
	// of it and the last byte of the compressed data too.
	const std::string strTruncated = GzipFixture().substr( 0, GzipFixture().size() - 9 );
	struct Case
	{
		const char *pszEncoding; // null: no header
		const std::string &strData;
		bool bResult;
		// The rows refer to strings owned elsewhere, so those strings are declared ahead of the
		// table and must outlive it.
		const std::string &strBody;
	};
	const std::string strNothing;
	// Without a gzip coding the gzip file is stored still compressed; with one, in any letter
	// case, the plain text is expected. The last three rows fail in the data, at the end of the
	// stream, and for not being gzip at all.
	const Case cases[] = {
		{ nullptr, GzipFixture(), true, GzipFixture() },
		{ "", GzipFixture(), true, GzipFixture() },
		{ "none", GzipFixture(), true, GzipFixture() },
		{ "Identity", GzipFixture(), true, GzipFixture() },
		{ "gzip", GzipFixture(), true, PlainFixture() },
		{ "GZIP", GzipFixture(), true, PlainFixture() },
		{ "x-gzip", GzipFixture(), true, PlainFixture() },
		{ "gzip", strCorrupt, false, strNothing },
		{ "gzip", strTruncated, false, strNothing },
		{ "gzip", PlainFixture(), false, strNothing },
	};
	// With an empty plain text, a body that inflated and a body that was refused would look the
	// same.
	ASSERT_FALSE( PlainFixture().empty() );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszEncoding ? c.pszEncoding : "(none)" );
		for ( bool bBufferOverload : { false, true } )
		{
			SCOPED_TRACE( bBufferOverload ? "buffer" : "pointer" );
			CResponse response( new CHTTPClientResponse );
			if ( c.pszEncoding )
				response->SetHeaderValue( "Content-Encoding", c.pszEncoding );
			// A stored body must replace this text and not be appended to it, and a gzip body that
			// fails must clear it.
			response->m_bufBody.PutStringWithoutTerminator( "previous body" );
			CAssertCapture asserts;
			bool bResult;
			if ( bBufferOverload )
			{
				// Made afresh for each row, because the call may swap the response's previous body
				// into it.
				CUtlBuffer buf;
				buf.Put( c.strData.data(), ( int )c.strData.size() );
				bResult = response->BSetBodyData( buf );
			}
			else
			{
				bResult = response->BSetBodyData( c.strData.data(), ( uint32_t )c.strData.size() );
			}
			EXPECT_EQ( bResult, c.bResult );
			EXPECT_EQ( Body( *response.Get() ), c.strBody );
			// A body that will not inflate is bad input and is told by the result alone; the
			// assert is kept for an unknown coding.
			EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
			// The header describes what was received, not what is stored.
			if ( c.pszEncoding )
			{
				EXPECT_STREQ( response->m_pkvResponseHeaders->FindKey( "Content-Encoding" )->GetString(), c.pszEncoding );
			}
		}
	}
}

TEST( HTTPClientResponseBody, BufferOverloadSwapsInsteadOfCopying )
{
	CResponse response( new CHTTPClientResponse );
	response->m_bufBody.PutStringWithoutTerminator( "old" );
	CUtlBuffer buf;
	buf.PutStringWithoutTerminator( "new body" );
	// Taken before the call: finding the same address in the response afterwards shows that the
	// memory itself changed hands.
	const unsigned char *pubNew = buf.Base();
	EXPECT_TRUE( response->BSetBodyData( buf ) );
	EXPECT_EQ( response->m_bufBody.Base(), pubNew );
	EXPECT_EQ( Body( *response.Get() ), "new body" );
	EXPECT_EQ( std::string( ( const char * )buf.Base(), ( size_t )buf.TellPut() ), "old" );

	// An inflated body is new memory; the caller keeps its bytes.
	response->SetHeaderValue( "Content-Encoding", "gzip" );
	CUtlBuffer gz;
	gz.Put( GzipFixture().data(), ( int )GzipFixture().size() );
	EXPECT_TRUE( response->BSetBodyData( gz ) );
	EXPECT_EQ( Body( *response.Get() ), PlainFixture() );
	EXPECT_EQ( std::string( ( const char * )gz.Base(), ( size_t )gz.TellPut() ), GzipFixture() );
}

TEST( HTTPClientResponseBody, GzipThatInflatesPastTheLimitIsRefused )
{
	// One byte over the cap, 536870913 bytes, is the smallest size that must be refused. Here the
	// trailer states that size honestly.
	std::string strHuge = GzipOfZeros( ( uint64_t )CHTTPClientResponse::k_cubMaxInflatedBody + 1 );
	// The same stream with a trailer that claims a small size: the inflation itself must stop.
	std::string strLying = strHuge;
	const uint32_t unClaimed = 1000;
	// The last four bytes of a gzip stream hold the inflated size, low byte first, so this copy
	// makes the trailer claim 1000 on a little-endian machine.
	memcpy( &strLying[ strLying.size() - 4 ], &unClaimed, sizeof( unClaimed ) );
	for ( const std::string *pGzip : { &strHuge, &strLying } )
	{
		CResponse response( new CHTTPClientResponse );
		response->SetHeaderValue( "Content-Encoding", "gzip" );
		EXPECT_FALSE( response->BSetBodyData( pGzip->data(), ( uint32_t )pGzip->size() ) );
		// Nothing that was inflated before the refusal may stay behind as a partial body.
		EXPECT_EQ( response->m_bufBody.TellPut(), 0 );
	}

	// A small stream of the same kind inflates: it is the size that is refused.
	const std::string strSmall = GzipOfZeros( 1000 );
	CResponse response( new CHTTPClientResponse );
	response->SetHeaderValue( "Content-Encoding", "gzip" );
	EXPECT_TRUE( response->BSetBodyData( strSmall.data(), ( uint32_t )strSmall.size() ) );
	EXPECT_EQ( Body( *response.Get() ), std::string( 1000, '\0' ) );
}

TEST( HTTPClientResponseBody, ARequestsLimitHoldsTheBodyAsStoredNotAsReceived )
{
	constexpr uint32_t k_cubLimit = 1000;
	const std::string strAtLimit = GzipOfZeros( k_cubLimit );
	const std::string strPastLimit = GzipOfZeros( k_cubLimit + 1 );
	// Small on the wire, far past the limit inflated: refused on its trailer's size before anything
	// is inflated.
	const std::string strBomb = GzipOfZeros( 64u << 20 );
	// The same stream with a trailer claiming the limit: the inflation itself stops there.
	std::string strLying = strBomb;
	// The claimed 1000 is within the limit, so a check of the trailer alone would let this stream
	// through.
	memcpy( &strLying[ strLying.size() - 4 ], &k_cubLimit, sizeof( k_cubLimit ) );
	std::string strCorrupt = strAtLimit;
	strCorrupt[ strCorrupt.size() / 2 ] ^= 0x55;
	struct Case
	{
		const char *pszName;
		const char *pszEncoding; // null: no header
		bool bKeepEncoding;
		const std::string &strData;
		uint32_t cubLimit;
		EResult eResult;
		// Held by value, unlike the table above, because some rows build their expected text in
		// place.
		std::string strBody;
	};
	const std::string strNothing;
	const std::string strIdentityAtLimit( k_cubLimit, 'i' );
	const std::string strIdentityPastLimit( k_cubLimit + 1, 'i' );
	// The two kinds of refusal differ in their result. An honest trailer of 1001 against a limit
	// of 1000 gives k_EResultLimitExceeded; a trailer that claims 1000 for 64 MiB gives
	// k_EResultDataCorruption, since the stream contradicts itself. In the last row the gzip bytes
	// are stored as received, so the limit is set one below their own count.
	const Case cases[] = {
		{ "identity at the limit", nullptr, false, strIdentityAtLimit, k_cubLimit, k_EResultOK, strIdentityAtLimit },
		{ "identity past the limit", nullptr, false, strIdentityPastLimit, k_cubLimit, k_EResultLimitExceeded, strNothing },
		{ "gzip inflating to the limit", "gzip", false, strAtLimit, k_cubLimit, k_EResultOK, std::string( k_cubLimit, '\0' ) },
		{ "gzip inflating a byte past it", "gzip", false, strPastLimit, k_cubLimit, k_EResultLimitExceeded, strNothing },
		{ "gzip inflating to 64 MiB", "x-gzip", false, strBomb, k_cubLimit, k_EResultLimitExceeded, strNothing },
		{ "gzip whose trailer understates it", "gzip", false, strLying, k_cubLimit, k_EResultDataCorruption, strNothing },
		{ "corrupt gzip", "gzip", false, strCorrupt, k_cubLimit, k_EResultDataCorruption, strNothing },
		{ "no limit of the request's own", "gzip", false, strPastLimit, 0, k_EResultOK, std::string( k_cubLimit + 1, '\0' ) },
		{ "coding kept: the bytes as received count", "gzip", true, strPastLimit, uint32_t( strPastLimit.size() - 1 ), k_EResultLimitExceeded,
			strNothing },
	};
	ASSERT_FALSE( strBomb.empty() );
	// Under 1,024,000 bytes on the wire against 67,108,864 inflated, so a size check on the
	// received bytes could not stand in for one on the inflated ones.
	ASSERT_LT( strBomb.size(), k_cubLimit * 1024u ) << "the bomb is small on the wire";
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		for ( bool bBufferOverload : { false, true } )
		{
			SCOPED_TRACE( bBufferOverload ? "buffer" : "pointer" );
			CResponse response( new CHTTPClientResponse );
			// The flag has to be in place before the body is stored, as it decides whether the
			// bytes are inflated.
			response->m_bKeepContentEncoding = c.bKeepEncoding;
			if ( c.pszEncoding )
				response->SetHeaderValue( "Content-Encoding", c.pszEncoding );
			response->m_bufBody.PutStringWithoutTerminator( "previous body" );
			EResult eResult;
			if ( bBufferOverload )
			{
				CUtlBuffer buf;
				buf.Put( c.strData.data(), ( int )c.strData.size() );
				eResult = response->SetBodyDataWithin( buf, c.cubLimit );
			}
			else
			{
				eResult = response->SetBodyDataWithin( c.strData.data(), ( uint32_t )c.strData.size(), c.cubLimit );
			}
			EXPECT_EQ( eResult, c.eResult );
			// Compared whole but never printed: a body taken past the limit is many MiB.
			EXPECT_TRUE( Body( *response.Get() ) == c.strBody ) << "a body of " << response->m_bufBody.TellPut() << " bytes";
			// Whatever was refused never took more memory than the limit allows for.
			if ( c.cubLimit != 0 )
			{
				// Size is the memory allocated, not the bytes written. For a limit of 1000, twice
				// the limit is 2000, so the floor of 65536 applies, which leaves room for the
				// buffer's growth and is still far below 64 MiB. The row with limit 0 has no such
				// bound.
				EXPECT_LE( ( uint32_t )response->m_bufBody.Size(), std::max< uint32_t >( 2 * c.cubLimit, 65536 ) );
			}
		}
	}
}

TEST( HTTPClientResponseBody, UnknownEncodingIsRefusedUnlessKept )
{
	// The last value names two codings; the header is matched as a whole, so a list is unknown
	// even when it contains "gzip".
	for ( const char *pszEncoding : { "br", "deflate", "gzip, identity" } )
	{
		SCOPED_TRACE( pszEncoding );
		CResponse response( new CHTTPClientResponse );
		response->SetHeaderValue( "Content-Encoding", pszEncoding );
		response->m_bufBody.PutStringWithoutTerminator( "old" );
		// Lives through both stores below, so the final count of 1 shows that the second one
		// raised no assert.
		CAssertCapture asserts;
		EXPECT_FALSE( response->BSetBodyData( "raw", 3 ) );
		EXPECT_EQ( asserts.CountOf( "Unknown content encoding in CHTTPResponse::BSetBodyData()" ), 1 ) << asserts.All();
		// Unlike a gzip body that fails to inflate, an unknown coding leaves the previous body in
		// place.
		EXPECT_EQ( Body( *response.Get() ), "old" );

		// A caller that keeps the encoding takes the bytes as they came, gzip included.
		response->m_bKeepContentEncoding = true;
		EXPECT_TRUE( response->BSetBodyData( "raw", 3 ) );
		EXPECT_EQ( Body( *response.Get() ), "raw" );
		EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
	}
	CResponse kept( new CHTTPClientResponse );
	kept->m_bKeepContentEncoding = true;
	kept->SetHeaderValue( "Content-Encoding", "gzip" );
	EXPECT_TRUE( kept->BSetBodyData( GzipFixture().data(), ( uint32_t )GzipFixture().size() ) );
	EXPECT_EQ( Body( *kept.Get() ), GzipFixture() );
}

TEST( HTTPClientResponseBody, DecodedBodyRewritesTheEncodingWhenKept )
{
	struct Case
	{
		bool bKeepEncoding;
		const char *pszEncoding;
		const char *pszExpected; // null: no header
	};
	// The rewrite needs both the flag and a header that is already there: without the flag "gzip"
	// stays, and without a header none is added.
	const Case cases[] = {
		{ true, "gzip", "identity" },
		{ false, "gzip", "gzip" },
		{ true, nullptr, nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszExpected ? c.pszExpected : "none" );
		CResponse response( new CHTTPClientResponse );
		response->m_bKeepContentEncoding = c.bKeepEncoding;
		if ( c.pszEncoding )
			response->SetHeaderValue( "Content-Encoding", c.pszEncoding );
		response->m_bufBody.PutStringWithoutTerminator( "previous" );
		EXPECT_TRUE( response->SetDecodedBodyData( "decoded", 7 ) );
		EXPECT_EQ( Body( *response.Get() ), "decoded" );
		KeyValues *pkvEncoding = response->m_pkvResponseHeaders->FindKey( "Content-Encoding" );
		if ( c.pszExpected )
			EXPECT_STREQ( pkvEncoding ? pkvEncoding->GetString() : "", c.pszExpected );
		else
			EXPECT_EQ( pkvEncoding, nullptr );
	}
}

// Copies of the blocks a wiping response reported, taken when it reported them.
std::vector< std::string > &WipedBlocks()
{
	// The observer is a plain function pointer with no context argument, so it can reach its list
	// only through something global.
	static std::vector< std::string > s_vecBlocks;
	return s_vecBlocks;
}

void RecordWipedBlock( const void *pvBytes, size_t cubBytes ) { WipedBlocks().emplace_back( ( const char * )pvBytes, cubBytes ); }

class HTTPClientResponseWipe : public testing::Test
{
protected:
	void SetUp() override
	{
		WipedBlocks().clear();
		CHTTPClientResponse::SetWipeObserverForTesting( RecordWipedBlock );
	}
	// The observer belongs to the class, not to one response, so it would go on recording in later
	// tests if it were left set.
	void TearDown() override { CHTTPClientResponse::SetWipeObserverForTesting( nullptr ); }

	// The caller owns the one reference. The two headers are set in the order in which
	// ExpectWipedSecrets looks for their blocks, and storing the first body must itself report no
	// block.
	static CHTTPClientResponse *NewSecretResponse( bool bWipe )
	{
		CHTTPClientResponse *pResponse = new CHTTPClientResponse;
		pResponse->m_bWipeOnDestroy = bWipe;
		pResponse->SetHeaderValue( "Set-Cookie", "session=0123456789abcdef0123456789abcdef; Secure" );
		pResponse->SetHeaderValue( "X-Short", "k" );
		pResponse->BSetBodyData( "account secret", 14 );
		return pResponse;
	}

	// Every reported block is zero, and together they cover the body and both header values.
	static void ExpectWipedSecrets()
	{
		std::vector< size_t > vecSizes;
		for ( const std::string &strBlock : WipedBlocks() )
		{
			EXPECT_EQ( strBlock, std::string( strBlock.size(), '\0' ) );
			vecSizes.push_back( strBlock.size() );
		}
		// Exactly three blocks, the body first and then the header values in the order they were
		// set. The values count 48 bytes and 1 byte, without a terminator.
		ASSERT_EQ( vecSizes.size(), 3u );
		EXPECT_GE( vecSizes[ 0 ], 14u ); // the body's whole block
		EXPECT_EQ( vecSizes[ 1 ], strlen( "session=0123456789abcdef0123456789abcdef; Secure" ) );
		EXPECT_EQ( vecSizes[ 2 ], 1u );
	}
};

TEST_F( HTTPClientResponseWipe, BodyAndHeaderValuesAreZeroedBeforeTheyAreFreed )
{
	// Drops the only reference, so the response is destroyed, and its blocks reported, before the
	// next line runs.
	NewSecretResponse( true )->Release();
	ExpectWipedSecrets();

	WipedBlocks().clear();
	NewSecretResponse( false )->Release();
	EXPECT_TRUE( WipedBlocks().empty() );
}

TEST_F( HTTPClientResponseWipe, ResetWipesAndKeepsOnlyTheWipeFlag )
{
	// The holder takes over the reference from NewSecretResponse and releases it when the test
	// ends.
	CResponse response( NewSecretResponse( true ) );
	response->m_cubBodyBytesReceived = 14;
	response->m_cubExpectedBodyLength = 14;
	// Each flag and count starts away from its cleared value, so a member that Reset forgot would
	// show.
	response->m_bHTTP11Response = response->m_bSentOverHTTP2 = response->m_bHTTPS = true;
	response->m_bCertificateHostMatched = response->m_bKeepContentEncoding = true;
	response->m_bConnectionReused = response->m_bServedFromCache = true;
	response->m_strActualUrl = "https://h/";
	response->Reset();
	ExpectWipedSecrets();

	EXPECT_TRUE( response->m_bWipeOnDestroy );
	EXPECT_EQ( response->m_cubBodyBytesReceived, 0u );
	EXPECT_EQ( response->m_cubExpectedBodyLength, 0u );
	for ( bool bFlag : { response->m_bHTTP11Response, response->m_bSentOverHTTP2, response->m_bHTTPS, response->m_bCertificateHostMatched,
			  response->m_bKeepContentEncoding, response->m_bConnectionReused, response->m_bServedFromCache } )
		EXPECT_FALSE( bFlag );
	// A reset response reads as status 500, so it cannot pass for a success before a real status
	// is set.
	EXPECT_EQ( response->GetStatusCode(), 500 );
	EXPECT_EQ( response->m_pkvResponseHeaders->GetFirstSubKey(), nullptr );
	EXPECT_EQ( response->m_bufBody.TellPut(), 0 );
}

} // namespace
