// Test helpers: the servers of the live connection tests, each started by the test in a private
// scratch directory, listening on 127.0.0.1 only at ports chosen when it starts, and stopped by its
// pid: an nginx runner for servers of the caller's (its access log read as far as the test expects,
// or whole up to a sentinel request of its own), nginx serving http and https (every request answered
// 204 but for files and a chain of redirects; its access log has one line "$ssl_server_name
// $ssl_session_reused $request" per request), tinyproxy allowing CONNECT to one port (optionally asking
// for a password), and the python3 capture and scripted servers of this folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/tls/testsupport/testpeerprocess.h"
#include "common/tls/testsupport/tlstestpki.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

// A port of 127.0.0.1 that was free a moment ago.
inline int PickLoopbackPort()
{
	const int hSocket = socket( AF_INET, SOCK_STREAM, 0 );
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	socklen_t cubAddr = sizeof( addr );
	int nPort = 0;
	if ( bind( hSocket, reinterpret_cast< sockaddr * >( &addr ), sizeof( addr ) ) == 0
		 && getsockname( hSocket, reinterpret_cast< sockaddr * >( &addr ), &cubAddr ) == 0 )
		nPort = ntohs( addr.sin_port );
	close( hSocket );
	return nPort;
}

// A blocking socket connected to 127.0.0.1 at the port, whose sends and receives give up after 10 s;
// -1 when the connection failed.
inline int ConnectLoopback( int nPort )
{
	const int hSocket = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	if ( hSocket < 0 )
		return -1;
	const timeval tvTimeout = { 10, 0 };
	setsockopt( hSocket, SOL_SOCKET, SO_RCVTIMEO, &tvTimeout, sizeof( tvTimeout ) );
	setsockopt( hSocket, SOL_SOCKET, SO_SNDTIMEO, &tvTimeout, sizeof( tvTimeout ) );
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	addr.sin_port = htons( ( uint16_t )nPort );
	if ( connect( hSocket, reinterpret_cast< sockaddr * >( &addr ), sizeof( addr ) ) != 0 )
	{
		close( hSocket );
		return -1;
	}
	return hSocket;
}

// Whether something accepts on 127.0.0.1 at the port, tried until the time is up.
inline bool BWaitForLoopbackListener( int nPort, int msTimeout = 10000 )
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds( msTimeout );
	while ( std::chrono::steady_clock::now() < deadline )
	{
		const int hSocket = ConnectLoopback( nPort );
		if ( hSocket >= 0 )
		{
			close( hSocket );
			return true;
		}
		std::this_thread::sleep_for( std::chrono::milliseconds( 20 ) );
	}
	return false;
}

// Whether all the bytes went out on the socket.
inline bool BSendAll( int hSocket, const std::string &strBytes )
{
	return send( hSocket, strBytes.data(), strBytes.size(), MSG_NOSIGNAL ) == ssize_t( strBytes.size() );
}

// What a plain blocking exchange with 127.0.0.1 at the port brought back: the request's bytes sent,
// everything read until the peer closed (or 10 s passed); empty when the connection failed.
inline std::string LoopbackExchange( int nPort, const std::string &strRequest )
{
	const int hSocket = ConnectLoopback( nPort );
	if ( hSocket < 0 )
		return std::string();
	std::string strAnswer;
	if ( BSendAll( hSocket, strRequest ) )
	{
		char rgch[ 4096 ];
		for ( ssize_t cch; ( cch = recv( hSocket, rgch, sizeof( rgch ), 0 ) ) > 0; )
			strAnswer.append( rgch, size_t( cch ) );
	}
	close( hSocket );
	return strAnswer;
}

// nginx as one foreground process of the test's user, its configuration, pid, logs and temporary
// files in a scratch prefix of its own, listening on loopback ports picked when it starts; stopped
// by its pid when it goes away. The caller writes the "http" block's servers and chooses the access
// log's format. A server of its own on one more port answers the sentinel requests that
// AccessLogThroughSentinel makes, and logs them to the same file in a form of their own.
class CTestNginxProcess
{
public:
	// fnServers gets the picked ports and returns the servers of the "http" block. False when nginx
	// did not come up on them (tried with fresh ports a few times).
	bool BStart( int cPorts, const std::string &strAccessLogFormat, const std::function< std::string( const std::vector< int > & ) > &fnServers,
		bool bErrorLogToOutput = true )
	{
		if ( !m_dir.IsValid() )
			return false;
		// The ports are free when picked; another program may take one before nginx binds it.
		for ( int nAttempt = 0; nAttempt < 5; ++nAttempt )
		{
			// Each port is free again once picked, so a later pick can give it again: nginx would take two
			// servers on one port as one socket's, the sentinel's answered by the caller's.
			m_vecPorts.clear();
			for ( int nPick = 0; m_vecPorts.size() < size_t( cPorts ) + 1 && nPick < 100; ++nPick )
			{
				const int nPort = PickLoopbackPort();
				if ( std::find( m_vecPorts.begin(), m_vecPorts.end(), nPort ) == m_vecPorts.end() )
					m_vecPorts.push_back( nPort );
			}
			if ( m_vecPorts.size() < size_t( cPorts ) + 1 )
				continue;
			m_nSentinelPort = m_vecPorts.back();
			m_vecPorts.pop_back();
			std::ostringstream conf;
			conf << "daemon off;\nmaster_process off;\npid " << m_dir.Path( "nginx.pid" ) << ";\nerror_log "
				 << ( bErrorLogToOutput ? std::string( "stderr" ) : m_dir.Path( "error.log" ) ) << " info;\n"
				 // Every connection waiting on a port taken at once (see AccessLogThroughSentinel).
				 << "events { worker_connections 256; multi_accept on; }\nhttp {\n"
				 << "  log_format test '" << strAccessLogFormat << "';\n"
				 << "  log_format sentinel '" << k_szSentinelLinePrefix << "$request_uri';\n"
				 << "  access_log " << m_dir.Path( "access.log" ) << " test;\n";
			for ( const char *pchTemp : { "client_body", "proxy", "fastcgi", "uwsgi", "scgi" } )
				conf << "  " << pchTemp << "_temp_path " << m_dir.Path( pchTemp ) << ";\n";
			conf << fnServers( m_vecPorts );
			// Every request answered with the counts of requests nginx is reading and answering.
			conf << "  server {\n    listen 127.0.0.1:" << m_nSentinelPort << ";\n    access_log " << m_dir.Path( "access.log" )
				 << " sentinel;\n    location / { stub_status; }\n  }\n}\n";
			WriteText( m_dir.Path( "nginx.conf" ), conf.str() );
			m_process.Stop();
			if ( !m_process.BStart( { KESTREL_NGINX_PROGRAM, "-p", m_dir.Path( "" ), "-c", m_dir.Path( "nginx.conf" ), "-e",
					 bErrorLogToOutput ? std::string( "stderr" ) : m_dir.Path( "error.log" ) } ) )
				return false;
			bool bListening = BWaitForLoopbackListener( m_nSentinelPort, 3000 );
			for ( int nPort : m_vecPorts )
				bListening = bListening && BWaitForLoopbackListener( nPort, 3000 );
			if ( bListening )
				return true;
		}
		return false;
	}
	void Stop() { m_process.Stop(); }

	// A path in the prefix.
	std::string Path( const std::string &strName ) const { return m_dir.Path( strName ); }
	// The access log's lines once fnComplete( lines ) holds, or as they stand after 10 s. nginx writes a
	// request's line only after it has sent the answer, so a client can hold the answer before the line
	// is there: a test reads the log through what it expects to find in it. This waits for no more than
	// that: a check that the log holds exactly these lines, or none, reads it with
	// AccessLogThroughSentinel instead.
	template < typename Fn >
	std::vector< std::string > AccessLogOnce( Fn &&fnComplete ) const
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
		for ( ;; )
		{
			const std::vector< std::string > vecLines = RequestLinesBefore( std::string() );
			if ( fnComplete( vecLines ) || std::chrono::steady_clock::now() >= deadline )
				return vecLines;
			std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
		}
	}

	// Every line of the requests made so far, for a check that the log holds exactly these lines or
	// none: read up to a sentinel request of this helper's own (over plain http to the port of its own)
	// that nginx answered while no other request was under way. Throws when nginx was not seen idle
	// within 10 s, so that such a check can never pass on a log read too early.
	//
	// Why that sentinel's line marks the end of everything asked before: nginx runs here as one process
	// that writes a request's line, to the one file of all its servers, when it ends the request (its
	// answer sent, or its client gone), and a sentinel's answer counts the requests nginx is reading or
	// answering; when that is the sentinel alone, every request nginx had read is in the lines before
	// the sentinel's. A request that had reached nginx but was not read yet is read by then too, as
	// long as it was there before the call's first sentinel: on each turn of its loop nginx takes every
	// connection waiting on a port and reads what its ready sockets hold, so what waited when the first
	// sentinel connected is read no later than the turn that reads that sentinel, and only after its
	// answer does the next one connect. (The first alone would not do: nginx may take and read it before
	// a connection waiting on another port.) What comes after is what the client had not sent yet: a
	// request on a connection still in its TLS handshake, one the client is still to make. So the check
	// is only as good as the moment it is made: once the client under test is done, each of its
	// requests answered, failed or given up, its connections idle or closed (an idle connection has no
	// request under way; a closed one with a request under way holds the sentinel back until nginx sees
	// the client gone).
	std::vector< std::string > AccessLogThroughSentinel() const
	{
		static std::atomic< unsigned > s_nSentinel{ 0 };
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
		for ( bool bFirst = true;; bFirst = false )
		{
			const std::string strPath = "/" + std::to_string( ++s_nSentinel );
			const std::string strStatus = LoopbackExchange( m_nSentinelPort, "GET " + strPath + " HTTP/1.1\r\nHost: sentinel\r\nConnection: close\r\n\r\n" );
			if ( !bFirst && BOnlyTheStatusRequestUnderWay( strStatus ) )
			{
				// The line is written before nginx closes the connection; it is looked for all the same.
				const std::string strSentinelLine = k_szSentinelLinePrefix + strPath;
				for ( ;; )
				{
					bool bFound = false;
					const std::vector< std::string > vecLines = RequestLinesBefore( strSentinelLine, &bFound );
					if ( bFound )
						return vecLines;
					if ( std::chrono::steady_clock::now() >= deadline )
						throw std::runtime_error( "the access log has no line for the sentinel request " + strPath );
					std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
				}
			}
			if ( std::chrono::steady_clock::now() >= deadline )
				throw std::runtime_error( "nginx was still under way with other requests after 10 s: " + strStatus );
			if ( !bFirst )
				std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
		}
	}
	std::string Output() { return m_process.OutputAfter( 0 ); }
	int Port( int i ) const { return m_vecPorts.at( size_t( i ) ); }
	int Pid() const { return m_process.Pid(); }

private:
	static constexpr const char *k_szSentinelLinePrefix = "sentinel ";

	// The log's lines but the sentinels', those before the line strStop when it is there (*pbFound; all
	// for an empty one).
	std::vector< std::string > RequestLinesBefore( const std::string &strStop, bool *pbFound = nullptr ) const
	{
		std::vector< std::string > vecLines;
		std::istringstream text( ReadText( m_dir.Path( "access.log" ) ) );
		for ( std::string strLine; std::getline( text, strLine ); )
		{
			if ( !strStop.empty() && strLine == strStop )
			{
				if ( pbFound )
					*pbFound = true;
				break;
			}
			if ( strLine.rfind( k_szSentinelLinePrefix, 0 ) != 0 )
				vecLines.push_back( strLine );
		}
		return vecLines;
	}
	// Whether the status page says nginx was reading no request and answering only this one.
	static bool BOnlyTheStatusRequestUnderWay( const std::string &strStatus )
	{
		const size_t iReading = strStatus.find( "Reading: " );
		const size_t iWriting = strStatus.find( "Writing: " );
		return iReading != std::string::npos && iWriting != std::string::npos && atoi( strStatus.c_str() + iReading + 9 ) == 0
			   && atoi( strStatus.c_str() + iWriting + 9 ) == 1;
	}

	CScratchDir m_dir;
	CTestPeerProcess m_process;
	std::vector< int > m_vecPorts;
	int m_nSentinelPort = 0;
};

class CTestNginx
{
public:
	// Serves https with "<strLeaf>.pem" of the test PKI. False when it did not come up.
	bool BStart( const std::string &strLeaf = "localhost" )
	{
		const CTLSTestPKI &pki = CTLSTestPKI::Get();
		if ( !pki.BValid() )
			return false;
		const std::string strWWW = m_nginx.Path( "www" );
		return m_nginx.BStart( 2, "$ssl_server_name $ssl_session_reused $request",
			[ & ]( const std::vector< int > &vecPorts )
			{
				std::ostringstream conf;
				conf << "  server {\n    listen 127.0.0.1:" << vecPorts[ 0 ] << ";\n    listen 127.0.0.1:" << vecPorts[ 1 ] << " ssl;\n"
					 << "    ssl_certificate " << pki.Path( strLeaf + ".pem" ) << ";\n    ssl_certificate_key " << pki.Path( strLeaf + ".key" ) << ";\n"
					 << "    location / { return 204; }\n"
					 // Files written with WriteFile: as they are, and gzipped on the fly (chunked, no length).
					 << "    location /files/ { root " << strWWW << "; }\n"
					 << "    location /gz/ { root " << strWWW << "; gzip on; gzip_types text/plain; gzip_min_length 1; }\n"
					 // A chain of redirects: /redirect/301 -> /redirect/302 -> /redirect/307 -> /files/landed.
					 << "    location = /redirect/301 { return 301 /redirect/302; }\n"
					 << "    location = /redirect/302 { return 302 /redirect/307; }\n"
					 << "    location = /redirect/307 { return 307 /files/landed; }\n"
					 << "  }\n";
				return conf.str();
			} );
	}

	// Writes a file nginx serves at strURLPath ("/files/..." as it is, "/gz/..." gzipped).
	void WriteFile( const std::string &strURLPath, const std::string &strBytes ) { WriteText( FilePath( strURLPath ), strBytes ); }
	// Where the file served at strURLPath lives (its directory made).
	std::string FilePath( const std::string &strURLPath )
	{
		const std::string strPath = m_nginx.Path( "www" + strURLPath );
		std::filesystem::create_directories( std::filesystem::path( strPath ).parent_path() );
		return strPath;
	}

	// Gives a file written with WriteFile the modification time tModified.
	void SetFileTime( const std::string &strURLPath, time_t tModified )
	{
		const timeval rgTimes[ 2 ] = { { tModified, 0 }, { tModified, 0 } };
		utimes( m_nginx.Path( "www" + strURLPath ).c_str(), rgTimes );
	}

	// The access log's lines ("$ssl_server_name $ssl_session_reused $request") of every request made so
	// far (see CTestNginxProcess::AccessLogThroughSentinel for when a test may read it).
	std::vector< std::string > AccessLogThroughSentinel() const { return m_nginx.AccessLogThroughSentinel(); }
	std::string Output() { return m_nginx.Output(); }
	int HTTPPort() const { return m_nginx.Port( 0 ); }
	int HTTPSPort() const { return m_nginx.Port( 1 ); }

private:
	CTestNginxProcess m_nginx;
};

class CTestTinyproxy
{
public:
	// Allows CONNECT to nConnectPort only; with a user name, asks every client for that user's password.
	bool BStart( int nConnectPort, const std::string &strUser = "", const std::string &strPassword = "" )
	{
		if ( !m_dir.IsValid() )
			return false;
		for ( int nAttempt = 0; nAttempt < 5; ++nAttempt )
		{
			m_nPort = PickLoopbackPort();
			std::ostringstream conf;
			conf << "Port " << m_nPort << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 16\nAllow 127.0.0.1\n"
				 << "ConnectPort " << nConnectPort << "\nDisableViaHeader Yes\nLogFile \"" << m_dir.Path( "tinyproxy.log" ) << "\"\n";
			if ( !strUser.empty() )
				conf << "BasicAuth " << strUser << " " << strPassword << "\n";
			WriteText( m_dir.Path( "tinyproxy.conf" ), conf.str() );
			m_process.Stop();
			if ( !m_process.BStart( { KESTREL_TINYPROXY_PROGRAM, "-d", "-c", m_dir.Path( "tinyproxy.conf" ) } ) )
				return false;
			if ( BWaitForLoopbackListener( m_nPort, 3000 ) )
				return true;
		}
		return false;
	}
	// Its log, which it writes as it goes (its standard output is buffered until it ends).
	std::string Output() { return ReadText( m_dir.Path( "tinyproxy.log" ) ); }
	int Port() const { return m_nPort; }

private:
	CScratchDir m_dir;
	CTestPeerProcess m_process;
	int m_nPort = 0;
};

class CTestCaptureServer
{
public:
	// Answers every request with nStatus and no body (0: never answers).
	bool BStart( int nStatus = 204 )
	{
		if ( !m_process.BStart( { "/usr/bin/python3", std::string( KESTREL_TESTHTTP_DIR ) + "/capture_server.py", "--status", std::to_string( nStatus ) } ) )
			return false;
		m_nPort = atoi( m_process.WaitForLine( "PORT " ).c_str() );
		return m_nPort != 0;
	}
	int Port() const { return m_nPort; }

	// The next request head the server read (as text), or empty after the time-out.
	std::string WaitForRequestHead( int msTimeout = 10000 )
	{
		const std::string strLine = m_process.WaitForLine( "REQUEST ", msTimeout );
		const size_t iHex = strLine.find( ' ' );
		return iHex == std::string::npos ? std::string() : FromHex( strLine.substr( iHex + 1 ) );
	}
	// "<length> <sha256>" of the next body, or empty.
	std::string WaitForBody( int msTimeout = 10000 )
	{
		const std::string strLine = m_process.WaitForLine( "BODY ", msTimeout );
		const size_t iRest = strLine.find( ' ' );
		return iRest == std::string::npos ? std::string() : strLine.substr( iRest + 1 );
	}
	// Everything reported within the time.
	const std::string &Output( int msWait = 0 ) { return m_process.OutputAfter( msWait ); }
	// Whether any request byte arrived so far (after waiting msWait).
	bool BReceivedAnything( int msWait ) { return Output( msWait ).find( "\nRECV " ) != std::string::npos; }

private:
	static std::string FromHex( const std::string &strHex )
	{
		std::string strBytes;
		for ( size_t i = 0; i + 1 < strHex.size(); i += 2 )
			strBytes.push_back( ( char )strtol( strHex.substr( i, 2 ).c_str(), nullptr, 16 ) );
		return strBytes;
	}

	CTestPeerProcess m_process;
	int m_nPort = 0;
};

// Plays a script of reads, sends, stalls and closes on every connection (see scripted_server.py for
// the steps), over TLS with the test PKI's "localhost" certificate when asked.
class CTestScriptedServer
{
public:
	bool BStart( const std::string &strScriptJSON, bool bTLS = false )
	{
		std::vector< std::string > vecArgs = { "/usr/bin/python3", std::string( KESTREL_TESTHTTP_DIR ) + "/scripted_server.py", "--script", strScriptJSON };
		if ( bTLS )
		{
			const CTLSTestPKI &pki = CTLSTestPKI::Get();
			if ( !pki.BValid() )
				return false;
			vecArgs.insert( vecArgs.end(), { "--cert", pki.Path( "localhost.pem" ), "--key", pki.Path( "localhost.key" ) } );
		}
		if ( !m_process.BStart( vecArgs ) )
			return false;
		m_nPort = atoi( m_process.WaitForLine( "PORT " ).c_str() );
		return m_nPort != 0;
	}
	int Port() const { return m_nPort; }
	// The rest of the next report line starting with the prefix (the connection id after "DONE ",
	// "EOF "...), or empty after the time-out.
	std::string WaitForLine( const std::string &strPrefix, int msTimeout = 10000 ) { return m_process.WaitForLine( strPrefix, msTimeout ); }
	const std::string &Output( int msWait = 0 ) { return m_process.OutputAfter( msWait ); }

private:
	CTestPeerProcess m_process;
	int m_nPort = 0;
};
