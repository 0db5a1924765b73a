// Setting aside what is not the registry's file at its name.
#include "common/registry/registryentry.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "raro1/fileentrytext.h"
#include "raro1/utlstring.h"
#include "zuza0/dbg.h"

namespace
{
// Earlier finds keep their names; past this many the entry stays and is reported.
constexpr int k_cAsideNames = 100;

// Renames the entry itself (a link moves as a link) to a free name beside it, never over another
// entry. 0 with the new name in strAside, or the errno of the last rename.
int RenameAside( const char *pchPath, CUtlString &strAside )
{
	int nErr = EEXIST;
	for ( int i = 1; i <= k_cAsideNames && nErr == EEXIST; ++i )
	{
		strAside = i == 1 ? CUtlString::FromFormat( "%s.aside", pchPath ) : CUtlString::FromFormat( "%s.aside%d", pchPath, i );
		nErr = renameat2( AT_FDCWD, pchPath, AT_FDCWD, strAside.Get(), RENAME_NOREPLACE ) == 0 ? 0 : errno;
	}
	return nErr;
}
} // namespace

bool BWrongEntryAt( const char *pchPath, CUtlString *pstrFound )
{
	struct stat st;
	if ( lstat( pchPath, &st ) != 0 || S_ISREG( st.st_mode ) )
		return false;
	*pstrFound = DescribeFileEntry( pchPath, st );
	return true;
}

bool BRegistryNameHoldsFileOrNothing( const char *pchPath )
{
	CUtlString strFound;
	if ( !BWrongEntryAt( pchPath, &strFound ) )
		return true;
	CUtlString strAside;
	const int nErr = RenameAside( pchPath, strAside );
	if ( nErr == ENOENT )
		return true; // gone meanwhile
	if ( nErr != 0 )
	{
		SpewWarning( "The registry '%s' is %s, which could not be set aside: %s (errno %d); the registry is neither read nor saved there\n",
			pchPath, strFound.Get(), strerror( nErr ), nErr );
		return false;
	}
	SpewWarning( "The registry '%s' was %s: set it aside as '%s', and a new registry is made in its place\n", pchPath, strFound.Get(),
		strAside.Get() );
	return true;
}
