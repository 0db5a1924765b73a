// The updater: one object per process, built on the main thread at start-up and run as its own thread,
// one pass of Run per Start. A pass ends by raising one of the outcome flags (done, restart, fatal
// error) that the main loop watches. Without the network it can only report that it needs one.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/enum_names/enum_names.h"
#include "kestrelexe/bootstraplogfile.h"
#include "kestrelexe/clientbeta.h"
#include "kestrelexe/clientdownloadhost.h"
#include "kestrelexe/updaterfilelocations.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "zuza0/threadtools_thread.h"

class IUpdateStatusUI;

class CKestrelUpdater : public KestrelThreadTools::CThread
{
public:
	CKestrelUpdater();
	~CKestrelUpdater() override;

	// Main thread, before the thread starts. The UI is not owned.
	void SetUpdateStatusUI( IUpdateStatusUI *pUI ) { m_pUpdateStatusUI = pUI; }
	IUpdateStatusUI *GetUpdateStatusUI() const { return m_pUpdateStatusUI; }

	// Applies the command-line switches, then the betas of "-setbeta" (persisted) and "-clientbeta"
	// (this session only); false when "-simulatefatalerror" asks for a failed start.
	bool BInit( bool bFullBootstrap, const char *pchSessionBeta = nullptr, const char *pchSetBeta = nullptr );

	// Main thread, at teardown: asks the pass to stop and waits for the thread (5 s, longer only
	// while an update is being applied), ending a thread that hangs elsewhere.
	void Shutdown();

	bool BAllowLaunch() const { return true; }
	static bool BIsRunningAsRoot();

	// Updater thread: a UI is set and its user quit.
	bool BUserCanceled();
	// Remembers the text (the bootstrap log gets it once per change) and shows it on the UI every time.
	void SetStatus( const char *pchText );
	// Keeps the text unless an earlier error locked it; a fatal error stays fatal.
	void SetError( const char *pchText, bool bFatal, bool bLockText );

	// 3 every checksum, 2 executable checksums, 1 sizes only.
	int GetVerificationLevel() const;

	// Any thread.
	void LogToBootstrapLog( const char *pchText ) { m_BootstrapLog.Log( pchText ); }

	// Where the files are. The beta variants name the session beta's files.
	const char *GetPackageDir() { return m_PackageDir.GetPackageDir(); }
	static bool BIsInstallDirWritable() { return ::BIsInstallDirWritable(); }
	static bool BCanWriteDirectory( const char *pchDir ) { return ::BCanWriteDirectory( pchDir ); }
	void DropPrivilegesToInstallDirOwner() { m_PackageDir.DropPrivilegesToInstallDirOwner(); }
	void GetManifestBaseName( char *pchBuf, int cchBuf, const char *pchDir, bool bWithBeta ) const;
	void GetInstalledRecordPath( char *pchBuf, int cchBuf, bool bWithBeta ) const;
	void GetInstalledManifestPath( char *pchBuf, int cchBuf, bool bWithBeta ) const;
	const char *GetInstalledRecordPathOfSession() const { return m_strInstalledRecordPath.Get(); }

	// The client beta (any thread).
	void SetClientBeta( const char *pchName ) { m_ClientBeta.SetClientBeta( pchName ); }
	void BackOutOfClientBeta() { m_ClientBeta.BackOutOfClientBeta(); }
	bool BCanSetClientBeta() const { return m_ClientBeta.BCanSetClientBeta(); }
	CUtlString GetClientBeta() const { return m_ClientBeta.GetClientBeta(); }
	CUtlString GetCurrentClientBeta() const { return m_ClientBeta.GetCurrentClientBeta(); }
	CUtlString GetStartupClientBeta() const { return m_ClientBeta.GetStartupClientBeta(); }

	// What the configuration file asked for.
	const char *GetConfigFilePath() const { return m_strConfigFile.Get(); }
	bool BNoBootstrapperUpdate() const { return m_bNoBootstrapperUpdate; }
	bool BUpdateSuppressed() const { return m_bUpdateSuppressed; }
	const CUtlVector< ClientDownloadHost_t > &GetHosts() const { return m_vecHosts; }

	const char *GetErrorText() const { return m_strErrorText.Get(); }
	const char *GetLastStatus() const { return m_strLastStatus.Get(); }
	const char *GetInstallDir() const { return m_strInstallDir.Get(); }
	const char *GetBaseUserDir() const { return m_strBaseUserDir.Get(); }
	EUniverse GetUniverse() const { return m_eUniverse; }
	EKestrelRealm GetRealm() const { return m_eRealm; }
	bool BCheckForUpdateOnStartup() const { return m_bCheckForUpdateOnStartup; }
	bool BQuickVerify() const { return m_bQuickVerify; }
	bool BCheckingForUpdates() const { return m_bCheckingForUpdates.load(); }

	// Outcome of the pass, written by the updater thread and read by the main loop once per frame.
	std::atomic< bool > m_bDone{ false };
	std::atomic< bool > m_bRestart{ false };
	std::atomic< bool > m_bFatalError{ false };
	std::atomic< bool > m_bShouldShutdown{ false };
	std::atomic< bool > m_bApplyingUpdate{ false };

	// What the last pass answered: 0, or -1 when it ended on the fatal no-network error.
	int GetLastPassResult() const { return m_nLastPassResult.load(); }

protected:
	// One pass of the thread.
	virtual int RunPass();

private:
	// The thread's own result is not the pass's: the thread base reads -1 as "still running".
	int Run() final;
	void LoadConfigFile();

	IUpdateStatusUI *m_pUpdateStatusUI = nullptr;
	EUniverse m_eUniverse = EUniverse( 1 );
	// The launcher type of this program is never one of the two that select the other realm.
	EKestrelRealm m_eRealm = EKestrelRealm( 1 );
	bool m_bCheckForUpdateOnStartup = true;
	bool m_bVerifyAllFiles = false;
	bool m_bQuickVerify = false;
	bool m_bNoBootstrapperUpdate = false;
	bool m_bUpdateSuppressed = false;
	std::atomic< bool > m_bCheckingForUpdates{ false };
	CUtlString m_strInstallDir;
	CUtlString m_strBaseUserDir;
	CUtlString m_strConfigFile;
	// Written by the updater thread before it raises an outcome flag; read after the flag is seen.
	CUtlString m_strErrorText;
	bool m_bErrorTextLocked = false;
	CUtlString m_strLastStatus;
	std::atomic< int > m_nLastPassResult{ 0 };
	CUtlVector< ClientDownloadHost_t > m_vecHosts;
	CUtlString m_strInstalledRecordPath;
	// Before the beta, which writes to it.
	CBootstrapLogFile m_BootstrapLog;
	CClientBeta m_ClientBeta;
	CUpdaterPackageDir m_PackageDir;
};
