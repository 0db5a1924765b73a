// Test helper: runs checks in a freshly started copy of this test program, for a state that a process
// reaches only once (a singleton destroyed for good, a first call, a frame loop that has never run).
// gtest's "threadsafe" death-test style re-executes the program up to the call, so only the checks meet
// that state there. The copy's assertion failures are printed on its standard error and end it with
// status 1, which fails the calling test with that text.
#pragma once

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"

// In the fresh copy: fnChecks, then an end whose status tells whether every assertion of the test so
// far held (the copy's test framework reports nothing of its own).
template < typename Fn >
[[noreturn]] void RunChecksAndExit( Fn &fnChecks )
{
	fnChecks();
	const testing::TestResult *pResult = testing::UnitTest::GetInstance()->current_test_info()->result();
	int cFailed = 0;
	for ( int i = 0; i < pResult->total_part_count(); ++i )
	{
		const testing::TestPartResult &part = pResult->GetTestPartResult( i );
		if ( !part.failed() )
			continue;
		++cFailed;
		fprintf( stderr, "%s:%d: Failure\n%s\n", part.file_name() ? part.file_name() : "(unknown file)", part.line_number(), part.message() );
	}
	fflush( nullptr );
	_exit( cFailed ? 1 : 0 );
}

// Everything the copy makes in $TMPDIR (its own scratch HOME included: it ends without running
// destructors) lies under a directory of this call's, removed here.
template < typename Fn >
void ExpectChecksPassInFreshProcess( Fn fnChecks )
{
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	CScratchDir tmp;
	ASSERT_TRUE( tmp.IsValid() );
	const CScopedEnv tmpdir( "TMPDIR", tmp.Dir().c_str() );
	EXPECT_EXIT( RunChecksAndExit( fnChecks ), testing::ExitedWithCode( 0 ), "" ) << "the checks failed in a fresh copy of this program";
}
