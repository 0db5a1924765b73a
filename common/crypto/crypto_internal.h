// Internal to the crypto library: the profiler budget group, the fetched OpenSSL digests and the
// DER header coding shared by the digest, HMAC and RSA units. Not for use outside common/crypto.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_md_st EVP_MD;

// "Encryption" in the profiler's budget-group table.
constexpr int k_nBudgetGroupEncryption = 7;

enum class ECryptoDigest
{
	SHA1,
	SHA256,
	SHA512,
	MD5,
};

// Fetched from the default provider once per process (after InitOpenSSLOnce); never null.
const EVP_MD *CryptoFetchedDigest( ECryptoDigest eDigest );
size_t CryptoDigestSize( ECryptoDigest eDigest );
size_t CryptoDigestBlockSize( ECryptoDigest eDigest );
// One-shot digest of the whole input into pubOut (CryptoDigestSize bytes).
void CryptoDigest( ECryptoDigest eDigest, const void *pubInput, size_t cubInput, uint8_t *pubOut );
// HMAC (RFC 2104) over the fetched digest; pubOut receives CryptoDigestSize bytes.
void CryptoHMAC( ECryptoDigest eDigest, const void *pubData, size_t cubData, const void *pubKey, size_t cubKey, uint8_t *pubOut );

// DER tag and length headers. The writer emits the short form below 128, else 0x82/0x83/0x84 and
// two to four big-endian bytes; it returns the header size and writes nothing when pubOut is null.
uint32_t DERWriteHeader( uint8_t *pubOut, uint8_t ubTag, size_t cubLength );
// Reads a header with the expected tag whose content fits the buffer; false (after an assertion
// naming the broken rule) otherwise.
bool DERReadHeader( const uint8_t *pubBuf, size_t cubBuf, uint8_t ubExpectTag, const uint8_t **ppubContent, size_t *pcubContent );
