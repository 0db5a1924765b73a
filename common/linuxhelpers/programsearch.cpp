// The PATH search.
#include "common/linuxhelpers/programsearch.h"

#include <cstdlib>
#include <cstring>

#include "raro1/fileio_path.h"

CUtlString FindProgramInPath( const char *pchName )
{
	if ( !pchName || !*pchName )
		return CUtlString();
	// As with exec, a name with a slash is a path already and PATH is not consulted.
	if ( strchr( pchName, '/' ) )
		return BIsFileExecutable( pchName ) ? CUtlString( pchName ) : CUtlString();
	const char *pchPath = getenv( "PATH" );
	if ( !pchPath )
		pchPath = "/bin:/usr/bin";
	for ( const char *pchEntry = pchPath;; )
	{
		const char *pchEnd = strchr( pchEntry, ':' );
		// The last entry has no colon and runs to the end of the string.
		const size_t cchEntry = pchEnd ? size_t( pchEnd - pchEntry ) : strlen( pchEntry );
		const CUtlString strCandidate = cchEntry == 0
			? CUtlString::FromFormat( "./%s", pchName )
			: CUtlString::FromFormat( "%.*s/%s", int( cchEntry ), pchEntry, pchName );
		if ( BIsFileExecutable( strCandidate.Get() ) )
			return strCandidate;
		if ( !pchEnd )
			break;
		// After a trailing colon this points at the terminator, so one more, empty entry is tried
		// as "./name".
		pchEntry = pchEnd + 1;
	}
	return CUtlString();
}
