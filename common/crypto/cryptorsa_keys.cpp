// RSA key DER: parsing into OpenSSL keys, the PKCS#8 wrapper, and the modulus and exponent read
// straight from the DER.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_internal.h"
#include "common/crypto/cryptokeys.h"
#include "common/crypto/cryptomemory.h"
#include "common/crypto/cryptorsa_internal.h"
#include "common/crypto/opensslsetup.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

// Turns stored key DER into OpenSSL keys and generated OpenSSL keys back into DER, and reads
// modulus and exponent by walking the DER without making an OpenSSL key. A public key is held as
// SubjectPublicKeyInfo, a private one as an RSAPrivateKey inside a PKCS#8 wrapper, which
// RSAUnwrapPKCS8 opens for parsing and for the size query alike. A CRSAOperation must parse or
// adopt a key before it is asked for a context. DER copies made on the way sit in CCryptoScratch
// blocks, so they are wiped on every return.
const uint8_t k_rgubPKCS8RSAPrefix[ 18 ] = { 0x02, 0x01, 0x00, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01,
	0x01, 0x01, 0x05, 0x00 };
const uint8_t k_rgubRSAAlgorithmIdentifier[ 15 ] = { 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01,
	0x05, 0x00 };

namespace
{
constexpr uint8_t k_ubTagInteger = 0x02;
constexpr uint8_t k_ubTagBitString = 0x03;
constexpr uint8_t k_ubTagOctetString = 0x04;
constexpr uint8_t k_ubTagSequence = 0x30;

// A DER INTEGER's magnitude: its leading zero byte (sign padding) is not part of it.
void TrimIntegerSign( const uint8_t **ppub, size_t *pcub )
{
	// A 1024-bit modulus has its top bit set, so DER stores it in 129 bytes and this leaves 128.
	// The length test keeps the single byte that encodes the number 0.
	if ( *pcub > 1 && ( *ppub )[ 0 ] == 0 )
	{
		++*ppub;
		--*pcub;
	}
}

// Walks SubjectPublicKeyInfo to the RSAPublicKey's modulus and exponent.
bool BReadPublicKeyIntegers( const uint8_t *pubDER, size_t cubDER, const uint8_t **ppubModulus, size_t *pcubModulus,
	const uint8_t **ppubExponent, size_t *pcubExponent )
{
	const uint8_t *pubSPKI;
	size_t cubSPKI;
	if ( !pubDER || !DERReadHeader( pubDER, cubDER, k_ubTagSequence, &pubSPKI, &cubSPKI ) )
		return false;
	// An exact byte comparison: a key of another algorithm, or the same identifier encoded
	// differently, is refused here.
	if ( cubSPKI < sizeof( k_rgubRSAAlgorithmIdentifier ) ||
		memcmp( pubSPKI, k_rgubRSAAlgorithmIdentifier, sizeof( k_rgubRSAAlgorithmIdentifier ) ) != 0 )
		return false;
	const uint8_t *pubBits;
	size_t cubBits;
	// The 15 is the size of the identifier just compared; the BIT STRING follows it directly.
	if ( !DERReadHeader( pubSPKI + 15, cubSPKI - 15, k_ubTagBitString, &pubBits, &cubBits ) || cubBits < 1 )
		return false;
	const uint8_t *pubRSA;
	size_t cubRSA;
	// The first content byte of a BIT STRING counts its unused bits and the key's SEQUENCE starts
	// after it, which is why at least one byte was required above.
	if ( !DERReadHeader( pubBits + 1, cubBits - 1, k_ubTagSequence, &pubRSA, &cubRSA ) )
		return false;
	if ( !DERReadHeader( pubRSA, cubRSA, k_ubTagInteger, ppubModulus, pcubModulus ) )
		return false;
	// The exponent starts where the modulus ends, and what remains is measured to the end of the
	// inner SEQUENCE, not of the whole buffer.
	const uint8_t *pubAfter = *ppubModulus + *pcubModulus;
	if ( !DERReadHeader( pubAfter, size_t( pubRSA + cubRSA - pubAfter ), k_ubTagInteger, ppubExponent, pcubExponent ) )
		return false;
	TrimIntegerSign( ppubModulus, pcubModulus );
	TrimIntegerSign( ppubExponent, pcubExponent );
	return true;
}

// Returns the full size whether or not it copied, so a caller can ask with null first and then
// allocate. A short buffer is left untouched; the caller has to compare the result with its
// capacity.
uint32_t CopyInteger( const uint8_t *pubValue, size_t cubValue, uint8_t *pOut, uint32_t cubOut )
{
	if ( pOut && cubOut >= cubValue )
		memcpy( pOut, pubValue, cubValue );
	return uint32_t( cubValue );
}
} // namespace

bool RSAUnwrapPKCS8( const uint8_t *pubDER, size_t cubDER, const uint8_t **ppubRSAKey, size_t *pcubRSAKey )
{
	const uint8_t *pubInfo;
	size_t cubInfo;
	if ( !pubDER || !DERReadHeader( pubDER, cubDER, k_ubTagSequence, &pubInfo, &cubInfo ) )
		return false;
	if ( cubInfo < sizeof( k_rgubPKCS8RSAPrefix ) || memcmp( pubInfo, k_rgubPKCS8RSAPrefix, sizeof( k_rgubPKCS8RSAPrefix ) ) != 0 )
	{
		AssertMsg( false, "invalid PKCS#8 RSA Private Key data" );
		return false;
	}
	// The outputs point into pubDER, so they are good only while the caller's buffer lives.
	return DERReadHeader( pubInfo + sizeof( k_rgubPKCS8RSAPrefix ), cubInfo - sizeof( k_rgubPKCS8RSAPrefix ), k_ubTagOctetString,
		ppubRSAKey, pcubRSAKey );
}

CRSAOperation::CRSAOperation()
{
	// Set-up runs in the constructor, so it also covers RSAGenerateKeys, which adopts a key and
	// parses none.
	InitOpenSSLOnce();
}

CRSAOperation::~CRSAOperation()
{
	// Both free functions ignore null, so an operation that failed early needs no special case.
	// The error queue is drained last, so that entries left by a failed call do not show up in
	// later OpenSSL work on this thread.
	EVP_PKEY_CTX_free( m_pCtx );
	EVP_PKEY_free( m_pKey );
	DrainOpenSSLErrors();
}

// Asks for the size with null, copies the DER into a scratch block and parses it there. The result
// replaces m_pKey without freeing an earlier key, so one operation parses one key.
template < typename Fn >
bool CRSAOperation::BParseDER( const CCryptoKeyBase &key, Fn fnParse )
{
	const uint32_t cub = key.GetRawData( nullptr );
	if ( !key.IsValid() || cub == 0 )
		return false;
	CCryptoScratch der( cub );
	key.GetRawData( der.Get() );
	m_pKey = fnParse( der.Get(), cub );
	return m_pKey != nullptr;
}

bool CRSAOperation::BParse( const CRSAPublicKey &key )
{
	return BParseDER( key, []( const uint8_t *pubDER, uint32_t cubDER ) -> EVP_PKEY * {
		EVP_PKEY *pKey = d2i_PUBKEY( nullptr, &pubDER, long( cubDER ) );
		// d2i_PUBKEY accepts other key types as well, for example elliptic-curve keys, so the type
		// is checked before the RSA code gets the key.
		if ( pKey && !EVP_PKEY_is_a( pKey, "RSA" ) )
		{
			EVP_PKEY_free( pKey );
			return nullptr;
		}
		return pKey;
	} );
}

bool CRSAOperation::BParse( const CRSAPrivateKey &key )
{
	return BParseDER( key, []( const uint8_t *pubDER, uint32_t cubDER ) -> EVP_PKEY * {
		const uint8_t *pubRSAKey;
		size_t cubRSAKey;
		// The wrapper is opened here rather than by OpenSSL, so the prefix check comes before any
		// OpenSSL parsing.
		if ( !RSAUnwrapPKCS8( pubDER, cubDER, &pubRSAKey, &cubRSAKey ) )
			return nullptr;
		return d2i_PrivateKey( EVP_PKEY_RSA, nullptr, &pubRSAKey, long( cubRSAKey ) );
	} );
}

int CRSAOperation::ModulusBytes() const
{
	return m_pKey ? EVP_PKEY_get_size( m_pKey ) : 0;
}

int CRSAOperation::CheckedModulusBytes( int cubMin ) const
{
	const int cubModulus = ModulusBytes();
	// Both bounds are inclusive and 0 means refused. Signing and verifying do not come through
	// here, so the limits bind only encryption, decryption and the raw operation.
	if ( cubModulus >= cubMin && cubModulus <= 4000 )
		return cubModulus;
	AssertMsg( false, "Invalid RSA modulus: %d bytes wide", cubModulus );
	return 0;
}

EVP_PKEY_CTX *CRSAOperation::Context()
{
	// Made once and then reused; the caller still has to run the init function for its kind of
	// operation. The result is null without a key or when OpenSSL fails, so callers test it.
	if ( !m_pCtx && m_pKey )
		m_pCtx = EVP_PKEY_CTX_new_from_pkey( nullptr, m_pKey, nullptr );
	return m_pCtx;
}

uint32_t CRSAPublicKey::GetModulusBytes() const
{
	const uint8_t *pubModulus, *pubExponent;
	size_t cubModulus, cubExponent;
	if ( !BReadPublicKeyIntegers( m_pubData, m_cubData, &pubModulus, &cubModulus, &pubExponent, &cubExponent ) )
		return 0;
	return uint32_t( cubModulus );
}

int CRSAPublicKey::GetMaxOAEPPlaintextBytes() const
{
	// A 128-byte modulus gives 86. A key that cannot be read has size 0 and gives -42, so the
	// result must be checked before it is used as a size.
	return int( GetModulusBytes() ) - 42;
}

uint32_t CRSAPublicKey::GetModulus( uint8_t *pOut, uint32_t cubOut ) const
{
	const uint8_t *pubModulus, *pubExponent;
	size_t cubModulus, cubExponent;
	if ( !BReadPublicKeyIntegers( m_pubData, m_cubData, &pubModulus, &cubModulus, &pubExponent, &cubExponent ) )
		return 0;
	return CopyInteger( pubModulus, cubModulus, pOut, cubOut );
}

uint32_t CRSAPublicKey::GetExponent( uint8_t *pOut, uint32_t cubOut ) const
{
	const uint8_t *pubModulus, *pubExponent;
	size_t cubModulus, cubExponent;
	if ( !BReadPublicKeyIntegers( m_pubData, m_cubData, &pubModulus, &cubModulus, &pubExponent, &cubExponent ) )
		return 0;
	return CopyInteger( pubExponent, cubExponent, pOut, cubOut );
}

uint32_t CRSAPrivateKey::GetModulusBytes() const
{
	const uint8_t *pubRSAKey;
	size_t cubRSAKey;
	if ( !RSAUnwrapPKCS8( m_pubData, m_cubData, &pubRSAKey, &cubRSAKey ) )
		return 0;
	const uint8_t *pubFields;
	size_t cubFields;
	static const uint8_t k_rgubVersion0[ 3 ] = { 0x02, 0x01, 0x00 };
	// Inside the wrapper the RSAPrivateKey opens with its own version, three bytes that must say
	// 0; the modulus comes right after them.
	if ( !DERReadHeader( pubRSAKey, cubRSAKey, k_ubTagSequence, &pubFields, &cubFields ) || cubFields < sizeof( k_rgubVersion0 ) ||
		memcmp( pubFields, k_rgubVersion0, sizeof( k_rgubVersion0 ) ) != 0 )
		return 0;
	const uint8_t *pubModulus;
	size_t cubModulus;
	if ( !DERReadHeader( pubFields + 3, cubFields - 3, k_ubTagInteger, &pubModulus, &cubModulus ) )
		return 0;
	TrimIntegerSign( &pubModulus, &cubModulus );
	AssertMsg( cubModulus <= 0xFFFFFFFFu, "cubModulus <= 0xFFFFFFFFu" );
	return uint32_t( cubModulus );
}

namespace
{
// Stores the SubjectPublicKeyInfo of pKey in pPublicKey.
bool BStorePublicKey( EVP_PKEY *pKey, CRSAPublicKey *pPublicKey )
{
	// Called with null, i2d_PUBKEY only returns the length; the second call writes the DER and
	// moves pPtr past it. pPtr landing exactly on the end shows that both calls agreed before the
	// key is stored.
	const int lengthToEncodePub = i2d_PUBKEY( pKey, nullptr );
	AssertMsg( lengthToEncodePub > 0 && lengthToEncodePub < 1024 * 1024, "lengthToEncodePub > 0 && lengthToEncodePub < 1024*1024" );
	if ( lengthToEncodePub <= 0 || lengthToEncodePub >= 1024 * 1024 )
		return false;
	CCryptoScratch mem{ size_t( lengthToEncodePub ) };
	unsigned char *pPtr = mem.Get();
	i2d_PUBKEY( pKey, &pPtr );
	AssertMsg( pPtr == mem.Get() + lengthToEncodePub, "pPtr == mem.Base() + lengthToEncodePub" );
	return pPtr == mem.Get() + lengthToEncodePub && pPublicKey->SetRawData( mem.Get(), size_t( lengthToEncodePub ) );
}

// Wraps the key's RSAPrivateKey DER as PKCS#8 and stores it in pPrivateKey.
bool BStorePrivateKey( EVP_PKEY *pKey, CRSAPrivateKey *pPrivateKey )
{
	const int rsalen = i2d_PrivateKey( pKey, nullptr );
	AssertMsg( rsalen > 0 && rsalen < 10 * 1024 * 1024, "rsalen > 0 && rsalen < 10 * 1024 * 1024" );
	if ( rsalen <= 0 || rsalen >= 10 * 1024 * 1024 )
		return false;
	// Sizes are worked out from the inside, since each DER header depends on the length of its
	// content. An RSAPrivateKey of 608 bytes gets a 4-byte header, so cubInner is 18 + 4 + 608 =
	// 630 and the whole is 4 + 630 = 634.
	const size_t cubInner = sizeof( k_rgubPKCS8RSAPrefix ) + DERWriteHeader( nullptr, k_ubTagOctetString, size_t( rsalen ) ) + size_t( rsalen );
	const size_t lengthToEncodePriv = DERWriteHeader( nullptr, k_ubTagSequence, cubInner ) + cubInner;
	AssertMsg( lengthToEncodePriv > 0 && lengthToEncodePriv < 1024 * 1024, "lengthToEncodePriv > 0 && lengthToEncodePriv < 1024*1024" );
	if ( lengthToEncodePriv >= 1024 * 1024 )
		return false;

	CCryptoScratch mem( lengthToEncodePriv );
	unsigned char *pPtr = mem.Get();
	const unsigned char *pExpectEnd = mem.Get() + lengthToEncodePriv;
	pPtr += DERWriteHeader( pPtr, k_ubTagSequence, cubInner );
	memcpy( pPtr, k_rgubPKCS8RSAPrefix, sizeof( k_rgubPKCS8RSAPrefix ) );
	pPtr += sizeof( k_rgubPKCS8RSAPrefix );
	pPtr += DERWriteHeader( pPtr, k_ubTagOctetString, size_t( rsalen ) );
	// Checked before the key is written: exactly rsalen bytes must be left, or i2d_PrivateKey
	// would run past the block.
	AssertMsg( pPtr == pExpectEnd - rsalen, "*pPtr == pExpectEnd - rsalen" );
	if ( pPtr != pExpectEnd - rsalen )
		return false;
	i2d_PrivateKey( pKey, &pPtr );
	AssertMsg( pPtr == pExpectEnd, "*pPtr == pExpectEnd" );
	AssertMsg( pPtr == mem.Get() + lengthToEncodePriv, "pPtr == mem.Base() + lengthToEncodePriv" );
	return pPtr == pExpectEnd && pPrivateKey->SetRawData( mem.Get(), lengthToEncodePriv );
}
} // namespace

void CRSAPrivateKey::GetPublicKey( CRSAPublicKey *pPublicKey ) const
{
	if ( !pPublicKey )
		return;
	// Wiped first, so a private key that does not parse cannot leave an old public key behind.
	// There is no return value; the caller looks at the key itself.
	pPublicKey->Wipe();
	CRSAOperation op;
	if ( op.BParse( *this ) )
		BStorePublicKey( op.Key(), pPublicKey );
}

bool CCrypto::RSAGenerateKeys( int cKeyBits, CRSAPublicKey *pPublicKey, CRSAPrivateKey *pPrivateKey )
{
	CQProfScope scope( "CCrypto::RSAGenerateKeys", k_nBudgetGroupEncryption );
	Assert( pPublicKey );
	Assert( pPrivateKey );
	if ( !pPublicKey || !pPrivateKey )
		return false;
	// The old contents go first, so a failed generation cannot pass off the caller's earlier keys
	// as new ones.
	pPublicKey->Wipe();
	pPrivateKey->Wipe();

	CRSAOperation op;
	EVP_PKEY_CTX *pCtx = EVP_PKEY_CTX_new_from_name( nullptr, "RSA", nullptr );
	EVP_PKEY *pKey = nullptr;
	const bool bGenerated = pCtx && EVP_PKEY_keygen_init( pCtx ) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits( pCtx, cKeyBits ) == 1 &&
		[ pCtx ] {
			// OSSL_PARAM keeps the address of unExponent, so the variable must live until the
			// parameters are set. The lambda keeps this step in its place in the chain, after the
			// keygen init and before the generation.
			unsigned int unExponent = 65537;
			OSSL_PARAM rgParams[] = { OSSL_PARAM_construct_uint( OSSL_PKEY_PARAM_RSA_E, &unExponent ), OSSL_PARAM_construct_end() };
			return EVP_PKEY_CTX_set_params( pCtx, rgParams ) == 1;
		}() &&
		EVP_PKEY_generate( pCtx, &pKey ) == 1;
	EVP_PKEY_CTX_free( pCtx );
	// Ownership passes before the first return, so the key is freed on every path; after a failure
	// pKey may be null, which the destructor accepts.
	op.Adopt( pKey );
	if ( !bGenerated )
		return false;
	if ( !BStorePrivateKey( pKey, pPrivateKey ) || !BStorePublicKey( pKey, pPublicKey ) )
		return false;
	return pPublicKey->IsValid() && pPrivateKey->IsValid();
}
