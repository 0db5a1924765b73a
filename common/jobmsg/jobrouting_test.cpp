// The manager's routing of received messages: replies to waiting jobs, new jobs of the registered
// types by target job name or message id, filters, failing factories, orphans, and the first route's
// link of the types to the message list.
#include "common/jobs/jobmgr.h"

#include <gtest/gtest.h>

#include <string>

#include "common/jobmsg/testsupport/msgtestjob.h"
#include "common/logging/testsupport/recordinglog.h"
#include "common/msg/messagelist.h"
#include "common/msgprotobuf/protobufarena.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// An id that the message list does not know, used to reach the branch that logs an undeclared
// message.
constexpr int32_t k_EMsgUndeclaredForTest = 0x0FFFFF0;

// The job context the tests route with is the manager the new job belongs to; the job takes its type.
template < JobType_t *pJobType >
CJob *MakeRoutedJob( void *pvJobContext, uintptr_t )
{
	CJob *pJob = new CMsgTestJob( *static_cast< CJobMgr * >( pvJobContext ) );
	// The factory's parameters do not carry the type, so it comes in as a template argument and
	// each type gets its own factory.
	pJob->SetJobType( pJobType );
	return pJob;
}

// Stands for a factory that fails, so that routing has to report it and return false.
CJob *MakeNoJob( void *, uintptr_t )
{
	return nullptr;
}

bool RefuseMessage( void *, IMsgNetPacket * )
{
	return false;
}

// Each type passes its own address to its factory, which works because the address of a static
// object is a constant. This type and the next share a message id and differ only in the routing
// kind.
JobType_t s_typeHello( "CJobRoutedHello", k_EMsgClientHello, 0, MakeRoutedJob< &s_typeHello > );
JobType_t s_typeHelloKind1( "CJobRoutedHelloKind1", k_EMsgClientHello, 1, MakeRoutedJob< &s_typeHelloKind1 > );
// Has message id 0 and is meant to be found by its name. s_typeServiceById takes the same kind of
// message when the name is unknown.
JobType_t s_typeServiceByName( "Updater.GetManifest#1", 0, 0, MakeRoutedJob< &s_typeServiceByName > );
JobType_t s_typeServiceById( "CJobRoutedServiceMethod", k_EMsgServiceMethod, 0, MakeRoutedJob< &s_typeServiceById > );
JobType_t s_typeFiltered( "CJobRoutedFiltered", k_EMsgClientLogOff, 0, MakeRoutedJob< &s_typeFiltered >, RefuseMessage );
JobType_t s_typeNoFactory( "CJobRoutedNoFactory", k_EMsgClientHeartBeat, 0, MakeNoJob );
JobType_t s_typeUndeclared( "CJobRoutedUndeclared", k_EMsgUndeclaredForTest, 0, MakeRoutedJob< &s_typeUndeclared > );

class JobRoutingTest : public ::testing::Test
{
protected:
	// Linking happens once per process, so it is undone before and after each test; otherwise only
	// the first test would see a first route.
	JobRoutingTest() { CJobMgr::ResetJobTypeMessageInfoForTesting(); }
	~JobRoutingTest() override
	{
		// The new jobs run and end.
		CFrameTimeLimit limit( k_cMicroSecJobTestBudget );
		// The destructor's body runs before the members are destroyed, so the manager is still
		// there to run the jobs. They have to end first, since each holds its starting packet
		// until then.
		m_JobMgr.BRunNewJobsFromNetMessages( &limit );
		// Their starting packets went to the deletion queue after the tests' own packets drained it.
		CSTime::AdvanceServerTimeCur( static_cast< int32_t >( k_cMicroSecNetPacketDeleteDelay ) );
		// Frees only packets whose delay has passed, which is why the clock is moved first.
		FreeDeletedPackets();
		CJobMgr::ResetJobTypeMessageInfoForTesting();
		ResetProtobufArenasForTesting();
	}

	bool Route( IMsgNetPacket *pPacket, JobID_t jobIDTarget, int nSenderID = -1, int32_t nRoutingKind = 0, int32_t eMsg = 0 )
	{
		// An eMsg of 0 means the packet's own id; another value makes the routing information
		// differ from the packet. The source is nil, so the jobs started here owe no answer and
		// send no failure notice.
		const JobMsgInfo_t info{ k_GIDNil, jobIDTarget, eMsg ? eMsg : int32_t( pPacket->GetEMsg() ), nRoutingKind };
		return m_JobMgr.BRouteMsgToJob( &m_JobMgr, pPacket, info, nSenderID );
	}

	CScopedSpewGroupLevels m_levels{ k_ESpewJob, 5, 5 };
	CJobTestClock m_clock;
	CJobMgr m_JobMgr;
};

// The name of the routed job the manager has; null without one.
const char *NewJobName( CJobMgr &jobMgr )
{
	// The tests compare this after checking that there is exactly one job; with several, the last
	// match in the list would win.
	const char *pchName = nullptr;
	for ( const char *pchCandidate : { "CJobRoutedHello", "CJobRoutedHelloKind1", "Updater.GetManifest#1", "CJobRoutedServiceMethod", "CJobRoutedFiltered",
			  "CJobRoutedUndeclared" } )
	{
		if ( jobMgr.BHasJobNamed( pchCandidate ) )
			pchName = pchCandidate;
	}
	return pchName;
}
} // namespace

// Routes one message to a waiting job under four pairs of sender and expected sender. -1 on either
// side matches, 5 with 5 matches, and 5 with 6 is refused and starts a new job instead.
TEST_F( JobRoutingTest, ReplyReachesTheWaitingJobOnlyFromTheExpectedSender )
{
	struct Case_t
	{
		int nSenderID;
		int32_t nWaitingOn;
		bool bDelivered;
	};
	const Case_t rgCases[] = {
		{ -1, 7, true },
		{ 5, -1, true },
		{ 5, 5, true },
		{ 5, 6, false },
	};
	CTestMsgPacket hello( ProtoBufBytes( k_EMsgClientHello ) );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( testing::Message() << "sender " << c.nSenderID << " waiting on " << c.nWaitingOn );
		bool bReceived = false;
		CMsgTestJob *pWaiter = new CMsgTestJob( m_JobMgr, [ & ]( CTestJob &job ) {
			IMsgNetPacket *pPacket = nullptr;
			// The timeout of 0 means no deadline, so a waiter that gets nothing stays paused until
			// the test removes it.
			bReceived = job.BYieldingWaitForMsg( &pPacket, k_EMsgClientHello, 0 );
			return true;
		}, "Waiter" );
		// Set before the start, because StartJob runs the job straight into its wait.
		pWaiter->SetWaitingOnMessageFrom( c.nWaitingOn );
		const JobID_t waiterID = pWaiter->GetJobID();
		pWaiter->StartJob( nullptr );

		CScopedRecordingLog log;
		CAssertCapture asserts;
		// True for the refused message too, since a new job of the type registered for it takes
		// it.
		EXPECT_TRUE( Route( hello.Get(), waiterID, c.nSenderID ) );
		EXPECT_EQ( bReceived, c.bDelivered );
		if ( c.bDelivered )
		{
			EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
			// Delivery resumes the waiter inside Route, and it finishes there, so no job is left.
			EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
			continue;
		}
		EXPECT_EQ( asserts.CountOf( "failed to correctly set CJob::SetWaitingOnMessageFrom() when waiting for client message k_EMsgClientHello" ), 1 )
			<< asserts.All();
		EXPECT_EQ( log.GroupText( k_ESpewJob ),
			"Could not find job for received 'k_EMsgClientHello' (" + std::to_string( k_EMsgClientHello ) + ").  Will attempt to spawn a new job.\n" );
		// The waiter, still paused, and the new job, queued but not yet run. The fixture's
		// destructor runs the second one.
		EXPECT_EQ( m_JobMgr.GetJobCount(), 2 );
		EXPECT_TRUE( m_JobMgr.BHasJobNamed( "CJobRoutedHello" ) );
		// The waiter writes to bReceived of this pass, so it must be gone before the pass ends.
		pWaiter->AbandonAndDelete();
	}
}

// Shows the order of the search: a known name wins for a message routable by name, an unknown one
// falls back to the id, and a name on any other message is ignored. The routing kind then chooses
// between the two types for the same id.
TEST_F( JobRoutingTest, NewJobsByNameOrByMessageId )
{
	CMsgProtoBufHeader hdrNamed;
	hdrNamed.set_target_job_name( "Updater.GetManifest#1" );
	CMsgProtoBufHeader hdrUnknownName;
	hdrUnknownName.set_target_job_name( "Updater.Unknown#1" );
	struct Case_t
	{
		const char *pchName;
		std::string strBytes;
		int32_t nRoutingKind;
		const char *pchJob;
	};
	const Case_t rgCases[] = {
		{ "name of a routable-by-name message", ProtoBufMessageBytes( k_EMsgServiceMethod, hdrNamed ), 0, "Updater.GetManifest#1" },
		{ "name of no type", ProtoBufMessageBytes( k_EMsgServiceMethod, hdrUnknownName ), 0, "CJobRoutedServiceMethod" },
		{ "name on a message not routed by name", ProtoBufMessageBytes( k_EMsgClientHello, hdrNamed ), 0, "CJobRoutedHello" },
		{ "routing kind", ProtoBufMessageBytes( k_EMsgClientHello, hdrNamed ), 1, "CJobRoutedHelloKind1" },
		{ "struct message by id", StructMessageBytes( k_EMsgClientHello, ~0ull, ~0ull ), 0, "CJobRoutedHello" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.pchName );
		CTestMsgPacket packet( c.strBytes );
		CAssertCapture asserts;
		EXPECT_TRUE( Route( packet.Get(), k_GIDNil, -1, c.nRoutingKind ) );
		EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
		// An ASSERT, because the name checked next means something only when there is exactly one
		// job.
		ASSERT_EQ( m_JobMgr.GetJobCount(), 1 );
		EXPECT_STREQ( NewJobName( m_JobMgr ), c.pchJob );
		// Routing just queues the job. Running it here empties the manager, so the next case can
		// expect a count of 1 again.
		CFrameTimeLimit limit( k_cMicroSecJobTestBudget );
		m_JobMgr.BRunNewJobsFromNetMessages( &limit );
		EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	}
}

// Covers the ways a message can end without a job: refused by a filter, a factory that gives
// nothing, no registered type, and a target job that is gone.
TEST_F( JobRoutingTest, FiltersFactoriesAndMessagesNobodyHandles )
{
	CTestMsgPacket logOff( ProtoBufBytes( k_EMsgClientLogOff ) );
	CTestMsgPacket heartBeat( ProtoBufBytes( k_EMsgClientHeartBeat ) );
	CTestMsgPacket logon( ProtoBufBytes( k_EMsgClientLogon ) );
	CTestMsgPacket legacy( ProtoBufBytes( k_EMsgClientServiceMethodLegacy ) );

	CAssertCapture asserts;
	EXPECT_TRUE( Route( logOff.Get(), k_GIDNil ) ) << "the filter consumed it";
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
	// Unlike the filter's refusal, a factory without a job is reported as a failure, with an
	// assert that names the message id.
	EXPECT_FALSE( Route( heartBeat.Get(), k_GIDNil ) );
	EXPECT_EQ( asserts.CountOf( "Job factory did not create CJob for message " + std::to_string( k_EMsgClientHeartBeat ) ), 1 ) << asserts.All();

	EXPECT_FALSE( Route( logon.Get(), k_GIDNil ) ) << "nobody handles it";
	CScopedRecordingLog log;
	// The same message that returned false without a target returns true with one, because it is
	// now counted as an orphan.
	EXPECT_TRUE( Route( logon.Get(), JobID_t( 0x5150 ) ) ) << "a reply to a job that is gone";
	EXPECT_TRUE( Route( logon.Get(), JobID_t( 0x5151 ) ) );
	// Orphans are counted by message id, so two different missing targets add up to 2.
	EXPECT_EQ( m_JobMgr.GetOrphanMessageCount( k_EMsgClientLogon ), 2 );
	EXPECT_NE( log.GroupText( k_ESpewJob ).find( "Could not find job for received 'k_EMsgClientLogon'" ), std::string::npos );

	// Earlier steps have already raised asserts, so the check below compares with this count and
	// not with 0.
	const int cBefore = asserts.Count();
	EXPECT_FALSE( Route( legacy.Get(), k_GIDNil, -1, 0, k_EMsgServiceMethodCallFromClient ) );
	EXPECT_EQ( asserts.Count(), cBefore ) << "the legacy id passes as a client call" << asserts.All();
	// The packet and the routing information disagree, which asserts once. Routing then goes by
	// the id in the information, whose type has the refusing filter, so still no job appears.
	Route( logon.Get(), k_GIDNil, -1, 0, k_EMsgClientLogOff );
	EXPECT_EQ( asserts.CountOf( "pNetPacket->GetEMsg() == jobMsgInfo.m_EMsg" ), 1 ) << asserts.All();
	EXPECT_EQ( m_JobMgr.GetJobCount(), 0 );
}

// Checks that the types have no message-list entry before the first route and have it afterwards,
// even when the routed message itself finds no type.
TEST_F( JobRoutingTest, FirstRouteLinksTheTypesToTheMessageList )
{
	EXPECT_EQ( s_typeHello.m_pCreationMessageInfo, nullptr );
	CTestMsgPacket logon( ProtoBufBytes( k_EMsgClientLogon ) );
	CScopedRecordingLog log;
	// No type handles this message, so the result is false; the linking comes before the search
	// and happens all the same.
	EXPECT_FALSE( Route( logon.Get(), k_GIDNil ) );
	EXPECT_TRUE( CJobMgr::BInittedJobTypeMessageInfo() );
	const MessageInfo_t *pHelloInfo = GMessageList().GetMessageInfo( static_cast< uint32_t >( k_EMsgClientHello ) );
	EXPECT_EQ( s_typeHello.m_pCreationMessageInfo, pHelloInfo );
	EXPECT_EQ( s_typeHello.m_pNumCurrentJobs, &GMessageList().GetMessageInfo( static_cast< uint32_t >( k_EMsgClientHello ) )->cJobsRunning );
	EXPECT_EQ( s_typeUndeclared.m_pCreationMessageInfo, nullptr );
	// The whole text is compared, so this also shows that no other registered type lacks its
	// declaration.
	EXPECT_EQ( log.GroupText( k_ESpewJob ), "Message type " + std::to_string( k_EMsgUndeclaredForTest ) +
												 " wasn't declared, but we registered job CJobRoutedUndeclared to handle it?\n" );

	// A job of a linked type counts itself in the message list while it lives.
	CTestMsgPacket hello( ProtoBufBytes( k_EMsgClientHello ) );
	// The message list is shared by the whole process, so the checks compare with the count found
	// here.
	const int32_t cRunningBefore = pHelloInfo->cJobsRunning;
	EXPECT_TRUE( Route( hello.Get(), k_GIDNil ) );
	// The job counts as running as soon as it is created, although it is still queued.
	EXPECT_EQ( pHelloInfo->cJobsRunning, cRunningBefore + 1 );
	CFrameTimeLimit limit( k_cMicroSecJobTestBudget );
	m_JobMgr.BRunNewJobsFromNetMessages( &limit );
	EXPECT_EQ( pHelloInfo->cJobsRunning, cRunningBefore );

	CAssertCapture asserts;
	// Registering a type after the first route asserts, as linking would not reach it any more. It
	// is static because its address is a template argument, and the capture above must exist
	// before it is constructed.
	static JobType_t s_typeLate( "CJobRoutedLate", 0, 0, MakeRoutedJob< &s_typeLate > );
	EXPECT_EQ( asserts.CountOf( "!s_bInittedJobTypeMessageInfo" ), 1 ) << asserts.All();
}
