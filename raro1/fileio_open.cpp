// PosixFileOpen: flag words to open flags, confinement beneath a directory, advisory locks and hints.

#include "raro1/fileio_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "raro1/fileio_internal.h"
#include "raro1/openbeneath.h"
#include "raro1/pathstring.h"
#include "zuza0/dbg.h"

using FileIOInternal::CloseDescriptor;
using FileIOInternal::CloseKeepingErrno;
using FileIOInternal::LockOpenedFile;

namespace
{
// The confinement directory, opened O_PATH, and the path relative to it.
struct Beneath_t
{
	int m_fdDir = -1;
	const char *m_pszRelative = nullptr;
};

// 0 when pszPath lies lexically under the directory (both already normalised), else EXDEV.
int ResolveBeneath( const char *pszPath, const char *pszDir, Beneath_t *pBeneath )
{
	size_t cchDir = strlen( pszDir );
	while ( cchDir > 1 && pszDir[ cchDir - 1 ] == '/' )
		--cchDir;
	if ( cchDir == 0 )
		return EXDEV;
	const bool bRoot = cchDir == 1 && pszDir[ 0 ] == '/';
	if ( !bRoot && ( strncmp( pszPath, pszDir, cchDir ) != 0 || ( pszPath[ cchDir ] != '/' && pszPath[ cchDir ] != '\0' ) ) )
		return EXDEV;
	const char *pszRelative = pszPath + ( bRoot ? 0 : cchDir );
	while ( *pszRelative == '/' )
		++pszRelative;
	pBeneath->m_pszRelative = *pszRelative ? pszRelative : ".";

	char szDir[ CPathString::k_cchMaxPath ];
	if ( cchDir >= sizeof( szDir ) )
		return ENAMETOOLONG;
	memcpy( szDir, pszDir, cchDir );
	szDir[ cchDir ] = '\0';
	pBeneath->m_fdDir = open( szDir, O_PATH | O_DIRECTORY | O_CLOEXEC );
	return pBeneath->m_fdDir < 0 ? errno : 0;
}

// One open attempt; answers the descriptor or -1 with errno set.
int OpenOnce( const char *pszPath, int nFlags, const Beneath_t *pBeneath )
{
	const mode_t mode = ( nFlags & O_CREAT ) ? FileIOInternal::k_nNewFileMode : 0;
	if ( !pBeneath )
	{
		int fd;
		do
			fd = open( pszPath, nFlags, mode );
		while ( fd < 0 && errno == EINTR );
		return fd;
	}

	// No link at all, not even one that stays inside: a link planted where a file is expected must
	// never redirect the open to another file of the tree.
	return OpenBeneathDirectory( pBeneath->m_fdDir, pBeneath->m_pszRelative, nFlags, mode );
}
} // namespace

int PosixFileOpen( const char *pszPath, uint32_t access, bool bShared, uint32_t creation, uint32_t ioFlags, int *pFd,
				   const char **ppBeneathDir )
{
	CPathString path( pszPath, nullptr );
	int fdUnused;
	if ( !pFd )
		pFd = &fdUnused;
	*pFd = -1;

	int nFlags;
	if ( access & k_nFileAccessReadWrite )
		nFlags = O_RDWR;
	else if ( access & k_nFileAccessWrite )
		nFlags = O_WRONLY;
	else
		nFlags = O_RDONLY;
	if ( access & k_nFileAccessAppend )
		nFlags |= O_APPEND;
	switch ( creation )
	{
	case k_nFileOpenExisting: break;
	case k_nFileCreateIfMissing: nFlags |= O_CREAT; break;
	case k_nFileCreateNew: nFlags |= O_CREAT | O_EXCL; break;
	case k_nFileCreateAlways: nFlags |= O_CREAT | O_TRUNC; break;
	default: return EINVAL;
	}
	if ( ioFlags & k_nFileIONoAccessTime )
		nFlags |= O_NOATIME;
	// Close-on-exec from the start: a child started by another thread must never inherit the file.
	nFlags |= O_CLOEXEC;

	const char *pszAbsolute = path.GetAbsolutePath();
	const char *pszBeneathDir = ppBeneathDir ? *ppBeneathDir : nullptr;
	Beneath_t beneath;
	Beneath_t *pBeneath = nullptr;
	if ( pszBeneathDir && pszBeneathDir[ 0 ] )
	{
		CPathString dir( pszBeneathDir, nullptr );
		if ( int nErr = ResolveBeneath( pszAbsolute, dir.GetAbsolutePath(), &beneath ) )
			return nErr;
		pBeneath = &beneath;
	}

	int fd = OpenOnce( pszAbsolute, nFlags, pBeneath );
	if ( fd < 0 && errno == EPERM && ( nFlags & O_NOATIME ) )
		fd = OpenOnce( pszAbsolute, nFlags & ~O_NOATIME, pBeneath );
	if ( fd < 0 )
	{
		int nErr = errno;
		if ( pBeneath )
			CloseDescriptor( pBeneath->m_fdDir );
		return nErr;
	}

	int nLock = 0;
	if ( bShared )
	{
		if ( access & ( k_nFileAccessRead | k_nFileAccessReadWrite ) )
			nLock = LOCK_SH;
		else
			fprintf( stderr, "flock LOCK_SH requested but file is not opened for reading, ignoring: %s\n", pszAbsolute );
	}
	else if ( access & ( k_nFileAccessWrite | k_nFileAccessReadWrite ) )
	{
		nLock = LOCK_EX;
	}
	if ( nLock )
	{
		if ( const int nErr = LockOpenedFile( fd, nLock, pszAbsolute ) )
		{
			CloseDescriptor( fd );
			if ( pBeneath )
				CloseDescriptor( pBeneath->m_fdDir );
			return nErr;
		}
	}

	if ( ioFlags & k_nFileIONoReuse )
		posix_fadvise( fd, 0, 0, POSIX_FADV_NOREUSE );
	if ( ioFlags & k_nFileIOSequential )
		posix_fadvise( fd, 0, 0, POSIX_FADV_SEQUENTIAL );
	if ( ioFlags & k_nFileIODeleteOnOpen )
	{
		if ( pBeneath )
			unlinkat( pBeneath->m_fdDir, pBeneath->m_pszRelative, 0 );
		else
			unlink( pszAbsolute );
	}
	if ( pBeneath )
		CloseKeepingErrno( pBeneath->m_fdDir );
	*pFd = fd;
	return 0;
}
