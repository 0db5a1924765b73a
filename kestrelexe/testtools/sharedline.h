// Test-only: a slow line in front of a loopback server (testtools/sharedline.py), whose one byte budget
// every connection to the server shares, as they share a slow access line. Started on a free 127.0.0.1
// port, stopped by its pid when it goes away.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/tls/testsupport/testpeerprocess.h"

class CTestSharedLine
{
public:
	// Relays to 127.0.0.1:nUpstreamPort, the bytes towards the clients at flBytesPerSecond all together;
	// with cubDropAfter, at flDropRate once that many have gone.
	bool BStart( int nUpstreamPort, double flBytesPerSecond, uint64_t cubDropAfter = 0, double flDropRate = 0.0 )
	{
		if ( !m_process.BStart( { "/usr/bin/python3", std::string( KESTREL_TESTTOOLS_DIR ) + "/sharedline.py", "--upstream", std::to_string( nUpstreamPort ),
				 "--rate", std::to_string( flBytesPerSecond ), "--drop-after", std::to_string( cubDropAfter ), "--drop-rate", std::to_string( flDropRate ) } ) )
			return false;
		m_nPort = atoi( m_process.WaitForLine( "PORT " ).c_str() );
		return m_nPort != 0;
	}
	int Port() const { return m_nPort; }
	// "127.0.0.1:<port>", as a download host names it.
	std::string HostAndPort() const { return "127.0.0.1:" + std::to_string( m_nPort ); }

	// The most connections that were open through the line at once so far.
	int MostConnectionsOpen()
	{
		std::istringstream text( m_process.OutputAfter( 100 ) );
		int cMost = 0;
		for ( std::string strLine; std::getline( text, strLine ); )
			if ( strLine.rfind( "OPEN ", 0 ) == 0 )
				cMost = std::max( cMost, atoi( strLine.c_str() + 5 ) );
		return cMost;
	}

private:
	CTestPeerProcess m_process;
	int m_nPort = 0;
};
