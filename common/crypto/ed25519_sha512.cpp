// The one place the curve code reaches OpenSSL: SHA-512 through EVP, the digest fetched once (after
// the OpenSSL set-up, so its memory hooks see the contexts).
#include "common/crypto/ed25519_internal.h"

#include <openssl/evp.h>

#include "common/crypto/crypto_internal.h"
#include "zuza0/dbg.h"

// A digest that failed must never stand in for one (a nonce of zeros would give the key away), so an
// OpenSSL failure ends the process.
void Ed25519_SHA512( uint8_t *pubDigest, const uint8_t *pub1, size_t cub1, const uint8_t *pub2, size_t cub2,
	const void *pv3, uint64_t cub3 )
{
	const EVP_MD *pDigest = CryptoFetchedDigest( ECryptoDigest::SHA512 );
	if ( cub2 == 0 && cub3 == 0 )
	{
		const bool bOK = EVP_Digest( pub1, cub1, pubDigest, nullptr, pDigest, nullptr ) == 1;
		AssertFatal( bOK );
		return;
	}
	EVP_MD_CTX *pCtx = EVP_MD_CTX_new();
	AssertFatal( pCtx != nullptr );
	const bool bOK = EVP_DigestInit_ex2( pCtx, pDigest, nullptr ) == 1 && EVP_DigestUpdate( pCtx, pub1, cub1 ) == 1 &&
		EVP_DigestUpdate( pCtx, pub2, cub2 ) == 1 && EVP_DigestUpdate( pCtx, pv3, size_t( cub3 ) ) == 1 &&
		EVP_DigestFinal_ex( pCtx, pubDigest, nullptr ) == 1;
	EVP_MD_CTX_free( pCtx );
	AssertFatal( bOK );
}
