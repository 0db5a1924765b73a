// BCopyFile: an in-kernel copy that keeps permission bits and the modification time.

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

namespace
{
// Sends the whole source into fdDst and gives it the source's modification time; false when any of it failed.
bool BCopyOpenFile( int fdSrc, const struct stat &stSrc, int fdDst, int64_t *pProgress )
{
	// A source that shrinks under the copy meets end of file early: that copy is incomplete, so it
	// fails instead of looping or passing off a short file as a copy.
	uint64_t cubRemaining = uint64_t( stSrc.st_size + s_cubExtraSourceBytesForTesting.load() );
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

// The copy over whatever is at pszDst. A regular file is replaced by a copy built beside it and
// renamed over it once complete, so a failed copy leaves the old file as it was; it keeps the old
// file's permission bits and owner, as an overwrite in place did. A link is written through: its
// target, there or not yet, is what gets replaced or created. A FIFO or device node is written into.
bool BCopyReplacing( int fdSrc, const struct stat &stSrc, const char *pszDst, int64_t *pProgress )
{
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
	char szTemp[ CPathString::k_cchMaxPath + 32 ];
	int fdTemp = -1;
	if ( FileIOInternal::CreateTemporaryBeside( szTarget, szTemp, sizeof( szTemp ), [ & ]( const char *pszTemp ) {
			 fdTemp = open( pszTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, stSrc.st_mode & 0777 );
			 return fdTemp >= 0 ? 0 : errno;
		 } ) != 0 )
	{
		if ( fdOld < 0 )
			return false;
		// No temporary can be made beside the file (its directory is not writable): it is overwritten
		// in place, as before, and removed when that fails, so a partial file is not taken for the
		// copy (where the directory allows the removal).
		if ( BCopyIntoOpenFile( fdSrc, stSrc, fdOld, true, pProgress ) )
			return true;
		unlink( szTarget );
		return false;
	}
	if ( fdOld >= 0 )
	{
		FileIOInternal::KeepOwnerAndMode( fdTemp, stOld );
		CloseDescriptor( fdOld );
	}
	if ( !BCopyIntoNewFile( fdSrc, stSrc, fdTemp, szTemp, pProgress ) )
		return false;
	if ( rename( szTemp, szTarget ) != 0 )
	{
		unlink( szTemp );
		return false;
	}
	return true;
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
