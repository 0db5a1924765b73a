// The holders of a file's flocks, from the kernel's lock list.
#include "kestrelexe/flockholders.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// Whether the pids of the lock list are this process's own: the list names a process as the pid
// namespace of its /proc sees it, and kill() takes a pid as this process's namespace does.
bool BProcIsOwnPidNamespace()
{
	char szPath[ 256 ], szSelf[ 32 ];
	snprintf( szPath, sizeof( szPath ), "%s/self", GetProcDir() );
	const ssize_t cch = readlink( szPath, szSelf, sizeof( szSelf ) - 1 );
	if ( cch <= 0 )
		return false;
	szSelf[ cch ] = '\0';
	char *pchEnd = nullptr;
	const long pid = strtol( szSelf, &pchEnd, 10 );
	return *pchEnd == '\0' && pid == long( getpid() );
}

// The holder whose status cannot be read: ended when the kernel knows no process of that pid (a live
// one of another user answers EPERM), else not told.
FlockHolder_t HolderWithoutStatus( long pid )
{
	FlockHolder_t holder;
	if ( BProcIsOwnPidNamespace() && kill( pid_t( pid ), 0 ) != 0 && errno == ESRCH )
		holder.m_eKind = FlockHolder_t::k_EEnded;
	return holder;
}

// The holder's credential from its status; a process that has ended but is not yet waited for (a
// zombie) holds nothing of its own any more.
FlockHolder_t HolderOf( long pid )
{
	FlockHolder_t holder;
	// 0: a process the list's pid namespace cannot see (ended, or of a namespace around it); -1: none.
	if ( pid <= 0 )
		return holder;
	char szPath[ 256 ];
	snprintf( szPath, sizeof( szPath ), "%s/%ld/status", GetProcDir(), pid );
	FILE *pFile = fopen( szPath, "re" );
	if ( !pFile )
		return HolderWithoutStatus( pid );
	bool bUid = false, bGid = false, bGroups = false, bEnded = false;
	std::vector< gid_t > vecGroups;
	unsigned nUid = 0, nGid = 0;
	char szLine[ 4096 ];
	while ( fgets( szLine, sizeof( szLine ), pFile ) )
	{
		if ( strncmp( szLine, "State:", 6 ) == 0 )
		{
			char chState = '\0';
			bEnded = sscanf( szLine + 6, " %c", &chState ) == 1 && ( chState == 'Z' || chState == 'X' );
		}
		else if ( strncmp( szLine, "Uid:", 4 ) == 0 )
			bUid = BFileSystemId( szLine + 4, &nUid );
		else if ( strncmp( szLine, "Gid:", 4 ) == 0 )
			bGid = BFileSystemId( szLine + 4, &nGid );
		else if ( strncmp( szLine, "Groups:", 7 ) == 0 )
		{
			std::istringstream ids( szLine + 7 );
			for ( unsigned nGroup; ids >> nGroup; )
				vecGroups.push_back( nGroup );
			bGroups = true;
		}
	}
	fclose( pFile );
	if ( bEnded )
		holder.m_eKind = FlockHolder_t::k_EEnded;
	else if ( bUid && bGid && bGroups )
	{
		holder.m_eKind = FlockHolder_t::k_EKnown;
		holder.m_Cred.m_uid = nUid;
		holder.m_Cred.m_vecGroups.push_back( nGid );
		holder.m_Cred.m_vecGroups.insert( holder.m_Cred.m_vecGroups.end(), vecGroups.begin(), vecGroups.end() );
	}
	return holder;
}

} // namespace

bool BReadFlockHolders( dev_t dev, ino_t ino, dev_t devFolder, std::vector< FlockHolder_t > *pHolders )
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
		// An overlay lists the locks of its files under its own device, which a look at its folders gives
		// and a look at a file of a lower layer may not; any other device holds another file (a pipe of
		// the same inode number keeps no start waiting).
		const dev_t devListed = makedev( uMajor, uMinor );
		if ( devListed == dev || devListed == devFolder )
			pHolders->push_back( HolderOf( pid ) );
	}
	fclose( pLocks );
	return true;
}
