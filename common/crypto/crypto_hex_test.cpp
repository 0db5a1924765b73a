/*
 * Checks the hexadecimal encoder and decoder, first against stored rows of data with their
 * expected text, in both directions. The remaining tests use small hand-made inputs at the edges:
 * a buffer one character too short, separators and odd digits, a full output buffer and a capacity
 * of zero. Where a call is meant to raise an assertion, a capture object collects it, and the test
 * checks the count along with the result and the bytes written.
 */
#include "common/crypto/crypto.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/crypto_test_fixtures.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{

std::string ByteString( const uint8_t *pub, uint32_t cub )
{
	// The explicit length keeps zero bytes that a plain C string would end at.
	return std::string( reinterpret_cast< const char * >( pub ), cub );
}

TEST( CryptoHex, EncodeMatchesBinascii )
{
	const std::vector< CryptoTextFixture > rows = LoadCryptoTextFixtures();
	// Without this a missing or shortened fixture file would let the loop pass with little or
	// nothing checked.
	ASSERT_EQ( rows.size(), 200u );
	for ( const CryptoTextFixture &row : rows )
	{
		// Zero-length input trips assertions in both functions, and this test captures none.
		if ( row.strData.empty() )
			continue;
		// Exactly two digits for each byte plus the terminator, so every row also tests the
		// smallest accepted size.
		std::vector< char > text( row.strData.size() * 2 + 1, '#' );
		EXPECT_TRUE( CCrypto::HexEncode( row.strData.data(), uint32_t( row.strData.size() ), text.data(), uint32_t( text.size() ) ) );
		EXPECT_EQ( std::string( text.data() ), row.strHex );

		std::vector< uint8_t > bytes( row.strData.size() );
		uint32_t cub = uint32_t( bytes.size() );
		EXPECT_TRUE( CCrypto::HexDecode( row.strHex.c_str(), bytes.data(), &cub ) );
		EXPECT_EQ( ByteString( bytes.data(), cub ), row.strData );
	}
}

TEST( CryptoHex, EncodeNeedsRoomForTheTerminator )
{
	const uint8_t rgub[] = { 0x0A, 0xFF };
	char sz[ 8 ];
	memset( sz, '#', sizeof( sz ) );
	CAssertCapture capture;
	// Two bytes need 2 * 2 + 1 = 5 characters. Four would hold the digits but not the terminator.
	EXPECT_FALSE( CCrypto::HexEncode( rgub, 2, sz, 4 ) );
	EXPECT_STREQ( sz, "" );
	// The refusal writes only the terminator at index 0 and leaves the rest of the buffer alone.
	EXPECT_EQ( sz[ 1 ], '#' );
	EXPECT_EQ( capture.CountOf( "cchEncodedData >= ( cubData * 2 ) + 1" ), 1 ) << capture.All();
	EXPECT_TRUE( CCrypto::HexEncode( rgub, 2, sz, 5 ) );
	EXPECT_STREQ( sz, "0AFF" );
}

TEST( CryptoHex, DecodeSkipsNonDigits )
{
	struct Case
	{
		const char *pszText;
		uint32_t cubCapacity;
		bool bResult;
		std::string strBytes;
		uint32_t cubReported;
	};
	const std::string str32( 32, '\xab' );
	const std::string strDigitsB = [ & ] {
		std::string str;
		for ( int i = 0; i < 32; ++i )
			str += "ab";
		return str;
	}();
	// These strings must outlive the case table, which keeps only their c_str pointers.
	const std::string strDigitsLF = strDigitsB + "\n";
	const std::string strDigitsMore = strDigitsB + "ab";
	// The full-buffer rows show that 64 digits fit 32 bytes exactly, but one further character,
	// even a newline, makes the call fail with all 32 bytes still reported.
	const Case cases[] = {
		{ "0a:FF x1", 8, true, "\x0a\xff", 2 }, // the lone 1 is dropped
		{ "abc", 8, true, "\xab", 1 },
		{ "a-b c", 8, true, "\xab", 1 },        // skipped even between the digits of a byte
		{ "", 8, true, "", 0 },
		{ "xyz", 8, true, "", 0 },
		{ strDigitsB.c_str(), 32, true, str32, 32 },
		{ strDigitsLF.c_str(), 32, false, str32, 32 }, // full, with text left
		{ strDigitsMore.c_str(), 32, false, str32, 32 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		CAssertCapture capture;
		uint8_t rgub[ 40 ];
		uint32_t cub = c.cubCapacity;
		EXPECT_EQ( CCrypto::HexDecode( c.pszText, rgub, &cub ), c.bResult );
		EXPECT_EQ( cub, c.cubReported );
		// The smaller of the two lengths is compared, so a wrong count can't read past the decoded
		// bytes.
		EXPECT_EQ( ByteString( rgub, cub < c.strBytes.size() ? cub : uint32_t( c.strBytes.size() ) ), c.strBytes );
		EXPECT_EQ( capture.CountOf( "CCrypto::HexDecode: insufficient output buffer" ), c.bResult ? 0 : 1 ) << capture.All();
	}
}

TEST( CryptoHex, DecodeWithoutCapacity )
{
	CAssertCapture capture;
	uint8_t ub = 0x55;
	uint32_t cub = 0;
	// With no text there is nothing to store, so the call succeeds although the zero capacity
	// raises an assertion.
	EXPECT_TRUE( CCrypto::HexDecode( "", &ub, &cub ) );
	EXPECT_EQ( cub, 0u );
	EXPECT_EQ( capture.CountOf( "*pcubDecodedData" ), 1 ) << capture.All();

	cub = 0;
	EXPECT_FALSE( CCrypto::HexDecode( "00", &ub, &cub ) );
	// The byte keeps its fill, since the capacity is tested before any digit is decoded.
	EXPECT_EQ( ub, 0x55 );
	EXPECT_EQ( capture.CountOf( "insufficient output buffer (input length 2, output size 0)" ), 1 ) << capture.All();
}

} // namespace
