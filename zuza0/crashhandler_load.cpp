// Loading the crash-handler library once, the accessors of its interface and shared block, and the
// clean-up at exit.
#include "zuza0/crashhandler.h"

#include "zuza0/crashhandler_internal.h"
#include "zuza0/dbg.h"
#include "zuza0/fileopenregular.h"
#include "zuza0/platform.h"
#include "zuza0/validator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

constinit CrashHandlerState_t g_CrashHandlerState{};

namespace
{
const char k_szLibraryName[] = "crashhandler.so";

pthread_once_t s_loadOnce = PTHREAD_ONCE_INIT;

// The directory of the module that holds this code. For the main program the loader only knows
// argv[0], which may be relative or a bare name; the kernel's link to the executable is used instead,
// so the library is never looked up through the loader's search path or a changed working directory.
bool GetOwnModulePath( char *pchBuf, size_t cchBuf )
{
	Dl_info info;
	if ( dladdr( reinterpret_cast< void * >( &CrashHandlerLoadIfNeeded ), &info ) && info.dli_fname && info.dli_fname[ 0 ] == '/' )
	{
		Plat_strncpy( pchBuf, info.dli_fname, cchBuf );
		return true;
	}
	return Plat_GetExecutablePath( pchBuf, static_cast< uint32_t >( cchBuf ) ) && pchBuf[ 0 ] == '/';
}

// dlopen would wait for ever in its open of a pipe at the name, so what stands there is looked at
// first without waiting, and only a regular file is loaded: the very file looked at, through its
// descriptor, so nothing put at the name after the look is loaded instead. The loader knows a module
// by its device and inode, so this one is still the one a load by its name would find. A plain install
// has no library: nothing is said then.
void *OpenLibrary( const char *pchPath )
{
	int fd = -1;
	struct stat st;
	switch ( OpenRegularFileForReading( pchPath, true, 0, &fd, &st ) )
	{
	case ERegularFileOpen::Opened:
		break;
	case ERegularFileOpen::Missing:
		return nullptr;
	case ERegularFileOpen::OtherKind:
		SpewWarning( "Crash handler %s not loaded: found %s where a file belongs\n", pchPath, DescribeFileKind( st.st_mode ) );
		return nullptr;
	case ERegularFileOpen::Failed:
		SpewWarning( "Crash handler %s not loaded: %s (errno %d)\n", pchPath, strerror( errno ), errno );
		return nullptr;
	}
	char szDescriptorPath[ 32 ];
	snprintf( szDescriptorPath, sizeof( szDescriptorPath ), "/proc/self/fd/%d", fd );
	void *hModule = dlopen( szDescriptorPath, RTLD_NOW );
	close( fd );
	return hModule;
}

void LoadCrashHandler()
{
	CrashHandlerState_t &state = g_CrashHandlerState;
	state.m_bLoaded.store( true );

	static char s_szScratch[ 16384 ];
	if ( !GetOwnModulePath( s_szScratch, sizeof( s_szScratch ) ) )
		return;
	char *pchSlash = strrchr( s_szScratch, '/' );
	const size_t cchDir = static_cast< size_t >( pchSlash - s_szScratch ) + 1;
	if ( cchDir + sizeof( k_szLibraryName ) > sizeof( s_szScratch ) )
		return;
	memcpy( pchSlash + 1, k_szLibraryName, sizeof( k_szLibraryName ) );

	// The folder's path as the kernel gave it: a backslash in it is part of a name, and turning it into
	// '/' would load the library of another install.
	Plat_strncpy( state.m_szLibraryPath, s_szScratch, sizeof( state.m_szLibraryPath ) );

	state.m_hModule = OpenLibrary( state.m_szLibraryPath );
	if ( !state.m_hModule )
		return;
	auto pfnCreateInterface = reinterpret_cast< CrashHandlerCreateInterfaceFn_t >( dlsym( state.m_hModule, "CreateInterface" ) );
	if ( !pfnCreateInterface )
		return;
	state.m_pfnCreateInterface.store( pfnCreateInterface );

	static const char *const k_rgpchVersions[] = { "crashhandler004", "crashhandler003", "crashhandler002" };
	ICrashHandler *pInterface = nullptr;
	int iVersion = 0;
	for ( ; iVersion < 3 && !pInterface; ++iVersion )
		pInterface = static_cast< ICrashHandler * >( pfnCreateInterface( k_rgpchVersions[ iVersion ], nullptr ) );
	if ( !pInterface )
		return;
	// iVersion is one past the name that answered.
	state.m_bLevel4 = iVersion == 1;
	state.m_bLevel3 = iVersion <= 2;
	state.m_pInfo.store( pInterface->GetInfoBlock() );
	state.m_pInterface.store( pInterface, std::memory_order_release );
}

ICrashHandler *LoadedInterface()
{
	CrashHandlerLoadIfNeeded();
	return g_CrashHandlerState.m_pInterface.load( std::memory_order_acquire );
}

CrashHandlerInfo_t *LoadedInfo()
{
	CrashHandlerLoadIfNeeded();
	return g_CrashHandlerState.m_pInfo.load();
}

// At exit the reserve goes back and the state is cleared, so nothing later calls into the library.
// The library stays mapped: threads still running at exit may be inside a call context, and a crash
// handler may have left signal handlers that point into it.
struct CCrashHandlerExit
{
	~CCrashHandlerExit()
	{
		ReleaseCrashMemory();
		g_CrashHandlerState.m_pInterface.store( nullptr );
		g_CrashHandlerState.m_pInfo.store( nullptr );
		g_CrashHandlerState.m_pfnCreateInterface.store( nullptr );
	}
} s_crashHandlerExit;
} // namespace

void CrashHandlerLoadIfNeeded()
{
	// Contexts start on many threads at once; the first one loads and the others wait for it.
	pthread_once( &s_loadOnce, &LoadCrashHandler );
}

CrashHandlerCreateInterfaceFn_t GetCrashHandlerCreateInterface()
{
	CrashHandlerLoadIfNeeded();
	return g_CrashHandlerState.m_pfnCreateInterface.load();
}

void SetCrashHandlerAppID( uint32_t unAppID )
{
	if ( CrashHandlerInfo_t *pInfo = LoadedInfo() )
		pInfo->m_unAppID = unAppID;
}

void SetCrashHandlerAppVersion( uint32_t unVersion )
{
	if ( CrashHandlerInfo_t *pInfo = LoadedInfo() )
		pInfo->m_unAppVersion = unVersion;
}

void SetCrashHandlerMode( uint32_t unMode )
{
	if ( CrashHandlerInfo_t *pInfo = LoadedInfo() )
		pInfo->m_unMode = unMode;
}

void SetCrashHandlerData( void *pData )
{
	if ( CrashHandlerInfo_t *pInfo = LoadedInfo() )
		pInfo->m_pData = pData;
}

uint32_t GetCrashHandlerAppVersion()
{
	const CrashHandlerInfo_t *pInfo = g_CrashHandlerState.m_pInfo.load();
	return pInfo ? pInfo->m_unAppVersion : 0;
}

void *GetCrashHandlerData()
{
	const CrashHandlerInfo_t *pInfo = g_CrashHandlerState.m_pInfo.load();
	return pInfo ? pInfo->m_pData : nullptr;
}

bool SetCrashHandlerComment( const char *pchComment )
{
	ICrashHandler *pInterface = LoadedInterface();
	if ( !pInterface || !g_CrashHandlerState.m_bLevel4 )
		return false;
	Plat_strncpy( g_CrashHandlerState.m_szComment, pchComment ? pchComment : "", sizeof( g_CrashHandlerState.m_szComment ) );
	return pInterface->SetComment( g_CrashHandlerState.m_szComment );
}

void CrashHandlerWriteObject( void *pObject, uint64_t ulValue )
{
	ICrashHandler *pInterface = LoadedInterface();
	if ( pInterface && g_CrashHandlerState.m_bLevel3 )
		pInterface->WriteObject( pObject, ulValue );
}

int CrashHandlerQuery()
{
	ICrashHandler *pInterface = LoadedInterface();
	return pInterface ? pInterface->Query() : 0;
}

void ValidateCrashHandler( CValidator &validator )
{
	// Only a library that is already loaded is asked; validation never loads it.
	CrashHandlerCreateInterfaceFn_t pfnCreateInterface = g_CrashHandlerState.m_pfnCreateInterface.load();
	if ( !pfnCreateInterface )
		return;
	if ( IValidate *pValidate = static_cast< IValidate * >( pfnCreateInterface( k_szValidateInterfaceVersion, nullptr ) ) )
		pValidate->Validate( validator );
}
