// The install folder's advisory lock.
#include "kestrelexe/installdirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

CInstallDirLock::EResult CInstallDirLock::Acquire( const char *pchDir, const std::function< void() > &fnWaiting )
{
	return Take( pchDir, true, fnWaiting );
}

CInstallDirLock::EResult CInstallDirLock::TryAcquire( const char *pchDir )
{
	return Take( pchDir, false, nullptr );
}

CInstallDirLock::EResult CInstallDirLock::Take( const char *pchDir, bool bWait, const std::function< void() > &fnWaiting )
{
	if ( BHeld() )
		return k_EAcquired;
	const int fd = open( pchDir ? pchDir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC );
	if ( fd < 0 )
		return k_EUnavailable;
	int nResult = flock( fd, LOCK_EX | LOCK_NB );
	if ( nResult != 0 && errno == EWOULDBLOCK )
	{
		if ( !bWait )
		{
			close( fd );
			return k_EHeldByOther;
		}
		if ( fnWaiting )
			fnWaiting();
		// Outside the mutex: BHeld and Release stay answerable while this waits.
		do
			nResult = flock( fd, LOCK_EX );
		while ( nResult != 0 && errno == EINTR );
	}
	if ( nResult != 0 )
	{
		close( fd );
		return k_EUnavailable;
	}
	std::lock_guard< std::mutex > lock( m_Mutex );
	m_fd = fd;
	return k_EAcquired;
}

void CInstallDirLock::Release()
{
	std::lock_guard< std::mutex > lock( m_Mutex );
	if ( m_fd < 0 )
		return;
	// Unlocked before the close: a child forked without an exec shares the open file, and the lock with it.
	flock( m_fd, LOCK_UN );
	close( m_fd );
	m_fd = -1;
}

bool CInstallDirLock::BHeld() const
{
	std::lock_guard< std::mutex > lock( m_Mutex );
	return m_fd >= 0;
}
