// Runs an outside program by absolute path with an argument vector (no shell), collecting its standard
// output through a pipe up to a bound. The storage queries use it for the disk-free and disk programs
// and the execution probe, the Linux platform code (common/linuxhelpers) for lsof and shred. Not part
// of the public headers; any thread.
#pragma once

#include <cstddef>

#include "raro1/utlstring.h"

namespace ChildProgramInternal
{
enum ERunResult
{
	k_ERunOk,           // the program ran and ended; its exit status is in *pnExitStatus
	k_ERunNotStarted,   // posix_spawn failed; errno holds the reason
	k_ERunOutputTooLong, // more than cubMaxOutput bytes: the program was killed
	k_ERunLost,         // the program's end could not be collected
};

// argv is null-terminated and argv[0] is the program. pOutput (may be null) receives standard output;
// without it the output goes nowhere. Standard error is inherited, or sent to /dev/null when
// bDiscardStderr. *pnExitStatus is the exit code, or -1 when the program did not exit normally.
ERunResult RunProgram( const char *pszProgram, const char *const *argv, bool bDiscardStderr, size_t cubMaxOutput,
					   CUtlString *pOutput, int *pnExitStatus );

// A regular file owned by the user or root and writable by neither group nor others: a program the
// user's own account (or the system) controls, which is all a free-space query may run.
bool BIsTrustedProgram( const char *pszProgram );
} // namespace ChildProgramInternal
