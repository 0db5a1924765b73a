// Points of the Ed25519 curve -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19), their formulas, the
// constant-time fixed-base multiplication and the point encoding. Internal to the curve units
// (ed25519, x25519) and their tests. Pure functions on caller memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/curve25519field.h"
#include "common/crypto/scalarmodl.h"

// x = X/Z, y = Y/Z, xy = T/Z.
struct EdPointExtended
{
	FieldElement25519 X, Y, Z, T;
};

// x = X/Z, y = Y/Z.
struct EdPointProjective
{
	FieldElement25519 X, Y, Z;
};

// x = X/Z, y = Y/T: a doubling or addition before it is converted.
struct EdPointCompleted
{
	FieldElement25519 X, Y, Z, T;
};

// An affine point ready for mixed addition: y - x, y + x, 2dxy. Neutral: (1, 1, 0).
struct EdPointPrecomputed
{
	FieldElement25519 yMinusX, yPlusX, xy2d;
};

// A projective point ready for addition: Y - X, Y + X, Z, 2dT.
struct EdPointPrecomputedProjective
{
	FieldElement25519 YMinusX, YPlusX, Z, T2d;
};

extern const FieldElement25519 k_EdD;      // d = -121665/121666
extern const FieldElement25519 k_Ed2D;     // 2d
extern const FieldElement25519 k_EdSqrtM1; // sqrt(-1) = 2^((p-1)/4)

// Entry j of row i is (j+1) * 256^i * B as three canonical 32-byte encodings: y - x, y + x, then 2dxy,
// except in row 0, which holds 2xy (EdScalarMultBase multiplies by d there).
extern const uint8_t k_EdBaseMultiples[ 32 ][ 8 ][ 3 ][ 32 ];
// Entry k is (2k+1) * B, limbs canonical.
extern const EdPointPrecomputed k_EdBaseOddMultiples[ 32 ];

void EdPointSetNeutral( EdPointExtended &q );
void EdPointSetNeutral( EdPointProjective &q );

void EdCompletedToProjective( EdPointProjective &r, const EdPointCompleted &p );
void EdCompletedToExtended( EdPointExtended &r, const EdPointCompleted &p );
void EdExtendedToPrecomputedProjective( EdPointPrecomputedProjective &r, const EdPointExtended &p );

// 2P of an extended or projective point (T is not read), into completed, projective (3 field
// multiplications) or extended form (4).
void EdPointDoubleCompleted( EdPointCompleted &r, const EdPointProjective &p );
void EdPointDoubleCompleted( EdPointCompleted &r, const EdPointExtended &p );
void EdPointDoubleProjective( EdPointProjective &r, const EdPointProjective &p );
void EdPointDoubleProjective( EdPointProjective &r, const EdPointExtended &p );
void EdPointDouble( EdPointExtended &r, const EdPointProjective &p );

// q = q + p, in place.
void EdPointAddPrecomputed( EdPointExtended &q, const EdPointPrecomputed &p );
// r = q + p, or q - p when bSubtract; for public points only (the flag is a branch).
void EdPointAddCompleted( EdPointCompleted &r, const EdPointExtended &q, const EdPointPrecomputedProjective &p, bool bSubtract );
void EdPointAddCompleted( EdPointCompleted &r, const EdPointExtended &q, const EdPointPrecomputed &p, bool bSubtract );

// digit * 256^nRow * B from k_EdBaseMultiples for a digit in [-8, 8]; time and addresses independent
// of the digit. Row 0's third coordinate stays 2xy.
void EdBaseTableSelect( EdPointPrecomputed &out, int nRow, int8_t nDigit );
// [s]B for s < 2^255, constant time.
void EdScalarMultBase( EdPointExtended &q, const ScalarModL &s );

void EdPointEncode( uint8_t *pubOut, const EdPointProjective &p );
void EdPointEncode( uint8_t *pubOut, const EdPointExtended &p );
// -P for the encoded point P: returns 1 and the point, or 0 when the bytes encode no point. Bit 255 is
// the sign of x, y from p up is taken modulo p, and a zero x takes either sign.
int EdPointDecodeNegated( EdPointExtended &out, const uint8_t *pubIn );

// SHA-512 of the concatenation of up to three byte strings (null/0 for an unused one).
void Ed25519_SHA512( uint8_t *pubDigest, const uint8_t *pub1, size_t cub1, const uint8_t *pub2, size_t cub2,
	const void *pv3, uint64_t cub3 );
