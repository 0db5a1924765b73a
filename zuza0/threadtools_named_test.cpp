// Named events and full mutexes shared between fork()ed processes, the keys of their semaphore sets,
// the private sets of semaphores, and the clean-up of sets. Every test checks that none of the sets it
// used is left behind.
#include "zuza0/threadtools.h"
#include "zuza0/threadtools_semset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "zuza0/dbg.h"

namespace
{
std::vector< std::string > g_Asserts;

SpewRetval_t CaptureSpew( SpewType_t spewType, const char *pszText )
{
	if ( spewType == SPEW_ASSERT )
		g_Asserts.emplace_back( pszText );
	return SPEW_CONTINUE;
}

int CountAsserts( const char *pszNeedle )
{
	int nCount = 0;
	for ( const std::string &text : g_Asserts )
		nCount += text.find( pszNeedle ) != std::string::npos;
	return nCount;
}

// One byte at a time between parent and child; a missing byte after 10 s counts as failure.
class CChannel
{
public:
	CChannel() { m_bOk = pipe( m_fds ) == 0; }
	~CChannel()
	{
		close( m_fds[ 0 ] );
		close( m_fds[ 1 ] );
	}
	void Send( char ch ) { m_bOk = write( m_fds[ 1 ], &ch, 1 ) == 1 && m_bOk; }
	bool Receive( char chExpected )
	{
		struct pollfd pfd = { m_fds[ 0 ], POLLIN, 0 };
		char ch = 0;
		return m_bOk && poll( &pfd, 1, 10000 ) == 1 && read( m_fds[ 0 ], &ch, 1 ) == 1 && ch == chExpected;
	}
	bool BOk() const { return m_bOk; }

private:
	int m_fds[ 2 ] = { -1, -1 };
	bool m_bOk = false;
};

pid_t StartChild( const std::function< int() > &fnChild )
{
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
		_exit( fnChild() );
	return pid;
}

// Exit status of the child, 128 + signal when it was killed.
int FinishChild( pid_t pid )
{
	int nStatus = 0;
	if ( pid < 0 || waitpid( pid, &nStatus, 0 ) != pid )
		return -1;
	return WIFEXITED( nStatus ) ? WEXITSTATUS( nStatus ) : 128 + WTERMSIG( nStatus );
}

std::string RunCommand( const std::string &command )
{
	std::string output;
	if ( FILE *pPipe = popen( command.c_str(), "r" ) )
	{
		char buf[ 4096 ];
		size_t cb;
		while ( ( cb = fread( buf, 1, sizeof( buf ), pPipe ) ) > 0 )
			output.append( buf, cb );
		pclose( pPipe );
	}
	return output;
}

// The keys the reference CRC-32 gives for the bytes of each text (one interpreter start for all).
std::vector< uint32_t > PythonCRC32( const std::vector< std::string > &texts )
{
	std::string command = "python3 -S -c 'import os, sys, zlib\nfor a in sys.argv[1:]: print(zlib.crc32(os.fsencode(a)))'";
	for ( const std::string &text : texts )
		command += " '" + text + "'";
	const std::string output = RunCommand( command );
	std::vector< uint32_t > keys;
	for ( const char *pch = output.c_str(); *pch; )
	{
		char *pchEnd = nullptr;
		keys.push_back( static_cast< uint32_t >( strtoul( pch, &pchEnd, 10 ) ) );
		if ( pchEnd == pch )
			break;
		pch = pchEnd + ( *pchEnd == '\n' );
	}
	return keys;
}

int OpenSetByKey( uint32_t unKey )
{
	return semget( static_cast< key_t >( unKey ), 1, 0 );
}

union SemArg
{
	int nValue;
	struct semid_ds *pStat;
};

// Per-user objects get USER "kestrel-tester"; names carry the process id so parallel runs never meet.
class NamedSyncTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		const char *pszUser = getenv( "USER" );
		m_bHadUser = pszUser != nullptr;
		m_savedUser = pszUser ? pszUser : "";
		setenv( "USER", "kestrel-tester", 1 );
		g_Asserts.clear();
		SetSpewOutputFunc( CaptureSpew );
	}

	void TearDown() override
	{
		SetSpewOutputFunc( nullptr );
		const std::string listing = RunCommand( "ipcs -s" );
		for ( uint32_t unKey : m_usedKeys )
		{
			char szKey[ 16 ];
			snprintf( szKey, sizeof( szKey ), "0x%08x", unKey );
			EXPECT_EQ( listing.find( szKey ), std::string::npos ) << "set left behind under key " << szKey;
			if ( const int nSemId = OpenSetByKey( unKey ); nSemId != -1 )
				semctl( nSemId, 0, IPC_RMID );
		}
		if ( m_bHadUser )
			setenv( "USER", m_savedUser.c_str(), 1 );
		else
			unsetenv( "USER" );
	}

	// A fresh name; the keys of both event kinds and of the mutex forms, per user and for all users,
	// are checked at the end.
	std::string Name( const char *pszWhat, std::initializer_list< const char * > users = { "kestrel-tester" } )
	{
		const std::string name = "kestrel-test-" + std::to_string( getpid() ) + "-" + std::to_string( m_nNames++ ) + "-" + pszWhat;
		for ( const char *pszPrefix : { "/e", "/em", "/", "" } )
		{
			m_usedKeys.push_back( ThreadSemaphoreKey( ( pszPrefix + name ).c_str(), true ) );
			for ( const char *pszUser : users )
				m_usedKeys.push_back( ThreadSemaphoreKey( ( pszPrefix + name + pszUser ).c_str(), true ) );
		}
		return name;
	}

	// Checks at the end that no set is left under the key of this object name and the current USER.
	void Track( const std::string &objectName ) { m_usedKeys.push_back( ThreadSemaphoreKey( objectName.c_str(), false ) ); }

	void ExpectSetGone( int nSemId )
	{
		struct semid_ds stat;
		SemArg arg;
		arg.pStat = &stat;
		EXPECT_EQ( semctl( nSemId, 0, IPC_STAT, arg ), -1 ) << "set " << nSemId << " left behind";
	}

private:
	bool m_bHadUser = false;
	std::string m_savedUser;
	int m_nNames = 0;
	std::vector< uint32_t > m_usedKeys;
};

#define CHILD_CHECK( cond, code ) \
	do { if ( !( cond ) ) return ( code ); } while ( 0 )

TEST_F( NamedSyncTest, KeyIsCRC32OfNameAndUser )
{
	struct Case
	{
		const char *pszName;
		const char *pszUser; // null: USER unset
		bool bAllUsers;
		const char *pszKeyedText;
	};
	const Case cases[] = {
		{ "/ekestrel", "alice", false, "/ekestrelalice" },
		{ "/ekestrel", "bob", false, "/ekestrelbob" },
		{ "/ekestrel", "alice", true, "/ekestrel" },
		{ "/emkestrel", "", false, "/emkestrel" },
		{ "/ekestrel", nullptr, false, "/ekestrel" },
		{ "/e\xc3\xa9t\xc3\xa9", "\xc3\xa9mile", false, "/e\xc3\xa9t\xc3\xa9\xc3\xa9mile" },
	};
	std::vector< std::string > keyedTexts;
	for ( const Case &c : cases )
		keyedTexts.emplace_back( c.pszKeyedText );
	const std::vector< uint32_t > expectedKeys = PythonCRC32( keyedTexts );
	ASSERT_EQ( expectedKeys.size(), std::size( cases ) );
	for ( size_t i = 0; i < std::size( cases ); ++i )
	{
		const Case &c = cases[ i ];
		SCOPED_TRACE( c.pszKeyedText );
		if ( c.pszUser )
			setenv( "USER", c.pszUser, 1 );
		else
			unsetenv( "USER" );
		EXPECT_EQ( ThreadSemaphoreKey( c.pszName, c.bAllUsers ), expectedKeys[ i ] );
	}
	setenv( "USER", "", 1 );
	EXPECT_EQ( ThreadSemaphoreKey( "", false ), 0u ); // IPC_PRIVATE: always a new set
}

TEST_F( NamedSyncTest, EventLivesUnderItsKeyAndUserSeparatesSets )
{
	const std::string name = Name( "user", { "alice", "bob" } );
	setenv( "USER", "alice", 1 );
	CThreadEvent alice( name.c_str(), false, true );
	CThreadEvent aliceAll( name.c_str(), true, true );
	setenv( "USER", "bob", 1 );
	CThreadEvent bob( name.c_str(), false, true );
	CThreadEvent bobAll( name.c_str(), true, true );
	ASSERT_FALSE( alice.BIsUnusable() || bob.BIsUnusable() || aliceAll.BIsUnusable() || bobAll.BIsUnusable() );

	const std::vector< uint32_t > keys = PythonCRC32( { "/em" + name + "alice", "/em" + name + "bob", "/em" + name } );
	ASSERT_EQ( keys.size(), 3u );
	EXPECT_EQ( OpenSetByKey( keys[ 0 ] ), alice.GetSemaphoreIdForTesting() );
	EXPECT_EQ( OpenSetByKey( keys[ 1 ] ), bob.GetSemaphoreIdForTesting() );
	EXPECT_EQ( OpenSetByKey( keys[ 2 ] ), aliceAll.GetSemaphoreIdForTesting() );
	EXPECT_NE( alice.GetSemaphoreIdForTesting(), bob.GetSemaphoreIdForTesting() );
	EXPECT_EQ( aliceAll.GetSemaphoreIdForTesting(), bobAll.GetSemaphoreIdForTesting() );

	EXPECT_TRUE( alice.Set() );
	EXPECT_FALSE( bob.Wait( 0 ) );
	EXPECT_TRUE( aliceAll.Set() );
	EXPECT_TRUE( bobAll.Wait( 0 ) );
	EXPECT_TRUE( g_Asserts.empty() );
}

TEST_F( NamedSyncTest, EventsShareStateAcrossProcesses )
{
	const std::string autoName = Name( "auto" ), manualName = Name( "manual" );
	CThreadEvent autoEvent( autoName.c_str(), false, false );
	CThreadEvent manualEvent( manualName.c_str(), false, true );
	ASSERT_TRUE( autoEvent.BIsSemOwner() && manualEvent.BIsSemOwner() );
	CChannel toChild, toParent;

	const pid_t pid = StartChild( [ & ] {
		CThreadEvent childAuto( autoName.c_str(), false, false );
		CThreadEvent childManual( manualName.c_str(), false, true );
		CHILD_CHECK( !childAuto.BIsUnusable() && !childManual.BIsUnusable(), 10 );
		CHILD_CHECK( !childAuto.BIsSemOwner(), 11 );
		toParent.Send( 'r' );
		// Blocked here until the parent's Set.
		CHILD_CHECK( childAuto.Wait( 10000 ), 12 );
		toParent.Send( 'w' );
		// Two Sets count once.
		CHILD_CHECK( toChild.Receive( 's' ), 13 );
		CHILD_CHECK( childAuto.Wait( 0 ), 14 );
		CHILD_CHECK( !childAuto.Wait( 0 ), 15 );
		// A manual-reset event stays set for every waiter until Reset.
		CHILD_CHECK( childManual.Wait( 0 ) && childManual.Wait( 0 ) && childManual.Check(), 16 );
		toParent.Send( 'm' );
		CHILD_CHECK( toChild.Receive( 'x' ), 17 );
		CHILD_CHECK( !childManual.Wait( 0 ), 18 );
		return 0;
	} );
	ASSERT_TRUE( toParent.Receive( 'r' ) );
	EXPECT_TRUE( autoEvent.Set() );
	ASSERT_TRUE( toParent.Receive( 'w' ) );
	EXPECT_TRUE( autoEvent.Set() );
	EXPECT_TRUE( autoEvent.Set() );
	EXPECT_TRUE( manualEvent.Set() );
	toChild.Send( 's' );
	ASSERT_TRUE( toParent.Receive( 'm' ) );
	EXPECT_TRUE( manualEvent.Reset() );
	toChild.Send( 'x' );
	EXPECT_EQ( FinishChild( pid ), 0 );
}

TEST_F( NamedSyncTest, NamedWaitTimesOut )
{
	const std::string name = Name( "timeout" );
	CThreadEvent event( name.c_str(), false, false );
	auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE( event.Wait( 0 ) );
	EXPECT_FALSE( event.Wait( 1 ) );
	EXPECT_FALSE( event.Wait( 20 ) );
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_GE( elapsed, std::chrono::milliseconds( 21 ) );
	EXPECT_LT( elapsed, std::chrono::milliseconds( 1000 ) );
}

TEST_F( NamedSyncTest, ManualAfterAutoJoinsTheAutoEvent )
{
	const std::string name = Name( "kinds" );
	CThreadEvent autoEvent( name.c_str(), false, false );
	const pid_t pid = StartChild( [ & ] {
		g_Asserts.clear();
		CThreadEvent manual( name.c_str(), false, true );
		CHILD_CHECK( CountAsserts( "was created as both manual and auto reset, something's fubar'd" ) == 1, 10 );
		CHILD_CHECK( manual.GetSemaphoreIdForTesting() == autoEvent.GetSemaphoreIdForTesting(), 11 );
		CHILD_CHECK( !manual.BIsSemOwner(), 12 );
		CHILD_CHECK( manual.Set(), 13 );
		return 0;
	} );
	ASSERT_EQ( FinishChild( pid ), 0 );
	// The child's event behaved as auto-reset: its Set is consumed by one wait.
	EXPECT_TRUE( autoEvent.Wait( 0 ) );
	EXPECT_FALSE( autoEvent.Wait( 0 ) );
}

TEST_F( NamedSyncTest, FullMutexOwnedOnlyByCreatorAndFreedWhenHolderDies )
{
	const std::string name = "/" + Name( "mutex" );
	CThreadFullMutex mutex( true, name.c_str() );
	ASSERT_FALSE( mutex.BIsUnusable() );
	EXPECT_TRUE( mutex.BIsSemOwner() );
	CChannel toChild, toParent;

	const pid_t pid = StartChild( [ & ] {
		CThreadFullMutex childMutex( true, name.c_str() );
		CHILD_CHECK( !childMutex.BIsUnusable(), 10 );
		CHILD_CHECK( !childMutex.BIsSemOwner(), 11 );
		CHILD_CHECK( !childMutex.Wait( 0 ), 12 );
		toParent.Send( 'h' );
		CHILD_CHECK( childMutex.Wait( 10000 ), 13 );
		// Dies holding it: the kernel must give it back.
		return 0;
	} );
	ASSERT_TRUE( toParent.Receive( 'h' ) );
	EXPECT_TRUE( mutex.Release() );
	EXPECT_EQ( FinishChild( pid ), 0 );
	EXPECT_TRUE( mutex.Wait( 0 ) );
	EXPECT_TRUE( mutex.Release() );

	// The drive-letter form names the same mutex.
	CThreadFullMutex sameWithDrive( false, ( "c:" + name ).c_str() );
	EXPECT_EQ( sameWithDrive.GetSemaphoreIdForTesting(), mutex.GetSemaphoreIdForTesting() );
	EXPECT_TRUE( g_Asserts.empty() );
}

TEST_F( NamedSyncTest, NamingMisuseIsReported )
{
	const std::string name = Name( "naming" );
	{
		CThreadFullMutex relative( false, name.c_str() );
		EXPECT_EQ( CountAsserts( "pszName == NULL || *pszName == '/' || (isalpha((unsigned char) *pszName) && pszName[1] == ':' && pszName[2] == '/')" ), 1 );
		EXPECT_FALSE( relative.BIsUnusable() );
	}
	{
		const std::string longName = name + std::string( 5000, 'x' );
		Track( "/e" + longName.substr( 0, 4093 ) );
		CThreadEvent longEvent( longName.c_str(), false, false );
		CThreadEvent truncatedTwin( longName.substr( 0, 4093 ).c_str(), false, false );
		// The report is cut to the assertion's length limit, so match its start.
		EXPECT_EQ( CountAsserts( ( "Semaphore name (" + name + "xxx" ).c_str() ), 1 );
		EXPECT_EQ( longEvent.GetSemaphoreIdForTesting(), truncatedTwin.GetSemaphoreIdForTesting() );
	}
	g_Asserts.clear();
	CThreadEvent unnamed( "", false, false );
	EXPECT_EQ( CountAsserts( "Attempting to create a named event with a null name" ), 1 );
}

// A set under our key that another user made must never be joined: its maker could hold or release it.
TEST_F( NamedSyncTest, ForeignSetUnderOurKeyIsRefused )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root to make a set as another user";
	const std::string name = Name( "foreign" );
	const uint32_t unKey = ThreadSemaphoreKey( ( "/e" + name ).c_str(), false );
	const uint32_t unAllUsersKey = ThreadSemaphoreKey( ( "/e" + name ).c_str(), true );
	const pid_t pid = StartChild( [ & ] {
		CHILD_CHECK( setresgid( 65534, 65534, 65534 ) == 0 && setresuid( 65534, 65534, 65534 ) == 0, 10 );
		CHILD_CHECK( semget( static_cast< key_t >( unKey ), 1, IPC_CREAT | IPC_EXCL | 0666 ) != -1, 11 );
		CHILD_CHECK( semget( static_cast< key_t >( unAllUsersKey ), 1, IPC_CREAT | IPC_EXCL | 0666 ) != -1, 12 );
		return 0;
	} );
	ASSERT_EQ( FinishChild( pid ), 0 );
	const int nForeignId = OpenSetByKey( unKey );
	ASSERT_NE( nForeignId, -1 );

	const int nForeignAllUsersId = OpenSetByKey( unAllUsersKey );
	{
		CThreadEvent event( name.c_str(), false, false );
		EXPECT_TRUE( event.BIsUnusable() );
		EXPECT_EQ( CountAsserts( "semaphore creation failed" ), 1 );
		EXPECT_EQ( OpenSetByKey( unKey ), nForeignId ); // refused, and not removed either

		// An all-users event is meant to be shared with other users.
		CThreadEvent allUsers( name.c_str(), true, false );
		EXPECT_FALSE( allUsers.BIsUnusable() );
		EXPECT_FALSE( allUsers.BIsSemOwner() );
		EXPECT_EQ( allUsers.GetSemaphoreIdForTesting(), nForeignAllUsersId );
	}
	semctl( nForeignId, 0, IPC_RMID );
	semctl( nForeignAllUsersId, 0, IPC_RMID );
}

TEST_F( NamedSyncTest, AbandonedSetIsReclaimed )
{
	const std::string name = Name( "abandoned" );
	const pid_t pid = StartChild( [ & ] {
		// Leaves a signalled set behind, as a crashed process would.
		CThreadEvent *pEvent = new CThreadEvent( name.c_str(), false, false );
		CHILD_CHECK( pEvent->BIsSemOwner() && pEvent->Set(), 10 );
		return 0;
	} );
	ASSERT_EQ( FinishChild( pid ), 0 );
	const uint32_t unKey = ThreadSemaphoreKey( ( "/e" + name ).c_str(), false );
	const int nAbandonedId = OpenSetByKey( unKey );
	ASSERT_NE( nAbandonedId, -1 );

	CThreadEvent event( name.c_str(), false, false );
	EXPECT_TRUE( event.BIsSemOwner() );
	EXPECT_NE( event.GetSemaphoreIdForTesting(), nAbandonedId );
	ExpectSetGone( nAbandonedId );
	EXPECT_FALSE( event.Wait( 0 ) ); // a fresh set, not the dead process's signal
	EXPECT_TRUE( g_Asserts.empty() );
}

// A set whose last user has exited looks abandoned to a process that opens the name next, which
// replaces it while this process still has the old one open: this process must follow it to the new
// set, or its mutex stops excluding the others and its event stops reaching them.
TEST_F( NamedSyncTest, ObjectsFollowTheirSetWhenAnotherProcessReplacesIt )
{
	for ( const bool bMutex : { true, false } )
	{
		SCOPED_TRACE( bMutex ? "full mutex" : "event" );
		const std::string name = Name( bMutex ? "replacedmutex" : "replacedevent" );
		const std::string objectName = bMutex ? "/" + name : name;
		CThreadFullMutex *pMutex = bMutex ? new CThreadFullMutex( false, objectName.c_str() ) : nullptr;
		CThreadEvent *pEvent = bMutex ? nullptr : new CThreadEvent( objectName.c_str(), false, false );
		CThreadSyncObject &ours = bMutex ? static_cast< CThreadSyncObject & >( *pMutex ) : *pEvent;
		const int nOldId = ours.GetSemaphoreIdForTesting();
		CChannel toParent, toChild;

		// The child is the last process to operate on the set, then exits.
		ASSERT_EQ( FinishChild( StartChild( [ & ] {
			if ( bMutex )
			{
				CThreadFullMutex mutex( false, objectName.c_str() );
				CHILD_CHECK( mutex.Wait( 0 ) && mutex.Release(), 10 );
			}
			else
			{
				CThreadEvent event( objectName.c_str(), false, false );
				CHILD_CHECK( event.Set() && event.Wait( 0 ), 11 );
			}
			return 0;
		} ) ),
			0 );

		// Whoever opens the name next takes the set for abandoned and makes a new one.
		const pid_t pidOther = StartChild( [ & ] {
			CThreadFullMutex *pOtherMutex = bMutex ? new CThreadFullMutex( false, objectName.c_str() ) : nullptr;
			CThreadEvent *pOtherEvent = bMutex ? nullptr : new CThreadEvent( objectName.c_str(), false, false );
			CThreadSyncObject &other = bMutex ? static_cast< CThreadSyncObject & >( *pOtherMutex ) : *pOtherEvent;
			CHILD_CHECK( other.GetSemaphoreIdForTesting() != nOldId, 20 );
			if ( bMutex )
			{
				// Holds the mutex until told to let go; the parent must not get it meanwhile.
				CHILD_CHECK( other.Wait( 0 ), 21 );
				toParent.Send( 'h' );
				CHILD_CHECK( toChild.Receive( 'r' ), 22 );
				CHILD_CHECK( pOtherMutex->Release(), 23 );
			}
			else
			{
				toParent.Send( 'h' );
				CHILD_CHECK( other.Wait( 10000 ), 24 ); // the parent's Set on its old object
			}
			toParent.Send( 'd' );
			return 0;
		} );
		ASSERT_TRUE( toParent.Receive( 'h' ) );
		if ( bMutex )
		{
			EXPECT_FALSE( ours.Wait( 0 ) );
			toChild.Send( 'r' );
			ASSERT_TRUE( toParent.Receive( 'd' ) );
			EXPECT_TRUE( ours.Wait( 0 ) );
			EXPECT_TRUE( pMutex->Release() );
		}
		else
		{
			EXPECT_TRUE( pEvent->Set() );
			ASSERT_TRUE( toParent.Receive( 'd' ) );
		}
		EXPECT_EQ( FinishChild( pidOther ), 0 );
		EXPECT_NE( ours.GetSemaphoreIdForTesting(), nOldId );
		delete pMutex;
		delete pEvent;
		if ( const int nSemId = OpenSetByKey( ThreadSemaphoreKey( bMutex ? objectName.c_str() : ( "/e" + name ).c_str(), false ) ); nSemId != -1 )
			semctl( nSemId, 0, IPC_RMID );
	}
	EXPECT_TRUE( g_Asserts.empty() );
}

TEST_F( NamedSyncTest, CreationWaitsOnlyUntilTheCreatorSetTheValue )
{
	struct Case
	{
		const char *pszWhat;
		bool bPreCreate; // made and given its value by "another creator" (this process), never operated on
		bool bExpectCreated;
	};
	const Case cases[] = {
		{ "valued", true, false },
		{ "vanished", false, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		const uint32_t unKey = ThreadSemaphoreKey( ( "/" + Name( c.pszWhat ) ).c_str(), false );
		int nPreId = -1;
		if ( c.bPreCreate )
		{
			nPreId = semget( static_cast< key_t >( unKey ), 1, IPC_CREAT | IPC_EXCL | 0600 );
			ASSERT_NE( nPreId, -1 );
			ASSERT_TRUE( ThreadSemaphoreSetValue( nPreId, 1 ) );
		}
		bool bCreated = !c.bExpectCreated;
		const int nSemId = ThreadSemaphoreSetAwaitCreator( unKey, 1, false, &bCreated );
		EXPECT_NE( nSemId, -1 );
		EXPECT_EQ( bCreated, c.bExpectCreated );
		EXPECT_EQ( nSemId == nPreId, c.bPreCreate );
		EXPECT_EQ( semctl( nSemId, 0, GETVAL ), 1 );
		ThreadSemaphoreSetRemove( nSemId );
	}
}

// Semaphores are never shared by name or address: each has a private set.
TEST_F( NamedSyncTest, SemaphoresAtTheSameAddressInTwoProcessesAreSeparate )
{
	alignas( CThreadSemaphore ) static unsigned char s_storage[ sizeof( CThreadSemaphore ) ];
	CChannel toChild, toParent;
	const pid_t pid = StartChild( [ & ] {
		CThreadSemaphore *pSemaphore = new ( s_storage ) CThreadSemaphore( 0, 10 );
		CHILD_CHECK( !pSemaphore->BIsUnusable(), 10 );
		toParent.Send( 'c' );
		CHILD_CHECK( toChild.Receive( 'p' ), 11 );
		CHILD_CHECK( !pSemaphore->Wait( 0 ), 12 ); // the parent's Release is not ours
		CHILD_CHECK( pSemaphore->Release( 1 ), 13 );
		toParent.Send( 'r' );
		CHILD_CHECK( pSemaphore->Wait( 0 ), 14 );
		const int nSemId = pSemaphore->GetSemaphoreIdForTesting();
		pSemaphore->~CThreadSemaphore();
		struct semid_ds stat;
		SemArg arg;
		arg.pStat = &stat;
		CHILD_CHECK( semctl( nSemId, 0, IPC_STAT, arg ) == -1, 15 );
		return 0;
	} );
	ASSERT_TRUE( toParent.Receive( 'c' ) );
	CThreadSemaphore *pSemaphore = new ( s_storage ) CThreadSemaphore( 0, 10 );
	ASSERT_FALSE( pSemaphore->BIsUnusable() );
	EXPECT_TRUE( pSemaphore->Release( 1 ) );
	toChild.Send( 'p' );
	ASSERT_TRUE( toParent.Receive( 'r' ) );
	EXPECT_TRUE( pSemaphore->Wait( 0 ) );  // our own Release
	EXPECT_FALSE( pSemaphore->Wait( 0 ) ); // and not the child's
	EXPECT_EQ( FinishChild( pid ), 0 );
	const int nSemId = pSemaphore->GetSemaphoreIdForTesting();
	pSemaphore->~CThreadSemaphore();
	ExpectSetGone( nSemId );
}

} // namespace

#undef CHILD_CHECK
