// The install folder's lock file: opened, created or set aside.
#include "kestrelexe/installlockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "kestrelexe/accesscheck.h"
#include "kestrelexe/accesslist.h"
#include "kestrelexe/flockholders.h"
#include "kestrelexe/installlockrights.h"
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
std::atomic< bool > s_bNoAccessListsForTesting{ false };
std::atomic< void ( * )( const char * ) > s_pfnStepForTesting{ nullptr };

// How often a start that cannot open an entry another start holds looks whether it is free.
constexpr std::chrono::milliseconds k_msLookAgain{ 50 };

// How long a start waits for a holder it cannot tell (hidden by its /proc, or of another pid
// namespace) of a file that lets in users who may not change the installation, before it sets the
// file aside. Such a holder is a user the folder's rights no longer let write, or a writer's start
// whose file they opened to others while it updated: the bound is an update's length on a slow
// machine and line, so that such a start can end first. A stopped holder would keep every start out
// for good, and no bound tells it from a slow one. The clock stops while the machine sleeps.
constexpr std::chrono::milliseconds k_msUntoldHolderBound{ 5 * 60 * 1000 };
std::atomic< int64_t > s_msUntoldHolderBoundForTesting{ 0 };

std::chrono::milliseconds UntoldHolderBound()
{
	const int64_t msTesting = s_msUntoldHolderBoundForTesting.load( std::memory_order_relaxed );
	return msTesting > 0 ? std::chrono::milliseconds( msTesting ) : k_msUntoldHolderBound;
}

void StepForTesting( const char *pchStep )
{
	if ( void ( *pfnStep )( const char * ) = s_pfnStepForTesting.load( std::memory_order_relaxed ) )
		pfnStep( pchStep );
}

// The install folder as every start judges its lock: its status, and who may write it where its file
// system keeps access lists; where it keeps none, the mode bits alone say who may.
struct LockFolder_t
{
	struct stat m_st = {};
	std::optional< CInstallWriters > m_Writers;
};

bool BLookAtFolder( int fdDir, LockFolder_t *pFolder )
{
	if ( fstat( fdDir, &pFolder->m_st ) != 0 )
		return false;
	if ( s_bNoAccessListsForTesting.load( std::memory_order_relaxed ) )
		return true;
	AccessList_t list;
	if ( BReadAccessList( fdDir, pFolder->m_st, &list ) )
	{
		pFolder->m_Writers.emplace( pFolder->m_st, list );
		return true;
	}
	return errno == EOPNOTSUPP;
}

// Whether a process of cred may write the folder, as the kernel judges its whole credential; where the
// file system keeps no access lists, by the mode bits alone.
bool BMayWriteFolder( const AccessCredential_t &cred, const LockFolder_t &folder )
{
	if ( folder.m_Writers )
		return folder.m_Writers->BMayWrite( cred );
	return CInstallWriters( folder.m_st, AccessListOfMode( folder.m_st.st_mode ) ).BMayWrite( cred );
}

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

// Where the folder's file system keeps no access lists: why a start sets aside the entry st at the
// lock's name of a folder like stDir, or null when it takes it as the lock, by the mode bits alone.
const char *WhyNotTheLockByBits( const struct stat &st, const struct stat &stDir )
{
	const bool bGroupOrOthersWrite = stDir.st_mode & ( S_IWGRP | S_IWOTH );
	if ( !S_ISREG( st.st_mode ) )
		return k_szOthersCouldHold;
	// The file's owner may open it whatever its bits say, since it may change them.
	if ( st.st_uid != 0 && st.st_uid != stDir.st_uid && !bGroupOrOthersWrite )
		return k_szOthersCouldHold;
	// The file's group is let in: the folder's group by its group bits, whatever others may; another group's
	// members write as others unless they are in the folder's group too (a limit no file of another group
	// can mend).
	if ( ( st.st_mode & k_modeGroupOpens ) && !BGroupMayWrite( st, stDir ) && ( st.st_gid == stDir.st_gid || !( stDir.st_mode & S_IWOTH ) ) )
		return k_szOthersCouldHold;
	if ( ( st.st_mode & k_modeOthersOpen ) && !( stDir.st_mode & S_IWOTH ) )
		return k_szOthersCouldHold;
	// Where the group may write the folder and everyone else may not, only the folder's group opens the
	// file to the group's writers: any other file keeps them out.
	if ( ( stDir.st_mode & S_IWGRP ) && !( stDir.st_mode & S_IWOTH )
		 && ( !BGroupMayWrite( st, stDir ) || ( st.st_mode & k_modeGroupOpens ) != k_modeGroupOpens ) )
		return k_szKeepsOutChangers;
	// Root's file in another user's folder (a start of root's ended before it gave the file away), or a
	// file whose owner may not read it: the folder's owner would run without the lock for good.
	if ( ( st.st_uid != stDir.st_uid && !bGroupOrOthersWrite ) || ( st.st_uid != 0 && !( st.st_mode & S_IRUSR ) ) )
		return k_szKeepsOutChangers;
	return nullptr;
}

// The permission an entry of list grants once its mask is applied.
uint16_t GrantedBy( const AccessList_t &list, const AccessEntry_t &entry )
{
	if ( entry.m_nTag == k_EAccessOwner || entry.m_nTag == k_EAccessOthers )
		return entry.m_nPerm;
	for ( const AccessEntry_t &mask : list )
	{
		if ( mask.m_nTag == k_EAccessMask )
			return entry.m_nPerm & mask.m_nPerm;
	}
	return entry.m_nPerm;
}

// Whether list lets someone read whom rights does not: an entry that reads where the same entry of
// rights does not, or that rights has not.
bool BLetsInMore( const AccessList_t &list, const AccessList_t &rights )
{
	for ( const AccessEntry_t &entry : list )
	{
		if ( entry.m_nTag == k_EAccessMask || !( GrantedBy( list, entry ) & k_nAccessRead ) )
			continue;
		const auto it = std::find_if( rights.begin(), rights.end(), [ & ]( const AccessEntry_t &right ) {
			return right.m_nTag == entry.m_nTag && right.m_nId == entry.m_nId;
		} );
		if ( it == rights.end() || !( GrantedBy( rights, *it ) & k_nAccessRead ) )
			return true;
	}
	return false;
}

// Why a start sets aside the file st, whose access list is list, at the lock's name, or null when it
// takes it as the lock: its owner may write the folder, and its rights are the very ones the folder
// gives a lock file of its owner and group. Every start judges alike, so none holds a file that
// another sets aside. The owner is judged by its own credential where this start knows it (pOwner: the
// start made the file), else by what the file tells of it, its uid and the file's group.
const char *WhyNotTheLockByList( const struct stat &st, const AccessList_t &list, const CInstallWriters &writers, const AccessCredential_t *pOwner )
{
	const bool bOwnerWrites = pOwner ? writers.BMayWrite( *pOwner ) : writers.BMayOwnTheLock( st.st_uid, st.st_gid );
	if ( !S_ISREG( st.st_mode ) || !bOwnerWrites )
		return k_szOthersCouldHold;
	const AccessList_t rights = writers.LockRights( st.st_uid, st.st_gid );
	if ( list == rights )
		return nullptr;
	return BLetsInMore( list, rights ) ? k_szOthersCouldHold : k_szKeepsOutChangers;
}

// Why the open file fd, whose status is st, is not the lock (null: it is). pOwner: its owner's
// credential, where this start knows it. False with errno when its access list could not be read.
bool BJudgeOpenedLock( int fd, const struct stat &st, const LockFolder_t &folder, const char **ppchWhy, const AccessCredential_t *pOwner = nullptr )
{
	if ( !folder.m_Writers )
	{
		*ppchWhy = WhyNotTheLockByBits( st, folder.m_st );
		return true;
	}
	AccessList_t list;
	if ( !BReadAccessList( fd, st, &list ) )
		return false;
	*ppchWhy = WhyNotTheLockByList( st, list, *folder.m_Writers, pOwner );
	return true;
}

// Why the file st at the lock's name, which this start may not open though it may write the folder, is
// not the lock: it keeps this start out, and others may hold it too when its owner may not write.
const char *WhyUnopenableIsNotTheLock( const struct stat &st, const LockFolder_t &folder )
{
	if ( folder.m_Writers )
		return folder.m_Writers->BMayOwnTheLock( st.st_uid, st.st_gid ) ? k_szKeepsOutChangers : k_szOthersCouldHold;
	const char *pchWhy = WhyNotTheLockByBits( st, folder.m_st );
	return pchWhy ? pchWhy : k_szKeepsOutChangers;
}

// Who holds the flock of the file dev and ino, as far as this start can tell.
enum EHeld
{
	k_EHeldByNoOne,
	k_EHeldByNonWriters, // only by users who may not write the folder, each of them known, or by processes
						 // that have ended: a start holds the lock itself and hands it to no child
	k_EHeldByWriter,     // by a live user who may write the folder
	k_EHeldUntold,       // by a live process that cannot be told (hidden, another pid namespace), no writer
	k_EHeldUnknown,      // the kernel's lock list cannot be read
};

EHeld WhoHolds( dev_t dev, ino_t ino, const LockFolder_t &folder )
{
	std::vector< FlockHolder_t > vecHolders;
	if ( !BReadFlockHolders( dev, ino, folder.m_st.st_dev, &vecHolders ) )
		return k_EHeldUnknown;
	if ( vecHolders.empty() )
		return k_EHeldByNoOne;
	EHeld eHeld = k_EHeldByNonWriters;
	for ( const FlockHolder_t &holder : vecHolders )
	{
		if ( holder.m_eKind == FlockHolder_t::k_EKnown && BMayWriteFolder( holder.m_Cred, folder ) )
			return k_EHeldByWriter;
		if ( holder.m_eKind == FlockHolder_t::k_EUntold )
			eHeld = k_EHeldUntold;
	}
	return eHeld;
}

// Whether a lock file this start makes can let in every user who may write the folder. Only where the
// mode bits alone say who may is that out of reach: a user outside the folder's group cannot give its
// file that group, so the file would keep out the group's writers, unless everyone may write anyway.
bool BMakesASharedLock( const LockFolder_t &folder )
{
	const struct stat &stDir = folder.m_st;
	return geteuid() == 0 || folder.m_Writers || !( stDir.st_mode & S_IWGRP ) || ( stDir.st_mode & S_IWOTH )
		   || OwnAccessCredential().BInGroup( stDir.st_gid );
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

// Gives a new lock file, still private to its maker, its owner and group (root gives it the folder's,
// another user the folder's group or another one that may write the folder, by which every start
// judges the maker a writer), and only then its rights, so no state of it lets in a user the folder
// does not. False, with errno set and the cause in the log, when it cannot become a file every start
// takes as the lock.
bool BGiveOwnerAndBits( int fd, const char *pchDir, const LockFolder_t &folder, const std::function< void( const char * ) > &fnLog )
{
	const struct stat &stDir = folder.m_st;
	// The answer when nothing failed and still the file is not the lock: its maker may write the folder
	// by other means than its owner, group or rights say.
	int nErrno = EPERM;
	const AccessCredential_t own = OwnAccessCredential();
	const bool bRoot = own.m_uid == 0;
	if ( bRoot || !folder.m_Writers )
	{
		// Root's file would keep the folder's owner out; another user may only give it a group it is in.
		if ( ChangeOwner( fd, bRoot ? stDir.st_uid : uid_t( -1 ), stDir.st_gid ) != 0 && ( bRoot || ( stDir.st_mode & S_IWGRP ) ) )
		{
			nErrno = errno;
			Log( fnLog, CUtlString::FromFormat( "Could not give the install's lock %s/%s the folder's owner and group: %s", pchDir,
							k_szInstallLockFileName, strerror( nErrno ) ) );
		}
	}
	else
	{
		// Other starts know the maker only by its uid and the file's group: a group of its own (or the one a
		// setgid folder gave the file) by which it writes, the folder's first, then one that may write it,
		// then any other of its own. A setgid folder's group that may not write would have the maker judged
		// one who may not, and its file set aside by every other start.
		struct stat stMade = {};
		if ( fstat( fd, &stMade ) != 0 )
			return false;
		std::vector< gid_t > vecGroups = folder.m_Writers->LockGroups();
		vecGroups.insert( vecGroups.end(), own.m_vecGroups.begin(), own.m_vecGroups.end() );
		for ( const gid_t gid : vecGroups )
		{
			if ( ( gid != stMade.st_gid && !own.BInGroup( gid ) ) || !folder.m_Writers->BMayOwnTheLock( own.m_uid, gid ) )
				continue;
			if ( gid == stMade.st_gid || ChangeOwner( fd, uid_t( -1 ), gid ) == 0 )
				break;
		}
	}
	struct stat st = {};
	if ( fstat( fd, &st ) != 0 )
		return false;
	bool bRightsGiven = true;
	if ( folder.m_Writers )
	{
		// Root's own file, which it could not give away, stays private and is not taken as the lock.
		if ( !bRoot || st.st_uid == stDir.st_uid )
			bRightsGiven = BWriteAccessList( fd, folder.m_Writers->LockRights( st.st_uid, st.st_gid ) );
	}
	else
	{
		mode_t mode = S_IRUSR | S_IWUSR;
		if ( BGroupMayWrite( st, stDir ) )
			mode |= k_modeGroupOpens;
		if ( stDir.st_mode & S_IWOTH )
			mode |= k_modeOthersOpen;
		bRightsGiven = fchmod( fd, mode ) == 0;
	}
	// Failing, the file stays its owner's alone: a user the folder lets write runs without the lock.
	if ( !bRightsGiven )
	{
		nErrno = errno;
		Log( fnLog, CUtlString::FromFormat( "Could not open the install's lock %s/%s to the users who may write its folder: %s", pchDir,
						k_szInstallLockFileName, strerror( nErrno ) ) );
	}
	// The maker is judged by its own credential: it knows it whole.
	const char *pchWhy = nullptr;
	if ( fstat( fd, &st ) != 0 || !BJudgeOpenedLock( fd, st, folder, &pchWhy, st.st_uid == own.m_uid ? &own : nullptr ) )
		return false;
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

// A new lock file, locked by this start. Where the file system makes unnamed files it is made unnamed and
// named only once it has its owner and bits: no other start finds it half made, and a start killed
// meanwhile leaves nothing. Elsewhere it is made at its name, locked before anything else, so a start
// that finds it half made waits for it, and removed again when it cannot be given its owner and bits.
// EEXIST: another start named its file first.
int CreateLockFile( int fdDir, const char *pchDir, const LockFolder_t &folder, const std::function< void( const char * ) > &fnLog )
{
	int fd = -1;
	if ( !s_bNoUnnamedFilesForTesting.load( std::memory_order_relaxed ) )
		fd = openat( fdDir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR );
	// Locked before it bears the name: another start that finds it waits for its maker.
	if ( fd >= 0 && FlockRetryingSignals( fd, LOCK_EX | LOCK_NB ) != 0 )
	{
		close( fd );
		fd = -1;
	}
	if ( fd >= 0 )
	{
		if ( !BGiveOwnerAndBits( fd, pchDir, folder, fnLog ) )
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
	// Locked at once, so a start that finds it half made waits for its maker instead of setting it aside.
	// Root may have opened it and taken its lock to set it aside meanwhile: then it is another's to judge.
	if ( FlockRetryingSignals( fd, LOCK_EX | LOCK_NB ) != 0 )
	{
		close( fd );
		errno = EEXIST;
		return -1;
	}
	StepForTesting( "made at its name" );
	if ( !BGiveOwnerAndBits( fd, pchDir, folder, fnLog ) )
	{
		const int nErrno = errno;
		RemoveIfStillNamed( fdDir, fd, pchDir, fnLog );
		close( fd );
		errno = nErrno;
		return -1;
	}
	return fd;
}

// Renames the entry st, when it still is the one at the lock's name, to a name of its own beside it
// (*pstrAside, when given; left empty when the entry was gone or replaced meanwhile); pchWhy says for
// the log why it is not the lock.
bool BSetAside( int fdDir, const char *pchDir, const struct stat &st, const char *pchWhy, const std::function< void( const char * ) > &fnLog,
	CUtlString *pstrAside = nullptr )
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
	if ( pstrAside )
		*pstrAside = strAside;
	return true;
}

// Gives the entry set aside as strAside its name back: a start locked it after this start found it free
// and before the rename, found it still named, and runs under it.
void GiveTheNameBack( int fdDir, const char *pchDir, const CUtlString &strAside, const std::function< void( const char * ) > &fnLog )
{
	if ( renameat2( fdDir, strAside.Get(), fdDir, k_szInstallLockFileName, RENAME_NOREPLACE ) == 0 )
		Log( fnLog, CUtlString::FromFormat( "Gave the install's lock %s/%s its name back from %s: another start took it meanwhile", pchDir,
						k_szInstallLockFileName, strAside.Get() ) );
	else
		Log( fnLog, CUtlString::FromFormat( "Could not give the install's lock %s/%s its name back from %s, which another start took "
											"meanwhile: %s",
						pchDir, k_szInstallLockFileName, strAside.Get(), strerror( errno ) ) );
}

// The regular file st at the lock's name is not the lock (pchWhy). It is set aside only when no start
// that may change the installation holds it: such a start took it when it was the lock, before the
// folder's rights changed, or is still making it; a holder that may not change the installation, or
// whose process has ended, keeps no one out. A live holder this start cannot tell is waited for as a
// writer, but of a file that lets in users who may not change the installation only until the bound
// (from the first look at that file, waited.m_tpSetAside when the last wait was for it). fd is this
// start's open of it (-1: this start cannot open it); it is closed here unless *pHeld takes it. A start
// that cannot make a file every writer may open sets no other writer's file aside. Answers 0 to look
// again, or -1 with errno: EWOULDBLOCK when another holds it (*pHeld says what to wait for, and until
// when), another cause when this start runs without the lock.
int SetAsideUnlessHeld( int fdDir, const char *pchDir, const LockFolder_t &folder, const struct stat &st, int fd, const char *pchWhy,
	const std::function< void( const char * ) > &fnLog, const HeldInstallLock_t &waited, HeldInstallLock_t *pHeld )
{
	StepForTesting( "setting aside" );
	// Held by this start while it is renamed, the file cannot be taken by another meanwhile.
	const bool bLocked = fd >= 0 && FlockRetryingSignals( fd, LOCK_EX | LOCK_NB ) == 0;
	int nErrno = 0;
	bool bWaitedOut = false;
	if ( fd >= 0 && !bLocked && errno != EWOULDBLOCK )
		nErrno = errno;
	else if ( !bLocked )
	{
		EHeld eHeld = WhoHolds( st.st_dev, st.st_ino, folder );
		// This start's own lock attempt said it is held: a list that names no holder of it, or cannot be
		// read, hides the holder.
		if ( fd >= 0 && ( eHeld == k_EHeldByNoOne || eHeld == k_EHeldUnknown ) )
			eHeld = k_EHeldUntold;
		const auto tpNow = std::chrono::steady_clock::now();
		if ( eHeld == k_EHeldUntold && pchWhy == k_szOthersCouldHold )
		{
			const bool bWaitedFor = waited.m_dev == st.st_dev && waited.m_ino == st.st_ino && waited.m_tpSetAside.time_since_epoch().count() != 0;
			const std::chrono::steady_clock::time_point tpSetAside = bWaitedFor ? waited.m_tpSetAside : tpNow + UntoldHolderBound();
			if ( tpNow < tpSetAside )
			{
				*pHeld = { fd, st.st_dev, st.st_ino, tpSetAside };
				errno = EWOULDBLOCK;
				return -1;
			}
			bWaitedOut = true;
			Log( fnLog, CUtlString::FromFormat( "The install's lock %s/%s (a file of uid %u, mode %04o), %s, is held by a process this start "
												"cannot tell: after %lld s of waiting for it this start sets it aside",
							pchDir, k_szInstallLockFileName, unsigned( st.st_uid ), unsigned( st.st_mode & 07777 ), pchWhy,
							static_cast< long long >( std::chrono::duration_cast< std::chrono::seconds >( UntoldHolderBound() ).count() ) ) );
		}
		else if ( eHeld == k_EHeldByWriter || eHeld == k_EHeldUntold )
		{
			*pHeld = { fd, st.st_dev, st.st_ino, {} };
			errno = EWOULDBLOCK;
			return -1;
		}
		else if ( eHeld == k_EHeldUnknown )
		{
			Log( fnLog, CUtlString::FromFormat( "Could not tell whether another start holds the install's lock %s/%s (a file of uid %u, mode "
												"%04o), %s: this start leaves it",
							pchDir, k_szInstallLockFileName, unsigned( st.st_uid ), unsigned( st.st_mode & 07777 ), pchWhy ) );
			nErrno = EACCES;
		}
	}
	if ( !nErrno && !BMakesASharedLock( folder ) )
		nErrno = fd >= 0 ? EPERM : EACCES;
	CUtlString strAside;
	if ( !nErrno && !BSetAside( fdDir, pchDir, st, pchWhy, fnLog, &strAside ) )
		nErrno = errno;
	// Found free, or held only by those who keep no one out: a start may have taken it since. One waited
	// out was held all along, by the one it was waited for.
	if ( !nErrno && !bLocked && !bWaitedOut && !strAside.IsEmpty() )
	{
		const EHeld eHeld = WhoHolds( st.st_dev, st.st_ino, folder );
		if ( eHeld == k_EHeldByWriter || eHeld == k_EHeldUntold || eHeld == k_EHeldUnknown )
		{
			GiveTheNameBack( fdDir, pchDir, strAside, fnLog );
			*pHeld = { fd, st.st_dev, st.st_ino, {} };
			errno = EWOULDBLOCK;
			return -1;
		}
	}
	if ( fd >= 0 )
		close( fd );
	errno = nErrno;
	return nErrno ? -1 : 0;
}

} // namespace

void SetInstallLockFaultsForTesting( bool bNoUnnamedFiles, int nChownErrno, bool bNoAccessLists )
{
	s_bNoUnnamedFilesForTesting.store( bNoUnnamedFiles, std::memory_order_relaxed );
	s_nChownErrnoForTesting.store( nChownErrno, std::memory_order_relaxed );
	s_bNoAccessListsForTesting.store( bNoAccessLists, std::memory_order_relaxed );
}

void SetInstallLockUntoldHolderBoundForTesting( int64_t msBound )
{
	s_msUntoldHolderBoundForTesting.store( msBound, std::memory_order_relaxed );
}

int OpenInstallLockFile( int fdDir, const char *pchDir, const std::function< void( const char * ) > &fnLog, HeldInstallLock_t *pHeld )
{
	const HeldInstallLock_t waited = { -1, pHeld->m_dev, pHeld->m_ino, pHeld->m_tpSetAside };
	*pHeld = {};
	LockFolder_t folder;
	if ( !BLookAtFolder( fdDir, &folder ) )
		return -1;
	for ( int iRound = 0; iRound < k_cOpenRounds; ++iRound )
	{
		struct stat st = {};
		if ( fstatat( fdDir, k_szInstallLockFileName, &st, AT_SYMLINK_NOFOLLOW ) != 0 )
		{
			if ( errno != ENOENT )
				return -1;
			const int fd = CreateLockFile( fdDir, pchDir, folder, fnLog );
			if ( fd >= 0 || errno != EEXIST )
				return fd;
			continue; // another start made it first
		}
		// Anything but a regular file is set aside unopened: opening a device may do anything, and no
		// start takes it as the lock.
		if ( !S_ISREG( st.st_mode ) )
		{
			if ( !BSetAside( fdDir, pchDir, st, k_szOthersCouldHold, fnLog ) )
				return -1;
			continue;
		}
		// Non-blocking: an entry swapped for a FIFO since the look does not hang the open.
		const int fd = openat( fdDir, k_szInstallLockFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC );
		if ( fd < 0 )
		{
			if ( errno == ENOENT || errno == ELOOP )
				continue;
			// A file that keeps out a user who may change the installation is no lock; a user who may not
			// has no lock to take.
			const int nErrno = errno;
			if ( nErrno != EACCES || faccessat( fdDir, ".", W_OK | X_OK, AT_EACCESS ) != 0 )
			{
				errno = nErrno;
				return -1;
			}
			if ( SetAsideUnlessHeld( fdDir, pchDir, folder, st, -1, WhyUnopenableIsNotTheLock( st, folder ), fnLog, waited, pHeld ) != 0 )
				return -1;
			continue;
		}
		struct stat stOpened = {};
		const char *pchWhy = nullptr;
		if ( fstat( fd, &stOpened ) != 0 || !BJudgeOpenedLock( fd, stOpened, folder, &pchWhy ) )
		{
			const int nErrno = errno;
			close( fd );
			errno = nErrno;
			return -1;
		}
		const bool bSame = BSameEntry( st, stOpened );
		if ( bSame && !pchWhy )
			return fd;
		if ( !bSame )
		{
			close( fd );
			continue; // replaced since the look: the next look judges what is there now
		}
		if ( SetAsideUnlessHeld( fdDir, pchDir, folder, stOpened, fd, pchWhy, fnLog, waited, pHeld ) != 0 )
			return -1;
	}
	errno = EAGAIN;
	return -1;
}

void WaitForHeldInstallLock( int fdDir, HeldInstallLock_t *pHeld )
{
	for ( ;; )
	{
		LockFolder_t folder;
		struct stat stNamed = {};
		if ( !BLookAtFolder( fdDir, &folder ) || fstatat( fdDir, k_szInstallLockFileName, &stNamed, AT_SYMLINK_NOFOLLOW ) != 0
			 || stNamed.st_dev != pHeld->m_dev || stNamed.st_ino != pHeld->m_ino )
			break; // gone or replaced: what bears the name now is judged afresh
		if ( pHeld->m_fd >= 0 && FlockRetryingSignals( pHeld->m_fd, LOCK_EX | LOCK_NB ) == 0 )
		{
			flock( pHeld->m_fd, LOCK_UN );
			break;
		}
		const bool bBounded = pHeld->m_tpSetAside.time_since_epoch().count() != 0;
		if ( bBounded && std::chrono::steady_clock::now() >= pHeld->m_tpSetAside )
			break; // the next look sets it aside
		// Looked at again rather than blocked on: a start may be unable to open it, and the lock may pass
		// to a holder that may not change the installation, or be left to a child of a process that has
		// ended, which are waited for no longer.
		const EHeld eHeld = WhoHolds( pHeld->m_dev, pHeld->m_ino, folder );
		if ( eHeld == k_EHeldByNonWriters || ( pHeld->m_fd < 0 && eHeld != k_EHeldByWriter && eHeld != k_EHeldUntold ) )
			break;
		std::this_thread::sleep_for( k_msLookAgain );
	}
	if ( pHeld->m_fd >= 0 )
		close( pHeld->m_fd );
	// What was waited for, and until when, stays for the next look at the name.
	pHeld->m_fd = -1;
}

int FlockRetryingSignals( int fd, int nOperation )
{
	int nResult;
	do
		nResult = flock( fd, nOperation );
	while ( nResult != 0 && errno == EINTR );
	return nResult;
}

void SetInstallLockStepHookForTesting( void ( *pfnStep )( const char *pchStep ) )
{
	s_pfnStepForTesting.store( pfnStep, std::memory_order_relaxed );
}
