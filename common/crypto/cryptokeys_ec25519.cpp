// Curve25519 key objects: the private keys derive their public key whenever the secret is set;
// Ed25519 signing and verification; the X25519 key exchange and key-pair generation.
#include "common/crypto/cryptokeys.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/cryptomemory.h"
#include "common/crypto/curve25519.h"
#include "zuza0/dbg.h"

namespace
{
constexpr size_t k_cubEC25519Key = 32;
constexpr size_t k_cubEd25519Signature = 64;

// The public kind that belongs to a private kind, or invalid.
ECryptoKeyType MatchingPublicType( ECryptoKeyType ePrivateType )
{
	switch ( ePrivateType )
	{
	case k_ECryptoKeyTypeSigningPrivate: return k_ECryptoKeyTypeSigningPublic;
	case k_ECryptoKeyTypeKeyExchangePrivate: return k_ECryptoKeyTypeKeyExchangePublic;
	default: return k_ECryptoKeyTypeInvalid;
	}
}
} // namespace

CEC25519PrivateKeyBase::~CEC25519PrivateKeyBase()
{
	// The base destructor clears only the secret's buffer, so the derived key has to be cleared
	// here.
	CryptoWipe( m_ubPublicKey, sizeof( m_ubPublicKey ) );
}

void CEC25519PrivateKeyBase::Wipe()
{
	CCryptoKeyBase_RawBuffer::Wipe();
	CryptoWipe( m_ubPublicKey, sizeof( m_ubPublicKey ) );
}

bool CEC25519PrivateKeyBase::SetRawDataInternal( const void *pData, size_t cbData )
{
	// The secret is stored first because this step ends up in Wipe, which zeroes m_ubPublicKey; a
	// public key derived earlier would be lost.
	if ( !CEC25519KeyBase::SetRawDataInternal( pData, cbData ) )
		return false;
	switch ( m_eKeyType )
	{
	case k_ECryptoKeyTypeSigningPrivate:
		// Mind the argument order: here the secret comes first and the output second, while the
		// X25519 call below takes the output first.
		Ed25519_PublicKeyFromPrivate( m_pubData, m_ubPublicKey );
		return true;
	case k_ECryptoKeyTypeKeyExchangePrivate:
		X25519_PublicKeyFromPrivate( m_ubPublicKey, m_pubData );
		return true;
	default:
		Assert( false );
		// The secret is already stored at this point, so it is removed again to keep a key without
		// a matching public half from counting as valid.
		Wipe();
		return false;
	}
}

bool CEC25519PrivateKeyBase::GetPublicKey( CEC25519PublicKeyBase *pPublicKey ) const
{
	if ( !pPublicKey )
		return false;
	// Done before the kind checks, so a failure past this point leaves the caller with an empty
	// key and not a stale one.
	pPublicKey->Wipe();
	const ECryptoKeyType eWanted = MatchingPublicType( m_eKeyType );
	if ( eWanted == k_ECryptoKeyTypeInvalid )
	{
		Assert( false );
		return false;
	}
	if ( pPublicKey->GetKeyType() != eWanted )
	{
		if ( eWanted == k_ECryptoKeyTypeKeyExchangePublic )
			AssertMsg( false, "pPublicKey->GetKeyType() == k_ECryptoKeyTypeKeyExchangePublic" );
		else
			AssertMsg( false, "pPublicKey->GetKeyType() == k_ECryptoKeyTypeSigningPublic" );
		return false;
	}
	// IsValid looks at the secret; without one, m_ubPublicKey holds nothing derived and must not
	// be handed out.
	return IsValid() && pPublicKey->SetRawDataInternal( m_ubPublicKey, sizeof( m_ubPublicKey ) );
}

bool CEC25519PrivateKeyBase::MatchesPublicKey( const CEC25519PublicKeyBase &publicKey ) const
{
	const ECryptoKeyType eWanted = MatchingPublicType( m_eKeyType );
	// Kinds are compared before bytes, so a signing key does not match a key-exchange public key
	// even if the 32 bytes agree.
	return eWanted != k_ECryptoKeyTypeInvalid && publicKey.GetKeyType() == eWanted && IsValid() && publicKey.IsValid() &&
		publicKey.BRawDataEquals( m_ubPublicKey, sizeof( m_ubPublicKey ) );
}

void CEC25519PrivateKeyBase::GenerateSignature( const void *pData, size_t cbData, uint8_t *pubSignature ) const
{
	if ( !IsValid() )
	{
		AssertMsg( false, "Key not initialized, cannot generate signature" );
		// pubSignature must have room for 64 bytes; it gets defined contents on this path too.
		memset( pubSignature, 0, k_cubEd25519Signature );
		return;
	}
	// Ed25519 hashes the public key together with the message, so m_ubPublicKey must belong to
	// this secret. SetRawDataInternal keeps the two in step.
	Ed25519_Sign( pData, cbData, m_pubData, m_ubPublicKey, pubSignature );
}

bool CECSigningPublicKey::VerifySignature( const void *pData, size_t cbData, const uint8_t *pubSignature ) const
{
	if ( !IsValid() )
	{
		AssertMsg( false, "Key not initialized, cannot verify signature" );
		return false;
	}
	// Ed25519_Verify reports a good signature as 0, hence the comparison.
	return Ed25519_Verify( pData, cbData, m_pubData, pubSignature ) == 0;
}

bool CCrypto::PerformKeyExchange( const CEC25519PrivateKeyBase &localPrivateKey, const CEC25519PublicKeyBase &remotePublicKey,
	uint8_t *pubSharedKey )
{
	AssertMsg( localPrivateKey.IsValid(), "localPrivateKey.IsValid()" );
	AssertMsg( remotePublicKey.IsValid(), "remotePublicKey.IsValid()" );
	if ( !localPrivateKey.IsValid() || !remotePublicKey.IsValid() )
	{
		// Never a predictable key: a caller that ignores the result still gets nothing guessable.
		GenerateRandomBlock( pubSharedKey, k_cubEC25519Key );
		return false;
	}
	uint8_t rgubSecret[ k_cubEC25519Key ];
	uint8_t rgubRemote[ k_cubEC25519Key ];
	uint8_t rgubShared[ k_cubEC25519Key ];
	// GetRawData takes no buffer size. These 32-byte arrays are large enough because
	// CEC25519KeyBase refuses any other key length.
	localPrivateKey.GetRawData( rgubSecret );
	remotePublicKey.GetRawData( rgubRemote );
	X25519_ScalarMult( rgubShared, rgubSecret, rgubRemote );
	// Both sides reach the same X25519 result, each from its own secret and the other's public
	// key. Hashing turns that curve coordinate into an evenly mixed 32-byte key, which fills
	// pubSharedKey exactly.
	GenerateSHA256Digest( rgubShared, sizeof( rgubShared ), reinterpret_cast< SHA256Digest_t * >( pubSharedKey ) );
	// The key objects wipe only their own storage, so these stack copies are cleared by hand.
	CryptoWipe( rgubSecret, sizeof( rgubSecret ) );
	CryptoWipe( rgubRemote, sizeof( rgubRemote ) );
	CryptoWipe( rgubShared, sizeof( rgubShared ) );
	return true;
}

namespace
{
// pPrivateKey is required; pPublicKey may be null when the caller wants only the secret.
void GenerateKeyPair( CEC25519PublicKeyBase *pPublicKey, CEC25519PrivateKeyBase *pPrivateKey )
{
	uint8_t rgubSecretData[ k_cubEC25519Key ];
	// Any 32 bytes can serve as a secret for either kind, so no value is rejected and drawn again.
	CCrypto::GenerateRandomBlock( rgubSecretData, sizeof( rgubSecretData ) );
	// The setter zeroes rgubSecretData after copying, so no separate wipe follows.
	AssertFatalMsg( pPrivateKey->SetRawDataAndWipeInput( rgubSecretData, 32 ), "pPrivateKey->SetRawDataAndWipeInput( rgubSecretData, 32 )" );
	if ( pPublicKey )
		AssertFatalMsg( pPrivateKey->GetPublicKey( pPublicKey ), "pPrivateKey->GetPublicKey( pPublicKey )" );
}
} // namespace

// The two typed overloads keep callers from mixing a signing half with a key-exchange half, which
// the base-class parameters of GenerateKeyPair would let through to a fatal assert.
void CCrypto::GenerateEC25519KeyPair( CECSigningPublicKey *pPublicKey, CECSigningPrivateKey *pPrivateKey )
{
	GenerateKeyPair( pPublicKey, pPrivateKey );
}

void CCrypto::GenerateEC25519KeyPair( CECKeyExchangePublicKey *pPublicKey, CECKeyExchangePrivateKey *pPrivateKey )
{
	GenerateKeyPair( pPublicKey, pPrivateKey );
}
