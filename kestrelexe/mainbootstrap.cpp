// The bootstrap main: start-up, the main loop, the decision after it and the teardown.
#include "kestrelexe/main.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/clientdirectories/homeowner.h"
#include "common/gid/gid.h"
#include "common/httpclient/httpclient.h"
#include "common/logging/logger.h"
#include "common/logging/spewgroups.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/scheduledfunction.h"
#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/clientlaunch.h"
#include "kestrelexe/consoleupdateui.h"
#include "kestrelexe/installdirlock.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/mainoptions.h"
#include "raro1/fileio_path.h"
#include "raro1/keyvalues.h"
#include "raro1/useraccount.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_thread.h"

namespace
{
constexpr char k_szBreadcrumbPath[] = "/tmp/.kestrel-first-start-breadcrumb";

IUpdateStatusUI *s_pUpdateStatusUI = nullptr;
// Lives for the process: the caller's argv points into it from start-up on.
CBootstrapArgv s_BootstrapArgv;
// Held from start-up until the update pass has ended: the launch and every exit let it go.
CInstallDirLock s_InstallDirLock;

constexpr char k_szWaitingForOtherStart[] = "Another start is updating this installation: waiting for it to finish";

// Waits as long as another start changes the installation. The console hears of the wait at once;
// the bootstrap log opens only with the updater, so its lines come after. Answers the log's lines.
std::vector< CUtlString > LockInstallDir()
{
	std::vector< CUtlString > vecLines;
	bool bWaited = false;
	const CInstallDirLock::EResult eResult = s_InstallDirLock.Acquire( GetInstallDir(), [ &bWaited ]
		{
			bWaited = true;
			printf( "[----] %s...\n", k_szWaitingForOtherStart );
			fflush( stdout );
		}, [ &vecLines ]( const char *pchLine ) { vecLines.push_back( CUtlString( pchLine ) ); } );
	if ( eResult != CInstallDirLock::k_EAcquired )
		vecLines.push_back( CUtlString( "Could not take the install's lock: this start runs without keeping other starts out" ) );
	else if ( bWaited )
		vecLines.push_back( CUtlString::FromFormat( "%s; it has finished", k_szWaitingForOtherStart ) );
	return vecLines;
}

void SleepBeforeElevatedUpdateWhenAsked()
{
	if ( !getenv( "SLEEP_BEFORE_ELEVATED_UPDATE" ) )
		return;
	fprintf( stderr, "pid %u sleeping...", unsigned( getpid() ) );
	ThreadSleep( 5000 );
	fprintf( stderr, "done!\n" );
}

// Removes "$HOME/.kestrel/starting", the client's start-up marker; nothing without HOME. The name
// itself goes: a link planted there is removed, never what it names. Like the other markers, a start
// as root with the user's HOME removes it only as the user could.
void RemoveStartingMarker()
{
	const char *pchHome = GetHomeVariable();
	if ( !pchHome )
		return;
	char szPath[ 4096 ];
	Q_snprintf( szPath, sizeof( szPath ), "%s/.kestrel/%s", pchHome, "starting" );
	BRemoveHomeEntry( szPath );
}

// How long the launch waits for the finished pass's thread to return.
constexpr uint32_t k_unFinishedPassJoinMs = 5000;

// The launch once the updater is done: the client's code becomes the code, and the client's code
// decides the relaunch.
int LaunchAfterUpdate( CKestrelUpdater &updater, IUpdateStatusUI &ui, const char *pchForceUpdateMarker, int argc, char **argv,
	bool *pbRelaunch )
{
	RemoveStartingMarker();
	if ( !updater.BAllowLaunch() || !ui.BAllowLaunch() )
	{
		*pbRelaunch = false;
		return k_nBootstrapNoLaunch;
	}
	if ( !BIsOSSupported() && !CommandLine()->CheckParm( g_optOverrideMinOS ) )
	{
		// A beta may have been what kept this OS going: leave it, and the next run tries the default.
		if ( !updater.GetClientBeta().IsEmpty() )
		{
			ui.ShowFatalError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_OperatingSystemNoLongerSupportedOnBeta", nullptr,
				"%appname% is no longer supported on your operating system version.\n\nClick OK to exit the selected %appname% beta." ) );
			updater.SetClientBeta( nullptr );
			*pbRelaunch = true;
			return k_nBootstrapNoLaunch;
		}
		ui.ShowFatalError( GetLocalizedBootstrapperString( "#DuduzozIro_OperatingSystemNoLongerSupported", nullptr,
			"%appname% is no longer supported on your operating system version." ) );
		return k_nBootstrapNoLaunch;
	}
	ui.Hide();
	BRemoveHomeEntry( pchForceUpdateMarker );
	// The pass that reported done may still be returning on its thread. The client's first update check
	// must find the updater idle, or it would be dropped as a pass in progress.
	updater.Join( k_unFinishedPassJoinMs );
	// The client may run for hours: other starts, and the passes it asks for, take the lock meanwhile.
	s_InstallDirLock.Release();
	const int nCode = LaunchClientModule( argc, argv );
	*pbRelaunch = HandleClientExitCode( nCode, argc, argv, GetBaseUserDir() );
	return nCode;
}

int Teardown( int nCode, CKestrelUpdater *pUpdater, IUpdateStatusUI *pUI )
{
	ShutdownUpdaterAndUI( pUpdater, pUI );
	// Once the updater thread has stopped: a pass still changing files ends first.
	s_InstallDirLock.Release();
	DestroyUpdaterSingleton();
	ShutdownFrameServices();
	return nCode;
}

// The system refused the updater its thread (EAGAIN under a limit on processes). Nothing checked the
// installation, and nothing of it can run without threads either: the start ends as a fatal error ends
// it, saying why in the bootstrap log and on the UI, and lets go of the install's lock on its way out.
int StopWithoutUpdaterThread( CKestrelUpdater &updater, IUpdateStatusUI *pUI )
{
	const int nError = updater.GetStartError();
	const char *pchError = nError ? strerror( nError ) : "its start failed";
	KeyValuesPtr pVars( new KeyValues( "vars" ) );
	pVars->FindKey( "error", true )->SetString( pchError );
	pVars->FindKey( "errno", true )->SetInt( nError );
	updater.ShowFatalError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdaterThreadNotStarted", pVars.get(),
		CUtlString::FromFormat( "%%appname%% could not start its updater: %s (errno %d). The system lets this user start no more "
								"processes or threads: close some programs, or raise the limit, and start %%appname%% again.",
			pchError, nError ).Get() ) );
	return Teardown( k_nBootstrapEnded, &updater, pUI );
}
} // namespace

IUpdateStatusUI *GetStoredUpdateStatusUI()
{
	return s_pUpdateStatusUI;
}

int BootstrapperMain( int *pArgc, char ***pArgv, bool *pbRelaunch )
{
	BlockChildSignal();
	signal( SIGPIPE, EmptySignalHandler );
	// A write past a file-size limit (ulimit -f) then fails with EFBIG and takes the path of any failed
	// write, instead of the signal ending the start unlogged. Caught rather than ignored, as SIGPIPE is,
	// so that a program the start runs gets the default back at exec.
	signal( SIGXFSZ, EmptySignalHandler );
	RaiseOpenFileLimit();
	SetProcessLocale();

	if ( !s_BootstrapArgv.BBuild( *pArgc, *pArgv ) )
	{
		AssertMsg( false, "Plat_GetExecutablePath returned false" );
		return k_nBootstrapNoExecutablePath;
	}
	*pArgv = s_BootstrapArgv.Get();

	if ( chdir( GetInstallDir() ) != 0 )
	{
		AssertMsg( false, "Couldn't chdir into the install path" );
		return k_nBootstrapNoInstallDir;
	}
	// Before anything reads the installation or probes it for writing: another start may be changing it.
	const std::vector< CUtlString > vecInstallDirLockLines = LockInstallDir();

	SetSpewOutputFunc( nullptr );
	for ( int iGroup = 0; iGroup < k_ESpew_ArraySize; ++iGroup )
		CLogger::SetSpewGroupLevels( ESpewGroup( iGroup ), 3, 4 );

	g_FrameFunctionMgr.Register( &GetScheduledFunctionMgr().GetFrameFunction() );
	StartNetworkCore();
	InitGIDSystem( 0, false );
	CKestrelUpdater *pUpdater = CreateUpdaterSingleton();
	pUpdater->SetInstallDirLock( &s_InstallDirLock );
	for ( const CUtlString &strLine : vecInstallDirLockLines )
		pUpdater->LogToBootstrapLog( strLine.Get() );

	RedirectStandardError( GetLoggingDir() );

	IUpdateStatusUI *pUI = GetPUpdateStatusUI();
	if ( !pUI )
	{
		AssertMsg( false, "GetPUpdateStatusUI() returned NULL" );
		return Teardown( k_nBootstrapNoUI, nullptr, nullptr );
	}
	if ( !pUI->Init( pArgc, pArgv ) || !pUI->CreateInitialWindow() )
	{
		AssertMsg( false, "failed to initialize update status ui, or create initial window" );
		return Teardown( k_nBootstrapUIInitFailed, nullptr, nullptr );
	}
	s_pUpdateStatusUI = pUI;
	pUpdater->SetUpdateStatusUI( pUI );

	if ( CKestrelUpdater::BIsRunningAsRoot() )
	{
		SleepBeforeElevatedUpdateWhenAsked();
		if ( !pUpdater->BIsInstallDirWritable() )
		{
			pUI->ShowFatalError(
				GetLocalizedBootstrapperString( "#KestrelBootstrapper_ReadOnlyInstall", nullptr, "%appname% can't write to its install dir." ) );
			AssertMsg( false, "launched as admin but couldn't update" );
			return Teardown( k_nBootstrapReadOnlyInstall, pUpdater, pUI );
		}
		if ( CommandLine()->CheckParm( g_optInstallUpdate ) && !GetCommandLineOptionValue( g_optInstallUpdate ) )
		{
			AssertMsg( false, "launched with install update flag, no download directory given" );
			return Teardown( k_nBootstrapNoInstallUpdateDir, pUpdater, pUI );
		}
		// Copied while still root: the staged files belong to a user who cannot write the install.
		if ( const char *pchStagedDir = GetCommandLineOptionValue( g_optInstallUpdate ) )
		{
			if ( pUpdater->BPrepareStagedUpdate( pchStagedDir ) )
				pUpdater->BRemoveStagedUpdate( pchStagedDir );
		}
		// Before the updater thread or the client can run as root: a client that could take root back
		// must never be loaded.
		pUpdater->DropPrivilegesToInstallDirOwner();
		if ( !BPrivilegesFitInstallDirOwner( GetInstallDir() ) )
		{
			AssertMsg( false, "couldn't drop privileges to install dir owner" );
			return Teardown( k_nBootstrapPrivilegesNotDropped, pUpdater, pUI );
		}
	}
	else
	{
		// Every start probes; only an elevated one acts on the answer.
		pUpdater->BIsInstallDirWritable();
	}

	const CUtlString strCrashMarker = CUtlString::FromFormat( "%s/.crash", GetBaseUserDir() );
	const CUtlString strForceUpdateMarker = CUtlString::FromFormat( "%s/.forceupdate", GetBaseUserDir() );
	BCheckAndTouchCrashMarker( strCrashMarker.Get() );

	// 3 connections per host; the updater owns the client from BInit on.
	CHTTPClient *pHTTPClient = new CHTTPClient( &BootstrapperHTTPClientMgr(), "Bootstrapper", 60, nullptr, 1, 3, nullptr, nullptr, 0 );
	if ( CommandLine()->CheckParm( g_optBootstrapperProxy ) )
	{
		const char *pchProxy = GetCommandLineOptionValue( g_optBootstrapperProxy );
		pHTTPClient->SetManualProxy( true, pchProxy ? pchProxy : "" );
	}
	if ( !pUpdater->BInit( pHTTPClient, true, GetCommandLineOptionValue( g_optClientBeta ), GetCommandLineOptionValue( g_optSetBeta ) ) )
	{
		AssertMsg( false, "failed to initialize KestrelUpdater" );
		return Teardown( k_nBootstrapUpdaterInitFailed, pUpdater, pUI );
	}
	if ( !pUpdater->Start() )
		return StopWithoutUpdaterThread( *pUpdater, pUI );

	const bool bUIShown = RunMainLoop( *pUpdater, *pUI );

	ShowLogoAfterLoop( *pUI, bUIShown, Plat_IsCompositorSession(), k_szBreadcrumbPath );
	if ( pUpdater->m_bFatalError && !pUI->BUserQuit() && *pUpdater->GetErrorText() )
		pUI->ShowFatalError( pUpdater->GetErrorText() );

	int nCode = k_nBootstrapEnded;
	if ( CommandLine()->CheckParm( g_optExitKestrel ) )
	{
		*pbRelaunch = false;
		BRemoveHomeEntry( strCrashMarker.Get() );
		return Teardown( nCode, pUpdater, pUI );
	}
	if ( pUpdater->m_bRestart )
		*pbRelaunch = true;
	else if ( pUpdater->m_bDone )
		nCode = LaunchAfterUpdate( *pUpdater, *pUI, strForceUpdateMarker.Get(), *pArgc, *pArgv, pbRelaunch );

	if ( CommandLine()->CheckParm( g_optAlwaysRelaunch ) )
		*pbRelaunch = true;
	if ( nCode != k_nBootstrapNoLaunch )
		BRemoveHomeEntry( strCrashMarker.Get() );
	return Teardown( nCode, pUpdater, pUI );
}
