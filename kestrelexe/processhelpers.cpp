/*
 * Watches for ended children that nobody has collected, and replaces or relaunches the running
 * program. CheckForZombies drives the first part: it notes one ended child in the table with the
 * time, has ReapProcess collect it once it has waited too long, and drops it when IsZombieProcess
 * no longer sees it. ReexecKestrelLinux drives the second: depending on the code and the
 * os-release text it forks the launcher and waits, ends with status 42, or executes the program
 * again in place. The exec calls made here go through ExecPrepared, which returns only when the
 * exec failed.
 */
#include "kestrelexe/processhelpers.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "raro1/filereader.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools_path.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_process.h"

namespace
{
// An owner that waits for its child does so within this time; a child left longer is nobody's.
constexpr double k_flZombieReapSeconds = 10.0;

// These four pointers start null and are read anew at each use, so a change counts from the next
// call.
double ( *s_pfnNowForTesting )() = nullptr;
const char *s_pchProcDirForTesting = nullptr;
const char *s_pchOsReleasePathForTesting = nullptr;
const char *s_pchLauncherDirForTesting = nullptr;

double ZombieClockNow()
{
	return s_pfnNowForTesting ? s_pfnNowForTesting() : Plat_FloatTime();
}

// Every look here must never block the frame, and WNOWAIT leaves the child for its owner to collect.
constexpr int k_nLookFlags = WEXITED | WNOHANG | WNOWAIT;

// The id of an ended, uncollected child (0 when there is none) or -1 when waitid failed.
int LookAtChild( idtype_t idType, id_t id, const char *pchCaller )
{
	// waitid also returns 0 when no child has ended yet, so si_pid must start at 0 to tell that
	// case from a found child.
	siginfo_t info;
	memset( &info, 0, sizeof( info ) );
	if ( waitid( idType, id, &info, k_nLookFlags ) != 0 )
	{
		// ECHILD is an ordinary answer here: there are no children at all, or the pid is not a
		// child that is still to be collected.
		if ( errno != ECHILD )
			AssertMsg( false, "%s: waitid failed: '%s'", pchCaller, strerror( errno ) );
		return -1;
	}
	return info.si_pid;
}

// execvpe over an environment built beforehand, so that a forked child allocates nothing. Returns
// the exec's errno.
int ExecPrepared( char *const *argv, char **ppEnvironment )
{
	// A successful exec discards stdio's buffers, so text still waiting in stdout would be lost.
	fflush( stdout );
	execvpe( argv[ 0 ], argv, ppEnvironment );
	// Saved at once, since the print below may change errno.
	const int nError = errno;
	Plat_StderrPrintf( "%s: exec failed: %d\n", "ExecVPENoReturn", nError );
	return nError;
}

// The argument vector of argc strings as a null-terminated pointer array over copies that it owns.
class CArgumentVector
{
public:
	void Add( const char *pchArg ) { m_vecArgs.Append( CUtlString( pchArg ) ); }
	char **Build()
	{
		// The pointers are taken once the strings are in place, because appending may move them.
		// An Add after this makes the returned array stale until the next Build.
		m_vecPointers.Purge();
		for ( int i = 0; i < m_vecArgs.Count(); ++i )
			m_vecPointers.Append( const_cast< char * >( m_vecArgs[ i ].Get() ) );
		m_vecPointers.Append( nullptr );
		return m_vecPointers.Base();
	}

private:
	CUtlVector< CUtlString > m_vecArgs;
	CUtlVector< char * > m_vecPointers;
};

// Runs the launcher, waits for it and ends this process with its status; a restart request (42) runs
// this program again on the host instead.
[[noreturn]] void ForkAndRunProcess( char **argv, const CChildEnvironmentBuilder &environment, char **ppOwnArgv )
{
	CUtlVector< CUtlString > vecEnvironment;
	CNullTerminatedStringArray environmentArray( vecEnvironment );
	char **ppEnvironment = nullptr;
	// The strings and the array are finished before the fork. On failure ppEnvironment stays null,
	// and the child reports that and ends without trying an exec.
	if ( environment.GetEnvironmentStrings( vecEnvironment ) )
		ppEnvironment = environmentArray.BuildNullTerminatedStringArray();

	// Without this flush the child would get its own copy of any buffered text, and the text could
	// come out twice.
	fflush( stdout );
	const pid_t pid = fork();
	if ( pid < 0 )
	{
		Plat_StderrPrintf( "%s: fork failed: %d\n", "ForkAndRunProcess", errno );
	}
	else if ( pid == 0 )
	{
		int nError = 0;
		if ( ppEnvironment )
			nError = ExecPrepared( argv, ppEnvironment );
		else
			Plat_StderrPrintf( "%s: failed to build environment for process launch\n", "ExecVPENoReturn" );
		Plat_StderrPrintf( "%s: child exec failed: %d\n", "ForkAndRunProcess", nError );
		// _exit skips the exit handlers and static destructors inherited from the parent. The
		// status arrives as 255, which the parent passes on as its own.
		_exit( -1 );
	}
	else
	{
		int nStatus = 0;
		pid_t waited;
		// A signal handler can interrupt the wait; only another error counts as a failed wait.
		do
			waited = waitpid( pid, &nStatus, 0 );
		while ( waited < 0 && errno == EINTR );
		if ( waited < 0 )
		{
			Plat_StderrPrintf( "%s: failed to wait for child process: %d\n", "ForkAndRunProcess", errno );
		}
		else if ( WIFEXITED( nStatus ) )
		{
			// ReexecKestrelLinux exits with 42 inside the container, so this is the one status not
			// passed on. A status of 5 ends this process with 5.
			if ( WEXITSTATUS( nStatus ) != 42 )
			{
				printf( "%s: exiting\n", "ForkAndRunProcess" );
				exit( WEXITSTATUS( nStatus ) );
			}
			printf( "%s: kestrel requested a restart, re-launching on host\n", "ForkAndRunProcess" );
			// A fresh builder, so the variables set for the launcher are not handed to the run on
			// the host. Coming back from this call means that the exec failed.
			ExecVPENoReturn( ppOwnArgv, CChildEnvironmentBuilder() );
			Plat_StderrPrintf( "%s: failed to re-execute kestrel\n", "ForkAndRunProcess" );
		}
		else if ( WIFSIGNALED( nStatus ) )
		{
			Plat_StderrPrintf( "%s: child terminated unexpectedly: sig:%d\n", "ForkAndRunProcess", WTERMSIG( nStatus ) );
		}
	}
	printf( "%s: exiting\n", "ForkAndRunProcess" );
	// Reached after a failed fork, a failed wait, a child killed by a signal or a failed restart.
	// The caller sees status 255.
	exit( -1 );
}

// The container's launcher does not fall back to other video drivers by itself.
void AppendVideoDriverFallback( const char *pchVar, CChildEnvironmentBuilder &environment )
{
	// An unset or empty variable names no driver and is left alone; 'wayland' becomes
	// 'wayland,x11,windows'.
	const char *pchValue = getenv( pchVar );
	if ( !pchValue || !*pchValue )
		return;
	Plat_StderrPrintf( "WARNING: %s='%s' does not allow fallback. Appending 'x11,windows'\n", pchVar, pchValue );
	CUtlString strValue( pchValue );
	strValue += ",x11,windows";
	environment.SetVar( pchVar, strValue.Get() );
}
} // namespace

ChildProcessTable_t &GetChildProcessTable()
{
	static ChildProcessTable_t s_table;
	return s_table;
}

void RecordNewZombie( ChildProcessTable_t &table )
{
	// The look below takes any ended child and leaves it waiting, so it could find the tracked one
	// again, and InsertOrReplace would then restart its ten seconds. A second ended child is
	// therefore noted only after the first has left the table.
	if ( table.Count() != 0 )
		return;
	const int pid = LookAtChild( P_ALL, 0, "CheckForZombies" );
	if ( pid > 0 )
		table.InsertOrReplace( uint32_t( pid ), ZombieClockNow() );
}

void CheckForZombies( ChildProcessTable_t &table )
{
	RecordNewZombie( table );
	if ( table.Count() == 0 )
		return;
	const double flNow = ZombieClockNow();
	for ( int i = 0; i < table.MaxElement(); ++i )
	{
		if ( !table.IsValidIndex( i ) )
			continue;
		const uint32_t pid = table.Key( i );
		// Strictly more than the limit: a child first seen at 100.0 stays at 110.0 and is reaped
		// at 110.25.
		if ( flNow > table.Element( i ) + k_flZombieReapSeconds )
			ReapProcess( table, pid );
		// Drops a child that its owner collected meanwhile as well as one reaped just above, which
		// thus leaves in the same pass. An entry that is still uncollected stays for the next
		// call.
		if ( !IsZombieProcess( pid ) )
			table.RemoveAt( i );
	}
}

bool IsZombieProcess( uint32_t pid )
{
	const int pidSeen = LookAtChild( P_PID, id_t( pid ), "IsZombieProcess" );
	// Covers 0, a child that has not ended, and -1, a pid that is no child of ours or a failed
	// look.
	if ( pidSeen <= 0 )
		return false;
	AssertMsg( uint32_t( pidSeen ) == pid, "pidProcess == info.si_pid" );
	return true;
}

void ReapProcess( ChildProcessTable_t &table, uint32_t pid )
{
	( void )table;
	// The name has to be read first: once the child is collected, its /proc entry is gone.
	const CUtlString strName = GetProcessName( pid );
	char szLine[ 512 ];
	const int cchLine = snprintf( szLine, sizeof( szLine ), "reaping pid: %u -- %s\n", pid, strName.Get() );
	if ( cchLine > 0 )
	{
		// snprintf returns the length that the whole line would have had, so a cut line writes 511
		// bytes, all but the terminator. The line goes straight to descriptor 2, past stdio.
		const size_t cchWrite = size_t( cchLine ) < sizeof( szLine ) ? size_t( cchLine ) : sizeof( szLine ) - 1;
		ssize_t nWritten;
		do
			nWritten = write( 2, szLine, cchWrite );
		while ( nWritten < 0 && errno == EINTR );
	}

	siginfo_t info;
	memset( &info, 0, sizeof( info ) );
	// Without WNOWAIT this call really collects the child. WNOHANG keeps it from blocking should
	// the child still run.
	if ( waitid( P_PID, id_t( pid ), &info, WEXITED | WNOHANG ) != 0 )
	{
		AssertMsg( false, "%s: waitid failed: '%s'. Possibly leaking a zombie.\n", "ReapProcess", strerror( errno ) );
		return;
	}
	// An id of 0 means that the child has not ended, so nothing was collected.
	AssertMsg( info.si_pid == 0 || uint32_t( info.si_pid ) == pid, "pidProcess == info.si_pid" );
}

const char *GetProcDir()
{
	return s_pchProcDirForTesting ? s_pchProcDirForTesting : "/proc";
}

CUtlString GetProcessName( uint32_t pid )
{
	char szPath[ 256 ];
	snprintf( szPath, sizeof( szPath ), "%s/%u/comm", GetProcDir(), pid );
	CFileReader reader;
	if ( !reader.BOpenFile( szPath, k_nFileReaderNoLock ) )
		return CUtlString( "unknown" );
	char szName[ 4096 ];
	uint32_t cubRead = 0;
	// An empty file has to be caught here, since the terminator is written at cubRead - 1. That
	// index also stays inside the buffer when all 4096 bytes were read.
	if ( !reader.Read( szName, sizeof( szName ), &cubRead ) || cubRead == 0 )
		return CUtlString( "" );
	// The kernel ends the name with a line end.
	szName[ cubRead - 1 ] = '\0';
	return CUtlString( szName );
}

void ExecVPENoReturn( char *const *argv, const CChildEnvironmentBuilder &environment )
{
	CUtlVector< CUtlString > vecEnvironment;
	CNullTerminatedStringArray environmentArray( vecEnvironment );
	if ( !environment.GetEnvironmentStrings( vecEnvironment ) )
	{
		Plat_StderrPrintf( "%s: failed to build environment for process launch\n", "ExecVPENoReturn" );
		return;
	}
	ExecPrepared( argv, environmentArray.BuildNullTerminatedStringArray() );
}

// Walks the text line by line and answers from the first line that starts with ID= and has
// something after it. The match is at the line's start, so VERSION_ID= and ID_LIKE= are passed
// over. Null counts as empty text.
CUtlString ParseOsReleaseID( const char *pchOsRelease )
{
	const char *pchLine = pchOsRelease ? pchOsRelease : "";
	while ( *pchLine )
	{
		const char *pchEnd = strchr( pchLine, '\n' );
		const size_t cchLine = pchEnd ? size_t( pchEnd - pchLine ) : strlen( pchLine );
		if ( cchLine > 3 && strncmp( pchLine, "ID=", 3 ) == 0 )
		{
			const char *pchValue = pchLine + 3;
			size_t cchValue = cchLine - 3;
			// Trimmed before the quotes are looked at, or a trailing carriage return would hide
			// the closing one: ID="kestrelrt" with a carriage return goes from 12 characters of
			// value to 11, and without its quotes to 9.
			while ( cchValue > 0 && ( pchValue[ cchValue - 1 ] == '\r' || pchValue[ cchValue - 1 ] == ' ' || pchValue[ cchValue - 1 ] == '\t' ) )
				--cchValue;
			// At least two characters, so that a lone quote is not taken for both ends of a pair.
			// Quotes that differ stay part of the value.
			if ( cchValue >= 2 && ( pchValue[ 0 ] == '"' || pchValue[ 0 ] == '\'' ) && pchValue[ cchValue - 1 ] == pchValue[ 0 ] )
			{
				++pchValue;
				cchValue -= 2;
			}
			CUtlString strValue;
			strValue.SetValue( "" );
			strValue.Append( pchValue, cchValue );
			return strValue;
		}
		// Lands on the line end or on the terminator. Only a line end is stepped over, so the walk
		// cannot pass the end of the text.
		pchLine += cchLine;
		if ( *pchLine == '\n' )
			++pchLine;
	}
	return CUtlString( "" );
}

bool BOsReleaseIsKestrelRuntime( const char *pchOsRelease )
{
	return ParseOsReleaseID( pchOsRelease ) == "kestrelrt";
}

bool ReexecKestrelLinux( int nCode, int argc, char **argv )
{
	bool bInRuntime = false;
	{
		CUtlBuffer buf;
		// A file that cannot be loaded leaves bInRuntime false, so the process counts as running
		// on the host.
		if ( BLoadFileIntoBuffer( s_pchOsReleasePathForTesting ? s_pchOsReleasePathForTesting : "/etc/os-release", buf, true, 0 ) )
			bInRuntime = BOsReleaseIsKestrelRuntime( buf.AsText() );
	}

	CUtlString strLauncher;
	if ( s_pchLauncherDirForTesting )
	{
		strLauncher = s_pchLauncherDirForTesting;
	}
	else
	{
		char szExe[ 4096 ];
		if ( Plat_GetExecutablePath( szExe, sizeof( szExe ) ) )
			Q_StripFilename( szExe );
		strLauncher = szExe;
	}
	strLauncher += "/kiln-run.sh";

	printf( "%s: received re-exec request with code: %d kestrelrt: %d\n", "ReexecKestrelLinux", nCode, bInRuntime ? 1 : 0 );

	CArgumentVector ownArgs;
	for ( int i = 0; i < argc; ++i )
		ownArgs.Add( argv[ i ] );

	// Tested before bInRuntime, so this code goes through the launcher wherever the process runs.
	// The call that ends the branch never returns.
	if ( nCode == 67 )
	{
		CArgumentVector launchArgs;
		launchArgs.Add( strLauncher.Get() );
		launchArgs.Add( "--" );
		for ( int i = 0; i < argc; ++i )
			launchArgs.Add( argv[ i ] );
		CChildEnvironmentBuilder environment;
		environment.SetVar( "KESTREL_KESTRELRT_RECURSION_GUARD", "1" );
		AppendVideoDriverFallback( "SDL_VIDEO_DRIVER", environment );
		AppendVideoDriverFallback( "SDL_VIDEODRIVER", environment );
		// The launcher is to inherit the standard streams and no other descriptor. This process
		// loses the others too, so nothing later on this road may rely on one.
		const int rgnKeep[] = { 0, 1, 2 };
		CloseFileDescriptorsExcept( rgnKeep, 3 );
		printf( "%s: re-launching kestrel in KestrelRT runtime\n", "ReexecKestrelLinux" );
		ForkAndRunProcess( launchArgs.Build(), environment, ownArgs.Build() );
	}

	if ( bInRuntime )
	{
		printf( "%s: sending host environment restart request\n", "ReexecKestrelLinux" );
		exit( 42 );
	}

	printf( "%s: restarting kestrel in current environment\n", "ReexecKestrelLinux" );
	ExecVPENoReturn( ownArgs.Build(), CChildEnvironmentBuilder() );
	return false;
}

void ReexecKestrelLinuxOrWarn( int nCode, int argc, char **argv )
{
	if ( ReexecKestrelLinux( nCode, argc, argv ) )
		return;
	static const char k_szMessage[] =
		"Failed to re-launch kestrel inside the kestrel runtime environment. Proceeding in host environment, but functionality may be degraded.";
	Plat_StderrPrintf( "ERROR: %s\n", k_szMessage );
	// The dialog gets its text as one argument, so no shell sees it.
	CUtlString strText( "--text=" );
	strText += k_szMessage;
	char szProgram[] = "zenity";
	char szError[] = "--error";
	char szWidth[] = "--width=450";
	char *const rgpArgs[] = { szProgram, szError, const_cast< char * >( strText.Get() ), szWidth, nullptr };
	const int pid = ThreadCreateProcess( rgpArgs, k_unProcessExecvp, nullptr, nullptr );
	// Waits until the dialog's process ends, which also collects it and so keeps it out of the
	// zombie table.
	if ( pid > 0 )
	{
		int nStatus = 0;
		while ( waitpid( pid, &nStatus, 0 ) < 0 && errno == EINTR )
		{
		}
	}
}

void SetZombieClockForTesting( double ( *pfnNow )() )
{
	s_pfnNowForTesting = pfnNow;
}

void SetProcDirForTesting( const char *pchProcDir )
{
	s_pchProcDirForTesting = pchProcDir;
}

void SetReexecPathsForTesting( const char *pchOsReleasePath, const char *pchLauncherDir )
{
	s_pchOsReleasePathForTesting = pchOsReleasePath;
	s_pchLauncherDirForTesting = pchLauncherDir;
}
