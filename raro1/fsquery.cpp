// Mount table, device and file-system kind queries.

#include "raro1/fsquery.h"

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "raro1/dirtree.h"
#include "raro1/fileio_path.h"
#include "raro1/pathstring.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// The pointer is kept, not a copy of the text, so whoever sets a root must keep its string alive
// while path queries run.
std::atomic< const char * > s_pszPlatformRoot{ nullptr };
std::atomic< StatfsFunc_t > s_pfnStatfs{ nullptr };

constexpr long k_nMsdosMagic = 0x4d44;
// ext2, ext3 and ext4 share this magic number, so a match can't tell them apart.
constexpr long k_nExtMagic = 0xef53;
constexpr long k_nBtrfsMagic = 0x9123683e;
constexpr long k_nBcachefsMagic = 0xca451a4e;

// Leaves *pnType alone on failure, so callers must test the result before reading the type. A null
// path fails before either the hook or the real statfs is called.
bool BStatfsType( const char *pszPath, long *pnType )
{
	struct statfs sfs;
	memset( &sfs, 0, sizeof( sfs ) );
	StatfsFunc_t pfn = s_pfnStatfs.load();
	if ( !pszPath || ( pfn ? pfn( pszPath, &sfs ) : statfs( pszPath, &sfs ) ) != 0 )
		return false;
	*pnType = long( sfs.f_type );
	return true;
}
} // namespace

void PlatformPath( const char *pszSystemPath, char *pszOut, size_t cchOut )
{
	const char *pszRoot = s_pszPlatformRoot.load();
	Q_snprintf( pszOut, cchOut, "%s%s", pszRoot ? pszRoot : "", pszSystemPath );
}

void SetPlatformRootForTesting( const char *pszRoot )
{
	// An empty root is stored as null, the same state as having no override.
	s_pszPlatformRoot.store( pszRoot && *pszRoot ? pszRoot : nullptr );
}

void SetStatfsForTesting( StatfsFunc_t pfn )
{
	s_pfnStatfs.store( pfn );
}

// Fills pBuf with mount directories back to back, each with its terminator, and returns the bytes
// used, terminators included. No extra terminator closes the list, so the return value marks its
// end. Zero means no table opened or nothing was written.
uint32_t GetAvailableDrives( char *pBuf, int cubBuf )
{
	char szTable[ CPathString::k_cchMaxPath ];
	PlatformPath( "/proc/mounts", szTable, sizeof( szTable ) );
	FILE *pTable = setmntent( szTable, "r" );
	if ( !pTable )
	{
		PlatformPath( "/etc/mtab", szTable, sizeof( szTable ) );
		pTable = setmntent( szTable, "r" );
	}
	if ( !pTable )
		return 0;

	uint32_t cubWritten = 0;
	struct mntent entry;
	char rgchLine[ 4 * CPathString::k_cchMaxPath ];
	while ( getmntent_r( pTable, &entry, rgchLine, sizeof( rgchLine ) ) )
	{
		// Entries such as proc or tmpfs name no device path and are passed over.
		if ( entry.mnt_fsname[ 0 ] != '/' )
			continue;
		const size_t cubDir = strlen( entry.mnt_dir ) + 1;
		// A directory that doesn't fit is skipped whole and the scan goes on, so a later, shorter
		// one may still be stored. With 10 bytes, a 29-byte entry is dropped and a following
		// 3-byte "/b" is kept.
		if ( !pBuf || cubBuf <= 0 || cubWritten + cubDir > uint32_t( cubBuf ) )
			continue;
		memcpy( pBuf + cubWritten, entry.mnt_dir, cubDir );
		cubWritten += uint32_t( cubDir );
	}
	endmntent( pTable );
	return cubWritten;
}

bool BIsFixedDisk( const char *pszPath )
{
	struct stat st;
	if ( !pszPath || stat( pszPath, &st ) != 0 )
		return false;
	char szDev[ CPathString::k_cchMaxPath ];
	PlatformPath( "/dev", szDev, sizeof( szDev ) );
	DIR *pDir = opendir( szDev );
	if ( !pDir )
		return false;
	bool bFixed = false;
	while ( struct dirent *pEntry = readdir( pDir ) )
	{
		if ( pEntry->d_type != DT_BLK )
			continue;
		char szNode[ CPathString::k_cchMaxPath ];
		Q_snprintf( szNode, sizeof( szNode ), "%s/%s", szDev, pEntry->d_name );
		struct stat stNode;
		// A node's own number is in st_rdev, while st_dev of the queried path names the device its
		// file system is on; equality links the two. The first match settles the answer.
		if ( stat( szNode, &stNode ) == 0 && stNode.st_rdev == st.st_dev )
		{
			bFixed = strncmp( pEntry->d_name, "sd", 2 ) == 0 || strncmp( pEntry->d_name, "dm", 2 ) == 0;
			break;
		}
	}
	closedir( pDir );
	return bFixed;
}

// False also covers a null path or a failed stat, so it doesn't prove that the two file systems
// differ.
bool BIsSameFilesystem( const char *pszPathA, const char *pszPathB )
{
	struct stat stA, stB;
	return pszPathA && pszPathB && stat( pszPathA, &stA ) == 0 && stat( pszPathB, &stB ) == 0 && stA.st_dev == stB.st_dev;
}

bool BIsFATFileSystem( const char *pszPath )
{
	long nType = 0;
	return BStatfsType( pszPath, &nType ) && nType == k_nMsdosMagic;
}

bool BIsExt4BtrfsOrBcachefs( const char *pszPath )
{
	long nType = 0;
	return BStatfsType( pszPath, &nType ) && ( nType == k_nExtMagic || nType == k_nBtrfsMagic || nType == k_nBcachefsMagic );
}

bool BCheckFileSystemType()
{
	AssertMsg( false, "Don't know how to check filesystem type on POSIX!" );
	return false;
}

CUtlString GetFileSystemStableId( const char *pszPath )
{
	if ( !BFileExists( pszPath ) || !BIsValidDirectory( pszPath ) )
	{
		AssertMsg( false, "GetFileSystemStableId requires a valid path" );
		SpewMsg( "GetFileSystemStableId requires a valid path: %s\n", pszPath ? pszPath : "" );
		return CUtlString();
	}
	CPathString path( pszPath, nullptr );
	struct stat st;
	if ( stat( path.GetAbsolutePath(), &st ) != 0 )
		return CUtlString();
	char szDir[ CPathString::k_cchMaxPath ];
	PlatformPath( "/dev/disk/by-uuid", szDir, sizeof( szDir ) );
	CUtlString id = FindDeviceNodeName( szDir, uint64_t( st.st_dev ) );
	// The UUID directory is tried first; the plain device directory is searched only if that gave
	// no name.
	if ( id.IsEmpty() )
	{
		PlatformPath( "/dev/", szDir, sizeof( szDir ) );
		id = FindDeviceNodeName( szDir, uint64_t( st.st_dev ) );
	}
	return id;
}
