// SHA-1, SHA-256 and MD5 digests on OpenSSL's primitives, fetched once, and the salted SHA-1.
#include "common/crypto/crypto.h"

#include <openssl/evp.h>

#include <cstring>

#include "common/crypto/crypto_internal.h"
#include "common/crypto/cryptomemory.h"
#include "common/crypto/opensslsetup.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

namespace
{
// Indexed by the integer value of ECryptoDigest, so the array needs one slot for each enumerator,
// and a new digest needs both a larger array and its own fetch below.
struct FetchedDigests_t
{
	EVP_MD *m_rgpMD[ 4 ];
};

// The function-local static runs the lambda on the first call only, and the language makes
// concurrent first callers wait for it. The returned reference stays valid because the table has
// static storage.
const FetchedDigests_t &FetchedDigests()
{
	// Fetching once keeps the per-call cost to a context; an implicit fetch would run a provider
	// look-up every time.
	static const FetchedDigests_t s_digests = [] {
		// Must come before the first EVP_MD_fetch, so that the library is set up by the time its
		// providers are asked for anything.
		InitOpenSSLOnce();
		FetchedDigests_t digests;
		digests.m_rgpMD[ int( ECryptoDigest::SHA1 ) ] = EVP_MD_fetch( nullptr, "SHA1", nullptr );
		digests.m_rgpMD[ int( ECryptoDigest::SHA256 ) ] = EVP_MD_fetch( nullptr, "SHA256", nullptr );
		digests.m_rgpMD[ int( ECryptoDigest::SHA512 ) ] = EVP_MD_fetch( nullptr, "SHA512", nullptr );
		digests.m_rgpMD[ int( ECryptoDigest::MD5 ) ] = EVP_MD_fetch( nullptr, "MD5", nullptr );
		// A digest that the provider lacks stops the program at first use of any digest, which is
		// why callers use the pointers without a null check.
		for ( EVP_MD *pMD : digests.m_rgpMD )
			AssertFatalMsg( pMD, "EVP_MD_fetch" );
		return digests;
	}();
	return s_digests;
}

// Supplies only the text of the fatal assertion in CryptoDigest; none of these strings is
// executed.
const char *DigestInitText( ECryptoDigest eDigest )
{
	switch ( eDigest )
	{
	case ECryptoDigest::SHA1: return "SHA1_Init( &c )";
	case ECryptoDigest::SHA256: return "SHA256_Init( &c )";
	case ECryptoDigest::SHA512: return "SHA512_Init( &c )";
	case ECryptoDigest::MD5: return "MD5_Init( &c )";
	}
	return "";
}
} // namespace

const EVP_MD *CryptoFetchedDigest( ECryptoDigest eDigest )
{
	return FetchedDigests().m_rgpMD[ int( eDigest ) ];
}

size_t CryptoDigestSize( ECryptoDigest eDigest )
{
	switch ( eDigest )
	{
	case ECryptoDigest::SHA1: return k_cubSHA1Hash;
	case ECryptoDigest::SHA256: return k_cubSHA256Hash;
	case ECryptoDigest::SHA512: return k_cubSHA512Hash;
	case ECryptoDigest::MD5: return k_cubMD5Hash;
	}
	// Reached only by a value outside the enumeration.
	return 0;
}

size_t CryptoDigestBlockSize( ECryptoDigest eDigest )
{
	// HMAC pads its key to this size, so a wrong value would change every HMAC made with that
	// digest.
	return eDigest == ECryptoDigest::SHA512 ? 128 : 64;
}

void CryptoDigest( ECryptoDigest eDigest, const void *pubInput, size_t cubInput, uint8_t *pubOut )
{
	const EVP_MD *pMD = CryptoFetchedDigest( eDigest );
	// The context's state is wiped when it is freed (every block OpenSSL frees is).
	EVP_MD_CTX *pCtx = EVP_MD_CTX_new();
	AssertFatalMsg( pCtx && EVP_DigestInit_ex2( pCtx, pMD, nullptr ) == 1, "%s", DigestInitText( eDigest ) );
	EVP_DigestUpdate( pCtx, pubInput, cubInput );
	// The length pointer may be null because callers already know the size from CryptoDigestSize.
	EVP_DigestFinal_ex( pCtx, pubOut, nullptr );
	EVP_MD_CTX_free( pCtx );
}

bool CCrypto::Init()
{
	return InitOpenSSLOnce() != 0;
}

void CCrypto::GenerateSHA1Digest( const void *pubInput, uint64_t cubInput, SHA1Digest_t *pOutDigest )
{
	CQProfScope scope( "CCrypto::GenerateSHA1Digest", k_nBudgetGroupEncryption );
	Assert( pOutDigest );
	if ( !pOutDigest )
		return;
	CryptoDigest( ECryptoDigest::SHA1, pubInput, size_t( cubInput ), *pOutDigest );
}

void CCrypto::GenerateSHA256Digest( const void *pubInput, uint64_t cubInput, SHA256Digest_t *pOutDigest )
{
	CQProfScope scope( "CCrypto::GenerateSHA256Digest", k_nBudgetGroupEncryption );
	Assert( pOutDigest );
	if ( !pOutDigest )
		return;
	CryptoDigest( ECryptoDigest::SHA256, pubInput, size_t( cubInput ), *pOutDigest );
}

// Stricter than the SHA forms: empty input is refused with false and the output is left as it was,
// while GenerateSHA256Digest hashes zero bytes normally.
bool CCrypto::GenerateMD5Digest( const void *pubInput, uint32_t cubInput, MD5Digest_t *pOutDigest )
{
	CQProfScope scope( "CCrypto::GenerateMD5Digest", k_nBudgetGroupEncryption );
	Assert( pubInput );
	Assert( cubInput > 0 );
	Assert( pOutDigest );
	if ( !pubInput || cubInput == 0 || !pOutDigest )
		return false;
	CryptoDigest( ECryptoDigest::MD5, pubInput, cubInput, *pOutDigest );
	return true;
}

// Hashes the first half of the salt, then the input, then the second half. With the salt s0s1S2S3
// and the input abc, the hashed bytes are s0s1abcS2S3, 11 in all.
void CCrypto::GenerateSaltedSHA1Digest( const char *pchInput, uint32_t cchInput, const Salt_t *pSalt, SHA1Digest_t *pOutDigest )
{
	CQProfScope scope( "CCrypto::GenerateSaltedSHA1Digest", k_nBudgetGroupEncryption );
	Assert( pchInput );
	Assert( pSalt );
	Assert( pOutDigest );
	if ( !pchInput || !pSalt || !pOutDigest )
		return;
	// Widened before the addition, so a cchInput near the 32-bit limit can't wrap where size_t is
	// 64 bits.
	const size_t cubSalted = size_t( cchInput ) + k_cubSalt;
	uint8_t *pubSalted = static_cast< uint8_t * >( CryptoAlloc( cubSalted ) );
	memcpy( pubSalted, *pSalt, k_cubSalt / 2 );
	memcpy( pubSalted + k_cubSalt / 2, pchInput, cchInput );
	// For a three-character input and an 8-byte salt this lands at offset 4 + 3 = 7 and fills the
	// buffer exactly to its end.
	memcpy( pubSalted + k_cubSalt / 2 + cchInput, *pSalt + k_cubSalt / 2, k_cubSalt / 2 );
	GenerateSHA1Digest( pubSalted, cubSalted, pOutDigest );
	// The input is usually a password.
	CryptoFreeWiped( pubSalted );
}

void CCrypto::GenerateSaltedSHA1Digest( const char *pchInput, const Salt_t *pSalt, SHA1Digest_t *pOutDigest )
{
	// strlen must not see a null pointer. A null input goes on with length 0, and the counted form
	// asserts and returns.
	GenerateSaltedSHA1Digest( pchInput, pchInput ? uint32_t( strlen( pchInput ) ) : 0, pSalt, pOutDigest );
}
