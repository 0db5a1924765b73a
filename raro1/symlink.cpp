// Symbolic links: query, read, create, and the ancestor test.

#include "raro1/symlink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/fileio_path.h"
#include "raro1/filereplace.h"
#include "raro1/pathstring.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"

namespace
{
bool IsLink( const char *pszAbsolute )
{
	struct stat st;
	return lstat( pszAbsolute, &st ) == 0 && S_ISLNK( st.st_mode );
}
} // namespace

bool BIsSymlink( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	return IsLink( path.GetAbsolutePath() );
}

bool BReadSymlink( const char *pszPath, CUtlString &out )
{
	if ( !pszPath )
		return false;
	char szText[ CPathString::k_cchMaxPath + 1 ];
	const ssize_t cch = readlink( pszPath, szText, CPathString::k_cchMaxPath );
	if ( cch < 0 )
		return false;
	szText[ cch ] = '\0';
	out = szText;
	return true;
}

bool BCreateSymlink( const char *pszLinkPath, const char *pszTarget )
{
	if ( !pszTarget )
		return false;
	CPathString link( pszLinkPath, nullptr );
	const char *pszAbsolute = link.GetAbsolutePath();
	if ( !pszAbsolute[ 0 ] )
		return false;
	// Made beside the path first: a link the system refuses must not cost what stands there.
	CFileReplacement replacement;
	if ( replacement.CreateSymlink( AT_FDCWD, pszAbsolute, pszTarget ) != 0 )
		return false;
	// The rename replaces any non-directory, a link as a link, in one step; an empty directory must make
	// way first, and one with entries stays.
	struct stat st;
	if ( lstat( pszAbsolute, &st ) == 0 && S_ISDIR( st.st_mode ) && !BRemoveDirectory( pszAbsolute ) )
		return false;
	return replacement.Commit( false ) == 0;
}

bool BPathContainsSymlink( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	char szPath[ CPathString::k_cchMaxPath ];
	Q_strncpy( szPath, path.GetAbsolutePath(), sizeof( szPath ) );
	for ( ;; )
	{
		if ( IsLink( szPath ) )
			return true;
		char *pszSlash = strrchr( szPath, '/' );
		if ( !pszSlash || pszSlash == szPath )
			return false;
		*pszSlash = '\0';
	}
}
