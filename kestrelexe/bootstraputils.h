// Where the bootstrapper's things live — the install directory, the base user directory and the
// logging directory under it — and the lookup of its localized messages. Each directory is computed
// once per process (any thread; one caller computes, the others wait) and then returned from a fixed
// 4,096-byte buffer for the life of the process. The localized-message lookup is not thread-safe: one
// shared output buffer, valid until the next call.
#pragma once

#include "common/enum_names/enum_names.h"

class KeyValues;

// The parent of the directory that holds the executable (<install>/linux32/duduzoziro -> <install>);
// empty when the executable's path is unknown.
const char *GetInstallDir();

// The first call fixes the directory for the whole process from its arguments; later arguments are
// ignored. A first call without a universe or realm asserts (it should come from the updater).
const char *GetBaseUserDir( EUniverse eUniverse, EKestrelRealm eRealm );
const char *GetBaseUserDir(); // both 0: reads what the first call fixed

// "<base user directory>/logs", created with its missing parents on the first call.
const char *GetLoggingDir();

// The localized text of a token with "appname" set to "Duduzoziro" among the variables (vars, when
// given, is changed accordingly); the default text, with "%appname%" replaced, when the token has no
// translation. The first call adds "." to the file system's "MAIN" path and loads
// "public/kestrelbootstrapper_%language%.txt" relative to the working directory.
const char *GetLocalizedBootstrapperString( const char *pchToken, KeyValues *pVars, const char *pchDefaultText );

// Writes the text to standard error; true.
bool WriteToStandardError( void *pUnused, const char *pchText );

// Small services for code that holds no updater of its own; none is called by the bootstrap main.
// The text goes to the updater's bootstrap log; without an updater an error line names it on stdout.
void ForwardToBootstrapLog( const char *pchText );
// The updater's realm, 1 without an updater.
EKestrelRealm GetBootstrapperRealm();
// The path of the updater's configuration file, empty without an updater.
const char *GetBootstrapperConfigFilePath();
// Sets *pnOut to 0; true.
bool BGetBootstrapperZero( int *pnOut );
