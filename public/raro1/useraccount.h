// A user as the environment and the password database know it: the home directory every reader of
// HOME takes, and the groups that root takes on to act as another user. An empty HOME is no HOME, as
// an unset one is. Root's group (0) is never part of another user's identity: not as its group, and
// not among its supplementary groups; a uid without an account has no supplementary group at all.
// Reentrant look-ups only: any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// $HOME when it is set and not empty, else null.
const char *GetHomeVariable();

// The home directory: GetHomeVariable(), else the home of the real user's password-database entry
// (empty when the entry names none). False, with pstrHome emptied, when there is no HOME and the
// real user's entry cannot be found.
bool BGetHomeDirectory( std::string *pstrHome );

// The identity root takes on to act as a user.
struct UserIdentity_t
{
	gid_t m_gid = gid_t( -1 );
	std::vector< gid_t > m_vecGroups; // the supplementary groups
	std::string m_strName;            // the account's name; empty without an account
};

// uid's identity: with an account, its group and every group its login would have; without one,
// gidWithoutAccount and no supplementary group. Filled in either way; false when it holds root's
// group, which an identity of a user other than root must not.
bool BUserIdentityFor( uid_t uid, gid_t gidWithoutAccount, UserIdentity_t *pIdentity );
