// The one place the curve code reaches OpenSSL: SHA-512 through EVP, the digest fetched once.
#include "common/crypto/ed25519_internal.h"

#include <openssl/evp.h>

#include "zuza0/dbg.h"

namespace
{
const EVP_MD *SHA512Digest()
{
	static EVP_MD *s_pDigest = EVP_MD_fetch( nullptr, "SHA512", nullptr );
	AssertFatal( s_pDigest != nullptr );
	return s_pDigest;
}
} // namespace

// A digest that failed must never stand in for one (a nonce of zeros would give the key away), so an
// OpenSSL failure ends the process.
void Ed25519_SHA512( uint8_t *pubDigest, const uint8_t *pub1, size_t cub1, const uint8_t *pub2, size_t cub2,
	const void *pv3, uint64_t cub3 )
{
	const EVP_MD *pDigest = SHA512Digest();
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
