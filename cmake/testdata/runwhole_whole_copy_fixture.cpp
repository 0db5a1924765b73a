// A test program for cmake/runwhole.sh whose first test runs a whole, unfiltered copy of the program on
// the same output, with the environment it was given (the premature-exit file's name too), then ends
// the process with status 0: the copy's output is a whole passing run of every test, while this run's
// second test never ran.
#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

TEST( WholeCopy, RunsACopyAndEnds )
{
	// The copy's own run of this test does nothing.
	if ( getenv( "RUNWHOLE_FIXTURE_COPY" ) )
		return;
	fflush( stdout );
	const pid_t pid = fork();
	ASSERT_GE( pid, 0 );
	if ( pid == 0 )
	{
		setenv( "RUNWHOLE_FIXTURE_COPY", "1", 1 );
		execl( "/proc/self/exe", "runwhole_whole_copy_fixture", static_cast< char * >( nullptr ) );
		_exit( 127 );
	}
	int status = 0;
	ASSERT_EQ( waitpid( pid, &status, 0 ), pid );
	ASSERT_EQ( status, 0 );
	_exit( 0 );
}
TEST( WholeCopy, Second ) {}
