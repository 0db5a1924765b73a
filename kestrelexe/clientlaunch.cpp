// The client module's run inside this process and what its return code asks of the bootstrap main.
#include "kestrelexe/clientlaunch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/runtime/framefunction.h"
#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/consoleupdateui.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/main.h"
#include "kestrelexe/markerfile.h"
#include "kestrelexe/processhelpers.h"
#include "kestrelexe/updaterfilelocations.h"
#include "raro1/fileio_posix.h"
#include "raro1/interface.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// LaunchClientModule loads the module, finds its entry and hands it BootstrapperRunFrame, which
// the client calls back while it runs. The code it returns goes to HandleClientExitCode, which
// leaves the marker, passes the old arguments through the keep-list and writes the result for the
// wrapper script. BPrivilegesFitInstallDirOwner stands apart and only compares the process's ids
// with the owner of the install directory.
constexpr char k_szForceUpdateMarkerName[] = ".forceupdate";
constexpr char k_szVerifyFilesSwitch[] = "-verifyfiles";

struct RelaunchSwitch_t
{
	const char *m_pchName;
	// When set, the argument right after the switch is kept whatever it says.
	bool m_bTakesValue;
};

// The switches a relaunch keeps, in their order; a value right after one that takes a value is kept too.
const RelaunchSwitch_t k_rgRelaunchKeepList[] = {
	{ "-dev", false },
	{ "-textclient", false },
	{ "-nodircheck", false },
	{ "-overrideminos", false },
	{ "-forcemanifestsuffix", true },
	{ "-kestrelos", false },
	{ "-kestrelconsole", false },
	{ "-windowed", false },
	{ "-720p", false },
	{ "-480p", false },
	{ "-fulldesktopres", false },
	{ "-console", false },
	{ "-noconsole", false },
	{ "-clientui", false },
	{ "-friendsui", false },
	{ "-nofriendsui", false },
	{ "-forcejunction", false },
	{ "-tryjunction", false },
	{ "-oldlib", false },
	{ "-kestrelchina", false },
	{ "-kestrelrow", false },
	{ "-language", true },
	{ "-devsites", false },
	{ "-devsiteshost", true },
	{ "-singleapp", true },
	{ "-gamepadui", false },
	{ "-kestrelslate", false },
	{ "-kestrelslatedisplay", false },
	{ "-dunlin", false },
	{ "-kestrelvisor", false },
	{ "-clientbeta", true },
	{ "-arch", true },
	{ "-chromeos", false },
	{ "-chromeosdiskmanagement", false },
	{ "-ibis", false },
	{ "-no-cef-sandbox", false },
	{ "-cef-disable-sandbox", false },
	{ "-cef-disable-seccomp-sandbox", false },
	{ "-cef-disable-gpu-sandbox", false },
	{ "-cef-disable-gpu", false },
	{ "-cef-force-gpu", false },
	{ "-cef-force-accessibility", false },
	{ "-nojsreload", false },
	{ "-enable-libusb", false },
	{ "-disable-libusb", false },
};
// Adding or removing a switch stops the build until this count is changed too.
static_assert( sizeof( k_rgRelaunchKeepList ) / sizeof( k_rgRelaunchKeepList[ 0 ] ) == 45 );

const RelaunchSwitch_t *FindKeptSwitch( const char *pchArg )
{
	if ( !pchArg )
		return nullptr;
	for ( const RelaunchSwitch_t &keep : k_rgRelaunchKeepList )
	{
		if ( Q_stricmp( pchArg, keep.m_pchName ) == 0 )
			return &keep;
	}
	return nullptr;
}

const char *s_pchClientModulePathForTesting = nullptr;

CUtlString ClientModulePath()
{
	if ( s_pchClientModulePathForTesting )
		return s_pchClientModulePathForTesting;
	return CUtlString::FromFormat( "%s/%s", GetInstallDir(), k_szClientModuleRelativePath );
}

// The module loader keeps the dynamic loader's error text to itself, so the line on standard error gets
// it from one more attempt. Should that one succeed after all, the module simply stays loaded.
CUtlString LoaderErrorText( const char *pchPath )
{
	// Clears any older error, so the text read below belongs to this attempt.
	dlerror();
	if ( dlopen( pchPath, RTLD_NOW ) )
		return "(null)";
	// dlerror hands out an error once and then forgets it, so the pointer is held instead of
	// calling it twice.
	const char *pchError = dlerror();
	return pchError ? pchError : "(null)";
}

// Shared by both failures. Without a stored UI nothing is shown, but the code is returned all the
// same.
int FailClientLaunch()
{
	CFormatBuffer256 bufText;
	bufText.Format( "Failed to load %s", k_szClientModuleName );
	if ( IUpdateStatusUI *pUI = GetStoredUpdateStatusUI() )
		pUI->ShowFatalError( bufText.Get() );
	return k_nClientFailed;
}
} // namespace

void SetClientModulePathForTesting( const char *pchPath )
{
	// Only the pointer is kept, so the string has to outlive every launch that uses it.
	s_pchClientModulePathForTesting = pchPath;
}

int LaunchClientModule( int argc, char **argv )
{
	const CUtlString strPath = ClientModulePath();
	ModuleHandle_t hModule = Sys_LoadModule( strPath.Get(), 0 );
	if ( !hModule )
	{
		fprintf( stderr, "Failed to load %s - dlerror(): %s\n", k_szClientModuleName, LoaderErrorText( strPath.Get() ).Get() );
		return FailClientLaunch();
	}
	ClientEntryFn_t pfnEntry = reinterpret_cast< ClientEntryFn_t >( Sys_GetProcAddress( hModule, k_szClientEntryName ) );
	if ( !pfnEntry )
		return FailClientLaunch();

	// Both failures have returned by now, so the UI hears of a launch only when the entry is about
	// to be called.
	if ( IUpdateStatusUI *pUI = GetStoredUpdateStatusUI() )
		pUI->PreClientLaunch();
	// The module is never unloaded: threads or exit handlers it leaves behind still need its code when
	// the process ends.
	return pfnEntry( argc, argv, BootstrapperRunFrame );
}

bool BootstrapperRunFrame()
{
	CheckForZombies( GetChildProcessTable() );
	// Set before the updater and the frame functions run, so that they see this frame's time.
	SetFrameClockToAwakeTime();
	if ( CKestrelUpdater *pUpdater = GetUpdaterSingleton() )
		pUpdater->RunMainThreadFrame();
	// The answers of this call and the next are dropped; only the low-priority functions decide
	// the result.
	g_FrameFunctionMgr.BRun( k_EFrameTypeRunOnce, nullptr );
	g_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
	return g_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompletedLowPri, nullptr );
}

bool BClientCodeRequestsRelaunch( int nClientCode )
{
	// The codes are negative, so the force code is the lower end: -5 to -2 ask for a relaunch,
	// while -1 and -6 do not.
	return nClientCode >= k_nClientRelaunchForce && nClientCode <= k_nClientRelaunch;
}

bool BBuildRelaunchArguments( int nClientCode, int argc, const char *const *argv, CUtlVector< CUtlString > &vecNext )
{
	// Narrower than the relaunch range: -2 relaunches too, but with the same arguments, so no list
	// is built for it.
	if ( nClientCode < k_nClientRelaunchForce || nClientCode > k_nClientRelaunchKept )
		return false;
	vecNext.RemoveAll();
	for ( int i = 1; i < argc && argv[ i ]; ++i )
	{
		// Looks one argument back. For "-foo bar -language german", "bar" follows an unknown
		// switch and is dropped, while "german" is kept because "-language" takes a value.
		const RelaunchSwitch_t *pPrevious = FindKeptSwitch( argv[ i - 1 ] );
		const bool bValueOfKept = pPrevious && pPrevious->m_bTakesValue;
		if ( bValueOfKept || FindKeptSwitch( argv[ i ] ) )
			vecNext.Append( CUtlString( argv[ i ] ) );
	}
	// This switch is not on the keep-list, so one from the previous run was dropped above and
	// repeated verify relaunches do not pile it up.
	if ( nClientCode == k_nClientRelaunchVerify )
		vecNext.Append( CUtlString( k_szVerifyFilesSwitch ) );
	return true;
}

bool BWriteRelaunchArguments( const char *pchPath, const CUtlVector< CUtlString > &vecArgs )
{
	// Whatever stands at the path goes first; the new file is only ever created, never opened through
	// a link.
	if ( unlink( pchPath ) != 0 && errno != ENOENT )
		return false;
	// O_EXCL makes the call fail if something appeared at the path after the unlink, a symbolic
	// link included.
	const int fd = open( pchPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600 );
	if ( fd < 0 )
		return false;
	bool bOK = true;
	// The extra byte is the string's terminating NUL: "-dev" takes 5 bytes, and an empty argument
	// still takes one.
	for ( int i = 0; i < vecArgs.Count() && bOK; ++i )
		bOK = BPosixFileWriteAll( fd, vecArgs[ i ].Get(), int32_t( vecArgs[ i ].Length() + 1 ) );
	// close comes first in the expression so that the descriptor is released after a failed write
	// too; its own failure also counts.
	bOK = close( fd ) == 0 && bOK;
	// A partial file would hand the script a shortened argument list.
	if ( !bOK )
		unlink( pchPath );
	return bOK;
}

bool HandleClientExitCode( int nClientCode, int argc, char **argv, const char *pchBaseUserDir )
{
	if ( nClientCode == k_nClientRelaunchForce )
		BTouchMarkerFile( CUtlString::FromFormat( "%s/%s", pchBaseUserDir, k_szForceUpdateMarkerName ).Get() );
	CUtlVector< CUtlString > vecNext;
	const char *pchArgsFile = getenv( k_szRelaunchArgsFileVariable );
	// The list is built only when the script named a file, and the warning needs a list that was
	// built but not written. The relaunch goes ahead either way.
	if ( pchArgsFile && *pchArgsFile && BBuildRelaunchArguments( nClientCode, argc, argv, vecNext ) &&
		!BWriteRelaunchArguments( pchArgsFile, vecNext ) )
		SpewWarning( "Couldn't write the relaunch arguments to '%s'; the next run gets the same ones\n", pchArgsFile );
	return BClientCodeRequestsRelaunch( nClientCode );
}

bool BPrivilegesFitInstallDirOwner( const char *pchInstallDir )
{
	uid_t uidReal, uidEffective, uidSaved;
	gid_t gidReal, gidEffective, gidSaved;
	// The saved ids are read as well, since a process can switch back to a saved 0 later. If the
	// ids cannot be read, the answer is no.
	if ( getresuid( &uidReal, &uidEffective, &uidSaved ) != 0 || getresgid( &gidReal, &gidEffective, &gidSaved ) != 0 )
		return false;
	const bool bAnyRootId = uidReal == 0 || uidEffective == 0 || uidSaved == 0 || gidReal == 0 || gidEffective == 0 ||
		gidSaved == 0 || BAnyGroupIsRoot();
	// Without any 0 among the ids the directory is not looked at, so even a null path passes here.
	if ( !bAnyRootId )
		return true;
	struct stat st;
	return pchInstallDir && stat( pchInstallDir, &st ) == 0 && st.st_uid == 0;
}
