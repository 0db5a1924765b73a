/*
 * Checks Ed25519 key derivation, signing and verification in three ways: against vectors loaded
 * from a file, against fixed edge cases, and against OpenSSL on random input. The helpers build
 * altered inputs, such as flipped bits or an S raised by multiples of the group order, and encode
 * multiples of the base point. Some tests go below the public functions to the point routines, to
 * pin down how encodings are read and written. The OpenSSL comparison runs both ways: each side
 * has to accept the other's signature and refuse the same damaged input.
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
#include "common/crypto/ed25519_internal.h"

namespace
{
struct Ed25519Vector
{
	std::string strName;
	CurveBytes privateKey, publicKey, message, signature;
};

std::vector< Ed25519Vector > LoadVectors()
{
	std::vector< Ed25519Vector > vectors;
	// A record holds the name, then private key, public key, message and signature in hex, in that
	// order.
	for ( const auto &rec : LoadCurveRecords( "curve25519-vectors.txt", "ed25519" ) )
		vectors.push_back( { rec[ 0 ], CurveHexBytes( rec[ 1 ] ), CurveHexBytes( rec[ 2 ] ), CurveHexBytes( rec[ 3 ] ),
			CurveHexBytes( rec[ 4 ] ) } );
	return vectors;
}

int VerifyEd25519( const CurveBytes &message, const CurveBytes &publicKey, const CurveBytes &signature )
{
	// The key and signature lengths are not passed on: Ed25519_Verify reads 32 and 64 bytes, so
	// the vectors must hold at least that many.
	return Ed25519_Verify( message.data(), message.size(), publicKey.data(), signature.data() );
}

// S + k*L in bytes 32-63 of a signature (little-endian, carries past byte 63 dropped).
CurveBytes AddMultipleOfL( CurveBytes signature, int k )
{
	// The order is used with its lowest byte first, like S itself, so both can be added from index
	// 0 up.
	const CurveBytes l = CurveHexBytes( k_szCurveOrderL );
	for ( int n = 0; n < k; ++n )
	{
		unsigned nCarry = 0;
		for ( int i = 0; i < 32; ++i )
		{
			// nCarry holds the whole column: 0xFF + 0xFF + 1 = 0x1FF stores 0xFF and carries 1
			// into the next byte.
			nCarry += signature[ 32 + i ] + l[ i ];
			signature[ 32 + i ] = uint8_t( nCarry );
			nCarry >>= 8;
		}
	}
	return signature;
}

CurveBytes FlipBit( CurveBytes bytes, size_t nBit )
{
	// Bits count from the lowest bit of byte 0, so bit 255 is 0x80 in byte 31, the sign bit of a
	// key or of R.
	bytes[ nBit / 8 ] ^= uint8_t( 1 << ( nBit % 8 ) );
	return bytes;
}

// Encodes [scalar]B through the internal routines, without the hashing and clamping of
// Ed25519_PublicKeyFromPrivate, so that scalars such as 0, 1 and L can be tried directly.
CurveBytes EncodeBaseMultiple( const CurveBytes &scalar )
{
	ScalarModL s;
	ScalarFromBytes32( s, scalar.data() );
	EdPointExtended P;
	EdScalarMultBase( P, s );
	CurveBytes out( 32 );
	EdPointEncode( out.data(), P );
	return out;
}

CurveBytes Concat( const CurveBytes &a, const CurveBytes &b )
{
	CurveBytes out = a;
	out.insert( out.end(), b.begin(), b.end() );
	return out;
}

TEST( Ed25519, RfcVectors )
{
	const std::vector< Ed25519Vector > vectors = LoadVectors();
	// Keeps a vector file that loads short or empty from passing unnoticed, as the loop would then
	// check less or nothing.
	ASSERT_EQ( vectors.size(), 5u );
	for ( const Ed25519Vector &v : vectors )
	{
		SCOPED_TRACE( v.strName );
		uint8_t rgubPublic[ 32 ], rgubSignature[ 64 ];
		Ed25519_PublicKeyFromPrivate( v.privateKey.data(), rgubPublic );
		// Compared as hex so that a failure prints readable values.
		EXPECT_EQ( CurveBytesHex( rgubPublic, 32 ), CurveBytesHex( v.publicKey.data(), 32 ) );
		Ed25519_Sign( v.message.data(), v.message.size(), v.privateKey.data(), v.publicKey.data(), rgubSignature );
		EXPECT_EQ( CurveBytesHex( rgubSignature, 64 ), CurveBytesHex( v.signature.data(), 64 ) );
		// Verifies the signature from the file, not the one just made, so this check does not
		// depend on Ed25519_Sign.
		EXPECT_EQ( VerifyEd25519( v.message, v.publicKey, v.signature ), 0 );
	}
}

TEST( Ed25519, BaseMultiplesAndEncoding )
{
	// [0]B is the neutral point (0, 1): y = 1 gives the byte 01 and zeros, with the sign bit
	// clear.
	EXPECT_EQ( CurveBytesHex( EncodeBaseMultiple( CurveBytes( 32, 0 ) ).data(), 32 ), "01" + std::string( 62, '0' ) );
	CurveBytes one( 32, 0 );
	one[ 0 ] = 1;
	// The base point has y = 4/5, whose encoding is 0x58 followed by 31 bytes of 0x66.
	EXPECT_EQ( CurveBytesHex( EncodeBaseMultiple( one ).data(), 32 ), "58" + std::string( 62, '6' ) );
	// L is the order of B; L - 1 gives -B (x negated: the sign bit set).
	EXPECT_EQ( CurveBytesHex( EncodeBaseMultiple( CurveHexBytes( k_szCurveOrderL ) ).data(), 32 ), "01" + std::string( 62, '0' ) );
	CurveBytes lMinus1 = CurveHexBytes( k_szCurveOrderL );
	// L is odd, so its lowest byte is not zero and the subtraction needs no borrow.
	lMinus1[ 0 ] -= 1;
	// The same y as B; only the last byte differs, 0x66 | 0x80 = 0xE6.
	EXPECT_EQ( CurveBytesHex( EncodeBaseMultiple( lMinus1 ).data(), 32 ), "58" + std::string( 60, '6' ) + "e6" );
}

TEST( Ed25519, DecodingReducesYAndRefusesNonSquares )
{
	struct Case
	{
		const char *pszName;
		const char *pszEncoding;
		int nResult;
		// The expected encoding after decoding: y reduced below p and the sign flipped, except for
		// x = 0, where the sign bit comes out clear. It is empty for a refused input.
		const char *pszNegatedEncoding;
	};
	// p ends in the low byte 0xED, so p + 3 starts with 0xF0 and has to decode to the same point
	// as 3.
	const Case cases[] = {
		{ "y = 3", "0300000000000000000000000000000000000000000000000000000000000000", 1,
			"0300000000000000000000000000000000000000000000000000000000000080" },
		{ "y = p + 3", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 1,
			"0300000000000000000000000000000000000000000000000000000000000080" },
		{ "neutral", "0100000000000000000000000000000000000000000000000000000000000000", 1,
			"0100000000000000000000000000000000000000000000000000000000000000" },
		{ "neutral, sign bit set", "0100000000000000000000000000000000000000000000000000000000000080", 1,
			"0100000000000000000000000000000000000000000000000000000000000000" },
		{ "y = 2", "0200000000000000000000000000000000000000000000000000000000000000", 0, "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		EdPointExtended N;
		ASSERT_EQ( EdPointDecodeNegated( N, CurveHexBytes( c.pszEncoding ).data() ), c.nResult );
		// After a refusal N has not been filled in, so there is nothing to encode.
		if ( c.nResult == 0 )
			continue;
		uint8_t rgub[ 32 ];
		EdPointEncode( rgub, N );
		EXPECT_EQ( CurveBytesHex( rgub, 32 ), c.pszNegatedEncoding );
	}
}

// The acceptance rules, case by case: which (key, message, signature) verify.
TEST( Ed25519, AcceptanceRules )
{
	const std::vector< Ed25519Vector > vectors = LoadVectors();
	ASSERT_GE( vectors.size(), 2u );
	const Ed25519Vector &v = vectors[ 1 ]; // TEST 2: one-byte message
	const CurveBytes neutral = CurveHexBytes( "0100000000000000000000000000000000000000000000000000000000000000" );
	// p + 1 is a second spelling of y = 1: its low byte is 0xED + 1 = 0xEE.
	const CurveBytes neutralPPlus1 = CurveHexBytes( "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f" );
	const CurveBytes neutralSigned = CurveHexBytes( "0100000000000000000000000000000000000000000000000000000000000080" );
	const CurveBytes yIs2 = CurveHexBytes( "0200000000000000000000000000000000000000000000000000000000000000" );
	// With the neutral key the term [h](-A) vanishes whatever h is, so R = [S]B fits any message.
	// This half of a real signature serves as such an S.
	const CurveBytes S( v.signature.begin() + 32, v.signature.end() );
	const CurveBytes zeroS( 32, 0 );
	const CurveBytes otherMessage = { 'o', 't', 'h', 'e', 'r' };

	const CurveBytes sPlusL = AddMultipleOfL( v.signature, 1 );
	// L is slightly above 2^252, so S + L can in principle reach 2^253; this makes sure that the
	// chosen vector stays below, as its table entry assumes.
	ASSERT_EQ( sPlusL[ 63 ] & 0xE0, 0 ); // still below 2^253

	struct Case
	{
		const char *pszName;
		CurveBytes key, message, signature;
		int nExpected;
	};
	// Adding 2L, 4L or 8L lifts S past 2^253, 2^254 or 2^255 and sets one of the top three bits of
	// byte 63, which the first check in Ed25519_Verify refuses. The single-bit flips reach those
	// bits one by one.
	const Case cases[] = {
		{ "valid", v.publicKey, v.message, v.signature, 0 },
		{ "S + L below 2^253", v.publicKey, v.message, sPlusL, 0 },
		{ "S + 2L: bit 253", v.publicKey, v.message, AddMultipleOfL( v.signature, 2 ), -1 },
		{ "S + 4L: bit 254", v.publicKey, v.message, AddMultipleOfL( v.signature, 4 ), -1 },
		{ "S + 8L: bit 255", v.publicKey, v.message, AddMultipleOfL( v.signature, 8 ), -1 },
		{ "bit 5 of byte 63", v.publicKey, v.message, FlipBit( v.signature, 63 * 8 + 5 ), -1 },
		{ "bit 6 of byte 63", v.publicKey, v.message, FlipBit( v.signature, 63 * 8 + 6 ), -1 },
		{ "bit 7 of byte 63", v.publicKey, v.message, FlipBit( v.signature, 63 * 8 + 7 ), -1 },
		{ "R with bit 255 flipped", v.publicKey, v.message, FlipBit( v.signature, 255 ), -1 },
		{ "changed message", v.publicKey, FlipBit( v.message, 3 ), v.signature, -1 },
		{ "other message", v.publicKey, otherMessage, v.signature, -1 },
		{ "changed key", FlipBit( v.publicKey, 17 ), v.message, v.signature, -1 },
		{ "key without a square root (y = 2)", yIs2, v.message, v.signature, -1 },
		// Small-order keys: R = enc([S]B) verifies for every message.
		{ "neutral key", neutral, v.message, Concat( EncodeBaseMultiple( S ), S ), 0 },
		{ "neutral key, other message", neutral, otherMessage, Concat( EncodeBaseMultiple( S ), S ), 0 },
		{ "neutral key as y = p + 1", neutralPPlus1, otherMessage, Concat( EncodeBaseMultiple( S ), S ), 0 },
		{ "neutral key with the sign bit", neutralSigned, otherMessage, Concat( EncodeBaseMultiple( S ), S ), 0 },
		// R is compared as bytes with a canonical encoding: other spellings of the same point fail.
		{ "canonical neutral R", neutral, v.message, Concat( neutral, zeroS ), 0 },
		{ "R as y = p + 1", neutral, v.message, Concat( neutralPPlus1, zeroS ), -1 },
		{ "R with x = 0 and the sign bit", neutral, v.message, Concat( neutralSigned, zeroS ), -1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( VerifyEd25519( c.message, c.key, c.signature ), c.nExpected );
	}
}

TEST( Ed25519, EmptyMessageSignsAndVerifies )
{
	const CurveBytes privateKey( 32, 0xA5 );
	uint8_t rgubPublic[ 32 ], rgubSignature[ 64 ];
	Ed25519_PublicKeyFromPrivate( privateKey.data(), rgubPublic );
	// Null with length 0 must work for signing and for verifying.
	Ed25519_Sign( nullptr, 0, privateKey.data(), rgubPublic, rgubSignature );
	EXPECT_EQ( Ed25519_Verify( nullptr, 0, rgubPublic, rgubSignature ), 0 );
	// A single zero byte is a different message from the empty one, so the signature must not
	// carry over.
	const uint8_t ub = 0;
	EXPECT_EQ( Ed25519_Verify( &ub, 1, rgubPublic, rgubSignature ), -1 );
}

// ---------------------------------------------------------------------------------------------
// Against OpenSSL's Ed25519

struct MDCtxFree
{
	void operator()( EVP_MD_CTX *p ) const { EVP_MD_CTX_free( p ); }
};
// Frees the context on every way out, including the early return of a failed ASSERT.
typedef std::unique_ptr< EVP_MD_CTX, MDCtxFree > MDCtxPtr;

bool OpenSSLVerify( const CurveBytes &message, const CurveBytes &publicKey, const CurveBytes &signature )
{
	CurvePKeyPtr pKey( EVP_PKEY_new_raw_public_key( EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size() ) );
	// A key that OpenSSL does not import counts as a refusal, just like a signature that does not
	// match.
	if ( !pKey )
		return false;
	MDCtxPtr pCtx( EVP_MD_CTX_new() );
	return EVP_DigestVerifyInit( pCtx.get(), nullptr, nullptr, nullptr, pKey.get() ) == 1 &&
		EVP_DigestVerify( pCtx.get(), signature.data(), signature.size(), message.data(), message.size() ) == 1;
}

TEST( Ed25519, AgreesWithOpenSSL )
{
	// The fixed seed repeats the same 1000 cases in each run, and the trace below names the key
	// and message size of a failing one.
	std::mt19937_64 rng( 8120 );
	for ( int nCase = 0; nCase < 1000; ++nCase )
	{
		// The length runs from 0 to 4096, so empty messages can occur.
		CurveBytes privateKey( 32 ), message( rng() % 4097 );
		for ( uint8_t &ub : privateKey )
			ub = uint8_t( rng() );
		for ( uint8_t &ub : message )
			ub = uint8_t( rng() );
		SCOPED_TRACE( CurveBytesHex( privateKey.data(), 32 ) + " message bytes " + std::to_string( message.size() ) );

		CurveBytes publicKey( 32 ), signature( 64 );
		Ed25519_PublicKeyFromPrivate( privateKey.data(), publicKey.data() );
		Ed25519_Sign( message.data(), message.size(), privateKey.data(), publicKey.data(), signature.data() );

		CurvePKeyPtr pKey( EVP_PKEY_new_raw_private_key( EVP_PKEY_ED25519, nullptr, privateKey.data(), privateKey.size() ) );
		ASSERT_TRUE( pKey );
		CurveBytes theirPublicKey( 32 ), theirSignature( 64 );
		size_t cub = theirPublicKey.size();
		ASSERT_EQ( EVP_PKEY_get_raw_public_key( pKey.get(), theirPublicKey.data(), &cub ), 1 );
		MDCtxPtr pCtx( EVP_MD_CTX_new() );
		// cub still holds the public key's length of 32; EVP_DigestSign needs the full room of 64.
		cub = theirSignature.size();
		ASSERT_EQ( EVP_DigestSignInit( pCtx.get(), nullptr, nullptr, nullptr, pKey.get() ), 1 );
		ASSERT_EQ( EVP_DigestSign( pCtx.get(), theirSignature.data(), &cub, message.data(), message.size() ), 1 );

		ASSERT_EQ( publicKey, theirPublicKey );
		// Ed25519 signatures are deterministic, so two correct signers must agree byte for byte,
		// not merely accept each other.
		ASSERT_EQ( signature, theirSignature );
		EXPECT_EQ( VerifyEd25519( message, publicKey, theirSignature ), 0 );
		EXPECT_TRUE( OpenSSLVerify( message, publicKey, signature ) );

		// Any of the 512 bits may flip, so the damage falls in R or in S from case to case.
		const CurveBytes badSignature = FlipBit( signature, rng() % 512 );
		EXPECT_EQ( VerifyEd25519( message, publicKey, badSignature ), -1 );
		EXPECT_FALSE( OpenSSLVerify( message, publicKey, badSignature ) );
		// A flipped key bit may give another point or bytes that encode no point; both have to end
		// in a refusal on each side.
		const CurveBytes badKey = FlipBit( publicKey, rng() % 256 );
		EXPECT_EQ( VerifyEd25519( message, badKey, signature ), -1 );
		EXPECT_FALSE( OpenSSLVerify( message, badKey, signature ) );
		// An empty message has no bit to flip, and the remainder by its size would divide by zero.
		if ( !message.empty() )
		{
			const CurveBytes badMessage = FlipBit( message, rng() % ( message.size() * 8 ) );
			EXPECT_EQ( VerifyEd25519( badMessage, publicKey, signature ), -1 );
			EXPECT_FALSE( OpenSSLVerify( badMessage, publicKey, signature ) );
		}
	}
}

} // namespace
