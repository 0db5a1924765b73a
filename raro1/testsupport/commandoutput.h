// Test helper: runs a shell command and returns what it printed on standard output, for tests that
// compare against an outside program or reference script. Empty when the command cannot start.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

inline std::string CommandOutput( const std::string &command )
{
	std::string out;
	FILE *pPipe = popen( command.c_str(), "r" );
	if ( !pPipe )
		return out;
	char rgch[ 4096 ];
	size_t cch;
	while ( ( cch = fread( rgch, 1, sizeof( rgch ), pPipe ) ) > 0 )
		out.append( rgch, cch );
	pclose( pPipe );
	return out;
}

// The output's lines, without their line ends.
inline std::vector< std::string > CommandOutputLines( const std::string &command )
{
	std::vector< std::string > lines;
	std::istringstream in( CommandOutput( command ) );
	std::string line;
	while ( std::getline( in, line ) )
		lines.push_back( line );
	return lines;
}
