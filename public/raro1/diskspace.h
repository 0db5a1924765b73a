// Free space under a path: statvfs figures, the user's disk-free program when statvfs has none, and on
// ChromeOS with disk management the disk program's figures. Sizes are bytes. Any thread; the fallback
// starts a child program and waits for it.
#pragma once

#include <cstdint>

struct statvfs;

// Sets the given outputs (pTotal and pFree may be null) to available, total and free bytes; all are 0
// first. False when no source gave figures.
// The fallback runs "$HOME/.kestrel/root/linuxarm64/disk-free <path>" without a shell, and only when
// that program is a regular file owned by the user or root that neither group nor others may write;
// it must print three decimal megabyte (1000000 bytes) figures, one per line.
bool BGetFreeDiskSpace( const char *pszPath, int64_t *pAvailable, int64_t *pTotal, int64_t *pFree );

// Replaces statvfs (null restores it).
typedef int ( *StatvfsFunc_t )( const char *pszPath, struct statvfs *pStat );
void SetStatvfsForTesting( StatvfsFunc_t pfn );
