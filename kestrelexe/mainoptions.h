// The main unit's switches, for the units of the bootstrapper that test them.
#pragma once

#include "strata/commandline.h"

extern CCommandLineOption g_optKestrelOS;
extern CCommandLineOption g_optInstallUpdate;
extern CCommandLineOption g_optClientBeta;
extern CCommandLineOption g_optSetBeta;
extern CCommandLineOption g_optExitKestrel;
extern CCommandLineOption g_optAlwaysRelaunch;
extern CCommandLineOption g_optBootstrapperProxy;
extern CCommandLineOption g_optOverrideMinOS;
