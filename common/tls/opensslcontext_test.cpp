// TLS contexts: the suites they offer, what they load (key, certificate, chain, trust store) and the
// verification decisions that do not need a peer.
#include "common/tls/opensslcontext.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging/testsupport/recordinglog.h"
#include "common/tls/opensslcertificate.h"
#include "common/tls/opensslconnection.h"
#include "common/tls/testsupport/tlstestpki.h"
#include "common/tls/testsupport/tlstesttransport.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
// Releases the context it holds.
struct ContextHolder_t
{
	// Takes over the reference that came with new, adding none of its own, and the destructor
	// gives it back. Build a holder directly from a new context and don't copy one: each copy
	// would release the same reference again.
	explicit ContextHolder_t( COpenSSLContext *pContext ) : m_pContext( pContext ) {}
	~ContextHolder_t() { m_pContext->Release(); }
	COpenSSLContext *operator->() const { return m_pContext; }
	COpenSSLContext *Get() const { return m_pContext; }
	COpenSSLContext *m_pContext;
};

// Keeps the stack's order, so callers that compare the result also compare cipher preference. The
// stack stays the caller's to free, and a null stack gives an empty list.
std::vector< std::string > CipherNames( STACK_OF( SSL_CIPHER ) * pCiphers )
{
	std::vector< std::string > vecNames;
	for ( int i = 0; pCiphers && i < sk_SSL_CIPHER_num( pCiphers ); ++i )
		vecNames.push_back( SSL_CIPHER_get_name( sk_SSL_CIPHER_value( pCiphers, i ) ) );
	return vecNames;
}

// What a client would offer for TLS 1.2 and below (the TLS 1.3 suites are the library's own).
std::vector< std::string > OfferedTLS12Suites( COpenSSLContext *pContext )
{
	// The library computes the offered suites per connection, from the cipher list together with
	// the protocol versions and the security level, so a throwaway SSL is needed rather than the
	// context alone.
	SSL *pSSL = SSL_new( pContext->GetSSLCtx() );
	STACK_OF( SSL_CIPHER ) *pCiphers = SSL_get1_supported_ciphers( pSSL );
	std::vector< std::string > vecNames;
	for ( const std::string &strName : CipherNames( pCiphers ) )
	{
		// TLS 1.3 suite names start with "TLS_": TLS_AES_128_GCM_SHA256 is dropped, while
		// ECDHE-RSA-AES128-GCM-SHA256 stays.
		if ( strName.compare( 0, 4, "TLS_" ) != 0 )
			vecNames.push_back( strName );
	}
	// A get1 call hands the stack itself to the caller but not the ciphers in it, so the plain
	// free is the right one. The names were already copied into strings.
	sk_SSL_CIPHER_free( pCiphers );
	SSL_free( pSSL );
	return vecNames;
}

// The openssl program's expansion of a cipher list, TLS 1.3 suites left out.
std::vector< std::string > ReferenceSuites( const std::string &strList )
{
	// The single quotes keep the shell from interpreting the list, so strList must not contain one
	// itself. The program prints the names on one line, separated by colons.
	std::stringstream stream( CTLSTestPKI::RunOpenSSL( "ciphers '" + strList + "'" ) );
	std::vector< std::string > vecNames;
	std::string strName;
	while ( std::getline( stream, strName, ':' ) )
	{
		// The last name carries the line's newline, which would make it differ from the library's
		// name for the same suite.
		while ( !strName.empty() && strName.back() == '\n' )
			strName.pop_back();
		if ( !strName.empty() && strName.compare( 0, 4, "TLS_" ) != 0 )
			vecNames.push_back( strName );
	}
	return vecNames;
}

// The common names of the certificates in the context's trust store.
std::set< std::string > TrustedNames( COpenSSLContext *pContext )
{
	std::set< std::string > setNames;
	// Borrowed from the store, so it is not freed here.
	STACK_OF( X509_OBJECT ) *pObjects = X509_STORE_get0_objects( SSL_CTX_get_cert_store( pContext->GetSSLCtx() ) );
	for ( int i = 0; i < sk_X509_OBJECT_num( pObjects ); ++i )
	{
		// A store can also hold revocation lists, for which this returns null; they are skipped.
		if ( X509 *pCert = X509_OBJECT_get0_X509( sk_X509_OBJECT_value( pObjects, i ) ) )
		{
			CUtlString strName;
			COpenSSLCertificate( pCert, false ).GetSubjectField( "commonName", strName );
			setNames.insert( strName.Get() );
		}
	}
	return setNames;
}

// The caller owns the returned reference and normally hands it to a ContextHolder_t. With no trust
// text an empty string is passed, which the constructor accepts just like null.
COpenSSLContext *ClientContext( uint32_t nFlags = 0, const std::string &strTrust = std::string() )
{
	return new COpenSSLContext( k_ESSLConnectionType_Client, k_ESSLCipherSuiteDefault, nFlags, nullptr, nullptr, strTrust.c_str(), nullptr );
}
} // namespace

// The expected lists are written out instead of taken from the header's constants, so a change to
// a constant fails here until the table is changed too.
TEST( OpenSSLContext, OffersOnlyForwardSecretAEADSuitesAtTheDefaultLevel )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	struct Case
	{
		ESSLConnectionType eType;
		// A plain int, so that the table can hold 5, which is no enumerator. The cast at
		// construction is well defined because the enum has a fixed underlying type.
		int eSuite;
		const char *pchList;
		int cAsserts;
	};
	const Case cases[] = {
		{ k_ESSLConnectionType_Client, k_ESSLCipherSuiteDefault, "ECDHE+AESGCM:ECDHE+CHACHA20", 0 },
		{ k_ESSLConnectionType_Server, k_ESSLCipherSuiteDefault, "ECDHE+AESGCM:ECDHE+CHACHA20", 0 },
		{ k_ESSLConnectionType_Client, k_ESSLCipherSuiteMaxSecurity, "ECDHE+AESGCM:ECDHE+CHACHA20", 0 },
		{ k_ESSLConnectionType_Client, 5, "ECDHE+AESGCM:ECDHE+CHACHA20", 1 }, // unknown: reported, then the maximum
		{ k_ESSLConnectionType_Client, k_ESSLCipherSuitePSK, "PSK-AES128-GCM-SHA256:PSK-AES128-CBC-SHA", 0 },
		{ k_EDTLSConnectionType_Client, k_ESSLCipherSuiteDefault, "ECDHE+AESGCM:ECDHE+CHACHA20", 0 },
	};
	// A fresh context supplies the library's own security level, which depends on how the library
	// was built and configured. The test asks that our contexts leave it alone, not that it has a
	// certain value.
	SSL_CTX *pDefault = SSL_CTX_new( TLS_method() );
	const int nDefaultLevel = SSL_CTX_get_security_level( pDefault );
	SSL_CTX_free( pDefault );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::to_string( c.eType ) + "/" + std::to_string( c.eSuite ) );
		// Must exist before the context: the assertion about an unknown suite is raised inside the
		// constructor.
		CAssertCapture asserts;
		ContextHolder_t context( new COpenSSLContext( c.eType, ESSLCipherSuite( c.eSuite ), 0, nullptr, nullptr, nullptr, nullptr ) );
		EXPECT_EQ( asserts.CountOf( "Unknown cipher suite! using k_ESSLCipherSuiteMaxSecurity" ), c.cAsserts );
		// The total is compared as well, so an assertion with any other text fails the case too.
		EXPECT_EQ( asserts.Count(), c.cAsserts ) << asserts.All();

		// A server sends no offer, so its configured list is read from the context. The lambda is
		// called on the spot, and runs for server types alone.
		const std::vector< std::string > vecOffered = BIsServerSSLConnectionType( c.eType ) ? [ & ] {
			std::vector< std::string > vec;
			for ( const std::string &strName : CipherNames( SSL_CTX_get_ciphers( context->GetSSLCtx() ) ) )
				if ( strName.compare( 0, 4, "TLS_" ) != 0 )
					vec.push_back( strName );
			return vec;
		}()
																							 : OfferedTLS12Suites( context.Get() );
		// Vector equality includes the order, so a reordered preference list fails even when the
		// suites are the same.
		EXPECT_EQ( vecOffered, ReferenceSuites( c.pchList ) );
		for ( const std::string &strName : vecOffered )
		{
			// Substring matches, so "DES" also catches triple-DES names such as
			// ECDHE-RSA-DES-CBC3-SHA.
			for ( const char *pchWeak : { "RC4", "DES", "CAMELLIA", "NULL", "EXP" } )
				EXPECT_EQ( strName.find( pchWeak ), std::string::npos ) << strName;
		}
		EXPECT_EQ( SSL_CTX_get_security_level( context->GetSSLCtx() ), nDefaultLevel );
	}
}

// The bits 0x20 and 0x01 have no constant in the header. 0x31 is both of them plus session tickets
// (0x10), and none of it may lower the minimum version.
TEST( OpenSSLContext, TLS12IsTheOldestVersionWhateverTheFlags )
{
	for ( const uint32_t nFlags : { 0u, 0x20u, 0x31u } )
	{
		SCOPED_TRACE( nFlags );
		ContextHolder_t tls( ClientContext( nFlags ) );
		EXPECT_EQ( SSL_CTX_get_min_proto_version( tls->GetSSLCtx() ), TLS1_2_VERSION );
	}
	ContextHolder_t dtls( new COpenSSLContext( k_EDTLSConnectionType_Server, k_ESSLCipherSuiteDefault, 0x20, nullptr, nullptr, nullptr, nullptr ) );
	EXPECT_EQ( SSL_CTX_get_min_proto_version( dtls->GetSSLCtx() ), DTLS1_2_VERSION );
	ContextHolder_t psk( new COpenSSLContext( k_ESSLConnectionType_Client, k_ESSLCipherSuitePSK, 0, nullptr, nullptr, nullptr, nullptr ) );
	EXPECT_EQ( SSL_CTX_get_max_proto_version( psk->GetSSLCtx() ), TLS1_2_VERSION ) << "an empty PSK identity needs TLS 1.2";
}

// 0x06 is both verification bits. 0x15 is 0x10, 0x04 and 0x01: it shows that 0x04 turns
// verification on even without 0x02. 0x18 is tickets plus 0x08, the one row that may move the
// cache mode away from the library's default.
TEST( OpenSSLContext, FlagsSetVerificationTicketsAndTheLibraryCache )
{
	struct Case
	{
		uint32_t nFlags;
		int nVerifyMode;
		bool bTickets;
		long nCacheMode;
	};
	SSL_CTX *pDefault = SSL_CTX_new( TLS_method() );
	const long nDefaultCacheMode = SSL_CTX_get_session_cache_mode( pDefault );
	SSL_CTX_free( pDefault );
	const Case cases[] = {
		{ 0x00, SSL_VERIFY_NONE, false, nDefaultCacheMode },
		{ 0x02, SSL_VERIFY_PEER, false, nDefaultCacheMode },
		{ 0x06, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, false, nDefaultCacheMode },
		{ 0x15, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, true, nDefaultCacheMode },
		{ 0x18, SSL_VERIFY_NONE, true, 0x380 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nFlags );
		ContextHolder_t context( ClientContext( c.nFlags ) );
		EXPECT_EQ( SSL_CTX_get_verify_mode( context->GetSSLCtx() ), c.nVerifyMode );
		// The option is a negative one: tickets are enabled when its bit is clear.
		EXPECT_EQ( ( SSL_CTX_get_options( context->GetSSLCtx() ) & SSL_OP_NO_TICKET ) == 0, c.bTickets );
		EXPECT_EQ( SSL_CTX_get_session_cache_mode( context->GetSSLCtx() ), c.nCacheMode );
		// Depth and timeout do not depend on the flags, so the same values are expected in each
		// row.
		EXPECT_EQ( SSL_CTX_get_verify_depth( context->GetSSLCtx() ), 10 );
		EXPECT_EQ( SSL_CTX_get_timeout( context->GetSSLCtx() ), 600 );
	}
}

TEST( OpenSSLContext, CertificateIsLoadedOnlyWithItsKey )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	CScratchDir dir;
	const std::string strThree = dir.Path( "three.pem" );
	// The order matters: the first certificate is the local one and the others become the chain,
	// so index 0 is ca.pem and index 1 is otherca.pem.
	WriteText( strThree, pki.Text( "localhost.pem" ) + pki.Text( "ca.pem" ) + pki.Text( "otherca.pem" ) );
	const std::string strEncryptedKey = dir.Path( "encrypted.key" );
	CTLSTestPKI::RunOpenSSL( "pkey -in '" + pki.Path( "localhost.key" ) + "' -aes256 -passout pass:sesame -out '" + strEncryptedKey + "'" );
	const std::string strLeafText = pki.Text( "localhost.pem" );
	const std::string strKeyText = pki.Text( "localhost.key" );

	struct Case
	{
		const char *pchName;
		std::string strCertificate;
		std::string strKey;
		const char *pchPassword;
		bool bLoaded;
		// Extra chain certificates, not counting the local one: a file of three gives 2.
		int cChain;
	};
	const Case cases[] = {
		{ "files", pki.Path( "localhost.pem" ), pki.Path( "localhost.key" ), nullptr, true, 0 },
		{ "PEM texts", strLeafText, strKeyText, nullptr, true, 0 },
		{ "three certificates", strThree, pki.Path( "localhost.key" ), nullptr, true, 2 },
		{ "no key", pki.Path( "localhost.pem" ), "", nullptr, false, 0 },
		{ "key of another certificate", pki.Path( "localhost.pem" ), pki.Path( "ca.key" ), nullptr, false, 0 },
		{ "missing certificate file", dir.Path( "missing.pem" ), pki.Path( "localhost.key" ), nullptr, false, 0 },
		{ "missing key file", pki.Path( "localhost.pem" ), dir.Path( "missing.key" ), nullptr, false, 0 },
		{ "encrypted key with its password", pki.Path( "localhost.pem" ), strEncryptedKey, "sesame", true, 0 },
		{ "encrypted key without password", pki.Path( "localhost.pem" ), strEncryptedKey, nullptr, false, 0 },
		{ "encrypted key text, wrong password", strLeafText, ReadText( strEncryptedKey ), "wrong", false, 0 },
	};
	std::unique_ptr< COpenSSLCertificate > pLeaf;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		ContextHolder_t context( new COpenSSLContext( k_ESSLConnectionType_Server, k_ESSLCipherSuiteDefault, 0, c.strCertificate.c_str(),
			c.strKey.c_str(), nullptr, c.pchPassword ) );
		EXPECT_EQ( context->BHasCertificate(), c.bLoaded );
		// The flag and the certificate actually installed in the library's context must agree.
		// Otherwise a server could claim a certificate it cannot present.
		EXPECT_EQ( context->GetLocalCertificate() != nullptr, c.bLoaded );
		EXPECT_EQ( context->GetIntermediateCertificateCount(), c.cChain );
		if ( c.bLoaded )
		{
			COpenSSLCertificate local( context->GetLocalCertificate(), false );
			CUtlString strName;
			local.GetSubjectField( "commonName", strName );
			EXPECT_STREQ( strName.Get(), "localhost" );
			EXPECT_EQ( context->GetCertificateExpiration(), local.GetExpirationTime() );
		}
		else
		{
			// Zero is the expiration when nothing was installed, including when the certificate
			// was readable but its key was not.
			EXPECT_EQ( context->GetCertificateExpiration(), 0u );
		}
	}

	ContextHolder_t context( new COpenSSLContext( k_ESSLConnectionType_Server, k_ESSLCipherSuiteDefault, 0, strThree.c_str(),
		pki.Path( "localhost.key" ).c_str(), nullptr, nullptr ) );
	CUtlString strName;
	COpenSSLCertificate( context->GetIntermediateCertificate( 1 ), false ).GetSubjectField( "commonName", strName );
	EXPECT_STREQ( strName.Get(), "Kestrel Other CA" );
	CAssertCapture asserts;
	// Two chain certificates make 0 and 1 the valid indexes. One past the end is reported and
	// gives null instead of reading outside the stack.
	EXPECT_EQ( context->GetIntermediateCertificate( 2 ), nullptr );
	EXPECT_EQ( asserts.CountOf( "Attempted to access intermediate certificate at index 2. Total intermediates: 2" ), 1 );
	// Adds to the chain loaded by the constructor rather than replacing it: 2 + 1 = 3.
	context->AddCertificateChain( pki.Text( "ca.pem" ).c_str() );
	EXPECT_EQ( context->GetIntermediateCertificateCount(), 3 );
	context->AddCertificateChain( dir.Path( "missing.pem" ).c_str() );
	EXPECT_EQ( asserts.CountOf( "unable to open certificate file '" + dir.Path( "missing.pem" ) + "'" ), 1 );
}

// The key argument may be either PEM text or a file name, so a failure message that quotes the
// argument would write key material to the log.
TEST( OpenSSLContext, KeyTextThatFailsNeverReachesTheLog )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	std::string strDamaged = pki.Text( "localhost.key" );
	// Cuts eight characters from the middle, which leaves the BEGIN and END lines in place: the
	// text is still recognisable as PEM but no longer decodes to the key.
	strDamaged.erase( strDamaged.size() / 2, 8 );
	const std::string strEncrypted = CTLSTestPKI::RunOpenSSL( "pkey -in '" + pki.Path( "localhost.key" ) + "' -aes256 -passout pass:sesame" );
	// Stops here if the program produced nothing usable. An empty text would also make the substr(
	// 40, 20 ) below throw.
	ASSERT_NE( strEncrypted.find( "ENCRYPTED" ), std::string::npos );
	for ( const std::string &strKey : { strDamaged, strEncrypted } )
	{
		CSpewRecorder spew;
		ContextHolder_t context( new COpenSSLContext( k_ESSLConnectionType_Server, k_ESSLCipherSuiteDefault, 0, pki.Path( "localhost.pem" ).c_str(),
			strKey.c_str(), nullptr, "wrong" ) );
		EXPECT_FALSE( context->BHasCertificate() );
		EXPECT_EQ( spew.CountContaining( "SSL Context failed loading private key data: " ), 1 );
		EXPECT_EQ( spew.CountContaining( "PRIVATE KEY" ), 0 );
		// A sample of the key body. In the encrypted text the BEGIN line takes 38 characters with
		// its newline, so offset 40 lies in the first base64 line and the 20 characters do not
		// cross a line end.
		EXPECT_EQ( spew.CountContaining( strKey.substr( 40, 20 ) ), 0 );
	}
}

TEST( OpenSSLContext, TrustedRootsComeFromTheFirstBundleThatExists )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	CScratchDir dir;
	const std::string strMissing = dir.Path( "missing.pem" );
	const std::string strDangling = dir.Path( "dangling.pem" );
	// The link itself exists though its target doesn't. Since links are not followed when looking
	// for a bundle, it counts as present and ends the search.
	ASSERT_EQ( symlink( strMissing.c_str(), strDangling.c_str() ), 0 );
	const std::string strBroken = dir.Path( "broken.pem" );
	WriteText( strBroken, "not a certificate\n" );
	struct Case
	{
		const char *pchName;
		std::string rgstrPaths[ 3 ];
		const char *pchTrusted; // null: nothing loaded
	};
	const Case cases[] = {
		{ "first missing: the second", { strMissing, pki.Path( "ca.pem" ), pki.Path( "otherca.pem" ) }, "Kestrel Test CA" },
		{ "first present", { pki.Path( "otherca.pem" ), pki.Path( "ca.pem" ), strMissing }, "Kestrel Other CA" },
		{ "only the third", { strMissing, strMissing, pki.Path( "ca.pem" ) }, "Kestrel Test CA" },
		{ "a dangling link exists: no fallback", { strDangling, pki.Path( "ca.pem" ), strMissing }, nullptr },
		{ "a broken bundle: no fallback", { strBroken, pki.Path( "ca.pem" ), strMissing }, nullptr },
		{ "none", { strMissing, strMissing, strMissing }, nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// The paths are static, shared by every context in the process, and have to be set before
		// the load below.
		COpenSSLContext::SetTrustedRootPathsForTesting( c.rgstrPaths[ 0 ].c_str(), c.rgstrPaths[ 1 ].c_str(), c.rgstrPaths[ 2 ].c_str() );
		ContextHolder_t context( ClientContext() );
		CAssertCapture asserts;
		// EXPECT rather than ASSERT: a failing case must not leave the function before the
		// system's paths are restored at its end.
		EXPECT_EQ( context->BLoadTrustedRootCertificates(), c.pchTrusted != nullptr );
		EXPECT_EQ( asserts.CountOf( "unable to load trusted SSL root certificates" ), c.pchTrusted ? 0 : 1 );
		const std::set< std::string > setTrusted = TrustedNames( context.Get() );
		// Comparing the whole set also shows that a later bundle was not loaded on top of the
		// first.
		EXPECT_EQ( setTrusted, c.pchTrusted ? std::set< std::string >{ c.pchTrusted } : std::set< std::string >{} );
	}
	COpenSSLContext::SetTrustedRootPathsForTesting( nullptr, nullptr, nullptr );
}

TEST( OpenSSLContext, PreSharedKeyIsReplacedAndAppProtocolIsForServersOnly )
{
	ContextHolder_t context( new COpenSSLContext( k_ESSLConnectionType_Client, k_ESSLCipherSuitePSK, 0, nullptr, nullptr, nullptr, nullptr ) );
	// Starts at -1 so that the zero checked below must have been written by GetPSK.
	int cubPSK = -1;
	EXPECT_EQ( context->GetPSK( &cubPSK ), nullptr );
	EXPECT_EQ( cubPSK, 0 );
	const uint8_t rgubKey[] = { 1, 2, 3, 4, 5 };
	context->SetPSK( rgubKey, sizeof( rgubKey ) );
	const uint8_t *pubKey = context->GetPSK( &cubPSK );
	ASSERT_EQ( cubPSK, 5 );
	EXPECT_EQ( memcmp( pubKey, rgubKey, 5 ), 0 );
	EXPECT_NE( pubKey, rgubKey ) << "the context keeps its own copy";
	// A null key clears the stored one whatever length comes with it.
	context->SetPSK( nullptr, 5 );
	EXPECT_EQ( context->GetPSK( &cubPSK ), nullptr );

	CAssertCapture asserts;
	// Wire form: the byte 2 is the length of the name "h2" that follows.
	context->SetAppProtocol( "\x02h2" );
	EXPECT_EQ( asserts.Count(), 1 ) << "a client advertises nothing";
}

TEST( OpenSSLContext, WholeChainCallbackRejectsWhenNoOwnerDecides )
{
	// Replacing the library's chain check leaves the owner as the only judge: without one the chain fails.
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	ContextHolder_t context( ClientContext() );
	// The cases below call the callback directly, with a store context built by hand, so no
	// handshake or peer is needed.
	context->SetCertVerifyCallback();
	CTLSTestPool pool;
	CTLSTestTransport owner( &pool );
	COpenSSLConnection *pWithOwner = owner.Start( context.Get(), nullptr, nullptr, false );
	COpenSSLConnection *pWithoutOwner = new COpenSSLConnection( nullptr, k_ESSLConnectionType_Client, context.Get(), &pool, nullptr, nullptr );

	BIO *pBIO = BIO_new_file( pki.Path( "localhost.pem" ).c_str(), "r" );
	X509 *pLeaf = PEM_read_bio_X509( pBIO, nullptr, nullptr, nullptr );
	BIO_free( pBIO );
	struct Case
	{
		const char *pchName;
		COpenSSLConnection *pConnection;
		X509 *pCert;
		// Stays true in the rows without an owner or a leaf, so their rejection cannot come from
		// the owner saying no.
		bool bOwnerAccepts;
		int nResult;
		int nError;
	};
	const Case cases[] = {
		{ "owner accepts", pWithOwner, pLeaf, true, 1, X509_V_OK },
		{ "owner rejects", pWithOwner, pLeaf, false, 0, X509_V_ERR_APPLICATION_VERIFICATION },
		{ "no owner", pWithoutOwner, pLeaf, true, 0, X509_V_ERR_APPLICATION_VERIFICATION },
		{ "no leaf", pWithOwner, nullptr, true, 0, X509_V_ERR_CERT_UNTRUSTED },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		owner.m_bAcceptCertificate = c.bOwnerAccepts;
		// A new store context for each case, so an error code set by one cannot be read as the
		// result of the next.
		X509_STORE_CTX *pStoreCtx = X509_STORE_CTX_new();
		X509_STORE_CTX_init( pStoreCtx, SSL_CTX_get_cert_store( context->GetSSLCtx() ), c.pCert, nullptr );
		// During a handshake the library stores the SSL under this index. Planting it here is what
		// lets the callback get from the store context to the connection and its owner.
		X509_STORE_CTX_set_ex_data( pStoreCtx, SSL_get_ex_data_X509_STORE_CTX_idx(), c.pConnection->GetSSLForTesting() );
		EXPECT_EQ( COpenSSLContext::CertVerifyCallback( pStoreCtx, context.Get() ), c.nResult );
		// The return value alone is not enough: the error code is what the library keeps as the
		// verification result, so a rejection must set one.
		EXPECT_EQ( X509_STORE_CTX_get_error( pStoreCtx ), c.nError );
		X509_STORE_CTX_free( pStoreCtx );
	}
	// Freed after the loop because initialising a store context takes no reference to the leaf.
	X509_free( pLeaf );
	pWithoutOwner->Release();
}
