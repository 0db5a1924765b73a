// Handshake messages: the host's request and result, and our response unwrapped by the reference
// host with the private key.
#include "common/netfilter/netfilterhandshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/cryptokeys.h"
#include "common/netfilter/netfilterrecord.h"
#include "common/netfilter/testsupport/channelhost.h"

namespace
{
// Writes the EMsg as four little-endian bytes, pads the header to 20 bytes with 0xFF and appends
// the body as given. An 8-byte body therefore makes 28 bytes, the smallest request, and a 4-byte
// body makes 24, the smallest result.
std::vector< uint8_t > StructMsg( uint32_t eMsg, const std::vector< uint8_t > &vecBody )
{
	std::vector< uint8_t > vec = { uint8_t( eMsg ), uint8_t( eMsg >> 8 ), uint8_t( eMsg >> 16 ), uint8_t( eMsg >> 24 ) };
	vec.insert( vec.end(), 16, 0xFF );
	vec.insert( vec.end(), vecBody.begin(), vecBody.end() );
	return vec;
}
} // namespace

TEST( NetFilterHandshake, RequestsAndResultsAreReadWithinTheirSize )
{
	const std::vector< uint8_t > vecChallenge = PatternBytes( 16, 9 );
	std::vector< uint8_t > vecBody = { 1, 0, 0, 0, 1, 0, 0, 0 };
	std::vector< uint8_t > vecWithChallenge = vecBody;
	vecWithChallenge.insert( vecWithChallenge.end(), vecChallenge.begin(), vecChallenge.end() );
	vecWithChallenge.push_back( 0xEE ); // beyond the challenge: ignored

	NetFilterEncryptRequest_t request;
	// The body is 8 fixed bytes, 16 of challenge and one extra, so the message is 45 bytes long
	// and the parser has to accept a size above what it reads.
	const std::vector< uint8_t > vecFull = StructMsg( 1303, vecWithChallenge );
	ASSERT_TRUE( BNetFilterParseEncryptRequest( vecFull.data(), uint32_t( vecFull.size() ), &request ) );
	EXPECT_EQ( 1u, request.m_unProtocolVersion );
	EXPECT_EQ( 1u, request.m_unUniverse );
	EXPECT_EQ( BytesToHex( vecChallenge ), BytesToHex( request.m_rgubChallenge, 16 ) );

	// 15 challenge bytes are no challenge.
	const std::vector< uint8_t > vecShortChallenge = StructMsg( 1303, std::vector< uint8_t >( vecWithChallenge.begin(), vecWithChallenge.begin() + 23 ) );
	// The body stops after 23 bytes, 8 fixed and 15 of challenge, yet the request itself is still
	// valid. The same request object holds the challenge from the parse above, so the zeros
	// expected next show that parsing clears the field.
	ASSERT_TRUE( BNetFilterParseEncryptRequest( vecShortChallenge.data(), uint32_t( vecShortChallenge.size() ), &request ) );
	EXPECT_EQ( std::string( 32, '0' ), BytesToHex( request.m_rgubChallenge, 16 ) );

	// A 27-byte request is read no further than its end.
	const std::vector< uint8_t > vecRequest = StructMsg( 1303, vecBody );
	std::vector< uint8_t > vecCut( vecRequest.begin(), vecRequest.begin() + 27 );
	// Asks for a block of just 27 bytes, so that a read past the end would leave the allocation,
	// where a memory checker can notice it, and not land in spare capacity.
	vecCut.shrink_to_fit();
	EXPECT_FALSE( BNetFilterParseEncryptRequest( vecCut.data(), 27, &request ) );
	EXPECT_FALSE( BNetFilterParseEncryptRequest( vecRequest.data(), 3, &request ) );
	// The body is long enough for a request, so the EMsg is the one thing left to refuse.
	const std::vector< uint8_t > vecOtherMsg = StructMsg( 1305, vecBody );
	EXPECT_FALSE( BNetFilterParseEncryptRequest( vecOtherMsg.data(), uint32_t( vecOtherMsg.size() ), &request ) );

	uint32_t eResult = 0;
	const std::vector< uint8_t > vecResult = StructMsg( 1305, { 2, 0, 0, 0 } );
	ASSERT_TRUE( BNetFilterParseEncryptResult( vecResult.data(), uint32_t( vecResult.size() ), &eResult ) );
	EXPECT_EQ( 2u, eResult );
	// The buffer holds all 24 bytes; the size passed in must decide, not what lies behind it.
	EXPECT_FALSE( BNetFilterParseEncryptResult( vecResult.data(), 23, &eResult ) );
	uint32_t eMsg = 0;
	EXPECT_TRUE( BNetFilterReadEMsg( vecResult.data(), 4, &eMsg ) );
	EXPECT_EQ( 1305u, eMsg );
	EXPECT_FALSE( BNetFilterReadEMsg( vecResult.data(), 3, &eMsg ) );
}

TEST( NetFilterHandshake, TheHostUnwrapsKeyAndChallenge )
{
	TestRSAKeyPair &keys = Keys2048();
	ASSERT_TRUE( keys.privateKey.IsValid() );
	uint32_t cch = 0;
	// The first call has no buffer and asks for the size; the second fills a string of that size.
	ASSERT_TRUE( keys.privateKey.GetAsPEM( nullptr, 0, &cch ) );
	std::string strPEM( cch, '\0' );
	ASSERT_TRUE( keys.privateKey.GetAsPEM( strPEM.data(), cch, &cch ) );
	// Cuts the string at its first zero byte, so that no terminator ends up in the PEM file the
	// host reads.
	strPEM.resize( strlen( strPEM.c_str() ) );
	CScratchFile keyFile( ".pem" ); // mkstemps: readable by its owner only
	WriteText( keyFile.Path(), strPEM );

	const std::vector< uint8_t > vecChallenge = PatternBytes( 16, 11 );
	uint8_t rgubKeyWith[ 32 ], rgubKeyWithout[ 32 ], rgubKeyAgain[ 32 ];
	std::vector< uint8_t > vecWith, vecWithout, vecAgain;
	ASSERT_TRUE( BNetFilterBuildEncryptResponse( keys.publicKey, vecChallenge.data(), rgubKeyWith, vecWith ) );
	ASSERT_TRUE( BNetFilterBuildEncryptResponse( keys.publicKey, nullptr, rgubKeyWithout, vecWithout ) );
	// Same public key and challenge as the first call, so a different session key can come from
	// nothing but a new draw.
	ASSERT_TRUE( BNetFilterBuildEncryptResponse( keys.publicKey, vecChallenge.data(), rgubKeyAgain, vecAgain ) );
	// 20 bytes of header, 256 of wrapped key and 16 for the remaining fields, the CRC-32 among
	// them.
	EXPECT_EQ( 292u, vecWith.size() );
	EXPECT_NE( BytesToHex( rgubKeyWith, 32 ), BytesToHex( rgubKeyAgain, 32 ) ) << "a second request gets a fresh key";

	const std::vector< std::string > vecAnswers = RunChannelHost( { "unwrap " + keyFile.Path() + " " + BytesToHex( vecWith ),
		"unwrap " + keyFile.Path() + " " + BytesToHex( vecWithout ) } );
	// The helper merges the script's error output into its answers, so on a wrong count the first
	// line is shown as the likely reason.
	ASSERT_EQ( 2u, vecAnswers.size() ) << ( vecAnswers.empty() ? "" : vecAnswers[ 0 ] );
	EXPECT_EQ( "1304 1 256 1 0 " + BytesToHex( rgubKeyWith, 32 ) + BytesToHex( vecChallenge ), vecAnswers[ 0 ] );
	// Without a challenge the host still unwraps 48 bytes: the key and then 16 zero bytes, which
	// are 32 hex digits.
	EXPECT_EQ( "1304 1 256 1 0 " + BytesToHex( rgubKeyWithout, 32 ) + std::string( 32, '0' ), vecAnswers[ 1 ] );

	// A key that cannot wrap fails and leaves no session key.
	CRSAPublicKey empty;
	uint8_t rgubKey[ 32 ];
	// Neither the key buffer nor vecOut starts out in the state expected after the failure, so the
	// call itself must have wiped the one and emptied the other.
	memset( rgubKey, 0x5A, sizeof( rgubKey ) );
	std::vector< uint8_t > vecOut = { 1 };
	EXPECT_FALSE( BNetFilterBuildEncryptResponse( empty, nullptr, rgubKey, vecOut ) );
	EXPECT_EQ( std::string( 64, '0' ), BytesToHex( rgubKey, 32 ) );
	EXPECT_TRUE( vecOut.empty() );
}
