// Child processes of the bootstrapper's own process: the table of a child seen ended but not yet
// collected (reaped here once it stays uncollected for more than 10 s, since SIGCHLD is blocked and
// nothing collects automatically), the process name for messages, exec with a managed environment and
// the re-execution inside the runtime container. The table is for the main thread only (no locking).
#pragma once

#include <cstdint>

#include "common/environmenthelpers/environmenthelpers.h"
#include "raro1/utlmap.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

// Process id -> Plat_FloatTime seconds at which it was first seen ended and uncollected.
typedef CUtlMap< uint32_t, double > ChildProcessTable_t;

// The process-wide table, made on first use and emptied at exit.
ChildProcessTable_t &GetChildProcessTable();

// The per-frame step: notes a new uncollected child (only while the table is empty), reaps entries
// older than 10 s and drops every entry that is no longer an uncollected child. Never blocks.
void CheckForZombies( ChildProcessTable_t &table );
// The first half of CheckForZombies.
void RecordNewZombie( ChildProcessTable_t &table );
// True when pid is a child of ours that has ended and is not yet collected.
bool IsZombieProcess( uint32_t pid );
// Writes "reaping pid: <pid> -- <name>" to descriptor 2, then collects the ended child.
void ReapProcess( ChildProcessTable_t &table, uint32_t pid );
// The first line of /proc/<pid>/comm; "unknown" when it cannot be opened.
CUtlString GetProcessName( uint32_t pid );
// "/proc", or the directory a test reads in its place.
const char *GetProcDir();

// Replaces the process image with argv[ 0 ] (searched in PATH) run with the builder's environment.
// Returns only on failure, after printing why to standard error. argv is null-terminated.
void ExecVPENoReturn( char *const *argv, const CChildEnvironmentBuilder &environment );

// Re-execution on request: code 67 re-launches the bootstrapper inside the runtime container through
// its launcher beside the executable and waits for it; inside the container any other code asks the
// host to restart (exit 42); outside it any other code executes the bootstrapper again in place.
// Answers false only when that last exec failed; every other road ends the process.
bool ReexecKestrelLinux( int nCode, int argc, char **argv );
// The same, warning on standard error and through a dialog when the re-execution failed.
void ReexecKestrelLinuxOrWarn( int nCode, int argc, char **argv );

// The value of the key "ID" in os-release text ("KEY=value" lines), with one pair of surrounding
// double or single quotes removed; empty when there is no such line.
CUtlString ParseOsReleaseID( const char *pchOsRelease );
// Whether this os-release text names the runtime container ("kestrelrt").
bool BOsReleaseIsKestrelRuntime( const char *pchOsRelease );

// Tests: the clock behind the 10 s rule (null restores Plat_FloatTime), the directory GetProcDir
// answers in place of /proc (null restores "/proc"), and the os-release file and launcher directory of
// the re-execution (null restores "/etc/os-release" and the executable's directory). The texts are
// kept by pointer: the caller keeps them alive until it restores the default.
void SetZombieClockForTesting( double ( *pfnNow )() );
void SetProcDirForTesting( const char *pchProcDir );
void SetReexecPathsForTesting( const char *pchOsReleasePath, const char *pchLauncherDir );
