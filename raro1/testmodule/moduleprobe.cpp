// Test program: loads one module with Sys_LoadModule in a process of its own, so a test can give it
// an environment (the dynamic loader reads LD_LIBRARY_PATH only at start-up).
// Usage: moduleprobe <module name> <flags>; exit status 0 when the module loaded, 1 when not, 2 on
// bad usage.
#include <cstdlib>

#include "raro1/interface.h"

int main( int argc, char **argv )
{
	if ( argc != 3 )
		return 2;
	ModuleHandle_t hModule = Sys_LoadModule( argv[ 1 ], ( unsigned )strtoul( argv[ 2 ], nullptr, 0 ) );
	if ( !hModule )
		return 1;
	Sys_UnloadModule( hModule );
	return 0;
}
