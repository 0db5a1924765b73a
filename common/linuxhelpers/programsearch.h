// Finds a program by name along PATH as exec would, so that callers can run it by path without a
// shell. No state; any thread.
#pragma once

#include "raro1/utlstring.h"

// The first "<directory>/<name>" of PATH ("/bin:/usr/bin" when unset; an empty entry is the working
// directory) that is a non-directory with an execute bit; "" when there is none.
CUtlString FindProgramInPath( const char *pchName );
