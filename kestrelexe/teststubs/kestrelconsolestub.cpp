// Stand-in for the platform's client module, for process tests and the demo: the bootstrapper loads it
// as kestrelconsole.so, and it reports what the bootstrapper's exported functions answer on standard
// output ("kestrelconsole-stub: ..." lines), then returns a code chosen by the environment. It finds the
// bootstrapper's functions only through the process's dynamic symbol table, as the real client does,
// so it links nothing of this project (only the C and C++ runtimes).
//
//   KSTUB_FRAMES=n          calls the run-frame callback n times (default 1)
//   KSTUB_EXIT=a,b,...      the code of the first, second, ... run (the last one repeats; default 0);
//                           runs are counted in $HOME/.kestrelconsole-stub-runs
//   KSTUB_CHECK_UPDATES=n   starts an update check and runs frames until it has ended, n times
//   KSTUB_GATE=dir          waits at gates, running frames: before each update check and before
//                           returning (gate k: creates dir/at<k>, then waits for dir/go<k>)
//   KSTUB_SETBETA=name      switches the client beta
//   KSTUB_LINGER=1          leaves a thread running in the module and prints a line at exit
#include <dlfcn.h>
#include <grp.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
typedef int64_t ( *GetBootstrapperVersionFn )();
typedef int ( *GetIntFn )();
typedef bool ( *GetBoolFn )();
typedef bool ( *StartCheckingForUpdatesFn )( bool, int );
typedef uint32_t ( *GetBytesFn )();
typedef const char *( *GetBetaFn )();
typedef void ( *SetClientBetaFn )( const char * );

// The functions the client finds in the bootstrapper's dynamic symbol table.
struct Exports_t
{
	GetBootstrapperVersionFn m_pfnGetBootstrapperVersion;
	GetIntFn m_pfnGetClientLauncherType;
	GetBoolFn m_pfnClientUpdateRunFrame;
	StartCheckingForUpdatesFn m_pfnStartCheckingForUpdates;
	GetBoolFn m_pfnIsCheckingForUpdates;
	GetBoolFn m_pfnIsClientUpdateAvailable;
	GetBytesFn m_pfnGetClientUpdateBytesToDownload;
	GetBytesFn m_pfnGetClientUpdateBytesDownloaded;
	GetBetaFn m_pfnGetCurrentClientBeta;
	GetBetaFn m_pfnGetStartupClientBeta;
	SetClientBetaFn m_pfnSetClientBeta;
};

// Functions the bootstrapper keeps out of its dynamic symbol table: finding one means it exports too much.
const char *const k_rgpchMustNotResolve[] = { "KestrelBootstrapper_GetInstallDir", "KestrelBootstrapper_GetLoggingDir",
	"KestrelBootstrapper_SetCommandLineToRunOnExit", "WORKAROUND_GdbSymbolLoadHook" };

// The code a failed check returns: distinct from every code the bootstrapper gives meaning to.
constexpr int k_nStubFailed = 97;
// How long an update check may take before the stand-in gives up on it.
constexpr double k_flCheckTimeoutSeconds = 120.0;

void Say( const char *pchFormat, ... ) __attribute__( ( format( printf, 1, 2 ) ) );
void Say( const char *pchFormat, ... )
{
	char szLine[ 4096 ];
	va_list args;
	va_start( args, pchFormat );
	vsnprintf( szLine, sizeof( szLine ), pchFormat, args );
	va_end( args );
	printf( "kestrelconsole-stub: %s\n", szLine );
	fflush( stdout );
}

template < typename Fn >
bool BResolve( const char *pchName, Fn *ppfn )
{
	*ppfn = reinterpret_cast< Fn >( dlsym( RTLD_DEFAULT, pchName ) );
	if ( !*ppfn )
		Say( "FAIL: export %s not found", pchName );
	return *ppfn != nullptr;
}

bool BResolveExports( Exports_t *pExports )
{
	bool bOk = true;
	bOk &= BResolve( "GetBootstrapperVersion", &pExports->m_pfnGetBootstrapperVersion );
	bOk &= BResolve( "GetClientLauncherType", &pExports->m_pfnGetClientLauncherType );
	bOk &= BResolve( "ClientUpdateRunFrame", &pExports->m_pfnClientUpdateRunFrame );
	bOk &= BResolve( "StartCheckingForUpdates", &pExports->m_pfnStartCheckingForUpdates );
	bOk &= BResolve( "IsCheckingForUpdates", &pExports->m_pfnIsCheckingForUpdates );
	bOk &= BResolve( "IsClientUpdateAvailable", &pExports->m_pfnIsClientUpdateAvailable );
	bOk &= BResolve( "GetClientUpdateBytesToDownload", &pExports->m_pfnGetClientUpdateBytesToDownload );
	bOk &= BResolve( "GetClientUpdateBytesDownloaded", &pExports->m_pfnGetClientUpdateBytesDownloaded );
	bOk &= BResolve( "GetCurrentClientBeta", &pExports->m_pfnGetCurrentClientBeta );
	bOk &= BResolve( "GetStartupClientBeta", &pExports->m_pfnGetStartupClientBeta );
	bOk &= BResolve( "SetClientBeta", &pExports->m_pfnSetClientBeta );
	for ( const char *pchName : k_rgpchMustNotResolve )
	{
		if ( dlsym( RTLD_DEFAULT, pchName ) )
		{
			Say( "FAIL: %s is in the dynamic symbol table", pchName );
			bOk = false;
		}
	}
	return bOk;
}

double SecondsNow()
{
	timespec ts;
	clock_gettime( CLOCK_MONOTONIC, &ts );
	return double( ts.tv_sec ) + double( ts.tv_nsec ) / 1e9;
}

void SleepMilliseconds( long nMilliseconds )
{
	timespec ts = { nMilliseconds / 1000, ( nMilliseconds % 1000 ) * 1000000L };
	while ( nanosleep( &ts, &ts ) != 0 && errno == EINTR )
	{
	}
}

// This run's number (0 for the first), counted in a file in HOME; 0 without HOME.
int NextRunNumber()
{
	const char *pchHome = getenv( "HOME" );
	if ( !pchHome || !*pchHome )
		return 0;
	char szPath[ 4096 ];
	snprintf( szPath, sizeof( szPath ), "%s/.kestrelconsole-stub-runs", pchHome );
	int nRun = 0;
	if ( FILE *pFile = fopen( szPath, "r" ) )
	{
		if ( fscanf( pFile, "%d", &nRun ) != 1 || nRun < 0 )
			nRun = 0;
		fclose( pFile );
	}
	if ( FILE *pFile = fopen( szPath, "w" ) )
	{
		fprintf( pFile, "%d\n", nRun + 1 );
		fclose( pFile );
	}
	return nRun;
}

// Entry nRun of the comma list (the last entry once the list is used up); 0 for no list.
int ExitCodeForRun( const char *pchList, int nRun )
{
	if ( !pchList || !*pchList )
		return 0;
	const char *pch = pchList;
	for ( int i = 0; i < nRun; ++i )
	{
		const char *pchComma = strchr( pch, ',' );
		if ( !pchComma )
			break;
		pch = pchComma + 1;
	}
	return int( strtol( pch, nullptr, 10 ) );
}

void SayCredentials()
{
	uid_t uid = 0, euid = 0, suid = 0;
	gid_t gid = 0, egid = 0, sgid = 0;
	getresuid( &uid, &euid, &suid );
	getresgid( &gid, &egid, &sgid );
	Say( "uid=%u euid=%u suid=%u", unsigned( uid ), unsigned( euid ), unsigned( suid ) );
	Say( "gid=%u egid=%u sgid=%u", unsigned( gid ), unsigned( egid ), unsigned( sgid ) );

	gid_t rgGroups[ 256 ];
	const int cGroups = getgroups( int( sizeof( rgGroups ) / sizeof( rgGroups[ 0 ] ) ), rgGroups );
	char szGroups[ 2048 ] = "";
	size_t cch = 0;
	for ( int i = 0; i < cGroups && cch < sizeof( szGroups ); ++i )
		cch += size_t( snprintf( szGroups + cch, sizeof( szGroups ) - cch, "%s%u", i ? "," : "", unsigned( rgGroups[ i ] ) ) );
	Say( "groups=%s", szGroups );

	// A client that can become root again was never really dropped to the install's owner.
	const int nSetuid = setuid( 0 );
	const int nErrno = errno;
	Say( "setuid(0)=%d%s%s", nSetuid, nSetuid ? " " : "", nSetuid ? strerror( nErrno ) : "" );
}

void SayUpdateState( const Exports_t &exports )
{
	Say( "update available=%d checking=%d bytes to download=%u bytes downloaded=%u", int( exports.m_pfnIsClientUpdateAvailable() ),
		int( exports.m_pfnIsCheckingForUpdates() ), unsigned( exports.m_pfnGetClientUpdateBytesToDownload() ),
		unsigned( exports.m_pfnGetClientUpdateBytesDownloaded() ) );
}

// Starts a check and runs frames until it has ended (or has not ended within the time-out).
bool BCheckForUpdates( const Exports_t &exports, bool ( *pfnRunFrame )() )
{
	const bool bStarted = exports.m_pfnStartCheckingForUpdates( true, 0 );
	Say( "check for updates started=%d", int( bStarted ) );
	const double flDeadline = SecondsNow() + k_flCheckTimeoutSeconds;
	int cFrames = 0;
	while ( exports.m_pfnIsCheckingForUpdates() )
	{
		if ( SecondsNow() > flDeadline )
		{
			Say( "FAIL: update check still running after %d frames", cFrames );
			return false;
		}
		pfnRunFrame();
		++cFrames;
		SleepMilliseconds( 5 );
	}
	Say( "check for updates ended after %d frames", cFrames );
	SayUpdateState( exports );
	return bStarted;
}

// Gate k of KSTUB_GATE (nothing without it): says it is there, then runs frames until it may go on
// (or not within the time-out; the later gates then fail at once: nobody is opening them).
bool BPassGate( bool ( *pfnRunFrame )(), int k )
{
	static bool s_bGateFailed = false;
	const char *pchDir = getenv( "KSTUB_GATE" );
	if ( !pchDir || !*pchDir )
		return true;
	if ( s_bGateFailed )
		return false;
	char szAt[ 4096 ];
	char szGo[ 4096 ];
	snprintf( szAt, sizeof( szAt ), "%s/at%d", pchDir, k );
	snprintf( szGo, sizeof( szGo ), "%s/go%d", pchDir, k );
	if ( FILE *pFile = fopen( szAt, "w" ) )
		fclose( pFile );
	const double flDeadline = SecondsNow() + k_flCheckTimeoutSeconds;
	while ( access( szGo, F_OK ) != 0 )
	{
		if ( SecondsNow() > flDeadline )
		{
			Say( "FAIL: gate %d not opened", k );
			s_bGateFailed = true;
			return false;
		}
		pfnRunFrame();
		SleepMilliseconds( 5 );
	}
	return true;
}

void *LingerThread( void * )
{
	for ( ;; )
		SleepMilliseconds( 1000 );
	return nullptr;
}

void SayAtExit()
{
	Say( "atexit" );
}

bool BStartLingering()
{
	pthread_t thread;
	if ( pthread_create( &thread, nullptr, LingerThread, nullptr ) != 0 )
	{
		Say( "FAIL: no lingering thread" );
		return false;
	}
	pthread_detach( thread );
	atexit( SayAtExit );
	Say( "lingering thread started" );
	return true;
}
} // namespace

extern "C" __attribute__( ( visibility( "default" ) ) ) int KestrelDllMainEx( int argc, char **argv, bool ( *pfnRunFrame )() )
{
	Say( "argc=%d", argc );
	for ( int i = 0; i < argc; ++i )
		Say( "argv[%d]=%s", i, argv && argv[ i ] ? argv[ i ] : "(null)" );
	if ( argv && argv[ argc ] )
		Say( "FAIL: argv[%d] is not null", argc );

	Exports_t exports;
	if ( !BResolveExports( &exports ) || !pfnRunFrame )
	{
		Say( "exit=%d", k_nStubFailed );
		return k_nStubFailed;
	}

	Say( "version=%lld", static_cast< long long >( exports.m_pfnGetBootstrapperVersion() ) );
	Say( "launcher=%d", exports.m_pfnGetClientLauncherType() );
	Say( "current beta='%s' startup beta='%s'", exports.m_pfnGetCurrentClientBeta(), exports.m_pfnGetStartupClientBeta() );
	SayUpdateState( exports );
	SayCredentials();

	bool bOk = true;
	const char *pchFrames = getenv( "KSTUB_FRAMES" );
	const int cFrames = pchFrames ? atoi( pchFrames ) : 1;
	int cMoreWork = 0;
	for ( int i = 0; i < cFrames; ++i )
		cMoreWork += pfnRunFrame() ? 1 : 0;
	if ( cFrames > 0 )
		cMoreWork += exports.m_pfnClientUpdateRunFrame() ? 1 : 0;
	Say( "frames=%d more work=%d", cFrames, cMoreWork );

	if ( const char *pchBeta = getenv( "KSTUB_SETBETA" ) )
	{
		exports.m_pfnSetClientBeta( pchBeta );
		Say( "set beta '%s': current beta='%s'", pchBeta, exports.m_pfnGetCurrentClientBeta() );
	}
	const char *pchCheck = getenv( "KSTUB_CHECK_UPDATES" );
	const int cChecks = pchCheck && *pchCheck ? ( atoi( pchCheck ) > 1 ? atoi( pchCheck ) : 1 ) : 0;
	for ( int i = 0; i < cChecks; ++i )
	{
		bOk &= BPassGate( pfnRunFrame, i );
		bOk &= BCheckForUpdates( exports, pfnRunFrame );
	}
	bOk &= BPassGate( pfnRunFrame, cChecks );
	const char *pchLinger = getenv( "KSTUB_LINGER" );
	if ( pchLinger && *pchLinger )
		bOk &= BStartLingering();

	const int nRun = NextRunNumber();
	const int nCode = bOk ? ExitCodeForRun( getenv( "KSTUB_EXIT" ), nRun ) : k_nStubFailed;
	Say( "run=%d exit=%d", nRun, nCode );
	return nCode;
}
