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

// An entry built under a temporary name beside its destination, in the same directory: renamed over
// the destination by BCommit, removed when dropped uncommitted.
class CStagedEntry
{
public:
	explicit CStagedEntry( int dirFd ) : m_dirFd( dirFd ) {}
	~CStagedEntry()
	{
		if ( m_szTemp[ 0 ] )
			unlinkat( m_dirFd, m_szTemp, 0 );
	}
	CStagedEntry( const CStagedEntry & ) = delete;
	CStagedEntry &operator=( const CStagedEntry & ) = delete;

	// fnCreate( temporary name ) makes the entry and answers 0 or an errno (see CreateTemporaryBeside).
	template < typename Fn >
	bool BCreate( const char *pszDstName, Fn &&fnCreate )
	{
		if ( FileIOInternal::CreateTemporaryBeside( pszDstName, m_szTemp, sizeof( m_szTemp ), fnCreate ) == 0 )
			return true;
		m_szTemp[ 0 ] = '\0';
		return false;
	}
	int DirFd() const { return m_dirFd; }
	bool BCommit( const char *pszDstName )
	{
		if ( renameat( m_dirFd, m_szTemp, m_dirFd, pszDstName ) != 0 )
			return false;
		m_szTemp[ 0 ] = '\0';
		return true;
	}
	// Leaves the entry under its temporary name.
	void Keep() { m_szTemp[ 0 ] = '\0'; }

private:
	int m_dirFd;
	char m_szTemp[ CPathString::k_cchMaxPath + 32 ] = {};
};

// Copies the regular file srcName into a new temporary beside dstName with the source's permission
// bits and modification time, or the owner and bits of a regular file at dstName, which the copy
// will replace. Anything else at dstName is refused, a symbolic link too unless bLinkReplaceable, and
// so is a source that is no regular file: a FIFO or device can neither block nor flood the copy.
bool StageRegularFileCopy( int srcDirFd, const char *pszSrcName, CStagedEntry &staged, const char *pszDstName, bool bLinkReplaceable )
{
	// O_NONBLOCK keeps a FIFO from stalling the open; it is refused right after.
	int fdSrc = openat( srcDirFd, pszSrcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC );
	if ( fdSrc < 0 )
		return false;
	struct stat stSrc, stOld;
	const bool bHadOld = fstatat( staged.DirFd(), pszDstName, &stOld, AT_SYMLINK_NOFOLLOW ) == 0;
	const bool bOldReplaceable = !bHadOld || S_ISREG( stOld.st_mode ) || ( bLinkReplaceable && S_ISLNK( stOld.st_mode ) );
	int fdDst = -1;
	if ( fstat( fdSrc, &stSrc ) != 0 || !S_ISREG( stSrc.st_mode ) || !bOldReplaceable ||
		 !staged.BCreate( pszDstName, [ & ]( const char *pszTemp ) {
			 fdDst = openat( staged.DirFd(), pszTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, stSrc.st_mode & 0777 );
			 return fdDst >= 0 ? 0 : errno;
		 } ) )
	{
		CloseDirectory( fdSrc );
		return false;
	}
	if ( bHadOld && S_ISREG( stOld.st_mode ) )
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
	return FileIOInternal::CloseDescriptor( fdDst ) == 0 && bOk;
}

// Makes a new temporary beside dstName: a symbolic link with srcName's text. Links above 1 MiB are refused.
bool StageSymlinkCopy( int srcDirFd, const char *pszSrcName, const struct stat &stSrc, CStagedEntry &staged, const char *pszDstName )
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
		bOk = staged.BCreate( pszDstName, [ & ]( const char *pszTemp ) {
			return symlinkat( pchText, staged.DirFd(), pszTemp ) == 0 ? 0 : errno;
		} );
	}
	g_pMemAllocKestrel()->Free( pchText );
	return bOk;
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
	CStagedEntry staged( dstDirFd );
	return StageRegularFileCopy( srcDirFd, pszSrcName, staged, pszDstName, false ) && staged.BCommit( pszDstName );
}

bool CopySymlinkAt( int srcDirFd, const char *pszSrcName, const struct stat &stSrc, int dstDirFd, const char *pszDstName )
{
	CStagedEntry staged( dstDirFd );
	if ( !StageSymlinkCopy( srcDirFd, pszSrcName, stSrc, staged, pszDstName ) )
		return false;
	// A link that cannot be made leaves the old entry; an empty directory there gives way to it.
	unlinkat( dstDirFd, pszDstName, AT_REMOVEDIR );
	return staged.BCommit( pszDstName );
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

	// The copy is made under a temporary name beside the destination, the source removed, and only
	// then the copy renamed over the destination, as rename would replace it (a link there is
	// replaced, never written through). A copy that fails, or a source that cannot be removed
	// (immutable, append-only, another user's in a sticky directory, busy), leaves the destination as
	// it was and nothing beside it.
	struct stat stSrc;
	if ( fstatat( srcDirFd, pszSrcName, &stSrc, AT_SYMLINK_NOFOLLOW ) != 0 || faccessat( srcDirFd, ".", W_OK, AT_EACCESS ) != 0 )
		return false;
	CStagedEntry staged( dstDirFd );
	bool bStaged;
	if ( S_ISLNK( stSrc.st_mode ) )
	{
		// Not a directory: a link never replaces one.
		struct stat stDst;
		bStaged = !( fstatat( dstDirFd, pszDstName, &stDst, AT_SYMLINK_NOFOLLOW ) == 0 && S_ISDIR( stDst.st_mode ) ) &&
				  StageSymlinkCopy( srcDirFd, pszSrcName, stSrc, staged, pszDstName );
	}
	else
	{
		bStaged = StageRegularFileCopy( srcDirFd, pszSrcName, staged, pszDstName, true );
	}
	if ( !bStaged || unlinkat( srcDirFd, pszSrcName, 0 ) != 0 )
		return false;
	if ( staged.BCommit( pszDstName ) )
		return true;
	// The source is gone, so the temporary now holds the only copy of the data: it stays, under its
	// temporary name beside the destination, rather than being dropped, and the move answers false.
	// Copying it back across file systems could fail in turn; the destination is as it was.
	staged.Keep();
	return false;
}

void CallWalkHook( const char *pszDirPath, const char *pszName )
{
	if ( DirTreeWalkHook_t pfn = s_pfnWalkHook.load() )
		pfn( pszDirPath ? pszDirPath : "", pszName );
}
} // namespace DirWalkInternal
