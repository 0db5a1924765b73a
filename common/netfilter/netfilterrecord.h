// The data records of an encrypted channel. A record is E_K(IV) followed by AES-256-CBC of the
// plaintext under the 32-byte session key K with that IV (PKCS#7 padding); the IV is the first 13
// bytes of HMAC-SHA1(K[0..15], c0 c1 c2 || plaintext) followed by c0 c1 c2, the low 24 bits of the
// sender's record counter. Records are (plaintext size with its low 4 bits cleared) + 32 bytes.
// Stateless and safe from any thread; CNetFilterRecordSequence belongs to one connection.
#pragma once

#include <cstdint>

constexpr uint32_t k_cubNetFilterSessionKey = 32;
constexpr uint32_t k_cubNetFilterMinRecord = 32;
// The counter travels as its low 24 bits.
constexpr uint32_t k_unNetFilterCounterMask = 0xFFFFFF;

// The record size for a plaintext size.
uint32_t NetFilterRecordSize( uint32_t cubPlaintext );

// pubRecord holds NetFilterRecordSize( cubPlaintext ) bytes. False only when the cipher fails.
bool BNetFilterEncryptRecord( const uint8_t *pubPlaintext, uint32_t cubPlaintext, uint32_t unCounter, const uint8_t *pubSessionKey,
	uint8_t *pubRecord, uint32_t cubRecord );

// Decrypts in place: the plaintext ends up at the start of pubRecord, its size in *pcubPlaintext and
// the counter's low 24 bits in *punCounter. Every failure (too short, not whole blocks, a bad
// padding count, an HMAC that does not match) is the same false, decided after the same work.
bool BNetFilterDecryptRecord( uint8_t *pubRecord, uint32_t cubRecord, const uint8_t *pubSessionKey, uint32_t *pcubPlaintext, uint32_t *punCounter );

// Which counters a receiver accepts. A stream (TCP) delivers records in order without loss, so each
// must carry the next counter from 0, wrapping at 2^24: a replayed, dropped or reordered record is
// refused. Datagrams (UDP) may be lost or overtake a resent message, so any counter is accepted.
class CNetFilterRecordSequence
{
public:
	explicit CNetFilterRecordSequence( bool bStream ) : m_bStream( bStream ) {}
	// True when the record may be delivered; a stream then expects the following counter.
	bool BAccept( uint32_t unCounter24 );
	uint32_t GetExpected() const { return m_unExpected; }
	void SetExpectedForTesting( uint32_t unCounter ) { m_unExpected = unCounter & k_unNetFilterCounterMask; }

private:
	bool m_bStream;
	uint32_t m_unExpected = 0;
};
