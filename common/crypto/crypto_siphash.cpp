// SipHash-2-4: two compression rounds a block, four finalisation rounds, 128-bit key, 64-bit result.
#include "common/crypto/crypto.h"

#include <cstring>

namespace
{
// nBits must lie in 1 to 63, since a shift by 64 is undefined.
inline uint64_t RotateLeft( uint64_t ulValue, int nBits )
{
	return ( ulValue << nBits ) | ( ulValue >> ( 64 - nBits ) );
}

// Assembling byte by byte gives the same word on hosts of either byte order and needs no
// alignment.
inline uint64_t ReadLE64( const uint8_t *pub )
{
	uint64_t ul = 0;
	for ( int i = 7; i >= 0; --i )
		ul = ( ul << 8 ) | pub[ i ];
	return ul;
}

struct SipState_t
{
	uint64_t v0, v1, v2, v3;

	void Round()
	{
		v0 += v1;
		v1 = RotateLeft( v1, 13 );
		v1 ^= v0;
		v0 = RotateLeft( v0, 32 );
		v2 += v3;
		v3 = RotateLeft( v3, 16 );
		v3 ^= v2;
		v0 += v3;
		v3 = RotateLeft( v3, 21 );
		v3 ^= v0;
		v2 += v1;
		v1 = RotateLeft( v1, 17 );
		v1 ^= v2;
		v2 = RotateLeft( v2, 32 );
	}

	void Compress( uint64_t ulWord )
	{
		v3 ^= ulWord;
		Round();
		Round();
		v0 ^= ulWord;
	}
};
} // namespace

// pubKey16 must point to 16 readable bytes. With cubData 0, pubData is never read.
uint64_t CCrypto::GenerateSipHash( const void *pubData, size_t cubData, const uint8_t *pubKey16 )
{
	const uint64_t k0 = ReadLE64( pubKey16 );
	const uint64_t k1 = ReadLE64( pubKey16 + 8 );
	SipState_t s{ k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL };

	const uint8_t *pub = static_cast< const uint8_t * >( pubData );
	// For 15 bytes this is 8: one whole word is compressed, and 7 bytes are left for the last
	// word.
	const size_t cubWhole = cubData & ~size_t( 7 );
	for ( size_t i = 0; i < cubWhole; i += 8 )
		s.Compress( ReadLE64( pub + i ) );

	// The last word carries the leftover bytes and the length's low byte in its top byte.
	uint8_t rgubLast[ 8 ] = {};
	if ( cubData > cubWhole )
		memcpy( rgubLast, pub + cubWhole, cubData - cubWhole );
	// At most 7 bytes are left over, so this slot is free. A length that is a multiple of 8 still
	// gets this final word, holding only the length.
	rgubLast[ 7 ] = uint8_t( cubData );
	s.Compress( ReadLE64( rgubLast ) );

	s.v2 ^= 0xff;
	for ( int i = 0; i < 4; ++i )
		s.Round();
	return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
