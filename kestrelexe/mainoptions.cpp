// The main unit's process-wide objects: its switches, the run-on-exit command line and main's final
// decision.
#include "kestrelexe/main.h"

#include "raro1/ostype.h"
#include "raro1/utlvector.h"
#include "strata/commandline.h"
#include "strata/strtools.h"
#include "zuza0/platform.h"

// Registered before main so that the command line knows them; most are read elsewhere or not at all.
CCommandLineOption g_optFullMemoryDump( "-full_memory_dump", "" );
CCommandLineOption g_optKestrelOS( "-kestrelos", "" );
CCommandLineOption g_optWindowed( "-windowed", "" );
CCommandLineOption g_optFailSystemCheck( "-failsystemcheck", "" );
CCommandLineOption g_optMasterIPCNameOverride( "-master_ipc_name_override", "" );
CCommandLineOption g_optChildUpdateUI( "-child-update-ui", "" );

namespace
{
CUtlString s_strRunOnExitCommandLine;
} // namespace

CCommandLineOption g_optTextClient( "-textclient", "" );
CCommandLineOption g_optInstallUpdate( "-installupdate", "" );
CCommandLineOption g_optClientBeta( "-clientbeta", "Overrides Kestrel client beta for single session" );
CCommandLineOption g_optSetBeta( "-setbeta", "Sets Kestrel client beta branch" );
CCommandLineOption g_optExitKestrel( "-exitkestrel", "" );
CCommandLineOption g_optAlwaysRelaunch( "-alwaysrelaunch", "" );
CCommandLineOption g_optNoDirCheck( "-nodircheck", "" );
CCommandLineOption g_optDev( "-dev", "" );
CCommandLineOption g_optBootstrapperProxy( "-bootstrapperproxy", "" );
CCommandLineOption g_optOverrideMinOS( "-overrideminos", "" );

CUtlString &RunOnExitCommandLine()
{
	return s_strRunOnExitCommandLine;
}

int MainExitStatus( int nCode, bool bRelaunch )
{
	if ( bRelaunch )
		return k_nRelaunchExitStatus;
	if ( !s_strRunOnExitCommandLine.IsEmpty() )
	{
		CUtlVector< CUtlString > vecTokens;
		Q_TokenizeCommandLine( s_strRunOnExitCommandLine.Get(), vecTokens );
		if ( vecTokens.Count() > 0 )
			return k_nRelaunchExitStatus;
	}
	return nCode;
}

const char *GetCommandLineOptionValue( const CCommandLineOption &option )
{
	return CommandLine()->ParmValue( option.m_hParam, nullptr );
}

bool BIsOSSupported()
{
	// Every OS this program starts on is supported; the switch simulates one that is not.
	static const EOSType s_eOSType = GetOSType();
	( void )s_eOSType;
	return !Plat_HasCommandLineParm( "-forceunsupportedos" );
}
