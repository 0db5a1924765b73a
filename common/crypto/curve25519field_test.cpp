/*
 * Tests the GF(2^255 - 19) arithmetic at its edges, against precomputed records and on oversized
 * limbs. One value has many limb forms, so field results are compared as hex of their 32-byte
 * encoding, never limb by limb. That makes the encoder part of each check, and its own test feeds
 * it raw limbs with literal answers. The largest-form test takes its expected values from the same
 * operations on reduced operands, so it leans on the record test for their correctness.
 */
#include "common/crypto/curve25519field.h"

#include <string>

#include <gtest/gtest.h>

#include "common/crypto/curve25519_test_support.h"

namespace
{
constexpr uint64_t k_ulMax51 = ( uint64_t( 1 ) << 51 ) - 1;

std::string FieldEncoding( const FieldElement25519 &a )
{
	uint8_t rgub[ 32 ];
	FieldToBytes( rgub, a );
	return CurveBytesHex( rgub, 32 );
}

// Needs 64 hex digits, since the decoder reads 32 bytes whatever the vector holds. The temporary
// vector lives until the call returns.
FieldElement25519 FromHex( const std::string &strHex )
{
	FieldElement25519 a;
	FieldFromBytes( a, CurveHexBytes( strHex ).data() );
	return a;
}

// The same residue with limbs below 2^51 and value below p.
FieldElement25519 Reduced( const FieldElement25519 &a )
{
	uint8_t rgub[ 32 ];
	FieldToBytes( rgub, a );
	FieldElement25519 r;
	FieldFromBytes( r, rgub );
	return r;
}

TEST( Curve25519Field, ToBytesIsCanonical )
{
	struct Case
	{
		const char *pszName;
		FieldElement25519 a;
		const char *pszExpected;
	};
	// Limbs are written out directly because decoding would mask each to 51 bits. 0x7ffffffffffed
	// is 2^51 - 19, so the first row is p itself; 2^255 - 1 is p + 18 and must encode as 0x12.
	const Case cases[] = {
		{ "p", { { 0x7ffffffffffed, k_ulMax51, k_ulMax51, k_ulMax51, k_ulMax51 } },
			"0000000000000000000000000000000000000000000000000000000000000000" },
		{ "2^255 - 1", { { k_ulMax51, k_ulMax51, k_ulMax51, k_ulMax51, k_ulMax51 } },
			"1200000000000000000000000000000000000000000000000000000000000000" },
		{ "p - 1", { { 0x7ffffffffffec, k_ulMax51, k_ulMax51, k_ulMax51, k_ulMax51 } },
			"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f" },
		{ "p + 1", { { 0x7ffffffffffee, k_ulMax51, k_ulMax51, k_ulMax51, k_ulMax51 } },
			"0100000000000000000000000000000000000000000000000000000000000000" },
		// 2^51 in limb 0 and 2^255 = 19 in limb 4's overflow: 2^51 + 19.
		{ "limbs past 51 bits", { { uint64_t( 1 ) << 51, 0, 0, 0, uint64_t( 1 ) << 51 } },
			"1300000000000800000000000000000000000000000000000000000000000000" },
		{ "zero", { { 0, 0, 0, 0, 0 } }, "0000000000000000000000000000000000000000000000000000000000000000" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( FieldEncoding( c.a ), c.pszExpected );
	}
}

TEST( Curve25519Field, FromBytesIgnoresBit255AndAcceptsValuesFromP )
{
	// All ones is 2^256 - 1; dropping bit 255 leaves 2^255 - 1 = p + 18, hence 0x12.
	EXPECT_EQ( FieldEncoding( FromHex( std::string( 64, 'f' ) ) ), "1200000000000000000000000000000000000000000000000000000000000000" );
	// p + 5 behaves as 5; the same bytes with bit 255 set as well.
	EXPECT_EQ( FieldEncoding( FromHex( "f2ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f" ) ),
		"0500000000000000000000000000000000000000000000000000000000000000" );
	// Here the value beneath bit 255 is plain 5, so only the masking is exercised, not the
	// reduction.
	EXPECT_EQ( FieldEncoding( FromHex( "0500000000000000000000000000000000000000000000000000000000000080" ) ),
		"0500000000000000000000000000000000000000000000000000000000000000" );
}

TEST( Curve25519Field, ExponentiationEdges )
{
	const FieldElement25519 zero = { { 0, 0, 0, 0, 0 } }, one = { { 1, 0, 0, 0, 0 } };
	FieldElement25519 r;
	// Zero has no inverse; the power z^(p - 2) simply yields 0.
	FieldInvert( r, zero );
	EXPECT_EQ( FieldEncoding( r ), FieldEncoding( zero ) );
	FieldInvert( r, one );
	EXPECT_EQ( FieldEncoding( r ), FieldEncoding( one ) );
	FieldPowTwo252MinusThree( r, one );
	EXPECT_EQ( FieldEncoding( r ), FieldEncoding( one ) );
	// In place: the output may be the input.
	FieldElement25519 three = { { 3, 0, 0, 0, 0 } }, threeInv;
	FieldInvert( threeInv, three );
	FieldMul( three, three, threeInv );
	EXPECT_EQ( FieldEncoding( three ), FieldEncoding( one ) );
}

TEST( Curve25519Field, MatchesExactIntegers )
{
	const auto records = LoadCurveRecords( "curve25519_cases.txt", "field" );
	// A missing data file loads as zero records, and the loop would then pass without checking
	// anything.
	ASSERT_EQ( records.size(), 200u );
	for ( const auto &rec : records )
	{
		SCOPED_TRACE( rec[ 0 ] + " " + rec[ 1 ] );
		// The loader has removed the kind, so fields 0-2 are the operands and 3-8 the expected
		// a*b, a^2, 1/a, (a - b)^2, (a - b)(b + c) and 121665a.
		const FieldElement25519 a = FromHex( rec[ 0 ] ), b = FromHex( rec[ 1 ] ), c = FromHex( rec[ 2 ] );
		FieldElement25519 r, diff, sum;
		FieldMul( r, a, b );
		EXPECT_EQ( FieldEncoding( r ), rec[ 3 ] );
		FieldSquare( r, a );
		EXPECT_EQ( FieldEncoding( r ), rec[ 4 ] );
		FieldInvert( r, a );
		EXPECT_EQ( FieldEncoding( r ), rec[ 5 ] );
		// The difference and the sum below stay uncarried, as multiplication and squaring must
		// accept them.
		FieldSub8P( diff, a, b );
		FieldSquare( r, diff );
		EXPECT_EQ( FieldEncoding( r ), rec[ 6 ] );
		FieldAdd( sum, b, c );
		FieldMul( r, diff, sum );
		EXPECT_EQ( FieldEncoding( r ), rec[ 7 ] );
		FieldMul121665( r, a );
		EXPECT_EQ( FieldEncoding( r ), rec[ 8 ] );
	}
}

// Every input form a multiplication may receive, at its largest limbs, gives what the same operation
// gives on the reduced operands: nothing overflows a column or the folded carry.
TEST( Curve25519Field, LargestInputFormsStayExact )
{
	// Carried at its largest: every limb 2^51 - 1, limb 1 with the carry a multiplication can leave.
	const FieldElement25519 top = { { k_ulMax51, k_ulMax51 + ( uint64_t( 1 ) << 13 ), k_ulMax51, k_ulMax51, k_ulMax51 } };
	const FieldElement25519 allMax = { { k_ulMax51, k_ulMax51, k_ulMax51, k_ulMax51, k_ulMax51 } };
	const FieldElement25519 zero = { { 0, 0, 0, 0, 0 } };
	FieldElement25519 sum, diff2, diff4, diff8;
	FieldAdd( sum, top, allMax );
	// Subtracting zero leaves the whole bias in place, giving the largest limbs: about 3, 5 and 9
	// times 2^51 for 2p, 4p and 8p.
	FieldSub( diff2, top, zero );
	FieldSub4P( diff4, top, zero );
	FieldSub8P( diff8, top, zero );

	struct Case
	{
		const char *pszName;
		FieldElement25519 a, b;
	};
	// The 8p by 8p row is the tightest. Its top column sums five products of about 81 * 2^102, so
	// the carry times 19 is about 7695 * 2^51, just under 2^64 = 8192 * 2^51.
	const Case cases[] = {
		{ "carried x carried", top, allMax },
		{ "sum x sum", sum, sum },
		{ "2p difference x sum", diff2, sum },
		{ "4p difference x 4p difference", diff4, diff4 },
		{ "8p difference x 8p difference", diff8, diff8 },
		{ "8p difference x sum", diff8, sum },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		FieldElement25519 expected, r;
		FieldMul( expected, Reduced( c.a ), Reduced( c.b ) );
		FieldMul( r, c.a, c.b );
		EXPECT_EQ( FieldEncoding( r ), FieldEncoding( expected ) );
		// The factor 19 is applied to the second operand's limbs, so swapping puts the other form
		// through that step.
		FieldMul( r, c.b, c.a );
		EXPECT_EQ( FieldEncoding( r ), FieldEncoding( expected ) );
		FieldSquare( expected, Reduced( c.a ) );
		FieldSquare( r, c.a );
		EXPECT_EQ( FieldEncoding( r ), FieldEncoding( expected ) );
		FieldMul121665( expected, Reduced( c.a ) );
		FieldMul121665( r, c.a );
		EXPECT_EQ( FieldEncoding( r ), FieldEncoding( expected ) );
	}

	// The 4p difference of an uncarried sum, then a carry pass; and the negation.
	FieldElement25519 r, expected;
	// allMax is 18 modulo p, so both sides must encode p - 18.
	FieldSub4PCarry( r, top, sum );
	// top - (top + allMax) = -allMax
	FieldSub( expected, FieldElement25519{ { 0, 0, 0, 0, 0 } }, Reduced( allMax ) );
	EXPECT_EQ( FieldEncoding( r ), FieldEncoding( expected ) );
	FieldNeg( r, top );
	// The limbs add up to a nonzero multiple of p, which only the encoding turns into zero.
	FieldAdd( r, r, top );
	EXPECT_EQ( FieldEncoding( r ), FieldEncoding( zero ) );
}

} // namespace
