// Replacement through a temporary beside the destination (CFileReplacement): the directory reached
// beneath a root, and a writer on the temporary.

#include "common/zip/replacebeside.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/fileio_path.h"
#include "raro1/filereplace.h"
#include "raro1/pathstring.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"

namespace
{
// The mode of a file the extraction creates: umask applies; nothing is created executable.
constexpr mode_t k_nNewFileMode = 0666;

// The directory of pszRelPath beneath pszRoot (*ppszName its last component); -1 when it cannot be
// reached or the path names no file.
int OpenDirectoryOf( const char *pszRoot, const char *pszRelPath, const char **ppszName )
{
	*ppszName = Q_UnqualifiedFileName( pszRelPath );
	if ( !( *ppszName )[ 0 ] || strlen( pszRoot ) + strlen( pszRelPath ) + 2 > CPathString::k_cchMaxPath )
		return -1;
	return OpenDirectoryBeneath( pszRoot, pszRelPath, false );
}
} // namespace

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
	// The rename swaps the link in for a non-directory in one step, and refuses a directory.
	CFileReplacement replacement;
	return pszName[ 0 ] && replacement.CreateSymlink( fdDir, pszName, pszTarget ) == 0 && replacement.Commit( false ) == 0;
}

bool CFileBeside::BOpen( const char *pszRoot, const char *pszRelPath, bool bKeepOwnerAndMode )
{
	Discard();
	const char *pszName = nullptr;
	const int fdDir = OpenDirectoryOf( pszRoot, pszRelPath, &pszName );
	return fdDir >= 0
		   && BOpenIn( fdDir, pszName, bKeepOwnerAndMode ? ReplacementOwner_t::OldDestination( k_nNewFileMode ) : ReplacementOwner_t::NewFile( k_nNewFileMode ) );
}

bool CFileBeside::BOpenWithMode( const char *pszRoot, const char *pszRelPath, mode_t nMode )
{
	Discard();
	const char *pszName = nullptr;
	const int fdDir = OpenDirectoryOf( pszRoot, pszRelPath, &pszName );
	// Only the bits are given: the owner and group stay the ones the kernel gave the file in that
	// directory (a set-group-ID directory's group, or its group on a file system mounted with grpid).
	return fdDir >= 0 && BOpenIn( fdDir, pszName, ReplacementOwner_t::ExactMode( nMode ) );
}

bool CFileBeside::BOpenIn( int fdDir, const char *pszName, const ReplacementOwner_t &owner )
{
	if ( m_replacement.Create( fdDir, pszName, owner ) != 0 )
	{
		close( fdDir );
		return false;
	}
	m_fdDir = fdDir;
	// The writer gets a second descriptor of the temporary; the replacement's own is the one synced
	// and closed last, so it is the one that reports what the file system could not write.
	if ( m_writer.BOpenDescriptor( fcntl( m_replacement.Fd(), F_DUPFD_CLOEXEC, 0 ) ) )
		return true;
	Discard();
	return false;
}

bool CFileBeside::BCommit()
{
	if ( m_fdDir < 0 )
		return false;
	m_writer.Close( false );
	const bool bCommitted = m_replacement.Commit( false ) == 0;
	Discard();
	return bCommitted;
}

void CFileBeside::Discard()
{
	if ( m_fdDir < 0 )
		return;
	m_writer.Close( false );
	m_replacement.Discard();
	close( m_fdDir );
	m_fdDir = -1;
}
