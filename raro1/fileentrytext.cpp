// Words for what stands at a path.
#include "raro1/fileentrytext.h"

#include "raro1/symlink.h"
#include "raro1/utlstring.h"

// Picks words by the type bits of st, touching pszPath only to read a link's text; st must come
// from lstat, since stat follows links.
CUtlString DescribeFileEntry( const char *pszPath, const struct stat &st )
{
	if ( S_ISLNK( st.st_mode ) )
	{
		CUtlString strTarget;
		// Without a readable target the answer still names the kind.
		if ( !BReadSymlink( pszPath, strTarget ) )
			return "a symbolic link";
		return CUtlString::FromFormat( "a symbolic link to '%s'", strTarget.Get() );
	}
	if ( S_ISDIR( st.st_mode ) )
		return "a folder";
	if ( S_ISFIFO( st.st_mode ) )
		return "a pipe";
	if ( S_ISSOCK( st.st_mode ) )
		return "a socket";
	if ( S_ISCHR( st.st_mode ) || S_ISBLK( st.st_mode ) )
		return "a device";
	if ( S_ISREG( st.st_mode ) )
		return "a file";
	// Reached when no type matches, as for a mode of 0.
	return "an entry of unknown kind";
}
