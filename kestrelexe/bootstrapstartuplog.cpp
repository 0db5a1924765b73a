// The bootstrap log's start-up lines.
#include "kestrelexe/bootstrapstartuplog.h"

#include <cstring>

#include "kestrelexe/bootstraplogfile.h"
#include "strata/commandline.h"
#include "strata/strtools.h"

const char k_szUpdaterBuiltLine[] = "Startup - updater built Jul 23 2026 18:14:42";

CUtlString BuildLaunchedWithLogLine( const char *pchCmdLine )
{
	static const char *const k_rgpchCutAt[] = { "-login", "+login", "-logon", "+logon", "kestrel://vr_connection_ready/" };

	CUtlString strCopy( pchCmdLine ? pchCmdLine : "" );
	const size_t cchFull = strCopy.Length();
	for ( const char *pchCutAt : k_rgpchCutAt )
	{
		char *pchCopy = strCopy.Access();
		if ( !pchCopy )
			break;
		if ( char *pchFound = strstr( pchCopy, pchCutAt ) )
			*pchFound = '\0';
	}
	// Count what was cut before masking, which changes the length too.
	const size_t cchKept = strlen( strCopy.Get() );
	if ( cchKept == 0 )
		return CUtlString();

	CUtlString strRedacted = RedactURLUserInfo( strCopy.Get() );
	CUtlString strLine;
	if ( cchKept < cchFull )
		strLine.Format( "Startup - Kestrel Client launched with: %s <+%d truncated>", strRedacted.Get(), int( cchFull - cchKept ) );
	else
		strLine.Format( "Startup - Kestrel Client launched with: %s", strRedacted.Get() );
	return strLine;
}

void WriteUpdaterStartupLines( CBootstrapLogFile &log )
{
	log.Log( k_szUpdaterBuiltLine );
	const KestrelStdLib::ICommandLine *pCommandLine = CommandLine();
	CUtlString strLine = BuildLaunchedWithLogLine( pCommandLine ? pCommandLine->GetCmdLine() : "" );
	if ( !strLine.IsEmpty() )
		log.Log( strLine.Get() );
}
