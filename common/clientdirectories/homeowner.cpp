// Entries under the user's home, made, opened and removed as the home's user.
#include "common/clientdirectories/homeowner.h"

#include <fcntl.h>

#include <string>

#include "raro1/fileio_path.h"
#include "raro1/homeuserscope.h"

int OpenHomeEntry( const char *pchPath, int nFlags, mode_t nMode )
{
	const CHomeUserScope user( pchPath );
	// O_NOFOLLOW covers the last component alone; links in earlier folders are still followed,
	// under the identity the scope set.
	return user.BOk() ? open( pchPath, nFlags | O_NOFOLLOW, nMode ) : -1;
}

bool BCreateHomeDirRecursive( const char *pchPath )
{
	const CHomeUserScope user( pchPath );
	return user.BOk() && CreateDirRecursive( pchPath );
}

bool BCreateHomeDirForFile( const char *pchPath )
{
	std::string strDir( pchPath ? pchPath : "" );
	const size_t iSlash = strDir.find_last_of( '/' );
	// "marker" and "/marker" name no folder to make, and a null path, taken as empty, ends here
	// too: all count as success.
	if ( iSlash == std::string::npos || iSlash == 0 )
		return true;
	// "/home/u/Dot/marker" becomes "/home/u/Dot".
	strDir.resize( iSlash );
	return BCreateHomeDirRecursive( strDir.c_str() );
}

bool BRemoveHomeEntry( const char *pchPath )
{
	const CHomeUserScope user( pchPath );
	return user.BOk() && UnlinkFile( pchPath );
}
