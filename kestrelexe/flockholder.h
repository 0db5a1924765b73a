// Who holds an advisory lock (flock) on an open file, as the kernel lists the locks (/proc/locks), and
// whether that holder could change what the file's owner owns anyway. Taking such a lock needs only
// read access, so a lock that any reader may take is waited for only when its holder is one of these.
// Any thread.
#pragma once

#include <sys/types.h>

// True when a holder of a flock on fd's file is found whose real and effective uids are each neither
// 0, this process's effective uid nor the file's owner; *puidHolder is then its real uid. False when
// every holder found is one of those, or none can be told (no line for the file, a pid not visible
// in this pid namespace, a status that cannot be read or a holder already gone).
bool BFlockHeldByForeignUser( int fd, uid_t *puidHolder );
