// Test helpers: the peers of the TLS connection tests, each on 127.0.0.1 at a port chosen when it
// runs: openssl s_server with the test PKI's leaf, the scripted python3 server of testdata/, and the
// client contexts the tests connect with.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "common/tls/opensslcontext.h"
#include "common/tls/testsupport/testpeerprocess.h"
#include "common/tls/testsupport/tlstestpki.h"
#include "raro1/ipaddress.h"

// s_server serving the certificate "<strCert>.pem" with its key; the port, or 0.
inline int StartSServer( CTestPeerProcess &peer, const std::vector< std::string > &vecExtraArgs, const std::string &strCert = "localhost" )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	std::vector< std::string > vecArgs = { CTLSTestPKI::OpenSSL(), "s_server", "-accept", "127.0.0.1:0", "-cert", pki.Path( strCert + ".pem" ), "-key",
		pki.Path( strCert + ".key" ) };
	vecArgs.insert( vecArgs.end(), vecExtraArgs.begin(), vecExtraArgs.end() );
	return peer.BStart( vecArgs ) ? peer.WaitForAcceptPort() : 0;
}

// testdata/tlspeer.py with the localhost leaf; the port, or 0.
inline int StartPythonPeer( CTestPeerProcess &peer, const std::vector< std::string > &vecModeArgs )
{
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	std::vector< std::string > vecArgs = { KESTREL_PYTHON3, std::string( KESTREL_TESTDATA_DIR ) + "/tlspeer.py", "--cert", pki.Path( "localhost.pem" ),
		"--key", pki.Path( "localhost.key" ) };
	vecArgs.insert( vecArgs.end(), vecModeArgs.begin(), vecModeArgs.end() );
	return peer.BStart( vecArgs ) ? atoi( peer.WaitForLine( "PORT " ).c_str() ) : 0;
}

// A client context trusting one PEM file of the test PKI (none for an empty name); one reference.
inline COpenSSLContext *TestClientContext( uint32_t nFlags, const std::string &strTrustFile, ESSLCipherSuite eSuite = k_ESSLCipherSuiteDefault )
{
	const std::string strTrust = strTrustFile.empty() ? std::string() : CTLSTestPKI::Get().Path( strTrustFile );
	return new COpenSSLContext( k_ESSLConnectionType_Client, eSuite, nFlags, nullptr, nullptr, strTrust.c_str(), nullptr );
}

inline CIPAndPort LoopbackEndpoint( int nPort )
{
	CIPAndPort adr;
	adr.BSetFromString( "127.0.0.1", nullptr );
	adr.m_usPort = ( uint16_t )nPort;
	return adr;
}

// Releases the reference-counted object it holds.
template < class T >
class CReleaser
{
public:
	explicit CReleaser( T *pObj ) : m_pObj( pObj ) {}
	~CReleaser()
	{
		if ( m_pObj )
			m_pObj->Release();
	}
	CReleaser( const CReleaser & ) = delete;
	CReleaser &operator=( const CReleaser & ) = delete;
	T *operator->() const { return m_pObj; }
	T *Get() const { return m_pObj; }

private:
	T *m_pObj;
};
