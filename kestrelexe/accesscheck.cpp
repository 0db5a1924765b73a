// The kernel's access check of a credential.
#include "kestrelexe/accesscheck.h"

#include <unistd.h>

#include <algorithm>

bool AccessCredential_t::BInGroup( gid_t gid ) const
{
	return std::find( m_vecGroups.begin(), m_vecGroups.end(), gid ) != m_vecGroups.end();
}

AccessCredential_t OwnAccessCredential()
{
	AccessCredential_t cred;
	cred.m_uid = geteuid();
	cred.m_vecGroups.push_back( getegid() );
	const int cGroups = getgroups( 0, nullptr );
	if ( cGroups > 0 )
	{
		std::vector< gid_t > vecGroups( size_t( cGroups ), 0 );
		const int cRead = getgroups( cGroups, vecGroups.data() );
		if ( cRead > 0 )
			cred.m_vecGroups.insert( cred.m_vecGroups.end(), vecGroups.begin(), vecGroups.begin() + cRead );
	}
	return cred;
}

bool BAccessGranted( const AccessCredential_t &cred, uid_t uidOwner, gid_t gidOwner, const AccessList_t &list, uint16_t nWant )
{
	const AccessList_t judged = AccessListAsJudged( list );
	const auto fnGrants = [ nWant ]( uint16_t nPerm ) { return ( nPerm & nWant ) == nWant; };
	// Named users and groups are read through the mask; where there is none (the mode's list), the
	// owning group's entry is the group bits themselves.
	uint16_t nMask = 7;
	for ( const AccessEntry_t &entry : judged )
	{
		if ( entry.m_nTag == k_EAccessMask )
			nMask = entry.m_nPerm;
	}
	const auto fnEntry = [ & ]( uint16_t nTag, uint32_t nId ) -> const AccessEntry_t * {
		for ( const AccessEntry_t &entry : judged )
		{
			if ( entry.m_nTag == nTag && ( nId == k_nAccessNoId || entry.m_nId == nId ) )
				return &entry;
		}
		return nullptr;
	};
	if ( cred.m_uid == uidOwner )
	{
		const AccessEntry_t *pOwner = fnEntry( k_EAccessOwner, k_nAccessNoId );
		return pOwner && fnGrants( pOwner->m_nPerm );
	}
	if ( const AccessEntry_t *pUser = fnEntry( k_EAccessUser, cred.m_uid ) )
		return fnGrants( pUser->m_nPerm & nMask );
	// The group class: every entry of a group the process is in counts, and only they.
	bool bInNamedGroup = false;
	for ( const AccessEntry_t &entry : judged )
	{
		const bool bOwning = entry.m_nTag == k_EAccessOwningGroup && cred.BInGroup( gidOwner );
		const bool bNamed = entry.m_nTag == k_EAccessGroup && cred.BInGroup( gid_t( entry.m_nId ) );
		if ( !bOwning && !bNamed )
			continue;
		bInNamedGroup = true;
		if ( fnGrants( entry.m_nPerm & nMask ) )
			return true;
	}
	if ( bInNamedGroup )
		return false;
	const AccessEntry_t *pOthers = fnEntry( k_EAccessOthers, k_nAccessNoId );
	return pOthers && fnGrants( pOthers->m_nPerm );
}
