// Whole-buffer saves. BSaveBufferToFile writes in place (truncating, creating directories);
// BSaveBufferToFileWithTemporary replaces a file durably: a synced, freshly created temporary beside the
// target is renamed over it and the directory is synced, so a failure leaves the old file intact.
#pragma once

#include <cstdint>

#include "raro1/utlbuffer.h"
#include "raro1/utlvector.h"

constexpr uint32_t k_EFileIOFlushImmediately = 0x1; // fdatasync before close
constexpr uint32_t k_EFileIOLockExclusive = 0x2;    // exclusive non-blocking flock while writing

// The bytes from the buffer's start to its put position; a new file gets nNewFileMode (umask applies).
// An existing file keeps its mode.
bool BSaveBufferToFile( const CUtlBuffer &buf, const char *pszPath, uint32_t flags, uint32_t nNewFileMode = 0666 );
// Needs k_EFileIOFlushImmediately (asserts and writes nothing without it). False with errno set to why,
// so a caller can name it.
bool BSaveBufferToFileWithTemporary( const CUtlBuffer &buf, const char *pszPath, uint32_t flags );
// The same, the new file with exactly the permission bits nMode whatever the umask, as the files of an
// installation others read are made.
bool BSaveBufferToFileWithTemporaryExactMode( const CUtlBuffer &buf, const char *pszPath, uint32_t flags, uint32_t nMode );
// Every buffer's bytes in order through stdio "w+"; true when the file could be opened.
bool BSaveBuffersToFile( const CUtlVector< CUtlBuffer * > &bufs, const char *pszPath, uint32_t flags );

// Syncs the directory that holds pszPath, so a rename into it survives a crash. 0 or an errno value.
int SyncParentDirectory( const char *pszPath );
// The same for the directory that holds pszName relative to dirFd (dirFd itself for a name without '/').
int SyncParentDirectoryAt( int dirFd, const char *pszName );

// Whether a file name (one component) has exactly the form of the temporaries this file layer makes
// beside a target, "<name>.<decimal random>.tmp": what a sweep of a folder that only its owner writes
// may take for an interrupted replacement. "x.tmp", "x..tmp" or "x.12a.tmp" do not count.
bool BIsTemporaryBesideName( const char *pszName );

// Replaces the random number in BSaveBufferToFileWithTemporary's temporary names (null restores it), so
// a test can plant entries under the names it will try.
void SetTemporaryNameRandomForTesting( uint32_t ( *pfnRandom )() );
