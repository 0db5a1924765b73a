// The kernel's access check of a whole credential against a file's access list: who a process is to a
// file (its owner, a user the list names, a member of the groups it names, or one of the others) and
// so what it may do there. Every judgement of who may write an install folder, open its lock file or
// hold its lock goes through it. Plain values; any thread.
//
// Limits: privileges are not weighed (root's, or a capability of another process); the caller decides
// about them.
#pragma once

#include <sys/types.h>

#include <vector>

#include "kestrelexe/accesslist.h"

// What the kernel judges a process's file access by: its file-system uid, its file-system gid and its
// supplementary groups.
struct AccessCredential_t
{
	uid_t m_uid = 0;
	std::vector< gid_t > m_vecGroups; // the file-system gid first, then the supplementary groups

	bool BInGroup( gid_t gid ) const;
};

// The calling thread's own credential (its file-system ids follow its effective ones).
AccessCredential_t OwnAccessCredential();

// Whether the kernel grants cred every permission of nWant (k_nAccess* bits) on a file of uidOwner and
// gidOwner whose access list is list (BReadAccessList: its ACL, or the list its mode stands for), by
// the rule of acl(5): the owner's entry for the owner; else the entry naming the user, under the mask;
// else, when any of its groups is the owning group or a group the list names, those entries alone,
// granted when one of them grants under the mask (the others' entry is never consulted then); else
// the others' entry. A list whose mask grants nothing counts as its mode bits (AccessListAsJudged).
bool BAccessGranted( const AccessCredential_t &cred, uid_t uidOwner, gid_t gidOwner, const AccessList_t &list, uint16_t nWant );
