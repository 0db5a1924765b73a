// Moves of one file through the descriptor-relative move step, with the parents opened by path.

#include "raro1/filemove.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/dirtree.h"
#include "raro1/dirwalk_internal.h"
#include "raro1/fileio_internal.h"
#include "raro1/fileio_path.h"
#include "raro1/pathstring.h"
#include "strata/strtools.h"

namespace
{
// The parent directory of an absolute path, opened, and the path's last component.
struct CParentAndName
{
	explicit CParentAndName( const char *pszAbsolute )
	{
		const char *pszSlash = strrchr( pszAbsolute, '/' );
		if ( !pszSlash || !pszSlash[ 1 ] )
			return;
		char szParent[ CPathString::k_cchMaxPath ];
		const size_t cchParent = pszSlash == pszAbsolute ? 1 : size_t( pszSlash - pszAbsolute );
		Q_strncpy( szParent, pszAbsolute, cchParent + 1 );
		m_fd = DirWalkInternal::OpenDirectoryFollow( szParent );
		m_pszName = pszSlash + 1;
	}
	~CParentAndName() { DirWalkInternal::CloseDirectory( m_fd ); }
	CParentAndName( const CParentAndName & ) = delete;
	CParentAndName &operator=( const CParentAndName & ) = delete;

	int m_fd = -1;
	const char *m_pszName = nullptr;
};
} // namespace

bool BMoveFile( const char *pszSrc, const char *pszDst, bool bSkipRename )
{
	CPathString src( pszSrc, nullptr );
	CPathString dst( pszDst, nullptr );
	CParentAndName from( src.GetAbsolutePath() );
	CParentAndName to( dst.GetAbsolutePath() );
	if ( from.m_fd < 0 || to.m_fd < 0 )
		return false;
	return DirWalkInternal::MoveEntryAt( from.m_fd, from.m_pszName, to.m_fd, to.m_pszName, bSkipRename );
}

bool BMoveFile( const char *pszSrc, const char *pszDst )
{
	return BMoveFile( pszSrc, pszDst, false );
}

bool BMoveFileWithCreateDirectory( const char *pszSrc, const char *pszDst, bool bSkipRename )
{
	if ( !bSkipRename && BRenameFile( pszSrc, pszDst ) )
		return true;

	// Nothing at the destination is touched for a source that cannot be copied. A file or link there
	// is replaced by the move itself once the new file is complete; a directory, which a file cannot
	// replace in one step, is moved aside and comes back when the move fails.
	CPathString src( pszSrc, nullptr );
	CPathString dst( pszDst, nullptr );
	const char *pszAbsolute = dst.GetAbsolutePath();
	struct stat st;
	if ( !pszAbsolute[ 0 ] || lstat( src.GetAbsolutePath(), &st ) != 0 )
		return false;
	char szAside[ CPathString::k_cchMaxPath + 32 ];
	szAside[ 0 ] = '\0';
	if ( lstat( pszAbsolute, &st ) == 0 && S_ISDIR( st.st_mode ) &&
		 FileIOInternal::RenameAside( pszAbsolute, szAside, sizeof( szAside ) ) != 0 )
		return false;

	// The folders made are synced into their parents before the move can remove its source.
	const bool bMoved = FileIOInternal::CreateDirectoriesForFile( pszAbsolute, true ) == 0 && BMoveFile( pszSrc, pszDst, bSkipRename );
	const int nCause = errno;
	if ( szAside[ 0 ] )
	{
		if ( bMoved )
			BRemoveDirectoryRecursive( szAside );
		// A move that failed after its copy took the name (its directory sync or the source's removal
		// failed) left both copies: the tree takes its name back and that second copy goes.
		else if ( rename( szAside, pszAbsolute ) != 0 && errno == ENOTDIR && lstat( src.GetAbsolutePath(), &st ) == 0 &&
				  renameat2( AT_FDCWD, szAside, AT_FDCWD, pszAbsolute, RENAME_EXCHANGE ) == 0 )
			unlink( szAside );
	}
	// The caller learns why the move failed, not how the tree came back.
	errno = nCause;
	return bMoved;
}
