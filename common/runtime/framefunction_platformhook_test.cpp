#include "common/runtime/framefunction.h"

#include <gtest/gtest.h>

#include "common/linuxhelpers/platformstubs.h"

namespace
{
int s_nPlatformHookCalls = 0;

void CountPlatformHookCall()
{
	++s_nPlatformHookCalls;
}
} // namespace

// The network core starts the platform through the same once-per-process call; whichever of the two
// comes first runs the hook.
TEST( FrameFunctionMgrPlatformHook, CalledOnceWhoeverComesFirst )
{
	SetPlatformOneTimeHookObserverForTesting( CountPlatformHookCall );

	ResetPlatformOneTimeHookForTesting();
	s_nPlatformHookCalls = 0;
	{
		CFrameFunctionMgr manager;
		EXPECT_EQ( s_nPlatformHookCalls, 1 ) << "a manager built first runs the hook";
		CFrameFunctionMgr second;
	}
	CallPlatformOneTimeHookOnce();
	EXPECT_EQ( s_nPlatformHookCalls, 1 );

	ResetPlatformOneTimeHookForTesting();
	s_nPlatformHookCalls = 0;
	CallPlatformOneTimeHookOnce();
	{
		CFrameFunctionMgr manager;
	}
	EXPECT_EQ( s_nPlatformHookCalls, 1 ) << "a manager built later finds it done";

	SetPlatformOneTimeHookObserverForTesting( nullptr );
}
