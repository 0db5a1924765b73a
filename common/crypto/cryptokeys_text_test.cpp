// Key text forms against the reference tools: OpenSSH lines and private-key files with ssh-keygen,
// RSA PEM, Base64, hex and DER with openssl.
#include "common/crypto/cryptokeys.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_test_tools.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlstring.h"

namespace
{
std::string PublicLine( const CECSigningPublicKey &key, const char *pchComment )
{
	uint32_t cch = 0;
	EXPECT_TRUE( key.GetAsOpenSSHPublicKey( nullptr, 0, &cch, pchComment ) );
	std::string str( cch, '\0' );
	EXPECT_TRUE( key.GetAsOpenSSHPublicKey( str.data(), cch, &cch, pchComment ) );
	str.resize( strlen( str.c_str() ) );
	return str;
}

std::string PrivateText( const CECSigningPrivateKey &key )
{
	uint32_t cch = 0;
	EXPECT_TRUE( key.GetAsOpenSSHPrivateKey( nullptr, 0, &cch ) );
	std::string str( cch, '\0' );
	EXPECT_TRUE( key.GetAsOpenSSHPrivateKey( str.data(), cch, &cch ) );
	str.resize( strlen( str.c_str() ) );
	return str;
}

template < typename TKey >
std::string PEMText( const TKey &key )
{
	uint32_t cch = 0;
	EXPECT_TRUE( key.GetAsPEM( nullptr, 0, &cch ) );
	std::string str( cch, '\0' );
	EXPECT_TRUE( key.GetAsPEM( str.data(), cch, &cch ) );
	str.resize( strlen( str.c_str() ) );
	return str;
}

// The binary form inside an OpenSSH private-key text, and back.
std::vector< uint8_t > OpenSSHBinary( const std::string &strText )
{
	uint32_t cchBody = uint32_t( strText.size() );
	const char *pchBody = CCrypto::LocatePEMData( strText.c_str(), &cchBody, "OPENSSH PRIVATE KEY" );
	std::vector< uint8_t > vec( cchBody );
	uint32_t cub = cchBody;
	EXPECT_TRUE( pchBody && CCrypto::Base64Decode( pchBody, cchBody, vec.data(), &cub, true ) );
	vec.resize( cub );
	return vec;
}

std::string OpenSSHText( const std::vector< uint8_t > &vec, const char *pszLineBreak )
{
	return std::string( "-----BEGIN OPENSSH PRIVATE KEY-----" ) + pszLineBreak +
		CCrypto::Base64EncodeToString( vec.data(), uint32_t( vec.size() ), pszLineBreak ).Get() +
		"-----END OPENSSH PRIVATE KEY-----" + pszLineBreak;
}

// A private directory for key files; files holding secrets are made readable by the owner only.
class CKeyDir
{
public:
	CKeyDir()
	{
		const char *pszTmp = getenv( "TMPDIR" );
		std::string str = std::string( pszTmp && *pszTmp ? pszTmp : "/tmp" ) + "/kestrel-keytext-XXXXXX";
		m_strDir = mkdtemp( str.data() ) ? str : "";
	}
	~CKeyDir() { RunCommand( "rm -rf '" + m_strDir + "'" ); }
	std::string Path( const char *pszName ) const { return m_strDir + "/" + pszName; }
	std::string WriteSecret( const char *pszName, const std::string &strText ) const
	{
		// Created readable by the owner only before anything is written (the directory is 0700 too).
		const std::string strPath = Path( pszName );
		const int fd = open( strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600 );
		if ( fd >= 0 )
			close( fd );
		WriteText( strPath, strText );
		return strPath;
	}

private:
	std::string m_strDir;
};

bool LoadText( CCryptoKeyBase &key, std::string strText )
{
	const bool bLoaded = key.LoadFromAndWipeBuffer( strText.data(), strText.size() );
	EXPECT_EQ( std::string( strText.size(), '\0' ), strText ) << "input not zeroed";
	return bLoaded;
}

void SeedKey( CECSigningPrivateKey &key )
{
	ASSERT_TRUE( key.SetFromHexEncodedString( k_szSeedHex ) );
}
} // namespace

TEST( KeyTextOpenSSHPublic, LineReadsBackAndSizesAreExact )
{
	CECSigningPrivateKey priv;
	SeedKey( priv );
	CECSigningPublicKey pub;
	ASSERT_TRUE( priv.GetPublicKey( &pub ) );

	uint32_t cch = 0;
	ASSERT_TRUE( pub.GetAsOpenSSHPublicKey( nullptr, 0, &cch, nullptr ) );
	EXPECT_EQ( 82u, cch );
	char rgch[ 82 ];
	EXPECT_FALSE( pub.GetAsOpenSSHPublicKey( rgch, 81, nullptr, nullptr ) );
	ASSERT_TRUE( pub.GetAsOpenSSHPublicKey( rgch, 82, &cch, nullptr ) );
	EXPECT_EQ( strlen( rgch ) + 1, cch );
	EXPECT_EQ( 0, strncmp( rgch, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI", 37 ) ) << rgch;
	ASSERT_TRUE( pub.GetAsOpenSSHPublicKey( nullptr, 0, &cch, "me@host" ) );
	EXPECT_EQ( 90u, cch );

	for ( const char *pchComment : { (const char *)nullptr, "me@host" } )
	{
		const std::string strLine = PublicLine( pub, pchComment );
		SCOPED_TRACE( strLine );
		CECSigningPublicKey back;
		EXPECT_TRUE( LoadText( back, strLine ) );
		EXPECT_TRUE( back == pub );
	}

	const std::string strBody = PublicLine( pub, nullptr ).substr( 12 );
	uint8_t rgubOtherBlob[ 51 ];
	uint32_t cub = sizeof( rgubOtherBlob );
	ASSERT_TRUE( CCrypto::Base64Decode( strBody.c_str(), rgubOtherBlob, &cub, false ) );
	rgubOtherBlob[ 14 ] = '8'; // "ssh-ed25518"
	const std::string strOtherType = std::string( "ssh-ed25519 " ) + CCrypto::Base64EncodeToString( rgubOtherBlob, cub, nullptr ).Get();
	for ( const std::string &strBad : { "ssh-rsa " + strBody, "ecdsa-sha2-nistp256 " + strBody, std::string( "ssh-ed25519 " ),
			  "ssh-ed25519 " + strBody.substr( 0, 40 ), strOtherType } )
	{
		SCOPED_TRACE( strBad );
		CECSigningPublicKey key;
		ASSERT_TRUE( priv.GetPublicKey( &key ) );
		EXPECT_FALSE( LoadText( key, strBad ) );
		EXPECT_FALSE( key.IsValid() );
	}
}

TEST( KeyTextOpenSSHPrivate, InteroperatesWithSshKeygen )
{
	CKeyDir dir;
	int nStatus = -1;
	RunCommand( "ssh-keygen -q -t ed25519 -N '' -C test -f '" + dir.Path( "id" ) + "'", &nStatus );
	ASSERT_EQ( 0, nStatus );

	CECSigningPrivateKey priv;
	ASSERT_TRUE( LoadText( priv, ReadText( dir.Path( "id" ) ) ) );
	CECSigningPublicKey pubFromFile;
	ASSERT_TRUE( LoadText( pubFromFile, ReadText( dir.Path( "id.pub" ) ) ) );
	CECSigningPublicKey pubDerived;
	ASSERT_TRUE( priv.GetPublicKey( &pubDerived ) );
	EXPECT_TRUE( pubDerived == pubFromFile );

	// Our text of the same key is what ssh-keygen reads, and it names the same public key.
	CECSigningPrivateKey seeded;
	SeedKey( seeded );
	CECSigningPublicKey seededPublic;
	ASSERT_TRUE( seeded.GetPublicKey( &seededPublic ) );
	const std::string strOurs = PrivateText( seeded );
	EXPECT_EQ( std::string::npos, strOurs.find( '\r' ) );
	const std::vector< uint8_t > vecBinary = OpenSSHBinary( strOurs );
	const size_t ibSection = 15 + 20 + 4 + 55;
	ASSERT_GT( vecBinary.size(), ibSection + 4 );
	EXPECT_EQ( vecBinary.size() - ibSection - 4, size_t( vecBinary[ ibSection + 3 ] ) );
	EXPECT_EQ( 0u, vecBinary[ ibSection + 3 ] % 8u );
	EXPECT_EQ( 0, memcmp( "\x00\x00\x00\x00\x01\x02\x03\x04\x05", &vecBinary[ vecBinary.size() - 9 ], 9 ) );
	const std::string strPath = dir.WriteSecret( "ours", strOurs );
	const std::string strPrinted = Trimmed( RunCommand( "ssh-keygen -y -f '" + strPath + "' 2>&1", &nStatus ) );
	EXPECT_EQ( 0, nStatus ) << strPrinted;
	EXPECT_EQ( PublicLine( seededPublic, nullptr ), strPrinted );

	CECSigningPrivateKey back;
	ASSERT_TRUE( LoadText( back, strOurs ) );
	EXPECT_TRUE( back == seeded );
}

TEST( KeyTextOpenSSHPrivate, ReaderTakesOlderFormAndRefusesBadFiles )
{
	CECSigningPrivateKey seeded;
	SeedKey( seeded );
	const std::vector< uint8_t > vecOurs = OpenSSHBinary( PrivateText( seeded ) );
	// Layout: magic 15, cipher block 20, count 4, blob 4 + 51, then the section length and the section.
	const size_t ibSection = 15 + 20 + 4 + 55;
	const size_t ibSeed = ibSection + 4 + 8 + 15 + 36 + 4;

	// CRLF armour, no comment and no padding: the section ends after the seed and public key.
	std::vector< uint8_t > vecOld( vecOurs.begin(), vecOurs.begin() + ibSeed + 64 );
	const uint32_t cubOldSection = uint32_t( vecOld.size() - ibSection - 4 );
	vecOld[ ibSection + 2 ] = uint8_t( cubOldSection >> 8 );
	vecOld[ ibSection + 3 ] = uint8_t( cubOldSection );
	CECSigningPrivateKey old;
	EXPECT_TRUE( LoadText( old, OpenSSHText( vecOld, "\r\n" ) ) );
	EXPECT_TRUE( old == seeded );

	{
		std::vector< uint8_t > vec( vecOurs.begin(), vecOurs.begin() + 15 );
		const uint8_t rgubCipher[] = { 0, 0, 0, 10, 'a', 'e', 's', '2', '5', '6', '-', 'c', 't', 'r' };
		vec.insert( vec.end(), rgubCipher, rgubCipher + sizeof( rgubCipher ) );
		vec.insert( vec.end(), vecOurs.begin() + 23, vecOurs.end() );
		CAssertCapture asserts;
		CECSigningPrivateKey key;
		SeedKey( key );
		EXPECT_FALSE( LoadText( key, OpenSSHText( vec, "\n" ) ) );
		EXPECT_EQ( 1, asserts.CountOf( "Tried to use encrypted OpenSSH private key" ) ) << asserts.All();
		EXPECT_FALSE( key.IsValid() );
	}
	{
		// A different seed beside the file's public key.
		std::vector< uint8_t > vec = vecOurs;
		vec[ ibSeed ] ^= 1;
		CAssertCapture asserts;
		CECSigningPrivateKey key;
		EXPECT_FALSE( LoadText( key, OpenSSHText( vec, "\n" ) ) );
		EXPECT_EQ( 1, asserts.CountOf( "Ed25519 key public doesn't match private!" ) ) << asserts.All();
		EXPECT_FALSE( key.IsValid() );
	}
	struct Case
	{
		const char *pszName;
		size_t ib;
	};
	const Case damaged[] = {
		{ "magic", 3 },
		{ "key count", 15 + 20 + 3 },
		{ "second check value", ibSection + 4 + 7 },
		{ "section public key", ibSection + 4 + 8 + 15 + 4 + 5 },
		{ "public key after the seed", ibSeed + 40 },
	};
	for ( const Case &c : damaged )
	{
		SCOPED_TRACE( c.pszName );
		std::vector< uint8_t > vec = vecOurs;
		vec[ c.ib ] ^= 0x40;
		CECSigningPrivateKey key;
		EXPECT_FALSE( LoadText( key, OpenSSHText( vec, "\n" ) ) );
		EXPECT_FALSE( key.IsValid() );
	}
	std::vector< uint8_t > vecCut( vecOurs.begin(), vecOurs.begin() + ibSeed + 10 );
	CECSigningPrivateKey cut;
	EXPECT_FALSE( LoadText( cut, OpenSSHText( vecCut, "\n" ) ) );
}

TEST( KeyTextRSA, OneKeyLoadsFromEveryForm )
{
	CKeyDir dir;
	int nStatus = -1;
	const std::string strPriv = dir.Path( "rsa.pem" );
	RunCommand( "umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + strPriv + "' 2>/dev/null", &nStatus );
	ASSERT_EQ( 0, nStatus );
	const std::string strPub = dir.Path( "rsa.pub.pem" );
	RunCommand( "openssl pkey -in '" + strPriv + "' -pubout -out '" + strPub + "'", &nStatus );
	ASSERT_EQ( 0, nStatus );
	RunCommand( "umask 077 && openssl pkcs8 -topk8 -nocrypt -in '" + strPriv + "' -outform DER -out '" + strPriv + ".der'", &nStatus );
	ASSERT_EQ( 0, nStatus );
	RunCommand( "openssl pkey -pubin -in '" + strPub + "' -outform DER -out '" + strPub + ".der'", &nStatus );
	ASSERT_EQ( 0, nStatus );

	CCryptoAllocCheck allocCheck;
	for ( const std::string &strPEMPath : { strPriv, strPub } )
	{
		const std::vector< uint8_t > vecDER = ReadBinaryFile( strPEMPath + ".der" );
		const std::string strBase64 = CCrypto::Base64EncodeToString( vecDER.data(), uint32_t( vecDER.size() ), nullptr ).Get();
		char rgchHex[ 4096 ];
		ASSERT_TRUE( CCrypto::HexEncode( vecDER.data(), uint32_t( vecDER.size() ), rgchHex, sizeof( rgchHex ) ) );
		const std::string forms[] = { ReadText( strPEMPath ), strBase64, rgchHex, std::string( vecDER.begin(), vecDER.end() ) };
		const bool bPrivate = strPEMPath == strPriv;
		for ( const std::string &strForm : forms )
		{
			SCOPED_TRACE( strPEMPath + ": " + strForm.substr( 0, 12 ) );
			CRSAPrivateKey priv;
			CRSAPublicKey pub;
			CCryptoKeyBase &key = bPrivate ? static_cast< CCryptoKeyBase & >( priv ) : pub;
			ASSERT_TRUE( LoadText( key, strForm ) );
			EXPECT_TRUE( key.BRawDataEquals( vecDER.data(), vecDER.size() ) );
		}
		CRSAPublicKey garbage;
		EXPECT_FALSE( LoadText( garbage, "MZ not a key" ) );
	}
	EXPECT_EQ( 0, allocCheck.Alloc().UnwipedFrees() );
}

TEST( KeyTextRSA, PEMWriterIsReadByOpenSSLAndLabelsKeepKindsApart )
{
	TestRSAKeyPair &keys = TestRSAKeyPair1024();
	CKeyDir dir;
	const std::string strPrivPEM = PEMText( keys.privateKey );
	const std::string strPubPEM = PEMText( keys.publicKey );
	EXPECT_EQ( 0u, strPrivPEM.find( "-----BEGIN PRIVATE KEY-----\r\n" ) );
	EXPECT_EQ( 0u, strPubPEM.find( "-----BEGIN PUBLIC KEY-----\r\n" ) );

	int nStatus = -1;
	const std::string strPrivPath = dir.WriteSecret( "priv.pem", strPrivPEM );
	const std::string strPubPath = dir.WriteSecret( "pub.pem", strPubPEM );
	const std::string strPrivDER = RunCommand( "openssl pkcs8 -topk8 -nocrypt -in '" + strPrivPath + "' -outform DER", &nStatus );
	EXPECT_EQ( 0, nStatus );
	EXPECT_TRUE( keys.privateKey.BRawDataEquals( strPrivDER.data(), strPrivDER.size() ) );
	const std::string strPubDER = RunCommand( "openssl pkey -pubin -in '" + strPubPath + "' -outform DER", &nStatus );
	EXPECT_EQ( 0, nStatus );
	EXPECT_TRUE( keys.publicKey.BRawDataEquals( strPubDER.data(), strPubDER.size() ) );

	uint32_t cch = 0;
	ASSERT_TRUE( keys.publicKey.GetAsPEM( nullptr, 0, &cch ) );
	std::vector< char > vecSmall( strPubPEM.size() );
	EXPECT_FALSE( keys.publicKey.GetAsPEM( vecSmall.data(), uint32_t( vecSmall.size() ), nullptr ) );

	CRSAPrivateKey privBack;
	EXPECT_TRUE( privBack.SetFromPEM( strPrivPEM.c_str(), uint32_t( strPrivPEM.size() ) ) );
	EXPECT_TRUE( privBack == keys.privateKey );
	CRSAPublicKey pubFromPrivate;
	EXPECT_FALSE( pubFromPrivate.SetFromPEM( strPrivPEM.c_str(), uint32_t( strPrivPEM.size() ) ) );
	EXPECT_FALSE( pubFromPrivate.IsValid() );
	CRSAPublicKey pubBack;
	EXPECT_TRUE( pubBack.SetFromPEM( strPubPEM.c_str(), uint32_t( strPubPEM.size() ) ) );
	EXPECT_TRUE( pubBack == keys.publicKey );
	CRSAPublicKey empty;
	EXPECT_FALSE( empty.GetAsPEM( nullptr, 0, &cch ) );
}
