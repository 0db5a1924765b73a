// The updater object and its thread body.
#include "kestrelexe/kestrelupdater.h"

#include <unistd.h>

#include "kestrelexe/bootstrapstartuplog.h"
#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/consoleupdateui.h"
#include "kestrelexe/main.h"
#include "kestrelexe/updaterconfig.h"
#include "zuza0/platform.h"

CKestrelUpdater::CKestrelUpdater() : m_ClientBeta( m_BootstrapLog, ::GetInstallDir() )
{
	// Read before the log opens: its effects are not logged.
	LoadConfigFile();
	// The first caller fixes the base user directory for the process: this updater's universe and realm.
	::GetBaseUserDir( m_eUniverse, m_eRealm );
	m_BootstrapLog.BOpen();
	WriteUpdaterStartupLines( m_BootstrapLog );
	m_ClientBeta.LoadClientBetaFromFile();
	m_strInstallDir.SetValue( ::GetInstallDir() );
	char szRecord[ k_cchUpdaterPath ];
	GetInstalledRecordPath( szRecord, sizeof( szRecord ), true );
	m_strInstalledRecordPath.SetValue( szRecord );
	m_strBaseUserDir.SetValue( ::GetBaseUserDir() );
	m_PackageDir.SetDirectories( m_strInstallDir.Get(), m_strBaseUserDir.Get() );
}

void CKestrelUpdater::LoadConfigFile()
{
	UpdaterConfigFile_t config;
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
	::GetInstalledRecordPath( pchBuf, cchBuf, ::GetInstallDir(), strBeta.Get() );
}

void CKestrelUpdater::GetInstalledManifestPath( char *pchBuf, int cchBuf, bool bWithBeta ) const
{
	const CUtlString strBeta = bWithBeta ? m_ClientBeta.GetClientBeta() : CUtlString();
	::GetInstalledManifestPath( pchBuf, cchBuf, ::GetInstallDir(), strBeta.Get() );
}

CKestrelUpdater::~CKestrelUpdater() = default;

bool CKestrelUpdater::BInit( bool bFullBootstrap, const char *pchSessionBeta, const char *pchSetBeta )
{
	if ( m_eUniverse == EUniverse( 1 ) && !Plat_HasCommandLineParm( "-download" ) && !bFullBootstrap )
		m_bCheckForUpdateOnStartup = false;
	m_bQuickVerify = !bFullBootstrap;

	if ( Plat_HasCommandLineParm( "-simulatefatalerror" ) )
	{
		if ( m_pUpdateStatusUI )
		{
			m_pUpdateStatusUI->RequestShow();
			m_pUpdateStatusUI->ShowFatalError( "Forcing a fatal error" );
		}
		m_bFatalError = true;
		return false;
	}
	m_ClientBeta.ApplyCommandLineBetas( pchSessionBeta, pchSetBeta );
	return true;
}

int CKestrelUpdater::GetVerificationLevel() const
{
	if ( m_bVerifyAllFiles )
		return 3;
	return m_bQuickVerify ? 1 : 2;
}

int CKestrelUpdater::Run()
{
	m_nLastPassResult = RunPass();
	return 0;
}

int CKestrelUpdater::RunPass()
{
	// Nothing is verified yet, so every pass goes straight to the download, which needs the network.
	[[maybe_unused]] const int nVerifyLevel = GetVerificationLevel();

	m_bCheckingForUpdates = true;
	if ( m_pUpdateStatusUI )
		m_pUpdateStatusUI->SetProgressPercent( 0 );

	if ( m_pUpdateStatusUI )
		m_pUpdateStatusUI->SetProgressPercent( -1 );
	SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_InstallVerify", nullptr, "Verifying installation..." ) );

	if ( m_pUpdateStatusUI )
	{
		m_pUpdateStatusUI->RequestShow();
		m_pUpdateStatusUI->SetProgressPercent( 0 );
	}
	SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateDownload", nullptr, "Downloading Update..." ) );

	// Neither a download nor a repair can succeed offline. Under the compositor, or on an OS that is no
	// longer supported, the client still runs with what is installed.
	const bool bFatal = BIsOSSupported() && !Plat_IsCompositorSession();
	if ( !BUserCanceled() && !m_bShouldShutdown )
	{
		SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_NoNetwork", nullptr,
					  "Duduzoziro needs to be online to update.\t Please confirm your network connection and try again." ),
			bFatal, false );
	}
	if ( bFatal )
		return -1;
	m_bDone = true;
	return 0;
}

void CKestrelUpdater::Shutdown()
{
	m_bShouldShutdown = true;
	// A thread that already ended is joined too: the join is what orders its last steps before this
	// object goes away.
	if ( !HasStarted() )
		return;
	bool bJoined = Join( 5000 );
	while ( !bJoined && m_bApplyingUpdate )
		bJoined = Join( 1000 );
	if ( !bJoined && IsRunning() && !m_bApplyingUpdate )
		Terminate();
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
		m_bFatalError = true;
}
