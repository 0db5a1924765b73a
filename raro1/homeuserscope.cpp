// Whose home a path lies in, and that user's identity on the calling thread.
#include "raro1/homeuserscope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "raro1/useraccount.h"

namespace
{
// The home's text without trailing slashes, when pchPath is it or lies below it: its length, else 0.
size_t HomePrefixOf( const char *pchPath, const char *pchHome )
{
	size_t cchHome = strlen( pchHome );
	while ( cchHome > 1 && pchHome[ cchHome - 1 ] == '/' )
		--cchHome;
	if ( cchHome <= 1 || strncmp( pchPath, pchHome, cchHome ) != 0 )
		return 0;
	return pchPath[ cchHome ] == '\0' || pchPath[ cchHome ] == '/' ? cchHome : 0;
}

// The owner of the home that holds pchPath, when BHomeUserFor says there is one; the home is the one
// the base folder and the registry take, and a home that is a link is its target's.
bool BFindHomeUser( const char *pchPath, uid_t *puid )
{
	std::string strHome;
	if ( geteuid() != 0 || !pchPath || !BGetHomeDirectory( &strHome ) || strHome[ 0 ] != '/' )
		return false;
	const char *pchHome = strHome.c_str();
	size_t cchHome = HomePrefixOf( pchPath, pchHome );
	char szReal[ PATH_MAX ];
	if ( cchHome == 0 && realpath( pchHome, szReal ) )
		cchHome = HomePrefixOf( pchPath, szReal );
	struct stat st;
	if ( cchHome == 0 || stat( pchHome, &st ) != 0 || st.st_uid == geteuid() )
		return false;
	*puid = st.st_uid;
	return true;
}

} // namespace

bool BHomeUserFor( const char *pchPath, uid_t *puid, gid_t *pgid )
{
	if ( !BFindHomeUser( pchPath, puid ) )
		return false;
	UserIdentity_t identity;
	BUserIdentityFor( *puid, gid_t( *puid ), &identity );
	*pgid = identity.m_gid;
	return true;
}

CHomeUserScope::CHomeUserScope( const char *pchPath )
{
	const int nErr = errno;
	uid_t uid;
	UserIdentity_t identity;
	if ( BFindHomeUser( pchPath, &uid ) )
	{
		// A uid without an account acts with a group of its own id: the home's group may be root's.
		if ( BUserIdentityFor( uid, gid_t( uid ), &identity ) )
			m_pIdentity = std::make_unique< CThreadFsIdentity >( uid, identity.m_gid, identity.m_vecGroups );
		else
			m_bRefused = true;
	}
	errno = BOk() ? nErr : EPERM;
}

CHomeUserScope::~CHomeUserScope() = default;
