// Test helper: runs a shell command and answers its standard output, with its exit status (-1 when
// it did not exit normally) in *pnStatus when given.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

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
