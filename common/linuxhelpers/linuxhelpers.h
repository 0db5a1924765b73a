// Runs a shell command line and answers its exit status and, where asked, its output. Each call
// starts one shell and waits for it; no state between calls; callable from any thread (the output
// callback runs on the calling thread, once per line, in order).
//
// The command is shell text and the shell interprets all of it: running it is the point. Callers
// must quote every word that comes from a variable (a path, a label, a setting) as one shell word
// with Q_AppendQuotedArgument (strata/strtools.h, unquoted style false) and never paste such a word
// in as it is. The runner's redirections follow the command text, so a list of commands whose
// output matters is grouped ("{ a; b; }").
#pragma once

#include <cstdint>
#include <functional>

#include "raro1/utlstring.h"

namespace LinuxHelpers
{
// Put in front of a command (with bAddSystemEnvPrefix) so that it runs with the library path and
// program path of the system outside any runtime container: SYSTEM_LD_LIBRARY_PATH and SYSTEM_PATH
// when they are set, else the current values. Ends in one blank.
extern const char k_szSystemEnvPrefix[];

using OutputCallback_t = std::function< void( const char * ) >;

// Runs the command through the shell. With a callback its standard output goes to it line by line (a
// line ends at a line feed or a carriage return; a backspace hands over the line so far and then
// erases its last character; NUL bytes are dropped); without one the output is discarded. Standard
// error is folded into the output or discarded. The exit status 0-255, or -1 when the command could
// not be run or did not exit normally.
int RunCommand( const char *pchCommand, const OutputCallback_t &fnOutput, bool bFoldStderr, bool bAddSystemEnvPrefix );

// The non-empty output lines joined without separators; the result as RunCommand's.
int RunCommandGetOutput( const char *pchCommand, CUtlString &strOutput, bool bFoldStderr, bool bAddSystemEnvPrefix );

// Runs the command with standard output and standard error sent to temporary files and reads both
// back, each up to its first NUL (standard error stays empty when folded into standard output). The
// whole command text is limited to 8,191 characters: a longer one is refused unrun. The exit status,
// or 255 on any failure.
uint8_t RunCommandGetOutput( const char *pchCommand, CUtlString &strStdout, CUtlString &strStderr, bool bFoldStderr, bool bAddSystemEnvPrefix );
} // namespace LinuxHelpers
