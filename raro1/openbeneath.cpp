// Confined opens: openat2 where the kernel offers it, otherwise a walk one component at a time.
#include "raro1/openbeneath.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
std::atomic< bool > s_bOpenat2UnavailableForTesting{ false };

int OpenatRetrying( int fdDir, const char *pszName, int nFlags, mode_t mode )
{
	int fd;
	do
		fd = openat( fdDir, pszName, nFlags, mode );
	while ( fd < 0 && errno == EINTR );
	return fd;
}

// openat with O_PATH | O_NOFOLLOW opens a link itself and O_DIRECTORY then answers ENOTDIR; a link
// is reported as openat2 reports it.
int LinkAwareErrno( int fdDir, const char *pszName, int nErr )
{
	struct stat st;
	if ( nErr == ENOTDIR && fstatat( fdDir, pszName, &st, AT_SYMLINK_NOFOLLOW ) == 0 && S_ISLNK( st.st_mode ) )
		return ELOOP;
	return nErr;
}

// Every directory on the way is opened from the one before with O_NOFOLLOW, so no link is followed;
// ".." is refused rather than resolved, so the walk never climbs above fdDir.
int OpenByWalking( int fdDir, const char *pszRelative, int nFlags, mode_t mode )
{
	if ( pszRelative[ 0 ] == '/' )
	{
		errno = EXDEV;
		return -1;
	}
	char szPath[ PATH_MAX ];
	const size_t cch = strlen( pszRelative );
	if ( cch >= sizeof( szPath ) )
	{
		errno = ENAMETOOLONG;
		return -1;
	}
	memcpy( szPath, pszRelative, cch + 1 );
	// A trailing slash names a directory.
	if ( cch > 0 && szPath[ cch - 1 ] == '/' )
		nFlags |= O_DIRECTORY;

	// Split into components, dropping empty ones and ".".
	char *rgpszComponents[ PATH_MAX / 2 + 1 ];
	int cComponents = 0;
	char *pszSave = nullptr;
	for ( char *psz = strtok_r( szPath, "/", &pszSave ); psz; psz = strtok_r( nullptr, "/", &pszSave ) )
	{
		if ( !strcmp( psz, "." ) )
			continue;
		if ( !strcmp( psz, ".." ) )
		{
			errno = EXDEV;
			return -1;
		}
		rgpszComponents[ cComponents++ ] = psz;
	}
	static char s_szSelf[] = ".";
	if ( cComponents == 0 )
		rgpszComponents[ cComponents++ ] = s_szSelf;

	int fdAt = fdDir;
	int fdOwned = -1;
	for ( int i = 0; i < cComponents - 1; ++i )
	{
		const int fdNext = OpenatRetrying( fdAt, rgpszComponents[ i ], O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0 );
		const int nErr = fdNext < 0 ? LinkAwareErrno( fdAt, rgpszComponents[ i ], errno ) : 0;
		if ( fdOwned >= 0 )
			close( fdOwned );
		if ( fdNext < 0 )
		{
			errno = nErr;
			return -1;
		}
		fdAt = fdOwned = fdNext;
	}

	const char *pszLast = rgpszComponents[ cComponents - 1 ];
	int fd = OpenatRetrying( fdAt, pszLast, nFlags | O_NOFOLLOW, mode );
	int nErr = fd < 0 ? LinkAwareErrno( fdAt, pszLast, errno ) : 0;
	// O_PATH with O_NOFOLLOW opens a final link itself instead of failing.
	struct stat st;
	if ( fd >= 0 && ( nFlags & O_PATH ) && fstat( fd, &st ) == 0 && S_ISLNK( st.st_mode ) )
	{
		close( fd );
		fd = -1;
		nErr = ELOOP;
	}
	if ( fdOwned >= 0 )
		close( fdOwned );
	errno = nErr;
	return fd;
}
} // namespace

void SetOpenat2UnavailableForTesting( bool bUnavailable )
{
	s_bOpenat2UnavailableForTesting.store( bUnavailable );
}

int OpenBeneathDirectory( int fdDir, const char *pszRelative, int nFlags, mode_t mode )
{
	if ( !s_bOpenat2UnavailableForTesting.load( std::memory_order_relaxed ) )
	{
		open_how how = {};
		how.flags = uint64_t( nFlags );
		how.mode = ( nFlags & O_CREAT ) ? mode : 0;
		how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
		// EAGAIN means a concurrent rename raced the ".." check; a few retries settle it.
		long fd;
		int nAgain = 0;
		do
			fd = syscall( SYS_openat2, fdDir, pszRelative, &how, sizeof( how ) );
		while ( fd < 0 && ( errno == EINTR || ( errno == EAGAIN && ++nAgain < 8 ) ) );
		// EPERM may also be the file's own answer (O_NOATIME on another user's file); the walk then
		// gets the same answer from openat.
		if ( fd >= 0 || ( errno != ENOSYS && errno != EPERM ) )
			return int( fd );
	}
	return OpenByWalking( fdDir, pszRelative, nFlags, ( nFlags & O_CREAT ) ? mode : 0 );
}
