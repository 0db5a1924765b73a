// Jobs started from messages: the caller deadline a starting message sets, the held messages and
// their counts, the parsed body of the starting message, and the body class it teaches the registry.
#include "common/jobs/job.h"

#include <gtest/gtest.h>
#include <msgprotobuf_test.pb.h>

#include <functional>

#include "common/jobmsg/testsupport/msgtestjob.h"
#include "common/logging/testsupport/recordinglog.h"
#include "common/msg/messagelist.h"
#include "common/msgprotobuf/protobufarena.h"
#include "common/msgprotobuf/protobufmsg.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "zuza0/memalloc.h"

namespace
{
class JobStartMsgTest : public ::testing::Test
{
protected:
	// Runs before the members are destroyed, so the manager and the clock still exist while the
	// arenas are reset.
	~JobStartMsgTest() override { ResetProtobufArenasForTesting(); }

	CScopedSpewGroupLevels m_levels{ k_ESpewJob, 5, 5 };
	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
};

// A job type given by hand: the message-list entry of its creation message, no registration.
JobType_t UnregisteredType( const char *pchName, const MessageInfo_t *pInfo )
{
	// Returned by value, while SetJobType is given a pointer: the caller's copy has to outlive the
	// jobs that use it.
	JobType_t jobType;
	jobType.m_pchName = pchName;
	jobType.m_pCreationMessageInfo = pInfo;
	return jobType;
}
} // namespace

// Runs the timeout through its ranges: negative sets nothing, the limit of 43200000 is accepted,
// one more is refused with an assert, and 0 asserts or aborts.
TEST_F( JobStartMsgTest, TimeoutOfTheStartingMessageSetsTheCallerDeadline )
{
	struct Case_t
	{
		int32_t nTimeoutMS;
		bool bAbortable;
		int64_t usecDeadline; // -1: none
		const char *pchAssert;
		bool bAborted;
	};
	// The order of the two zero cases matters. The first uses up the single report and does not
	// abort, as its job is not abortable; the second then sees no assert, but its job is aborted.
	const Case_t rgCases[] = {
		{ -1, false, -1, nullptr, false },
		{ 43200000, false, 43200000000ll, nullptr, false },
		{ 43200001, false, -1, "Ignoring attempt to set suspicious caller deadline 43200001ms from now", false },
		{ 0, false, -1, "Received a message with timeout=0.  Caller should not have sent it", false },
		{ 0, true, -1, nullptr, true }, // reported once per process
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( testing::Message() << c.nTimeoutMS << ( c.bAbortable ? " abortable" : "" ) );
		CTestMsgPacket packet( ProtoBufBytes( k_EMsgClientHello, c.nTimeoutMS ) );
		CScopedRecordingLog log;
		CAssertCapture asserts;
		CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr );
		// Has to be set before InitFromNetworkMsg, which decides on the abort.
		pJob->m_bAbortable = c.bAbortable;
		pJob->InitFromNetworkMsg( packet.Get(), k_GIDNil, false );
		EXPECT_EQ( pJob->BHasCallerDeadline(), c.usecDeadline >= 0 );
		if ( c.usecDeadline >= 0 )
		{
			// 43200000 ms times 1000. The exact comparison relies on the test clock standing still
			// between setting the deadline and reading it.
			EXPECT_EQ( pJob->GetMicrosecsUntilCallerDeadline(), c.usecDeadline );
		}
		EXPECT_EQ( asserts.Count(), c.pchAssert ? 1 : 0 ) << asserts.All();
		if ( c.pchAssert )
		{
			EXPECT_EQ( asserts.CountOf( c.pchAssert ), 1 ) << asserts.All();
		}
		EXPECT_EQ( pJob->m_bAborted, c.bAborted );
		if ( c.bAborted )
		{
			EXPECT_NE( log.GroupText( k_ESpewJob ).find( "aborting.  Starting packet has timeout of 0?  Caller should not have sent it!" ), std::string::npos );
		}
		// The job was given its message but not started, so it would not end and delete itself.
		pJob->AbandonAndDelete();
	}
}

// Follows the list and the manager's count through adding, releasing and the end of the job.
TEST_F( JobStartMsgTest, HeldMessagesAndTheirCounts )
{
	CTestMsgPacket start( ProtoBufBytes( k_EMsgClientHello ) );
	// The struct messages differ in their last number, which makes them separate packets; the job
	// tells packets apart by address.
	CTestMsgPacket second( StructMessageBytes( k_EMsgClientHello, 1, 2 ) );
	CTestMsgPacket third( StructMessageBytes( k_EMsgClientHello, 1, 3 ) );
	CTestMsgPacket foreign( StructMessageBytes( k_EMsgClientHello, 1, 4 ) );
	CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr );
	EXPECT_EQ( pJob->GetStartingNetPacket(), nullptr );
	pJob->InitFromNetworkMsg( start.Get(), k_GIDNil, false );
	pJob->AddNetPacket( second.Get(), k_GIDNil );
	pJob->AddNetPacket( third.Get(), k_GIDNil );
	EXPECT_EQ( pJob->GetStartingNetPacket(), start.Get() );
	EXPECT_EQ( m_JobMgr.GetNetPacketsHeldCount(), 3 );

	// Releasing the starting message empties its place but keeps it, so both counts stay at 3
	// while the packet is no longer found.
	pJob->ReleaseNetPacket( start.Get() );
	EXPECT_EQ( pJob->GetStartingNetPacket(), nullptr );
	EXPECT_EQ( pJob->GetNetPacketCount(), 3 );
	EXPECT_EQ( pJob->GetNetPacket( 0 ), nullptr );
	EXPECT_EQ( m_JobMgr.GetNetPacketsHeldCount(), 3 );
	EXPECT_FALSE( pJob->BHoldsNetPacket( start.Get() ) );

	// The list goes from null, second, third to null, third: a later message gives up its place,
	// and both counts drop to 2.
	pJob->ReleaseNetPacket( second.Get() );
	EXPECT_EQ( pJob->GetNetPacketCount(), 2 );
	EXPECT_EQ( pJob->GetNetPacket( 1 ), third.Get() ) << "the last takes the released one's place";
	EXPECT_EQ( m_JobMgr.GetNetPacketsHeldCount(), 2 );
	{
		CAssertCapture asserts;
		// A packet that the job does not hold asserts and changes nothing, as the count of 2 below
		// confirms.
		pJob->ReleaseNetPacket( foreign.Get() );
		EXPECT_EQ( asserts.CountOf( "Job failed trying to release a CNetPacket it doesn't own" ), 1 ) << asserts.All();
	}
	EXPECT_EQ( m_JobMgr.GetNetPacketsHeldCount(), 2 );
	pJob->StartJob( nullptr );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	// The end of the job takes off 2, one for the third message and one for the empty first place,
	// which brings the count back to 0.
	EXPECT_EQ( m_JobMgr.GetNetPacketsHeldCount(), 0 );
}

// Compares the memory blocks that two held messages add with the blocks that the job's validation
// claims for them. An allocation that validation does not report makes the two numbers differ.
TEST_F( JobStartMsgTest, ValidationClaimsTheHeldMessageList )
{
	CTestMsgPacket first( StructMessageBytes( k_EMsgClientHello, 1, 2 ) );
	CTestMsgPacket second( StructMessageBytes( k_EMsgClientHello, 1, 3 ) );
	CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr );
	// Each call uses a new recorder, so the two results can be subtracted from each other.
	auto ClaimedBlocks = [ pJob ] {
		CClaimRecorder claims;
		pJob->Validate( claims.Validator(), "job" );
		return int64_t( claims.Paths().size() );
	};
	// Read after the packets and the job were created, so their own blocks are not part of the
	// difference.
	const int64_t cBlocksBefore = g_pMemAllocKestrel()->GetBlocksAllocated();
	const int64_t cClaimsBefore = ClaimedBlocks();
	pJob->AddNetPacket( first.Get(), k_GIDNil );
	pJob->AddNetPacket( second.Get(), k_GIDNil );
	// Read before the second validation, so that the recorder's memory does not enter the number.
	const int64_t cBlocksAdded = g_pMemAllocKestrel()->GetBlocksAllocated() - cBlocksBefore;
	ASSERT_GT( cBlocksAdded, 0 );
	EXPECT_EQ( ClaimedBlocks() - cClaimsBefore, cBlocksAdded );
	pJob->AbandonAndDelete();
}

// A job started from a message waits in the queue first and holds the message meanwhile; running
// the new jobs then takes it to its end and drops the hold.
TEST_F( JobStartMsgTest, StartedFromAMessageTheJobRunsItsMessageBody )
{
	CTestMsgPacket start( ProtoBufBytes( k_EMsgClientHello ) );
	CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr );
	bool bDestroyed = false;
	// The job deletes itself when it ends, so its end is seen through this flag and not through
	// pJob.
	pJob->m_pbDestroyed = &bDestroyed;
	pJob->StartJobFromNetworkMsg( start.Get(), k_GIDNil );
	// Paused for a yield: the job is queued, and its body has not run yet.
	EXPECT_EQ( pJob->GetPauseReason(), k_EJobPauseReasonYield );
	EXPECT_EQ( m_JobMgr.GetNetPacketsHeldCount(), 1 );
	CFrameTimeLimit limit( k_cMicroSecJobTestBudget );
	m_JobMgr.BRunNewJobsFromNetMessages( &limit );
	ASSERT_TRUE( bDestroyed );
	EXPECT_EQ( m_JobMgr.GetNetPacketsHeldCount(), 0 );
}

// Takes the body through the four outcomes: parsed, no prototype, a struct message, and a protobuf
// body that lacks its required field.
TEST_F( JobStartMsgTest, StartingMessageBodyParsedWithTheTypePrototype )
{
	MessageInfo_t *pInfo = GMessageList().GetMessageInfo( static_cast< uint32_t >( k_EMsgClientGetClientDetails ) );
	// The entry belongs to the list shared by the whole process. The test needs it without a
	// prototype at the start and sets it back to null at the end.
	ASSERT_TRUE( pInfo && !pInfo->pBodyPrototype );
	const JobType_t jobType = UnregisteredType( "CTestBodyJob", pInfo );

	CMsgTestRequiredBody body;
	body.set_value( 7 );
	const std::string strGoodBody = body.SerializeAsString();
	struct Case_t
	{
		const char *pchName;
		std::string strBytes;
		bool bPrototype;
		bool bBody;
	};
	const Case_t rgCases[] = {
		{ "protobuf with a prototype", ProtoBufBytes( k_EMsgClientGetClientDetails, -1, strGoodBody ), true, true },
		{ "no prototype", ProtoBufBytes( k_EMsgClientGetClientDetails, -1, strGoodBody ), false, false },
		{ "struct message", StructMessageBytes( k_EMsgClientGetClientDetails, 1, 2, strGoodBody ), true, false },
		{ "body without its required field", ProtoBufBytes( k_EMsgClientGetClientDetails, -1, "" ), true, false },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.pchName );
		// Set before the body is asked for, because the prototype is read at that moment through
		// the job type.
		pInfo->pBodyPrototype = c.bPrototype ? &CMsgTestRequiredBody::default_instance() : nullptr;
		CTestMsgPacket packet( c.strBytes );
		CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr );
		pJob->SetJobType( &jobType );
		// Without a starting packet there is nothing to parse, even if the prototype is present.
		EXPECT_EQ( pJob->GetStartingMsgBody(), nullptr ) << "not started from a message";
		pJob->InitFromNetworkMsg( packet.Get(), k_GIDNil, false );
		JobMsgBodyPtr_t pBody = pJob->GetStartingMsgBody();
		ASSERT_EQ( pBody != nullptr, c.bBody );
		if ( pBody )
		{
			// The cast fits because the body was made from this class's own prototype; 7 is the
			// value serialized above.
			EXPECT_EQ( static_cast< CMsgTestRequiredBody * >( pBody.get() )->value(), 7u );
		}
		pJob->AbandonAndDelete();
	}
	pInfo->pBodyPrototype = nullptr;
}

// Creating a typed message over a job's starting packet records its class as the prototype for
// that message id. The first class stays, and a different one later asserts without replacing it.
TEST_F( JobStartMsgTest, StartingMessageTeachesTheBodyClassOnce )
{
	// The fixture raises the level of the job group only, and the text checked here goes to the
	// network group.
	CScopedSpewGroupLevels levels( k_ESpewNetwork, 5, 5 );
	MessageInfo_t *pInfo = GMessageList().GetMessageInfo( static_cast< uint32_t >( k_EMsgClientGetClientDetails ) );
	ASSERT_TRUE( pInfo && !pInfo->pBodyPrototype );
	const JobType_t jobType = UnregisteredType( "CTestDetailsJob", pInfo );

	CMsgProtoBufHeader hdr;
	hdr.set_jobid_source( 1 );
	CTestMsgPacket start( ProtoBufMessageBytes( k_EMsgClientGetClientDetails, hdr ) );

	// Runs the given code inside a job that was started from the same packet. StartJob runs that
	// job to its end before it returns, so the captured references stay valid.
	const auto fnRun = [ & ]( const std::function< void() > &fnInJob ) {
		CTestJob *pJob = new CTestJob( m_JobMgr, [ & ]( CTestJob & ) {
			fnInJob();
			return true;
		} );
		pJob->SetJobType( &jobType );
		pJob->InitFromNetworkMsg( start.Get(), k_GIDNil, false );
		pJob->StartJob( nullptr );
	};

	{
		CScopedRecordingLog log;
		// Creating the message is all that is needed; the object itself is not used.
		fnRun( [ & ] { CProtoBufMsg< CMsgGCRoutingProtoBufHeader > msg( start.Get() ); } );
		EXPECT_EQ( pInfo->pBodyPrototype, &CMsgGCRoutingProtoBufHeader::default_instance() );
		EXPECT_EQ( log.GroupText( k_ESpewNetwork ),
			"MessageToProtobufClass: Message 'k_EMsgClientGetClientDetails' uses protobuf msgclass 'CMsgGCRoutingProtoBufHeader'\n" );
	}
	{
		CScopedRecordingLog log;
		CAssertCapture asserts;
		fnRun( [ & ] { CProtoBufMsg< CMsgProtoBufHeader > msg( start.Get() ); } );
		EXPECT_EQ( asserts.CountOf( "Job CTestDetailsJob being started by message CMsgProtoBufHeader, but prototype is not the same as the "
									"previously-registered one CMsgGCRoutingProtoBufHeader?" ),
			1 )
			<< asserts.All();
		// The first class is still registered, and the empty log below shows that the second was
		// not announced.
		EXPECT_EQ( pInfo->pBodyPrototype, &CMsgGCRoutingProtoBufHeader::default_instance() );
		EXPECT_EQ( log.GroupText( k_ESpewNetwork ), "" );
	}
	{
		// A message that is not the job's starting one teaches nothing.
		CAssertCapture asserts;
		// The same id and the same bytes in another packet: what counts is being the job's
		// starting packet, so even a different class raises no assert.
		CTestMsgPacket other( ProtoBufMessageBytes( k_EMsgClientGetClientDetails, hdr ) );
		fnRun( [ & ] { CProtoBufMsg< CMsgProtoBufHeader > msg( other.Get() ); } );
		EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	}
	// The prototype would otherwise stay in the shared list and break tests that expect to find
	// none.
	pInfo->pBodyPrototype = nullptr;
}
