// Several writers on one registry file: other processes (forked children) and threads of this one.
#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/registry/registry.h"
#include "common/registry/registry_test_fixture.h"
#include "common/registry/registrymanager.h"
#include "raro1/testsupport/forkedchild.h"
#include "zuza0/threadtools_sync.h"

namespace
{
// Runs fn in a forked child; the child's exit status is 0 when fn answered true.
pid_t ForkChild( bool ( *fn )( int ), int nArg )
{
	const pid_t pid = fork();
	if ( pid == 0 )
		_exit( fn( nArg ) ? 0 : 1 );
	return pid;
}

bool WaitChild( pid_t pid )
{
	int nStatus = 0;
	return pid > 0 && waitpid( pid, &nStatus, 0 ) == pid && WIFEXITED( nStatus ) && WEXITSTATUS( nStatus ) == 0;
}

bool WriteA( int )
{
	return Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "A", "from child" );
}

constexpr int k_cValuesPerChild = 20;
bool WriteMany( int nChild )
{
	for ( int i = 0; i < k_cValuesPerChild; ++i )
	{
		const std::string name = "c" + std::to_string( nChild ) + "_" + std::to_string( i );
		if ( !Registry_SetDWORD( k_ERegistryRootCurrentUser, "Many", name.c_str(), uint32_t( i ) ) )
			return false;
	}
	return true;
}
} // namespace

// The other process's value shows at the next read, however the file changed: a fresh file renamed
// over it, or a rewrite in place within the same second (only the nanoseconds or the size move, or
// nothing at all: the inode, the size and the time all repeat, as for a freed inode reused by a file
// of the same size within one tick).
TEST_F( CRegistryTest, ChangesOnDiskAreSeenAtTheNextRead )
{
	const time_t tSecond = 1700000000;
	struct Case
	{
		const char *pszWhat;
		const char *pszNewValue; // same length as "before" unless the size is what moves
		long nNewNanoseconds;
		bool bInPlace;
	};
	const Case cases[] = {
		{ "renamed over, same second", "after!", 0, false },
		{ "in place, nanoseconds move", "after!", 500, true },
		{ "in place, size moves", "after, longer", 0, true },
		{ "in place, inode, size and time repeat", "after!", 0, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Shared", "before" ) );
		SetModificationTime( RegistryPath(), tSecond, 0 );
		Registry_Flush();
		ASSERT_STREQ( "before", Registry_GetStringValue( k_ERegistryRootCurrentUser, k_szTestKey, "Shared" ).Get() );

		std::string strText = ReadFile( RegistryPath() );
		const size_t ich = strText.find( "\"before\"" );
		ASSERT_NE( std::string::npos, ich );
		strText.replace( ich + 1, 6, c.pszNewValue );
		if ( c.bInPlace )
		{
			WriteFile( RegistryPath(), strText );
		}
		else
		{
			WriteFile( RegistryPath() + ".new", strText );
			ASSERT_EQ( 0, rename( ( RegistryPath() + ".new" ).c_str(), RegistryPath().c_str() ) );
		}
		SetModificationTime( RegistryPath(), tSecond, c.nNewNanoseconds );

		EXPECT_STREQ( c.pszNewValue, Registry_GetStringValue( k_ERegistryRootCurrentUser, k_szTestKey, "Shared" ).Get() );
	}
}

// The parent has the tree loaded; a child writes A and the parent writes B in the same second. The
// parent must reload before its write, or its save drops A.
TEST_F( CRegistryTest, ForkedChildAndParentWritesInOneSecondAreBothKept )
{
	const time_t tSecond = 1700000000;
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Seed", "1" ) );
	SetModificationTime( RegistryPath(), tSecond, 0 );
	Registry_Flush();
	ASSERT_STREQ( "1", Registry_GetStringValue( k_ERegistryRootCurrentUser, k_szTestKey, "Seed" ).Get() );

	ASSERT_TRUE( WaitChild( ForkChild( WriteA, 0 ) ) );
	SetModificationTime( RegistryPath(), tSecond, 0 );
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "B", "from parent" ) );

	std::string strA, strB;
	EXPECT_TRUE( BFileValue( RegistryPath(), "HKCU/Software/Zorvik/Kestrel/A", &strA ) );
	EXPECT_TRUE( BFileValue( RegistryPath(), "HKCU/Software/Zorvik/Kestrel/B", &strB ) );
	EXPECT_EQ( "from child", strA );
	EXPECT_EQ( "from parent", strB );
	EXPECT_STREQ( "from child", Registry_GetStringValue( k_ERegistryRootCurrentUser, k_szTestKey, "A" ).Get() );
}

// Processes writing at the same time serialise on the named mutex and each reloads before writing.
TEST_F( CRegistryTest, ConcurrentProcessesLoseNoWrites )
{
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Seed", "1" ) );
	std::vector< pid_t > children;
	for ( int nChild = 0; nChild < 3; ++nChild )
		children.push_back( ForkChild( WriteMany, nChild ) );
	EXPECT_TRUE( WriteMany( 3 ) );
	for ( pid_t pid : children )
		EXPECT_TRUE( WaitChild( pid ) );

	for ( int nChild = 0; nChild <= 3; ++nChild )
	{
		for ( int i = 0; i < k_cValuesPerChild; ++i )
		{
			const std::string path = "HKCU/Many/c" + std::to_string( nChild ) + "_" + std::to_string( i );
			std::string strValue;
			EXPECT_TRUE( BFileValue( RegistryPath(), path.c_str(), &strValue ) ) << path;
			EXPECT_EQ( std::to_string( i ), strValue ) << path;
		}
	}
}

// A process that opens the registry's mutex after the set's last user exited replaces the set as
// abandoned, while this process still has the old one open. A write of ours must still wait for a
// holder of the new set (it writes its marker before letting go) instead of going ahead unlocked.
TEST_F( CRegistryTest, AWriteWaitsForAHolderOfTheReplacedMutexSet )
{
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Seed", "1" ) );
	ASSERT_TRUE( WaitChild( ForkChild( WriteA, 0 ) ) ); // the set's last user, gone

	int fds[ 2 ];
	ASSERT_EQ( 0, pipe( fds ) );
	const std::string strMarker = RegistryPath() + ".holder-done";
	const pid_t pidHolder = fork();
	if ( pidHolder == 0 )
	{
		// Other test programs may hold the same mutex for a moment.
		CThreadFullMutex mutex( false, k_szRegistryMutexName );
		if ( !mutex.Wait( 10000 ) || write( fds[ 1 ], "h", 1 ) != 1 )
			_exit( 1 );
		usleep( 200 * 1000 );
		WriteFile( strMarker, "done" );
		mutex.Release();
		_exit( 0 );
	}
	close( fds[ 1 ] ); // a holder that could not take the mutex ends the read
	char ch = 0;
	const bool bHeld = read( fds[ 0 ], &ch, 1 ) == 1;
	close( fds[ 0 ] );
	ASSERT_TRUE( bHeld );

	EXPECT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "B", "after the holder" ) );
	EXPECT_EQ( "done", ReadFile( strMarker ) );
	EXPECT_TRUE( WaitChild( pidHolder ) );
}

// A child made nobody by the shared helper is named nobody too, so the registry's mutex it opens is a
// set of nobody's own beside ours. Under our user's name it would find our set and be refused it.
TEST_F( CRegistryTest, AChildThatBecameNobodyGetsAMutexOfItsOwn )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root to become nobody";
	ASSERT_FALSE( RegistryManager().NamedMutex().BIsUnusable() );
	EXPECT_TRUE( BRunAsNobody( [] {
		// Other programs' children made nobody may hold the same mutex for a moment.
		CThreadFullMutex mutex( false, k_szRegistryMutexName );
		return !mutex.BIsUnusable() && mutex.Wait( 10000 ) && mutex.Release();
	} ) );
}

// Two threads rewrite their own values (the text changes length, so the node's storage is replaced)
// while reading the other's: every read sees nothing or one whole value, every last write reaches the file.
TEST_F( CRegistryTest, TwoThreadsStayConsistent )
{
	constexpr int k_cNames = 6;
	constexpr int k_cRounds = 30;
	constexpr int k_cReadsPerWrite = 30;
	const auto Value = []( char ch, int nRound ) { return std::string( size_t( 20 + ( nRound % 5 ) * 40 ), ch ); };
	const auto BIsValue = []( const char *psz, char ch ) {
		const std::string str( psz );
		return str.size() >= 20 && ( str.size() - 20 ) % 40 == 0 && str.find_first_not_of( ch ) == std::string::npos;
	};
	std::latch start( 2 );
	std::atomic< int > cFailures( 0 );

	const auto Worker = [ & ]( char chMine, char chTheirs ) {
		start.arrive_and_wait();
		for ( int nRound = 0; nRound < k_cRounds; ++nRound )
		{
			const std::string name = chMine + std::to_string( nRound % k_cNames );
			const std::string value = Value( chMine, nRound );
			if ( !Registry_SetString( k_ERegistryRootCurrentUser, "Threads", name.c_str(), value.c_str() ) ||
				 Registry_GetStringValue( k_ERegistryRootCurrentUser, "Threads", name.c_str() ) != value.c_str() )
				++cFailures;
			for ( int r = 0; r < k_cReadsPerWrite; ++r )
			{
				const std::string theirs = chTheirs + std::to_string( r % k_cNames );
				CUtlString str;
				if ( Registry_GetString( k_ERegistryRootCurrentUser, "Threads", theirs.c_str(), &str ) && !BIsValue( str.Get(), chTheirs ) )
					++cFailures;
			}
		}
	};
	std::thread first( Worker, 'x', 'y' );
	std::thread second( Worker, 'y', 'x' );
	first.join();
	second.join();

	EXPECT_EQ( 0, cFailures.load() );
	for ( char ch : { 'x', 'y' } )
	{
		for ( int nRound = k_cRounds - k_cNames; nRound < k_cRounds; ++nRound )
		{
			const std::string path = std::string( "HKCU/Threads/" ) + ch + std::to_string( nRound % k_cNames );
			std::string strValue;
			EXPECT_TRUE( BFileValue( RegistryPath(), path.c_str(), &strValue ) ) << path;
			EXPECT_EQ( Value( ch, nRound ), strValue ) << path;
		}
	}
}
