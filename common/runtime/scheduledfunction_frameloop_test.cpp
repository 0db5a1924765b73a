// Scheduling while nobody runs the manager's frame function. Whether it has ever run, and the time of
// the first scheduling, are the process's: the checks run in a freshly started copy of this program,
// where nothing has scheduled a function or run the manager yet.
#include "common/runtime/scheduledfunction.h"

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/freshprocess.h"

namespace
{
class CIdleFunction : public CBaseScheduledFunction
{
public:
	void Run() override {}
};
} // namespace

TEST( ScheduledFunctionFrameLoop, SchedulingAcrossFramesWithoutTheLoopAsserts )
{
	ExpectChecksPassInFreshProcess( [] {
		const char *const k_pchText = "Relying on scheduled functions in a dll that doesn't run the scheduled function managers frame loop?";
		CAssertCapture asserts;
		CSTime::SetServerTimeCur( 7000000 );
		CIdleFunction a, b, c;
		a.Schedule( 1000 );
		b.Schedule( 2000 );
		a.Schedule( 500 );
		EXPECT_EQ( asserts.CountOf( k_pchText ), 0 ) << "one frame time is fine";

		CSTime::SetServerTimeCur( 7010000 );
		c.Schedule( 1000 );
		EXPECT_EQ( asserts.CountOf( k_pchText ), 1 );
		// The function is filed anyway.
		EXPECT_TRUE( c.BIsScheduled() );
		EXPECT_EQ( c.GetTimeScheduled().LTime(), 7011000 );
		// Moving a function to a later time files nothing, so it is not checked.
		b.Schedule( 5000 );
		EXPECT_EQ( asserts.CountOf( k_pchText ), 1 );
		a.Cancel();
		b.Cancel();
		c.Cancel();
	} );
}
