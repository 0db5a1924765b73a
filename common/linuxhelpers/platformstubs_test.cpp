/*
 * Checks the fixed answers of the platform stubs and the once-only guard around the one-time hook.
 * The answers are gathered in one table as doubles and compared with their expected values. The
 * hook has no effect of its own, so a counting observer is installed to show how often it ran.
 */
#include "common/linuxhelpers/platformstubs.h"

#include <gtest/gtest.h>

namespace
{
int s_nOneTimeHookCalls = 0;

void CountOneTimeHookCall()
{
	++s_nOneTimeHookCalls;
}
} // namespace

TEST( PlatformStubs, AnswerNoValue )
{
	struct Case
	{
		const char *pszName;
		double flAnswer;
		double flExpected;
	};
	// The stubs are called while this table is built. A double holds each of these answers
	// exactly, 4294967295 included, so plain equality is enough.
	const Case cases[] = {
		{ "QueryPlatformInt", double( QueryPlatformInt() ), -1.0 },
		{ "QueryPlatformFloat", double( QueryPlatformFloat( 3 ) ), -1.0 },
		{ "BWriteDeviceAttributeInt", double( BWriteDeviceAttributeInt( "/sys/class/leds/x/brightness", 5 ) ), 0.0 },
		{ "BWriteDeviceAttributeFloat", double( BWriteDeviceAttributeFloat( "/sys/bus/iio/x/integration_time", 0.5f ) ), 0.0 },
		{ "QueryPlatformUnsigned", double( QueryPlatformUnsigned() ), 4294967295.0 },
		{ "QueryPlatformFlagA", double( QueryPlatformFlagA() ), 0.0 },
		{ "QueryPlatformFlagB", double( QueryPlatformFlagB() ), 0.0 },
		{ "QueryPlatformFlagC", double( QueryPlatformFlagC() ), 0.0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( c.flAnswer, c.flExpected );
	}
}

TEST( PlatformStubs, OneTimeHookRunsOncePerProcess )
{
	// Something earlier in the process may have used up the single call, so the flag is cleared
	// before counting.
	ResetPlatformOneTimeHookForTesting();
	s_nOneTimeHookCalls = 0;
	SetPlatformOneTimeHookObserverForTesting( CountOneTimeHookCall );
	CallPlatformOneTimeHookOnce();
	CallPlatformOneTimeHookOnce();
	// The observer is process-wide and is taken out before the check, so later hook calls are not
	// counted.
	SetPlatformOneTimeHookObserverForTesting( nullptr );
	EXPECT_EQ( s_nOneTimeHookCalls, 1 );
}
