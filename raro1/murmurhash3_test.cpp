/*
 * Checks both hashes against fixed values, and the caseless variant and the negative length
 * against equivalent calls.
 */
#include "raro1/murmurhash3.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

TEST( MurmurHash3, KnownValues )
{
	struct Case
	{
		const char *pchKey;
		uint32_t seed;
		bool bCaseless;
		uint32_t ulExpected;
	};
	// Upper-case "ABC" gives the same value with and without the caseless flag, because the mask
	// changes none of its bytes. The empty key with seed 0 stays 0 through the final mixing.
	const Case cases[] = {
		{ "abc", 0, false, 0xB3DD93FAu }, // the published reference value
		{ "abc", 1047, false, 0xE0913BAAu },
		{ "abc", 1047, true, 0xCEFC101Du },
		{ "ABC", 1047, true, 0xCEFC101Du },
		{ "ABC", 1047, false, 0xCEFC101Du },
		{ "", 0, false, 0u },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.pchKey << " " << c.seed << " " << c.bCaseless );
		EXPECT_EQ( c.ulExpected, MurmurHash3_32( c.pchKey, strlen( c.pchKey ), c.seed, c.bCaseless ) );
	}
}

// The published verification of both variants: hash keys 0, 1..255 bytes long (key[i] = i) with
// seed 256 - length, then hash the concatenated results with seed 0.
TEST( MurmurHash3, PublishedVerificationValues )
{
	uint8_t key[ 256 ];
	uint8_t hashes32[ 4 * 256 ];
	uint8_t hashes128[ 16 * 256 ];
	for ( int i = 0; i < 256; ++i )
	{
		key[ i ] = ( uint8_t )i;
		// The key bytes below i are already set, and the hash never reads past them.
		const uint32_t h = MurmurHash3_32( key, i, 256 - i );
		memcpy( hashes32 + 4 * i, &h, 4 );
		uint64_t h128[ 2 ];
		MurmurHash3_128( key, i, 256 - i, h128 );
		memcpy( hashes128 + 16 * i, h128, 16 );
	}
	EXPECT_EQ( 0xB0F57EE3u, MurmurHash3_32( hashes32, sizeof( hashes32 ), 0 ) );

	uint64_t final128[ 2 ];
	MurmurHash3_128( hashes128, sizeof( hashes128 ), 0, final128 );
	// The published value covers only the first 32 bits of the result, the low half of the first
	// word.
	EXPECT_EQ( 0x6384BA69u, ( uint32_t )final128[ 0 ] );
}

TEST( MurmurHash3, CaselessFoldsEveryByteOfBlocksAndTail )
{
	const std::string lower = "hello_world@xyz_";
	const std::string upper = "HELLO_WORLD@XYZ_";
	// Lengths 1 to 16 cover each tail size from 0 to 3 bytes, with up to four whole blocks before
	// it. '@' and '_' have bit 0x20 clear, so they are equal in both strings.
	for ( size_t len = 1; len <= lower.size(); ++len )
	{
		SCOPED_TRACE( len );
		EXPECT_EQ( MurmurHash3_32( lower.data(), len, 1047, true ), MurmurHash3_32( upper.data(), len, 1047, true ) );
		EXPECT_EQ( MurmurHash3_32( upper.data(), len, 1047, false ), MurmurHash3_32( upper.data(), len, 1047, true ) );
		EXPECT_NE( MurmurHash3_32( lower.data(), len, 1047, false ), MurmurHash3_32( lower.data(), len, 1047, true ) );
	}
}

TEST( MurmurHash3, NegativeLengthHashesNothing )
{
	uint64_t h[ 2 ], hEmpty[ 2 ];
	// Unclamped, -1 & 15 would be 15 and enter the longest tail case.
	MurmurHash3_128( "abc", -1, 7, h );
	MurmurHash3_128( "", 0, 7, hEmpty );
	EXPECT_EQ( hEmpty[ 0 ], h[ 0 ] );
	EXPECT_EQ( hEmpty[ 1 ], h[ 1 ] );
}
