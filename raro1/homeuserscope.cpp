// Whose home a path lies in, and that user's identity on the calling thread.
#include "raro1/homeuserscope.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

// The home's owner and groups, as BHomeUserFor judges; the groups only when pvecGroups is given.
bool BFindHomeUser( const char *pchPath, uid_t *puid, gid_t *pgid, std::vector< gid_t > *pvecGroups )
{
	const char *pchHome = getenv( "HOME" );
	if ( geteuid() != 0 || !pchPath || !pchHome || pchHome[ 0 ] != '/' )
		return false;
	size_t cchHome = HomePrefixOf( pchPath, pchHome );
	char szReal[ PATH_MAX ];
	if ( cchHome == 0 && realpath( pchHome, szReal ) )
		cchHome = HomePrefixOf( pchPath, szReal );
	struct stat st;
	if ( cchHome == 0 || stat( pchHome, &st ) != 0 || st.st_uid == geteuid() )
		return false;
	*puid = st.st_uid;
	*pgid = st.st_gid;
	long cchBuf = sysconf( _SC_GETPW_R_SIZE_MAX );
	std::vector< char > vecBuf( cchBuf > 16384 ? size_t( cchBuf ) : 16384 );
	struct passwd pw;
	struct passwd *pAccount = nullptr;
	if ( getpwuid_r( st.st_uid, &pw, vecBuf.data(), vecBuf.size(), &pAccount ) == 0 && pAccount )
		*pgid = pAccount->pw_gid;
	if ( !pvecGroups )
		return true;
	// The groups the user's own login would have; without an account, its group alone.
	pvecGroups->assign( 1, *pgid );
	if ( pAccount )
	{
		int cGroups = 32;
		for ( int nTry = 0; nTry < 4; ++nTry )
		{
			pvecGroups->resize( size_t( cGroups ) );
			const int cAsked = cGroups;
			if ( getgrouplist( pAccount->pw_name, *pgid, pvecGroups->data(), &cGroups ) >= 0 )
			{
				pvecGroups->resize( size_t( cGroups ) );
				return true;
			}
			if ( cGroups <= cAsked )
				cGroups = cAsked * 4;
		}
		pvecGroups->assign( 1, *pgid );
	}
	return true;
}

} // namespace

bool BHomeUserFor( const char *pchPath, uid_t *puid, gid_t *pgid )
{
	return BFindHomeUser( pchPath, puid, pgid, nullptr );
}

CHomeUserScope::CHomeUserScope( const char *pchPath )
{
	const int nErr = errno;
	uid_t uid;
	gid_t gid;
	std::vector< gid_t > vecGroups;
	if ( BFindHomeUser( pchPath, &uid, &gid, &vecGroups ) )
		m_pIdentity = std::make_unique< CThreadFsIdentity >( uid, gid, vecGroups );
	errno = BOk() ? nErr : EPERM;
}

CHomeUserScope::~CHomeUserScope() = default;
