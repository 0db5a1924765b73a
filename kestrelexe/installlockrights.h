// Who may write an install folder, read from its access list as the system judges it, and the rights
// its lock file has for that: exactly those users may open it, whichever of them made it. Plain values;
// any thread.
//
// Both lists are read as the kernel reads them: a folder whose mask grants nothing is judged by its mode
// bits alone, the users it names as others, and the lock file's mask grants all its entries do.
//
// A user is judged by its whole credential (its uid, its primary group and every other group of its),
// as the kernel judges its write (accesscheck.h). A lock file's owner is judged by what the file tells
// of it, its uid and the file's group, which is why a writer gives its lock file a group by which it
// is judged a writer (LockGroups).
//
// Limits: the folder's owner counts as a writer whatever its bits say (it may change them); a user
// counts as it writes the folder, not as it may also search it; and where everyone may write the folder
// but a group it names may not, a member of that group who is also in the lock file's group can open
// the file (no list of a file with another group can say otherwise).
#pragma once

#include <sys/stat.h>

#include <vector>

#include "kestrelexe/accesscheck.h"
#include "kestrelexe/accesslist.h"

class CInstallWriters
{
public:
	// The folder with status stDir and access list dirList (BReadAccessList).
	CInstallWriters( const struct stat &stDir, const AccessList_t &dirList );

	// Whether a process of cred may write the folder: root, the folder's owner, or a user the kernel lets
	// write it.
	bool BMayWrite( const AccessCredential_t &cred ) const;

	// Whether a lock file of uid and gid has an owner that may write the folder, as far as the file tells:
	// judged as a user of that uid whose one group is gid.
	bool BMayOwnTheLock( uid_t uid, gid_t gid ) const;

	// The access list of a lock file of uid and gid that lets in exactly the folder's writers: read and
	// write for each, nothing for anyone else. Its owner reads and writes whatever the folder says.
	AccessList_t LockRights( uid_t uid, gid_t gid ) const;

	// The groups a writer may give its lock file, best first: the folder's own, then the others that may
	// write it. A maker takes the first it may give (one of its own, or the one the file has) by which
	// BMayOwnTheLock judges it a writer, so that every start judges the file as its maker.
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

	AccessList_t m_List; // as the kernel judges by it
	uid_t m_uidOwner;
	gid_t m_gidGroup;
	std::vector< Writes_t > m_vecUsers;  // named users other than the owner, by id
	std::vector< Writes_t > m_vecGroups; // the owning group and the named groups, by id
	bool m_bOthersWrite;
};
