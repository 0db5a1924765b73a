// The job manager: pause time-outs by reason, stalls of the frame loop, the per-frame time-out budget,
// job ids against an independent transcription, do-not-yield guards and entries of ended jobs.
#include "common/jobs/jobmgr.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/jobs/joblock.h"
#include "common/jobs/testsupport/testjob.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/commandoutput.h"

namespace
{
// Checks when the job manager ends, keeps or refuses pauses, with the server time set by hand.
// StartJob runs a job up to its first pause; after that it moves on when a test runs frames, a
// time-out pass or a yield pass. Most waits go through StartWaiter, which stores the answer in an
// optional, so an empty optional means the job is still paused. The server time is shared state,
// hence the fixture sets it before each test. Job ids are compared with the output of a Python
// script.
class JobMgrTest : public ::testing::Test
{
protected:
	JobMgrTest() { CSTime::SetServerTimeCur( k_lT0 ); }
};

// How a job of the time-out table pauses; the job's wait answer lands in *pResult.
typedef std::function< void( CJobMgr &, std::optional< bool > *pResult ) > StartPausedJob_t;

// The job writes through pResult when its wait returns, which can be long after this function has
// ended, so the optional must outlive the job. The wait function is copied into the job for the
// same reason.
void StartWaiter( CJobMgr &jobMgr, std::optional< bool > *pResult, std::function< bool( CTestJob & ) > wait )
{
	( new CTestJob( jobMgr, [ pResult, wait ]( CTestJob &job ) {
		*pResult = wait( job );
		// The job succeeds whatever the wait answered; a time-out is seen in *pResult alone.
		return true;
	} ) )->StartJob( nullptr );
}

// Runs the reference script and returns its output as text. The four key words and the value are
// passed in decimal, and a cValues of 0 leaves the count argument out. Callers compare whole
// strings, so the newline after each number is part of the expected text.
std::string Tea12( const char *pchMode, const uint32_t rgunKey[ 4 ], uint64_t unValue, int cValues )
{
	std::string command = std::string( "/usr/bin/python3 " ) + KESTREL_TESTDATA_DIR + "/tea12.py " + pchMode;
	for ( int i = 0; i < 4; ++i )
		command += " " + std::to_string( rgunKey[ i ] );
	command += " " + std::to_string( unValue );
	if ( cValues > 0 )
		command += " " + std::to_string( cValues );
	return RunCommand( command );
}
} // namespace

TEST_F( JobMgrTest, PauseTimeoutsByReason )
{
	// Declared outside the lambda so that the loop below can delete the lock once the jobs using
	// it have ended. It stays null for the rows without a lock.
	CLock *pLock = nullptr;
	const StartPausedJob_t genericData = []( CJobMgr &jobMgr, std::optional< bool > *pResult ) {
		StartWaiter( jobMgr, pResult, []( CTestJob &job ) {
			static int s_nDest;
			return job.BYieldingWaitForGenericData( &s_nDest );
		} );
	};
	const StartPausedJob_t workItem = []( CJobMgr &jobMgr, std::optional< bool > *pResult ) {
		StartWaiter( jobMgr, pResult, []( CTestJob &job ) { return job.BYieldingWaitForSubmittedWork( "elsewhere", nullptr, k_GIDNil ); } );
	};
	const StartPausedJob_t ioCompletion = []( CJobMgr &jobMgr, std::optional< bool > *pResult ) {
		StartWaiter( jobMgr, pResult, []( CTestJob &job ) { return job.BYieldingWaitForIOCompletion(); } );
	};
	const StartPausedJob_t sleep = []( CJobMgr &jobMgr, std::optional< bool > *pResult ) {
		StartWaiter( jobMgr, pResult, []( CTestJob &job ) { return job.BYieldingWaitTime( 4000000000u ); } );
	};
	const StartPausedJob_t yield = []( CJobMgr &jobMgr, std::optional< bool > *pResult ) {
		StartWaiter( jobMgr, pResult, []( CTestJob &job ) { return job.BYield(); } );
	};
	// The holder keeps the lock while it yields; no yield pass runs here.
	const StartPausedJob_t lock = [ &pLock ]( CJobMgr &jobMgr, std::optional< bool > *pResult ) {
		pLock = new CLock;
		// The jobs capture this copy of the pointer, not the reference to pLock, which is reset
		// between rows.
		CLock *pHeld = pLock;
		( new CTestJob( jobMgr, [ pHeld ]( CTestJob &job ) {
			job.BYieldingAcquireLock( pHeld );
			job.BYield();
			job.ReleaseLock( pHeld );
			return true;
		} ) )->StartJob( nullptr );
		StartWaiter( jobMgr, pResult, [ pHeld ]( CTestJob &job ) {
			const bool bLocked = job.BYieldingAcquireLock( pHeld );
			job.ReleaseLock( pHeld );
			return bLocked;
		} );
	};

	struct Case_t
	{
		const char *pchName;
		StartPausedJob_t start;
		std::vector< int64_t > vecStillPaused; // offsets from the pause
		int64_t lTimedOut;                     // the offset at which the wait answers false; 0: never
		int64_t lLastLook;                     // for the never-timed-out rows: still paused here
	};
	// Offsets are in microseconds. Generic data is still paused at 19999999 and times out at
	// exactly 20000000, which is 20 s; work items and I/O completions time out at 21600000000,
	// which is 6 hours. The other three rows must outlast their last look without a time-out.
	const Case_t cases[] = {
		{ "generic data", genericData, { 10000000, 19999999 }, 20000000, 0 },
		{ "work item", workItem, { 20000000, 21599999999 }, 21600000000, 0 },
		{ "I/O completion", ioCompletion, { 20000000, 21599999999 }, 21600000000, 0 },
		{ "sleep", sleep, { 20000000 }, 0, 100000000 },
		{ "lock", lock, { 20000000 }, 0, 21600000000 },
		{ "yield", yield, { 20000000 }, 0, 21600000000 },
	};
	CAssertCapture asserts; // the long sleep is reported
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// The row before may have moved the time on by 6 hours, so each row starts again from the
		// same point.
		CSTime::SetServerTimeCur( k_lT0 );
		CJobMgr jobMgr;
		std::optional< bool > result;
		c.start( jobMgr, &result );
		ASSERT_FALSE( result.has_value() );
		for ( int64_t lOffset : c.vecStillPaused )
		{
			AdvanceFramesTo( jobMgr, k_lT0 + lOffset );
			EXPECT_FALSE( result.has_value() ) << lOffset;
		}
		EXPECT_EQ( jobMgr.GetJobsTimedOutCount(), 0 );
		if ( c.lTimedOut )
		{
			AdvanceFramesTo( jobMgr, k_lT0 + c.lTimedOut );
			ASSERT_TRUE( result.has_value() );
			EXPECT_FALSE( *result );
			EXPECT_EQ( jobMgr.GetJobsTimedOutCount(), 1 );
		}
		else
		{
			AdvanceFramesTo( jobMgr, k_lT0 + c.lLastLook );
			EXPECT_FALSE( result.has_value() );
			EXPECT_EQ( jobMgr.GetJobsTimedOutCount(), 0 );
			// What they wait for still ends their wait: the sleeper wakes, the others run in a yield pass.
			CSTime::SetServerTimeCur( k_lT0 + 4000000000 );
			RunSleepersAndTimeouts( jobMgr );
			// In the lock row the holder has to run first and release the lock before the waiter
			// can get it, which is why more than one pass is made.
			RunYieldPass( jobMgr );
			RunYieldPass( jobMgr );
			ASSERT_TRUE( result.has_value() );
			EXPECT_TRUE( *result );
		}
		// Jobs must be gone before their lock is deleted and before result and jobMgr leave scope.
		// The loop ends only if the remaining jobs can finish through yield passes.
		while ( jobMgr.GetJobCount() > 0 )
			RunYieldPass( jobMgr );
		// Deleting null does nothing in the rows without a lock. The reset below keeps the next
		// row from deleting the same lock twice.
		delete pLock;
		pLock = nullptr;
	}
}

// The job pauses at 0 s and the passes stop at 5 s. At 30 s its age is beyond the 20 s limit, yet
// it stays paused; the limit is then reached at 50 s, not at 20 s.
TEST_F( JobMgrTest, StallOfTheFrameLoopDoesNotCountAgainstPauses )
{
	CJobMgr jobMgr;
	std::optional< bool > result;
	StartWaiter( jobMgr, &result, []( CTestJob &job ) {
		static int s_nDest;
		return job.BYieldingWaitForGenericData( &s_nDest );
	} );
	AdvanceFramesTo( jobMgr, k_lT0 + 5000000 );
	// 25 s without a pass: the pause now counts from here.
	CSTime::SetServerTimeCur( k_lT0 + 30000000 );
	RunSleepersAndTimeouts( jobMgr );
	EXPECT_FALSE( result.has_value() );
	AdvanceFramesTo( jobMgr, k_lT0 + 30000000 + 19999999 );
	EXPECT_FALSE( result.has_value() );
	EXPECT_EQ( jobMgr.GetJobsTimedOutCount(), 0 );
	AdvanceFramesTo( jobMgr, k_lT0 + 30000000 + 20000000 );
	ASSERT_TRUE( result.has_value() );
	EXPECT_FALSE( *result );
}

TEST_F( JobMgrTest, SpentBudgetStopsTheTimeoutPassAfterTheMinimumCount )
{
	CJobMgr jobMgr;
	constexpr int k_cJobs = 150;
	// Sized once up front, because the jobs keep pointers to the elements and growing the vector
	// would move them.
	std::vector< std::optional< bool > > vecResults( k_cJobs );
	for ( std::optional< bool > &result : vecResults )
	{
		StartWaiter( jobMgr, &result, []( CTestJob &job ) {
			static int s_nDest;
			return job.BYieldingWaitForGenericData( &s_nDest );
		} );
	}
	AdvanceFramesTo( jobMgr, k_lT0 + 10000000 );
	// The clock alone moves here, with no pass run, so the 150 expired waits are all left for the
	// two calls below.
	CSTime::SetServerTimeCur( k_lT0 + 20000000 );

	CFrameTimeLimit spent; // ends at tick 0
	// The budget is spent from the start, but the pass still times out 100 jobs before it stops.
	// True tells that work is left: 50 jobs.
	EXPECT_TRUE( jobMgr.BFrameFuncRunSleepingJobs( &spent ) );
	EXPECT_EQ( jobMgr.GetJobsTimedOutCount(), 100 );
	EXPECT_EQ( jobMgr.GetJobCount(), k_cJobs - 100 );
	// The remaining 50 are below the minimum count, so the same spent budget does not stop this
	// pass and it returns false.
	EXPECT_FALSE( jobMgr.BFrameFuncRunSleepingJobs( &spent ) );
	EXPECT_EQ( jobMgr.GetJobsTimedOutCount(), k_cJobs );
	EXPECT_EQ( jobMgr.GetJobCount(), 0 );
}

TEST_F( JobMgrTest, EntriesOfEndedJobsAreSkipped )
{
	CJobMgr jobMgr;
	int cRuns = 0;
	std::vector< CTestJob * > vecJobs;
	for ( int i = 0; i < 3; ++i )
	{
		vecJobs.push_back( new CTestJob( jobMgr, [ & ]( CTestJob & ) {
			++cRuns;
			return true;
		} ) );
		vecJobs.back()->StartJobQueued();
	}
	// Deleted after it was queued and before it ran. The pass must get past its entry without
	// touching the job, so the first and third jobs make cRuns 2.
	vecJobs[ 1 ]->AbandonAndDelete();
	EXPECT_FALSE( RunYieldPass( jobMgr ) );
	EXPECT_EQ( cRuns, 2 );
}

TEST_F( JobMgrTest, JobIdsAreTwelveCycleTeaOfTheCounter )
{
	CJobMgr jobMgr;
	const uint32_t rgunKey[ 4 ] = { 0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210 };
	const uint64_t unStart = 0xFFFFFFFFFFFFFFFEull; // wraps to 0 on the way
	jobMgr.SetJobIDGeneratorForTesting( unStart, rgunKey );
	std::string ids;
	for ( int i = 0; i < 4; ++i )
		ids += std::to_string( jobMgr.GenerateJobID().ToUint64() ) + "\n";
	EXPECT_EQ( ids, Tea12( "encrypt", rgunKey, unStart, 4 ) );
	// The four ids used the counters 2^64-2, 2^64-1, 0 and 1, so the next one is 2.
	EXPECT_EQ( jobMgr.GetJobIDCounterForTesting(), 2u );

	// The counters that would give 0 or all ones are passed over.
	for ( uint64_t unForbidden : { uint64_t( 0 ), k_GIDNil.ToUint64() } )
	{
		SCOPED_TRACE( unForbidden );
		// Decrypting the forbidden id gives the counter that would produce it. The generator has
		// to skip that counter, take the id from unCounter + 1 and stand at unCounter + 2.
		const uint64_t unCounter = std::stoull( Tea12( "decrypt", rgunKey, unForbidden, 0 ) );
		jobMgr.SetJobIDGeneratorForTesting( unCounter, rgunKey );
		EXPECT_EQ( std::to_string( jobMgr.GenerateJobID().ToUint64() ) + "\n", Tea12( "encrypt", rgunKey, unCounter + 1, 1 ) );
		EXPECT_EQ( jobMgr.GetJobIDCounterForTesting(), unCounter + 2 );
	}
}

TEST_F( JobMgrTest, PauseInsideDoNotYieldGuardAsserts )
{
	CJobMgr jobMgr;
	// Stays paused until the first yield pass, so it is still alive when the job below passes it
	// to PopDoNotYieldGuard.
	CTestJob *pOther = new CTestJob( jobMgr, []( CTestJob &job ) { return job.BYield(); } );
	pOther->StartJob( nullptr );
	CAssertCapture asserts;
	CTestJob *pJob = new CTestJob( jobMgr, [ & ]( CTestJob &job ) {
		jobMgr.PushDoNotYieldGuard( job, "here.cpp:1" );
		jobMgr.PopDoNotYieldGuard( *pOther ); // not the top entry's job: nothing
		job.BYield();
		// The pause took the guard off: popping now changes nothing and the next pause is silent.
		jobMgr.PopDoNotYieldGuard( job );
		job.BYield();
		return true;
	} );
	pJob->StartJob( nullptr );
	EXPECT_EQ( asserts.CountOf( "Job yielding despite declaring a Do Not Yield block at here.cpp:1" ), 1 ) << asserts.All();
	// The first pass takes pJob to its second pause and the next one ends it. The assertion count
	// must stay at 1 through both.
	RunYieldPass( jobMgr );
	RunYieldPass( jobMgr );
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
	EXPECT_EQ( jobMgr.GetJobCount(), 0 );
}

TEST_F( JobMgrTest, JobEndingInsideItsGuardIsReported )
{
	CJobMgr jobMgr;
	CAssertCapture asserts;
	( new CTestJob( jobMgr, [ & ]( CTestJob &job ) {
		jobMgr.PushDoNotYieldGuard( job, "outer.cpp:7" );
		jobMgr.PushDoNotYieldGuard( job, "inner.cpp:9" );
		return true;
	} ) )->StartJob( nullptr );
	// Two guards are open when the job ends, but just the top one, the inner, is reported.
	EXPECT_EQ( asserts.CountOf( "Job terminating with an unbalanced Do Not Yield block at inner.cpp:9" ), 1 ) << asserts.All();
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
	RunYieldPass( jobMgr ); // the stack was emptied with the job: no guard assertion
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
}
