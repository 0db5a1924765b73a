// Module loading from the directory entries of a path ID.
#include "filesystem/basefilesystem.h"
#include "filesystem/basefilesystem_internal.h"
#include "raro1/interface.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"

namespace
{
constexpr int k_cchModulePath = 4096;
} // namespace

ModuleHandle_t CBaseFileSystem::LoadModule( const char *pFileName, const char *pPathID )
{
	if ( !pFileName )
		return nullptr;
	if ( m_pAccessBatchFile )
		LogFileAccess( pFileName );
	char szPathID[ k_cchPathIDPrefixBuffer ];
	ParsePathIDPrefix( &pFileName, &pPathID, szPathID );
	if ( !pPathID )
		pPathID = "EXECUTABLE_PATH";
	const SearchFilter_t filter = MakeSearchFilter( pPathID );

	// Only the directories of the path ID are candidates, each as an absolute path: a relative one
	// would be taken by the loader's own directory rule, and the bare name would let whatever
	// directory the environment names first supply a module of that name.
	for ( const CSearchPath &searchPath : m_SearchPaths )
	{
		if ( searchPath.m_bIsPackFile || !PassesPathIDRule( searchPath, filter ) )
			continue;
		char szPath[ k_cchModulePath ];
		Q_snprintf( szPath, sizeof( szPath ), "%s%s", searchPath.GetPathString(), pFileName );
		Q_FixSlashes( szPath, '/' );
		char szAbsolute[ k_cchModulePath ];
		if ( !Q_MakeAbsolutePath( szAbsolute, sizeof( szAbsolute ), szPath, nullptr ) )
			continue;
		ModuleHandle_t hModule = Sys_LoadModule( szAbsolute, 0 );
		if ( hModule )
			return hModule;
	}
	return nullptr;
}

void CBaseFileSystem::UnloadModule( ModuleHandle_t hModule )
{
	Sys_UnloadModule( hModule );
}
