// The install folder's advisory lock.
#include "kestrelexe/installdirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "kestrelexe/flockholder.h"

namespace
{
// How often a waiting start tries the lock again, and looks at who holds it.
constexpr std::chrono::milliseconds k_msRetryLock{ 50 };
} // namespace

CInstallDirLock::EResult CInstallDirLock::Acquire( const char *pchDir, const std::function< void() > &fnWaiting,
												   uid_t *puidForeignHolder )
{
	return Take( pchDir, true, fnWaiting, puidForeignHolder );
}

CInstallDirLock::EResult CInstallDirLock::TryAcquire( const char *pchDir )
{
	return Take( pchDir, false, nullptr, nullptr );
}

CInstallDirLock::EResult CInstallDirLock::Take( const char *pchDir, bool bWait, const std::function< void() > &fnWaiting,
												uid_t *puidForeignHolder )
{
	if ( BHeld() )
		return k_EAcquired;
	const int fd = open( pchDir ? pchDir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC );
	if ( fd < 0 )
		return k_EUnavailable;
	// Outside the mutex: BHeld and Release stay answerable while this waits. Tried again rather than
	// blocked on, so the holder is judged anew each round: the lock may pass to another user's process
	// that queued on it while a trusted holder had it.
	bool bToldWaiting = false;
	while ( flock( fd, LOCK_EX | LOCK_NB ) != 0 )
	{
		if ( errno == EINTR )
			continue;
		if ( errno != EWOULDBLOCK || !bWait )
		{
			const EResult eResult = errno == EWOULDBLOCK ? k_EHeldByOther : k_EUnavailable;
			close( fd );
			return eResult;
		}
		uid_t uidHolder = 0;
		if ( BFlockHeldByForeignUser( fd, &uidHolder ) )
		{
			close( fd );
			if ( puidForeignHolder )
				*puidForeignHolder = uidHolder;
			return k_EHeldByForeignUser;
		}
		if ( !bToldWaiting && fnWaiting )
			fnWaiting();
		bToldWaiting = true;
		std::this_thread::sleep_for( k_msRetryLock );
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
