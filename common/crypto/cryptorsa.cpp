// RSA operations through OpenSSL key contexts: OAEP encryption in blocks, decryption, PKCS#1 v1.5
// signatures over SHA-1 and SHA-256, and the raw public-key operation. Block splitting, size rules
// and buffer handling are ours; every failure zeroes what the operation had written.
#include "common/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "common/crypto/crypto_internal.h"
#include "common/crypto/cryptokeys.h"
#include "common/crypto/cryptomemory.h"
#include "common/crypto/cryptorsa_internal.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

namespace
{
// Each operation builds a CRSAOperation on the stack, parses the key into it and only then asks it
// for an OpenSSL context to initialise, pad and run. Encryption and decryption walk the input
// block by block, so one call can carry more than a modulus of data; signing and verifying hash
// the data first and hand OpenSSL only the digest. Output lengths are in-out: capacity on entry,
// bytes written on success. The signing, verifying and decrypting methods only add a profiling
// scope and choose the digest or padding for a shared helper.
constexpr int k_cubOAEPOverhead = 42;
// Keeps k - 42 positive: at 60 bytes a block still carries 18 bytes of plaintext, so the block
// arithmetic never divides by zero or wraps.
constexpr int k_cubMinModulus = 60;

// The key's modulus size in bytes once it parsed and is at least cubMinModulus; 0 otherwise.
template < class Key >
int ParsedModulusBytes( CRSAOperation &op, const Key &rsaKey, int cubMinModulus )
{
	// A key that fails to parse gives 0 at once; going on to the size check would also raise its
	// assertion, for a modulus 0 bytes wide.
	return op.BParse( rsaKey ) ? op.CheckedModulusBytes( cubMinModulus ) : 0;
}

// Whether the caller's buffer takes the whole result; a short one is reported in the operation's name.
bool BOutputFits( const char *pchOperation, const char *pchWhat, uint64_t cubNeeded, uint32_t cubGiven )
{
	// The needed size stays in 64 bits because it can pass 32: 4294967295 bytes of plaintext in
	// 86-byte blocks need 6392509568 bytes of output. Once this check passes, the size is known to
	// fit a uint32_t.
	if ( cubGiven >= cubNeeded )
		return true;
	AssertMsg( false, "CCrypto::%s: insufficient output buffer for %s, needed %d got %d\n", pchOperation, pchWhat, int( cubNeeded ), int( cubGiven ) );
	return false;
}

// Decrypts modulus-sized blocks one by one into a scratch block and appends each result to the
// output. Both paddings share the OAEP limit of k - 42 bytes per block, so with a 128-byte modulus
// a PKCS#1 v1.5 block holding more than 86 bytes is refused too.
bool RSADecryptInternal( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, uint8_t *pubPlaintextData,
	uint32_t *pcubPlaintextData, const CRSAPrivateKey &rsaKey, int nPadding )
{
	if ( !pubEncryptedData || cubEncryptedData == 0 || !pubPlaintextData || !pcubPlaintextData )
		return false;
	CRSAOperation op;
	const int k = ParsedModulusBytes( op, rsaKey, k_cubMinModulus );
	if ( k == 0 )
		return false;
	const uint32_t cubBlockPlain = uint32_t( k - k_cubOAEPOverhead );
	// Rounds up without overflow; the zero length was refused above, so the subtraction cannot
	// wrap. With k = 128, 256 bytes give 255 / 128 + 1 = 2 blocks and 257 bytes give 3.
	const uint64_t cBlocks = ( uint64_t( cubEncryptedData ) - 1 ) / uint32_t( k ) + 1;
	const uint64_t cubNeeded = cBlocks * cubBlockPlain;
	// The true length is known only after decryption, so the caller must offer room for full
	// blocks: two 128-byte blocks ask for 172 bytes even if they hold 100.
	if ( !BOutputFits( "RSADecrypt", "decryption", cubNeeded, *pcubPlaintextData ) )
		return false;

	EVP_PKEY_CTX *pCtx = op.Context();
	// A failed set-up skips the loop and takes the same exit as a failed block, output wiped and
	// length zeroed.
	bool bOK = pCtx && EVP_PKEY_decrypt_init( pCtx ) == 1 && EVP_PKEY_CTX_set_rsa_padding( pCtx, nPadding ) == 1;
	// OpenSSL writes up to a whole modulus for some paddings; the scratch block takes it.
	CCryptoScratch block{ size_t( k ) };
	uint32_t cubTotal = 0;
	for ( uint32_t off = 0; bOK && off < cubEncryptedData; off += uint32_t( k ) )
	{
		const uint32_t cubIn = cubEncryptedData - off < uint32_t( k ) ? cubEncryptedData - off : uint32_t( k );
		const bool bLast = off + cubIn == cubEncryptedData;
		// Reset for every block, because EVP_PKEY_decrypt reads it as the capacity and overwrites
		// it with the plaintext length.
		size_t cubOut = size_t( k );
		// RSAEncrypt fills every block but the last, so a short block in the middle is a failure,
		// as is an empty one anywhere.
		bOK = EVP_PKEY_decrypt( pCtx, block.Get(), &cubOut, pubEncryptedData + off, cubIn ) == 1 && cubOut >= 1 &&
			cubOut <= cubBlockPlain && ( bLast || cubOut == cubBlockPlain );
		if ( bOK )
		{
			memcpy( pubPlaintextData + cubTotal, block.Get(), cubOut );
			cubTotal += uint32_t( cubOut );
		}
	}
	// One silent answer for every failure: which check failed must not be observable.
	if ( !bOK )
	{
		// Earlier blocks may already have put plaintext here. The wipe covers the whole needed
		// size, which the capacity check has shown to lie inside the caller's buffer.
		CryptoWipe( pubPlaintextData, size_t( cubNeeded ) );
		*pcubPlaintextData = 0;
		return false;
	}
	*pcubPlaintextData = cubTotal;
	return true;
}

// Hashes the data and has OpenSSL sign the digest. The signature is one modulus long whatever the
// digest, 128 bytes for a 1024-bit key. On failure *pcubSignature keeps the caller's capacity.
bool RSASignInternal( ECryptoDigest eDigest, const uint8_t *pubData, uint32_t cubData, uint8_t *pubSignature, uint32_t *pcubSignature,
	const CRSAPrivateKey &rsaKey )
{
	Assert( pubData );
	AssertMsg( rsaKey.IsValid(), "rsaKey.IsValid()" );
	Assert( pubSignature );
	Assert( pcubSignature );
	AssertMsg( !pcubSignature || *pcubSignature > 0, "*pcubSignature > 0" );
	if ( ( !pubData && cubData ) || !pubSignature || !pcubSignature )
		return false;
	CRSAOperation op;
	if ( !op.BParse( rsaKey ) )
		return false;
	const int k = op.ModulusBytes();
	if ( *pcubSignature < uint32_t( k ) )
	{
		// Only the SHA-1 variant reports a short buffer by assertion; the SHA-256 one just returns
		// false, and the test counts on that difference.
		if ( eDigest == ECryptoDigest::SHA1 )
			AssertMsg( false, "Insufficient signature buffer passed to RSASign, got %u needed %d", *pcubSignature, k );
		return false;
	}
	// Sized for the larger digest, 32 bytes; SHA-1 fills 20 of them, and CryptoDigestSize tells
	// OpenSSL how many count.
	uint8_t rgubDigest[ k_cubSHA256Hash ];
	CryptoDigest( eDigest, pubData, cubData, rgubDigest );
	EVP_PKEY_CTX *pCtx = op.Context();
	size_t cubSignature = *pcubSignature;
	// Setting the signature digest makes OpenSSL write the hash's identifier into the padded
	// block. Without it the bare digest would be padded, and a standard verifier would refuse the
	// signature.
	const bool bOK = pCtx && EVP_PKEY_sign_init( pCtx ) == 1 && EVP_PKEY_CTX_set_rsa_padding( pCtx, RSA_PKCS1_PADDING ) == 1 &&
		EVP_PKEY_CTX_set_signature_md( pCtx, CryptoFetchedDigest( eDigest ) ) == 1 &&
		EVP_PKEY_sign( pCtx, pubSignature, &cubSignature, rgubDigest, CryptoDigestSize( eDigest ) ) == 1;
	if ( bOK )
		*pcubSignature = uint32_t( cubSignature );
	return bOK;
}

bool RSAVerifyInternal( ECryptoDigest eDigest, const uint8_t *pubData, uint32_t cubData, const uint8_t *pubSignature,
	uint32_t cubSignature, const CRSAPublicKey &rsaKey )
{
	Assert( pubData );
	Assert( pubSignature );
	AssertMsg( rsaKey.IsValid(), "rsaKey.IsValid()" );
	if ( ( !pubData && cubData ) || !pubSignature )
		return false;
	CRSAOperation op;
	if ( !op.BParse( rsaKey ) )
		return false;
	uint8_t rgubDigest[ k_cubSHA256Hash ];
	CryptoDigest( eDigest, pubData, cubData, rgubDigest );
	EVP_PKEY_CTX *pCtx = op.Context();
	// Each result is compared with 1 because EVP_PKEY_verify returns 0 for a wrong signature and
	// can return a negative value for an error, which a plain truth test would take for a match.
	return pCtx && EVP_PKEY_verify_init( pCtx ) == 1 && EVP_PKEY_CTX_set_rsa_padding( pCtx, RSA_PKCS1_PADDING ) == 1 &&
		EVP_PKEY_CTX_set_signature_md( pCtx, CryptoFetchedDigest( eDigest ) ) == 1 &&
		EVP_PKEY_verify( pCtx, pubSignature, cubSignature, rgubDigest, CryptoDigestSize( eDigest ) ) == 1;
}
} // namespace

// Cuts the plaintext into blocks of k - 42 bytes and turns each into exactly k bytes. With a
// 1024-bit key, 100 bytes split into 86 and 14 and come out as 256.
bool CCrypto::RSAEncrypt( const uint8_t *pubPlaintextData, uint32_t cubPlaintextData, uint8_t *pubEncryptedData,
	uint32_t *pcubEncryptedData, const CRSAPublicKey &rsaKey )
{
	CQProfScope scope( "CCrypto::RSAEncrypt", k_nBudgetGroupEncryption );
	Assert( cubPlaintextData > 0 );
	if ( !pubPlaintextData || cubPlaintextData == 0 || !pubEncryptedData || !pcubEncryptedData )
		return false;
	CRSAOperation op;
	const int k = ParsedModulusBytes( op, rsaKey, k_cubMinModulus );
	if ( k == 0 )
		return false;
	const uint32_t cubBlockPlain = uint32_t( k - k_cubOAEPOverhead );
	const uint64_t cBlocks = ( uint64_t( cubPlaintextData ) - 1 ) / cubBlockPlain + 1;
	const uint64_t cubNeeded = cBlocks * uint32_t( k );
	if ( !BOutputFits( "RSAEncrypt", "encryption", cubNeeded, *pcubEncryptedData ) )
		return false;
	EVP_PKEY_CTX *pCtx = op.Context();
	bool bOK = pCtx && EVP_PKEY_encrypt_init( pCtx ) == 1 && EVP_PKEY_CTX_set_rsa_padding( pCtx, RSA_PKCS1_OAEP_PADDING ) == 1;
	for ( uint64_t i = 0; bOK && i < cBlocks; ++i )
	{
		// Fits 32 bits: the last block starts before the end of the plaintext, whose length is
		// itself a uint32_t.
		const uint32_t off = uint32_t( i * cubBlockPlain );
		const uint32_t cubIn = cubPlaintextData - off < cubBlockPlain ? cubPlaintextData - off : cubBlockPlain;
		size_t cubOut = size_t( k );
		// Block i is written at i * k, and decryption splits at the same places, so a result of
		// another size counts as a failure.
		bOK = EVP_PKEY_encrypt( pCtx, pubEncryptedData + i * uint32_t( k ), &cubOut, pubPlaintextData + off, cubIn ) == 1 &&
			cubOut == size_t( k );
	}
	if ( !bOK )
	{
		// This is ciphertext in the caller's own buffer, so an ordinary memset is enough where
		// decryption needs CryptoWipe.
		memset( pubEncryptedData, 0, size_t( cubNeeded ) );
		AssertMsg( false, "RSA encryption failed" );
		*pcubEncryptedData = 0;
		return false;
	}
	*pcubEncryptedData = uint32_t( cubNeeded );
	return true;
}

bool CCrypto::RSADecrypt( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, uint8_t *pubPlaintextData,
	uint32_t *pcubPlaintextData, const CRSAPrivateKey &rsaKey )
{
	CQProfScope scope( "CCrypto::RSADecrypt", k_nBudgetGroupEncryption );
	return RSADecryptInternal( pubEncryptedData, cubEncryptedData, pubPlaintextData, pcubPlaintextData, rsaKey, RSA_PKCS1_OAEP_PADDING );
}

bool CCrypto::RSADecryptPKCS1v15( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, uint8_t *pubPlaintextData,
	uint32_t *pcubPlaintextData, const CRSAPrivateKey &rsaKey )
{
	// Both paddings are profiled under the one name.
	CQProfScope scope( "CCrypto::RSADecrypt", k_nBudgetGroupEncryption );
	return RSADecryptInternal( pubEncryptedData, cubEncryptedData, pubPlaintextData, pcubPlaintextData, rsaKey, RSA_PKCS1_PADDING );
}

bool CCrypto::RSASign( const uint8_t *pubData, uint32_t cubData, uint8_t *pubSignature, uint32_t *pcubSignature,
	const CRSAPrivateKey &rsaKey )
{
	CQProfScope scope( "CCrypto::RSASign", k_nBudgetGroupEncryption );
	return RSASignInternal( ECryptoDigest::SHA1, pubData, cubData, pubSignature, pcubSignature, rsaKey );
}

bool CCrypto::RSASignSHA256( const uint8_t *pubData, uint32_t cubData, uint8_t *pubSignature, uint32_t *pcubSignature,
	const CRSAPrivateKey &rsaKey )
{
	CQProfScope scope( "CCrypto::RSASign", k_nBudgetGroupEncryption );
	return RSASignInternal( ECryptoDigest::SHA256, pubData, cubData, pubSignature, pcubSignature, rsaKey );
}

bool CCrypto::RSAVerifySignature( const uint8_t *pubData, uint32_t cubData, const uint8_t *pubSignature, uint32_t cubSignature,
	const CRSAPublicKey &rsaKey )
{
	CQProfScope scope( "CCrypto::RSAVerifySignature", k_nBudgetGroupEncryption );
	return RSAVerifyInternal( ECryptoDigest::SHA1, pubData, cubData, pubSignature, cubSignature, rsaKey );
}

bool CCrypto::RSAVerifySignatureSHA256( const uint8_t *pubData, uint32_t cubData, const uint8_t *pubSignature, uint32_t cubSignature,
	const CRSAPublicKey &rsaKey )
{
	CQProfScope scope( "CCrypto::RSAVerifySignature", k_nBudgetGroupEncryption );
	return RSAVerifyInternal( ECryptoDigest::SHA256, pubData, cubData, pubSignature, cubSignature, rsaKey );
}

// Raises the input to the public exponent and returns the result without its trailing zero bytes.
// No padding marks the end of the message, so data that itself ends in zeros comes back shorter,
// and an all-zero result succeeds with length 0.
bool CCrypto::RSAPublicDecrypt_NoPadding( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, uint8_t *pubPlaintextData,
	uint32_t *pcubPlaintextData, const CRSAPublicKey &rsaKey )
{
	CQProfScope scope( "CCrypto::RSAPublicDecrypt_NoPadding", k_nBudgetGroupEncryption );
	Assert( cubEncryptedData > 0 );
	if ( !pubEncryptedData || cubEncryptedData == 0 || !pubPlaintextData || !pcubPlaintextData )
		return false;
	CRSAOperation op;
	// No padding is subtracted from the block here, so the minimum for OAEP does not apply.
	const int k = ParsedModulusBytes( op, rsaKey, 1 );
	if ( k == 0 )
		return false;
	CCryptoScratch block{ size_t( k ) };
	size_t cubOut = size_t( k );
	EVP_PKEY_CTX *pCtx = op.Context();
	// Verify-recover is OpenSSL's context call for the public-key operation; EVP_PKEY_decrypt
	// would need the private key.
	if ( !pCtx || EVP_PKEY_verify_recover_init( pCtx ) != 1 || EVP_PKEY_CTX_set_rsa_padding( pCtx, RSA_NO_PADDING ) != 1 ||
		EVP_PKEY_verify_recover( pCtx, block.Get(), &cubOut, pubEncryptedData, cubEncryptedData ) != 1 || cubOut != size_t( k ) )
		return false;
	while ( cubOut > 0 && block.Get()[ cubOut - 1 ] == 0 )
		--cubOut;
	// Compared after trimming, so the caller needs room only for what is left: a result trimmed to
	// 100 bytes fits a capacity of 100, not 99.
	if ( cubOut > *pcubPlaintextData )
		return false;
	memcpy( pubPlaintextData, block.Get(), cubOut );
	*pcubPlaintextData = uint32_t( cubOut );
	return true;
}
