// The process entry of the bootstrapper.
#include "kestrelexe/main.h"

int main( int argc, char **argv )
{
	bool bRelaunch = false;
	const int nCode = BootstrapperMain( &argc, &argv, &bRelaunch );
	return MainExitStatus( nCode, bRelaunch );
}
