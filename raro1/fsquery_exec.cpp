// BFilesystemAllowsExecution: a probe script written under a fresh name and run without a shell.

#include "raro1/fsquery.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/childprogram_internal.h"
#include "raro1/fileio_internal.h"
#include "raro1/pathstring.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"
#include "zuza0/platform.h"

namespace
{
constexpr char k_szProbeScript[] = "#!/bin/sh\nexit 0\n";
// A freshly closed script can still be open for writing in a child another thread is forking.
constexpr int k_cBusyRetries = 100;

// Opens a new probe beside the fixed probe name; the exclusive create never follows a planted link
// and never reuses an entry someone else made. -1 with errno set, pszPath naming the probe that
// could not be made.
int CreateProbe( const char *pszDir, char *pszPath, size_t cchPath )
{
	// Joined as named: a backslash is a byte of a folder's name here, and turning it into a separator
	// would put the probe in another folder.
	char szFixed[ CPathString::k_cchMaxPath ];
	Q_strncpy( szFixed, pszDir, sizeof( szFixed ) );
	Q_AppendSlash( szFixed, sizeof( szFixed ) );
	Q_strncat( szFixed, ".kestrel_exec_test.sh", sizeof( szFixed ), -1 );
	const size_t cchStem = strlen( szFixed ) - strlen( ".sh" );
	for ( int nTry = 0; nTry < 100; ++nTry )
	{
		uint32_t unRandom;
		if ( const int nErr = FileIOInternal::DrawRandomForName( &unRandom ) )
		{
			Q_strncpy( pszPath, szFixed, cchPath );
			errno = nErr;
			return -1;
		}
		Q_snprintf( pszPath, cchPath, "%.*s.%08x.sh", int( cchStem ), szFixed, unRandom );
		int fd = open( pszPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700 );
		if ( fd >= 0 || errno != EEXIST )
			return fd;
	}
	return -1;
}
} // namespace

bool BFilesystemAllowsExecution( const char *pszDir )
{
	if ( !pszDir )
		return false;
	char szScript[ CPathString::k_cchMaxPath + 16 ];
	int fd = CreateProbe( pszDir, szScript, sizeof( szScript ) );
	if ( fd < 0 )
	{
		Plat_StderrPrintf( "Couldn't write %s: %s\n", szScript, strerror( errno ) );
		return false;
	}
	const bool bWritten = write( fd, k_szProbeScript, sizeof( k_szProbeScript ) - 1 ) == ssize_t( sizeof( k_szProbeScript ) - 1 )
						  && fchmod( fd, 0700 ) == 0;
	const int nWriteErrno = errno;
	FileIOInternal::CloseDescriptor( fd );
	if ( !bWritten )
	{
		Plat_StderrPrintf( "Couldn't write %s: %s\n", szScript, strerror( nWriteErrno ) );
		unlink( szScript );
		return false;
	}

	char szCommand[ sizeof( szScript ) + 2 ];
	Q_snprintf( szCommand, sizeof( szCommand ), "\"%s\"", szScript );
	const char *rgpszArgv[] = { szScript, nullptr };
	int nExitStatus = -1;
	ChildProgramInternal::ERunResult eResult = ChildProgramInternal::k_ERunNotStarted;
	for ( int nTry = 0; nTry <= k_cBusyRetries; ++nTry )
	{
		eResult = ChildProgramInternal::RunProgram( szScript, rgpszArgv, false, 0, nullptr, &nExitStatus );
		if ( eResult != ChildProgramInternal::k_ERunNotStarted || errno != ETXTBSY )
			break;
		const timespec pause = { 0, 1000000 };
		nanosleep( &pause, nullptr );
	}
	const int nRunErrno = errno;
	unlink( szScript );

	if ( eResult != ChildProgramInternal::k_ERunOk )
	{
		Plat_StderrPrintf( "Failed system(%s) in execute test: %d %s\n", szCommand, -1, strerror( nRunErrno ) );
		return false;
	}
	if ( nExitStatus != 0 )
	{
		Plat_StderrPrintf( "Failed system(%s) in execute test: %d\n", szCommand, nExitStatus );
		return false;
	}
	return true;
}
