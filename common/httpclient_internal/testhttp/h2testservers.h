// Test helpers: the HTTP/2 peers of the connection tests, started by the test on 127.0.0.1 at ports
// chosen when they run and stopped by their pid: nghttpd over TLS (ALPN h2) serving a scratch
// directory, and the frame-recording python3 peer h2_peer.py of this folder, whose lines the test
// reads (see that script for what it records and the paths that make it misbehave).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "common/httpclient_internal/testhttp/httptestservers.h"

class CTestNghttpd
{
public:
	// Serves the scratch directory's "www" over TLS with the test PKI's "localhost" certificate.
	bool BStart()
	{
		const CTLSTestPKI &pki = CTLSTestPKI::Get();
		if ( !m_dir.IsValid() || !pki.BValid() )
			return false;
		std::filesystem::create_directories( m_dir.Path( "www" ) );
		for ( int nAttempt = 0; nAttempt < 5; ++nAttempt )
		{
			m_nPort = PickLoopbackPort();
			m_process.Stop();
			if ( !m_process.BStart( { KESTREL_NGHTTPD_PROGRAM, "-a", "127.0.0.1", "-d", m_dir.Path( "www" ), std::to_string( m_nPort ), pki.Path( "localhost.key" ),
					 pki.Path( "localhost.pem" ) } ) )
				return false;
			if ( BWaitForLoopbackListener( m_nPort, 3000 ) )
				return true;
		}
		return false;
	}
	// Writes a file served at "/<strName>".
	void WriteFile( const std::string &strName, const std::string &strBytes ) { WriteText( m_dir.Path( "www/" + strName ), strBytes ); }
	std::string WWWPath() const { return m_dir.Path( "www" ); }
	int Port() const { return m_nPort; }
	std::string Output() { return m_process.OutputAfter( 0 ); }

private:
	CScratchDir m_dir;
	CTestPeerProcess m_process;
	int m_nPort = 0;
};

// The ways the peer's "--misbehave" breaks the HTTP/2 session of every connection it takes (and keeps
// the connection open), whether the request went out before, and the cause the client then names.
struct H2Misbehaviour_t
{
	const char *m_pchName;
	bool m_bAfterRequest;
	const char *m_pchCause;
};
inline constexpr H2Misbehaviour_t k_rgH2Misbehaviours[] = {
	{ "garbage", false, "GOAWAY sent PROTOCOL_ERROR (last stream 0): SETTINGS expected" },
	{ "http11", false, "GOAWAY sent PROTOCOL_ERROR (last stream 0): SETTINGS expected" },
	{ "goaway", false, "GOAWAY received NO_ERROR (last stream 0)" },
	{ "huge-header", true, "GOAWAY sent COMPRESSION_ERROR (last stream 0)" },
	{ "push-promise", true, "GOAWAY sent PROTOCOL_ERROR (last stream 0): PUSH_PROMISE: push disabled" },
	{ "bad-padding", true, "GOAWAY sent PROTOCOL_ERROR (last stream 0): DATA: invalid padding" },
	{ "data-stream-0", true, "GOAWAY sent PROTOCOL_ERROR (last stream 0): DATA: stream_id == 0" },
	{ "headers-stream-0", true, "GOAWAY sent PROTOCOL_ERROR (last stream 0): request HEADERS: stream_id == 0" },
};

class CTestH2Peer
{
public:
	// vecCues: the script's command-line cues for its first connection ("--ack-delay-ms", "300", ...).
	bool BStart( const std::vector< std::string > &vecCues = {} )
	{
		const CTLSTestPKI &pki = CTLSTestPKI::Get();
		if ( !pki.BValid() )
			return false;
		std::vector< std::string > vecArgs = { "/usr/bin/python3", std::string( KESTREL_TESTHTTP_DIR ) + "/h2_peer.py", "--cert", pki.Path( "localhost.pem" ),
			"--key", pki.Path( "localhost.key" ) };
		vecArgs.insert( vecArgs.end(), vecCues.begin(), vecCues.end() );
		if ( !m_process.BStart( vecArgs ) )
			return false;
		m_nPort = atoi( m_process.WaitForLine( "PORT " ).c_str() );
		return m_nPort != 0;
	}
	int Port() const { return m_nPort; }
	// Lets the connections held open by "--hold-close" close.
	bool BRelease() { return m_process.BWriteInput( "release\n" ); }

	// Reads what the peer has written so far without waiting; call it while frames run, so that the
	// peer never blocks on a full pipe.
	void Drain()
	{
		for ( int i = 0; i < 64; ++i )
		{
			const size_t cchBefore = m_process.Output().size();
			if ( !m_process.BReadOutput( 0 ) || m_process.Output().size() == cchBefore )
				return;
		}
	}
	// Every line so far (after waiting msWait for more) that starts with the prefix.
	std::vector< std::string > Lines( const std::string &strPrefix, int msWait = 0 )
	{
		Drain();
		std::istringstream text( m_process.OutputAfter( msWait ) );
		std::vector< std::string > vecLines;
		for ( std::string strLine; std::getline( text, strLine ); )
			if ( strLine.compare( 0, strPrefix.size(), strPrefix ) == 0 )
				vecLines.push_back( strLine );
		return vecLines;
	}
	// The index of the first line that starts with the prefix, or -1.
	int LineIndex( const std::string &strPrefix )
	{
		Drain();
		std::istringstream text( m_process.Output() );
		int i = 0;
		for ( std::string strLine; std::getline( text, strLine ); ++i )
			if ( strLine.compare( 0, strPrefix.size(), strPrefix ) == 0 )
				return i;
		return -1;
	}
	const std::string &Output() { return m_process.OutputAfter( 0 ); }

private:
	CTestPeerProcess m_process;
	int m_nPort = 0;
};
