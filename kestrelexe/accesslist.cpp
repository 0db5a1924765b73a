// Access lists through their extended attribute, in the kernel's own format: a little-endian version
// word (2), then one 8-byte entry {tag, perm, id} each.
#include "kestrelexe/accesslist.h"

#include <endian.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace
{

constexpr char k_szAccessAttribute[] = "system.posix_acl_access";
constexpr char k_szDefaultAttribute[] = "system.posix_acl_default";
constexpr uint32_t k_nAccessListVersion = 2;
constexpr size_t k_cubAccessHeader = 4;
// Two bytes of tag, two of permissions and four of id, the offsets 0, 2 and 4 used when parsing
// and writing.
constexpr size_t k_cubAccessEntry = 8;

// An entry as the kernel reads it: the tags it knows, permission bits only, an id only where it names one.
bool BValidAccessEntry( const AccessEntry_t &entry )
{
	switch ( entry.m_nTag )
	{
	case k_EAccessUser:
	case k_EAccessGroup:
		return entry.m_nPerm <= 7;
	case k_EAccessOwner:
	case k_EAccessOwningGroup:
	case k_EAccessMask:
	case k_EAccessOthers:
		return entry.m_nPerm <= 7 && entry.m_nId == k_nAccessNoId;
	default:
		return false;
	}
}

// Refuses the whole list at the first bad entry. By then pList has been cleared and may hold the
// entries before it, so its content means nothing after false.
bool BParseAccessList( const std::vector< unsigned char > &vecBytes, AccessList_t *pList )
{
	uint32_t nVersion = 0;
	// The length check comes first because the unsigned subtraction would wrap on fewer than 4
	// bytes. 28 bytes hold 3 entries; 30 leave 2 over and are refused.
	if ( vecBytes.size() < k_cubAccessHeader || ( vecBytes.size() - k_cubAccessHeader ) % k_cubAccessEntry != 0 )
		return false;
	memcpy( &nVersion, vecBytes.data(), sizeof( nVersion ) );
	if ( le32toh( nVersion ) != k_nAccessListVersion )
		return false;
	pList->clear();
	for ( size_t iByte = k_cubAccessHeader; iByte < vecBytes.size(); iByte += k_cubAccessEntry )
	{
		uint16_t nTag = 0, nPerm = 0;
		uint32_t nId = 0;
		memcpy( &nTag, &vecBytes[ iByte ], sizeof( nTag ) );
		memcpy( &nPerm, &vecBytes[ iByte + 2 ], sizeof( nPerm ) );
		memcpy( &nId, &vecBytes[ iByte + 4 ], sizeof( nId ) );
		const AccessEntry_t entry = { le16toh( nTag ), le16toh( nPerm ), le32toh( nId ) };
		if ( !BValidAccessEntry( entry ) )
			return false;
		pList->push_back( entry );
	}
	return true;
}

// The list in the attribute pchName of fd; *pbNone when it has none (then the list is untouched).
bool BReadListAttribute( int fd, const char *pchName, AccessList_t *pList, bool *pbNone )
{
	*pbNone = false;
	std::vector< unsigned char > vecBytes;
	for ( ;; )
	{
		// A call with size 0 only reports the length. The attribute can change before the second
		// call, so the pair is repeated until a read fits or fails for another reason.
		const ssize_t cubNeeded = fgetxattr( fd, pchName, nullptr, 0 );
		if ( cubNeeded < 0 && errno == ENODATA )
		{
			*pbNone = true;
			return true;
		}
		if ( cubNeeded < 0 )
			return false;
		vecBytes.resize( size_t( cubNeeded ) );
		const ssize_t cubRead = fgetxattr( fd, pchName, vecBytes.data(), vecBytes.size() );
		if ( cubRead >= 0 )
		{
			// The list may have shrunk since it was measured; zero bytes left at the end would
			// parse as entries with tag 0 and spoil the list.
			vecBytes.resize( size_t( cubRead ) );
			break;
		}
		// ERANGE: the list grew between the two calls; ENODATA: it was removed meanwhile.
		if ( errno != ERANGE && errno != ENODATA )
			return false;
	}
	if ( BParseAccessList( vecBytes, pList ) )
		return true;
	// Parsing sets no errno, and callers are promised one with every false.
	errno = EINVAL;
	return false;
}

bool BWriteListAttribute( int fd, const char *pchName, const AccessList_t &list )
{
	std::vector< unsigned char > vecBytes( k_cubAccessHeader + list.size() * k_cubAccessEntry );
	const uint32_t nVersion = htole32( k_nAccessListVersion );
	memcpy( vecBytes.data(), &nVersion, sizeof( nVersion ) );
	size_t iByte = k_cubAccessHeader;
	for ( const AccessEntry_t &entry : list )
	{
		const uint16_t nTag = htole16( entry.m_nTag ), nPerm = htole16( entry.m_nPerm );
		const uint32_t nId = htole32( entry.m_nId );
		memcpy( &vecBytes[ iByte ], &nTag, sizeof( nTag ) );
		memcpy( &vecBytes[ iByte + 2 ], &nPerm, sizeof( nPerm ) );
		memcpy( &vecBytes[ iByte + 4 ], &nId, sizeof( nId ) );
		iByte += k_cubAccessEntry;
	}
	// Flags of 0 create the attribute or replace the one there.
	return fsetxattr( fd, pchName, vecBytes.data(), vecBytes.size(), 0 ) == 0;
}

} // namespace

AccessList_t AccessListOfMode( mode_t mode )
{
	// Mode 0750 gives owner 7, owning group 5 and others 0, already in tag order.
	return { { k_EAccessOwner, uint16_t( ( mode >> 6 ) & 7 ), k_nAccessNoId },
		{ k_EAccessOwningGroup, uint16_t( ( mode >> 3 ) & 7 ), k_nAccessNoId }, { k_EAccessOthers, uint16_t( mode & 7 ), k_nAccessNoId } };
}

bool BReadAccessList( int fd, const struct stat &st, AccessList_t *pList )
{
	bool bNone = false;
	if ( !BReadListAttribute( fd, k_szAccessAttribute, pList, &bNone ) )
		return false;
	// The mode is consulted only here, so st must be the status of this same fd.
	if ( bNone )
		*pList = AccessListOfMode( st.st_mode );
	return true;
}

bool BReadDefaultAccessList( int fd, AccessList_t *pList )
{
	bool bNone = false;
	if ( !BReadListAttribute( fd, k_szDefaultAttribute, pList, &bNone ) )
		return false;
	// The attribute reader leaves the list untouched when there is none, so old entries are
	// cleared here.
	if ( bNone )
		pList->clear();
	return true;
}

bool BWriteDefaultAccessList( int fd, const AccessList_t &list )
{
	if ( !list.empty() )
		return BWriteListAttribute( fd, k_szDefaultAttribute, list );
	// ENODATA means there was no default list to remove, which is the state asked for.
	return fremovexattr( fd, k_szDefaultAttribute ) == 0 || errno == ENODATA;
}

bool BWriteAccessList( int fd, const AccessList_t &list )
{
	return BWriteListAttribute( fd, k_szAccessAttribute, list );
}

mode_t ModeOfAccessList( const AccessList_t &list )
{
	mode_t modeOwner = 0, modeGroup = 0, modeMask = 0, modeOthers = 0;
	bool bMask = false;
	for ( const AccessEntry_t &entry : list )
	{
		if ( entry.m_nTag == k_EAccessOwner )
			modeOwner = entry.m_nPerm;
		else if ( entry.m_nTag == k_EAccessOwningGroup )
			modeGroup = entry.m_nPerm;
		else if ( entry.m_nTag == k_EAccessMask )
		{
			modeMask = entry.m_nPerm;
			bMask = true;
		}
		else if ( entry.m_nTag == k_EAccessOthers )
			modeOthers = entry.m_nPerm;
	}
	// With owner 7, owning group 5, mask 1 and others 0 the result is 0710; without the mask it is
	// 0750.
	return ( modeOwner << 6 ) | ( ( bMask ? modeMask : modeGroup ) << 3 ) | modeOthers;
}

AccessList_t AccessListAsJudged( const AccessList_t &list )
{
	for ( const AccessEntry_t &entry : list )
	{
		// Owner 7, a named user 7, owning group 5, mask 0 and others 4 become mode 0704. The named
		// entry is gone, so that user is judged as others and gets 4, or as the owning group and
		// gets 0 if a member of it.
		if ( entry.m_nTag == k_EAccessMask && entry.m_nPerm == 0 )
			return AccessListOfMode( ModeOfAccessList( list ) );
	}
	return list;
}
