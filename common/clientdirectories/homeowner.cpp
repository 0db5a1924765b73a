// Entries made under the user's home, given to the home's user on their own descriptors.
#include "common/clientdirectories/homeowner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "raro1/fileio_path.h"

namespace
{
// Tries at a name that another process makes or removes meanwhile.
constexpr int k_cOpenTries = 8;

// The home's text without trailing slashes, when pchPath is it or lies below it: its length, else 0.
size_t HomePrefixOf( const char *pchPath, const char *pchHome )
{
	size_t cchHome = strlen( pchHome );
	while ( cchHome > 1 && pchHome[ cchHome - 1 ] == '/' )
		--cchHome;
	if ( cchHome <= 1 || strncmp( pchPath, pchHome, cchHome ) != 0 )
		return 0;
	return pchPath[ cchHome ] == '\0' || pchPath[ cchHome ] == '/' ? cchHome : 0;
}

// The home's owner, and how much of pchPath names the home (as $HOME or, where the path was resolved
// through links, as the home's real path).
bool BFindHomeOwner( const char *pchPath, uid_t *puid, gid_t *pgid, std::string *pstrHome )
{
	const char *pchHome = getenv( "HOME" );
	if ( geteuid() != 0 || !pchPath || !pchHome || pchHome[ 0 ] != '/' )
		return false;
	size_t cchHome = HomePrefixOf( pchPath, pchHome );
	char szReal[ PATH_MAX ];
	if ( cchHome == 0 && realpath( pchHome, szReal ) )
		cchHome = HomePrefixOf( pchPath, szReal );
	struct stat st;
	if ( cchHome == 0 || stat( pchHome, &st ) != 0 || st.st_uid == geteuid() )
		return false;
	*puid = st.st_uid;
	*pgid = st.st_gid;
	long cchBuf = sysconf( _SC_GETPW_R_SIZE_MAX );
	std::vector< char > vecBuf( cchBuf > 16384 ? size_t( cchBuf ) : 16384 );
	struct passwd pw;
	struct passwd *pAccount = nullptr;
	if ( getpwuid_r( st.st_uid, &pw, vecBuf.data(), vecBuf.size(), &pAccount ) == 0 && pAccount )
		*pgid = pAccount->pw_gid;
	if ( pstrHome )
		pstrHome->assign( pchPath, cchHome );
	return true;
}

// The process's umask, read without changing it (other threads may be making files); where it cannot
// be read, the strictest one, so no entry gets a right the caller did not mean.
mode_t CurrentUmask()
{
	mode_t nMask = 077;
	if ( FILE *pFile = fopen( "/proc/self/status", "re" ) )
	{
		char szLine[ 256 ];
		while ( fgets( szLine, sizeof( szLine ), pFile ) )
		{
			unsigned int unMask = 0;
			if ( sscanf( szLine, "Umask: %o", &unMask ) == 1 )
			{
				nMask = mode_t( unMask ) & 0777;
				break;
			}
		}
		fclose( pFile );
	}
	return nMask;
}

// The entry was made with its owner's bits only: it gets the owner, then the bits it was asked for
// less the umask, and both are checked.
bool BGiveAndSetMode( int fd, uid_t uid, gid_t gid, mode_t nMode )
{
	struct stat st;
	if ( fchown( fd, uid, gid ) != 0 || fchmod( fd, nMode & ~CurrentUmask() & 07777 ) != 0 || fstat( fd, &st ) != 0 )
		return false;
	if ( st.st_uid != uid || st.st_gid != gid || ( st.st_mode & 07777 ) != ( nMode & ~CurrentUmask() & 07777 ) )
	{
		errno = EPERM;
		return false;
	}
	return true;
}

// Only a folder the user holds already gets entries of the user's: one that a link of the user's led
// to elsewhere (a system folder) gets root's, as it did before, so the user gains no entry there.
bool BFolderIsUsers( int fdDir, uid_t uid )
{
	struct stat st;
	return fstat( fdDir, &st ) == 0 && st.st_uid == uid;
}

// Makes the folder pchName in fdParent for the home's owner and answers a descriptor of it, or -1;
// EEXIST when someone else made it first.
int MakeHomeDirAt( int fdParent, const char *pchName, uid_t uid, gid_t gid )
{
	if ( !BFolderIsUsers( fdParent, uid ) )
	{
		if ( mkdirat( fdParent, pchName, 0777 ) != 0 )
			return -1;
		return openat( fdParent, pchName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC );
	}
	if ( mkdirat( fdParent, pchName, 0700 ) != 0 )
		return -1;
	// Entered as itself: a link put in its place since is refused, never given away.
	const int fd = openat( fdParent, pchName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC );
	if ( fd < 0 )
		return -1;
	if ( !BGiveAndSetMode( fd, uid, gid, 0777 ) )
	{
		const int nErr = errno;
		close( fd );
		unlinkat( fdParent, pchName, AT_REMOVEDIR );
		errno = nErr;
		return -1;
	}
	return fd;
}
} // namespace

bool BHomeOwnerFor( const char *pchPath, uid_t *puid, gid_t *pgid )
{
	return BFindHomeOwner( pchPath, puid, pgid, nullptr );
}

int OpenHomeEntry( const char *pchPath, int nFlags, mode_t nMode )
{
	nFlags |= O_NOFOLLOW;
	uid_t uid;
	gid_t gid;
	if ( !( nFlags & O_CREAT ) || !BHomeOwnerFor( pchPath, &uid, &gid ) )
		return open( pchPath, nFlags, nMode );
	// Made in the folder that was looked at, by its descriptor.
	const std::string strPath( pchPath );
	const size_t iSlash = strPath.find_last_of( '/' );
	const std::string strName = strPath.substr( iSlash + 1 );
	const int fdParent = open( iSlash == 0 ? "/" : strPath.substr( 0, iSlash ).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC );
	if ( fdParent < 0 )
		return -1;
	if ( !BFolderIsUsers( fdParent, uid ) )
	{
		const int fd = openat( fdParent, strName.c_str(), nFlags, nMode );
		const int nErr = errno;
		close( fdParent );
		errno = nErr;
		return fd;
	}
	// Made only exclusively, so that this call knows the file is its own; a file that stood there is
	// opened as it is, and keeps its owner.
	const bool bOnlyNew = nFlags & O_EXCL;
	int fd = -1;
	int nErr = EEXIST;
	for ( int nTry = 0; nTry < k_cOpenTries && fd < 0 && nErr == EEXIST; ++nTry )
	{
		fd = openat( fdParent, strName.c_str(), nFlags | O_EXCL, 0600 );
		nErr = fd < 0 ? errno : 0;
		if ( fd >= 0 && !BGiveAndSetMode( fd, uid, gid, nMode ) )
		{
			nErr = errno;
			close( fd );
			fd = -1;
			unlinkat( fdParent, strName.c_str(), 0 );
			break;
		}
		if ( fd >= 0 || nErr != EEXIST || bOnlyNew )
			break;
		fd = openat( fdParent, strName.c_str(), nFlags & ~( O_CREAT | O_EXCL ), 0 );
		// Removed again since the look: made anew.
		nErr = fd >= 0 ? 0 : errno == ENOENT ? EEXIST : errno;
	}
	close( fdParent );
	errno = nErr;
	return fd;
}

bool BCreateHomeDirRecursive( const char *pchPath )
{
	uid_t uid;
	gid_t gid;
	std::string strHome;
	if ( !BFindHomeOwner( pchPath, &uid, &gid, &strHome ) )
		return CreateDirRecursive( pchPath );
	int fd = open( strHome.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC );
	std::string strRest( pchPath + strHome.size() );
	size_t iStart = 0;
	while ( fd >= 0 && iStart < strRest.size() )
	{
		size_t iEnd = strRest.find( '/', iStart );
		if ( iEnd == std::string::npos )
			iEnd = strRest.size();
		const std::string strName = strRest.substr( iStart, iEnd - iStart );
		iStart = iEnd + 1;
		if ( strName.empty() || strName == "." )
			continue;
		int fdNext = -1;
		for ( int nTry = 0; nTry < k_cOpenTries && fdNext < 0; ++nTry )
		{
			// A level that stood there is passed through as it is, as CreateDirRecursive does.
			fdNext = openat( fd, strName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC );
			if ( fdNext >= 0 || errno != ENOENT )
				break;
			fdNext = MakeHomeDirAt( fd, strName.c_str(), uid, gid );
			if ( fdNext < 0 && errno != EEXIST )
				break;
		}
		const int nErr = errno;
		close( fd );
		fd = fdNext;
		errno = nErr;
	}
	if ( fd < 0 )
		return false;
	close( fd );
	return true;
}

bool BCreateHomeDirForFile( const char *pchPath )
{
	std::string strDir( pchPath ? pchPath : "" );
	const size_t iSlash = strDir.find_last_of( '/' );
	if ( iSlash == std::string::npos || iSlash == 0 )
		return true;
	strDir.resize( iSlash );
	return BCreateHomeDirRecursive( strDir.c_str() );
}
