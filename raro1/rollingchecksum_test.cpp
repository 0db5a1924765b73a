/*
 * Checks the checksum against worked values, closed forms and itself: after each roll, the result
 * must equal a fresh computation over the same window. The packed and paired forms advance side by
 * side from one start, so a drift in either fails at the first offset where it appears. The fixed
 * seed repeats the same bytes on each run.
 */
#include "raro1/rollingchecksum.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

TEST( RollingChecksum, Compute )
{
	// The old value must not leak into the result. For 97, 98, 99 the low sum runs 97, 195, 294
	// (0x126), and the high sum adds those to 586 (0x24A).
	uint32_t ulResult = 0xDEADBEEF;
	// Both sums start at 0: Adler-32 of the same text would be 0x024D0127.
	EXPECT_EQ( 0x024A0126u, RollingChecksum_Compute( &ulResult, "abc", 3 ) );
	EXPECT_EQ( 0x024A0126u, ulResult );

	EXPECT_EQ( 0u, RollingChecksum_Compute( &ulResult, "abc", 0 ) );
	EXPECT_EQ( 0u, ulResult );
	ulResult = 7;
	EXPECT_EQ( 0u, RollingChecksum_Compute( &ulResult, "abc", -1 ) );
	EXPECT_EQ( 0u, ulResult );
}

TEST( RollingChecksum, LongInputsDoNotOverflow )
{
	// 0xFF bytes are the worst case for the 32-bit sums; closed forms: A = 255 n, B = 255 n (n + 1) / 2.
	for ( int n : { 5552, 5553, 100000, 1000000 } )
	{
		const std::vector< uint8_t > bytes( n, 0xFF );
		const uint64_t a = 255ull * n % 65521;
		// The 64-bit factor comes first so that the whole product, about 2.55e14 at the largest n,
		// is formed in 64 bits.
		const uint64_t b = 255ull * n * ( n + 1 ) / 2 % 65521;
		uint32_t ulResult;
		EXPECT_EQ( ( uint32_t )( a | b << 16 ), RollingChecksum_Compute( &ulResult, bytes.data(), n ) ) << n;
	}
}

TEST( RollingChecksum, RollingEqualsComputing )
{
	std::mt19937 rng( 65521 );
	std::vector< uint8_t > bytes( 20000 );
	for ( uint8_t &b : bytes )
		b = ( uint8_t )rng();

	// 6000 is longer than one chunk of the computation, so its fresh sums take two reductions.
	for ( int nWindow : { 1, 2, 7, 5552, 6000 } )
	{
		SCOPED_TRACE( nWindow );
		uint32_t ulRolling;
		RollingChecksum_Compute( &ulRolling, bytes.data(), nWindow );
		uint16_t pair[ 2 ] = { ( uint16_t )( ulRolling & 0xFFFF ), ( uint16_t )( ulRolling >> 16 ) };
		// The leaving byte lies just before the new window and the entering byte is its last.
		for ( int start = 1; start + nWindow <= ( int )bytes.size() && start < 3000; ++start )
		{
			RollingChecksum_Roll( &ulRolling, nWindow, &bytes[ start - 1 ], &bytes[ start + nWindow - 1 ] );
			RollingChecksum_RollPair( pair, ( unsigned )nWindow, &bytes[ start - 1 ], &bytes[ start + nWindow - 1 ] );
			uint32_t ulExpected;
			RollingChecksum_Compute( &ulExpected, &bytes[ start ], nWindow );
			ASSERT_EQ( ulExpected, ulRolling ) << start;
			ASSERT_EQ( ulExpected, ( uint32_t )pair[ 0 ] | ( uint32_t )pair[ 1 ] << 16 ) << start;
		}

		// Shrinking from the front without an entering byte down to nothing.
		const int start = 3000;
		RollingChecksum_Compute( &ulRolling, &bytes[ start ], nWindow );
		pair[ 0 ] = ( uint16_t )( ulRolling & 0xFFFF );
		pair[ 1 ] = ( uint16_t )( ulRolling >> 16 );
		// nLeft is the length once the byte has gone. For a window of 7 the first step passes 6
		// and the byte at 3000 + 7 - 6 - 1 = 3000; the last passes 0 and must give 0.
		for ( int nLeft = nWindow - 1; nLeft >= 0; --nLeft )
		{
			const uint8_t *pLeaving = &bytes[ start + nWindow - nLeft - 1 ];
			RollingChecksum_Roll( &ulRolling, nLeft, pLeaving, nullptr );
			RollingChecksum_RollPair( pair, ( unsigned )nLeft, pLeaving, nullptr );
			uint32_t ulExpected;
			RollingChecksum_Compute( &ulExpected, pLeaving + 1, nLeft );
			ASSERT_EQ( ulExpected, ulRolling ) << nLeft;
			ASSERT_EQ( ulExpected, ( uint32_t )pair[ 0 ] | ( uint32_t )pair[ 1 ] << 16 ) << nLeft;
		}
	}
}
