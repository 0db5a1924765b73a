// Where the string table learns the user's language: the launcher type exported by the running
// program (7 and 8 mean the China edition), else the "Language" registry value when it names a known
// language, else "english". The registry read is provided by the registry library above this one.
#pragma once

#include <cstdint>

#include "raro1/utlstring.h"

// Registry roots of the registry file; 2 is the current user.
enum ERegistryRoot : int32_t;

// Defined by the registry library (tests link a stand-in); false when the value is absent.
bool Registry_GetString( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, CUtlString *pstrValue );

// The short name of the user's language, never empty.
CUtlString FetchClientLanguage();
