// Files made by their own names in the user's directories: a link planted at one never leads a start
// (as the user, or as root with the user's HOME) to touch, create, empty or remove what it names, and
// a start as root with the user's HOME does all of it only as the user could.
#include "kestrelexe/markerfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/clientdirectories/homeowner.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/main.h"
#include "raro1/fileaside.h"
#include "raro1/fileio_path.h"
#include "raro1/homeuserscope.h"
#include "raro1/utlstring.h"
#include "zuza0/dbg.h"

namespace
{
// Two other starts may race this one for the same marker; beyond that something keeps replacing it.
constexpr int k_cMakeTries = 3;

void LogLine( const CUtlString &strLine )
{
	if ( CKestrelUpdater *pUpdater = GetUpdaterSingleton() )
		pUpdater->LogToBootstrapLog( strLine.Get() );
	else
		SpewWarning( "%s\n", strLine.Get() );
}

// Removes a wrong entry at the name by that name (a link goes, never what it names). A folder may hold
// the user's files: it stays.
bool BRemoveWrongEntry( const char *pchPath, const struct stat &st )
{
	const CUtlString strFound = DescribeFileEntry( pchPath, st );
	if ( S_ISDIR( st.st_mode ) )
	{
		LogLine( CUtlString::FromFormat( "'%s' is %s: left as it is, and no file is kept there", pchPath, strFound.Get() ) );
		return false;
	}
	if ( unlink( pchPath ) != 0 && errno != ENOENT )
	{
		const int nErr = errno;
		LogLine( CUtlString::FromFormat( "'%s' is %s, which could not be removed: %s (errno %d)", pchPath, strFound.Get(),
			strerror( nErr ), nErr ) );
		return false;
	}
	LogLine( CUtlString::FromFormat( "'%s' was %s: removed it by its name, to make the file anew", pchPath, strFound.Get() ) );
	return true;
}
} // namespace

bool BClearWrongEntryAt( const char *pchPath )
{
	const CHomeUserScope user( pchPath );
	if ( !user.BOk() )
		return false;
	struct stat st;
	if ( lstat( pchPath, &st ) != 0 || S_ISREG( st.st_mode ) )
		return true;
	return BRemoveWrongEntry( pchPath, st );
}

bool BTouchMarkerFile( const char *pchPath )
{
	const CHomeUserScope user( pchPath );
	int nErr = user.BOk() ? 0 : errno;
	for ( int nTry = 0; nTry < k_cMakeTries && user.BOk(); ++nTry )
	{
		if ( !BClearWrongEntryAt( pchPath ) )
			return false;
		// By the name alone: a link that took the file's place since is touched itself, never what it names.
		if ( utimensat( AT_FDCWD, pchPath, nullptr, AT_SYMLINK_NOFOLLOW ) == 0 )
			return true;
		nErr = errno;
		if ( nErr != ENOENT )
			break;
		BCreateHomeDirForFile( pchPath );
		// Only ever created: a link planted since the look fails the creation instead of being followed.
		const int fd = OpenHomeEntry( pchPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 );
		if ( fd >= 0 )
		{
			close( fd );
			return true;
		}
		nErr = errno;
		if ( nErr != EEXIST )
			break;
	}
	LogLine( CUtlString::FromFormat( "Could not make or refresh the marker '%s': %s (errno %d)", pchPath, strerror( nErr ), nErr ) );
	return false;
}
