// Opening a regular file for reading by its name without waiting on what else may stand there.
#include "zuza0/fileopenregular.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace
{
void CloseKeepingErrno( int fd )
{
	const int nErr = errno;
	close( fd );
	errno = nErr;
}

int OpenRetrying( const char *pszPath, int nFlags )
{
	int fd;
	do
		fd = open( pszPath, nFlags );
	while ( fd < 0 && errno == EINTR );
	return fd;
}

// After a refused open: a link not followed (ELOOP), a socket (ENXIO) or anything else the open would
// not take is named by what stands there; a failure with a regular file there stays a failure.
ERegularFileOpen ClassifyRefusedOpen( const char *pszPath, bool bFollowLink, struct stat *pst )
{
	const int nErr = errno;
	if ( nErr == ENOENT || nErr == ENOTDIR )
		return ERegularFileOpen::Missing;
	const int nStat = bFollowLink ? stat( pszPath, pst ) : lstat( pszPath, pst );
	if ( nStat == 0 && !S_ISREG( pst->st_mode ) )
		return ERegularFileOpen::OtherKind;
	errno = nErr;
	return ERegularFileOpen::Failed;
}
} // namespace

ERegularFileOpen OpenRegularFileForReading( const char *pszPath, bool bFollowLink, int nExtraFlags, int *pFd, struct stat *pst )
{
	*pFd = -1;
	*pst = {};
	// Non-blocking only until the kind is known: opening a pipe for reading would otherwise wait for a
	// writer, which may never come.
	int nFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | ( nExtraFlags & O_NOATIME );
	if ( !bFollowLink )
		nFlags |= O_NOFOLLOW;
	int fd = OpenRetrying( pszPath, nFlags );
	if ( fd < 0 && errno == EPERM && ( nFlags & O_NOATIME ) )
		fd = OpenRetrying( pszPath, nFlags & ~O_NOATIME );
	if ( fd < 0 )
		return ClassifyRefusedOpen( pszPath, bFollowLink, pst );

	// The kind is that of the entry opened, so nothing put at the name after a look can slip through.
	if ( fstat( fd, pst ) != 0 )
	{
		CloseKeepingErrno( fd );
		return ERegularFileOpen::Failed;
	}
	if ( !S_ISREG( pst->st_mode ) )
	{
		close( fd );
		return ERegularFileOpen::OtherKind;
	}
	const int nStatus = fcntl( fd, F_GETFL );
	if ( nStatus == -1 || fcntl( fd, F_SETFL, nStatus & ~O_NONBLOCK ) != 0 )
	{
		CloseKeepingErrno( fd );
		return ERegularFileOpen::Failed;
	}
	*pFd = fd;
	return ERegularFileOpen::Opened;
}

const char *DescribeFileKind( mode_t nMode )
{
	if ( S_ISLNK( nMode ) )
		return "a symbolic link";
	if ( S_ISDIR( nMode ) )
	{
		// The rights its owner lacks say why removing it may fail.
		if ( !( nMode & S_IXUSR ) )
			return "a folder its owner cannot enter";
		if ( ( nMode & ( S_IRUSR | S_IWUSR ) ) != ( S_IRUSR | S_IWUSR ) )
			return "a folder its owner cannot empty";
		return "a folder";
	}
	if ( S_ISFIFO( nMode ) )
		return "a pipe";
	if ( S_ISSOCK( nMode ) )
		return "a socket";
	if ( S_ISCHR( nMode ) || S_ISBLK( nMode ) )
		return "a device";
	if ( S_ISREG( nMode ) )
		return "a file";
	return "an entry of unknown kind";
}
