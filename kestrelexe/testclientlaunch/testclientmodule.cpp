// A client module for the direct launch tests. The test loads it first and sets what the entry does
// through its globals; the entry records what it was given, runs the run-frame callback as often as
// asked and returns the code it was told. The globals stay readable after the entry because the module
// is never unloaded.
#define TESTCLIENT_EXPORT __attribute__( ( visibility( "default" ) ) )

extern "C" {

TESTCLIENT_EXPORT int g_cTestClientFramesToRun = 0;
TESTCLIENT_EXPORT int g_nTestClientCodeToReturn = 0;

TESTCLIENT_EXPORT int g_cTestClientCalls = 0;
TESTCLIENT_EXPORT int g_nTestClientArgc = -1;
TESTCLIENT_EXPORT char **g_ppchTestClientArgv = nullptr;
TESTCLIENT_EXPORT bool ( *g_pfnTestClientRunFrame )() = nullptr;
TESTCLIENT_EXPORT int g_cTestClientMoreWork = 0;

}

extern "C" TESTCLIENT_EXPORT int KestrelDllMainEx( int argc, char **argv, bool ( *pfnRunFrame )() )
{
	++g_cTestClientCalls;
	g_nTestClientArgc = argc;
	g_ppchTestClientArgv = argv;
	g_pfnTestClientRunFrame = pfnRunFrame;
	for ( int i = 0; i < g_cTestClientFramesToRun; ++i )
		g_cTestClientMoreWork += pfnRunFrame() ? 1 : 0;
	return g_nTestClientCodeToReturn;
}
