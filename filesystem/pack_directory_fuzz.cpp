// Pack directories over arbitrary bytes: the input becomes zip0.zip of a directory added as a search
// path, and every entry its directory names is opened and read to its end, also from the tail. Whatever
// the bytes, adding and reading must stay inside what was read and leave no stream open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <vector>

#include "filesystem/filesystem_stdio/filesystem_stdio.h"
#include "raro1/testsupport/quietfuzz.h"

namespace
{
std::string s_strDir;

int RemoveEntry( const char *pszPath, const struct stat *, int, struct FTW * )
{
	return ::remove( pszPath );
}

void RemoveDir()
{
	nftw( s_strDir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS );
}

void ReadEveryEntry( CFileSystem_Stdio &fs )
{
	std::vector< std::string > vecNames;
	for ( const CBaseFileSystem::CSearchPath &searchPath : fs.SearchPathsForTesting() )
	{
		const auto &tree = searchPath.m_PackFiles;
		for ( int i = tree.FirstInOrder(); i != tree.InvalidIndex(); i = tree.NextInOrder( i ) )
			vecNames.push_back( g_PathIDTable.String( tree[ i ].m_Name ) );
	}
	char rgch[ 4096 ];
	for ( const std::string &name : vecNames )
	{
		FileHandle_t file = fs.Open( name.c_str(), "rb" );
		if ( !file )
			continue;
		while ( fs.Read( rgch, sizeof( rgch ), file ) > 0 )
		{
		}
		fs.Seek( file, -1, FILESYSTEM_SEEK_TAIL );
		fs.Read( rgch, 2, file );
		fs.Close( file );
	}
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "pack_directory_fuzz" );
	const char *pszTmp = getenv( "TMPDIR" );
	std::string templ = std::string( pszTmp && *pszTmp ? pszTmp : "/tmp" ) + "/kestrel-packfuzz-XXXXXX";
	if ( !mkdtemp( templ.data() ) )
		abort();
	s_strDir = templ + "/";
	atexit( RemoveDir );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t nSize )
{
	if ( nSize > 1 << 20 )
		return 0;
	const std::string path = s_strDir + "zip0.zip";
	FILE *pFile = fopen( path.c_str(), "wb" );
	if ( !pFile || fwrite( pData, 1, nSize, pFile ) != nSize || fclose( pFile ) != 0 )
		abort();
	{
		CFileSystem_Stdio fs;
		fs.SetWarningLevel( -2 );
		fs.AddSearchPath( s_strDir.c_str(), "GAME", PATH_ADD_TO_TAIL );
		ReadEveryEntry( fs );
	}
	// Each input brings new entry names; the table holds 65,535 at most.
	ResetPathIDTableForTesting();
	return 0;
}
