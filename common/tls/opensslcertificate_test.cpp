// Certificates: the fields agree with what the openssl program reports, host names follow the
// subject-alternative names before the common name, addresses match by the IP entries, and host
// matching takes wildcards only as a whole left-most label.
#include "common/tls/opensslcertificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/crypto/opensslsetup.h"
#include "common/logging/testsupport/recordinglog.h"
#include "common/tls/testsupport/tlstestpki.h"
#include "raro1/ipaddress.h"
#include "rtime.h"

namespace
{
// An owning certificate object read from a PEM file of the test PKI.
std::unique_ptr< COpenSSLCertificate > LoadCertificate( const std::string &strFile )
{
	InitOpenSSLOnce();
	// The BIO reads strPEM in place, so the string has to outlive it.
	const std::string strPEM = CTLSTestPKI::Get().Text( strFile );
	BIO *pBIO = BIO_new_mem_buf( strPEM.data(), ( int )strPEM.size() );
	X509 *pCert = PEM_read_bio_X509( pBIO, nullptr, nullptr, nullptr );
	BIO_free( pBIO );
	// The reference from the PEM read passes to the object, which frees it. A file that does not
	// parse gives a null pointer for the caller to check.
	return std::unique_ptr< COpenSSLCertificate >( pCert ? new COpenSSLCertificate( pCert, true ) : nullptr );
}

// "key=value" of one line of `openssl x509 -noout ...`.
std::string X509Field( const std::string &strFile, const std::string &strOption, const std::string &strKey )
{
	// "compat" prints names in the /CN=... form that X509_NAME_oneline produces, and iso_8601
	// gives dates that can be parsed, so both sides can be compared as text or time.
	std::string strOut = CTLSTestPKI::RunOpenSSL( "x509 -noout -nameopt compat -dateopt iso_8601 " + strOption + " -in '" + CTLSTestPKI::Get().Path( strFile ) + "'" );
	while ( !strOut.empty() && strOut.back() == '\n' )
		strOut.pop_back();
	// The key is cut off: "serial=0A1B" with key "serial=" gives "0A1B". Output that starts
	// otherwise comes back whole behind a "?", so the comparison fails and shows what was printed.
	// An empty key matches any output.
	return strOut.compare( 0, strKey.size(), strKey ) == 0 ? strOut.substr( strKey.size() ) : "?" + strOut;
}

CIPAndPort Address( const char *pchText )
{
	CIPAndPort adr;
	adr.BSetFromString( pchText, &adr.m_usPort );
	return adr;
}

// Copied into standard types so that a failed EXPECT_EQ can print both lists.
std::vector< std::string > HostNames( COpenSSLCertificate &cert, bool *pbResult )
{
	CUtlVector< CUtlString > vecNames;
	*pbResult = cert.GetHostNames( vecNames );
	std::vector< std::string > vec;
	for ( const CUtlString &str : vecNames )
		vec.push_back( str.Get() );
	return vec;
}
} // namespace

TEST( OpenSSLCertificate, FieldsMatchTheOpenSSLProgram )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	for ( const char *pchFile : { "localhost.pem", "ca.pem", "twocn.pem", "sanpair.pem" } )
	{
		SCOPED_TRACE( pchFile );
		std::unique_ptr< COpenSSLCertificate > pCert = LoadCertificate( pchFile );
		ASSERT_TRUE( pCert );
		CUtlString str;
		EXPECT_TRUE( pCert->GetSubjectName( str ) );
		EXPECT_EQ( std::string( str.Get() ), X509Field( pchFile, "-subject", "subject=" ) );
		EXPECT_TRUE( pCert->GetIssuerName( str ) );
		EXPECT_EQ( std::string( str.Get() ), X509Field( pchFile, "-issuer", "issuer=" ) );

		char rgchHash[ 16 ];
		// openssl prints the hash as eight lower-case digits; the padding keeps leading zeros.
		snprintf( rgchHash, sizeof( rgchHash ), "%08x", pCert->GetIssuerHash() );
		EXPECT_EQ( std::string( rgchHash ), X509Field( pchFile, "-issuer_hash", "" ) );

		EXPECT_TRUE( pCert->GetSerialNumber( str ) );
		EXPECT_EQ( std::string( str.Get() ), X509Field( pchFile, "-serial", "serial=" ) );

		EXPECT_TRUE( pCert->GetSHA256Fingerprint( str ) );
		const std::string strFingerprint = str.Get();
		EXPECT_EQ( strFingerprint, X509Field( pchFile, "-fingerprint -sha256", "sha256 Fingerprint=" ) );
		EXPECT_EQ( std::count( strFingerprint.begin(), strFingerprint.end(), ':' ), 31 );

		std::string strNotAfter = X509Field( pchFile, "-enddate", "notAfter=" );
		// openssl puts a space between date and time, as in "2030-01-02 03:04:05Z"; the T makes it
		// the form RTime32FromISO8601 is given.
		std::replace( strNotAfter.begin(), strNotAfter.end(), ' ', 'T' );
		EXPECT_EQ( pCert->GetExpirationTime(), CRTime::RTime32FromISO8601( strNotAfter.c_str() ) ) << strNotAfter;
		// Also catches both sides failing alike: two zeros would satisfy the comparison above.
		EXPECT_GT( pCert->GetExpirationTime(), ( uint32_t )time( nullptr ) );
	}
}

TEST( OpenSSLCertificate, HostNamesAndSubjectFields )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	struct Case
	{
		const char *pchFile;
		std::vector< std::string > vecHostNames;
		const char *pchCommonName;
	};
	// In ipsan.pem the common name is an address while the DNS entry is localhost, so taking the
	// wrong source would show. nosan.pem goes through the fallback to the common name.
	const Case cases[] = {
		{ "sanpair.pem", { "one.test", "two.test" }, "common.test" }, // the DNS entries, never the CN beside them
		{ "nosan.pem", { "common.test" }, "common.test" },
		{ "twocn.pem", { "second.test" }, "second.test" }, // the last entry of an attribute counts
		{ "localhost.pem", { "localhost" }, "localhost" },  // the IP entry is no host name
		{ "ipsan.pem", { "localhost" }, "127.0.0.1" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchFile );
		std::unique_ptr< COpenSSLCertificate > pCert = LoadCertificate( c.pchFile );
		ASSERT_TRUE( pCert );
		bool bResult = false;
		// Compares order and length as well, so an extra common name or a dropped entry fails.
		EXPECT_EQ( HostNames( *pCert, &bResult ), c.vecHostNames );
		EXPECT_TRUE( bResult );
		CUtlString str;
		EXPECT_TRUE( pCert->GetSubjectField( "commonName", str ) );
		EXPECT_STREQ( str.Get(), c.pchCommonName );
	}

	std::unique_ptr< COpenSSLCertificate > pLeaf = LoadCertificate( "localhost.pem" );
	CUtlString str;
	EXPECT_TRUE( pLeaf->GetSubjectField( "organizationName", str ) );
	EXPECT_STREQ( str.Get(), "Kestrel Tests" );
	EXPECT_TRUE( pLeaf->GetIssuerField( "commonName", str ) );
	EXPECT_STREQ( str.Get(), "Kestrel Test CA" );
	// The issuer has no organization, while the subject does: a mix-up of the two names would
	// return true here.
	EXPECT_FALSE( pLeaf->GetIssuerField( "organizationName", str ) );
	// Not a long name OpenSSL knows, so the lookup ends at NID_undef before the certificate is
	// searched.
	EXPECT_FALSE( pLeaf->GetSubjectField( "noSuchAttribute", str ) );
}

TEST( OpenSSLCertificate, AddressesMatchTheIPEntriesAndOnlyWithoutThemTheCommonName )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	struct Case
	{
		const char *pchFile;
		const char *pchAddress;
		bool bMatches;
	};
	// The first case shows that the port plays no part in an entry match, and "[::1]" takes the
	// 16-byte branch. The ipcn.pem pair reaches the exact text comparison; for ipsan.pem the
	// matching common name is refused because the extension is present.
	const Case cases[] = {
		{ "localhost.pem", "127.0.0.1:443", true },
		{ "localhost.pem", "127.0.0.2", false },
		{ "localhost.pem", "[::1]:443", false },
		{ "ipcn.pem", "127.0.0.1", true },  // no SAN: the common name, exactly
		{ "ipcn.pem", "127.0.0.2", false }, // another of this machine's addresses is not 127.0.0.1
		{ "ipsan.pem", "10.1.2.3", true },
		{ "ipsan.pem", "127.0.0.1", false }, // with a SAN its list decides, whatever the common name says
		{ "nosan.pem", "127.0.0.1", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pchFile ) + " " + c.pchAddress );
		std::unique_ptr< COpenSSLCertificate > pCert = LoadCertificate( c.pchFile );
		ASSERT_TRUE( pCert );
		EXPECT_EQ( pCert->BMatchesIPAddress( Address( c.pchAddress ) ), c.bMatches );
	}
}

TEST( OpenSSLCertificate, HostNamesMatchWithWildcardsOnlyAsTheWholeLeftmostLabel )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	struct Case
	{
		const char *pchFile;
		const char *pchHost;
		const char *pchMatched; // null: no match
	};
	// A name match reports the certificate's spelling, so "LocalHost" gives "localhost" and
	// "a.one.test" gives the pattern; an address match reports the text that was asked for. The
	// ipcn.pem case differs from BMatchesIPAddress, which accepts that same common name.
	const Case cases[] = {
		{ "localhost.pem", "localhost", "localhost" },
		{ "localhost.pem", "LocalHost", "localhost" },
		{ "localhost.pem", "localhost.", "localhost" }, // fully qualified
		{ "localhost.pem", "localhost..", nullptr },
		{ "localhost.pem", "127.0.0.1", "127.0.0.1" }, // an address by the IP entries
		{ "localhost.pem", "::1", nullptr },
		{ "localhost.pem", "other.test", nullptr },
		{ "localhostdns.pem", "localhost", "localhost" },
		{ "localhostdns.pem", "127.0.0.1", nullptr }, // no IP entry, and a DNS name never stands for an address
		{ "wildcards.pem", "a.one.test", "*.one.test" },
		{ "wildcards.pem", "a.b.one.test", nullptr }, // one label only
		{ "wildcards.pem", "one.test", nullptr },
		{ "wildcards.pem", "foo.two.test", nullptr }, // a wildcard inside a label is no wildcard
		{ "wildcards.pem", "a.b.c.d", nullptr },      // "*.*.*.*" matches nothing
		{ "wildcards.pem", "1.2.3.4", nullptr },      // nor does it stand for an address
		{ "wildcards.pem", "10.0.0.7", "10.0.0.7" },
		{ "nosan.pem", "common.test", "common.test" }, // the common name of a certificate that lists no names
		{ "ipcn.pem", "127.0.0.1", nullptr },           // an address is never matched by a common name
		{ "localhost.pem", "", nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pchFile ) + " " + c.pchHost );
		std::unique_ptr< COpenSSLCertificate > pCert = LoadCertificate( c.pchFile );
		ASSERT_TRUE( pCert );
		// A leftover value shows that a refused host, the empty one included, clears the output.
		CUtlString strMatched( "stale" );
		EXPECT_EQ( pCert->BMatchesHostName( c.pchHost, &strMatched ), c.pchMatched != nullptr );
		EXPECT_STREQ( strMatched.Get(), c.pchMatched ? c.pchMatched : "" );
	}
}

TEST( OpenSSLCertificate, PEMCopyAndSizeQuery )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	std::unique_ptr< COpenSSLCertificate > pCert = LoadCertificate( "localhost.pem" );
	const std::string strFile = CTLSTestPKI::Get().Text( "localhost.pem" );
	uint32_t cubRequired = 0;
	EXPECT_TRUE( pCert->GetPEM( nullptr, 0, &cubRequired ) );
	// Equal sizes hold only while the file is the bare PEM block, with no text around it, and the
	// count leaves out the terminator.
	EXPECT_EQ( cubRequired, strFile.size() );

	// Exactly the text's length, one byte short of what the copy needs.
	std::vector< char > vecSmall( strFile.size() );
	EXPECT_FALSE( pCert->GetPEM( vecSmall.data(), ( uint32_t )vecSmall.size(), &cubRequired ) ) << "no room for the terminator";
	std::vector< char > vecFits( strFile.size() + 1 );
	EXPECT_TRUE( pCert->GetPEM( vecFits.data(), ( uint32_t )vecFits.size(), &cubRequired ) );
	EXPECT_EQ( cubRequired, strFile.size() + 1 );
	// Built without a length, so it relies on the terminator GetPEM wrote.
	EXPECT_EQ( std::string( vecFits.data() ), strFile );
}

TEST( OpenSSLCertificate, PrinterWritesTheFieldsInOrder )
{
	ASSERT_TRUE( CTLSTestPKI::Get().BValid() );
	// Sets the console group to the levels LogCertificateLine logs with, 2 for the console and 1
	// for the log file.
	CScopedSpewGroupLevels levels( k_ESpewConsole, 2, 1 );
	CScopedRecordingLog log;
	PrintPEMCertificate( CTLSTestPKI::Get().Text( "sanpair.pem" ).c_str() );
	// Must add no line: the exact comparison at the end would fail on one.
	PrintSSLCertificate( nullptr );
	// Log events can still sit in the queue; they are flushed before Events() is read.
	CLogger::FlushEventQueue( false );

	std::unique_ptr< COpenSSLCertificate > pCert = LoadCertificate( "sanpair.pem" );
	CUtlString strSerial;
	pCert->GetSerialNumber( strSerial );
	char rgchExpiration[ 128 ];
	CRTime::RTime32Strftime( rgchExpiration, pCert->GetExpirationTime(), "%Y-%m-%dT%H:%M:%SZ", false );
	char rgchHash[ 32 ];
	snprintf( rgchHash, sizeof( rgchHash ), "0x%08X", pCert->GetIssuerHash() );
	// Serial, expiration and hash come from the certificate, so this checks their printed form and
	// order, not the values, which the first test compares with openssl. Issuer and subject agree,
	// as in a self-signed certificate.
	const std::vector< std::string > vecExpected = {
		"\t\tIssuer: /CN=common.test\n",
		std::string( "\t\tIssuer hash: " ) + rgchHash + "\n",
		"\t\tSubject: /CN=common.test\n",
		std::string( "\t\tExpiration: " ) + rgchExpiration + "\n",
		std::string( "\t\tSerial: " ) + strSerial.Get() + "\n",
		"\t\tHostnames:\n",
		"\t\t\tone.test\n",
		"\t\t\ttwo.test\n",
	};
	std::vector< std::string > vecLines;
	for ( const RecordedEvent_t &event : log.Instance().Events() )
	{
		EXPECT_EQ( event.m_eGroup, k_ESpewConsole );
		EXPECT_EQ( event.m_nConsoleLevel, 2 );
		EXPECT_EQ( event.m_nLogFileLevel, 1 );
		vecLines.push_back( event.m_strText );
	}
	EXPECT_EQ( vecLines, vecExpected );
}
