// Start-up pieces of the bootstrap main: signals, the open-file limit, the locale, the argument vector,
// the standard-error redirection, the ".crash" marker and the network core.
#include "kestrelexe/main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/clientdirectories/homeowner.h"
#include "common/runtime/framefunction.h"
#include "common/transports/tcpconnection.h"
#include "kestrelexe/markerfile.h"
#include "raro1/fileio_path.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"

namespace
{
constexpr rlim_t k_rlimMinOpenFiles = 9216;
constexpr int k_cchExecutablePath = 4096;
constexpr char k_szWantedLocale[] = "en_US.UTF-8";
} // namespace

void StartNetworkCore()
{
	CTCPConnection::GlobalInit( 0, &g_FrameFunctionMgr );
}

void BlockChildSignal()
{
	sigset_t set;
	sigemptyset( &set );
	sigaddset( &set, SIGCHLD );
	sigprocmask( SIG_BLOCK, &set, nullptr );
}

void EmptySignalHandler( int )
{
}

rlim_t OpenFileSoftLimitToAsk( rlim_t rlimSoft, rlim_t rlimHard )
{
	rlim_t rlimAsk = rlimSoft > k_rlimMinOpenFiles ? rlimSoft : k_rlimMinOpenFiles;
	if ( rlimHard != RLIM_INFINITY && rlimAsk > rlimHard )
		rlimAsk = rlimHard;
	return rlimAsk;
}

void RaiseOpenFileLimit()
{
	struct rlimit limit;
	if ( getrlimit( RLIMIT_NOFILE, &limit ) != 0 )
		return;
	limit.rlim_cur = OpenFileSoftLimitToAsk( limit.rlim_cur, limit.rlim_max );
	if ( setrlimit( RLIMIT_NOFILE, &limit ) != 0 )
		dprintf( 2, "failed to set max open descriptors to %u\n", unsigned( limit.rlim_cur ) );
}

void SetProcessLocale()
{
	if ( Plat_HasCommandLineParm( "-set_locale_disable" ) )
		return;
	setlocale( LC_ALL, k_szWantedLocale );
	const char *pchActual = setlocale( LC_ALL, nullptr );
	if ( !pchActual )
		pchActual = "";
	if ( Q_strnicmp( k_szWantedLocale, pchActual, size_t( -1 ) ) != 0 )
	{
		printf( "WARNING: setlocale('%s') failed, using locale: '%s'. International characters may not work.\n",
			k_szWantedLocale, pchActual );
	}
}

bool CBootstrapArgv::BBuild( int argc, char **argv )
{
	m_vecArgv.clear();
	m_pchExecutablePath.reset( new char[ k_cchExecutablePath ] );
	if ( !Plat_GetExecutablePath( m_pchExecutablePath.get(), k_cchExecutablePath ) )
	{
		m_pchExecutablePath.reset();
		return false;
	}
	m_vecArgv.assign( size_t( argc > 0 ? argc : 0 ) + 1, nullptr );
	m_vecArgv[ 0 ] = m_pchExecutablePath.get();
	for ( int i = 1; i < argc; ++i )
		m_vecArgv[ size_t( i ) ] = argv[ i ];
	return true;
}

void RedirectStandardError( const char *pchLoggingDir )
{
	CUtlString strPath;
	// The logging folder's name keeps every byte: a backslash in HOME is part of a folder's name.
	strPath.Format( "%s/stderr.txt", pchLoggingDir );
	const char *pchPath = strPath.Get();
	printf( "Redirecting stderr to '%s'\n", pchPath );
	fflush( stdout );
	// Emptied by its own name only: a link planted there (the user's, met by a start as root with the
	// user's HOME) is removed, never followed to empty what it names.
	BClearWrongEntryAt( pchPath );
	fflush( stderr );
	// A start as root with the user's HOME makes or empties it only as the user could (a link of the
	// user's on the way to someone else's folder leaves it unredirected, as a read-only home does); one
	// it makes is the user's, which the user's next start empties.
	const int fd = OpenHomeEntry( pchPath, O_WRONLY | O_CREAT | O_TRUNC, 0666 );
	if ( fd < 0 || dup2( fd, STDERR_FILENO ) < 0 )
		fprintf( stderr, "Unable to redirect, errno %d\n", errno );
	if ( fd > STDERR_FILENO )
		close( fd );
	printf( "Logging directory: '%s'\n", pchLoggingDir );
}

bool BCheckAndTouchCrashMarker( const char *pchCrashMarkerPath )
{
	const bool bLeftOver = BFileExists( pchCrashMarkerPath );
	if ( bLeftOver )
		SpewMsg( "Looks like kestrel didn't shutdown cleanly, scheduling immediate update check\n" );
	BTouchMarkerFile( pchCrashMarkerPath );
	return bLeftOver;
}
