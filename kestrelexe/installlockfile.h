// The file inside an install folder whose advisory lock keeps starts on the installation one at a
// time, opened so that only a user who may change the installation can ever hold it. Who may change
// it is who may write its folder, as the system judges it: the folder's owner and root, its group when
// the group may write it, everyone only when everyone may, and each user or group its access list lets
// write (installlockrights.h). The file's rights say the same, so no other user can open it, and no
// other user can make a start wait by holding its lock. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

// The lock file's name in the install folder.
inline constexpr char k_szInstallLockFileName[] = ".installlock";

// Another start holds what bears the lock's name though it is not the lock (the folder's rights changed
// since that start took it, or its maker is still making it): this start waits for it as for the lock.
// A holder this start cannot tell (hidden, of another pid namespace) of a file that lets in users who
// may not change the installation is waited for only until m_tpSetAside, and the file is set aside then.
struct HeldInstallLock_t
{
	int m_fd = -1; // this start's open of it, when it can open it
	dev_t m_dev = 0;
	ino_t m_ino = 0;
	std::chrono::steady_clock::time_point m_tpSetAside{}; // the epoch: no bound
};

// Opens the lock file of the folder fdDir (named pchDir in log lines), close-on-exec, without following
// a link. The lock file is a regular file of a user who may write the folder whose rights are the ones
// the folder gives a lock file of that owner and group: read and write for each user who may write the
// folder and for no one else, so they come out the same whichever writer made it. A missing one is made
// so (root gives it to the folder's owner and group, another writer gives it the folder's group when it
// is in it), and locked, before it bears the name; when it cannot be, none is left there and the answer
// is -1. Any other entry at the name (a link, a folder, a file others could open, a file that keeps out
// a user who may write the folder, such as root's file in another user's folder) is renamed aside in the
// same folder, with a line to fnLog (may be empty), and a new file takes its place; but a file that a
// user who may write the folder holds is never set aside: the answer is then -1 with EWOULDBLOCK and
// *pHeld says what to wait for (WaitForHeldInstallLock) before this is asked again, with the same
// *pHeld. A file held only through a process that has ended is set aside at once (a start holds its
// lock itself and hands it to no child); one that lets in users who may not change the installation,
// held by a live process this start cannot tell, is waited for until a bound, then set aside, with a
// line saying so. Nor does a start
// that cannot make a file every writer may open set aside a file: it gets -1 and runs without the lock.
// Where the file system keeps no access lists the mode bits alone say who may write, and the file is
// open to its group only when that is the folder's group and may write the folder. Answers the
// descriptor (locked already when this start made the file), or -1 with errno when none could be had: a
// user who may not change the installation gets EACCES, a read-only folder EROFS.
int OpenInstallLockFile( int fdDir, const char *pchDir, const std::function< void( const char * ) > &fnLog, HeldInstallLock_t *pHeld );

// Waits until the entry *pHeld names no longer bears the lock's name or is held by no user who may write
// the folder, or until its bound, then closes its descriptor; the rest of *pHeld stays for the next
// OpenInstallLockFile.
void WaitForHeldInstallLock( int fdDir, HeldInstallLock_t *pHeld );

// flock, tried again when a signal interrupts it.
int FlockRetryingSignals( int fd, int nOperation );

// Test seams: the file system makes no unnamed files, giving a new lock file its owner fails with
// nChownErrno (0: as the system answers), and the file system keeps no access lists. (false, 0, false)
// is how the process starts.
void SetInstallLockFaultsForTesting( bool bNoUnnamedFiles, int nChownErrno, bool bNoAccessLists = false );
// Test seam: how long a holder that cannot be told is waited for (0: as the product waits, 5 minutes).
void SetInstallLockUntoldHolderBoundForTesting( int64_t msBound );
// Test seam: pfnStep (null: none) runs in the start at the steps "made at its name" (a new file, before
// its owner and bits, where the file system makes no unnamed files) and "setting aside" (a regular file
// judged not the lock, before this start looks whether another holds it).
void SetInstallLockStepHookForTesting( void ( *pfnStep )( const char *pchStep ) );
