// The install folder's lock against holders in other processes: a free folder, one held by another
// start (waited for, or refused at once), a holder killed while another waits, a holder of another
// user (not waited for) against root and the folder's owner (waited for), a folder that cannot be
// opened, and that the lock leaves the folder as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>

#include "kestrelexe/installdirlock.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

// Another start: a child process that holds the folder's lock until it is told to let go (a byte on
// its pipe) or is killed. As the user nobody when asked (that needs root).
class COtherHolder
{
public:
	explicit COtherHolder( const std::string &strDir, bool bAsNobody = false )
	{
		int rgReady[ 2 ];
		if ( pipe( rgReady ) != 0 || pipe( m_rgRelease ) != 0 )
			return;
		fflush( nullptr );
		m_pid = fork();
		if ( m_pid == 0 )
		{
			const int fd = !bAsNobody || BBecomeNobody() ? open( strDir.c_str(), O_RDONLY | O_DIRECTORY ) : -1;
			const char chReady = fd >= 0 && flock( fd, LOCK_EX ) == 0 ? 'y' : 'n';
			if ( write( rgReady[ 1 ], &chReady, 1 ) != 1 )
				_exit( 1 );
			char ch;
			const ssize_t n = read( m_rgRelease[ 0 ], &ch, 1 );
			_exit( n == 1 ? 0 : 1 );
		}
		close( rgReady[ 1 ] );
		char ch = 0;
		m_bHolding = m_pid > 0 && read( rgReady[ 0 ], &ch, 1 ) == 1 && ch == 'y';
		close( rgReady[ 0 ] );
	}
	~COtherHolder()
	{
		if ( m_pid > 0 )
		{
			kill( m_pid, SIGKILL );
			waitpid( m_pid, nullptr, 0 );
		}
		close( m_rgRelease[ 0 ] );
		close( m_rgRelease[ 1 ] );
	}
	COtherHolder( const COtherHolder & ) = delete;
	COtherHolder &operator=( const COtherHolder & ) = delete;

	bool BHolding() const { return m_bHolding; }
	void LetGo() { EXPECT_EQ( write( m_rgRelease[ 1 ], "x", 1 ), 1 ); }
	void Kill() { kill( m_pid, SIGKILL ); }

private:
	pid_t m_pid = -1;
	int m_rgRelease[ 2 ] = { -1, -1 };
	bool m_bHolding = false;
};

size_t CountEntries( const std::string &strDir )
{
	size_t c = 0;
	for ( auto it = std::filesystem::directory_iterator( strDir ); it != std::filesystem::directory_iterator(); ++it )
		++c;
	return c;
}

TEST( InstallDirLock, AFreeFolderIsTakenAndLeftAsItWasAndAnotherStartTakesItAfterTheRelease )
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
	EXPECT_EQ( CountEntries( dir.Dir() ), 0u );

	// Another open of the folder, as another start makes, is kept out until the release.
	CInstallDirLock other;
	EXPECT_EQ( other.TryAcquire( dir.Dir().c_str() ), CInstallDirLock::k_EHeldByOther );
	EXPECT_FALSE( other.BHeld() );
	lock.Release();
	EXPECT_FALSE( lock.BHeld() );
	EXPECT_EQ( other.TryAcquire( dir.Dir().c_str() ), CInstallDirLock::k_EAcquired );
	EXPECT_EQ( lock.TryAcquire( dir.Dir().c_str() ), CInstallDirLock::k_EHeldByOther );
}

TEST( InstallDirLock, AStartWaitsForTheOtherStartWhetherItLetsGoOrIsKilled )
{
	for ( const bool bKill : { false, true } )
	{
		SCOPED_TRACE( bKill ? "holder killed" : "holder lets go" );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		COtherHolder holder( dir.Dir() );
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
		EXPECT_EQ( CountEntries( dir.Dir() ), 0u );
	}
}

// Any user who can read the folder can take its lock; a start waits only for a holder that could
// change the installation anyway, and runs on at once, without the lock, past any other.
TEST( InstallDirLock, AStartWaitsOnlyForRootOrTheFolderOwnerAndRunsOnPastAnotherUser )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "holding the lock as another user needs root";
	const struct
	{
		const char *pchCase;
		bool bHeldByNobody;
		bool bNobodysFolder;
		bool bWaits;
	} rgCases[] = {
		{ "another user holds it", true, false, false },
		{ "root holds it", false, false, true },
		{ "the folder's owner holds it", true, true, true },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		// Readable by every user, as install folders usually are; the scratch folder goes with its changes.
		ASSERT_EQ( chmod( dir.Dir().c_str(), 0755 ), 0 );
		ASSERT_EQ( chown( dir.Dir().c_str(), c.bNobodysFolder ? NobodyUid() : 0, gid_t( -1 ) ), 0 );
		COtherHolder holder( dir.Dir(), c.bHeldByNobody );
		ASSERT_TRUE( holder.BHolding() );

		CInstallDirLock lock;
		int cWaits = 0;
		uid_t uidForeign = 0;
		// On its own thread: a wait that should not happen fails the test instead of hanging it.
		std::future< CInstallDirLock::EResult > result = std::async( std::launch::async, [ & ] {
			return lock.Acquire( dir.Dir().c_str(), [ & ] { ++cWaits; }, &uidForeign );
		} );
		if ( c.bWaits )
		{
			EXPECT_EQ( result.wait_for( std::chrono::milliseconds( 300 ) ), std::future_status::timeout ) << "did not wait";
			holder.LetGo();
		}
		const bool bReturned = result.wait_for( std::chrono::seconds( 30 ) ) == std::future_status::ready;
		EXPECT_TRUE( bReturned ) << "still waiting";
		if ( !bReturned )
			holder.LetGo();
		const CInstallDirLock::EResult eResult = result.get();
		if ( c.bWaits )
		{
			EXPECT_EQ( eResult, CInstallDirLock::k_EAcquired );
			EXPECT_TRUE( lock.BHeld() );
			EXPECT_EQ( cWaits, 1 );
		}
		else
		{
			EXPECT_EQ( eResult, CInstallDirLock::k_EHeldByForeignUser );
			EXPECT_EQ( uidForeign, NobodyUid() );
			EXPECT_FALSE( lock.BHeld() );
			// Returned while the other user still holds the lock: it lets go only when told, below.
			EXPECT_EQ( lock.TryAcquire( dir.Dir().c_str() ), CInstallDirLock::k_EHeldByOther );
			holder.LetGo();
		}
	}
}

TEST( InstallDirLock, AFolderThatCannotBeOpenedHoldsNothing )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	CInstallDirLock lock;
	for ( const std::string &strPath : { dir.Path( "missing" ), dir.Path( "file" ) } )
	{
		SCOPED_TRACE( strPath );
		if ( strPath == dir.Path( "file" ) )
			close( open( strPath.c_str(), O_WRONLY | O_CREAT, 0644 ) );
		EXPECT_EQ( lock.Acquire( strPath.c_str(), [] { ADD_FAILURE() << "waited"; } ), CInstallDirLock::k_EUnavailable );
		EXPECT_EQ( lock.TryAcquire( strPath.c_str() ), CInstallDirLock::k_EUnavailable );
		EXPECT_FALSE( lock.BHeld() );
	}
}

} // namespace
