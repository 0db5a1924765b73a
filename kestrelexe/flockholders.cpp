// The holders of a file's flocks, from the kernel's lock list.
#include "kestrelexe/flockholders.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "kestrelexe/processhelpers.h"

namespace
{

// The fourth id (the file-system one) of a "Uid:" or "Gid:" line's ids: real, effective, saved, fs.
bool BFileSystemId( const char *pchIds, unsigned *pnId )
{
	unsigned rgIds[ 4 ];
	if ( sscanf( pchIds, "%u %u %u %u", &rgIds[ 0 ], &rgIds[ 1 ], &rgIds[ 2 ], &rgIds[ 3 ] ) != 4 )
		return false;
	*pnId = rgIds[ 3 ];
	return true;
}

// The holder's ids from its status; unknown when the process is gone or its status cannot be read.
FlockHolder_t HolderOf( long pid )
{
	FlockHolder_t holder;
	if ( pid <= 0 )
		return holder;
	char szPath[ 256 ];
	snprintf( szPath, sizeof( szPath ), "%s/%ld/status", GetProcDir(), pid );
	FILE *pFile = fopen( szPath, "re" );
	if ( !pFile )
		return holder;
	bool bUid = false, bGid = false, bGroups = false;
	std::vector< gid_t > vecGroups;
	unsigned nGid = 0;
	char szLine[ 4096 ];
	while ( fgets( szLine, sizeof( szLine ), pFile ) )
	{
		unsigned nId = 0;
		if ( strncmp( szLine, "Uid:", 4 ) == 0 && BFileSystemId( szLine + 4, &nId ) )
		{
			holder.m_uid = nId;
			bUid = true;
		}
		else if ( strncmp( szLine, "Gid:", 4 ) == 0 && BFileSystemId( szLine + 4, &nGid ) )
			bGid = true;
		else if ( strncmp( szLine, "Groups:", 7 ) == 0 )
		{
			std::istringstream ids( szLine + 7 );
			for ( unsigned nGroup; ids >> nGroup; )
				vecGroups.push_back( nGroup );
			bGroups = true;
		}
	}
	fclose( pFile );
	holder.m_bKnown = bUid && bGid && bGroups;
	holder.m_vecGroups.push_back( nGid );
	holder.m_vecGroups.insert( holder.m_vecGroups.end(), vecGroups.begin(), vecGroups.end() );
	return holder;
}

} // namespace

bool BReadFlockHolders( dev_t dev, ino_t ino, std::vector< FlockHolder_t > *pHolders )
{
	pHolders->clear();
	char szPath[ 256 ];
	snprintf( szPath, sizeof( szPath ), "%s/locks", GetProcDir() );
	FILE *pLocks = fopen( szPath, "re" );
	if ( !pLocks )
		return false;
	char szLine[ 512 ];
	while ( fgets( szLine, sizeof( szLine ), pLocks ) )
	{
		// "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the device in hex. A process
		// queued for the lock has "->" before the kind: it holds nothing yet, and the kind check skips it.
		char szKind[ 16 ];
		long pid = 0;
		unsigned uMajor = 0, uMinor = 0;
		unsigned long long ullInode = 0;
		if ( sscanf( szLine, "%*d: %15s %*s %*s %ld %x:%x:%llu", szKind, &pid, &uMajor, &uMinor, &ullInode ) != 5
			 || strcmp( szKind, "FLOCK" ) != 0 || ullInode != ino )
			continue;
		// The same inode of another device is most likely another file; but some file systems (an overlay)
		// list another device than the one a look at the file gives, so its holder counts as unknown.
		pHolders->push_back( uMajor == major( dev ) && uMinor == minor( dev ) ? HolderOf( pid ) : FlockHolder_t() );
	}
	fclose( pLocks );
	return true;
}
