// Entries of the wrong kind at the start's own state names, renamed aside; failed saves named.
#include "kestrelexe/updaterstateentries.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

namespace
{
// Names tried for one entry before giving up: damage does not repeat that often.
constexpr int k_cMaxAsideNames = 100;

// Renames without ever replacing what stands at the new name. A file system that cannot promise that
// (EINVAL) gets a look first, which leaves only a race with another process making that very name.
int RenameNoReplace( const char *pchFrom, const char *pchTo )
{
	if ( renameat2( AT_FDCWD, pchFrom, AT_FDCWD, pchTo, RENAME_NOREPLACE ) == 0 )
		return 0;
	if ( errno != EINVAL )
		return errno;
	struct stat st;
	if ( lstat( pchTo, &st ) == 0 )
		return EEXIST;
	return rename( pchFrom, pchTo ) == 0 ? 0 : errno;
}

const char *LastComponent( const char *pchPath )
{
	const char *pchSlash = strrchr( pchPath, '/' );
	return pchSlash ? pchSlash + 1 : pchPath;
}
} // namespace

const char *DescribeStateEntry( const struct stat &st )
{
	if ( S_ISDIR( st.st_mode ) )
	{
		if ( !( st.st_mode & S_IXUSR ) )
			return "a folder its owner cannot enter";
		if ( ( st.st_mode & ( S_IRUSR | S_IWUSR ) ) != ( S_IRUSR | S_IWUSR ) )
			return "a folder its owner cannot empty";
		return "a folder";
	}
	if ( S_ISREG( st.st_mode ) )
		return "a file";
	if ( S_ISLNK( st.st_mode ) )
		return "a symbolic link";
	if ( S_ISFIFO( st.st_mode ) )
		return "a named pipe";
	if ( S_ISSOCK( st.st_mode ) )
		return "a socket";
	return "a device";
}

CUtlString DescribeFailedSave( const char *pchPath, int nErrno )
{
	return CUtlString::FromFormat( "%s: %s (errno %d)", pchPath, strerror( nErrno ), nErrno );
}

bool BSetAsideStateEntry( const char *pchPath, const struct stat &st, const char *pchBelongs, const StateEntryLog_t &fnLog )
{
	int nErr = EEXIST;
	for ( int i = 1; i <= k_cMaxAsideNames && nErr == EEXIST; ++i )
	{
		const CUtlString strAside = i == 1 ? CUtlString::FromFormat( "%s.aside", pchPath ) : CUtlString::FromFormat( "%s.aside.%d", pchPath, i );
		nErr = RenameNoReplace( pchPath, strAside.Get() );
		if ( nErr == 0 )
		{
			fnLog( CUtlString::FromFormat( "Set aside %s: found %s where %s belongs; it is kept as %s", pchPath, DescribeStateEntry( st ),
				pchBelongs, LastComponent( strAside.Get() ) ).Get() );
			return true;
		}
	}
	fnLog( CUtlString::FromFormat( "Failed to set aside %s (found %s where %s belongs): %s (errno %d)", pchPath, DescribeStateEntry( st ),
		pchBelongs, strerror( nErr ), nErr ).Get() );
	errno = nErr;
	return false;
}

bool BSetAsideUnlessFile( const char *pchPath, const StateEntryLog_t &fnLog )
{
	struct stat st;
	if ( lstat( pchPath, &st ) != 0 )
		return errno == ENOENT;
	return S_ISREG( st.st_mode ) || BSetAsideStateEntry( pchPath, st, "a file", fnLog );
}

bool BSetAsideUnlessFolder( const char *pchPath, const StateEntryLog_t &fnLog )
{
	struct stat st;
	if ( lstat( pchPath, &st ) != 0 )
		return errno == ENOENT;
	return S_ISDIR( st.st_mode ) || BSetAsideStateEntry( pchPath, st, "a folder", fnLog );
}
