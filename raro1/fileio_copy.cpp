// BCopyFile: an in-kernel copy that keeps permission bits and the modification time.

#include "raro1/fileio_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/fileio_internal.h"
#include "raro1/fileio_posix.h"
#include "raro1/pathstring.h"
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

// The copy over whatever is at pszDst: built beside it and renamed over it once complete, so a failed
// copy leaves the old file as it was.
bool BCopyReplacing( int fdSrc, const struct stat &stSrc, const char *pszDst, int64_t *pProgress )
{
	// An existing destination must take writes, as it had to when it was overwritten in place (a
	// FIFO without a reader is refused rather than waited for).
	// The replacement keeps the old file's permission bits and owner, as an overwrite in place did.
	const int fdOld = open( pszDst, O_WRONLY | O_NONBLOCK | O_CLOEXEC );
	if ( fdOld < 0 && errno != ENOENT )
		return false;
	struct stat stOld;
	const bool bHadOld = fdOld >= 0 && fstat( fdOld, &stOld ) == 0;
	if ( fdOld >= 0 )
		CloseDescriptor( fdOld );

	// A link at the destination is written through: its target is what gets replaced.
	char szTarget[ PATH_MAX ];
	struct stat stLink;
	if ( lstat( pszDst, &stLink ) == 0 && S_ISLNK( stLink.st_mode ) && realpath( pszDst, szTarget ) )
		pszDst = szTarget;

	char szTemp[ CPathString::k_cchMaxPath + 32 ];
	int fdTemp = -1;
	const int nErr = FileIOInternal::CreateTemporaryBeside( pszDst, szTemp, sizeof( szTemp ), [ & ]( const char *pszTemp ) {
		fdTemp = open( pszTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, stSrc.st_mode & 0777 );
		return fdTemp >= 0 ? 0 : errno;
	} );
	if ( nErr != 0 )
		return false;
	if ( bHadOld )
		FileIOInternal::KeepOwnerAndMode( fdTemp, stOld );
	if ( !BCopyIntoNewFile( fdSrc, stSrc, fdTemp, szTemp, pProgress ) )
		return false;
	if ( rename( szTemp, pszDst ) != 0 )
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
