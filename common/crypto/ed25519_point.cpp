// Ed25519 point formulas (the twisted Edwards addition and doubling with a = -1, split at the
// completed form), the point encoding and the negated decoding.
//
// Limb bounds: what enters a multiplication below stays under 2^54 a limb (sums of at most three
// carried elements, 2p/4p-biased differences), within what FieldMul's columns hold.
#include "common/crypto/ed25519_internal.h"

namespace
{
const FieldElement25519 k_FieldOne = { { 1, 0, 0, 0, 0 } };

// Doubles (X : Y : Z) into r.X = 2XY, r.Y = Y^2 + X^2, r.Z = Y^2 - X^2 and r.T = 2Z^2 - (Y^2 -
// X^2). The product 2XY comes from (X + Y)^2 - (X^2 + Y^2), a squaring in place of a
// multiplication.
void DoubleCompleted( EdPointCompleted &r, const FieldElement25519 &X, const FieldElement25519 &Y, const FieldElement25519 &Z )
{
	FieldElement25519 XX, YY, ZZ2, XplusY2;
	FieldSquare( XX, X );
	FieldSquare( YY, Y );
	FieldSquare( ZZ2, Z );
	FieldAdd( ZZ2, ZZ2, ZZ2 );
	FieldAdd( XplusY2, X, Y );
	FieldSquare( XplusY2, XplusY2 );
	FieldAdd( r.Y, YY, XX );
	FieldSub( r.Z, YY, XX );
	FieldSub4P( r.X, XplusY2, r.Y );
	// r.Z is a 2p-biased difference (limbs below 2^53), which the 4p bias still covers.
	FieldSub4P( r.T, ZZ2, r.Z );
}

void Encode( uint8_t *pubOut, const FieldElement25519 &X, const FieldElement25519 &Y, const FieldElement25519 &Z )
{
	FieldElement25519 zInv, x, y;
	// The only inversion in an encoding; it serves both coordinates.
	FieldInvert( zInv, Z );
	FieldMul( x, X, zInv );
	FieldMul( y, Y, zInv );
	uint8_t rgubX[ 32 ];
	FieldToBytes( rgubX, x );
	FieldToBytes( pubOut, y );
	// A reduced y is below 2^255 and leaves bit 255 clear, so the XOR stores the parity of x
	// there.
	pubOut[ 31 ] ^= uint8_t( ( rgubX[ 0 ] & 1 ) << 7 );
}

// Tests for zero through the byte encoding, because limbs that hold p or another multiple of it
// also stand for zero.
bool EncodesZero( const FieldElement25519 &a )
{
	uint8_t rgub[ 32 ];
	FieldToBytes( rgub, a );
	uint8_t ubOr = 0;
	for ( uint8_t ub : rgub )
		ubOr |= ub;
	return ubOr == 0;
}
} // namespace

void EdPointSetNeutral( EdPointExtended &q )
{
	// The neutral element is x = 0, y = 1, so X and T are zero.
	q = EdPointExtended{ {}, k_FieldOne, k_FieldOne, {} };
}

void EdPointSetNeutral( EdPointProjective &q )
{
	q = EdPointProjective{ {}, k_FieldOne, k_FieldOne };
}

void EdCompletedToProjective( EdPointProjective &r, const EdPointCompleted &p )
{
	// Brings X/Z and Y/T over the common denominator ZT: x = XT / ZT and y = YZ / ZT.
	FieldMul( r.X, p.X, p.T );
	FieldMul( r.Y, p.Y, p.Z );
	FieldMul( r.Z, p.Z, p.T );
}

void EdCompletedToExtended( EdPointExtended &r, const EdPointCompleted &p )
{
	FieldMul( r.X, p.X, p.T );
	FieldMul( r.Y, p.Y, p.Z );
	FieldMul( r.Z, p.Z, p.T );
	// xy = XY / ZT, so T fits the new Z without a division.
	FieldMul( r.T, p.X, p.Y );
}

void EdExtendedToPrecomputedProjective( EdPointPrecomputedProjective &r, const EdPointExtended &p )
{
	FieldSub( r.YMinusX, p.Y, p.X );
	FieldAdd( r.YPlusX, p.Y, p.X );
	r.Z = p.Z;
	FieldMul( r.T2d, p.T, k_Ed2D );
}

void EdPointDoubleCompleted( EdPointCompleted &r, const EdPointProjective &p )
{
	DoubleCompleted( r, p.X, p.Y, p.Z );
}

void EdPointDoubleCompleted( EdPointCompleted &r, const EdPointExtended &p )
{
	DoubleCompleted( r, p.X, p.Y, p.Z );
}

void EdPointDoubleProjective( EdPointProjective &r, const EdPointProjective &p )
{
	// The result is built in a local first, so r and p may be the same point, as in
	// EdScalarMultBase's repeated doublings.
	EdPointCompleted c;
	DoubleCompleted( c, p.X, p.Y, p.Z );
	EdCompletedToProjective( r, c );
}

void EdPointDoubleProjective( EdPointProjective &r, const EdPointExtended &p )
{
	EdPointCompleted c;
	DoubleCompleted( c, p.X, p.Y, p.Z );
	EdCompletedToProjective( r, c );
}

void EdPointDouble( EdPointExtended &r, const EdPointProjective &p )
{
	EdPointCompleted c;
	DoubleCompleted( c, p.X, p.Y, p.Z );
	EdCompletedToExtended( r, c );
}

void EdPointAddPrecomputed( EdPointExtended &q, const EdPointPrecomputed &p )
{
	// a = (Y - X)(y - x), b = (Y + X)(y + x), c = T * 2dxy and e = 2Z; their sums and differences
	// are the completed sum.
	FieldElement25519 a, b, c, e;
	FieldSub( a, q.Y, q.X );
	FieldMul( a, a, p.yMinusX );
	FieldAdd( b, q.Y, q.X );
	FieldMul( b, b, p.yPlusX );
	FieldMul( c, q.T, p.xy2d );
	FieldAdd( e, q.Z, q.Z );
	// q is both operand and result, so it is written only after all its coordinates have been
	// read.
	EdPointCompleted r;
	FieldSub( r.X, b, a );
	FieldAdd( r.Y, b, a );
	FieldAdd( r.Z, e, c );
	FieldSub( r.T, e, c );
	EdCompletedToExtended( q, r );
}

namespace
{
// Q + P into completed form for P given as (y-x, y+x, 2dxy) over z (null: z = 1). Subtracting adds the
// negation: y - x and y + x exchanged, the third coordinate negated (e + c and e - c exchanged).
void AddCompleted( EdPointCompleted &r, const EdPointExtended &q, const FieldElement25519 &yMinusX,
	const FieldElement25519 &yPlusX, const FieldElement25519 &xy2d, const FieldElement25519 *pZ, bool bSubtract )
{
	FieldElement25519 a, b, c, e;
	FieldSub( a, q.Y, q.X );
	FieldMul( a, a, bSubtract ? yPlusX : yMinusX );
	FieldAdd( b, q.Y, q.X );
	FieldMul( b, b, bSubtract ? yMinusX : yPlusX );
	FieldMul( c, q.T, xy2d );
	if ( pZ )
	{
		// With P over its own z, the doubled product is 2 * Z * z; for an affine P it is just 2Z.
		FieldMul( e, q.Z, *pZ );
		FieldAdd( e, e, e );
	}
	else
	{
		FieldAdd( e, q.Z, q.Z );
	}
	FieldSub( r.X, b, a );
	FieldAdd( r.Y, b, a );
	if ( bSubtract )
	{
		// Z and T take each other's formula here, which has the effect of negating c.
		FieldSub( r.Z, e, c );
		FieldAdd( r.T, e, c );
	}
	else
	{
		FieldAdd( r.Z, e, c );
		FieldSub( r.T, e, c );
	}
}
} // namespace

void EdPointAddCompleted( EdPointCompleted &r, const EdPointExtended &q, const EdPointPrecomputedProjective &p, bool bSubtract )
{
	AddCompleted( r, q, p.YMinusX, p.YPlusX, p.T2d, &p.Z, bSubtract );
}

void EdPointAddCompleted( EdPointCompleted &r, const EdPointExtended &q, const EdPointPrecomputed &p, bool bSubtract )
{
	AddCompleted( r, q, p.yMinusX, p.yPlusX, p.xy2d, nullptr, bSubtract );
}

void EdPointEncode( uint8_t *pubOut, const EdPointProjective &p )
{
	Encode( pubOut, p.X, p.Y, p.Z );
}

void EdPointEncode( uint8_t *pubOut, const EdPointExtended &p )
{
	Encode( pubOut, p.X, p.Y, p.Z );
}

int EdPointDecodeNegated( EdPointExtended &out, const uint8_t *pubIn )
{
	// The sign is kept apart from y and is compared with the parity of x once a root is known.
	const int nSign = pubIn[ 31 ] >> 7;
	FieldElement25519 y, yy, u, v, v3, x;
	FieldFromBytes( y, pubIn );
	FieldSquare( yy, y );
	// The curve equation solved for x gives x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1.
	FieldSub( u, yy, k_FieldOne );
	// u is subtracted again in the root check below, so its limbs are brought down first: the bias
	// in FieldSub is meant for carried elements.
	FieldCarry( u, u );
	FieldMul( v, yy, k_EdD );
	v.v[ 0 ] += 1;

	// x = u v^3 (u v^7)^((p-5)/8)
	FieldSquare( v3, v );
	FieldMul( v3, v3, v );
	FieldSquare( x, v3 );
	FieldMul( x, x, v );
	FieldMul( x, x, u );
	// (p - 5) / 8 = (2^255 - 24) / 8 = 2^252 - 3, the exponent this function applies. Its input is
	// u v^7, built as (v^3)^2 * v * u.
	FieldPowTwo252MinusThree( x, x );
	FieldMul( x, x, v3 );
	FieldMul( x, x, u );

	FieldElement25519 vxx, check;
	FieldSquare( vxx, x );
	FieldMul( vxx, vxx, v );
	FieldSub( check, vxx, u );
	// If v x^2 = u, x is already a root. If v x^2 = -u, multiplying x by sqrt(-1) flips the sign
	// of its square and makes it one. In any other case u / v is not a square and no point has
	// this y.
	if ( !EncodesZero( check ) )
	{
		FieldAdd( check, vxx, u );
		if ( !EncodesZero( check ) )
			return 0;
		FieldMul( x, x, k_EdSqrtM1 );
	}

	uint8_t rgubX[ 32 ];
	FieldToBytes( rgubX, x );
	// The test is for equality because the negated point is wanted: a parity that matches the sign
	// bit means x belongs to P itself. A zero x stays zero when negated, so both signs pass.
	if ( ( rgubX[ 0 ] & 1 ) == nSign )
		FieldNeg( x, x );

	out.X = x;
	out.Y = y;
	out.Z = k_FieldOne;
	FieldMul( out.T, x, y );
	return 1;
}
