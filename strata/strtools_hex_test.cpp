/*
 * Checks the conversion of bytes to hex text and back, the tests for valid hex strings, and the
 * single-digit helpers. The size tables step around the exact limits, and output buffers are
 * filled with a marker first, so that a byte written too far shows up. Expected assertions are
 * counted by the text of their condition.
 */
#include "strata/strtools_number.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

// Repeats the condition in AssertOutSizeFits character for character; rewording it there means
// changing it here.
const char *const k_pszSizeAssert = "outsize >= ( inputbytes * 2 ) + 1";

TEST( HexText, BinaryToHexWritesWhatFits )
{
	struct Case
	{
		int nOutSize;
		const char *pszExpected; // null: nothing may be written
		int cSizeAsserts;
		int cEmptyAsserts;
	};
	// Two bytes need 2 * 2 + 1 = 5 characters. Size 4 gives ( 4 - 1 ) / 2 = 1 whole byte, so "01";
	// sizes 2 and 1 hold only the terminator. Below 1 both assertions fire and nothing is written.
	const Case cases[] = {
		{ 8, "01ab", 0, 0 },
		{ 5, "01ab", 0, 0 },
		{ 4, "01", 1, 0 },
		{ 3, "01", 1, 0 },
		{ 2, "", 1, 0 },
		{ 1, "", 1, 0 },
		{ 0, nullptr, 1, 1 },
		{ -3, nullptr, 1, 1 },
	};
	const uint8_t rgBytes[] = { 0x01, 0xAB };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nOutSize );
		CAssertCapture capture;
		char szOut[ 16 ];
		memset( szOut, '#', sizeof( szOut ) );
		Q_binarytohex( rgBytes, 2, szOut, c.nOutSize );
		if ( c.pszExpected )
		{
			EXPECT_STREQ( szOut, c.pszExpected );
		}
		// Never a byte past the size given.
		const int nWritten = c.pszExpected ? int( strlen( c.pszExpected ) ) + 1 : 0;
		// For size 4 this also covers the last byte inside the buffer, since half of a byte's
		// digit pair is not written.
		for ( int i = nWritten; i < int( sizeof( szOut ) ); ++i )
			EXPECT_EQ( szOut[ i ], '#' ) << i;
		EXPECT_EQ( capture.CountOf( k_pszSizeAssert ), c.cSizeAsserts ) << capture.All();
		EXPECT_EQ( capture.CountOf( "outsize >= 1" ), c.cEmptyAsserts );
	}
}

TEST( HexText, BinaryToHexAllBytesAndNoInput )
{
	std::vector< uint8_t > bytes( 256 );
	std::string expected;
	for ( int i = 0; i < 256; ++i )
	{
		bytes[ i ] = uint8_t( i );
		expected += "0123456789abcdef"[ i >> 4 ];
		expected += "0123456789abcdef"[ i & 15 ];
	}
	// 256 * 2 + 1 = 513 is the smallest size that passes the size assertion.
	std::vector< char > out( 513 );
	Q_binarytohex( bytes.data(), 256, out.data(), int( out.size() ) );
	EXPECT_EQ( std::string( out.data() ), expected );

	// The old text shows that the terminator is written even for zero input bytes.
	char szOut[ 4 ] = "xyz";
	Q_binarytohex( bytes.data(), 0, szOut, sizeof( szOut ) );
	EXPECT_STREQ( szOut, "" );
}

TEST( HexText, HexToBinary )
{
	struct Case
	{
		const char *pszText;
		int nChars;
		int cbOut;
		std::vector< uint8_t > expected; // the whole output buffer
	};
	// A character count of 0 still clears the output, and characters that are not digits give 0
	// instead of stopping the conversion.
	const Case cases[] = {
		{ "0g1", 3, 2, { 0x00, 0x00 } },             // two characters converted, 'g' counts as 0
		{ "0aFF", 4, 4, { 0x0A, 0xFF, 0x00, 0x00 } }, // unconverted bytes are zeroed
		{ "abc", 10, 2, { 0xAB, 0x00 } },             // the string ends first; odd lengths round down
		{ "0102", 4, 1, { 0x01 } },                   // output full
		{ "0102", 3, 2, { 0x01, 0x00 } },
		{ "zz", 2, 1, { 0x00 } },
		{ "1f", 0, 1, { 0x00 } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		// The value 0xCC tells untouched bytes from zeroed ones; the four extra bytes catch writes
		// past cbOut.
		std::vector< uint8_t > out( c.cbOut + 4, 0xCC );
		Q_hextobinary( c.pszText, c.nChars, out.data(), c.cbOut );
		EXPECT_EQ( std::vector< uint8_t >( out.begin(), out.begin() + c.cbOut ), c.expected );
		for ( size_t i = c.cbOut; i < out.size(); ++i )
			EXPECT_EQ( out[ i ], 0xCC ) << "written past the output at " << i;
	}
}

TEST( HexText, WideHexIgnoresUnitsAboveAscii )
{
	// U+0161 narrowed to a byte would be 'a'; it must count as 0.
	uint8_t rgOut[ 2 ] = { 0xCC, 0xCC };
	Q_hextobinaryW( L"a\u01617F", 4, rgOut, 2 );
	EXPECT_EQ( rgOut[ 0 ], 0xA0 );
	EXPECT_EQ( rgOut[ 1 ], 0x7F );

	EXPECT_TRUE( Q_IsHexStringW( L"0aF9", 4 ) );
	EXPECT_FALSE( Q_IsHexStringW( L"\u0161\u0161", 2 ) );
}

TEST( HexText, IsHexString )
{
	struct Case
	{
		const char *pszText;
		int nLen;
		bool bExpected;
	};
	const Case cases[] = {
		{ "ab", 2, true }, { "09AFaf", 6, true }, { "abcz", 2, true }, // only the first len count
		{ "abc", 3, false }, { "a", 1, false }, { "", 0, false },     // odd or shorter than 2
		{ "abcg", 4, false }, { "ab", 4, false },                     // a non-digit, or the terminator
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		EXPECT_EQ( Q_IsHexString( c.pszText, c.nLen ), c.bExpected );
	}
}

TEST( HexText, SingleDigits )
{
	for ( int i = 0; i < 16; ++i )
	{
		const char c = Q_HexDigitChar( i );
		EXPECT_EQ( c, "0123456789ABCDEF"[ i ] );
		EXPECT_EQ( Q_HexCharValue( c ), i );
		EXPECT_EQ( Q_HexCharValue( char( tolower( c ) ) ), i );
	}
	// Most of these sit right beside a digit range, such as '/' before '0' and ':' after '9'. The
	// explicit length 9 keeps the zero byte in the string.
	for ( char c : std::string( "gG/:@`\xff \0", 9 ) )
		EXPECT_EQ( Q_HexCharValue( c ), -1 ) << int( c );

	CAssertCapture capture;
	// Out-of-range values are masked after the assertion: 16 & 15 is 0 and -1 & 15 is 15.
	EXPECT_EQ( Q_HexDigitChar( 16 ), '0' );
	EXPECT_EQ( Q_HexDigitChar( -1 ), 'F' );
	EXPECT_EQ( capture.CountOf( "nValue >= 0 && nValue <= 15" ), 2 );
}

} // namespace
