// Entries of the wrong kind at the start's own state names, renamed aside; failed saves named.
#include "kestrelexe/updaterstateentries.h"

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
