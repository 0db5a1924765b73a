// Test-only: a content host the updater downloads from. nginx on a free 127.0.0.1 port serves the
// directory ContentDir() (laid out like `kestrel_fixture content` output) at
// http://127.0.0.1:<port>/client/ (or over HTTPS, HTTP/2 offered, with the test PKI's "localhost"
// certificate), answers If-Modified-Since with 304 for files not newer than the header's time, and logs
// every request; chosen names can be answered by a rule of their own instead (an error status, a
// trickle). Stopped by its pid when it goes away.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/httpclient_internal/testhttp/httptestservers.h"

class CTestContentHost
{
public:
	// One request as the access log has it.
	struct Request_t
	{
		int m_nStatus = 0;
		std::string m_strURI; // path and query as sent
		std::string m_strIfModifiedSince;
		std::string m_strUserAgent;
		std::string m_strPragma;
		std::string m_strCacheControl;
		uint64_t m_cubBodySent = 0; // what nginx wrote of the body before the answer ended or the peer left
		std::string m_strProtocol;  // "HTTP/1.1", "HTTP/2.0"
		// The path without the query.
		std::string Path() const { return m_strURI.substr( 0, m_strURI.find( '?' ) ); }
		std::string Query() const { return m_strURI.find( '?' ) == std::string::npos ? std::string() : m_strURI.substr( m_strURI.find( '?' ) + 1 ); }
	};

	// Before BStart: the request for /client/<strName> gets the nginx directives instead of the file,
	// e.g. "return 500;", "return 404;" or "limit_rate 8;" (which still serves the file, 8 bytes a second).
	void SetRule( const std::string &strName, const std::string &strDirectives ) { m_vecRules.emplace_back( strName, strDirectives ); }
	// Before BStart: every request under /client/ gets the directives.
	void SetRuleForAll( const std::string &strDirectives ) { m_strAllRule = strDirectives; }
	// Before BStart: HTTPS, HTTP/2 offered, with the test PKI's "localhost" certificate (which names
	// 127.0.0.1). The streams of an HTTP/2 connection are sent in turn, 16 KiB of each at a time (a small
	// send buffer and output buffer): with a deep send buffer nginx sends them one after another to a
	// client with large stream windows, and over a slow line a stream waiting its turn longer than the
	// activity time-out fails on that rule alone.
	void SetHTTPS() { m_bHTTPS = true; }

	bool BStart()
	{
		std::filesystem::create_directories( ContentDir() );
		const std::string strRoot = m_nginx.Path( "www" );
		std::string strTLS;
		if ( m_bHTTPS )
		{
			const CTLSTestPKI &pki = CTLSTestPKI::Get();
			if ( !pki.BValid() )
				return false;
			strTLS = " ssl http2 sndbuf=16k;\n    output_buffers 1 16k;\n    ssl_certificate " + pki.Path( "localhost.pem" )
					 + ";\n    ssl_certificate_key " + pki.Path( "localhost.key" );
		}
		return m_nginx.BStart( 1,
			"$status \"$request_uri\" \"$http_if_modified_since\" \"$http_user_agent\" \"$http_pragma\" \"$http_cache_control\" \"$body_bytes_sent\" "
			"\"$server_protocol\"",
			[ & ]( const std::vector< int > &vecPorts )
			{
				std::ostringstream conf;
				conf << "  server {\n    listen 127.0.0.1:" << vecPorts[ 0 ] << strTLS << ";\n    root " << strRoot << ";\n"
					 << "    if_modified_since before;\n";
				for ( const auto &[ strName, strDirectives ] : m_vecRules )
					conf << "    location = /client/" << strName << " { " << strDirectives << " }\n";
				conf << "    location /client/ { " << m_strAllRule << " }\n  }\n";
				return conf.str();
			},
			false );
	}

	// Where the served files go (the files of /client/).
	std::string ContentDir() const { return m_nginx.Path( "www/client" ); }
	int Port() const { return m_nginx.Port( 0 ); }
	// "127.0.0.1:<port>", as a download host names it.
	std::string HostAndPort() const { return "127.0.0.1:" + std::to_string( Port() ); }
	// "http[s]://127.0.0.1:<port>/client/".
	std::string BaseURL() const { return ( m_bHTTPS ? "https://" : "http://" ) + HostAndPort() + "/client/"; }

	// The requests logged once fnComplete( requests ) holds, or as they stand after 10 s: nginx writes a
	// request's line only after it has answered (or seen the client go), so a client can be done with
	// the answer before the line is there.
	template < typename Fn >
	std::vector< Request_t > RequestsOnce( Fn &&fnComplete ) const
	{
		std::vector< Request_t > vecRequests;
		m_nginx.AccessLogOnce( [ & ]( const std::vector< std::string > &vecLines ) {
			vecRequests.clear();
			for ( const std::string &strLine : vecLines )
				vecRequests.push_back( ParseRequest( strLine ) );
			return fnComplete( static_cast< const std::vector< Request_t > & >( vecRequests ) );
		} );
		return vecRequests;
	}
	// The requests once at least cExpected are logged (0: as they stand).
	std::vector< Request_t > Requests( size_t cExpected ) const
	{
		return RequestsOnce( [ cExpected ]( const std::vector< Request_t > &vecRequests ) { return vecRequests.size() >= cExpected; } );
	}
	// Every request made so far, for a check that the host was asked exactly these or nothing (see
	// CTestNginxProcess::AccessLogThroughSentinel for when a test may read it; the sentinel goes to a
	// plain http port of its own also when the host serves https).
	std::vector< Request_t > RequestsThroughSentinel() const
	{
		std::vector< Request_t > vecRequests;
		for ( const std::string &strLine : m_nginx.AccessLogThroughSentinel() )
			vecRequests.push_back( ParseRequest( strLine ) );
		return vecRequests;
	}
	int Pid() const { return m_nginx.Pid(); }

private:
	static Request_t ParseRequest( const std::string &strLine )
	{
		Request_t request;
		request.m_nStatus = atoi( strLine.c_str() );
		std::vector< std::string > vecQuoted;
		for ( size_t iOpen = strLine.find( '"' ); iOpen != std::string::npos; )
		{
			const size_t iClose = strLine.find( '"', iOpen + 1 );
			if ( iClose == std::string::npos )
				break;
			vecQuoted.push_back( strLine.substr( iOpen + 1, iClose - iOpen - 1 ) );
			iOpen = strLine.find( '"', iClose + 1 );
		}
		// nginx writes "-" for a header that was not sent.
		for ( std::string &str : vecQuoted )
			if ( str == "-" )
				str.clear();
		vecQuoted.resize( 7 );
		request.m_strURI = vecQuoted[ 0 ];
		request.m_strIfModifiedSince = vecQuoted[ 1 ];
		request.m_strUserAgent = vecQuoted[ 2 ];
		request.m_strPragma = vecQuoted[ 3 ];
		request.m_strCacheControl = vecQuoted[ 4 ];
		request.m_cubBodySent = strtoull( vecQuoted[ 5 ].c_str(), nullptr, 10 );
		request.m_strProtocol = vecQuoted[ 6 ];
		return request;
	}

	CTestNginxProcess m_nginx;
	std::vector< std::pair< std::string, std::string > > m_vecRules;
	std::string m_strAllRule;
	bool m_bHTTPS = false;
};

// The package requests among requests, in order.
inline std::vector< CTestContentHost::Request_t > PackageRequestsAmong( const std::vector< CTestContentHost::Request_t > &vecAll )
{
	std::vector< CTestContentHost::Request_t > vecRequests;
	for ( const CTestContentHost::Request_t &request : vecAll )
		if ( request.Path().find( ".zip." ) != std::string::npos )
			vecRequests.push_back( request );
	return vecRequests;
}
// The package requests a host logged, in order, once at least cExpected are (0: as they stand).
inline std::vector< CTestContentHost::Request_t > PackageRequests( const CTestContentHost &host, size_t cExpected )
{
	return PackageRequestsAmong( host.RequestsOnce(
		[ cExpected ]( const std::vector< CTestContentHost::Request_t > &vecAll ) { return PackageRequestsAmong( vecAll ).size() >= cExpected; } ) );
}
// Every package request made of a host so far, in order (see RequestsThroughSentinel).
inline std::vector< CTestContentHost::Request_t > PackageRequestsThroughSentinel( const CTestContentHost &host )
{
	return PackageRequestsAmong( host.RequestsThroughSentinel() );
}
