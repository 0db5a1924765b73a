// Arithmetic in GF(p), p = 2^255 - 19, beneath Ed25519 and X25519. Internal to the curve units
// (curve25519field, scalarmodl, ed25519, x25519) and their tests. Every operation is constant time:
// no branch and no memory address depends on a value. Pure functions on caller memory; outputs may
// alias inputs.
//
// Five 51-bit limbs in 64-bit words. The form is redundant: limbs may run past 51 bits between
// operations, and only the 32-byte encoding is canonical. A "carried" element (what multiplication,
// squaring and the carry pass return) has limbs below 2^51, limb 1 allowed a small carry above it.
// Inputs of a multiplication or squaring are carried elements, the sum of two carried elements, or a
// difference biased by 2p, 4p or 8p: with those, no 128-bit column sum and no folded carry overflows.
//
// The operations below are static: every file keeps its own copies, so the optimised curve code never
// ends up calling an unoptimised copy that a test file compiled.
#pragma once

#include <cstdint>

struct FieldElement25519
{
	uint64_t v[ 5 ];
};

namespace Curve25519Detail
{
constexpr uint64_t k_ulMask51 = ( uint64_t( 1 ) << 51 ) - 1;

// Limb-wise multiples of p that keep a subtraction free of negative limbs: 2p when the subtrahend is
// carried, 4p when it is the uncarried sum of two carried elements, 8p inside the X25519 ladder.
constexpr uint64_t k_ul2P0 = 0xfffffffffffdaull, k_ul2P = 0xffffffffffffeull;
constexpr uint64_t k_ul4P0 = 0x1fffffffffffb4ull, k_ul4P = 0x1ffffffffffffcull;
constexpr uint64_t k_ul8P0 = 0x3fffffffffff68ull, k_ul8P = 0x3ffffffffffff8ull;

typedef unsigned __int128 uint128_t;

static inline uint128_t Mul64( uint64_t a, uint64_t b )
{
	return uint128_t( a ) * b;
}

// Keeps the optimiser from turning a mask computed from a secret back into a branch.
static inline uint64_t ValueBarrier( uint64_t ul )
{
	__asm__( "" : "+r"( ul ) );
	return ul;
}

// a + kp - b limb-wise, kp given by its limb 0 and its other limbs.
static inline void SubBiased( FieldElement25519 &out, const FieldElement25519 &a, const FieldElement25519 &b, uint64_t ulBias0, uint64_t ulBias )
{
	out.v[ 0 ] = a.v[ 0 ] + ulBias0 - b.v[ 0 ];
	for ( int i = 1; i < 5; ++i )
		out.v[ i ] = a.v[ i ] + ulBias - b.v[ i ];
}

// The five column sums of a product to a carried element: one pass, limb 4's carry folded into
// limb 0 times 19, then limb 0's new carry into limb 1.
static inline void CarryColumns( FieldElement25519 &out, uint128_t c0, uint128_t c1, uint128_t c2, uint128_t c3, uint128_t c4 )
{
	c1 += uint64_t( c0 >> 51 );
	c2 += uint64_t( c1 >> 51 );
	c3 += uint64_t( c2 >> 51 );
	c4 += uint64_t( c3 >> 51 );
	uint64_t r0 = ( uint64_t( c0 ) & k_ulMask51 ) + uint64_t( c4 >> 51 ) * 19;
	uint64_t r1 = ( uint64_t( c1 ) & k_ulMask51 ) + ( r0 >> 51 );
	out.v[ 0 ] = r0 & k_ulMask51;
	out.v[ 1 ] = r1;
	out.v[ 2 ] = uint64_t( c2 ) & k_ulMask51;
	out.v[ 3 ] = uint64_t( c3 ) & k_ulMask51;
	out.v[ 4 ] = uint64_t( c4 ) & k_ulMask51;
}
} // namespace Curve25519Detail

// a + b limb-wise, no carry.
static inline void FieldAdd( FieldElement25519 &out, const FieldElement25519 &a, const FieldElement25519 &b )
{
	for ( int i = 0; i < 5; ++i )
		out.v[ i ] = a.v[ i ] + b.v[ i ];
}

// One carry pass: limbs 0-3 pass their bits from 51 up to the next limb, limb 4's go to limb 0 times
// 19, and limb 0's new carry goes on into limb 1, so the result is carried.
static inline void FieldCarry( FieldElement25519 &out, const FieldElement25519 &a )
{
	using namespace Curve25519Detail;
	uint64_t v0 = a.v[ 0 ], v1 = a.v[ 1 ], v2 = a.v[ 2 ], v3 = a.v[ 3 ], v4 = a.v[ 4 ];
	v1 += v0 >> 51;
	v0 &= k_ulMask51;
	v2 += v1 >> 51;
	v1 &= k_ulMask51;
	v3 += v2 >> 51;
	v2 &= k_ulMask51;
	v4 += v3 >> 51;
	v3 &= k_ulMask51;
	v0 += ( v4 >> 51 ) * 19;
	v4 &= k_ulMask51;
	v1 += v0 >> 51;
	v0 &= k_ulMask51;
	out = FieldElement25519{ { v0, v1, v2, v3, v4 } };
}

static inline void FieldAddCarry( FieldElement25519 &out, const FieldElement25519 &a, const FieldElement25519 &b )
{
	FieldAdd( out, a, b );
	FieldCarry( out, out );
}

// a + 2p - b: b carried.
static inline void FieldSub( FieldElement25519 &out, const FieldElement25519 &a, const FieldElement25519 &b )
{
	Curve25519Detail::SubBiased( out, a, b, Curve25519Detail::k_ul2P0, Curve25519Detail::k_ul2P );
}

// a + 4p - b: b the uncarried sum of two carried elements.
static inline void FieldSub4P( FieldElement25519 &out, const FieldElement25519 &a, const FieldElement25519 &b )
{
	Curve25519Detail::SubBiased( out, a, b, Curve25519Detail::k_ul4P0, Curve25519Detail::k_ul4P );
}

static inline void FieldSub4PCarry( FieldElement25519 &out, const FieldElement25519 &a, const FieldElement25519 &b )
{
	FieldSub4P( out, a, b );
	FieldCarry( out, out );
}

// a + 8p - b: the differences of the X25519 ladder.
static inline void FieldSub8P( FieldElement25519 &out, const FieldElement25519 &a, const FieldElement25519 &b )
{
	Curve25519Detail::SubBiased( out, a, b, Curve25519Detail::k_ul8P0, Curve25519Detail::k_ul8P );
}

// 2p - a, carried: a carried.
static inline void FieldNeg( FieldElement25519 &out, const FieldElement25519 &a )
{
	FieldSub( out, FieldElement25519{ { 0, 0, 0, 0, 0 } }, a );
	FieldCarry( out, out );
}

// a * b, carried. The factor 19 that folds the products past limb 4 goes on b's limb before the
// multiplication, so each product stays one 64x64->128 multiplication.
static inline void FieldMul( FieldElement25519 &out, const FieldElement25519 &a, const FieldElement25519 &b )
{
	using namespace Curve25519Detail;
	const uint64_t a0 = a.v[ 0 ], a1 = a.v[ 1 ], a2 = a.v[ 2 ], a3 = a.v[ 3 ], a4 = a.v[ 4 ];
	const uint64_t b0 = b.v[ 0 ], b1 = b.v[ 1 ], b2 = b.v[ 2 ], b3 = b.v[ 3 ], b4 = b.v[ 4 ];
	const uint64_t b1x19 = b1 * 19, b2x19 = b2 * 19, b3x19 = b3 * 19, b4x19 = b4 * 19;
	const uint128_t c0 = Mul64( a0, b0 ) + Mul64( a1, b4x19 ) + Mul64( a2, b3x19 ) + Mul64( a3, b2x19 ) + Mul64( a4, b1x19 );
	const uint128_t c1 = Mul64( a0, b1 ) + Mul64( a1, b0 ) + Mul64( a2, b4x19 ) + Mul64( a3, b3x19 ) + Mul64( a4, b2x19 );
	const uint128_t c2 = Mul64( a0, b2 ) + Mul64( a1, b1 ) + Mul64( a2, b0 ) + Mul64( a3, b4x19 ) + Mul64( a4, b3x19 );
	const uint128_t c3 = Mul64( a0, b3 ) + Mul64( a1, b2 ) + Mul64( a2, b1 ) + Mul64( a3, b0 ) + Mul64( a4, b4x19 );
	const uint128_t c4 = Mul64( a0, b4 ) + Mul64( a1, b3 ) + Mul64( a2, b2 ) + Mul64( a3, b1 ) + Mul64( a4, b0 );
	CarryColumns( out, c0, c1, c2, c3, c4 );
}

// a^2, carried: cross products once, with one operand doubled, and 38 = 2 * 19 where they wrap.
static inline void FieldSquare( FieldElement25519 &out, const FieldElement25519 &a )
{
	using namespace Curve25519Detail;
	const uint64_t a0 = a.v[ 0 ], a1 = a.v[ 1 ], a2 = a.v[ 2 ], a3 = a.v[ 3 ], a4 = a.v[ 4 ];
	const uint64_t d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2, d3 = a3 * 2;
	const uint64_t a3x19 = a3 * 19, a4x19 = a4 * 19;
	const uint128_t c0 = Mul64( a0, a0 ) + Mul64( d1, a4x19 ) + Mul64( d2, a3x19 );
	const uint128_t c1 = Mul64( d0, a1 ) + Mul64( d2, a4x19 ) + Mul64( a3, a3x19 );
	const uint128_t c2 = Mul64( d0, a2 ) + Mul64( a1, a1 ) + Mul64( d3, a4x19 );
	const uint128_t c3 = Mul64( d0, a3 ) + Mul64( d1, a2 ) + Mul64( a4, a4x19 );
	const uint128_t c4 = Mul64( d0, a4 ) + Mul64( d1, a3 ) + Mul64( a2, a2 );
	CarryColumns( out, c0, c1, c2, c3, c4 );
}

// a^(2^N), carried: N squarings. The short runs are straight-line code.
template < int N >
static inline void FieldSquareTimes( FieldElement25519 &out, const FieldElement25519 &a )
{
	static_assert( N >= 1 );
	FieldSquare( out, a );
	if constexpr ( N == 2 )
	{
		FieldSquare( out, out );
	}
	else
	{
		for ( int i = 1; i < N; ++i )
			FieldSquare( out, out );
	}
}

// a * 121665, carried: the curve constant (A - 2) / 4 of the X25519 ladder.
static inline void FieldMul121665( FieldElement25519 &out, const FieldElement25519 &a )
{
	using namespace Curve25519Detail;
	CarryColumns( out, Mul64( a.v[ 0 ], 121665 ), Mul64( a.v[ 1 ], 121665 ), Mul64( a.v[ 2 ], 121665 ),
		Mul64( a.v[ 3 ], 121665 ), Mul64( a.v[ 4 ], 121665 ) );
}

// Given t = z^(2^5 - 1), replaces t with z^(2^250 - 1).
void FieldPowTwo250MinusOne( FieldElement25519 &t );
// z^(p - 2): 1/z, and 0 for z = 0.
void FieldInvert( FieldElement25519 &out, const FieldElement25519 &z );
// z^((p - 5) / 8) = z^(2^252 - 3), the exponent of the square root.
void FieldPowTwo252MinusThree( FieldElement25519 &out, const FieldElement25519 &z );

// 32 little-endian bytes; bit 255 is ignored and values from p up are taken as they are (modulo p).
void FieldFromBytes( FieldElement25519 &out, const uint8_t *pubIn );
// The canonical encoding: the residue in [0, p), little-endian, bit 255 zero.
void FieldToBytes( uint8_t *pubOut, const FieldElement25519 &a );
