// The C functions the client module calls back into the bootstrapper with: update checks and their
// progress, the client beta, the program's directories, the universe, and what happens when the process
// ends. Each is a thin shim over the updater singleton (a fixed answer while there is none) or over the
// directory functions. Eleven are in the executable's dynamic symbol table (exports.list); the others
// are global functions the client cannot find by name. Called on the client's thread (the main thread);
// none takes a lock, so the updater's flags and counters may be one step old.
#pragma once

#include <cstdint>

#include "common/enum_names/enum_names.h"

class CUtlString;

typedef void ( *ForwardedCommandLineFn_t )( const CUtlString &strCommandLine, void *pUserData );

extern "C" {
// In the dynamic symbol table (GetBootstrapperVersion is declared in bootstrapperversion.h).
int GetClientLauncherType();
bool ClientUpdateRunFrame();
bool StartCheckingForUpdates( bool bRenewCacheBuster, int nUnused );
bool IsCheckingForUpdates();
bool IsClientUpdateAvailable();
uint32_t GetClientUpdateBytesToDownload();
uint32_t GetClientUpdateBytesDownloaded();
// Valid until the beta changes (main thread).
const char *GetCurrentClientBeta();
const char *GetStartupClientBeta();
void SetClientBeta( const char *pchBeta );

// Global, not in the dynamic symbol table.
int GetClientActualLauncherType();
EUniverse KestrelBootstrapper_GetEUniverse();
// Null or "" empties the command line.
void KestrelBootstrapper_SetCommandLineToRunOnExit( const char *pchCommandLine );
void PermitDownloadClientUpdates( bool bPermit );
bool IsClientUpdateOutOfDiskSpace();
bool IsUpdateSuppressed();
bool CanSetClientBeta();
void ForceUpdateNextRestart();
// Valid for the life of the process.
const char *KestrelBootstrapper_GetInstallDir();
const char *KestrelBootstrapper_GetBaseUserDir();
const char *KestrelBootstrapper_GetLoggingDir();
// Calls the callback once with a command line another start forwarded to this one and answers true;
// false without calling it when there is none (always, in the bootstrapper: it runs no single
// instance).
bool KestrelBootstrapper_GetForwardedCommandLine( ForwardedCommandLineFn_t pfnCallback, void *pUserData );
// Copies the bootstrap metrics record into pDest once (cbDest bytes of room) and forgets it; false
// with *pcbWritten the record's size when it does not fit, false with 0 when there is none.
bool GetClientBootstrapMetrics( void *pDest, int cbDest, int *pcbWritten );
}

class CKestrelUpdater;

// The updater's download flags and counters as the progress functions read them (each may be one
// step old), and what the functions answer for them: the byte counts are cut to their low 32 bits.
struct ClientUpdateProgress_t
{
	bool m_bUpdateSuppressed = false;
	bool m_bOutOfDiskSpace = false;
	uint64_t m_cubToDownload = 0;
	uint64_t m_cubDownloaded = 0;
	uint64_t m_cubDownloading = 0;
	bool m_bPendingManifest = false; // a verified pending manifest with all its packages
};
ClientUpdateProgress_t ReadClientUpdateProgress( const CKestrelUpdater &updater );
bool BClientUpdateAvailable( const ClientUpdateProgress_t &progress );
uint32_t ClientUpdateBytesToDownload( const ClientUpdateProgress_t &progress );
uint32_t ClientUpdateBytesDownloaded( const ClientUpdateProgress_t &progress );
bool BClientUpdateOutOfDiskSpace( const ClientUpdateProgress_t &progress );

// The launcher type this program reports to the client.
constexpr int k_nClientLauncherType = 3;

// One start-up line per interface function ("<name>: <address>"), as static initialisation writes
// them (client spew group, levels 4).
void WriteExportedInterfaceStartupLog();
