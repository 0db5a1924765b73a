// Test helper: runs a check in a forked child, so that what it changes in the process (privileges,
// signal dispositions, the working directory) never reaches the test process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// Answers whether fn answered true in the child.
template < typename Fn >
bool BRunInChild( Fn fn )
{
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
		_exit( fn() ? 0 : 1 );
	int nStatus = 0;
	if ( pid < 0 || waitpid( pid, &nStatus, 0 ) != pid )
		return false;
	return WIFEXITED( nStatus ) && WEXITSTATUS( nStatus ) == 0;
}
