// The install folder's lock file: opened, created or set aside.
#include "kestrelexe/installlockfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "raro1/utlstring.h"

namespace
{

// Look, open and set aside again when the name changed in between (another start made the file or set
// an entry aside meanwhile); more rounds than that means the name keeps changing under this start.
constexpr int k_cOpenRounds = 32;

constexpr mode_t k_modeGroupOpens = S_IRGRP | S_IWGRP;
constexpr mode_t k_modeOthersOpen = S_IROTH | S_IWOTH;

// Why an entry is not the lock, for the log.
constexpr char k_szOthersCouldHold[] = "which users who may not change the installation could hold";
constexpr char k_szKeepsOutChangers[] = "which keeps out users who may change the installation";

std::atomic< bool > s_bNoUnnamedFilesForTesting{ false };
std::atomic< int > s_nChownErrnoForTesting{ 0 };

bool BGroupMayWrite( const struct stat &st, const struct stat &stDir )
{
	return ( stDir.st_mode & S_IWGRP ) && st.st_gid == stDir.st_gid;
}

bool BSameEntry( const struct stat &st, const struct stat &stOther )
{
	return st.st_dev == stOther.st_dev && st.st_ino == stOther.st_ino;
}

void Log( const std::function< void( const char * ) > &fnLog, const CUtlString &strLine )
{
	if ( fnLog )
		fnLog( strLine.Get() );
}

const char *KindOf( mode_t mode )
{
	if ( S_ISLNK( mode ) )
		return "a link";
	if ( S_ISDIR( mode ) )
		return "a folder";
	if ( S_ISREG( mode ) )
		return "a file";
	return "a special file";
}

// Why a start sets aside the entry st at the lock's name of a folder like stDir, or null when it takes
// it as the lock. Every start judges alike, so none holds a file that another sets aside.
const char *WhyNotTheLock( const struct stat &st, const struct stat &stDir )
{
	const bool bGroupOrOthersWrite = stDir.st_mode & ( S_IWGRP | S_IWOTH );
	if ( !S_ISREG( st.st_mode ) )
		return k_szOthersCouldHold;
	// The file's owner may open it whatever its bits say, since it may change them.
	if ( st.st_uid != 0 && st.st_uid != stDir.st_uid && !bGroupOrOthersWrite )
		return k_szOthersCouldHold;
	if ( ( st.st_mode & k_modeGroupOpens ) && !BGroupMayWrite( st, stDir ) && !( stDir.st_mode & S_IWOTH ) )
		return k_szOthersCouldHold;
	if ( ( st.st_mode & k_modeOthersOpen ) && !( stDir.st_mode & S_IWOTH ) )
		return k_szOthersCouldHold;
	// Root's file in another user's folder (a start of root's ended before it gave the file away), or a
	// file whose owner may not read it: the folder's owner would run without the lock for good.
	if ( ( st.st_uid != stDir.st_uid && !bGroupOrOthersWrite ) || ( st.st_uid != 0 && !( st.st_mode & S_IRUSR ) ) )
		return k_szKeepsOutChangers;
	return nullptr;
}

// fchown, or the failure a test asks for.
int ChangeOwner( int fd, uid_t uid, gid_t gid )
{
	if ( const int nErrno = s_nChownErrnoForTesting.load( std::memory_order_relaxed ) )
	{
		errno = nErrno;
		return -1;
	}
	return fchown( fd, uid, gid );
}

// Gives a new lock file, still private to its maker, the folder's owner and group, and only then opens
// it to the group or to everyone, so no state of it lets in a user the folder does not. False, with
// errno set and the cause in the log, when it cannot become a file every start takes as the lock.
bool BGiveOwnerAndBits( int fd, const char *pchDir, const struct stat &stDir, const std::function< void( const char * ) > &fnLog )
{
	// The answer when nothing failed and still the file is not the lock: its maker may write the folder
	// by other means than its owner, group or bits.
	int nErrno = EPERM;
	// Root's file would keep the folder's owner out; another user may only give it a group it is in.
	const uid_t uidOwner = geteuid() == 0 ? stDir.st_uid : uid_t( -1 );
	if ( ChangeOwner( fd, uidOwner, stDir.st_gid ) != 0 && ( geteuid() == 0 || ( stDir.st_mode & S_IWGRP ) ) )
	{
		nErrno = errno;
		Log( fnLog, CUtlString::FromFormat( "Could not give the install's lock %s/%s the folder's owner and group: %s", pchDir,
						k_szInstallLockFileName, strerror( nErrno ) ) );
	}
	struct stat st = {};
	if ( fstat( fd, &st ) != 0 )
		return false;
	mode_t mode = S_IRUSR | S_IWUSR;
	if ( BGroupMayWrite( st, stDir ) )
		mode |= k_modeGroupOpens;
	if ( stDir.st_mode & S_IWOTH )
		mode |= k_modeOthersOpen;
	// Failing, the file stays its owner's alone: a user the folder lets write runs without the lock.
	if ( fchmod( fd, mode ) != 0 )
	{
		nErrno = errno;
		Log( fnLog, CUtlString::FromFormat( "Could not open the install's lock %s/%s to the users who may write its folder: %s", pchDir,
						k_szInstallLockFileName, strerror( nErrno ) ) );
	}
	if ( fstat( fd, &st ) != 0 )
		return false;
	const char *pchWhy = WhyNotTheLock( st, stDir );
	if ( !pchWhy )
		return true;
	// Held, it would be set aside by the next start, which then takes a lock of its own beside this one.
	Log( fnLog, CUtlString::FromFormat( "The install's lock %s/%s could only be made as a file of uid %u, mode %04o, %s: this start leaves "
										"none and runs without the lock",
					pchDir, k_szInstallLockFileName, unsigned( st.st_uid ), unsigned( st.st_mode & 07777 ), pchWhy ) );
	errno = nErrno;
	return false;
}

// Removes the file fd that this start made at the lock's name, when it still bears the name.
void RemoveIfStillNamed( int fdDir, int fd, const char *pchDir, const std::function< void( const char * ) > &fnLog )
{
	struct stat st = {}, stNamed = {};
	if ( fstat( fd, &st ) != 0 || fstatat( fdDir, k_szInstallLockFileName, &stNamed, AT_SYMLINK_NOFOLLOW ) != 0 || !BSameEntry( st, stNamed ) )
		return; // set aside or replaced meanwhile: another start judges what is there now
	if ( unlinkat( fdDir, k_szInstallLockFileName, 0 ) != 0 )
		Log( fnLog, CUtlString::FromFormat( "Could not remove the install's lock %s/%s that this start made: %s", pchDir, k_szInstallLockFileName,
						strerror( errno ) ) );
}

// A new lock file. Where the file system makes unnamed files it is made unnamed and named only once it
// has its owner and bits: no other start finds it half made, still its maker's alone, and sets it aside,
// and a start killed meanwhile leaves nothing. Elsewhere it is made at its name, and removed again when
// it cannot be given its owner and bits. EEXIST: another start named its file first.
int CreateLockFile( int fdDir, const char *pchDir, const struct stat &stDir, const std::function< void( const char * ) > &fnLog )
{
	int fd = -1;
	if ( !s_bNoUnnamedFilesForTesting.load( std::memory_order_relaxed ) )
		fd = openat( fdDir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR );
	if ( fd >= 0 )
	{
		if ( !BGiveOwnerAndBits( fd, pchDir, stDir, fnLog ) )
		{
			const int nErrno = errno;
			close( fd );
			errno = nErrno;
			return -1;
		}
		// Named through the process's own link to it, which needs no privilege; fails if the name is taken.
		const CUtlString strOwnLink = CUtlString::FromFormat( "/proc/self/fd/%d", fd );
		const int nLinked = linkat( AT_FDCWD, strOwnLink.Get(), fdDir, k_szInstallLockFileName, AT_SYMLINK_FOLLOW );
		const int nErrno = errno;
		if ( nLinked == 0 )
			return fd;
		close( fd );
		if ( nErrno == EEXIST )
		{
			errno = EEXIST;
			return -1;
		}
		// No link to it (no /proc, a file system without links): made at its name instead.
	}
	fd = openat( fdDir, k_szInstallLockFileName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR );
	if ( fd < 0 )
		return -1;
	if ( !BGiveOwnerAndBits( fd, pchDir, stDir, fnLog ) )
	{
		const int nErrno = errno;
		RemoveIfStillNamed( fdDir, fd, pchDir, fnLog );
		close( fd );
		errno = nErrno;
		return -1;
	}
	return fd;
}

// Renames the entry st, when it still is the one at the lock's name, to a name of its own beside it;
// pchWhy says for the log why it is not the lock.
bool BSetAside( int fdDir, const char *pchDir, const struct stat &st, const char *pchWhy, const std::function< void( const char * ) > &fnLog )
{
	static std::atomic< unsigned > s_nSetAside{ 0 };
	struct timespec ts = {};
	clock_gettime( CLOCK_REALTIME, &ts );
	const CUtlString strAside = CUtlString::FromFormat( "%s.set-aside.%ld.%ld.%u", k_szInstallLockFileName, long( ts.tv_sec ),
		long( getpid() ), s_nSetAside.fetch_add( 1, std::memory_order_relaxed ) );
	struct stat stNow = {};
	if ( fstatat( fdDir, k_szInstallLockFileName, &stNow, AT_SYMLINK_NOFOLLOW ) != 0 || !BSameEntry( st, stNow ) )
		return true; // gone or replaced meanwhile: the next look judges what is there now
	if ( renameat( fdDir, k_szInstallLockFileName, fdDir, strAside.Get() ) != 0 )
	{
		const int nErrno = errno;
		Log( fnLog, CUtlString::FromFormat( "Could not set aside the install's lock %s/%s (%s of uid %u, mode %04o), %s: %s", pchDir,
						k_szInstallLockFileName, KindOf( st.st_mode ), unsigned( st.st_uid ), unsigned( st.st_mode & 07777 ), pchWhy,
						strerror( nErrno ) ) );
		errno = nErrno;
		return false;
	}
	Log( fnLog, CUtlString::FromFormat( "Set aside the install's lock %s/%s as %s: it was %s of uid %u, mode %04o, %s", pchDir,
					k_szInstallLockFileName, strAside.Get(), KindOf( st.st_mode ), unsigned( st.st_uid ), unsigned( st.st_mode & 07777 ),
					pchWhy ) );
	return true;
}

} // namespace

void SetInstallLockFaultsForTesting( bool bNoUnnamedFiles, int nChownErrno )
{
	s_bNoUnnamedFilesForTesting.store( bNoUnnamedFiles, std::memory_order_relaxed );
	s_nChownErrnoForTesting.store( nChownErrno, std::memory_order_relaxed );
}

int OpenInstallLockFile( int fdDir, const char *pchDir, const std::function< void( const char * ) > &fnLog )
{
	struct stat stDir = {};
	if ( fstat( fdDir, &stDir ) != 0 )
		return -1;
	for ( int iRound = 0; iRound < k_cOpenRounds; ++iRound )
	{
		struct stat st = {};
		if ( fstatat( fdDir, k_szInstallLockFileName, &st, AT_SYMLINK_NOFOLLOW ) != 0 )
		{
			if ( errno != ENOENT )
				return -1;
			const int fd = CreateLockFile( fdDir, pchDir, stDir, fnLog );
			if ( fd >= 0 || errno != EEXIST )
				return fd;
			continue; // another start made it first
		}
		if ( const char *pchWhy = WhyNotTheLock( st, stDir ) )
		{
			if ( !BSetAside( fdDir, pchDir, st, pchWhy, fnLog ) )
				return -1;
			continue;
		}
		// Non-blocking: an entry swapped for a FIFO since the look does not hang the open.
		const int fd = openat( fdDir, k_szInstallLockFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC );
		if ( fd < 0 )
		{
			if ( errno == ENOENT || errno == ELOOP )
				continue;
			return -1;
		}
		struct stat stOpened = {};
		if ( fstat( fd, &stOpened ) == 0 && BSameEntry( st, stOpened ) && !WhyNotTheLock( stOpened, stDir ) )
			return fd;
		close( fd );
	}
	errno = EAGAIN;
	return -1;
}
