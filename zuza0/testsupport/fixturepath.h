// Test helper: the path of a file in the test folder's testdata/.
#pragma once

#include <string>

inline std::string Fixture( const char *pchName )
{
	return std::string( KESTREL_TESTDATA_DIR ) + "/" + pchName;
}
