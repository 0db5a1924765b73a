// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/dbg.h"
#include "zuza0/testsupport/processtestdir.h"
#include "zuza0/threadtools_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
// Vector form around sh -c, for children that report through a file.
int LaunchShell( const std::string &strScript, uint32_t unFlags = k_unProcessExecv, char *const *ppEnvironment = nullptr,
	const char *pchWorkingDirectory = nullptr )
{
	std::vector< char * > vecArgv = { const_cast< char * >( "/bin/sh" ), const_cast< char * >( "-c" ),
		const_cast< char * >( strScript.c_str() ), nullptr };
	return ThreadCreateProcess( vecArgv.data(), unFlags, ppEnvironment, pchWorkingDirectory );
}

// Waits for a child of ours, collects it and returns its exit code (-2 when it did not end in time).
int WaitAndReap( int pid )
{
	if ( !ThreadWaitForProcessExit( pid, 10000 ) )
		return -2;
	int nExitCode = -3;
	EXPECT_TRUE( ThreadGetProcessExitCode( pid, &nExitCode ) );
	EXPECT_TRUE( ThreadReapProcess( pid ) );
	return nExitCode;
}

std::set< int > ParseCpuList( const std::string &strList )
{
	std::set< int > setCPUs;
	std::stringstream stream( strList );
	std::string strPart;
	while ( std::getline( stream, strPart, ',' ) )
	{
		int nFirst = 0, nLast = 0;
		const int nFields = sscanf( strPart.c_str(), "%d-%d", &nFirst, &nLast );
		if ( nFields < 1 )
			continue;
		for ( int i = nFirst; i <= ( nFields == 2 ? nLast : nFirst ); ++i )
			setCPUs.insert( i );
	}
	return setCPUs;
}

std::set< int > CPUsOf( const cpu_set_t &set )
{
	std::set< int > setCPUs;
	for ( int i = 0; i < CPU_SETSIZE; ++i )
	{
		if ( CPU_ISSET( i, &set ) )
			setCPUs.insert( i );
	}
	return setCPUs;
}

std::set< int > OwnCPUs()
{
	cpu_set_t set;
	CPU_ZERO( &set );
	sched_getaffinity( 0, sizeof( set ), &set );
	return CPUsOf( set );
}

// What the kernel grants a process that pins itself to these processors: any online ones it may use
// (not only those of the parent's own set), or nothing changed when it refuses the set.
std::set< int > GrantedAffinity( std::initializer_list< int > cpus )
{
	int fds[ 2 ];
	if ( pipe( fds ) != 0 )
		return {};
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		cpu_set_t set;
		CPU_ZERO( &set );
		for ( int iCPU : cpus )
			CPU_SET( iCPU, &set );
		sched_setaffinity( 0, sizeof( set ), &set );
		CPU_ZERO( &set );
		sched_getaffinity( 0, sizeof( set ), &set );
		_exit( write( fds[ 1 ], &set, sizeof( set ) ) == sizeof( set ) ? 0 : 1 );
	}
	close( fds[ 1 ] );
	cpu_set_t set;
	CPU_ZERO( &set );
	const bool bRead = read( fds[ 0 ], &set, sizeof( set ) ) == sizeof( set );
	close( fds[ 0 ] );
	waitpid( pid, nullptr, 0 );
	return bRead ? CPUsOf( set ) : std::set< int >();
}

// Sets or clears an environment variable for one scope and puts the old value back.
class CEnvGuard
{
public:
	CEnvGuard( const char *pchName, const char *pchValue )
		: m_strName( pchName )
	{
		const char *pchOld = getenv( pchName );
		m_bHadOld = pchOld != nullptr;
		m_strOld = pchOld ? pchOld : "";
		if ( pchValue )
			setenv( pchName, pchValue, 1 );
		else
			unsetenv( pchName );
	}
	~CEnvGuard()
	{
		if ( m_bHadOld )
			setenv( m_strName.c_str(), m_strOld.c_str(), 1 );
		else
			unsetenv( m_strName.c_str() );
	}
	CEnvGuard( const CEnvGuard & ) = delete;
	CEnvGuard &operator=( const CEnvGuard & ) = delete;

private:
	std::string m_strName;
	bool m_bHadOld;
	std::string m_strOld;
};

// Runs pfnBody in a forked child inside a new pid namespace, where a signal to "every process" can
// reach only the sandbox. Returns the body's result, or -1 when no sandbox could be made.
int RunInPidSandbox( int ( *pfnBody )() )
{
	fflush( nullptr );
	const pid_t pidOuter = fork();
	if ( pidOuter == 0 )
	{
		if ( unshare( CLONE_NEWPID ) != 0 )
			_exit( 99 );
		const pid_t pidInner = fork();
		if ( pidInner == 0 )
			_exit( pfnBody() );
		int nStatus = 0;
		waitpid( pidInner, &nStatus, 0 );
		_exit( WIFEXITED( nStatus ) ? WEXITSTATUS( nStatus ) : 98 );
	}
	int nStatus = 0;
	waitpid( pidOuter, &nStatus, 0 );
	const int nResult = WIFEXITED( nStatus ) ? WEXITSTATUS( nStatus ) : 97;
	return nResult == 99 ? -1 : nResult;
}
} // namespace

TEST( ThreadCreateProcess, AffinityFromEnvironment )
{
	CTempDir dir( "kestrel-process" );
	const std::set< int > setOwn = OwnCPUs();
	const std::set< int > setPinned = GrantedAffinity( { 0, 2 } );
	ASSERT_FALSE( setPinned.empty() );

	struct Case { const char *pszList; uint32_t unFlags; std::set< int > setExpected; };
	const Case cases[] = {
		{ "0x5", k_unProcessAffinity, setPinned },
		{ "0X5", k_unProcessAffinity, setOwn },      // the prefix is "0x" exactly
		{ "5", k_unProcessAffinity, setOwn },        // no "0x"
		{ "0x", k_unProcessAffinity, setOwn },       // no digits
		{ "0x0", k_unProcessAffinity, setOwn },      // an empty mask
		{ "0x5", 0, setOwn },                        // the flag is off
	};
	const std::string strOut = dir.File( "status" );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszList ) + ( c.unFlags ? " with flag" : " without flag" ) );
		CEnvGuard env( "KESTREL_DESKTOP_APP_AFFINITY_LIST", c.pszList );
		const int pid = LaunchShell( "exec grep Cpus_allowed_list: /proc/self/status > " + strOut, k_unProcessExecv | c.unFlags );
		ASSERT_GT( pid, 0 );
		ASSERT_EQ( WaitAndReap( pid ), 0 );
		const std::string strStatus = ReadFile( strOut );
		const size_t nColon = strStatus.find( ':' );
		ASSERT_NE( nColon, std::string::npos ) << strStatus;
		EXPECT_EQ( ParseCpuList( strStatus.substr( nColon + 1 ) ), c.setExpected ) << strStatus;
	}
}

TEST( ThreadCreateProcess, FormsEnvironmentDirectoryAndSession )
{
	CTempDir dir( "kestrel-process" );
	char szVariable[] = "KESTREL_PROCESS_TEST=from-vector";
	char szPath[] = "PATH=/usr/bin:/bin";
	char *rgpchEnvironment[] = { szVariable, szPath, nullptr };

	// The vector form runs in the given directory with exactly the given environment.
	int pid = LaunchShell( "pwd > out; echo \"$KESTREL_PROCESS_TEST\" >> out; exec cat /proc/self/stat > stat",
		k_unProcessExecv | k_unProcessNewSession, rgpchEnvironment, dir.Path().c_str() );
	ASSERT_GT( pid, 0 );
	ASSERT_EQ( WaitAndReap( pid ), 0 );
	EXPECT_EQ( ReadFile( dir.File( "out" ) ), std::filesystem::canonical( dir.Path() ).string() + "\nfrom-vector\n" );
	// Fields after the name: state, parent, process group, session; cat replaced the shell, so its
	// pid is the child's and the child leads a session of its own.
	const std::string strStat = ReadFile( dir.File( "stat" ) );
	const size_t nClose = strStat.rfind( ')' );
	ASSERT_NE( nClose, std::string::npos );
	char chState = 0;
	int nParent = 0, nGroup = 0, nSession = 0;
	ASSERT_EQ( sscanf( strStat.c_str() + nClose + 1, " %c %d %d %d", &chState, &nParent, &nGroup, &nSession ), 4 );
	EXPECT_EQ( nSession, pid );
	EXPECT_EQ( nParent, getpid() );

	// The line forms: through system() and through "sh -c exec"; exit codes come back.
	struct Case { const char *pszLine; uint32_t unFlags; int nExitCode; };
	const Case cases[] = {
		{ "exit 3", 0, 3 },
		{ "/bin/sh -c 'exit 7'", k_unProcessShellExec, 7 }, // the line follows "exec "
		{ "kill -9 $$", 0, 255 }, // ended by a signal: -1
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszLine );
		pid = ThreadCreateProcess( c.pszLine, c.unFlags, nullptr, nullptr );
		ASSERT_GT( pid, 0 );
		EXPECT_EQ( WaitAndReap( pid ), c.nExitCode );
	}

	// A vector handed over as a line, or a line as a vector, starts nothing; so does a missing directory.
	char *rgpchArgv[] = { const_cast< char * >( "/bin/true" ), nullptr };
	EXPECT_EQ( ThreadCreateProcess( rgpchArgv, k_unProcessShellExec, nullptr, nullptr ), 0 );
	EXPECT_EQ( ThreadCreateProcess( "true", k_unProcessExecv, nullptr, nullptr ), 0 );
	pid = ThreadCreateProcess( rgpchArgv, k_unProcessExecv, nullptr, dir.File( "missing" ).c_str() );
	ASSERT_GT( pid, 0 );
	EXPECT_EQ( WaitAndReap( pid ), 255 );
}

TEST( ThreadCreateProcess, FailedChildDoesNotFlushParentBuffers )
{
	CTempDir dir( "kestrel-process" );
	const std::string strLog = dir.File( "log" );
	FILE *pLog = fopen( strLog.c_str(), "w" );
	ASSERT_NE( pLog, nullptr );
	setvbuf( pLog, nullptr, _IOFBF, 4096 );
	fputs( "written once\n", pLog ); // still in the buffer when the children are forked

	char *rgpchMissing[] = { const_cast< char * >( "/nonexistent/kestrel-program" ), nullptr };
	char *rgpchMissingOnPath[] = { const_cast< char * >( "kestrel-no-such-program" ), nullptr };
	const int rgnPids[] = {
		ThreadCreateProcess( rgpchMissing, k_unProcessExecv, nullptr, nullptr ),
		ThreadCreateProcess( rgpchMissingOnPath, k_unProcessExecvp, nullptr, nullptr ),
		ThreadCreateProcess( "exit 0", 0, nullptr, nullptr ),
	};
	const int rgnExpected[] = { 255, 255, 0 };
	for ( size_t i = 0; i < sizeof( rgnPids ) / sizeof( rgnPids[ 0 ] ); ++i )
	{
		ASSERT_GT( rgnPids[ i ], 0 );
		EXPECT_EQ( WaitAndReap( rgnPids[ i ] ), rgnExpected[ i ] ) << "child " << i;
	}
	fclose( pLog );
	EXPECT_EQ( ReadFile( strLog ), "written once\n" );
}

TEST( ThreadCreateProcess, DetachedReturnsGrandchild )
{
	// In a fresh child of its own, so that "no child left to collect" means the intermediate was reaped.
	fflush( nullptr );
	const pid_t pidTest = fork();
	ASSERT_GE( pidTest, 0 );
	if ( pidTest == 0 )
	{
		int rgnPipe[ 2 ];
		if ( pipe( rgnPipe ) != 0 || dup2( rgnPipe[ 1 ], 1 ) < 0 )
			_exit( 10 );
		close( rgnPipe[ 1 ] );
		// The grandchild writes its own pid to our pipe (its stdout) and then waits to be killed.
		const int pid = LaunchShell( "echo $$; exec sleep 30", k_unProcessExecv | k_unProcessDetached );
		if ( pid <= 0 )
			_exit( 11 );
		siginfo_t info;
		memset( &info, 0, sizeof( info ) );
		if ( waitid( P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT ) == 0 || errno != ECHILD )
			_exit( 12 ); // the intermediate child was left for us to reap, or the grandchild is ours
		char szPid[ 32 ] = {};
		for ( size_t cub = 0; cub < sizeof( szPid ) - 1 && !strchr( szPid, '\n' ); )
		{
			const ssize_t cubRead = read( rgnPipe[ 0 ], szPid + cub, sizeof( szPid ) - 1 - cub );
			if ( cubRead <= 0 )
				_exit( 13 );
			cub += static_cast< size_t >( cubRead );
		}
		const bool bSame = atoi( szPid ) == pid;
		const bool bRunning = ThreadIsProcessRunning( pid );
		const bool bKilled = ThreadKillProcess( pid );
		if ( !bSame )
			_exit( 14 );
		_exit( bRunning && bKilled ? 0 : 15 );
	}
	int nStatus = 0;
	ASSERT_EQ( waitpid( pidTest, &nStatus, 0 ), pidTest );
	ASSERT_TRUE( WIFEXITED( nStatus ) );
	EXPECT_EQ( WEXITSTATUS( nStatus ), 0 ) << "10-11 setup, 12 a child left over, 13 no pid, 14 another pid, 15 not running";
}

TEST( ThreadProcessQueries, RunningWaitKillAndExitCode )
{
	char *rgpchSleep[] = { const_cast< char * >( "sleep" ), const_cast< char * >( "30" ), nullptr };
	const int pid = ThreadCreateProcess( rgpchSleep, k_unProcessExecvp, nullptr, nullptr );
	ASSERT_GT( pid, 0 );
	EXPECT_TRUE( ThreadIsProcessRunning( pid ) );
	int nExitCode = 12345;
	EXPECT_FALSE( ThreadGetProcessExitCode( pid, &nExitCode ) );
	EXPECT_EQ( nExitCode, 12345 );

	// 10 + 10 + 5 x 1 ms of sleep, then false.
	const auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE( ThreadWaitForProcessExit( pid, 25 ) );
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_GE( elapsed, std::chrono::milliseconds( 25 ) );
	EXPECT_LT( elapsed, std::chrono::seconds( 2 ) );

	EXPECT_TRUE( ThreadSuspendProcess( pid ) );
	EXPECT_TRUE( ThreadIsProcessRunning( pid ) ) << "a stopped child has not ended";
	EXPECT_TRUE( ThreadResumeProcess( pid ) );
	EXPECT_TRUE( ThreadKillProcess( pid ) );
	EXPECT_TRUE( ThreadWaitForProcessExit( pid, 10000 ) );
	EXPECT_FALSE( ThreadIsProcessRunning( pid ) ) << "ended, not yet collected";
	EXPECT_TRUE( ThreadGetProcessExitCode( pid, &nExitCode ) );
	EXPECT_EQ( nExitCode, -1 ) << "killed, not exited";
	EXPECT_TRUE( ThreadReapProcess( pid ) );
	EXPECT_FALSE( ThreadIsProcessRunning( pid ) );
	EXPECT_TRUE( ThreadWaitForProcessExit( pid, 0 ) );
	EXPECT_TRUE( ThreadGetProcessExitCode( pid, &nExitCode ) ) << "an unknown process counts as ended";
	EXPECT_EQ( nExitCode, -1 );

	// Not our child, and maybe not ours to signal: it still runs.
	EXPECT_TRUE( ThreadIsProcessRunning( 1 ) );
	EXPECT_FALSE( ThreadIsProcessRunning( 0 ) );
	EXPECT_TRUE( ThreadWaitForProcessExit( 0, 100 ) );
}

TEST( ThreadProcessQueries, PidsBelowOneAreRefused )
{
	// Every answer that cannot reach another process is checked here directly.
	int nExitCode = 0;
	for ( int pid : { 0, -1, -2 } )
	{
		SCOPED_TRACE( pid );
		EXPECT_FALSE( ThreadIsProcessRunning( pid ) );
		EXPECT_TRUE( ThreadWaitForProcessExit( pid, 1000 ) );
		EXPECT_TRUE( ThreadGetProcessExitCode( pid, &nExitCode ) );
		EXPECT_EQ( nExitCode, -1 );
		EXPECT_FALSE( ThreadReapProcess( pid ) );
		EXPECT_FALSE( ThreadResumeProcess( pid ) ); // SIGCONT would be harmless even if it went out
	}

	// The signals that would stop or kill every process run where "every process" is only the sandbox:
	// a sibling child started there must survive them.
	const int nResult = RunInPidSandbox( [] {
		char *rgpchSleep[] = { const_cast< char * >( "sleep" ), const_cast< char * >( "30" ), nullptr };
		const int pidSibling = ThreadCreateProcess( rgpchSleep, k_unProcessExecvp, nullptr, nullptr );
		if ( pidSibling <= 0 )
			return 1;
		int nFailures = 0;
		for ( int pid : { -1, 0, -pidSibling } )
		{
			nFailures += ThreadKillProcess( pid ) ? 1 : 0;
			nFailures += ThreadSuspendProcess( pid ) ? 1 : 0;
		}
		const bool bAlive = ThreadIsProcessRunning( pidSibling );
		ThreadKillProcess( pidSibling );
		ThreadWaitForProcessExit( pidSibling, 10000 );
		ThreadReapProcess( pidSibling );
		return nFailures ? 2 : bAlive ? 0 : 3;
	} );
	if ( nResult < 0 )
		GTEST_SKIP() << "no pid namespace for the kill(-1) check";
	EXPECT_EQ( nResult, 0 ) << "1 no sibling, 2 a signal was sent, 3 the sibling died";
}

TEST( CloseFileDescriptorsExcept, KeepsOnlyListed )
{
	fflush( nullptr );
	const pid_t pidTest = fork();
	ASSERT_GE( pidTest, 0 );
	if ( pidTest == 0 )
	{
		const int nKept = open( "/dev/null", O_RDONLY );
		const int nClosed = open( "/dev/null", O_RDONLY );
		const int nAlsoClosed = dup( nClosed );
		const int rgnKeep[] = { 0, 1, 2, -1, nKept };
		if ( nKept < 0 || nClosed < 0 || nAlsoClosed < 0 || !CloseFileDescriptorsExcept( rgnKeep, 5 ) )
			_exit( 1 );
		const bool bKept = fcntl( nKept, F_GETFD ) != -1 && fcntl( 2, F_GETFD ) != -1;
		const bool bClosed = fcntl( nClosed, F_GETFD ) == -1 && fcntl( nAlsoClosed, F_GETFD ) == -1;
		_exit( bKept && bClosed ? 0 : 2 );
	}
	int nStatus = 0;
	ASSERT_EQ( waitpid( pidTest, &nStatus, 0 ), pidTest );
	ASSERT_TRUE( WIFEXITED( nStatus ) );
	EXPECT_EQ( WEXITSTATUS( nStatus ), 0 );
}
