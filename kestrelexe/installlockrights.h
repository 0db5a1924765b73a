// Who may write an install folder, read from its access list as the system judges it, and the rights
// its lock file has for that: exactly those users may open it, whichever of them made it. Plain values;
// any thread.
//
// Both lists are read as the kernel reads them: a folder whose mask grants nothing is judged by its mode
// bits alone, the users it names as others, and the lock file's mask grants all its entries do.
//
// Limits: the folder's owner counts as a writer whatever its bits say (it may change them); a user
// counts as it writes the folder, not as it may also search it; and where everyone may write the folder
// but a group it names may not, a member of that group who is also in the lock file's group can open
// the file (no list of a file with another group can say otherwise).
#pragma once

#include <sys/stat.h>

#include <vector>

#include "kestrelexe/accesslist.h"

class CInstallWriters
{
public:
	// The folder with status stDir and access list dirList (BReadAccessList).
	CInstallWriters( const struct stat &stDir, const AccessList_t &dirList );

	// Whether a lock file of uid and gid has an owner that may write the folder: root, the folder's owner,
	// a user the list names as a writer, or (the list naming it not at all) a user whose file is of a
	// group that may write, or any user where everyone may.
	bool BMayOwnTheLock( uid_t uid, gid_t gid ) const;

	// The access list of a lock file of uid and gid that lets in exactly the folder's writers: read and
	// write for each, nothing for anyone else. Its owner reads and writes whatever the folder says.
	AccessList_t LockRights( uid_t uid, gid_t gid ) const;

	// The groups a writer may give its lock file: the folder's own, then the others that may write it.
	std::vector< gid_t > LockGroups() const;

private:
	struct Writes_t
	{
		uint32_t m_nId;
		bool m_bWrites;
	};
	static const Writes_t *Find( const std::vector< Writes_t > &vec, uint32_t nId );
	// Whether a member of gid writes the folder when it is not named itself.
	bool BGroupWrites( gid_t gid ) const;

	uid_t m_uidOwner;
	gid_t m_gidGroup;
	std::vector< Writes_t > m_vecUsers;  // named users other than the owner, by id
	std::vector< Writes_t > m_vecGroups; // the owning group and the named groups, by id
	bool m_bOthersWrite;
};
