// The manager's routing of received messages: a reply goes to the job that waits for it, anything
// else starts a job of the type registered for the message (by target job name or by message id); a
// reply for a job that is gone is counted as an orphan. The first routed message links every job
// type to its message-list entry.
#include "common/jobs/jobmgr.h"
#include "common/jobs/joblog.h"
#include "common/msg/emsginfotable.h"
#include "common/msg/messagelist.h"
#include "common/netpacket_legacy_struct/msgnetpacket.h"
#include "schema/enums_clientserver.pb.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

namespace
{
// Gives each type the message-list entry of its creation message. Types registered for the same
// message under different routing kinds share one count of running jobs.
void LinkJobTypesToMessageList()
{
	JobTypesByMsg_t &map = GMapJobTypesByMsg();
	for ( int i = map.FirstInOrder(); i != map.InvalidIndex(); i = map.NextInOrder( i ) )
	{
		JobType_t *pJobType = map[ i ];
		// Holds because BRouteMsgToJob calls this once; a second run without a reset would trip
		// both asserts.
		AssertMsg( pJobType->m_pCreationMessageInfo == nullptr, "pJobType->m_pCreationMessageInfo == nullptr" );
		AssertMsg( pJobType->m_pNumCurrentJobs == nullptr, "pJobType->m_pNumCurrentJobs == nullptr" );
		MessageInfo_t *pInfo = GMessageList().GetMessageInfo( uint32_t( pJobType->m_eCreationMsg ) );
		if ( !pInfo )
		{
			JobLog( SPEW_MESSAGE, 1, 1, "Message type %d wasn't declared, but we registered job %s to handle it?\n", pJobType->m_eCreationMsg,
				pJobType->m_pchName );
			// The type keeps its null pointers but stays registered, so messages can still be
			// routed to it.
			continue;
		}
		pJobType->m_pCreationMessageInfo = pInfo;
		pJobType->m_pNumCurrentJobs = &pInfo->cJobsRunning;
	}
}
} // namespace

// True means that the message is dealt with, which includes messages refused by a filter and
// orphans. False means that a message without a target has no registered type, or that the factory
// gave no job.
bool CJobMgr::BRouteMsgToJob( void *pvJobContext, IMsgNetPacket *pPacket, const JobMsgInfo_t &info, int nSenderID )
{
	if ( !s_bInittedJobTypeMessageInfo )
	{
		s_bInittedJobTypeMessageInfo = true;
		LinkJobTypesToMessageList();
	}
	// The one accepted difference: a legacy client service call may be routed under the newer id.
	AssertMsg( pPacket->GetEMsg() == uint32_t( info.m_EMsg ) ||
			( pPacket->GetEMsg() == uint32_t( k_EMsgClientServiceMethodLegacy ) && info.m_EMsg == k_EMsgServiceMethodCallFromClient ),
		"pNetPacket->GetEMsg() == jobMsgInfo.m_EMsg || ( pNetPacket->GetEMsg() == k_EMsgClientServiceMethodLegacy && jobMsgInfo.m_EMsg == "
		"k_EMsgServiceMethodCallFromClient )" );

	if ( info.m_JobIDTarget != k_GIDNil )
	{
		CQProfScope scope( "CJobMgr::BRouteMsgToJob() - continue job", k_nBudgetGroupServerMain );
		if ( CJob *pJob = GetJob( info.m_JobIDTarget ) )
		{
			const int32_t nWaitingOn = pJob->GetWaitingOnMessageFrom();
			// A -1 on either side matches anything. A message from sender 5 reaches a job waiting
			// on 5 or -1; for a job waiting on 6 it asserts and goes on below as if the job had
			// not been found.
			if ( nSenderID == -1 || nWaitingOn == nSenderID || nWaitingOn == -1 )
			{
				PassMsgToJob( *pJob, pPacket, info );
				return true;
			}
			AssertMsg( false, "failed to correctly set CJob::SetWaitingOnMessageFrom() when waiting for client message %s\n",
				PchMsgNameFromEMsg( EMsg( pPacket->GetEMsg() ) ) );
		}
		JobLog( SPEW_MESSAGE, 4, 1, "Could not find job for received '%s' (%d).  Will attempt to spawn a new job.\n", PchMsgNameFromNetPacket( pPacket ),
			int( pPacket->GetEMsg() ) );
	}

	CQProfScope scope( "CJobMgr::BRouteMsgToJob() - job", k_nBudgetGroupServerMain );
	AssertMsg( info.m_EMsg != 0, "jobMsgInfo.m_EMsg != 0" );

	const JobType_t *pJobType = nullptr;
	bool bByName = false;
	// The name counts only for messages flagged as routable by name. If no type has that name, the
	// search by message id below still runs.
	if ( pPacket->BHasTargetJobName() && GMessageList().BMessageHasFlags( EMsg( info.m_EMsg ), nullptr, k_nMsgFlagRoutableByJobName ) )
	{
		CQProfScope scopeFind( "GMapJobTypesByName().Find( name )", k_nBudgetGroupServerMain );
		JobType_t key;
		// The key is a throwaway type with just the fields for this search; the routing kind is
		// part of it, so one name can serve several kinds.
		key.m_pchName = pPacket->GetTargetJobName();
		key.m_nRoutingKind = info.m_nRoutingKind;
		const int i = GMapJobTypesByName().Find( &key );
		if ( i != GMapJobTypesByName().InvalidIndex() )
		{
			pJobType = GMapJobTypesByName()[ i ];
			bByName = true;
		}
	}
	if ( !pJobType )
	{
		CQProfScope scopeFind( "GMapJobTypesByName().Find( emsg )", k_nBudgetGroupServerMain );
		JobType_t key;
		key.m_eCreationMsg = info.m_EMsg;
		key.m_nRoutingKind = info.m_nRoutingKind;
		const int i = GMapJobTypesByMsg().Find( &key );
		if ( i != GMapJobTypesByMsg().InvalidIndex() )
			pJobType = GMapJobTypesByMsg()[ i ];
	}

	if ( pJobType )
	{
		// A refusal by the filter uses up the message: no job starts, yet the caller is told that
		// it was handled.
		if ( pJobType->m_pfnFilter && !pJobType->m_pfnFilter( pvJobContext, pPacket ) )
			return true;
		CJob *pJob = pJobType->m_pJobFactory ? pJobType->m_pJobFactory( pvJobContext, 0 ) : nullptr;
		if ( !pJob )
		{
			if ( bByName )
				AssertMsg( false, "Job factory did not create CJob for message %s", pPacket->GetTargetJobName() );
			else
				AssertMsg( false, "Job factory did not create CJob for message %d", info.m_EMsg );
			return false;
		}
		// This queues the job and does not run it. The source id goes along so that the sender is
		// told if the job ends without replying.
		pJob->StartJobFromNetworkMsg( pPacket, info.m_JobIDSource );
		return true;
	}

	// Without a target the caller learns that nobody took the message. With one it was a reply
	// that came too late, which is counted and reported as handled.
	if ( info.m_JobIDTarget == k_GIDNil )
		return false;
	CountOrphanMessage( info.m_EMsg );
	return true;
}

void CJobMgr::PassMsgToJob( CJob &job, IMsgNetPacket *pPacket, const JobMsgInfo_t &info )
{
	// A job paused for another reason cannot take a message; it is logged and dropped, though
	// BRouteMsgToJob still returns true.
	if ( job.GetPauseReason() != k_EJobPauseReasonNetworkMsg )
	{
		JobLog( SPEW_MESSAGE, 5, 1, "CJobMgr::PassMsgToJob() job %s received unexpected message %s when paused for %s\n", job.GetName(),
			PchMsgNameFromNetPacket( pPacket ), job.GetWaitDescription().Get() );
		return;
	}
	// Both members must be set before Resume, because the job reads them in
	// CJobMgr::BYieldingWaitForMsg while Resume is running. Afterwards the pointer is cleared; a
	// job that wanted the packet has its own reference. The job may have finished inside Resume,
	// so it must not be touched after that call.
	m_pNetPacket = pPacket;
	m_JobMsgInfo = info;
	job.Resume();
	m_pNetPacket = nullptr;
}
