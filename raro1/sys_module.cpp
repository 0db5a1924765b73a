// The module loader: path rule for the runtime subdirectory, fallbacks, reference-counted table.
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

#include "raro1/fileio_path.h"
#include "raro1/interface.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

namespace
{

constexpr size_t MAX_UNICODE_PATH_IN_UTF8 = 16384;
constexpr size_t k_cchWorkingDirectory = 4096;
constexpr char k_szModuleExtension[] = ".so";
constexpr char k_szRuntimeSubdir[] = "/kestrelrtarm64";
constexpr char k_szDefaultLoadHook[] = "WORKAROUND_GdbSymbolLoadHook";

// One entry for each distinct handle. m_cRef counts the Sys_LoadModule calls that Sys_UnloadModule
// has not yet undone, and the entry is removed when it reaches 0.
struct ModuleCount_t
{
	ModuleHandle_t m_hModule;
	int m_cRef;
};

// Released at process exit; modules still loaded are not closed.
CUtlVector< ModuleCount_t > &LoadedModules()
{
	// Built on first use, so a module loaded while other static objects are being constructed
	// finds a working table.
	static CUtlVector< ModuleCount_t > s_vecLoadedModules;
	return s_vecLoadedModules;
}

const char *g_pszLoadHookName = k_szDefaultLoadHook;

// The index is good only until the table next changes; -1 means the handle is not in it.
int FindLoadedModule( ModuleHandle_t hModule )
{
	CUtlVector< ModuleCount_t > &modules = LoadedModules();
	for ( int i = 0; i < modules.Count(); ++i )
	{
		if ( modules[ i ].m_hModule == hModule )
			return i;
	}
	return -1;
}

// Builds the path tried first: absolute names as given, relative ones under the runtime subdirectory
// of the working directory. Only a relative name's slashes are made '/': an absolute name and the
// working directory keep every byte, as the kernel reads them (a backslash in a folder's name is no
// separator).
void BuildModulePath( const char *pModuleName, char *pszPath, size_t cchPath )
{
	// The extension may stand anywhere in the name: "x" becomes "x.so", while "libx.so.1" stays as
	// it is.
	const char *pszExtension = strstr( pModuleName, k_szModuleExtension ) ? "" : k_szModuleExtension;
	if ( pModuleName[ 0 ] == '/' )
		Q_snprintf( pszPath, cchPath, "%s%s", pModuleName, pszExtension );
	else
	{
		// Room for the longest directory getcwd can return here, the subdirectory and the
		// terminator, so the append below always fits.
		char szDir[ k_cchWorkingDirectory + sizeof( k_szRuntimeSubdir ) ];
		if ( !getcwd( szDir, k_cchWorkingDirectory ) )
			Q_strncpy( szDir, ".", sizeof( szDir ) );
		const size_t nDir = strlen( szDir );
		// The root directory is the one that ends in a slash. Cutting it gives
		// "/kestrelrtarm64/x.so" instead of a path with two slashes.
		if ( nDir > 0 && szDir[ nDir - 1 ] == '/' )
			szDir[ nDir - 1 ] = '\0';
		// A process already working in the runtime subdirectory does not get it added a second
		// time.
		if ( !Q_SuffixStart( szDir, k_szRuntimeSubdir ) )
			Q_strncat( szDir, k_szRuntimeSubdir, sizeof( szDir ), -1 );
		Q_snprintf( pszPath, cchPath, "%s/%s%s", szDir, pModuleName, pszExtension );
		// Skips the directory and the slash that joins it to the name, so "sub\z" becomes "sub/z"
		// and a backslash in the directory stays. The check covers a path cut short before the
		// name begins.
		const size_t cchDir = strlen( szDir ) + 1;
		if ( cchDir < strlen( pszPath ) )
			Q_FixSlashes( pszPath + cchDir, '/' );
	}
}

// Opens paths for one Sys_LoadModule call, keeping its flags and the error of the latest failed
// attempt for the messages.
class CModuleOpener
{
public:
	CModuleOpener( unsigned flags ) : m_flags( flags ) { m_szError[ 0 ] = '\0'; }

	ModuleHandle_t Open( const char *pszPath )
	{
		// A new namespace gets its own copy of the module, with a handle different from that of a
		// copy already loaded.
		const Lmid_t lmid = ( m_flags & SYS_LOADMODULE_NEWNAMESPACE ) ? LM_ID_NEWLM : LM_ID_BASE;
		// RTLD_NOW resolves all symbols at once, so a missing one fails the load here and not a
		// later call. RTLD_NOLOAD gives a handle only for a module that is already loaded.
		const int mode = RTLD_NOW | ( ( m_flags & SYS_LOADMODULE_NOLOAD ) ? RTLD_NOLOAD : 0 );
		ModuleHandle_t hModule = dlmopen( lmid, pszPath, mode );
		if ( !hModule )
		{
			// Kept at once: later calls may replace the loader's error text.
			const char *pszError = dlerror();
			Q_strncpy( m_szError, pszError ? pszError : "", sizeof( m_szError ) );
		}
		return hModule;
	}

	// An early attempt reports only a file that exists and still would not load.
	void ReportIfPresent( const char *pszPath ) const
	{
		// A name that is not absolute is left to the loader's search, so no single file can be
		// checked for it.
		if ( ( m_flags & SYS_LOADMODULE_QUIET ) || pszPath[ 0 ] != '/' )
			return;
		if ( BFileExists( pszPath ) && !BIsValidDirectory( pszPath ) )
			SpewWarning( "dlmopen %s failed: %s\n", pszPath, m_szError );
	}

	const char *Error() const { return m_szError; }

private:
	unsigned m_flags;
	char m_szError[ 1024 ];
};

void CallLoadHook( const char *pszPath )
{
	typedef const char *( *LoadHookFn_t )( const char * );
	// Looked up anew on each load. Without an export of that name nothing is called.
	if ( LoadHookFn_t pfnHook = reinterpret_cast< LoadHookFn_t >( dlsym( RTLD_DEFAULT, g_pszLoadHookName ) ) )
		pfnHook( pszPath );
}

} // namespace

// Tries the built path and then, with SYS_LOADMODULE_SYSTEM_SEARCH, the bare name through the
// loader's own search. Returns null when no attempt succeeds. A handle got with
// SYS_LOADMODULE_NOLOAD is not counted in the table, but it holds a loader reference that the
// caller gives back with dlclose.
ModuleHandle_t Sys_LoadModule( const char *pModuleName, unsigned flags )
{
	if ( !pModuleName )
		return nullptr;
	char szPath[ MAX_UNICODE_PATH_IN_UTF8 ];
	char *pszPath = szPath;
	BuildModulePath( pModuleName, pszPath, sizeof( szPath ) );

	CModuleOpener opener( flags );
	ModuleHandle_t hModule = opener.Open( pszPath );
	if ( !hModule )
	{
		opener.ReportIfPresent( pszPath );
		if ( !Q_stristr( pszPath, k_szModuleExtension ) )
		{
			const size_t nPath = strlen( pszPath );
			if ( nPath + strlen( k_szModuleExtension ) < MAX_UNICODE_PATH_IN_UTF8 )
			{
				Q_strncat( pszPath, k_szModuleExtension, sizeof( szPath ), -1 );
				hModule = opener.Open( pszPath );
				if ( !hModule )
					opener.ReportIfPresent( pszPath );
			}
			else
				AssertMsg( false, "strlen(pchModuleName) + V_strlen(pModuleExtension) < MAX_UNICODE_PATH_IN_UTF8" );
		}
	}
	if ( !hModule && ( flags & SYS_LOADMODULE_SYSTEM_SEARCH ) )
	{
		const char *pszSlash = strrchr( pModuleName, '/' );
		// Without a slash in the name, dlmopen searches the library path instead of opening one
		// file.
		const char *pszBare = pszSlash ? pszSlash + 1 : pModuleName;
		// Has to be worked out before pszPath is overwritten below. The first path normally has
		// ".so" already, so "foo" is searched for as "foo", not "foo.so".
		const bool bHasExtension = Q_stristr( pszBare, k_szModuleExtension ) || Q_stristr( pszPath, k_szModuleExtension ) || Q_stristr( pszPath, ".cpl" );
		Q_snprintf( pszPath, sizeof( szPath ), "%s%s", pszBare, bHasExtension ? "" : k_szModuleExtension );
		hModule = opener.Open( pszPath );
	}
	if ( !hModule && !( flags & SYS_LOADMODULE_QUIET ) )
	{
		// An optional module gets one line without the loader's error. Otherwise the line names
		// the last path tried and the reason it failed.
		if ( flags & SYS_LOADMODULE_OPTIONAL )
			SpewWarning( "Failed to load optional module %s\n", pModuleName );
		else
			SpewWarning( "dlmopen %s failed: %s\n", pszPath, opener.Error() );
	}

	if ( hModule && !( flags & SYS_LOADMODULE_NOLOAD ) )
	{
		const int i = FindLoadedModule( hModule );
		// The loader returns the same handle when a module is opened again, so a second load
		// raises the count instead of adding an entry.
		if ( i >= 0 )
			++LoadedModules()[ i ].m_cRef;
		else
			LoadedModules().Append( ModuleCount_t{ hModule, 1 } );
	}
	// Runs after a failure too, with the last path tried.
	CallLoadHook( pszPath );
	return hModule;
}

// Gives back one load: each call closes the handle once, matching the one successful open, and the
// module can go only after the last. A handle outside the table is still closed. Returns the
// result of dlclose, 0 on success, and 0 for null.
int Sys_UnloadModule( ModuleHandle_t hModule )
{
	if ( !hModule )
		return 0;
	const int i = FindLoadedModule( hModule );
	if ( i >= 0 && --LoadedModules()[ i ].m_cRef <= 0 )
	{
		LoadedModules().Remove( i );
		if ( LoadedModules().Count() == 0 )
			LoadedModules().Purge();
	}
	return dlclose( hModule );
}

void *Sys_GetProcAddress( ModuleHandle_t hModule, const char *pName )
{
	return dlsym( hModule, pName );
}

InterfaceFactoryFn Sys_GetModuleFactory( ModuleHandle_t hModule )
{
	// On glibc a null handle means the global search to dlsym, which would find the executable's
	// own CreateInterface.
	if ( !hModule )
		return nullptr;
	return reinterpret_cast< InterfaceFactoryFn >( dlsym( hModule, "CreateInterface" ) );
}

// The reference dlopen takes is not entered in the table and stays open, so the returned function
// remains callable. A null path means the executable itself.
InterfaceFactoryFn Sys_GetModuleFactory( const char *pModulePath )
{
	ModuleHandle_t hModule = dlopen( pModulePath, RTLD_NOW );
	if ( !hModule )
	{
		printf( "DLOPEN Error:%s\n", dlerror() );
		return nullptr;
	}
	return Sys_GetModuleFactory( hModule );
}

// Really loads the module, so its static constructors run, and then gives the reference back.
bool Sys_CanLoadModule( const char *pModulePath )
{
	ModuleHandle_t hModule = dlopen( pModulePath, RTLD_NOW );
	if ( !hModule )
	{
		printf( "DLOPEN Error:%s\n", dlerror() );
		return false;
	}
	dlclose( hModule );
	return true;
}

// On success the caller holds one load, to be undone with Sys_UnloadModule. If the module loads
// but lacks the interface, *pOutInterface becomes null, *pOutModule is left alone and the module
// is unloaded. If it does not load, neither is written.
bool Sys_LoadModuleInterface( const char *pModuleName, const char *pInterfaceVersion, ModuleHandle_t *pOutModule, void **pOutInterface )
{
	ModuleHandle_t hModule = Sys_LoadModule( pModuleName, 0 );
	if ( !hModule )
		return false;
	InterfaceFactoryFn pfnFactory = Sys_GetModuleFactory( hModule );
	void *pInterface = pfnFactory ? pfnFactory( pInterfaceVersion, nullptr ) : nullptr;
	if ( pOutInterface )
		*pOutInterface = pInterface;
	if ( !pInterface )
	{
		Sys_UnloadModule( hModule );
		return false;
	}
	if ( pOutModule )
		*pOutModule = hModule;
	return true;
}

// Checks the table's own memory and, when asked, passes the validator to each loaded module.
// Modules without a factory or without the validation interface are passed over.
void Sys_ValidateLoadedModules( CValidator &validator, bool bValidateModules )
{
	CUtlVector< ModuleCount_t > &modules = LoadedModules();
	modules.Validate( validator, "g_VecLoadedModules" );
	if ( !bValidateModules )
		return;
	for ( int iLoadedModules = 0; iLoadedModules < modules.Count(); ++iLoadedModules )
	{
		AssertMsg( modules[ iLoadedModules ].m_cRef > 0, "g_VecLoadedModules[ iLoadedModules ].m_cRef > 0" );
		InterfaceFactoryFn pfnFactory = Sys_GetModuleFactory( modules[ iLoadedModules ].m_hModule );
		IValidate *pValidate = pfnFactory ? static_cast< IValidate * >( pfnFactory( k_szValidateInterfaceVersion, nullptr ) ) : nullptr;
		if ( pValidate )
			pValidate->Validate( validator );
	}
}

int Sys_GetModuleRefCountForTesting( ModuleHandle_t hModule )
{
	const int i = FindLoadedModule( hModule );
	return i >= 0 ? LoadedModules()[ i ].m_cRef : 0;
}

int Sys_GetLoadedModuleCountForTesting()
{
	return LoadedModules().Count();
}

// Only the pointer is kept, so the string must last as long as it is in use. Null brings back the
// default name.
void Sys_SetLoadHookNameForTesting( const char *pszExportName )
{
	g_pszLoadHookName = pszExportName ? pszExportName : k_szDefaultLoadHook;
}
