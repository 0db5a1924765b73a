// The client beta the updater works with: the session beta (names the manifest and record files), the
// beta the user opted into, and the session beta as start-up left it; the one-line beta file
// "package/beta" (relative to the install directory, the current directory) that persists the opt-in;
// and the per-platform rules that replace a beta the platform does not allow. The three names and the
// file change only under the object's lock, so any thread may call any function. Beta names keep only
// ASCII letters, digits and '_'.
#pragma once

#include "raro1/utlstring.h"
#include "zuza0/threadtools_mutex.h"

class CBootstrapLogFile;

// The platforms with beta rules, in the order they are tested.
enum EClientBetaPlatform : int
{
	k_EClientBetaPlatformKestrelVisor = 0,
	k_EClientBetaPlatformKestrelSlate = 1,
	k_EClientBetaPlatformChromeOS = 2,
	k_EClientBetaPlatformOther = 3,
};

EClientBetaPlatform GetClientBetaPlatform();
// The beta a platform falls back to; "" where there is none.
const char *GetDefaultClientBeta( EClientBetaPlatform ePlatform );
// Whether the platform must replace this beta by its default (always with bClearBeta, "-clearbeta").
bool BShouldResetClientBetaOn( EClientBetaPlatform ePlatform, const char *pchBeta, bool bClearBeta );

class CClientBeta
{
public:
	// The log must outlive the object. The install directory's owner receives the beta file's folder.
	CClientBeta( CBootstrapLogFile &log, const char *pchInstallDir );

	// Reads the beta file once at construction; a beta the platform does not allow is replaced.
	void LoadClientBetaFromFile();
	bool BShouldResetClientBeta( const CUtlString &strBeta ) const;
	// Sets the session and opted-in beta and persists it (null: the platform's default; "" clears it).
	// The installed manifest copy of the previous session beta is removed, so the next check fetches
	// the new one.
	void SetClientBeta( const char *pchName );
	// After the beta's manifest was not found: the platform default when there is one, else no beta
	// for the rest of the process (the opt-in and its file stay).
	void BackOutOfClientBeta();
	bool BCanSetClientBeta() const;
	// The start-up switches: "-setbeta" changes and persists the opt-in, then "-clientbeta" overrides
	// the session beta alone; the startup beta is taken afterwards. Empty (or emptied) values are ignored.
	void ApplyCommandLineBetas( const char *pchSessionBeta, const char *pchSetBeta );

	CUtlString GetClientBeta() const;
	CUtlString GetCurrentClientBeta() const;
	CUtlString GetStartupClientBeta() const;

	void SetPlatformForTesting( EClientBetaPlatform ePlatform ) { m_nPlatformForTesting = ePlatform; }

private:
	EClientBetaPlatform Platform() const;

	CBootstrapLogFile &m_Log;
	CUtlString m_strInstallDir;
	mutable CThreadMutex m_Mutex;
	CUtlString m_strClientBeta;
	CUtlString m_strCurrentClientBeta;
	CUtlString m_strStartupClientBeta;
	int m_nPlatformForTesting = -1;
};
