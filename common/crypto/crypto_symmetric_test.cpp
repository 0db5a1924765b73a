// AES-CBC: sizes, round trips, the in-place layouts, the openssl command as reference, and the
// decryption failures (all one silent false).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_test_tools.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
std::vector< uint8_t > EncryptWithIV( const std::vector< uint8_t > &plain, const std::vector< uint8_t > &iv, const std::vector< uint8_t > &key,
	bool bWriteIV )
{
	// The largest output is the plaintext plus 32, when its length is a multiple of 16 and needs a
	// full padding block besides the IV block. 48 leaves some to spare.
	std::vector< uint8_t > out( plain.size() + 48 );
	uint32_t cubOut = uint32_t( out.size() );
	const bool bOK = bWriteIV ? CCrypto::SymmetricEncryptWithIV( plain.data(), uint32_t( plain.size() ), iv.data(), uint32_t( iv.size() ),
									out.data(), &cubOut, key.data(), uint32_t( key.size() ) )
							  : CCrypto::SymmetricEncryptChosenIV( plain.data(), uint32_t( plain.size() ), iv.data(), uint32_t( iv.size() ),
									out.data(), &cubOut, key.data(), uint32_t( key.size() ) );
	EXPECT_TRUE( bOK );
	out.resize( bOK ? cubOut : 0 );
	return out;
}

// Decrypts into a buffer of exactly cubCapacity bytes followed by guard bytes; false on failure.
bool Decrypt( const std::vector< uint8_t > &cipher, const std::vector< uint8_t > &key, uint32_t cubCapacity, std::vector< uint8_t > *pPlain )
{
	// The guard bytes lie past the capacity passed to the call, so a write beyond it shows up as a
	// changed 0xee.
	std::vector< uint8_t > out( cubCapacity + 16, 0xee );
	uint32_t cubOut = cubCapacity;
	const bool bOK = CCrypto::SymmetricDecrypt( cipher.data(), uint32_t( cipher.size() ), out.data(), &cubOut, key.data(), uint32_t( key.size() ) );
	for ( size_t i = cubCapacity; i < out.size(); ++i )
		EXPECT_EQ( 0xee, out[ i ] ) << "written past the capacity at " << i;
	if ( bOK )
		pPlain->assign( out.begin(), out.begin() + cubOut );
	return bOK;
}

// The cipher name is pasted into the command line as it is, so a caller can append options to it.
// Without pIV no -iv option is given, which suits ECB.
std::vector< uint8_t > OpenSSLEnc( const char *pchCipher, const std::vector< uint8_t > &plain, const std::vector< uint8_t > &key,
	const std::vector< uint8_t > *pIV )
{
	CScratchFile in;
	CScratchFile out;
	WriteBinaryFile( in.Path(), plain.data(), plain.size() );
	std::string strCommand = std::string( "openssl enc -" ) + pchCipher + " -K " + BytesToHex( key );
	if ( pIV )
		strCommand += " -iv " + BytesToHex( *pIV );
	RunCommand( strCommand + " -in " + in.Path() + " -out " + out.Path() );
	return ReadBinaryFile( out.Path() );
}
} // namespace

TEST( CryptoSymmetric, EncryptedSizes )
{
	const std::vector< uint8_t > key = PatternBytes( 32, 1 );
	// 15 bytes still fit one padded block, giving 32 with the IV block. 16 bytes need a second
	// block just for padding, giving 48.
	for ( const auto &[ cubPlain, cubExpected ] : { std::pair< uint32_t, uint32_t >{ 0, 32 }, { 15, 32 }, { 16, 48 }, { 17, 48 }, { 100, 128 } } )
	{
		SCOPED_TRACE( cubPlain );
		EXPECT_EQ( cubExpected, CCrypto::GetSymmetricEncryptedSize( cubPlain ) );
		// Made anew for each size, so exactly one capacity assertion is expected from the short
		// call below.
		CAssertCapture asserts;
		const std::vector< uint8_t > plain = PatternBytes( cubPlain, 2 );
		std::vector< uint8_t > cipher( cubExpected );
		uint32_t cubCipher = cubExpected;
		ASSERT_TRUE( CCrypto::SymmetricEncrypt( plain.data(), cubPlain, cipher.data(), &cubCipher, key.data(), 32 ) );
		EXPECT_EQ( cubExpected, cubCipher );
		// One byte short of the total is refused.
		cubCipher = cubExpected - 1;
		EXPECT_FALSE( CCrypto::SymmetricEncrypt( plain.data(), cubPlain, cipher.data(), &cubCipher, key.data(), 32 ) );
		EXPECT_EQ( 1, asserts.CountOf( "cubEncryptedData >= cubTotalOutput" ) );
	}
}

TEST( CryptoSymmetric, RoundTripsOfEveryShortLength )
{
	CAssertCapture asserts;
	for ( const uint32_t cubKey : { 16u, 32u } )
	{
		const std::vector< uint8_t > key = PatternBytes( cubKey, cubKey );
		// The range crosses six block boundaries, from 16 to 96, so each possible padding length
		// occurs several times.
		for ( uint32_t cub = 0; cub <= 100; ++cub )
		{
			SCOPED_TRACE( cub );
			const std::vector< uint8_t > plain = PatternBytes( cub, cub + 3 );
			std::vector< uint8_t > cipher( CCrypto::GetSymmetricEncryptedSize( cub ) );
			uint32_t cubCipher = uint32_t( cipher.size() );
			ASSERT_TRUE( CCrypto::SymmetricEncrypt( plain.data(), cub, cipher.data(), &cubCipher, key.data(), cubKey ) );
			std::vector< uint8_t > back;
			// cub + 16 is never less than the body, so CBCDecrypt takes its whole-block copy and
			// the terminator always has room.
			ASSERT_TRUE( Decrypt( cipher, key, cub + 16, &back ) );
			EXPECT_EQ( plain, back );
		}
	}
}

TEST( CryptoSymmetric, MatchesTheOpenSSLCommand )
{
	struct Case
	{
		uint32_t cubKey;
		const char *pchCBC;
		const char *pchECB;
	};
	for ( const Case &c : { Case{ 32, "aes-256-cbc", "aes-256-ecb" }, Case{ 16, "aes-128-cbc", "aes-128-ecb" } } )
	{
		SCOPED_TRACE( c.pchCBC );
		const std::vector< uint8_t > key = PatternBytes( c.cubKey, 5 );
		const std::vector< uint8_t > iv = PatternBytes( 16, 6 );
		// The lengths cover padding alone, a nearly empty block, a full block followed by a
		// padding block, and three blocks with a single padding byte.
		for ( const uint32_t cub : { 0u, 1u, 16u, 47u } )
		{
			SCOPED_TRACE( cub );
			const std::vector< uint8_t > plain = PatternBytes( cub, 7 );
			const std::vector< uint8_t > withIV = EncryptWithIV( plain, iv, key, true );
			const std::vector< uint8_t > body = OpenSSLEnc( c.pchCBC, plain, key, &iv );
			// Stops here on a mismatch, because the lines below step 16 bytes into withIV.
			ASSERT_EQ( withIV.size(), body.size() + 16 );
			EXPECT_EQ( body, std::vector< uint8_t >( withIV.begin() + 16, withIV.end() ) );
			// The leading block must equal the IV encrypted by itself. Without -nopad the command
			// would add a padding block and return 32 bytes.
			EXPECT_EQ( OpenSSLEnc( ( std::string( c.pchECB ) + " -nopad" ).c_str(), iv, key, nullptr ),
				std::vector< uint8_t >( withIV.begin(), withIV.begin() + 16 ) );
			// The chosen-IV form is the body alone, and decrypts with the same IV.
			EXPECT_EQ( body, EncryptWithIV( plain, iv, key, false ) );
			std::vector< uint8_t > back( cub + 16 );
			uint32_t cubBack = uint32_t( back.size() );
			ASSERT_TRUE( CCrypto::SymmetricDecryptWithIV( body.data(), uint32_t( body.size() ), iv.data(), 16, back.data(), &cubBack,
				key.data(), c.cubKey, true ) );
			back.resize( cubBack );
			EXPECT_EQ( plain, back );
		}
	}
}

// The channel-encryption layout: encrypt with the output one block before the plaintext, decrypt
// with the output one block after the input.
TEST( CryptoSymmetric, InPlaceLayoutsMatchSeparateBuffers )
{
	CCryptoAllocCheck allocCheck;
	const std::vector< uint8_t > key = PatternBytes( 32, 8 );
	const std::vector< uint8_t > iv = PatternBytes( 16, 9 );
	for ( const uint32_t cub : { 1u, 16u, 40u } )
	{
		SCOPED_TRACE( cub );
		const std::vector< uint8_t > plain = PatternBytes( cub, 10 );
		const std::vector< uint8_t > separate = EncryptWithIV( plain, iv, key, true );

		// 16 bytes in front for the IV block, the plaintext, then 32 bytes more than cover the
		// padding.
		std::vector< uint8_t > buffer( cub + 48 );
		memcpy( buffer.data() + 16, plain.data(), cub );
		uint32_t cubOut = uint32_t( buffer.size() );
		// The output range covers the plaintext even for one byte, where bytes 0 to 31 are written
		// and the plaintext is byte 16. Each size thus goes through the copy of the plaintext.
		ASSERT_TRUE( CCrypto::SymmetricEncryptWithIV( buffer.data() + 16, cub, iv.data(), 16, buffer.data(), &cubOut, key.data(), 32 ) );
		EXPECT_EQ( separate, std::vector< uint8_t >( buffer.begin(), buffer.begin() + cubOut ) );

		uint8_t rgubIV[ 16 ] = {};
		// The capacity is the body's length, so the output ends exactly where the ciphertext does.
		uint32_t cubPlain = cubOut - 16;
		ASSERT_TRUE( CCrypto::SymmetricDecryptRecoverIV( buffer.data(), cubOut, buffer.data() + 16, &cubPlain, rgubIV, 16, key.data(), 32, true ) );
		EXPECT_EQ( plain, std::vector< uint8_t >( buffer.begin() + 16, buffer.begin() + 16 + cubPlain ) );
		EXPECT_EQ( iv, std::vector< uint8_t >( rgubIV, rgubIV + 16 ) );
	}
	// The copy of the overlapping plaintext was wiped before it was freed.
	EXPECT_EQ( 0, allocCheck.Alloc().UnwipedFrees() );
	// One copy is freed for each of the three sizes. Without this the check above would also pass
	// if no copy had been made.
	EXPECT_GE( allocCheck.Alloc().Frees(), 3 );
}

TEST( CryptoSymmetric, DecryptionEdges )
{
	const std::vector< uint8_t > key = PatternBytes( 32, 11 );
	const std::vector< uint8_t > iv = PatternBytes( 16, 12 );
	CAssertCapture asserts;

	// Nothing encrypted: 0 bytes back and a terminator.
	const std::vector< uint8_t > empty = EncryptWithIV( {}, iv, key, true );
	ASSERT_EQ( 32u, empty.size() );
	// Filled with 0xcc so that the zero found below must be the terminator.
	std::vector< uint8_t > out( 4, 0xcc );
	uint32_t cubOut = 4;
	// The body is a single block of padding value 16, so no plaintext remains, and a capacity of 4
	// is enough although the block has 16 bytes.
	ASSERT_TRUE( CCrypto::SymmetricDecrypt( empty.data(), 32, out.data(), &cubOut, key.data(), 32 ) );
	EXPECT_EQ( 0u, cubOut );
	EXPECT_EQ( 0, out[ 0 ] );

	// A capacity of exactly the plaintext length takes it without a terminator; one less fails.
	const std::vector< uint8_t > plain = PatternBytes( 20, 13 );
	const std::vector< uint8_t > cipher = EncryptWithIV( plain, iv, key, true );
	std::vector< uint8_t > back;
	// The first block gives 16 bytes and the last one 4, which fills the capacity exactly and
	// leaves no room for a terminator.
	ASSERT_TRUE( Decrypt( cipher, key, 20, &back ) );
	EXPECT_EQ( plain, back );
	// 19 has room for the first block but not for the total of 20. 15 is refused before any block
	// is written.
	EXPECT_FALSE( Decrypt( cipher, key, 19, &back ) );
	EXPECT_FALSE( Decrypt( cipher, key, 15, &back ) );

	// Short or ragged input, a flipped bit in the last block, a wrong key: each one silent false.
	struct Case
	{
		const char *pchName;
		std::vector< uint8_t > cipher;
		std::vector< uint8_t > key;
	};
	std::vector< uint8_t > flipped = cipher;
	// Changing one ciphertext bit of the last block scrambles all 16 bytes it decrypts to, the
	// padding included.
	flipped[ flipped.size() - 1 ] ^= 0x01;
	std::vector< uint8_t > wrongKey = key;
	wrongKey[ 0 ] ^= 0x80;
	// After the IV block the three short inputs leave bodies of 0, 15 and 17 bytes, none a
	// positive multiple of 16.
	const Case cases[] = {
		{ "16 bytes", std::vector< uint8_t >( cipher.begin(), cipher.begin() + 16 ), key },
		{ "31 bytes", std::vector< uint8_t >( cipher.begin(), cipher.begin() + 31 ), key },
		{ "33 bytes", std::vector< uint8_t >( cipher.begin(), cipher.begin() + 33 ), key },
		{ "last bit flipped", flipped, key },
		{ "wrong key", cipher, wrongKey },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// 64 bytes are ample for each case, so a refusal can't come from the capacity.
		EXPECT_FALSE( Decrypt( c.cipher, c.key, 64, &back ) );
	}
	// Damaged input is an expected event, not a caller's mistake, so none of these calls may
	// assert.
	EXPECT_EQ( 0, asserts.Count() ) << asserts.All();
}

// An empty plaintext is a valid input, with or without a pointer: one block of padding, no
// assertion, and it decrypts back to nothing in every form.
TEST( CryptoSymmetric, EmptyPlaintextIsOnePaddingBlock )
{
	const std::vector< uint8_t > key = PatternBytes( 32, 18 );
	const std::vector< uint8_t > iv = PatternBytes( 16, 19 );
	// Gives a valid pointer to go with a length of 0.
	const uint8_t rgubSome[ 1 ] = { 0x5a };
	enum class EForm
	{
		Random,
		WithIV,
		ChosenIV
	};
	struct Case
	{
		const char *pchName;
		EForm eForm;
		const uint8_t *pubPlain;
		uint32_t cubExpected;
	};
	const Case cases[] = {
		{ "random IV", EForm::Random, rgubSome, 32 },
		{ "random IV, no pointer", EForm::Random, nullptr, 32 },
		{ "IV block", EForm::WithIV, rgubSome, 32 },
		{ "IV block, no pointer", EForm::WithIV, nullptr, 32 },
		{ "chosen IV", EForm::ChosenIV, rgubSome, 16 },
		{ "chosen IV, no pointer", EForm::ChosenIV, nullptr, 16 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// One capture spans encryption and decryption, so its count must still be zero after both.
		CAssertCapture asserts;
		uint8_t rgubCipher[ 48 ];
		uint32_t cubCipher = sizeof( rgubCipher );
		bool bOK = false;
		if ( c.eForm == EForm::Random )
			bOK = CCrypto::SymmetricEncrypt( c.pubPlain, 0, rgubCipher, &cubCipher, key.data(), 32 );
		else if ( c.eForm == EForm::WithIV )
			bOK = CCrypto::SymmetricEncryptWithIV( c.pubPlain, 0, iv.data(), 16, rgubCipher, &cubCipher, key.data(), 32 );
		else
			bOK = CCrypto::SymmetricEncryptChosenIV( c.pubPlain, 0, iv.data(), 16, rgubCipher, &cubCipher, key.data(), 32 );
		ASSERT_TRUE( bOK );
		EXPECT_EQ( c.cubExpected, cubCipher );
		EXPECT_EQ( 0, asserts.Count() ) << asserts.All();

		uint8_t rgubBack[ 16 ];
		// The capacity equals the body, so the whole padding block is copied first and the
		// terminator then replaces its first byte. The fill value shows that the zero was really
		// written.
		memset( rgubBack, 0xcc, sizeof( rgubBack ) );
		uint32_t cubBack = sizeof( rgubBack );
		// The chosen-IV output has no IV block, so SymmetricDecrypt would take its only block for
		// the IV and find no body.
		if ( c.eForm == EForm::ChosenIV )
			ASSERT_TRUE( CCrypto::SymmetricDecryptWithIV( rgubCipher, cubCipher, iv.data(), 16, rgubBack, &cubBack, key.data(), 32, true ) );
		else
			ASSERT_TRUE( CCrypto::SymmetricDecrypt( rgubCipher, cubCipher, rgubBack, &cubBack, key.data(), 32 ) );
		EXPECT_EQ( 0u, cubBack );
		EXPECT_EQ( 0, rgubBack[ 0 ] ) << "the terminator";
		EXPECT_EQ( 0, asserts.Count() ) << asserts.All();
	}
}

// Without the padding check the last byte's low four bits still decide how much is kept.
TEST( CryptoSymmetric, UncheckedPaddingKeepsAWholeBlockAtMost )
{
	const std::vector< uint8_t > key = PatternBytes( 16, 14 );
	const std::vector< uint8_t > iv = PatternBytes( 16, 15 );
	std::vector< uint8_t > plain = PatternBytes( 32, 16 );
	plain[ 31 ] = 0x23; // p - 1 = 0x22: low bits 2, so 13 bytes of the last block stay
	const std::vector< uint8_t > cipher = EncryptWithIV( plain, iv, key, false );
	ASSERT_EQ( 48u, cipher.size() );
	// Dropping the padding block leaves the second plaintext block as the last one, so its final
	// byte, 0x23, is read as the padding length.
	const std::vector< uint8_t > body( cipher.begin(), cipher.begin() + 32 );
	std::vector< uint8_t > out( 64 );
	uint32_t cubOut = 64;
	// 0x23 is 35, more than a block, so the checked form refuses it.
	EXPECT_FALSE( CCrypto::SymmetricDecryptWithIV( body.data(), 32, iv.data(), 16, out.data(), &cubOut, key.data(), 16, true ) );
	cubOut = 64;
	ASSERT_TRUE( CCrypto::SymmetricDecryptWithIV( body.data(), 32, iv.data(), 16, out.data(), &cubOut, key.data(), 16, false ) );
	// 16 bytes from the first block and 13 from the second.
	EXPECT_EQ( 29u, cubOut );
	EXPECT_EQ( std::vector< uint8_t >( plain.begin(), plain.begin() + 29 ), std::vector< uint8_t >( out.begin(), out.begin() + 29 ) );
}

TEST( CryptoSymmetric, BadKeySizesAreRefused )
{
	CAssertCapture asserts;
	// 24 bytes would be a valid AES-192 key, but only the 128-bit and 256-bit lengths are accepted
	// here.
	const std::vector< uint8_t > key = PatternBytes( 24, 17 );
	uint8_t rgubOut[ 64 ];
	uint32_t cubOut = sizeof( rgubOut );
	EXPECT_FALSE( CCrypto::SymmetricEncrypt( key.data(), 8, rgubOut, &cubOut, key.data(), 24 ) );
	cubOut = sizeof( rgubOut );
	// rgubOut was never filled, which doesn't matter because the key size is refused before any
	// input is read.
	EXPECT_FALSE( CCrypto::SymmetricDecrypt( rgubOut, 32, rgubOut, &cubOut, key.data(), 24 ) );
	// Each of the two calls asserts once on the key size and then still returns false.
	EXPECT_EQ( 2, asserts.CountOf( "k_nSymmetricKeyLen256 == cubKey || k_nSymmetricKeyLen128 == cubKey" ) );
}
