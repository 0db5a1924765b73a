// Who holds an advisory lock (flock) on a file that this process need not be able to open, as the
// kernel lists the locks (/proc/locks, by device and inode), with each holder's file-system ids from
// /proc/<pid>/status. POSIX and open-file-description locks never conflict with a flock and are not
// counted; a process queued for the lock holds nothing yet. A flock of the same inode on another
// device counts as a holder that cannot be told. Any thread.
#pragma once

#include <sys/types.h>

#include <vector>

struct FlockHolder_t
{
	bool m_bKnown = false; // false: its process is gone, hidden or in another pid namespace
	uid_t m_uid = 0;       // the ids the kernel judges its file access by
	std::vector< gid_t > m_vecGroups; // its file-system gid, then its supplementary groups
};

// The holders of flocks on the file of dev and ino (none when it is free). False when the lock list
// could not be read: then nothing is known.
bool BReadFlockHolders( dev_t dev, ino_t ino, std::vector< FlockHolder_t > *pHolders );
