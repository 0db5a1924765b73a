// The bootstrap log's start-up lines.
#include "kestrelexe/bootstrapstartuplog.h"

#include <cstring>

#include "kestrelexe/bootstraplogfile.h"
#include "strata/commandline.h"
#include "strata/strtools.h"

const char k_szUpdaterBuiltLine[] = "Startup - updater built Jul 23 2026 18:14:42";

namespace
{
// The switch that names the HTTP client's proxy (mainoptions.h).
constexpr char k_szBootstrapperProxySwitch[] = "-bootstrapperproxy";

// The text inside the single quotes that the joined command line puts around the argument.
CUtlString QuotedInside( const char *pchArg )
{
	CUtlStringBuilder sb;
	Q_AppendQuotedArgument( sb, pchArg, false );
	const size_t cch = sb.Length();
	CUtlString strInside;
	if ( cch >= 2 )
		strInside.SetDirect( sb.Get() + 1, cch - 2 );
	return strInside;
}

// Every occurrence of the value, as it stands in the line and quoted, replaced by its masked form.
void MaskValueInLine( CUtlString &strLine, const char *pchValue, const char *pchMasked )
{
	strLine.Replace( pchValue, pchMasked );
	const CUtlString strQuoted = QuotedInside( pchValue );
	if ( !strQuoted.IsEmpty() && strQuoted != pchValue )
		strLine.Replace( strQuoted.Get(), QuotedInside( pchMasked ).Get() );
}
} // namespace

CUtlString MaskProxyValuesInCommandLine( const KestrelStdLib::ICommandLine &commandLine )
{
	CUtlString strLine( commandLine.GetCmdLine() );
	const int cParms = commandLine.ParmCount();
	for ( int i = 1; i < cParms; ++i )
	{
		const char *pchRest = Q_AfterPrefixCaseless( commandLine.GetParm( i ), k_szBootstrapperProxySwitch );
		if ( !pchRest || ( *pchRest != '\0' && *pchRest != '=' ) )
			continue;
		// The value follows the '=' or is the next argument, whatever that looks like.
		const char *pchValue = *pchRest == '=' ? pchRest + 1 : ( i + 1 < cParms ? commandLine.GetParm( i + 1 ) : "" );
		const CUtlString strMasked = RedactProxyUserInfo( pchValue );
		if ( *pchValue && strMasked != pchValue )
			MaskValueInLine( strLine, pchValue, strMasked.Get() );
	}
	return strLine;
}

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
	CUtlString strLine = BuildLaunchedWithLogLine( pCommandLine ? MaskProxyValuesInCommandLine( *pCommandLine ).Get() : "" );
	if ( !strLine.IsEmpty() )
		log.Log( strLine.Get() );
}
