/*
 * Tests which events reach a log watch, and what becomes of a watch's registrations and file. The
 * usual path is to start a watch with BStartWatchingLog, send events through LogEvent with a
 * context, flush, and read the watch's text file back. Other cases call the registration functions
 * and BMatchesLogWatch directly, to look at the filter without any file. The watches are static
 * state of CLogger, so they are reset around each test. The last test does without the fixture
 * because it brings the logger up with BInit and takes it down with Shutdown.
 */
#include <algorithm>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "common/logging/loginstance.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/ipaddresstext.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
// An address the IPv4 lookup cannot find, used both as an event's address and as a registration
// that is refused.
CIPAndPort IPv6()
{
	return ParsedEndpoint( "[2001:db8::1]:443" );
}

// A criterion whose flag is set but whose value stays as built here acts as a wildcard. A
// server-type watch left at 65535 passes an event of type 1234, and an address watch without an
// address takes events from several hosts.
CLogWatchParam Watch( uint32_t unFlags )
{
	CLogWatchParam param;
	param.m_unFlags = unFlags;
	param.m_nServerType = 65535;
	return param;
}

// The account case also sends this value plus one, as the account that must not match.
constexpr uint64_t k_ulKestrelID = 0x0110000100000007ull;

// Every test logs with the group levels at 0 (nothing passes by level) into a recording main
// instance, and leaves no watch behind.
class LogWatches : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		CLogInstance::SetOpenRetryPauseMaxForTesting( 0 );
		CLogger::ResetLogWatchesForTesting();
	}
	// Runs before the members are destroyed, so the watching logs are closed while m_dir still
	// exists. The retry pause is static as well and would otherwise stay at 0 for later tests.
	void TearDown() override
	{
		CLogger::ResetLogWatchesForTesting();
		CLogInstance::SetOpenRetryPauseMaxForTesting( 250 );
	}
	std::string Prefix( const std::string &name ) const { return m_dir.Path( name ); }
	// The watching log's file so far.
	static std::string FileOf( const std::string &prefix )
	{
		// Events pass through a queue, so without the flush the file could still lack the latest
		// ones.
		CLogger::FlushLog();
		return ReadText( prefix + ".current.txt" );
	}

	// Declared before the recording log, so it is destroyed after it.
	CScratchDir m_dir;
	CScopedRecordingLog m_mainLog;
};
} // namespace

// The watch level, 3, is compared with the number after the 9. Both events of transaction 42 pass
// the filter, which looks at the transaction and not at the watch's level, so the main log counts
// 2. The one at level 4 is held back only from the watch's file.
TEST_F( LogWatches, TransactionWatchReceivesEventsUpToItsOwnLevel )
{
	CLogWatchParam watch = Watch( k_unLogWatchFlagTransactionID );
	watch.m_ulTransactionID = 42;
	ASSERT_TRUE( CLogger::BStartWatchingLog( watch, false, 0, Prefix( "txn" ).c_str(), 3 ) );

	CLogWatchContext txn42;
	txn42.m_ulTransactionID = 42;
	CLogWatchContext txn43;
	txn43.m_ulTransactionID = 43;
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 9, 3, &txn42, "wanted %d\n", 3 );
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 9, 4, &txn42, "above the watch's level\n" );
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 9, 1, &txn43, "another transaction\n" );
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 9, 1, nullptr, "no transaction\n" );

	const std::string text = FileOf( Prefix( "txn" ) );
	// The expected text starts at the group name, so whatever the line carries before it does not
	// matter.
	EXPECT_NE( text.find( "[network]  [TXN:42] wanted 3\n" ), std::string::npos ) << text;
	EXPECT_EQ( text.find( "above" ), std::string::npos );
	EXPECT_EQ( text.find( "another" ), std::string::npos );
	EXPECT_EQ( text.find( "no transaction" ), std::string::npos );
	// The filter let the watched events through to the queue; the others were dropped there.
	EXPECT_EQ( m_mainLog.Instance().Count(), 2u );
}

// Each case starts its watch at level 4 and logs at level 2, so the level never decides and the
// criterion alone does.
TEST_F( LogWatches, WhichEventsAWatchReceives )
{
	struct Event
	{
		ESpewGroup m_eGroup;
		uint64_t m_ulKestrelID;
		CIPAndPort m_adr;
		const char *m_pszText;
		// Looked up by text in the whole file, so no text may be contained in another one of the
		// same case.
		bool m_bWritten;
	};
	struct Case
	{
		const char *m_pszName;
		CLogWatchParam m_watch;
		std::vector< Event > m_vecEvents;
	};
	// Left without an address, this matches IPv4 and IPv6 events alike, but not an event that
	// carries no address.
	CLogWatchParam anyAddress = Watch( k_unLogWatchFlagAddress );
	CLogWatchParam oneAddress = Watch( k_unLogWatchFlagAddress );
	oneAddress.m_adr = ParsedEndpoint( "10.1.2.3:7" );
	CLogWatchParam serverType8 = Watch( k_unLogWatchFlagServerType );
	// The contexts below set no server type, so the group supplies it: publish and bootstrap have
	// 8 as default in the spew-group table, network has -2.
	serverType8.m_nServerType = 8;
	CLogWatchParam account = Watch( k_unLogWatchFlagKestrelID );
	account.m_ulKestrelID = k_ulKestrelID;
	// With every flag bit set, even an event that names no account and no address is written.
	const CLogWatchParam everything = Watch( 0xFFFFFFFFu );
	const Case cases[] = {
		{ "address wildcard", anyAddress,
			{ { k_ESpewNetwork, 0, ParsedEndpoint( "10.0.0.1:80" ), "from ten\n", true },
				{ k_ESpewNetwork, 0, IPv6(), "from six\n", true },
				{ k_ESpewNetwork, 0, CIPAndPort(), "from nowhere\n", false } } },
		{ "one address, any port", oneAddress,
			{ { k_ESpewNetwork, 0, ParsedEndpoint( "10.1.2.3:999" ), "same host\n", true },
				{ k_ESpewNetwork, 0, ParsedEndpoint( "10.1.2.4:7" ), "next host\n", false },
				{ k_ESpewNetwork, 0, IPv6(), "six\n", false } } },
		{ "server type 8", serverType8,
			{ { k_ESpewPublish, 0, CIPAndPort(), "publish group\n", true },
				{ k_ESpewBootstrap, 0, CIPAndPort(), "bootstrap group\n", true },
				{ k_ESpewNetwork, 0, CIPAndPort(), "network group\n", false } } },
		{ "account", account,
			{ { k_ESpewAccount, k_ulKestrelID, CIPAndPort(), "the account\n", true },
				{ k_ESpewAccount, k_ulKestrelID + 1, CIPAndPort(), "another account\n", false } } },
		{ "every event", everything,
			{ { k_ESpewCrypto, 0, CIPAndPort(), "plain event\n", true }, { k_ESpewConsole, 0, IPv6(), "six again\n", true } } },
	};
	int nCase = 0;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.m_pszName );
		// Registrations of the previous case would otherwise remain and keep letting events
		// through the filter.
		CLogger::ResetLogWatchesForTesting();
		// A prefix of its own (case0, case1 and so on) keeps one case's lines out of the file the
		// next case reads.
		const std::string prefix = Prefix( "case" + std::to_string( nCase++ ) );
		ASSERT_TRUE( CLogger::BStartWatchingLog( c.m_watch, false, 0, prefix.c_str(), 4 ) );
		for ( const Event &event : c.m_vecEvents )
		{
			CLogWatchContext context;
			context.m_ulKestrelID = event.m_ulKestrelID;
			context.m_adr = event.m_adr;
			LogEvent( nullptr, 0, event.m_eGroup, SPEW_MESSAGE, 9, 2, &context, "%s", event.m_pszText );
		}
		const std::string text = FileOf( prefix );
		for ( const Event &event : c.m_vecEvents )
			EXPECT_EQ( text.find( event.m_pszText ) != std::string::npos, event.m_bWritten ) << event.m_pszText << text;
	}
}

// An event passes when at least one criterion it carries is registered. This one carries
// transaction 7 and an address, so it first passes by the transaction and, after that is removed,
// by the address.
TEST_F( LogWatches, RegistrationsAreCountedAndSeenByTheFilter )
{
	CLogWatchParam event;
	event.m_unFlags = k_unLogWatchFlagTransactionID | k_unLogWatchFlagAddress;
	event.m_ulTransactionID = 7;
	event.m_adr = ParsedEndpoint( "10.0.0.1" );
	EXPECT_FALSE( CLogger::BMatchesLogWatch( event ) );

	// Two adds make the count 2. The first removal leaves 1, which still matches, the second
	// leaves 0, and the third must not push the count below zero.
	CLogger::AddTxnIDWatch( 7 );
	CLogger::AddTxnIDWatch( 7 );
	EXPECT_EQ( CLogger::GetTxnIDWatchCountForTesting( 7 ), 2 );
	EXPECT_TRUE( CLogger::BMatchesLogWatch( event ) );
	CLogger::RemoveTxnIDWatch( 7 );
	EXPECT_TRUE( CLogger::BMatchesLogWatch( event ) );
	CLogger::RemoveTxnIDWatch( 7 );
	CLogger::RemoveTxnIDWatch( 7 ); // absent: nothing changes
	EXPECT_EQ( CLogger::GetTxnIDWatchCountForTesting( 7 ), 0 );
	EXPECT_FALSE( CLogger::BMatchesLogWatch( event ) );

	// Only IPv4 addresses are watched: an IPv6 one asserts and registers nothing, and an IPv6 event
	// is never found by lookup.
	CLogger::AddIPWatch( ParsedEndpoint( "10.0.0.1:5" ) );
	EXPECT_TRUE( CLogger::BMatchesLogWatch( event ) );
	{
		CAssertCapture asserts;
		CLogger::AddIPWatch( IPv6() );
		EXPECT_EQ( asserts.CountOf( "k_EIPTypeV4 == addr.GetType()" ), 1 );
	}
	event.m_adr = IPv6();
	EXPECT_FALSE( CLogger::BMatchesLogWatch( event ) );

	CLogger::AddKestrelIDWatch( k_ulKestrelID );
	CLogger::AddServerTypeWatch( 9 );
	EXPECT_EQ( CLogger::GetKestrelIDWatchCountForTesting( k_ulKestrelID ), 1 );
	EXPECT_EQ( CLogger::GetServerTypeWatchCountForTesting( 9 ), 1 );
	CLogWatchParam other;
	other.m_unFlags = k_unLogWatchFlagServerType;
	other.m_nServerType = 9;
	EXPECT_TRUE( CLogger::BMatchesLogWatch( other ) );
	other.m_nServerType = 10;
	EXPECT_FALSE( CLogger::BMatchesLogWatch( other ) );
	// Type 9 is still registered, so the refusal shows that a value counts only when its flag is
	// set.
	other.m_unFlags = 0; // no criterion at all
	other.m_nServerType = 9;
	EXPECT_FALSE( CLogger::BMatchesLogWatch( other ) );

	// A wildcard makes every event carrying its criterion pass.
	ASSERT_TRUE( CLogger::BStartWatchingLog( Watch( k_unLogWatchFlagServerType ), false, 0, Prefix( "wild" ).c_str(), 1 ) );
	other.m_unFlags = k_unLogWatchFlagServerType;
	// This type was never added, so only the wildcard can let it pass.
	other.m_nServerType = 1234;
	EXPECT_TRUE( CLogger::BMatchesLogWatch( other ) );
}

// A repeated start with equal parameters reports success but adds no log, no file and no
// registration, which is why transaction 5 stays at a count of 1.
TEST_F( LogWatches, StartingTheSameWatchTwiceMakesOneFile )
{
	CUtlLinkedList< CLogWatchParam, int > params;
	CLogWatchParam first = Watch( k_unLogWatchFlagTransactionID );
	first.m_ulTransactionID = 5;
	CLogWatchParam second = Watch( k_unLogWatchFlagAddress );
	second.m_adr = ParsedEndpoint( "10.0.0.2:1" );
	params.AddAtTail( first );
	params.AddAtTail( second );
	ASSERT_TRUE( CLogger::BStartWatchingLog( params, false, 0, Prefix( "same" ).c_str(), 2 ) );
	second.m_adr.m_usPort = 2; // ports are not compared
	// The list holds its own copy, so the new port has to be written back into the tail entry.
	params[ params.Tail() ] = second;
	EXPECT_TRUE( CLogger::BStartWatchingLog( params, false, 0, Prefix( "same" ).c_str(), 2 ) );
	EXPECT_EQ( CLogger::GetWatchingLogCountForTesting(), 1 );
	EXPECT_EQ( CountEntries( m_dir.Dir() ), 1 );
	EXPECT_EQ( CLogger::GetTxnIDWatchCountForTesting( 5 ), 1 );

	// One entry instead of two makes this a different watch despite the equal prefix: a second log
	// appears and the count for transaction 5 goes from 1 to 2.
	EXPECT_TRUE( CLogger::BStartWatchingLog( first, false, 0, Prefix( "same" ).c_str(), 2 ) ); // other params
	EXPECT_EQ( CLogger::GetWatchingLogCountForTesting(), 2 );
	EXPECT_EQ( CLogger::GetTxnIDWatchCountForTesting( 5 ), 2 );
}

// The plogs directory is looked up from the working directory, so the test changes into the
// scratch directory for the start. The result is kept in bStarted and checked only after changing
// back, because a failed ASSERT in between would leave later tests in the wrong directory.
TEST_F( LogWatches, PersistentWatchingLogsLiveUnderPlogs )
{
	// Backslashes of the prefix become separators.
	ASSERT_EQ( mkdir( m_dir.Path( "plogs" ).c_str(), 0755 ), 0 );
	ASSERT_EQ( mkdir( m_dir.Path( "plogs/kept" ).c_str(), 0755 ), 0 );
	char szSaved[ PATH_MAX ];
	ASSERT_NE( getcwd( szSaved, sizeof( szSaved ) ), nullptr );
	ASSERT_EQ( chdir( m_dir.Dir().c_str() ), 0 );
	// The 3 supplies the end that a persistent log needs; RefusedStarts shows 0 being turned down.
	const bool bStarted = CLogger::BStartWatchingLog( Watch( k_unLogWatchFlagTransactionID ), true, 3, "kept\\watch", 1 );
	// Closes the log, which writes the "Log stopped." line expected below. No event was logged, so
	// nothing stands between the two lines.
	CLogger::ResetLogWatchesForTesting();
	ASSERT_EQ( chdir( szSaved ), 0 );
	EXPECT_TRUE( bStarted );
	EXPECT_EQ( ReadText( m_dir.Path( "plogs/kept/watch.current.txt" ) ), "Log started.\nLog stopped.\n" );
}

// Each refusal must return false, assert exactly once and leave no watching log in the list.
TEST_F( LogWatches, RefusedStarts )
{
	struct Case
	{
		const char *m_pszPrefix;
		bool m_bPersistent;
		const char *m_pszAssertion;
	};
	const Case cases[] = {
		{ nullptr, false, "NULL != pchPrefixPassed" },
		{ "x", true, "Attempt to create persistent logs with no end date!" },
		{ "/nonexistent-kestrel-dir/watch", false, "Failed to start Addl Log Instance for prefix /nonexistent-kestrel-dir/watch" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.m_pszAssertion );
		// No reset follows the last case, the one whose file cannot be opened, so the count
		// checked after the loop is that case's own.
		CLogger::ResetLogWatchesForTesting();
		CLogWatchParam watch = Watch( k_unLogWatchFlagTransactionID );
		watch.m_ulTransactionID = 11;
		// Created anew in each round, so assertions of an earlier case are not counted again.
		CAssertCapture asserts;
		EXPECT_FALSE( CLogger::BStartWatchingLog( watch, c.m_bPersistent, 0, c.m_pszPrefix, 1 ) );
		EXPECT_EQ( asserts.CountOf( c.m_pszAssertion ), 1 ) << asserts.All();
		EXPECT_EQ( CLogger::GetWatchingLogCountForTesting(), 0 );
	}
	// A file that would not open leaves its registrations behind.
	EXPECT_EQ( CLogger::GetTxnIDWatchCountForTesting( 11 ), 1 );
}

// The global map, the per-thread copies and the list of watching logs are all filled first, so
// that the validator has something to claim in each.
TEST_F( LogWatches, WatchingLogsAndWatchMapsAreReportedToTheValidator )
{
	ASSERT_TRUE( CLogger::BStartWatchingLog( Watch( k_unLogWatchFlagTransactionID ), false, 0, Prefix( "validated" ).c_str(), 1 ) );
	CLogger::AddTxnIDWatch( 3 );
	CLogWatchParam event;
	event.m_unFlags = k_unLogWatchFlagKestrelID;
	event.m_ulKestrelID = 1;
	CLogger::BMatchesLogWatch( event ); // makes this thread's copies
	CClaimRecorder recorder;
	CLogger::ValidateStatics( recorder.Validator() );
	const std::vector< std::string > vecPaths = recorder.Paths();
	for ( const char *pszPrefix : { "CLogger class statics/s_hashMapTxnIDWatches/", "CLogger class statics/s_treeThreadLocalTxnIDMaps/Element( i )/",
			  "CLogger class statics/sm_ListWatchingLogs/Element( i )/m_pLogInstance" } )
	{
		// Searching backwards from position 0 can only match at the start, which makes this a
		// prefix test.
		const bool bFound = std::any_of( vecPaths.begin(), vecPaths.end(), [ & ]( const std::string &path ) { return path.rfind( pszPrefix, 0 ) == 0; } );
		EXPECT_TRUE( bFound ) << pszPrefix;
	}
	// Compares whole paths, so the longer ones below an element are not counted.
	EXPECT_EQ( std::count( vecPaths.begin(), vecPaths.end(), "CLogger class statics/sm_ListWatchingLogs/Element( i )" ), 2 );
}

// The first event is flushed before the tear-off, so it leaves with the file that is moved aside
// and must be missing from the current one at the end.
TEST( LogWatchLifecycle, WatchingLogsAreTornOffFlushedAndClosedWithTheLogger )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	CLogger::ResetLogWatchesForTesting();
	ASSERT_TRUE( CLogger::BInit( dir.Path( "main" ).c_str() ) );
	CLogWatchParam watch = Watch( k_unLogWatchFlagTransactionID );
	watch.m_ulTransactionID = 8;
	const std::string prefix = dir.Path( "watch" );
	ASSERT_TRUE( CLogger::BStartWatchingLog( watch, false, 0, prefix.c_str(), 2 ) );
	CLogWatchContext context;
	context.m_ulTransactionID = 8;
	LogEvent( nullptr, 0, k_ESpewSystem, SPEW_MESSAGE, 9, 1, &context, "before the tear-off\n" );
	CLogger::FlushLog();
	EXPECT_NE( ReadText( prefix + ".current.txt" ).find( "before the tear-off\n" ), std::string::npos );

	// The tear-off moves the watching log's file aside as well; shutdown closes and forgets it.
	ASSERT_TRUE( CLogger::BTearOffLogFile() );
	EXPECT_EQ( CountEntries( dir.Dir() ), 4 ); // two current files and two torn-off ones
	// No flush follows, so finding this line ahead of "Log stopped." shows that Shutdown writes
	// out the queue before it closes the file.
	LogEvent( nullptr, 0, k_ESpewSystem, SPEW_MESSAGE, 9, 1, &context, "after the tear-off\n" );
	CLogger::Shutdown();
	EXPECT_EQ( CLogger::GetWatchingLogCountForTesting(), 0 );
	const std::string text = ReadText( prefix + ".current.txt" );
	EXPECT_EQ( text.rfind( "Log started.\n", 0 ), 0u );
	EXPECT_NE( text.find( "after the tear-off\nLog stopped.\n" ), std::string::npos ) << text;
	EXPECT_EQ( text.find( "before" ), std::string::npos );
	// The shutdown state is static and would otherwise carry over into later tests of the process.
	CLogger::ResetShutdownForTesting();
	CLogger::ResetLogWatchesForTesting();
}
