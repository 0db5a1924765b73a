// Questions about paths: existence, kind, size, times, identity.

#include "raro1/fileio_path.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "raro1/pathstring.h"

namespace
{
// 0 or the errno of stat, taken before the path object is released.
int StatPathErrno( const char *pszPath, struct stat *pSt )
{
	// CPathString turns the caller's path into an absolute one, which is what stat is given.
	CPathString path( pszPath, nullptr );
	return stat( path.GetAbsolutePath(), pSt ) == 0 ? 0 : errno;
}

bool StatPath( const char *pszPath, struct stat *pSt )
{
	return StatPathErrno( pszPath, pSt ) == 0;
}
} // namespace

// lstat looks at the name itself, so a dangling link exists here, while the queries below use
// stat, follow the link and fail on it.
bool BFileExists( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	struct stat st;
	return lstat( path.GetAbsolutePath(), &st ) == 0;
}

bool BIsValidDirectory( const char *pszPath )
{
	struct stat st;
	return StatPath( pszPath, &st ) && S_ISDIR( st.st_mode );
}

// Judged by the mode bits alone, not by the caller's rights: 0544 is read-only, 0604 is not.
bool BIsFileReadOnly( const char *pszPath )
{
	struct stat st;
	return StatPath( pszPath, &st ) && ( st.st_mode & 0222 ) == 0;
}

bool BIsFileExecutable( const char *pszPath )
{
	struct stat st;
	// On a directory the execute bits mean search permission, so directories are ruled out first.
	return StatPath( pszPath, &st ) && !S_ISDIR( st.st_mode ) && ( st.st_mode & 0111 ) != 0;
}

// -1 covers a failed stat and anything but a regular file, so 0 means an empty file.
int64_t GetFileSize( const char *pszPath )
{
	struct stat st;
	if ( StatPath( pszPath, &st ) && S_ISREG( st.st_mode ) )
		return int64_t( st.st_size );
	return -1;
}

int64_t GetFileModificationTime( const char *pszPath )
{
	struct stat st;
	return StatPath( pszPath, &st ) ? int64_t( st.st_mtime ) : 0;
}

int64_t GetFileChangeTime( const char *pszPath )
{
	struct stat st;
	return StatPath( pszPath, &st ) ? int64_t( st.st_ctime ) : 0;
}

uint32_t GetFileSystemBlockSize( const char *pszPath )
{
	struct stat st;
	// The path goes to stat as given, without CPathString; null and failures answer 512.
	if ( !pszPath || stat( pszPath, &st ) != 0 )
		return 512;
	return uint32_t( st.st_blksize );
}

bool BIsSameFile( const char *pszPathA, const char *pszPathB )
{
	struct stat stA, stB;
	// An inode number is unique only within its device, so both must match; hard links to one file
	// do.
	return StatPath( pszPathA, &stA ) && StatPath( pszPathB, &stB ) && stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

// The result is cleared before stat, so a failure leaves no values from an earlier call.
int GetPathInfo( const char *pszPath, PathInfo_t *pInfo )
{
	*pInfo = PathInfo_t();
	struct stat st;
	if ( int nErr = StatPathErrno( pszPath, &st ) )
		return nErr;
	if ( ( st.st_mode & 0222 ) == 0 )
		pInfo->m_unFlags |= k_unPathInfoReadOnly;
	if ( S_ISDIR( st.st_mode ) )
		pInfo->m_unFlags |= k_unPathInfoDirectory;
	pInfo->m_nChangeTime = int64_t( st.st_ctime );
	pInfo->m_nAccessTime = int64_t( st.st_atime );
	pInfo->m_nModificationTime = int64_t( st.st_mtime );
	pInfo->m_cubSize = int64_t( st.st_size );
	return 0;
}
