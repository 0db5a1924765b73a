// The into-itself check of the tree moves: the identities of a tree's folders, gathered by a walk that
// names each entry relative to its folder's descriptor and crosses mounts as the copy's walk does.

#include "raro1/dirnesting_internal.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <utility>

#include "raro1/dirwalk_internal.h"
#include "raro1/pathstring.h"
#include "strata/strtools.h"

namespace
{
using FolderId_t = std::pair< dev_t, ino_t >;
using FolderSet_t = std::set< FolderId_t >;

FolderId_t IdOf( const struct stat &st )
{
	return { st.st_dev, st.st_ino };
}

// Adds every folder below the one behind fd: links are not followed, mounts are crossed, as the
// copy's walk does. A folder already in the set is not walked again, so a tree that a bind mount shows
// twice ends. A folder that cannot be opened adds itself only: the walk that would nest cannot list it
// either.
void AddFoldersBelow( int fd, FolderSet_t &folders )
{
	CUtlVector< CUtlString > names;
	if ( !DirWalkInternal::ListNames( fd, names ) )
		return;
	for ( const CUtlString &name : names )
	{
		struct stat st;
		if ( fstatat( fd, name.Get(), &st, AT_SYMLINK_NOFOLLOW ) != 0 || !S_ISDIR( st.st_mode ) || !folders.insert( IdOf( st ) ).second )
			continue;
		const int fdSub = DirWalkInternal::OpenDirectoryNoFollow( fd, name.Get() );
		if ( fdSub < 0 )
			continue;
		AddFoldersBelow( fdSub, folders );
		DirWalkInternal::CloseDirectory( fdSub );
	}
}

// The folders of the tree at the path (a link at the top followed), the top's identity in *pidTop;
// false when the top cannot be opened.
bool BFoldersOfTree( const char *pszPath, FolderSet_t &folders, FolderId_t *pidTop )
{
	const int fd = DirWalkInternal::OpenDirectoryFollow( pszPath );
	struct stat st;
	const bool bOpen = fd >= 0 && fstat( fd, &st ) == 0;
	if ( bOpen )
	{
		*pidTop = IdOf( st );
		folders.insert( *pidTop );
		AddFoldersBelow( fd, folders );
	}
	DirWalkInternal::CloseDirectory( fd );
	return bOpen;
}

// The folder at the absolute path as the kernel resolves it, or where nothing is there the deepest
// level of its path that is; *pbIsPath tells which. False when that level is no folder, or a level
// cannot be looked at for another reason than its absence.
bool BStatDeepestFolder( const char *pszAbsolute, struct stat *pst, bool *pbIsPath )
{
	char szLevel[ CPathString::k_cchMaxPath ];
	Q_strncpy( szLevel, pszAbsolute, sizeof( szLevel ) );
	*pbIsPath = true;
	while ( stat( szLevel, pst ) != 0 )
	{
		char *pszSlash = strrchr( szLevel, '/' );
		if ( errno != ENOENT || !pszSlash )
			return false;
		pszSlash[ pszSlash == szLevel ? 1 : 0 ] = '\0';
		*pbIsPath = false;
	}
	return S_ISDIR( pst->st_mode );
}
} // namespace

namespace DirWalkInternal
{
bool BMoveWouldNest( const char *pszSrc, const char *pszDst, bool bWhole )
{
	FolderSet_t srcFolders;
	FolderId_t idSrc;
	struct stat stDeepest;
	bool bDstExists;
	if ( !BFoldersOfTree( pszSrc, srcFolders, &idSrc ) || !BStatDeepestFolder( pszDst, &stDeepest, &bDstExists ) )
		return false;
	if ( !bWhole && bDstExists && IdOf( stDeepest ) == idSrc )
		return false;
	if ( srcFolders.count( IdOf( stDeepest ) ) )
		return true;
	FolderSet_t dstFolders;
	FolderId_t idDst;
	return bWhole && bDstExists && BFoldersOfTree( pszDst, dstFolders, &idDst ) && dstFolders.count( idSrc );
}
} // namespace DirWalkInternal
