// Where the per-user files live, splitting full registry paths, and the machine identity text.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include "common/registry/registry.h"
#include "common/registry/registrymanager.h"
#include "raro1/useraccount.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// Longest full path that Registry_ParsePath looks at; the tail beyond 255 characters is cut before
// the split.
constexpr int k_cchRegPath = 255;
constexpr int k_cchMachineID = 256;
// A shorter identity is repeated up to this length. It must stay below k_cchMachineID, since the
// terminator is written at this index.
constexpr int k_cchMachineIDMinimum = 32;
const char k_szSystemMachineIDPath[] = "/var/lib/dbus/machine-id";
const char k_szUserMachineIDPath[] = "~/.kestrel/machine-id";

struct RootName_t
{
	const char *m_pszName;
	ERegistryRoot m_eRoot;
};
// Whole names are compared without regard to case, so the order of the rows does not matter. The
// 32 and 64 spellings give the same root as the plain one.
const RootName_t k_rgRootNames[] = {
	{ "HKEY_LOCAL_MACHINE", k_ERegistryRootLocalMachine },
	{ "HKLM", k_ERegistryRootLocalMachine },
	{ "HKEY_LOCAL_MACHINE_WOW64_32", k_ERegistryRootLocalMachine },
	{ "HKLM32", k_ERegistryRootLocalMachine },
	{ "HKEY_LOCAL_MACHINE_WOW64_64", k_ERegistryRootLocalMachine },
	{ "HKLM64", k_ERegistryRootLocalMachine },
	{ "HKEY_CURRENT_USER", k_ERegistryRootCurrentUser },
	{ "HKCU", k_ERegistryRootCurrentUser },
	{ "HKEY_CLASSES_ROOT", k_ERegistryRootClassesRoot },
	{ "HKCR", k_ERegistryRootClassesRoot },
};

// The path pointers aim at the constants or at the testing buffers of this same object, so a
// copied state would point into the old one.
struct MachineIDState_t
{
	std::mutex m_mutex;
	bool m_bRead = false;
	char m_szID[ k_cchMachineID ] = {};
	const char *m_pszPrimary = k_szSystemMachineIDPath;
	const char *m_pszFallback = k_szUserMachineIDPath;
	char m_szPrimaryForTesting[ PATH_MAX ] = {};
	char m_szFallbackForTesting[ PATH_MAX ] = {};
};
MachineIDState_t &MachineIDState()
{
	static MachineIDState_t s_state;
	return s_state;
}

// The first line of the first file that opens, line end included; empty when that read fails.
void ReadMachineID( const char *const *ppszPaths, int cPaths, char *pchOut )
{
	pchOut[ 0 ] = '\0';
	for ( int i = 0; i < cPaths; ++i )
	{
		char szPath[ PATH_MAX ];
		// fopen does not expand "~", so the home directory is put in here.
		if ( strncmp( ppszPaths[ i ], "~/", 2 ) == 0 )
			Q_snprintf( szPath, sizeof( szPath ), "%s/%s", RegistryHomeDir().Get(), ppszPaths[ i ] + 2 );
		else
			Q_strncpy( szPath, ppszPaths[ i ], sizeof( szPath ) );
		FILE *pFile = fopen( szPath, "r" );
		if ( !pFile )
			continue;
		if ( !fgets( pchOut, k_cchMachineID, pFile ) )
			pchOut[ 0 ] = '\0';
		fclose( pFile );
		break;
	}

	const int cch = ( int )strlen( pchOut );
	// Leaves before the loop below, which would otherwise take a remainder by zero.
	if ( cch == 0 )
		return;
	// Repeats the text from its start, line end included. With 10 characters read, index 10 takes
	// character 0 and index 31 takes character 1.
	for ( int i = cch; i < k_cchMachineIDMinimum; ++i )
		pchOut[ i ] = pchOut[ i % cch ];
	// The loop wrote over the terminator that fgets left, so a new one is needed; a text of 32 or
	// more keeps its own.
	if ( cch < k_cchMachineIDMinimum )
		pchOut[ k_cchMachineIDMinimum ] = '\0';
}
} // namespace

CUtlString RegistryHomeDir()
{
	// Without HOME the files still belong in the account's own directory, never in "/".
	std::string strHome;
	BGetHomeDirectory( &strHome );
	return CUtlString( strHome.c_str() );
}

// Writes the plain path first, and that stays the result when nothing stands at the name, the
// folder cannot be resolved or the resolved path does not fit. A null name gives the folder with a
// trailing slash.
void GetKestrelDotDirPath( const char *pchName, char *pchBuf, int cchBuf )
{
	if ( !pchBuf || cchBuf <= 0 )
		return;
	Q_snprintf( pchBuf, cchBuf, "%s/.kestrel/%s", RegistryHomeDir().Get(), pchName ? pchName : "" );
	// The folders above an entry that stands there are resolved, wherever the user keeps them; its own
	// name never is: a link there is not the file, and a save through it would write what it names.
	struct stat st;
	const char *pchSlash = strrchr( pchBuf, '/' );
	if ( !pchSlash || lstat( pchBuf, &st ) != 0 )
		return;
	char szFolder[ PATH_MAX ];
	// The size counts the terminator: in "/home/u/.kestrel/registry.qdf" the slash is at offset
	// 16, so a size of 17 copies the 16 characters before it.
	Q_strncpy( szFolder, pchBuf, std::min( sizeof( szFolder ), size_t( pchSlash - pchBuf ) + 1 ) );
	// Copied out because pchSlash points into pchBuf, which the final print overwrites.
	const CUtlString strName( pchSlash + 1 );
	char szResolved[ PATH_MAX ];
	if ( realpath( szFolder, szResolved ) && strlen( szResolved ) + 1 + strName.Length() < size_t( cchBuf ) )
		Q_snprintf( pchBuf, cchBuf, "%s/%s", szResolved, strName.Get() );
}

// Splits a local copy at its first and last backslash: "HKCU\Software\App\Name" gives the key
// "Software\App" and the value name "Name". Without a value buffer, all that follows the root is
// the key. Key and value name are written before the root is looked up, so an unknown root returns
// false with both already changed.
bool Registry_ParsePath( const char *svRegPath, ERegistryRoot *pRoot, char *pchKey, int cchKey, char *pchValueName, int cchValueName )
{
	if ( !svRegPath )
	{
		Assert( svRegPath );
		return false;
	}
	char szPath[ k_cchRegPath + 1 ];
	Q_strncpy( szPath, svRegPath, sizeof( szPath ) );

	// "HKCU" and "HKCU\" are both refused here, before any output is written.
	char *pchFirst = strchr( szPath, '\\' );
	if ( !pchFirst || pchFirst[ 1 ] == '\0' )
		return false;
	// Searched before the root is cut off, as strrchr would stop at the new terminator.
	char *pchLast = strrchr( szPath, '\\' );
	*pchFirst = '\0';
	char *pchRest = pchFirst + 1;

	if ( pchValueName && cchValueName > 0 )
	{
		if ( pchLast == pchFirst )
		{
			// Only a value name follows the root.
			Q_strncpy( pchValueName, pchRest, cchValueName );
			// Moves to the terminator, so the key comes out empty.
			pchRest += strlen( pchRest );
		}
		else
		{
			// A path ending in a backslash gives an empty value name.
			Q_strncpy( pchValueName, pchLast + 1, cchValueName );
			*pchLast = '\0';
		}
	}
	if ( pchKey && cchKey > 0 )
		Q_strncpy( pchKey, pchRest, cchKey );

	for ( const RootName_t &root : k_rgRootNames )
	{
		if ( Q_stricmp( szPath, root.m_pszName ) == 0 )
		{
			if ( pRoot )
				*pRoot = root.m_eRoot;
			return true;
		}
	}
	return false;
}

// Reads the files on the first call and keeps the result, even an empty one. The pointer leads
// into the shared state and outlives the lock, so a read after a change of the testing paths
// rewrites the text under whoever still holds it.
const char *GetMachineID()
{
	MachineIDState_t &state = MachineIDState();
	std::lock_guard< std::mutex > lock( state.m_mutex );
	if ( !state.m_bRead )
	{
		const char *rgpszPaths[] = { state.m_pszPrimary, state.m_pszFallback };
		ReadMachineID( rgpszPaths, 2, state.m_szID );
		state.m_bRead = true;
	}
	return state.m_szID;
}

bool Registry_GetMachineID( char *pchBuf, int cchBuf )
{
	if ( !pchBuf || cchBuf <= 0 )
		return false;
	Q_strncpy( pchBuf, GetMachineID(), cchBuf );
	return pchBuf[ 0 ] != '\0';
}

// Clearing m_bRead makes the next GetMachineID read again. The paths are copied, so the caller's
// strings need not last; if either is null, both defaults return.
void SetMachineIDPathsForTesting( const char *pchPrimary, const char *pchFallback )
{
	MachineIDState_t &state = MachineIDState();
	std::lock_guard< std::mutex > lock( state.m_mutex );
	state.m_bRead = false;
	if ( pchPrimary && pchFallback )
	{
		Q_strncpy( state.m_szPrimaryForTesting, pchPrimary, sizeof( state.m_szPrimaryForTesting ) );
		Q_strncpy( state.m_szFallbackForTesting, pchFallback, sizeof( state.m_szFallbackForTesting ) );
		state.m_pszPrimary = state.m_szPrimaryForTesting;
		state.m_pszFallback = state.m_szFallbackForTesting;
	}
	else
	{
		state.m_pszPrimary = k_szSystemMachineIDPath;
		state.m_pszFallback = k_szUserMachineIDPath;
	}
}
