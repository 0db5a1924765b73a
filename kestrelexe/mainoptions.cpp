// The main unit's process-wide objects: its switches, the run-on-exit command line, the HTTP client
// manager and main's final decision.
#include "kestrelexe/main.h"
#include "kestrelexe/mainoptions.h"

#include "common/httpclientmgr/httpclientmgr.h"
#include "common/runtime/framefunction.h"
#include "raro1/ostype.h"
#include "raro1/utlvector.h"
#include "strata/commandline.h"
#include "strata/strtools.h"
#include "zuza0/platform.h"

#define KESTREL_DEFINE_MAIN_OPTION( var, pszName, pszHelp ) CCommandLineOption var( pszName, pszHelp );
KESTREL_MAIN_OPTIONS_FIRST( KESTREL_DEFINE_MAIN_OPTION )

namespace
{
CUtlString s_strRunOnExitCommandLine;
CHTTPClientMgr s_HTTPClientMgr( &g_FrameFunctionMgr );
} // namespace

KESTREL_MAIN_OPTIONS_REST( KESTREL_DEFINE_MAIN_OPTION )
#undef KESTREL_DEFINE_MAIN_OPTION

CHTTPClientMgr &BootstrapperHTTPClientMgr()
{
	return s_HTTPClientMgr;
}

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
