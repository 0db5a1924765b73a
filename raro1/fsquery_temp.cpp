// The temporary directory, temporary file names and the path copy.

#include "raro1/fsquery.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/fileio_internal.h"
#include "raro1/pathstring.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"

bool GetTempDirectory( CUtlString &out )
{
	const char *pszTmp = getenv( "TMPDIR" );
	out = pszTmp ? pszTmp : "/tmp";
	return true;
}

bool BMakeTempFileName( CUtlString &out )
{
	CUtlString dir;
	GetTempDirectory( dir );
	char szTemplate[ CPathString::k_cchMaxPath ];
	if ( Q_snprintf( szTemplate, sizeof( szTemplate ), "%s/kestrelXXXXXX", dir.Get() ) != int( dir.Length() + 14 ) )
		return false;
	// The name is taken by creating the file: a name that is merely unused now could be claimed (or
	// planted as a link) by someone else before the caller opens it.
	int fd = mkostemp( szTemplate, O_CLOEXEC );
	if ( fd < 0 )
		return false;
	FileIOInternal::CloseDescriptor( fd );
	out = szTemplate;
	return true;
}

CUtlString PathToUtlString( const char *pszPath )
{
	return CUtlString( pszPath );
}
