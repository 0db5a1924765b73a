// Test helper: runs a check in a forked child, so that what it changes in the process (privileges,
// signal dispositions, the working directory, resource limits, mounts) never reaches the test process.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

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

// The user nobody's ids; 65534 where the user database has no such user.
inline uid_t NobodyUid()
{
	const passwd *pNobody = getpwnam( "nobody" );
	return pNobody ? pNobody->pw_uid : 65534;
}
inline gid_t NobodyGid()
{
	const passwd *pNobody = getpwnam( "nobody" );
	return pNobody ? pNobody->pw_gid : 65534;
}

// Makes the calling process (a forked child) the user nobody for good, with the supplementary groups
// given and no others, and names it nobody in USER: per-user named semaphores are keyed by USER and
// used only by the user who made them, so a set made as nobody under another user's name would fail
// that user's processes. False when it cannot (it needs root).
inline bool BBecomeNobody( std::initializer_list< gid_t > groups = {} )
{
	const uid_t uid = NobodyUid();
	const gid_t gid = NobodyGid();
	return setgroups( groups.size(), groups.begin() ) == 0 && setresgid( gid, gid, gid ) == 0 && setresuid( uid, uid, uid ) == 0 &&
		setenv( "USER", "nobody", 1 ) == 0;
}

// Answers whether fn answered true in a child that first became the user nobody for good (it needs
// root); a child that could not become nobody answers false.
template < typename Fn >
bool BRunAsNobody( Fn fn )
{
	return BRunInChild( [ & ] { return BBecomeNobody() && fn(); } );
}

// Answers the text fn answered in the child, so a test can compare what the child saw with what it
// expects; a child that ended without reporting adds a note saying so.
template < typename Fn >
std::string ReportFromChild( Fn fn )
{
	int fds[ 2 ];
	if ( pipe2( fds, O_CLOEXEC ) != 0 )
		return "no pipe for the child's report";
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		close( fds[ 0 ] );
		const std::string strReport = fn();
		for ( size_t cubDone = 0; cubDone < strReport.size(); )
		{
			const ssize_t n = write( fds[ 1 ], strReport.data() + cubDone, strReport.size() - cubDone );
			if ( n < 0 && errno == EINTR )
				continue;
			if ( n <= 0 )
				_exit( 1 );
			cubDone += size_t( n );
		}
		_exit( 0 );
	}
	close( fds[ 1 ] );
	std::string strReport;
	char rgch[ 512 ];
	for ( ;; )
	{
		const ssize_t n = read( fds[ 0 ], rgch, sizeof( rgch ) );
		if ( n < 0 && errno == EINTR )
			continue;
		if ( n <= 0 )
			break;
		strReport.append( rgch, size_t( n ) );
	}
	close( fds[ 0 ] );
	int nStatus = 0;
	if ( pid < 0 || waitpid( pid, &nStatus, 0 ) != pid || !WIFEXITED( nStatus ) || WEXITSTATUS( nStatus ) != 0 )
		strReport += " (the child did not end normally)";
	return strReport;
}
