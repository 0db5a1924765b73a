// Ed25519 key derivation, signing and verification.
#include "common/crypto/curve25519.h"

#include "common/crypto/ed25519_internal.h"

namespace
{
// The secret scalar (clamped first half) and the nonce prefix (second half) of a private key.
void ExpandPrivateKey( uint8_t ( &rgubExpanded )[ 64 ], const uint8_t *pubPrivateKey )
{
	// Only the 32-byte private key goes in; the empty second and third strings make Ed25519_SHA512
	// take its one-shot path.
	Ed25519_SHA512( rgubExpanded, pubPrivateKey, 32, nullptr, 0, nullptr, 0 );
	rgubExpanded[ 0 ] &= 0xF8;
	// Bit 255 is cleared and bit 254 set: a byte of 0xFF becomes 0x7F, 0x00 becomes 0x40. The
	// scalar therefore stays below 2^255, the range EdScalarMultBase asks for.
	rgubExpanded[ 31 ] = uint8_t( ( rgubExpanded[ 31 ] & 0x7F ) | 0x40 );
}

void ChallengeScalar( ScalarModL &h, const uint8_t *pubR, const uint8_t *pubPublicKey, const void *pvMessage, uint64_t cubMessage )
{
	uint8_t rgubDigest[ 64 ];
	Ed25519_SHA512( rgubDigest, pubR, 32, pubPublicKey, 32, pvMessage, cubMessage );
	ScalarFromBytes64( h, rgubDigest );
}
} // namespace

void Ed25519_PublicKeyFromPrivate( const uint8_t *pubPrivateKey, uint8_t *pubPublicKey )
{
	uint8_t rgubExpanded[ 64 ];
	ExpandPrivateKey( rgubExpanded, pubPrivateKey );
	ScalarModL a;
	ScalarFromBytes32( a, rgubExpanded );
	EdPointExtended A;
	EdScalarMultBase( A, a );
	EdPointEncode( pubPublicKey, A );
}

void Ed25519_Sign( const void *pvMessage, uint64_t cubMessage, const uint8_t *pubPrivateKey, const uint8_t *pubPublicKey,
	uint8_t *pubSignature )
{
	uint8_t rgubExpanded[ 64 ];
	ExpandPrivateKey( rgubExpanded, pubPrivateKey );

	uint8_t rgubNonce[ 64 ];
	// The nonce comes from the secret prefix and the message, not from a random source, so the
	// same key and message give the same signature.
	Ed25519_SHA512( rgubNonce, rgubExpanded + 32, 32, nullptr, 0, pvMessage, cubMessage );
	ScalarModL r;
	ScalarFromBytes64( r, rgubNonce );
	EdPointExtended R;
	EdScalarMultBase( R, r );
	// R has to be in the signature before the challenge is computed, because ChallengeScalar
	// hashes it from there.
	EdPointEncode( pubSignature, R );

	ScalarModL h, a, S;
	ChallengeScalar( h, pubSignature, pubPublicKey, pvMessage, cubMessage );
	ScalarFromBytes32( a, rgubExpanded );
	ScalarMul( S, h, a );
	// S = h*a + r.
	ScalarAdd( S, S, r );
	ScalarToBytes( pubSignature + 32, S );
}

int Ed25519_Verify( const void *pvMessage, uint64_t cubMessage, const uint8_t *pubPublicKey, const uint8_t *pubSignature )
{
	// An S of 2^253 or more is refused here, before any hashing or curve work.
	if ( pubSignature[ 63 ] & 0xE0 )
		return -1;
	EdPointExtended N; // -A
	if ( !EdPointDecodeNegated( N, pubPublicKey ) )
		return -1;

	ScalarModL h, S;
	ChallengeScalar( h, pubSignature, pubPublicKey, pvMessage, cubMessage );
	ScalarFromBytes32( S, pubSignature + 32 );
	int8_t rgDigitsH[ 256 ], rgDigitsS[ 256 ];
	ScalarToSlidingWindow( rgDigitsH, h, 5 );
	ScalarToSlidingWindow( rgDigitsS, S, 7 );

	// (2k+1)(-A) for k = 0..7.
	EdPointPrecomputedProjective rgOddN[ 8 ];
	// Each further entry is the one before it plus 2(-A), so entry 7 is 15(-A). A digit of h may
	// therefore not exceed 15 in magnitude, nor one of S 63, the last of the 32 base multiples.
	EdExtendedToPrecomputedProjective( rgOddN[ 0 ], N );
	EdPointExtended twiceN, sum;
	EdPointDouble( twiceN, EdPointProjective{ N.X, N.Y, N.Z } );
	EdPointCompleted c;
	for ( int k = 0; k < 7; ++k )
	{
		EdPointAddCompleted( c, twiceN, rgOddN[ k ], false );
		EdCompletedToExtended( sum, c );
		EdExtendedToPrecomputedProjective( rgOddN[ k + 1 ], sum );
	}

	// [h](-A) + [S]B over one chain of doublings from the highest nonzero digit down.
	EdPointProjective Q;
	EdPointSetNeutral( Q );
	int i = 255;
	// If both scalars are zero, i ends at -1, the loop below does not run and Q stays neutral.
	while ( i >= 0 && rgDigitsH[ i ] == 0 && rgDigitsS[ i ] == 0 )
		--i;
	EdPointExtended e;
	for ( ; i >= 0; --i )
	{
		EdPointDoubleCompleted( c, Q );
		if ( rgDigitsH[ i ] != 0 )
		{
			EdCompletedToExtended( e, c );
			const int nDigit = rgDigitsH[ i ];
			// A digit of -5 picks entry 5 / 2 = 2, which is 5(-A), and subtracts it.
			EdPointAddCompleted( c, e, rgOddN[ ( nDigit < 0 ? -nDigit : nDigit ) / 2 ], nDigit < 0 );
		}
		if ( rgDigitsS[ i ] != 0 )
		{
			EdCompletedToExtended( e, c );
			const int nDigit = rgDigitsS[ i ];
			EdPointAddCompleted( c, e, k_EdBaseOddMultiples[ ( nDigit < 0 ? -nDigit : nDigit ) / 2 ], nDigit < 0 );
		}
		EdCompletedToProjective( Q, c );
	}

	uint8_t rgubCheck[ 32 ];
	// R is never decoded: the computed point is encoded and must match the signature's first 32
	// bytes exactly.
	EdPointEncode( rgubCheck, Q );
	uint8_t ubDiff = 0;
	for ( int j = 0; j < 32; ++j )
		ubDiff |= uint8_t( rgubCheck[ j ] ^ pubSignature[ j ] );
	return ubDiff == 0 ? 0 : -1;
}
