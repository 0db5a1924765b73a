// A test program for cmake/runwhole.sh whose own main drops the framework's answer: it ends with
// status 0 after a failed test.
#include <cstdio>

#include <gtest/gtest.h>

TEST( DroppedAnswer, Passes ) {}
TEST( DroppedAnswer, Fails ) { ADD_FAILURE() << "the failure"; }

int main( int argc, char **argv )
{
	::testing::InitGoogleTest( &argc, argv );
	const int nAnswer = RUN_ALL_TESTS();
	printf( "the tests answered %d\n", nAnswer );
	return 0;
}
