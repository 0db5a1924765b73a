// Running the client module inside the bootstrapper's process: loading it, calling its entry with the
// run-frame callback, and what its return code asks of the bootstrap main (a relaunch, the markers, the
// arguments the next run keeps). Main thread only; the module stays loaded once it was loaded.
#pragma once

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

// The client module's path relative to the install directory; messages name only its file name.
constexpr char k_szClientModuleRelativePath[] = "kestrelrtarm64/kestrelconsole.so";
constexpr char k_szClientModuleName[] = "kestrelconsole.so";
constexpr char k_szClientEntryName[] = "KestrelDllMainEx";

// The client entry: argument count and vector (null-terminated) and the run-frame callback.
typedef int ( *ClientEntryFn_t )( int argc, char **argv, bool ( *pfnRunFrame )() );

// Loads "<install dir>/kestrelrtarm64/kestrelconsole.so" by its absolute path, calls its entry with
// (argc, argv, BootstrapperRunFrame) and returns the entry's code; -1 when the module or its entry is
// missing (a line on standard error for a module that does not load, the UI's fatal error for both).
int LaunchClientModule( int argc, char **argv );
// Tests: load this module instead (null restores the install directory's).
void SetClientModulePathForTesting( const char *pchPath );

// The run-frame callback the client calls once per frame of its own, on the main thread (not
// reentrant): reaps finished child processes, sets the server clock, runs the updater's main-thread step
// when there is an updater, then each frame type's functions once. Answers whether the low-priority
// frame functions have more work.
bool BootstrapperRunFrame();

// Client codes with a meaning of their own; any other code ends the run without a relaunch.
enum EClientExitCode : int
{
	k_nClientFailed = -1,        // also the launch's own failure: ".crash" stays
	k_nClientRelaunch = -2,      // relaunch with the same arguments
	k_nClientRelaunchKept = -3,  // relaunch keeping only the switches of the keep-list
	k_nClientRelaunchVerify = -4, // as -3, plus "-verifyfiles"
	k_nClientRelaunchForce = -5, // as -3, plus the ".forceupdate" marker
};

// Whether the bootstrap main asks the wrapper script for a relaunch after this client code (before
// "-alwaysrelaunch" is considered).
bool BClientCodeRequestsRelaunch( int nClientCode );

// The arguments of the next run for client codes -3..-5 (false for any other code, vecNext untouched):
// elements 1..argc-1 of argv that name a switch of the relaunch keep-list (caseless, whole text) or
// follow one of its switches that take a value, in their order, then "-verifyfiles" for -4. Element 0
// (the executable) is not part of the answer.
bool BBuildRelaunchArguments( int nClientCode, int argc, const char *const *argv, CUtlVector< CUtlString > &vecNext );

// The environment variable through which the wrapper script names the file that hands it the next
// run's arguments (each followed by a NUL byte); the script reads and removes the file before the
// rerun. Without the variable the arguments are not written.
constexpr char k_szRelaunchArgsFileVariable[] = "KESTREL_RELAUNCH_ARGS_FILE";
// Writes the arguments to the file (any earlier file or link at the path is replaced, never followed;
// mode 0600). False when it could not be written completely (nothing is left behind then).
bool BWriteRelaunchArguments( const char *pchPath, const CUtlVector< CUtlString > &vecArgs );

// What the bootstrap main does with the client's code: the relaunch flag, ".forceupdate" in the base
// user directory for -5 and the arguments file for -3..-5. Answers the relaunch flag.
bool HandleClientExitCode( int nClientCode, int argc, char **argv, const char *pchBaseUserDir );

// The client may run with a 0 among its ids (real, effective or saved user id, group ids,
// supplementary groups) only when root owns the install directory; false as well when the install
// directory cannot be read while such an id remains.
bool BPrivilegesFitInstallDirOwner( const char *pchInstallDir );
