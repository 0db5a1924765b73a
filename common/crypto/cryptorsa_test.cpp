// RSA: block sizes, interoperation with the openssl command (keys, OAEP, PKCS#1 v1.5 signatures and
// decryption, the raw operation), the PKCS#8 check and the DER header coder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_internal.h"
#include "common/crypto/crypto_test_tools.h"
#include "common/crypto/cryptokeys.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Checks the RSA code against the openssl command as a second implementation, so a mistake that
// encryption and decryption shared would still show. Keys, messages and signatures go to the
// command through scratch files, and its exit status and output are compared with our results. The
// tests use 1024-bit keys, hence the recurring sizes: 128 bytes for a block or signature and 86
// for the plaintext of an OAEP block. CAssertCapture lets a test count the assertions a refusal
// raises, and the DER tests call the header coder directly.
std::vector< uint8_t > RawData( const CCryptoKeyBase &key )
{
	std::vector< uint8_t > vec( key.GetRawData( nullptr ) );
	key.GetRawData( vec.data() );
	return vec;
}

// The key's DER in a scratch file for the openssl command.
class CKeyFile : public CScratchFile
{
public:
	explicit CKeyFile( const CCryptoKeyBase &key ) : CScratchFile( ".der" )
	{
		const std::vector< uint8_t > der = RawData( key );
		WriteBinaryFile( Path(), der.data(), der.size() );
	}
};

std::vector< uint8_t > OpenSSLPkeyutl( const std::string &strArgs, const std::vector< uint8_t > &in, int *pnStatus )
{
	CScratchFile inFile;
	CScratchFile outFile;
	WriteBinaryFile( inFile.Path(), in.data(), in.size() );
	// The command's error text is dropped, so a failure shows only through pnStatus; callers check
	// it before they rely on the bytes.
	RunCommand( "openssl pkeyutl " + strArgs + " -in " + inFile.Path() + " -out " + outFile.Path() + " 2>/dev/null", pnStatus );
	return ReadBinaryFile( outFile.Path() );
}

std::vector< uint8_t > Sign( bool bSHA256, const std::vector< uint8_t > &data, const CRSAPrivateKey &key )
{
	// Room for keys of up to 4096 bits; signing reduces the length to the real one.
	std::vector< uint8_t > sig( 512 );
	uint32_t cubSig = uint32_t( sig.size() );
	const bool bOK = bSHA256 ? CCrypto::RSASignSHA256( data.data(), uint32_t( data.size() ), sig.data(), &cubSig, key )
							 : CCrypto::RSASign( data.data(), uint32_t( data.size() ), sig.data(), &cubSig, key );
	EXPECT_TRUE( bOK );
	// A failed signing returns an empty vector, so the caller's own size check fails as well.
	sig.resize( bOK ? cubSig : 0 );
	return sig;
}
} // namespace

TEST( CryptoRSA, GeneratedKeysAreStandardDER )
{
	// Declared before the keys, so it is in place for all their allocations and goes away after
	// them.
	CCryptoAllocCheck allocCheck;
	CRSAPublicKey publicKey;
	CRSAPrivateKey privateKey;
	ASSERT_TRUE( CCrypto::RSAGenerateKeys( 1024, &publicKey, &privateKey ) );
	// The DER buffers and OpenSSL's key material were wiped before they were freed.
	EXPECT_EQ( 0, allocCheck.Alloc().UnwipedFrees() );

	EXPECT_EQ( 128u, publicKey.GetModulusBytes() );
	EXPECT_EQ( 128u, privateKey.GetModulusBytes() );
	// 128 - 42 bytes of OAEP overhead.
	EXPECT_EQ( 86, publicKey.GetMaxOAEPPlaintextBytes() );
	uint8_t rgubExponent[ 8 ];
	ASSERT_EQ( 3u, publicKey.GetExponent( rgubExponent, sizeof( rgubExponent ) ) );
	// 65537 is 0x010001, three bytes with the highest first and no sign padding.
	EXPECT_EQ( "010001", BytesToHex( rgubExponent, 3 ) );
	std::vector< uint8_t > modulus( 128 );
	ASSERT_EQ( 128u, publicKey.GetModulus( modulus.data(), 128 ) );
	// A null buffer still returns the size, which is how a caller learns how much to allocate.
	EXPECT_EQ( 128u, publicKey.GetModulus( nullptr, 0 ) );

	CKeyFile privateFile( privateKey );
	CKeyFile publicFile( publicKey );
	int nStatus = -1;
	const std::string strPrivate = RunCommand( "openssl pkey -inform DER -in " + privateFile.Path() + " -noout -text 2>&1", &nStatus );
	EXPECT_EQ( 0, nStatus ) << strPrivate;
	EXPECT_NE( std::string::npos, strPrivate.find( "publicExponent: 65537" ) );
	// The public key openssl derives from our private key is byte for byte ours.
	CScratchFile derived;
	RunCommand( "openssl pkey -inform DER -in " + privateFile.Path() + " -pubout -outform DER -out " + derived.Path(), &nStatus );
	EXPECT_EQ( 0, nStatus );
	EXPECT_EQ( RawData( publicKey ), ReadBinaryFile( derived.Path() ) );
	RunCommand( "openssl pkey -pubin -inform DER -in " + publicFile.Path() + " -noout 2>&1", &nStatus );
	EXPECT_EQ( 0, nStatus );

	// The same derivation through our own code: GetPublicKey must give the key that
	// RSAGenerateKeys stored.
	CRSAPublicKey fromPrivate;
	privateKey.GetPublicKey( &fromPrivate );
	EXPECT_TRUE( fromPrivate == publicKey );
}

TEST( CryptoRSA, OAEPBlocksAndCapacity )
{
	const TestRSAKeyPair &keys = TestRSAKeyPair1024();
	// 100 bytes do not fit one 86-byte block, so they split into 86 and 14 and need 2 * 128 = 256
	// bytes of ciphertext.
	const std::vector< uint8_t > plain = PatternBytes( 100, 1 );
	std::vector< uint8_t > cipher( 256 );
	{
		CAssertCapture asserts;
		// One byte short of the two blocks; the call must refuse and name both sizes.
		uint32_t cubCipher = 255;
		EXPECT_FALSE( CCrypto::RSAEncrypt( plain.data(), 100, cipher.data(), &cubCipher, keys.publicKey ) );
		EXPECT_EQ( 1, asserts.CountOf( "insufficient output buffer for encryption, needed 256 got 255" ) );
	}
	uint32_t cubCipher = 256;
	ASSERT_TRUE( CCrypto::RSAEncrypt( plain.data(), 100, cipher.data(), &cubCipher, keys.publicKey ) );
	EXPECT_EQ( 256u, cubCipher );

	// 2 * 86: RSADecrypt asks for room for full blocks although only 100 bytes come back.
	std::vector< uint8_t > back( 172 );
	uint32_t cubBack = uint32_t( back.size() );
	ASSERT_TRUE( CCrypto::RSADecrypt( cipher.data(), 256, back.data(), &cubBack, keys.privateKey ) );
	back.resize( cubBack );
	EXPECT_EQ( plain, back );

	// The first block, alone, is what the openssl command decrypts with OAEP.
	CKeyFile privateFile( keys.privateKey );
	int nStatus = -1;
	const std::vector< uint8_t > opened = OpenSSLPkeyutl( "-decrypt -inkey " + privateFile.Path() + " -keyform DER -pkeyopt rsa_padding_mode:oaep",
		std::vector< uint8_t >( cipher.begin(), cipher.begin() + 128 ), &nStatus );
	EXPECT_EQ( 0, nStatus );
	EXPECT_EQ( std::vector< uint8_t >( plain.begin(), plain.begin() + 86 ), opened );
}

TEST( CryptoRSA, DecryptionFailuresAreSilentAndZeroTheOutput )
{
	const TestRSAKeyPair &keys = TestRSAKeyPair1024();
	CKeyFile publicFile( keys.publicKey );
	const std::vector< uint8_t > plain = PatternBytes( 40, 2 );
	int nStatus = -1;
	// The openssl command makes this ciphertext because RSAEncrypt pads only with OAEP.
	const std::vector< uint8_t > v15 = OpenSSLPkeyutl( "-encrypt -pubin -inkey " + publicFile.Path() + " -keyform DER -pkeyopt rsa_padding_mode:pkcs1",
		plain, &nStatus );
	ASSERT_EQ( 0, nStatus );
	ASSERT_EQ( 128u, v15.size() );
	// 86 bytes is the smallest capacity accepted for one block. The 0xcc filler tells a zeroed
	// buffer from an untouched one.
	std::vector< uint8_t > out( 86, 0xcc );
	uint32_t cubOut = 86;
	ASSERT_TRUE( CCrypto::RSADecryptPKCS1v15( v15.data(), 128, out.data(), &cubOut, keys.privateKey ) );
	EXPECT_EQ( plain, std::vector< uint8_t >( out.begin(), out.begin() + cubOut ) );

	// The capture starts here, so the count at the end covers only the failing cases.
	CAssertCapture asserts;
	struct Case
	{
		const char *pchName;
		bool bOAEP;
		std::vector< uint8_t > cipher;
	};
	std::vector< uint8_t > flipped = v15;
	flipped[ 60 ] ^= 0x10;
	const Case cases[] = {
		{ "v1.5 ciphertext as OAEP", true, v15 },
		{ "changed v1.5 ciphertext", false, flipped },
		{ "random bytes", true, PatternBytes( 128, 3 ) },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// The previous case left zeros and a length of 0. Without the refill the zero check would
		// pass on old data, and without the new length the call would stop at the capacity check,
		// which asserts, before decrypting anything.
		std::fill( out.begin(), out.end(), 0xcc );
		cubOut = 86;
		const bool bOK = c.bOAEP ? CCrypto::RSADecrypt( c.cipher.data(), 128, out.data(), &cubOut, keys.privateKey )
								 : CCrypto::RSADecryptPKCS1v15( c.cipher.data(), 128, out.data(), &cubOut, keys.privateKey );
		EXPECT_FALSE( bOK );
		EXPECT_EQ( 0u, cubOut );
		EXPECT_EQ( std::vector< uint8_t >( 86, 0 ), out );
	}
	// A failed decryption must not assert either, since an assertion would tell one failure from
	// another.
	EXPECT_EQ( 0, asserts.Count() ) << asserts.All();
}

TEST( CryptoRSA, SignaturesInteroperateAndNameTheirDigest )
{
	const TestRSAKeyPair &keys = TestRSAKeyPair1024();
	CKeyFile publicFile( keys.publicKey );
	// Longer than the 128-byte modulus, which works because only the digest is signed.
	const std::vector< uint8_t > data = PatternBytes( 333, 4 );
	CScratchFile dataFile;
	WriteBinaryFile( dataFile.Path(), data.data(), data.size() );
	for ( const bool bSHA256 : { false, true } )
	{
		SCOPED_TRACE( bSHA256 ? "SHA-256" : "SHA-1" );
		const std::vector< uint8_t > sig = Sign( bSHA256, data, keys.privateKey );
		ASSERT_EQ( 128u, sig.size() );
		CScratchFile sigFile;
		WriteBinaryFile( sigFile.Path(), sig.data(), sig.size() );
		int nStatus = -1;
		const std::string strVerified = RunCommand( std::string( "openssl dgst " ) + ( bSHA256 ? "-sha256" : "-sha1" ) + " -verify " +
				publicFile.Path() + " -keyform DER -signature " + sigFile.Path() + " " + dataFile.Path(),
			&nStatus );
		EXPECT_EQ( 0, nStatus );
		EXPECT_EQ( "Verified OK", Trimmed( strVerified ) );

		// Exactly one of the two verifiers may accept: the signature carries the identifier of its
		// hash, so a SHA-1 signature fails as SHA-256 and the other way round.
		EXPECT_EQ( !bSHA256, CCrypto::RSAVerifySignature( data.data(), uint32_t( data.size() ), sig.data(), 128, keys.publicKey ) );
		EXPECT_EQ( bSHA256, CCrypto::RSAVerifySignatureSHA256( data.data(), uint32_t( data.size() ), sig.data(), 128, keys.publicKey ) );
		std::vector< uint8_t > changed = data;
		// One flipped bit in the data changes the digest, so the old signature no longer matches.
		changed[ 5 ] ^= 1;
		EXPECT_FALSE( CCrypto::RSAVerifySignature( changed.data(), uint32_t( changed.size() ), sig.data(), 128, keys.publicKey ) );
	}

	// A buffer smaller than the modulus is refused before signing.
	CAssertCapture asserts;
	// One byte less than the 128-byte signature.
	uint8_t rgubSig[ 127 ];
	uint32_t cubSig = sizeof( rgubSig );
	EXPECT_FALSE( CCrypto::RSASign( data.data(), uint32_t( data.size() ), rgubSig, &cubSig, keys.privateKey ) );
	EXPECT_EQ( 1, asserts.CountOf( "Insufficient signature buffer passed to RSASign, got 127 needed 128" ) );
	EXPECT_FALSE( CCrypto::RSASignSHA256( data.data(), uint32_t( data.size() ), rgubSig, &cubSig, keys.privateKey ) );
	// Still 1 after both refusals: the SHA-256 variant returns false without an assertion.
	EXPECT_EQ( 1, asserts.Count() );
}

TEST( CryptoRSA, EveryPKCS8PrefixByteIsChecked )
{
	const TestRSAKeyPair &keys = TestRSAKeyPair1024();
	std::vector< uint8_t > der = RawData( keys.privateKey );
	// SEQUENCE with a two-byte length, then the 18-byte prefix.
	ASSERT_EQ( 0x30, der[ 0 ] );
	ASSERT_EQ( 0x82, der[ 1 ] );
	const std::vector< uint8_t > data = { 1, 2, 3 };
	// The tag, the 0x82 and two length bytes take offsets 0 to 3, so the prefix lies at 4 to 21.
	// The outer header stays intact, and each change is left for the prefix comparison to find.
	for ( size_t i = 4; i < 4 + 18; ++i )
	{
		SCOPED_TRACE( i );
		std::vector< uint8_t > changed = der;
		changed[ i ] ^= 0x01;
		CRSAPrivateKey key;
		// Storing a key does not check the prefix; the damage is found only when the key is used.
		ASSERT_TRUE( key.SetRawData( changed.data(), changed.size() ) );
		CAssertCapture asserts;
		uint8_t rgubSig[ 128 ];
		uint32_t cubSig = sizeof( rgubSig );
		EXPECT_FALSE( CCrypto::RSASign( data.data(), 3, rgubSig, &cubSig, key ) );
		EXPECT_EQ( 1, asserts.CountOf( "invalid PKCS#8 RSA Private Key data" ) );
		// Comes after the count, because this call unwraps the key again and raises the same
		// assertion a second time.
		EXPECT_EQ( 0u, key.GetModulusBytes() );
	}
}

TEST( CryptoRSA, RawPublicOperationDropsTrailingZeros )
{
	const TestRSAKeyPair &keys = TestRSAKeyPair1024();
	CKeyFile privateFile( keys.privateKey );
	// The leading zero keeps the number below the modulus, as the raw operation requires. Bytes 1
	// to 99 are nonzero and 100 to 127 are zero, so trimming must stop at 100 and leave the
	// leading zero alone.
	std::vector< uint8_t > block( 128, 0 );
	for ( int i = 1; i < 100; ++i )
		block[ i ] = uint8_t( i );
	int nStatus = -1;
	// Decrypting without padding is the bare private-key operation: raw = block^d mod n.
	const std::vector< uint8_t > raw = OpenSSLPkeyutl( "-decrypt -inkey " + privateFile.Path() + " -keyform DER -pkeyopt rsa_padding_mode:none",
		block, &nStatus );
	ASSERT_EQ( 0, nStatus );
	ASSERT_EQ( 128u, raw.size() );
	std::vector< uint8_t > out( 128 );
	uint32_t cubOut = 128;
	ASSERT_TRUE( CCrypto::RSAPublicDecrypt_NoPadding( raw.data(), 128, out.data(), &cubOut, keys.publicKey ) );
	EXPECT_EQ( 100u, cubOut );
	EXPECT_EQ( std::vector< uint8_t >( block.begin(), block.begin() + 100 ), std::vector< uint8_t >( out.begin(), out.begin() + 100 ) );
	// One byte less than the trimmed result, so the call must refuse.
	cubOut = 99;
	EXPECT_FALSE( CCrypto::RSAPublicDecrypt_NoPadding( raw.data(), 128, out.data(), &cubOut, keys.publicKey ) );
}

TEST( CryptoDER, HeadersWriteAndRead )
{
	struct Case
	{
		size_t cubLength;
		const char *pchHeader;
	};
	// The cases sit on the edges where the header grows. Lengths up to 127 take a single byte, 128
	// goes straight to two length bytes after 0x82, 65536 needs three and 16777216 four.
	const Case cases[] = {
		{ 0, "0400" }, { 100, "0464" }, { 127, "047f" }, { 128, "04820080" }, { 200, "048200c8" }, { 65535, "0482ffff" },
		{ 65536, "0483010000" }, { 16777216, "048401000000" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.cubLength );
		uint8_t rgubHeader[ 8 ];
		const uint32_t cubHeader = DERWriteHeader( rgubHeader, 0x04, c.cubLength );
		// With null the writer must return the same size as when it writes, because
		// BStorePrivateKey sizes its block that way.
		EXPECT_EQ( cubHeader, DERWriteHeader( nullptr, 0x04, c.cubLength ) );
		EXPECT_EQ( c.pchHeader, BytesToHex( rgubHeader, cubHeader ) );
		// Larger lengths are checked for writing only; reading them back would need up to 16 MB of
		// content.
		if ( c.cubLength > 1000 )
			continue;
		std::vector< uint8_t > buf( rgubHeader, rgubHeader + cubHeader );
		// The buffer ends exactly where the content does, the tightest input the reader has to
		// accept.
		buf.resize( cubHeader + c.cubLength, 0x55 );
		const uint8_t *pubContent = nullptr;
		size_t cubContent = 0;
		ASSERT_TRUE( DERReadHeader( buf.data(), buf.size(), 0x04, &pubContent, &cubContent ) );
		EXPECT_EQ( buf.data() + cubHeader, pubContent );
		EXPECT_EQ( c.cubLength, cubContent );
	}
}

TEST( CryptoDER, MalformedHeadersAreRefusedByName )
{
	struct Case
	{
		std::vector< uint8_t > buf;
		const char *pchAssert;
	};
	// 0x80 announces no length bytes and 0x89 announces nine, more than a 64-bit size can hold.
	// The last case claims 2^64 - 1 bytes of content: 2 + 8 + that length wraps round to 9, below
	// the 11 bytes given, so a plain sum would let it through and the reader has to refuse it all
	// the same.
	const Case cases[] = {
		{ { 0x04 }, "buflen >= 2" },
		{ { 0x30, 0x00 }, "buf[0] == expect_tag" },
		{ { 0x04, 0x80 }, "encoded_len_bytes >= 1" },
		{ { 0x04, 0x89, 1, 1, 1, 1, 1, 1, 1, 1, 1 }, "encoded_len_bytes >= 1" },
		{ { 0x04, 0x82, 0x01 }, "buflen >= 2 + encoded_len_bytes" },
		{ { 0x04, 0x03, 0x01, 0x02 }, "2 + encoded_len_bytes + encoded_len <= buflen" },
		{ { 0x04, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0 }, "2 + encoded_len_bytes + encoded_len <= buflen" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( BytesToHex( c.buf ) );
		CAssertCapture asserts;
		const uint8_t *pubContent = nullptr;
		size_t cubContent = 0;
		EXPECT_FALSE( DERReadHeader( c.buf.data(), c.buf.size(), 0x04, &pubContent, &cubContent ) );
		// Counting by text shows that the expected check refused the input, not merely that some
		// check did.
		EXPECT_EQ( 1, asserts.CountOf( c.pchAssert ) ) << asserts.All();
	}
}
