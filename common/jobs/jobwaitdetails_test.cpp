// Wait details: what is queued, how a job shows an applied detail, and what is dropped.
#include "common/jobs/jobwaitdetails.h"

#include <gtest/gtest.h>

#include <string>

#include "common/jobs/jobmgr.h"
#include "common/jobs/testsupport/testjob.h"
#include "raro1/testsupport/claimrecorder.h"

namespace
{
// Queues details for a job that waits for submitted work, runs yield passes and checks when the
// text appears on the job and when the queue empties. The manager belongs to the fixture but the
// queue is process-wide. Every waiting job is ended through BRouteWorkItemCompleted, whose last
// argument decides whether it resumes at once or in a later pass.
class JobWaitDetailsTest : public ::testing::Test
{
protected:
	// Drains the shared queue before the test, as the destructor does after it, so leftovers
	// cannot upset the queued counts.
	JobWaitDetailsTest()
	{
		ProcessJobWaitDetails( nullptr );
	}
	~JobWaitDetailsTest() override { ProcessJobWaitDetails( nullptr ); }

	// A job paused until the yield pass after next, when it answers.
	CTestJob *StartWaitingJob()
	{
		CTestJob *pJob = new CTestJob( m_JobMgr, []( CTestJob &job ) {
			job.BYieldingWaitForSubmittedWork( "http", nullptr, k_GIDNil );
			return true;
		} );
		pJob->StartJob( nullptr );
		return pJob;
	}

	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
};
} // namespace

TEST_F( JobWaitDetailsTest, NoJobQueuesNothing )
{
	SetJobWaitDetailsConst( k_GIDNil, "name", "text" );
	SetJobWaitDetailsFormat( k_GIDNil, "name", "%d", 1 );
	EXPECT_EQ( GWaitDetailMgr().GetQueuedCount(), 0 );
}

TEST_F( JobWaitDetailsTest, AppliedDetailShowsUntilTheJobResumes )
{
	struct Case_t
	{
		const char *pchName;
		bool bFormatted;
		const char *pchExpected;
	};
	const Case_t cases[] = {
		{ "request", false, "wait details: [request] - GET /manifest" },
		{ nullptr, false, "wait details: [(unspecified)] - GET /manifest" },
		{ "request", true, "wait details: [request] - GET /manifest #7" },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pchExpected );
		CTestJob *pJob = StartWaitingJob();
		if ( c.bFormatted )
			SetJobWaitDetailsFormat( pJob->GetJobID(), c.pchName, "%s #%d", "GET /manifest", 7 );
		else
			SetJobWaitDetailsConst( pJob->GetJobID(), c.pchName, "GET /manifest" );
		EXPECT_EQ( GWaitDetailMgr().GetQueuedCount(), 1 );
		// The detail is only queued so far; the job shows nothing until a pass applies it.
		EXPECT_STREQ( pJob->GetWaitDetails(), "" );

		RunYieldPass( m_JobMgr );
		EXPECT_EQ( GWaitDetailMgr().GetQueuedCount(), 0 );
		EXPECT_STREQ( pJob->GetWaitDetails(), c.pchExpected );
		EXPECT_TRUE( pJob->BWaitDetailsMatch( c.pchName, c.bFormatted ? "GET /manifest #7" : "GET /manifest" ) );
		EXPECT_EQ( pJob->GetWaitDescription(), CUtlString::FromFormat( "Waiting on HTTP[%s]", c.pchExpected ) );

		// With the last argument false the job is not resumed yet, so it still shows its detail
		// until the next pass ends it.
		EXPECT_TRUE( m_JobMgr.BRouteWorkItemCompleted( pJob->GetJobID(), false, true, false ) );
		EXPECT_STREQ( pJob->GetWaitDetails(), c.pchExpected );
		RunYieldPass( m_JobMgr );
		EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	}
}

TEST_F( JobWaitDetailsTest, LastDetailWinsAndLongTextsAreCut )
{
	CTestJob *pJob = StartWaitingJob();
	const std::string longText( 2000, 'x' );
	SetJobWaitDetailsConst( pJob->GetJobID(), "first", "earlier" );
	SetJobWaitDetailsFormat( pJob->GetJobID(), "second", "%s", longText.c_str() );
	RunYieldPass( m_JobMgr );
	const std::string shown = pJob->GetWaitDetails();
	// The buffer of 1,024 bytes keeps one for the terminator. The prefix "wait details: [second] -
	// " takes 25 characters, which leaves room for 998 of the 2,000.
	EXPECT_EQ( shown.size(), 1023u );
	EXPECT_EQ( shown, ( "wait details: [second] - " + longText ).substr( 0, 1023 ) );
	m_JobMgr.BRouteWorkItemCompleted( pJob->GetJobID(), false, true, true );
}

TEST_F( JobWaitDetailsTest, DetailOfAnEndedJobIsDropped )
{
	CTestJob *pJob = StartWaitingJob();
	// Taken while the job still exists, because the pointer must not be used once the job has
	// ended.
	const JobID_t jobID = pJob->GetJobID();
	// The last argument is true here, so the job resumes and ends within this call, as the count
	// of 0 below shows.
	m_JobMgr.BRouteWorkItemCompleted( jobID, false, true, true );
	ASSERT_EQ( m_JobMgr.GetJobCount(), 0 );
	SetJobWaitDetailsFormat( jobID, "late", "%d bytes", 12 );
	EXPECT_EQ( GWaitDetailMgr().GetQueuedCount(), 1 );
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( GWaitDetailMgr().GetQueuedCount(), 0 );
}

TEST_F( JobWaitDetailsTest, ValidationClaimsTheQueuedRecordsAndTheirTexts )
{
	const JobID_t jobID( 42 );
	SetJobWaitDetailsConst( jobID, "const", "literal" );
	SetJobWaitDetailsFormat( jobID, "formatted", "%s", "heap text" );
	CClaimRecorder claims;
	ValidateJobWaitDetails( claims.Validator(), "GWaitDetailMgr" );
	int cTexts = 0;
	for ( const std::string &path : claims.Paths() )
		cTexts += path == "GWaitDetailMgr/m_sWaitDetails";
	// Only the formatted detail owns a text; the constant one merely points to its literal.
	EXPECT_EQ( cTexts, 1 );
	// The dummy node, two queued nodes and two records.
	EXPECT_GE( claims.Paths().size(), 5u );
}
