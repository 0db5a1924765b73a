// The path of a loaded module, from the loader's object list and the process's memory map.
#include <cstdio>
#include <cstring>
#include <link.h>

#include "raro1/fileio_path.h"
#include "raro1/interface.h"

namespace
{

// Takes the file name to dl_iterate_phdr's callback and brings the match back. m_pszPath points at
// the loader's own text, so it is good only while the module stays loaded.
struct ModuleSearch_t
{
	const char *m_pszFileName;
	const char *m_pszPath;
	ElfW( Addr ) m_addrLoad;
};

// Returning 1 ends the walk, so the first match wins. The main program is normally listed with an
// empty name and is passed over.
int MatchModule( struct dl_phdr_info *pInfo, size_t, void *pvSearch )
{
	ModuleSearch_t *pSearch = static_cast< ModuleSearch_t * >( pvSearch );
	const char *pszName = pInfo->dlpi_name;
	if ( !pszName || !pszName[ 0 ] )
		return 0;
	const char *pszSlash = strrchr( pszName, '/' );
	if ( strcmp( pszSlash ? pszSlash + 1 : pszName, pSearch->m_pszFileName ) != 0 )
		return 0;
	pSearch->m_pszPath = pszName;
	pSearch->m_addrLoad = pInfo->dlpi_addr;
	return 1;
}

// The file mapped at the address (the first line of the map whose range holds it), when that names
// an existing entry.
bool FindMappedFile( ElfW( Addr ) addr, char *pszPath, size_t cchPath )
{
	FILE *pMaps = fopen( "/proc/self/maps", "r" );
	if ( !pMaps )
		return false;
	bool bFound = false;
	char szLine[ 16384 + 256 ];
	char szMapped[ 16384 ];
	while ( fgets( szLine, sizeof( szLine ), pMaps ) )
	{
		unsigned long ulStart = 0, ulEnd = 0;
		szMapped[ 0 ] = '\0';
		// A mapping without a path yields only two values and is skipped. The width leaves room
		// for the terminator, and the set keeps spaces in the path.
		if ( sscanf( szLine, "%lx-%lx %*c%*c%*c%*c %*x %*x:%*x %*u %16383[^\n]", &ulStart, &ulEnd, szMapped ) != 3 )
			continue;
		// The end address is the first one outside the range.
		if ( addr < ulStart || addr >= ulEnd )
			continue;
		if ( BFileExists( szMapped ) && strlen( szMapped ) < cchPath )
		{
			memcpy( pszPath, szMapped, strlen( szMapped ) + 1 );
			bFound = true;
		}
		break;
	}
	fclose( pMaps );
	return bFound;
}

} // namespace

// The result is unset for null or when nothing loaded has that file name. A relative name from the
// loader may no longer fit the working directory, so the memory map is asked first and the name is
// used only if that fails.
CPathString Sys_GetLoadedModulePath( const char *pModuleFileName )
{
	CPathString path;
	if ( !pModuleFileName )
		return path;
	ModuleSearch_t search = { pModuleFileName, nullptr, 0 };
	dl_iterate_phdr( MatchModule, &search );
	if ( !search.m_pszPath )
		return path;
	if ( search.m_pszPath[ 0 ] == '/' )
	{
		path.Init( search.m_pszPath, nullptr );
		return path;
	}
	char szMappedPath[ 16384 ];
	if ( FindMappedFile( search.m_addrLoad, szMappedPath, sizeof( szMappedPath ) ) )
		path.Init( szMappedPath, nullptr );
	else
		path.Init( search.m_pszPath, nullptr );
	return path;
}
