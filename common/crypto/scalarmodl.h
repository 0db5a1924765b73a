// Integers modulo the order L = 2^252 + 27742317777372353535851937790883648493 of the Ed25519 base
// point, and their digit recodings for scalar multiplication. Internal to the curve units and their
// tests. Pure functions on caller memory; all but the sliding-window recoding (public values only) run
// in constant time.
//
// Five 56-bit limbs in 64-bit words; a reduced scalar's limb 4 holds at most 29 bits. What reads a
// scalar as bits takes limb 4's low 32 bits, so a scalar can also carry an unreduced 256-bit value.
#pragma once

#include <cstdint>

struct ScalarModL
{
	uint64_t v[ 5 ];
};

extern const ScalarModL k_ScalarL;

// The little-endian value of 32 bytes as it is, not reduced.
void ScalarLoadBytes32( ScalarModL &out, const uint8_t *pubIn );
// The little-endian value of 32 or 64 bytes, modulo L.
void ScalarFromBytes32( ScalarModL &out, const uint8_t *pubIn );
void ScalarFromBytes64( ScalarModL &out, const uint8_t *pubIn );
// x mod L for x < 2^512 given as r1 = x mod 2^264 and q1 = floor(x / 2^248) (limb 4 of each: 40 bits).
void ScalarBarrettReduce( ScalarModL &out, const ScalarModL &q1, const ScalarModL &r1 );
// s - L when s >= L, else s; for s < 2L.
void ScalarReduceOnce( ScalarModL &s );
// a * b mod L, for a and b below 2^256; out may be an input.
void ScalarMul( ScalarModL &out, const ScalarModL &a, const ScalarModL &b );
// a + b mod L, for a and b below L.
void ScalarAdd( ScalarModL &out, const ScalarModL &a, const ScalarModL &b );
void ScalarToBytes( uint8_t *pubOut, const ScalarModL &s );

// 64 digits d with s = sum of d[i] * 16^i: d[0..62] in [-8, 7]; for s < 2^255, d[63] in [0, 8].
void ScalarToSignedRadix16( int8_t *pDigits, const ScalarModL &s );
// 256 digits r with s = sum of r[i] * 2^i, each 0 or odd with |r[i]| <= 2^(nWidth-1) - 1; nWidth 5 or
// 7, s < 2^253. Variable time: for public values only.
void ScalarToSlidingWindow( int8_t *pDigits, const ScalarModL &s, int nWidth );
