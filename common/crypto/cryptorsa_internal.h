// Internal to the crypto library: RSA key DER to OpenSSL key objects and back.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;
class CRSAPublicKey;
class CRSAPrivateKey;
class CCryptoKeyBase;

// The 18 bytes that open every PKCS#8 PrivateKeyInfo we accept: version 0 and rsaEncryption.
extern const uint8_t k_rgubPKCS8RSAPrefix[ 18 ];
// The rsaEncryption AlgorithmIdentifier (with NULL parameters) that opens a SubjectPublicKeyInfo.
extern const uint8_t k_rgubRSAAlgorithmIdentifier[ 15 ];

// The RSAPrivateKey inside a PKCS#8 PrivateKeyInfo; false (after the assertion "invalid PKCS#8 RSA
// Private Key data" when the prefix differs) otherwise.
bool RSAUnwrapPKCS8( const uint8_t *pubDER, size_t cubDER, const uint8_t **ppubRSAKey, size_t *pcubRSAKey );

// Owns what one RSA operation made in OpenSSL; frees it and drains the thread's error queue when it
// goes away. The parse calls run the OpenSSL set-up first.
class CRSAOperation
{
public:
	CRSAOperation();
	~CRSAOperation();
	CRSAOperation( const CRSAOperation & ) = delete;
	CRSAOperation &operator=( const CRSAOperation & ) = delete;

	bool BParse( const CRSAPublicKey &key );
	bool BParse( const CRSAPrivateKey &key );
	void Adopt( EVP_PKEY *pKey ) { m_pKey = pKey; }
	EVP_PKEY *Key() const { return m_pKey; }
	// Modulus size in bytes.
	int ModulusBytes() const;
	// The modulus size when it lies in [cubMin, 4000]; else 0, after the assertion naming it.
	int CheckedModulusBytes( int cubMin ) const;
	// A context on the parsed key (made on first use).
	EVP_PKEY_CTX *Context();

private:
	// The key's raw DER, in a scratch block, handed to fnParse.
	template < typename Fn >
	bool BParseDER( const CCryptoKeyBase &key, Fn fnParse );

	EVP_PKEY *m_pKey = nullptr;
	EVP_PKEY_CTX *m_pCtx = nullptr;
};
