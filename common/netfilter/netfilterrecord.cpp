// Encryption and decryption of channel records.
#include "common/netfilter/netfilterrecord.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/cryptomemory.h"

namespace
{
constexpr uint32_t k_cubIV = 16;
constexpr uint32_t k_cubHMACKey = 16;
constexpr uint32_t k_cubIVFromHMAC = 13;

// HMAC-SHA1 under K[0..15] over the 3 counter bytes and the plaintext, which lie back to back.
bool BComputeIVDigest( const uint8_t *pubCounterAndPlaintext, uint32_t cubPlaintext, const uint8_t *pubSessionKey, SHA1Digest_t *pDigest )
{
	return CCrypto::GenerateHMAC( pubCounterAndPlaintext, 3 + cubPlaintext, pubSessionKey, k_cubHMACKey, pDigest );
}
} // namespace

uint32_t NetFilterRecordSize( uint32_t cubPlaintext )
{
	return CCrypto::GetSymmetricEncryptedSize( cubPlaintext );
}

bool BNetFilterEncryptRecord( const uint8_t *pubPlaintext, uint32_t cubPlaintext, uint32_t unCounter, const uint8_t *pubSessionKey,
	uint8_t *pubRecord, uint32_t cubRecord )
{
	if ( cubRecord < NetFilterRecordSize( cubPlaintext ) )
		return false;
	// The counter and a copy of the plaintext sit where the HMAC wants them; the cipher then
	// overwrites the copy from the plaintext it is given.
	pubRecord[ 13 ] = uint8_t( unCounter );
	pubRecord[ 14 ] = uint8_t( unCounter >> 8 );
	pubRecord[ 15 ] = uint8_t( unCounter >> 16 );
	if ( cubPlaintext > 0 )
		memmove( pubRecord + k_cubIV, pubPlaintext, cubPlaintext );
	SHA1Digest_t digest;
	if ( !BComputeIVDigest( pubRecord + 13, cubPlaintext, pubSessionKey, &digest ) )
		return false;
	memcpy( pubRecord, digest, k_cubIVFromHMAC );
	uint8_t rgubIV[ k_cubIV ];
	memcpy( rgubIV, pubRecord, k_cubIV );
	uint32_t cubOut = cubRecord;
	const bool bEncrypted = CCrypto::SymmetricEncryptWithIV( pubRecord + k_cubIV, cubPlaintext, rgubIV, k_cubIV, pubRecord, &cubOut, pubSessionKey,
		k_cubNetFilterSessionKey );
	CryptoWipe( rgubIV, sizeof( rgubIV ) );
	return bEncrypted && cubOut == NetFilterRecordSize( cubPlaintext );
}

bool BNetFilterDecryptRecord( uint8_t *pubRecord, uint32_t cubRecord, const uint8_t *pubSessionKey, uint32_t *pcubPlaintext, uint32_t *punCounter )
{
	*pcubPlaintext = 0;
	*punCounter = 0;
	if ( cubRecord < k_cubNetFilterMinRecord )
		return false;
	uint8_t rgubIV[ k_cubIV ] = {};
	uint32_t cubPlaintext = cubRecord - k_cubIV;
	// Senders pad by PKCS#7; a padding that is not (its count out of range included) fails like a
	// bad HMAC, and the HMAC is computed whatever the padding said.
	bool bOK = CCrypto::SymmetricDecryptRecoverIV( pubRecord, cubRecord, pubRecord + k_cubIV, &cubPlaintext, rgubIV, k_cubIV, pubSessionKey,
		k_cubNetFilterSessionKey, true );
	if ( !bOK )
		cubPlaintext = 0;
	memcpy( pubRecord, rgubIV, k_cubIV );
	SHA1Digest_t digest;
	bOK &= BComputeIVDigest( pubRecord + 13, cubPlaintext, pubSessionKey, &digest );
	uint8_t ubDiff = 0;
	for ( uint32_t i = 0; i < k_cubIVFromHMAC; ++i )
		ubDiff |= uint8_t( digest[ i ] ^ rgubIV[ i ] );
	bOK &= ubDiff == 0;
	const uint32_t unCounter = uint32_t( rgubIV[ 13 ] ) | uint32_t( rgubIV[ 14 ] ) << 8 | uint32_t( rgubIV[ 15 ] ) << 16;
	CryptoWipe( rgubIV, sizeof( rgubIV ) );
	if ( !bOK )
	{
		CryptoWipe( pubRecord, cubRecord );
		return false;
	}
	memmove( pubRecord, pubRecord + k_cubIV, cubPlaintext );
	*pcubPlaintext = cubPlaintext;
	*punCounter = unCounter;
	return true;
}

bool CNetFilterRecordSequence::BAccept( uint32_t unCounter24 )
{
	if ( !m_bStream )
		return true;
	if ( ( unCounter24 & k_unNetFilterCounterMask ) != m_unExpected )
		return false;
	m_unExpected = ( m_unExpected + 1 ) & k_unNetFilterCounterMask;
	return true;
}
