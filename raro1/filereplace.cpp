// CFileReplacement: the temporary beside the destination, its owner and bits, the sync, close and
// rename, the directory sync, and the test seam that fails those steps.

#include "raro1/filereplace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "raro1/fileio_internal.h"
#include "raro1/pathstring.h"
#include "strata/strtools.h"

namespace
{
// The errno each step of EFileReplacementStep is made to fail with; 0 for none.
std::atomic< int > s_rgnFaultForTesting[ int( EFileReplacementStep::DirectorySync ) + 1 ];
std::atomic< DirectorySyncHook_t > s_pfnDirectorySyncHook{ nullptr };
std::atomic< FileReplacementStopHook_t > s_pfnStopHook{ nullptr };

int FaultForTesting( EFileReplacementStep eStep )
{
	return s_rgnFaultForTesting[ int( eStep ) ].load();
}
} // namespace

int FileIOInternal::SyncDirectoryOf( int dirFd, const char *pszName )
{
	char szDir[ CPathString::k_cchMaxPath ] = ".";
	const char *pszSlash = strrchr( pszName, '/' );
	if ( pszSlash == pszName )
		Q_strncpy( szDir, "/", sizeof( szDir ) );
	else if ( pszSlash )
		Q_strncpy( szDir, pszName, std::min( sizeof( szDir ), size_t( pszSlash - pszName ) + 1 ) );
	const int fd = openat( dirFd, szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC );
	if ( fd < 0 )
		return errno;
	int nErr = 0;
	while ( nErr == 0 && fsync( fd ) != 0 )
	{
		if ( errno != EINTR )
			nErr = errno;
	}
	if ( const DirectorySyncHook_t pfnHook = nErr == 0 ? s_pfnDirectorySyncHook.load() : nullptr )
		nErr = pfnHook( fd );
	FileIOInternal::CloseDescriptor( fd );
	return nErr ? nErr : FaultForTesting( EFileReplacementStep::DirectorySync );
}

void SetFileReplacementFaultForTesting( EFileReplacementStep eStep, int nErrno )
{
	s_rgnFaultForTesting[ int( eStep ) ].store( nErrno );
}

void SetDirectorySyncHookForTesting( DirectorySyncHook_t pfnHook )
{
	s_pfnDirectorySyncHook.store( pfnHook );
}

void SetFileReplacementStopHookForTesting( FileReplacementStopHook_t pfnHook )
{
	s_pfnStopHook.store( pfnHook );
}

void CFileReplacement::Stop( EFileReplacementStop eStop ) const
{
	if ( const FileReplacementStopHook_t pfnHook = s_pfnStopHook.load() )
		pfnHook( eStop, m_dirFd, m_strTemp.Get() );
}

int CFileReplacement::Create( int dirFd, const char *pszName, const ReplacementOwner_t &owner )
{
	Discard();
	struct stat stOld;
	const struct stat *pstOwner = owner.m_pst;
	if ( owner.m_bFromOldDestination && fstatat( dirFd, pszName, &stOld, AT_SYMLINK_NOFOLLOW ) == 0 && S_ISREG( stOld.st_mode ) )
		pstOwner = &stOld;
	const bool bGivesBits = pstOwner || owner.m_bExactMode;
	char szTemp[ CPathString::k_cchMaxPath + 32 ];
	int fd = -1;
	const int nErr = FileIOInternal::CreateTemporaryBeside( pszName, szTemp, sizeof( szTemp ), [ & ]( const char *pszTemp ) {
		fd = openat( dirFd, pszTemp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bGivesBits ? 0600 : owner.m_nNewFileMode );
		return fd >= 0 ? 0 : errno;
	} );
	if ( nErr != 0 )
		return nErr;
	Adopt( dirFd, fd, pszName, szTemp );
	struct stat stNew;
	if ( owner.m_bExactMode )
	{
		// The owner and group the kernel gave it are the ones it keeps.
		if ( fstat( fd, &stNew ) != 0 )
		{
			const int nStatErr = errno;
			Discard();
			return nStatErr;
		}
		stNew.st_mode = S_IFREG | ( owner.m_nNewFileMode & 07777 );
		pstOwner = &stNew;
	}
	m_bGiveOwnerAndMode = bGivesBits;
	m_bGiveOwner = !owner.m_bExactMode;
	if ( pstOwner )
	{
		m_uid = pstOwner->st_uid;
		m_gid = pstOwner->st_gid;
		m_nMode = pstOwner->st_mode & 07777;
	}
	Stop( EFileReplacementStop::Created );
	return 0;
}

int CFileReplacement::CreateSymlink( int dirFd, const char *pszName, const char *pszTarget )
{
	Discard();
	char szTemp[ CPathString::k_cchMaxPath + 32 ];
	const int nErr = FileIOInternal::CreateTemporaryBeside( pszName, szTemp, sizeof( szTemp ), [ & ]( const char *pszTemp ) {
		return symlinkat( pszTarget, dirFd, pszTemp ) == 0 ? 0 : errno;
	} );
	if ( nErr != 0 )
		return nErr;
	Adopt( dirFd, -1, pszName, szTemp );
	return 0;
}

void CFileReplacement::Adopt( int dirFd, int fd, const char *pszName, const char *pszTemp )
{
	m_dirFd = dirFd;
	m_fd = fd;
	m_strName = pszName;
	m_strTemp = pszTemp;
	m_bGiveOwnerAndMode = false;
}

int CFileReplacement::Finish()
{
	if ( m_strTemp.IsEmpty() )
		return EBADF;
	if ( m_fd < 0 )
		return 0; // a link, or finished already
	int nErr = m_bGiveOwnerAndMode ? GiveOwnerAndMode() : 0;
	while ( nErr == 0 && fsync( m_fd ) != 0 )
	{
		if ( errno != EINTR )
			nErr = errno;
	}
	if ( nErr == 0 )
		Stop( EFileReplacementStop::Synced );
	if ( nErr == 0 )
		nErr = FaultForTesting( EFileReplacementStep::Sync );
	// The data is on the disk once the sync succeeded: an interrupted close has lost nothing.
	const int nCloseErr = FileIOInternal::CloseDescriptor( m_fd );
	m_fd = -1;
	if ( nErr == 0 && nCloseErr != EINTR )
		nErr = nCloseErr;
	if ( nErr == 0 )
		nErr = FaultForTesting( EFileReplacementStep::Close );
	if ( nErr != 0 )
		DropTemporary();
	return nErr;
}

int CFileReplacement::GiveOwnerAndMode()
{
	// Each step grants no one a right the finished file will not: the bits given before the group
	// would go to the temporary's group (this process's, or its folder's in a set-group-id folder or
	// on a grpid mount), whose members could open the file for writing in between and keep that
	// descriptor past the rename. Like mv and cp -p, a process that may not give the file away may
	// still give it the group, when it is one of its own; where it may not, the file keeps the
	// temporary's group and the bits go to that one.
	if ( m_bGiveOwner && fchown( m_fd, uid_t( -1 ), m_gid ) != 0 && errno != EPERM && errno != EINVAL )
		return errno;
	Stop( EFileReplacementStop::Group );
	// The permission bits while this process still owns the file: once it is given away, only a
	// process with CAP_FOWNER could still change them.
	const mode_t nPermissions = m_nMode & 01777;
	int nErr = FaultForTesting( EFileReplacementStep::Mode );
	if ( nErr == 0 && !FaultForTesting( EFileReplacementStep::ModeIgnored ) && fchmod( m_fd, nPermissions ) != 0 )
		nErr = errno;
	struct stat st;
	if ( fstat( m_fd, &st ) != 0 )
		return errno;
	// A file system that keeps no modes (vfat, exfat) refuses them even to the file's owner, or takes
	// the call and keeps the bits it had: the file keeps those. Refused to anyone else, that tells
	// nothing about the file system.
	if ( nErr != 0 && ( ( nErr != EPERM && nErr != EOPNOTSUPP ) || st.st_uid != geteuid() ) )
		return nErr;
	const bool bKeepsNoModes = nErr != 0 || ( st.st_mode & 01777 ) != nPermissions;
	Stop( EFileReplacementStop::Permissions );
	if ( m_bGiveOwner && fchown( m_fd, m_uid, gid_t( -1 ) ) != 0 && errno != EPERM && errno != EINVAL )
		return errno;
	Stop( EFileReplacementStop::Owner );
	// The set-id bits last, since a change of owner clears them, and only those that belong to the
	// owner and group the file really has now. A refusal (the file is no longer this process's, and it
	// lacks CAP_FOWNER) only leaves them off, and so does the kernel itself for a set-group-id bit on
	// a group the process is not in, unless it has CAP_FSETID.
	if ( m_bGiveOwner && fstat( m_fd, &st ) != 0 )
		return errno;
	const mode_t nSetId = bKeepsNoModes ? 0 : m_nMode & ( S_ISUID | S_ISGID ) & ~SetIdBitsNotItsOwn( st );
	if ( nSetId != 0 && fchmod( m_fd, nPermissions | nSetId ) != 0 && errno != EPERM )
		return errno;
	Stop( EFileReplacementStop::SetIdBits );
	// What the file has, not what was asked, decides.
	if ( fstat( m_fd, &st ) != 0 )
		return errno;
	const mode_t nHas = st.st_mode & 07777;
	if ( ( nHas & ( S_ISUID | S_ISGID ) & ~nSetId ) != 0 || ( !bKeepsNoModes && ( nHas & 01777 ) != nPermissions ) )
		return EPERM;
	return 0;
}

mode_t CFileReplacement::SetIdBitsNotItsOwn( const struct stat &st ) const
{
	return ( st.st_uid != m_uid ? S_ISUID : 0 ) | ( st.st_gid != m_gid ? S_ISGID : 0 );
}

int CFileReplacement::Rename()
{
	if ( const int nErr = Finish() )
		return nErr;
	int nErr = FaultForTesting( EFileReplacementStep::Rename );
	if ( nErr != 0 || renameat( m_dirFd, m_strTemp.Get(), m_dirFd, m_strName.Get() ) != 0 )
	{
		nErr = nErr ? nErr : errno;
		DropTemporary();
		return nErr;
	}
	m_strTemp.Clear();
	return 0;
}

int CFileReplacement::Commit( bool bSyncDirectory )
{
	const int nErr = Rename();
	if ( nErr == 0 && bSyncDirectory )
		FileIOInternal::SyncDirectoryOf( m_dirFd, m_strName.Get() );
	return nErr;
}

int CFileReplacement::CommitDurably()
{
	const int nErr = Rename();
	return nErr ? nErr : FileIOInternal::SyncDirectoryOf( m_dirFd, m_strName.Get() );
}

void CFileReplacement::Discard()
{
	if ( m_fd >= 0 )
	{
		// Not synced: it is going.
		FileIOInternal::CloseKeepingErrno( m_fd );
		m_fd = -1;
	}
	DropTemporary();
}

void CFileReplacement::DropTemporary()
{
	if ( !m_strTemp.IsEmpty() )
	{
		const int nSaved = errno;
		unlinkat( m_dirFd, m_strTemp.Get(), 0 );
		errno = nSaved;
	}
	m_strTemp.Clear();
}
