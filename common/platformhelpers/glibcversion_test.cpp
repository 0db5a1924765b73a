/*
 * Compares the version components with what getconf reports for the running system, then checks
 * the 2.31 threshold on fixed vectors. The threshold cases also count the captured messages, so a
 * vector that is too short must both fail and report it.
 */
#include "common/platformhelpers/glibcversion.h"

#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/commandoutput.h"
#include "zuza0/testsupport/spewcapture.h"

TEST( GlibcVersion, RunningVersionAsNumbers )
{
	// getconf prints "glibc 2.36" for the C library the system runs.
	const std::string strReference = RunCommand( "getconf GNU_LIBC_VERSION" );
	int nMajor = 0, nMinor = 0;
	ASSERT_EQ( sscanf( strReference.c_str(), "glibc %d.%d", &nMajor, &nMinor ), 2 ) << strReference;
	CUtlVector< int > vecComponents;
	// A leftover 99 would stay at index 0 and fail the major comparison if the vector weren't
	// emptied.
	vecComponents.Append( 99 );
	ASSERT_TRUE( BGetGlibcVersion( &vecComponents ) );
	ASSERT_GE( vecComponents.Count(), 2 );
	EXPECT_EQ( vecComponents[ 0 ], nMajor );
	EXPECT_EQ( vecComponents[ 1 ], nMinor );
	EXPECT_FALSE( BGetGlibcVersion( nullptr ) );
}

TEST( GlibcVersion, AtLeast231 )
{
	struct Case
	{
		std::vector< int > vecVersion;
		bool bExpected;
		bool bWarns;
	};
	const Case cases[] = {
		{ { 2, 31 }, true, false },
		{ { 2, 36, 1 }, true, false },
		{ { 2, 30 }, false, false },
		{ { 3, 0 }, true, false }, // a later major version
		{ { 1, 99 }, false, false },
		{ { 2 }, false, true },
		{ {}, false, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.vecVersion.size() );
		CUtlVector< int > vecComponents;
		for ( int n : c.vecVersion )
			vecComponents.Append( n );
		CSpewCapture spew;
		EXPECT_EQ( BGlibcVersionAtLeast_2_31( vecComponents ), c.bExpected );
		const std::string strWarning = "Unexpected number of glibc version components: " + std::to_string( c.vecVersion.size() );
		// Only the warning carries the component count, so the longer text matches once.
		EXPECT_EQ( spew.Count( strWarning ), c.bWarns ? 1 : 0 );
		// The shorter text is contained in both messages and therefore counts 2.
		EXPECT_EQ( spew.Count( "Unexpected number of glibc version components" ), c.bWarns ? 2 : 0 ) << "the warning and the assertion";
	}
}
