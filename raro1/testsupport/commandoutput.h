// Test helpers: what an outside reference program prints (python3, perl, sha1sum, openssl), for
// comparing results with an independent implementation.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

// The whole standard output, with the exit status (-1 when it did not exit normally) in *pnStatus
// when given. Empty when the command cannot run.
inline std::string RunCommand( const std::string &strCommand, int *pnStatus = nullptr )
{
	std::string strOut;
	FILE *pPipe = popen( strCommand.c_str(), "r" );
	if ( !pPipe )
		return strOut;
	char rgch[ 4096 ];
	size_t cch;
	while ( ( cch = fread( rgch, 1, sizeof( rgch ), pPipe ) ) > 0 )
		strOut.append( rgch, cch );
	const int nStatus = pclose( pPipe );
	if ( pnStatus )
		*pnStatus = WIFEXITED( nStatus ) ? WEXITSTATUS( nStatus ) : -1;
	return strOut;
}

// The output's lines, line feeds dropped; no lines when it cannot run.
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
