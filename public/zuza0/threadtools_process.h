// Child processes named by their pid: starting one (argument vector, shell line or detached in a
// session of its own, optionally pinned to the processors in KESTREL_DESKTOP_APP_AFFINITY_LIST),
// closing inherited descriptors, and asking after, waiting for, stopping and killing it. Pids of 0 or
// below are refused, so no call ever reaches a process group or every process. Safe from any thread.
//
// The command-line forms hand their text to the shell, which runs it: build such a line only from
// parts quoted for the shell, and prefer the argument-vector forms (k_unProcessExecv, k_unProcessExecvp),
// which run no shell at all.
#pragma once

#include <cstdint>
#include <functional>

// Launch flags of ThreadCreateProcess. The vector forms are tested before the shell form.
constexpr uint32_t k_unProcessNewSession = 0x02;    // the child calls setsid
constexpr uint32_t k_unProcessShellExec = 0x04;     // "/bin/sh" "-c" "exec <line>" instead of system(<line>)
constexpr uint32_t k_unProcessExecv = 0x08;         // execv( argv[0], argv )
constexpr uint32_t k_unProcessExecvp = 0x10;        // execvp( argv[0], argv ): PATH search
constexpr uint32_t k_unProcessDetached = 0x20;      // double fork: the grandchild runs in a new session
constexpr uint32_t k_unProcessAffinity = 0x40;      // pin to the "0x..." mask in KESTREL_DESKTOP_APP_AFFINITY_LIST

// Starts a child and returns its pid; 0 when the fork (or the pipe of the detached form) failed, -1
// when the detached form got no pid back. ppEnvironment, when given, replaces the child's environment;
// pchWorkingDirectory, when non-empty, is the child's working directory. A child whose program cannot
// be started ends with status 255 without running any of the parent's exit handlers or flushing its
// copies of the parent's stdio buffers.
// The command-line form: the line runs through system() or, with k_unProcessShellExec, "sh -c exec".
int ThreadCreateProcess( const char *pchCommandLine, uint32_t unFlags, char *const *ppEnvironment, const char *pchWorkingDirectory );
// The argument-vector form (null-terminated vector): needs k_unProcessExecv or k_unProcessExecvp.
int ThreadCreateProcess( char *const *ppArgv, uint32_t unFlags, char *const *ppEnvironment, const char *pchWorkingDirectory );

// Closes every descriptor listed in /proc/self/fd except those in pKeep (entries of -1 are ignored).
// Allocates nothing, so a freshly forked child may call it. False when the list cannot be read.
bool CloseFileDescriptorsExcept( const int *pKeep, int nKeep );

// True while the process exists and, for a child of ours, has not ended (a process of another user
// counts as running). Does not reap.
bool ThreadIsProcessRunning( int pid );
// Polls every 10 ms (1 ms in the last 10 ms) until the process has ended or the time is up.
// True when it ended (or for pid 0).
bool ThreadWaitForProcessExit( int pid, uint32_t unTimeoutMs );
// False while the child runs. True once it ended, with its exit code (-1 when it did not exit
// normally), and true with -1 for an unknown process. Does not reap.
bool ThreadGetProcessExitCode( int pid, int *pnExitCode );
// SIGSTOP, SIGCONT and SIGKILL; true when the signal was sent.
bool ThreadSuspendProcess( int pid );
bool ThreadResumeProcess( int pid );
bool ThreadKillProcess( int pid );
// Collects the exit status of an ended child without blocking; true for any pid above 0.
bool ThreadReapProcess( int pid );

// Runs "[prefix words] 'command' [argument words]" through the shell in a child and returns its pid
// (0 on failure). The prefix and the arguments are split at blanks and tabs and every word is
// single-quoted like the command, so the shell sees only literal words: no expansion, redirection or
// second command. The written line must fit in 2048 bytes. The first call installs a SIGCHLD handler
// that reaps, without blocking, the finished children this function started; other children keep
// their exit status for their own waiters.
int ThreadLaunchShellCommand( const char *pchCommand, const char *pchArguments, const char *pchWorkingDirectory, const char *pchPrefix );
// The same with a completion callback. Nothing on this platform reports a shell command's end, so the
// callback is copied (or taken over) and released again without being called.
int ThreadLaunchShellCommand( const char *pchCommand, const char *pchArguments, const char *pchWorkingDirectory, const char *pchPrefix,
	const std::function< void( int nExitCode ) > &fnCompleted );
int ThreadLaunchShellCommand( const char *pchCommand, const char *pchArguments, const char *pchWorkingDirectory, const char *pchPrefix,
	std::function< void( int nExitCode ) > &&fnCompleted );

// A process needs no handle closed and no detaching here: both do nothing.
void ThreadCloseProcessHandle( int hProcess );
void ThreadDetachProcess( int pid );
