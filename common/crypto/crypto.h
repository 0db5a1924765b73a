// CCrypto: the system's cryptographic operations, all static and stateless, re-entrant from any
// thread. Digests (SHA-1, SHA-256, MD5 from OpenSSL), HMACs, PBKDF2-HMAC-SHA256, SipHash-2-4 and
// random numbers from the platform source; AES-CBC with PKCS#7 padding and RSA (OAEP, PKCS#1 v1.5
// signatures) on the key objects of cryptokeys.h; the X25519 key exchange; and the text encodings:
// hexadecimal, Base64 (RFC 4648 section 4, optional line breaks after every 72 characters),
// base64url (section 5, no padding) and the body of PEM-style armoured text (RFC 7468).
// Buffers come with explicit sizes; a short buffer is reported through an assertion and a false
// result, and nothing is written past a capacity. A null output buffer turns an encoder or decoder
// into a size query. Misuse raises non-fatal assertions whose text is the violated condition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raro1/sha1.h"

class CUtlString;
class CRSAPublicKey;
class CRSAPrivateKey;
class CEC25519PublicKeyBase;
class CEC25519PrivateKeyBase;
class CECSigningPublicKey;
class CECSigningPrivateKey;
class CECKeyExchangePublicKey;
class CECKeyExchangePrivateKey;

constexpr int k_cubSHA256Hash = 32;
constexpr int k_cubSHA512Hash = 64;
constexpr int k_cubMD5Hash = 16;
constexpr int k_cubSalt = 8;
typedef uint8_t SHA256Digest_t[ k_cubSHA256Hash ];
typedef uint8_t SHA512Digest_t[ k_cubSHA512Hash ];
typedef uint8_t MD5Digest_t[ k_cubMD5Hash ];
typedef uint8_t Salt_t[ k_cubSalt ];

constexpr int k_nSymmetricBlockSize = 16;
constexpr int k_nSymmetricKeyLen128 = 16;
constexpr int k_nSymmetricKeyLen256 = 32;

class CCrypto
{
public:
	// Runs the one-time OpenSSL set-up; false only for a caller that had to wait for another thread's.
	static bool Init();

	// ---------------------------------------------------------------------------------------------
	// Random numbers, all from the platform source (never OpenSSL's generator).

	static void GenerateRandomBlock( void *pubDest, uint32_t cubDest );
	static void GenerateRandom64( uint64_t *pulDest );
	// Uniform in [0, ulMax]: draws again while the draw falls in the incomplete last interval.
	static uint64_t GenerateRandomNumber( uint64_t ulMax );
	// cch - 1 characters of the Base64 alphabet and a terminator; cch 0 or less writes nothing.
	static void GenerateRandomPrintableString( char *pchDest, int cch );
	// Replaces the platform source for this process (null restores it); OpenSSL's random method uses
	// the same source.
	static void SetRandomSourceForTesting( void ( *pfnSource )( void *pubDest, size_t cubDest ) );

	// ---------------------------------------------------------------------------------------------
	// Digests and MACs. HMAC keys longer than the hash's block (64 bytes; 128 for SHA-512) are hashed
	// first. Every temporary that held key material or intermediate digests is wiped.

	static void GenerateSHA1Digest( const void *pubInput, uint64_t cubInput, SHA1Digest_t *pOutDigest );
	static void GenerateSHA256Digest( const void *pubInput, uint64_t cubInput, SHA256Digest_t *pOutDigest );
	// False, and the output untouched, for a null input or output or a length of 0.
	static bool GenerateMD5Digest( const void *pubInput, uint32_t cubInput, MD5Digest_t *pOutDigest );
	// SHA-1 of salt bytes 0-3, the input, salt bytes 4-7.
	static void GenerateSaltedSHA1Digest( const char *pchInput, uint32_t cchInput, const Salt_t *pSalt, SHA1Digest_t *pOutDigest );
	static void GenerateSaltedSHA1Digest( const char *pchInput, const Salt_t *pSalt, SHA1Digest_t *pOutDigest );

	static bool GenerateHMAC( const void *pubData, uint32_t cubData, const void *pubKey, uint32_t cubKey, SHA1Digest_t *pOutputDigest );
	static void GenerateHMAC256( const void *pubData, uint32_t cubData, const void *pubKey, uint32_t cubKey, SHA256Digest_t *pOutputDigest );
	static void GenerateHMAC512( const void *pubData, uint32_t cubData, const void *pubKey, uint32_t cubKey, SHA512Digest_t *pOutputDigest );
	static bool GenerateHMACMD5( const void *pubData, uint32_t cubData, const void *pubKey, uint32_t cubKey, MD5Digest_t *pOutputDigest );

	// PBKDF2 (RFC 8018) with HMAC-SHA256, one 32-byte block. Rounds 0 asserts and counts as 1.
	static void GeneratePBKDF2SHA256( const void *pubPassword, uint32_t cubPassword, const void *pubSalt, uint32_t cubSalt,
		SHA256Digest_t *pOutput, uint32_t unRounds );
	// SipHash-2-4 with a 16-byte key; key and message words little-endian.
	static uint64_t GenerateSipHash( const void *pubData, size_t cubData, const uint8_t *pubKey16 );

	// ---------------------------------------------------------------------------------------------
	// AES-CBC with PKCS#7 padding, keys of 16 or 32 bytes. By default E_K(IV) travels as the first
	// block. This is unauthenticated encryption: a decrypting peer that tells padding failures apart
	// is a padding oracle, so every decryption failure here is the same silent false and the padding
	// check has no early exit. New uses must authenticate the ciphertext (an HMAC over it, checked
	// first) or use an AEAD mode; these serve the existing formats.

	static uint32_t GetSymmetricEncryptedSize( uint32_t cubPlaintextData );
	static bool SymmetricEncrypt( const uint8_t *pubPlaintextData, uint32_t cubPlaintextData, uint8_t *pubEncryptedData,
		uint32_t *pcubEncryptedData, const uint8_t *pubKey, uint32_t cubKey );
	static bool SymmetricEncryptWithIV( const uint8_t *pubPlaintextData, uint32_t cubPlaintextData, const uint8_t *pIV, uint32_t cubIV,
		uint8_t *pubEncryptedData, uint32_t *pcubEncryptedData, const uint8_t *pubKey, uint32_t cubKey );
	// No IV block: the caller carries the IV.
	static bool SymmetricEncryptChosenIV( const uint8_t *pubPlaintextData, uint32_t cubPlaintextData, const uint8_t *pIV, uint32_t cubIV,
		uint8_t *pubEncryptedData, uint32_t *pcubEncryptedData, const uint8_t *pubKey, uint32_t cubKey );
	static bool SymmetricDecrypt( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, uint8_t *pubPlaintextData,
		uint32_t *pcubPlaintextData, const uint8_t *pubKey, uint32_t cubKey );
	static bool SymmetricDecryptRecoverIV( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, uint8_t *pubPlaintextData,
		uint32_t *pcubPlaintextData, uint8_t *pubIV, uint32_t cubIV, const uint8_t *pubKey, uint32_t cubKey, bool bVerifyPadding );
	static bool SymmetricDecryptWithIV( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, const uint8_t *pIV, uint32_t cubIV,
		uint8_t *pubPlaintextData, uint32_t *pcubPlaintextData, const uint8_t *pubKey, uint32_t cubKey, bool bVerifyPadding );

	// ---------------------------------------------------------------------------------------------
	// RSA on DER keys (cryptokeys.h). Encryption is OAEP, at most modulus - 42 bytes a block.
	// PKCS#1 v1.5 decryption is kept for old data only (Bleichenbacher-style oracles): every failure
	// is the same silent false. Signatures are PKCS#1 v1.5 over SHA-1 or SHA-256.

	static bool RSAEncrypt( const uint8_t *pubPlaintextData, uint32_t cubPlaintextData, uint8_t *pubEncryptedData,
		uint32_t *pcubEncryptedData, const CRSAPublicKey &rsaKey );
	static bool RSADecrypt( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, uint8_t *pubPlaintextData,
		uint32_t *pcubPlaintextData, const CRSAPrivateKey &rsaKey );
	static bool RSADecryptPKCS1v15( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, uint8_t *pubPlaintextData,
		uint32_t *pcubPlaintextData, const CRSAPrivateKey &rsaKey );
	static bool RSASign( const uint8_t *pubData, uint32_t cubData, uint8_t *pubSignature, uint32_t *pcubSignature,
		const CRSAPrivateKey &rsaKey );
	static bool RSASignSHA256( const uint8_t *pubData, uint32_t cubData, uint8_t *pubSignature, uint32_t *pcubSignature,
		const CRSAPrivateKey &rsaKey );
	static bool RSAVerifySignature( const uint8_t *pubData, uint32_t cubData, const uint8_t *pubSignature, uint32_t cubSignature,
		const CRSAPublicKey &rsaKey );
	static bool RSAVerifySignatureSHA256( const uint8_t *pubData, uint32_t cubData, const uint8_t *pubSignature, uint32_t cubSignature,
		const CRSAPublicKey &rsaKey );
	static bool RSAGenerateKeys( int cKeyBits, CRSAPublicKey *pPublicKey, CRSAPrivateKey *pPrivateKey );
	// The raw public-key operation; the result is the block with its trailing zero bytes removed.
	static bool RSAPublicDecrypt_NoPadding( const uint8_t *pubEncryptedData, uint32_t cubEncryptedData, uint8_t *pubPlaintextData,
		uint32_t *pcubPlaintextData, const CRSAPublicKey &rsaKey );

	// ---------------------------------------------------------------------------------------------
	// Curve25519 keys (cryptokeys.h).

	// SHA-256 of the X25519 shared value. Either key empty: false and 32 random bytes.
	static bool PerformKeyExchange( const CEC25519PrivateKeyBase &localPrivateKey, const CEC25519PublicKeyBase &remotePublicKey,
		uint8_t *pubSharedKey );
	static void GenerateEC25519KeyPair( CECSigningPublicKey *pPublicKey, CECSigningPrivateKey *pPrivateKey );
	static void GenerateEC25519KeyPair( CECKeyExchangePublicKey *pPublicKey, CECKeyExchangePrivateKey *pPrivateKey );

	// ---------------------------------------------------------------------------------------------
	// Text encodings.

	// Two upper-case digits a byte and a terminator: cchEncodedData >= 2 x cubData + 1.
	static bool HexEncode( const void *pData, uint32_t cubData, char *pchEncodedData, uint32_t cchEncodedData );
	// Every character that is not a hex digit is skipped; a trailing lone digit is dropped.
	// *pcubDecodedData: capacity in, bytes decoded out. Text left over once the capacity is full fails.
	static bool HexDecode( const char *pchData, void *pDecodedData, uint32_t *pcubDecodedData );

	// Bytes needed for the text of cubData bytes, terminator and line breaks included.
	static uint32_t Base64EncodeMaxOutput( uint32_t cubData, const char *pszLineBreak );
	// *pcchEncodedData: capacity in, characters written (terminator excluded) out; on failure the size
	// needed. A null or empty pszLineBreak writes one line.
	static bool Base64Encode( const void *pData, uint32_t cubData, char *pchEncodedData, uint32_t *pcchEncodedData,
		const char *pszLineBreak );
	static bool Base64Encode( const void *pData, uint32_t cubData, char *pchEncodedData, uint32_t cchEncodedData,
		bool bInsertLineBreaks );
	static CUtlString Base64EncodeToString( const void *pData, uint32_t cubData, const char *pszLineBreak );
	static void Base64UrlEncode( CUtlString &strOut, const void *pData, uint32_t cubData );

	// Decoding stops at the terminator, the first '=' or (counted form) after cchData characters.
	// Blanks, tabs and line ends are skipped; other characters fail unless bIgnoreInvalidCharacters.
	// *pcubDecodedData: capacity in, bytes decoded out.
	static bool Base64Decode( const char *pchData, void *pDecodedData, uint32_t *pcubDecodedData, bool bIgnoreInvalidCharacters );
	static bool Base64Decode( const char *pchData, uint32_t cchData, void *pDecodedData, uint32_t *pcubDecodedData,
		bool bIgnoreInvalidCharacters );
	// cchData -1: up to the terminator. A length of 1 modulo 4 fails.
	static bool Base64UrlDecode( void *pDecodedData, uint32_t *pcubDecodedData, const char *pchData, int cchData );

	// The body between a "-----BEGIN label-----" line and its END line, within *pcchText bytes of
	// pchText; *pcchText becomes the body's length (its last line end included). pszExpectedLabel (null:
	// any) must start the labels, ASCII-caseless. Null, with *pcchText unchanged, when it is not there.
	static const char *LocatePEMData( const char *pchText, uint32_t *pcchText, const char *pszExpectedLabel );
};
