// BCopyFile: an in-kernel copy that keeps permission bits and the modification time.

#include "raro1/fileio_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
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

bool BCopyFile( const char *pszSrc, const char *pszDst, bool bFailIfExists, int64_t *pProgress )
{
	if ( !pszSrc || !pszDst )
		return false;
	int fdSrc = open( pszSrc, O_RDONLY | O_CLOEXEC );
	if ( fdSrc < 0 )
		return false;
	struct stat stSrc;
	if ( fstat( fdSrc, &stSrc ) != 0 )
	{
		CloseDescriptor( fdSrc );
		return false;
	}

	int nFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | ( bFailIfExists ? O_EXCL : 0 );
	int fdDst = open( pszDst, nFlags, stSrc.st_mode & 0777 );
	if ( fdDst < 0 )
	{
		CloseDescriptor( fdSrc );
		return false;
	}

	auto fail = [ & ]() {
		CloseDescriptor( fdSrc );
		CloseDescriptor( fdDst );
		unlink( pszDst );
		return false;
	};

	// A source that shrinks under the copy meets end of file early: that copy is incomplete, so it
	// fails and leaves no destination, instead of looping or passing off a short file as a copy.
	uint64_t cubRemaining = uint64_t( stSrc.st_size + s_cubExtraSourceBytesForTesting.load() );
	while ( cubRemaining > 0 )
	{
		size_t cubAsk = pProgress ? size_t( std::min( cubRemaining, k_cubFileIOMaxChunk ) ) : size_t( cubRemaining );
		ssize_t n = sendfile( fdDst, fdSrc, nullptr, cubAsk );
		if ( n < 0 && errno == EINTR )
			continue;
		if ( n <= 0 || uint64_t( n ) > cubRemaining )
			return fail();
		cubRemaining -= uint64_t( n );
		if ( pProgress )
			ThreadInterlockedExchangeAdd64( pProgress, n );
	}

	CloseDescriptor( fdSrc );
	CloseDescriptor( fdDst );

	CPathString dst( pszDst, nullptr );
	const timespec times[ 2 ] = { stSrc.st_mtim, stSrc.st_mtim };
	if ( utimensat( AT_FDCWD, dst.GetAbsolutePath(), times, 0 ) != 0 )
	{
		unlink( pszDst );
		return false;
	}
	return true;
}

bool BCopyFile( const char *pszSrc, const char *pszDst, bool bFailIfExists )
{
	return BCopyFile( pszSrc, pszDst, bFailIfExists, nullptr );
}
