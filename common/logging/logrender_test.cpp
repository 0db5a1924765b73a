/*
 * Exercises the rendering of log events: the prefix, routing by levels, collapsing of repeats,
 * crash flushes, instances with their own level, listener order and the path through the queue.
 * The LogRender fixture sets group levels, hooks and a listener and opens a main instance on a
 * scratch directory. Tests emit events into it, then compare the file's text, the hook records in
 * g_hooks and the listener's calls. Body closes the log file, so it has to come after the last
 * event meant for that file. Levels, hooks and listeners are process-wide, so TearDown takes them
 * back for the next test.
 */
#include <cstdarg>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/logevent.h"
#include "common/logging/logger.h"
#include "common/logging/loginstance.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
// One fixed stamp for the built events makes their prefix predictable: Stamp() gives the same text
// for each of them.
constexpr RTime32 k_rtimeEvent = 1700000000;

// The local time of the events' stamp as the file prefix shows it, with its trailing space.
std::string Stamp()
{
	// Goes through local time, as the prefix does, so the expected text holds in whatever time
	// zone the test runs.
	const time_t t = k_rtimeEvent;
	struct tm tmLocal;
	localtime_r( &t, &tmLocal );
	char sz[ 64 ];
	strftime( sz, sizeof( sz ), "%Y-%m-%d %H:%M:%S ", &tmLocal );
	return sz;
}

// Declared separately because GCC does not accept the attribute in this place on a definition.
// With it the compiler checks the arguments from the sixth on against the format, the fifth.
std::unique_ptr< CLogEvent > MakeEvent( ESpewGroup eGroup, SpewType_t eType, int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... )
	__attribute__( ( format( printf, 5, 6 ) ) );
std::unique_ptr< CLogEvent > MakeEvent( ESpewGroup eGroup, SpewType_t eType, int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... )
{
	auto pEvent = std::make_unique< CLogEvent >();
	pEvent->m_eGroup = eGroup;
	pEvent->m_nSpewType = eType;
	pEvent->m_nConsoleLevel = nConsoleLevel;
	pEvent->m_nLogFileLevel = nLogFileLevel;
	pEvent->m_rtime = k_rtimeEvent;
	va_list args;
	va_start( args, pchFormat );
	pEvent->Capture( pchFormat, args );
	va_end( args );
	return pEvent;
}

// RecordAssert appends to the three assertion vectors together, so the same index in each
// describes the same call.
struct HookRecords
{
	std::vector< std::string > vecConsole;
	std::vector< std::string > vecAssertLines;
	std::vector< std::string > vecAssertMsgs;
	std::vector< int > vecAssertTypes;
};
// Global because the hooks are plain function pointers with no context argument through which a
// fixture could be passed.
HookRecords g_hooks;

void RecordConsole( int, const char *pchText ) { g_hooks.vecConsole.push_back( pchText ); }
void RecordAssert( int nSpewType, const char *pchLine, const char *pchMsg )
{
	g_hooks.vecAssertLines.push_back( pchLine );
	g_hooks.vecAssertMsgs.push_back( pchMsg );
	g_hooks.vecAssertTypes.push_back( nSpewType );
}

// Writes its name before each call it records, so several listeners can share one vector and the
// order between them shows. The vector is borrowed and must outlive the listener.
class CRecordingListener final : public ILogListener
{
public:
	explicit CRecordingListener( std::vector< std::string > *pvecCalls, const char *pchName ) : m_pvecCalls( pvecCalls ), m_pchName( pchName ) {}
	void OnLogEvent( const CLogEvent &, const char *pchMsg ) override { m_pvecCalls->push_back( std::string( m_pchName ) + ":" + pchMsg ); }
	void OnMsgSpew( CProtoBufMsg< CMsgSpew > * ) override { m_pvecCalls->push_back( std::string( m_pchName ) + ":spew" ); }

private:
	std::vector< std::string > *m_pvecCalls;
	const char *m_pchName;
};

// A main instance with an open file, both hooks set and one listener; group "job" prints console
// level 2 and writes log-file level 3, group "console" 3 and 4.
class LogRender : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// A fatal failure here makes gtest skip the test body, so no test runs without a directory
		// or an open file.
		ASSERT_TRUE( m_dir.IsValid() );
		g_hooks = {};
		CLogger::SetSpewGroupLevels( k_ESpewJob, 2, 3 );
		CLogger::SetSpewGroupLevels( k_ESpewConsole, 3, 4 );
		CLogger::SetConsoleHook( RecordConsole );
		CLogger::SetAssertHook( RecordAssert );
		CLogger::AddLogListener( &m_listener );
		// The prefix has to be set before opening, since it decides the file's name: "r" gives
		// r.current.txt, which Body reads.
		m_instance.SetPrefix( m_dir.Path( "r" ).c_str() );
		ASSERT_TRUE( m_instance.BOpenLogFile( false ) );
	}
	void TearDown() override
	{
		// m_listener is a member of the fixture; left registered, the logger would call into a
		// destroyed object during the next test.
		CLogger::RemoveLogListener( &m_listener );
		CLogger::SetConsoleHook( nullptr );
		CLogger::SetAssertHook( nullptr );
		// Clears all groups rather than the two from SetUp, because a test may set levels for
		// others.
		for ( int i = 0; i < k_ESpew_ArraySize; ++i )
			CLogger::SetSpewGroupLevels( ESpewGroup( i ), 0, 0 );
	}

	// Hands the event straight to the instance without the queue, so its effects can be checked as
	// soon as this returns.
	void Emit( const std::unique_ptr< CLogEvent > &pEvent, bool bCrashFlush = false ) { m_instance.EmitEventNow( *pEvent, bCrashFlush ); }
	// The file's text between "Log started.\n" and "Log stopped.\n".
	std::string Body()
	{
		// Closing adds the "Log stopped." line that is cut off below.
		m_instance.CloseLogFile();
		const std::string text = ReadText( m_dir.Path( "r.current.txt" ) );
		EXPECT_EQ( text.rfind( "Log started.\n", 0 ), 0u );
		EXPECT_GE( text.size(), 26u );
		// Each of the two lines is 13 characters with its line break, hence the start at 13 and
		// the 26 taken off the length. The size test keeps substr from throwing on a file that is
		// too short.
		return text.size() >= 26 ? text.substr( 13, text.size() - 26 ) : text;
	}

	CScratchDir m_dir;
	// A main instance, so listeners and hooks are called. Its level of -1 is not above 0, so
	// EmitEventNow goes by the group levels.
	CLogInstance m_instance{ true, false, 0, -1 };
	std::vector< std::string > m_vecListenerCalls;
	CRecordingListener m_listener{ &m_vecListenerCalls, "L" };
};

// Looks for the text anywhere within an entry, not for an equal entry.
bool Contains( const std::vector< std::string > &vec, const std::string &text )
{
	for ( const std::string &s : vec )
		if ( s.find( text ) != std::string::npos )
			return true;
	return false;
}
} // namespace

TEST( LogPrefix, GroupColumnSubjectPartsAndTimeStamp )
{
	CIPAndPort adr;
	// The highest byte comes first: 0x0A, 0x01, 0x02, 0x03 is printed as 10.1.2.3. The port is set
	// to show that the prefix leaves it out.
	adr.m_unIPv4 = 0x0A010203;
	adr.m_usPort = 27015;
	const uint64_t ulIndividual = 0x0110000100000005ull;
	// Fields start at bits 56, 52 and 32, with the account number in the low 32 bits. Here they
	// are 1, 2, 3 and 9, and the expected [M:1:9:3] shows the first, the account and then the
	// field at bit 32.
	const uint64_t ulMultiseat = ( 1ull << 56 ) | ( 2ull << 52 ) | ( 3ull << 32 ) | 9;
	const uint64_t ulLobbyChat = ( 1ull << 56 ) | ( 8ull << 52 ) | ( 0x40000ull << 32 ) | 9;
	struct Case
	{
		ESpewGroup eGroup;
		const char *pchMsg;
		CIPAndPort adr;
		uint64_t ulKestrelID;
		uint64_t ulTransactionID;
		const char *pchExpected; // without the time stamp
		bool bEndsWithNewline;
	};
	CIPAndPort none;
	// The first five cases cover the group column of 9. "console" has 7 characters and gets 2
	// spaces, "guestpass" has exactly 9 and gets 1, "httpclient" has 10 and gets 1,
	// "controller_ui" has 13 and gets 4. Number 46 has no group name, and the 18 characters of the
	// substitute text give 9 spaces.
	const Case cases[] = {
		{ k_ESpewConsole, "hello\n", none, 0, UINT64_MAX, "[console]  hello\n", true },
		{ k_ESpewHTTPClient, "x", none, 0, UINT64_MAX, "[httpclient] x", false },
		{ k_ESpewControllerUI, "x", none, 0, UINT64_MAX, "[controller_ui]    x", false },
		{ k_ESpewGuestpass, "x", none, 0, UINT64_MAX, "[guestpass] x", false },
		{ ESpewGroup( 46 ), "x", none, 0, UINT64_MAX, "[Invalid spew group]         x", false },
		{ k_ESpewNetwork, "m\n", adr, ulIndividual, 7, "[network]  [IP:10.1.2.3] [ID:[U:1:5]] [TXN:7] m\n", true },
		{ k_ESpewNetwork, "m", none, ulMultiseat, UINT64_MAX, "[network]  [ID:[M:1:9:3]] m", false },
		{ k_ESpewNetwork, "m", none, ulLobbyChat, 0, "[network]  [ID:[L:1:9]] [TXN:0] m", false },
		// No account number: no ID part.
		{ k_ESpewNetwork, "m", none, 0x0110000100000000ull, UINT64_MAX, "[network]  m", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchExpected );
		CLogEvent event;
		event.m_eGroup = c.eGroup;
		event.m_adr = c.adr;
		event.m_ulKestrelID = c.ulKestrelID;
		event.m_ulTransactionID = c.ulTransactionID;
		event.m_rtime = k_rtimeEvent;
		char szOut[ 512 ];
		// Starts as the opposite of the expected value, so a call that leaves it unset fails the
		// check.
		bool bEndsWithNewline = !c.bEndsWithNewline;
		CLogger::GeneratePrefixFromLogWatchParam( szOut, sizeof( szOut ), c.pchMsg, event, false, &bEndsWithNewline );
		EXPECT_STREQ( szOut, c.pchExpected );
		EXPECT_EQ( bEndsWithNewline, c.bEndsWithNewline );
		CLogger::GeneratePrefixFromLogWatchParam( szOut, sizeof( szOut ), c.pchMsg, event, true );
		EXPECT_EQ( std::string( szOut ), Stamp() + c.pchExpected );
	}

	// A bare line break gets no prefix at all; a short buffer is cut, still terminated.
	CLogEvent event;
	char szOut[ 64 ];
	CLogger::GeneratePrefixFromLogWatchParam( szOut, sizeof( szOut ), "\n", event, true );
	EXPECT_STREQ( szOut, "\n" );
	char szShort[ 8 ];
	CLogger::GeneratePrefixFromLogWatchParam( szShort, sizeof( szShort ), "message", event, false );
	// Eight bytes hold seven characters and the terminator. The text comes from the group of a
	// default event, "console".
	EXPECT_STREQ( szShort, "[consol" );
}

TEST_F( LogRender, RoutingByLevelsToFileConsoleAndAssertionHook )
{
	struct Case
	{
		const char *pchMsg;
		SpewType_t eType;
		int nConsoleLevel;
		int nLogFileLevel;
		bool bFile;
		bool bConsole;
		bool bAssertHook;
	};
	// The group prints up to level 2 and writes up to level 3, so 2 and 3 sit exactly on the
	// limits and 9 is beyond both. Errors and assertions reach the assertion hook whatever their
	// levels, while a warning gets no such treatment.
	const Case cases[] = {
		{ "both levels", SPEW_MESSAGE, 2, 3, true, true, false },
		{ "file level only", SPEW_MESSAGE, 9, 3, true, false, false },
		{ "console level only", SPEW_MESSAGE, 2, 9, false, true, false },
		{ "neither level", SPEW_MESSAGE, 9, 9, false, false, false },
		{ "warning at neither level", SPEW_WARNING, 9, 9, false, false, false },
		{ "error at neither level", SPEW_ERROR, 9, 9, false, false, true },
		{ "assertion on the console", SPEW_ASSERT, 2, 9, false, true, true },
		{ "error in the file", SPEW_ERROR, 9, 1, true, false, true },
	};
	for ( const Case &c : cases )
		Emit( MakeEvent( k_ESpewJob, c.eType, c.nConsoleLevel, c.nLogFileLevel, "%s\n", c.pchMsg ) );

	// Read once after the whole table has been emitted, because this closes the file.
	const std::string body = Body();
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchMsg );
		const std::string line = std::string( "[job]      " ) + c.pchMsg + "\n";
		EXPECT_EQ( body.find( Stamp() + line ) != std::string::npos, c.bFile );
		EXPECT_EQ( Contains( g_hooks.vecConsole, line ), c.bConsole );
		EXPECT_EQ( Contains( g_hooks.vecAssertLines, Stamp() + line ), c.bAssertHook );
		// Listeners see every event, before routing, without prefix.
		EXPECT_TRUE( Contains( m_vecListenerCalls, std::string( "L:" ) + c.pchMsg + "\n" ) );
	}
	// Three cases are errors or assertions, recorded in table order, so index 1 is the assertion
	// on the console.
	ASSERT_EQ( g_hooks.vecAssertMsgs.size(), 3u );
	EXPECT_EQ( g_hooks.vecAssertMsgs[ 0 ], "error at neither level\n" );
	EXPECT_EQ( g_hooks.vecAssertTypes[ 1 ], SPEW_ASSERT );
	// Together with the loop this shows that no event was announced twice.
	EXPECT_EQ( m_vecListenerCalls.size(), std::size( cases ) );
}

TEST_F( LogRender, TextWithoutNewlineMakesTheNextOneUnprefixed )
{
	// No line break at the end leaves both the file and the console in mid-line, so the next text
	// goes out bare. "part two\n" ends the line, and "tail" gets a prefix again.
	Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 1, 1, "part %s", "one " ) );
	Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 1, 1, "part two\n" ) );
	Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 1, 1, "tail" ) );
	// A bare line break is written after text that did not end the line.
	m_instance.Write( "\n" );

	EXPECT_EQ( Body(), Stamp() + "[console]  part one part two\n" + Stamp() + "[console]  tail\n" );
	// Three entries only: the line break written directly to the instance goes to the file and not
	// through the console hook.
	const std::vector< std::string > expectedConsole = { "[console]  part one ", "part two\n", "[console]  tail" };
	EXPECT_EQ( g_hooks.vecConsole, expectedConsole ) << "the console keeps its own line state";
}

TEST_F( LogRender, RunsOfIdenticalEventsAreCollapsed )
{
	// The first event starts the run and the other eight are repeats. Repeats 1 to 5 are written
	// in full, the sixth as "...", and the last two are dropped.
	for ( int i = 0; i < 9; ++i )
		Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 1, 1, "same %d\n", 5 ) );
	Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 1, 1, "different %d\n", 6 ) );

	std::string expected;
	for ( int i = 0; i < 6; ++i )
		expected += Stamp() + "[console]  same 5\n";
	// The count covers repeats beyond the fifth: 8 - 5 = 3. The "..." had no line break, so the
	// notice follows it on the same line without a prefix.
	expected += Stamp() + "[console]  ...Last Message Repeated 3 times.\ndifferent 6\n";
	EXPECT_EQ( Body(), expected );
	// Six full lines, the "..." and the notice together with the new message make eight calls.
	ASSERT_EQ( g_hooks.vecConsole.size(), 8u );
	EXPECT_EQ( g_hooks.vecConsole[ 6 ], "[console]  ..." );
	EXPECT_EQ( g_hooks.vecConsole[ 7 ], "Last Message Repeated 3 times.\ndifferent 6\n" );
	// Listeners hear every one of them.
	EXPECT_EQ( m_vecListenerCalls.size(), 10u );
}

TEST_F( LogRender, FullStopsAndStarsAreNeverCollapsed )
{
	for ( int i = 0; i < 9; ++i )
		Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 1, 1, "." ) );
	// Passed as an argument to show that the exemption looks at the formatted text, not at the
	// format.
	for ( int i = 0; i < 8; ++i )
		Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 1, 1, "%s", "*" ) );
	Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 1, 1, "\n" ) );
	// None of the 17 characters ends the line, so a single prefix stands before them all.
	EXPECT_EQ( Body(), Stamp() + "[console]  .........********\n" );
}

TEST( LogRepeat, EventsDifferingInAnyFieldAreNotRepeats )
{
	const auto base = MakeEvent( k_ESpewJob, SPEW_MESSAGE, 1, 2, "value %d %s\n", 3, "abc" );
	struct Case
	{
		const char *pchName;
		void ( *pfnChange )( CLogEvent & );
	};
	// Each change touches one field of a fresh copy. The argument bytes start with the 3 captured
	// for %d, which becomes 4. The "no format" case frees the copy's own format string and clears
	// the pointer, so that it is not freed again with the event.
	const Case cases[] = {
		{ "console level", []( CLogEvent &e ) { e.m_nConsoleLevel = 2; } },
		{ "log-file level", []( CLogEvent &e ) { e.m_nLogFileLevel = 1; } },
		{ "account", []( CLogEvent &e ) { e.m_ulKestrelID = 5; } },
		{ "address", []( CLogEvent &e ) { e.m_adr.m_unIPv4 = 0x0A000001; } },
		{ "server type", []( CLogEvent &e ) { e.m_nServerType = 3; } },
		{ "transaction", []( CLogEvent &e ) { e.m_ulTransactionID = 9; } },
		{ "spew type", []( CLogEvent &e ) { e.m_nSpewType = SPEW_WARNING; } },
		{ "flags", []( CLogEvent &e ) { e.m_unFlags = 1; } },
		{ "group", []( CLogEvent &e ) { e.m_eGroup = k_ESpewFileop; } },
		{ "argument bytes", []( CLogEvent &e ) { e.m_bufferVarArgs.Base()[ 0 ] = 4; } },
		{ "format", []( CLogEvent &e ) { e.m_pchFormat[ 0 ] = 'V'; } },
		{ "no format", []( CLogEvent &e ) { delete[] e.m_pchFormat; e.m_pchFormat = nullptr; } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CLogEvent copy;
		copy.CopyFrom( *base );
		// Proves the untouched copy is a repeat, so the later mismatch can only come from the
		// change.
		EXPECT_TRUE( copy.BRepeats( *base ) );
		c.pfnChange( copy );
		EXPECT_FALSE( copy.BRepeats( *base ) );
		// Asked in both directions, so a missing format is tried on either side of the comparison.
		EXPECT_FALSE( base->BRepeats( copy ) );
	}
	// The port and the stamp do not count.
	CLogEvent copy;
	copy.CopyFrom( *base );
	copy.m_adr.m_usPort = 80;
	copy.m_rtime = 1;
	EXPECT_TRUE( copy.BRepeats( *base ) );
}

TEST_F( LogRender, CrashFlushWritesOnlyTheFileAndCallsNobody )
{
	// Only this event passes the group's file level of 4. The next would print on the console
	// alone, and the error would normally reach the assertion hook, but a crash flush returns
	// early when the file test fails.
	Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 1, 1, "to the file\n" ), true );
	Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 1, 9, "console only\n" ), true );
	Emit( MakeEvent( k_ESpewConsole, SPEW_ERROR, 9, 9, "error\n" ), true );
	EXPECT_EQ( Body(), Stamp() + "[console]  to the file\n" );
	EXPECT_TRUE( g_hooks.vecConsole.empty() );
	EXPECT_TRUE( g_hooks.vecAssertLines.empty() );
	EXPECT_TRUE( m_vecListenerCalls.empty() );
}

TEST_F( LogRender, AnInstanceWithItsOwnLevelIgnoresTheGroupsAndCallsNobody )
{
	// Not a main instance, so it calls neither listeners nor hooks. Its own level of 2 replaces
	// the group's, which is set to 0 below to show that level 2 gets through all the same.
	CLogInstance watching( false, false, 0, 2 );
	watching.SetPrefix( m_dir.Path( "w" ).c_str() );
	ASSERT_TRUE( watching.BOpenLogFile( false ) );
	CLogger::SetSpewGroupLevels( k_ESpewFileop, 0, 0 );
	watching.EmitEventNow( *MakeEvent( k_ESpewFileop, SPEW_MESSAGE, 1, 2, "level 2\n" ), false );
	watching.EmitEventNow( *MakeEvent( k_ESpewFileop, SPEW_MESSAGE, 1, 3, "level 3\n" ), false );
	// Being an error lets it past the first routing test, but its file level of 9 is above 2 and
	// the hooks are off here, so it is written nowhere.
	watching.EmitEventNow( *MakeEvent( k_ESpewFileop, SPEW_ERROR, 9, 9, "error\n" ), false );
	watching.CloseLogFile();
	EXPECT_EQ( ReadText( m_dir.Path( "w.current.txt" ) ), "Log started.\n" + Stamp() + "[fileop]   level 2\nLog stopped.\n" );
	EXPECT_TRUE( g_hooks.vecConsole.empty() );
	EXPECT_TRUE( g_hooks.vecAssertLines.empty() );
	EXPECT_TRUE( m_vecListenerCalls.empty() );
}

TEST_F( LogRender, ListenersAreCalledInOrderOnceEach )
{
	std::vector< std::string > calls;
	CRecordingListener a( &calls, "A" ), b( &calls, "B" );
	// The fixture's listener has to go first, or BHasLogListeners could not become false at the
	// end.
	CLogger::RemoveLogListener( &m_listener );
	CLogger::AddLogListener( &a );
	CLogger::AddLogListener( &b );
	// The second registration of the same listener is ignored, which is why A appears once per
	// event.
	CLogger::AddLogListener( &a );
	// Null will do here because the recording listener never looks at the message.
	CLogger::PublishMsgSpew( nullptr );
	Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 9, 9, "dropped by levels\n" ) );
	CLogger::RemoveLogListener( &a );
	Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 9, 9, "second\n" ) );
	CLogger::RemoveLogListener( &b );
	EXPECT_FALSE( CLogger::BHasLogListeners() );
	Emit( MakeEvent( k_ESpewConsole, SPEW_MESSAGE, 9, 9, "third\n" ) );
	const std::vector< std::string > expected = { "A:spew", "B:spew", "A:dropped by levels\n", "B:dropped by levels\n", "B:second\n" };
	EXPECT_EQ( calls, expected );

	// The third hook is only kept.
	CLogger::SetExtraHook( []( void * ) { FAIL() << "never called"; } );
	EXPECT_NE( CLogger::GetExtraHook(), nullptr );
	// TearDown does not reset this hook, so the test clears it itself.
	CLogger::SetExtraHook( nullptr );
}

TEST_F( LogRender, LoggedEventsReachTheFileThroughTheQueue )
{
	// Makes the fixture's instance the target of LogEvent, which the other tests bypass by calling
	// EmitEventNow themselves.
	CLogger::SetLogInstanceForTesting( &m_instance );
	CLogWatchContext context;
	context.m_ulTransactionID = 7;
	LogEvent( nullptr, 0, k_ESpewConsole, SPEW_MESSAGE, 1, 1, &context, "hello %s\n", "world" );
	LogEvent( nullptr, 0, k_ESpewConsole, SPEW_MESSAGE, 9, 9, nullptr, "filtered\n" );
	CLogger::SetLogInstanceForTesting( nullptr );

	const std::string body = Body();
	// Searched for rather than compared whole, because this event does not carry k_rtimeEvent and
	// Stamp() cannot predict its line.
	EXPECT_NE( body.find( "[console]  [TXN:7] hello world\n" ), std::string::npos ) << body;
	EXPECT_EQ( body.find( "filtered" ), std::string::npos );
	// Console text has no time stamp, so here an exact comparison is possible.
	EXPECT_EQ( g_hooks.vecConsole, std::vector< std::string >{ "[console]  [TXN:7] hello world\n" } );
}
