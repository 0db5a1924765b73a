// A job's message waits, the service-method response wait, and replies with the failure notices of
// a job that ends without replying.
#include "common/jobs/job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/jobmsg/testsupport/msgtestjob.h"
#include "common/logging/testsupport/recordinglog.h"
#include "common/msgprotobuf/protobufarena.h"
#include "common/msgprotobuf/protobufmsg.h"
#include "common/net/testsupport/memorytransport.h"
#include "common/netpacket_legacy_struct/msgbase.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
class JobMsgWaitTest : public ::testing::Test
{
protected:
	// Runs after the test body's locals are gone, so the messages held there no longer use the
	// arenas, and before the fixture's own members are destroyed.
	~JobMsgWaitTest() override { ResetProtobufArenasForTesting(); }

	// Hands the packet to the job as the routing would.
	void Deliver( CJob &job, IMsgNetPacket *pPacket, JobID_t jobIDSource = k_GIDNil )
	{
		// The job itself is the target and the type comes from the packet. With the default source
		// no job is named as waiting for an answer; a real source makes the receiving job owe it a
		// reply.
		m_JobMgr.PassMsgToJob( job, pPacket, JobMsgInfo_t{ jobIDSource, job.GetJobID(), int32_t( pPacket->GetEMsg() ), 0 } );
	}

	// Members are destroyed in reverse order, so the manager goes first, while the clock and the
	// log levels are still in place.
	CScopedSpewGroupLevels m_levelsJob{ k_ESpewJob, 5, 5 };
	CScopedSpewGroupLevels m_levelsNetwork{ k_ESpewNetwork, 5, 5 };
	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
};

// A service-method response's bytes.
std::string ResponseBytes( int nSeqNum, const char *pchName, uint32_t eMsg = k_EMsgServiceMethodResponse )
{
	CMsgProtoBufHeader hdr;
	hdr.set_seq_num( nSeqNum );
	// Null leaves the field unset, which gives the response without a method name.
	if ( pchName )
		hdr.set_target_job_name( pchName );
	return ProtoBufMessageBytes( eMsg, hdr );
}

// The notice is addressed to the waiting job, has all bits set as its source and carries a body of
// one zero byte.
std::string DestJobFailedBytes( uint64_t ulTarget )
{
	return StructMessageBytes( k_EMsgDestJobFailed, ulTarget, ~0ull, std::string( 1, '\0' ) );
}
} // namespace

TEST_F( JobMsgWaitTest, CoreWait )
{
	CTestMsgPacket hello( ProtoBufBytes( k_EMsgClientHello ) );
	CTestMsgPacket heartbeat( StructMessageBytes( k_EMsgJobHeartbeat, 1, 2 ) );
	CTestMsgPacket failed( DestJobFailedBytes( 1 ) );
	CTestMsgPacket logon( ProtoBufBytes( k_EMsgClientLogon ) );

	// The job writes its outcome here because it deletes itself when its function returns and
	// cannot be asked afterwards.
	struct Result_t
	{
		bool bDone = false;
		bool bResult = false;
		IMsgNetPacket *pPacket = nullptr;
		int cHeld = 0;
	};
	// Starts a job that pauses in its wait before StartJob returns. The result must outlive the
	// job, and the returned pointer is good only until the message or timeout that ends the wait.
	const auto fnStartWaiter = [ & ]( Result_t &result, int32_t eMsg, int64_t usecTimeout ) {
		CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr, [ &result, eMsg, usecTimeout ]( CTestJob &job ) {
			job.SetYieldInfo( "fetching" );
			result.bResult = job.BYieldingWaitForMsg( &result.pPacket, eMsg, usecTimeout );
			// Counted inside the job, while it still holds what the wait gave it.
			result.cHeld = job.GetNetPacketCount();
			result.bDone = true;
			return true;
		} );
		pJob->StartJob( nullptr );
		return pJob;
	};

	{
		// A heartbeat keeps the wait, its description and its deadline; the message then arrives.
		Result_t result;
		CJob *pJob = fnStartWaiter( result, k_EMsgClientHello, 5000000 );
		// The text joins the name of the awaited message with the yield info in brackets.
		EXPECT_STREQ( pJob->GetWaitDescription().Get(), "Waiting on msg k_EMsgClientHello[fetching]" );
		CSTime::SetServerTimeCur( k_lJobTestStartTime + 3000000 );
		Deliver( *pJob, heartbeat.Get() );
		EXPECT_FALSE( result.bDone );
		EXPECT_STREQ( pJob->GetWaitDescription().Get(), "Waiting on msg k_EMsgClientHello[fetching]" );
		Deliver( *pJob, hello.Get() );
		EXPECT_TRUE( result.bResult );
		EXPECT_EQ( result.pPacket, hello.Get() );
		EXPECT_EQ( result.cHeld, 1 );
	}
	{
		// The deadline after the heartbeat is still the first one.
		CSTime::SetServerTimeCur( k_lJobTestStartTime );
		Result_t result;
		CJob *pJob = fnStartWaiter( result, k_EMsgClientHello, 5000000 );
		CSTime::SetServerTimeCur( k_lJobTestStartTime + 3000000 );
		Deliver( *pJob, heartbeat.Get() );
		// The wait began at +0 with 5000000 microseconds, and the heartbeat came at +3000000. Had
		// it restarted the wait, the deadline would be +8000000; instead the job still waits at
		// +4999999 and gives up at +5000000.
		AdvanceFramesTo( m_JobMgr, k_lJobTestStartTime + 4999999, 1000000 );
		EXPECT_FALSE( result.bDone );
		AdvanceFramesTo( m_JobMgr, k_lJobTestStartTime + 5000000, 1000000 );
		EXPECT_TRUE( result.bDone );
		EXPECT_FALSE( result.bResult );
	}
	{
		Result_t result;
		// Type 0 names no particular message, so there is no mismatch to report; the failure
		// notice nevertheless ends the wait with false instead of being handed over as a message.
		CJob *pJob = fnStartWaiter( result, 0, 0 );
		EXPECT_STREQ( pJob->GetWaitDescription().Get(), "Waiting on msg Unknown (old code pattern doesn't specify what message to expect)[fetching]" );
		Deliver( *pJob, failed.Get() );
		EXPECT_TRUE( result.bDone );
		EXPECT_FALSE( result.bResult );
		EXPECT_EQ( result.cHeld, 0 );
	}
	{
		CAssertCapture asserts;
		Result_t result;
		CJob *pJob = fnStartWaiter( result, k_EMsgClientHello, 0 );
		// A message of another type is not skipped: it ends the wait, unlike the heartbeat above.
		Deliver( *pJob, logon.Get() );
		EXPECT_FALSE( result.bResult );
		EXPECT_EQ( result.pPacket, nullptr );
		EXPECT_EQ( result.cHeld, 0 ) << "the other message is not kept";
		// The assertion gives both types as numbers, while the wait description uses the name.
		const std::string strExpected = "CJob::BYieldingWaitForMsg expected msg " + std::to_string( k_EMsgClientHello ) + " but received " +
			std::to_string( k_EMsgClientLogon );
		EXPECT_EQ( asserts.CountOf( strExpected ), 1 ) << asserts.All();
	}
	{
		Result_t result;
		CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr, [ &result ]( CTestJob &job ) {
			// An abort before the wait makes it return false without pausing, so the job is
			// already done when StartJob returns. A pause here would leave it waiting for a
			// message that is never delivered.
			job.LogAbort( "test" );
			result.bResult = job.BYieldingWaitForMsg( &result.pPacket, k_EMsgClientHello, 0 );
			result.bDone = true;
			return true;
		} );
		pJob->StartJob( nullptr );
		EXPECT_TRUE( result.bDone ) << "no pause";
		EXPECT_FALSE( result.bResult );
	}
	// Each block's job must have ended and let go of its packets, whichever way its wait finished.
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	EXPECT_EQ( m_JobMgr.GetNetPacketsHeldCount(), 0 );
}

TEST_F( JobMsgWaitTest, SeveralMessagesInTurn )
{
	CTestMsgPacket a( ProtoBufBytes( k_EMsgClientHello ) );
	CTestMsgPacket failed( DestJobFailedBytes( 1 ) );
	CTestMsgPacket b( ProtoBufBytes( k_EMsgClientLogon ) );
	CTestMsgPacket c( ProtoBufBytes( k_EMsgClientLogOff ) );
	// Filled with a valid packet beforehand, so that the null expected in the last slot can only
	// have been written by the wait.
	IMsgNetPacket *rgpPackets[ 3 ] = { a.Get(), a.Get(), a.Get() };
	int cReceived = -1;
	bool bResult = true;
	bool bNoneAtOnce = false;
	CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		int cNone = -1;
		// Asking for no messages succeeds without a pause and accepts a null array; the count goes
		// from -1 to 0.
		bNoneAtOnce = job.BYieldingWaitForMsgs( &cNone, 0, nullptr ) && cNone == 0;
		bResult = job.BYieldingWaitForMsgs( &cReceived, 3, rgpPackets );
		// Keeps the job alive after its waits, so that the packets it holds can be examined from
		// outside.
		return job.BYield();
	} );
	pJob->StartJob( nullptr );
	EXPECT_TRUE( bNoneAtOnce );
	// Three deliveries use up the three waits. A goes to slot 0, the failure notice takes no slot,
	// and B goes to slot 1. That leaves two messages of three, a null in slot 2 and false as the
	// result.
	for ( IMsgNetPacket *pPacket : { a.Get(), failed.Get(), b.Get() } )
		Deliver( *pJob, pPacket );
	EXPECT_FALSE( bResult );
	EXPECT_EQ( cReceived, 2 );
	EXPECT_EQ( rgpPackets[ 0 ], a.Get() );
	EXPECT_EQ( rgpPackets[ 1 ], b.Get() );
	EXPECT_EQ( rgpPackets[ 2 ], nullptr );

	// The job no longer waits for a message: C is logged and not taken.
	CScopedRecordingLog log;
	Deliver( *pJob, c.Get() );
	EXPECT_EQ( pJob->GetPauseReason(), k_EJobPauseReasonYield );
	EXPECT_FALSE( pJob->BHoldsNetPacket( c.Get() ) );
	// The "11" is no job number: it is the length of "CMsgTestJob", which stands before the name
	// in the type names of GCC and Clang.
	EXPECT_EQ( log.GroupText( k_ESpewJob ),
		"CJobMgr::PassMsgToJob() job 11CMsgTestJob received unexpected message k_EMsgClientLogOff when paused for Yielding (ready to run)\n" );
	// A and B; neither the failure notice nor the unexpected C is held.
	EXPECT_EQ( m_JobMgr.GetNetPacketsHeldCount(), 2 );
	// Lets the yielding job run to its end, which releases both packets.
	RunYieldPass( m_JobMgr );
	EXPECT_EQ( m_JobMgr.GetNetPacketsHeldCount(), 0 );
}

TEST_F( JobMsgWaitTest, ForcedTimeoutEndsAMessageWait )
{
	bool bResult = true;
	bool bDone = false;
	CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		IMsgNetPacket *pPacket = nullptr;
		bResult = job.BYieldingWaitForMsg( &pPacket, 0, 0 );
		bDone = true;
		return true;
	} );
	const JobID_t jobID = pJob->GetJobID();
	// Created but not started, the job is in no wait that could be ended, so the request is
	// refused.
	EXPECT_FALSE( m_JobMgr.ForceMsgWaitTimeout( jobID ) ) << "not waiting yet";
	pJob->StartJob( nullptr );
	EXPECT_TRUE( m_JobMgr.ForceMsgWaitTimeout( jobID ) );
	// Forcing the timeout does not resume the job inside the call; the manager's next pass over
	// the timeouts does.
	EXPECT_FALSE( bDone );
	RunSleepersAndTimeouts( m_JobMgr );
	EXPECT_TRUE( bDone );
	EXPECT_FALSE( bResult );
}

TEST_F( JobMsgWaitTest, ServiceMethodResponse )
{
	// A null pchAssert means that no assertion may fire. The network log text is compared in full,
	// so an empty text means that nothing may be logged there.
	struct Case_t
	{
		const char *pchName;
		std::vector< std::string > vecResponses;
		bool bResult;
		const char *pchAssert;
		const char *pchNetworkLog;
	};
	const char *pchMethod = "Updater.GetManifest#1";
	const std::string strIgnoring = "CJob::BYieldingWaitForServiceMethodResponse - Received message of type Updater.GetManifest#1 with seqnum 5 while "
									"waiting for service method Updater.GetManifest#1 seqnum 6 - ignoring\n";
	const auto fnBogus = []( int n ) {
		return "CJob::BYieldingWaitForServiceMethodResponse - Received message of type Updater.GetManifest#1 with bogus seqnum " + std::to_string( n ) +
			" while waiting for service method Updater.GetManifest#1 seqnum 6 - failing\n";
	};
	const std::string strBogus7 = fnBogus( 7 );
	const std::string strBogus0 = fnBogus( 0 );
	// The job waits for number 6. A 5 is a late answer to an earlier call and is skipped; 7 and 0
	// cannot be valid and end the wait with a log line. A wrong type or method name ends it with
	// an assertion instead. The table points into the strings above, which must therefore outlive
	// it.
	const Case_t rgCases[] = {
		{ "earlier then expected", { ResponseBytes( 5, pchMethod ), ResponseBytes( 6, pchMethod ) }, true, nullptr, strIgnoring.c_str() },
		{ "future", { ResponseBytes( 7, pchMethod ) }, false, nullptr, strBogus7.c_str() },
		{ "zero", { ResponseBytes( 0, pchMethod ) }, false, nullptr, strBogus0.c_str() },
		{ "not a response", { ResponseBytes( 6, pchMethod, k_EMsgServiceMethod ) }, false,
			"CJob::BYieldingWaitForServiceMethodResponse - Received mismatched message type (146 instead of 147) for service method Updater.GetManifest#1",
			"" },
		{ "no name", { ResponseBytes( 6, nullptr ) }, false,
			"CJob::BYieldingWaitForServiceMethodResponse expected service method Updater.GetManifest#1 but received an empty service method", "" },
		{ "other name", { ResponseBytes( 6, "Updater.Other#1" ) }, false,
			"CJob::BYieldingWaitForServiceMethodResponse expected service method Updater.GetManifest#1 but received service method Updater.Other#1", "" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.pchName );
		CScopedRecordingLog log;
		CAssertCapture asserts;
		bool bDone = false;
		// Starts as the opposite of what is expected, so a job that never stores its result fails
		// the check.
		bool bResult = !c.bResult;
		int cHeld = -1;
		CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
			CProtoBufMsg< void > msgResponse( 0 );
			bResult = job.BYieldingWaitForServiceMethodResponse( msgResponse, pchMethod, 6, 0 );
			cHeld = 0;
			// Counts filled slots, not the length of the list: a slot whose packet was released
			// may be null.
			for ( int i = 0; i < job.GetNetPacketCount(); ++i )
				cHeld += job.GetNetPacket( i ) != nullptr;
			bDone = true;
			return true;
		} );
		pJob->StartJob( nullptr );
		// Keeps the packets until the case is over. Each is allocated on its own, so the vector
		// can grow without moving a packet that the job has been given.
		std::vector< std::unique_ptr< CTestMsgPacket > > vecPackets;
		for ( const std::string &strBytes : c.vecResponses )
		{
			// The job must still be waiting before each delivery: a finished job is deleted and
			// pJob would dangle. In the first case this also proves that number 5 did not end the
			// wait.
			ASSERT_FALSE( bDone );
			vecPackets.push_back( std::make_unique< CTestMsgPacket >( strBytes ) );
			Deliver( *pJob, vecPackets.back()->Get() );
		}
		ASSERT_TRUE( bDone );
		EXPECT_EQ( bResult, c.bResult );
		EXPECT_EQ( cHeld, 0 ) << "the response is not kept";
		EXPECT_EQ( asserts.Count(), c.pchAssert ? 1 : 0 ) << asserts.All();
		if ( c.pchAssert )
		{
			EXPECT_EQ( asserts.CountOf( c.pchAssert ), 1 ) << asserts.All();
		}
		EXPECT_EQ( log.GroupText( k_ESpewNetwork ), c.pchNetworkLog );
	}
}

TEST_F( JobMsgWaitTest, ServiceMethodDeadlineUsedUpByEarlierResponsesFails )
{
	bool bDone = false;
	bool bResult = true;
	CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		CProtoBufMsg< void > msgResponse( 0 );
		// The limit covers the whole call, not each response separately.
		bResult = job.BYieldingWaitForServiceMethodResponse( msgResponse, "Updater.GetManifest#1", 6, 1000000 );
		bDone = true;
		return true;
	} );
	pJob->StartJob( nullptr );
	CTestMsgPacket early( ResponseBytes( 5, "Updater.GetManifest#1" ) );
	// The skipped response arrives exactly at the deadline: 1000000 - 1000000 leaves 0
	// microseconds. The job has to fail during this delivery; no later frame is run that could end
	// another wait.
	CSTime::SetServerTimeCur( k_lJobTestStartTime + 1000000 );
	Deliver( *pJob, early.Get() );
	EXPECT_TRUE( bDone ) << "no wait beyond the deadline";
	EXPECT_FALSE( bResult );
}

TEST_F( JobMsgWaitTest, RepliesAndFailureNotices )
{
	CMemoryNetCore core;
	CMemoryTCPPair pair( core );
	CMemoryNetConnection *pClient = pair.m_pClient;
	CMemoryNetConnection *pHost = pair.m_pHost;
	// What is sent over one connection lands in the inbox of the other: bytes sent on hClient are
	// found in pHost->m_strInbox.
	const HConnection hClient = pClient->GetHConnection();
	const HConnection hHost = pHost->GetHConnection();

	struct Case_t
	{
		const char *pchName;
		bool bReplyToFirst;
		bool bAbort;
		std::string strToHost;   // what the client connection sent
		std::string strToClient; // what the host connection sent
	};
	// The target 0x1111 in the header is what ties this reply to the first waiting job.
	const std::string strReply = StructMessageBytes( k_EMsgClientHello, 0x1111, 0x77, "ok" );
	// Job 0x1111 waits behind the client connection and 0x2222 behind the host connection. Ending
	// without a reply sends each its own notice; a reply to 0x1111 takes the place of that job's
	// notice and leaves the other's; an aborted job sends neither.
	const Case_t rgCases[] = {
		{ "two dependents", false, false, DestJobFailedBytes( 0x1111 ), DestJobFailedBytes( 0x2222 ) },
		{ "one replied to", true, false, strReply, DestJobFailedBytes( 0x2222 ) },
		{ "aborted", false, true, "", "" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.pchName );
		// The connections are shared by the cases, so bytes left from the previous one would spoil
		// the comparison.
		pClient->m_strInbox.clear();
		pHost->m_strInbox.clear();
		CTestMsgPacket start( ProtoBufBytes( k_EMsgClientHello ), hClient );
		CTestMsgPacket request( StructMessageBytes( k_EMsgClientLogon, 0, 0x2222 ), hHost );
		CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
			IMsgNetPacket *pPacket = nullptr;
			job.BYieldingWaitForMsg( &pPacket, k_EMsgClientLogon, 0 );
			if ( c.bReplyToFirst )
				CJob::BAsyncSendReply( strReply.data(), uint32_t( strReply.size() ), hClient );
			if ( c.bAbort )
				job.LogAbort( "test" );
			return true;
		} );
		// Must come before StartJob: it records the job that is owed an answer and the connection
		// over which to reach it.
		pJob->InitFromNetworkMsg( start.Get(), JobID_t( 0x1111 ), false );
		pJob->StartJob( nullptr );
		// So far just 0x1111; the request delivered next adds 0x2222 as the second.
		EXPECT_EQ( pJob->GetDependentJobCount(), 1 );
		// The job runs to its end inside this call, so the notices are already in the inboxes when
		// it returns.
		Deliver( *pJob, request.Get(), JobID_t( 0x2222 ) );
		EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
		EXPECT_EQ( pHost->m_strInbox, c.strToHost );
		EXPECT_EQ( pClient->m_strInbox, c.strToClient );
	}
	{
		CAssertCapture asserts;
		// Three bytes do not even cover the 4-byte message type, let alone the target job after
		// it.
		EXPECT_FALSE( CJob::BAsyncSendReply( "\x01\x02\x03", 3, hClient ) ) << "too short to name a target";
		EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
	}
	const std::string strNotice = DestJobFailedBytes( 0x1111 );
	// 4 bytes of type, two job numbers of 8 bytes and 1 byte of body make 21. The type is stored
	// lowest byte first, and the length 4 is passed because the text contains zero bytes.
	EXPECT_EQ( strNotice.size(), 21u );
	EXPECT_EQ( strNotice.substr( 0, 4 ), std::string( "\x71\0\0\0", 4 ) );
}

TEST_F( JobMsgWaitTest, ForwardedMessageReplyIsRelayedToTheSource )
{
	CMemoryNetCore core;
	CMemoryTCPPair pair( core );
	CMemoryNetConnection *pClient = pair.m_pClient;
	CMemoryNetConnection *pHost = pair.m_pHost;

	// The request came from job 0x3333 on the client connection; it goes on over the host connection.
	CTestMsgPacket request( StructMessageBytes( k_EMsgClientLogon, 0, 0x3333, "req" ), pClient->GetHConnection() );
	bool bResult = false;
	CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		// A view of the packet that started the job, so InitFromNetworkMsg has to run before
		// StartJob.
		CMsgBase_t< StructMsgHdr_t > msg( 0, job.GetStartingNetPacket() );
		bResult = job.BYieldingForwardMsgAndRelayReply( msg, pHost->GetHConnection() );
		return true;
	} );
	// Read while the job surely exists; it is needed for the expected bytes and as the target of
	// the answer.
	const uint64_t ulJobID = pJob->GetJobID().ToUint64();
	pJob->InitFromNetworkMsg( request.Get(), JobID_t( 0x3333 ), false );
	pJob->StartJob( nullptr );
	// The source changes from 0x3333 to this job's number, so that the answer comes back here;
	// type, target and body stay as they were.
	EXPECT_EQ( pClient->m_strInbox, StructMessageBytes( k_EMsgClientLogon, 0, ulJobID, "req" ) ) << "forwarded as this job";

	// The answer comes from 0x4444 to this job. Relaying changes only the target, to 0x3333, so
	// the requester sees 0x4444 as the sender.
	CTestMsgPacket reply( StructMessageBytes( k_EMsgClientHello, ulJobID, 0x4444, "answer" ) );
	Deliver( *pJob, reply.Get() );
	EXPECT_TRUE( bResult );
	// The relayed answer and no failure notice: the requester got its reply.
	EXPECT_EQ( pHost->m_strInbox, StructMessageBytes( k_EMsgClientHello, 0x3333, 0x4444, "answer" ) );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}

TEST_F( JobMsgWaitTest, TypedWaitsBindTheMessageToThePacket )
{
	// The bodies are 4 bytes and 1 byte long, to fit and to miss a 4-byte structure. The handles
	// 12, 13 and 14 merely let the test see that each message takes over its packet's connection.
	CTestMsgPacket logon( StructMessageBytes( k_EMsgClientLogon, 1, 2, "body" ), 12 );
	CTestMsgPacket shortLogon( StructMessageBytes( k_EMsgClientLogon, 1, 2, "b" ), 12 );
	CTestMsgPacket clientLogon( ClientStructMessageBytes( k_EMsgClientLogon, 1, 2, 3, 4, k_ubClientStructMsgHdrCanary, "body" ), 13 );
	CTestMsgPacket hello( ProtoBufBytes( k_EMsgClientHello ), 14 );
	// Holds what was read from a message, because the messages are locals of the job function and
	// are gone when the checks run.
	struct Bound_t
	{
		bool bResult = false;
		const uint8_t *pubPkt = nullptr;
		bool bOwns = true;
		bool bTooSmall = false;
		HConnection hConnection = 0;
		uint32_t eMsg = 0;
	};
	Bound_t structSent, structShort, clientStruct, protoBuf;
	CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		{
			// Built as a message to send, with a type and a 4-byte structure. Receiving into it
			// asserts, yet the wait still succeeds and binds it to the packet.
			CStructMsgBase msg( 4, k_EMsgClientLogon );
			structSent.bResult = job.BYieldingWaitForMsg( msg, k_EMsgClientLogon, 0 );
			structSent = { structSent.bResult, msg.PubPkt(), msg.BOwnsPkt(), msg.BPacketTooSmall(), msg.GetHConnection(), msg.GetEMsg() };
		}
		{
			CStructMsgBase msg;
			structShort.bResult = job.BYieldingWaitForMsg( msg, k_EMsgClientLogon, 0 );
			structShort = { structShort.bResult, msg.PubPkt(), msg.BOwnsPkt(), msg.BPacketTooSmall(), msg.GetHConnection(), msg.GetEMsg() };
		}
		{
			CClientStructMsgBase msg;
			clientStruct.bResult = job.BYieldingWaitForMsg( msg, k_EMsgClientLogon, 0 );
			clientStruct = { clientStruct.bResult, msg.PubPkt(), msg.BOwnsPkt(), msg.BPacketTooSmall(), msg.GetHConnection(), msg.GetEMsg() };
		}
		CProtoBufMsg< void > msg( 0 );
		protoBuf.bResult = job.BYieldingWaitForMsg( msg, k_EMsgClientHello, 0 );
		protoBuf.eMsg = msg.GetEMsg();
		protoBuf.hConnection = msg.GetHConnection();
		return true;
	} );
	pJob->StartJob( nullptr );
	// Set up after the job has started, so just the deliveries are covered; the assertion for the
	// first message fires when the packet is bound, not when the message is built.
	CAssertCapture asserts;
	// Each delivery carries the job on to its next wait, so the packets must come in the order of
	// the waits in its function.
	Deliver( *pJob, logon.Get() );
	EXPECT_EQ( asserts.CountOf( "Message k_EMsgClientLogon constructed to be sent but was received instead. Use the default constructor instead." ), 1 )
		<< asserts.All();
	Deliver( *pJob, shortLogon.Get() );
	EXPECT_EQ( asserts.CountOf( "!m_cubPkt || ( m_cubPkt >= ( m_cubMsgHdr + m_cubStruct ) )" ), 0 ) << "a default message has no structure";
	Deliver( *pJob, clientLogon.Get() );
	Deliver( *pJob, hello.Get() );
	// Still the one from the first message: the other three bind without a complaint.
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();

	EXPECT_TRUE( structSent.bResult );
	// The message points at the packet's own bytes and does not own them, so the packet has to
	// outlive any use of the message.
	EXPECT_EQ( structSent.pubPkt, logon.Get()->PubData() );
	EXPECT_FALSE( structSent.bOwns );
	EXPECT_FALSE( structSent.bTooSmall );
	EXPECT_EQ( structSent.hConnection, 12u );
	EXPECT_TRUE( structShort.bResult );
	EXPECT_EQ( structShort.pubPkt, shortLogon.Get()->PubData() );
	EXPECT_TRUE( clientStruct.bResult );
	EXPECT_EQ( clientStruct.pubPkt, clientLogon.Get()->PubData() );
	EXPECT_EQ( clientStruct.eMsg, uint32_t( k_EMsgClientLogon ) );
	EXPECT_EQ( clientStruct.hConnection, 13u );
	EXPECT_TRUE( protoBuf.bResult );
	EXPECT_EQ( protoBuf.eMsg, uint32_t( k_EMsgClientHello ) );
	EXPECT_EQ( protoBuf.hConnection, 14u );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}

TEST_F( JobMsgWaitTest, AStructureLongerThanThePacketIsReported )
{
	CTestMsgPacket first( StructMessageBytes( k_EMsgClientLogon, 1, 2, "body" ) );
	CTestMsgPacket shortLogon( StructMessageBytes( k_EMsgClientLogon, 1, 2, "b" ) );
	bool bTooSmall = false;
	bool bResult = false;
	CMsgTestJob *pJob = new CMsgTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
		// A view with a 4-byte structure, bound again to a packet with a 1-byte body.
		CStructMsgBase msg( 4, first.Get() );
		// The message keeps its 4-byte structure size when it is bound to the new packet.
		bResult = job.BYieldingWaitForMsg( msg, k_EMsgClientLogon, 0 );
		bTooSmall = msg.BPacketTooSmall();
		return true;
	} );
	pJob->StartJob( nullptr );
	CAssertCapture asserts;
	Deliver( *pJob, shortLogon.Get() );
	// The packet has 20 + 1 = 21 bytes, while the header and the structure need 20 + 4 = 24.
	EXPECT_EQ( asserts.CountOf( "!m_cubPkt || ( m_cubPkt >= ( m_cubMsgHdr + m_cubStruct ) )" ), 1 ) << asserts.All();
	// A short packet does not fail the wait; the caller has to ask BPacketTooSmall before reading
	// the structure.
	EXPECT_TRUE( bResult );
	EXPECT_TRUE( bTooSmall );
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}
