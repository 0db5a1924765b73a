// Setting aside what is not the registry's file at its name.
#include "common/registry/registryentry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "raro1/fileaside.h"
#include "raro1/utlstring.h"
#include "zuza0/dbg.h"

// Keeps the registry's names to regular files: the entry at a name is examined with lstat, so a
// link is judged as itself and not by its target. An lstat that fails counts as nothing there. The
// description is taken before the rename, while the entry still stands at its old name, and goes
// into whichever warning follows.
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
	const int nErr = RenameEntryAside( pchPath, strAside );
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
