// GF(2^255 - 19): the fixed exponentiation chains and the byte conversions.
#include "common/crypto/curve25519field.h"

using namespace Curve25519Detail;

namespace
{
uint64_t LoadLE64( const uint8_t *pub )
{
	uint64_t ul = 0;
	for ( int i = 7; i >= 0; --i )
		ul = ( ul << 8 ) | pub[ i ];
	return ul;
}

void StoreLE64( uint8_t *pub, uint64_t ul )
{
	for ( int i = 0; i < 8; ++i )
		pub[ i ] = uint8_t( ul >> ( 8 * i ) );
}

// The carry pass of the canonical encoding, on limbs that may run past 51 bits anywhere.
void CarryFull( uint64_t ( &v )[ 5 ] )
{
	for ( int i = 0; i < 4; ++i )
	{
		v[ i + 1 ] += v[ i ] >> 51;
		v[ i ] &= k_ulMask51;
	}
	v[ 0 ] += ( v[ 4 ] >> 51 ) * 19;
	v[ 4 ] &= k_ulMask51;
}
} // namespace

void FieldPowTwo250MinusOne( FieldElement25519 &t )
{
	FieldElement25519 b, c, x;
	FieldSquareTimes< 5 >( x, t );
	FieldMul( b, x, t ); // 2^10 - 1
	FieldSquareTimes< 10 >( x, b );
	FieldMul( c, x, b ); // 2^20 - 1
	FieldSquareTimes< 20 >( x, c );
	FieldMul( x, x, c ); // 2^40 - 1
	FieldSquareTimes< 10 >( x, x );
	FieldMul( b, x, b ); // 2^50 - 1
	FieldSquareTimes< 50 >( x, b );
	FieldMul( c, x, b ); // 2^100 - 1
	FieldSquareTimes< 100 >( x, c );
	FieldMul( x, x, c ); // 2^200 - 1
	FieldSquareTimes< 50 >( x, x );
	FieldMul( t, x, b ); // 2^250 - 1
}

namespace
{
// The shared head of both chains: t = z^(2^250 - 1), z11 = z^11.
void PowTwo250MinusOne( FieldElement25519 &t, FieldElement25519 &z11, const FieldElement25519 &z )
{
	FieldElement25519 z2, z9;
	FieldSquare( z2, z );                // 2
	FieldSquareTimes< 2 >( t, z2 );      // 8
	FieldMul( z9, t, z );                // 9
	FieldMul( z11, z9, z2 );             // 11
	FieldSquare( t, z11 );               // 22
	FieldMul( t, t, z9 );                // 2^5 - 1
	FieldPowTwo250MinusOne( t );         // 2^250 - 1
}
} // namespace

void FieldInvert( FieldElement25519 &out, const FieldElement25519 &z )
{
	FieldElement25519 t, z11;
	PowTwo250MinusOne( t, z11, z );
	FieldSquareTimes< 5 >( t, t ); // 2^255 - 2^5
	FieldMul( out, t, z11 );       // 2^255 - 21
}

void FieldPowTwo252MinusThree( FieldElement25519 &out, const FieldElement25519 &z )
{
	FieldElement25519 t, z11;
	PowTwo250MinusOne( t, z11, z );
	FieldSquareTimes< 2 >( t, t ); // 2^252 - 4
	FieldMul( out, t, z );         // 2^252 - 3
}

void FieldFromBytes( FieldElement25519 &out, const uint8_t *pubIn )
{
	const uint64_t w0 = LoadLE64( pubIn ), w1 = LoadLE64( pubIn + 8 ), w2 = LoadLE64( pubIn + 16 ),
		w3 = LoadLE64( pubIn + 24 );
	out.v[ 0 ] = w0 & k_ulMask51;
	out.v[ 1 ] = ( ( w0 >> 51 ) | ( w1 << 13 ) ) & k_ulMask51;
	out.v[ 2 ] = ( ( w1 >> 38 ) | ( w2 << 26 ) ) & k_ulMask51;
	out.v[ 3 ] = ( ( w2 >> 25 ) | ( w3 << 39 ) ) & k_ulMask51;
	out.v[ 4 ] = ( w3 >> 12 ) & k_ulMask51;
}

void FieldToBytes( uint8_t *pubOut, const FieldElement25519 &a )
{
	uint64_t v[ 5 ] = { a.v[ 0 ], a.v[ 1 ], a.v[ 2 ], a.v[ 3 ], a.v[ 4 ] };
	// Two passes leave limbs below 2^51 and a value t in [0, 2^255 - 1].
	CarryFull( v );
	CarryFull( v );
	// t + 19 reaches 2^255 exactly when t >= p; the folded carry then subtracts p: (t mod p) + 19.
	v[ 0 ] += 19;
	CarryFull( v );
	// Adding p makes it (t mod p) + 2^255; dropping the carry out of limb 4 leaves t mod p.
	v[ 0 ] += k_ulMask51 + 1 - 19;
	for ( int i = 1; i < 5; ++i )
		v[ i ] += k_ulMask51;
	for ( int i = 0; i < 4; ++i )
	{
		v[ i + 1 ] += v[ i ] >> 51;
		v[ i ] &= k_ulMask51;
	}
	v[ 4 ] &= k_ulMask51;

	StoreLE64( pubOut, v[ 0 ] | ( v[ 1 ] << 51 ) );
	StoreLE64( pubOut + 8, ( v[ 1 ] >> 13 ) | ( v[ 2 ] << 38 ) );
	StoreLE64( pubOut + 16, ( v[ 2 ] >> 26 ) | ( v[ 3 ] << 25 ) );
	StoreLE64( pubOut + 24, ( v[ 3 ] >> 39 ) | ( v[ 4 ] << 12 ) );
}
