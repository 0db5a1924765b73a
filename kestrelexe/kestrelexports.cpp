// The exported bootstrapper interface: shims over the updater singleton and the directory functions.
#include "kestrelexe/kestrelexports.h"

#include "common/logging/logger.h"
#include "kestrelexe/bootstrapperversion.h"
#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/clientlaunch.h"
#include "kestrelexe/kestrelglobalinstance.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/main.h"
#include "kestrelexe/markerfile.h"
#include "raro1/utlstring.h"

namespace
{
// Most calls look up the updater singleton anew and answer a fixed value when there is none, so
// they work before it is created and after it is destroyed. The progress functions work in two
// steps: ReadClientUpdateProgress copies the updater's flags and counters into a plain struct, and
// functions that see only that struct compute the answer, so the arithmetic can be run without an
// updater. The beta texts are kept in function-local strings, whose pointers outlive the updater.
// A static object at the end logs the interface's addresses as the program loads.
constexpr EUniverse k_eUniverseWithoutUpdater = EUniverse( 1 );

// Keeps the returned text until the value changes, so a caller's pointer stays good across calls that
// return the same beta.
const char *HoldText( CUtlString &strHeld, const CUtlString &strNow )
{
	// Assigning only on a difference leaves the buffer alone that earlier callers still point
	// into. Once the value does change, their pointers are no longer good.
	if ( strHeld != strNow )
		strHeld = strNow;
	// The caller gets a text even where Get() gives null.
	return strHeld.Get() ? strHeld.Get() : "";
}
} // namespace

// Leaves m_bPendingManifest false: the byte counts and the disk space answer do not use it, and
// IsClientUpdateAvailable fills it in itself.
ClientUpdateProgress_t ReadClientUpdateProgress( const CKestrelUpdater &updater )
{
	ClientUpdateProgress_t progress;
	progress.m_bUpdateSuppressed = updater.BUpdateSuppressed();
	progress.m_bOutOfDiskSpace = updater.BOutOfDiskSpace();
	progress.m_cubToDownload = updater.GetBytesToDownload();
	progress.m_cubDownloaded = updater.GetBytesDownloaded();
	progress.m_cubDownloading = updater.GetBytesDownloading();
	return progress;
}

bool BClientUpdateAvailable( const ClientUpdateProgress_t &progress )
{
	// Suppression outranks everything below, counters left from an earlier download included.
	if ( progress.m_bUpdateSuppressed )
		return false;
	// The sum is tested in 64 bits: 4294967295 downloaded and 1 downloading make the update
	// available, although ClientUpdateBytesDownloaded answers 0 for them.
	return progress.m_bPendingManifest || progress.m_cubToDownload != 0 || progress.m_cubDownloaded + progress.m_cubDownloading != 0;
}

uint32_t ClientUpdateBytesToDownload( const ClientUpdateProgress_t &progress )
{
	// Reduced modulo 2^32: 5000000000 becomes 5000000000 - 4294967296 = 705032704.
	return uint32_t( progress.m_cubToDownload );
}

uint32_t ClientUpdateBytesDownloaded( const ClientUpdateProgress_t &progress )
{
	// Bytes still in flight count as downloaded: 10 and 20 answer 30. Suppression is not looked at
	// here, nor in the count to download.
	return uint32_t( progress.m_cubDownloaded + progress.m_cubDownloading );
}

bool BClientUpdateOutOfDiskSpace( const ClientUpdateProgress_t &progress )
{
	return !progress.m_bUpdateSuppressed && progress.m_bOutOfDiskSpace;
}

extern "C" {

int GetClientLauncherType()
{
	return k_nClientLauncherType;
}

int GetClientActualLauncherType()
{
	return k_nClientLauncherType;
}

EUniverse KestrelBootstrapper_GetEUniverse()
{
	const CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	return pUpdater ? pUpdater->GetUniverse() : k_eUniverseWithoutUpdater;
}

bool ClientUpdateRunFrame()
{
	return BootstrapperRunFrame();
}

void KestrelBootstrapper_SetCommandLineToRunOnExit( const char *pchCommandLine )
{
	// The text is kept outside the updater, so it can be set while there is none.
	RunOnExitCommandLine().SetValue( pchCommandLine );
}

void PermitDownloadClientUpdates( bool bPermit )
{
	// Without an updater the call is dropped, not remembered: one created later does not learn of
	// it.
	if ( CKestrelUpdater *pUpdater = GetUpdaterSingleton() )
		pUpdater->PermitDownloadClientUpdates( bPermit );
}

bool StartCheckingForUpdates( bool bRenewCacheBuster, int nUnused )
{
	CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	if ( !pUpdater )
		return false;
	// True below means that an updater took the request, not that a check runs: with updates
	// suppressed IsCheckingForUpdates stays false.
	pUpdater->StartCheckingForUpdates( bRenewCacheBuster, nUnused );
	return true;
}

bool IsCheckingForUpdates()
{
	const CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	return pUpdater && pUpdater->IsCheckingForUpdates();
}

bool IsClientUpdateAvailable()
{
	CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	if ( !pUpdater )
		return false;
	// The manifest check and the answer both use the suppression flag of this one snapshot, so a
	// change in between cannot make them disagree.
	ClientUpdateProgress_t progress = ReadClientUpdateProgress( *pUpdater );
	// Reads files, so only asked when the answer is not already false.
	progress.m_bPendingManifest = !progress.m_bUpdateSuppressed && pUpdater->BHasPendingManifest();
	return BClientUpdateAvailable( progress );
}

uint32_t GetClientUpdateBytesToDownload()
{
	const CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	// A 0 can mean no updater, nothing to download, or an exact multiple of 2^32 bytes.
	return pUpdater ? ClientUpdateBytesToDownload( ReadClientUpdateProgress( *pUpdater ) ) : 0;
}

uint32_t GetClientUpdateBytesDownloaded()
{
	const CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	return pUpdater ? ClientUpdateBytesDownloaded( ReadClientUpdateProgress( *pUpdater ) ) : 0;
}

bool IsClientUpdateOutOfDiskSpace()
{
	const CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	return pUpdater && BClientUpdateOutOfDiskSpace( ReadClientUpdateProgress( *pUpdater ) );
}

bool IsUpdateSuppressed()
{
	const CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	return pUpdater && pUpdater->BUpdateSuppressed();
}

const char *GetCurrentClientBeta()
{
	// GetStartupClientBeta has a string of its own, so asking for one beta never overwrites the
	// other's text. The string is not cleared when the updater goes: the answer is then the
	// literal "", and a pointer handed out before stays readable.
	static CUtlString s_strHeld;
	const CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	return pUpdater ? HoldText( s_strHeld, pUpdater->GetCurrentClientBeta() ) : "";
}

const char *GetStartupClientBeta()
{
	static CUtlString s_strHeld;
	const CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	return pUpdater ? HoldText( s_strHeld, pUpdater->GetStartupClientBeta() ) : "";
}

void SetClientBeta( const char *pchBeta )
{
	if ( CKestrelUpdater *pUpdater = GetUpdaterSingleton() )
		pUpdater->SetClientBeta( pchBeta );
}

bool CanSetClientBeta()
{
	const CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	// No updater means yes here, while the other yes-or-no questions put to the updater answer
	// false without one.
	return !pUpdater || pUpdater->BCanSetClientBeta();
}

void ForceUpdateNextRestart()
{
	// Without a home there is no base user directory, and the marker must not land in "/".
	const char *pchBaseUserDir = GetBaseUserDir();
	// Reads the first character at once, so GetBaseUserDir must answer "" and not null when there
	// is no directory.
	if ( !*pchBaseUserDir )
		return;
	const CUtlString strMarker = CUtlString::FromFormat( "%s/.forceupdate", pchBaseUserDir );
	BTouchMarkerFile( strMarker.Get() );
}

const char *KestrelBootstrapper_GetInstallDir()
{
	return GetInstallDir();
}

const char *KestrelBootstrapper_GetBaseUserDir()
{
	return GetBaseUserDir();
}

const char *KestrelBootstrapper_GetLoggingDir()
{
	return GetLoggingDir();
}

bool KestrelBootstrapper_GetForwardedCommandLine( ForwardedCommandLineFn_t pfnCallback, void *pUserData )
{
	CUtlString strCommandLine;
	if ( !KestrelGlobalInstance_BGetForwardedCommandLine( &strCommandLine ) )
		return false;
	// The text is a local of this function, so a callback that needs it later must copy it. With a
	// null callback the answer is still true and the text is dropped.
	if ( pfnCallback )
		pfnCallback( strCommandLine, pUserData );
	return true;
}

bool GetClientBootstrapMetrics( void *pDest, int cbDest, int *pcbWritten )
{
	CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	// This early return leaves *pcbWritten untouched. Once there is an updater it is written on
	// failure too, so a caller can tell the two apart by presetting it.
	if ( !pUpdater )
		return false;
	int cbWritten = 0;
	const bool bCopied = pUpdater->GetClientBootstrapMetrics( pDest, cbDest, &cbWritten );
	if ( pcbWritten )
		*pcbWritten = cbWritten;
	return bCopied;
}

} // extern "C"

void WriteExportedInterfaceStartupLog()
{
	struct Entry_t
	{
		// Must hold exactly one %p, since the loop passes one pointer with each format.
		const char *m_pchFormat;
		const void *m_pvFunction;
	};
	// The lines come out in table order, and the test compares the whole list, so a new entry
	// needs its row there at the same place.
	const Entry_t rgEntries[] = {
		{ "KestrelBootstrapper_GetEUniverse: %p\n", reinterpret_cast< const void * >( &KestrelBootstrapper_GetEUniverse ) },
		{ "KestrelBootstrapper_GetInstallDir: %p\n", reinterpret_cast< const void * >( &KestrelBootstrapper_GetInstallDir ) },
		{ "KestrelBootstrapper_GetBaseUserDir: %p\n", reinterpret_cast< const void * >( &KestrelBootstrapper_GetBaseUserDir ) },
		{ "KestrelBootstrapper_GetLoggingDir: %p\n", reinterpret_cast< const void * >( &KestrelBootstrapper_GetLoggingDir ) },
		{ "KestrelBootstrapper_GetForwardedCommandLine: %p\n", reinterpret_cast< const void * >( &KestrelBootstrapper_GetForwardedCommandLine ) },
		{ "KestrelBootstrapper_SetCommandLineToRunOnExit: %p\n", reinterpret_cast< const void * >( &KestrelBootstrapper_SetCommandLineToRunOnExit ) },
		{ "GetBootstrapperVersion: %p\n", reinterpret_cast< const void * >( &GetBootstrapperVersion ) },
		{ "IsCheckingForUpdates: %p\n", reinterpret_cast< const void * >( &IsCheckingForUpdates ) },
		{ "StartCheckingForUpdates: %p\n", reinterpret_cast< const void * >( &StartCheckingForUpdates ) },
		{ "IsClientUpdateAvailable: %p\n", reinterpret_cast< const void * >( &IsClientUpdateAvailable ) },
		{ "GetClientUpdateBytesToDownload: %p\n", reinterpret_cast< const void * >( &GetClientUpdateBytesToDownload ) },
		{ "GetClientUpdateBytesDownloaded: %p\n", reinterpret_cast< const void * >( &GetClientUpdateBytesDownloaded ) },
		{ "ClientUpdateRunFrame: %p\n", reinterpret_cast< const void * >( &ClientUpdateRunFrame ) },
		{ "PermitDownloadClientUpdates: %p\n", reinterpret_cast< const void * >( &PermitDownloadClientUpdates ) },
		{ "GetCurrentClientBeta: %p\n", reinterpret_cast< const void * >( &GetCurrentClientBeta ) },
		{ "GetStartupClientBeta: %p\n", reinterpret_cast< const void * >( &GetStartupClientBeta ) },
		{ "SetClientBeta: %p\n", reinterpret_cast< const void * >( &SetClientBeta ) },
		{ "CanSetClientBeta: %p\n", reinterpret_cast< const void * >( &CanSetClientBeta ) },
		{ "ForceUpdateNextRestart: %p\n", reinterpret_cast< const void * >( &ForceUpdateNextRestart ) },
		{ "GetClientLauncherType: %p\n", reinterpret_cast< const void * >( &GetClientLauncherType ) },
		{ "GetClientActualLauncherType: %p\n", reinterpret_cast< const void * >( &GetClientActualLauncherType ) },
		{ "IsClientUpdateOutOfDiskSpace: %p\n", reinterpret_cast< const void * >( &IsClientUpdateOutOfDiskSpace ) },
	};
	for ( const Entry_t &entry : rgEntries )
	{
		const CLogWatchContext context;
		LogEvent( nullptr, 0, k_ESpewClient, SPEW_MESSAGE, 4, 4, &context, entry.m_pchFormat, entry.m_pvFunction );
	}
}

namespace
{
// The start-up lines come from static initialisation, before main.
struct CExportedInterfaceStartupLog
{
	// C++ sets no order between the static objects of different source files, so what this calls
	// must work before other files' statics are built. The table is a local of the function and
	// needs no static from here.
	CExportedInterfaceStartupLog() { WriteExportedInterfaceStartupLog(); }
} s_ExportedInterfaceStartupLog;
} // namespace
