// Crash-handler side without a crashhandler.so beside the executable: call contexts, the minidump
// lock, the application texts and the crash memory reserve.
// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/crashhandler.h"

#include "zuza0/crashhandler_internal.h"
#include "zuza0/dbg.h"
#include "zuza0/dbg_hooks.h"
#include "zuza0/testsupport/appnamescope.h"
#include "zuza0/testsupport/spewlog.h"

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Checks what the crash-handler calls do when no handler library can be loaded: results fall back
// to defaults, errors go to the spew log and the minidump lock still works. The fixture empties
// the shared log and installs the recording function, so CountSpews, which takes the log's mutex
// and counts messages containing a text, sees the current test's output. Small bodies and a hook
// bump file-wide counters that tests reset or sample before checking them. CLockHolder supplies
// contention from a second thread, since the lock lets its own thread in again.
int CountSpews( const std::string &text )
{
	std::lock_guard< std::mutex > lock( g_spewMutex );
	int nCount = 0;
	for ( const auto &spew : g_vecSpews )
		nCount += spew.second.find( text ) != std::string::npos ? 1 : 0;
	return nCount;
}

class CrashHandlerAbsent : public ::testing::Test
{
protected:
	void SetUp() override
	{
		{
			std::lock_guard< std::mutex > lock( g_spewMutex );
			g_vecSpews.clear();
		}
		SetSpewOutputFunc( RecordingOutputFunc );
	}
	void TearDown() override { SetSpewOutputFunc( nullptr ); }
};

// Holds the minidump lock on another thread until released.
class CLockHolder
{
public:
	// Returns only after the new thread has tried the lock, so a test can rely on BLocked() and on
	// contention straight away.
	CLockHolder()
		: m_thread( [ this ] {
			  m_locked.set_value( TryLockMinidump() );
			  // The lock belongs to the thread that took it, so the same thread has to wait here
			  // and do the unlocking.
			  m_release.get_future().wait();
			  UnlockMinidump();
		  } )
	{
		m_bLocked = m_locked.get_future().get();
	}
	~CLockHolder() { Release(); }
	void Release()
	{
		// After the first join the thread is no longer joinable, so a second call, such as the
		// destructor's after an explicit Release(), does nothing. A second set_value() on the same
		// promise would throw.
		if ( m_thread.joinable() )
		{
			m_release.set_value();
			m_thread.join();
		}
	}
	bool BLocked() const { return m_bLocked; }

private:
	std::promise< bool > m_locked;
	std::promise< void > m_release;
	bool m_bLocked = false;
	// Declared last because members are built in this order: the thread starts at once and uses
	// both promises, which must exist by then.
	std::thread m_thread;
};

int g_nPointerBodyRuns = 0;
void *g_pPointerBodyArg = nullptr;
void PointerBody( void *pArg )
{
	++g_nPointerBodyRuns;
	g_pPointerBodyArg = pArg;
}

// Packs both arguments into one result so a test can see that neither was lost: argc 2 with
// argv[1] "7" gives 2 * 100 + 7 = 207. Needs at least two arguments and reads just the first
// character of argv[1].
int ArgcArgvIntBody( int argc, char **argv ) { return argc * 100 + static_cast< int >( argv[ 1 ][ 0 ] - '0' ); }

int g_nDumpHookRuns = 0;
void CountDumpHook() { ++g_nDumpHookRuns; }

int g_nArgcArgvRuns = 0;
void ArgcArgvBody( int argc, char ** ) { g_nArgcArgvRuns += argc; }

TEST_F( CrashHandlerAbsent, ContextsRunTheirBodyAndReturnItsResult )
{
	EXPECT_EQ( GetCrashHandlerCreateInterface(), nullptr );
	// Other tests run the bodies too; the counts here are this test's.
	g_nPointerBodyRuns = 0;
	g_nArgcArgvRuns = 0;
	// The argv below names the application.
	const CCrashHandlerAppNameScope appName;

	int nMarker = 0;
	CatchAndWriteContext_t pointerContext;
	EXPECT_EQ( pointerContext.Set( PointerBody, &nMarker ), 0 );
	EXPECT_EQ( g_nPointerBodyRuns, 1 );
	EXPECT_EQ( g_pPointerBodyArg, &nMarker );

	char szProgram[] = "/opt/kestrel/Kestrel";
	char szArg[] = "7";
	char *rgpchArgv[] = { szProgram, szArg, nullptr };
	CatchAndWriteContext_t intContext;
	EXPECT_EQ( intContext.Set( ArgcArgvIntBody, 2, rgpchArgv, true ), 207 );
	EXPECT_EQ( intContext.m_nKind, CatchAndWriteContext_t::k_eArgcArgvInt );
	EXPECT_TRUE( intContext.m_bOption );

	CatchAndWriteContext_t voidContext;
	EXPECT_EQ( voidContext.Set( ArgcArgvBody, 2, rgpchArgv ), 0 );
	EXPECT_EQ( g_nArgcArgvRuns, 2 );
	EXPECT_EQ( CountSpews( "CatchAndWriteContext_t" ), 0 );
}

TEST_F( CrashHandlerAbsent, BogusContextsReportAndSkipTheFunction )
{
	const int nRunsBefore = g_nPointerBodyRuns;
	CatchAndWriteContext_t pointerContext;
	// Fields are filled by hand to get past Set(): a kind and a function but no argument pointer,
	// which Invoke() must refuse before calling the body.
	pointerContext.m_nKind = CatchAndWriteContext_t::k_ePointer;
	pointerContext.m_pfnPointer = PointerBody;
	EXPECT_EQ( pointerContext.Invoke(), 0 );
	EXPECT_EQ( g_nPointerBodyRuns, nRunsBefore );
	EXPECT_EQ( CountSpews( "CatchAndWriteContext_t::Invoke with bogus void *ptr" ), 1 );

	int argc = 1;
	CatchAndWriteContext_t argvContext;
	argvContext.m_nKind = CatchAndWriteContext_t::k_eArgcArgvInt;
	argvContext.m_pfnArgcArgvInt = ArgcArgvIntBody;
	argvContext.m_pArgc = &argc;
	EXPECT_EQ( argvContext.Invoke(), 0 );
	EXPECT_EQ( CountSpews( "CatchAndWriteContext_t::Invoke with bogus argc/argv" ), 1 );

	// No function: reported, and nothing is called through the null pointer.
	CatchAndWriteContext_t emptyContext;
	EXPECT_EQ( emptyContext.Set( static_cast< void ( * )( void * ) >( nullptr ), nullptr ), 0 );
	EXPECT_EQ( CountSpews( "CatchAndWriteContext_t::Set w/o a function pointer!" ), 1 );
	{
		std::lock_guard< std::mutex > lock( g_spewMutex );
		for ( const auto &spew : g_vecSpews )
			EXPECT_EQ( spew.first, SPEW_ERROR ) << spew.second;
	}
}

TEST_F( CrashHandlerAbsent, LibraryOperationsDegradeToNothing )
{
	int nData = 0;
	SetCrashHandlerAppID( 480 );
	SetCrashHandlerAppVersion( 12 );
	SetCrashHandlerMode( 3 );
	SetCrashHandlerData( &nData );
	EXPECT_EQ( GetCrashHandlerAppVersion(), 0u );
	EXPECT_EQ( GetCrashHandlerData(), nullptr );
	EXPECT_FALSE( SetCrashHandlerComment( "comment" ) );
	EXPECT_EQ( CrashHandlerQuery(), 0 );
	CrashHandlerWriteObject( &nData, 1 );

	// An assertion minidump request writes nothing (no dump hook runs) and leaves the lock free and no
	// writing flag behind.
	g_nDumpHookRuns = 0;
	SetAssertDumpHook( CountDumpHook );
	WriteAssertMinidump( "x", "f", 12, false, false );
	WriteAssertMinidump( "x", "f", 12, false, true );
	SetAssertDumpHook( nullptr );
	EXPECT_EQ( g_nDumpHookRuns, 0 );
	EXPECT_FALSE( IsWritingMinidump() );
	// Has to run on another thread: the lock is recursive, so a try from here would succeed even
	// if a request had left it held.
	std::async( std::launch::async, [] {
		EXPECT_TRUE( TryLockMinidump() );
		UnlockMinidump();
	} ).get();
}

TEST( CrashHandlerAppTexts, ApplicationName )
{
	struct Case
	{
		const char *pchPath;
		uint32_t unAppID;
		const char *pchExpected;
	};
	// Rows show that the directory is dropped, letters are lowered and the name ends at the first
	// dot, so Tool.v2.bin gives tool. The helper names map to one fixed name, a null path gives
	// Kestrel with its capital, and a nonzero app ID replaces the name, so 480 gives "480".
	const Case cases[] = {
		{ "/opt/kestrel/kestrelwebhelper.bin", 0, "pagerunner" },
		{ "/opt/kestrel/Kestrel", 0, "kestrel" },
		{ "/opt/kestrel/KestrelWebHelper", 0, "pagerunner" },
		{ "/Applications/Kestrel Helper.app", 0, "pagerunner" },
		{ "/opt/tools/Tool.v2.bin", 0, "tool" },
		{ "relative-name", 0, "relative-name" },
		{ nullptr, 0, "Kestrel" },
		{ "/opt/kestrel/Kestrel", 480, "480" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchPath ? c.pchPath : "(no path)" );
		char szName[ 128 ];
		CrashHandlerAppName( c.pchPath, c.unAppID, szName, sizeof( szName ) );
		EXPECT_STREQ( szName, c.pchExpected );
	}
}

TEST( CrashHandlerAppTexts, BuildStamp )
{
	struct Case
	{
		const char *pchDate;
		const char *pchTime;
		const char *pchExpected; // null: does not parse
	};
	// The first row has the space-padded day of __DATE__, which becomes 05. The anF row is three
	// letters found inside "JanFeb", so a plain substring search of a month list would accept it.
	const Case cases[] = {
		{ "Jan  5 2024", "13:04:09", "20240105130409" },
		{ "Dec 31 1999", "23:59:59", "19991231235959" },
		{ "Sep 10 2031", "00:00:00", "20310910000000" },
		{ "Foo 10 2031", "00:00:00", nullptr },
		{ "anF 10 2031", "00:00:00", nullptr },
		{ "Sep 10 2031", "noon", nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchDate );
		char szStamp[ 15 ];
		EXPECT_EQ( CrashHandlerBuildStamp( c.pchDate, c.pchTime, szStamp, sizeof( szStamp ) ), c.pchExpected != nullptr );
		// A failed parse must leave an empty string, not a half-written stamp.
		EXPECT_STREQ( szStamp, c.pchExpected ? c.pchExpected : "" );
	}

	// The program's own stamp: fourteen digits.
	char szOwn[ 15 ];
	ASSERT_TRUE( CrashHandlerBuildStamp( __DATE__, __TIME__, szOwn, sizeof( szOwn ) ) );
	EXPECT_EQ( strspn( szOwn, "0123456789" ), 14u );
}

TEST_F( CrashHandlerAbsent, TheLockIsRecursiveForItsOwnerAndExclusiveForOthers )
{
	ASSERT_TRUE( TryLockMinidump() );
	// A second level for the same thread; it needs its own UnlockMinidump(), hence the two further
	// down.
	ASSERT_TRUE( TryLockMinidump() );
	// The owner answers from the flags, another thread sees the lock held.
	EXPECT_FALSE( IsWritingMinidump() );
	EXPECT_FALSE( IsWritingFatalMinidump() );
	EXPECT_TRUE( std::async( std::launch::async, [] { return IsWritingMinidump(); } ).get() );
	EXPECT_TRUE( std::async( std::launch::async, [] { return DbgIsWritingMinidump(); } ).get() );
	EXPECT_FALSE( std::async( std::launch::async, [] { return TryLockMinidump(); } ).get() );

	// The argument selects fatal or non-fatal, and the later call with false replaces the first
	// choice instead of adding to it.
	SetWritingMinidump( true );
	EXPECT_TRUE( IsWritingMinidump() );
	EXPECT_TRUE( IsWritingFatalMinidump() );
	EXPECT_FALSE( IsWritingNonFatalMinidump() );
	SetWritingMinidump( false );
	EXPECT_FALSE( IsWritingFatalMinidump() );
	EXPECT_TRUE( IsWritingNonFatalMinidump() );
	ClearWritingMinidump();
	EXPECT_FALSE( IsWritingMinidump() );
	UnlockMinidump();
	UnlockMinidump();

	// Another thread has to try, to show that both levels are gone; the owner would get the lock
	// either way.
	EXPECT_TRUE( std::async( std::launch::async, [] {
		const bool bLocked = TryLockMinidump();
		if ( bLocked )
			UnlockMinidump();
		return bLocked;
	} ).get() );
	EXPECT_EQ( CountSpews( "without holding the minidump lock" ), 0 );
}

TEST_F( CrashHandlerAbsent, LockWithTimeoutGetsTheLockOnceTheHolderLetsGo )
{
	CLockHolder holder;
	ASSERT_TRUE( holder.BLocked() );
	EXPECT_FALSE( TryLockMinidump() );
	// The holder lets go while this thread retries.
	std::thread releaser( [ &holder ] { holder.Release(); } );
	EXPECT_TRUE( LockMinidumpWithTimeout() );
	// Joined before holder is destroyed, as its destructor also calls Release() and the two must
	// not overlap.
	releaser.join();
	UnlockMinidump();
}

TEST_F( CrashHandlerAbsent, FlagSettersWithoutTheLockReportOnceAndSetAnyway )
{
	CLockHolder holder;
	ASSERT_TRUE( holder.BLocked() );
	SetWritingMinidump( true );
	SetWritingMinidump( true );
	ClearWritingMinidump();
	ClearWritingMinidump();
	EXPECT_EQ( CountSpews( "Someone called SetWritingMinidump without holding the minidump lock." ), 1 );
	EXPECT_EQ( CountSpews( "Someone called ClearWritingMinidump without holding the minidump lock." ), 1 );

	SetWritingMinidump( false );
	// Needed before the flags are read: while another thread holds the lock, IsWritingMinidump()
	// is true whatever the flags say.
	holder.Release();
	EXPECT_TRUE( IsWritingNonFatalMinidump() );
	EXPECT_FALSE( IsWritingFatalMinidump() );
	ClearWritingMinidump();
	EXPECT_FALSE( IsWritingMinidump() );
}

TEST_F( CrashHandlerAbsent, AssertionMinidumpIsSkippedWhileAnotherThreadHoldsTheLock )
{
	CLockHolder holder;
	ASSERT_TRUE( holder.BLocked() );
	WriteAssertMinidump( "x", "f", 12, false, false );
	holder.Release();
	// Nothing was set on the way out.
	EXPECT_FALSE( IsWritingMinidump() );
	EXPECT_EQ( CountSpews( "without holding" ), 0 );
}

TEST_F( CrashHandlerAbsent, CrashMemoryReserve )
{
	ReserveCrashMemory( 4096 );
	void *pFirst = g_pCrashMemoryReserve.load();
	EXPECT_NE( pFirst, nullptr );
	ReserveCrashMemory( 8192 );
	EXPECT_NE( g_pCrashMemoryReserve.load(), nullptr );

	// Every call context gives it back.
	CatchAndWriteContext_t context;
	context.Set( PointerBody, nullptr );
	EXPECT_EQ( g_pCrashMemoryReserve.load(), nullptr );

	ReserveCrashMemory( 100 );
	// A size of 0 drops the 100-byte block and takes no new one, so the release below finds
	// nothing and must stay silent.
	ReserveCrashMemory( 0 );
	EXPECT_EQ( g_pCrashMemoryReserve.load(), nullptr );
	ReleaseCrashMemory();
	EXPECT_EQ( CountSpews( "g_pCrashMemoryReserve" ), 0 );

	// The fatal assertion path releases it through the assertion handler's hook.
	ReserveCrashMemory( 64 );
	DbgReleaseCrashMemory();
	EXPECT_EQ( g_pCrashMemoryReserve.load(), nullptr );
}

} // namespace
