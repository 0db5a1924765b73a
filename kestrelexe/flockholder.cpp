// The holder of a file's advisory lock and its user.
#include "kestrelexe/flockholder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kestrelexe/processhelpers.h"

namespace
{

// The real and effective uids from the "Uid:" line of the process's status (real, effective, saved,
// fs); false when the process is gone or its status cannot be read.
bool BReadHolderUids( long pid, uid_t *puidReal, uid_t *puidEffective )
{
	char szPath[ 256 ];
	snprintf( szPath, sizeof( szPath ), "%s/%ld/status", GetProcDir(), pid );
	FILE *pFile = fopen( szPath, "re" );
	if ( !pFile )
		return false;
	bool bFound = false;
	char szLine[ 256 ];
	while ( !bFound && fgets( szLine, sizeof( szLine ), pFile ) )
	{
		unsigned uReal = 0, uEffective = 0;
		bFound = strncmp( szLine, "Uid:", 4 ) == 0 && sscanf( szLine + 4, "%u %u", &uReal, &uEffective ) == 2;
		if ( bFound )
		{
			*puidReal = uReal;
			*puidEffective = uEffective;
		}
	}
	fclose( pFile );
	return bFound;
}

// Root, this process's own user and the file's owner can change the file anyway: waiting for them
// gives nothing away.
bool BMayChangeAnyway( uid_t uid, uid_t uidOwner )
{
	return uid == 0 || uid == geteuid() || uid == uidOwner;
}

} // namespace

bool BFlockHeldByForeignUser( int fd, uid_t *puidHolder )
{
	struct stat st = {};
	if ( fstat( fd, &st ) != 0 )
		return false;
	char szPath[ 256 ];
	snprintf( szPath, sizeof( szPath ), "%s/locks", GetProcDir() );
	FILE *pLocks = fopen( szPath, "re" );
	if ( !pLocks )
		return false;
	bool bForeign = false;
	char szLine[ 256 ];
	while ( !bForeign && fgets( szLine, sizeof( szLine ), pLocks ) )
	{
		// "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the device in hex. A process
		// blocked on the lock has "->" before the kind: it holds nothing yet, and the kind check skips it.
		char szKind[ 16 ];
		long pid = 0;
		unsigned uMajor = 0, uMinor = 0;
		unsigned long long ulInode = 0;
		if ( sscanf( szLine, "%*d: %15s %*s %*s %ld %x:%x:%llu", szKind, &pid, &uMajor, &uMinor, &ulInode ) != 5
			 || strcmp( szKind, "FLOCK" ) != 0 || uMajor != major( st.st_dev ) || uMinor != minor( st.st_dev ) || ulInode != st.st_ino
			 || pid <= 0 )
			continue;
		uid_t uidReal = 0, uidEffective = 0;
		if ( !BReadHolderUids( pid, &uidReal, &uidEffective ) )
			continue;
		bForeign = !BMayChangeAnyway( uidReal, st.st_uid ) && !BMayChangeAnyway( uidEffective, st.st_uid );
		if ( bForeign )
			*puidHolder = uidReal;
	}
	fclose( pLocks );
	return bForeign;
}
