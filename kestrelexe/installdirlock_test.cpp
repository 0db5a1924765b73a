// The install's lock against holders in other processes: a free install, one held by another start
// (waited for, or refused at once), a holder killed while another waits; who may hold it (root, the
// folder's owner, a group that may write it) and who may not (any other user, a lock on the folder
// itself, an orphaned holder); the lock file's owner and bits; wrong entries at its name set aside;
// a lock file set aside while a start waits; and folders where no lock can be had.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "kestrelexe/installdirlock.h"
#include "kestrelexe/installlockfile.h"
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
	CInstallLockFaultsScope( bool bNoUnnamedFiles, int nChownErrno ) { SetInstallLockFaultsForTesting( bNoUnnamedFiles, nChownErrno ); }
	~CInstallLockFaultsScope() { SetInstallLockFaultsForTesting( false, 0 ); }
	CInstallLockFaultsScope( const CInstallLockFaultsScope & ) = delete;
	CInstallLockFaultsScope &operator=( const CInstallLockFaultsScope & ) = delete;
};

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
	for ( const bool bNoUnnamedFiles : { false, true } )
	{
		for ( const auto &c : rgCases )
		{
			SCOPED_TRACE( std::string( c.pchCase ) + ( bNoUnnamedFiles ? ", no unnamed files" : "" ) );
			CInstallLockFaultsScope faults( bNoUnnamedFiles, 0 );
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

// Any other entry at the lock's name is renamed aside and said so, and a lock file that only the users
// who may change the installation can open takes its place; a link is never followed, and another user
// holding the entry keeps no start waiting.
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
	};
	const LockHolderUser_t nobody = Nobody();
	const struct
	{
		const char *pchCase;
		EEntry eEntry;
		const LockHolderUser_t *pHolder; // holds a flock on the entry; null: none
		const char *pchKind;
	} rgCases[] = {
		{ "a link to a file elsewhere", k_ELinkToAFile, nullptr, "a link" },
		{ "a link to nothing", k_ELinkToNothing, nullptr, "a link" },
		{ "a file everyone may read, held by another user", k_EFileEveryoneReads, &nobody, "a file" },
		{ "a file of another user, held by it", k_EFileOfAnotherUser, &k_Member, "a file" },
		{ "a file open to a group that may not write the folder", k_EFileOfAGroupThatMayNotWrite, &k_Member, "a file" },
		{ "a folder", k_EFolder, nullptr, "a folder" },
		{ "a FIFO", k_EFifo, nullptr, "a special file" },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		CScratchDir dir, elsewhere;
		ASSERT_TRUE( BMakeInstallFolder( dir, 0, 0, 0755 ) );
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
		case k_EFileOfAnotherUser:
		case k_EFileOfAGroupThatMayNotWrite:
			WriteWholeFile( strLock, "" );
			ASSERT_EQ( chmod( strLock.c_str(), c.eEntry == k_EFileEveryoneReads ? 0644 : c.eEntry == k_EFileOfAnotherUser ? 0600 : 0640 ), 0 );
			if ( c.eEntry == k_EFileOfAnotherUser )
			{
				ASSERT_EQ( chown( strLock.c_str(), k_Member.m_uid, k_Member.m_gid ), 0 );
			}
			if ( c.eEntry == k_EFileOfAGroupThatMayNotWrite )
			{
				ASSERT_EQ( chown( strLock.c_str(), 0, k_gidWriters ), 0 );
			}
			break;
		case k_EFolder:
			ASSERT_EQ( mkdir( strLock.c_str(), 0700 ), 0 );
			break;
		case k_EFifo:
			ASSERT_EQ( mkfifo( strLock.c_str(), 0600 ), 0 );
			break;
		}
		const ino_t inoWrong = LStat( strLock ).st_ino;
		std::unique_ptr< CLockHolder > pHolder;
		if ( c.pHolder )
		{
			pHolder = std::make_unique< CLockHolder >( strLock, CLockHolder::k_EFlockPath, c.pHolder );
			ASSERT_TRUE( pHolder->BHolding() );
		}

		CInstallDirLock lock;
		std::vector< std::string > vecLog;
		std::future< CInstallDirLock::EResult > result = std::async( std::launch::async, [ & ] {
			return lock.Acquire( dir.Dir().c_str(), [] { ADD_FAILURE() << "waited"; }, [ & ]( const char *pchLine ) { vecLog.push_back( pchLine ); } );
		} );
		const bool bReturned = result.wait_for( std::chrono::seconds( 30 ) ) == std::future_status::ready;
		EXPECT_TRUE( bReturned ) << "still waiting";
		if ( !bReturned && pHolder )
			pHolder->Kill();
		EXPECT_EQ( result.get(), CInstallDirLock::k_EAcquired );

		// One line, naming the entry and where it went; the lock file is a new one, root's alone.
		std::vector< std::string > vecNames = Entries( dir.Dir() );
		ASSERT_EQ( vecNames.size(), 2u );
		const std::string strAside = vecNames[ vecNames[ 0 ] == k_szInstallLockFileName ? 1 : 0 ];
		EXPECT_EQ( strAside.rfind( std::string( k_szInstallLockFileName ) + ".set-aside.", 0 ), 0u ) << strAside;
		EXPECT_EQ( LStat( dir.Path( strAside ) ).st_ino, inoWrong );
		ASSERT_EQ( vecLog.size(), 1u );
		EXPECT_EQ( vecLog[ 0 ].rfind( "Set aside the install's lock " + strLock + " as " + strAside + ": it was " + c.pchKind, 0 ), 0u ) << vecLog[ 0 ];
		const struct stat st = LStat( strLock );
		EXPECT_TRUE( S_ISREG( st.st_mode ) );
		EXPECT_NE( st.st_ino, inoWrong );
		EXPECT_EQ( st.st_uid, 0u );
		EXPECT_EQ( st.st_mode & 07777, mode_t( 0600 ) );
		EXPECT_FALSE( BLockFree( strLock ) );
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

// No lock is had, and nothing is waited for or made: a folder that cannot be opened, and one this
// user may not change. The cause is logged with the path.
TEST( InstallDirLock, WhereNoLockCanBeHadNothingIsHeldAndTheCauseIsLogged )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	CInstallDirLock lock;
	WriteWholeFile( dir.Path( "file" ), "" );
	const struct
	{
		std::string strPath;
		const char *pchLine;
	} rgCases[] = {
		{ dir.Path( "missing" ), "Could not open the folder of the install's lock " },
		{ dir.Path( "file" ), "Could not open the folder of the install's lock " },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.strPath );
		std::vector< std::string > vecLog;
		const auto fnLog = [ & ]( const char *pchLine ) { vecLog.push_back( pchLine ); };
		EXPECT_EQ( lock.Acquire( c.strPath.c_str(), [] { ADD_FAILURE() << "waited"; }, fnLog ), CInstallDirLock::k_EUnavailable );
		EXPECT_EQ( lock.TryAcquire( c.strPath.c_str(), fnLog ), CInstallDirLock::k_EUnavailable );
		EXPECT_FALSE( lock.BHeld() );
		ASSERT_EQ( vecLog.size(), 2u );
		EXPECT_EQ( vecLog[ 0 ].rfind( c.pchLine + c.strPath + "/" + k_szInstallLockFileName + ": ", 0 ), 0u ) << vecLog[ 0 ];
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

} // namespace
