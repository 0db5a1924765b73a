// BCopyFile: an in-kernel copy that keeps permission bits and the modification time, and the
// in-kernel send that the moves share.

#include "raro1/fileio_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/fileio_internal.h"
#include "raro1/fileio_posix.h"
#include "raro1/filereplace.h"
#include "raro1/pathstring.h"
#include "strata/strtools.h"
#include "zuza0/threadtools_interlocked.h"

using FileIOInternal::CloseDescriptor;

namespace
{
std::atomic< int64_t > s_cubExtraSourceBytesForTesting{ 0 };
}

void SetCopyFileExtraSourceBytesForTesting( int64_t cub )
{
	s_cubExtraSourceBytesForTesting.store( cub );
}

bool FileIOInternal::BSendFile( int fdSrc, int fdDst, uint64_t cub, int64_t *pProgress )
{
	uint64_t cubRemaining = cub;
	while ( cubRemaining > 0 )
	{
		size_t cubAsk = pProgress ? size_t( std::min( cubRemaining, k_cubFileIOMaxChunk ) ) : size_t( cubRemaining );
		ssize_t n = sendfile( fdDst, fdSrc, nullptr, cubAsk );
		if ( n < 0 && errno == EINTR )
			continue;
		if ( n <= 0 || uint64_t( n ) > cubRemaining )
			return false;
		cubRemaining -= uint64_t( n );
		if ( pProgress )
			ThreadInterlockedExchangeAdd64( pProgress, n );
	}
	return true;
}

namespace
{
// Sends the whole source into fdDst and gives it the source's modification time; false when any of it failed.
bool BCopyOpenFile( int fdSrc, const struct stat &stSrc, int fdDst, int64_t *pProgress )
{
	if ( !FileIOInternal::BSendFile( fdSrc, fdDst, uint64_t( stSrc.st_size + s_cubExtraSourceBytesForTesting.load() ), pProgress ) )
		return false;
	const timespec times[ 2 ] = { stSrc.st_mtim, stSrc.st_mtim };
	return futimens( fdDst, times ) == 0;
}

// The copy into a file just created as pszDst (fdDst): a failed copy leaves nothing behind.
bool BCopyIntoNewFile( int fdSrc, const struct stat &stSrc, int fdDst, const char *pszDst, int64_t *pProgress )
{
	bool bOk = BCopyOpenFile( fdSrc, stSrc, fdDst, pProgress );
	if ( CloseDescriptor( fdDst ) != 0 )
		bOk = false;
	if ( !bOk )
		unlink( pszDst );
	return bOk;
}

// The copy into the destination already open as fdDst (closed here), written in place. It was
// opened without blocking only so that a FIFO without a reader is refused; the copy itself waits.
bool BCopyIntoOpenFile( int fdSrc, const struct stat &stSrc, int fdDst, bool bTruncate, int64_t *pProgress )
{
	const int nFlags = fcntl( fdDst, F_GETFL );
	bool bOk = nFlags >= 0 && fcntl( fdDst, F_SETFL, nFlags & ~O_NONBLOCK ) == 0 && ( !bTruncate || ftruncate( fdDst, 0 ) == 0 ) &&
			   BCopyOpenFile( fdSrc, stSrc, fdDst, pProgress );
	if ( CloseDescriptor( fdDst ) != 0 )
		bOk = false;
	return bOk;
}

// Where a write through pszPath lands, in pszOut: the path itself unless it is a symbolic link, else
// the end of its chain of links, followed as open would follow them, whether or not a file is there.
// False for a loop of links or a path that does not fit.
bool BResolveWriteTarget( const char *pszPath, char *pszOut, size_t cchOut )
{
	constexpr int k_cMaxLinks = 40; // as many as the kernel follows in one lookup
	if ( strlen( pszPath ) >= cchOut )
		return false;
	Q_strncpy( pszOut, pszPath, cchOut );
	for ( int nLinks = 0; nLinks <= k_cMaxLinks; ++nLinks )
	{
		struct stat st;
		if ( lstat( pszOut, &st ) != 0 || !S_ISLNK( st.st_mode ) )
			return true;
		char szText[ PATH_MAX ];
		const ssize_t cch = readlink( pszOut, szText, sizeof( szText ) );
		if ( cch <= 0 || size_t( cch ) >= sizeof( szText ) )
			return false;
		szText[ cch ] = '\0';
		// A relative text names its target from the link's own directory.
		const char *pszSlash = strrchr( pszOut, '/' );
		const size_t cchDir = szText[ 0 ] == '/' || !pszSlash ? 0 : size_t( pszSlash - pszOut ) + 1;
		if ( cchDir + size_t( cch ) >= cchOut )
			return false;
		memcpy( pszOut + cchDir, szText, size_t( cch ) + 1 );
	}
	return false;
}

// Only a directory that refuses a new entry for permission (or a read-only mount) leaves the write in
// place, since the file itself takes writes. A full file system or a process out of descriptors could
// not complete that write either: the old file must then stay whole.
bool BMayWriteInPlaceAfter( int nErrTemporary )
{
	return nErrTemporary == EACCES || nErrTemporary == EPERM || nErrTemporary == EROFS;
}

// The copy over whatever is at pszDst. A regular file is replaced by a copy built beside it, which
// keeps the old file's permission bits and owner, as an overwrite in place did; a failed copy leaves
// it as it was. A link is written through: its target, there or not yet, is what gets replaced or
// created. A FIFO or device node is written into. A file copied onto itself (by any name) is left
// alone: it is its own copy already, and writing it would empty it first.
bool BCopyReplacing( int fdSrc, const struct stat &stSrc, const char *pszDst, int64_t *pProgress )
{
	struct stat stDst;
	if ( stat( pszDst, &stDst ) == 0 && stDst.st_dev == stSrc.st_dev && stDst.st_ino == stSrc.st_ino )
		return true;
	// An existing destination must take writes, as it had to when it was overwritten in place (a
	// FIFO without a reader is refused rather than waited for).
	const int fdOld = open( pszDst, O_WRONLY | O_NONBLOCK | O_CLOEXEC );
	if ( fdOld < 0 && errno != ENOENT )
		return false;
	struct stat stOld;
	if ( fdOld >= 0 && fstat( fdOld, &stOld ) != 0 )
	{
		CloseDescriptor( fdOld );
		return false;
	}
	// Replacing a FIFO or a device node with a regular file would change what the name is.
	if ( fdOld >= 0 && !S_ISREG( stOld.st_mode ) )
		return BCopyIntoOpenFile( fdSrc, stSrc, fdOld, false, pProgress );

	char szTarget[ PATH_MAX ];
	if ( !BResolveWriteTarget( pszDst, szTarget, sizeof( szTarget ) ) )
	{
		if ( fdOld >= 0 )
			CloseDescriptor( fdOld );
		return false;
	}
	CFileReplacement replacement;
	const int nErr =
		replacement.Create( AT_FDCWD, szTarget, fdOld >= 0 ? ReplacementOwner_t::Of( stOld ) : ReplacementOwner_t::NewFile( stSrc.st_mode & 0777 ) );
	if ( fdOld >= 0 && nErr != 0 && BMayWriteInPlaceAfter( nErr ) )
		return BCopyIntoOpenFile( fdSrc, stSrc, fdOld, true, pProgress );
	if ( fdOld >= 0 )
		CloseDescriptor( fdOld );
	return nErr == 0 && BCopyOpenFile( fdSrc, stSrc, replacement.Fd(), pProgress ) && replacement.Commit( false ) == 0;
}
} // namespace

bool BCopyFile( const char *pszSrc, const char *pszDst, bool bFailIfExists, int64_t *pProgress )
{
	if ( !pszSrc || !pszDst )
		return false;
	int fdSrc = open( pszSrc, O_RDONLY | O_CLOEXEC );
	if ( fdSrc < 0 )
		return false;
	struct stat stSrc;
	bool bOk = fstat( fdSrc, &stSrc ) == 0;
	if ( bOk )
	{
		if ( bFailIfExists )
		{
			const int fdDst = open( pszDst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, stSrc.st_mode & 0777 );
			bOk = fdDst >= 0 && BCopyIntoNewFile( fdSrc, stSrc, fdDst, pszDst, pProgress );
		}
		else
		{
			bOk = BCopyReplacing( fdSrc, stSrc, pszDst, pProgress );
		}
	}
	CloseDescriptor( fdSrc );
	return bOk;
}

bool BCopyFile( const char *pszSrc, const char *pszDst, bool bFailIfExists )
{
	return BCopyFile( pszSrc, pszDst, bFailIfExists, nullptr );
}
