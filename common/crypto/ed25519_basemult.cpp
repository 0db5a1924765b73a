// [s]B in constant time: signed radix-16 digits, one masked table selection and one mixed addition
// per digit (zero digits included), the odd digits first and shifted by four doublings.
#include "common/crypto/ed25519_internal.h"

#include <cstring>

using Curve25519Detail::ValueBarrier;

void EdBaseTableSelect( EdPointPrecomputed &out, int nRow, int8_t nDigit )
{
	const uint64_t ulNegative = ValueBarrier( uint64_t( int64_t( nDigit ) >> 63 ) );
	const uint64_t ulAbs = ( uint64_t( int64_t( nDigit ) ) ^ ulNegative ) - ulNegative;

	// Every entry of the row is read; the one at |digit| - 1 is kept by a mask, none for 0.
	uint64_t rgulPicked[ 12 ] = { 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0 };
	for ( int j = 0; j < 8; ++j )
	{
		const uint64_t ulDiffers = ulAbs ^ uint64_t( j + 1 );
		const uint64_t ulMask = ValueBarrier( 0 - ( ( ulDiffers - 1 ) >> 63 ) );
		uint64_t rgulEntry[ 12 ];
		memcpy( rgulEntry, k_EdBaseMultiples[ nRow ][ j ], sizeof( rgulEntry ) );
		for ( int w = 0; w < 12; ++w )
			rgulPicked[ w ] ^= ( rgulPicked[ w ] ^ rgulEntry[ w ] ) & ulMask;
	}
	uint8_t rgubPicked[ 96 ];
	memcpy( rgubPicked, rgulPicked, sizeof( rgubPicked ) );
	FieldFromBytes( out.yMinusX, rgubPicked );
	FieldFromBytes( out.yPlusX, rgubPicked + 32 );
	FieldFromBytes( out.xy2d, rgubPicked + 64 );

	// The negation exchanges y - x with y + x and negates the third coordinate.
	FieldElement25519 negated;
	FieldNeg( negated, out.xy2d );
	for ( int i = 0; i < 5; ++i )
	{
		const uint64_t ulSwap = ( out.yMinusX.v[ i ] ^ out.yPlusX.v[ i ] ) & ulNegative;
		out.yMinusX.v[ i ] ^= ulSwap;
		out.yPlusX.v[ i ] ^= ulSwap;
		out.xy2d.v[ i ] ^= ( out.xy2d.v[ i ] ^ negated.v[ i ] ) & ulNegative;
	}
}

void EdScalarMultBase( EdPointExtended &q, const ScalarModL &s )
{
	int8_t rgDigits[ 64 ];
	ScalarToSignedRadix16( rgDigits, s );

	// Row 0 starts the sum as (2x, 2y, 2, 2xy), a valid extended point.
	EdPointPrecomputed p;
	EdBaseTableSelect( p, 0, rgDigits[ 1 ] );
	FieldSub( q.X, p.yPlusX, p.yMinusX );
	FieldCarry( q.X, q.X );
	FieldAddCarry( q.Y, p.yPlusX, p.yMinusX );
	q.Z = FieldElement25519{ { 2, 0, 0, 0, 0 } };
	q.T = p.xy2d;
	for ( int i = 3; i < 64; i += 2 )
	{
		EdBaseTableSelect( p, ( i - 1 ) / 2, rgDigits[ i ] );
		EdPointAddPrecomputed( q, p );
	}

	EdPointProjective r;
	EdPointDoubleProjective( r, q );
	EdPointDoubleProjective( r, r );
	EdPointDoubleProjective( r, r );
	EdPointDouble( q, r );

	// Row 0 holds 2xy: the factor d goes on here.
	EdBaseTableSelect( p, 0, rgDigits[ 0 ] );
	FieldMul( p.xy2d, p.xy2d, k_EdD );
	EdPointAddPrecomputed( q, p );
	for ( int i = 2; i < 64; i += 2 )
	{
		EdBaseTableSelect( p, i / 2, rgDigits[ i ] );
		EdPointAddPrecomputed( q, p );
	}
}
