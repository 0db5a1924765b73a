// Questions and signals about one process by pid. Every call refuses pids of 0 and below: for kill
// and waitpid those name process groups or every process, never one child.
#include "zuza0/threadtools_process.h"

#include "zuza0/dbg.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
enum EPeekResult
{
	k_EPeekRunning,  // a child that has not changed state
	k_EPeekEnded,    // a child with a state change waiting to be collected
	k_EPeekNotChild, // ECHILD: not ours, or already collected
	k_EPeekError,
};

// Looks at the child's state without collecting it.
EPeekResult PeekChild( int pid, siginfo_t *pInfo )
{
	memset( pInfo, 0, sizeof( *pInfo ) );
	if ( waitid( P_PID, static_cast< id_t >( pid ), pInfo, WEXITED | WNOHANG | WNOWAIT ) == 0 )
		return pInfo->si_pid != 0 ? k_EPeekEnded : k_EPeekRunning;
	return errno == ECHILD ? k_EPeekNotChild : k_EPeekError;
}

bool IsGone( int pid )
{
	return kill( pid, 0 ) != 0 && errno == ESRCH;
}

bool SendSignal( int pid, int nSignal )
{
	return pid > 0 && kill( pid, nSignal ) == 0;
}
} // namespace

bool ThreadIsProcessRunning( int pid )
{
	if ( pid <= 0 )
		return false;
	if ( kill( pid, 0 ) != 0 )
		return errno != ESRCH; // EPERM: it exists and belongs to someone else
	siginfo_t info;
	switch ( PeekChild( pid, &info ) )
	{
	case k_EPeekRunning:
	case k_EPeekNotChild:
		return true;
	case k_EPeekEnded:
		return false;
	case k_EPeekError:
		break;
	}
	AssertMsg( false, "%s", strerror( errno ) );
	return true;
}

bool ThreadWaitForProcessExit( int pid, uint32_t unTimeoutMs )
{
	if ( pid <= 0 )
		return true;
	uint32_t unLeftMs = unTimeoutMs;
	for ( ;; )
	{
		if ( IsGone( pid ) )
			return true;
		siginfo_t info;
		const EPeekResult ePeek = PeekChild( pid, &info );
		if ( ePeek == k_EPeekEnded )
			return true;
		if ( ePeek == k_EPeekError )
			AssertMsg( false, "%s", strerror( errno ) );
		if ( unLeftMs == 0 )
			return false;
		const uint32_t unSleepMs = unLeftMs < 10 ? 1 : 10;
		usleep( unSleepMs * 1000 );
		unLeftMs -= unSleepMs;
	}
}

bool ThreadGetProcessExitCode( int pid, int *pnExitCode )
{
	const int dwProcessId = pid;
	siginfo_t siginfo;
	memset( &siginfo, 0, sizeof( siginfo ) );
	const bool bPeeked = dwProcessId > 0
		&& waitid( P_PID, static_cast< id_t >( dwProcessId ), &siginfo, WEXITED | WNOHANG | WNOWAIT ) == 0;
	if ( !bPeeked )
	{
		SpewMsg( "%s: no such process %d - %d\n", "ThreadGetProcessExitCode", dwProcessId, dwProcessId > 0 ? errno : EINVAL );
		if ( pnExitCode )
			*pnExitCode = -1;
		return true;
	}
	if ( siginfo.si_pid == 0 )
		return false;
	Assert( siginfo.si_pid == dwProcessId );
	if ( pnExitCode )
		*pnExitCode = siginfo.si_code == CLD_EXITED ? siginfo.si_status : -1;
	return true;
}

bool ThreadSuspendProcess( int pid )
{
	return SendSignal( pid, SIGSTOP );
}

bool ThreadResumeProcess( int pid )
{
	return SendSignal( pid, SIGCONT );
}

bool ThreadKillProcess( int pid )
{
	return SendSignal( pid, SIGKILL );
}

bool ThreadReapProcess( int pid )
{
	if ( pid <= 0 )
		return false;
	int nStatus;
	waitpid( pid, &nStatus, WNOHANG );
	return true;
}

void ThreadCloseProcessHandle( int )
{
}

void ThreadDetachProcess( int )
{
}
