// Test helper: another process that holds an advisory lock of an install, as another start or another
// user would, until it is told to let go or is killed. It holds a flock on a path it opens (a folder,
// a file), or the install's own lock as a start takes it. It may first become another user (that
// needs root), and may hand its descriptor to a child of its own and end, so that the holder the
// kernel names is gone while the lock stays (an orphaned holder). Going away, it kills the process
// that keeps the lock.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "kestrelexe/installdirlock.h"

// A user for the holder: its uid, primary gid and supplementary groups.
struct LockHolderUser_t
{
	uid_t m_uid;
	gid_t m_gid;
	std::vector< gid_t > m_vecGroups;
};

class CLockHolder
{
public:
	enum EHow
	{
		k_EFlockPath,   // opens the path for reading and flocks it
		k_EInstallLock, // takes the lock of the install folder at the path, as a start does
	};

	CLockHolder( const std::string &strPath, EHow eHow, const LockHolderUser_t *pUser = nullptr, bool bOrphaned = false )
	{
		// Close-on-exec: a program the test starts later holds no end.
		int rgReady[ 2 ];
		if ( pipe2( rgReady, O_CLOEXEC ) != 0 || pipe2( m_rgRelease, O_CLOEXEC ) != 0 )
			return;
		fflush( nullptr );
		const pid_t pid = fork();
		if ( pid == 0 )
		{
			close( rgReady[ 0 ] );
			close( m_rgRelease[ 1 ] );
			HoldInChild( strPath, eHow, pUser, bOrphaned, rgReady[ 1 ], m_rgRelease[ 0 ] );
		}
		close( rgReady[ 1 ] );
		close( m_rgRelease[ 0 ] );
		m_rgRelease[ 0 ] = -1;
		// The holder's pid, or a negative one when it could not take the lock.
		pid_t pidReported = -1;
		m_bHolding = pid > 0 && read( rgReady[ 0 ], &pidReported, sizeof( pidReported ) ) == ssize_t( sizeof( pidReported ) ) && pidReported > 0;
		close( rgReady[ 0 ] );
		m_pidHolder = m_bHolding ? pidReported : bOrphaned ? -1 : pid;
		if ( bOrphaned && pid > 0 )
			waitpid( pid, nullptr, 0 );
		else
			m_pidChild = pid;
	}
	~CLockHolder()
	{
		Kill();
		if ( m_pidChild > 0 )
			waitpid( m_pidChild, nullptr, 0 );
		if ( m_rgRelease[ 1 ] >= 0 )
			close( m_rgRelease[ 1 ] );
	}
	CLockHolder( const CLockHolder & ) = delete;
	CLockHolder &operator=( const CLockHolder & ) = delete;

	bool BHolding() const { return m_bHolding; }
	// The process that keeps the lock (for an orphaned holder, no child of this process).
	pid_t HolderPid() const { return m_pidHolder; }
	void LetGo()
	{
		if ( m_rgRelease[ 1 ] >= 0 )
			close( m_rgRelease[ 1 ] );
		m_rgRelease[ 1 ] = -1;
	}
	void Kill()
	{
		if ( m_pidHolder > 0 )
			kill( m_pidHolder, SIGKILL );
		m_pidHolder = -1;
	}

private:
	[[noreturn]] static void HoldInChild( const std::string &strPath, EHow eHow, const LockHolderUser_t *pUser, bool bOrphaned, int fdReady,
		int fdRelease )
	{
		// Dumpable again once it is the user, as a process the user started is: the user's own processes
		// may look at it where /proc hides other users' processes.
		bool bOK = !pUser
				   || ( setgroups( pUser->m_vecGroups.size(), pUser->m_vecGroups.data() ) == 0
					   && setresgid( pUser->m_gid, pUser->m_gid, pUser->m_gid ) == 0 && setresuid( pUser->m_uid, pUser->m_uid, pUser->m_uid ) == 0
					   && prctl( PR_SET_DUMPABLE, 1 ) == 0 );
		CInstallDirLock lock;
		if ( bOK && eHow == k_EInstallLock )
			bOK = lock.Acquire( strPath.c_str(), nullptr ) == CInstallDirLock::k_EAcquired;
		else if ( bOK )
		{
			const int fd = open( strPath.c_str(), O_RDONLY | O_NONBLOCK );
			bOK = fd >= 0 && flock( fd, LOCK_EX ) == 0;
		}
		if ( bOK && bOrphaned && fork() != 0 )
			_exit( 0 ); // the child it forked keeps the open file, and with it the lock
		const pid_t pidReported = bOK ? getpid() : -1;
		if ( write( fdReady, &pidReported, sizeof( pidReported ) ) != ssize_t( sizeof( pidReported ) ) || !bOK )
			_exit( 1 );
		close( fdReady );
		// Holds until the other end closes: told to let go, or the test process gone.
		char ch;
		ssize_t cubRead;
		do
			cubRead = read( fdRelease, &ch, 1 );
		while ( cubRead > 0 || ( cubRead < 0 && errno == EINTR ) );
		_exit( 0 );
	}

	pid_t m_pidChild = -1;
	pid_t m_pidHolder = -1;
	int m_rgRelease[ 2 ] = { -1, -1 };
	bool m_bHolding = false;
};
