// Helpers shared by the file-primitive sources; not part of the public surface.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/fileio_hooks.h"

namespace FileIOInternal
{
// The mode of a file the library creates: umask applies; nothing is created executable.
constexpr mode_t k_nNewFileMode = 0666;

// Announces the descriptor to the finalize hook, then closes it; answers 0 or the errno of close.
inline int CloseDescriptor( int fd )
{
	FioAsyncFinalizeBeforeClose( fd );
	return close( fd ) == 0 ? 0 : errno;
}

// Closes without disturbing the errno the caller is about to report.
inline void CloseKeepingErrno( int fd )
{
	int nSaved = errno;
	CloseDescriptor( fd );
	errno = nSaved;
}
// Takes the advisory lock nLock (LOCK_SH or LOCK_EX) on fd without waiting, retried on EINTR. On
// failure says so on stderr, naming pszPath, and answers the errno; fd stays open. 0 on success.
inline int LockOpenedFile( int fd, int nLock, const char *pszPath )
{
	int nRet;
	do
		nRet = flock( fd, nLock | LOCK_NB );
	while ( nRet != 0 && errno == EINTR );
	if ( nRet == 0 )
		return 0;
	const int nErr = errno;
	fprintf( stderr, "flock %s %s failed. errno = %d", pszPath, nLock == LOCK_EX ? "LOCK_EX" : "LOCK_SH", nErr );
	return nErr;
}

// Sends cub bytes from fdSrc's position to fdDst's. A source that ends before cub bytes (it shrank
// under the copy) fails it rather than passing off a short file as a copy. pProgress, when given, is
// increased atomically by every piece and the pieces are kept small enough to show progress.
bool BSendFile( int fdSrc, int fdDst, uint64_t cub, int64_t *pProgress );

// Syncs the directory that holds pszName (relative to dirFd; a name without '/' is in dirFd itself),
// so that a rename in it survives a crash. 0 or an errno value.
int SyncDirectoryOf( int dirFd, const char *pszName );

// Makes every missing level of the path with nMode (umask applies), as CreateDirRecursiveWithMode.
// With bSyncMade each level it makes is synced into its parent before the next is made, from the
// first that was there down, so that what a move puts below survives a crash under its name. 0 once a
// directory is at the path, else an errno (left in errno too): the first failed sync's, the first level
// that could not be made, or ENOTDIR for something else at the path.
int CreateDirectories( const char *pszPath, mode_t nMode, bool bSyncMade );
// The same for the directories above the path's last component, with mode 0777.
int CreateDirectoriesForFile( const char *pszPath, bool bSyncMade );

// The random part of a name this layer makes for an entry of its own (a temporary, a probe). Drawn
// with getrandom, which needs no descriptor: a process out of descriptors still gets its number, and
// the open that follows fails as any open would. 0 with *pun filled, or the errno of the failed draw
// (*pun is then left alone and must not be used).
inline int DrawRandomForName( uint32_t *pun )
{
	for ( ;; )
	{
		const ssize_t n = getrandom( pun, sizeof( *pun ), 0 );
		if ( n == ssize_t( sizeof( *pun ) ) )
			return 0;
		if ( n < 0 && errno != EINTR )
			return errno;
	}
}

// Replacing an entry safely means building the new one under a temporary name beside it and renaming
// it over the old one only once it is complete. Writes "<path>.<random>.tmp" into pszOut, the last
// component cut so the temporary's name stays within the file system's name limit, and answers 0; or
// answers the errno of a random number that could not be drawn, pszOut left empty.
int FormatTemporaryBeside( const char *pszPath, char *pszOut, size_t cchOut );

// Calls fnCreate( temporary ) for fresh temporary names beside pszPath (a few tries) while it answers
// EEXIST; answers its last result (0 once the temporary exists), the name left in pszOut, or the errno
// of a name that could not be made.
template < typename Fn >
int CreateTemporaryBeside( const char *pszPath, char *pszOut, size_t cchOut, Fn &&fnCreate )
{
	int nErr = EEXIST;
	for ( int nTry = 0; nTry < 10 && nErr == EEXIST; ++nTry )
	{
		nErr = FormatTemporaryBeside( pszPath, pszOut, cchOut );
		if ( nErr == 0 )
			nErr = fnCreate( static_cast< const char * >( pszOut ) );
	}
	return nErr;
}

// Renames the entry at pszPath to a fresh temporary name beside it (see CreateTemporaryBeside), never
// over an entry there: to keep it while something takes its name, or to remove it under a name of its
// own. 0 with the name in pszOut, or the errno of the rename (also left in errno).
inline int RenameAside( const char *pszPath, char *pszOut, size_t cchOut )
{
	const int nErr = CreateTemporaryBeside( pszPath, pszOut, cchOut, [ pszPath ]( const char *pszAside ) {
		return renameat2( AT_FDCWD, pszPath, AT_FDCWD, pszAside, RENAME_NOREPLACE ) == 0 ? 0 : errno;
	} );
	if ( nErr != 0 )
		errno = nErr;
	return nErr;
}
} // namespace FileIOInternal
