// The program runwhole_test.sh hands to cmake/runwhole.sh: each suite is one way a whole run of a test
// executable can end, picked with --gtest_filter.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
// The stream a test asks the global tear-down to leave a text on without its line end; the
// framework's summary then follows on the same line.
FILE *g_pTearDownStream = nullptr;

class CTearDownText : public ::testing::Environment
{
public:
	void TearDown() override
	{
		if ( !g_pTearDownStream )
			return;
		// After the framework's own buffered lines, as a tear-down's diagnostics on the unbuffered
		// standard error land.
		fflush( stdout );
		fputs( "the tear-down's text without its line end", g_pTearDownStream );
	}
};
[[maybe_unused]] const ::testing::Environment *const g_pTearDownText =
	::testing::AddGlobalTestEnvironment( new CTearDownText );

// Runs a fresh copy of this program for Passes.First on the same output, as the tests that need a
// freshly started process do; the copy prints a summary of its own. Without the premature-exit file
// in its environment the copy cannot remove the caller's.
void RunACopy( bool bKeepPrematureExitFile )
{
	fflush( stdout );
	const pid_t pid = fork();
	ASSERT_GE( pid, 0 );
	if ( pid == 0 )
	{
		if ( !bKeepPrematureExitFile )
			unsetenv( "TEST_PREMATURE_EXIT_FILE" );
		execl( "/proc/self/exe", "runwhole_fixture", "--gtest_filter=Passes.First", static_cast< char * >( nullptr ) );
		_exit( 127 );
	}
	int status = 0;
	ASSERT_EQ( waitpid( pid, &status, 0 ), pid );
	ASSERT_EQ( status, 0 );
}

// Shows the output of a fresh copy of this program running the whole suite, each line behind a
// prefix, as a test of a program's output prints what it saw. The copy keeps the environment, the
// premature-exit file's name too; its first test shows nothing.
void ShowAPrefixedCopy( const char *pchSuite )
{
	if ( getenv( "RUNWHOLE_FIXTURE_COPY" ) )
		return;
	fflush( stdout );
	int rgfd[ 2 ];
	ASSERT_EQ( pipe( rgfd ), 0 );
	const pid_t pid = fork();
	ASSERT_GE( pid, 0 );
	if ( pid == 0 )
	{
		dup2( rgfd[ 1 ], STDOUT_FILENO );
		close( rgfd[ 0 ] );
		close( rgfd[ 1 ] );
		setenv( "RUNWHOLE_FIXTURE_COPY", "1", 1 );
		const std::string strFilter = std::string( "--gtest_filter=" ) + pchSuite + ".*";
		execl( "/proc/self/exe", "runwhole_fixture", strFilter.c_str(), static_cast< char * >( nullptr ) );
		_exit( 127 );
	}
	close( rgfd[ 1 ] );
	FILE *pCopy = fdopen( rgfd[ 0 ], "r" );
	ASSERT_NE( pCopy, nullptr );
	char szLine[ 512 ];
	while ( fgets( szLine, sizeof( szLine ), pCopy ) )
		printf( "copy said: %s", szLine );
	fclose( pCopy );
	fflush( stdout );
	int status = 0;
	ASSERT_EQ( waitpid( pid, &status, 0 ), pid );
	ASSERT_EQ( status, 0 );
}
} // namespace

TEST( Passes, First ) {}
TEST( Passes, Second ) {}
TEST( Passes, DISABLED_NotRun ) {}

TEST( ExitsHalfway, Before ) {}
TEST( ExitsHalfway, Exits ) { std::exit( 0 ); }
TEST( ExitsHalfway, After ) {}

TEST( QuickExitsHalfway, Before ) {}
TEST( QuickExitsHalfway, Exits ) { _exit( 0 ); }
TEST( QuickExitsHalfway, After ) {}

// The copy's summary is in the output, then the process ends with the tests after this one unrun.
TEST( ExitsAfterACopy, Before ) {}
TEST( ExitsAfterACopy, Exits )
{
	RunACopy( true );
	_exit( 0 );
}
TEST( ExitsAfterACopy, After ) {}

// A one-test program: the copy's summary counts as many tests as this one lists.
TEST( OnlyTestExitsAfterACopy, Exits )
{
	RunACopy( false );
	_exit( 0 );
}

// The copy's lines name this suite's second test as passed and count both in their summary; the
// process then ends with that test unrun.
TEST( PrefixedCopyThenExits, First )
{
	ShowAPrefixedCopy( "PrefixedCopyThenExits" );
	if ( !getenv( "RUNWHOLE_FIXTURE_COPY" ) )
		std::exit( 0 );
}
TEST( PrefixedCopyThenExits, Second ) {}

// The same copy's lines in a run that goes on to its own end.
TEST( PrefixedCopyThenPasses, First ) { ShowAPrefixedCopy( "PrefixedCopyThenPasses" ); }
TEST( PrefixedCopyThenPasses, Second ) {}

TEST( Fails, First ) {}
TEST( Fails, Second )
{
	printf( "a line from the failing test\n" );
	ADD_FAILURE() << "the failure";
}
TEST( Fails, Third ) {}

TEST( Crashes, Before ) {}
TEST( Crashes, Segfault ) { raise( SIGSEGV ); }

TEST( Hangs, Forever )
{
	for ( ;; )
		pause();
}

TEST( Skips, First ) {}
TEST( Skips, Second ) { GTEST_SKIP() << "nothing to do here"; }

TEST( Chatty, SixtyThousandLines )
{
	for ( int i = 1; i <= 60000; ++i )
		printf( "output line %d\n", i );
	ADD_FAILURE() << "after its output";
}

// A test's own last line without its end: the framework's marker follows it on the same line. Written
// to the unbuffered standard error after the framework's buffered output, as a test's own line is.
void PrintUnterminatedLine( const char *pchText )
{
	fflush( stdout );
	fputs( pchText, stderr );
}
TEST( UnterminatedLine, Passes ) { PrintUnterminatedLine( "a line without its end" ); }
TEST( UnterminatedLine, Fails )
{
	ADD_FAILURE() << "the failure";
	PrintUnterminatedLine( "after the failure, a line without its end" );
}

TEST( TearDownTextOnStdout, Passes ) { g_pTearDownStream = stdout; }
TEST( TearDownTextOnStderr, Passes ) { g_pTearDownStream = stderr; }

// A test starts a helper program in a forked child, which execs it once the parent lets it go: at the
// parent's exit, which then waits for it. The child's check before its exec fails, so it returns into
// the framework with the parent's state and runs the rest of the run itself, after the parent's own
// run ended; the parent ends with status 0.
namespace
{
pid_t g_pidHelper = -1;
int g_fdLetTheHelperGo = -1;

void LetTheHelperGoAndWait()
{
	close( g_fdLetTheHelperGo );
	waitpid( g_pidHelper, nullptr, 0 );
}
} // namespace

TEST( ForkedHelper, Starts )
{
	int rgfd[ 2 ];
	ASSERT_EQ( pipe( rgfd ), 0 );
	fflush( stdout );
	g_pidHelper = fork();
	ASSERT_GE( g_pidHelper, 0 );
	if ( g_pidHelper == 0 )
	{
		close( rgfd[ 1 ] );
		char ch;
		while ( read( rgfd[ 0 ], &ch, 1 ) > 0 )
		{
		}
		close( rgfd[ 0 ] );
		const char *pchHelper = "/nonexistent/runwhole-helper";
		ASSERT_EQ( access( pchHelper, X_OK ), 0 ) << "no helper at " << pchHelper;
		execl( pchHelper, pchHelper, static_cast< char * >( nullptr ) );
		_exit( 127 );
	}
	close( rgfd[ 0 ] );
	g_fdLetTheHelperGo = rgfd[ 1 ];
	atexit( LetTheHelperGoAndWait );
}
TEST( ForkedHelper, Last ) { EXPECT_GT( g_pidHelper, 0 ) << "no helper was started by this process"; }

// Killed as the kernel's out-of-memory killer kills, long before the time limit.
TEST( KilledBySigkill, Dies ) { raise( SIGKILL ); }
