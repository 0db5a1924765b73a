// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/testsupport/processtestdir.h"
#include "zuza0/threadtools_process.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// ThreadLaunchShellCommand installs a process-wide SIGCHLD handler, so its tests live in an
// executable of their own.

namespace
{
const std::string k_strPrintArgs = std::string( KESTREL_TESTDATA_DIR ) + "/print-args.sh";

// The handler runs when the signal is delivered, which may come a moment after the exit: once it
// has, the ended child is no longer ours to collect. Polls for up to two seconds.
bool BCollectedByTheHandler( int pid )
{
	for ( int i = 0; i < 2000; ++i )
	{
		siginfo_t info;
		memset( &info, 0, sizeof( info ) );
		if ( waitid( P_PID, static_cast< id_t >( pid ), &info, WEXITED | WNOHANG | WNOWAIT ) != 0 && errno == ECHILD )
			return true;
		usleep( 1000 );
	}
	return false;
}
} // namespace

TEST( ThreadLaunchShellCommand, EveryWordArrivesLiterally )
{
	CTempDir dir( "kestrel-shell" );
	// A command path with a blank and a single quote in it stays one word.
	const std::string strQuotedCommand = dir.File( "it's args" );
	std::filesystem::create_symlink( k_strPrintArgs, strQuotedCommand );

	struct Case { const char *pszCase; std::string strCommand; const char *pszArguments; const char *pszPrefix; const char *pszExpected; };
	const Case cases[] = {
		{ "plain", k_strPrintArgs, "one  two\tthree", nullptr, "prefix=\none\ntwo\nthree\n" },
		{ "quote in command", strQuotedCommand, "a'b", "", "prefix=\na'b\n" },
		{ "no arguments", k_strPrintArgs, "", nullptr, "prefix=\n" },
		{ "prefix words", k_strPrintArgs, "x", "env KESTREL_TEST_PREFIX=set", "prefix=set\nx\n" },
		// Neither a second command nor a substitution: the words reach the program as typed.
		{ "separator", k_strPrintArgs, "; touch X", nullptr, "prefix=\n;\ntouch\nX\n" },
		{ "substitution", k_strPrintArgs, "$(touch Y) `touch Z` \"$HOME\" *", nullptr, "prefix=\n$(touch\nY)\n`touch\nZ`\n\"$HOME\"\n*\n" },
		{ "prefix is quoted too", k_strPrintArgs, "", "env\tKESTREL_TEST_PREFIX=$(id);touch", "prefix=$(id);touch\n" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszCase );
		std::filesystem::remove( dir.File( "args.txt" ) );
		const int pid = ThreadLaunchShellCommand( c.strCommand.c_str(), c.pszArguments, dir.Path().c_str(), c.pszPrefix );
		ASSERT_GT( pid, 0 );
		ASSERT_TRUE( ThreadWaitForProcessExit( pid, 10000 ) );
		EXPECT_EQ( ReadFile( dir.File( "args.txt" ) ), c.pszExpected );
	}
	for ( const char *pchName : { "X", "Y", "Z", "W", "touch" } )
		EXPECT_FALSE( std::filesystem::exists( dir.File( pchName ) ) ) << pchName;
}

TEST( ThreadLaunchShellCommand, RefusesBadDirectoriesAndLongLines )
{
	CTempDir dir( "kestrel-shell" );
	const std::string strFile = dir.File( "plain-file" );
	std::ofstream( strFile ) << "x";

	const std::string strNear( 2040, 'a' );      // quoted with a blank: 2043 bytes of line
	const std::string strQuotes( 700, '\'' );    // 700 bytes in, 2800 bytes written
	const std::string strQuotesFit( 400, '\'' ); // 1602 bytes written
	const std::string strTooLong( 2048, 'a' );
	const std::string strPrefixTooLong( 2047, 'p' ); // with its blank it reaches 2048
	struct Case { const char *pszCase; const char *pszCommand; const char *pszArguments; const char *pszDirectory; const char *pszPrefix; bool bStarts; };
	const Case cases[] = {
		{ "missing directory", "true", nullptr, "/nonexistent/kestrel", nullptr, false },
		{ "file as directory", "true", nullptr, strFile.c_str(), nullptr, false },
		{ "null command", nullptr, nullptr, nullptr, nullptr, false },
		{ "arguments at the limit", "true", strNear.c_str(), nullptr, nullptr, false },
		{ "quotes counted as written", "true", strQuotes.c_str(), nullptr, nullptr, false },
		{ "command too long", strTooLong.c_str(), nullptr, nullptr, nullptr, false },
		{ "prefix too long", "true", nullptr, nullptr, strPrefixTooLong.c_str(), false },
		{ "fits", "true", strQuotesFit.c_str(), nullptr, nullptr, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszCase );
		const int pid = ThreadLaunchShellCommand( c.pszCommand, c.pszArguments, c.pszDirectory, c.pszPrefix );
		EXPECT_EQ( pid > 0, c.bStarts );
		if ( pid > 0 )
		{
			EXPECT_TRUE( ThreadWaitForProcessExit( pid, 10000 ) );
		}
	}
}

TEST( ThreadLaunchShellCommand, FinishedChildrenAreReaped )
{
	const int pid = ThreadLaunchShellCommand( "true", nullptr, nullptr, nullptr );
	ASSERT_GT( pid, 0 );
	ASSERT_TRUE( ThreadWaitForProcessExit( pid, 10000 ) );
	EXPECT_TRUE( BCollectedByTheHandler( pid ) );
	EXPECT_FALSE( ThreadIsProcessRunning( pid ) );
}

// The handler collects only the launcher's own children: a child started otherwise that ended when
// the signal of a launched one arrives keeps its exit status for its waiter.
TEST( ThreadLaunchShellCommand, OtherChildrenKeepTheirExitStatus )
{
	char szShell[] = "/bin/sh";
	char szDashC[] = "-c";
	char szExit[] = "exit 3";
	char *const rgpArgv[] = { szShell, szDashC, szExit, nullptr };
	const int pidOther = ThreadCreateProcess( rgpArgv, k_unProcessExecv, nullptr, nullptr );
	ASSERT_GT( pidOther, 0 );
	ASSERT_TRUE( ThreadWaitForProcessExit( pidOther, 10000 ) );

	for ( int i = 0; i < 3; ++i )
	{
		const int pid = ThreadLaunchShellCommand( "true", nullptr, nullptr, nullptr );
		ASSERT_GT( pid, 0 );
		ASSERT_TRUE( ThreadWaitForProcessExit( pid, 10000 ) );
		ASSERT_TRUE( BCollectedByTheHandler( pid ) );
	}

	int nExitCode = 0;
	EXPECT_TRUE( ThreadGetProcessExitCode( pidOther, &nExitCode ) );
	EXPECT_EQ( nExitCode, 3 );
	EXPECT_TRUE( ThreadReapProcess( pidOther ) );
}

TEST( ThreadLaunchShellCommand, CompletionCallbacksAreReleasedWithoutBeingCalled )
{
	CTempDir dir( "kestrel-shell" );
	for ( bool bTakenOver : { false, true } )
	{
		SCOPED_TRACE( bTakenOver ? "callback taken over" : "callback copied" );
		std::filesystem::remove( dir.File( "args.txt" ) );
		// The callback holds a reference of its own: released again, the count is back to one.
		const std::shared_ptr< int > pCalls = std::make_shared< int >( 0 );
		std::function< void( int ) > fnCompleted = [ pCalls ]( int ) { ++*pCalls; };
		const int pid = bTakenOver ? ThreadLaunchShellCommand( k_strPrintArgs.c_str(), "word", dir.Path().c_str(), nullptr, std::move( fnCompleted ) )
								   : ThreadLaunchShellCommand( k_strPrintArgs.c_str(), "word", dir.Path().c_str(), nullptr, fnCompleted );
		ASSERT_GT( pid, 0 );
		ASSERT_TRUE( ThreadWaitForProcessExit( pid, 10000 ) );
		EXPECT_EQ( ReadFile( dir.File( "args.txt" ) ), "prefix=\nword\n" ) << "launched like the plain form";
		EXPECT_EQ( *pCalls, 0 );
		EXPECT_EQ( pCalls.use_count(), bTakenOver ? 1 : 2 ) << "only the caller's own copy may remain";
	}
	// Nothing to close or detach: both calls leave a process alone.
	ThreadCloseProcessHandle( 1 );
	ThreadDetachProcess( 1 );
	EXPECT_TRUE( ThreadIsProcessRunning( 1 ) );
}
