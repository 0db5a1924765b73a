// X25519: the Montgomery ladder for clamped scalars, and the public key through the Edwards
// fixed-base multiplication and the map u = (1 + y) / (1 - y).
#include "common/crypto/curve25519.h"

#include <cstring>

#include "common/crypto/ed25519_internal.h"

using Curve25519Detail::ValueBarrier;

namespace
{
void ConditionalSwap( FieldElement25519 &a, FieldElement25519 &b, uint64_t ulMask )
{
	for ( int i = 0; i < 5; ++i )
	{
		const uint64_t t = ( a.v[ i ] ^ b.v[ i ] ) & ulMask;
		a.v[ i ] ^= t;
		b.v[ i ] ^= t;
	}
}

// (x2 : z2) = 2 (x2 : z2). A = x2 + z2 and B = x2 - z2 of the old values are left for the
// differential addition.
void LadderDouble( FieldElement25519 &x2, FieldElement25519 &z2, FieldElement25519 &A, FieldElement25519 &B )
{
	FieldElement25519 AA, BB, E, t;
	FieldAdd( A, x2, z2 );
	FieldSub8P( B, x2, z2 );
	FieldSquare( AA, A );
	FieldSquare( BB, B );
	FieldSub8P( E, AA, BB );
	FieldMul( x2, AA, BB );
	FieldMul121665( t, E );
	FieldAdd( t, AA, t );
	FieldMul( z2, E, t );
}

void Clamp( uint8_t *pub )
{
	pub[ 0 ] &= 0xF8;
	pub[ 31 ] = uint8_t( ( pub[ 31 ] & 0x7F ) | 0x40 );
}
} // namespace

void X25519_ScalarMult( uint8_t *pubOut, const uint8_t *pubScalar, const uint8_t *pubU )
{
	uint8_t rgubScalar[ 32 ];
	memcpy( rgubScalar, pubScalar, sizeof( rgubScalar ) );
	Clamp( rgubScalar );
	X25519_Ladder( pubOut, rgubScalar, pubU );
}

void X25519_Ladder( uint8_t *pubOut, const uint8_t *pubClampedScalar, const uint8_t *pubU )
{
	FieldElement25519 x1, x2, z2, x3, z3;
	FieldFromBytes( x1, pubU );
	// The state after the swap for bit 254, which clamping always sets.
	x2 = x1;
	z2 = FieldElement25519{ { 1, 0, 0, 0, 0 } };
	x3 = FieldElement25519{ { 1, 0, 0, 0, 0 } };
	z3 = FieldElement25519{ { 0, 0, 0, 0, 0 } };
	uint64_t ulSwap = 1;

	FieldElement25519 A, B, C, D, DA, CB, t;
	for ( int nBit = 254; nBit >= 3; --nBit )
	{
		LadderDouble( x2, z2, A, B );
		FieldAdd( C, x3, z3 );
		FieldSub8P( D, x3, z3 );
		FieldMul( DA, D, A );
		FieldMul( CB, C, B );
		FieldAdd( t, DA, CB );
		FieldSquare( x3, t );
		FieldSub8P( t, DA, CB );
		FieldSquare( t, t );
		FieldMul( z3, x1, t );

		const uint64_t ulBit = ( pubClampedScalar[ ( nBit - 1 ) / 8 ] >> ( ( nBit - 1 ) % 8 ) ) & 1;
		ulSwap ^= ulBit;
		const uint64_t ulMask = ValueBarrier( 0 - ulSwap );
		ConditionalSwap( x2, x3, ulMask );
		ConditionalSwap( z2, z3, ulMask );
		ulSwap = ulBit;
	}

	// Bits 2, 1 and 0 are clear: doublings only.
	for ( int i = 0; i < 3; ++i )
		LadderDouble( x2, z2, A, B );

	FieldInvert( z2, z2 );
	FieldMul( x2, x2, z2 );
	FieldToBytes( pubOut, x2 );
}

void X25519_PublicKeyFromPrivate( uint8_t *pubOut, const uint8_t *pubPrivateKey )
{
	// The bytes as they are, clamped in the limbs: no hash, no reduction modulo L.
	ScalarModL k;
	ScalarLoadBytes32( k, pubPrivateKey );
	k.v[ 0 ] &= ~uint64_t( 7 );
	k.v[ 4 ] = ( k.v[ 4 ] & 0x3FFFFFFF ) | 0x40000000;

	EdPointExtended Q;
	EdScalarMultBase( Q, k );
	FieldElement25519 zMinusY, zPlusY;
	FieldSub( zMinusY, Q.Z, Q.Y );
	FieldInvert( zMinusY, zMinusY );
	FieldAdd( zPlusY, Q.Z, Q.Y );
	FieldMul( zPlusY, zPlusY, zMinusY );
	FieldToBytes( pubOut, zPlusY );
}
