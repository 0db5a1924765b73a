// The UDP host's challenge secret: a client proves it receives at its address by answering the
// challenge sent there. The challenge is keyed (the first four bytes, little-endian, of an HMAC-SHA256
// of the address under a 32-byte random secret), so neither a challenge nor an answer tells anything
// about the secret or about another address's challenge. The port is left out: a client may answer
// from another port of the same address. The secret is replaced on demand once 10 s have passed since
// the last change; an answer stays good until the secret it came from has been replaced twice.
// Main thread only; the secrets are wiped when replaced and at destruction.
#pragma once

#include <cstdint>

#include "raro1/ipaddress.h"

class CUDPChallengeSecret
{
public:
	static constexpr int64_t k_usecSecretLifetime = 10000000;
	static constexpr uint32_t k_cubSecret = 32;

	// A fresh random secret, changed at time 0, and no previous secret yet.
	CUDPChallengeSecret();
	~CUDPChallengeSecret();
	CUDPChallengeSecret( const CUDPChallengeSecret & ) = delete;
	CUDPChallengeSecret &operator=( const CUDPChallengeSecret & ) = delete;

	// When more than the lifetime has passed on the frame clock since the last change, the secret
	// becomes the previous one and a new one is drawn. True when it changed.
	bool BChangeIfDue();
	// The challenge for the address under the current secret.
	uint32_t GetChallenge( const CIPAddress &addr ) const;
	// An answer is the challenge XOR the shared answer mask, under the current or the previous secret.
	bool BIsValidAnswer( const CIPAddress &addr, uint32_t unAnswer ) const;

	int64_t GetChangedAt() const { return m_usecChanged; }

private:
	static uint32_t ComputeChallenge( const uint8_t *pubSecret, const CIPAddress &addr );

	uint8_t m_rgubSecret[ k_cubSecret ];
	uint8_t m_rgubPreviousSecret[ k_cubSecret ] = {};
	bool m_bHavePrevious = false;
	int64_t m_usecChanged = 0;
};
