// Descriptor-relative steps shared by the tree operations and the moves.

#include "raro1/dirwalk_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "raro1/dirtree.h"
#include "raro1/fileio_internal.h"
#include "raro1/pathstring.h"
#include "zuza0/memalloc.h"

namespace
{
std::atomic< DirTreeWalkHook_t > s_pfnWalkHook{ nullptr };

constexpr int64_t k_cubMaxSymlinkText = 1048576;

bool SameDevice( int srcDirFd, const char *pszSrcName, int dstDirFd, const char *pszDstName )
{
	struct stat stSrc, stDst;
	return fstatat( srcDirFd, pszSrcName, &stSrc, 0 ) == 0 && fstatat( dstDirFd, pszDstName, &stDst, 0 ) == 0
		   && stSrc.st_dev == stDst.st_dev;
}
} // namespace

void SetDirTreeWalkHookForTesting( DirTreeWalkHook_t pfnHook )
{
	s_pfnWalkHook.store( pfnHook );
}

namespace DirWalkInternal
{
int OpenDirectoryNoFollow( int dirfd, const char *pszName )
{
	return openat( dirfd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC );
}

int OpenDirectoryFollow( const char *pszPath )
{
	return open( pszPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC );
}

void CloseDirectory( int fd )
{
	if ( fd >= 0 )
		FileIOInternal::CloseKeepingErrno( fd );
}

bool ListNames( int dirfd, CUtlVector< CUtlString > &names )
{
	names.RemoveAll();
	// fdopendir takes the descriptor over, so it gets its own duplicate; the caller keeps dirfd.
	int fdList = openat( dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC );
	if ( fdList < 0 )
		return false;
	DIR *pDir = fdopendir( fdList );
	if ( !pDir )
	{
		CloseDirectory( fdList );
		return false;
	}
	while ( struct dirent *pEntry = readdir( pDir ) )
	{
		if ( strcmp( pEntry->d_name, "." ) != 0 && strcmp( pEntry->d_name, ".." ) != 0 )
			names.Append( CUtlString( pEntry->d_name ) );
	}
	closedir( pDir );
	std::sort( names.begin(), names.end(),
			   []( const CUtlString &a, const CUtlString &b ) { return strcoll( a.Get(), b.Get() ) < 0; } );
	return true;
}

bool CopyRegularFileAt( int srcDirFd, const char *pszSrcName, int dstDirFd, const char *pszDstName )
{
	// O_NONBLOCK keeps a FIFO from stalling the open; it is refused right after.
	int fdSrc = openat( srcDirFd, pszSrcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC );
	if ( fdSrc < 0 )
		return false;
	struct stat stSrc;
	// Only a regular file (or nothing) at the destination is replaced: never a link, which would be
	// written through, nor a directory.
	struct stat stOld;
	const bool bHadOld = fstatat( dstDirFd, pszDstName, &stOld, AT_SYMLINK_NOFOLLOW ) == 0;
	if ( fstat( fdSrc, &stSrc ) != 0 || !S_ISREG( stSrc.st_mode ) || ( bHadOld && !S_ISREG( stOld.st_mode ) ) )
	{
		CloseDirectory( fdSrc );
		return false;
	}

	// Built under a temporary name and renamed over the old file once complete, so a failed copy
	// leaves the old file as it was.
	char szTemp[ CPathString::k_cchMaxPath + 32 ];
	int fdDst = -1;
	const int nErr = FileIOInternal::CreateTemporaryBeside( pszDstName, szTemp, sizeof( szTemp ), [ & ]( const char *pszTemp ) {
		fdDst = openat( dstDirFd, pszTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, stSrc.st_mode & 0777 );
		return fdDst >= 0 ? 0 : errno;
	} );
	if ( nErr != 0 )
	{
		CloseDirectory( fdSrc );
		return false;
	}
	if ( bHadOld )
		FileIOInternal::KeepOwnerAndMode( fdDst, stOld );

	bool bOk = true;
	uint64_t cubRemaining = uint64_t( stSrc.st_size );
	while ( bOk && cubRemaining > 0 )
	{
		ssize_t n = sendfile( fdDst, fdSrc, nullptr, size_t( std::min< uint64_t >( cubRemaining, 0x40000000 ) ) );
		if ( n < 0 && errno == EINTR )
			continue;
		// End of file before the size fstat gave means the source shrank: an incomplete copy.
		bOk = n > 0 && uint64_t( n ) <= cubRemaining;
		if ( bOk )
			cubRemaining -= uint64_t( n );
	}
	if ( bOk )
	{
		const timespec times[ 2 ] = { stSrc.st_mtim, stSrc.st_mtim };
		bOk = futimens( fdDst, times ) == 0;
	}
	CloseDirectory( fdSrc );
	if ( FileIOInternal::CloseDescriptor( fdDst ) != 0 )
		bOk = false;
	bOk = bOk && renameat( dstDirFd, szTemp, dstDirFd, pszDstName ) == 0;
	if ( !bOk )
		unlinkat( dstDirFd, szTemp, 0 );
	return bOk;
}

bool CopySymlinkAt( int srcDirFd, const char *pszSrcName, const struct stat &stSrc, int dstDirFd, const char *pszDstName )
{
	if ( stSrc.st_size > k_cubMaxSymlinkText || stSrc.st_size < 0 )
		return false;
	const size_t cubBuf = size_t( stSrc.st_size ) + 1;
	char *pchText = static_cast< char * >( g_pMemAllocKestrel()->Alloc( cubBuf ) );
	const ssize_t cch = readlinkat( srcDirFd, pszSrcName, pchText, cubBuf );
	// A text that grew since the lstat fills the whole buffer: it is refused rather than cut.
	bool bOk = cch >= 0 && size_t( cch ) < cubBuf;
	if ( bOk )
	{
		pchText[ cch ] = '\0';
		// The link is made under a temporary name and renamed over what is there (an empty
		// directory is removed first), so a link that cannot be made leaves the old entry.
		char szTemp[ CPathString::k_cchMaxPath + 32 ];
		bOk = FileIOInternal::CreateTemporaryBeside( pszDstName, szTemp, sizeof( szTemp ), [ & ]( const char *pszTemp ) {
			return symlinkat( pchText, dstDirFd, pszTemp ) == 0 ? 0 : errno;
		} ) == 0;
		if ( bOk )
		{
			unlinkat( dstDirFd, pszDstName, AT_REMOVEDIR );
			bOk = renameat( dstDirFd, szTemp, dstDirFd, pszDstName ) == 0;
			if ( !bOk )
				unlinkat( dstDirFd, szTemp, 0 );
		}
	}
	g_pMemAllocKestrel()->Free( pchText );
	return bOk;
}

bool RemoveContentsAt( int fd, const char *pszPathForHook )
{
	CUtlVector< CUtlString > names;
	if ( !ListNames( fd, names ) )
		return false;
	bool bAll = true;
	for ( const CUtlString &name : names )
		bAll &= RemoveEntryAt( fd, name.Get(), pszPathForHook );
	return bAll;
}

void MakeDirectoryWritable( int fd )
{
	struct stat st;
	if ( fstat( fd, &st ) == 0 && !( st.st_mode & S_IWUSR ) )
		fchmod( fd, ( st.st_mode & 07777 ) | S_IWUSR );
}

bool RemoveEntryAt( int dirfd, const char *pszName, const char *pszPathForHook )
{
	struct stat st;
	if ( fstatat( dirfd, pszName, &st, AT_SYMLINK_NOFOLLOW ) != 0 )
		return errno == ENOENT;
	CallWalkHook( pszPathForHook, pszName );
	if ( S_ISDIR( st.st_mode ) )
	{
		// Opened without following: if the directory was swapped for a link since the fstatat, the
		// open fails and the link itself is unlinked below.
		int fdSub = OpenDirectoryNoFollow( dirfd, pszName );
		if ( fdSub >= 0 )
		{
			char szSubPath[ CPathString::k_cchMaxPath ];
			Q_snprintf( szSubPath, sizeof( szSubPath ), "%s/%s", pszPathForHook ? pszPathForHook : "", pszName );
			MakeDirectoryWritable( fdSub );
			RemoveContentsAt( fdSub, szSubPath );
			CloseDirectory( fdSub );
			return unlinkat( dirfd, pszName, AT_REMOVEDIR ) == 0;
		}
	}
	return unlinkat( dirfd, pszName, 0 ) == 0 || errno == ENOENT;
}

bool MoveEntryAt( int srcDirFd, const char *pszSrcName, int dstDirFd, const char *pszDstName, bool bSkipRename )
{
	if ( !bSkipRename )
	{
		if ( renameat( srcDirFd, pszSrcName, dstDirFd, pszDstName ) == 0 )
			return true;
		// On one file system a copy gains nothing over a second rename.
		if ( SameDevice( srcDirFd, pszSrcName, dstDirFd, pszDstName ) )
			return renameat( srcDirFd, pszSrcName, dstDirFd, pszDstName ) == 0;
	}

	// The copy replaces the destination; nothing there is touched unless the source can be moved
	// away afterwards.
	struct stat stSrc;
	if ( fstatat( srcDirFd, pszSrcName, &stSrc, AT_SYMLINK_NOFOLLOW ) != 0 || faccessat( srcDirFd, ".", W_OK, AT_EACCESS ) != 0 )
		return false;
	bool bCopied;
	if ( S_ISLNK( stSrc.st_mode ) )
	{
		// Not a directory: a link never replaces one.
		struct stat stDst;
		if ( fstatat( dstDirFd, pszDstName, &stDst, AT_SYMLINK_NOFOLLOW ) == 0 && S_ISDIR( stDst.st_mode ) )
			return false;
		bCopied = CopySymlinkAt( srcDirFd, pszSrcName, stSrc, dstDirFd, pszDstName );
	}
	else
	{
		// A move replaces what is at the destination, as rename would: a link there is replaced,
		// never written through.
		struct stat stDst;
		if ( fstatat( dstDirFd, pszDstName, &stDst, AT_SYMLINK_NOFOLLOW ) == 0 && S_ISLNK( stDst.st_mode ) )
			unlinkat( dstDirFd, pszDstName, 0 );
		bCopied = CopyRegularFileAt( srcDirFd, pszSrcName, dstDirFd, pszDstName );
	}
	if ( !bCopied )
		return false;
	if ( unlinkat( srcDirFd, pszSrcName, 0 ) == 0 )
		return true;
	unlinkat( dstDirFd, pszDstName, 0 );
	return false;
}

void CallWalkHook( const char *pszDirPath, const char *pszName )
{
	if ( DirTreeWalkHook_t pfn = s_pfnWalkHook.load() )
		pfn( pszDirPath ? pszDirPath : "", pszName );
}
} // namespace DirWalkInternal
