/*
 * Checks the Base64 and base64url functions of CCrypto against fixture rows, hand-written cases
 * and a sweep of buffer sizes. The Encode and Decode helpers give the functions a buffer with one
 * guard byte beyond the stated capacity, so a write past the end shows up as a changed guard.
 * WithLineBreaks builds the expected line-broken text independently of the encoder. Tests that
 * provoke assertions hold a CAssertCapture while they do so and then count the messages, which
 * ties them to the exact assertion texts.
 */
#include "common/crypto/crypto.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/crypto_test_fixtures.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlstring.h"

namespace
{

// Encodes with exactly the capacity that Base64EncodeMaxOutput reports, so a size that is one too
// small would fail the call.
std::string Encode( const std::string &strData, const char *pszLineBreak )
{
	uint32_t cch = CCrypto::Base64EncodeMaxOutput( uint32_t( strData.size() ), pszLineBreak );
	// The extra '#' lies outside the capacity passed in and must survive.
	std::vector< char > text( cch + 1, '#' );
	EXPECT_TRUE( CCrypto::Base64Encode( strData.data(), uint32_t( strData.size() ), text.data(), &cch, pszLineBreak ) );
	EXPECT_EQ( text[ cch ], '\0' );
	EXPECT_EQ( text.back(), '#' );
	return std::string( text.data(), cch );
}

// Decodes into a buffer of the given capacity; the result and the bytes reported.
bool Decode( const std::string &strText, uint32_t cubCapacity, bool bIgnoreInvalid, std::string *pstrOut )
{
	// The extra byte is the guard. It also keeps data() non-null at capacity 0, where a null
	// pointer would turn the call into a size query.
	std::vector< uint8_t > bytes( cubCapacity + 1, 0xEE );
	uint32_t cub = cubCapacity;
	const bool bResult = CCrypto::Base64Decode( strText.c_str(), bytes.data(), &cub, bIgnoreInvalid );
	EXPECT_EQ( bytes[ cubCapacity ], 0xEE ) << "written past the capacity";
	*pstrOut = std::string( reinterpret_cast< const char * >( bytes.data() ), cub );
	return bResult;
}

// The reference text with a line break after every 72 characters and at the end.
std::string WithLineBreaks( const std::string &strBase64, const std::string &strLineBreak )
{
	std::string str;
	for ( size_t i = 0; i < strBase64.size(); i += 72 )
		str += strBase64.substr( i, 72 ) + strLineBreak;
	// Empty text still gets one line break, matching what the encoder writes for empty input.
	return strBase64.empty() ? strLineBreak : str;
}

TEST( CryptoBase64, MatchesPythonBase64 )
{
	const std::vector< CryptoTextFixture > rows = LoadCryptoTextFixtures();
	// Stops the test if the rows were not loaded in full; with an empty list the loop below would
	// pass without checking anything.
	ASSERT_EQ( rows.size(), 200u );
	for ( const CryptoTextFixture &row : rows )
	{
		SCOPED_TRACE( row.strHex );
		EXPECT_EQ( Encode( row.strData, nullptr ), row.strBase64 );
		// An empty line break has length zero and must act like a null one.
		EXPECT_EQ( Encode( row.strData, "" ), row.strBase64 );
		EXPECT_EQ( Encode( row.strData, "\r\n" ), WithLineBreaks( row.strBase64, "\r\n" ) );
		EXPECT_EQ( Encode( row.strData, "\n" ), WithLineBreaks( row.strBase64, "\n" ) );
		// The size query gives exactly what a line-broken text needs.
		EXPECT_EQ( CCrypto::Base64EncodeMaxOutput( uint32_t( row.strData.size() ), "\r\n" ), WithLineBreaks( row.strBase64, "\r\n" ).size() + 1 );

		std::string strDecoded;
		// The capacity equals the data size, so decoding has to work without a spare byte.
		EXPECT_TRUE( Decode( row.strBase64, uint32_t( row.strData.size() ), false, &strDecoded ) );
		EXPECT_EQ( strDecoded, row.strData );
		EXPECT_TRUE( Decode( WithLineBreaks( row.strBase64, "\r\n" ), uint32_t( row.strData.size() ), false, &strDecoded ) );
		EXPECT_EQ( strDecoded, row.strData );

		CUtlString strUrl;
		CCrypto::Base64UrlEncode( strUrl, row.strData.data(), uint32_t( row.strData.size() ) );
		EXPECT_STREQ( strUrl.Get(), row.strBase64Url.c_str() );
		// One byte more than the data, so an empty row still has a real buffer to pass.
		std::vector< uint8_t > bytes( row.strData.size() + 1 );
		uint32_t cub = uint32_t( bytes.size() );
		EXPECT_TRUE( CCrypto::Base64UrlDecode( bytes.data(), &cub, row.strBase64Url.c_str(), -1 ) );
		EXPECT_EQ( std::string( reinterpret_cast< const char * >( bytes.data() ), cub ), row.strData );
	}
}

TEST( CryptoBase64, EncodeForms )
{
	EXPECT_EQ( Encode( "abc", nullptr ), "YWJj" );
	EXPECT_EQ( Encode( "a", nullptr ), "YQ==" );
	EXPECT_EQ( Encode( "ab", nullptr ), "YWI=" );
	EXPECT_EQ( Encode( "", "\n" ), "\n" );
	EXPECT_EQ( Encode( "", nullptr ), "" );

	// 54 bytes are 18 groups, exactly one full line of 72 characters. This is the boundary where a
	// break could be doubled or lost.
	const std::string str54( 54, 'x' );
	const std::string strLine = Encode( str54, nullptr );
	ASSERT_EQ( strLine.size(), 72u );
	EXPECT_EQ( Encode( str54, "\r\n" ), strLine + "\r\n" );
	// The extra byte takes the path through the padded tail, which must write the pending break
	// itself.
	EXPECT_EQ( Encode( str54 + "y", "\r\n" ), strLine + "\r\n" + "eQ==" + "\r\n" );
	// Three extra bytes form a whole group, so here the break comes from the main loop.
	EXPECT_EQ( Encode( str54 + "xxx", "\r\n" ), strLine + "\r\n" + "eHh4" + "\r\n" );

	// 72 characters, one break of 2 and the terminator make 75. One byte more adds a group and a
	// second break: 76 + 4 + 1 = 81.
	EXPECT_EQ( CCrypto::Base64EncodeMaxOutput( 54, "\r\n" ), 75u );
	EXPECT_EQ( CCrypto::Base64EncodeMaxOutput( 55, "\r\n" ), 81u );
	EXPECT_EQ( CCrypto::Base64EncodeMaxOutput( 0, nullptr ), 1u );
	EXPECT_EQ( CCrypto::Base64EncodeMaxOutput( 0, "\r\n" ), 3u );
	// The true size is 4 * 1431655765 + 1 = 5726623061, above the 32-bit range.
	EXPECT_EQ( CCrypto::Base64EncodeMaxOutput( 0xFFFFFFFFu, nullptr ), 0xFFFFFFFFu ); // saturates

	EXPECT_STREQ( CCrypto::Base64EncodeToString( "abcd", 4, "\r\n" ).Get(), "YWJjZA==\r\n" );
	EXPECT_STREQ( CCrypto::Base64EncodeToString( "abcd", 4, nullptr ).Get(), "YWJjZA==" );
}

// Tries each capacity from 0 up to the 81 characters that 55 bytes need with two-character breaks,
// so a failure is forced at every stage of the encoder. Only the full size may succeed.
TEST( CryptoBase64, EncodeBufferSizes )
{
	const std::string str55( 55, 'z' );
	const uint32_t cchNeeded = CCrypto::Base64EncodeMaxOutput( 55, "\r\n" );
	for ( uint32_t cchCapacity = 0; cchCapacity <= cchNeeded; ++cchCapacity )
	{
		SCOPED_TRACE( cchCapacity );
		// Declared inside the loop so that the count of one message applies to a single capacity.
		CAssertCapture capture;
		std::vector< char > text( cchCapacity + 1, '#' );
		uint32_t cch = cchCapacity;
		const bool bResult = CCrypto::Base64Encode( str55.data(), 55, text.data(), &cch, "\r\n" );
		EXPECT_EQ( bResult, cchCapacity == cchNeeded );
		EXPECT_EQ( text[ cchCapacity ], '#' ) << "written past the capacity";
		if ( bResult )
		{
			// On success the length leaves out the terminator: 80 for a capacity of 81.
			EXPECT_EQ( cch, cchNeeded - 1 );
			continue;
		}
		EXPECT_EQ( cch, cchNeeded ); // the size needed
		EXPECT_EQ( capture.CountOf( "CCrypto::Base64Encode: insufficient output buffer (up to n*4/3+5 bytes required, plus linebreaks)" ), 1 );
		// With no capacity even the first byte must stay untouched; any other failure must leave a
		// terminated string within the capacity.
		if ( cchCapacity == 0 )
		{
			EXPECT_EQ( text[ 0 ], '#' );
		}
		else
		{
			EXPECT_NE( memchr( text.data(), '\0', cchCapacity ), nullptr );
		}
	}

	// Size query.
	uint32_t cch = 0;
	EXPECT_TRUE( CCrypto::Base64Encode( "abc", 3, nullptr, &cch, "\n" ) );
	// Four digits, one break and the terminator.
	EXPECT_EQ( cch, 6u );
	CAssertCapture capture;
	// A non-zero size with a null buffer raises an assertion, but the query is still answered.
	cch = 10;
	EXPECT_TRUE( CCrypto::Base64Encode( "abc", 3, nullptr, &cch, nullptr ) );
	EXPECT_EQ( cch, 5u );
	EXPECT_EQ( capture.CountOf( "NULL output buffer with non-zero size passed to Base64Encode" ), 1 ) << capture.All();
}

TEST( CryptoBase64, FlagOverload )
{
	char sz[ 16 ];
	EXPECT_TRUE( CCrypto::Base64Encode( "abc", 3, sz, sizeof( sz ), true ) );
	EXPECT_STREQ( sz, "YWJj\n" );
	// Five bytes just hold "YWJj" and its terminator. With the line break six are needed, so the
	// same size fails below.
	EXPECT_TRUE( CCrypto::Base64Encode( "abc", 3, sz, 5, false ) );
	EXPECT_STREQ( sz, "YWJj" );

	CAssertCapture capture;
	EXPECT_FALSE( CCrypto::Base64Encode( "abc", 3, sz, 5, true ) );
	EXPECT_EQ( capture.CountOf( "insufficient output buffer for encoding, needed 6 got 5" ), 1 ) << capture.All();
}

// Table of texts with the flag, result and bytes expected. A failing decode must still report the
// bytes it got before the bad character.
TEST( CryptoBase64, DecodeForms )
{
	struct Case
	{
		const char *pszText;
		bool bIgnoreInvalid;
		bool bResult;
		const char *pszBytes;
	};
	const Case cases[] = {
		{ "YWJj", false, true, "abc" },
		{ "YW Jj", false, true, "abc" },
		{ "YW Jj", true, true, "abc" },
		{ "\tY\r\nWJj\n", false, true, "abc" },
		{ "YW*Jj", false, false, "a" }, // one byte decoded before the '*'
		{ "YW*Jj", true, true, "abc" },
		{ "YQ==YWJj", false, true, "a" }, // ends at the first '='
		{ "YQ", false, true, "a" },
		{ "YWI", false, true, "ab" },
		{ "Y", false, true, "" }, // a single pending digit gives nothing
		{ "YR==", false, true, "a" }, // leftover low bits are ignored
		{ "", false, true, "" },
		{ "-_8", false, false, "" }, // base64url digits are not Base64
		{ "{Y}W~Jj\x80", true, true, "abc" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		std::string strOut;
		// A capacity of 16 exceeds every expected output, so the text alone decides the result.
		EXPECT_EQ( Decode( c.pszText, 16, c.bIgnoreInvalid, &strOut ), c.bResult );
		EXPECT_EQ( strOut, c.pszBytes );
	}

	// Counted form stops after cchData characters; null text decodes to nothing.
	uint8_t rgub[ 8 ];
	uint32_t cub = sizeof( rgub );
	// The text holds two groups, but the count of 4 lets just the first one through.
	EXPECT_TRUE( CCrypto::Base64Decode( "YWJjYWJj", 4, rgub, &cub, false ) );
	EXPECT_EQ( cub, 3u );
	cub = sizeof( rgub );
	EXPECT_TRUE( CCrypto::Base64Decode( nullptr, rgub, &cub, false ) );
	EXPECT_EQ( cub, 0u );
	cub = sizeof( rgub );
	EXPECT_TRUE( CCrypto::Base64Decode( "YWJj", 0, rgub, &cub, false ) );
	EXPECT_EQ( cub, 0u );
}

// Capacities 0 to 2 run out within the first group and 3 and 4 within the tail, which covers both
// failure exits of the decoder.
TEST( CryptoBase64, DecodeBufferSizes )
{
	// "abcde": 3 bytes from the first group, 2 from the tail.
	for ( uint32_t cubCapacity = 0; cubCapacity <= 5; ++cubCapacity )
	{
		SCOPED_TRACE( cubCapacity );
		CAssertCapture capture;
		std::string strOut;
		const bool bResult = Decode( "YWJjZGU=", cubCapacity, false, &strOut );
		EXPECT_EQ( bResult, cubCapacity == 5 );
		EXPECT_EQ( strOut, std::string( "abcde" ).substr( 0, cubCapacity ) ); // what fits is written
		EXPECT_EQ( capture.CountOf( "CCrypto::Base64Decode: insufficient output buffer (up to n*3/4+2 bytes required)" ), bResult ? 0 : 1 );
	}

	CAssertCapture capture;
	uint32_t cub = 0;
	EXPECT_TRUE( CCrypto::Base64Decode( "YWJjZGU=", nullptr, &cub, false ) );
	EXPECT_EQ( cub, 5u );
	// Only this second query starts from a non-zero size, so one assertion is expected in total.
	cub = 3;
	EXPECT_TRUE( CCrypto::Base64Decode( "YWJj", nullptr, &cub, false ) );
	EXPECT_EQ( cub, 3u );
	EXPECT_EQ( capture.CountOf( "NULL output buffer with non-zero size passed to Base64Decode" ), 1 ) << capture.All();
}

TEST( CryptoBase64, UrlForms )
{
	// Starts with old content to show that the encoder replaces the string rather than appending
	// to it.
	CUtlString str( "old" );
	// These bits split into 62, 63 and 60: the two digits that differ between the alphabets, then
	// '8'. The padding is dropped.
	const uint8_t rgubFBFF[] = { 0xFB, 0xFF };
	CCrypto::Base64UrlEncode( str, rgubFBFF, 2 );
	EXPECT_STREQ( str.Get(), "-_8" );
	CCrypto::Base64UrlEncode( str, "", 0 );
	EXPECT_STREQ( str.Get(), "" );

	uint8_t rgub[ 8 ];
	uint32_t cub = sizeof( rgub );
	EXPECT_TRUE( CCrypto::Base64UrlDecode( rgub, &cub, "-_8", -1 ) );
	ASSERT_EQ( cub, 2u );
	EXPECT_EQ( rgub[ 0 ], 0xFB );
	EXPECT_EQ( rgub[ 1 ], 0xFF );

	cub = sizeof( rgub );
	// Five characters leave a remainder of one, which can't encode a byte. Limited to four, the
	// same text decodes.
	EXPECT_FALSE( CCrypto::Base64UrlDecode( rgub, &cub, "YWJjZ", -1 ) );
	cub = sizeof( rgub );
	EXPECT_TRUE( CCrypto::Base64UrlDecode( rgub, &cub, "YWJjZ", 4 ) ); // counted: four characters
	EXPECT_EQ( cub, 3u );
	cub = sizeof( rgub );
	EXPECT_TRUE( CCrypto::Base64UrlDecode( rgub, &cub, "", -1 ) );
	EXPECT_EQ( cub, 0u );
}

} // namespace
