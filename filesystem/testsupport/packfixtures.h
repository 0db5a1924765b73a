// Test helpers for packs and finds: the fixtures of testdata/make_packs.py, made once per process in a
// scratch directory, and the reading of an entry or of an expected-bytes file the script wrote.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "filesystem/basefilesystem.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

// The fixture directory with a trailing '/'; empty when the script failed.
inline const std::string &PackFixtures()
{
	static CScratchDir s_dir;
	static const std::string s_strDir = [] {
		const std::string dir = s_dir.Dir() + "/packs";
		const std::string command = "/usr/bin/python3 " KESTREL_TESTDATA_DIR "/make_packs.py " + dir;
		return s_dir.IsValid() && std::system( command.c_str() ) == 0 ? dir + "/" : std::string();
	}();
	return s_strDir;
}

// The lines of a text fixture, without their line feeds.
inline std::vector< std::string > FixtureLines( const std::string &path )
{
	std::vector< std::string > vecLines;
	std::ifstream in( path );
	for ( std::string line; std::getline( in, line ); )
		vecLines.push_back( line );
	return vecLines;
}

// The whole entry read through the object with room for 100 bytes more, or "<missing>".
inline std::string ReadWholeEntry( CBaseFileSystem &fs, const char *pszName, const char *pszPathID = nullptr )
{
	FileHandle_t file = fs.Open( pszName, "rb", pszPathID );
	if ( !file )
		return "<missing>";
	std::string contents( fs.Size( file ) + 100, '\0' );
	const int cubRead = fs.Read( contents.data(), ( int )contents.size(), file );
	fs.Close( file );
	contents.resize( cubRead > 0 ? ( size_t )cubRead : 0 );
	return contents;
}
