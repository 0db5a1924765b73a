// The stream form of the platform core's non-blocking open of a regular file.
#include "raro1/fileopenregular.h"

#include "raro1/fileio_internal.h"

using FileIOInternal::CloseKeepingErrno;

FILE *OpenRegularFileStream( const char *pszPath, bool bFollowLink, ERegularFileOpen *peOpen, struct stat *pst )
{
	int fd;
	*peOpen = OpenRegularFileForReading( pszPath, bFollowLink, 0, &fd, pst );
	if ( *peOpen != ERegularFileOpen::Opened )
		return nullptr;
	FILE *pFile = fdopen( fd, "r" );
	if ( !pFile )
	{
		CloseKeepingErrno( fd );
		*peOpen = ERegularFileOpen::Failed;
	}
	return pFile;
}
