// The updater: one object per process, built on the main thread at start-up and run as its own thread,
// one pass of Run per Start. A pass verifies the installation against its installed-files record and
// ends by raising one of the outcome flags (done, restart, fatal error) that the main loop watches.
// A pending update (signed, all packages present) is applied first; without the network an
// unverified installation is repaired from the cached packages or reported as needing one. The updater
// thread reaches the network only through one pending request that the main thread sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/enum_names/enum_names.h"
#include "kestrelexe/bootstraplogfile.h"
#include "kestrelexe/clientbeta.h"
#include "common/clientupdatehostscache/clientdownloadhost.h"
#include "kestrelexe/installedfiles.h"
#include "kestrelexe/updaterfilelocations.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "rtime.h"
#include "zuza0/threadtools_sync.h"
#include "zuza0/threadtools_thread.h"

class CClientMetrics_ClientBootstrap_Summary;
class CHTTPClient;
class CInstallDirLock;
class CHTTPClientRequest;
class CHTTPRequestHandle;
class CPackageDownloadSink;
class CUpdaterRoot;
struct CUpdaterStepContext;
struct PendingManifest_t;
struct UpdaterConfigFile_t;
struct UpdaterPackage_t;
class IUpdateStatusUI;
class KeyValues;

class CKestrelUpdater : public KestrelThreadTools::CThread
{
public:
	CKestrelUpdater();
	~CKestrelUpdater() override;

	// Main thread, before the thread starts. The UI is not owned.
	void SetUpdateStatusUI( IUpdateStatusUI *pUI ) { m_pUpdateStatusUI = pUI; }
	// Main thread, before the thread starts: the install folder's lock of this process (not owned; null:
	// passes run unlocked). A pass that finds it not held by this process takes it for itself without
	// waiting; when another start holds it, the pass ends at once, changing nothing.
	void SetInstallDirLock( CInstallDirLock *pLock ) { m_pInstallDirLock = pLock; }
	IUpdateStatusUI *GetUpdateStatusUI() const { return m_pUpdateStatusUI; }

	// Takes the HTTP client over, applies the command-line switches, then the betas of "-setbeta"
	// (persisted) and "-clientbeta" (this session only). The updater owns the client from the call on:
	// it keeps it on success (Shutdown or the destructor shuts it down and deletes it) and deletes it
	// at once when it refuses the start. False for a null client, a second client after a call that
	// succeeded, and when "-simulatefatalerror" asks for a failed start. No pass starts here.
	bool BInit( CHTTPClient *pHTTPClient, bool bFullBootstrap, const char *pchSessionBeta = nullptr, const char *pchSetBeta = nullptr );

	// Main thread, at teardown: asks the pass to stop and waits for the thread (5 s, longer only
	// while an update is being applied), then shuts the owned HTTP client down and deletes it. A thread
	// that hangs elsewhere is cancelled and left to unwind on its own; the object must then stay
	// allocated (BThreadAbandoned).
	void Shutdown();
	bool BThreadAbandoned() const { return m_bThreadAbandoned; }

	// Main thread, on the client's request: starts a new pass unless one runs, updates are suppressed,
	// or BInit has not succeeded (or Shutdown came since). With bRenewCacheBuster the number sent with
	// the manifest request changes, at most once a minute.
	void StartCheckingForUpdates( bool bRenewCacheBuster, int nUnused );
	// The download step cancels its downloads while this is false.
	void PermitDownloadClientUpdates( bool bPermit ) { m_bPermitDownloads.store( bPermit, std::memory_order_relaxed ); }
	// Main thread, every frame (main loop and the client's run-frame callback): hands the pending HTTP
	// request of the updater thread to the HTTP client, once, and aborts the requests it gave up on.
	void RunMainThreadFrame();
	// A client that RunMainThreadFrame sends with instead of the owned one (not owned; null: the owned
	// one again).
	void SetHTTPClientForTesting( CHTTPClient *pClient ) { m_pHTTPClient = pClient; }
	// What the main-thread step sends with: a client a test lent, else the owned one (null before BInit
	// and after Shutdown).
	CHTTPClient *GetSendingHTTPClient() const { return m_pHTTPClient ? m_pHTTPClient : m_pOwnedHTTPClient.load( std::memory_order_relaxed ); }
	// Tests: the main-thread step hands each request to this instead of the client's SendRequest (an
	// empty function: the client again); it answers the handle, one reference, as SendRequest does.
	void SetRequestSenderForTesting( std::function< CHTTPRequestHandle *( CHTTPClientRequest * ) > fnSend )
	{
		std::lock_guard< std::mutex > lock( m_PendingRequestMutex );
		m_fnSendRequestForTesting = std::move( fnSend );
	}

	bool BAllowLaunch() const { return true; }
	static bool BIsRunningAsRoot();

	// Updater thread: a UI is set and its user quit.
	bool BUserCanceled();
	// Remembers the text (the bootstrap log gets it once per change) and shows it on the UI every time.
	void SetStatus( const char *pchText );
	// Keeps the text unless an earlier error locked it; a fatal error stays fatal.
	void SetError( const char *pchText, bool bFatal, bool bLockText );
	// SetError without locking, then the question on the UI; the UI's answer (0 without a UI).
	int SetErrorAndAsk( const char *pchText, bool bFatal );
	// The bootstrap log and the UI's fatal-error display.
	void ShowFatalError( const char *pchText );

	// 3 every checksum, 2 executable checksums, 1 sizes only.
	int GetVerificationLevel() const;

	// Updater thread: checks the install directory against the session beta's installed-files record
	// (modes of BVerifyInstalledFilesInDir). A stop asked by the user or by Shutdown ends the walk with
	// false, and BVerificationStopped then answers true until the next walk.
	bool BVerifyInstalledFiles( bool bRequireRecord, InstalledFilesTable_t *pFailed, int nMode );
	bool BVerificationStopped() const { return m_bVerificationStopped; }

	// ---- applying and repairing (updaterapply.cpp, updaterrepair.cpp, stagedupdate.cpp)
	// A pending manifest signed for the manifest key whose packages are all present, in the package
	// directory or in the install directory's "package" (staged there by an elevated start). Any
	// thread (the client asks through IsClientUpdateAvailable); pPending (may be null) gets it.
	bool BHasPendingManifest( PendingManifest_t *pPending = nullptr );
	// Updater thread: installs the pending manifest's packages; true once committed and recorded.
	bool BApplyUpdate( bool bDownloadedNow );
	// Updater thread: restores the failed items from the cached packages of the installed manifest
	// copy; true when none is left.
	bool BRepairInstalledFiles( InstalledFilesTable_t *pFailedItems );
	// Elevated start-up, before the updater thread: copies a staged pending update into the install
	// directory's "package", owned by the install directory's owner; then removes the staged files.
	bool BPrepareStagedUpdate( const char *pchStagedDir );
	bool BRemoveStagedUpdate( const char *pchStagedDir );

	// Any thread.
	void LogToBootstrapLog( const char *pchText ) { m_BootstrapLog.Log( pchText ); }

	// ---- download hosts (the list is built on the main thread by BInit, then only read)
	// Appends the signed hosts cache's hosts and the universe's built-in host, and logs the list.
	void BuildDownloadHostList();
	void ResetHostIndex() { m_iCurrentHost = 0; }
	// Null once the index has passed the last host.
	const ClientDownloadHost_t *GetCurrentHost() const;
	void AdvanceToNextHost() { ++m_iCurrentHost; }
	int GetCurrentHostIndex() const { return m_iCurrentHost; }
	// The built-in host's place (the last), or -1 for a universe without one.
	int BuiltInHostIndex() const { return m_iBuiltInHost; }

	// ---- the manifest (updater thread, except LoadInstalledManifest at construction)
	// Null, with a line in the bootstrap log, when the text is not KeyValues.
	KeyValues *LoadManifestFromBuffer( const char *pchText );
	// The installed copy sets the bootstrapper version and, when its signature holds, the installed
	// version and the If-Modified-Since time.
	void LoadInstalledManifest();
	// The manifest's path on a host, with the cache-buster query, and without it (the base name).
	void GetManifestURLPath( const ClientDownloadHost_t &host, CUtlString *pstrPath, CUtlString *pstrBaseName ) const;
	// A new GET of the manifest from the host (one reference, the caller's).
	CHTTPClientRequest *CreateManifestRequest( const ClientDownloadHost_t &host, const char *pchPath, bool bForce ) const;
	// Fetches the manifest from the current host onward (the caller resets the index): the tree when
	// it is new (or bForce), else null with *pnHTTPStatus 304 for nothing new, the last status of a
	// failure, or 0 when no request completed. One request record per attempt goes into pSummary (may be
	// null). The caller checks the signature and owns the tree.
	KeyValues *DownloadManifest( int *pnHTTPStatus, bool bForce, CClientMetrics_ClientBootstrap_Summary *pSummary );
	int32_t GetInstalledVersion() const { return m_nInstalledVersion; }
	RTime32 GetIfModifiedSince() const { return m_rtIfModifiedSince; }
	int32_t GetPendingVersion() const { return m_nPendingVersion; }
	void SetPendingVersion( int32_t nVersion ) { m_nPendingVersion = nVersion; }

	// ---- the download step (updaterdownload.cpp; updater thread)
	// Unless the check is too recent (an unforced check within 300 s, on an unsupported OS), checks
	// the free space and the package directory, fetches and verifies the manifest, then fetches every
	// listed package that is missing from the package directory, each host twice (the second time
	// past the caches), and saves the manifest as the pending one. True for nothing new (304) or with
	// every package present and the manifest saved.
	bool BDownloadUpdate( bool bForce );
	// The package list of a manifest for this system and switches (updaterdownload.h).
	int GetPackageFilesInManifest( KeyValues *pManifest, CUtlVector< CUtlString > &vecPaths, CUtlVector< CUtlString > *pDigests,
		CUtlVector< uint64_t > &vecSizes );
	// The URL paths on the current host of the packages that are missing (every one while
	// "-forcepackagedownload" holds) and their total size. False when some are missing and no host is
	// left.
	bool BBuildPackageDownloadList( KeyValues *pManifest, CUtlVector< CUtlString > &vecURLs, uint64_t &ulTotalBytes );
	// A finished package request at iPosition of its pass: recorded in the summary, checked (status,
	// listed size, SHA-1 of its name, over what its body's sink took) and saved (the sink's temporary
	// renamed). A failure sets *pbPassFailed and logs why (pchAbortReason when the pass aborted the
	// request); false only when a good package could not be saved, which ends the step.
	bool BHandleFinishedPackage( CHTTPRequestHandle *pHandle, CPackageDownloadSink *pSink, int iPosition, KeyValues *pManifest,
		CClientMetrics_ClientBootstrap_Summary *pSummary, bool *pbPassFailed, const char *pchAbortReason = nullptr );
	// A GET of a package from the host taking at most its listed size of body; with bNoCache past every
	// cache ("Pragma" and "Cache-Control" "no-cache" and the time as "t").
	CHTTPClientRequest *CreatePackageRequest( const ClientDownloadHost_t &host, const char *pchURLPath, uint64_t ulListedSize,
		bool bNoCache ) const;

	// ---- the bootstrap metrics record (bootstrapmetrics.cpp)
	// BInit: the record file of an earlier run, unless the OS is unsupported.
	void LoadCachedBootstrapMetrics();
	// The start of a check: the summary's header and the start time.
	void InitBootstrapMetricsSummary( CClientMetrics_ClientBootstrap_Summary *pSummary );
	// The end of a check: the record kept and written, unless the check needed no package.
	void SaveBootstrapMetrics( CClientMetrics_ClientBootstrap_Summary *pSummary );
	// Main thread: hands the record to the client once (the file goes with it). False with *pcbWritten
	// 0 when there is none, or with the size when cbDest is too small (a negative cbDest counts as 0).
	bool GetClientBootstrapMetrics( void *pDest, int cbDest, int *pcbWritten );
	void GetMetricsPath( char *pchBuf, int cchBuf ) const;

	// Updater thread: publishes the request for the main thread and waits, in sleeps of at most
	// unSleepMS, until it was sent (the handle, one reference, the caller's) or the user quit or a
	// shutdown was asked (null; the request was never sent). The caller keeps its reference to the
	// request. bPackage names it a package request in the log.
	CHTTPRequestHandle *SendRequestOnMainThread( CHTTPClientRequest *pRequest, uint32_t unSleepMS, bool bPackage = false );
	// Updater thread: the next main-thread step aborts the request (it then finishes without success,
	// unless it finished before). Takes its own reference.
	void AbortRequestOnMainThread( CHTTPRequestHandle *pHandle );

	// Where the files are. The beta variants name the session beta's files.
	const char *GetPackageDir() { return m_PackageDir.GetPackageDir(); }
	static bool BIsInstallDirWritable() { return ::BIsInstallDirWritable(); }
	static bool BCanWriteDirectory( const char *pchDir ) { return ::BCanWriteDirectory( pchDir ); }
	void DropPrivilegesToInstallDirOwner() { m_PackageDir.DropPrivilegesToInstallDirOwner(); }
	void GetManifestBaseName( char *pchBuf, int cchBuf, const char *pchDir, bool bWithBeta ) const;
	void GetInstalledRecordPath( char *pchBuf, int cchBuf, bool bWithBeta ) const;
	void GetInstalledManifestPath( char *pchBuf, int cchBuf, bool bWithBeta ) const;
	const char *GetInstalledRecordPathOfSession() const { return m_strInstalledRecordPath.Get(); }

	// The client beta (any thread). A change after BInit starts a pass as StartCheckingForUpdates does
	// (without renewing the cache buster), so the new beta's files are checked.
	void SetClientBeta( const char *pchName );
	void BackOutOfClientBeta() { m_ClientBeta.BackOutOfClientBeta(); }
	bool BCanSetClientBeta() const { return m_ClientBeta.BCanSetClientBeta(); }
	CUtlString GetClientBeta() const { return m_ClientBeta.GetClientBeta(); }
	CUtlString GetCurrentClientBeta() const { return m_ClientBeta.GetCurrentClientBeta(); }
	CUtlString GetStartupClientBeta() const { return m_ClientBeta.GetStartupClientBeta(); }

	// What the configuration file and the switches asked for.
	const char *GetConfigFilePath() const { return m_strConfigFile.Get(); }
	bool BNoBootstrapperUpdate() const { return m_bNoBootstrapperUpdate; }
	const CUtlVector< ClientDownloadHost_t > &GetHosts() const { return m_vecHosts; }
	bool BSilent() const { return m_bSilent; }
	bool BSkipInitialBootstrap() const { return m_bSkipInitialBootstrap; }
	bool BSkipVerify() const { return m_bSkipVerify; }
	bool BNoRepair() const { return m_bNoRepair; }
	bool BVerifyAllFiles() const { return m_bVerifyAllFiles; }
	bool BForcePackageDownload() const { return m_bForcePackageDownload; }
	bool BSimulateDownloadErrors() const { return m_bSimulateDownloadErrors; }
	bool BAllOSVersions() const { return m_bAllOSVersions; }
	bool BAllOSArches() const { return m_bAllOSArches; }
	EOSType GetForcedOSType() const { return m_eForcedOSType; }

	// Written after the pass raised an outcome flag (or ended); read them after seeing the flag.
	const char *GetErrorText() const { return m_strErrorText.Get(); }
	const char *GetLastStatus() const { return m_strLastStatus.Get(); }
	const char *GetInstallDir() const { return m_strInstallDir.Get(); }
	const char *GetBaseUserDir() const { return m_strBaseUserDir.Get(); }
	EUniverse GetUniverse() const { return m_eUniverse; }
	EKestrelRealm GetRealm() const { return m_eRealm; }
	bool BCheckForUpdateOnStartup() const { return m_bCheckForUpdateOnStartup; }
	bool BQuickVerify() const { return m_bQuickVerify; }

	// Status any thread may poll while a pass runs; a value may be one step old.
	bool IsCheckingForUpdates() const { return m_bCheckingForUpdates.load( std::memory_order_relaxed ); }
	bool BUpdateSuppressed() const { return m_bUpdateSuppressed.load( std::memory_order_relaxed ); }
	bool BOutOfDiskSpace() const { return m_bOutOfDiskSpace.load( std::memory_order_relaxed ); }
	bool BPermitDownloads() const { return m_bPermitDownloads.load( std::memory_order_relaxed ); }
	uint64_t GetBytesToDownload() const { return m_cubToDownload.load( std::memory_order_relaxed ); }
	uint64_t GetBytesDownloaded() const { return m_cubDownloaded.load( std::memory_order_relaxed ); }
	uint64_t GetBytesDownloading() const { return m_cubDownloading.load( std::memory_order_relaxed ); }
	// 0 until StartCheckingForUpdates renews it.
	uint32_t GetCacheBuster() const { return m_unCacheBuster.load( std::memory_order_relaxed ); }

	// Outcome of the pass, written by the updater thread and read by the main loop once per frame.
	// The pass stores them with release after its texts, so a reader that sees one set (with an
	// acquire or a plain load) also sees the error text.
	std::atomic< bool > m_bDone{ false };
	std::atomic< bool > m_bRestart{ false };
	std::atomic< bool > m_bFatalError{ false };
	std::atomic< bool > m_bShouldShutdown{ false };
	std::atomic< bool > m_bApplyingUpdate{ false };

	// Done, restart or a fatal error has been reported (the flags are never cleared).
	bool BReportedOutcome() const { return m_bDone || m_bRestart || m_bFatalError; }
	// Waits until the pass reports an outcome, at most cMilliSec; true when it has reported one.
	bool BWaitForOutcome( uint32_t cMilliSec );

	// What the last pass answered once it ended: 0, or -1 when it ended on the fatal no-network error.
	int GetLastPassResult() const { return GetResult(); }

	// Points the updater at another install tree (its record, and its "package" as the package
	// directory) than the executable's.
	void SetInstallDirForTesting( const char *pchInstallDir );
	void SetPackageDirForTesting( const char *pchDir ) { m_PackageDir.SetPackageDirForTesting( pchDir ); }
	void SetCacheBusterForTesting( uint32_t unCacheBuster ) { m_unCacheBuster.store( unCacheBuster, std::memory_order_relaxed ); }
	// Lets the next StartCheckingForUpdates renew the cache buster at once.
	void ExpireCacheBusterForTesting() { m_flNextCacheBusterTime = 0.0; }

protected:
	// One pass of the thread.
	virtual int RunPass();

	enum EPackagePassResult
	{
		k_EPackagePassDone,    // every request of the pass finished
		k_EPackagePassEndStep, // a stop, a quit, downloads forbidden or a failed save: the step ends
	};
	EPackagePassResult RunPackagePass( KeyValues *pManifest, const CUtlVector< CUtlString > &vecURLs, bool bNoCache,
		CClientMetrics_ClientBootstrap_Summary *pSummary, KeyValues *pProgress, bool *pbPassFailed );

private:
	int Run() final;
	void LoadConfigFile( UpdaterConfigFile_t &config );
	void ApplySwitches();
	// The "-overridepackageurl" host, when the URL names one.
	void AddOverridePackageURLHost( const char *pchURL );
	// Starts a pass when none runs and updates are not suppressed; joins a finished one first.
	void StartPassIfIdle();
	// Shuts the owned HTTP client down and deletes it (main thread, once the thread is stopped).
	void ReleaseHTTPClient();
	// Lets go of the aborts no main-thread step took.
	void ReleaseRequestsToAbort();
	bool BStopRequested() { return m_bShouldShutdown.load( std::memory_order_relaxed ) || BUserCanceled(); }
	CUpdaterStepContext MakeStepContext();
	// A non-fatal error naming a package ("pkgName"); pchFormat is the English text with one %s.
	void ReportPackageError( const char *pchToken, const char *pchFormat, const char *pchPackage );
	// The error of a record that could not be saved: the token's text, or pchText followed by the path
	// and errno ("path" and "errno" for the token); a fatal one keeps its text.
	void ReportFailedSave( const char *pchToken, const char *pchText, const char *pchPath, int nErrno, bool bFatal );
	// Lines for the bootstrap log, for steps that report through a callback.
	std::function< void( const char * ) > BootstrapLogSink();
	bool BDeleteUnreferencedPackages( const CUtlVector< UpdaterPackage_t > &vecPackages, const char *pchDir );
	// Removes the unzip folder an earlier apply left (an entry of another kind there is set aside), so
	// this apply unpacks into a fresh one; true when the name is free.
	bool BClearUnzipFolder( CUpdaterRoot &root );
	// The steps after a successful commit: cleanup, what the new version dropped, the new record.
	bool BFinishCommittedUpdate( const CUpdaterStepContext &ctx, CUpdaterRoot &root, PendingManifest_t &pending,
		const char *pchRecord, bool bOldRead, InstalledFilesTable_t &oldTable, const InstalledFilesTable_t &newTable,
		CUtlVector< CUtlString > &rollback );
	// Run's pass under the install folder's lock (SetInstallDirLock).
	int RunPassUnderInstallDirLock();
	// The system's error when the sending client could not start a thread for its requests (0 once
	// it could): a download that failed for that reason says so rather than blaming the network.
	int GetRequestThreadStartError() const;
	// The first pass, before anything else of this process writes the install's package folder: the
	// temporaries a killed run left there (updatertemporaries.h).
	void RemoveLeftoverTemporaries();
	void SetOutcome( std::atomic< bool > &bFlag )
	{
		bFlag.store( true, std::memory_order_release );
		m_eventOutcome.Set();
	}

	// Set (for good) once an outcome flag is: what BWaitForOutcome waits on.
	CThreadEvent m_eventOutcome{ true };

	IUpdateStatusUI *m_pUpdateStatusUI = nullptr;
	CInstallDirLock *m_pInstallDirLock = nullptr;
	// Set once the client starts a pass (StartPassIfIdle): passes from then on are its checks. The
	// bootstrap main's own pass, started before, runs under the lock it settled. Written only while no
	// pass runs, before the next one's thread starts.
	bool m_bClientStartsPasses = false;
	EUniverse m_eUniverse = EUniverse( 1 );
	// The launcher type of this program is never one of the two that select the other realm.
	EKestrelRealm m_eRealm = EKestrelRealm( 1 );
	bool m_bCheckForUpdateOnStartup = true;
	// The switches, set by BInit before any pass starts.
	bool m_bSilent = false;
	bool m_bSimulateDownloadErrors = false;
	bool m_bSkipVerify = false;
	bool m_bQuickVerify = false;
	bool m_bVerifyAllFiles = false;
	bool m_bNoRepair = false;
	bool m_bForcePackageDownload = false;
	bool m_bNoBootstrapperUpdate = false;
	bool m_bSkipInitialBootstrap = false;
	bool m_bAllOSVersions = false;
	bool m_bAllOSArches = false;
	EOSType m_eForcedOSType = EOSType( -1 );
	std::atomic< bool > m_bUpdateSuppressed{ false };
	std::atomic< bool > m_bOutOfDiskSpace{ false };
	std::atomic< bool > m_bCheckingForUpdates{ false };
	std::atomic< bool > m_bPermitDownloads{ true };
	// The HTTP client, owned: set by a successful BInit, shut down and deleted by Shutdown (or the
	// destructor). Other threads only ask whether it is there.
	std::atomic< CHTTPClient * > m_pOwnedHTTPClient{ nullptr };
	bool m_bThreadAbandoned = false;
	// Updater thread: the last verification walk ended on a stop.
	bool m_bVerificationStopped = false;
	// Updater thread: a pass has swept the package folder's leftover temporaries.
	bool m_bLeftoverTemporariesSwept = false;
	std::atomic< uint64_t > m_cubToDownload{ 0 };
	std::atomic< uint64_t > m_cubDownloaded{ 0 };
	std::atomic< uint64_t > m_cubDownloading{ 0 };
	// Main thread writes, the manifest request reads.
	std::atomic< uint32_t > m_unCacheBuster{ 0 };
	double m_flNextCacheBusterTime = 0.0;
	CUtlString m_strInstallDir;
	CUtlString m_strBaseUserDir;
	CUtlString m_strConfigFile;
	// Written by the updater thread before it raises an outcome flag; read after the flag is seen.
	CUtlString m_strErrorText;
	bool m_bErrorTextLocked = false;
	CUtlString m_strLastStatus;
	CUtlVector< ClientDownloadHost_t > m_vecHosts;
	int32_t m_iCurrentHost = 0;
	int32_t m_iBuiltInHost = -1;
	CUtlString m_strInstalledRecordPath;
	// Before the beta, which writes to it.
	CBootstrapLogFile m_BootstrapLog;
	CClientBeta m_ClientBeta;
	CUpdaterPackageDir m_PackageDir;
	// Of the installed manifest (set at construction) and the pending one (set by the download step).
	int32_t m_nInstalledVersion = 0;
	RTime32 m_rtIfModifiedSince = 0;
	int32_t m_nPendingVersion = 0;
	// When a found pending manifest was last logged (seconds since 1970; 0: none found there).
	std::atomic< int64_t > m_nLastPendingManifestLogTime{ 0 };
	std::atomic< int64_t > m_nLastInstallPendingManifestLogTime{ 0 };
	// The pending request and its handle once sent: only touched under m_PendingRequestMutex, so a
	// request is sent at most once and never after the updater thread took it back.
	std::mutex m_PendingRequestMutex;
	CHTTPClientRequest *m_PendingMainThreadHTTPRequest = nullptr;
	CHTTPRequestHandle *m_PendingMainThreadHTTPHandle = nullptr;
	bool m_bPendingRequestIsPackage = false;
	// Handles (one reference each) the next main-thread step aborts.
	CUtlVector< CHTTPRequestHandle * > m_vecHandlesToAbort;
	// What RunMainThreadFrame sends with instead of the owned client: a client a test lent.
	CHTTPClient *m_pHTTPClient = nullptr;
	std::function< CHTTPRequestHandle *( CHTTPClientRequest * ) > m_fnSendRequestForTesting;
	// Plat_FloatTime of the last download check; 0 before the first.
	double m_flLastCheckTime = 0.0;
	// The record waiting for the client and the start of the current check (then its length), under
	// m_MetricsMutex: the updater thread saves, the client's thread takes.
	std::mutex m_MetricsMutex;
	CUtlBuffer m_bufBootstrapMetrics;
	uint64_t m_nMetricsStartTicks = 0;
};
