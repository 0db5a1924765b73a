/*
 * Computes the 32-bit and the 128-bit MurmurHash3 of a byte range. Both mix whole blocks into the
 * state, then the leftover tail bytes, then the length, and finish with a mixer that spreads each
 * bit. The 32-bit form can ignore letter case by masking every word before it is mixed.
 */
#include "raro1/murmurhash3.h"

#include <bit>
#include <cstring>

static_assert( std::endian::native == std::endian::little, "blocks are read as little-endian words" );

namespace
{
// Clears bit 0x20 in each byte, letter or not: 'a' (0x61) and 'A' (0x41) both become 0x41, and '`'
// (0x60) becomes '@' (0x40).
constexpr uint32_t k_unCaselessMask = 0xDFDFDFDFu;

// Every step can be undone, so different inputs give different outputs, and 0 stays 0.
inline uint64_t FMix64( uint64_t k )
{
	k ^= k >> 33;
	k *= 0xFF51AFD7ED558CCDull;
	k ^= k >> 33;
	k *= 0xC4CEB9FE1A85EC53ull;
	k ^= k >> 33;
	return k;
}
} // namespace

uint32_t MurmurHash3_32( const void *pKey, size_t len, uint32_t seed, bool bCaselessStringVariant )
{
	const uint8_t *data = static_cast< const uint8_t * >( pKey );
	const size_t nblocks = len / 4;
	const uint32_t c1 = 0xCC9E2D51u;
	const uint32_t c2 = 0x1B873593u;
	const uint32_t mask = bCaselessStringVariant ? k_unCaselessMask : 0xFFFFFFFFu;

	uint32_t h1 = seed;
	for ( size_t i = 0; i < nblocks; ++i )
	{
		uint32_t k1;
		// The key may start at any address, so the word is copied rather than read through a cast
		// pointer.
		memcpy( &k1, data + i * 4, 4 );
		k1 &= mask;
		k1 *= c1;
		k1 = std::rotl( k1, 15 );
		k1 *= c2;
		h1 ^= k1;
		h1 = std::rotl( h1, 13 );
		h1 = h1 * 5 + 0xE6546B64u;
	}

	const uint8_t *tail = data + nblocks * 4;
	uint32_t k1 = 0;
	// The cases fall through to gather 1 to 3 bytes in little-endian order; the mask then covers
	// them all at once. With no bytes left, no tail is mixed in.
	switch ( len & 3 )
	{
	case 3:
		k1 ^= ( uint32_t )tail[ 2 ] << 16;
		[[fallthrough]];
	case 2:
		k1 ^= ( uint32_t )tail[ 1 ] << 8;
		[[fallthrough]];
	case 1:
		k1 ^= tail[ 0 ];
		k1 &= mask;
		k1 *= c1;
		k1 = std::rotl( k1, 15 );
		k1 *= c2;
		h1 ^= k1;
	}

	h1 ^= ( uint32_t )len;
	return MurmurHash3_Fmix32( h1 );
}

void MurmurHash3_128( const void *pKey, int len, uint32_t seed, uint64_t *pOut )
{
	// A negative length would make the tail switch read up to 15 bytes of nothing.
	if ( len < 0 )
		len = 0;
	const uint8_t *data = static_cast< const uint8_t * >( pKey );
	const int nblocks = len / 16;
	const uint64_t c1 = 0x87C37B91114253D5ull;
	const uint64_t c2 = 0x4CF5AD432745937Full;

	uint64_t h1 = seed;
	uint64_t h2 = seed;
	for ( int i = 0; i < nblocks; ++i )
	{
		uint64_t k1, k2;
		memcpy( &k1, data + i * 16, 8 );
		memcpy( &k2, data + i * 16 + 8, 8 );

		k1 *= c1;
		k1 = std::rotl( k1, 31 );
		k1 *= c2;
		h1 ^= k1;
		h1 = std::rotl( h1, 27 );
		// Uses h2 from before this block, while h2 below adds the new h1, so the two halves cannot
		// be swapped or run separately.
		h1 += h2;
		h1 = h1 * 5 + 0x52DCE729;

		k2 *= c2;
		k2 = std::rotl( k2, 33 );
		k2 *= c1;
		h2 ^= k2;
		h2 = std::rotl( h2, 31 );
		h2 += h1;
		h2 = h2 * 5 + 0x38495AB5;
	}

	const uint8_t *tail = data + ( ptrdiff_t )nblocks * 16;
	uint64_t k1 = 0;
	uint64_t k2 = 0;
	// Tail bytes 8 to 14 go to k2 and 0 to 7 to k1. A length of 20 leaves 4 bytes and enters at
	// case 4, so k2 is not used.
	switch ( len & 15 )
	{
	case 15: k2 ^= ( uint64_t )tail[ 14 ] << 48; [[fallthrough]];
	case 14: k2 ^= ( uint64_t )tail[ 13 ] << 40; [[fallthrough]];
	case 13: k2 ^= ( uint64_t )tail[ 12 ] << 32; [[fallthrough]];
	case 12: k2 ^= ( uint64_t )tail[ 11 ] << 24; [[fallthrough]];
	case 11: k2 ^= ( uint64_t )tail[ 10 ] << 16; [[fallthrough]];
	case 10: k2 ^= ( uint64_t )tail[ 9 ] << 8; [[fallthrough]];
	case 9:
		k2 ^= ( uint64_t )tail[ 8 ];
		k2 *= c2;
		k2 = std::rotl( k2, 33 );
		k2 *= c1;
		h2 ^= k2;
		[[fallthrough]];
	case 8: k1 ^= ( uint64_t )tail[ 7 ] << 56; [[fallthrough]];
	case 7: k1 ^= ( uint64_t )tail[ 6 ] << 48; [[fallthrough]];
	case 6: k1 ^= ( uint64_t )tail[ 5 ] << 40; [[fallthrough]];
	case 5: k1 ^= ( uint64_t )tail[ 4 ] << 32; [[fallthrough]];
	case 4: k1 ^= ( uint64_t )tail[ 3 ] << 24; [[fallthrough]];
	case 3: k1 ^= ( uint64_t )tail[ 2 ] << 16; [[fallthrough]];
	case 2: k1 ^= ( uint64_t )tail[ 1 ] << 8; [[fallthrough]];
	case 1:
		k1 ^= ( uint64_t )tail[ 0 ];
		k1 *= c1;
		k1 = std::rotl( k1, 31 );
		k1 *= c2;
		h1 ^= k1;
	}

	h1 ^= ( uint64_t )len;
	h2 ^= ( uint64_t )len;
	h1 += h2;
	h2 += h1;
	h1 = FMix64( h1 );
	h2 = FMix64( h2 );
	h1 += h2;
	h2 += h1;

	pOut[ 0 ] = h1;
	pOut[ 1 ] = h2;
}
