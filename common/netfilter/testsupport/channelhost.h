// Test helper: runs testdata/channelhost.py (Debian's python3 with python3-cryptography) over a batch
// of commands and returns its answers, one a command; and the key pair the tests wrap session keys under.
#pragma once

#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_test_tools.h"
#include "common/crypto/cryptokeys.h"
#include "common/net/netconnection.h"

// The key pair the tests wrap session keys under: a 2048-bit key makes the 256-byte blob.
inline TestRSAKeyPair &Keys2048()
{
	return TestRSAKeyPairOfBits< 2048 >();
}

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

// Knows the public universe's key only.
class CTestKeyCallback final : public INetKeyCallback
{
public:
	CRSAPublicKey *GetPublicKey( EUniverse eUniverse, const char *pchKeyUsage ) override
	{
		m_strUsage = pchKeyUsage;
		return eUniverse == 1 ? &Keys2048().publicKey : nullptr;
	}
	std::string m_strUsage;
};
