// Tree operations: each walk holds one directory descriptor per level and names entries relative to it.

#include "raro1/dirtree.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/diriterator.h"
#include "raro1/dirnesting_internal.h"
#include "raro1/dirwalk_internal.h"
#include "raro1/fileio_internal.h"
#include "raro1/fileio_path.h"
#include "raro1/pathstring.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"

using namespace DirWalkInternal;

namespace
{
std::atomic< DirectoryMoveStepHook_t > s_pfnMoveStepHook{ nullptr };

void CallMoveStepHook( EDirectoryMoveStep eStep )
{
	if ( DirectoryMoveStepHook_t pfn = s_pfnMoveStepHook.load() )
		pfn( eStep );
}

// Closes the descriptor when the walk of its level ends.
class CDirFd
{
public:
	explicit CDirFd( int fd ) : m_fd( fd ) {}
	~CDirFd() { CloseDirectory( m_fd ); }
	CDirFd( const CDirFd & ) = delete;
	CDirFd &operator=( const CDirFd & ) = delete;
	int Get() const { return m_fd; }
	bool BIsOpen() const { return m_fd >= 0; }

private:
	int m_fd;
};

bool EntryExists( int dirfd, const char *pszName )
{
	struct stat st;
	return fstatat( dirfd, pszName, &st, AT_SYMLINK_NOFOLLOW ) == 0;
}

// A directory of that name below dirfd, created when missing; a link there is refused. With bDurable a
// directory it creates is synced into dirfd first, so that what a move puts into it survives a crash.
int OpenOrCreateSubdirectory( int dirfd, const char *pszName, bool bDurable )
{
	if ( mkdirat( dirfd, pszName, 0777 ) == 0 )
	{
		const int nErr = bDurable ? FileIOInternal::SyncDirectoryOf( dirfd, "." ) : 0;
		if ( nErr != 0 )
		{
			errno = nErr;
			return -1;
		}
	}
	else if ( errno != EEXIST )
	{
		return -1;
	}
	return OpenDirectoryNoFollow( dirfd, pszName );
}

// Calls fnEntry( name, its lstat ) for each entry of fd; false as soon as the listing, a stat or fnEntry fails.
template < typename Fn >
bool AllEntriesAt( int fd, Fn &&fnEntry )
{
	CUtlVector< CUtlString > names;
	if ( !ListNames( fd, names ) )
		return false;
	for ( const CUtlString &name : names )
	{
		struct stat st;
		if ( fstatat( fd, name.Get(), &st, AT_SYMLINK_NOFOLLOW ) != 0 || !fnEntry( name.Get(), st ) )
			return false;
	}
	return true;
}

// Walks the subdirectory of that name in both trees, creating it in the destination when missing (see
// OpenOrCreateSubdirectory for bDurable).
template < typename Fn >
bool WalkSubdirectoryPairAt( int fdSrc, int fdDst, const char *pszName, bool bDurable, Fn &&fnWalk )
{
	CDirFd subDst( OpenOrCreateSubdirectory( fdDst, pszName, bDurable ) );
	CDirFd subSrc( OpenDirectoryNoFollow( fdSrc, pszName ) );
	return subDst.BIsOpen() && subSrc.BIsOpen() && fnWalk( subSrc.Get(), subDst.Get() );
}

// With bDurable each directory of the copy is synced once its entries are in (each file was synced
// already), so that a copy a move removes its source after survives a crash.
bool CopyTreeAt( int fdSrc, int fdDst, bool bOverwrite, bool bDurable )
{
	const bool bCopied = AllEntriesAt( fdSrc, [ fdSrc, fdDst, bOverwrite, bDurable ]( const char *pszName, const struct stat &st ) {
		if ( S_ISDIR( st.st_mode ) )
		{
			return WalkSubdirectoryPairAt( fdSrc, fdDst, pszName, false, [ bOverwrite, bDurable ]( int fdSubSrc, int fdSubDst ) {
				return CopyTreeAt( fdSubSrc, fdSubDst, bOverwrite, bDurable );
			} );
		}
		if ( !bOverwrite && EntryExists( fdDst, pszName ) )
			return true;
		if ( S_ISLNK( st.st_mode ) )
			return CopySymlinkAt( fdSrc, pszName, st, fdDst, pszName );
		return CopyRegularFileAt( fdSrc, pszName, fdDst, pszName );
	} );
	return bCopied && ( !bDurable || FileIOInternal::SyncDirectoryOf( fdDst, "." ) == 0 );
}

bool MergeTreeAt( int fdSrc, int fdDst )
{
	return AllEntriesAt( fdSrc, [ fdSrc, fdDst ]( const char *pszName, const struct stat &st ) {
		if ( S_ISDIR( st.st_mode ) )
			return WalkSubdirectoryPairAt( fdSrc, fdDst, pszName, true, MergeTreeAt );
		return EntryExists( fdDst, pszName ) || MoveEntryAt( fdSrc, pszName, fdDst, pszName, false );
	} );
}

void PruneTreeAt( int fd )
{
	CUtlVector< CUtlString > names;
	if ( !ListNames( fd, names ) )
		return;
	for ( const CUtlString &name : names )
	{
		struct stat st;
		if ( fstatat( fd, name.Get(), &st, AT_SYMLINK_NOFOLLOW ) != 0 || !S_ISDIR( st.st_mode ) )
			continue;
		{
			CDirFd sub( OpenDirectoryNoFollow( fd, name.Get() ) );
			if ( !sub.BIsOpen() )
				continue;
			PruneTreeAt( sub.Get() );
			MakeDirectoryWritable( sub.Get() );
		}
		unlinkat( fd, name.Get(), AT_REMOVEDIR );
	}
}

int64_t SizeOfTreeAt( int fd, bool bRecursive )
{
	CUtlVector< CUtlString > names;
	if ( !ListNames( fd, names ) )
		return 0;
	int64_t cubTotal = 0;
	for ( const CUtlString &name : names )
	{
		struct stat st;
		if ( fstatat( fd, name.Get(), &st, AT_SYMLINK_NOFOLLOW ) != 0 )
			continue;
		if ( !S_ISDIR( st.st_mode ) )
		{
			cubTotal += int64_t( st.st_size );
		}
		else if ( bRecursive )
		{
			CDirFd sub( OpenDirectoryNoFollow( fd, name.Get() ) );
			if ( sub.BIsOpen() )
				cubTotal += SizeOfTreeAt( sub.Get(), true );
		}
	}
	return cubTotal;
}

// Creates the destination (and its parents) when missing, for a move (bDurable) each one synced into
// its parent as it is made; then walks both trees from their tops. A link given as either top is
// followed.
template < typename Fn >
bool WalkTreePair( const char *pszSrc, const char *pszDst, bool bDurable, Fn &&fnWalk )
{
	CPathString src( pszSrc, nullptr );
	CPathString dst( pszDst, nullptr );
	if ( FileIOInternal::CreateDirectories( dst.GetAbsolutePath(), 0777, bDurable ) != 0 )
		return false;
	CDirFd fdSrc( OpenDirectoryFollow( src.GetAbsolutePath() ) );
	CDirFd fdDst( OpenDirectoryFollow( dst.GetAbsolutePath() ) );
	return fdSrc.BIsOpen() && fdDst.BIsOpen() && fnWalk( fdSrc.Get(), fdDst.Get() );
}

// Puts the complete tree pszNew at pszDst. An old tree there is exchanged with it in one step, or
// else moved aside for the rename and back when that fails. Once it answers true the new tree stands
// at pszDst and pszNew (a buffer of cchNew) names the old tree, which the caller removes: where the
// aside name cannot be given back, pszNew is made to hold it instead.
bool BSwapInDirectory( char *pszNew, size_t cchNew, const char *pszDst, bool bDstExists )
{
	if ( !bDstExists )
		return rename( pszNew, pszDst ) == 0;
	if ( renameat2( AT_FDCWD, pszNew, AT_FDCWD, pszDst, RENAME_EXCHANGE ) == 0 )
		return true;
	char szAside[ CPathString::k_cchMaxPath + 32 ];
	if ( FileIOInternal::RenameAside( pszDst, szAside, sizeof( szAside ) ) != 0 )
		return false;
	if ( rename( pszNew, pszDst ) != 0 )
	{
		const int nErr = errno;
		rename( szAside, pszDst );
		errno = nErr;
		return false;
	}
	// The new tree is in place: the swap has happened whichever name the old one keeps.
	if ( rename( szAside, pszNew ) != 0 )
		Q_strncpy( pszNew, szAside, cchNew );
	return true;
}
// The absolute, normalised form of the path without a trailing slash, in pszOut (a buffer of cchOut);
// false for an empty result.
bool BNormaliseDirectoryName( const char *pszPath, char *pszOut, size_t cchOut )
{
	CPathString path( pszPath, nullptr );
	Q_strncpy( pszOut, path.GetAbsolutePath(), cchOut );
	Q_StripTrailingSlash( pszOut );
	return pszOut[ 0 ] != '\0';
}

// Renames the directory at pszPath to a new temporary name beside it (into pszAside, a buffer of
// cchAside) and syncs that name, so that a removal begun after a crash finds it under that name. False
// with the cause when it cannot: the directory then stays whole under its own name, given back where
// the sync failed.
bool BSetAside( const char *pszPath, char *pszAside, size_t cchAside )
{
	struct stat st;
	if ( lstat( pszPath, &st ) != 0 )
		return false;
	// A link named as the source is followed by the copy, never removed in its place (as a removal
	// refuses a link at its top): the move answers false with the link and its tree kept.
	if ( !S_ISDIR( st.st_mode ) )
	{
		errno = ENOTDIR;
		return false;
	}
	if ( FileIOInternal::RenameAside( pszPath, pszAside, cchAside ) != 0 )
		return false;
	const int nSyncErr = FileIOInternal::SyncDirectoryOf( AT_FDCWD, pszAside );
	if ( nSyncErr == 0 )
		return true;
	renameat2( AT_FDCWD, pszAside, AT_FDCWD, pszPath, RENAME_NOREPLACE );
	errno = nSyncErr;
	return false;
}
} // namespace

void SetDirectoryMoveStepHookForTesting( DirectoryMoveStepHook_t pfnHook )
{
	s_pfnMoveStepHook.store( pfnHook );
}

bool BRemoveDirectoryRecursive( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	const char *pszAbsolute = path.GetAbsolutePath();
	if ( !pszAbsolute[ 0 ] )
		return false;
	// A root that is a link is left alone (rmdir refuses it): removing the tree behind it would reach
	// outside what the caller named.
	int nContentsErr = 0;
	{
		CDirFd root( OpenDirectoryNoFollow( AT_FDCWD, pszAbsolute ) );
		if ( root.BIsOpen() )
		{
			MakeDirectoryWritable( root.Get() );
			if ( !RemoveContentsAt( root.Get(), pszAbsolute ) )
				nContentsErr = errno;
		}
	}
	if ( rmdir( pszAbsolute ) == 0 )
		return true;
	// The caller learns why the tree stays: the first entry that did, not the ENOTEMPTY above it.
	if ( nContentsErr != 0 && errno != ENOENT )
		errno = nContentsErr;
	return false;
}

bool BDeleteFileOrDirectory( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	const char *pszAbsolute = path.GetAbsolutePath();
	struct stat stLink;
	if ( !pszAbsolute[ 0 ] || lstat( pszAbsolute, &stLink ) != 0 )
		return !BFileExists( pszAbsolute );
	struct stat st;
	if ( stat( pszAbsolute, &st ) == 0 && S_ISDIR( st.st_mode ) )
		return BRemoveDirectoryRecursive( pszAbsolute );
	// Making a link "writable" would change the file it points to.
	if ( !S_ISLNK( stLink.st_mode ) )
		BSetFileWritable( pszAbsolute );
	return unlink( pszAbsolute ) == 0;
}

bool BCopyDirectoryRecursive( const char *pszSrc, const char *pszDst, bool bOverwrite )
{
	return WalkTreePair( pszSrc, pszDst, false, [ bOverwrite ]( int fdSrc, int fdDst ) { return CopyTreeAt( fdSrc, fdDst, bOverwrite, false ); } );
}

bool BMoveDirectory( const char *pszSrc, const char *pszDst )
{
	if ( !pszSrc || !pszDst )
		return false;
	if ( rename( pszSrc, pszDst ) == 0 )
		return true;

	// The copy is built beside the destination and swapped in only once complete, so a failed copy
	// (or a missing source) leaves the old destination as it was. Only a directory is replaced. Both
	// names are normalised once, and every step below takes them so: the check, the copy and the
	// removal act on the same source (a name such as "link/.." is never taken as the kernel resolves it
	// by one step and as its text reads by another). A trailing slash goes too: a temporary would
	// otherwise be made inside the tree it stands beside.
	char szSrc[ CPathString::k_cchMaxPath ], szDst[ CPathString::k_cchMaxPath ];
	if ( !BNormaliseDirectoryName( pszSrc, szSrc, sizeof( szSrc ) ) || !BNormaliseDirectoryName( pszDst, szDst, sizeof( szDst ) ) )
		return false;
	pszSrc = szSrc;
	pszDst = szDst;
	struct stat stSrc, stDst;
	const bool bDstExists = lstat( pszDst, &stDst ) == 0;
	if ( stat( pszSrc, &stSrc ) != 0 )
		return false;
	// The cause is told, not the EXDEV of the rename: only a folder moves, and only onto a folder.
	if ( !S_ISDIR( stSrc.st_mode ) || ( bDstExists && !S_ISDIR( stDst.st_mode ) ) )
	{
		errno = ENOTDIR;
		return false;
	}
	// rename refuses a move into the tree itself, where the copy would nest, and onto a tree that holds
	// it, where the copy's source would be removed by a path that then names part of the copy: both are
	// refused as a move into the tree itself is.
	if ( BMoveWouldNest( pszSrc, pszDst, true ) )
	{
		errno = EINVAL;
		return false;
	}
	// Folders made above the destination are synced into their parents before the source can go.
	if ( FileIOInternal::CreateDirectoriesForFile( pszDst, true ) != 0 )
		return false;
	// The rename may have failed only for want of those folders.
	if ( !bDstExists && rename( pszSrc, pszDst ) == 0 )
		return true;
	char szTemp[ CPathString::k_cchMaxPath + 32 ];
	if ( FileIOInternal::CreateTemporaryBeside( pszDst, szTemp, sizeof( szTemp ),
												[]( const char *pszTemp ) { return mkdir( pszTemp, 0777 ) == 0 ? 0 : errno; } ) != 0 )
		return false;
	const bool bCopied = WalkTreePair( pszSrc, szTemp, true, []( int fdSrc, int fdDst ) { return CopyTreeAt( fdSrc, fdDst, true, true ); } );
	if ( bCopied )
		CallMoveStepHook( EDirectoryMoveStep::Copied );
	if ( !bCopied || !BSwapInDirectory( szTemp, sizeof( szTemp ), pszDst, bDstExists ) )
	{
		// Nothing at the destination has changed: only the partial copy goes.
		const int nCause = errno;
		BRemoveDirectoryRecursive( szTemp );
		errno = nCause;
		return false;
	}
	// The complete copy stands at the destination now and stays there; szTemp names the old tree. The
	// source goes only once the copy's name in the destination's directory would survive a crash: a
	// sync that fails keeps both trees and answers false with its errno.
	CallMoveStepHook( EDirectoryMoveStep::Swapped );
	const int nSyncErr = FileIOInternal::SyncDirectoryOf( AT_FDCWD, pszDst );
	if ( nSyncErr == 0 )
		CallMoveStepHook( EDirectoryMoveStep::DestinationSynced );
	// What cannot be removed of the old tree stays beside the new one under its temporary name, and
	// the source stays whole; the move answers false with why that entry stayed.
	const bool bOldGone = !bDstExists || BRemoveDirectoryRecursive( szTemp ) || errno == ENOENT;
	if ( nSyncErr != 0 || !bOldGone )
	{
		if ( nSyncErr != 0 )
			errno = nSyncErr;
		return false;
	}
	// The source is removed under a temporary name of its own: a removal that stops (a crash, an entry
	// that cannot go) leaves a partial tree that a second run of this move must never find under the
	// source's name and copy over the complete destination. What cannot be removed stays under that name.
	char szAside[ CPathString::k_cchMaxPath + 32 ];
	if ( !BSetAside( pszSrc, szAside, sizeof( szAside ) ) )
		return false;
	CallMoveStepHook( EDirectoryMoveStep::SourceSetAside );
	return BRemoveDirectoryRecursive( szAside );
}

bool BMoveDirectoryContents( const char *pszSrc, const char *pszDst )
{
	// A merge into a folder inside the source would move each entry into itself again, nesting until
	// the disk is full: it is refused, as rename refuses it, before any folder is made.
	CPathString src( pszSrc, nullptr );
	CPathString dst( pszDst, nullptr );
	if ( BMoveWouldNest( src.GetAbsolutePath(), dst.GetAbsolutePath(), false ) )
	{
		errno = EINVAL;
		return false;
	}
	return WalkTreePair( pszSrc, pszDst, true, MergeTreeAt );
}

void RemoveEmptyDirectories( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	const char *pszAbsolute = path.GetAbsolutePath();
	if ( !pszAbsolute[ 0 ] )
		return;
	{
		CDirFd root( OpenDirectoryNoFollow( AT_FDCWD, pszAbsolute ) );
		if ( !root.BIsOpen() )
			return;
		PruneTreeAt( root.Get() );
		MakeDirectoryWritable( root.Get() );
	}
	rmdir( pszAbsolute );
}

int64_t GetDirectorySize( const char *pszPath, bool bRecursive )
{
	CPathString path( pszPath, nullptr );
	CDirFd root( OpenDirectoryFollow( path.GetAbsolutePath() ) );
	return root.BIsOpen() ? SizeOfTreeAt( root.Get(), bRecursive ) : 0;
}

CUtlString FindDeviceNodeName( const char *pszDir, uint64_t device )
{
	CPathString dir( pszDir, nullptr );
	CDirIterator it( dir.GetAbsolutePath() );
	while ( it.BNextFile() )
	{
		char szEntry[ CPathString::k_cchMaxPath ];
		Q_snprintf( szEntry, sizeof( szEntry ), "%s/%s", dir.GetAbsolutePath(), it.CurrentFileName() );
		char szResolved[ PATH_MAX ];
		struct stat st;
		if ( !realpath( szEntry, szResolved ) || stat( szResolved, &st ) != 0 )
			continue;
		// Only device nodes carry a meaningful st_rdev; directories and sockets have 0 there.
		if ( ( S_ISBLK( st.st_mode ) || S_ISCHR( st.st_mode ) ) && uint64_t( st.st_rdev ) == device )
			return CUtlString( it.CurrentFileName() );
	}
	return CUtlString();
}

bool BFindFileCaseInsensitive( const char *pszPath, char *pszOut, int cchOut )
{
	if ( !pszPath || !pszOut || cchOut <= 0 )
		return false;
	const char *pszSlash = strrchr( pszPath, '/' );
	if ( !pszSlash )
		pszSlash = strrchr( pszPath, '\\' );
	if ( !pszSlash )
		return false;
	CUtlString dir;
	dir.SetDirect( pszPath, size_t( pszSlash - pszPath ) );
	const char *pszName = pszSlash + 1;

	DIR *pDir = opendir( dir.Get() );
	if ( !pDir )
		return false;
	bool bFound = false;
	while ( struct dirent *pEntry = readdir( pDir ) )
	{
		if ( strcasecmp( pEntry->d_name, pszName ) != 0 )
			continue;
		// A cut name would be some other file's name.
		bFound = Q_snprintf( pszOut, size_t( cchOut ), "%s/%s", dir.Get(), pEntry->d_name )
				 == int( dir.Length() + 1 + strlen( pEntry->d_name ) );
		break;
	}
	closedir( pDir );
	return bFound;
}
