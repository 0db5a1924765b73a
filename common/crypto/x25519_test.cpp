/*
 * Checks the X25519 functions against stored vectors, against each other and against OpenSSL.
 * Every case runs the ladder through ScalarMult; the public key function, which takes the Edwards
 * route instead, has to agree with the ladder run on u = 9. The vectors are hex records from a
 * text file, and random inputs come from generators with fixed seeds, so a failure repeats on the
 * next run.
 */
#include "common/crypto/curve25519.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/crypto/curve25519_test_support.h"

#include "zuza0/sanitizers.h"

namespace
{
// Both vectors must hold at least 32 bytes, since only their data pointers are passed on. Clamping
// works on a copy inside X25519_ScalarMult, so callers may reuse the scalar.
CurveBytes ScalarMult( const CurveBytes &scalar, const CurveBytes &u )
{
	CurveBytes out( 32 );
	X25519_ScalarMult( out.data(), scalar.data(), u.data() );
	return out;
}

CurveBytes Nine()
{
	CurveBytes u( 32, 0 );
	u[ 0 ] = 9;
	return u;
}

CurveBytes RandomBytes( std::mt19937_64 &rng )
{
	CurveBytes bytes( 32 );
	for ( uint8_t &ub : bytes )
		ub = uint8_t( rng() );
	return bytes;
}

TEST( X25519, RfcVectors )
{
	const auto records = LoadCurveRecords( "curve25519-vectors.txt", "x25519" );
	ASSERT_EQ( records.size(), 2u );
	EXPECT_EQ( CurveHexBytes( records[ 1 ][ 1 ] )[ 31 ] & 0x80, 0x80 ); // the second u has bit 255 set
	for ( const auto &rec : records )
	{
		SCOPED_TRACE( rec[ 0 ] );
		EXPECT_EQ( ScalarMult( CurveHexBytes( rec[ 0 ] ), CurveHexBytes( rec[ 1 ] ) ), CurveHexBytes( rec[ 2 ] ) );
	}
}

TEST( X25519, IteratedVectors )
{
	const auto records = LoadCurveRecords( "curve25519-vectors.txt", "x25519-iterated" );
	ASSERT_EQ( records.size(), 3u );
	CurveBytes k = Nine(), u = Nine();
	int cDone = 0;
	for ( const auto &rec : records )
	{
		const int cIterations = std::stoi( rec[ 0 ] );
#if KESTREL_ASAN || KESTREL_TSAN
		if ( cIterations > 1000 )
			break; // tens of seconds in the plain build, far longer under the sanitizers
#endif
		// cDone carries over from one record to the next, so the records must be in ascending
		// order of count: after a record for 1, one for 1000 runs only 999 more rounds.
		for ( ; cDone < cIterations; ++cDone )
		{
			// The result goes to a temporary because the old k is still needed as the next u.
			CurveBytes next = ScalarMult( k, u );
			u = k;
			k = next;
		}
		EXPECT_EQ( CurveBytesHex( k.data(), 32 ), rec[ 1 ] ) << cIterations << " iterations";
	}
}

TEST( X25519, InputsTakenModuloAndClamped )
{
	std::mt19937_64 rng( 8121 );
	const CurveBytes scalar = RandomBytes( rng );
	// p is 2^255 - 19, whose lowest byte is 0xed; adding 5 gives 0xf2 without a carry, so this is
	// p + 5 and must act as 5.
	CurveBytes five( 32, 0 ), fivePlusP = CurveHexBytes( "f2ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f" );
	five[ 0 ] = 5;
	EXPECT_EQ( ScalarMult( scalar, fivePlusP ), ScalarMult( scalar, five ) );
	CurveBytes fiveHighBit = five;
	fiveHighBit[ 31 ] |= 0x80;
	EXPECT_EQ( ScalarMult( scalar, fiveHighBit ), ScalarMult( scalar, five ) );
	// u = 0 has order 2 and a clamped scalar is a multiple of 8, so the product is the neutral
	// point, written as zero bytes.
	EXPECT_EQ( ScalarMult( scalar, CurveBytes( 32, 0 ) ), CurveBytes( 32, 0 ) );

	// Clamping sets bits 0-2, 254 and 255 the same way whatever they were.
	const CurveBytes expected = ScalarMult( scalar, Nine() );
	for ( int nBit : { 0, 1, 2, 254, 255 } )
	{
		CurveBytes changed = scalar;
		// The flip changes the bit whatever it held: 254 gives byte 31 and mask 0x40.
		changed[ nBit / 8 ] ^= uint8_t( 1 << ( nBit % 8 ) );
		EXPECT_EQ( ScalarMult( changed, Nine() ), expected ) << "bit " << nBit;
	}
}

TEST( X25519, PublicKeyAndAgreement )
{
	std::mt19937_64 rng( 25519 );
	// The extremes after clamping: all zero bytes become 2^254, all 0xff become 2^255 - 8.
	std::vector< CurveBytes > keys = { CurveBytes( 32, 0 ), CurveBytes( 32, 0xff ) };
	for ( int i = 0; i < 50; ++i )
		keys.push_back( RandomBytes( rng ) );
	for ( size_t i = 0; i < keys.size(); ++i )
	{
		SCOPED_TRACE( CurveBytesHex( keys[ i ].data(), 32 ) );
		CurveBytes publicKey( 32 );
		X25519_PublicKeyFromPrivate( publicKey.data(), keys[ i ].data() );
		EXPECT_EQ( publicKey, ScalarMult( keys[ i ], Nine() ) );

		const CurveBytes &other = keys[ ( i + 1 ) % keys.size() ];
		CurveBytes otherPublic( 32 );
		X25519_PublicKeyFromPrivate( otherPublic.data(), other.data() );
		EXPECT_EQ( ScalarMult( keys[ i ], otherPublic ), ScalarMult( other, publicKey ) );
	}
}

struct PKeyCtxFree
{
	void operator()( EVP_PKEY_CTX *p ) const { EVP_PKEY_CTX_free( p ); }
};

TEST( X25519, AgreesWithOpenSSL )
{
	std::mt19937_64 rng( 7748 );
	for ( int nCase = 0; nCase < 1000; ++nCase )
	{
		const CurveBytes scalar = RandomBytes( rng ), u = RandomBytes( rng );
		SCOPED_TRACE( CurveBytesHex( scalar.data(), 32 ) + " " + CurveBytesHex( u.data(), 32 ) );
		CurvePKeyPtr pPrivate( EVP_PKEY_new_raw_private_key( EVP_PKEY_X25519, nullptr, scalar.data(), 32 ) );
		CurvePKeyPtr pPeer( EVP_PKEY_new_raw_public_key( EVP_PKEY_X25519, nullptr, u.data(), 32 ) );
		ASSERT_TRUE( pPrivate && pPeer );

		CurveBytes theirPublic( 32 ), ourPublic( 32 );
		size_t cub = 32;
		ASSERT_EQ( EVP_PKEY_get_raw_public_key( pPrivate.get(), theirPublic.data(), &cub ), 1 );
		X25519_PublicKeyFromPrivate( ourPublic.data(), scalar.data() );
		EXPECT_EQ( ourPublic, theirPublic );

		std::unique_ptr< EVP_PKEY_CTX, PKeyCtxFree > pCtx( EVP_PKEY_CTX_new( pPrivate.get(), nullptr ) );
		CurveBytes theirShared( 32 );
		// The size is read as the room available and overwritten with the length written, so it is
		// set again for the second buffer.
		cub = 32;
		ASSERT_EQ( EVP_PKEY_derive_init( pCtx.get() ), 1 );
		ASSERT_EQ( EVP_PKEY_derive_set_peer( pCtx.get(), pPeer.get() ), 1 );
		ASSERT_EQ( EVP_PKEY_derive( pCtx.get(), theirShared.data(), &cub ), 1 );
		EXPECT_EQ( ScalarMult( scalar, u ), theirShared );
	}
}

} // namespace

