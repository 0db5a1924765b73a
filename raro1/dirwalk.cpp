// Descriptor-relative steps shared by the tree operations and the moves.

#include "raro1/dirwalk_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "raro1/dirtree.h"
#include "raro1/fileio_internal.h"
#include "raro1/filereplace.h"
#include "raro1/pathstring.h"
#include "zuza0/memalloc.h"

namespace
{
std::atomic< DirTreeWalkHook_t > s_pfnWalkHook{ nullptr };

constexpr int64_t k_cubMaxSymlinkText = 1048576;

// Whether a step that answers an errno value succeeded; a failure's value is left in errno, so the
// move's caller learns the cause.
bool BSucceeded( int nErr )
{
	if ( nErr != 0 )
		errno = nErr;
	return nErr == 0;
}

bool SameDevice( int srcDirFd, const char *pszSrcName, int dstDirFd, const char *pszDstName )
{
	struct stat stSrc, stDst;
	return fstatat( srcDirFd, pszSrcName, &stSrc, 0 ) == 0 && fstatat( dstDirFd, pszDstName, &stDst, 0 ) == 0
		   && stSrc.st_dev == stDst.st_dev;
}

// Why a copy of the file stSrc describes over the entry stOld describes is refused, for the caller
// to tell instead of what a look-up before the refusal left in errno: a source that is no regular file
// (a FIFO or device is not copied), or an entry at the destination that a file does not replace.
int CauseOfRefusal( const struct stat &stSrc, const struct stat &stOld )
{
	if ( !S_ISREG( stSrc.st_mode ) )
		return S_ISDIR( stSrc.st_mode ) ? EISDIR : EOPNOTSUPP;
	if ( S_ISDIR( stOld.st_mode ) )
		return EISDIR;
	return S_ISLNK( stOld.st_mode ) ? ELOOP : EOPNOTSUPP;
}

// Copies the regular file srcName into a new temporary beside dstName in staged, synced and closed. A
// move gives it what a rename keeps, as far as this process may: the source's owner and bits (as
// ReplacementOwner_t::Of gives them) and both times. A copy gives it the source's bits less the umask
// and its modification time, or the owner and bits of a regular file at dstName, which it will
// replace. Anything else at dstName is refused (a symbolic link too, unless moving), and so is a
// source that is no regular file: a FIFO or device can neither block nor flood the copy.
bool StageRegularFileCopy( int srcDirFd, const char *pszSrcName, CFileReplacement &staged, int dstDirFd, const char *pszDstName, bool bMove )
{
	// O_NONBLOCK keeps a FIFO from stalling the open; it is refused right after.
	int fdSrc = openat( srcDirFd, pszSrcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC );
	if ( fdSrc < 0 )
		return false;
	struct stat stSrc, stOld = {};
	const bool bHadOld = fstatat( dstDirFd, pszDstName, &stOld, AT_SYMLINK_NOFOLLOW ) == 0;
	const bool bOldIsFile = bHadOld && S_ISREG( stOld.st_mode );
	const bool bOldReplaceable = !bHadOld || bOldIsFile || ( bMove && S_ISLNK( stOld.st_mode ) );
	bool bOk = fstat( fdSrc, &stSrc ) == 0;
	if ( bOk && ( !S_ISREG( stSrc.st_mode ) || !bOldReplaceable ) )
	{
		errno = CauseOfRefusal( stSrc, stOld );
		bOk = false;
	}
	if ( bOk )
	{
		const ReplacementOwner_t owner = bMove		 ? ReplacementOwner_t::Of( stSrc )
										 : bOldIsFile ? ReplacementOwner_t::Of( stOld )
													  : ReplacementOwner_t::NewFile( stSrc.st_mode & 0777 );
		const timespec times[ 2 ] = { bMove ? stSrc.st_atim : stSrc.st_mtim, stSrc.st_mtim };
		bOk = BSucceeded( staged.Create( dstDirFd, pszDstName, owner ) ) && FileIOInternal::BSendFile( fdSrc, staged.Fd(), uint64_t( stSrc.st_size ), nullptr ) &&
			  futimens( staged.Fd(), times ) == 0;
	}
	CloseDirectory( fdSrc );
	return bOk && BSucceeded( staged.Finish() );
}

// Makes a new temporary beside dstName: a symbolic link with srcName's text. Links above 1 MiB are refused.
bool StageSymlinkCopy( int srcDirFd, const char *pszSrcName, const struct stat &stSrc, CFileReplacement &staged, int dstDirFd,
					   const char *pszDstName )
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
		bOk = BSucceeded( staged.CreateSymlink( dstDirFd, pszDstName, pchText ) );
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
	CFileReplacement staged;
	return StageRegularFileCopy( srcDirFd, pszSrcName, staged, dstDirFd, pszDstName, false ) && staged.Commit( false ) == 0;
}

bool CopySymlinkAt( int srcDirFd, const char *pszSrcName, const struct stat &stSrc, int dstDirFd, const char *pszDstName )
{
	CFileReplacement staged;
	if ( !StageSymlinkCopy( srcDirFd, pszSrcName, stSrc, staged, dstDirFd, pszDstName ) )
		return false;
	// A link that cannot be made leaves the old entry; an empty directory there gives way to it.
	unlinkat( dstDirFd, pszDstName, AT_REMOVEDIR );
	return staged.Commit( false ) == 0;
}

bool RemoveContentsAt( int fd, const char *pszPathForHook )
{
	CUtlVector< CUtlString > names;
	if ( !ListNames( fd, names ) )
		return false;
	// Every entry is tried; the caller learns why the first one that stayed did.
	int nFirstErr = 0;
	for ( const CUtlString &name : names )
	{
		if ( !RemoveEntryAt( fd, name.Get(), pszPathForHook ) && nFirstErr == 0 )
			nFirstErr = errno;
	}
	return BSucceeded( nFirstErr );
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
		// Still a directory, but one this process may not open: empty, it goes all the same where its
		// parent allows it; one that holds entries stays for the reason they could not be reached.
		if ( fdSub < 0 && errno != ELOOP && errno != ENOTDIR )
		{
			const int nOpenErr = errno;
			if ( nOpenErr == ENOENT || unlinkat( dirfd, pszName, AT_REMOVEDIR ) == 0 || errno == ENOENT )
				return true;
			return BSucceeded( errno == ENOTEMPTY || errno == EEXIST ? nOpenErr : errno );
		}
		if ( fdSub >= 0 )
		{
			char szSubPath[ CPathString::k_cchMaxPath ];
			Q_snprintf( szSubPath, sizeof( szSubPath ), "%s/%s", pszPathForHook ? pszPathForHook : "", pszName );
			MakeDirectoryWritable( fdSub );
			const int nContentsErr = RemoveContentsAt( fdSub, szSubPath ) ? 0 : errno;
			CloseDirectory( fdSub );
			if ( unlinkat( dirfd, pszName, AT_REMOVEDIR ) == 0 || errno == ENOENT )
				return true;
			// A directory that stays because an entry below it did (ENOTEMPTY) stays for that entry's cause.
			return BSucceeded( nContentsErr ? nContentsErr : errno );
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

	// The copy is made under a temporary name beside the destination, written, synced and closed, then
	// renamed over the destination as rename would replace it (a link there is replaced, never written
	// through), and the destination's directory synced: only then does the source go, so that after a
	// crash at any point the data stands under one of the two names, never under a temporary name only
	// (which the package-folder sweep removes) or under none. A copy or a rename that fails leaves the
	// destination as it was and nothing beside it; a directory sync that fails, or a source that
	// cannot be removed (immutable, append-only, another user's in a sticky directory, busy), leaves
	// both copies.
	struct stat stSrc;
	if ( fstatat( srcDirFd, pszSrcName, &stSrc, AT_SYMLINK_NOFOLLOW ) != 0 || faccessat( srcDirFd, ".", W_OK, AT_EACCESS ) != 0 )
		return false;
	CFileReplacement staged;
	bool bStaged;
	if ( S_ISLNK( stSrc.st_mode ) )
	{
		// Not a directory: a link never replaces one.
		struct stat stDst;
		bStaged = !( fstatat( dstDirFd, pszDstName, &stDst, AT_SYMLINK_NOFOLLOW ) == 0 && S_ISDIR( stDst.st_mode ) ) &&
				  StageSymlinkCopy( srcDirFd, pszSrcName, stSrc, staged, dstDirFd, pszDstName );
	}
	else
	{
		bStaged = StageRegularFileCopy( srcDirFd, pszSrcName, staged, dstDirFd, pszDstName, true );
	}
	return bStaged && BSucceeded( staged.CommitDurably() ) && unlinkat( srcDirFd, pszSrcName, 0 ) == 0;
}

void CallWalkHook( const char *pszDirPath, const char *pszName )
{
	if ( DirTreeWalkHook_t pfn = s_pfnWalkHook.load() )
		pfn( pszDirPath ? pszDirPath : "", pszName );
}
} // namespace DirWalkInternal
