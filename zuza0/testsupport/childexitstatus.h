// Test helper: runs a check in a fork()ed child, so what it does to the process (thread-local keys,
// thread names, the main-thread notion) never reaches the test process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// The child's exit status: fnChild's answer, 128 + the signal that ended it, or -1 when it could not run.
inline int RunInChild( const std::function< int() > &fnChild )
{
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
		_exit( fnChild() );
	int nStatus = 0;
	if ( pid < 0 || waitpid( pid, &nStatus, 0 ) != pid )
		return -1;
	return WIFEXITED( nStatus ) ? WEXITSTATUS( nStatus ) : 128 + WTERMSIG( nStatus );
}
