// Test helper: the certificates and keys of the TLS tests, made at test time with the openssl program
// in a private scratch directory: a test CA, a second CA that trusts nothing of ours, the leaf
// "localhost" (SAN DNS:localhost and IP:127.0.0.1) and "localhostdns" (DNS:localhost only) signed by the
// test CA, a few self-signed leaves with particular names, and on request a chain of eleven CAs. EC
// P-256 keys throughout. Made once per test process, on first use.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "raro1/testsupport/commandoutput.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

class CTLSTestPKI
{
public:
	static const CTLSTestPKI &Get()
	{
		static CTLSTestPKI s_pki;
		return s_pki;
	}

	bool BValid() const { return m_bValid; }
	std::string Path( const std::string &strName ) const { return m_dir.Path( strName ); }
	std::string Text( const std::string &strName ) const { return ReadText( Path( strName ) ); }

	// The openssl program, and its output for a command line (after the program's name).
	static std::string OpenSSL() { return KESTREL_OPENSSL_PROGRAM; }
	static std::string RunOpenSSL( const std::string &strArgs, int *pnStatus = nullptr )
	{
		return RunCommand( OpenSSL() + " " + strArgs + " 2>/dev/null", pnStatus );
	}

	// "chain11_leaf.pem"/".key" presented with "chain11_chain.pem" (ten intermediates); "chain11_root.pem"
	// is the anchor. Made on first call; false when the program failed.
	bool BMakeLongChain() const
	{
		if ( m_bLongChain )
			return true;
		std::string strIssuer = "chain11_root";
		if ( !BMakeCertificate( strIssuer, "/CN=Kestrel Chain Root", "", "", true ) )
			return false;
		std::string strChain;
		for ( int i = 1; i <= 10; ++i )
		{
			const std::string strName = "chain11_ca" + std::to_string( i );
			if ( !BMakeCertificate( strName, "/CN=Kestrel Chain CA " + std::to_string( i ), strIssuer, "", true ) )
				return false;
			strChain = Text( strName + ".pem" ) + strChain;
			strIssuer = strName;
		}
		if ( !BMakeCertificate( "chain11_leaf", "/CN=localhost", strIssuer, "DNS:localhost,IP:127.0.0.1", false ) )
			return false;
		FILE *pFile = fopen( Path( "chain11_chain.pem" ).c_str(), "w" );
		if ( !pFile )
			return false;
		fputs( strChain.c_str(), pFile );
		fclose( pFile );
		m_bLongChain = true;
		return true;
	}

	// Makes name.key and name.pem in the directory, issued by strIssuer's pair (self-signed without one).
	// A CA gets basic constraints CA:TRUE.
	bool BMakeCertificate( const std::string &strName, const std::string &strSubject, const std::string &strIssuer, const std::string &strSAN, bool bCA ) const
	{
		const std::string strKey = Path( strName + ".key" );
		const std::string strCert = Path( strName + ".pem" );
		const std::string strConfig = Path( strName + ".cnf" );
		FILE *pConfig = fopen( strConfig.c_str(), "w" );
		if ( !pConfig )
			return false;
		fprintf( pConfig, "[req]\ndistinguished_name=dn\nx509_extensions=ext\n[dn]\n[ext]\nbasicConstraints=critical,CA:%s\n", bCA ? "TRUE" : "FALSE" );
		if ( bCA )
			fprintf( pConfig, "keyUsage=critical,keyCertSign,cRLSign\n" );
		if ( !strSAN.empty() )
			fprintf( pConfig, "subjectAltName=%s\n", strSAN.c_str() );
		fclose( pConfig );

		int nStatus = -1;
		RunOpenSSL( "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + strKey + "'", &nStatus );
		if ( nStatus != 0 )
			return false;
		std::string strArgs = "req -new -x509 -config '" + strConfig + "' -key '" + strKey + "' -subj '" + strSubject + "' -days 30 -out '" + strCert + "'";
		if ( !strIssuer.empty() )
			strArgs += " -CA '" + Path( strIssuer + ".pem" ) + "' -CAkey '" + Path( strIssuer + ".key" ) + "'";
		RunOpenSSL( strArgs, &nStatus );
		return nStatus == 0;
	}

private:
	CTLSTestPKI()
	{
		m_bValid = m_dir.IsValid() && BMakeCertificate( "ca", "/CN=Kestrel Test CA", "", "", true ) &&
				   BMakeCertificate( "otherca", "/CN=Kestrel Other CA", "", "", true ) &&
				   BMakeCertificate( "localhost", "/O=Kestrel Tests/CN=localhost", "ca", "DNS:localhost,IP:127.0.0.1", false ) &&
				   BMakeCertificate( "sanpair", "/CN=common.test", "", "DNS:one.test,DNS:two.test", false ) &&
				   BMakeCertificate( "nosan", "/CN=common.test", "", "", false ) &&
				   BMakeCertificate( "twocn", "/CN=first.test/CN=second.test", "", "", false ) &&
				   BMakeCertificate( "ipcn", "/CN=127.0.0.1", "", "", false ) &&
				   BMakeCertificate( "ipsan", "/CN=127.0.0.1", "", "DNS:localhost,IP:10.1.2.3", false ) &&
				   BMakeCertificate( "localhostdns", "/O=Kestrel Tests/CN=localhost", "ca", "DNS:localhost", false ) &&
				   BMakeCertificate( "wildcards", "/CN=wildcards.test", "", "DNS:*.one.test,DNS:f*.two.test,DNS:*.*.*.*,IP:10.0.0.7", false );
	}

	CScratchDir m_dir;
	bool m_bValid = false;
	mutable bool m_bLongChain = false;
};
