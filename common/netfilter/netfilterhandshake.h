// The messages of the channel-encryption handshake (client side): reading the host's request
// (EMsg 1303: protocol version, universe, an optional 16-byte challenge) and result (1305: an
// EResult), and building the response (1304) that carries a fresh 32-byte session key and the
// challenge, wrapped by RSA-OAEP (SHA-1) under the universe's public key, with the CRC-32 of the
// wrapped blob. All three use the 20-byte struct header; integers are little-endian.
#pragma once

#include <cstdint>
#include <vector>

class CRSAPublicKey;

constexpr uint32_t k_unNetFilterProtocolVersion = 1;
constexpr uint32_t k_cubNetFilterChallenge = 16;
// Header (20) and the request's fixed body (8).
constexpr uint32_t k_cubNetFilterRequestMin = 28;
// Header (20) and the result (4).
constexpr uint32_t k_cubNetFilterResultMin = 24;
// The wrapped blob of a 2048-bit key.
constexpr uint32_t k_cubNetFilterWrappedKeyMax = 256;

struct NetFilterEncryptRequest_t
{
	uint32_t m_unProtocolVersion = 0;
	uint32_t m_unUniverse = 0;
	// Zero when the request carried none.
	uint8_t m_rgubChallenge[ k_cubNetFilterChallenge ] = {};
};

// The EMsg of a struct message; false below 4 bytes.
bool BNetFilterReadEMsg( const uint8_t *pubMsg, uint32_t cubMsg, uint32_t *peMsg );
// False (and nothing read past the end) when the message is shorter than its fixed size.
bool BNetFilterParseEncryptRequest( const uint8_t *pubMsg, uint32_t cubMsg, NetFilterEncryptRequest_t *pRequest );
bool BNetFilterParseEncryptResult( const uint8_t *pubMsg, uint32_t cubMsg, uint32_t *peResult );

// Draws the session key into pubSessionKey (32 bytes) and builds the 1304 response in vecOut. False
// when the key cannot wrap 48 bytes into at most 256; the session key is then wiped.
bool BNetFilterBuildEncryptResponse( const CRSAPublicKey &publicKey, const uint8_t *pubChallenge, uint8_t *pubSessionKey, std::vector< uint8_t > &vecOut );
