// A job's held messages, its start from a message with the caller deadline the message carries, the
// body of its starting message, and what the end of a job does with both: failure notices to the jobs
// still waiting for its reply, then the release of what it held.
#include "common/jobmsg/jobnetpackets.h"

#include <google/protobuf/message.h>

#include "common/jobs/jobmgr.h"
#include "common/msg/messagelist.h"
#include "common/msgprotobuf/protobufmsg.h"
#include "common/net/net.h"
#include "common/netpacket_legacy_struct/msgbase.h"
#include "schema/enums_clientserver.pb.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

namespace
{
// 43200000 ms is 12 hours. The limit itself is accepted; a message asking for more leaves the job
// without a caller deadline.
constexpr int64_t k_cMSMaxCallerDeadline = 43200000;
// The failure notice has an empty body structure of one byte; the builder reserves room beyond it.
constexpr uint32_t k_cubDestJobFailedBody = 1;
constexpr uint32_t k_cubDestJobFailedReserve = 64;

// Shared by the whole process: the assert for a zero timeout fires once, while the abort that goes
// with it is decided for each job.
bool s_bReportedZeroTimeout = false;

// The counterpart of StartingMsgBodyForMsgs, which creates the body on the heap with New().
void DeleteMsgBody( google::protobuf::Message *pBody )
{
	delete pBody;
}
} // namespace

// AddNetPacket calls this before it creates a job's message list, so the end-of-job hook is in
// place before there is a list to free. Later calls return at the first test.
void CJob::InstallJobMsgHooks()
{
	if ( GetJobMsgHooks().m_pfnOnJobEnd )
		return;
	JobMsgHooks_t hooks;
	hooks.m_pfnOnJobEnd = OnJobEndForMsgs;
	hooks.m_pfnGetStartingMsgBody = StartingMsgBodyForMsgs;
	hooks.m_pfnDeleteMsgBody = DeleteMsgBody;
	hooks.m_pfnValidateNetPackets = ValidateNetPacketsForMsgs;
	SetJobMsgHooks( hooks );
}

// Needs a job that has a message list: m_pNetPackets is used without a null test.
void CJob::ValidateNetPacketsForMsgs( CJob &job, CValidator &validator )
{
	job.m_pNetPackets->m_vecNetPackets.Validate( validator, "m_vecNetPackets" );
}

// Adds one reference and raises the manager's count by one; ReleaseNetPacket and the end of the
// job take both back.
void CJob::AddNetPacket( IMsgNetPacket *pNetPacket, JobID_t jobIDSource )
{
	AssertMsg( pNetPacket, "pNetPacket" );
	if ( !pNetPacket )
		return;
	InstallJobMsgHooks();
	if ( !m_pNetPackets )
		m_pNetPackets = new CJobNetPackets;
	m_pNetPackets->m_vecNetPackets.Append( CSmartPtr< IMsgNetPacket >( pNetPacket ) );
	m_pJobMgr->AddNetPacketsHeld( 1 );
	// The connection is stored so that the failure notice can reach the waiting job. A second
	// message from the same source replaces the entry, so that job gets one notice at most. A nil
	// source means that no job waits for an answer.
	if ( jobIDSource != k_GIDNil )
		m_mapJobsDependentOnUs.InsertOrReplace( jobIDSource, pNetPacket->GetHConnection() );
}

void CJob::ReleaseNetPacket( IMsgNetPacket *pNetPacket )
{
	CUtlVector< CSmartPtr< IMsgNetPacket > > *pvec = m_pNetPackets ? &m_pNetPackets->m_vecNetPackets : nullptr;
	for ( int i = 0; pNetPacket && pvec && i < pvec->Count(); ++i )
	{
		if ( ( *pvec )[ i ].Get() != pNetPacket )
			continue;
		// Index 0 is kept even if its message came through AddNetPacket and not as the starting
		// one. The emptied place still counts, and OnJobEndForMsgs subtracts it with the others.
		if ( i == 0 )
		{
			// The starting message keeps its place, so the counts stay as they are.
			if ( m_pStartNetPacket == pNetPacket )
				m_pStartNetPacket = nullptr;
			( *pvec )[ 0 ].SafeRelease();
			return;
		}
		( *pvec )[ i ] = ( *pvec )[ pvec->Count() - 1 ];
		// The last message has just been copied over the released one, so the order is not kept:
		// start, a, b, c without a becomes start, c, b. Indexes taken before a release may then
		// name another message.
		pvec->Remove( pvec->Count() - 1 );
		m_pJobMgr->AddNetPacketsHeld( -1 );
		return;
	}
	// Reached for a null pointer, for a job without a list and for a packet that is not in it.
	// Nothing has changed by then.
	AssertMsg( false, "Job failed trying to release a CNetPacket it doesn't own" );
}

bool CJob::BHoldsNetPacket( IMsgNetPacket *pNetPacket ) const
{
	// Null is refused up front, as it would otherwise match the emptied first place.
	if ( !m_pNetPackets || !pNetPacket )
		return false;
	for ( const CSmartPtr< IMsgNetPacket > &held : m_pNetPackets->m_vecNetPackets )
	{
		if ( held.Get() == pNetPacket )
			return true;
	}
	return false;
}

// Includes the first place after its message was released, so the number can be one above the
// messages really held.
int CJob::GetNetPacketCount() const
{
	return m_pNetPackets ? m_pNetPackets->m_vecNetPackets.Count() : 0;
}

IMsgNetPacket *CJob::GetNetPacket( int i ) const
{
	return m_pNetPackets && i >= 0 && i < m_pNetPackets->m_vecNetPackets.Count() ? m_pNetPackets->m_vecNetPackets[ i ].Get() : nullptr;
}

// Makes the packet the job's first message and takes the caller deadline from it. The job must
// hold no messages and have no start message yet.
void CJob::InitFromNetworkMsg( IMsgNetPacket *pNetPacket, JobID_t jobIDSource, bool bRunJobFromMsgEntryPoint )
{
	AssertMsg( GetNetPacketCount() == 0, "m_vecNetPackets.Count() == 0" );
	AssertMsg( !m_bHasStartMsg, "!m_bHasStartMsg" );
	m_bHasStartMsg = true;
	AssertMsg( !m_bRunJobFromMsgEntryPoint, "!m_bRunJobFromMsgEntryPoint" );
	m_bRunJobFromMsgEntryPoint = bRunJobFromMsgEntryPoint;
	AddNetPacket( pNetPacket, jobIDSource );
	// A count of 1 shows that the packet landed at index 0, the place reserved for the starting
	// message.
	if ( pNetPacket && GetNetPacketCount() == 1 )
		m_pStartNetPacket = pNetPacket;
	if ( !pNetPacket )
		return;

	const int64_t msTimeout = pNetPacket->GetTimeoutMS();
	// A negative value means that the message sets no deadline.
	if ( msTimeout < 0 )
		return;
	if ( msTimeout > k_cMSMaxCallerDeadline )
	{
		AssertMsg( false, "Ignoring attempt to set suspicious caller deadline %lldms from now", ( long long )msTimeout );
		return;
	}
	if ( msTimeout > 0 )
	{
		// Milliseconds to microseconds: the largest accepted value, 43200000, becomes 43200000000,
		// which needs the 64-bit type.
		SetCallerDeadlineMicroseconds( msTimeout * 1000 );
		return;
	}
	if ( !s_bReportedZeroTimeout )
	{
		s_bReportedZeroTimeout = true;
		AssertMsg( false, "Received a message with timeout=0.  Caller should not have sent it" );
	}
	// A job that gives a reason against aborting on the caller deadline carries on without one.
	if ( !GetNoAbortOnCallerDeadlineReason() )
		LogAbort( "Starting packet has timeout of 0?  Caller should not have sent it!" );
}

// The message has to be held before the job is queued, because the queued job reads it when it
// runs later.
void CJob::StartJobFromNetworkMsg( IMsgNetPacket *pNetPacket, JobID_t jobIDSource )
{
	InitFromNetworkMsg( pNetPacket, jobIDSource, true );
	StartJobQueued( true );
}

// Returns a new body that the caller owns. The result is null if the type has no prototype, if the
// starting message is absent, released or not protobuf, or if the body does not parse.
google::protobuf::Message *CJob::StartingMsgBodyForMsgs( CJob &job )
{
	const MessageInfo_t *pInfo = job.GetCreationMessageInfo();
	if ( !pInfo || !pInfo->pBodyPrototype )
		return nullptr;
	IMsgNetPacket *pPacket = job.GetStartingNetPacket();
	if ( !pPacket || pPacket->GetEMsgFormatType() != k_EMsgFormatTypeProtocolBuffer )
		return nullptr;
	// A message without a body class, used just to find where the body bytes start and how many
	// there are.
	CProtoBufMsg< void > msg( pPacket );
	if ( !msg.BIsValid() )
		return nullptr;
	google::protobuf::Message *pBody = pInfo->pBodyPrototype->New();
	const uint8_t *pubBody = msg.PubBody();
	// Parsing also fails when a required field is missing, so a caller does not get a half-filled
	// body.
	if ( !pBody->ParseFromArray( pubBody, int( msg.CubBody() ) ) )
	{
		delete pBody;
		return nullptr;
	}
	return pBody;
}

// The entries left in the map are jobs that got no reply, since sending a reply removes its
// target. Each gets a notice addressed to its job id, which makes its wait return false.
void CJob::OnJobEndForMsgs( CJob &job )
{
	CUtlMap< JobID_t, uint32_t, int, JobIDLess_t > &mapDependents = job.m_mapJobsDependentOnUs;
	for ( int i = mapDependents.FirstInOrder(); i != mapDependents.InvalidIndex(); i = mapDependents.NextInOrder( i ) )
	{
		CMsgBase_t< StructMsgHdr_t > msgFailed( k_cubDestJobFailedBody, k_EMsgDestJobFailed, k_cubDestJobFailedReserve );
		msgFailed.Hdr().SetTargetJobID( mapDependents.Key( i ) );
		CNet::BAsyncSend( k_EMsgDestJobFailed, mapDependents.Element( i ), msgFailed.PubPkt(), msgFailed.CubPkt() );
	}
	mapDependents.RemoveAll();

	if ( CJobNetPackets *pNetPackets = job.m_pNetPackets )
	{
		// The job's pointers are cleared before the list is deleted, so nothing that runs during
		// the release can reach the list through the job. The count is read before the delete for
		// the same reason.
		job.m_pNetPackets = nullptr;
		job.m_pStartNetPacket = nullptr;
		job.m_pJobMgr->AddNetPacketsHeld( -pNetPackets->m_vecNetPackets.Count() );
		delete pNetPackets;
	}
}
