// The keyed challenge of the UDP host.
#include "common/transports/udpchallenge.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/transports/udppkthdr.h"
#include "stat.h"

CUDPChallengeSecret::CUDPChallengeSecret()
{
	CCrypto::GenerateRandomBlock( m_rgubSecret, sizeof( m_rgubSecret ) );
}

CUDPChallengeSecret::~CUDPChallengeSecret()
{
	explicit_bzero( m_rgubSecret, sizeof( m_rgubSecret ) );
	explicit_bzero( m_rgubPreviousSecret, sizeof( m_rgubPreviousSecret ) );
}

bool CUDPChallengeSecret::BChangeIfDue()
{
	if ( CSTime( m_usecChanged ).LMicroSecsPassed() <= k_usecSecretLifetime )
		return false;
	memcpy( m_rgubPreviousSecret, m_rgubSecret, sizeof( m_rgubSecret ) );
	m_bHavePrevious = true;
	CCrypto::GenerateRandomBlock( m_rgubSecret, sizeof( m_rgubSecret ) );
	m_usecChanged = CSTime::LServerTimeCur();
	return true;
}

uint32_t CUDPChallengeSecret::GetChallenge( const CIPAddress &addr ) const
{
	return ComputeChallenge( m_rgubSecret, addr );
}

bool CUDPChallengeSecret::BIsValidAnswer( const CIPAddress &addr, uint32_t unAnswer ) const
{
	const uint32_t unChallenge = unAnswer ^ k_unUDPChallengeAnswerMask;
	// Both are computed, so the time taken does not tell which secret matched.
	const bool bCurrent = unChallenge == ComputeChallenge( m_rgubSecret, addr );
	const bool bPrevious = m_bHavePrevious && unChallenge == ComputeChallenge( m_rgubPreviousSecret, addr );
	return bCurrent || bPrevious;
}

uint32_t CUDPChallengeSecret::ComputeChallenge( const uint8_t *pubSecret, const CIPAddress &addr )
{
	// The 16-byte form names every address once (IPv4 as its mapped form), whatever type it was stored as.
	uint8_t rgubAddress[ 16 ];
	addr.GetIPv6Bytes( rgubAddress );
	SHA256Digest_t digest;
	CCrypto::GenerateHMAC256( rgubAddress, sizeof( rgubAddress ), pubSecret, k_cubSecret, &digest );
	const uint32_t unChallenge = uint32_t( digest[ 0 ] ) | uint32_t( digest[ 1 ] ) << 8 | uint32_t( digest[ 2 ] ) << 16 | uint32_t( digest[ 3 ] ) << 24;
	explicit_bzero( digest, sizeof( digest ) );
	return unChallenge;
}
