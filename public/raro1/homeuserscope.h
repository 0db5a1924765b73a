// A start as root with another user's HOME (as sudo may leave it) touches that home only as its user
// could: for the life of a CHomeUserScope the calling thread's file-system identity (fsuid, fsgid and
// supplementary groups) is the home's owner's, so the kernel judges every create, open, rename and
// remove below the home as it would for that user, through whatever links stand on the way, and what
// is made is that user's. Only the calling thread changes (CThreadFsIdentity).
// Nothing changes for a process that is not root, for paths outside the home or a home of root's own.
// The home is the one the base folder and the registry take (useraccount.h); the user's identity never
// holds root's group, and a user whose account would give it is refused.
#pragma once

#include <sys/types.h>

#include <memory>

#include "zuza0/threadtools_fsidentity.h"

// The home's owner, with that user's group (a group of its own id when the user has no account), when
// the process runs as root, pchPath is the home or lies below it (by its text, or by the home's real
// path) and the home (its target, when it is a link) belongs to another user.
bool BHomeUserFor( const char *pchPath, uid_t *puid, gid_t *pgid );

class CHomeUserScope
{
public:
	// Takes the identity of the user whose home holds pchPath, when BHomeUserFor says so.
	explicit CHomeUserScope( const char *pchPath );
	~CHomeUserScope();
	CHomeUserScope( const CHomeUserScope & ) = delete;
	CHomeUserScope &operator=( const CHomeUserScope & ) = delete;

	// False when the switch was needed and could not be made, or the user's identity would hold root's
	// group (the thread keeps root's ids): the caller must then leave the path alone. errno is EPERM then.
	bool BOk() const { return !m_bRefused && ( !m_pIdentity || m_pIdentity->BOk() ); }
	// Whether the thread acts as the home's user now.
	bool BSwitched() const { return m_pIdentity && m_pIdentity->BOk(); }

private:
	std::unique_ptr< CThreadFsIdentity > m_pIdentity;
	bool m_bRefused = false;
};
