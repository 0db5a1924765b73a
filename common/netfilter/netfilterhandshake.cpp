// Reading and writing the channel-encryption handshake messages.
#include "common/netfilter/netfilterhandshake.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/cryptokeys.h"
#include "common/crypto/cryptomemory.h"
#include "common/netfilter/netfilterrecord.h"
#include "raro1/checksum_crc.h"
#include "schema/enums_clientserver.pb.h"

namespace
{
// 4 bytes of message number and 16 bytes of job ids. The fields of each message start behind it.
constexpr uint32_t k_cubStructHeader = 20;

// The caller must have checked that 4 bytes are there. Reading byte by byte works at any
// alignment, and the casts keep the shift by 24 unsigned.
uint32_t ReadUint32LE( const uint8_t *pub )
{
	return uint32_t( pub[ 0 ] ) | uint32_t( pub[ 1 ] ) << 8 | uint32_t( pub[ 2 ] ) << 16 | uint32_t( pub[ 3 ] ) << 24;
}

// Lowest byte first: 1304, or 0x518, becomes 18 05 00 00.
void PutUint32LE( std::vector< uint8_t > &vec, uint32_t un )
{
	for ( int i = 0; i < 4; ++i )
		vec.push_back( uint8_t( un >> ( 8 * i ) ) );
}
} // namespace

// On failure *peMsg is left untouched.
bool BNetFilterReadEMsg( const uint8_t *pubMsg, uint32_t cubMsg, uint32_t *peMsg )
{
	if ( !pubMsg || cubMsg < 4 )
		return false;
	*peMsg = ReadUint32LE( pubMsg );
	return true;
}

bool BNetFilterParseEncryptRequest( const uint8_t *pubMsg, uint32_t cubMsg, NetFilterEncryptRequest_t *pRequest )
{
	uint32_t eMsg = 0;
	// The length is checked before any field is read, and a refused message leaves *pRequest as it
	// was.
	if ( !BNetFilterReadEMsg( pubMsg, cubMsg, &eMsg ) || eMsg != k_EMsgChannelEncryptRequest || cubMsg < k_cubNetFilterRequestMin )
		return false;
	*pRequest = NetFilterEncryptRequest_t();
	pRequest->m_unProtocolVersion = ReadUint32LE( pubMsg + k_cubStructHeader );
	pRequest->m_unUniverse = ReadUint32LE( pubMsg + k_cubStructHeader + 4 );
	// A partial challenge is ignored and the request still parses.
	if ( cubMsg >= k_cubNetFilterRequestMin + k_cubNetFilterChallenge )
		memcpy( pRequest->m_rgubChallenge, pubMsg + k_cubNetFilterRequestMin, k_cubNetFilterChallenge );
	return true;
}

bool BNetFilterParseEncryptResult( const uint8_t *pubMsg, uint32_t cubMsg, uint32_t *peResult )
{
	uint32_t eMsg = 0;
	if ( !BNetFilterReadEMsg( pubMsg, cubMsg, &eMsg ) || eMsg != k_EMsgChannelEncryptResult || cubMsg < k_cubNetFilterResultMin )
		return false;
	*peResult = ReadUint32LE( pubMsg + k_cubStructHeader );
	return true;
}

// On success pubSessionKey holds the new key and vecOut the whole response. On failure the key is
// wiped and vecOut is empty.
bool BNetFilterBuildEncryptResponse( const CRSAPublicKey &publicKey, const uint8_t *pubChallenge, uint8_t *pubSessionKey, std::vector< uint8_t > &vecOut )
{
	vecOut.clear();
	// Zeroed, so a null challenge is wrapped as zero bytes.
	uint8_t rgubKeyAndChallenge[ k_cubNetFilterSessionKey + k_cubNetFilterChallenge ] = {};
	CCrypto::GenerateRandomBlock( rgubKeyAndChallenge, k_cubNetFilterSessionKey );
	if ( pubChallenge )
		memcpy( rgubKeyAndChallenge + k_cubNetFilterSessionKey, pubChallenge, k_cubNetFilterChallenge );
	uint8_t rgubWrapped[ k_cubNetFilterWrappedKeyMax ];
	// Buffer size going in, wrapped length coming out.
	uint32_t cubWrapped = sizeof( rgubWrapped );
	const bool bWrapped = CCrypto::RSAEncrypt( rgubKeyAndChallenge, sizeof( rgubKeyAndChallenge ), rgubWrapped, &cubWrapped, publicKey );
	if ( bWrapped )
		memcpy( pubSessionKey, rgubKeyAndChallenge, k_cubNetFilterSessionKey );
	else
		CryptoWipe( pubSessionKey, k_cubNetFilterSessionKey );
	// Must come before the early return, so that the plain key leaves the stack on both paths.
	CryptoWipe( rgubKeyAndChallenge, sizeof( rgubKeyAndChallenge ) );
	if ( !bWrapped )
		return false;

	PutUint32LE( vecOut, k_EMsgChannelEncryptResponse );
	vecOut.insert( vecOut.end(), 16, 0xFF ); // target and source job ids: none
	PutUint32LE( vecOut, k_unNetFilterProtocolVersion );
	PutUint32LE( vecOut, cubWrapped );
	vecOut.insert( vecOut.end(), rgubWrapped, rgubWrapped + cubWrapped );
	// The checksum covers the wrapped bytes alone, not the fields before them.
	PutUint32LE( vecOut, CRC32_ProcessSingleBuffer( rgubWrapped, int( cubWrapped ) ) );
	PutUint32LE( vecOut, 0 );
	return true;
}
