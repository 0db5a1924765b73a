// Test helper: runs a check in a forked child, so that what it changes in the process (privileges,
// signal dispositions, the working directory) never reaches the test process.
#pragma once

#include <grp.h>
#include <pwd.h>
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

// Answers whether fn answered true in a child that first became the user nobody for good (it needs
// root); a child that could not become nobody answers false.
template < typename Fn >
bool BRunAsNobody( Fn fn )
{
	const passwd *pNobody = getpwnam( "nobody" );
	const uid_t uid = pNobody ? pNobody->pw_uid : 65534;
	const gid_t gid = pNobody ? pNobody->pw_gid : 65534;
	return BRunInChild( [ & ] {
		return setgroups( 0, nullptr ) == 0 && setresgid( gid, gid, gid ) == 0 && setresuid( uid, uid, uid ) == 0 && fn();
	} );
}
