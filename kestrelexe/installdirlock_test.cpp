// The install's lock against holders in other processes: a free install, one held by another start
// (waited for, or refused at once), a holder killed while another waits; who may hold it (root, the
// folder's owner, a group that may write it) and who may not (any other user, a lock on the folder
// itself, an orphaned holder); folders that an access list or the group lets more users write, where
// every writer waits for another's lock whoever made the file and no one else can open it; the lock
// file's owner and bits, with access lists and without; wrong entries at its name set aside;
// a lock file set aside while a start waits; a lock file held while the folder's rights change, or
// found half made, which is waited for and never set aside; writers who cannot share one lock file;
// folders where no lock can be had; a holder that a group of its keeps out, whatever its other groups;
// the lock file a member of the group a setgid install is shared with makes; and holders of a file
// that lets in users who may not write, whose process has ended or who cannot be told (a hidden /proc,
// another pid namespace).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrelexe/installdirlock.h"
#include "kestrelexe/installlockfile.h"
#include "kestrelexe/processhelpers.h"
#include "kestrelexe/testtools/lockholder.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/umaskscope.h"

namespace
{

// A group and a user of it that the user database need not know.
constexpr gid_t k_gidWriters = 54321;
const LockHolderUser_t k_Member = { 54320, 54320, { k_gidWriters } };

LockHolderUser_t Nobody()
{
	return { NobodyUid(), NobodyGid(), {} };
}

std::vector< std::string > Entries( const std::string &strDir )
{
	std::vector< std::string > vecNames;
	for ( const auto &entry : std::filesystem::directory_iterator( strDir ) )
		vecNames.push_back( entry.path().filename().string() );
	return vecNames;
}

std::string LockPath( const CScratchDir &dir )
{
	return dir.Path( k_szInstallLockFileName );
}

struct stat LStat( const std::string &strPath )
{
	struct stat st = {};
	EXPECT_EQ( lstat( strPath.c_str(), &st ), 0 ) << strPath;
	return st;
}

// Whether a new open of the file at the path could take its lock now.
bool BLockFree( const std::string &strPath )
{
	const int fd = open( strPath.c_str(), O_RDONLY | O_NOFOLLOW );
	const bool bFree = fd >= 0 && flock( fd, LOCK_EX | LOCK_NB ) == 0;
	if ( fd >= 0 )
		close( fd );
	return bFree;
}

// The lock file's test faults for the life of a scope.
class CInstallLockFaultsScope
{
public:
	CInstallLockFaultsScope( bool bNoUnnamedFiles, int nChownErrno, bool bNoAccessLists = false )
	{
		SetInstallLockFaultsForTesting( bNoUnnamedFiles, nChownErrno, bNoAccessLists );
	}
	~CInstallLockFaultsScope() { SetInstallLockFaultsForTesting( false, 0 ); }
	CInstallLockFaultsScope( const CInstallLockFaultsScope & ) = delete;
	CInstallLockFaultsScope &operator=( const CInstallLockFaultsScope & ) = delete;
};

// What a start saw that took the install's lock in a process of its own: its answer, whether it waited
// and whether its lock kept another open of the lock file out ("<answer> <waited|no wait> <held|free>"),
// and the lines it logged.
struct ChildStart_t
{
	std::string m_strOutcome;
	std::vector< std::string > m_vecLog;
};

std::string StartOutcome( CInstallDirLock::EResult eResult, bool bWaited, bool bHeld )
{
	return std::to_string( int( eResult ) ) + ( bWaited ? " waited" : " no wait" ) + ( bHeld ? " held" : " free" );
}

// Makes the calling process (a forked child) the user for good.
bool BBecomeUser( const LockHolderUser_t &user )
{
	return setgroups( user.m_vecGroups.size(), user.m_vecGroups.data() ) == 0 && setresgid( user.m_gid, user.m_gid, user.m_gid ) == 0
		   && setresuid( user.m_uid, user.m_uid, user.m_uid ) == 0;
}

// What a start sees of the machine's processes.
enum EProcView
{
	k_EProcShared,     // the machine's /proc
	k_EProcHidePid,    // a /proc of its own mounted hidepid=2: other users' processes are hidden
	k_EProcOwnPidSpace, // a pid namespace of its own, with its /proc: no process outside it has a pid there
};

// A start as StartInChild makes it, in the calling process: its outcome line and its log lines.
std::string RunStart( const std::string &strDir, const LockHolderUser_t *pUser, int fdWaiting )
{
	if ( pUser && !BBecomeUser( *pUser ) )
		return std::string( "could not become uid " ) + std::to_string( pUser->m_uid );
	std::string strLog;
	bool bWaited = false;
	CInstallDirLock lock;
	const CInstallDirLock::EResult eResult = lock.Acquire(
		strDir.c_str(),
		[ & ] {
			bWaited = true;
			if ( fdWaiting >= 0 && write( fdWaiting, "w", 1 ) != 1 )
				_exit( 1 );
		},
		[ & ]( const char *pchLine ) { strLog += std::string( "\n" ) + pchLine; } );
	return StartOutcome( eResult, bWaited, !BLockFree( strDir + "/" + k_szInstallLockFileName ) ) + strLog;
}

// In a mount namespace of the calling process's own (a forked child's), a /proc for the processes it
// sees: with other users' processes hidden, or (after unshare( CLONE_NEWPID ), for its children) its
// pid namespace's. Empty, or why it could not.
std::string MountOwnProc( const char *pchOptions )
{
	if ( mount( nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr ) != 0 )
		return std::string( "mounts cannot be made private: " ) + strerror( errno );
	if ( mount( "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, pchOptions ) != 0 )
		return std::string( "no /proc of its own: " ) + strerror( errno );
	return "";
}

// A start in a grandchild of its own pid namespace, where it is the first process: its report, read
// by the calling process (a forked child in the namespace's parent).
std::string RunStartInOwnPidSpace( const std::string &strDir, const LockHolderUser_t *pUser, int fdWaiting )
{
	if ( unshare( CLONE_NEWNS | CLONE_NEWPID ) != 0 )
		return std::string( "no pid namespace of its own: " ) + strerror( errno );
	int rgReport[ 2 ];
	if ( pipe2( rgReport, O_CLOEXEC ) != 0 )
		return "no pipe";
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		// The first process of a pid namespace ignores an alarm; the child's ends it with itself.
		prctl( PR_SET_PDEATHSIG, SIGKILL );
		close( rgReport[ 0 ] );
		std::string strReport = MountOwnProc( nullptr );
		if ( strReport.empty() )
			strReport = RunStart( strDir, pUser, fdWaiting );
		_exit( write( rgReport[ 1 ], strReport.data(), strReport.size() ) == ssize_t( strReport.size() ) ? 0 : 1 );
	}
	close( rgReport[ 1 ] );
	std::string strReport;
	char rgch[ 512 ];
	for ( ssize_t n; ( n = read( rgReport[ 0 ], rgch, sizeof( rgch ) ) ) > 0; )
		strReport.append( rgch, size_t( n ) );
	close( rgReport[ 0 ] );
	if ( pid > 0 )
		waitpid( pid, nullptr, 0 );
	return strReport;
}

// A start in a child process, as root or as the user given, that gives up after 30 s instead of hanging
// the test. Once it finds the lock held it writes a byte to fdWaiting (when one is given).
ChildStart_t StartInChild( const std::string &strDir, const LockHolderUser_t *pUser, int fdWaiting = -1, EProcView eProc = k_EProcShared )
{
	const std::string strReport = ReportFromChild( [ & ] {
		alarm( 30 );
		if ( eProc == k_EProcOwnPidSpace )
			return RunStartInOwnPidSpace( strDir, pUser, fdWaiting );
		if ( eProc == k_EProcHidePid )
		{
			if ( unshare( CLONE_NEWNS ) != 0 )
				return std::string( "no mount namespace of its own: " ) + strerror( errno );
			const std::string strWhy = MountOwnProc( "hidepid=2" );
			if ( !strWhy.empty() )
				return strWhy;
		}
		return RunStart( strDir, pUser, fdWaiting );
	} );
	ChildStart_t seen;
	std::istringstream lines( strReport );
	std::getline( lines, seen.m_strOutcome );
	for ( std::string strLine; std::getline( lines, strLine ); )
		seen.m_vecLog.push_back( strLine );
	return seen;
}

std::string ModeText( mode_t mode )
{
	char szMode[ 8 ];
	snprintf( szMode, sizeof( szMode ), "%04o", unsigned( mode & 07777 ) );
	return szMode;
}

// An empty file with the owner, group and bits given.
bool BMakeFile( const std::string &strPath, uid_t uid, gid_t gid, mode_t mode )
{
	WriteWholeFile( strPath, "" );
	return chown( strPath.c_str(), uid, gid ) == 0 && chmod( strPath.c_str(), mode ) == 0;
}

// A scratch install folder readable by every user, as install folders usually are, with the owner,
// group and bits given; the scratch folder goes with its changes.
bool BMakeInstallFolder( const CScratchDir &dir, uid_t uid, gid_t gid, mode_t mode )
{
	return dir.IsValid() && chown( dir.Dir().c_str(), uid, gid ) == 0 && chmod( dir.Dir().c_str(), mode ) == 0;
}

TEST( InstallDirLock, AFreeInstallIsTakenThroughItsLockFileAndAnotherStartTakesItAfterTheRelease )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	CInstallDirLock lock;
	int cWaits = 0;
	EXPECT_EQ( lock.Acquire( dir.Dir().c_str(), [ & ] { ++cWaits; } ), CInstallDirLock::k_EAcquired );
	EXPECT_EQ( cWaits, 0 );
	EXPECT_TRUE( lock.BHeld() );
	// Taken again by its holder: still one lock, no wait.
	EXPECT_EQ( lock.TryAcquire( dir.Dir().c_str() ), CInstallDirLock::k_EAcquired );
	EXPECT_EQ( Entries( dir.Dir() ), std::vector< std::string >{ k_szInstallLockFileName } );
	const struct stat st = LStat( LockPath( dir ) );
	EXPECT_TRUE( S_ISREG( st.st_mode ) );
	EXPECT_EQ( st.st_mode & 07777, mode_t( 0600 ) );
	EXPECT_EQ( st.st_uid, geteuid() );

	// Another open of the lock file, as another start makes, is kept out until the release.
	CInstallDirLock other;
	EXPECT_EQ( other.TryAcquire( dir.Dir().c_str() ), CInstallDirLock::k_EHeldByOther );
	EXPECT_FALSE( other.BHeld() );
	lock.Release();
	EXPECT_FALSE( lock.BHeld() );
	EXPECT_EQ( other.TryAcquire( dir.Dir().c_str() ), CInstallDirLock::k_EAcquired );
	EXPECT_EQ( lock.TryAcquire( dir.Dir().c_str() ), CInstallDirLock::k_EHeldByOther );
	EXPECT_EQ( LStat( LockPath( dir ) ).st_ino, st.st_ino ) << "the file stays for the next start";
}

TEST( InstallDirLock, AStartWaitsForTheOtherStartWhetherItLetsGoOrIsKilled )
{
	for ( const bool bKill : { false, true } )
	{
		SCOPED_TRACE( bKill ? "holder killed" : "holder lets go" );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		CLockHolder holder( dir.Dir(), CLockHolder::k_EInstallLock );
		ASSERT_TRUE( holder.BHolding() );

		CInstallDirLock lock;
		EXPECT_EQ( lock.TryAcquire( dir.Dir().c_str() ), CInstallDirLock::k_EHeldByOther );
		int cWaits = 0;
		// The holder is told to go only once this start is waiting, so the wait is certain to happen.
		const CInstallDirLock::EResult eResult = lock.Acquire( dir.Dir().c_str(), [ & ] {
			++cWaits;
			if ( bKill )
				holder.Kill();
			else
				holder.LetGo();
		} );
		EXPECT_EQ( eResult, CInstallDirLock::k_EAcquired );
		EXPECT_EQ( cWaits, 1 );
		EXPECT_TRUE( lock.BHeld() );
		EXPECT_EQ( Entries( dir.Dir() ), std::vector< std::string >{ k_szInstallLockFileName } );
	}
}

// Only a user who may change the installation can hold its lock: a start waits for root, the folder's
// owner and a group that may write the folder, and no other user can keep it waiting, neither through
// the lock file nor through a lock on the folder itself that the start cannot trace to anyone.
TEST( InstallDirLock, OnlyWhoMayChangeTheInstallHoldsItsLockAndNoOtherUserMakesAStartWait )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "holding the lock as other users needs root";
	const LockHolderUser_t nobody = Nobody();
	const struct
	{
		const char *pchCase;
		uid_t uidFolder;
		gid_t gidFolder;
		mode_t modeFolder;
		const LockHolderUser_t *pHolder; // null: root
		CLockHolder::EHow eHow;
		bool bOrphaned;
		bool bStartedBefore; // a start has made the lock file already
		bool bHolds;         // the holder takes what it locks, and the start waits for it
	} rgCases[] = {
		{ "root holds the lock of the owner's install", NobodyUid(), NobodyGid(), 0755, nullptr, CLockHolder::k_EInstallLock, false, true, true },
		{ "the owner holds it", NobodyUid(), NobodyGid(), 0755, &nobody, CLockHolder::k_EInstallLock, false, true, true },
		{ "the owner holds it through an orphaned child", NobodyUid(), NobodyGid(), 0755, &nobody, CLockHolder::k_EInstallLock, true, false, true },
		{ "a member of the group that may write holds it", NobodyUid(), k_gidWriters, 0775, &k_Member, CLockHolder::k_EInstallLock, false, true, true },
		{ "a member of the group that may write makes it and holds it", NobodyUid(), k_gidWriters, 0775, &k_Member, CLockHolder::k_EInstallLock,
			false, false, true },
		{ "another user cannot take the lock of root's install", 0, 0, 0755, &nobody, CLockHolder::k_EInstallLock, false, true, false },
		{ "nor make it", 0, 0, 0755, &nobody, CLockHolder::k_EInstallLock, false, false, false },
		{ "a member of a group that may only read cannot take it", NobodyUid(), k_gidWriters, 0755, &k_Member, CLockHolder::k_EInstallLock,
			false, true, false },
		{ "another user's lock on the folder keeps no start out", 0, 0, 0755, &nobody, CLockHolder::k_EFlockPath, false, true, true },
		{ "nor does it through an orphaned child", 0, 0, 0755, &nobody, CLockHolder::k_EFlockPath, true, true, true },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		CScratchDir dir;
		ASSERT_TRUE( BMakeInstallFolder( dir, c.uidFolder, c.gidFolder, c.modeFolder ) );
		if ( c.bStartedBefore )
		{
			CInstallDirLock before;
			ASSERT_EQ( before.Acquire( dir.Dir().c_str(), nullptr ), CInstallDirLock::k_EAcquired );
		}
		CLockHolder holder( dir.Dir(), c.eHow, c.pHolder, c.bOrphaned );
		EXPECT_EQ( holder.BHolding(), c.bHolds );
		if ( holder.BHolding() != c.bHolds )
			continue;
		const bool bStartWaits = c.bHolds && c.eHow == CLockHolder::k_EInstallLock;

		CInstallDirLock lock;
		int cWaits = 0;
		// On its own thread: a wait that should not happen fails the test instead of hanging it.
		std::future< CInstallDirLock::EResult > result = std::async( std::launch::async, [ & ] {
			return lock.Acquire( dir.Dir().c_str(), [ & ] { ++cWaits; } );
		} );
		if ( bStartWaits )
		{
			EXPECT_EQ( result.wait_for( std::chrono::milliseconds( 300 ) ), std::future_status::timeout ) << "did not wait";
			holder.LetGo();
		}
		const bool bReturned = result.wait_for( std::chrono::seconds( 30 ) ) == std::future_status::ready;
		EXPECT_TRUE( bReturned ) << "still waiting";
		if ( !bReturned )
			holder.Kill();
		EXPECT_EQ( result.get(), CInstallDirLock::k_EAcquired );
		EXPECT_TRUE( lock.BHeld() );
		EXPECT_EQ( cWaits, bStartWaits ? 1 : 0 );
	}
}

// A start as in StartInChild that, once it finds the lock held, has fnOnWait run in this process (it
// lets the holder go): a wait that should not happen ends by itself, and the outcome says it waited.
ChildStart_t StartInChildLettingGoOnWait( const std::string &strDir, const LockHolderUser_t *pUser, const std::function< void() > &fnOnWait,
	EProcView eProc = k_EProcShared )
{
	int rgWaiting[ 2 ];
	if ( pipe2( rgWaiting, O_CLOEXEC ) != 0 )
		return { "no pipe", {} };
	std::future< ChildStart_t > start = std::async( std::launch::async, [ & ] { return StartInChild( strDir, pUser, rgWaiting[ 1 ], eProc ); } );
	bool bToldWaiting = false;
	while ( start.wait_for( std::chrono::milliseconds( 5 ) ) != std::future_status::ready )
	{
		struct pollfd waiting = { rgWaiting[ 0 ], POLLIN, 0 };
		if ( !bToldWaiting && poll( &waiting, 1, 0 ) == 1 )
		{
			bToldWaiting = true;
			fnOnWait();
		}
	}
	close( rgWaiting[ 0 ] );
	close( rgWaiting[ 1 ] );
	return start.get();
}

// Writers in turn on the folder: the maker's start makes the lock file; the holder takes the lock exactly
// when bHolds, and otherwise cannot even open the file (the kernel's own answer); and the starter's start
// waits for it exactly then, and logs nothing. Answers the lock file as the maker's start left it (st_ino
// 0 when that start took no lock, and nothing else was tried).
struct stat MakeHoldAndStart( const std::string &strDir, const LockHolderUser_t *pMaker, const LockHolderUser_t *pHolder,
	const LockHolderUser_t *pStarter, bool bHolds )
{
	const std::string strLock = strDir + "/" + k_szInstallLockFileName;
	struct stat stMade = {};
	{
		CLockHolder maker( strDir, CLockHolder::k_EInstallLock, pMaker );
		EXPECT_TRUE( maker.BHolding() ) << "the first start took no lock";
		if ( !maker.BHolding() )
			return stMade;
	}
	stMade = LStat( strLock );
	if ( !bHolds )
	{
		CLockHolder flocker( strLock, CLockHolder::k_EFlockPath, pHolder );
		EXPECT_FALSE( flocker.BHolding() ) << "opened the lock file";
	}
	CLockHolder holder( strDir, CLockHolder::k_EInstallLock, pHolder );
	EXPECT_EQ( holder.BHolding(), bHolds );
	const ChildStart_t seen = StartInChildLettingGoOnWait( strDir, pStarter, [ & ] { holder.Kill(); } );
	EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EAcquired, bHolds, true ) );
	EXPECT_EQ( seen.m_vecLog, std::vector< std::string >{} );
	return stMade;
}

// The users of the folders with more than one writer: its owner (in the folder's group), a user its
// access list lets write, and a member of its group (k_Member), none of them in the user database.
const LockHolderUser_t k_Owner = { 54322, k_gidWriters, { k_gidWriters } };
const LockHolderUser_t k_ListedWriter = { 54323, 54323, {} };

// In a folder that more users than its owner may write, every writer can open the lock file whoever of
// them made it, and waits for another writer's lock, and no one else can open it: a folder whose access
// list lets one more user write while the group may only read (its mode's group bits show the list's
// mask, rwx), and a group-writable folder where a file private to root or to the owner stood at the
// lock's name before the first start.
TEST( InstallDirLock, EveryWriterOfASharedFolderWaitsForAnotherWritersLockAndNoOneElseCanOpenIt )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users need root";
	enum EFolder
	{
		k_EListFolder,  // the owner's 0755, with u:<k_ListedWriter>:rwx
		k_EGroupFolder, // the owner's 0775, of k_gidWriters
	};
	enum EPlanted
	{
		k_ENone,
		k_ERootsPrivate,  // root:root 0600, as a start of root's killed before it gave the file away
		k_EOwnersPrivate, // the owner's 0600, as an owner's start killed before it opened the file to the group
	};
	const struct
	{
		const char *pchCase;
		EFolder eFolder;
		EPlanted ePlanted;
		const LockHolderUser_t *pMaker; // its start comes first and makes the lock file; null: root
		const LockHolderUser_t *pHolder;
		const LockHolderUser_t *pStarter; // null: root
		bool bHolds;                      // the holder takes the lock, and the start waits for it
	} rgCases[] = {
		{ "a member who may only read holds nothing of the owner's lock file", k_EListFolder, k_ENone, &k_Owner, &k_Member, &k_Owner, false },
		{ "nor of root's", k_EListFolder, k_ENone, nullptr, &k_Member, nullptr, false },
		{ "the owner's lock file: the listed writer holds it, the owner waits", k_EListFolder, k_ENone, &k_Owner, &k_ListedWriter, &k_Owner, true },
		{ "the owner's lock file: the owner holds it, the listed writer waits", k_EListFolder, k_ENone, &k_Owner, &k_Owner, &k_ListedWriter, true },
		{ "the listed writer's lock file: the owner holds it, the writer waits", k_EListFolder, k_ENone, &k_ListedWriter, &k_Owner, &k_ListedWriter,
			true },
		{ "the listed writer's lock file: the writer holds it, the owner waits", k_EListFolder, k_ENone, &k_ListedWriter, &k_ListedWriter, &k_Owner,
			true },
		{ "root's private file, then the owner's start: the owner holds, a member waits", k_EGroupFolder, k_ERootsPrivate, &k_Owner, &k_Owner,
			&k_Member, true },
		{ "root's private file, then root's start: a member holds, the owner waits", k_EGroupFolder, k_ERootsPrivate, nullptr, &k_Member, &k_Owner,
			true },
		{ "the owner's private file, then a member's start: the owner holds, a member waits", k_EGroupFolder, k_EOwnersPrivate, &k_Member, &k_Owner,
			&k_Member, true },
		{ "the owner's private file, then the owner's start: a member holds, the owner waits", k_EGroupFolder, k_EOwnersPrivate, &k_Owner,
			&k_Member, &k_Owner, true },
	};
	// Where the file system keeps no access lists, the mode bits alone say who may write the group's folder.
	for ( const bool bNoAccessLists : { false, true } )
	{
		for ( const auto &c : rgCases )
		{
			if ( bNoAccessLists && c.eFolder == k_EListFolder )
				continue;
			SCOPED_TRACE( std::string( c.pchCase ) + ( bNoAccessLists ? ", no access lists" : "" ) );
			CInstallLockFaultsScope faults( false, 0, bNoAccessLists );
			CScratchDir dir;
			ASSERT_TRUE( BMakeInstallFolder( dir, k_Owner.m_uid, k_gidWriters, c.eFolder == k_EListFolder ? 0755 : 0775 ) );
			if ( c.eFolder == k_EListFolder )
			{
				const std::string strSet = "setfacl -m u:" + std::to_string( k_ListedWriter.m_uid ) + ":rwx '" + dir.Dir() + "'";
				ASSERT_EQ( std::system( strSet.c_str() ), 0 ) << strSet;
				ASSERT_EQ( LStat( dir.Dir() ).st_mode & 0777, mode_t( 0775 ) ) << "the group bits show the mask";
			}
			const std::string strLock = LockPath( dir );
			if ( c.ePlanted != k_ENone )
			{
				const bool bRoots = c.ePlanted == k_ERootsPrivate;
				ASSERT_TRUE( BMakeFile( strLock, bRoots ? 0 : k_Owner.m_uid, bRoots ? 0 : k_gidWriters, 0600 ) );
			}
			const struct stat stMade = MakeHoldAndStart( dir.Dir(), c.pMaker, c.pHolder, c.pStarter, c.bHolds );
			if ( stMade.st_ino == 0 )
				continue;
			// One lock file since the first start: no writer set another's aside. A file private to root or
			// the owner, which keeps out the group, was set aside by that first start, with access lists or
			// without.
			EXPECT_EQ( LStat( strLock ).st_ino, stMade.st_ino );
			EXPECT_EQ( Entries( dir.Dir() ).size(), c.ePlanted == k_ENone ? 1u : 2u );
		}
	}
}

// A folder everyone may write whose access list keeps one user or group out: the kernel reads a file's
// list only while its mask grants something, so the lock file's list must keep that user out, who then
// holds no lock a writer's start waits for. A folder whose own mask grants nothing is judged by its mode
// bits alone: a user it names writes there as one of the others, and takes the lock as any writer.
TEST( InstallDirLock, AUserOrGroupAFolderForEveryoneKeepsOutCannotOpenItsLockAndOneItsEmptyMaskPassesOverHoldsIt )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users need root";
	// In no group of the install; the second is in the group the list keeps out.
	const LockHolderUser_t user = { 1002, 1002, {} };
	const LockHolderUser_t member = { 1002, 1002, { 1501 } };
	const struct
	{
		const char *pchCase;
		mode_t modeFolder;
		const char *pchEntries;         // added with setfacl -m
		const LockHolderUser_t *pMaker; // its start comes first and makes the lock file; null: root
		const LockHolderUser_t *pHolder;
		const LockHolderUser_t *pStarter; // null: root
		bool bHolds;                      // the holder takes the lock, and the start waits for it
	} rgCases[] = {
		{ "0757, u:1002:r-x, the owner's lock file: the owner's start", 0757, "u:1002:r-x", &k_Owner, &user, &k_Owner, false },
		{ "0757, u:1002:r-x, root's lock file: root's start", 0757, "u:1002:r-x", nullptr, &user, nullptr, false },
		{ "0757, g:1501:r-x, the owner's lock file: the owner's start", 0757, "g:1501:r-x", &k_Owner, &member, &k_Owner, false },
		{ "0757, g:1501:r-x, root's lock file: root's start", 0757, "g:1501:r-x", nullptr, &member, nullptr, false },
		{ "an empty mask, u:1002:r-x, 1002's lock file: the owner holds, 1002 waits", 0707, "u:1002:r-x,m::---", &user, &k_Owner, &user, true },
		{ "an empty mask, u:1002:r-x, the owner's lock file: 1002 holds, the owner waits", 0707, "u:1002:r-x,m::---", &k_Owner, &user, &k_Owner,
			true },
		{ "an empty mask, g:1501:r-x, the owner's lock file: a member holds, the owner waits", 0707, "g:1501:r-x,m::---", &k_Owner, &member,
			&k_Owner, true },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		CScratchDir dir;
		ASSERT_TRUE( BMakeInstallFolder( dir, k_Owner.m_uid, k_gidWriters, c.modeFolder ) );
		const std::string strSet = std::string( "setfacl -m " ) + c.pchEntries + " '" + dir.Dir() + "'";
		ASSERT_EQ( std::system( strSet.c_str() ), 0 ) << strSet;
		ASSERT_EQ( LStat( dir.Dir() ).st_mode & 0777, c.modeFolder );
		const struct stat stMade = MakeHoldAndStart( dir.Dir(), c.pMaker, c.pHolder, c.pStarter, c.bHolds );
		if ( stMade.st_ino == 0 )
			continue;
		// The first start's file served every start: none set it aside.
		EXPECT_EQ( LStat( LockPath( dir ) ).st_ino, stMade.st_ino );
		EXPECT_EQ( Entries( dir.Dir() ), std::vector< std::string >{ k_szInstallLockFileName } );
	}
}

// The lock file lets in exactly who may write the folder, whoever made it and whatever the umask, made
// unnamed first or at its name where the file system makes no unnamed files.
TEST( InstallDirLock, TheLockFileOpensToWhoMayWriteTheFolder )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "folders of other users need root";
	const struct
	{
		const char *pchCase;
		uid_t uidFolder;
		gid_t gidFolder;
		mode_t modeFolder;
		const LockHolderUser_t *pMaker; // null: root
		uid_t uidFile;
		gid_t gidFile;
		mode_t modeFile;
	} rgCases[] = {
		{ "root makes it in root's install", 0, 0, 0755, nullptr, 0, 0, 0600 },
		{ "root makes it in the owner's install", NobodyUid(), NobodyGid(), 0755, nullptr, NobodyUid(), NobodyGid(), 0600 },
		{ "root makes it where a group may write", NobodyUid(), k_gidWriters, 0775, nullptr, NobodyUid(), k_gidWriters, 0660 },
		{ "a member of that group makes it", NobodyUid(), k_gidWriters, 0775, &k_Member, k_Member.m_uid, k_gidWriters, 0660 },
		{ "root makes it where everyone may write", 0, 0, 0777, nullptr, 0, 0, 0666 },
	};
	CUmaskScope umaskScope( 077 );
	for ( const bool bNoAccessLists : { false, true } )
	{
		for ( const bool bNoUnnamedFiles : { false, true } )
		{
			for ( const auto &c : rgCases )
			{
				SCOPED_TRACE( std::string( c.pchCase ) + ( bNoUnnamedFiles ? ", no unnamed files" : "" )
							  + ( bNoAccessLists ? ", no access lists" : "" ) );
				CInstallLockFaultsScope faults( bNoUnnamedFiles, 0, bNoAccessLists );
				CScratchDir dir;
				ASSERT_TRUE( BMakeInstallFolder( dir, c.uidFolder, c.gidFolder, c.modeFolder ) );
				if ( c.pMaker )
				{
					CLockHolder maker( dir.Dir(), CLockHolder::k_EInstallLock, c.pMaker );
					ASSERT_TRUE( maker.BHolding() );
				}
				else
				{
					CInstallDirLock lock;
					ASSERT_EQ( lock.Acquire( dir.Dir().c_str(), nullptr ), CInstallDirLock::k_EAcquired );
				}
				const struct stat st = LStat( LockPath( dir ) );
				EXPECT_TRUE( S_ISREG( st.st_mode ) );
				EXPECT_EQ( st.st_uid, c.uidFile );
				EXPECT_EQ( st.st_gid, c.gidFile );
				EXPECT_EQ( st.st_mode & 07777, c.modeFile );
				EXPECT_EQ( Entries( dir.Dir() ), std::vector< std::string >{ k_szInstallLockFileName } );
			}
		}
	}
}

// Starts of root and of the folder's owner at the same moment on an install without a lock file: none
// finds another's new file half made (root's, not yet given to the owner), to run without the lock or
// set the file aside; all take turns on the one lock file, the owner's.
TEST( InstallDirLock, StartsOfRootAndTheOwnerAtTheSameMomentTakeTurnsOnTheOwnersLockFile )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as another user need root";
	constexpr int k_cRounds = 40;
	constexpr int k_cStarts = 4;
	for ( int iRound = 0; iRound < k_cRounds; ++iRound )
	{
		SCOPED_TRACE( "round " + std::to_string( iRound ) );
		CScratchDir dir;
		ASSERT_TRUE( BMakeInstallFolder( dir, NobodyUid(), NobodyGid(), 0755 ) );
		// The starts go together when the pipe closes; each ends 0 when it took the lock and logged nothing.
		int rgGo[ 2 ];
		ASSERT_EQ( pipe2( rgGo, O_CLOEXEC ), 0 );
		std::vector< pid_t > vecStarts;
		for ( int iStart = 0; iStart < k_cStarts; ++iStart )
		{
			fflush( nullptr );
			const pid_t pid = fork();
			if ( pid == 0 )
			{
				alarm( 30 );
				close( rgGo[ 1 ] );
				char ch;
				const bool bReady = ( iStart % 2 == 0 || BBecomeNobody() ) && read( rgGo[ 0 ], &ch, 1 ) == 0;
				bool bLogged = false;
				CInstallDirLock lock;
				const bool bTook = bReady
								   && lock.Acquire( dir.Dir().c_str(), nullptr, [ & ]( const char * ) { bLogged = true; } )
										  == CInstallDirLock::k_EAcquired;
				_exit( bTook && !bLogged ? 0 : 1 );
			}
			if ( pid > 0 )
				vecStarts.push_back( pid );
		}
		close( rgGo[ 0 ] );
		close( rgGo[ 1 ] );
		EXPECT_EQ( vecStarts.size(), size_t( k_cStarts ) );
		for ( const pid_t pid : vecStarts )
		{
			int nStatus = -1;
			EXPECT_EQ( waitpid( pid, &nStatus, 0 ), pid );
			EXPECT_TRUE( WIFEXITED( nStatus ) && WEXITSTATUS( nStatus ) == 0 ) << "status " << nStatus;
		}
		EXPECT_EQ( Entries( dir.Dir() ), std::vector< std::string >{ k_szInstallLockFileName } );
		EXPECT_EQ( LStat( LockPath( dir ) ).st_uid, NobodyUid() );
	}
}

// Any other entry at the lock's name is renamed aside and said so, and a lock file that exactly the
// users who may change the installation can open takes its place, whether root's start or the folder's
// owner's finds it; a link is never followed, and another user holding the entry keeps no start waiting.
TEST( InstallDirLock, AWrongEntryAtTheLocksNameIsSetAsideAndLogged )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "entries of other users need root";
	enum EEntry
	{
		k_ELinkToAFile,
		k_ELinkToNothing,
		k_EFileEveryoneReads,
		k_EFileOfAnotherUser,
		k_EFileOfAGroupThatMayNotWrite,
		k_EFolder,
		k_EFifo,
		k_ERootsFile,           // 0600: a start of root's ended before it gave the file to the folder's owner
		k_EFileItsOwnerMayNotRead, // the owner's, 0000
	};
	constexpr char k_szOthersCouldHold[] = "which users who may not change the installation could hold";
	constexpr char k_szKeepsOutChangers[] = "which keeps out users who may change the installation";
	const LockHolderUser_t nobody = Nobody();
	const struct
	{
		const char *pchCase;
		EEntry eEntry;
		bool bUsersInstall;              // nobody's install, else root's
		bool bStartAsUser;               // the start is nobody's, else root's
		const LockHolderUser_t *pHolder; // holds a flock on the entry; null: none
		const char *pchKind;
		const char *pchWhy;
	} rgCases[] = {
		{ "a link to a file elsewhere", k_ELinkToAFile, false, false, nullptr, "a link", k_szOthersCouldHold },
		{ "a link to nothing", k_ELinkToNothing, false, false, nullptr, "a link", k_szOthersCouldHold },
		{ "a file everyone may read, held by another user", k_EFileEveryoneReads, false, false, &nobody, "a file", k_szOthersCouldHold },
		{ "a file of another user, held by it", k_EFileOfAnotherUser, false, false, &k_Member, "a file", k_szOthersCouldHold },
		{ "a file open to a group that may not write the folder", k_EFileOfAGroupThatMayNotWrite, false, false, &k_Member, "a file",
			k_szOthersCouldHold },
		{ "a folder", k_EFolder, false, false, nullptr, "a folder", k_szOthersCouldHold },
		{ "a FIFO", k_EFifo, false, false, nullptr, "a special file", k_szOthersCouldHold },
		{ "root's file in a user's install, found by the user", k_ERootsFile, true, true, nullptr, "a file", k_szKeepsOutChangers },
		{ "root's file in a user's install, found by root", k_ERootsFile, true, false, nullptr, "a file", k_szKeepsOutChangers },
		{ "the owner's file it may not read, found by the owner", k_EFileItsOwnerMayNotRead, true, true, nullptr, "a file", k_szKeepsOutChangers },
		{ "the owner's file it may not read, found by root", k_EFileItsOwnerMayNotRead, true, false, nullptr, "a file", k_szKeepsOutChangers },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		CScratchDir dir, elsewhere;
		const uid_t uidOwner = c.bUsersInstall ? NobodyUid() : 0;
		ASSERT_TRUE( BMakeInstallFolder( dir, uidOwner, c.bUsersInstall ? NobodyGid() : 0, 0755 ) );
		ASSERT_TRUE( elsewhere.IsValid() );
		const std::string strLock = LockPath( dir ), strTarget = elsewhere.Path( "target" );
		switch ( c.eEntry )
		{
		case k_ELinkToAFile:
			WriteWholeFile( strTarget, "target" );
			ASSERT_EQ( chmod( strTarget.c_str(), 0644 ), 0 );
			ASSERT_EQ( symlink( strTarget.c_str(), strLock.c_str() ), 0 );
			break;
		case k_ELinkToNothing:
			ASSERT_EQ( symlink( strTarget.c_str(), strLock.c_str() ), 0 );
			break;
		case k_EFileEveryoneReads:
			ASSERT_TRUE( BMakeFile( strLock, 0, 0, 0644 ) );
			break;
		case k_EFileOfAnotherUser:
			ASSERT_TRUE( BMakeFile( strLock, k_Member.m_uid, k_Member.m_gid, 0600 ) );
			break;
		case k_EFileOfAGroupThatMayNotWrite:
			ASSERT_TRUE( BMakeFile( strLock, 0, k_gidWriters, 0640 ) );
			break;
		case k_ERootsFile:
			ASSERT_TRUE( BMakeFile( strLock, 0, 0, 0600 ) );
			break;
		case k_EFileItsOwnerMayNotRead:
			ASSERT_TRUE( BMakeFile( strLock, NobodyUid(), NobodyGid(), 0000 ) );
			break;
		case k_EFolder:
			ASSERT_EQ( mkdir( strLock.c_str(), 0700 ), 0 );
			break;
		case k_EFifo:
			ASSERT_EQ( mkfifo( strLock.c_str(), 0600 ), 0 );
			break;
		}
		const struct stat stWrong = LStat( strLock );
		std::unique_ptr< CLockHolder > pHolder;
		if ( c.pHolder )
		{
			pHolder = std::make_unique< CLockHolder >( strLock, CLockHolder::k_EFlockPath, c.pHolder );
			ASSERT_TRUE( pHolder->BHolding() );
		}

		// It takes the lock at once, and holds it.
		const ChildStart_t seen = StartInChild( dir.Dir(), c.bStartAsUser ? &nobody : nullptr );
		EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EAcquired, false, true ) );

		// One line, naming the entry, where it went and why; the lock file is a new one, the folder owner's alone.
		std::vector< std::string > vecNames = Entries( dir.Dir() );
		EXPECT_EQ( vecNames.size(), 2u );
		if ( vecNames.size() != 2u )
			continue;
		const std::string strAside = vecNames[ vecNames[ 0 ] == k_szInstallLockFileName ? 1 : 0 ];
		EXPECT_EQ( strAside.rfind( std::string( k_szInstallLockFileName ) + ".set-aside.", 0 ), 0u ) << strAside;
		EXPECT_EQ( LStat( dir.Path( strAside ) ).st_ino, stWrong.st_ino );
		EXPECT_EQ( seen.m_vecLog, std::vector< std::string >{ "Set aside the install's lock " + strLock + " as " + strAside + ": it was "
															  + c.pchKind + " of uid " + std::to_string( stWrong.st_uid ) + ", mode "
															  + ModeText( stWrong.st_mode ) + ", " + c.pchWhy } );
		const struct stat st = LStat( strLock );
		EXPECT_TRUE( S_ISREG( st.st_mode ) );
		EXPECT_NE( st.st_ino, stWrong.st_ino );
		EXPECT_EQ( st.st_uid, uidOwner );
		EXPECT_EQ( st.st_mode & 07777, mode_t( 0600 ) );
		// What a link named stays as it was, and nothing is made through it.
		if ( c.eEntry == k_ELinkToAFile )
		{
			EXPECT_EQ( ReadText( strTarget ), "target" );
			EXPECT_EQ( LStat( strTarget ).st_mode & 07777, mode_t( 0644 ) );
			EXPECT_TRUE( BLockFree( strTarget ) );
		}
		EXPECT_EQ( Entries( elsewhere.Dir() ).size(), c.eEntry == k_ELinkToAFile ? 1u : 0u );
	}
}

// A start that waited on a lock file another start then set aside holds nothing by it: it takes the
// file that now bears the name.
TEST( InstallDirLock, ALockFileSetAsideWhileAStartWaitsIsNotTheOneItTakes )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	CLockHolder holder( dir.Dir(), CLockHolder::k_EInstallLock );
	ASSERT_TRUE( holder.BHolding() );
	const std::string strAside = dir.Path( "aside" );
	CInstallDirLock lock;
	EXPECT_EQ( lock.Acquire( dir.Dir().c_str(), [ & ] {
		ASSERT_EQ( rename( LockPath( dir ).c_str(), strAside.c_str() ), 0 );
		holder.LetGo();
	} ), CInstallDirLock::k_EAcquired );
	EXPECT_TRUE( BLockFree( strAside ) ) << "holds the lock of a file set aside";
	CInstallDirLock other;
	EXPECT_EQ( other.TryAcquire( dir.Dir().c_str() ), CInstallDirLock::k_EHeldByOther );
}

// A start in a child process, as root or the user given, that tells this process through a pipe what it
// comes to: 's' at the lock file's step named (it goes on once told to), 'w' when it finds the lock
// held and waits, 'h' once it holds the lock when it is to hold it until let go, and at its end 'r'
// and its report as StartInChild gives it. It gives up after 30 s instead of hanging the test.
class CWatchedStart
{
public:
	CWatchedStart( const std::string &strDir, const LockHolderUser_t *pUser, const char *pchStopAt, bool bHold )
	{
		int rgEvents[ 2 ], rgGo[ 2 ];
		if ( pipe2( rgEvents, O_CLOEXEC ) != 0 || pipe2( rgGo, O_CLOEXEC ) != 0 )
			return;
		fflush( nullptr );
		m_pid = fork();
		if ( m_pid == 0 )
		{
			close( rgEvents[ 0 ] );
			close( rgGo[ 1 ] );
			RunInChild( strDir, pUser, pchStopAt, bHold, rgEvents[ 1 ], rgGo[ 0 ] );
		}
		close( rgEvents[ 1 ] );
		close( rgGo[ 0 ] );
		m_fdEvents = rgEvents[ 0 ];
		m_fdGo = rgGo[ 1 ];
	}
	~CWatchedStart()
	{
		LetGo();
		if ( m_pid > 0 )
		{
			kill( m_pid, SIGKILL );
			waitpid( m_pid, nullptr, 0 );
		}
		if ( m_fdEvents >= 0 )
			close( m_fdEvents );
	}
	CWatchedStart( const CWatchedStart & ) = delete;
	CWatchedStart &operator=( const CWatchedStart & ) = delete;

	// Reads up to the event ch: false when the start ended first.
	bool BCame( char ch )
	{
		char chRead = 0;
		while ( !m_bEnded && read( m_fdEvents, &chRead, 1 ) == 1 )
		{
			if ( chRead == ch )
				return true;
			m_bEnded = chRead == 'r';
		}
		m_bEnded = true;
		return false;
	}
	void Go()
	{
		if ( m_fdGo >= 0 && write( m_fdGo, "g", 1 ) != 1 )
			ADD_FAILURE() << "could not tell the start to go on";
	}
	void LetGo()
	{
		if ( m_fdGo >= 0 )
			close( m_fdGo );
		m_fdGo = -1;
	}
	// Lets go, and answers what the start saw.
	ChildStart_t End()
	{
		LetGo();
		BCame( 'r' );
		std::string strReport;
		char rgch[ 512 ];
		for ( ssize_t n; ( n = read( m_fdEvents, rgch, sizeof( rgch ) ) ) > 0; )
			strReport.append( rgch, size_t( n ) );
		if ( m_pid > 0 )
			waitpid( m_pid, nullptr, 0 );
		m_pid = -1;
		ChildStart_t seen;
		std::istringstream lines( strReport );
		std::getline( lines, seen.m_strOutcome );
		for ( std::string strLine; std::getline( lines, strLine ); )
			seen.m_vecLog.push_back( strLine );
		return seen;
	}

private:
	static inline const char *s_pchStopAt = nullptr;
	static inline int s_fdEvents = -1, s_fdGo = -1;

	static void Tell( char ch )
	{
		if ( write( s_fdEvents, &ch, 1 ) != 1 )
			_exit( 1 );
	}
	static void Step( const char *pchStep )
	{
		char ch;
		if ( s_pchStopAt && strcmp( pchStep, s_pchStopAt ) == 0 )
		{
			Tell( 's' );
			if ( read( s_fdGo, &ch, 1 ) < 0 )
				_exit( 1 );
		}
	}
	[[noreturn]] static void RunInChild( const std::string &strDir, const LockHolderUser_t *pUser, const char *pchStopAt, bool bHold, int fdEvents,
		int fdGo )
	{
		alarm( 30 );
		// Ends of other starts' pipes, inherited, would keep those starts from ever seeing theirs close.
		for ( int fd = 3; fd < 1024; ++fd )
		{
			if ( fd != fdEvents && fd != fdGo )
				close( fd );
		}
		s_pchStopAt = pchStopAt;
		s_fdEvents = fdEvents;
		s_fdGo = fdGo;
		if ( pUser && !BBecomeUser( *pUser ) )
			_exit( 1 );
		SetInstallLockStepHookForTesting( Step );
		std::string strLog;
		bool bWaited = false;
		CInstallDirLock lock;
		const CInstallDirLock::EResult eResult = lock.Acquire(
			strDir.c_str(),
			[ & ] {
				bWaited = true;
				Tell( 'w' );
			},
			[ & ]( const char *pchLine ) { strLog += std::string( "\n" ) + pchLine; } );
		const std::string strReport = "r" + StartOutcome( eResult, bWaited, !BLockFree( strDir + "/" + k_szInstallLockFileName ) ) + strLog;
		if ( bHold )
		{
			Tell( 'h' );
			char ch;
			while ( read( fdGo, &ch, 1 ) > 0 )
			{
			}
		}
		if ( write( fdEvents, strReport.data(), strReport.size() ) != ssize_t( strReport.size() ) )
			_exit( 1 );
		_exit( 0 );
	}

	pid_t m_pid = -1;
	int m_fdEvents = -1;
	int m_fdGo = -1;
	bool m_bEnded = false;
};

// The entries set aside beside the lock file.
size_t CountSetAside( const CScratchDir &dir )
{
	size_t c = 0;
	for ( const std::string &strName : Entries( dir.Dir() ) )
		c += strName.rfind( std::string( k_szInstallLockFileName ) + ".set-aside.", 0 ) == 0;
	return c;
}

std::string Quoted( const std::string &str )
{
	return "'" + str + "'";
}

// The folder's rights change while a start holds the lock, so that the file it holds is no longer the
// one the folder would now give a lock file: the next start of a user who may write the folder waits for
// the holder, with nothing set aside while it holds, and judges the file afresh once it is free. Only a
// holder that may no longer write the folder is not waited for. With access lists, and where the file
// system keeps none or makes no unnamed files.
TEST( InstallDirLock, ALockFileHeldWhileTheFoldersRightsChangeIsWaitedForAndNeverSetAside )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users need root";
	const std::string strListed = std::to_string( k_ListedWriter.m_uid );
	const struct
	{
		const char *pchCase;
		mode_t modeFolder;          // the owner's, of k_gidWriters
		const char *pchListFirst;   // an entry the folder's list has before the first start; null: none
		bool bNeedsAccessLists;
		const LockHolderUser_t *pHolder; // makes the lock file and holds it; null: root
		std::function< std::string( const std::string &strDir, const std::string &strLock ) > fnChange; // the shell command
		const LockHolderUser_t *pStarter; // null: root
		bool bWaits;
	} rgCases[] = {
		{ "the owner holds; the folder made group-writable; a member's start", 0755, nullptr, false, &k_Owner,
			[]( const std::string &strDir, const std::string & ) { return "chmod g+w " + Quoted( strDir ); }, &k_Member, true },
		{ "the owner holds; the folder made group-writable; the owner's second start", 0755, nullptr, false, &k_Owner,
			[]( const std::string &strDir, const std::string & ) { return "chmod g+w " + Quoted( strDir ); }, &k_Owner, true },
		{ "the owner holds; a writer added to the list; the owner's second start", 0755, nullptr, true, &k_Owner,
			[ & ]( const std::string &strDir, const std::string & ) { return "setfacl -m u:" + strListed + ":rwx " + Quoted( strDir ); },
			&k_Owner, true },
		{ "the owner holds; a writer added to the list; the writer's start", 0755, nullptr, true, &k_Owner,
			[ & ]( const std::string &strDir, const std::string & ) { return "setfacl -m u:" + strListed + ":rwx " + Quoted( strDir ); },
			&k_ListedWriter, true },
		{ "the owner holds; the listed writer taken off; root's start", 0755, "rwx", true, &k_Owner,
			[ & ]( const std::string &strDir, const std::string & ) { return "setfacl -x u:" + strListed + " " + Quoted( strDir ); }, nullptr,
			true },
		{ "the owner holds; the list set again through the tree; a member's start", 0755, nullptr, true, &k_Owner,
			[]( const std::string &strDir, const std::string & ) {
				return "setfacl -R -m g:" + std::to_string( k_gidWriters ) + ":rwx " + Quoted( strDir );
			},
			&k_Member, true },
		{ "a member holds; its file opened to everyone; the owner's start", 0775, nullptr, false, &k_Member,
			[]( const std::string &, const std::string &strLock ) { return "chmod 0666 " + Quoted( strLock ); }, &k_Owner, true },
		{ "the listed writer holds; it is taken off the list; the owner's start does not wait for it", 0755, "rwx", true, &k_ListedWriter,
			[ & ]( const std::string &strDir, const std::string & ) { return "setfacl -x u:" + strListed + " " + Quoted( strDir ); }, &k_Owner,
			false },
	};
	for ( const bool bNoAccessLists : { false, true } )
	{
		for ( const bool bNoUnnamedFiles : { false, true } )
		{
			for ( const auto &c : rgCases )
			{
				if ( bNoAccessLists && c.bNeedsAccessLists )
					continue;
				SCOPED_TRACE( std::string( c.pchCase ) + ( bNoAccessLists ? ", no access lists" : "" )
							  + ( bNoUnnamedFiles ? ", no unnamed files" : "" ) );
				CInstallLockFaultsScope faults( bNoUnnamedFiles, 0, bNoAccessLists );
				CScratchDir dir;
				ASSERT_TRUE( BMakeInstallFolder( dir, k_Owner.m_uid, k_gidWriters, c.modeFolder ) );
				if ( c.pchListFirst )
				{
					const std::string strSet = "setfacl -m u:" + strListed + ":" + c.pchListFirst + " " + Quoted( dir.Dir() );
					ASSERT_EQ( std::system( strSet.c_str() ), 0 ) << strSet;
				}
				const std::string strLock = LockPath( dir );
				CLockHolder holder( dir.Dir(), CLockHolder::k_EInstallLock, c.pHolder );
				ASSERT_TRUE( holder.BHolding() );
				const ino_t inoHeld = LStat( strLock ).st_ino;
				const std::string strChange = c.fnChange( dir.Dir(), strLock );
				ASSERT_EQ( std::system( strChange.c_str() ), 0 ) << strChange;

				size_t cSetAsideWhileHeld = 0;
				const ChildStart_t seen = StartInChildLettingGoOnWait( dir.Dir(), c.pStarter, [ & ] {
					cSetAsideWhileHeld = CountSetAside( dir );
					EXPECT_EQ( LStat( strLock ).st_ino, inoHeld );
					holder.Kill();
				} );
				EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EAcquired, c.bWaits, true ) );
				EXPECT_EQ( cSetAsideWhileHeld, 0u );
				// Judged afresh once free: kept when it is what the folder now gives a lock file, else set aside once.
				EXPECT_LE( CountSetAside( dir ), 1u );
			}
		}
	}
}

// Where the file system makes no unnamed files, a new lock file bears its name while it is half made,
// still private to its maker: a start that finds it so waits for its maker, whether it comes to it
// while its maker makes it or is slow to set aside what it judged half made until its maker holds it.
TEST( InstallDirLock, ALockFileFoundHalfMadeIsWaitedForAndNotSetAsideOnceItsMakerHoldsIt )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users need root";
	for ( const bool bStarterSlow : { false, true } )
	{
		SCOPED_TRACE( bStarterSlow ? "the start stops before it sets the file aside" : "the start comes while the file is half made" );
		CInstallLockFaultsScope faults( true, 0 );
		CScratchDir dir;
		ASSERT_TRUE( BMakeInstallFolder( dir, k_Owner.m_uid, k_gidWriters, 0775 ) );
		CWatchedStart maker( dir.Dir(), &k_Owner, "made at its name", true );
		ASSERT_TRUE( maker.BCame( 's' ) ) << "the maker made no file at the name";
		const ino_t inoMade = LStat( LockPath( dir ) ).st_ino;
		CWatchedStart start( dir.Dir(), &k_Member, bStarterSlow ? "setting aside" : nullptr, false );
		if ( bStarterSlow )
		{
			ASSERT_TRUE( start.BCame( 's' ) ) << "the start set nothing aside";
			maker.Go();
			ASSERT_TRUE( maker.BCame( 'h' ) );
			start.Go();
			EXPECT_TRUE( start.BCame( 'w' ) ) << "did not wait for the maker";
		}
		else
		{
			EXPECT_TRUE( start.BCame( 'w' ) ) << "did not wait for the maker";
			maker.Go();
			ASSERT_TRUE( maker.BCame( 'h' ) );
		}
		EXPECT_EQ( CountSetAside( dir ), 0u );
		EXPECT_EQ( maker.End().m_strOutcome, StartOutcome( CInstallDirLock::k_EAcquired, false, true ) );
		const ChildStart_t seen = start.End();
		EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EAcquired, true, true ) );
		EXPECT_EQ( seen.m_vecLog, std::vector< std::string >{} );
		EXPECT_EQ( Entries( dir.Dir() ), std::vector< std::string >{ k_szInstallLockFileName } );
		EXPECT_EQ( LStat( LockPath( dir ) ).st_ino, inoMade );
	}
}

// Where the file system keeps no access lists, a group-writable install whose owner is not in its group
// has no file both may open: the owner cannot give its file the group, and a member's file of the group
// keeps the owner out. The owner's start sets none of the member's files aside: it waits while the
// member holds it, and otherwise runs without the lock, saying why; the set-aside files do not grow with
// the starts, made unnamed first or at their name.
TEST( InstallDirLock, WritersWhoCannotShareOneLockFileSetNoneOfEachOthersAside )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users need root";
	const LockHolderUser_t ownerOutside = { 54324, 54324, {} };
	for ( const bool bNoUnnamedFiles : { false, true } )
	{
		SCOPED_TRACE( bNoUnnamedFiles ? "no unnamed files" : "unnamed files" );
		CInstallLockFaultsScope faults( bNoUnnamedFiles, 0, true );
		CScratchDir dir;
		ASSERT_TRUE( BMakeInstallFolder( dir, ownerOutside.m_uid, k_gidWriters, 0775 ) );
		const std::string strLock = LockPath( dir );
		const std::string strCannotOpen = "Could not open the install's lock " + strLock + ": Permission denied";
		// Six starts in turn, the owner's first.
		for ( int iStart = 0; iStart < 6; ++iStart )
		{
			const bool bOwners = iStart % 2 == 0;
			SCOPED_TRACE( std::string( bOwners ? "the owner's" : "a member's" ) + " start " + std::to_string( iStart ) );
			const ChildStart_t seen = StartInChild( dir.Dir(), bOwners ? &ownerOutside : &k_Member );
			if ( !bOwners )
			{
				EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EAcquired, false, true ) );
				EXPECT_EQ( seen.m_vecLog, std::vector< std::string >{} );
			}
			else
			{
				// "held": the owner cannot even open the file to try its lock.
				EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EUnavailable, false, true ) );
				if ( iStart > 0 )
				{
					EXPECT_EQ( seen.m_vecLog, std::vector< std::string >{ strCannotOpen } );
				}
			}
			EXPECT_LE( CountSetAside( dir ), 1u );
		}
		// The member's lock held: the owner's start waits until the holder ends, and then runs without it.
		CLockHolder holder( dir.Dir(), CLockHolder::k_EInstallLock, &k_Member );
		ASSERT_TRUE( holder.BHolding() );
		const ino_t inoHeld = LStat( strLock ).st_ino;
		const ChildStart_t seen = StartInChildLettingGoOnWait( dir.Dir(), &ownerOutside, [ & ] { holder.Kill(); } );
		EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EUnavailable, true, true ) );
		EXPECT_EQ( seen.m_vecLog, std::vector< std::string >{ strCannotOpen } );
		EXPECT_EQ( LStat( strLock ).st_ino, inoHeld );
		EXPECT_LE( CountSetAside( dir ), 1u );
	}
}

// Where the kernel's lock list cannot be read (no /proc), a start cannot tell who holds a file it cannot
// open, and so sets it aside never: it leaves it and runs without the lock. A file it can open it tries
// for itself, and waits for when it is held, even where the list names no holder of it.
TEST( InstallDirLock, WhereTheLockListCannotBeReadAHeldFileIsNeverSetAside )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users need root";
	CScratchDir noProc, emptyProc;
	ASSERT_TRUE( noProc.IsValid() && emptyProc.IsValid() );
	WriteText( emptyProc.Path( "locks" ), "" );
	ASSERT_EQ( chmod( emptyProc.Dir().c_str(), 0755 ), 0 ) << "the starts read it as other users";
	const struct
	{
		const char *pchCase;
		bool bOwnersStart;
		const CScratchDir *pProc;
	} rgCases[] = {
		{ "no lock list, a member's start", false, &noProc },
		{ "no lock list, the owner's second start", true, &noProc },
		{ "a lock list that names no holder, the owner's second start", true, &emptyProc },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		const bool bOwnersStart = c.bOwnersStart;
		CScratchDir dir;
		ASSERT_TRUE( BMakeInstallFolder( dir, k_Owner.m_uid, k_gidWriters, 0755 ) );
		const std::string strLock = LockPath( dir );
		CLockHolder holder( dir.Dir(), CLockHolder::k_EInstallLock, &k_Owner );
		ASSERT_TRUE( holder.BHolding() );
		const ino_t inoHeld = LStat( strLock ).st_ino;
		ASSERT_EQ( chmod( dir.Dir().c_str(), 0775 ), 0 );
		// The starts are forked with it.
		SetProcDirForTesting( c.pProc->Dir().c_str() );
		const ChildStart_t seen = StartInChildLettingGoOnWait( dir.Dir(), bOwnersStart ? &k_Owner : &k_Member, [ & ] {
			EXPECT_EQ( LStat( strLock ).st_ino, inoHeld );
			holder.Kill();
		} );
		SetProcDirForTesting( nullptr );
		if ( bOwnersStart )
		{
			EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EAcquired, true, true ) );
			EXPECT_LE( CountSetAside( dir ), 1u );
			continue;
		}
		// "held": the member cannot even open the file to try its lock.
		EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EUnavailable, false, true ) );
		EXPECT_EQ( seen.m_vecLog, ( std::vector< std::string >{ "Could not tell whether another start holds the install's lock " + strLock
																	+ " (a file of uid " + std::to_string( k_Owner.m_uid )
																	+ ", mode 0600), which keeps out users who may change the "
																	  "installation: this start leaves it",
									 "Could not open the install's lock " + strLock + ": Permission denied" } ) );
		EXPECT_EQ( Entries( dir.Dir() ), std::vector< std::string >{ k_szInstallLockFileName } );
		EXPECT_EQ( LStat( strLock ).st_ino, inoHeld );
	}
}

// No lock is had, and nothing is waited for or made: a folder that cannot be opened, one this user may
// not change, and a user's install whose new lock file root cannot give to the user (made unnamed
// first, or at its name where the file system makes no unnamed files): root holds no file there that
// the user's start would set aside while root holds it. The cause is logged with the path.
TEST( InstallDirLock, WhereNoLockCanBeHadNothingIsHeldAndTheCauseIsLogged )
{
	CScratchDir dir, users;
	ASSERT_TRUE( dir.IsValid() );
	CInstallDirLock lock;
	WriteWholeFile( dir.Path( "file" ), "" );
	const std::string strMissing = dir.Path( "missing" ), strFile = dir.Path( "file" ), strUsersLock = LockPath( users );
	struct Case_t
	{
		std::string strPath;
		bool bNoUnnamedFiles;
		int nChownErrno;
		std::vector< std::string > vecLines; // what each try logs
	};
	std::vector< Case_t > vecCases = {
		{ strMissing, false, 0,
			{ "Could not open the folder of the install's lock " + strMissing + "/" + k_szInstallLockFileName + ": No such file or directory" } },
		{ strFile, false, 0, { "Could not open the folder of the install's lock " + strFile + "/" + k_szInstallLockFileName + ": Not a directory" } },
	};
	if ( geteuid() == 0 )
	{
		ASSERT_TRUE( BMakeInstallFolder( users, NobodyUid(), NobodyGid(), 0755 ) );
		for ( const bool bNoUnnamedFiles : { false, true } )
			vecCases.push_back( { users.Dir(), bNoUnnamedFiles, EPERM,
				{ "Could not give the install's lock " + strUsersLock + " the folder's owner and group: Operation not permitted",
					"The install's lock " + strUsersLock
						+ " could only be made as a file of uid 0, mode 0600, which keeps out users who may change the installation: this "
						  "start leaves none and runs without the lock",
					"Could not open the install's lock " + strUsersLock + ": Operation not permitted" } } );
	}
	CUmaskScope umaskScope( 022 );
	for ( const Case_t &c : vecCases )
	{
		SCOPED_TRACE( c.strPath + ( c.bNoUnnamedFiles ? ", no unnamed files" : "" ) );
		CInstallLockFaultsScope faults( c.bNoUnnamedFiles, c.nChownErrno );
		std::vector< std::string > vecLog;
		const auto fnLog = [ & ]( const char *pchLine ) { vecLog.push_back( pchLine ); };
		EXPECT_EQ( lock.Acquire( c.strPath.c_str(), [] { ADD_FAILURE() << "waited"; }, fnLog ), CInstallDirLock::k_EUnavailable );
		EXPECT_EQ( lock.TryAcquire( c.strPath.c_str(), fnLog ), CInstallDirLock::k_EUnavailable );
		EXPECT_FALSE( lock.BHeld() );
		std::vector< std::string > vecExpected = c.vecLines;
		vecExpected.insert( vecExpected.end(), c.vecLines.begin(), c.vecLines.end() );
		EXPECT_EQ( vecLog, vecExpected );
		if ( c.strPath == users.Dir() )
		{
			EXPECT_EQ( Entries( users.Dir() ), std::vector< std::string >{} );
		}
	}

	if ( geteuid() != 0 )
		return;
	// Root's install as another user: its lock file cannot be made, nor opened once root made it.
	CScratchDir root;
	ASSERT_TRUE( BMakeInstallFolder( root, 0, 0, 0755 ) );
	for ( const bool bMade : { false, true } )
	{
		SCOPED_TRACE( bMade ? "made by root" : "not made yet" );
		if ( bMade )
		{
			CInstallDirLock before;
			ASSERT_EQ( before.Acquire( root.Dir().c_str(), nullptr ), CInstallDirLock::k_EAcquired );
		}
		const std::string strReport = ReportFromChild( [ & ] {
			if ( !BBecomeNobody() )
				return std::string( "could not become nobody" );
			std::string strLog;
			CInstallDirLock nobodys;
			const CInstallDirLock::EResult eResult = nobodys.Acquire( root.Dir().c_str(), [] {}, [ & ]( const char *pchLine ) { strLog += pchLine; } );
			return std::to_string( int( eResult ) ) + " " + strLog;
		} );
		EXPECT_EQ( strReport, std::to_string( int( CInstallDirLock::k_EUnavailable ) ) + " Could not open the install's lock " + LockPath( root )
								  + ": Permission denied" );
		EXPECT_EQ( Entries( root.Dir() ).size(), bMade ? 1u : 0u );
	}
}

// A user may not write a folder that everyone else may when a group of its is kept out, whatever its
// other groups: the kernel judges it by that group's entry alone, or by the folder's group bits where
// the folder has no list. Such a user who still opens the lock file made before the folder's rights
// were set, and holds it, keeps no writer's start waiting: the file is set aside at once, with access
// lists, with a folder of mode bits alone on a file system that keeps lists, and on one that keeps none.
TEST( InstallDirLock, AUserAGroupOfItsKeepsOutHoldsNoWritersStartWhateverItsOtherGroups )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users need root";
	// Its own group named nowhere: the first is in the group a list keeps out, the second in the folder's.
	const LockHolderUser_t listedOut = { 1003, 1003, { 1501 } };
	const LockHolderUser_t groupMember = { 1003, 1003, { k_gidWriters } };
	const struct
	{
		const char *pchCase;
		mode_t modeBefore;      // the owner's folder, of k_gidWriters, when its lock file is made
		const char *pchChange;  // then run on the folder
		bool bNoAccessLists;
		const LockHolderUser_t *pHolder;
		const LockHolderUser_t *pStarter; // null: root
	} rgCases[] = {
		{ "0757, then g:1501:r-x: the owner's start", 0757, "setfacl -m g:1501:r-x", false, &listedOut, &k_Owner },
		{ "0757, then g:1501:r-x: root's start", 0757, "setfacl -m g:1501:r-x", false, &listedOut, nullptr },
		{ "0777, then 0757, a member of the folder's group: the owner's start", 0777, "chmod 0757", false, &groupMember, &k_Owner },
		{ "0777, then 0757, a member of the folder's group: root's start", 0777, "chmod 0757", false, &groupMember, nullptr },
		{ "0777, then 0757, a member of the folder's group, no access lists: the owner's start", 0777, "chmod 0757", true, &groupMember,
			&k_Owner },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		CInstallLockFaultsScope faults( false, 0, c.bNoAccessLists );
		CScratchDir dir;
		ASSERT_TRUE( BMakeInstallFolder( dir, k_Owner.m_uid, k_gidWriters, c.modeBefore ) );
		{
			CLockHolder maker( dir.Dir(), CLockHolder::k_EInstallLock, &k_Owner );
			ASSERT_TRUE( maker.BHolding() );
		}
		const std::string strLock = LockPath( dir ), strChange = std::string( c.pchChange ) + " " + Quoted( dir.Dir() );
		ASSERT_EQ( std::system( strChange.c_str() ), 0 ) << strChange;
		const struct stat stOld = LStat( strLock );
		CLockHolder holder( strLock, CLockHolder::k_EFlockPath, c.pHolder );
		ASSERT_TRUE( holder.BHolding() ) << "the kernel keeps it out of the old lock file";

		const ChildStart_t seen = StartInChildLettingGoOnWait( dir.Dir(), c.pStarter, [ & ] { holder.Kill(); } );
		EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EAcquired, false, true ) );
		ASSERT_EQ( seen.m_vecLog.size(), 1u );
		EXPECT_EQ( seen.m_vecLog[ 0 ].rfind( "Set aside the install's lock " + strLock + " as " + k_szInstallLockFileName + ".set-aside.", 0 ), 0u )
			<< seen.m_vecLog[ 0 ];
		EXPECT_NE( LStat( strLock ).st_ino, stOld.st_ino );
		EXPECT_EQ( CountSetAside( dir ), 1u );
	}
}

// A setgid install whose group may only read it, shared with another group through access lists that
// every folder hands down: the lock file a member of the sharing group makes is of the folder's group
// at first, and its maker gives it one of its own by which every start judges it a writer. Its start
// takes the lock it made; another member's start waits for it and then takes the same file, as does
// the owner's; nothing is set aside and nothing is logged.
TEST( InstallDirLock, AMemberOfTheGroupASetgidInstallIsSharedWithMakesTheLockEveryWriterTakes )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users need root";
	const LockHolderUser_t member = { 1003, 1003, { 1501 } };
	const LockHolderUser_t otherMember = { 1004, 1004, { 1501 } };
	for ( const bool bNoUnnamedFiles : { false, true } )
	{
		SCOPED_TRACE( bNoUnnamedFiles ? "no unnamed files" : "unnamed files" );
		CInstallLockFaultsScope faults( bNoUnnamedFiles, 0 );
		CScratchDir dir;
		ASSERT_TRUE( BMakeInstallFolder( dir, k_Owner.m_uid, 1500, 02755 ) );
		const std::string strShare = "setfacl -m g:1501:rwx " + Quoted( dir.Dir() ) + " && setfacl -d -m g:1501:rwx " + Quoted( dir.Dir() );
		ASSERT_EQ( std::system( strShare.c_str() ), 0 ) << strShare;
		CLockHolder maker( dir.Dir(), CLockHolder::k_EInstallLock, &member );
		ASSERT_TRUE( maker.BHolding() ) << "the member's start took no lock";
		const struct stat stMade = LStat( LockPath( dir ) );
		EXPECT_EQ( stMade.st_uid, member.m_uid );
		EXPECT_EQ( stMade.st_gid, gid_t( 1501 ) );

		const ChildStart_t seen = StartInChildLettingGoOnWait( dir.Dir(), &otherMember, [ & ] { maker.Kill(); } );
		EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EAcquired, true, true ) );
		EXPECT_EQ( seen.m_vecLog, std::vector< std::string >{} );
		const ChildStart_t owners = StartInChild( dir.Dir(), &k_Owner );
		EXPECT_EQ( owners.m_strOutcome, StartOutcome( CInstallDirLock::k_EAcquired, false, true ) );
		EXPECT_EQ( owners.m_vecLog, std::vector< std::string >{} );
		EXPECT_EQ( Entries( dir.Dir() ), std::vector< std::string >{ k_szInstallLockFileName } );
		EXPECT_EQ( LStat( LockPath( dir ) ).st_ino, stMade.st_ino );
	}
}

// How long the starts of the tests wait for a holder they cannot tell, for the life of a scope.
class CUntoldHolderBoundScope
{
public:
	explicit CUntoldHolderBoundScope( std::chrono::milliseconds msBound ) { SetInstallLockUntoldHolderBoundForTesting( msBound.count() ); }
	~CUntoldHolderBoundScope() { SetInstallLockUntoldHolderBoundForTesting( 0 ); }
	CUntoldHolderBoundScope( const CUntoldHolderBoundScope & ) = delete;
	CUntoldHolderBoundScope &operator=( const CUntoldHolderBoundScope & ) = delete;
};

// A user the folder no longer lets write (taken off its list, or let only read it through a group's
// entry set through the tree, which the lock file gets too) still opens the lock file it opened before
// and holds it: through a child of the process that locked it, which has ended, or live where the
// owner's start cannot tell who it is, its /proc hiding other users' processes or its pid namespace
// its own. A lock whose locking process has ended is no start's (a start holds its lock itself): the
// file is set aside at once. A live holder that cannot be told is waited for until the bound, and the
// file is then set aside, saying so. A writer's start that holds such a file, which the start can
// tell, is waited for past the bound, and its file is not set aside while it holds it.
TEST( InstallDirLock, AHolderOfAFileThatLetsInNonWritersKeepsAWritersStartWaitingNoLongerThanItCanTellItsHolderAWriter )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users need root";
	const LockHolderUser_t reader = { 1003, 1003, { 1501 } };
	const std::string strListed = std::to_string( k_ListedWriter.m_uid );
	enum EExpect
	{
		k_EAtOnce,        // takes the lock without waiting, the old file set aside
		k_EAfterTheBound, // waits the bound, then sets the old file aside, saying so
		k_EUntilLetGo,    // waits as long as the holder holds, past the bound
	};
	const struct
	{
		const char *pchCase;
		const char *pchChange; // run on the folder once the owner's start has made the lock file
		const LockHolderUser_t *pHolder;
		CLockHolder::EHow eHow;
		bool bOrphaned;
		const LockHolderUser_t *pStarter; // null: root
		EProcView eProc;
		EExpect eExpect;
	} rgCases[] = {
		{ "taken off the list, held by an orphaned child: the owner's start", "setfacl -x u:", &k_ListedWriter, CLockHolder::k_EFlockPath, true,
			&k_Owner, k_EProcShared, k_EAtOnce },
		{ "taken off the list, held by an orphaned child: root's start", "setfacl -x u:", &k_ListedWriter, CLockHolder::k_EFlockPath, true, nullptr,
			k_EProcShared, k_EAtOnce },
		{ "read-only to a group through the tree, held by an orphaned child: the owner's start", "setfacl -R -m g:1501:rX", &reader,
			CLockHolder::k_EFlockPath, true, &k_Owner, k_EProcShared, k_EAtOnce },
		{ "taken off the list, held live, hidden by the start's /proc", "setfacl -x u:", &k_ListedWriter, CLockHolder::k_EFlockPath, false,
			&k_Owner, k_EProcHidePid, k_EAfterTheBound },
		{ "taken off the list, held live, outside the start's pid namespace", "setfacl -x u:", &k_ListedWriter, CLockHolder::k_EFlockPath, false,
			&k_Owner, k_EProcOwnPidSpace, k_EAfterTheBound },
		{ "taken off the list, held by an orphaned child, outside the start's pid namespace", "setfacl -x u:", &k_ListedWriter,
			CLockHolder::k_EFlockPath, true, &k_Owner, k_EProcOwnPidSpace, k_EAfterTheBound },
		{ "the owner's start holds, read-only to a group through the tree: the owner's second start, its /proc hiding others", "setfacl -R -m g:1501:rX",
			&k_Owner, CLockHolder::k_EInstallLock, false, &k_Owner, k_EProcHidePid, k_EUntilLetGo },
	};
	constexpr std::chrono::milliseconds k_msBound{ 1500 };
	CUntoldHolderBoundScope bound( k_msBound );
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		CScratchDir dir;
		ASSERT_TRUE( BMakeInstallFolder( dir, k_Owner.m_uid, k_gidWriters, 0755 ) );
		const std::string strList = "setfacl -m u:" + strListed + ":rwx " + Quoted( dir.Dir() );
		ASSERT_EQ( std::system( strList.c_str() ), 0 ) << strList;
		{
			CLockHolder maker( dir.Dir(), CLockHolder::k_EInstallLock, &k_Owner );
			ASSERT_TRUE( maker.BHolding() );
		}
		const std::string strLock = LockPath( dir );
		// The start before the change holds it as a start does; the others open it as a user may.
		std::unique_ptr< CLockHolder > pHolder;
		if ( c.eHow == CLockHolder::k_EInstallLock )
			pHolder = std::make_unique< CLockHolder >( dir.Dir(), c.eHow, c.pHolder, c.bOrphaned );
		std::string strChange = c.pchChange;
		strChange += ( strChange.back() == ':' ? strListed + " " : " " ) + Quoted( dir.Dir() );
		ASSERT_EQ( std::system( strChange.c_str() ), 0 ) << strChange;
		if ( !pHolder )
			pHolder = std::make_unique< CLockHolder >( strLock, c.eHow, c.pHolder, c.bOrphaned );
		ASSERT_TRUE( pHolder->BHolding() ) << "the kernel keeps it out of the old lock file";
		const struct stat stOld = LStat( strLock );

		size_t cSetAsideWhileHeld = 0;
		const auto tpStart = std::chrono::steady_clock::now();
		const ChildStart_t seen = StartInChildLettingGoOnWait(
			dir.Dir(), c.pStarter,
			[ & ] {
				if ( c.eExpect != k_EUntilLetGo )
					return; // a holder it cannot tell is never let go
				std::this_thread::sleep_for( k_msBound * 2 );
				cSetAsideWhileHeld = CountSetAside( dir );
				pHolder->Kill();
			},
			c.eProc );
		const auto msTaken = std::chrono::duration_cast< std::chrono::milliseconds >( std::chrono::steady_clock::now() - tpStart );
		EXPECT_EQ( seen.m_strOutcome, StartOutcome( CInstallDirLock::k_EAcquired, c.eExpect != k_EAtOnce, true ) );
		EXPECT_EQ( cSetAsideWhileHeld, 0u );
		const std::string strSetAside = "Set aside the install's lock " + strLock + " as " + k_szInstallLockFileName + ".set-aside.";
		const std::string strWaitedOut = "The install's lock " + strLock + " (a file of uid " + std::to_string( k_Owner.m_uid )
										 + ", mode " + ModeText( stOld.st_mode )
										 + "), which users who may not change the installation could hold, is held by a process this start "
										   "cannot tell: after 1 s of waiting for it this start sets it aside";
		switch ( c.eExpect )
		{
		case k_EAtOnce:
			ASSERT_EQ( seen.m_vecLog.size(), 1u );
			EXPECT_EQ( seen.m_vecLog[ 0 ].rfind( strSetAside, 0 ), 0u ) << seen.m_vecLog[ 0 ];
			EXPECT_NE( LStat( strLock ).st_ino, stOld.st_ino );
			break;
		case k_EAfterTheBound:
			ASSERT_EQ( seen.m_vecLog.size(), 2u );
			EXPECT_EQ( seen.m_vecLog[ 0 ], strWaitedOut );
			EXPECT_EQ( seen.m_vecLog[ 1 ].rfind( strSetAside, 0 ), 0u ) << seen.m_vecLog[ 1 ];
			EXPECT_GE( msTaken, k_msBound );
			EXPECT_LT( msTaken, k_msBound + std::chrono::seconds( 20 ) );
			EXPECT_NE( LStat( strLock ).st_ino, stOld.st_ino );
			break;
		case k_EUntilLetGo:
			// Judged afresh once free: it lets in a group that may only read, so it is set aside then.
			EXPECT_LE( seen.m_vecLog.size(), 1u );
			EXPECT_GE( msTaken, k_msBound * 2 );
			break;
		}
		EXPECT_LE( CountSetAside( dir ), 1u );
	}
}

} // namespace
