/*
 * Computes an Adler-style checksum of two sums modulo 65521, the bytes in the low half and the
 * running sums in the high half, and moves it along a window without rereading the bytes. Compute
 * supplies the starting value; the two roll functions apply the same step to the packed value or
 * to separate 16-bit sums.
 */
#include "raro1/rollingchecksum.h"

namespace
{
constexpr uint32_t k_nRollingModulus = 65521;
// The longest run of bytes whose sums cannot overflow 32 bits before a reduction.
constexpr int k_nMaxChunk = 5552;

// Sums are brought into 0 .. 65520 from a possibly negative remainder.
inline uint32_t Reduce( int64_t n )
{
	n %= k_nRollingModulus;
	return ( uint32_t )( n < 0 ? n + k_nRollingModulus : n );
}
} // namespace

uint32_t RollingChecksum_Compute( uint32_t *pResult, const void *pBuffer, int nBuffer )
{
	uint32_t a = 0, b = 0;
	const uint8_t *pb = static_cast< const uint8_t * >( pBuffer );
	// A zero or negative length skips the loop and gives 0.
	while ( nBuffer > 0 )
	{
		const int nChunk = nBuffer < k_nMaxChunk ? nBuffer : k_nMaxChunk;
		for ( int i = 0; i < nChunk; ++i )
		{
			a += pb[ i ];
			b += a;
		}
		a %= k_nRollingModulus;
		b %= k_nRollingModulus;
		pb += nChunk;
		nBuffer -= nChunk;
	}
	*pResult = a | ( b << 16 );
	return *pResult;
}

void RollingChecksum_Roll( uint32_t *pValue, int nWindow, const uint8_t *pLeaving, const uint8_t *pEntering )
{
	const int64_t a = *pValue & 0xFFFF;
	const int64_t b = *pValue >> 16;
	const int64_t o = *pLeaving;
	uint32_t aNew, bNew;
	if ( pEntering )
	{
		aNew = Reduce( a - o + *pEntering );
		// The leaving byte is in b nWindow times, and the new a must be ready first. Moving from
		// {1, 2} to {2, 3}: a goes from 3 to 5, b from 4 to 4 - 2 * 1 + 5 = 7.
		bNew = Reduce( b - ( int64_t )nWindow * o + aNew );
	}
	else
	{
		aNew = Reduce( a - o );
		// Here nWindow is the length after shrinking, so the leaving byte was counted once more
		// than that.
		bNew = Reduce( b - ( ( int64_t )nWindow + 1 ) * o );
	}
	*pValue = aNew | ( bNew << 16 );
}

void RollingChecksum_RollPair( uint16_t *pSums, unsigned int nWindow, const uint8_t *pLeaving, const uint8_t *pEntering )
{
	const uint32_t a = pSums[ 0 ] % k_nRollingModulus;
	const uint32_t b = pSums[ 1 ] % k_nRollingModulus;
	const uint32_t o = *pLeaving;
	uint32_t aNew, bNew;
	if ( pEntering )
	{
		// Adding the modulus before subtracting keeps the unsigned value from wrapping below 0.
		aNew = ( a + k_nRollingModulus - o + *pEntering ) % k_nRollingModulus;
		// Reducing nWindow first bounds the product by 65520 * 255, which fits 32 bits.
		const uint32_t nOut = ( ( nWindow % k_nRollingModulus ) * o ) % k_nRollingModulus;
		bNew = ( b + k_nRollingModulus - nOut + aNew ) % k_nRollingModulus;
	}
	else
	{
		aNew = ( a + k_nRollingModulus - o ) % k_nRollingModulus;
		const uint32_t nOut = ( ( ( nWindow % k_nRollingModulus + 1 ) % k_nRollingModulus ) * o ) % k_nRollingModulus;
		bNew = ( b + k_nRollingModulus - nOut ) % k_nRollingModulus;
	}
	pSums[ 0 ] = ( uint16_t )aNew;
	pSums[ 1 ] = ( uint16_t )bNew;
}
