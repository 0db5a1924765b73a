// The calling thread's file-system identity (fsuid, fsgid and supplementary groups), taken for a while
// and given back. Linux keeps these per thread, and the raw system calls are used (the C library would
// copy setgroups to every thread), so other threads keep their own rights throughout. A thread made
// while one is taken would inherit it: thread creation pauses it (CThreadFsIdentityPause). Changing the
// ids needs root; nested identities give back in reverse order. One thread each.
#pragma once

#include <sys/types.h>

#include <vector>

class CThreadFsIdentity
{
public:
	CThreadFsIdentity( uid_t uid, gid_t gid, const std::vector< gid_t > &vecGroups );
	~CThreadFsIdentity();
	CThreadFsIdentity( const CThreadFsIdentity & ) = delete;
	CThreadFsIdentity &operator=( const CThreadFsIdentity & ) = delete;

	// False when the ids could not all be taken: the thread then has its own again.
	bool BOk() const { return m_bOk; }

private:
	friend class CThreadFsIdentityPause;
	static bool BSet( uid_t uid, gid_t gid, const std::vector< gid_t > &vecGroups );

	bool m_bOk = false;
	uid_t m_uid;
	gid_t m_gid;
	std::vector< gid_t > m_vecGroups;
	uid_t m_uidWas = 0;
	gid_t m_gidWas = 0;
	std::vector< gid_t > m_vecGroupsWas;
	CThreadFsIdentity *m_pOuter = nullptr;
};

// While alive, the calling thread has the identity it had before any was taken, so that a thread made
// meanwhile starts with it; then the taken one again. Nothing when none is taken.
class CThreadFsIdentityPause
{
public:
	CThreadFsIdentityPause();
	~CThreadFsIdentityPause();
	CThreadFsIdentityPause( const CThreadFsIdentityPause & ) = delete;
	CThreadFsIdentityPause &operator=( const CThreadFsIdentityPause & ) = delete;

private:
	CThreadFsIdentity *m_pActive = nullptr;
};
