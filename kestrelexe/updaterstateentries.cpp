// Entries of the wrong kind at the start's own state names, renamed aside; failed saves named.
#include "kestrelexe/updaterstateentries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "raro1/fileaside.h"

namespace
{
const char *LastComponent( const char *pchPath )
{
	const char *pchSlash = strrchr( pchPath, '/' );
	return pchSlash ? pchSlash + 1 : pchPath;
}
} // namespace

CUtlString DescribeFailedSave( const char *pchPath, int nErrno )
{
	return CUtlString::FromFormat( "%s: %s (errno %d)", pchPath, strerror( nErrno ), nErrno );
}

bool BSetAsideStateEntry( const char *pchPath, const struct stat &st, const char *pchBelongs, const StateEntryLog_t &fnLog )
{
	// Put in words before the move: a link's text is read by the name it stood at.
	const CUtlString strFound = DescribeFileEntry( pchPath, st );
	CUtlString strAside;
	const int nErr = RenameEntryAside( pchPath, strAside );
	if ( nErr == 0 )
	{
		fnLog( CUtlString::FromFormat( "Set aside %s: found %s where %s belongs; it is kept as %s", pchPath, strFound.Get(), pchBelongs,
			LastComponent( strAside.Get() ) ).Get() );
		return true;
	}
	fnLog( CUtlString::FromFormat( "Failed to set aside %s (found %s where %s belongs): %s (errno %d)", pchPath, strFound.Get(), pchBelongs,
		strerror( nErr ), nErr ).Get() );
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

bool BRestoreOwnFolderRights( const char *pchPath, const StateEntryLog_t &fnLog )
{
	// O_PATH needs no right on the folder itself; a link at the name is refused, not followed.
	const int fd = open( pchPath, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC );
	if ( fd < 0 )
		return true;
	struct stat st;
	if ( fstat( fd, &st ) != 0 || !S_ISDIR( st.st_mode ) || st.st_uid != geteuid() || ( st.st_mode & S_IRWXU ) == S_IRWXU )
	{
		close( fd );
		return true;
	}
	const CUtlString strFound = DescribeFileEntry( pchPath, st );
	const mode_t nMode = ( st.st_mode & 07777 ) | S_IRWXU;
	// An O_PATH descriptor takes no fchmod; its /proc name is the folder it was opened on, whatever
	// has been put at the path since.
	const CUtlString strSelf = CUtlString::FromFormat( "/proc/self/fd/%d", fd );
	int nErr = 0;
	if ( chmod( strSelf.Get(), nMode ) != 0 || fstat( fd, &st ) != 0 )
		nErr = errno;
	else if ( ( st.st_mode & 07777 ) != nMode )
		nErr = EPERM;
	close( fd );
	if ( nErr != 0 )
	{
		fnLog( CUtlString::FromFormat( "Failed to give %s its owner's rights back (found %s): %s (errno %d)", pchPath, strFound.Get(),
			strerror( nErr ), nErr ).Get() );
		errno = nErr;
		return false;
	}
	fnLog( CUtlString::FromFormat( "Gave %s its owner's rights back: found %s", pchPath, strFound.Get() ).Get() );
	return true;
}
