// Product directory, autostart entry, user directories and shredding.
#include "common/linuxhelpers/desktopintegration/desktopintegration.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/linuxhelpers/platformfacts.h"
#include "common/linuxhelpers/programsearch.h"
#include "common/platformhelpers/userdirectories.h"
#include "raro1/platformenums.h"
#include "raro1/childprogram_internal.h"
#include "raro1/fileio_path.h"
#include "raro1/useraccount.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// The program's export returns its EUniverse: called through any other type, the call is undefined.
typedef EUniverse ( *GetEUniverseFn_t )();

// Also the answer when the program exports no universe function.
constexpr int32_t k_nUniversePublic = 1;
constexpr int32_t k_nUniverseBeta = 2;
constexpr size_t k_cubMaxXdgUserDirOutput = 64 * 1024;
constexpr size_t k_cchMaxXdgUserDirLine = 4095;

// The static is initialised once, even with several threads calling, and a failed lookup is kept
// as well. RTLD_DEFAULT finds a function of the executable itself only if it is in the dynamic
// symbol table.
GetEUniverseFn_t UniverseFunction()
{
	static const GetEUniverseFn_t s_pfnGetEUniverse =
		reinterpret_cast< GetEUniverseFn_t >( dlsym( RTLD_DEFAULT, "KestrelBootstrapper_GetEUniverse" ) );
	return s_pfnGetEUniverse;
}

// The program's first output line, or "" when it cannot run or prints nothing.
CUtlString FirstOutputLine( const char *pchProgramName, const char *pchArgument )
{
	const CUtlString strProgram = FindProgramInPath( pchProgramName );
	if ( strProgram.IsEmpty() )
		return CUtlString();
	// The program gets its bare name as argument zero, while the path found in PATH selects the
	// file to run.
	const char *rgpchArgv[] = { pchProgramName, pchArgument, nullptr };
	CUtlString strOutput;
	int nExitStatus = -1;
	// Neither the result nor the exit status is looked at: the output alone decides, and an empty
	// one makes the caller fall back.
	ChildProgramInternal::RunProgram( strProgram.Get(), rgpchArgv, false, k_cubMaxXdgUserDirOutput, &strOutput, &nExitStatus );
	const char *pchOutput = strOutput.Get();
	const char *pchEnd = strchr( pchOutput, '\n' );
	size_t cchLine = pchEnd ? size_t( pchEnd - pchOutput ) : strlen( pchOutput );
	// Keeps the length small enough for the int that "%.*s" takes.
	if ( cchLine > k_cchMaxXdgUserDirLine )
		cchLine = k_cchMaxXdgUserDirLine;
	return CUtlString::FromFormat( "%.*s", int( cchLine ), pchOutput );
}
} // namespace

CUtlString GetKestrelUserPath( const char *pchRelativeName )
{
	const char *pchHome = GetHomeVariable();
	if ( !pchHome )
		return CUtlString( "" );
	char szPath[ 4096 ];
	Q_snprintf( szPath, sizeof( szPath ) - 1, "%s/.kestrel/%s", pchHome, pchRelativeName ? pchRelativeName : "" );
	// realpath fails when a part of the path does not exist, so a file not yet created keeps its
	// path as formed, with links unresolved.
	char szResolved[ PATH_MAX ];
	return CUtlString( realpath( szPath, szResolved ) ? szResolved : szPath );
}

int32_t GetCurrentUniverse()
{
	const GetEUniverseFn_t pfnGetEUniverse = UniverseFunction();
	return pfnGetEUniverse ? int32_t( pfnGetEUniverse() ) : k_nUniversePublic;
}

bool GetAutostartEntryPath( CUtlString &strPath )
{
	const char *home_dir = GetHomeVariable();
	// HOME is required even when XDG_CONFIG_HOME alone would give the directory.
	if ( !home_dir || !home_dir[ 0 ] )
	{
		AssertMsg( false, "(home_dir != NULL) && (home_dir[0] != '\\0')" );
		return false;
	}
	const char *pchConfigHome = getenv( "XDG_CONFIG_HOME" );
	// Written before the universe is known, so strPath is an entry path only when the function
	// returns true.
	strPath = pchConfigHome && *pchConfigHome ? CUtlString( pchConfigHome ) : CUtlString::FromFormat( "%s/.config", home_dir );
	const int32_t nUniverse = GetCurrentUniverse();
	if ( nUniverse == k_nUniversePublic )
		strPath += "/autostart/kestrel.desktop";
	else if ( nUniverse == k_nUniverseBeta )
		strPath += "/autostart/kestrelbeta.desktop";
	else
		return false;
	return true;
}

// Looks only for the file; what the entry contains plays no part.
bool BIsAutostartEnabled()
{
	CUtlString strEntry;
	return GetAutostartEntryPath( strEntry ) && BFileExists( strEntry.Get() );
}

bool BSetAutostartEnabled( bool bEnable )
{
	CUtlString strEntry;
	if ( !GetAutostartEntryPath( strEntry ) )
		return false;
	// unlink fails when there is no entry, so disabling a second time returns false.
	if ( !bEnable )
		return unlink( strEntry.Get() ) == 0;
	// Universes other than 1 and 2 were refused above, so whatever is not beta here is public.
	const char *pchSource =
		OutsidePath( GetCurrentUniverse() == k_nUniverseBeta ? k_EOutsidePathDesktopEntryBeta : k_EOutsidePathDesktopEntry );
	// The directories come first, because the copy cannot create its target without them.
	return BCreateDirectoryForFile( strEntry.Get() ) && BCopyFile( pchSource, strEntry.Get(), false );
}

bool GetUserApplicationsDir( char *pchBuffer, int cubBuffer )
{
	const char *pchHome = GetHomeVariable();
	if ( !pchHome )
	{
		AssertMsg( false, "!\"Unable to get home directory\"" );
		return false;
	}
	// A path that does not fit is cut and the result is still true. cubBuffer must be positive, as
	// it is converted to size_t.
	Q_snprintf( pchBuffer, size_t( cubBuffer ), "%s/.local/share/applications", pchHome );
	return true;
}

bool GetDesktopDir( char *pchBuffer, int cubBuffer )
{
	const CPathString desktop = GetSystemDirectory( k_ESystemDirectoryDesktop );
	// Without an absolute path the buffer receives an empty text, and the function still returns
	// true.
	Q_strncpy( pchBuffer, desktop.GetAbsolutePath() ? desktop.GetAbsolutePath() : "", size_t( cubBuffer ) );
	return true;
}

CUtlString GetXdgUserDir( const char *pchDirectoryName )
{
	CUtlString strDirectory = FirstOutputLine( "xdg-user-dir", pchDirectoryName );
	// An empty first line counts as no answer, even if more lines follow. Without HOME the
	// fallback is "/".
	if ( strDirectory.IsEmpty() )
	{
		const char *pchHome = GetHomeVariable();
		strDirectory = CUtlString::FromFormat( "%s/", pchHome ? pchHome : "" );
	}
	return strDirectory;
}

CUtlString GetDocumentsDir()
{
	return GetXdgUserDir( "DOCUMENTS" );
}

CUtlString GetMusicDir()
{
	return GetXdgUserDir( "MUSIC" );
}

CUtlString GetPicturesDir()
{
	return GetXdgUserDir( "PICTURES" );
}

bool BShredFile( const char *pchPath )
{
	const CUtlString strShred = FindProgramInPath( "shred" );
	if ( !pchPath || strShred.IsEmpty() )
		return false;
	// "--" ends the options, so a name that begins with '-' is still the file.
	const char *rgpchArgv[] = { "shred", "--remove", "--", pchPath, nullptr };
	// Starts as a failure, so a status that was not filled in does not pass for success.
	int nExitStatus = -1;
	// Both are needed: the program must have run, and shred must have ended with status 0.
	return ChildProgramInternal::RunProgram( strShred.Get(), rgpchArgv, false, 0, nullptr, &nExitStatus ) == ChildProgramInternal::k_ERunOk
		&& nExitStatus == 0;
}
