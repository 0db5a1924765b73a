// Changes to the file tree: permissions, times, directories, deletion, renames, unique names, sizes.

#include "raro1/fileio_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "raro1/fileio_internal.h"
#include "raro1/fileio_posix.h"
#include "raro1/pathstring.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"
#include "zuza0/qprof.h"

namespace
{

// Uses lstat, so a dangling link counts as something there; IsDirectory below follows links.
bool Exists( const char *pszAbsolute )
{
	struct stat st;
	return lstat( pszAbsolute, &st ) == 0;
}

bool IsDirectory( const char *pszAbsolute )
{
	struct stat st;
	return stat( pszAbsolute, &st ) == 0 && S_ISDIR( st.st_mode );
}
} // namespace

bool BSetFileWritable( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	struct stat st;
	if ( stat( path.GetAbsolutePath(), &st ) != 0 )
		return false;
	if ( st.st_mode & S_IWUSR )
		return true;
	// The mask 07777 drops the file type and keeps the other bits: 0544 becomes 0744.
	return chmod( path.GetAbsolutePath(), ( st.st_mode & 07777 ) | S_IWUSR ) == 0;
}

bool BSetFileReadOnly( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	struct stat st;
	if ( stat( path.GetAbsolutePath(), &st ) != 0 )
		return false;
	if ( !( st.st_mode & S_IWUSR ) )
		return true;
	// Only the owner's write bit is cleared: 0744 becomes 0544.
	return chmod( path.GetAbsolutePath(), ( st.st_mode & 07777 ) & ~S_IWUSR ) == 0;
}

bool BSetFileTime( const char *pszPath, int64_t t )
{
	CPathString path( pszPath, nullptr );
	utimbuf times;
	times.actime = time_t( t );
	times.modtime = time_t( t );
	return utime( path.GetAbsolutePath(), &times ) == 0;
}

bool BTouchFile( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	// Null makes utime set both times to now. A missing file goes on to be created.
	if ( Exists( path.GetAbsolutePath() ) && utime( path.GetAbsolutePath(), nullptr ) == 0 )
		return true;
	// The result is not looked at, since the open below decides.
	BCreateDirectoryForFile( path.GetAbsolutePath() );
	// Without O_TRUNC a file already there keeps its contents.
	int fd = open( path.GetAbsolutePath(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666 );
	if ( fd < 0 )
		return false;
	FileIOInternal::CloseDescriptor( fd );
	return true;
}

bool BIsDirectoryWritable( const char *pszDir )
{
	CPathString dir( pszDir, nullptr );
	if ( !IsDirectory( dir.GetAbsolutePath() ) )
		return false;

	// The probe is created exclusively, so an entry that appears under its name is never touched or
	// removed by mistake.
	for ( int nTry = 0; nTry < 100; ++nTry )
	{
		uint32_t unRandom;
		if ( FileIOInternal::DrawRandomForName( &unRandom ) != 0 )
			return false;
		// The 32 extra bytes hold "/.temp_write_" (13), up to 8 hex digits and the terminator, 22
		// in all.
		char szProbe[ CPathString::k_cchMaxPath + 32 ];
		Q_snprintf( szProbe, sizeof( szProbe ), "%s%c.temp_write_%x", dir.GetAbsolutePath(), '/', unRandom );
		int fd = open( szProbe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666 );
		if ( fd < 0 )
		{
			// A taken name says nothing about the directory, so another is drawn; any other error
			// means the probe cannot be made.
			if ( errno == EEXIST )
				continue;
			return false;
		}
		FileIOInternal::CloseDescriptor( fd );
		unlink( szProbe );
		return true;
	}
	return false;
}

bool BCreateDirectory( const char *pszPath )
{
	return BCreateDirectoryWithMode( pszPath, 0777 );
}

bool BCreateDirectoryWithMode( const char *pszPath, uint32_t nMode )
{
	CQProfScope scope( "BCreateDirectory", 0 );
	CPathString path( pszPath, nullptr );
	// When mkdir fails, errno is tested before IsDirectory runs, because its stat may overwrite
	// it.
	if ( mkdir( path.GetAbsolutePath(), ( mode_t )nMode ) == 0 )
		return true;
	// Something already there only counts when it is a directory (or a link to one).
	return errno == EEXIST && IsDirectory( path.GetAbsolutePath() );
}

bool CreateDirRecursive( const char *pszPath )
{
	return CreateDirRecursiveWithMode( pszPath, 0777 );
}

bool CreateDirRecursiveWithMode( const char *pszPath, uint32_t nMode )
{
	return FileIOInternal::CreateDirectories( pszPath, mode_t( nMode ), false ) == 0;
}

bool BCreateDirectoryForFile( const char *pszPath )
{
	return FileIOInternal::CreateDirectoriesForFile( pszPath, false ) == 0;
}

// Makes pszPath and its missing parents. The answer is 0 or an errno value, which is also left in
// errno. With bSyncMade each new level is synced into its parent.
int FileIOInternal::CreateDirectories( const char *pszPath, mode_t nMode, bool bSyncMade )
{
	CPathString path( pszPath, nullptr );
	const char *pszAbsolute = path.GetAbsolutePath();
	if ( !pszAbsolute[ 0 ] )
		return errno = ENOENT;
	if ( IsDirectory( pszAbsolute ) )
		return 0;

	char szPath[ CPathString::k_cchMaxPath ];
	// A copy that may be written to: both loops cut it at a slash with a terminator and then put
	// the slash back.
	Q_strncpy( szPath, pszAbsolute, sizeof( szPath ) );
	const size_t len = strlen( szPath );

	// Deepest existing ancestor first, then every level below it in order. A level made is synced into
	// its parent before the next goes into it: the first that was there records the top one made.
	size_t iStart = 0;
	// Walks back from the end. For "/s/a/b/c" where only "/s/a" exists, it tests "/s/a/b", then
	// "/s/a", and stops with iStart at 4. If nothing is found, iStart stays 0 and the levels are
	// made from the root down.
	for ( size_t i = len; i-- > 1; )
	{
		if ( szPath[ i ] != '/' )
			continue;
		szPath[ i ] = '\0';
		const bool bExists = Exists( szPath );
		szPath[ i ] = '/';
		if ( bExists )
		{
			iStart = i;
			break;
		}
	}
	int nErr = 0;
	// Goes on with the same example: the slash at 6 makes "/s/a/b", and i == len (8) makes the
	// whole path. An EEXIST on the way is passed over, as someone else may have made that level
	// meanwhile.
	for ( size_t i = iStart + 1; i <= len; ++i )
	{
		if ( i < len && szPath[ i ] != '/' )
			continue;
		szPath[ i ] = '\0';
		int nSyncErr = 0;
		nErr = mkdir( szPath, nMode ) == 0 ? 0 : errno;
		if ( nErr == 0 && bSyncMade )
			nSyncErr = SyncDirectoryOf( AT_FDCWD, szPath );
		// Put back before any return or the next level; at the end of the string there is no slash
		// to restore.
		if ( i < len )
			szPath[ i ] = '/';
		if ( nSyncErr != 0 )
			return errno = nSyncErr;
		// A level that could not be made is the cause; the ENOENT of every level below it is not.
		if ( i < len && nErr != 0 && nErr != EEXIST )
			return errno = nErr;
	}
	// Something already there only counts when it is a directory (or a link to one).
	if ( nErr == 0 || ( nErr == EEXIST && IsDirectory( szPath ) ) )
		return 0;
	// The last name is taken by something that is not a directory, so EEXIST becomes ENOTDIR.
	return errno = nErr == EEXIST ? ENOTDIR : nErr;
}

int FileIOInternal::CreateDirectoriesForFile( const char *pszPath, bool bSyncMade )
{
	if ( !pszPath )
		return errno = EINVAL;
	char szDir[ CPathString::k_cchMaxPath ];
	Q_strncpy( szDir, pszPath, sizeof( szDir ) );
	// Cuts off the file name, so only the directories before it are made.
	Q_StripFilename( szDir );
	return CreateDirectories( szDir, 0777, bSyncMade );
}

bool UnlinkFile( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	return unlink( path.GetAbsolutePath() ) == 0;
}

bool BDeleteFile( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	const char *pszAbsolute = path.GetAbsolutePath();
	// A path that could not be formed names nothing that could be called deleted.
	if ( !pszAbsolute[ 0 ] )
		return false;
	// A missing file counts as deleted. Exists does not follow links, so a dangling link that
	// could not be removed is not mistaken for a missing file.
	if ( unlink( pszAbsolute ) == 0 || !Exists( pszAbsolute ) )
		return true;
	BSetFileWritable( pszAbsolute );
	// A directory fails here again, so the answer for it is false.
	return unlink( pszAbsolute ) == 0;
}

bool BRemoveDirectory( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	BSetFileWritable( path.GetAbsolutePath() );
	// rmdir removes only an empty directory.
	return rmdir( path.GetAbsolutePath() ) == 0;
}

bool BRenameFile( const char *pszFrom, const char *pszTo )
{
	CPathString from( pszFrom, nullptr );
	CPathString to( pszTo, nullptr );
	// rename replaces a file already at the destination.
	return rename( from.GetAbsolutePath(), to.GetAbsolutePath() ) == 0;
}

bool BCreateHardLink( const char *pszFrom, const char *pszTo )
{
	CPathString from( pszFrom, nullptr );
	CPathString to( pszTo, nullptr );
	// Unlike rename, link fails when the new name is taken.
	return link( from.GetAbsolutePath(), to.GetAbsolutePath() ) == 0;
}

// Finds a name that is free at the time of the check and creates nothing. When false is answered,
// out is left unchanged.
bool BMakeUniqueFileName( CUtlString &out, const char *pszPath )
{
	if ( !BFileExists( pszPath ) )
	{
		out = pszPath;
		return true;
	}
	char szExtension[ 20 ];
	char szRest[ CPathString::k_cchMaxPath ];
	Q_ExtractFileExtension( pszPath, szExtension, sizeof( szExtension ) );
	Q_StripExtension( pszPath, szRest, sizeof( szRest ) );
	// Tries 1 to 499: "report.txt" gives "report (1).txt", then "report (2).txt". The dot is
	// always written, so "noext" gives "noext (1).".
	for ( int n = 1; n < 500; ++n )
	{
		char szCandidate[ sizeof( szRest ) + sizeof( szExtension ) + 16 ];
		Q_snprintf( szCandidate, sizeof( szCandidate ), "%s (%d).%s", szRest, n, szExtension );
		if ( !BFileExists( szCandidate ) )
		{
			out = szCandidate;
			return true;
		}
	}
	return false;
}

bool BSetFileSize( const char *pszPath, uint64_t size )
{
	const char *pszNoBeneath = nullptr;
	int fd = -1;
	// The file is opened first; its directories are made only when that fails, and then the open
	// is tried once more.
	if ( PosixFileOpen( pszPath, k_nFileAccessWrite, false, k_nFileCreateIfMissing, 0, &fd, &pszNoBeneath ) != 0 )
	{
		char szDir[ 8096 ];
		Q_ExtractFilePath( pszPath, szDir, sizeof( szDir ) );
		CreateDirRecursive( szDir );
		if ( PosixFileOpen( pszPath, k_nFileAccessWrite, false, k_nFileCreateIfMissing, 0, &fd, &pszNoBeneath ) != 0 )
			return false;
	}
	bool bResult = true;
	// fallocate reserves the space but never shortens a file, so ftruncate sets the final size: a
	// file of 65536 bytes set to 10 is cut there. Size 0 skips fallocate, which rejects a zero
	// length. If the space cannot be reserved, ftruncate is not called.
	if ( size > 0 && fallocate( fd, 0, 0, off_t( size ) ) != 0 )
		bResult = false;
	else
		bResult = ftruncate( fd, off_t( size ) ) == 0;
	PosixFileClose( fd );
	return bResult;
}
