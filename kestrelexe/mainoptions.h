// The main unit's switches: each one's variable, switch and help text, declared once below and
// registered before main (in this order) so that the command line knows them; most are read elsewhere
// or not at all.
#pragma once

#include "strata/commandline.h"

// OPTION( variable, switch, help text )
// The first six are registered before the main unit's run-on-exit command line and HTTP client
// manager, the rest after them.
#define KESTREL_MAIN_OPTIONS_FIRST( OPTION )                                                             \
	OPTION( g_optFullMemoryDump, "-full_memory_dump", "" )                                               \
	OPTION( g_optKestrelOS, "-kestrelos", "" )                                                           \
	OPTION( g_optWindowed, "-windowed", "" )                                                             \
	OPTION( g_optFailSystemCheck, "-failsystemcheck", "" )                                               \
	OPTION( g_optMasterIPCNameOverride, "-master_ipc_name_override", "" )                                \
	OPTION( g_optChildUpdateUI, "-child-update-ui", "" )
#define KESTREL_MAIN_OPTIONS_REST( OPTION )                                                              \
	OPTION( g_optTextClient, "-textclient", "" )                                                         \
	OPTION( g_optInstallUpdate, "-installupdate", "" )                                                   \
	OPTION( g_optClientBeta, "-clientbeta", "Overrides Kestrel client beta for single session" )         \
	OPTION( g_optSetBeta, "-setbeta", "Sets Kestrel client beta branch" )                                \
	OPTION( g_optExitKestrel, "-exitkestrel", "" )                                                       \
	OPTION( g_optAlwaysRelaunch, "-alwaysrelaunch", "" )                                                 \
	OPTION( g_optNoDirCheck, "-nodircheck", "" )                                                         \
	OPTION( g_optDev, "-dev", "" )                                                                       \
	OPTION( g_optBootstrapperProxy, "-bootstrapperproxy", "" )                                           \
	OPTION( g_optOverrideMinOS, "-overrideminos", "" )
#define KESTREL_MAIN_OPTIONS( OPTION ) KESTREL_MAIN_OPTIONS_FIRST( OPTION ) KESTREL_MAIN_OPTIONS_REST( OPTION )

#define KESTREL_DECLARE_MAIN_OPTION( var, pszName, pszHelp ) extern CCommandLineOption var;
KESTREL_MAIN_OPTIONS( KESTREL_DECLARE_MAIN_OPTION )
#undef KESTREL_DECLARE_MAIN_OPTION
