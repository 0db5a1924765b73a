// Test helper: runs testdata/channelhost.py (Debian's python3 with python3-cryptography) over a batch
// of commands and returns its answers, one a command.
#pragma once

#include <string>
#include <vector>

#include "common/crypto/crypto_test_tools.h"

inline std::vector< std::string > RunChannelHost( const std::vector< std::string > &vecCommands )
{
	CScratchFile input( ".txt" );
	std::string strInput;
	for ( const std::string &str : vecCommands )
		strInput += str + "\n";
	WriteText( input.Path(), strInput );
	const std::string strOut =
		RunCommand( std::string( KESTREL_PYTHON3 ) + " " + KESTREL_TESTDATA_DIR + "/channelhost.py < '" + input.Path() + "' 2>&1" );
	std::vector< std::string > vecLines;
	size_t ib = 0;
	for ( size_t ibEnd; ( ibEnd = strOut.find( '\n', ib ) ) != std::string::npos; ib = ibEnd + 1 )
		vecLines.push_back( strOut.substr( ib, ibEnd - ib ) );
	return vecLines;
}
