// MurmurHash3 in its published 32-bit (x86_32) and 128-bit (x64_128) variants. The hash containers
// and the key-name pool hash with seed 1047; the caseless form clears bit 5 of every byte, so ASCII
// letters hash alike in either case (and a few other byte pairs collide, which key compares resolve).
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t MurmurHash3_32( const void *pKey, size_t len, uint32_t seed, bool bCaselessStringVariant = false );
// h1 goes to pOut[0], h2 to pOut[1].
void MurmurHash3_128( const void *pKey, int len, uint32_t seed, uint64_t *pOut );

// The 32-bit finaliser: spreads every bit of h over the whole word.
inline uint32_t MurmurHash3_Fmix32( uint32_t h )
{
	h ^= h >> 16;
	h *= 0x85EBCA6Bu;
	h ^= h >> 13;
	h *= 0xC2B2AE35u;
	h ^= h >> 16;
	return h;
}
