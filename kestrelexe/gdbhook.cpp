/*
 * Matches module paths against the client library's name.
 */
#include "kestrelexe/gdbhook.h"

#include "strata/strtools.h"

// Inlined calls would skip a debugger's breakpoint here.
extern "C" __attribute__( ( visibility( "default" ), noinline ) ) const char *WORKAROUND_GdbSymbolLoadHook( const char *pszModuleName )
{
	if ( !pszModuleName )
		return nullptr;
	return Q_stristr( pszModuleName, "kestrelclient.so" );
}
