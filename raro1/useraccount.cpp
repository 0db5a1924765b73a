// The home directory and another user's identity, from the environment and the password database.
#include "raro1/useraccount.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace
{
// getpwuid_r's buffer: what the system suggests, at least 16 KiB.
std::vector< char > PasswordBuffer()
{
	const long cchBuf = sysconf( _SC_GETPW_R_SIZE_MAX );
	return std::vector< char >( cchBuf > 16384 ? size_t( cchBuf ) : 16384 );
}

// The groups a login of the account has, its own group among them; that group alone when the group
// database cannot be read.
std::vector< gid_t > LoginGroups( const char *pchName, gid_t gid )
{
	std::vector< gid_t > vecGroups;
	int cGroups = 32;
	for ( int nTry = 0; nTry < 4; ++nTry )
	{
		vecGroups.resize( size_t( cGroups ) );
		const int cAsked = cGroups;
		if ( getgrouplist( pchName, gid, vecGroups.data(), &cGroups ) >= 0 )
		{
			vecGroups.resize( size_t( cGroups ) );
			return vecGroups;
		}
		if ( cGroups <= cAsked )
			cGroups = cAsked * 4;
	}
	return { gid };
}
} // namespace

const char *GetHomeVariable()
{
	const char *pchHome = getenv( "HOME" );
	return pchHome && pchHome[ 0 ] ? pchHome : nullptr;
}

bool BGetHomeDirectory( std::string *pstrHome )
{
	pstrHome->clear();
	if ( const char *pchHome = GetHomeVariable() )
	{
		*pstrHome = pchHome;
		return true;
	}
	std::vector< char > vecBuf = PasswordBuffer();
	struct passwd pw;
	struct passwd *pAccount = nullptr;
	if ( getpwuid_r( getuid(), &pw, vecBuf.data(), vecBuf.size(), &pAccount ) != 0 || !pAccount )
		return false;
	if ( pAccount->pw_dir )
		*pstrHome = pAccount->pw_dir;
	return true;
}

bool BUserIdentityFor( uid_t uid, gid_t gidWithoutAccount, UserIdentity_t *pIdentity )
{
	std::vector< char > vecBuf = PasswordBuffer();
	struct passwd pw;
	struct passwd *pAccount = nullptr;
	if ( getpwuid_r( uid, &pw, vecBuf.data(), vecBuf.size(), &pAccount ) != 0 )
		pAccount = nullptr;
	if ( pAccount )
	{
		pIdentity->m_gid = pAccount->pw_gid;
		pIdentity->m_vecGroups = LoginGroups( pAccount->pw_name, pAccount->pw_gid );
		pIdentity->m_strName = pAccount->pw_name;
	}
	else
	{
		// Nothing says which groups a uid without an account is in: a group taken from where it was
		// found (the group of its home, say) could well be root's, or another user's.
		pIdentity->m_gid = gidWithoutAccount;
		pIdentity->m_vecGroups.clear();
		pIdentity->m_strName.clear();
	}
	const std::vector< gid_t > &vecGroups = pIdentity->m_vecGroups;
	return pIdentity->m_gid != 0 && std::find( vecGroups.begin(), vecGroups.end(), gid_t( 0 ) ) == vecGroups.end();
}
