// The log lines of the job runtime: one LogEvent each, without source file or line and with a fresh,
// empty log-watch context, in spew group "job". The spew type is the lines' always-emit argument.
#pragma once

#include "common/logging/logger.h"

void JobLog( SpewType_t eSpewType, int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... ) __attribute__( ( format( printf, 4, 5 ) ) );
// The manager's reports: the same in spew group "console", not always emitted.
void JobConsoleLog( int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );
