// Replacement through a temporary beside the destination: the directory reached beneath a root, the
// temporary claimed there, and the rename or the clean-up through that directory.

#include "common/zip/replacebeside.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/fileio_internal.h"
#include "raro1/fileio_path.h"
#include "raro1/pathstring.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"

int OpenDirectoryBeneath( const char *pszRoot, const char *pszRelPath, bool bWithLastComponent )
{
	int fdDir = open( pszRoot, O_PATH | O_DIRECTORY | O_CLOEXEC );
	const char *pszComponent = pszRelPath;
	while ( fdDir >= 0 )
	{
		const char *pszSlash = strchr( pszComponent, '/' );
		if ( !pszSlash && !bWithLastComponent )
			break;
		const size_t cch = pszSlash ? size_t( pszSlash - pszComponent ) : strlen( pszComponent );
		char szComponent[ 256 ];
		if ( cch == 0 || cch >= sizeof( szComponent ) )
		{
			close( fdDir );
			return -1;
		}
		memcpy( szComponent, pszComponent, cch );
		szComponent[ cch ] = '\0';
		int fdNext = -1;
		if ( mkdirat( fdDir, szComponent, 0777 ) == 0 || errno == EEXIST )
			fdNext = openat( fdDir, szComponent, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC );
		close( fdDir );
		fdDir = fdNext;
		if ( !pszSlash )
			break;
		pszComponent = pszSlash + 1;
	}
	return fdDir;
}

bool BMakeDirectoryOf( const char *pszPath, char *pszDir, size_t cchDir )
{
	if ( strlen( pszPath ) >= cchDir )
		return false;
	Q_strncpy( pszDir, pszPath, cchDir );
	Q_StripFilename( pszDir );
	if ( !pszDir[ 0 ] )
		Q_strncpy( pszDir, strchr( pszPath, '/' ) ? "/" : ".", cchDir );
	else
		CreateDirRecursive( pszDir );
	return true;
}

bool BReplaceWithSymlinkAt( int fdDir, const char *pszName, const char *pszTarget )
{
	char szTemp[ NAME_MAX + 1 ];
	if ( !pszName[ 0 ] || FileIOInternal::CreateTemporaryBeside( pszName, szTemp, sizeof( szTemp ), [ & ]( const char *pszTemp ) {
			 return symlinkat( pszTarget, fdDir, pszTemp ) == 0 ? 0 : errno;
		 } ) != 0 )
		return false;
	// The rename swaps the link in for a non-directory in one step, and refuses a directory.
	if ( renameat( fdDir, szTemp, fdDir, pszName ) == 0 )
		return true;
	unlinkat( fdDir, szTemp, 0 );
	return false;
}

bool CFileBeside::BOpen( const char *pszRoot, const char *pszRelPath, bool bKeepOwnerAndMode )
{
	Discard();
	const char *pszName = Q_UnqualifiedFileName( pszRelPath );
	if ( !pszName[ 0 ] || strlen( pszRoot ) + strlen( pszRelPath ) + 2 > CPathString::k_cchMaxPath )
		return false;
	const int fdDir = OpenDirectoryBeneath( pszRoot, pszRelPath, false );
	if ( fdDir < 0 )
		return false;
	struct stat stOld;
	const bool bKeep = bKeepOwnerAndMode && fstatat( fdDir, pszName, &stOld, AT_SYMLINK_NOFOLLOW ) == 0 && S_ISREG( stOld.st_mode );
	CUtlString path;
	path.Format( "%s/%s", pszRoot, pszRelPath );
	char szTemp[ CPathString::k_cchMaxPath + 32 ];
	const int nErr = FileIOInternal::CreateTemporaryBeside( path.Get(), szTemp, sizeof( szTemp ), [ & ]( const char *pszTemp ) {
		const int fd = openat( fdDir, Q_UnqualifiedFileName( pszTemp ), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
							   FileIOInternal::k_nNewFileMode );
		if ( fd < 0 )
			return errno;
		if ( bKeep )
			FileIOInternal::KeepOwnerAndMode( fd, stOld );
		close( fd );
		return 0;
	} );
	if ( nErr != 0 )
	{
		close( fdDir );
		return false;
	}
	m_fdDir = fdDir;
	m_strName = pszName;
	m_strTemp = Q_UnqualifiedFileName( szTemp );

	// The writer continues the empty temporary claimed above instead of replacing it.
	if ( m_writer.BOpenFile( szTemp, true, false, pszRoot ) )
		return true;
	Discard();
	return false;
}

bool CFileBeside::BCommit()
{
	if ( m_fdDir < 0 )
		return false;
	m_writer.Close( true );
	if ( renameat( m_fdDir, m_strTemp.Get(), m_fdDir, m_strName.Get() ) != 0 )
	{
		Discard();
		return false;
	}
	close( m_fdDir );
	m_fdDir = -1;
	return true;
}

void CFileBeside::Discard()
{
	if ( m_fdDir < 0 )
		return;
	// Not synced: it is going.
	m_writer.Close( false );
	unlinkat( m_fdDir, m_strTemp.Get(), 0 );
	close( m_fdDir );
	m_fdDir = -1;
}
