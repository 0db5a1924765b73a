// Folders an update adds, as open as their parent.
#include "kestrelexe/addedfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "kestrelexe/accesscheck.h"
#include "kestrelexe/accesslist.h"

namespace
{

std::atomic< bool > s_bAddedFolderNoListsForTesting{ false };

constexpr mode_t k_modeFolderSpecial = S_ISGID | S_ISVTX;

// What a new folder is to be: its access list, the list it hands down (empty: none), and its setgid
// and sticky bits.
struct FolderRights_t
{
	AccessList_t m_Access;
	AccessList_t m_Default;
	mode_t m_modeSpecial = 0;
};

void SortInKernelOrder( AccessList_t *pList )
{
	std::sort( pList->begin(), pList->end(), []( const AccessEntry_t &a, const AccessEntry_t &b ) {
		return a.m_nTag != b.m_nTag ? a.m_nTag < b.m_nTag : a.m_nId < b.m_nId;
	} );
}

uint16_t PermOf( const AccessList_t &list, uint16_t nTag )
{
	for ( const AccessEntry_t &entry : list )
	{
		if ( entry.m_nTag == nTag )
			return entry.m_nPerm;
	}
	return 0;
}

// An entry of uid's own with nPerm, under the list's mask; a list without a mask gets one that lets the
// entry through and widens no one else (the owning group keeps its own entry).
void KeepUserEntry( AccessList_t *pList, uid_t uid, uint16_t nPerm )
{
	pList->erase( std::remove_if( pList->begin(), pList->end(),
					  [ & ]( const AccessEntry_t &entry ) { return entry.m_nTag == k_EAccessUser && entry.m_nId == uid; } ),
		pList->end() );
	pList->push_back( { k_EAccessUser, nPerm, uint32_t( uid ) } );
	if ( std::none_of( pList->begin(), pList->end(), []( const AccessEntry_t &entry ) { return entry.m_nTag == k_EAccessMask; } ) )
		pList->push_back( { k_EAccessMask, uint16_t( PermOf( *pList, k_EAccessOwningGroup ) | nPerm ), k_nAccessNoId } );
	SortInKernelOrder( pList );
}

// The rights a folder made in the parent stParent by own is to have: those the parent hands down, or its
// own bits, and an entry for its owner where that is another user.
FolderRights_t RightsFromParent( const struct stat &stParent, const AccessList_t &parentDefault, bool bLists, const AccessCredential_t &own )
{
	FolderRights_t rights;
	rights.m_Access = parentDefault.empty() ? AccessListOfMode( stParent.st_mode ) : parentDefault;
	rights.m_Default = parentDefault;
	rights.m_modeSpecial = stParent.st_mode & k_modeFolderSpecial;
	// Root may do anything in the folder anyway.
	if ( bLists && stParent.st_uid != own.m_uid && stParent.st_uid != 0 )
	{
		const uint16_t nOwner = uint16_t( ( stParent.st_mode >> 6 ) & 7 );
		KeepUserEntry( &rights.m_Access, stParent.st_uid, nOwner );
		if ( !rights.m_Default.empty() )
			KeepUserEntry( &rights.m_Default, stParent.st_uid, nOwner );
	}
	return rights;
}

// A folder of another group than the parent's: that group may do no more than others may in the parent.
void NarrowOwningGroup( AccessList_t *pList, uint16_t nOthers )
{
	for ( AccessEntry_t &entry : *pList )
	{
		if ( entry.m_nTag == k_EAccessOwningGroup )
			entry.m_nPerm &= nOthers;
	}
}

// Whether the folder fd has the rights (its setgid and sticky bits among them) as far as the file
// system keeps them.
bool BHasRights( int fd, const FolderRights_t &rights, bool bLists )
{
	struct stat st = {};
	AccessList_t access, deflt;
	if ( fstat( fd, &st ) != 0 )
		return false;
	if ( !bLists )
		return ( st.st_mode & 0777 ) == ModeOfAccessList( rights.m_Access );
	return ( st.st_mode & k_modeFolderSpecial ) == rights.m_modeSpecial && BReadAccessList( fd, st, &access ) && access == rights.m_Access
		   && BReadDefaultAccessList( fd, &deflt ) && deflt == rights.m_Default;
}

enum EShaped
{
	k_EShaped,
	k_EShapeFailed,
	k_EShapeLosesSetgid, // the kernel would take the setgid bit away from a maker outside the group
};

// Gives the folder fd that this start has just made (status st) the rights, each change checked.
EShaped ShapeFolder( int fd, const struct stat &st, const struct stat &stParent, FolderRights_t rights, bool bLists, const AccessCredential_t &own )
{
	if ( st.st_gid != stParent.st_gid && fchown( fd, uid_t( -1 ), stParent.st_gid ) != 0 )
	{
		NarrowOwningGroup( &rights.m_Access, uint16_t( stParent.st_mode & 7 ) );
		NarrowOwningGroup( &rights.m_Default, uint16_t( stParent.st_mode & 7 ) );
	}
	struct stat stNow = {};
	if ( fstat( fd, &stNow ) != 0 )
		return k_EShapeFailed;
	if ( !bLists )
	{
		// The mode alone: a maker outside a setgid folder's group loses the setgid bit to the kernel, and
		// the bits come first.
		const mode_t modeWanted = ModeOfAccessList( rights.m_Access ) | rights.m_modeSpecial;
		if ( ( stNow.st_mode & 0777 ) != ( modeWanted & 0777 ) && fchmod( fd, modeWanted ) != 0 )
			return k_EShapeFailed;
	}
	else
	{
		AccessList_t access, deflt;
		if ( !BReadAccessList( fd, stNow, &access ) || !BReadDefaultAccessList( fd, &deflt ) )
			return k_EShapeFailed;
		if ( access != rights.m_Access )
		{
			if ( ( stNow.st_mode & S_ISGID ) && own.m_uid != 0 && !own.BInGroup( stNow.st_gid ) )
				return k_EShapeLosesSetgid;
			if ( !BWriteAccessList( fd, rights.m_Access ) )
				return k_EShapeFailed;
		}
		if ( deflt != rights.m_Default && !BWriteDefaultAccessList( fd, rights.m_Default ) )
			return k_EShapeFailed;
	}
	if ( BHasRights( fd, rights, bLists ) )
		return k_EShaped;
	errno = EPERM; // every call answered, and still the folder is not what was asked for
	return k_EShapeFailed;
}

// Makes the folder pchName in fdParent, setgid, with the rights, where its maker is outside its group:
// made in a passing folder of the maker's (setgid as the parent) whose default list is the folder's
// access list, so the kernel gives it that list as it makes it, then moved into place. -1 with errno.
int MakeThroughPassingFolder( int fdParent, const char *pchName, const FolderRights_t &rights )
{
	static std::atomic< unsigned > s_nPassing{ 0 };
	char szPassing[ 64 ];
	snprintf( szPassing, sizeof( szPassing ), ".kestrel-adding.%ld.%u", long( getpid() ), s_nPassing.fetch_add( 1, std::memory_order_relaxed ) );
	if ( mkdirat( fdParent, szPassing, 0700 ) != 0 )
		return -1;
	int nResult = -1;
	const int fdPassing = openat( fdParent, szPassing, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC );
	if ( fdPassing >= 0 && BWriteDefaultAccessList( fdPassing, rights.m_Access )
		 && mkdirat( fdPassing, pchName, 0777 | ( rights.m_modeSpecial & S_ISVTX ) ) == 0 )
	{
		const int fd = openat( fdPassing, pchName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC );
		if ( fd < 0 || !BWriteDefaultAccessList( fd, rights.m_Default ) )
		{
		}
		else if ( !BHasRights( fd, rights, true ) )
			errno = EPERM; // made, but not with the rights asked for
		else if ( renameat2( fdPassing, pchName, fdParent, pchName, RENAME_NOREPLACE ) == 0 )
			nResult = 0;
		const int nErrno = errno;
		if ( fd >= 0 )
			close( fd );
		if ( nResult != 0 )
			unlinkat( fdPassing, pchName, AT_REMOVEDIR );
		errno = nErrno;
	}
	const int nErrno = errno;
	if ( fdPassing >= 0 )
		close( fdPassing );
	unlinkat( fdParent, szPassing, AT_REMOVEDIR );
	errno = nErrno;
	return nResult;
}

} // namespace

int MakeAddedFolder( int fdParent, const char *pchName )
{
	struct stat stParent = {};
	if ( fstat( fdParent, &stParent ) != 0 )
		return -1;
	// The parent's default list is read on a descriptor that may read it; a parent this start may not
	// read is left to mkdir, as before.
	bool bLists = false, bKnown = false;
	AccessList_t parentDefault;
	const int fdRead = openat( fdParent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC );
	if ( fdRead >= 0 )
	{
		bLists = !s_bAddedFolderNoListsForTesting.load( std::memory_order_relaxed ) && BReadDefaultAccessList( fdRead, &parentDefault );
		bKnown = bLists || s_bAddedFolderNoListsForTesting.load( std::memory_order_relaxed ) || errno == EOPNOTSUPP;
		close( fdRead );
	}
	if ( mkdirat( fdParent, pchName, 0777 | ( stParent.st_mode & S_ISVTX ) ) != 0 )
		return -1;
	if ( !bKnown )
		return 0;
	const AccessCredential_t own = OwnAccessCredential();
	const FolderRights_t rights = RightsFromParent( stParent, parentDefault, bLists, own );
	const int fd = openat( fdParent, pchName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC );
	struct stat st = {};
	EShaped eShaped = k_EShapeFailed;
	if ( fd >= 0 && fstat( fd, &st ) == 0 )
	{
		// Another writer's entry put in its place since (a link, its own folder) is not this start's to shape.
		if ( !S_ISDIR( st.st_mode ) || st.st_uid != own.m_uid )
		{
			close( fd );
			return 0;
		}
		eShaped = ShapeFolder( fd, st, stParent, rights, bLists, own );
	}
	const int nErrno = errno;
	if ( fd >= 0 )
		close( fd );
	if ( eShaped == k_EShaped )
		return 0;
	// Made whole or not at all: a later start that found it made would take it as it is.
	unlinkat( fdParent, pchName, AT_REMOVEDIR );
	if ( eShaped == k_EShapeLosesSetgid )
		return MakeThroughPassingFolder( fdParent, pchName, rights );
	errno = nErrno;
	return -1;
}

bool BMakeAddedFolderAtPath( const char *pchPath )
{
	std::string strPath( pchPath ? pchPath : "" );
	while ( strPath.size() > 1 && strPath.back() == '/' )
		strPath.pop_back();
	const size_t iSlash = strPath.rfind( '/' );
	const std::string strParent = iSlash == std::string::npos ? "." : iSlash == 0 ? "/" : strPath.substr( 0, iSlash );
	const std::string strName = iSlash == std::string::npos ? strPath : strPath.substr( iSlash + 1 );
	if ( strName.empty() || strName == "." || strName == ".." )
	{
		errno = EINVAL;
		return false;
	}
	const int fdParent = open( strParent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC );
	if ( fdParent < 0 )
		return false;
	// A folder made meanwhile by another start counts as made.
	struct stat st = {};
	const bool bMade = MakeAddedFolder( fdParent, strName.c_str() ) == 0
					   || ( errno == EEXIST && fstatat( fdParent, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW ) == 0 && S_ISDIR( st.st_mode ) );
	const int nErrno = errno;
	close( fdParent );
	errno = nErrno;
	return bMade;
}

void SetAddedFolderNoAccessListsForTesting( bool bNoAccessLists )
{
	s_bAddedFolderNoListsForTesting.store( bNoAccessLists, std::memory_order_relaxed );
}
