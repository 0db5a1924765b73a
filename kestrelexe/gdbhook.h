// Exported for debuggers: the module loader calls it (looked up by name) after every load attempt, so a
// debugger can break here and load the client library's symbols. It only searches the path.
#pragma once

// The first caseless occurrence of "kestrelclient.so" in the path, null when there is none.
extern "C" const char *WORKAROUND_GdbSymbolLoadHook( const char *pszModuleName );
