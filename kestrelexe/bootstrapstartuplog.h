// The first lines every start writes to the bootstrap log: the build line and the command line the
// process was launched with, cut before any login text and with URL credentials masked.
#pragma once

#include "raro1/utlstring.h"

class CBootstrapLogFile;
namespace KestrelStdLib
{
class ICommandLine;
}

extern const char k_szUpdaterBuiltLine[];

// "Startup - Kestrel Client launched with: ..." for a full command line: cut at the first login text,
// " <+N truncated>" telling how many characters were cut. Empty when nothing is left to log.
CUtlString BuildLaunchedWithLogLine( const char *pchCmdLine );

// The command line's joined text with the user information of every "-bootstrapperproxy" value masked
// (RedactProxyUserInfo) wherever the value stands in it, quoted or as a parameter file gave it.
CUtlString MaskProxyValuesInCommandLine( const KestrelStdLib::ICommandLine &commandLine );

// Writes the build line, then the launch line of the process command line (when there is one).
void WriteUpdaterStartupLines( CBootstrapLogFile &log );
