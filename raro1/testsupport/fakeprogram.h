// Test helper for the storage queries: installs a fake outside program (a shell script from testdata)
// with the mode a test asks for. The tests that use it also set variables through CScopedEnv.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "raro1/testsupport/scopedenv.h"

// Copies the script and sets its mode; false when it cannot be written.
inline bool InstallFakeProgram( const std::string &source, const std::string &destination, mode_t mode )
{
	std::ifstream in( source, std::ios::binary );
	std::ofstream out( destination, std::ios::binary | std::ios::trunc );
	if ( !in || !out )
		return false;
	out << in.rdbuf();
	out.close();
	return out.good() && chmod( destination.c_str(), mode ) == 0;
}
