// The install folder's writers and its lock file's rights.
#include "kestrelexe/installlockrights.h"

#include <algorithm>

namespace
{

constexpr uint16_t k_nLockOpens = k_nAccessRead | k_nAccessWrite;

uint16_t LockPerm( bool bWrites )
{
	return bWrites ? k_nLockOpens : 0;
}

} // namespace

CInstallWriters::CInstallWriters( const struct stat &stDir, const AccessList_t &dirList )
	: m_List( AccessListAsJudged( dirList ) ), m_uidOwner( stDir.st_uid ), m_gidGroup( stDir.st_gid ), m_bOthersWrite( false )
{
	const AccessList_t &judged = m_List;
	uint16_t nMask = 7;
	for ( const AccessEntry_t &entry : judged )
	{
		if ( entry.m_nTag == k_EAccessMask )
			nMask = entry.m_nPerm;
	}
	// A user or group the list names once more with the same id matches both entries: the owner's own
	// wins for the owner, and a group writes when any of its entries lets it.
	const auto fnAddGroup = [ this ]( uint32_t nId, bool bWrites ) {
		for ( Writes_t &group : m_vecGroups )
		{
			if ( group.m_nId == nId )
			{
				group.m_bWrites = group.m_bWrites || bWrites;
				return;
			}
		}
		m_vecGroups.push_back( { nId, bWrites } );
	};
	for ( const AccessEntry_t &entry : judged )
	{
		const bool bWrites = ( entry.m_nPerm & ( entry.m_nTag == k_EAccessOthers ? 7 : nMask ) & k_nAccessWrite ) != 0;
		switch ( entry.m_nTag )
		{
		case k_EAccessUser:
			if ( entry.m_nId != m_uidOwner && !Find( m_vecUsers, entry.m_nId ) )
				m_vecUsers.push_back( { entry.m_nId, bWrites } );
			break;
		case k_EAccessOwningGroup:
			fnAddGroup( m_gidGroup, bWrites );
			break;
		case k_EAccessGroup:
			fnAddGroup( entry.m_nId, bWrites );
			break;
		case k_EAccessOthers:
			m_bOthersWrite = bWrites;
			break;
		default:
			break;
		}
	}
	const auto fnById = []( const Writes_t &a, const Writes_t &b ) { return a.m_nId < b.m_nId; };
	std::sort( m_vecUsers.begin(), m_vecUsers.end(), fnById );
	std::sort( m_vecGroups.begin(), m_vecGroups.end(), fnById );
}

const CInstallWriters::Writes_t *CInstallWriters::Find( const std::vector< Writes_t > &vec, uint32_t nId )
{
	for ( const Writes_t &writes : vec )
	{
		if ( writes.m_nId == nId )
			return &writes;
	}
	return nullptr;
}

bool CInstallWriters::BGroupWrites( gid_t gid ) const
{
	// A member of a group the list names is judged by its group entries, never by the others' one.
	const Writes_t *pGroup = Find( m_vecGroups, gid );
	return pGroup ? pGroup->m_bWrites : m_bOthersWrite;
}

bool CInstallWriters::BMayWrite( const AccessCredential_t &cred ) const
{
	if ( cred.m_uid == 0 || cred.m_uid == m_uidOwner )
		return true;
	return BAccessGranted( cred, m_uidOwner, m_gidGroup, m_List, k_nAccessWrite );
}

bool CInstallWriters::BMayOwnTheLock( uid_t uid, gid_t gid ) const
{
	return BMayWrite( { uid, { gid } } );
}

AccessList_t CInstallWriters::LockRights( uid_t uid, gid_t gid ) const
{
	AccessList_t list = { { k_EAccessOwner, k_nLockOpens, k_nAccessNoId } };
	// Named users come before any group: each is let in or kept out as the folder lets it write, whatever
	// its groups. The folder's owner is named whenever the file has another owner.
	std::vector< Writes_t > vecUsers;
	if ( uid != m_uidOwner )
		vecUsers.push_back( { m_uidOwner, true } );
	for ( const Writes_t &user : m_vecUsers )
	{
		if ( user.m_nId != uid )
			vecUsers.push_back( user );
	}
	std::sort( vecUsers.begin(), vecUsers.end(), []( const Writes_t &a, const Writes_t &b ) { return a.m_nId < b.m_nId; } );
	for ( const Writes_t &user : vecUsers )
		list.push_back( { k_EAccessUser, LockPerm( user.m_bWrites ), user.m_nId } );
	// The file's own group stands where the folder's list has it; one the folder does not name is
	// judged as the folder judges its members, by the others' entry.
	list.push_back( { k_EAccessOwningGroup, LockPerm( BGroupWrites( gid ) ), k_nAccessNoId } );
	bool bNamed = !vecUsers.empty();
	for ( const Writes_t &group : m_vecGroups )
	{
		// A group kept out needs its entry only where the others' one would let its members in.
		if ( group.m_nId == gid || ( !group.m_bWrites && !m_bOthersWrite ) )
			continue;
		list.push_back( { k_EAccessGroup, LockPerm( group.m_bWrites ), group.m_nId } );
		bNamed = true;
	}
	// The kernel passes over a list whose mask grants nothing, and would judge a user it keeps out as one
	// of the others; every entry is all or nothing, so a full mask widens no one's rights.
	if ( bNamed )
		list.push_back( { k_EAccessMask, k_nLockOpens, k_nAccessNoId } );
	list.push_back( { k_EAccessOthers, LockPerm( m_bOthersWrite ), k_nAccessNoId } );
	return list;
}

std::vector< gid_t > CInstallWriters::LockGroups() const
{
	std::vector< gid_t > vecGroups = { m_gidGroup };
	for ( const Writes_t &group : m_vecGroups )
	{
		if ( group.m_bWrites && group.m_nId != m_gidGroup )
			vecGroups.push_back( group.m_nId );
	}
	return vecGroups;
}
