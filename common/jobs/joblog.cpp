// The job runtime's log lines.
#include "common/jobs/joblog.h"

#include <cstdarg>

// Both functions hand their printf-style arguments to LogEventV with a fresh watch context; JobLog
// uses the job group and the caller's type, JobConsoleLog the console group and a fixed
// SPEW_MESSAGE.
void JobLog( SpewType_t eSpewType, int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... )
{
	const CLogWatchContext context;
	va_list args;
	va_start( args, pchFormat );
	LogEventV( nullptr, 0, k_ESpewJob, eSpewType, nConsoleLevel, nLogFileLevel, &context, pchFormat, args );
	va_end( args );
}

void JobConsoleLog( int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... )
{
	const CLogWatchContext context;
	va_list args;
	va_start( args, pchFormat );
	LogEventV( nullptr, 0, k_ESpewConsole, SPEW_MESSAGE, nConsoleLevel, nLogFileLevel, &context, pchFormat, args );
	va_end( args );
}
