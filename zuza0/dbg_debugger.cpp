// The debugger test: the "TracerPid:" line of this process's status file, which stays open so that a
// failed assertion costs one rewind and a few line reads.
#include "zuza0/dbg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

namespace
{
// Plain C objects: usable from static destructors, never torn down.
pthread_mutex_t s_statusMutex = PTHREAD_MUTEX_INITIALIZER;
FILE *s_pStatusFile = nullptr;
pid_t s_pidStatusFile = 0;

// The open status file of the calling process. A fork()ed child holds its parent's file and opens its own.
FILE *StatusFile()
{
	const pid_t pid = getpid();
	if ( s_pStatusFile && s_pidStatusFile != pid )
	{
		fclose( s_pStatusFile );
		s_pStatusFile = nullptr;
	}
	if ( !s_pStatusFile )
	{
		char szPath[ 64 ];
		snprintf( szPath, sizeof( szPath ), "/proc/%d/status", static_cast< int >( pid ) );
		s_pStatusFile = fopen( szPath, "re" );
		s_pidStatusFile = pid;
	}
	return s_pStatusFile;
}
} // namespace

bool Plat_IsDebuggerPresent()
{
	static const char k_szTracerPid[] = "TracerPid:";
	constexpr size_t k_cchTracerPid = sizeof( k_szTracerPid ) - 1;

	bool bTraced = false;
	pthread_mutex_lock( &s_statusMutex );
	if ( FILE *pFile = StatusFile() )
	{
		rewind( pFile );
		fflush( pFile );
		char szLine[ 256 ];
		while ( fgets( szLine, sizeof( szLine ), pFile ) )
		{
			if ( strncasecmp( szLine, k_szTracerPid, k_cchTracerPid ) != 0 )
				continue;
			// The number follows the colon and one separating tab.
			const size_t cchLine = strlen( szLine );
			const char *pchValue = szLine + ( cchLine > k_cchTracerPid + 1 ? k_cchTracerPid + 1 : cchLine );
			bTraced = strtol( pchValue, nullptr, 10 ) != 0;
			break;
		}
	}
	pthread_mutex_unlock( &s_statusMutex );
	return bTraced;
}
