// The POSIX access list of an open file or folder (its "system.posix_acl_access" extended attribute,
// or the list its mode bits stand for when it has none), and the default list a folder hands down, read
// and written on a descriptor only. Plain values; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <vector>

// Entry tags and permission bits as the kernel's access lists use them.
enum EAccessTag : uint16_t
{
	k_EAccessOwner = 0x01,
	k_EAccessUser = 0x02,
	k_EAccessOwningGroup = 0x04,
	k_EAccessGroup = 0x08,
	k_EAccessMask = 0x10,
	k_EAccessOthers = 0x20,
};
inline constexpr uint16_t k_nAccessRead = 4;
inline constexpr uint16_t k_nAccessWrite = 2;
inline constexpr uint16_t k_nAccessExecute = 1;
// The id of an entry that names no one (owner, owning group, mask, others).
inline constexpr uint32_t k_nAccessNoId = 0xffffffffu;

struct AccessEntry_t
{
	uint16_t m_nTag;
	uint16_t m_nPerm;
	uint32_t m_nId;

	bool operator==( const AccessEntry_t & ) const = default;
};

// In the kernel's order: by tag, then by id.
using AccessList_t = std::vector< AccessEntry_t >;

// The list that the mode bits alone stand for (owner, owning group, others).
AccessList_t AccessListOfMode( mode_t mode );

// The access list of fd, whose status is st: its ACL, or the one its mode stands for when it has none.
// False with errno when it could not be read; EOPNOTSUPP where the file system keeps no ACLs.
bool BReadAccessList( int fd, const struct stat &st, AccessList_t *pList );

// Gives fd the access list (sorted, with a mask whenever it names anyone); the kernel sets the mode
// bits to match in the same step, and keeps no ACL when the mode bits say it all. False with errno.
bool BWriteAccessList( int fd, const AccessList_t &list );

// The default access list of the folder fd, which the folders and files made in it take ("system.
// posix_acl_default"): empty when it has none. False with errno when it could not be read; EOPNOTSUPP
// where the file system keeps no ACLs.
bool BReadDefaultAccessList( int fd, AccessList_t *pList );
// Gives the folder fd the default access list (complete, sorted, with a mask whenever it names anyone),
// or takes its default away when the list is empty. Its mode stays as it is. False with errno.
bool BWriteDefaultAccessList( int fd, const AccessList_t &list );

// The permission bits a list shows in the mode: the mask stands for the group when there is one.
mode_t ModeOfAccessList( const AccessList_t &list );

// The list as the kernel judges by it: it consults a file's access list only when the group class (the
// mask) grants something, so a list with an empty mask counts as its mode bits alone, and the users and
// groups it names are judged as its owning group (nothing) or as others.
AccessList_t AccessListAsJudged( const AccessList_t &list );
