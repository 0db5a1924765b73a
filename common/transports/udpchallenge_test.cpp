#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/net/testsupport/frameclock.h"
#include "common/transports/testsupport/udptestsupport.h"
#include "common/transports/udpchallenge.h"
#include "common/transports/udppkthdr.h"
#include "stat.h"

namespace
{
uint32_t AnswerFor( uint32_t unChallenge )
{
	return unChallenge ^ k_unUDPChallengeAnswerMask;
}
} // namespace

// Removing the address's public hash from two challenges leaves two different values: the challenge
// does not carry the secret, so one reply does not let anyone answer for another address.
TEST( UDPChallenge, ChallengesDoNotRevealTheSecret )
{
	CScopedFrameClock clock( 1000 );
	CUDPChallengeSecret secret;
	const CIPAndPort adrOne = udptest::Loopback( "127.0.0.1", 4000 );
	const CIPAndPort adrTwo = udptest::Loopback( "127.0.0.2", 4000 );
	const uint32_t unOne = secret.GetChallenge( adrOne );
	const uint32_t unTwo = secret.GetChallenge( adrTwo );
	EXPECT_NE( unOne ^ adrOne.CIPAddress::GetHash(), unTwo ^ adrTwo.CIPAddress::GetHash() );
	// The forgery a secret-XOR-hash challenge would allow: recover the "secret" from one reply and
	// answer for another address with it.
	const uint32_t unRecovered = unOne ^ adrOne.CIPAddress::GetHash();
	EXPECT_FALSE( secret.BIsValidAnswer( adrTwo, AnswerFor( unRecovered ^ adrTwo.CIPAddress::GetHash() ) ) );

	// The port plays no part; the address does.
	EXPECT_EQ( secret.GetChallenge( udptest::Loopback( "127.0.0.1", 5000 ) ), unOne );
	EXPECT_TRUE( secret.BIsValidAnswer( udptest::Loopback( "127.0.0.1", 5000 ), AnswerFor( unOne ) ) );
	EXPECT_FALSE( secret.BIsValidAnswer( adrTwo, AnswerFor( unOne ) ) );
	// The raw challenge is no answer.
	EXPECT_FALSE( secret.BIsValidAnswer( adrOne, unOne ) );
}

// Two hosts draw their own secrets.
TEST( UDPChallenge, EachSecretIsDrawnAtRandom )
{
	CScopedFrameClock clock( 1000 );
	CUDPChallengeSecret first;
	CUDPChallengeSecret second;
	const CIPAndPort adr = udptest::Loopback( "127.0.0.1", 4000 );
	EXPECT_NE( first.GetChallenge( adr ), second.GetChallenge( adr ) );
	EXPECT_FALSE( second.BIsValidAnswer( adr, AnswerFor( first.GetChallenge( adr ) ) ) );
}

// The secret changes only once more than 10 s have passed; an answer holds through one change and
// fails after the second.
TEST( UDPChallenge, AnswersOutliveOneChangeOfTheSecret )
{
	CScopedFrameClock clock( 50000000 );
	CUDPChallengeSecret secret;
	const CIPAndPort adr = udptest::Loopback( "127.0.0.1", 4000 );
	ASSERT_TRUE( secret.BChangeIfDue() ); // changed at 0
	const uint32_t unAnswer = AnswerFor( secret.GetChallenge( adr ) );

	clock.Advance( 10000000 );
	EXPECT_FALSE( secret.BChangeIfDue() );
	clock.Advance( 1 );
	EXPECT_TRUE( secret.BChangeIfDue() );
	EXPECT_EQ( secret.GetChangedAt(), CSTime::LServerTimeCur() );
	EXPECT_NE( AnswerFor( secret.GetChallenge( adr ) ), unAnswer );
	EXPECT_TRUE( secret.BIsValidAnswer( adr, unAnswer ) );

	clock.Advance( 10000001 );
	EXPECT_TRUE( secret.BChangeIfDue() );
	EXPECT_FALSE( secret.BIsValidAnswer( adr, unAnswer ) );
}

// Before the first change there is no previous secret: in particular an all-zero key answers nothing.
TEST( UDPChallenge, NoPreviousSecretBeforeTheFirstChange )
{
	CScopedFrameClock clock( 1000 );
	CUDPChallengeSecret secret;
	const CIPAndPort adr = udptest::Loopback( "127.0.0.1", 4000 );
	uint8_t rgubAddress[ 16 ];
	adr.GetIPv6Bytes( rgubAddress );
	const uint8_t rgubZeroKey[ CUDPChallengeSecret::k_cubSecret ] = {};
	SHA256Digest_t digest;
	CCrypto::GenerateHMAC256( rgubAddress, sizeof( rgubAddress ), rgubZeroKey, sizeof( rgubZeroKey ), &digest );
	uint32_t unZeroKeyChallenge;
	memcpy( &unZeroKeyChallenge, digest, 4 );
	EXPECT_FALSE( secret.BIsValidAnswer( adr, AnswerFor( unZeroKeyChallenge ) ) );
	EXPECT_TRUE( secret.BIsValidAnswer( adr, AnswerFor( secret.GetChallenge( adr ) ) ) );
}
