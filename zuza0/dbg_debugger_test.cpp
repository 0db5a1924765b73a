// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/dbg.h"

#include <cerrno>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
TEST( DebuggerTest, FalseWithoutTracer )
{
	EXPECT_FALSE( Plat_IsDebuggerPresent() );
	EXPECT_FALSE( Plat_IsDebuggerPresent() ); // the kept-open status file reads again from its start
}

// The child reports what it sees once its parent has seized it. The parent asks first, so the child
// also starts with its parent's status file already open.
TEST( DebuggerTest, TrueInAChildItsParentTraces )
{
	ASSERT_FALSE( Plat_IsDebuggerPresent() );

	int fdsGo[ 2 ];
	ASSERT_EQ( 0, pipe( fdsGo ) );
	const pid_t pid = fork();
	ASSERT_GE( pid, 0 );
	if ( pid == 0 )
	{
		close( fdsGo[ 1 ] );
		char chGo = 0;
		if ( read( fdsGo[ 0 ], &chGo, 1 ) != 1 )
			_exit( 10 );
		if ( chGo == 'u' )
			_exit( Plat_IsDebuggerPresent() ? 21 : 20 );
		_exit( Plat_IsDebuggerPresent() ? 11 : 12 );
	}
	close( fdsGo[ 0 ] );

	const bool bSeized = ptrace( PTRACE_SEIZE, pid, nullptr, nullptr ) == 0;
	const int nSeizeErrno = errno;
	const char chGo = bSeized ? 't' : 'u';
	EXPECT_EQ( 1, write( fdsGo[ 1 ], &chGo, 1 ) );
	close( fdsGo[ 1 ] );

	int nStatus = 0;
	ASSERT_EQ( pid, waitpid( pid, &nStatus, 0 ) );
	ASSERT_TRUE( WIFEXITED( nStatus ) ) << nStatus;
	if ( !bSeized )
	{
		EXPECT_EQ( 20, WEXITSTATUS( nStatus ) );
		GTEST_SKIP() << "this environment forbids tracing a child: " << strerror( nSeizeErrno );
	}
	EXPECT_EQ( 11, WEXITSTATUS( nStatus ) );
}
} // namespace
