// The program runwhole_test.sh hands to cmake/runwhole.sh: each suite is one way a whole run of a test
// executable can end, picked with --gtest_filter.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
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
