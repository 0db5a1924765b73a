// The updater object and its thread body.
#include "kestrelexe/kestrelupdater.h"

#include <unistd.h>

#include <cstring>

#include "common/httpclient/httpclient.h"
#include "kestrelexe/bootstrapstartuplog.h"
#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/consoleupdateui.h"
#include "kestrelexe/installdirlock.h"
#include "kestrelexe/main.h"
#include "kestrelexe/mainoptions.h"
#include "kestrelexe/updaterconfig.h"
#include "kestrelexe/updaterfileops.h"
#include "kestrelexe/updaterstateentries.h"
#include "kestrelexe/updatertemporaries.h"
#include "raro1/keyvalues.h"
#include "strata/random.h"
#include "zuza0/platform.h"

CKestrelUpdater::CKestrelUpdater() : m_ClientBeta( m_BootstrapLog, ::GetInstallDir() )
{
	// Read before the log opens: its effects are not logged, only a name that held no file to read.
	UpdaterConfigFile_t config;
	LoadConfigFile( config );
	// The first caller fixes the base user directory for the process: this updater's universe and realm.
	::GetBaseUserDir( m_eUniverse, m_eRealm );
	m_BootstrapLog.BOpen();
	WriteUpdaterStartupLines( m_BootstrapLog );
	for ( const CUtlString &strNotRead : config.m_vecNotRead )
		m_BootstrapLog.Log( strNotRead.Get() );
	// Before the first read in the package folder: a stray chmod may have closed it to its owner.
	BRestoreOwnFolderRights( CUtlString::FromFormat( "%s/package", ::GetInstallDir() ).Get(), BootstrapLogSink() );
	m_ClientBeta.LoadClientBetaFromFile();
	m_strInstallDir.SetValue( ::GetInstallDir() );
	LoadInstalledManifest();
	char szRecord[ k_cchUpdaterPath ];
	GetInstalledRecordPath( szRecord, sizeof( szRecord ), true );
	m_strInstalledRecordPath.SetValue( szRecord );
	m_strBaseUserDir.SetValue( ::GetBaseUserDir() );
	m_PackageDir.SetDirectories( m_strInstallDir.Get(), m_strBaseUserDir.Get() );
}

void CKestrelUpdater::LoadConfigFile( UpdaterConfigFile_t &config )
{
	LoadUpdaterConfigFile( ::GetInstallDir(), config );
	m_strConfigFile = config.m_strConfigFile;
	if ( config.m_eUniverse != k_EUniverseInvalid )
		m_eUniverse = config.m_eUniverse;
	if ( config.m_bInhibitUpdateOnLaunch )
		m_bCheckForUpdateOnStartup = false;
	if ( config.m_bNoBootstrapperUpdate )
		m_bNoBootstrapperUpdate = true;
	if ( config.m_bUpdateSuppressed )
		m_bUpdateSuppressed = true;
	for ( const ClientDownloadHost_t &host : config.m_vecHosts )
		m_vecHosts.Append( host );
}

void CKestrelUpdater::GetManifestBaseName( char *pchBuf, int cchBuf, const char *pchDir, bool bWithBeta ) const
{
	const CUtlString strBeta = bWithBeta ? m_ClientBeta.GetClientBeta() : CUtlString();
	::GetManifestBaseName( pchBuf, cchBuf, pchDir, strBeta.Get() );
}

void CKestrelUpdater::GetInstalledRecordPath( char *pchBuf, int cchBuf, bool bWithBeta ) const
{
	const CUtlString strBeta = bWithBeta ? m_ClientBeta.GetClientBeta() : CUtlString();
	::GetInstalledRecordPath( pchBuf, cchBuf, m_strInstallDir.Get(), strBeta.Get() );
}

void CKestrelUpdater::GetInstalledManifestPath( char *pchBuf, int cchBuf, bool bWithBeta ) const
{
	const CUtlString strBeta = bWithBeta ? m_ClientBeta.GetClientBeta() : CUtlString();
	::GetInstalledManifestPath( pchBuf, cchBuf, m_strInstallDir.Get(), strBeta.Get() );
}

CKestrelUpdater::~CKestrelUpdater()
{
	ReleaseRequestsToAbort();
	ReleaseHTTPClient();
}

namespace
{
// The cache buster changes at most this often, so a client that asks again and again still lets the
// content hosts' caches answer.
constexpr double k_flCacheBusterRenewSeconds = 60.0;

// Clears the checking flag however the pass ends, the unwinding of a cancelled thread included.
class CCheckingForUpdatesScope
{
public:
	explicit CCheckingForUpdatesScope( std::atomic< bool > &bFlag ) : m_bFlag( bFlag ) {}
	~CCheckingForUpdatesScope() { m_bFlag.store( false, std::memory_order_relaxed ); }
	CCheckingForUpdatesScope( const CCheckingForUpdatesScope & ) = delete;
	CCheckingForUpdatesScope &operator=( const CCheckingForUpdatesScope & ) = delete;

private:
	std::atomic< bool > &m_bFlag;
};

int StoreAnswer( int nAnswer, void *pUserData )
{
	if ( pUserData )
		*static_cast< int * >( pUserData ) = nAnswer;
	return nAnswer;
}
} // namespace

namespace
{
void ShutdownAndDeleteHTTPClient( CHTTPClient *pHTTPClient )
{
	if ( !pHTTPClient )
		return;
	pHTTPClient->Shutdown();
	delete pHTTPClient;
}
} // namespace

bool CKestrelUpdater::BInit( CHTTPClient *pHTTPClient, bool bFullBootstrap, const char *pchSessionBeta, const char *pchSetBeta )
{
	if ( !pHTTPClient )
		return false;
	if ( m_pOwnedHTTPClient.load( std::memory_order_relaxed ) )
	{
		// Handed over all the same: a client the updater does not keep goes now.
		ShutdownAndDeleteHTTPClient( pHTTPClient );
		return false;
	}
	if ( m_eUniverse == EUniverse( 1 ) && !Plat_HasCommandLineParm( "-download" ) && !bFullBootstrap )
		m_bCheckForUpdateOnStartup = false;
	m_bQuickVerify = !bFullBootstrap;

	ApplySwitches();
	if ( Plat_HasCommandLineParm( "-simulatefatalerror" ) )
	{
		if ( m_pUpdateStatusUI )
			m_pUpdateStatusUI->RequestShow();
		m_BootstrapLog.Log( "Forcing a fatal error" );
		if ( m_pUpdateStatusUI )
			m_pUpdateStatusUI->ShowFatalError( "Forcing a fatal error" );
		SetOutcome( m_bFatalError );
		ShutdownAndDeleteHTTPClient( pHTTPClient );
		return false;
	}
	// Before the HTTP client is kept: a beta set here must not start a pass of its own.
	m_ClientBeta.ApplyCommandLineBetas( pchSessionBeta, pchSetBeta );
	if ( BIsOSSupported() )
		LoadCachedBootstrapMetrics();
	BuildDownloadHostList();
	m_pOwnedHTTPClient.store( pHTTPClient, std::memory_order_relaxed );
	return true;
}

void CKestrelUpdater::ApplySwitches()
{
	if ( Plat_HasCommandLineParm( "-silent" ) )
		m_bSilent = true;
	if ( Plat_HasCommandLineParm( "-skipinitialbootstrap" ) )
		m_bSkipInitialBootstrap = true;
	if ( Plat_HasCommandLineParm( "-inhibitbootstrap" ) )
	{
		m_bCheckForUpdateOnStartup = false;
		m_bSkipVerify = true;
		m_bNoRepair = true;
		m_bUpdateSuppressed = true;
	}
	if ( Plat_HasCommandLineParm( "-noverifyfiles" ) )
		m_bSkipVerify = true;
	if ( Plat_HasCommandLineParm( "-norepairfiles" ) )
		m_bNoRepair = true;
	if ( Plat_HasCommandLineParm( "-verifyfiles" ) )
		m_bVerifyAllFiles = true;
	if ( Plat_HasCommandLineParm( "-nobootstrapperupdate" ) )
		m_bNoBootstrapperUpdate = true;
	if ( Plat_HasCommandLineParm( "-forcekestrelupdate" ) )
	{
		m_bCheckForUpdateOnStartup = true;
		m_bUpdateSuppressed = false;
	}
	if ( Plat_HasCommandLineParm( "-forcepackagedownload" ) )
		m_bForcePackageDownload = true;
	if ( Plat_HasCommandLineParm( "-simulatedownloaderrors" ) )
		m_bSimulateDownloadErrors = true;
	if ( Plat_HasCommandLineParm( "-allosvers" ) )
		m_bAllOSVersions = true;
	if ( Plat_HasCommandLineParm( "-allosarches" ) )
		m_bAllOSArches = true;
	if ( Plat_HasCommandLineParm( "-forceosver" ) )
	{
		const char *pchValue = Plat_GetCommandLineParmValue( "-forceosver" );
		m_eForcedOSType = EOSType_FromName( pchValue ? pchValue : "" );
	}
	if ( Plat_HasCommandLineParm( "-overridepackageurl" ) )
		AddOverridePackageURLHost( Plat_GetCommandLineParmValue( "-overridepackageurl" ) );
}

int CKestrelUpdater::GetVerificationLevel() const
{
	if ( m_bVerifyAllFiles )
		return 3;
	return m_bQuickVerify ? 1 : 2;
}

void CKestrelUpdater::SetInstallDirForTesting( const char *pchInstallDir )
{
	m_strInstallDir.SetValue( pchInstallDir );
	const CUtlString strBeta = m_ClientBeta.GetClientBeta();
	char szRecord[ k_cchUpdaterPath ];
	::GetInstalledRecordPath( szRecord, sizeof( szRecord ), pchInstallDir, strBeta.Get() );
	m_strInstalledRecordPath.SetValue( szRecord );
	// Its package directory too, unless one was already settled.
	m_PackageDir.SetDirectories( pchInstallDir, m_strBaseUserDir.Get() );
}

bool CKestrelUpdater::BVerifyInstalledFiles( bool bRequireRecord, InstalledFilesTable_t *pFailed, int nMode )
{
	m_bVerificationStopped = false;
	CInstalledFilesVerifier ctx;
	ctx.m_strInstallDir = m_strInstallDir;
	// The record of the session beta as it stands now: a beta changed since construction names its own.
	char szRecord[ k_cchUpdaterPath ];
	const CUtlString strBeta = m_ClientBeta.GetClientBeta();
	::GetInstalledRecordPath( szRecord, sizeof( szRecord ), m_strInstallDir.Get(), strBeta.Get() );
	ctx.m_strRecordPath.SetValue( szRecord );
	ctx.m_bNoBootstrapperUpdate = m_bNoBootstrapperUpdate;
	// A user quit and a shutdown are both final, so the answer stays true once it was.
	ctx.m_fnShouldStop = [ this ]
	{
		if ( BStopRequested() )
			m_bVerificationStopped = true;
		return m_bVerificationStopped;
	};
	ctx.m_fnLog = [ this ]( const char *pchLine ) { m_BootstrapLog.Log( pchLine ); };
	return BVerifyInstalledFilesInDir( ctx, bRequireRecord, pFailed, nMode );
}

int CKestrelUpdater::Run()
{
	const int nResult = RunPassUnderInstallDirLock();
	// A pass may raise its flag without SetOutcome; the main loop still wakes when it ends.
	if ( BReportedOutcome() )
		m_eventOutcome.Set();
	return nResult;
}

int CKestrelUpdater::RunPassUnderInstallDirLock()
{
	// The start's pass runs under what the bootstrap main settled, the lock it took or none it could
	// take, and never skips: the start waits for its outcome. A pass the client asks for runs after
	// that lock was let go, and must not wait: the client's frames go on meanwhile.
	if ( !m_pInstallDirLock || m_pInstallDirLock->BHeld() || !m_bClientStartsPasses )
		return RunPass();
	switch ( m_pInstallDirLock->TryAcquire( m_strInstallDir.Get(), [ this ]( const char *pchLine ) { m_BootstrapLog.Log( pchLine ); } ) )
	{
	case CInstallDirLock::k_EHeldByOther:
		SetStatus( "Another start is updating this installation: this check changes nothing; the next one runs as usual" );
		// The check the client waits on has ended (StartPassIfIdle raised the flag).
		m_bCheckingForUpdates.store( false, std::memory_order_relaxed );
		return 0;
	case CInstallDirLock::k_EUnavailable:
		m_BootstrapLog.Log( "Could not take the install's lock: this check runs without keeping other starts out" );
		return RunPass();
	case CInstallDirLock::k_EAcquired:
		break;
	}
	// Released however the pass ends, the unwinding of a cancelled thread included.
	struct CReleaseAtEnd
	{
		CInstallDirLock &m_Lock;
		~CReleaseAtEnd() { m_Lock.Release(); }
	} releaseAtEnd{ *m_pInstallDirLock };
	return RunPass();
}

bool CKestrelUpdater::BWaitForOutcome( uint32_t cMilliSec )
{
	if ( BReportedOutcome() )
		return true;
	if ( cMilliSec > 0 )
		m_eventOutcome.Wait( cMilliSec );
	return BReportedOutcome();
}

int CKestrelUpdater::RunPass()
{
	if ( m_bUpdateSuppressed.load( std::memory_order_relaxed ) )
	{
		m_BootstrapLog.Log( "Suppressing Kestrel update" );
		SetOutcome( m_bDone );
		return 0;
	}
	if ( m_bSkipInitialBootstrap )
	{
		SetOutcome( m_bDone );
		return 0;
	}
	const int nVerifyLevel = GetVerificationLevel();
	// Once, as the first pass begins: this process owns the install then, while later passes run beside
	// the client, whose beta change saves into the same folder.
	if ( !m_bLeftoverTemporariesSwept )
	{
		m_bLeftoverTemporariesSwept = true;
		RemoveLeftoverTemporaries();
	}

	m_bCheckingForUpdates.store( true, std::memory_order_relaxed );
	CCheckingForUpdatesScope checking( m_bCheckingForUpdates );
	if ( m_pUpdateStatusUI )
		m_pUpdateStatusUI->SetProgressPercent( 0 );

	if ( m_bCheckForUpdateOnStartup )
	{
		m_BootstrapLog.Log( "Checking for update on startup" );
		// What it found is applied below (or by a later pass); its answer decides nothing here.
		BDownloadUpdate( m_bForcePackageDownload );
	}

	if ( BHasPendingManifest() )
	{
		m_BootstrapLog.Log( "Found pending update" );
		// Without write access the update waits for an elevated start; what is installed must do.
		if ( !BCanWriteDirectory( m_strInstallDir.Get() ) )
		{
			const bool bOK = BVerifyInstalledFiles( true, nullptr, nVerifyLevel );
			SetOutcome( bOK ? m_bDone : m_bFatalError );
			return 0;
		}
		if ( m_pUpdateStatusUI )
		{
			m_pUpdateStatusUI->RequestShow();
			m_pUpdateStatusUI->SetProgressPercent( -1 );
		}
		SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateInstalling", nullptr, "Applying update..." ) );
		if ( BApplyUpdate( false ) )
		{
			SetOutcome( m_bNoBootstrapperUpdate ? m_bDone : m_bRestart );
			return 0;
		}
		// An apply that ended on a fatal error (a full disk) ends the pass: nothing may report done after it.
		if ( m_bFatalError )
			return -1;
	}

	if ( m_pUpdateStatusUI )
		m_pUpdateStatusUI->SetProgressPercent( -1 );
	SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_InstallVerify", nullptr, "Verifying installation..." ) );
	// Sizes alone take no time worth showing; the default depth stays hidden on the compositor's OS.
	if ( m_pUpdateStatusUI && nVerifyLevel != 1 && !m_bSilent
		 && !( nVerifyLevel == 2 && CommandLine()->CheckParm( g_optKestrelOS ) ) )
		m_pUpdateStatusUI->RequestShow();

	InstalledFilesTable_t failedItems;
	bool bNeedUpdate = false;
	if ( !m_bSkipVerify )
	{
		bNeedUpdate = !BVerifyInstalledFiles( true, &failedItems, nVerifyLevel );
	}
	else
	{
		m_BootstrapLog.Log( "Verification skipped" );
	}
	m_BootstrapLog.Log( "Verification complete" );

	// A walk cut short proves nothing either way: the user or the shutdown decides what happens next.
	if ( bNeedUpdate && m_bVerificationStopped )
		return 0;
	if ( !bNeedUpdate )
	{
		SetOutcome( m_bDone );
		return 0;
	}

	if ( m_pUpdateStatusUI )
	{
		m_pUpdateStatusUI->RequestShow();
		m_pUpdateStatusUI->SetProgressPercent( 0 );
	}
	SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateDownload", nullptr, "Downloading Update..." ) );

	bool bApplyFailed = false;
	if ( BDownloadUpdate( true ) )
	{
		// The session fell back from the opted-in beta and what is installed still checks out.
		if ( GetClientBeta().IsEmpty() && !GetCurrentClientBeta().IsEmpty() && BVerifyInstalledFiles( true, nullptr, 1 ) )
		{
			SetOutcome( m_bDone );
			return 0;
		}
		if ( m_pUpdateStatusUI )
			m_pUpdateStatusUI->SetProgressPercent( -1 );
		if ( BApplyUpdate( true ) )
		{
			SetOutcome( m_bNoBootstrapperUpdate ? m_bDone : m_bRestart );
			return 0;
		}
		if ( m_bFatalError )
			return -1;
		// The install failed its check and the update meant to mend it did not go in (a revert may even
		// have failed halfway): what is there now is checked again, and repaired, before anything
		// launches it.
		bApplyFailed = true;
		failedItems.Purge();
		const bool bVerified = BVerifyInstalledFiles( true, &failedItems, nVerifyLevel );
		if ( m_bVerificationStopped )
			return 0;
		if ( bVerified )
		{
			SetOutcome( m_bDone );
			return 0;
		}
	}

	if ( m_bNoRepair )
	{
		m_BootstrapLog.Log( "Skipping file repair" );
	}
	else if ( BRepairInstalledFiles( &failedItems ) )
	{
		SetOutcome( m_bDone );
		return 0;
	}

	// Under the compositor, or on an OS that is no longer supported, the client still runs with what is
	// installed.
	const bool bFatal = BIsOSSupported() && !Plat_IsCompositorSession();
	if ( !BStopRequested() && bApplyFailed )
	{
		SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateFailed", nullptr,
					  "Duduzoziro could not apply its update, and its installation does not check out.\t Please try again." ),
			bFatal, false );
	}
	else if ( const int nError = GetRequestThreadStartError(); !BStopRequested() && nError != 0 )
	{
		// The network may be there: the system refused the thread the download needed.
		KeyValuesPtr pVars( new KeyValues( "vars" ) );
		pVars->FindKey( "error", true )->SetString( strerror( nError ) );
		pVars->FindKey( "errno", true )->SetInt( nError );
		SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_NoThreadForDownload", pVars.get(),
					  CUtlString::FromFormat( "Duduzoziro could not start a thread to download its update: %s (errno %d).\t The system lets this "
											  "user start no more processes or threads: close some programs, or raise the limit, and try again.",
						  strerror( nError ), nError )
						  .Get() ),
			bFatal, false );
	}
	else if ( !BStopRequested() )
	{
		SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_NoNetwork", nullptr,
					  "Duduzoziro needs to be online to update.\t Please confirm your network connection and try again." ),
			bFatal, false );
	}
	if ( bFatal )
		return -1;
	SetOutcome( m_bDone );
	return 0;
}

int CKestrelUpdater::GetRequestThreadStartError() const
{
	const CHTTPClient *pClient = GetSendingHTTPClient();
	return pClient ? pClient->m_ThreadPool.GetLastThreadStartError() : 0;
}

void CKestrelUpdater::RemoveLeftoverTemporaries()
{
	CUpdaterRoot root;
	if ( !root.BOpen( m_strInstallDir.Get() ) )
	{
		m_BootstrapLog.Log( CUtlString::FromFormat( "Failed to look for leftover temporaries in %s\n", m_strInstallDir.Get() ).Get() );
		return;
	}
	RemoveUpdaterTemporaries( root, "package", [ this ]( const char *pchLine ) { m_BootstrapLog.Log( pchLine ); } );
}

void CKestrelUpdater::StartCheckingForUpdates( bool bRenewCacheBuster, int /* nUnused */ )
{
	if ( !m_pOwnedHTTPClient.load( std::memory_order_relaxed ) )
		return;
	const double flNow = Plat_FloatTime();
	if ( bRenewCacheBuster && flNow > m_flNextCacheBusterTime )
	{
		m_flNextCacheBusterTime = flNow + k_flCacheBusterRenewSeconds;
		m_unCacheBuster.store( RandomUint32(), std::memory_order_relaxed );
	}
	StartPassIfIdle();
}

void CKestrelUpdater::SetClientBeta( const char *pchName )
{
	m_ClientBeta.SetClientBeta( pchName );
	if ( m_pOwnedHTTPClient.load( std::memory_order_relaxed ) )
		StartPassIfIdle();
}

void CKestrelUpdater::StartPassIfIdle()
{
	// The updater thread itself (a step that changes the beta) finds itself running and starts nothing.
	if ( IsRunning() || m_bUpdateSuppressed.load( std::memory_order_relaxed ) )
		return;
	// The finished pass is joined first: the join orders everything it wrote before the new pass.
	Join();
	m_bClientStartsPasses = true;
	// A client that asks right after this call sees the pass as running.
	m_bCheckingForUpdates.store( true, std::memory_order_relaxed );
	if ( !Start() )
		m_bCheckingForUpdates.store( false, std::memory_order_relaxed );
}

void CKestrelUpdater::Shutdown()
{
	m_BootstrapLog.Log( "Shutdown" );
	m_bShouldShutdown = true;
	// A thread that already ended is joined too: the join is what orders its last steps before this
	// object goes away.
	if ( HasStarted() )
	{
		bool bJoined = Join( 5000 );
		bool bWaitedForApply = false;
		while ( !bJoined && m_bApplyingUpdate )
		{
			bWaitedForApply = true;
			bJoined = Join( 1000 );
		}
		// An apply that has just ended leaves its pass a moment to return before it counts as hung.
		if ( !bJoined && bWaitedForApply )
			bJoined = Join( 1000 );
		if ( !bJoined && IsRunning() && !m_bApplyingUpdate )
		{
			// The thread is cancelled, not killed: the process keeps its exit status and its logs. It
			// may still be unwinding through this object afterwards.
			m_BootstrapLog.Log( "Updater thread did not stop" );
			Terminate();
			m_bThreadAbandoned = true;
		}
	}
	// A cancelled thread may still be unwinding through the client's users: the client stays, like
	// this object.
	if ( !m_bThreadAbandoned )
	{
		ReleaseRequestsToAbort();
		ReleaseHTTPClient();
	}
}

void CKestrelUpdater::ReleaseHTTPClient()
{
	ShutdownAndDeleteHTTPClient( m_pOwnedHTTPClient.exchange( nullptr, std::memory_order_relaxed ) );
}

bool CKestrelUpdater::BIsRunningAsRoot()
{
	return geteuid() == 0;
}

bool CKestrelUpdater::BUserCanceled()
{
	return m_pUpdateStatusUI && m_pUpdateStatusUI->BUserQuit();
}

void CKestrelUpdater::SetStatus( const char *pchText )
{
	if ( !pchText )
		pchText = "";
	if ( !( m_strLastStatus == pchText ) )
	{
		m_BootstrapLog.Log( pchText );
		m_strLastStatus.SetValue( pchText );
	}
	if ( m_pUpdateStatusUI )
		m_pUpdateStatusUI->SetStatusText( pchText );
}

void CKestrelUpdater::SetError( const char *pchText, bool bFatal, bool bLockText )
{
	m_BootstrapLog.Log( CUtlString::FromFormat( "Error: %s\n", pchText ? pchText : "" ).Get() );
	if ( !m_bErrorTextLocked )
	{
		m_strErrorText.SetValue( pchText );
		if ( bLockText )
			m_bErrorTextLocked = true;
	}
	if ( bFatal )
		SetOutcome( m_bFatalError );
}

int CKestrelUpdater::SetErrorAndAsk( const char *pchText, bool bFatal )
{
	SetError( pchText, bFatal, false );
	if ( !m_pUpdateStatusUI )
		return 0;
	int nAnswer = 0;
	return m_pUpdateStatusUI->AskYesNo( pchText, &StoreAnswer, &nAnswer );
}

void CKestrelUpdater::ShowFatalError( const char *pchText )
{
	m_BootstrapLog.Log( pchText ? pchText : "" );
	if ( m_pUpdateStatusUI )
		m_pUpdateStatusUI->ShowFatalError( pchText );
}
