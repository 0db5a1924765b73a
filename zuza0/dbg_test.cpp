// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/dbg.h"

#include "zuza0/dbg_hooks.h"
#include "zuza0/platform.h"
#include "zuza0/testsupport/fdcapture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace
{
struct SpewRecord_t
{
	// The text is copied because pMsg points into SpewMessageV's stack buffer, which is gone once
	// the call returns.
	SpewType_t m_type;
	std::string m_text;
};

std::vector< SpewRecord_t > g_spews;
// Assertions and other spew are answered separately, so a test can have one of them answered
// SPEW_ABORT and leave the other as it is. The starting values equal what DefaultSpewOutputFunc
// answers.
SpewRetval_t g_spewAnswer = SPEW_CONTINUE;
SpewRetval_t g_assertAnswer = SPEW_DEBUGGER;

SpewRetval_t RecordSpew( SpewType_t spewType, const char *pMsg )
{
	g_spews.push_back( { spewType, pMsg } );
	return spewType == SPEW_ASSERT ? g_assertAnswer : g_spewAnswer;
}

// For exit paths: what the output function sees goes to standard error, where death tests look.
SpewRetval_t StderrOutputFunc( SpewType_t spewType, const char *pMsg )
{
	// The bracketed type tells this copy from the one SpewMessageV writes to standard error itself
	// for assertions and errors, so a pattern can check both and their order.
	fprintf( stderr, "[%d]%s", static_cast< int >( spewType ), pMsg );
	return spewType == SPEW_ASSERT ? g_assertAnswer : g_spewAnswer;
}

// Literal text as a death-test pattern (POSIX extended regular expression).
std::string Literal( const std::string &text )
{
	std::string pattern;
	for ( char ch : text )
	{
		// "src/b (2)" becomes "src/b \(2\)"; unescaped, the parentheses would form a group and the
		// pattern would look for "src/b 2".
		if ( strchr( "\\^$.|?*+()[]{}", ch ) )
			pattern += '\\';
		pattern += ch;
	}
	return pattern;
}

// The crash tests end in a memory fault; a core file would only cost time.
void DisableCoreDumps()
{
	// Both the soft and the hard limit go to 0. The tests call this inside the death-test
	// statement, so only the child process is affected.
	const rlimit noCore = { 0, 0 };
	setrlimit( RLIMIT_CORE, &noCore );
}

bool Contains( const std::string &text, const std::string &needle ) { return text.find( needle ) != std::string::npos; }

// A command line for the raw switch tests; the original is put back by the fixture.
class CTestCommandLine
{
public:
	explicit CTestCommandLine( std::vector< std::string > args )
		: m_args( std::move( args ) )
	{
		// The program name must go in before any pointer is taken, because inserting shifts the
		// strings that m_argv points into.
		m_args.insert( m_args.begin(), "dbg_test" );
		for ( std::string &arg : m_args )
			m_argv.push_back( arg.data() );
		// The closing null follows the argv convention and is left out of the count, which is
		// taken from m_args.
		m_argv.push_back( nullptr );
		Plat_SetCommandLineForTesting( static_cast< int >( m_args.size() ), m_argv.data() );
	}

private:
	// m_argv points into these strings, so this vector must not change after construction.
	std::vector< std::string > m_args;
	std::vector< char * > m_argv;
};

// SetUp puts the recorder in place and clears its shared state; TearDown undoes hooks, prompt
// mode, default levels and command line, so a test may change these freely. Named groups cannot be
// removed from the table and outlive their test. Tests therefore use names of their own and
// compare group counts with an earlier reading instead of a fixed number.
class DbgTest : public testing::Test
{
protected:
	void SetUp() override
	{
		// Taken before the test body can install a CTestCommandLine, so that TearDown has the
		// original to put back.
		m_argv = Plat_GetCommandLineArgs( &m_argc );
		g_spews.clear();
		g_spewAnswer = SPEW_CONTINUE;
		g_assertAnswer = SPEW_DEBUGGER;
		SetSpewOutputFunc( RecordSpew );
	}
	void TearDown() override
	{
		// A null function selects the default output function, and the null minidump hooks below
		// likewise restore their defaults.
		SetSpewOutputFunc( nullptr );
		SetDbgMinidumpHooks( nullptr );
		SetDbgProfileScopeHooks( nullptr, nullptr );
		SetAssertHook( nullptr );
		SetAssertDumpHook( nullptr );
		SetAssertPromptMode( 1 );
		// Zero is what both defaults hold at process start.
		SpewSetGroupLevel( "*", 0, 0 );
		Plat_SetCommandLineForTesting( m_argc, m_argv );
	}

	static std::vector< std::string > TextsOfType( SpewType_t spewType )
	{
		std::vector< std::string > texts;
		for ( const SpewRecord_t &spew : g_spews )
		{
			if ( spew.m_type == spewType )
				texts.push_back( spew.m_text );
		}
		return texts;
	}

private:
	int m_argc = 0;
	char **m_argv = nullptr;
};

using DbgDeathTest = DbgTest;

// ---------------------------------------------------------------------------------------------
// Spew core

TEST_F( DbgTest, AssertionLineGoesToStderrAndOutputWithShortenedPath )
{
	struct Case
	{
		const char *pchFile;
		int nLine;
		const char *pchExpected;
	};
	// The cut falls at the first "src" that has a separator on both sides. "srcfoo" and a closing
	// "/src" lack the one after it, and a leading "src/" lacks the one before it, so those paths
	// stay whole. Backslashes count as separators too, and of two matching components the first
	// wins.
	const Case cases[] = {
		{ "/data/src/zuza0/dbg", 566, "src/zuza0/dbg (566) : pGroupName\n" },
		{ "/x/srcfoo/a", 3, "/x/srcfoo/a (3) : pGroupName\n" },
		{ "/x/src", 4, "/x/src (4) : pGroupName\n" },
		{ "src/zuza0/dbg", 5, "src/zuza0/dbg (5) : pGroupName\n" },
		{ "C:\\build\\src\\zuza0\\dbg", 6, "src\\zuza0\\dbg (6) : pGroupName\n" },
		{ "/a/src/b/src/c", 7, "src/b/src/c (7) : pGroupName\n" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchFile );
		g_spews.clear();
		CFdCapture capture( stderr );
		// The returned value is the recorder's own answer for assertions, passed through by
		// SpewMessageV.
		EXPECT_EQ( SPEW_DEBUGGER, SpewMessage( SPEW_ASSERT, c.pchFile, c.nLine, "%s", "pGroupName" ) );
		// The newline reaches the two places by different steps: it is written separately to
		// standard error and then appended to the buffer for the output function. Both texts must
		// still come out the same.
		EXPECT_EQ( c.pchExpected, capture.Text() );
		ASSERT_EQ( 1u, g_spews.size() );
		EXPECT_EQ( SPEW_ASSERT, g_spews[ 0 ].m_type );
		EXPECT_EQ( c.pchExpected, g_spews[ 0 ].m_text );
	}
}

TEST_F( DbgTest, NullGroupNameReportsLine566AndChangesNothing )
{
	// The count depends on which tests ran before, so only a difference is meaningful.
	const int nCount = SpewGetGroupCount();
	CFdCapture capture( stderr );
	SpewSetGroupLevel( nullptr, 3, 3 );
	EXPECT_EQ( "src/zuza0/dbg (566) : pGroupName\n", capture.Text() );
	EXPECT_EQ( std::vector< std::string >{ "src/zuza0/dbg (566) : pGroupName\n" }, TextsOfType( SPEW_ASSERT ) );
	EXPECT_EQ( nCount, SpewGetGroupCount() );
}

TEST_F( DbgTest, ErrorsCopiedToStderrAsFormattedOthersNot )
{
	CFdCapture capture( stderr );
	SpewError( "boom %d", 5 );
	SpewMsg( "msg" );
	SpewWarning( "warn" );
	SpewLog( "log" );
	// Without a file there is no "file (line) : " prefix and the 9 is not printed, but the text
	// still gets its newline as an assertion.
	SpewMessage( SPEW_ASSERT, nullptr, 9, "no file" );
	// Standard error gets a newline after the error too, while the output function sees "boom 5"
	// without one. Message, warning and log text must be missing here.
	EXPECT_EQ( "boom 5\nno file\n", capture.Text() );
	ASSERT_EQ( 5u, g_spews.size() );
	const SpewType_t types[] = { SPEW_ERROR, SPEW_MESSAGE, SPEW_WARNING, SPEW_LOG, SPEW_ASSERT };
	const char *texts[] = { "boom 5", "msg", "warn", "log", "no file\n" };
	for ( size_t i = 0; i < 5; ++i )
	{
		EXPECT_EQ( types[ i ], g_spews[ i ].m_type );
		EXPECT_EQ( texts[ i ], g_spews[ i ].m_text );
	}
}

TEST_F( DbgTest, LongTextIsCutTo5018Characters )
{
	const std::string strMessage( 6000, 'm' );
	SpewMsg( "%s", strMessage.c_str() );
	ASSERT_EQ( 1u, g_spews.size() );
	// The limit of 5019 handed to the formatter includes the terminator, which leaves 5018
	// characters.
	EXPECT_EQ( strMessage.substr( 0, 5018 ), g_spews[ 0 ].m_text );

	// The prefix counts towards the limit; the assertion's newline comes on top.
	g_spews.clear();
	{
		CFdCapture capture( stderr );
		SpewMessage( SPEW_ASSERT, "/data/src/a", 12, "%s", strMessage.c_str() );
		const std::string strPrefix = "src/a (12) : ";
		// The prefix is 13 characters long, which leaves 5005 of the 6000 for the message. With
		// the newline and the terminator the text then fills the 5020-byte buffer exactly.
		const std::string strExpected = strPrefix + strMessage.substr( 0, 5018 - strPrefix.size() ) + "\n";
		EXPECT_EQ( strExpected, capture.Text() );
		ASSERT_EQ( 1u, g_spews.size() );
		EXPECT_EQ( strExpected, g_spews[ 0 ].m_text );
	}

	// A prefix that does not fit fills the text and leaves the message no room.
	g_spews.clear();
	{
		CFdCapture capture( stderr );
		// The path has 6000 characters and no "src" component to shorten it. The prefix length is
		// clamped to 5018, so the message gets a room of 1 byte, enough for the terminator only,
		// and "lost" disappears.
		const std::string strPath = "/" + std::string( 5999, 'p' );
		SpewMessage( SPEW_ASSERT, strPath.c_str(), 1, "%s", "lost" );
		EXPECT_EQ( strPath.substr( 0, 5018 ) + "\n", capture.Text() );
		ASSERT_EQ( 1u, g_spews.size() );
		EXPECT_EQ( strPath.substr( 0, 5018 ) + "\n", g_spews[ 0 ].m_text );
	}
}

TEST_F( DbgTest, DefaultOutputFunctionAndItsAnswers )
{
	// The default function is local to its own file, so the test gets hold of it by installing
	// null and reading the slot back.
	SetSpewOutputFunc( nullptr );
	const SpewOutputFunc_t pfnDefault = GetSpewOutputFunc();
	ASSERT_NE( nullptr, pfnDefault );
	SetSpewOutputFunc( RecordSpew );
	EXPECT_EQ( &RecordSpew, GetSpewOutputFunc() );
	SetSpewOutputFunc( nullptr );
	EXPECT_EQ( pfnDefault, GetSpewOutputFunc() );

	CFdCapture capture( stdout );
	EXPECT_EQ( SPEW_DEBUGGER, pfnDefault( SPEW_ASSERT, "a " ) );
	for ( SpewType_t spewType : { SPEW_MESSAGE, SPEW_WARNING, SPEW_ERROR, SPEW_LOG } )
		EXPECT_EQ( SPEW_CONTINUE, pfnDefault( spewType, "b " ) );
	// The text reaches printf as an argument and not as the format, so the percent sign comes out
	// unchanged.
	EXPECT_EQ( SPEW_CONTINUE, SpewMsg( "%s", "100%" ) );
	EXPECT_EQ( "a b b b b 100%", capture.Text() );
}

TEST_F( DbgTest, OtherAnswersPassThroughAndFailedFormatIsSilent )
{
	// SpewMessageV acts only on SPEW_DEBUGGER and SPEW_ABORT; another value goes back to the
	// caller as it is.
	g_spewAnswer = static_cast< SpewRetval_t >( 7 );
	EXPECT_EQ( 7, SpewMsg( "x" ) );

	// A wide character the C locale cannot convert makes the formatter fail.
	g_spews.clear();
	CFdCapture capture( stderr );
	// The failed format returns SPEW_ABORT before anything is printed and before the step that
	// exits on that answer. That is why the process is still alive for the checks below.
	EXPECT_EQ( SPEW_ABORT, SpewError( "%ls", L"\x263a" ) );
	EXPECT_EQ( "", capture.Text() );
	EXPECT_TRUE( g_spews.empty() );
}

// The console group needs level 1 in the first child, because the farewell is a group message of
// level 1. Its own SPEW_ABORT answer finds the exit flag already set and goes straight to _exit( 1
// ).
TEST_F( DbgDeathTest, AbortAnswerExitsWithStatusOne )
{
	// The farewell spew is answered SPEW_ABORT too; it must be printed once, not recurse.
	EXPECT_EXIT(
		{
			SpewSetGroupLevel( "console", 1, 0 );
			SetSpewOutputFunc( StderrOutputFunc );
			g_spewAnswer = SPEW_ABORT;
			SpewMsg( "first\n" );
		},
		testing::ExitedWithCode( 1 ), "^\\[0\\]first\n\\[0\\]Exiting on SPEW_ABORT\n$" );

	// The text shows up twice, once from SpewMessageV itself and once, marked [2], from the output
	// function. The farewell is missing from the pattern because this child does not raise the
	// console level.
	EXPECT_EXIT(
		{
			SetSpewOutputFunc( StderrOutputFunc );
			g_assertAnswer = SPEW_ABORT;
			SpewMessage( SPEW_ASSERT, "/data/src/b", 2, "bad" );
		},
		testing::ExitedWithCode( 1 ), Literal( "src/b (2) : bad\n[2]src/b (2) : bad\n" ) );
}

// ---------------------------------------------------------------------------------------------
// Spew groups

TEST_F( DbgTest, UnknownGroupFollowsDefaultConsoleLevel )
{
	// The default level is 0, so a message of level 1 is held back.
	SpewGroupMsg( "dbgtest_unknown", 1, "hidden" );
	EXPECT_TRUE( g_spews.empty() );
	EXPECT_FALSE( IsSpewActive( "dbgtest_unknown", 1 ) );

	// Raises only the console default. The log default stays 0, which is why the log check at
	// level 1 below is still false.
	SpewSetGroupLevel( "*", 1, 0 );
	SpewGroupMsg( "dbgtest_unknown", 1, "shown %d", 1 );
	SpewGroupMsg( "dbgtest_unknown", 2, "hidden" );
	EXPECT_EQ( std::vector< std::string >{ "shown 1" }, TextsOfType( SPEW_MESSAGE ) );
	EXPECT_TRUE( IsSpewActive( "dbgtest_unknown", 1 ) );
	EXPECT_FALSE( IsSpewLogActive( "dbgtest_unknown", 1 ) );
	// "*" is answered from the defaults at index 0 and has no entry for a lookup to find.
	EXPECT_FALSE( SpewFindGroup( "*", nullptr ) );

	const char *pchName = nullptr;
	int nConsole = -1;
	int nLog = -1;
	EXPECT_TRUE( SpewGetGroupByIndex( 0, &pchName, &nConsole, &nLog ) );
	EXPECT_STREQ( "*", pchName );
	EXPECT_EQ( 1, nConsole );
	EXPECT_EQ( 0, nLog );
}

TEST_F( DbgTest, GroupLevelsAreCaselessAndGroupSpewUsesConsoleLevel )
{
	SpewSetGroupLevel( "DbgTestNetwork", 3, 4 );
	int nConsole = 0;
	int nLog = 0;
	EXPECT_TRUE( SpewGetGroupLevels( "dbgtestnetwork", &nConsole, &nLog ) );
	EXPECT_EQ( 3, nConsole );
	EXPECT_EQ( 4, nLog );
	// The two variables still hold 3 and 4 from the call before, so the zeros below show that a
	// failed lookup overwrites them.
	EXPECT_FALSE( SpewGetGroupLevels( "dbgtest_nosuch", &nConsole, &nLog ) );
	EXPECT_EQ( 0, nConsole );
	EXPECT_EQ( 0, nLog );

	struct Case
	{
		int nLevel;
		bool bConsole;
		bool bLog;
	};
	// The group has console level 3 and log level 4, so level 4 separates the two: active for the
	// log, not for the console.
	const Case cases[] = { { 0, true, true }, { 3, true, true }, { 4, false, true }, { 5, false, false } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nLevel );
		g_spews.clear();
		EXPECT_EQ( c.bConsole, IsSpewActive( "DBGTESTNETWORK", c.nLevel ) );
		EXPECT_EQ( c.bLog, IsSpewLogActive( "DbgTestNetWork", c.nLevel ) );
		SpewGroupMsg( "dbgtestnetwork", c.nLevel, "m" );
		SpewGroupWarning( "dbgtestnetwork", c.nLevel, "w" );
		SpewGroupLog( "dbgtestnetwork", c.nLevel, "l" );
		// All three calls follow the console level. At level 4 SpewGroupLog stays silent too,
		// although IsSpewLogActive answers true.
		ASSERT_EQ( c.bConsole ? 3u : 0u, g_spews.size() );
		if ( c.bConsole )
		{
			EXPECT_EQ( SPEW_MESSAGE, g_spews[ 0 ].m_type );
			EXPECT_EQ( SPEW_WARNING, g_spews[ 1 ].m_type );
			EXPECT_EQ( SPEW_LOG, g_spews[ 2 ].m_type );
		}
	}
}

TEST_F( DbgTest, GroupTableStaysSortedAndIndexed )
{
	const int nBefore = SpewGetGroupCount();
	for ( const char *pchName : { "dbgtest_zeta", "DbgTest_Alpha", "dbgtest_mid", "DBGTEST_ALPHA" } )
		SpewSetGroupLevel( pchName, 1, 2 );
	// Four names make three groups, because the last one differs from the second only in capitals.
	EXPECT_EQ( nBefore + 3, SpewGetGroupCount() );

	int nIndex = -1;
	ASSERT_TRUE( SpewFindGroup( "dbgtest_alpha", &nIndex ) );
	const char *pchName = nullptr;
	int nConsole = 0;
	int nLog = 0;
	// SpewFindGroup gives a table position and SpewGetGroupByIndex counts from "*" at 0, hence the
	// + 1.
	ASSERT_TRUE( SpewGetGroupByIndex( nIndex + 1, &pchName, &nConsole, &nLog ) );
	EXPECT_STREQ( "DbgTest_Alpha", pchName ); // the first spelling is kept
	EXPECT_EQ( 1, nConsole );
	EXPECT_EQ( 2, nLog );

	// The insertion index of a missing name lies between its neighbours.
	EXPECT_FALSE( SpewFindGroup( "dbgtest_b", &nIndex ) );
	// Passed on without the + 1, the insertion index names the entry just before the gap. If alpha
	// sits at position 5, "dbgtest_b" would go to 6, and index 6 here reads position 5, which is
	// alpha.
	ASSERT_TRUE( SpewGetGroupByIndex( nIndex, &pchName, nullptr, nullptr ) );
	EXPECT_STREQ( "DbgTest_Alpha", pchName );

	std::vector< std::string > names;
	// Starts at 1 because "*" at index 0 is not part of the sorted table.
	for ( int i = 1; i < SpewGetGroupCount(); ++i )
	{
		ASSERT_TRUE( SpewGetGroupByIndex( i, &pchName, nullptr, nullptr ) );
		names.push_back( pchName );
	}
	EXPECT_TRUE( std::is_sorted( names.begin(), names.end(), []( const std::string &a, const std::string &b ) { return strcasecmp( a.c_str(), b.c_str() ) < 0; } ) );

	// Valid indices end at the count minus one, so the count itself is the first one out of range.
	for ( int nBad : { SpewGetGroupCount(), -1 } )
	{
		SCOPED_TRACE( nBad );
		pchName = nullptr;
		// Values that no failed call returns, so the zeros below prove that the outputs were
		// written.
		nConsole = nLog = 9;
		EXPECT_FALSE( SpewGetGroupByIndex( nBad, &pchName, &nConsole, &nLog ) );
		EXPECT_STREQ( "", pchName );
		EXPECT_EQ( 0, nConsole );
		EXPECT_EQ( 0, nLog );
	}
}

TEST_F( DbgTest, IfUnchangedChangesOnlyAKnownGroupAtTheExpectedLevels )
{
	SpewSetGroupLevel( "dbgtest_cond", 2, 3 );
	struct Case
	{
		const char *pchTrace;
		void ( *pfnChange )();
		int nConsole;
		int nLog;
	};
	// The cases build on each other: the levels go from 2 and 3 to 5 and 6, then to 1 and 1, then
	// to 4 and 4, and a refused change leaves what the case before it set. Reordering them changes
	// the expected numbers. In the fifth case the log level 6 is replaced although only the
	// console level was compared.
	const Case cases[] = {
		{ "wrong log level", [] { SpewSetGroupLevelIfUnchanged( "dbgtest_cond", 7, 2, 7, 9 ); }, 2, 3 },
		{ "wrong console level", [] { SpewSetGroupLevelIfUnchanged( "dbgtest_cond", 7, 9, 7, 3 ); }, 2, 3 },
		{ "both expected", [] { SpewSetGroupLevelIfUnchanged( "DBGTEST_COND", 5, 2, 6, 3 ); }, 5, 6 },
		{ "single, wrong console", [] { SpewSetGroupSingleLevelIfUnchanged( "dbgtest_cond", 1, 2 ); }, 5, 6 },
		{ "single, expected console", [] { SpewSetGroupSingleLevelIfUnchanged( "dbgtest_cond", 1, 5 ); }, 1, 1 },
		{ "single level", [] { SpewSetGroupSingleLevel( "dbgtest_cond", 4 ); }, 4, 4 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchTrace );
		c.pfnChange();
		int nConsole = 0;
		int nLog = 0;
		EXPECT_TRUE( SpewGetGroupLevels( "dbgtest_cond", &nConsole, &nLog ) );
		EXPECT_EQ( c.nConsole, nConsole );
		EXPECT_EQ( c.nLog, nLog );
	}

	// The expected zeros match what SpewGetGroupLevels reports for a missing group, yet neither
	// call may create one.
	SpewSetGroupLevelIfUnchanged( "dbgtest_cond_new", 1, 0, 1, 0 );
	SpewSetGroupSingleLevelIfUnchanged( "dbgtest_cond_new", 1, 0 );
	EXPECT_FALSE( SpewFindGroup( "dbgtest_cond_new", nullptr ) );
}

TEST_F( DbgTest, OverlongGroupNameAssertsAndKeeps47Characters )
{
	// 68 characters in all, well past the 47 that an entry can hold.
	const std::string strLong = "dbgtest_" + std::string( 60, 'l' );
	SpewSetGroupLevel( strLong.c_str(), 2, 2 );
	const std::vector< std::string > asserts = TextsOfType( SPEW_ASSERT );
	ASSERT_EQ( 1u, asserts.size() );
	// The line number is left out of the check, since it is the __LINE__ of the assertion and
	// shifts with edits to that file.
	EXPECT_TRUE( Contains( asserts[ 0 ], "src/zuza0/dbg (" ) ) << asserts[ 0 ];
	EXPECT_TRUE( Contains( asserts[ 0 ], ") : strlen( pGroupName ) < MAX_GROUP_NAME_LENGTH\n" ) ) << asserts[ 0 ];

	int nIndex = -1;
	ASSERT_TRUE( SpewFindGroup( strLong.c_str(), &nIndex ) );
	const char *pchName = nullptr;
	ASSERT_TRUE( SpewGetGroupByIndex( nIndex + 1, &pchName, nullptr, nullptr ) );
	EXPECT_EQ( strLong.substr( 0, MAX_GROUP_NAME_LENGTH - 1 ), pchName );
	// Looked up with the full 68 characters: the comparison stops after 47, so the cut entry is
	// found again.
	EXPECT_TRUE( IsSpewActive( strLong.c_str(), 2 ) );
}

std::vector< std::string > g_profileEvents;
int g_nProfileDepth = 0;

TEST_F( DbgTest, GroupLookupRunsInsideTheProfilerScope )
{
	g_profileEvents.clear();
	SetDbgProfileScopeHooks(
		[]( const char *pchScope, int nBudgetGroup ) {
			++g_nProfileDepth;
			g_profileEvents.push_back( std::string( "enter " ) + pchScope + " " + std::to_string( nBudgetGroup ) );
		},
		[] {
			--g_nProfileDepth;
			g_profileEvents.push_back( "leave" );
		} );
	SetSpewOutputFunc( []( SpewType_t, const char *pMsg ) {
		// The depth shows whether the scope is still open at the moment the text comes out.
		g_profileEvents.push_back( std::string( pMsg ) + " at depth " + std::to_string( g_nProfileDepth ) );
		return SPEW_CONTINUE;
	} );
	// Setting a level searches the table directly, without a profiler scope, so this call adds no
	// events.
	SpewSetGroupLevel( "dbgtest_profiled", 1, 1 );
	IsSpewActive( "dbgtest_profiled", 1 );
	SpewGroupLog( "dbgtest_profiled", 1, "shown" );
	SetDbgProfileScopeHooks( nullptr, nullptr );
	SpewGroupMsg( "dbgtest_profiled", 1, "unprofiled" );

	// One enter and leave pair comes from IsSpewActive and one from SpewGroupLog, whose pair is
	// complete before its text appears at depth 0. The last message has no pair because the hooks
	// were removed before it.
	EXPECT_EQ( ( std::vector< std::string >{ "enter IsSpewActive 13", "leave", "enter IsSpewActive 13", "leave", "shown at depth 0", "unprofiled at depth 0" } ), g_profileEvents );
}

// ---------------------------------------------------------------------------------------------
// Assertions

struct MinidumpCall_t
{
	std::string m_strExpression;
	// Kept as a pointer and not copied as text, because the tests check which pointer was handed
	// over and not just its characters.
	const char *m_pchFile;
	uint32_t m_unLine;
	bool m_bFlag;
	bool m_bFatal;
};

std::vector< MinidumpCall_t > g_minidumps;
bool g_bMinidumpLockFree = true;
bool g_bWritingMinidump = false;
int g_cUnlocks = 0;
int g_cAssertHooks = 0;

void InstallRecordingMinidumpHooks()
{
	g_minidumps.clear();
	g_bMinidumpLockFree = true;
	g_bWritingMinidump = false;
	g_cUnlocks = 0;
	g_cAssertHooks = 0;
	DbgMinidumpHooks_t hooks{};
	// The functions read the globals at each call, so a test can change the lock and writing state
	// after installing them. They capture nothing, which is what lets them convert to plain
	// function pointers.
	hooks.pfnTryLockMinidump = [] { return g_bMinidumpLockFree; };
	hooks.pfnLockMinidumpWithTimeout = [] { return g_bMinidumpLockFree; };
	hooks.pfnUnlockMinidump = [] { ++g_cUnlocks; };
	hooks.pfnIsWritingMinidump = [] { return g_bWritingMinidump; };
	hooks.pfnWriteAssertMinidump = []( const char *pchExpression, const char *pchFile, uint32_t unLine, bool bFlag, bool bFatal ) {
		g_minidumps.push_back( { pchExpression, pchFile, unLine, bFlag, bFatal } );
	};
	// The set is a local variable; that is enough because SetDbgMinidumpHooks stores the functions
	// and not the address of the set.
	SetDbgMinidumpHooks( &hooks );
	SetAssertHook( [] { ++g_cAssertHooks; } );
}

TEST_F( DbgTest, NonFatalAssertionReportsAndLeavesBreakingToTheDebuggerTest )
{
	InstallRecordingMinidumpHooks();
	static const char k_szFile[] = "/data/src/zuza0/dbgtest_once";
	CFdCapture capture( stderr );
	// Without a debugger the break decision goes back to the caller, whose debugger test says no.
	EXPECT_FALSE( AssertFailed( k_szFile, 10 | k_unAssertDumpFlagBit, "x > 0" ) );
	// The same file pointer and line as above without the dump flag bit. It is reported again but
	// adds no second minidump.
	EXPECT_FALSE( AssertFailed( k_szFile, 10, "x > 0" ) );
	EXPECT_EQ( "src/zuza0/dbgtest_once (10) : x > 0\nsrc/zuza0/dbgtest_once (10) : x > 0\n", capture.Text() );
	EXPECT_EQ( 2u, TextsOfType( SPEW_ASSERT ).size() );
	EXPECT_EQ( 2, g_cAssertHooks );
	// One unlock per assertion, so the second call released the lock as well although it wrote no
	// minidump.
	EXPECT_EQ( 2, g_cUnlocks );
	EXPECT_FALSE( IsInAssert() );

	// One minidump per site, with the line's dump flag; a different file pointer is another site.
	ASSERT_EQ( 1u, g_minidumps.size() );
	EXPECT_EQ( "x > 0", g_minidumps[ 0 ].m_strExpression );
	EXPECT_EQ( k_szFile, g_minidumps[ 0 ].m_pchFile );
	// The line arrives without the flag bit that was passed in with it; the bit comes separately
	// as m_bFlag.
	EXPECT_EQ( 10u, g_minidumps[ 0 ].m_unLine );
	EXPECT_TRUE( g_minidumps[ 0 ].m_bFlag );
	EXPECT_FALSE( g_minidumps[ 0 ].m_bFatal );
	// Equal text in a separate array has a different address, and the address is what identifies
	// the site.
	static const char k_szSameText[] = "/data/src/zuza0/dbgtest_once";
	AssertFailed( k_szSameText, 10, "x > 0" );
	EXPECT_EQ( 2u, g_minidumps.size() );
}

TEST_F( DbgTest, BusyMinidumpLockAcceptsTheAssertionAfterTheReport )
{
	InstallRecordingMinidumpHooks();
	struct Case
	{
		const char *pchTrace;
		bool bLockFree;
		bool bWriting;
		int cUnlocks;
	};
	// A refused lock must not be unlocked, hence 0. In the second case the lock was granted before
	// the writer was noticed, so it has to be released once.
	const Case cases[] = {
		{ "another thread holds the lock", false, false, 0 },
		{ "a minidump is being written", true, true, 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchTrace );
		g_spews.clear();
		g_bMinidumpLockFree = c.bLockFree;
		g_bWritingMinidump = c.bWriting;
		g_cUnlocks = 0;
		g_cAssertHooks = 0;
		// True tells the caller that the matter is settled and no break is wanted. The report
		// still comes out, but the assertion hook and the minidump are skipped.
		EXPECT_TRUE( AssertFailed( "/data/src/zuza0/dbgtest_busy", 11, "busy" ) );
		EXPECT_EQ( 1u, TextsOfType( SPEW_ASSERT ).size() );
		EXPECT_EQ( 0, g_cAssertHooks );
		EXPECT_EQ( c.cUnlocks, g_cUnlocks );
		EXPECT_TRUE( g_minidumps.empty() );
	}
}

TEST_F( DbgTest, OutputAnswerOtherThanBreakMeansNoBreak )
{
	g_assertAnswer = SPEW_CONTINUE;
	EXPECT_TRUE( AssertFailed( "/data/src/zuza0/dbgtest_answer", 12, "continue" ) );
}

// The formatter gets 487 or 493 bytes after the prefix, so 510 characters in all survive.
TEST_F( DbgTest, AssertMsgFailedPrefixesAndLimitsTheText )
{
	const std::string strLong( 600, 'q' );
	AssertMsgFailed( "/data/src/c", 13, "%s %d", strLong.c_str(), 1 );
	AssertMsgFailed( "/data/src/c", 14, "short %d", 2 );
	// "Assertion Failed: " takes 18 of the 510 characters, so 492 of the 600 letters remain and
	// the " 1" after them is lost. The "src/c (13) : " in front is added later by the spew core
	// and does not count towards the 510.
	EXPECT_EQ( ( std::vector< std::string >{ "src/c (13) : Assertion Failed: " + strLong.substr( 0, 510 - 18 ) + "\n", "src/c (14) : Assertion Failed: short 2\n" } ),
		TextsOfType( SPEW_ASSERT ) );
}

TEST_F( DbgDeathTest, FatalAssertionReportsAndExitsWithStatusOne )
{
	// The order is the point here: the report, the dump hook, the exit notice and last a console
	// message. The two assertion texts appear twice, once directly and once through the output
	// function; the message appears once because messages are not copied to standard error. The
	// pattern is anchored at both ends, so the "returned" line would make it fail.
	EXPECT_EXIT(
		{
			InstallRecordingMinidumpHooks();
			SetAssertDumpHook( [] { fprintf( stderr, "<dump hook>" ); } );
			SpewSetGroupLevel( "console", 1, 0 );
			SetSpewOutputFunc( StderrOutputFunc );
			AssertFailed( "/data/src/d", 15 | k_unAssertFatalBit, "fatal" );
			fprintf( stderr, "returned" );
		},
		testing::ExitedWithCode( 1 ),
		"^" + Literal( "src/d (15) : fatal\n[2]src/d (15) : fatal\n<dump hook>src/d (15) : Fatal assert; application exiting\n"
					   "[2]src/d (15) : Fatal assert; application exiting\n[0]_ExitOnFatalAssert\n" ) + "$" );

	const std::string strLong( 600, 'f' );
	// The fatal prefix has 24 characters, which leaves 486 for the message.
	EXPECT_EXIT( AssertMsgFailed( "/data/src/e", 16 | k_unAssertFatalBit, "%s", strLong.c_str() ), testing::ExitedWithCode( 1 ),
		Literal( "src/e (16) : Fatal Assertion Failed: " + strLong.substr( 0, 510 - 24 ) + "\n" ) );
}

TEST_F( DbgDeathTest, FatalAssertionWithoutMinidumpLockCrashes )
{
	// EXPECT_DEATH fails for a child that exits with status 0, so the closing _exit( 0 ) turns a
	// return from AssertFailed into a test failure.
	EXPECT_DEATH(
		{
			DisableCoreDumps();
			InstallRecordingMinidumpHooks();
			g_bMinidumpLockFree = false;
			AssertFailed( "/data/src/g", 17 | k_unAssertFatalBit, "no lock" );
			fprintf( stderr, "returned" );
			_exit( 0 );
		},
		"src/g \\(17\\) : no lock\n" );
}

TEST_F( DbgDeathTest, FatalAssertionInProgressAcceptsEveryLaterAssertion )
{
	// The state is set in the child only, so it cannot reach other tests. Status 7 means that both
	// assertions were accepted, nothing was spewed and the state is still set; 3 means that one of
	// these did not hold.
	EXPECT_EXIT(
		{
			SetFatalAssertInProgress();
			const bool bAccepted = AssertFailed( "/data/src/h", 18, "later" ) && AssertFailed( "/data/src/h", 19 | k_unAssertFatalBit, "later fatal" );
			_exit( bAccepted && g_spews.empty() && IsFatalAssertInProgress() ? 7 : 3 );
		},
		testing::ExitedWithCode( 7 ), "" );
}

TEST_F( DbgDeathTest, NoAssertSilencesOnlyNonFatalAssertions )
{
	CTestCommandLine commandLine( { "-noassert" } );
	{
		CFdCapture capture( stderr );
		EXPECT_TRUE( AssertFailed( "/data/src/i", 20, "silent" ) );
		EXPECT_TRUE( AssertMsgFailed( "/data/src/i", 21, "silent %d", 1 ) );
		EXPECT_EQ( "", capture.Text() );
		EXPECT_TRUE( g_spews.empty() );
	}

	// The switch is still on the command line here, and the fatal assertion is reported all the
	// same. Each line is expected once, since RecordSpew prints nothing of its own.
	EXPECT_EXIT( AssertFailed( "/data/src/i", 22 | k_unAssertFatalBit, "loud" ), testing::ExitedWithCode( 1 ),
		Literal( "src/i (22) : loud\nsrc/i (22) : Fatal assert; application exiting\n" ) );
}

TEST_F( DbgDeathTest, DontBreakOnAssertMakesTheHandlerAnswerNoBreak )
{
	// The variable is read once per process, so the check runs in a freshly started one.
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	// The variable is set to an empty text, so its presence alone must count. The default output
	// function answers SPEW_DEBUGGER for assertions, so the true result comes from the variable
	// and not from that answer.
	EXPECT_EXIT(
		{
			setenv( "DONT_BREAK_ON_ASSERT", "", 1 );
			SetSpewOutputFunc( nullptr );
			_exit( AssertFailed( "/data/src/j", 23, "no break" ) ? 7 : 3 );
		},
		testing::ExitedWithCode( 7 ), "src/j \\(23\\) : no break\n" );
}

TEST_F( DbgTest, PromptModeAndSwitchesDecideWhetherToPrompt )
{
	struct Case
	{
		int nMode;
		std::vector< std::string > args;
		bool bPrompt;
	};
	const Case cases[] = {
		{ 1, {}, false }, // only with a debugger attached
		{ 2, {}, true },
		{ 0, {}, false },
		{ 3, {}, false },
		{ 2, { "-nocrashdialog" }, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nMode );
		CTestCommandLine commandLine( c.args );
		// Set after the command line is replaced and before the question is asked, so both inputs
		// of the decision belong to this case.
		SetAssertPromptMode( c.nMode );
		EXPECT_EQ( c.bPrompt, ShouldPromptOnAssert() );
	}
}

TEST_F( DbgTest, PromptPrintsTheAssertionAndHonoursIgnoreEntries )
{
	SetAssertPromptMode( 2 );
	static const char k_szFile[] = "/data/src/zuza0/dbgtest_prompt";
	{
		CFdCapture capture( stderr );
		EXPECT_TRUE( AssertFailed( k_szFile, 24, "prompted" ) ); // no debugger: do not break
		// The report with the shortened path comes first. The prompt then adds the whole path, the
		// line and the expression without a newline.
		EXPECT_EQ( "src/zuza0/dbgtest_prompt (24) : prompted\n/data/src/zuza0/dbgtest_prompt 24 prompted", capture.Text() );
	}

	// Applies to the file of the assertion prompted last. The checks below use another line and
	// another spelling of the path, so neither the line nor the capitals matter.
	IgnoreAssertsInFile();
	{
		CFdCapture capture( stderr );
		EXPECT_TRUE( AssertFailed( "/DATA/SRC/ZUZA0/DBGTEST_PROMPT", 99, "ignored" ) );
		EXPECT_FALSE( AssertBreakPrompt( k_szFile, 1, "ignored" ) );
		// Only the report of AssertFailed is left. Neither call prints a prompt any more.
		EXPECT_EQ( "/DATA/SRC/ZUZA0/DBGTEST_PROMPT (99) : ignored\n", capture.Text() );
	}

	// Near-line entries cover the lines around the last prompted one.
	static const char k_szOther[] = "/data/src/zuza0/dbgtest_near";
	{
		CFdCapture capture( stderr );
		EXPECT_FALSE( AssertBreakPrompt( k_szOther, 50, "near" ) );
		IgnoreAssertsNearLine( 2 );
		EXPECT_FALSE( AssertBreakPrompt( k_szOther, 52, "near" ) );
		EXPECT_FALSE( AssertBreakPrompt( k_szOther, 53, "near" ) );
		EXPECT_EQ( "/data/src/zuza0/dbgtest_near 50 near/data/src/zuza0/dbgtest_near 53 near", capture.Text() );
	}

	{
		CTestCommandLine commandLine( { "-debugbreak" } );
		EXPECT_TRUE( AssertBreakPrompt( "/data/src/zuza0/dbgtest_debugbreak", 1, "e" ) );
		// The prompt's wish to break turns into false from AssertFailed, which leaves the break to
		// the caller.
		EXPECT_FALSE( AssertFailed( "/data/src/zuza0/dbgtest_debugbreak", 1, "e" ) );
	}
	{
		CTestCommandLine commandLine( { "-noassert", "-debugbreak" } );
		// With both switches given, "-noassert" wins.
		EXPECT_FALSE( AssertBreakPrompt( "/data/src/zuza0/dbgtest_debugbreak", 1, "e" ) );
	}
}

TEST_F( DbgTest, AssertionHandlerFlagsAndCallStackSwitch )
{
	// The setter returns the previous setting, so the three calls read false, true, true.
	EXPECT_FALSE( SetAssertCallStacks( true ) );
	EXPECT_TRUE( SetAssertCallStacks( true ) );
	AssertFailed( "/data/src/k", 25, "with stack" );
	EXPECT_TRUE( SetAssertCallStacks( false ) );
	const std::vector< std::string > asserts = TextsOfType( SPEW_ASSERT );
	// The call stack follows the report as assertion spew of its own, so more than one record is
	// expected.
	ASSERT_GE( asserts.size(), 2u );
	EXPECT_EQ( "src/k (25) : with stack\n", asserts[ 0 ] );
	EXPECT_TRUE( Contains( asserts[ 1 ], "Assertion Failed: stack 0" ) ) << asserts[ 1 ];

	SetInAssert( true );
	EXPECT_TRUE( IsInAssert() );
	SetInAssert( false );
	EXPECT_FALSE( IsInAssert() );
}

TEST_F( DbgTest, AssertMinidumpRecordIsKeyedByLineAndFilePointer )
{
	// Two arrays with the same text at different addresses; they must count as two files.
	static const char k_szA[] = "dbgtest_record";
	static const char k_szB[] = "dbgtest_record";
	EXPECT_FALSE( HasAssertMinidumpBeenWritten( k_szA, 900002 ) );
	const int nFirst = RecordAssertMinidump( k_szA, 900002 );
	EXPECT_GT( nFirst, 0 );
	// Zero means that this site was already recorded. A new site gets a positive number, one
	// higher than the new site before it.
	EXPECT_EQ( 0, RecordAssertMinidump( k_szA, 900002 ) );
	EXPECT_TRUE( HasAssertMinidumpBeenWritten( k_szA, 900002 ) );
	EXPECT_FALSE( HasAssertMinidumpBeenWritten( k_szB, 900002 ) );
	// The lower line is recorded second, so the printed list shows whether it follows key order or
	// order of arrival.
	EXPECT_EQ( nFirst + 1, RecordAssertMinidump( k_szB, 900001 ) );

	PrintAssertMinidumps();
	std::string strAll;
	// The pieces are joined first, so the checks do not depend on how the list is split into
	// messages.
	for ( const std::string &text : TextsOfType( SPEW_MESSAGE ) )
		strAll += text;
	EXPECT_EQ( 0u, strAll.find( "Minidumps written:\n" ) );
	// In key order, each with a 14-digit local time stamp.
	size_t nPrevious = 0;
	for ( const char *pchLine : { " - file:dbgtest_record, line:900001 ,time:", " - file:dbgtest_record, line:900002 ,time:" } )
	{
		SCOPED_TRACE( pchLine );
		const size_t nAt = strAll.find( pchLine );
		ASSERT_NE( std::string::npos, nAt ) << strAll;
		EXPECT_GT( nAt, nPrevious );
		nPrevious = nAt;
		// Fifteen characters are taken: the 14 digits of the time and the newline that must follow
		// them.
		const std::string strTime = strAll.substr( nAt + strlen( pchLine ), 15 );
		EXPECT_EQ( 14u, strspn( strTime.c_str(), "0123456789" ) ) << strTime;
		EXPECT_EQ( '\n', strTime.back() );
	}
}

TEST_F( DbgDeathTest, ForceCrashEndsTheProcess )
{
	// The empty pattern matches whatever is printed, so only the end of the process is checked.
	EXPECT_DEATH(
		{
			DisableCoreDumps();
			ForceCrash();
		},
		"" );
}

// ---------------------------------------------------------------------------------------------
// Stack patterns

TEST_F( DbgTest, StackPatternsParsedFromTheSwitch )
{
	struct Case
	{
		std::vector< std::string > args;
		std::vector< std::string > patterns; // all four slots
		bool bSwitch;
	};
	const std::string str300( 300, 's' );
	// A separator moves to the next slot even when the current one is empty, so ";x" fills the
	// second slot. In "a,b;c,d,e" the fourth separator runs past the last slot and "e" is dropped.
	// The 300 letters stop the whole parse at 255, so "next" is not reached either. A lone ","
	// leaves no pattern but still counts as a given switch, because HasSpewStackSwitch looks at
	// the raw value.
	const Case cases[] = {
		{ {}, { "", "", "", "" }, false },
		{ { "-stack=abc" }, { "abc", "", "", "" }, true },
		{ { "-stack=," }, { "", "", "", "" }, true },
		{ { "-stack=abc;" }, { "abc", "", "", "" }, true },
		{ { "-stack=;x" }, { "", "x", "", "" }, true },
		{ { "-stack=a,b;c,d,e" }, { "a", "b", "c", "d" }, true },
		{ { "-stack=ab cd,ef" }, { "ab", "", "", "" }, true },
		{ { "-stack=" + str300 + ",next" }, { str300.substr( 0, 255 ), "", "", "" }, true },
		{ { "-stack=" }, { "", "", "", "" }, false },
		{ { "-stack", "abc" }, { "", "", "", "" }, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.args.empty() ? std::string( "(none)" ) : c.args[ 0 ] );
		CTestCommandLine commandLine( c.args );
		// Filled beforehand to show that parsing clears the old slots even when the switch is
		// absent.
		SetSpewStackPattern( 3, "stale" );
		ParseSpewStackPatterns();
		int nNonEmpty = 0;
		for ( int i = 0; i < GetMaxSpewStackPatterns(); ++i )
		{
			EXPECT_EQ( c.patterns[ i ], GetSpewStackPattern( i ) );
			nNonEmpty += !c.patterns[ i ].empty();
		}
		EXPECT_EQ( nNonEmpty != 0, HasSpewStackPatterns() );
		EXPECT_EQ( c.bSwitch, HasSpewStackSwitch() );
	}
}

TEST_F( DbgTest, StackPatternsMatchAsCaseSensitiveSubstrings )
{
	// The fixture does not reset the patterns, so what an earlier test left has to be cleared
	// here.
	ClearSpewStackPatterns();
	EXPECT_FALSE( MatchesSpewStackPattern( "anything" ) );
	EXPECT_EQ( 4, GetMaxSpewStackPatterns() );
	EXPECT_FALSE( SetSpewStackPattern( 4, "x" ) );
	EXPECT_FALSE( SetSpewStackPattern( -1, "x" ) );
	EXPECT_EQ( nullptr, GetSpewStackPattern( 4 ) );

	// Slots 0 and 1 stay empty. Matching has to skip them, because strstr finds an empty text in
	// any string.
	EXPECT_TRUE( SetSpewStackPattern( 2, "CNet" ) );
	EXPECT_TRUE( HasSpewStackPatterns() );
	EXPECT_TRUE( MatchesSpewStackPattern( "CNetConnection::Poll" ) );
	EXPECT_FALSE( MatchesSpewStackPattern( "cnetconnection" ) );
	EXPECT_FALSE( MatchesSpewStackPattern( nullptr ) );

	// An empty text frees the slot, and the recount brings the number of patterns back to 0.
	EXPECT_TRUE( SetSpewStackPattern( 2, "" ) );
	EXPECT_FALSE( HasSpewStackPatterns() );
	EXPECT_FALSE( MatchesSpewStackPattern( "CNetConnection::Poll" ) );
}
} // namespace
