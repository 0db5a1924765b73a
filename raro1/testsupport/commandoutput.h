// Test helper: the lines an outside reference program prints (python3, perl, sha1sum), for comparing
// results with an independent implementation. Line feeds are dropped; no lines when it cannot run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

inline std::vector< std::string > CommandOutputLines( const std::string &command )
{
	std::vector< std::string > lines;
	FILE *pPipe = popen( command.c_str(), "r" );
	if ( !pPipe )
		return lines;
	std::string line;
	char rgch[ 4096 ];
	while ( fgets( rgch, sizeof( rgch ), pPipe ) )
	{
		line += rgch;
		if ( line.back() != '\n' )
			continue; // a line longer than the chunk
		line.pop_back();
		lines.push_back( line );
		line.clear();
	}
	if ( !line.empty() )
		lines.push_back( line );
	pclose( pPipe );
	return lines;
}
