// The bootstrapper's spine: start-up, the main loop on the main thread while the updater thread works,
// the decision after it and the teardown, plus the process-wide objects of the main unit (switches,
// the run-on-exit command line, the updater singleton). Everything here belongs to the main thread.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "raro1/utlstring.h"

class CHTTPClientMgr;
class CKestrelUpdater;
class CCommandLineOption;
class IUpdateStatusUI;

// Exit status that asks the wrapper script to start the bootstrapper again.
constexpr int k_nRelaunchExitStatus = 42;

// Codes of BootstrapperMain; the process exit status is the code's low byte.
enum EBootstrapperMainCode : int
{
	k_nBootstrapNoExecutablePath = -101,
	k_nBootstrapNoInstallDir = -102,
	k_nBootstrapNoUI = -103,
	k_nBootstrapUIInitFailed = -104,
	k_nBootstrapReadOnlyInstall = -105,
	k_nBootstrapPrivilegesNotDropped = -105, // elevated, and root could not be left for the install dir's owner
	k_nBootstrapNoInstallUpdateDir = -106,
	k_nBootstrapUpdaterInitFailed = -107,
	k_nBootstrapEnded = -2,   // restart, fatal error, user quit or "-exitkestrel"
	k_nBootstrapNoLaunch = -1 // launch refused or the client not loadable; ".crash" stays
};

// Prepares the process, runs the updater and the main loop and decides the outcome. May replace the
// argument vector (element 0 becomes the executable's absolute path); sets *pbRelaunch when the
// wrapper script is to start the bootstrapper again.
int BootstrapperMain( int *pArgc, char ***pArgv, bool *pbRelaunch );

// What main returns for BootstrapperMain's code: 42 on a relaunch or when the run-on-exit command line
// holds at least one token, else the code.
int MainExitStatus( int nCode, bool bRelaunch );
// The command line to run on exit; empty at start.
CUtlString &RunOnExitCommandLine();

// The manager of the bootstrapper's HTTP client, over g_FrameFunctionMgr.
CHTTPClientMgr &BootstrapperHTTPClientMgr();

// The value of a registered switch, null when absent or without a value.
const char *GetCommandLineOptionValue( const CCommandLineOption &option );
// True unless "-forceunsupportedos" is on the command line.
bool BIsOSSupported();

// The updater singleton, owned by the main unit: null before creation and after destruction. A second
// creation, or one after destruction, asserts and changes nothing.
CKestrelUpdater *CreateUpdaterSingleton();
CKestrelUpdater *GetUpdaterSingleton();
void DestroyUpdaterSingleton();

// The update-status UI that start-up stored, null before.
IUpdateStatusUI *GetStoredUpdateStatusUI();

// Start-up pieces.
void BlockChildSignal();
void EmptySignalHandler( int nSignal );
// The open-file soft limit to ask for: at least 9216, never above a finite hard limit.
rlim_t OpenFileSoftLimitToAsk( rlim_t rlimSoft, rlim_t rlimHard );
void RaiseOpenFileLimit();
void SetProcessLocale();
// Starts the network core through the TCP transport on g_FrameFunctionMgr: the "CNet Encrypt" and
// "CNet Resolver" pools, the core's four frame functions and the TCP completion handler.
void StartNetworkCore();

// The argument vector BootstrapperMain hands on: argc + 1 elements, element 0 the executable's
// absolute path (a buffer of its own), elements 1..argc-1 the caller's, element argc null.
class CBootstrapArgv
{
public:
	// False when the executable's path is unknown; the vector is then empty.
	bool BBuild( int argc, char **argv );
	char **Get() { return m_vecArgv.empty() ? nullptr : m_vecArgv.data(); }
	int Count() const { return int( m_vecArgv.size() ); }

private:
	std::unique_ptr< char[] > m_pchExecutablePath;
	std::vector< char * > m_vecArgv;
};

// Reopens standard error on "<logging dir>/stderr.txt" (emptied; a link there is removed by its name,
// never followed), printing where it goes.
void RedirectStandardError( const char *pchLoggingDir );

// Touches the ".crash" marker in the base user directory, first reporting a leftover one (an unclean
// end of the previous run). Answers whether it was left over.
bool BCheckAndTouchCrashMarker( const char *pchCrashMarkerPath );

// The main loop: runs frames until the updater reports an outcome or the user quits. Answers whether
// the UI was asked to show itself.
bool RunMainLoop( CKestrelUpdater &updater, IUpdateStatusUI &ui );
// A frame's first step: sets the frame clock (CSTime) to the seconds the machine was awake since start
// and returns them. The network's and the HTTP client's time-outs run on that clock, so a suspend does
// not expire every one of them at once on resume.
float SetFrameClockToAwakeTime();

// Marks the first start since boot: true when the breadcrumb was already there (a planted symbolic
// link counts as present and is never followed); otherwise creates it and answers false.
bool BBreadcrumbPresentElseCreate( const char *pchBreadcrumbPath );
// The logo after the loop: shown only under the compositor, when the UI stayed hidden during the loop
// and the breadcrumb of an earlier start is present.
void ShowLogoAfterLoop( IUpdateStatusUI &ui, bool bUIShown, bool bCompositorSession, const char *pchBreadcrumbPath );

// Teardown pieces: the updater's Shutdown, then the UI's Hide and Shutdown; then the frame services
// (the network core first, while the frame functions it removes still exist).
void ShutdownUpdaterAndUI( CKestrelUpdater *pUpdater, IUpdateStatusUI *pUI );
void ShutdownFrameServices();
