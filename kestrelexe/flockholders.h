// Who holds an advisory lock (flock) on a file that this process need not be able to open, as the
// kernel lists the locks (/proc/locks, by device and inode), with each holder's file-system credential
// from /proc/<pid>/status. POSIX and open-file-description locks never conflict with a flock and are
// not counted; a process queued for the lock holds nothing yet. A flock of the same inode on another
// device counts only where that device is the folder's own, as an overlay lists the locks of its files;
// elsewhere (a pipe, another file system) it is another file. Any thread.
#pragma once

#include <sys/types.h>

#include <vector>

#include "kestrelexe/accesscheck.h"

struct FlockHolder_t
{
	enum EKind
	{
		k_EUntold, // live, as far as this process can tell, but hidden, in another pid namespace or unreadable
		k_EKnown,  // its credential is m_Cred
		k_EEnded,  // the process that took the lock has ended (a child of it keeps the lock)
	};
	EKind m_eKind = k_EUntold;
	AccessCredential_t m_Cred; // the ids the kernel judges its file access by
};

// The holders of flocks on the file of dev and ino, in a folder on devFolder (none when it is free).
// False when the lock list could not be read: then nothing is known.
bool BReadFlockHolders( dev_t dev, ino_t ino, dev_t devFolder, std::vector< FlockHolder_t > *pHolders );
