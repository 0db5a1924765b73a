// Interfaces by version name and the module loader. The executable registers its interfaces with
// static CInterfaceRegistration records and exports CreateInterface; modules are loaded through the
// dynamic loader with reference counts in one table. The registry is complete before main and then
// read-only (any thread); loading and unloading take no lock and belong to the main thread.
#pragma once

#include "raro1/pathstring.h"

class CValidator;

enum
{
	k_EInterfaceOK = 0,
	k_EInterfaceFailed = 1,
};

typedef void *( *InterfaceFactoryFn )( const char *pName, int *pReturnCode );
typedef void *( *InterfaceCreatorFn )();

// The dynamic loader's handle of a loaded module.
typedef void *ModuleHandle_t;

// One registered interface; construct as a static object so the list is complete before main.
class CInterfaceRegistration
{
public:
	CInterfaceRegistration( InterfaceCreatorFn pfnCreate, const char *pszName );

	InterfaceCreatorFn m_CreateFn;
	const char *m_pName;
	CInterfaceRegistration *m_pNext;
};

// The head of the registry, newest record first.
extern CInterfaceRegistration *g_pInterfaceList;

// Exported by the executable: the object of the first record whose name equals pName exactly;
// *pReturnCode (when given) becomes k_EInterfaceOK, or k_EInterfaceFailed with a null answer.
extern "C" void *CreateInterface( const char *pName, int *pReturnCode );
InterfaceFactoryFn Sys_GetOwnFactory();

// Sys_LoadModule flags.
constexpr unsigned SYS_LOADMODULE_NOLOAD = 1u << 0;       // only find a loaded module; no reference taken
constexpr unsigned SYS_LOADMODULE_OPTIONAL = 1u << 2;     // a failure is reported as an optional module
constexpr unsigned SYS_LOADMODULE_NEWNAMESPACE = 1u << 3; // a new link-map namespace
constexpr unsigned SYS_LOADMODULE_QUIET = 1u << 4;        // no failure messages
// Also try the bare file name through the dynamic loader's search path. For system libraries only:
// the program's own modules load by the runtime-directory rule or an absolute path, never from
// whatever directory the environment puts first.
constexpr unsigned SYS_LOADMODULE_SYSTEM_SEARCH = 1u << 5;

// A relative name loads from <working directory>/kestrelrtarm64/<name>.so (".so" only when the name
// has none); an absolute name as given. Null on failure.
ModuleHandle_t Sys_LoadModule( const char *pModuleName, unsigned flags = 0 );
// Drops one reference and closes the module once; returns dlclose's result (0 for null).
int Sys_UnloadModule( ModuleHandle_t hModule );
void *Sys_GetProcAddress( ModuleHandle_t hModule, const char *pName );
// The module's exported "CreateInterface", null for a null handle or when there is none.
InterfaceFactoryFn Sys_GetModuleFactory( ModuleHandle_t hModule );
// Opens the module (null: the executable) and keeps it open, so the factory stays valid.
InterfaceFactoryFn Sys_GetModuleFactory( const char *pModulePath );
bool Sys_CanLoadModule( const char *pModulePath );
// Loads the module and asks it for the interface; on false no reference is left behind.
bool Sys_LoadModuleInterface( const char *pModuleName, const char *pInterfaceVersion, ModuleHandle_t *pOutModule, void **pOutInterface );
void Sys_ValidateLoadedModules( CValidator &validator, bool bValidateModules );
// The full path of a loaded module given its file name; an empty path when none matches.
CPathString Sys_GetLoadedModulePath( const char *pModuleFileName );

// Test seams: a module's count in the loaded-module table (0 when absent), the table's size, and
// the name of the exported function that the loader calls after each load attempt (null restores
// the debugger hook's name).
int Sys_GetModuleRefCountForTesting( ModuleHandle_t hModule );
int Sys_GetLoadedModuleCountForTesting();
void Sys_SetLoadHookNameForTesting( const char *pszExportName );
