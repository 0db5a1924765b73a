// Key objects: raw key bytes in an owned buffer (from the crypto allocator) that is overwritten with
// zeros before it is freed or replaced, a fixed key type, and the same virtual operations on every
// kind. Curve25519 keys (Ed25519 signing, X25519 key exchange) hold exactly 32 bytes; RSA keys hold
// DER (SubjectPublicKeyInfo, PKCS#8 PrivateKeyInfo). A key belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CValidator;

enum ECryptoKeyType : int32_t
{
	k_ECryptoKeyTypeInvalid = 0,
	k_ECryptoKeyTypeRSAPublic = 1,
	k_ECryptoKeyTypeRSAPrivate = 2,
	k_ECryptoKeyTypeSigningPublic = 3,
	k_ECryptoKeyTypeSigningPrivate = 4,
	k_ECryptoKeyTypeKeyExchangePublic = 5,
	k_ECryptoKeyTypeKeyExchangePrivate = 6,
};

class CCryptoKeyBase
{
public:
	virtual ~CCryptoKeyBase() = default;
	CCryptoKeyBase( const CCryptoKeyBase & ) = delete;
	CCryptoKeyBase &operator=( const CCryptoKeyBase & ) = delete;

	virtual bool IsValid() const = 0;
	virtual void Wipe() = 0;
	// Copies the raw bytes when pOut is not null; always the byte count (so null asks for the size).
	virtual uint32_t GetRawData( void *pOut ) const = 0;
	// The text forms of a key kind; the caller's buffer is zeroed whatever the result.
	virtual bool LoadFromAndWipeBuffer( void *pBuffer, size_t cBytes );
	virtual void Validate( CValidator &validator, const char *pchName ) const = 0;

	ECryptoKeyType GetKeyType() const { return m_eKeyType; }
	bool SetRawData( const void *pData, size_t cbData );
	bool SetRawDataAndWipeInput( void *pData, size_t cbData );
	// On failure the key is left empty.
	bool SetFromHexEncodedString( const char *pchText );
	bool SetFromBase64EncodedString( const char *pchText );
	// False (and an empty string) for an empty key.
	bool GetRawDataAsString( std::string &strOut ) const;
	bool operator==( const CCryptoKeyBase &other ) const;
	bool BRawDataEquals( const void *pData, size_t cbData ) const;
	// Keeps the bytes GetRawData gives as the raw bytes (for kinds that compute them).
	bool CacheRawData();
	void CopyFrom( const CCryptoKeyBase &other );

	// Wipes the old bytes and stores a copy of the new ones; a kind refuses sizes it cannot hold.
	virtual bool SetRawDataInternal( const void *pData, size_t cbData ) = 0;

protected:
	explicit CCryptoKeyBase( ECryptoKeyType eKeyType ) : m_eKeyType( eKeyType ) {}

	const ECryptoKeyType m_eKeyType;
};

class CCryptoKeyBase_RawBuffer : public CCryptoKeyBase
{
public:
	~CCryptoKeyBase_RawBuffer() override;
	bool IsValid() const override;
	void Wipe() override;
	uint32_t GetRawData( void *pOut ) const override;
	void Validate( CValidator &validator, const char *pchName ) const override;
	bool SetRawDataInternal( const void *pData, size_t cbData ) override;

protected:
	explicit CCryptoKeyBase_RawBuffer( ECryptoKeyType eKeyType ) : CCryptoKeyBase( eKeyType ) {}

	uint8_t *m_pubData = nullptr;
	uint32_t m_cubData = 0;
};

// Accepts raw data of exactly 32 bytes.
class CEC25519KeyBase : public CCryptoKeyBase_RawBuffer
{
public:
	bool SetRawDataInternal( const void *pData, size_t cbData ) override;

protected:
	explicit CEC25519KeyBase( ECryptoKeyType eKeyType ) : CCryptoKeyBase_RawBuffer( eKeyType ) {}
};

class CEC25519PublicKeyBase : public CEC25519KeyBase
{
protected:
	explicit CEC25519PublicKeyBase( ECryptoKeyType eKeyType ) : CEC25519KeyBase( eKeyType ) {}
};

// Also holds the public key derived from the secret whenever the secret is set.
class CEC25519PrivateKeyBase : public CEC25519KeyBase
{
public:
	~CEC25519PrivateKeyBase() override;
	void Wipe() override;
	// Wipes pPublicKey, then fills it when it is of the matching kind.
	bool GetPublicKey( CEC25519PublicKeyBase *pPublicKey ) const;
	bool MatchesPublicKey( const CEC25519PublicKeyBase &publicKey ) const;
	// Ed25519; an empty key asserts and gives 64 zero bytes.
	void GenerateSignature( const void *pData, size_t cbData, uint8_t *pubSignature ) const;
	// Also derives the public key; a failed derivation leaves the key empty.
	bool SetRawDataInternal( const void *pData, size_t cbData ) override;

protected:
	explicit CEC25519PrivateKeyBase( ECryptoKeyType eKeyType ) : CEC25519KeyBase( eKeyType ) {}

	uint8_t m_ubPublicKey[ 32 ] = {};
};

// Ed25519 public key: verifies "kvsign2" signatures.
class CECSigningPublicKey : public CEC25519PublicKeyBase
{
public:
	CECSigningPublicKey() : CEC25519PublicKeyBase( k_ECryptoKeyTypeSigningPublic ) {}
	// Acceptance rules as Ed25519_Verify's (curve25519.h): meant for built-in keys.
	bool VerifySignature( const void *pData, size_t cbData, const uint8_t *pubSignature ) const;

	// The OpenSSH public-key line "ssh-ed25519 <Base64>[ comment]" (cryptokeys_text.cpp).
	bool GetAsOpenSSHPublicKey( char *pchOut, uint32_t cchOut, uint32_t *pcchRequired, const char *pchComment ) const;
	bool SetFromOpenSSHPublicKey( const char *pchText, uint32_t cchText );
	bool LoadFromAndWipeBuffer( void *pBuffer, size_t cBytes ) override;
};

// The 32-byte Ed25519 secret seed (RFC 8032).
class CECSigningPrivateKey : public CEC25519PrivateKeyBase
{
public:
	CECSigningPrivateKey() : CEC25519PrivateKeyBase( k_ECryptoKeyTypeSigningPrivate ) {}

	// The unencrypted "openssh-key-v1" file. Its text holds the secret seed in clear: treat it as the
	// key itself (never log it; files holding it readable by their owner only). The reader also takes
	// CRLF armour and files without comment or padding.
	bool GetAsOpenSSHPrivateKey( char *pchOut, uint32_t cchOut, uint32_t *pcchRequired ) const;
	bool SetFromOpenSSHPrivateKey( const char *pchText, uint32_t cchText );
	bool LoadFromAndWipeBuffer( void *pBuffer, size_t cBytes ) override;
};

class CECKeyExchangePublicKey : public CEC25519PublicKeyBase
{
public:
	CECKeyExchangePublicKey() : CEC25519PublicKeyBase( k_ECryptoKeyTypeKeyExchangePublic ) {}
};

class CECKeyExchangePrivateKey : public CEC25519PrivateKeyBase
{
public:
	CECKeyExchangePrivateKey() : CEC25519PrivateKeyBase( k_ECryptoKeyTypeKeyExchangePrivate ) {}
};

// DER SubjectPublicKeyInfo of an RSA key.
class CRSAPublicKey : public CCryptoKeyBase_RawBuffer
{
public:
	CRSAPublicKey() : CCryptoKeyBase_RawBuffer( k_ECryptoKeyTypeRSAPublic ) {}
	// 0 (or -42) when the DER is not the expected SubjectPublicKeyInfo.
	uint32_t GetModulusBytes() const;
	int GetMaxOAEPPlaintextBytes() const;
	// Big-endian without a leading zero byte; copied only when pOut is given and large enough.
	uint32_t GetModulus( uint8_t *pOut, uint32_t cubOut ) const;
	uint32_t GetExponent( uint8_t *pOut, uint32_t cubOut ) const;

	// PEM "PUBLIC KEY" (cryptokeys_text.cpp); the DER is not parsed when read.
	bool GetAsPEM( char *pchOut, uint32_t cchOut, uint32_t *pcchRequired ) const;
	bool SetFromPEM( const char *pchText, uint32_t cchText );
	// PEM, Base64 ("MI..."), hex ("3082...") or DER (30 82 ...).
	bool LoadFromAndWipeBuffer( void *pBuffer, size_t cBytes ) override;
};

// DER PKCS#8 PrivateKeyInfo wrapping an RSAPrivateKey.
class CRSAPrivateKey : public CCryptoKeyBase_RawBuffer
{
public:
	CRSAPrivateKey() : CCryptoKeyBase_RawBuffer( k_ECryptoKeyTypeRSAPrivate ) {}
	uint32_t GetModulusBytes() const;
	void GetPublicKey( CRSAPublicKey *pPublicKey ) const;

	// PEM "PRIVATE KEY"; the same forms as the public key's.
	bool GetAsPEM( char *pchOut, uint32_t cchOut, uint32_t *pcchRequired ) const;
	bool SetFromPEM( const char *pchText, uint32_t cchText );
	bool LoadFromAndWipeBuffer( void *pBuffer, size_t cBytes ) override;
};
