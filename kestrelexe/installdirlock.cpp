// The install's advisory lock.
#include "kestrelexe/installdirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kestrelexe/installlockfile.h"
#include "raro1/utlstring.h"

namespace
{

// Takes the lock whole rounds again when the file locked was no longer the one named (set aside or
// replaced meanwhile); more rounds than that means the name keeps changing under this start.
constexpr int k_cLockRounds = 32;

// Whether the locked file still is the one at the lock's name: a lock on a file set aside keeps no
// one out.
bool BStillNamed( int fdDir, int fd )
{
	struct stat st = {}, stNamed = {};
	return fstat( fd, &st ) == 0 && fstatat( fdDir, k_szInstallLockFileName, &stNamed, AT_SYMLINK_NOFOLLOW ) == 0
		   && st.st_dev == stNamed.st_dev && st.st_ino == stNamed.st_ino;
}

void LogUnavailable( const std::function< void( const char * ) > &fnLog, const char *pchWhat, const char *pchDir, int nErrno )
{
	if ( fnLog )
		fnLog( CUtlString::FromFormat( "Could not %s the install's lock %s/%s: %s", pchWhat, pchDir, k_szInstallLockFileName, strerror( nErrno ) ).Get() );
}

} // namespace

CInstallDirLock::EResult CInstallDirLock::Acquire( const char *pchDir, const std::function< void() > &fnWaiting,
												   const std::function< void( const char * ) > &fnLog )
{
	return Take( pchDir, true, fnWaiting, fnLog );
}

CInstallDirLock::EResult CInstallDirLock::TryAcquire( const char *pchDir, const std::function< void( const char * ) > &fnLog )
{
	return Take( pchDir, false, nullptr, fnLog );
}

CInstallDirLock::EResult CInstallDirLock::Take( const char *pchDir, bool bWait, const std::function< void() > &fnWaiting,
												const std::function< void( const char * ) > &fnLog )
{
	if ( BHeld() )
		return k_EAcquired;
	const char *pchFolder = pchDir ? pchDir : ".";
	const int fdDir = open( pchFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC );
	if ( fdDir < 0 )
	{
		LogUnavailable( fnLog, "open the folder of", pchFolder, errno );
		return k_EUnavailable;
	}
	// Outside the mutex: BHeld and Release stay answerable while this waits.
	bool bToldWaiting = false;
	const auto fnTellWaiting = [ & ] {
		if ( !bToldWaiting && fnWaiting )
			fnWaiting();
		bToldWaiting = true;
	};
	int iRound = 0;
	// Kept from round to round: how long a holder that cannot be told is still waited for.
	HeldInstallLock_t held;
	while ( iRound < k_cLockRounds )
	{
		const int fd = OpenInstallLockFile( fdDir, pchFolder, fnLog, &held );
		if ( fd < 0 && errno == EWOULDBLOCK )
		{
			// What bears the name is no lock for this start, but another start holds it: waited for as the
			// lock is, then judged afresh. Waits are no rounds: a holder ending is progress.
			if ( !bWait )
			{
				if ( held.m_fd >= 0 )
					close( held.m_fd );
				close( fdDir );
				return k_EHeldByOther;
			}
			fnTellWaiting();
			WaitForHeldInstallLock( fdDir, &held );
			continue;
		}
		++iRound;
		if ( fd < 0 )
		{
			LogUnavailable( fnLog, "open", pchFolder, errno );
			close( fdDir );
			return k_EUnavailable;
		}
		int nLocked = FlockRetryingSignals( fd, LOCK_EX | LOCK_NB );
		if ( nLocked != 0 && errno == EWOULDBLOCK )
		{
			if ( !bWait )
			{
				close( fd );
				close( fdDir );
				return k_EHeldByOther;
			}
			fnTellWaiting();
			nLocked = FlockRetryingSignals( fd, LOCK_EX );
		}
		if ( nLocked != 0 )
		{
			LogUnavailable( fnLog, "lock", pchFolder, errno );
			close( fd );
			close( fdDir );
			return k_EUnavailable;
		}
		if ( BStillNamed( fdDir, fd ) )
		{
			close( fdDir );
			std::lock_guard< std::mutex > lock( m_Mutex );
			m_fd = fd;
			return k_EAcquired;
		}
		flock( fd, LOCK_UN );
		close( fd );
	}
	LogUnavailable( fnLog, "lock", pchFolder, EAGAIN );
	close( fdDir );
	return k_EUnavailable;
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
