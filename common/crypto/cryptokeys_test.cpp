// Key objects: loading from text, the Curve25519 kinds (derived public keys, signing, the key
// exchange) and the wiping of every buffer that held key bytes.
#include "common/crypto/cryptokeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_test_tools.h"
#include "common/crypto/curve25519.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"

namespace
{
const char k_szEmptyMessageSignatureHex[] =
	"e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

std::string RawHex( const CCryptoKeyBase &key )
{
	std::vector< uint8_t > vec( key.GetRawData( nullptr ) );
	key.GetRawData( vec.data() );
	return BytesToHex( vec );
}

void Sevens( void *pubDest, size_t cubDest )
{
	memset( pubDest, 7, cubDest );
}
} // namespace

TEST( CryptoKeys, HexTextOfAPublicKey )
{
	const std::string str64 = k_szPublicHex;
	struct Case
	{
		std::string strText;
		bool bLoads;
	};
	const Case cases[] = {
		{ str64, true },
		{ str64.substr( 0, 62 ), false },
		{ str64 + "ab", false },
		{ str64.substr( 0, 63 ), false },
		{ "", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.strText.size() );
		CECSigningPublicKey key;
		ASSERT_TRUE( key.SetFromHexEncodedString( k_szPublicHex ) );
		EXPECT_EQ( c.bLoads, key.SetFromHexEncodedString( c.strText.c_str() ) );
		EXPECT_EQ( c.bLoads, key.IsValid() );
		EXPECT_EQ( c.bLoads ? 32u : 0u, key.GetRawData( nullptr ) );
	}
	CECSigningPublicKey key;
	ASSERT_TRUE( key.SetFromHexEncodedString( "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A" ) );
	EXPECT_EQ( k_szPublicHex, RawHex( key ) );
}

TEST( CryptoKeys, RawDataRulesOfTheCurveKinds )
{
	CECSigningPublicKey key;
	ASSERT_TRUE( key.SetFromHexEncodedString( k_szPublicHex ) );
	const std::vector< uint8_t > short31 = PatternBytes( 31, 1 );
	// A wrong size changes nothing.
	EXPECT_FALSE( key.SetRawDataInternal( short31.data(), 31 ) );
	EXPECT_EQ( k_szPublicHex, RawHex( key ) );
	// Through SetRawData it is wiped first, so it is left empty.
	EXPECT_FALSE( key.SetRawData( short31.data(), 31 ) );
	EXPECT_FALSE( key.IsValid() );

	std::string strRaw = "untouched";
	EXPECT_FALSE( key.GetRawDataAsString( strRaw ) );
	EXPECT_TRUE( strRaw.empty() );
	ASSERT_TRUE( key.SetFromBase64EncodedString( "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=" ) );
	EXPECT_EQ( k_szPublicHex, RawHex( key ) );
	ASSERT_TRUE( key.GetRawDataAsString( strRaw ) );
	EXPECT_EQ( k_szPublicHex, BytesToHex( strRaw.data(), strRaw.size() ) );

	CECSigningPublicKey copy;
	copy.CopyFrom( key );
	EXPECT_TRUE( copy == key );
	EXPECT_TRUE( copy.BRawDataEquals( strRaw.data(), 32 ) );
	EXPECT_FALSE( copy.BRawDataEquals( strRaw.data(), 31 ) );
	EXPECT_TRUE( copy.CacheRawData() );

	// A key of another kind is never copied, even when its size would fit.
	CAssertCapture asserts;
	CECSigningPrivateKey secret;
	secret.CopyFrom( key );
	EXPECT_FALSE( secret.IsValid() );
	EXPECT_EQ( 1, asserts.CountOf( "m_eKeyType == x.m_eKeyType" ) );
	CECKeyExchangePublicKey exchange;
	ASSERT_TRUE( exchange.SetRawData( strRaw.data(), 32 ) );
	EXPECT_FALSE( exchange == key );
}

TEST( CryptoKeys, SigningKeyDerivesAndSigns )
{
	CECSigningPrivateKey privateKey;
	ASSERT_TRUE( privateKey.SetFromHexEncodedString( k_szSeedHex ) );
	CECSigningPublicKey publicKey;
	ASSERT_TRUE( privateKey.GetPublicKey( &publicKey ) );
	EXPECT_EQ( k_szPublicHex, RawHex( publicKey ) );
	EXPECT_TRUE( privateKey.MatchesPublicKey( publicKey ) );

	uint8_t rgubSignature[ 64 ];
	privateKey.GenerateSignature( "", 0, rgubSignature );
	EXPECT_EQ( k_szEmptyMessageSignatureHex, BytesToHex( rgubSignature, 64 ) );
	EXPECT_TRUE( publicKey.VerifySignature( "", 0, rgubSignature ) );
	EXPECT_FALSE( publicKey.VerifySignature( "x", 1, rgubSignature ) );

	CAssertCapture asserts;
	// The kinds must match.
	CECKeyExchangePublicKey exchangePublic;
	ASSERT_TRUE( exchangePublic.SetFromHexEncodedString( k_szPublicHex ) );
	EXPECT_FALSE( privateKey.GetPublicKey( &exchangePublic ) );
	EXPECT_FALSE( exchangePublic.IsValid() );
	EXPECT_EQ( 1, asserts.CountOf( "pPublicKey->GetKeyType() == k_ECryptoKeyTypeSigningPublic" ) );
	EXPECT_FALSE( privateKey.MatchesPublicKey( exchangePublic ) );

	// Empty keys neither sign nor verify.
	CECSigningPrivateKey emptyPrivate;
	memset( rgubSignature, 0xff, sizeof( rgubSignature ) );
	emptyPrivate.GenerateSignature( "x", 1, rgubSignature );
	EXPECT_EQ( std::string( 128, '0' ), BytesToHex( rgubSignature, 64 ) );
	EXPECT_EQ( 1, asserts.CountOf( "Key not initialized, cannot generate signature" ) );
	CECSigningPublicKey emptyPublic;
	EXPECT_FALSE( emptyPublic.VerifySignature( "x", 1, rgubSignature ) );
	EXPECT_EQ( 1, asserts.CountOf( "Key not initialized, cannot verify signature" ) );
	EXPECT_FALSE( emptyPrivate.GetPublicKey( &publicKey ) );
	EXPECT_FALSE( publicKey.IsValid() );
}

TEST( CryptoKeys, KeyExchangeGivesBothSidesTheHashedSharedValue )
{
	CECKeyExchangePublicKey alicePublic, bobPublic;
	CECKeyExchangePrivateKey alicePrivate, bobPrivate;
	CCrypto::GenerateEC25519KeyPair( &alicePublic, &alicePrivate );
	CCrypto::GenerateEC25519KeyPair( &bobPublic, &bobPrivate );
	EXPECT_TRUE( alicePrivate.MatchesPublicKey( alicePublic ) );
	EXPECT_FALSE( alicePrivate.MatchesPublicKey( bobPublic ) );

	uint8_t rgubAlice[ 32 ], rgubBob[ 32 ];
	ASSERT_TRUE( CCrypto::PerformKeyExchange( alicePrivate, bobPublic, rgubAlice ) );
	ASSERT_TRUE( CCrypto::PerformKeyExchange( bobPrivate, alicePublic, rgubBob ) );
	EXPECT_EQ( BytesToHex( rgubAlice, 32 ), BytesToHex( rgubBob, 32 ) );

	uint8_t rgubSecret[ 32 ], rgubPublic[ 32 ], rgubShared[ 32 ];
	alicePrivate.GetRawData( rgubSecret );
	bobPublic.GetRawData( rgubPublic );
	X25519_ScalarMult( rgubShared, rgubSecret, rgubPublic );
	SHA256Digest_t expected;
	CCrypto::GenerateSHA256Digest( rgubShared, 32, &expected );
	EXPECT_EQ( BytesToHex( expected, 32 ), BytesToHex( rgubAlice, 32 ) );

	// Without a private key: false, and the output is random bytes, not a predictable value.
	CAssertCapture asserts;
	CECKeyExchangePrivateKey empty;
	CCrypto::SetRandomSourceForTesting( Sevens );
	const bool bExchanged = CCrypto::PerformKeyExchange( empty, bobPublic, rgubAlice );
	CCrypto::SetRandomSourceForTesting( nullptr );
	EXPECT_FALSE( bExchanged );
	EXPECT_EQ( std::vector< uint8_t >( 32, 7 ), std::vector< uint8_t >( rgubAlice, rgubAlice + 32 ) );
	EXPECT_EQ( 1, asserts.CountOf( "localPrivateKey.IsValid()" ) );
}

TEST( CryptoKeys, GeneratedSigningPairsSignAndVerify )
{
	CECSigningPublicKey publicKey;
	CECSigningPrivateKey privateKey;
	CCrypto::GenerateEC25519KeyPair( &publicKey, &privateKey );
	ASSERT_TRUE( privateKey.IsValid() );
	uint8_t rgubSignature[ 64 ];
	privateKey.GenerateSignature( "message", 7, rgubSignature );
	EXPECT_TRUE( publicKey.VerifySignature( "message", 7, rgubSignature ) );
	CECSigningPublicKey otherPublic;
	CECSigningPrivateKey otherPrivate;
	CCrypto::GenerateEC25519KeyPair( &otherPublic, &otherPrivate );
	EXPECT_FALSE( otherPublic.VerifySignature( "message", 7, rgubSignature ) );
}

TEST( CryptoKeys, KeyBytesNeverLingerInFreedMemory )
{
	CCryptoAllocCheck allocCheck;
	std::vector< uint8_t > input = HexToBytes( k_szSeedHex );
	{
		CECSigningPrivateKey key;
		ASSERT_TRUE( key.SetRawDataAndWipeInput( input.data(), input.size() ) );
		EXPECT_EQ( std::vector< uint8_t >( 32, 0 ), input );
		ASSERT_TRUE( key.SetFromHexEncodedString( k_szSeedHex ) );
		std::string strRaw;
		key.GetRawDataAsString( strRaw );
		CECSigningPrivateKey copy;
		copy.CopyFrom( key );
		EXPECT_TRUE( copy == key );
		CRSAPrivateKey rsa;
		ASSERT_TRUE( rsa.SetFromBase64EncodedString( "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7" ) );
		rsa.Wipe();
		EXPECT_FALSE( rsa.IsValid() );
	}
	EXPECT_GE( allocCheck.Alloc().Frees(), 6 );
	EXPECT_EQ( 0, allocCheck.Alloc().UnwipedFrees() );

	// Kinds without a text loader still wipe what they were given.
	CAssertCapture asserts;
	std::vector< uint8_t > text = PatternBytes( 40, 3 );
	CECSigningPublicKey key;
	ASSERT_TRUE( key.SetFromHexEncodedString( k_szPublicHex ) );
	EXPECT_FALSE( key.CCryptoKeyBase::LoadFromAndWipeBuffer( text.data(), text.size() ) );
	EXPECT_EQ( std::vector< uint8_t >( 40, 0 ), text );
	EXPECT_FALSE( key.IsValid() );
	EXPECT_EQ( 1, asserts.CountOf( "Key type 3 doesn't know how to load from buffer" ) );
}

TEST( CryptoKeys, ValidateClaimsTheKeyBytes )
{
	CECSigningPublicKey key;
	ASSERT_TRUE( key.SetFromHexEncodedString( k_szPublicHex ) );
	CClaimRecorder recorder;
	key.Validate( recorder.Validator(), "m_key" );
	ASSERT_EQ( 1u, recorder.Paths().size() );
	EXPECT_NE( std::string::npos, recorder.Paths()[ 0 ].find( "m_key" ) );
}
