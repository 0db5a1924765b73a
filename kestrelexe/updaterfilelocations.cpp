// The updater's file names, probes and shared file operations.
#include "kestrelexe/updaterfilelocations.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "raro1/diskspace.h"
#include "raro1/fileio_path.h"
#include "raro1/filereplace.h"
#include "raro1/keyvalues.h"
#include "raro1/useraccount.h"
#include "raro1/utlvector.h"
#include "raro1/utlbuffer.h"
#include "strata/commandline.h"
#include "strata/strtools.h"

namespace
{
const char k_szPackageDirName[] = "package";
const char k_szManifestPrefix[] = "kestrel_cmd_";
const char k_szDefaultPlatform[] = "linuxarm64";
constexpr int64_t k_cubRequiredFree = 262144000;
constexpr uint32_t k_unRequiredMB = 250;

CCommandLineOption s_optForceManifestSuffix( "-forcemanifestsuffix", "" );

bool BIsUpdaterNameChar( char ch )
{
	return ( ch >= 'a' && ch <= 'z' ) || ( ch >= 'A' && ch <= 'Z' ) || ( ch >= '0' && ch <= '9' ) || ch == '_';
}

void GetPackagedFilePath( char *pchBuf, int cchBuf, const char *pchInstallDir, const char *pchClientBeta, const char *pchExtension )
{
	char szDir[ k_cchUpdaterPath ];
	Q_snprintf( szDir, sizeof( szDir ), "%s/%s", pchInstallDir ? pchInstallDir : ".", k_szPackageDirName );
	GetManifestBaseName( pchBuf, cchBuf, szDir, pchClientBeta );
	Q_strcat( pchBuf, pchExtension, cchBuf );
}
} // namespace

CUtlString SanitizeUpdaterName( const char *pchName )
{
	CUtlString strOut;
	if ( !pchName )
		return strOut;
	for ( const char *pch = pchName; *pch; ++pch )
	{
		if ( BIsUpdaterNameChar( *pch ) )
			strOut += *pch;
	}
	return strOut;
}

CUtlString GetManifestPlatform()
{
	const KestrelStdLib::ICommandLine *pCommandLine = CommandLine();
	if ( pCommandLine && pCommandLine->FindParm( s_optForceManifestSuffix ) > 0 )
	{
		// A suffix names files that are written and deleted, so it gets the beta names' rule; a value
		// that leaves nothing (or none at all) keeps the real platform.
		CUtlString strSuffix = SanitizeUpdaterName( pCommandLine->ParmValue( s_optForceManifestSuffix, "" ) );
		if ( !strSuffix.IsEmpty() )
			return strSuffix;
	}
	return CUtlString( k_szDefaultPlatform );
}

void GetManifestBaseName( char *pchBuf, int cchBuf, const char *pchDir, const char *pchClientBeta )
{
	const bool bWithBeta = pchClientBeta && pchClientBeta[ 0 ];
	const CUtlString strPlatform = GetManifestPlatform();
	Q_snprintf( pchBuf, size_t( cchBuf ), "%s/%s%s%s%s%s%s", pchDir ? pchDir : ".", k_szManifestPrefix, bWithBeta ? pchClientBeta : "",
				bWithBeta ? "_" : "", "", "", strPlatform.Get() );
}

void GetInstalledRecordPath( char *pchBuf, int cchBuf, const char *pchInstallDir, const char *pchClientBeta )
{
	GetPackagedFilePath( pchBuf, cchBuf, pchInstallDir, pchClientBeta, ".installed" );
}

void GetInstalledManifestPath( char *pchBuf, int cchBuf, const char *pchInstallDir, const char *pchClientBeta )
{
	GetPackagedFilePath( pchBuf, cchBuf, pchInstallDir, pchClientBeta, ".manifest" );
}

void GetUnzipTempDir( char *pchBuf, int cchBuf )
{
	Q_snprintf( pchBuf, size_t( cchBuf ), "%s/tmp", k_szPackageDirName );
}

void GetClientBetaFilePath( char *pchBuf, int cchBuf )
{
	Q_snprintf( pchBuf, size_t( cchBuf ), "%s/beta", k_szPackageDirName );
}

void GetMetricsFilePath( char *pchBuf, int cchBuf, const char *pchInstallDir )
{
	Q_snprintf( pchBuf, size_t( cchBuf ), "%s/%s/%smetrics.bin", pchInstallDir ? pchInstallDir : ".", k_szPackageDirName, k_szManifestPrefix );
}

namespace
{
// Creates the probe file exclusively, never through a link, and removes it again; on failure errno
// says why.
bool BCreateAndRemoveProbe( const char *pchProbe )
{
	const int fd = open( pchProbe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666 );
	if ( fd < 0 )
		return false;
	close( fd );
	unlink( pchProbe );
	return true;
}
} // namespace

bool BCanWriteDirectory( const char *pchDir )
{
	if ( !pchDir )
		pchDir = ".";
	char szProbe[ k_cchUpdaterPath ];
	Q_snprintf( szProbe, sizeof( szProbe ), "%s/.writable", pchDir );

	// The probe may run as root in a directory others can write: an entry planted at the name (a
	// symbolic link above all) is removed, never written through. unlink never follows a link.
	unlink( szProbe );
	if ( BCreateAndRemoveProbe( szProbe ) )
		return true;
	if ( errno != EEXIST )
		return false;
	// Something stood at the name again: another probe of the same folder made its file between the
	// unlink and the create, or an entry that unlink cannot remove (a folder) is there. Neither says the
	// folder is read-only; a name of this probe's own answers whether a file can be created.
	static std::atomic< uint32_t > s_unProbe{ 0 };
	Q_snprintf( szProbe, sizeof( szProbe ), "%s/.writable.%u.%u", pchDir, unsigned( getpid() ), unsigned( ++s_unProbe ) );
	return BCreateAndRemoveProbe( szProbe );
}

bool BIsInstallDirWritable()
{
	return BCanWriteDirectory( "." );
}

bool BChownToInstallDirOwner( int fdInstallDir, int fd )
{
	struct stat st;
	return fdInstallDir >= 0 && fd >= 0 && fstat( fdInstallDir, &st ) == 0 && fchown( fd, st.st_uid, gid_t( -1 ) ) == 0;
}

int OpenDirectoryToChown( int dirFd, const char *pchName )
{
	if ( !pchName || !*pchName || strchr( pchName, '/' ) )
	{
		errno = EINVAL;
		return -1;
	}
	// O_NOFOLLOW refuses a symbolic link at the name; a hard link can only lead to a file, which
	// O_DIRECTORY and the check refuse.
	const int fd = openat( dirFd, pchName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC );
	struct stat st;
	if ( fd >= 0 && ( fstat( fd, &st ) != 0 || !S_ISDIR( st.st_mode ) ) )
	{
		close( fd );
		errno = ENOTDIR;
		return -1;
	}
	return fd;
}

bool BHasEnoughFreeDiskSpace( uint32_t *pnRequiredMB, bool *pbUnknown )
{
	int64_t cubFree = 0;
	const bool bKnown = BGetFreeDiskSpace( ".", &cubFree, nullptr, nullptr );
	if ( pnRequiredMB )
		*pnRequiredMB = k_unRequiredMB;
	if ( pbUnknown )
		*pbUnknown = !bKnown;
	// A disk that cannot tell its free space is not taken for a full one.
	return !bKnown || cubFree > k_cubRequiredFree;
}

bool BIsBootstrapperFile( const char *pchRelativePath )
{
	static const char *const k_rgpchBootstrapperFiles[] = { "linux32/duduzoziro", "duduzoziro.sh" };
	if ( !pchRelativePath )
		return false;
	const char *pchPath = pchRelativePath;
	if ( pchPath[ 0 ] == '.' && pchPath[ 1 ] == '/' )
		pchPath += 2;
	for ( const char *pchFile : k_rgpchBootstrapperFiles )
	{
		if ( Q_strnicmp( pchPath, pchFile, size_t( -1 ) ) == 0 )
			return true;
	}
	return false;
}

bool BSaveKeyValuesToFile( KeyValues *pKV, const char *pchPath )
{
	if ( !pKV || !pchPath )
	{
		errno = EINVAL;
		return false;
	}
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	pKV->SaveToBuffer( buf, true );

	// Replaced as every other record is, never rewritten in place: a save cut short, or one that meets
	// a full disk, leaves the last whole file.
	CFileReplacement replacement;
	int nErr = replacement.Create( AT_FDCWD, pchPath, ReplacementOwner_t::NewFile( 0666 ) );
	const unsigned char *pubData = buf.Base();
	size_t cubLeft = size_t( buf.TellPut() );
	while ( nErr == 0 && cubLeft > 0 )
	{
		const ssize_t cubWritten = write( replacement.Fd(), pubData, cubLeft );
		if ( cubWritten < 0 && errno == EINTR )
			continue;
		if ( cubWritten <= 0 )
		{
			nErr = cubWritten < 0 ? errno : EIO;
			break;
		}
		pubData += cubWritten;
		cubLeft -= size_t( cubWritten );
	}
	if ( nErr == 0 )
		nErr = replacement.Commit( true );
	if ( nErr != 0 )
	{
		replacement.Discard();
		errno = nErr;
		return false;
	}
	return true;
}

KeyValues *GetOrCreateKeyValues( KeyValues **ppKV )
{
	if ( !*ppKV )
		*ppKV = new KeyValues( "" );
	return *ppKV;
}

void CUpdaterPackageDir::SetDirectories( const char *pchInstallDir, const char *pchBaseUserDir )
{
	m_Mutex.Lock();
	m_strInstallDir = pchInstallDir;
	m_strBaseUserDir = pchBaseUserDir;
	m_Mutex.Unlock();
}

void CUpdaterPackageDir::SetPackageDirForTesting( const char *pchDir )
{
	m_Mutex.Lock();
	m_strPackageDir = pchDir;
	m_Mutex.Unlock();
}

const char *CUpdaterPackageDir::GetPackageDir()
{
	m_Mutex.Lock();
	if ( m_strPackageDir.IsEmpty() )
	{
		const bool bWritable = BCanWriteDirectory( "." );
		char szDir[ k_cchUpdaterPath ];
		Q_snprintf( szDir, sizeof( szDir ), "%s/%s", bWritable ? m_strInstallDir.Get() : m_strBaseUserDir.Get(), k_szPackageDirName );
		m_strPackageDir = szDir;
	}
	// Never changes once set, so the text stays valid for the caller.
	const char *pchDir = m_strPackageDir.Get();
	m_Mutex.Unlock();
	return pchDir;
}

namespace
{
// Takes on uid's identity (useraccount.h: its account's groups, or only the directory's group when the
// user has no account) and ids as real, effective and saved ones. True when afterwards every id is the
// user's and no group is root's; one that would hold root's group is taken all the same, so that the
// process leaves root either way, and answers false.
bool BBecomeUser( uid_t uid, gid_t gidFallback )
{
	UserIdentity_t identity;
	const bool bFits = BUserIdentityFor( uid, gidFallback, &identity );
	const gid_t gid = identity.m_gid;
	// The group goes first: once the user id changed, the process may no longer change its groups.
	if ( setgroups( identity.m_vecGroups.size(), identity.m_vecGroups.data() ) != 0 || setresgid( gid, gid, gid ) != 0 ||
		setresuid( uid, uid, uid ) != 0 )
		return false;

	uid_t uidReal, uidEffective, uidSaved;
	gid_t gidReal, gidEffective, gidSaved;
	if ( getresuid( &uidReal, &uidEffective, &uidSaved ) != 0 || getresgid( &gidReal, &gidEffective, &gidSaved ) != 0 )
		return false;
	if ( uidReal != uid || uidEffective != uid || uidSaved != uid || gidReal != gid || gidEffective != gid || gidSaved != gid || !bFits )
		return false;
	if ( BAnyGroupIsRoot() )
		return false;
	// Per-user named objects are keyed by USER: left naming root, this process would make them under
	// root's keys but as the owner, and root's own starts would be refused them for as long as they
	// stand (after a crash, until the next boot). An account without a name is named by its number,
	// which no account's name is.
	const CUtlString strUser =
		identity.m_strName.empty() ? CUtlString::FromFormat( "%u", unsigned( uid ) ) : CUtlString( identity.m_strName.c_str() );
	return setenv( "USER", strUser.Get(), 1 ) == 0;
}
} // namespace

bool BAnyGroupIsRoot()
{
	const int cGroups = getgroups( 0, nullptr );
	if ( cGroups < 0 )
		return true;
	CUtlVector< gid_t > vecGroups;
	vecGroups.SetCount( cGroups );
	const int cRead = getgroups( cGroups, vecGroups.Base() );
	if ( cRead < 0 )
		return true;
	for ( int i = 0; i < cRead; ++i )
	{
		if ( vecGroups[ i ] == 0 )
			return true;
	}
	return false;
}

bool CUpdaterPackageDir::DropPrivilegesToInstallDirOwner()
{
	if ( geteuid() != 0 )
		return true;
	m_Mutex.Lock();
	const CUtlString strInstallDir = m_strInstallDir;
	m_Mutex.Unlock();
	struct stat st;
	if ( stat( strInstallDir.Get(), &st ) != 0 )
		return false;
	// Only the effective id would leave the saved one at root, for the client module to take back.
	if ( st.st_uid != 0 && !BBecomeUser( st.st_uid, st.st_gid ) )
		return false;
	GetPackageDir();
	return true;
}
