// Words for what stands at a path, and renaming it aside under a free name.
#include "raro1/fileaside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "raro1/symlink.h"
#include "raro1/utlstring.h"
#include "zuza0/fileopenregular.h"

namespace
{
// Names tried for one entry before giving up: damage does not repeat that often.
constexpr int k_cAsideNames = 100;

// Renames without ever replacing what stands at the new name. A file system that cannot promise that
// (EINVAL) gets a look first, which leaves only a race with another process making that very name.
int RenameNoReplace( const char *pszFrom, const char *pszTo )
{
	if ( renameat2( AT_FDCWD, pszFrom, AT_FDCWD, pszTo, RENAME_NOREPLACE ) == 0 )
		return 0;
	if ( errno != EINVAL )
		return errno;
	struct stat st;
	if ( lstat( pszTo, &st ) == 0 )
		return EEXIST;
	return rename( pszFrom, pszTo ) == 0 ? 0 : errno;
}
} // namespace

CUtlString DescribeFileEntry( const char *pszPath, const struct stat &st )
{
	if ( S_ISLNK( st.st_mode ) )
	{
		CUtlString strTarget;
		if ( !BReadSymlink( pszPath, strTarget ) )
			return "a symbolic link";
		return CUtlString::FromFormat( "a symbolic link to '%s'", strTarget.Get() );
	}
	return DescribeFileKind( st.st_mode );
}

int RenameEntryAside( const char *pszPath, CUtlString &strAside )
{
	int nErr = EEXIST;
	for ( int i = 1; i <= k_cAsideNames && nErr == EEXIST; ++i )
	{
		strAside = i == 1 ? CUtlString::FromFormat( "%s.aside", pszPath ) : CUtlString::FromFormat( "%s.aside.%d", pszPath, i );
		nErr = RenameNoReplace( pszPath, strAside.Get() );
	}
	return nErr;
}
