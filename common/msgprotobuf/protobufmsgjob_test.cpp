// Messages inside jobs: the reply deadline a job carries down to its request.
#include "common/msgprotobuf/protobufmsg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/jobs/testsupport/testjob.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/convar.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Runs the body inside a job that its caller deadline may abort.
void RunInAbortableJob( const std::function< void( CTestJob & ) > &fnBody, int64_t usecDeadline = -1 )
{
	CJobMgr jobMgr;
	CTestJob *pJob = new CTestJob( jobMgr, [ & ]( CTestJob &job ) {
		fnBody( job );
		return true;
	} );
	pJob->m_bAbortable = true;
	// A negative value means the job gets no deadline at all, so 0 is still passed on as a real
	// one.
	if ( usecDeadline >= 0 )
		pJob->SetCallerDeadlineMicroseconds( usecDeadline );
	pJob->StartJob( nullptr );
}

// Sets the hop latency for its lifetime.
class CScopedHopLatency
{
public:
	explicit CScopedHopLatency( const char *pchValue )
		: m_pConVar( static_cast< ConVar * >( ConCommandBase::FindCommandBase( "@nCallerDeadlineHopLatencyMS" ) ) )
	{
		// Kept as a copy of the text, so the destructor can put the old value back after SetValue
		// has replaced it.
		m_strPrevious = m_pConVar->GetString();
		m_pConVar->SetValue( pchValue );
	}
	~CScopedHopLatency() { m_pConVar->SetValue( m_strPrevious.c_str() ); }

private:
	ConVar *m_pConVar;
	std::string m_strPrevious;
};
} // namespace

// Each row calls ExpectingReply in a job of its own. The request's timeout is the time left less
// the hop latency: 15000 microseconds are 15 ms, less 10 ms gives 5. With 10 ms left nothing
// remains, so the call returns false, the timeout is 0 and the job is aborted.
TEST( ProtoBufMsgJob, ExpectingReplyCarriesTheCallerDeadlineDown )
{
	struct Case_t
	{
		const char *pchName;
		const char *pchHopLatency;
		int64_t usecDeadline; // -1: none
		bool bAbortFirst;
		bool bResult;
		bool bHasTimeout;
		// The value -1 is what timeout_ms() reads while the field is unset, so it goes with
		// bHasTimeout false.
		int32_t nTimeout;
		bool bAborted;
	};
	const Case_t rgCases[] = {
		{ "15 ms left", "10", 15000, false, true, true, 5, false },
		{ "10 ms left", "10", 10000, false, false, true, 0, true },
		{ "negative hop latency", "-1", 10000, false, true, false, -1, false },
		{ "no deadline", "10", -1, false, true, false, -1, false },
		{ "aborted job", "10", 15000, true, false, true, 0, true },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.pchName );
		CScopedHopLatency hop( c.pchHopLatency );
		CScopedSpewGroupLevels levels( k_ESpewJob, 5, 5 );
		CScopedRecordingLog log;
		RunInAbortableJob(
			[ & ]( CTestJob &job ) {
				if ( c.bAbortFirst )
					job.LogAbort( "aborted before" );
				CProtoBufMsg< void > msg( k_EMsgClientHello );
				// The preset 123 lets the checks tell a timeout that was cleared or replaced from
				// one that was left alone.
				msg.Hdr().set_timeout_ms( 123 );
				EXPECT_EQ( msg.ExpectingReply( job.GetJobID() ), c.bResult );
				// The source job id is expected even in the rows where the call returns false.
				EXPECT_EQ( msg.ConstHdr().jobid_source(), job.GetJobID().ToUint64() );
				EXPECT_EQ( msg.ConstHdr().has_timeout_ms(), c.bHasTimeout );
				EXPECT_EQ( msg.ConstHdr().timeout_ms(), c.nTimeout );
				EXPECT_EQ( job.m_bAborted, c.bAborted );
			},
			c.usecDeadline );
		const bool bAbortLogged = log.GroupText( k_ESpewJob ).find( "Not enough time to send 'k_EMsgClientHello' and get reply" ) != std::string::npos;
		// The text is expected just where the call itself aborts the job; in the last row LogAbort
		// had done so earlier.
		EXPECT_EQ( bAbortLogged, c.bAborted && !c.bAbortFirst ) << log.GroupText( k_ESpewJob );
	}
}

TEST( ProtoBufMsgJob, ExpectingReplyOutsideTheJobOnlySetsTheSource )
{
	CProtoBufMsg< void > msg( k_EMsgClientHello );
	msg.Hdr().set_timeout_ms( 50 );
	// The id is given with no job running, so there is no deadline to apply and the preset 50
	// stays. Inside a job without a deadline the preset is cleared.
	EXPECT_TRUE( msg.ExpectingReply( JobID_t( 1234 ) ) );
	EXPECT_EQ( msg.ConstHdr().jobid_source(), 1234u );
	EXPECT_EQ( msg.ConstHdr().timeout_ms(), 50 );
}

// A job may name its reason to keep its deadline only when asked the second time: it sends anyway and
// says why.
TEST( ProtoBufMsgJob, ExpectingReplyWithTooLittleTimeAndALateReasonSendsAnyway )
{
	class CLateReasonJob : public CTestJob
	{
	public:
		using CTestJob::CTestJob;
		// The count is raised after the comparison, so the first call returns null and later calls
		// return the reason.
		const char *GetNoAbortOnCallerDeadlineReason() override { return m_cAsked++ == 0 ? nullptr : "holding a lock"; }
		int m_cAsked = 0;
	};
	CScopedHopLatency hop( "10" );
	CScopedSpewGroupLevels levels( k_ESpewJob, 5, 5 );
	CScopedRecordingLog log;
	CJobMgr jobMgr;
	CLateReasonJob *pJob = new CLateReasonJob( jobMgr, []( CTestJob &job ) {
		CProtoBufMsg< void > msg( k_EMsgClientHello );
		msg.Hdr().set_timeout_ms( 123 );
		EXPECT_TRUE( msg.ExpectingReply( job ) );
		EXPECT_FALSE( msg.ConstHdr().has_timeout_ms() );
		EXPECT_FALSE( job.m_bAborted );
		return true;
	} );
	// 5 ms left is less than the 10 ms hop, which leads to the branch for too little time.
	pJob->SetCallerDeadlineMicroseconds( 5000 );
	pJob->StartJob( nullptr );
	// The whole group text is compared, so an extra line would fail the test. The 5ms is the time
	// left before the hop is taken off.
	EXPECT_EQ( log.GroupText( k_ESpewJob ), "Only 5ms remaining until caller deadline.  Sending message 'k_EMsgClientHello' anyway (holding a lock)\n" );
}
