// Test helper: random access lists and users with several groups, over a few ids so that the lists name
// the users and their groups often, and the kernel's own answer to such a user's access, from a forked
// child that takes on the user's credential (needs root).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "kestrelexe/accesscheck.h"
#include "kestrelexe/accesslist.h"
#include "raro1/testsupport/forkedchild.h"

// The ids the lists and users are made of: none of them root, none in the user database.
struct RandomAccessIds_t
{
	std::vector< uid_t > m_vecUsers = { 54350, 54351, 54352, 54353 };
	std::vector< gid_t > m_vecGroups = { 54360, 54361, 54362, 54363 };
	uid_t m_uidStranger = 54354; // owns nothing and is named nowhere
	gid_t m_gidStranger = 54364;
};

template < typename T >
T RandomOf( std::mt19937 &rng, const std::vector< T > &vec )
{
	return vec[ rng() % vec.size() ];
}

// A permission: often all or nothing, as lists usually grant.
inline uint16_t RandomPerm( std::mt19937 &rng )
{
	switch ( rng() % 4 )
	{
	case 0:
		return 7;
	case 1:
		return 5;
	default:
		return uint16_t( rng() % 8 );
	}
}

// A list in the kernel's order: the mode's three entries alone, or with named users and groups (an id
// may be the file's own owner or group) and a mask that grants all, some or nothing.
inline AccessList_t RandomAccessList( std::mt19937 &rng, const RandomAccessIds_t &ids )
{
	AccessList_t list = { { k_EAccessOwner, RandomPerm( rng ), k_nAccessNoId } };
	std::vector< uint32_t > vecUsers, vecGroups;
	const bool bNamed = rng() % 4 != 0;
	for ( size_t i = 0; bNamed && i < ids.m_vecUsers.size(); ++i )
	{
		if ( rng() % 3 == 0 )
			vecUsers.push_back( ids.m_vecUsers[ i ] );
	}
	for ( size_t i = 0; bNamed && i < ids.m_vecGroups.size(); ++i )
	{
		if ( rng() % 2 == 0 )
			vecGroups.push_back( ids.m_vecGroups[ i ] );
	}
	for ( const uint32_t nId : vecUsers )
		list.push_back( { k_EAccessUser, RandomPerm( rng ), nId } );
	list.push_back( { k_EAccessOwningGroup, RandomPerm( rng ), k_nAccessNoId } );
	for ( const uint32_t nId : vecGroups )
		list.push_back( { k_EAccessGroup, RandomPerm( rng ), nId } );
	if ( !vecUsers.empty() || !vecGroups.empty() )
	{
		const uint16_t rgMasks[] = { 7, 7, 6, 5, 2, 0 };
		list.push_back( { k_EAccessMask, rgMasks[ rng() % std::size( rgMasks ) ], k_nAccessNoId } );
	}
	list.push_back( { k_EAccessOthers, RandomPerm( rng ), k_nAccessNoId } );
	return list;
}

// A user that may own a file or be named by a list, or a stranger; its primary group and up to three
// more from the pool.
inline AccessCredential_t RandomCredential( std::mt19937 &rng, const RandomAccessIds_t &ids )
{
	AccessCredential_t cred;
	cred.m_uid = rng() % 5 == 0 ? ids.m_uidStranger : RandomOf( rng, ids.m_vecUsers );
	cred.m_vecGroups.push_back( rng() % 5 == 0 ? ids.m_gidStranger : RandomOf( rng, ids.m_vecGroups ) );
	for ( const gid_t gid : ids.m_vecGroups )
	{
		if ( rng() % 3 == 0 && !cred.BInGroup( gid ) )
			cred.m_vecGroups.push_back( gid );
	}
	return cred;
}

inline std::string CredentialText( const AccessCredential_t &cred )
{
	std::string str = "uid " + std::to_string( cred.m_uid ) + " groups";
	for ( const gid_t gid : cred.m_vecGroups )
		str += " " + std::to_string( gid );
	return str;
}

inline std::string AccessListText( const AccessList_t &list )
{
	std::string str;
	for ( const AccessEntry_t &entry : list )
	{
		const char *pchTag = entry.m_nTag == k_EAccessOwner		   ? "u:"
							 : entry.m_nTag == k_EAccessUser		   ? "u:"
							 : entry.m_nTag == k_EAccessOwningGroup ? "g:"
							 : entry.m_nTag == k_EAccessGroup	   ? "g:"
							 : entry.m_nTag == k_EAccessMask		   ? "m:"
																	   : "o:";
		str += ( str.empty() ? "" : "," ) + std::string( pchTag ) + ( entry.m_nId == k_nAccessNoId ? "" : std::to_string( entry.m_nId ) ) + ":"
			   + std::string( 1, char( '0' + entry.m_nPerm ) );
	}
	return str;
}

// Gives the entry at the path (a file or a folder) its owner, group, mode bits beyond the permissions
// (setgid, sticky) and access list, as root does.
inline bool BGiveRandomRights( const std::string &strPath, uid_t uid, gid_t gid, mode_t modeExtra, const AccessList_t &list )
{
	const int fd = open( strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC );
	const bool bGiven = fd >= 0 && fchown( fd, uid, gid ) == 0 && fchmod( fd, modeExtra | ModeOfAccessList( list ) ) == 0
						&& BWriteAccessList( fd, list );
	if ( fd >= 0 )
		close( fd );
	return bGiven;
}

// What the kernel lets a process of cred do: for each path, one character per question of fnAsk (which
// answers whether the call succeeded), '1' or '0'. Empty when the child could not become cred.
template < typename FnAsk >
std::string KernelAnswers( const AccessCredential_t &cred, const std::vector< std::string > &vecPaths, FnAsk fnAsk )
{
	return ReportFromChild( [ & ] {
		const std::vector< gid_t > vecMore( cred.m_vecGroups.begin() + 1, cred.m_vecGroups.end() );
		const gid_t gid = cred.m_vecGroups[ 0 ];
		if ( setgroups( vecMore.size(), vecMore.data() ) != 0 || setresgid( gid, gid, gid ) != 0 || setresuid( cred.m_uid, cred.m_uid, cred.m_uid ) != 0 )
			return std::string();
		std::string strAnswers;
		for ( const std::string &strPath : vecPaths )
			strAnswers += fnAsk( strPath );
		return strAnswers;
	} );
}
