// kestrel_fixture: lays out a sample installation (see samplefixture.h) in the directory it is given.
//
//   kestrel_fixture [--from <install tree>] [--client <module>] <dir>
#include <cstdio>
#include <cstring>
#include <string>

#include "kestrelexe/testtools/samplefixture.h"

int main( int argc, char **argv )
{
	SampleFixtureSources_t sources = DefaultSampleFixtureSources();
	std::string strDir;
	bool bUsage = false;
	for ( int i = 1; i < argc && !bUsage; ++i )
	{
		if ( strcmp( argv[ i ], "--from" ) == 0 && i + 1 < argc )
			sources.m_strInstallTree = argv[ ++i ];
		else if ( strcmp( argv[ i ], "--client" ) == 0 && i + 1 < argc )
			sources.m_strClientModule = argv[ ++i ];
		else if ( argv[ i ][ 0 ] != '-' && strDir.empty() )
			strDir = argv[ i ];
		else
			bUsage = true;
	}
	if ( bUsage || strDir.empty() )
	{
		fprintf( stderr, "usage: %s [--from <install tree>] [--client <module>] <dir>\n", argv[ 0 ] );
		return 2;
	}
	std::string strError;
	if ( !BLayOutSampleFixture( strDir, sources, &strError ) )
	{
		fprintf( stderr, "kestrel_fixture: %s\n", strError.c_str() );
		return 1;
	}
	printf( "sample installation: %s/inst\nhome: %s/home\n", strDir.c_str(), strDir.c_str() );
	return 0;
}
