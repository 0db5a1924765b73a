// Test stand-ins for what the program above the string table provides: the registry's "Language"
// value (read through Registry_GetString) and the exported GetClientLauncherType. Test executables
// link this object and export their symbols (-rdynamic) so the table's dlsym finds the function.
#pragma once

#include <string>

// Null makes the value absent (the default); the registry stand-in answers it for every read.
void SetRegistryLanguageForTesting( const char *pchLanguage );
// The launcher type the exported function answers; 3 (the bootstrapper's own) by default.
void SetClientLauncherTypeForTesting( int nType );

// What the last registry read asked for: root, key path and value name ("2|key|name").
std::string LastRegistryReadForTesting();
