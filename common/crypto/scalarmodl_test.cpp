/*
 * Checks reduction, products, sums and digit recodings modulo L against fixed edge cases and the
 * records in curve25519_cases.txt. Hex strings hold little-endian bytes; they enter through the
 * reducing loaders or, where the value must stay as it is, the raw one, and scalars leave through
 * ScalarToBytes to be compared as hex. Recoded digits are also summed back to the input, so they
 * are judged by value as well as by form.
 */
#include "common/crypto/scalarmodl.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/curve25519_test_support.h"

namespace
{
// Little-endian, so the final 10 is the top byte and stands for 2^252.
const char k_szLMinus1[] = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
const char k_szZero[] = "0000000000000000000000000000000000000000000000000000000000000000";

// ScalarToBytes does not reduce, so a result left at L or above shows up as a mismatch.
std::string ScalarEncoding( const ScalarModL &s )
{
	uint8_t rgub[ 32 ];
	ScalarToBytes( rgub, s );
	return CurveBytesHex( rgub, 32 );
}

// The loader reads 32 bytes whatever the string's length, so strHex needs 64 digits; From64 needs
// 128.
ScalarModL From32( const std::string &strHex )
{
	ScalarModL s;
	ScalarFromBytes32( s, CurveHexBytes( strHex ).data() );
	return s;
}

ScalarModL From64( const std::string &strHex )
{
	ScalarModL s;
	ScalarFromBytes64( s, CurveHexBytes( strHex ).data() );
	return s;
}

// Bits 0-255 of the sum of digits[i] * 2^(i * nShift), or "overflow"/"negative" when the sum leaves
// [0, 2^256): carried bit by bit with floor division, independent of the code under test.
std::string WeightedSum( const int8_t *pDigits, int cDigits, int nShift )
{
	// The highest digit weighs 2^252 in radix 16 and 2^255 in the sliding window; the 16 extra
	// columns catch carries past bit 255.
	std::vector< int > acc( 256 + 16, 0 );
	for ( int i = 0; i < cDigits; ++i )
		acc[ i * nShift ] += pDigits[ i ];
	uint8_t rgub[ 32 ] = {};
	int nCarry = 0;
	for ( size_t i = 0; i < acc.size(); ++i )
	{
		const int n = acc[ i ] + nCarry;
		const int nBit = n & 1;
		// Taking the bit off first makes the division exact for negative n too: -1 gives bit 1 and
		// carry -1. Digits -8, 1 in radix 16 carry -4, -2, -1, -1 and leave only bit 3 set, which
		// is 8.
		nCarry = ( n - nBit ) / 2;
		if ( i < 256 )
			rgub[ i / 8 ] = uint8_t( rgub[ i / 8 ] | ( nBit << ( i % 8 ) ) );
		else if ( nBit )
			return "overflow";
	}
	if ( nCarry != 0 )
		return nCarry < 0 ? "negative" : "overflow";
	return CurveBytesHex( rgub, 32 );
}

// The scalar's limbs straight from 32 bytes, for the recodings (no reduction).
ScalarModL Load( const std::string &strHex )
{
	// ScalarFromBytes32 would turn L into 0 before the code under test saw it.
	ScalarModL s;
	ScalarLoadBytes32( s, CurveHexBytes( strHex ).data() );
	return s;
}

TEST( ScalarModLArith, ReductionEdges )
{
	struct Case
	{
		const char *pszName;
		std::string strInput;
		const char *pszExpected;
	};
	// 2^256 - 1 holds L 15 times, so the expected value is 2^256 - 1 - 15L, just below 2^252.
	const Case cases32[] = {
		{ "2^256 - 1", std::string( 64, 'f' ), "1c95988d7431ecd670cf7d73f45befc6feffffffffffffffffffffffffffff0f" },
		{ "L", k_szCurveOrderL, k_szZero },
		{ "L - 1", k_szLMinus1, k_szLMinus1 },
	};
	for ( const Case &c : cases32 )
	{
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( ScalarEncoding( From32( c.strInput ) ), c.pszExpected );
	}
	// L * L is an exact multiple: a quotient estimate that falls short leaves L or 2L, which the
	// closing subtractions must bring to 0.
	const Case cases64[] = {
		{ "2^512 - 1", std::string( 128, 'f' ), "000f9c44e31106a447938568a71b0ed065bef517d273ecce3d9a307c1b419903" },
		{ "L * L",
			"698912ab85f6ede21da3982276920368bef517d273ecce3d9a307c1b4199b3a17dba9e4b634c02cb9af35ed43bdf9b0200000000000000000000000000000001",
			k_szZero },
	};
	for ( const Case &c : cases64 )
	{
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( ScalarEncoding( From64( c.strInput ) ), c.pszExpected );
	}

	// Both sides of the comparison in ScalarReduceOnce: L itself must be subtracted, L - 1 must be
	// kept.
	ScalarModL s = Load( k_szCurveOrderL );
	ScalarReduceOnce( s );
	EXPECT_EQ( ScalarEncoding( s ), k_szZero );
	s = Load( k_szLMinus1 );
	ScalarReduceOnce( s );
	EXPECT_EQ( ScalarEncoding( s ), k_szLMinus1 );
}

TEST( ScalarModLArith, MatchesExactIntegers )
{
	const auto reductions32 = LoadCurveRecords( "curve25519_cases.txt", "sred32" );
	// The exact count keeps a short or empty record list from passing unnoticed.
	ASSERT_EQ( reductions32.size(), 117u );
	for ( const auto &rec : reductions32 )
		EXPECT_EQ( ScalarEncoding( From32( rec[ 0 ] ) ), rec[ 1 ] ) << rec[ 0 ];

	const auto reductions64 = LoadCurveRecords( "curve25519_cases.txt", "sred64" );
	ASSERT_EQ( reductions64.size(), 226u );
	for ( const auto &rec : reductions64 )
		EXPECT_EQ( ScalarEncoding( From64( rec[ 0 ] ) ), rec[ 1 ] ) << rec[ 0 ];

	const auto products = LoadCurveRecords( "curve25519_cases.txt", "smul" );
	ASSERT_EQ( products.size(), 203u );
	for ( const auto &rec : products )
	{
		SCOPED_TRACE( rec[ 0 ] + " " + rec[ 1 ] );
		// Reduced on loading, because ScalarAdd needs both inputs below L. Fields 2 and 3 of the
		// record are the product and the sum.
		const ScalarModL a = From32( rec[ 0 ] ), b = From32( rec[ 1 ] );
		ScalarModL r;
		ScalarMul( r, a, b );
		EXPECT_EQ( ScalarEncoding( r ), rec[ 2 ] );
		ScalarAdd( r, a, b );
		EXPECT_EQ( ScalarEncoding( r ), rec[ 3 ] );
		r = a;
		// Works because ScalarMul gathers the full product in locals before it writes the output.
		ScalarMul( r, r, b ); // in place
		EXPECT_EQ( ScalarEncoding( r ), rec[ 2 ] );
	}
}

TEST( ScalarModLArith, SignedRadix16 )
{
	int8_t rgDigits[ 64 ];
	ScalarToSignedRadix16( rgDigits, Load( k_szZero ) );
	for ( int8_t d : rgDigits )
		EXPECT_EQ( d, 0 );
	// A nibble of 8 is already out of range, so it becomes -8 with a carry: 8 = -8 + 16.
	ScalarToSignedRadix16( rgDigits, Load( "08" + std::string( 62, '0' ) ) );
	EXPECT_EQ( rgDigits[ 0 ], -8 );
	EXPECT_EQ( rgDigits[ 1 ], 1 );
	for ( int i = 2; i < 64; ++i )
		EXPECT_EQ( rgDigits[ i ], 0 ) << i;
	ScalarToSignedRadix16( rgDigits, Load( k_szLMinus1 ) );
	EXPECT_EQ( rgDigits[ 63 ], 1 );
	EXPECT_EQ( WeightedSum( rgDigits, 64, 4 ), k_szLMinus1 );

	const auto records = LoadCurveRecords( "curve25519_cases.txt", "radix16" );
	ASSERT_EQ( records.size(), 105u );
	for ( const auto &rec : records )
	{
		SCOPED_TRACE( rec[ 0 ] );
		ScalarToSignedRadix16( rgDigits, Load( rec[ 0 ] ) );
		std::string strDigits;
		for ( int i = 0; i < 64; ++i )
		{
			strDigits += ( i ? "," : "" ) + std::to_string( rgDigits[ i ] );
			// Digit 63 has no next digit to carry into, so it may reach 8 and is checked
			// separately below.
			if ( i < 63 )
			{
				EXPECT_TRUE( rgDigits[ i ] >= -8 && rgDigits[ i ] <= 7 ) << i;
			}
		}
		EXPECT_TRUE( rgDigits[ 63 ] >= 0 && rgDigits[ 63 ] <= 8 );
		EXPECT_EQ( strDigits, rec[ 1 ] );
		EXPECT_EQ( WeightedSum( rgDigits, 64, 4 ), rec[ 0 ] );
	}
}

TEST( ScalarModLArith, SlidingWindow )
{
	int8_t rgDigits[ 256 ];
	// 0x1f is five one bits. Digit 0 grows 1, 3, 7, 15; adding 16 would pass the limit of 15, so
	// 16 is subtracted instead, giving -1, and the carry clears bit 4 and sets bit 5: -1 + 32 =
	// 31.
	ScalarToSlidingWindow( rgDigits, Load( "1f" + std::string( 62, '0' ) ), 5 );
	for ( int i = 0; i < 256; ++i )
		EXPECT_EQ( rgDigits[ i ], i == 0 ? -1 : i == 5 ? 1 : 0 ) << i;

	const auto records = LoadCurveRecords( "curve25519_cases.txt", "slide" );
	ASSERT_EQ( records.size(), 210u );
	for ( const auto &rec : records )
	{
		SCOPED_TRACE( rec[ 0 ] + " " + rec[ 1 ] );
		const int nWidth = std::stoi( rec[ 0 ] );
		// 15 for width 5 and 63 for width 7.
		const int nMax = ( 1 << ( nWidth - 1 ) ) - 1;
		ScalarToSlidingWindow( rgDigits, Load( rec[ 1 ] ), nWidth );
		std::string strSparse;
		for ( int i = 0; i < 256; ++i )
		{
			const int d = rgDigits[ i ];
			if ( d == 0 )
				continue;
			// Compared with 0 and not 1, since the remainder of a negative odd digit is -1.
			EXPECT_TRUE( d % 2 != 0 && d >= -nMax && d <= nMax ) << i << " " << d;
			strSparse += ( strSparse.empty() ? "" : "," ) + std::to_string( i ) + "=" + std::to_string( d );
		}
		// Records list nonzero digits as position=digit, with "-" for a scalar that has none.
		EXPECT_EQ( strSparse.empty() ? "-" : strSparse, rec[ 2 ] );
		EXPECT_EQ( WeightedSum( rgDigits, 256, 1 ), rec[ 1 ] );
	}
}

} // namespace
