// The staged update hand-over of an elevated start: a pending update that a user without write access
// downloaded into a package directory of their own is copied into the install directory's "package".
// Running as root, nothing of the staged directory is trusted: the manifest must carry its signature,
// every name must be a plain file name opened without following a link from one descriptor of the
// directory, and a package is copied to a replacement's temporary while hashed and renamed into place
// only when its digest holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/updaterfileops.h"
#include "kestrelexe/updatermanifest.h"
#include "kestrelexe/updaterpackagelist.h"
#include "raro1/fileio_posix.h"
#include "raro1/fileio_save.h"
#include "raro1/filereplace.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"

namespace
{
class CFd
{
public:
	explicit CFd( int fd = -1 ) : m_fd( fd ) {}
	~CFd()
	{
		if ( m_fd >= 0 )
			close( m_fd );
	}
	CFd( const CFd & ) = delete;
	CFd &operator=( const CFd & ) = delete;
	int Get() const { return m_fd; }

private:
	int m_fd;
};

bool BIsPlainFileName( const char *pchName )
{
	return BIsSafeUpdaterPath( pchName ) && !strchr( pchName, '/' );
}

// A regular file of the staged directory, never through a link.
int OpenStagedFile( int fdDir, const char *pchName, struct stat *pst )
{
	if ( !BIsPlainFileName( pchName ) )
		return -1;
	const int fd = openat( fdDir, pchName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK );
	if ( fd >= 0 && ( fstat( fd, pst ) != 0 || !S_ISREG( pst->st_mode ) ) )
	{
		close( fd );
		return -1;
	}
	return fd;
}

bool BReadAll( int fd, CUtlBuffer &buf, off_t cub )
{
	buf.EnsureCapacity( int( cub ) + 1 );
	off_t cubDone = 0;
	while ( cubDone < cub )
	{
		const ssize_t n = pread( fd, buf.Base() + cubDone, size_t( cub - cubDone ), cubDone );
		if ( n <= 0 )
			return false;
		cubDone += n;
	}
	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, int( cubDone ) );
	buf.PutChar( '\0' );
	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, int( cubDone ) );
	return true;
}

// The signed staged manifest: its bytes and its tree. False for a missing, linked, unreadable or
// unsigned file.
bool BLoadStagedManifest( int fdDir, const char *pchName, CUtlBuffer &buf, KeyValuesPtr &pManifest, struct stat *pst )
{
	CFd fd( OpenStagedFile( fdDir, pchName, pst ) );
	if ( fd.Get() < 0 || pst->st_size <= 0 || pst->st_size > 64 * 1024 * 1024 || !BReadAll( fd.Get(), buf, pst->st_size ) )
		return false;
	pManifest.reset( new KeyValues( "" ) );
	return pManifest->LoadFromBuffer( "manifest", reinterpret_cast< const char * >( buf.Base() ) )
		   && BVerifyManifestSignature( pManifest.get() );
}

// Only the owner becomes the install's, on the temporary's descriptor before it takes the name; the
// group stays this process's.
bool BGiveToInstallOwner( const CFileReplacement &replacement, uid_t uid )
{
	return fchown( replacement.Fd(), uid, gid_t( -1 ) ) == 0;
}

// Copies the staged package into the temporary of a replacement beside its name in the install
// package directory while hashing it, gives it to uid, and renames it over its name only when the
// digest holds and it was synced and closed.
bool BCopyVerifiedPackage( int fdStaged, int fdInstallPackage, const UpdaterPackage_t &package, uid_t uid )
{
	const char *pchName = PackageFileNameOfPath( package.m_strPath.Get() );
	struct stat st;
	CFd fdIn( OpenStagedFile( fdStaged, pchName, &st ) );
	if ( fdIn.Get() < 0 || uint64_t( st.st_size ) != package.m_ulSize || !BUpdaterFileOpAllowed( "copy", pchName ) )
		return false;
	CFileReplacement replacement;
	if ( replacement.Create( fdInstallPackage, pchName, ReplacementOwner_t::ExactMode( 0644 ) ) != 0 )
		return false;
	CPackageDigest digest( pchName, package.m_strDigest.Get() );
	constexpr size_t k_cubChunk = 1 << 20;
	std::unique_ptr< char[] > pchChunk( new char[ k_cubChunk ] );
	bool bOK = true;
	for ( ;; )
	{
		const ssize_t cubRead = read( fdIn.Get(), pchChunk.get(), k_cubChunk );
		if ( cubRead <= 0 )
		{
			bOK = cubRead == 0;
			break;
		}
		digest.Update( pchChunk.get(), size_t( cubRead ) );
		bOK = BPosixFileWriteAll( replacement.Fd(), pchChunk.get(), int32_t( cubRead ) );
		if ( !bOK )
			break;
	}
	// The folder is synced by the manifest's save, which comes after every package.
	return bOK && digest.BMatches() && BGiveToInstallOwner( replacement, uid ) && replacement.Commit( false ) == 0;
}

// Saves the checked manifest's bytes as pchName in the install package directory, given to uid, and
// syncs the folder (for the packages renamed into it too): a folder sync that fails fails the save.
bool BSaveManifestCopy( int fdInstallPackage, const char *pchName, const CUtlBuffer &buf, uid_t uid )
{
	CFileReplacement replacement;
	return replacement.Create( fdInstallPackage, pchName, ReplacementOwner_t::ExactMode( 0644 ) ) == 0
		   && BPosixFileWriteAll( replacement.Fd(), buf.Base(), buf.TellPut() )
		   && BGiveToInstallOwner( replacement, uid ) && replacement.CommitDurably() == 0;
}
} // namespace

bool CKestrelUpdater::BPrepareStagedUpdate( const char *pchStagedDir )
{
	const CUtlString strInstallPackageDir = CUtlString::FromFormat( "%s/%s", m_strInstallDir.Get(), "package" );
	if ( !pchStagedDir || !strcmp( pchStagedDir, strInstallPackageDir.Get() ) )
		return false;
	char szBase[ k_cchUpdaterPath ];
	GetManifestBaseName( szBase, sizeof( szBase ), pchStagedDir, true );
	const char *pchManifestName = PackageFileNameOfPath( szBase );
	CFd fdStaged( open( pchStagedDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC ) );
	struct stat stStaged;
	if ( fdStaged.Get() < 0 || fstatat( fdStaged.Get(), pchManifestName, &stStaged, AT_SYMLINK_NOFOLLOW ) != 0 )
		return false;

	char szInstalledManifest[ k_cchUpdaterPath ];
	GetInstalledManifestPath( szInstalledManifest, sizeof( szInstalledManifest ), true );
	struct stat stInstalled;
	const time_t tInstalled = stat( szInstalledManifest, &stInstalled ) == 0 ? stInstalled.st_mtime : 0;
	if ( stStaged.st_mtime <= tInstalled )
	{
		m_BootstrapLog.Log( CUtlString::FromFormat( "update in %s looks older than the currently installed package, not installing update\n",
			szBase ).Get() );
		return false;
	}
	CUtlBuffer bufManifest;
	KeyValuesPtr pManifest;
	if ( !BLoadStagedManifest( fdStaged.Get(), pchManifestName, bufManifest, pManifest, &stStaged ) )
		return false;

	CUtlVector< UpdaterPackage_t > vecPackages;
	GetManifestPackages( pManifest.get(), GetPackageSelection( m_eForcedOSType, m_bAllOSVersions, m_bAllOSArches ), pchStagedDir, vecPackages );
	SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdatePrepare", nullptr, "Preparing to update..." ) );
	for ( const UpdaterPackage_t &package : vecPackages )
	{
		const char *pchName = PackageFileNameOfPath( package.m_strPath.Get() );
		struct stat st;
		const bool bStaged = BIsPlainFileName( pchName ) && fstatat( fdStaged.Get(), pchName, &st, AT_SYMLINK_NOFOLLOW ) == 0
							 && S_ISREG( st.st_mode ) && uint64_t( st.st_size ) == package.m_ulSize;
		const CUtlString strInstalled = CUtlString::FromFormat( "%s/%s", strInstallPackageDir.Get(), pchName );
		const bool bInstalled = BIsPlainFileName( pchName ) && lstat( strInstalled.Get(), &st ) == 0 && S_ISREG( st.st_mode )
								&& uint64_t( st.st_size ) == package.m_ulSize;
		if ( !bStaged && !bInstalled )
		{
			m_BootstrapLog.Log( CUtlString::FromFormat( "Package file %s missing or incorrect size, not installing update\n", pchName ).Get() );
			return false;
		}
	}

	// The install's owner may write the install directory and, once it is theirs, the package folder:
	// every owner is given on a descriptor, so nothing they put at a name changes hands.
	CUpdaterRoot root;
	struct stat stInstallDir;
	if ( !root.BOpen( m_strInstallDir.Get() ) || fstat( root.GetFd(), &stInstallDir ) != 0 )
		return false;
	root.BCreateDirectoryRecursive( "package" );
	CFd fdInstallPackage( OpenDirectoryToChown( root.GetFd(), "package" ) );
	if ( fdInstallPackage.Get() < 0 )
		return false;
	// The staged copies are removed once this answers true: the package folder must keep its name in
	// the install after a crash, or the copies put into it would be lost with it. A folder found there
	// is synced too: an earlier hand-over whose sync failed may have made it and left it unsynced.
	if ( SyncParentDirectoryAt( root.GetFd(), "package" ) != 0 )
		return false;
	BChownToInstallDirOwner( root.GetFd(), fdInstallPackage.Get() );

	bool bResult = true;
	for ( const UpdaterPackage_t &package : vecPackages )
	{
		const char *pchName = PackageFileNameOfPath( package.m_strPath.Get() );
		m_BootstrapLog.Log( CUtlString::FromFormat( "copying %s -> %s/%s\n", package.m_strPath.Get(), strInstallPackageDir.Get(), pchName ).Get() );
		struct stat st;
		if ( fstatat( fdStaged.Get(), pchName, &st, AT_SYMLINK_NOFOLLOW ) != 0 )
			continue; // already in the install package directory with its size
		bResult = BCopyVerifiedPackage( fdStaged.Get(), fdInstallPackage.Get(), package, stInstallDir.st_uid ) && bResult;
	}
	// The manifest goes last: its copy is what makes the update pending, so it must find every
	// package in place. Its bytes are those whose signature was checked, not the file, which its owner
	// may have changed since.
	return bResult && BUpdaterFileOpAllowed( "copy", pchManifestName )
		   && BSaveManifestCopy( fdInstallPackage.Get(), pchManifestName, bufManifest, stInstallDir.st_uid );
}

bool CKestrelUpdater::BRemoveStagedUpdate( const char *pchStagedDir )
{
	char szBase[ k_cchUpdaterPath ];
	GetManifestBaseName( szBase, sizeof( szBase ), pchStagedDir, true );
	const char *pchManifestName = PackageFileNameOfPath( szBase );
	CFd fdStaged( pchStagedDir ? open( pchStagedDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC ) : -1 );
	CUtlBuffer bufManifest;
	KeyValuesPtr pManifest;
	struct stat st;
	if ( fdStaged.Get() < 0 || !BLoadStagedManifest( fdStaged.Get(), pchManifestName, bufManifest, pManifest, &st ) )
		return false;
	CUtlVector< UpdaterPackage_t > vecPackages;
	GetManifestPackages( pManifest.get(), GetPackageSelection( m_eForcedOSType, m_bAllOSVersions, m_bAllOSArches ), pchStagedDir, vecPackages );
	m_BootstrapLog.Log( CUtlString::FromFormat( "removing %s\n", szBase ).Get() );
	unlinkat( fdStaged.Get(), pchManifestName, 0 );
	for ( const UpdaterPackage_t &package : vecPackages )
	{
		const char *pchName = PackageFileNameOfPath( package.m_strPath.Get() );
		if ( !BIsPlainFileName( pchName ) )
			continue;
		m_BootstrapLog.Log( CUtlString::FromFormat( "removing %s\n", package.m_strPath.Get() ).Get() );
		unlinkat( fdStaged.Get(), pchName, 0 );
	}
	return true;
}
