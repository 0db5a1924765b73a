// The thread's file-system identity through the raw system calls.
#include "zuza0/threadtools_fsidentity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "zuza0/dbg.h"

namespace
{
thread_local CThreadFsIdentity *t_pActive = nullptr;

// An id that cannot be taken (-1) leaves the thread's and answers it.
uid_t SwapFsuid( uid_t uid )
{
	return uid_t( syscall( SYS_setfsuid, uid ) );
}
gid_t SwapFsgid( gid_t gid )
{
	return gid_t( syscall( SYS_setfsgid, gid ) );
}
bool BGetThreadGroups( std::vector< gid_t > *pvecGroups )
{
	const long cGroups = syscall( SYS_getgroups, 0, nullptr );
	if ( cGroups < 0 )
		return false;
	pvecGroups->resize( size_t( cGroups ) );
	const long cGot = syscall( SYS_getgroups, cGroups, pvecGroups->data() );
	if ( cGot < 0 )
		return false;
	pvecGroups->resize( size_t( cGot ) );
	return true;
}
} // namespace

bool CThreadFsIdentity::BSet( uid_t uid, gid_t gid, const std::vector< gid_t > &vecGroups )
{
	// The groups and the group first: the user id last, as leaving root drops the rights that let a
	// thread act on any file (and taking root back raises them again).
	const bool bGroups = syscall( SYS_setgroups, vecGroups.size(), vecGroups.data() ) == 0;
	SwapFsgid( gid );
	SwapFsuid( uid );
	return bGroups && SwapFsgid( gid_t( -1 ) ) == gid && SwapFsuid( uid_t( -1 ) ) == uid;
}

CThreadFsIdentity::CThreadFsIdentity( uid_t uid, gid_t gid, const std::vector< gid_t > &vecGroups )
	: m_uid( uid ), m_gid( gid ), m_vecGroups( vecGroups )
{
	const int nErr = errno;
	m_uidWas = SwapFsuid( uid_t( -1 ) );
	m_gidWas = SwapFsgid( gid_t( -1 ) );
	if ( BGetThreadGroups( &m_vecGroupsWas ) )
	{
		m_bOk = BSet( uid, gid, vecGroups );
		if ( !m_bOk )
			Verify( BSet( m_uidWas, m_gidWas, m_vecGroupsWas ) );
	}
	if ( m_bOk )
	{
		m_pOuter = t_pActive;
		t_pActive = this;
	}
	errno = m_bOk ? nErr : EPERM;
}

CThreadFsIdentity::~CThreadFsIdentity()
{
	if ( !m_bOk )
		return;
	// What the thread did meanwhile answers with errno: it stays.
	const int nErr = errno;
	Assert( t_pActive == this );
	t_pActive = m_pOuter;
	// Root may always take its own ids back; a thread left as another user would fail its later writes.
	AssertMsg( BSet( m_uidWas, m_gidWas, m_vecGroupsWas ), "the thread's file-system identity could not be given back" );
	errno = nErr;
}

CThreadFsIdentityPause::CThreadFsIdentityPause() : m_pActive( t_pActive )
{
	if ( !m_pActive )
		return;
	const int nErr = errno;
	const CThreadFsIdentity *pFirst = m_pActive;
	while ( pFirst->m_pOuter )
		pFirst = pFirst->m_pOuter;
	AssertMsg( CThreadFsIdentity::BSet( pFirst->m_uidWas, pFirst->m_gidWas, pFirst->m_vecGroupsWas ),
		"the thread's own file-system identity could not be taken back" );
	errno = nErr;
}

CThreadFsIdentityPause::~CThreadFsIdentityPause()
{
	if ( !m_pActive )
		return;
	const int nErr = errno;
	// The caller goes on as the other user: a thread left with its own rights would write where that
	// user could not, so it never goes on.
	if ( !CThreadFsIdentity::BSet( m_pActive->m_uid, m_pActive->m_gid, m_pActive->m_vecGroups ) )
	{
		AssertMsg( false, "the thread's taken file-system identity could not be taken again" );
		abort();
	}
	errno = nErr;
}
