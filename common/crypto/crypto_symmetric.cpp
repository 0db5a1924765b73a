// AES-CBC with PKCS#7 padding and the encrypted IV block. OpenSSL supplies only the AES block
// (ECB, no padding); chaining, padding and the IV handling are ours. Decryption failures are all
// the same silent false, and the padding check reads every byte of the last block whatever it finds.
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
// The masks built from k_cubBlock - 1 need a power of two. CBCDecrypt and
// GetSymmetricEncryptedSize also write the block size as literal 15, 16 and 32, so these must
// agree.
constexpr uint32_t k_cubBlock = k_nSymmetricBlockSize;

// Each cipher is fetched once, on first use, and kept for the life of the process. The AES-128
// static comes first because its initialiser also sets up OpenSSL, which must precede both
// fetches. Every key length other than the 256-bit one selects AES-128, so BKeySizeUsable has to
// be asked first.
const EVP_CIPHER *FetchedAESECB( uint32_t cubKey )
{
	static EVP_CIPHER *const s_pAES128 = ( InitOpenSSLOnce(), EVP_CIPHER_fetch( nullptr, "AES-128-ECB", nullptr ) );
	static EVP_CIPHER *const s_pAES256 = EVP_CIPHER_fetch( nullptr, "AES-256-ECB", nullptr );
	return cubKey == k_nSymmetricKeyLen256 ? s_pAES256 : s_pAES128;
}

// The condition is tested again for the return value, so a bad size is still refused when the
// assertion lets execution go on.
bool BKeySizeUsable( uint32_t cubKey )
{
	AssertMsg( k_nSymmetricKeyLen256 == cubKey || k_nSymmetricKeyLen128 == cubKey,
		"k_nSymmetricKeyLen256 == cubKey || k_nSymmetricKeyLen128 == cubKey" );
	return k_nSymmetricKeyLen256 == cubKey || k_nSymmetricKeyLen128 == cubKey;
}

// One AES key schedule, one direction. Freeing the context wipes the schedule.
class CAESBlockCipher
{
public:
	// A failure at any stage leaves m_pCtx null. Callers must see IsReady() return true before
	// they use Block.
	CAESBlockCipher( const uint8_t *pubKey, uint32_t cubKey, bool bEncrypt )
	{
		const EVP_CIPHER *pCipher = FetchedAESECB( cubKey );
		m_pCtx = pCipher ? EVP_CIPHER_CTX_new() : nullptr;
		if ( !m_pCtx )
			return;
		// With OpenSSL's own padding on, decryption would hold back a block, and Block could not
		// give one block out for each block in.
		if ( EVP_CipherInit_ex2( m_pCtx, pCipher, pubKey, nullptr, bEncrypt ? 1 : 0, nullptr ) != 1 ||
			EVP_CIPHER_CTX_set_padding( m_pCtx, 0 ) != 1 )
		{
			EVP_CIPHER_CTX_free( m_pCtx );
			m_pCtx = nullptr;
		}
	}
	~CAESBlockCipher() { EVP_CIPHER_CTX_free( m_pCtx ); }
	// A copy would free the same context twice.
	CAESBlockCipher( const CAESBlockCipher & ) = delete;
	CAESBlockCipher &operator=( const CAESBlockCipher & ) = delete;

	bool IsReady() const { return m_pCtx != nullptr; }
	// pubIn and pubOut may be the same block.
	void Block( const uint8_t *pubIn, uint8_t *pubOut )
	{
		int cubOut = 0;
		EVP_CipherUpdate( m_pCtx, pubOut, &cubOut, pubIn, k_cubBlock );
	}

private:
	EVP_CIPHER_CTX *m_pCtx = nullptr;
};

// The ranges are half-open, so neighbours don't overlap: for [0,16) and [16,32) the second test,
// 16 < 16, fails.
bool BRangesOverlap( const uint8_t *pubA, size_t cubA, const uint8_t *pubB, size_t cubB )
{
	return pubA < pubB + cubB && pubB < pubA + cubA;
}

// Shared by the three public encryption forms; bWriteIV decides whether an encrypted IV block
// precedes the body. *pcubEncryptedData is the capacity on entry and the number of bytes written
// on success; a refused call leaves it as it was.
bool SymmetricEncryptInternal( const uint8_t *pubPlaintextData, uint32_t cubPlaintextData, const uint8_t *pIV, uint32_t cubIV,
	uint8_t *pubEncryptedData, uint32_t *pcubEncryptedData, const uint8_t *pubKey, uint32_t cubKey, bool bWriteIV )
{
	// 0 bytes is a valid plaintext (one block of padding), also without a pointer.
	Assert( pubPlaintextData || !cubPlaintextData );
	Assert( pIV );
	Assert( cubIV >= k_nSymmetricBlockSize );
	Assert( pubEncryptedData );
	Assert( pcubEncryptedData );
	AssertMsg( !pcubEncryptedData || *pcubEncryptedData, "*pcubEncryptedData" );
	Assert( pubKey );
	if ( !BKeySizeUsable( cubKey ) || ( !pubPlaintextData && cubPlaintextData ) || !pIV || cubIV < k_cubBlock ||
		!pubEncryptedData || !pcubEncryptedData || !pubKey )
		return false;

	// 20 bytes give 16 + 16 = 32. 16 bytes give 32 as well, because a full last block is followed
	// by a whole block of padding.
	const uint32_t cubBody = ( cubPlaintextData & ~( k_cubBlock - 1 ) ) + k_cubBlock;
	const uint64_t cubTotalOutput = uint64_t( cubBody ) + ( bWriteIV ? k_cubBlock : 0 );
	if ( *pcubEncryptedData < cubTotalOutput )
	{
		AssertMsg( false, "cubEncryptedData >= cubTotalOutput" );
		return false;
	}

	CAESBlockCipher aes( pubKey, cubKey, true );
	if ( !aes.IsReady() )
		return false;

	// In-place use (output starting a block before the plaintext, room for the IV block) is allowed:
	// an overlapping plaintext is read from a copy.
	const uint8_t *pubPlain = pubPlaintextData;
	uint8_t *pubCopy = nullptr;
	// If both buffers began at the same address, the IV block would overwrite the first 16
	// plaintext bytes before they were read. The length test keeps an empty plaintext without a
	// pointer out of the comparison.
	if ( cubPlaintextData && BRangesOverlap( pubPlaintextData, cubPlaintextData, pubEncryptedData, size_t( cubTotalOutput ) ) )
	{
		pubCopy = static_cast< uint8_t * >( CryptoAlloc( cubPlaintextData ) );
		memcpy( pubCopy, pubPlaintextData, cubPlaintextData );
		pubPlain = pubCopy;
	}

	uint8_t rgubChain[ k_cubBlock ];
	uint8_t rgubBlock[ k_cubBlock ];
	// The chain holds the previous ciphertext block and starts as the IV. Only the first 16 bytes
	// of a longer IV are used, and they are copied before any output is written.
	memcpy( rgubChain, pIV, k_cubBlock );
	uint8_t *pubOut = pubEncryptedData;
	if ( bWriteIV )
	{
		// The IV goes through bare AES, and rgubChain keeps the unencrypted IV. The body is
		// therefore ordinary CBC under that IV, the same with or without this block.
		aes.Block( rgubChain, pubOut );
		pubOut += k_cubBlock;
	}

	const uint32_t cubWhole = cubPlaintextData & ~( k_cubBlock - 1 );
	for ( uint32_t off = 0; off < cubWhole; off += k_cubBlock )
	{
		for ( uint32_t i = 0; i < k_cubBlock; ++i )
			rgubBlock[ i ] = pubPlain[ off + i ] ^ rgubChain[ i ];
		// Encrypting into rgubChain makes this ciphertext block the chain value for the next one.
		aes.Block( rgubBlock, rgubChain );
		memcpy( pubOut, rgubChain, k_cubBlock );
		pubOut += k_cubBlock;
	}
	// Between 0 and 15 bytes remain, so the padding value runs from 16 down to 1. For 20 bytes, 4
	// remain and twelve bytes of value 12 follow them.
	const uint32_t cubLeft = cubPlaintextData - cubWhole;
	const uint8_t ubPad = uint8_t( k_cubBlock - cubLeft );
	for ( uint32_t i = 0; i < k_cubBlock; ++i )
		rgubBlock[ i ] = ( i < cubLeft ? pubPlain[ cubWhole + i ] : ubPad ) ^ rgubChain[ i ];
	aes.Block( rgubBlock, pubOut );

	// rgubBlock is the last plaintext block XORed with the chain, so the plaintext could be worked
	// out from it and the ciphertext.
	CryptoWipe( rgubChain, sizeof( rgubChain ) );
	CryptoWipe( rgubBlock, sizeof( rgubBlock ) );
	CryptoFreeWiped( pubCopy );
	*pcubEncryptedData = uint32_t( cubTotalOutput );
	return true;
}

// CBC decryption of cubEncrypted bytes (a positive multiple of the block). The output may be the
// input itself: each ciphertext block is saved before its plaintext is written.
bool CBCDecrypt( CAESBlockCipher &aes, const uint8_t *pubEncrypted, uint32_t cubEncrypted, const uint8_t *pubIV,
	uint8_t *pubPlaintext, uint32_t *pcubPlaintext, bool bVerifyPadding )
{
	// The capacity is read up front because the same variable receives the plaintext length. On
	// failure it keeps the capacity, though blocks before the last may already have been written
	// to the output.
	const uint32_t cubCapacity = *pcubPlaintext;
	// Relies on the caller having ruled out an empty input; below one block this subtraction would
	// wrap.
	const uint32_t cubAllButLast = cubEncrypted - k_cubBlock;
	if ( cubCapacity < cubAllButLast )
		return false;

	uint8_t rgubChain[ k_cubBlock ];
	uint8_t rgubSaved[ k_cubBlock ];
	uint8_t rgubBlock[ k_cubBlock ];
	memcpy( rgubChain, pubIV, k_cubBlock );
	for ( uint32_t off = 0; off < cubAllButLast; off += k_cubBlock )
	{
		// When decrypting in place, the write below replaces this ciphertext block, yet the next
		// block still needs it as its chain value.
		memcpy( rgubSaved, pubEncrypted + off, k_cubBlock );
		aes.Block( rgubSaved, rgubBlock );
		for ( uint32_t i = 0; i < k_cubBlock; ++i )
			pubPlaintext[ off + i ] = rgubBlock[ i ] ^ rgubChain[ i ];
		memcpy( rgubChain, rgubSaved, k_cubBlock );
	}
	// The last block is decrypted into a local buffer, so its bytes reach the caller only after
	// the padding and capacity tests.
	aes.Block( pubEncrypted + cubAllButLast, rgubBlock );
	for ( uint32_t i = 0; i < k_cubBlock; ++i )
		rgubBlock[ i ] ^= rgubChain[ i ];

	const uint8_t ubPad = rgubBlock[ k_cubBlock - 1 ];
	if ( bVerifyPadding )
	{
		// Every byte is looked at, whatever came before.
		uint32_t unBad = uint32_t( ubPad == 0 ) | uint32_t( ubPad > k_cubBlock );
		// The padding covers the positions where 16 - i <= ubPad: for ubPad 3 these are i = 13, 14
		// and 15. Mismatches are gathered with OR instead of leaving the loop, so the work done
		// doesn't depend on where the first one is.
		for ( uint32_t i = 0; i < k_cubBlock; ++i )
		{
			const uint32_t unInPadding = uint32_t( k_cubBlock - i <= ubPad );
			unBad |= unInPadding & uint32_t( rgubBlock[ i ] != ubPad );
		}
		if ( unBad )
		{
			CryptoWipe( rgubBlock, sizeof( rgubBlock ) );
			return false;
		}
	}
	// For padding 1 to 16 this equals 16 - ubPad: 12 gives 15 - 11 = 4. The mask keeps the result
	// within 0 to 15 for unchecked bytes too, so a last byte of 0 keeps nothing of the block.
	const uint32_t cubLastPlain = 15 - ( ( ubPad - 1u ) & 15 );
	const uint32_t cubTotal = cubAllButLast + cubLastPlain;
	bool bOK = cubTotal <= cubCapacity;
	if ( bOK )
	{
		// With room for the whole block all 16 bytes are copied, so padding bytes also land in the
		// caller's buffer behind the plaintext. With less room only the plaintext part is written.
		memcpy( pubPlaintext + cubAllButLast, rgubBlock, cubCapacity >= cubEncrypted ? k_cubBlock : cubLastPlain );
		// The terminator is a courtesy when there is room and isn't counted in the length
		// returned.
		if ( cubTotal < cubCapacity )
			pubPlaintext[ cubTotal ] = 0;
		*pcubPlaintext = cubTotal;
	}
	CryptoWipe( rgubBlock, sizeof( rgubBlock ) );
	CryptoWipe( rgubChain, sizeof( rgubChain ) );
	CryptoWipe( rgubSaved, sizeof( rgubSaved ) );
	return bOK;
}
} // namespace

// The 32 stands for the padded last block plus the IV block: 20 bytes give 16 + 32 = 48.
// SymmetricEncryptChosenIV writes 16 bytes fewer.
uint32_t CCrypto::GetSymmetricEncryptedSize( uint32_t cubPlaintextData )
{
	return ( cubPlaintextData & ~uint32_t( 15 ) ) + 32;
}

bool CCrypto::SymmetricEncrypt( const uint8_t *pubPlaintextData, uint32_t cubPlaintextData, uint8_t *pubEncryptedData,
	uint32_t *pcubEncryptedData, const uint8_t *pubKey, uint32_t cubKey )
{
	CQProfScope scope( "CCrypto::SymmetricEncrypt", k_nBudgetGroupEncryption );
	// A fresh IV for each call makes equal plaintexts encrypt differently under the same key.
	uint8_t rgubIV[ k_cubBlock ];
	GenerateRandomBlock( rgubIV, sizeof( rgubIV ) );
	const bool bOK = SymmetricEncryptInternal( pubPlaintextData, cubPlaintextData, rgubIV, sizeof( rgubIV ), pubEncryptedData,
		pcubEncryptedData, pubKey, cubKey, true );
	CryptoWipe( rgubIV, sizeof( rgubIV ) );
	return bOK;
}

bool CCrypto::SymmetricEncryptWithIV( const uint8_t *pubPlaintextData, uint32_t cubPlaintextData, const uint8_t *pIV, uint32_t cubIV,
	uint8_t *pubEncryptedData, uint32_t *pcubEncryptedData, const uint8_t *pubKey, uint32_t cubKey )
{
	return SymmetricEncryptInternal( pubPlaintextData, cubPlaintextData, pIV, cubIV, pubEncryptedData, pcubEncryptedData, pubKey,
		cubKey, true );
}

// The IV isn't stored in the output, so the caller must keep it and pass it to
// SymmetricDecryptWithIV.
bool CCrypto::SymmetricEncryptChosenIV( const uint8_t *pubPlaintextData, uint32_t cubPlaintextData, const uint8_t *pIV, uint32_t cubIV,
	uint8_t *pubEncryptedData, uint32_t *pcubEncryptedData, const uint8_t *pubKey, uint32_t cubKey )
{
	return SymmetricEncryptInternal( pubPlaintextData, cubPlaintextData, pIV, cubIV, pubEncryptedData, pcubEncryptedData, pubKey,
		cubKey, false );
}

bool CCrypto::SymmetricDecrypt( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, uint8_t *pubPlaintextData,
	uint32_t *pcubPlaintextData, const uint8_t *pubKey, uint32_t cubKey )
{
	CQProfScope scope( "CCrypto::SymmetricDecrypt", k_nBudgetGroupEncryption );
	return SymmetricDecryptRecoverIV( pubEncryptedData, cubEncryptedData, pubPlaintextData, pcubPlaintextData, nullptr, 0, pubKey,
		cubKey, true );
}

// Expects the encrypted IV block followed by the body. pubIV is optional and receives the
// decrypted IV only on success. The output may start at pubEncryptedData + 16, which decrypts the
// body in place.
bool CCrypto::SymmetricDecryptRecoverIV( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, uint8_t *pubPlaintextData,
	uint32_t *pcubPlaintextData, uint8_t *pubIV, uint32_t cubIV, const uint8_t *pubKey, uint32_t cubKey, bool bVerifyPadding )
{
	Assert( pubEncryptedData );
	Assert( pubPlaintextData );
	Assert( pcubPlaintextData );
	AssertMsg( !pcubPlaintextData || *pcubPlaintextData, "*pcubPlaintextData" );
	Assert( pubKey );
	AssertMsg( pubIV == nullptr || cubIV == k_nSymmetricBlockSize, "pubIV == NULL || cubIV == k_nSymmetricBlockSize" );
	if ( !BKeySizeUsable( cubKey ) || !pubEncryptedData || !pubPlaintextData || !pcubPlaintextData || !pubKey )
		return false;
	if ( cubEncryptedData < k_cubBlock )
		return false;
	CAESBlockCipher aes( pubKey, cubKey, false );
	if ( !aes.IsReady() )
		return false;

	uint8_t rgubIV[ k_cubBlock ];
	aes.Block( pubEncryptedData, rgubIV );
	const uint32_t cubBody = cubEncryptedData - k_cubBlock;
	// The order matters: CBCDecrypt needs a positive multiple of the block, so it runs only after
	// both length tests pass.
	bool bOK = cubBody > 0 && cubBody % k_cubBlock == 0 &&
		CBCDecrypt( aes, pubEncryptedData + k_cubBlock, cubBody, rgubIV, pubPlaintextData, pcubPlaintextData, bVerifyPadding );
	if ( bOK && pubIV )
		memcpy( pubIV, rgubIV, cubIV < k_cubBlock ? cubIV : k_cubBlock );
	CryptoWipe( rgubIV, sizeof( rgubIV ) );
	return bOK;
}

// The input is the body alone, with no IV block. Unlike the encryption forms, which accept a
// longer IV, this one needs exactly 16 bytes.
bool CCrypto::SymmetricDecryptWithIV( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, const uint8_t *pIV, uint32_t cubIV,
	uint8_t *pubPlaintextData, uint32_t *pcubPlaintextData, const uint8_t *pubKey, uint32_t cubKey, bool bVerifyPadding )
{
	Assert( pubEncryptedData );
	Assert( cubEncryptedData );
	Assert( pIV );
	Assert( cubIV );
	Assert( pubPlaintextData );
	Assert( pcubPlaintextData );
	AssertMsg( !pcubPlaintextData || *pcubPlaintextData, "*pcubPlaintextData" );
	Assert( pubKey );
	if ( !BKeySizeUsable( cubKey ) || !pubEncryptedData || !pIV || cubIV != k_cubBlock || !pubPlaintextData || !pcubPlaintextData ||
		!pubKey )
		return false;
	// A length that isn't a multiple of the block is refused without an assertion, as damaged
	// input would be.
	if ( cubEncryptedData == 0 || cubEncryptedData % k_cubBlock != 0 )
		return false;
	CAESBlockCipher aes( pubKey, cubKey, false );
	if ( !aes.IsReady() )
		return false;
	return CBCDecrypt( aes, pubEncryptedData, cubEncryptedData, pIV, pubPlaintextData, pcubPlaintextData, bVerifyPadding );
}
