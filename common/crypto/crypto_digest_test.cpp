// Digests, HMACs, PBKDF2 and SipHash against published vectors and the reference programs
// (python3's hashlib/hmac, sha256sum, openssl mac).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_test_tools.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/qprofcapture.h"

namespace
{
// Selects the CCrypto entry point in Hmac and the hashlib name in PythonName, so a new enumerator
// needs a case in both.
enum class EHmac
{
	SHA1,
	SHA256,
	SHA512,
	MD5,
};

// Gives the four HMAC entry points one shape, so that the tests can run tables of cases. The
// result is hexadecimal text cut to the length of the chosen digest.
std::string Hmac( EHmac eHmac, const std::vector< uint8_t > &key, const std::string &strData )
{
	// Sized for SHA-512, the longest digest here; the shorter ones fill only the front, and cubOut
	// keeps the zero tail out of the text.
	uint8_t rgubOut[ 64 ] = {};
	size_t cubOut = 0;
	switch ( eHmac )
	{
	case EHmac::SHA1:
		// Only the SHA-1 and MD5 forms report success, so only these two cases can check a return
		// value.
		EXPECT_TRUE( CCrypto::GenerateHMAC( strData.data(), uint32_t( strData.size() ), key.data(), uint32_t( key.size() ),
			reinterpret_cast< SHA1Digest_t * >( rgubOut ) ) );
		cubOut = 20;
		break;
	case EHmac::SHA256:
		CCrypto::GenerateHMAC256( strData.data(), uint32_t( strData.size() ), key.data(), uint32_t( key.size() ),
			reinterpret_cast< SHA256Digest_t * >( rgubOut ) );
		cubOut = 32;
		break;
	case EHmac::SHA512:
		CCrypto::GenerateHMAC512( strData.data(), uint32_t( strData.size() ), key.data(), uint32_t( key.size() ),
			reinterpret_cast< SHA512Digest_t * >( rgubOut ) );
		cubOut = 64;
		break;
	case EHmac::MD5:
		EXPECT_TRUE( CCrypto::GenerateHMACMD5( strData.data(), uint32_t( strData.size() ), key.data(), uint32_t( key.size() ),
			reinterpret_cast< MD5Digest_t * >( rgubOut ) ) );
		cubOut = 16;
		break;
	}
	return BytesToHex( rgubOut, cubOut );
}

// These names are passed to Python's hmac.new as its digest argument, so they must be spelled as
// hashlib knows them.
const char *PythonName( EHmac eHmac )
{
	switch ( eHmac )
	{
	case EHmac::SHA1: return "sha1";
	case EHmac::SHA256: return "sha256";
	case EHmac::SHA512: return "sha512";
	case EHmac::MD5: return "md5";
	}
	return "";
}

std::string Pbkdf2( const std::string &strPassword, const std::string &strSalt, uint32_t unRounds )
{
	SHA256Digest_t out = {};
	CCrypto::GeneratePBKDF2SHA256( strPassword.data(), uint32_t( strPassword.size() ), strSalt.data(), uint32_t( strSalt.size() ), &out,
		unRounds );
	return BytesToHex( out, sizeof( out ) );
}

// SipHash's output is defined as little-endian bytes, so the integer is written out lowest byte
// first. 0x726fdb47dd0e0e31 becomes 310e0edd47db6f72, the order in which openssl prints it.
std::string SipHashLE( const std::vector< uint8_t > &data, const uint8_t *pubKey )
{
	const uint64_t ulHash = CCrypto::GenerateSipHash( data.data(), data.size(), pubKey );
	uint8_t rgub[ 8 ];
	for ( int i = 0; i < 8; ++i )
		rgub[ i ] = uint8_t( ulHash >> ( 8 * i ) );
	return BytesToHex( rgub, 8 );
}
} // namespace

TEST( CryptoDigest, KnownDigests )
{
	SHA1Digest_t sha1;
	CCrypto::GenerateSHA1Digest( "abc", 3, &sha1 );
	EXPECT_EQ( "a9993e364706816aba3e25717850c26c9cd0d89d", BytesToHex( sha1, sizeof( sha1 ) ) );
	SHA256Digest_t sha256;
	CCrypto::GenerateSHA256Digest( "abc", 3, &sha256 );
	EXPECT_EQ( "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", BytesToHex( sha256, sizeof( sha256 ) ) );
	// A null pointer with length 0 is valid input for the SHA forms and gives the digest of the
	// empty message.
	CCrypto::GenerateSHA256Digest( nullptr, 0, &sha256 );
	EXPECT_EQ( "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", BytesToHex( sha256, sizeof( sha256 ) ) );
	MD5Digest_t md5;
	EXPECT_TRUE( CCrypto::GenerateMD5Digest( "abc", 3, &md5 ) );
	EXPECT_EQ( "900150983cd24fb0d6963f7d28e17f72", BytesToHex( md5, sizeof( md5 ) ) );
}

TEST( CryptoDigest, SHA256OfFilesMatchesSha256sum )
{
	// A 55-byte message is the longest that still fits one 64-byte block with its padding (55 + 1
	// + 8). At 64 bytes the padding needs a block of its own, and the larger sizes run over many
	// blocks.
	for ( const size_t cub : { size_t( 1 ), size_t( 55 ), size_t( 64 ), size_t( 65537 ), size_t( 10 ) << 20 } )
	{
		SCOPED_TRACE( cub );
		const std::vector< uint8_t > data = PatternBytes( cub, uint32_t( cub ) );
		CScratchFile file;
		WriteBinaryFile( file.Path(), data.data(), data.size() );
		SHA256Digest_t digest;
		CCrypto::GenerateSHA256Digest( data.data(), data.size(), &digest );
		// sha256sum prints the 64 hex digits first and the file name after them, so the rest of
		// the line is cut off.
		EXPECT_EQ( RunCommand( "sha256sum " + file.Path() ).substr( 0, 64 ), BytesToHex( digest, sizeof( digest ) ) );
	}
}

TEST( CryptoDigest, SaltedSHA1PutsTheInputBetweenTheSaltHalves )
{
	// All eight characters differ, so swapped or misplaced halves would change the digest.
	const Salt_t salt = { 's', '0', 's', '1', 'S', '2', 'S', '3' };
	SHA1Digest_t salted;
	CCrypto::GenerateSaltedSHA1Digest( "abc", &salt, &salted );
	SHA1Digest_t expected;
	// 4 salt bytes, 3 input bytes and 4 salt bytes make the 11.
	CCrypto::GenerateSHA1Digest( "s0s1abcS2S3", 11, &expected );
	EXPECT_EQ( BytesToHex( expected, 20 ), BytesToHex( salted, 20 ) );
	// The counted form reads only cchInput characters.
	CCrypto::GenerateSaltedSHA1Digest( "abcdef", 3, &salt, &salted );
	EXPECT_EQ( BytesToHex( expected, 20 ), BytesToHex( salted, 20 ) );
}

TEST( CryptoDigest, MD5RefusesEmptyInputAndLeavesTheOutput )
{
	// Each refused call below raises an assertion; the capture collects them so that they can be
	// counted.
	CAssertCapture asserts;
	MD5Digest_t md5;
	// A known fill shows whether a refused call wrote anything: sixteen bytes of 0x77 read back as
	// thirty-two 7s.
	memset( md5, 0x77, sizeof( md5 ) );
	EXPECT_FALSE( CCrypto::GenerateMD5Digest( "abc", 0, &md5 ) );
	EXPECT_FALSE( CCrypto::GenerateMD5Digest( nullptr, 3, &md5 ) );
	EXPECT_FALSE( CCrypto::GenerateMD5Digest( "abc", 3, nullptr ) );
	EXPECT_EQ( std::string( 32, '7' ), BytesToHex( md5, sizeof( md5 ) ) );
	// Each call breaks exactly one precondition, so each assertion text must turn up once.
	EXPECT_EQ( 1, asserts.CountOf( "cubInput > 0" ) );
	EXPECT_EQ( 1, asserts.CountOf( "pubInput" ) );
	EXPECT_EQ( 1, asserts.CountOf( "pOutDigest" ) );
}

TEST( CryptoHmac, PublishedVectors )
{
	struct Case
	{
		EHmac eHmac;
		std::vector< uint8_t > key;
		std::string strData;
		const char *pchExpected;
	};
	const std::string strLargeKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
	const std::vector< uint8_t > jefe = { 'J', 'e', 'f', 'e' };
	// Each digest gets a short key, a four-letter key and a key longer than its block. 80 bytes
	// exceed the 64-byte block of SHA-1 and MD5, and 131 exceed the 128-byte block of SHA-512 as
	// well, so the last kind takes the path that hashes the key first.
	const Case cases[] = {
		{ EHmac::SHA1, std::vector< uint8_t >( 20, 0x0b ), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00" },
		{ EHmac::SHA1, jefe, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" },
		{ EHmac::SHA1, std::vector< uint8_t >( 80, 0xaa ), strLargeKeyData, "aa4ae5e15272d00e95705637ce8a3b55ed402112" },
		{ EHmac::MD5, std::vector< uint8_t >( 16, 0x0b ), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d" },
		{ EHmac::MD5, jefe, "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738" },
		{ EHmac::MD5, std::vector< uint8_t >( 80, 0xaa ), strLargeKeyData, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd" },
		{ EHmac::SHA256, std::vector< uint8_t >( 20, 0x0b ), "Hi There",
			"b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
		{ EHmac::SHA256, jefe, "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
		{ EHmac::SHA256, std::vector< uint8_t >( 131, 0xaa ), strLargeKeyData,
			"60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
		{ EHmac::SHA512, std::vector< uint8_t >( 20, 0x0b ), "Hi There",
			"87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854" },
		{ EHmac::SHA512, jefe, "what do ya want for nothing?",
			"164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737" },
		{ EHmac::SHA512, std::vector< uint8_t >( 131, 0xaa ), strLargeKeyData,
			"80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598" },
	};
	for ( const Case &c : cases )
	{
		// Names the digest and key length in a failure message, since all the cases share one
		// expectation.
		SCOPED_TRACE( std::string( PythonName( c.eHmac ) ) + " key " + std::to_string( c.key.size() ) );
		EXPECT_EQ( c.pchExpected, Hmac( c.eHmac, c.key, c.strData ) );
	}
}

// Keys of exactly one block are used as they are; one byte more and they are hashed first.
TEST( CryptoHmac, BlockSizedKeysMatchPython )
{
	struct Case
	{
		EHmac eHmac;
		size_t cubKey;
	};
	// The pairs sit on both sides of the boundary: 64 and 65 for the digests with 64-byte blocks,
	// 128 and 129 for SHA-512. The one-byte key covers almost complete zero padding.
	const Case cases[] = {
		{ EHmac::SHA1, 64 }, { EHmac::SHA1, 65 }, { EHmac::SHA256, 64 }, { EHmac::SHA256, 65 }, { EHmac::MD5, 64 },
		{ EHmac::MD5, 65 }, { EHmac::SHA512, 128 }, { EHmac::SHA512, 129 }, { EHmac::SHA256, 1 },
	};
	// All cases go into a single Python run, so the interpreter starts once and not once for each
	// case.
	std::string strArgs;
	std::vector< std::string > vecOurs;
	for ( const Case &c : cases )
	{
		const std::vector< uint8_t > key = PatternBytes( c.cubKey, uint32_t( c.cubKey ) );
		const std::vector< uint8_t > data = PatternBytes( 100 + c.cubKey, 7 );
		// Built from iterators, so zero bytes in the pattern don't cut the string short.
		const std::string strData( data.begin(), data.end() );
		vecOurs.push_back( Hmac( c.eHmac, key, strData ) );
		// Three arguments for each case, in the order name, key, data; the script steps through
		// argv by three and relies on it.
		strArgs += std::string( " " ) + PythonName( c.eHmac ) + " " + BytesToHex( key ) + " " + BytesToHex( data );
	}
	const std::string strPython = RunPython(
		"import hmac, sys\n"
		"a = sys.argv[1:]\n"
		"for i in range(0, len(a), 3):\n"
		"    print(hmac.new(bytes.fromhex(a[i + 1]), bytes.fromhex(a[i + 2]), a[i]).hexdigest())\n",
		strArgs );
	// Python's print ends each digest with a newline, so the same is added here before the two
	// texts are compared whole.
	std::string strOurs;
	for ( const std::string &str : vecOurs )
		strOurs += str + "\n";
	EXPECT_EQ( strPython, strOurs );
}

TEST( CryptoHmac, EmptyKeyAssertsAndActsAsAZeroBlock )
{
	CAssertCapture asserts;
	// An HMAC key shorter than the block is padded with zeros, so an empty key and 64 zero bytes
	// give the same padded block. Only the empty key raises the assertion, hence the count of one
	// below.
	EXPECT_EQ( Hmac( EHmac::SHA1, std::vector< uint8_t >( 64, 0 ), "data" ), Hmac( EHmac::SHA1, {}, "data" ) );
	EXPECT_EQ( 1, asserts.CountOf( "cubKey > 0" ) );
	// MD5's forms refuse it.
	MD5Digest_t md5;
	// The key pointer is valid here, so the zero length alone causes the refusal.
	EXPECT_FALSE( CCrypto::GenerateHMACMD5( "data", 4, "k", 0, &md5 ) );
}

TEST( CryptoPbkdf2, MatchesPythonAndTreatsZeroRoundsAsOne )
{
	std::string strOurs;
	// One round never enters the chaining loop, two enter it once, and 4096 run it at length.
	for ( const uint32_t unRounds : { 1u, 2u, 4096u } )
		strOurs += Pbkdf2( "password", "salt", unRounds ) + "\n";
	// Passwords longer than the block are hashed first.
	const std::string strLong( 100, 'p' );
	// The order of these results must match the tuples in the Python script, because the two
	// outputs are compared as one text.
	strOurs += Pbkdf2( strLong, "NaCl", 3 ) + "\n";
	EXPECT_EQ( RunPython( "import hashlib\n"
						  "for p, s, n in ((b'password', b'salt', 1), (b'password', b'salt', 2), (b'password', b'salt', 4096), (b'p' * 100, b'NaCl', 3)):\n"
						  "    print(hashlib.pbkdf2_hmac('sha256', p, s, n).hex())\n" ),
		strOurs );
	// A fixed value as well, so this case doesn't rest on Python alone.
	EXPECT_EQ( "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af", Pbkdf2( "password", "salt", 1 ) );

	// Created after the valid calls, so it sees only what the zero-round call raises.
	CAssertCapture asserts;
	EXPECT_EQ( Pbkdf2( "password", "salt", 1 ), Pbkdf2( "password", "salt", 0 ) );
	EXPECT_EQ( 1, asserts.CountOf( "rounds != 0" ) );
}

TEST( CryptoSipHash, MatchesTheReferenceAndOpenSSL )
{
	// The key bytes run from 00 to 0f, as in the reference vectors of SipHash, whose first entry
	// is the empty message checked below.
	uint8_t rgubKey[ 16 ];
	for ( int i = 0; i < 16; ++i )
		rgubKey[ i ] = uint8_t( i );
	EXPECT_EQ( 0x726fdb47dd0e0e31ULL, CCrypto::GenerateSipHash( nullptr, 0, rgubKey ) );

	const std::string strKeyHex = BytesToHex( rgubKey, 16 );
	// SipHash takes its input in 8-byte words and folds the remainder into a last word with the
	// length, so the sizes fall just below, on and well past word boundaries.
	for ( const size_t cub : { size_t( 1 ), size_t( 7 ), size_t( 8 ), size_t( 15 ), size_t( 16 ), size_t( 63 ), size_t( 1000 ) } )
	{
		SCOPED_TRACE( cub );
		// The seed varies with the size, so the inputs aren't just prefixes of one another.
		const std::vector< uint8_t > data = PatternBytes( cub, uint32_t( cub + 11 ) );
		CScratchFile file;
		WriteBinaryFile( file.Path(), data.data(), data.size() );
		// The size option asks for the 8-byte result, because openssl's SIPHASH gives 16 bytes by
		// default.
		const std::string strOpenSSL = RunCommand( "openssl mac -macopt hexkey:" + strKeyHex + " -macopt size:8 -in " + file.Path() + " SIPHASH" );
		std::string strLower;
		// openssl prints upper-case digits and a line end, while BytesToHex gives lower case.
		for ( char ch : Trimmed( strOpenSSL ) )
			strLower += char( tolower( ch ) );
		EXPECT_EQ( strLower, SipHashLE( data, rgubKey ) );
	}
}

TEST( CryptoDigest, OperationsRunInEncryptionProfilerScopes )
{
	// Must exist before the calls, since the scopes are recorded as they run.
	CQProfCapture capture;
	const uint8_t rgub[ 4 ] = { 1, 2, 3, 4 };
	SHA1Digest_t sha1;
	SHA256Digest_t sha256;
	SHA512Digest_t sha512;
	MD5Digest_t md5;
	CCrypto::GenerateSHA1Digest( rgub, 4, &sha1 );
	CCrypto::GenerateSHA256Digest( rgub, 4, &sha256 );
	CCrypto::GenerateMD5Digest( rgub, 4, &md5 );
	const Salt_t salt = {};
	CCrypto::GenerateSaltedSHA1Digest( "x", &salt, &sha1 );
	CCrypto::GenerateHMAC( rgub, 4, rgub, 4, &sha1 );
	CCrypto::GenerateHMAC256( rgub, 4, rgub, 4, &sha256 );
	CCrypto::GenerateHMAC512( rgub, 4, rgub, 4, &sha512 );
	CCrypto::GenerateHMACMD5( rgub, 4, rgub, 4, &md5 );
	char rgchText[ 64 ];
	// The four bytes become eight digits and a terminator, and this text is the input of HexDecode
	// below.
	CCrypto::HexEncode( rgub, 4, rgchText, sizeof( rgchText ) );
	uint32_t cub = sizeof( rgub );
	uint8_t rgubDecoded[ 4 ];
	CCrypto::HexDecode( rgchText, rgubDecoded, &cub );
	// Capacity on entry; Base64Encode takes it by pointer, as HexDecode does with its byte count.
	uint32_t cch = sizeof( rgchText );
	CCrypto::Base64Encode( rgub, 4, rgchText, &cch, nullptr );
	// Set again because HexDecode stored its own result in the same variable.
	cub = sizeof( rgubDecoded );
	CCrypto::Base64Decode( rgchText, rgubDecoded, &cub, false );

	for ( const char *pchScope : { "CCrypto::GenerateSHA1Digest", "CCrypto::GenerateSHA256Digest", "CCrypto::GenerateMD5Digest",
			  "CCrypto::GenerateSaltedSHA1Digest", "CCrypto::GenerateHMAC", "CCrypto::GenerateHMAC256", "CCrypto::GenerateHMAC512",
			  "CCrypto::GenerateHMACMD5", "CCrypto::HexEncode", "CCrypto::HexDecode", "CCrypto::Base64Encode", "CCrypto::Base64Decode" } )
	{
		SCOPED_TRACE( pchScope );
		const CQProfNode *pNode = capture.Find( pchScope );
		// ASSERT and not EXPECT: it leaves the test on a null node, which the next lines would
		// dereference.
		ASSERT_NE( nullptr, pNode );
		EXPECT_STREQ( "Encryption", capture.Profile()->BudgetGroupName( pNode->m_nBudgetGroup ) );
		// At least one and not exactly one, because GenerateSaltedSHA1Digest also calls
		// GenerateSHA1Digest internally.
		EXPECT_GE( pNode->m_nCurFrameCalls, 1 );
	}
}
