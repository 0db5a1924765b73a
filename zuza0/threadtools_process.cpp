// Starting child processes and closing inherited descriptors. Between fork and exec the child calls
// only what the C library allows there (no allocation), because other threads of the parent may
// have held locks at the moment of the fork; and it ends with _exit, never exit, so that it neither
// runs the parent's exit handlers nor flushes its copies of the parent's stdio buffers.
#include "zuza0/threadtools_process.h"

#include "zuza0/memalloc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{
constexpr uint32_t k_unVectorForms = k_unProcessExecv | k_unProcessExecvp;

// What the child runs: the vector, or the command line (with its "exec " form prepared in the parent).
struct ChildCommand_t
{
	char *const *m_ppArgv;
	const char *m_pchCommandLine;
	const char *m_pchShellExecLine;
};

void PinToAffinityList()
{
	const char *pchList = getenv( "KESTREL_DESKTOP_APP_AFFINITY_LIST" );
	if ( !pchList || strlen( pchList ) <= 1 || strncmp( pchList, "0x", 2 ) != 0 )
		return;
	const uint64_t ullMask = strtoull( pchList, nullptr, 16 );
	if ( ullMask == 0 )
		return;
	cpu_set_t set;
	CPU_ZERO( &set );
	for ( int iCPU = 0; iCPU < 64; ++iCPU )
	{
		if ( ullMask & ( 1ull << iCPU ) )
			CPU_SET( iCPU, &set );
	}
	sched_setaffinity( 0, sizeof( set ), &set );
}

[[noreturn]] void ExecCommand( const ChildCommand_t &command, uint32_t unFlags )
{
	if ( unFlags & k_unProcessExecv )
		execv( command.m_ppArgv[ 0 ], command.m_ppArgv );
	else if ( unFlags & k_unProcessExecvp )
		execvp( command.m_ppArgv[ 0 ], command.m_ppArgv );
	else if ( !( unFlags & k_unProcessShellExec ) )
	{
		const int nStatus = system( command.m_pchCommandLine );
		_exit( ( nStatus == -1 || !WIFEXITED( nStatus ) ) ? -1 : WEXITSTATUS( nStatus ) );
	}
	else
	{
		char szSh[] = "sh";
		char szDashC[] = "-c";
		char *rgpchArgs[] = { szSh, szDashC, const_cast< char * >( command.m_pchShellExecLine ), nullptr };
		execv( "/bin/sh", rgpchArgs );
	}
	_exit( -1 );
}

// Steps shared by the direct child and the detached grandchild, from the affinity to the exec.
[[noreturn]] void RunChild( const ChildCommand_t &command, uint32_t unFlags, char *const *ppEnvironment,
	const char *pchWorkingDirectory, int nPipeRead, int nPipeWrite )
{
	if ( unFlags & k_unProcessAffinity )
		PinToAffinityList();

	const int rgnKeep[] = { 0, 1, 2, nPipeRead, nPipeWrite };
	CloseFileDescriptorsExcept( rgnKeep, 5 );

	// A program run in the wrong directory could act on the wrong files: the child ends instead.
	if ( pchWorkingDirectory && pchWorkingDirectory[ 0 ] && chdir( pchWorkingDirectory ) != 0 )
		_exit( -1 );
	if ( ppEnvironment )
		environ = const_cast< char ** >( ppEnvironment );

	if ( unFlags & k_unProcessDetached )
	{
		close( nPipeRead );
		const pid_t pidGrandchild = fork();
		if ( pidGrandchild != 0 )
		{
			// The intermediate child: hand the grandchild's pid back and end. Nothing is written when
			// the fork failed, which the parent reads as -1.
			if ( pidGrandchild > 0 )
			{
				const int32_t nPid = pidGrandchild;
				if ( write( nPipeWrite, &nPid, sizeof( nPid ) ) != sizeof( nPid ) )
					_exit( 1 );
			}
			close( nPipeWrite );
			_exit( pidGrandchild > 0 ? 0 : 1 );
		}
		close( nPipeWrite );
	}
	ExecCommand( command, unFlags );
}

int CreateDirectChild( const ChildCommand_t &command, uint32_t unFlags, char *const *ppEnvironment, const char *pchWorkingDirectory )
{
	const pid_t pid = fork();
	if ( pid < 0 )
		return 0;
	if ( pid > 0 )
		return pid;

	if ( unFlags & k_unProcessNewSession )
		setsid();
	sigset_t setChld;
	sigemptyset( &setChld );
	sigaddset( &setChld, SIGCHLD );
	sigprocmask( SIG_UNBLOCK, &setChld, nullptr );
	RunChild( command, unFlags, ppEnvironment, pchWorkingDirectory, -1, -1 );
}

int CreateDetachedChild( const ChildCommand_t &command, uint32_t unFlags, char *const *ppEnvironment, const char *pchWorkingDirectory )
{
	int rgnPipe[ 2 ];
	if ( pipe2( rgnPipe, O_CLOEXEC | O_NONBLOCK ) != 0 )
		return 0;
	const pid_t pidIntermediate = fork();
	if ( pidIntermediate < 0 )
	{
		close( rgnPipe[ 0 ] );
		close( rgnPipe[ 1 ] );
		return 0;
	}
	if ( pidIntermediate == 0 )
	{
		setsid();
		sigset_t setNone;
		sigemptyset( &setNone );
		sigprocmask( SIG_SETMASK, &setNone, nullptr );
		RunChild( command, unFlags, ppEnvironment, pchWorkingDirectory, rgnPipe[ 0 ], rgnPipe[ 1 ] );
	}

	int nStatus;
	while ( waitpid( pidIntermediate, &nStatus, 0 ) < 0 && errno == EINTR )
	{
	}
	int32_t nPid = -1;
	const ssize_t cubRead = read( rgnPipe[ 0 ], &nPid, sizeof( nPid ) );
	close( rgnPipe[ 0 ] );
	close( rgnPipe[ 1 ] );
	return cubRead == static_cast< ssize_t >( sizeof( nPid ) ) ? nPid : -1;
}

int CreateProcess( const ChildCommand_t &command, uint32_t unFlags, char *const *ppEnvironment, const char *pchWorkingDirectory )
{
	if ( unFlags & k_unProcessDetached )
		return CreateDetachedChild( command, unFlags, ppEnvironment, pchWorkingDirectory );
	return CreateDirectChild( command, unFlags, ppEnvironment, pchWorkingDirectory );
}
} // namespace

int ThreadCreateProcess( const char *pchCommandLine, uint32_t unFlags, char *const *ppEnvironment, const char *pchWorkingDirectory )
{
	// A line read as an argument vector would be undefined behaviour in the child.
	if ( !pchCommandLine || ( unFlags & k_unVectorForms ) )
		return 0;
	ChildCommand_t command = { nullptr, pchCommandLine, nullptr };
	char *pchShellExecLine = nullptr;
	if ( unFlags & k_unProcessShellExec )
	{
		// Built before the fork: the child must not allocate.
		static const char k_szExec[] = "exec ";
		const size_t cchLine = strlen( pchCommandLine );
		pchShellExecLine = static_cast< char * >( g_pMemAllocKestrel()->Alloc( sizeof( k_szExec ) + cchLine, __FILE__, __LINE__ ) );
		memcpy( pchShellExecLine, k_szExec, sizeof( k_szExec ) - 1 );
		memcpy( pchShellExecLine + sizeof( k_szExec ) - 1, pchCommandLine, cchLine + 1 );
		command.m_pchShellExecLine = pchShellExecLine;
	}
	const int nPid = CreateProcess( command, unFlags, ppEnvironment, pchWorkingDirectory );
	if ( pchShellExecLine )
		g_pMemAllocKestrel()->Free( pchShellExecLine, __FILE__, __LINE__ );
	return nPid;
}

int ThreadCreateProcess( char *const *ppArgv, uint32_t unFlags, char *const *ppEnvironment, const char *pchWorkingDirectory )
{
	if ( !ppArgv || !ppArgv[ 0 ] || !( unFlags & k_unVectorForms ) )
		return 0;
	const ChildCommand_t command = { ppArgv, nullptr, nullptr };
	return CreateProcess( command, unFlags, ppEnvironment, pchWorkingDirectory );
}

bool CloseFileDescriptorsExcept( const int *pKeep, int nKeep )
{
	const int nDirFd = open( "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC );
	if ( nDirFd < 0 )
		return false;
	// getdents64 into a stack buffer instead of opendir, which allocates. The kernel lists /proc/self/fd
	// by descriptor number, so closing entries between reads skips none.
	alignas( struct dirent64 ) char rgchEntries[ 4096 ];
	for ( ;; )
	{
		const ssize_t cubRead = getdents64( nDirFd, rgchEntries, sizeof( rgchEntries ) );
		if ( cubRead <= 0 )
			break;
		for ( ssize_t nOffset = 0; nOffset < cubRead; )
		{
			const struct dirent64 *pEntry = reinterpret_cast< const struct dirent64 * >( rgchEntries + nOffset );
			nOffset += pEntry->d_reclen;
			const char *pchName = pEntry->d_name;
			if ( *pchName < '0' || *pchName > '9' )
				continue;
			int nFd = 0;
			for ( ; *pchName >= '0' && *pchName <= '9'; ++pchName )
				nFd = nFd * 10 + ( *pchName - '0' );
			bool bKeep = nFd == nDirFd;
			for ( int i = 0; i < nKeep && !bKeep; ++i )
				bKeep = pKeep[ i ] == nFd;
			if ( !bKeep )
				close( nFd );
		}
	}
	close( nDirFd );
	return true;
}
