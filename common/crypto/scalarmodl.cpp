// Scalars modulo L: Barrett reduction with base 2^8 and k = 32, 56-bit limbs, 128-bit column sums.
#include "common/crypto/scalarmodl.h"

#include "common/crypto/curve25519field.h" // Mul64, ValueBarrier

using Curve25519Detail::Mul64;
using Curve25519Detail::uint128_t;
using Curve25519Detail::ValueBarrier;

const ScalarModL k_ScalarL = { { 0x12631a5cf5d3edull, 0xf9dea2f79cd658ull, 0x14deull, 0, 0x10000000ull } };

namespace
{
constexpr uint64_t k_ulMask56 = ( uint64_t( 1 ) << 56 ) - 1;
constexpr uint64_t k_ulMask40 = ( uint64_t( 1 ) << 40 ) - 1;

// floor(2^512 / L)
constexpr ScalarModL k_Mu = { { 0x9ce5a30a2c131bull, 0x215d086329a7edull, 0xffffffffeb2106ull, 0xffffffffffffffull,
	0xfffffffffull } };

uint64_t LoadLE( const uint8_t *pub, int cub )
{
	uint64_t ul = 0;
	for ( int i = cub - 1; i >= 0; --i )
		ul = ( ul << 8 ) | pub[ i ];
	return ul;
}

// Limbs of the bits [nBit, nBit + 224) of a little-endian byte string, 56 at a time, and limb 4 from the
// next nTopBits bits. nBit is a multiple of 8.
void SplitLimbs( ScalarModL &out, const uint8_t *pub, int nBit, int nTopBits )
{
	for ( int i = 0; i < 4; ++i )
		out.v[ i ] = LoadLE( pub + nBit / 8 + 7 * i, 7 );
	out.v[ 4 ] = LoadLE( pub + nBit / 8 + 28, nTopBits / 8 );
}
} // namespace

void ScalarLoadBytes32( ScalarModL &out, const uint8_t *pubIn )
{
	SplitLimbs( out, pubIn, 0, 32 );
}

void ScalarFromBytes32( ScalarModL &out, const uint8_t *pubIn )
{
	ScalarModL r1;
	const ScalarModL q1 = { { pubIn[ 31 ], 0, 0, 0, 0 } };
	ScalarLoadBytes32( r1, pubIn );
	ScalarBarrettReduce( out, q1, r1 );
}

void ScalarFromBytes64( ScalarModL &out, const uint8_t *pubIn )
{
	ScalarModL r1, q1;
	SplitLimbs( r1, pubIn, 0, 40 );
	SplitLimbs( q1, pubIn, 248, 40 );
	ScalarBarrettReduce( out, q1, r1 );
}

void ScalarBarrettReduce( ScalarModL &out, const ScalarModL &q1, const ScalarModL &r1 )
{
	const uint64_t *q = q1.v, *mu = k_Mu.v, *l = k_ScalarL.v;

	// q3 = floor(q1 * mu / 2^264) from the columns that reach bit 264; column 3 only for its carry. The
	// estimate is at most two short of floor(x / L) (the columns left out are worth under 2^-38 of
	// one), so r below is under 3L and two subtractions finish it.
	uint128_t c = Mul64( q[ 0 ], mu[ 3 ] ) + Mul64( q[ 1 ], mu[ 2 ] ) + Mul64( q[ 2 ], mu[ 1 ] ) + Mul64( q[ 3 ], mu[ 0 ] );
	c = ( c >> 56 ) + Mul64( q[ 0 ], mu[ 4 ] ) + Mul64( q[ 1 ], mu[ 3 ] ) + Mul64( q[ 2 ], mu[ 2 ] ) + Mul64( q[ 3 ], mu[ 1 ] ) +
		Mul64( q[ 4 ], mu[ 0 ] );
	const uint64_t p4 = uint64_t( c ) & k_ulMask56;
	c = ( c >> 56 ) + Mul64( q[ 1 ], mu[ 4 ] ) + Mul64( q[ 2 ], mu[ 3 ] ) + Mul64( q[ 3 ], mu[ 2 ] ) + Mul64( q[ 4 ], mu[ 1 ] );
	const uint64_t p5 = uint64_t( c ) & k_ulMask56;
	c = ( c >> 56 ) + Mul64( q[ 2 ], mu[ 4 ] ) + Mul64( q[ 3 ], mu[ 3 ] ) + Mul64( q[ 4 ], mu[ 2 ] );
	const uint64_t p6 = uint64_t( c ) & k_ulMask56;
	c = ( c >> 56 ) + Mul64( q[ 3 ], mu[ 4 ] ) + Mul64( q[ 4 ], mu[ 3 ] );
	const uint64_t p7 = uint64_t( c ) & k_ulMask56;
	c = ( c >> 56 ) + Mul64( q[ 4 ], mu[ 4 ] );
	const uint64_t p8 = uint64_t( c ) & k_ulMask56;
	const uint64_t p9 = uint64_t( c >> 56 );
	// Bit 264 is bit 40 of column 4.
	const uint64_t q3[ 5 ] = {
		( p4 >> 40 ) | ( ( p5 << 16 ) & k_ulMask56 ),
		( p5 >> 40 ) | ( ( p6 << 16 ) & k_ulMask56 ),
		( p6 >> 40 ) | ( ( p7 << 16 ) & k_ulMask56 ),
		( p7 >> 40 ) | ( ( p8 << 16 ) & k_ulMask56 ),
		( p8 >> 40 ) | ( p9 << 16 ),
	};

	// r2 = q3 * L mod 2^264 (limb 3 of L is zero).
	uint64_t r2[ 5 ];
	c = Mul64( q3[ 0 ], l[ 0 ] );
	r2[ 0 ] = uint64_t( c ) & k_ulMask56;
	c = ( c >> 56 ) + Mul64( q3[ 0 ], l[ 1 ] ) + Mul64( q3[ 1 ], l[ 0 ] );
	r2[ 1 ] = uint64_t( c ) & k_ulMask56;
	c = ( c >> 56 ) + Mul64( q3[ 0 ], l[ 2 ] ) + Mul64( q3[ 1 ], l[ 1 ] ) + Mul64( q3[ 2 ], l[ 0 ] );
	r2[ 2 ] = uint64_t( c ) & k_ulMask56;
	c = ( c >> 56 ) + Mul64( q3[ 1 ], l[ 2 ] ) + Mul64( q3[ 2 ], l[ 1 ] ) + Mul64( q3[ 3 ], l[ 0 ] );
	r2[ 3 ] = uint64_t( c ) & k_ulMask56;
	c = ( c >> 56 ) + Mul64( q3[ 0 ], l[ 4 ] ) + Mul64( q3[ 2 ], l[ 2 ] ) + Mul64( q3[ 3 ], l[ 1 ] ) + Mul64( q3[ 4 ], l[ 0 ] );
	r2[ 4 ] = uint64_t( c ) & k_ulMask40;

	// r = r1 - r2 mod 2^264, borrows taken from the sign bits.
	uint64_t ulBorrow = 0;
	for ( int i = 0; i < 4; ++i )
	{
		const uint64_t t = r1.v[ i ] - r2[ i ] - ulBorrow;
		ulBorrow = t >> 63;
		out.v[ i ] = t & k_ulMask56;
	}
	out.v[ 4 ] = ( r1.v[ 4 ] - r2[ 4 ] - ulBorrow ) & k_ulMask40;

	ScalarReduceOnce( out );
	ScalarReduceOnce( out );
}

void ScalarReduceOnce( ScalarModL &s )
{
	uint64_t t[ 5 ];
	uint64_t ulBorrow = 0;
	for ( int i = 0; i < 4; ++i )
	{
		const uint64_t d = s.v[ i ] - k_ScalarL.v[ i ] - ulBorrow;
		ulBorrow = d >> 63;
		t[ i ] = d & k_ulMask56;
	}
	t[ 4 ] = s.v[ 4 ] - k_ScalarL.v[ 4 ] - ulBorrow;
	// All ones when s - L went negative: keep s.
	const uint64_t ulKeep = ValueBarrier( 0 - ( t[ 4 ] >> 63 ) );
	for ( int i = 0; i < 5; ++i )
		s.v[ i ] = ( s.v[ i ] & ulKeep ) | ( t[ i ] & ~ulKeep );
}

void ScalarMul( ScalarModL &out, const ScalarModL &a, const ScalarModL &b )
{
	const uint64_t *x = a.v, *y = b.v;
	uint64_t p[ 10 ];
	uint128_t c = 0;
	for ( int k = 0; k < 9; ++k )
	{
		for ( int i = ( k > 4 ? k - 4 : 0 ); i <= ( k < 4 ? k : 4 ); ++i )
			c += Mul64( x[ i ], y[ k - i ] );
		p[ k ] = uint64_t( c ) & k_ulMask56;
		c >>= 56;
	}
	p[ 9 ] = uint64_t( c );

	const ScalarModL r1 = { { p[ 0 ], p[ 1 ], p[ 2 ], p[ 3 ], p[ 4 ] & k_ulMask40 } };
	// Bit 248 is bit 24 of column 4.
	ScalarModL q1;
	for ( int i = 0; i < 4; ++i )
		q1.v[ i ] = ( p[ 4 + i ] >> 24 ) | ( ( p[ 5 + i ] << 32 ) & k_ulMask56 );
	q1.v[ 4 ] = ( p[ 8 ] >> 24 ) | ( p[ 9 ] << 32 );
	ScalarBarrettReduce( out, q1, r1 );
}

void ScalarAdd( ScalarModL &out, const ScalarModL &a, const ScalarModL &b )
{
	uint64_t ulCarry = 0;
	for ( int i = 0; i < 4; ++i )
	{
		const uint64_t s = a.v[ i ] + b.v[ i ] + ulCarry;
		ulCarry = s >> 56;
		out.v[ i ] = s & k_ulMask56;
	}
	out.v[ 4 ] = a.v[ 4 ] + b.v[ 4 ] + ulCarry;
	ScalarReduceOnce( out );
}

void ScalarToBytes( uint8_t *pubOut, const ScalarModL &s )
{
	for ( int i = 0; i < 4; ++i )
		for ( int j = 0; j < 7; ++j )
			pubOut[ 7 * i + j ] = uint8_t( s.v[ i ] >> ( 8 * j ) );
	for ( int j = 0; j < 4; ++j )
		pubOut[ 28 + j ] = uint8_t( s.v[ 4 ] >> ( 8 * j ) );
}

void ScalarToSignedRadix16( int8_t *pDigits, const ScalarModL &s )
{
	for ( int i = 0; i < 4; ++i )
		for ( int j = 0; j < 14; ++j )
			pDigits[ 14 * i + j ] = int8_t( ( s.v[ i ] >> ( 4 * j ) ) & 15 );
	for ( int j = 0; j < 8; ++j )
		pDigits[ 56 + j ] = int8_t( ( s.v[ 4 ] >> ( 4 * j ) ) & 15 );

	// Digits from 8 up borrow 16 from the next one; x is at most 16, so its bits 3 and 4 say it all.
	uint32_t unCarry = 0;
	for ( int i = 0; i < 63; ++i )
	{
		const uint32_t x = uint32_t( pDigits[ i ] ) + unCarry;
		pDigits[ i + 1 ] = int8_t( pDigits[ i + 1 ] + int8_t( x >> 4 ) );
		pDigits[ i ] = int8_t( int32_t( ( x & 15 ) ^ 8 ) - 8 );
		unCarry = ( x >> 3 ) & 1;
	}
	pDigits[ 63 ] = int8_t( pDigits[ 63 ] + int8_t( unCarry ) );
}

void ScalarToSlidingWindow( int8_t *pDigits, const ScalarModL &s, int nWidth )
{
	for ( int i = 0; i < 256; ++i )
	{
		const int nLimb = i < 224 ? i / 56 : 4;
		const int nShift = i < 224 ? i % 56 : i - 224;
		pDigits[ i ] = int8_t( ( s.v[ nLimb ] >> nShift ) & 1 );
	}

	const int nMax = ( 1 << ( nWidth - 1 ) ) - 1;
	for ( int j = 0; j < 256; ++j )
	{
		if ( pDigits[ j ] == 0 )
			continue;
		for ( int b = 1; b <= 6 && j + b < 256; ++b )
		{
			const int nShifted = pDigits[ j + b ] * ( 1 << b );
			if ( pDigits[ j ] + nShifted <= nMax )
			{
				pDigits[ j ] = int8_t( pDigits[ j ] + nShifted );
				pDigits[ j + b ] = 0;
			}
			else if ( pDigits[ j ] - nShifted >= -nMax )
			{
				pDigits[ j ] = int8_t( pDigits[ j ] - nShifted );
				for ( int k = j + b; k < 256; ++k )
				{
					if ( pDigits[ k ] == 0 )
					{
						pDigits[ k ] = 1;
						break;
					}
					pDigits[ k ] = 0;
				}
			}
			else if ( pDigits[ j + b ] != 0 )
			{
				break;
			}
		}
	}
}
