// Questions about the storage under a path (mounted drives, fixed disk, same file system, file-system
// kind and stable id, whether programs may run from a directory) and the temporary-name and path-copy
// helpers. Answers are false, 0 or empty on failure. No shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class CUtlString;
struct statfs;

// Mount directories of the mount table ("/proc/mounts", else "/etc/mtab") whose device begins with '/',
// each with its NUL, while they fit (one that does not is skipped, later ones still tried). Returns the
// bytes written.
uint32_t GetAvailableDrives( char *pBuf, int cubBuf );
// The first block device in "/dev" behind the path's file system decides: its name begins "sd" or "dm".
bool BIsFixedDisk( const char *pszPath );
bool BIsSameFilesystem( const char *pszPathA, const char *pszPathB );
bool BIsFATFileSystem( const char *pszPath );
bool BIsExt4BtrfsOrBcachefs( const char *pszPath );
// Not available on this platform: reports an assertion and answers false.
bool BCheckFileSystemType();
// The UUID link name of the directory's block device, else the device's own name in "/dev"; empty
// (with an assertion and a message) for anything but an existing directory.
CUtlString GetFileSystemStableId( const char *pszPath );
// Writes a small script to a fresh, exclusively created name in the directory, runs it without a
// shell and removes it; true when it ran and ended with status 0.
bool BFilesystemAllowsExecution( const char *pszDir );

// TMPDIR, or "/tmp" when unset; always true.
bool GetTempDirectory( CUtlString &out );
// Creates "<temp directory>/kestrelXXXXXX" (mode 0600) and returns its name; the caller removes it.
bool BMakeTempFileName( CUtlString &out );
CUtlString PathToUtlString( const char *pszPath );

// Prefix put before the system paths that the platform queries read ("/proc/mounts", "/etc/mtab",
// "/dev", "/dev/disk/by-uuid", the device tree, sysfs devices, "/var/run/reboot-required") so tests
// can use a fixture tree (null or "" restores the real paths). The caller keeps the text alive.
void SetPlatformRootForTesting( const char *pszRoot );
// The system path below that prefix (unchanged without one), cut to cchOut - 1 characters.
void PlatformPath( const char *pszSystemPath, char *pszOut, size_t cchOut );
// Replaces statfs (null restores it).
typedef int ( *StatfsFunc_t )( const char *pszPath, struct statfs *pStat );
void SetStatfsForTesting( StatfsFunc_t pfn );
