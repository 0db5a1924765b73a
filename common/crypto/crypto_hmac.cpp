// HMAC (RFC 2104) over the fetched OpenSSL digests, and PBKDF2-HMAC-SHA256 (RFC 8018) built on
// copies of the prepared inner and outer contexts.
#include "common/crypto/crypto.h"

#include <openssl/evp.h>

#include <cstring>

#include "common/crypto/crypto_internal.h"
#include "common/crypto/cryptomemory.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

namespace
{
// The block size of SHA-512, the largest that CryptoDigestBlockSize returns; it bounds the stack
// buffers below.
constexpr size_t k_cubMaxHMACBlock = 128;

// The inner and outer contexts after the padded key: all an HMAC needs from the key.
struct HMACContexts_t
{
	// Owned by this object. Each has absorbed exactly one padded key block, so it can be finished
	// directly, as CryptoHMAC does, or copied many times, as PBKDF2 does.
	EVP_MD_CTX *m_pInner = nullptr;
	EVP_MD_CTX *m_pOuter = nullptr;

	HMACContexts_t( ECryptoDigest eDigest, const void *pubKey, size_t cubKey )
	{
		const size_t cubBlock = CryptoDigestBlockSize( eDigest );
		// Starts as zeros, which is the padding HMAC requires after a key shorter than the block.
		uint8_t rgubKeyBlock[ k_cubMaxHMACBlock ] = {};
		if ( cubKey <= cubBlock )
		{
			if ( cubKey )
				memcpy( rgubKeyBlock, pubKey, cubKey );
		}
		else
		{
			// Sized for the longest digest, so the same buffer serves each algorithm; only
			// CryptoDigestSize bytes of it are filled and copied.
			uint8_t rgubKeyDigest[ k_cubSHA512Hash ];
			CryptoDigest( eDigest, pubKey, cubKey, rgubKeyDigest );
			memcpy( rgubKeyBlock, rgubKeyDigest, CryptoDigestSize( eDigest ) );
			CryptoWipe( rgubKeyDigest, sizeof( rgubKeyDigest ) );
		}

		const EVP_MD *pMD = CryptoFetchedDigest( eDigest );
		m_pInner = EVP_MD_CTX_new();
		m_pOuter = EVP_MD_CTX_new();
		AssertFatalMsg( m_pInner && m_pOuter && EVP_DigestInit_ex2( m_pInner, pMD, nullptr ) == 1 &&
				EVP_DigestInit_ex2( m_pOuter, pMD, nullptr ) == 1,
			"HMAC_Init" );
		uint8_t rgubPad[ k_cubMaxHMACBlock ];
		// 0x36 and 0x5c are the inner and outer pad bytes fixed by RFC 2104; changing either would
		// break agreement with other implementations.
		for ( size_t i = 0; i < cubBlock; ++i )
			rgubPad[ i ] = rgubKeyBlock[ i ] ^ 0x36;
		EVP_DigestUpdate( m_pInner, rgubPad, cubBlock );
		for ( size_t i = 0; i < cubBlock; ++i )
			rgubPad[ i ] = rgubKeyBlock[ i ] ^ 0x5c;
		EVP_DigestUpdate( m_pOuter, rgubPad, cubBlock );
		// Either buffer would give away the key, since the pad is the key block under a known XOR.
		CryptoWipe( rgubPad, sizeof( rgubPad ) );
		CryptoWipe( rgubKeyBlock, sizeof( rgubKeyBlock ) );
	}
	~HMACContexts_t()
	{
		EVP_MD_CTX_free( m_pInner );
		EVP_MD_CTX_free( m_pOuter );
	}
	// A copy would hold the same two pointers, and both destructors would free them.
	HMACContexts_t( const HMACContexts_t & ) = delete;
	HMACContexts_t &operator=( const HMACContexts_t & ) = delete;
};

// The assertions every HMAC entry raises; false when hashing would read through a null pointer.
bool BHMACArgumentsUsable( const void *pubData, uint32_t cubData, const void *pubKey, uint32_t cubKey, const void *pOutput )
{
	Assert( pubData );
	Assert( cubData > 0 );
	Assert( pubKey );
	Assert( cubKey > 0 );
	AssertMsg( pOutput, "pOutputDigest" );
	// Looser than the assertions: a zero length is reported but still usable, even with a null
	// pointer. An empty key then acts as a block of zeros.
	return ( pubData || cubData == 0 ) && ( pubKey || cubKey == 0 ) && pOutput;
}
} // namespace

// Computes H(outer pad, H(inner pad, data)). The inner digest is parked in pubOut and then
// overwritten by the final result, so no extra buffer is needed. Finishing uses up the contexts,
// so they serve one message.
void CryptoHMAC( ECryptoDigest eDigest, const void *pubData, size_t cubData, const void *pubKey, size_t cubKey, uint8_t *pubOut )
{
	HMACContexts_t ctx( eDigest, pubKey, cubKey );
	const size_t cubDigest = CryptoDigestSize( eDigest );
	EVP_DigestUpdate( ctx.m_pInner, pubData, cubData );
	EVP_DigestFinal_ex( ctx.m_pInner, pubOut, nullptr );
	EVP_DigestUpdate( ctx.m_pOuter, pubOut, cubDigest );
	EVP_DigestFinal_ex( ctx.m_pOuter, pubOut, nullptr );
}

bool CCrypto::GenerateHMAC( const void *pubData, uint32_t cubData, const void *pubKey, uint32_t cubKey, SHA1Digest_t *pOutputDigest )
{
	CQProfScope scope( "CCrypto::GenerateHMAC", k_nBudgetGroupEncryption );
	if ( !BHMACArgumentsUsable( pubData, cubData, pubKey, cubKey, pOutputDigest ) )
		return false;
	CryptoHMAC( ECryptoDigest::SHA1, pubData, cubData, pubKey, cubKey, *pOutputDigest );
	return true;
}

void CCrypto::GenerateHMAC256( const void *pubData, uint32_t cubData, const void *pubKey, uint32_t cubKey, SHA256Digest_t *pOutputDigest )
{
	CQProfScope scope( "CCrypto::GenerateHMAC256", k_nBudgetGroupEncryption );
	if ( BHMACArgumentsUsable( pubData, cubData, pubKey, cubKey, pOutputDigest ) )
		CryptoHMAC( ECryptoDigest::SHA256, pubData, cubData, pubKey, cubKey, *pOutputDigest );
}

void CCrypto::GenerateHMAC512( const void *pubData, uint32_t cubData, const void *pubKey, uint32_t cubKey, SHA512Digest_t *pOutputDigest )
{
	CQProfScope scope( "CCrypto::GenerateHMAC512", k_nBudgetGroupEncryption );
	if ( BHMACArgumentsUsable( pubData, cubData, pubKey, cubKey, pOutputDigest ) )
		CryptoHMAC( ECryptoDigest::SHA512, pubData, cubData, pubKey, cubKey, *pOutputDigest );
}

bool CCrypto::GenerateHMACMD5( const void *pubData, uint32_t cubData, const void *pubKey, uint32_t cubKey, MD5Digest_t *pOutputDigest )
{
	CQProfScope scope( "CCrypto::GenerateHMACMD5", k_nBudgetGroupEncryption );
	// Called only for its assertions; the stricter test below decides, because the MD5 form
	// refuses empty data and empty keys that the SHA forms accept.
	BHMACArgumentsUsable( pubData, cubData, pubKey, cubKey, pOutputDigest );
	if ( !pubData || cubData == 0 || !pubKey || cubKey == 0 || !pOutputDigest )
		return false;
	CryptoHMAC( ECryptoDigest::MD5, pubData, cubData, pubKey, cubKey, *pOutputDigest );
	return true;
}

// Produces a single 32-byte block, T = U1 ^ U2 ^ ... ^ Un, where U1 is the HMAC of the salt and
// block index, and each later U is the HMAC of the one before. The password is the HMAC key
// throughout.
void CCrypto::GeneratePBKDF2SHA256( const void *pubPassword, uint32_t cubPassword, const void *pubSalt, uint32_t cubSalt,
	SHA256Digest_t *pOutput, uint32_t unRounds )
{
	AssertMsg( unRounds != 0, "rounds != 0" );
	// Zero rounds would have no U1 to return, so the count is raised to one after the assertion.
	if ( unRounds == 0 )
		unRounds = 1;
	// Null is accepted for the password or salt when its length is zero. Otherwise the call
	// returns with the output untouched.
	if ( !pOutput || ( !pubPassword && cubPassword ) || ( !pubSalt && cubSalt ) )
		return;

	// The password is padded, and hashed if it is long, just once here; each round then copies
	// these contexts and skips that work.
	HMACContexts_t prepared( ECryptoDigest::SHA256, pubPassword, cubPassword );
	EVP_MD_CTX *pCtx = EVP_MD_CTX_new();
	AssertFatalMsg( pCtx, "EVP_MD_CTX_new" );
	uint8_t rgubU[ k_cubSHA256Hash ];
	uint8_t *pubT = *pOutput;

	// The block index 1 as four big-endian bytes. SHA-256 fills the whole output with one block,
	// so no other index occurs.
	static const uint8_t k_rgubFirstBlockIndex[ 4 ] = { 0, 0, 0, 1 };
	// The copy replaces whatever state pCtx held, so one working context serves every hash and the
	// prepared ones stay unfinished.
	EVP_MD_CTX_copy_ex( pCtx, prepared.m_pInner );
	EVP_DigestUpdate( pCtx, pubSalt, cubSalt );
	EVP_DigestUpdate( pCtx, k_rgubFirstBlockIndex, sizeof( k_rgubFirstBlockIndex ) );
	EVP_DigestFinal_ex( pCtx, rgubU, nullptr );
	EVP_MD_CTX_copy_ex( pCtx, prepared.m_pOuter );
	EVP_DigestUpdate( pCtx, rgubU, sizeof( rgubU ) );
	EVP_DigestFinal_ex( pCtx, rgubU, nullptr );
	memcpy( pubT, rgubU, sizeof( rgubU ) );

	// Starts at 1 because U1 is already in pubT: three rounds pass through here twice, for U2 and
	// U3.
	for ( uint32_t i = 1; i < unRounds; ++i )
	{
		EVP_MD_CTX_copy_ex( pCtx, prepared.m_pInner );
		EVP_DigestUpdate( pCtx, rgubU, sizeof( rgubU ) );
		EVP_DigestFinal_ex( pCtx, rgubU, nullptr );
		EVP_MD_CTX_copy_ex( pCtx, prepared.m_pOuter );
		EVP_DigestUpdate( pCtx, rgubU, sizeof( rgubU ) );
		EVP_DigestFinal_ex( pCtx, rgubU, nullptr );
		// Folds every U into the result, so the intermediate rounds can't be skipped to reach the
		// last one.
		for ( size_t j = 0; j < sizeof( rgubU ); ++j )
			pubT[ j ] ^= rgubU[ j ];
	}
	// The last U is derived from the password, so it isn't left on the stack.
	CryptoWipe( rgubU, sizeof( rgubU ) );
	EVP_MD_CTX_free( pCtx );
}
