// A job's message waits: the core wait for one message (heartbeats of the job waited for absorbed,
// its failure notice ending the wait), several messages in turn, protobuf messages, and the response
// to a service-method call with its sequence number; and the manager's pause that hands the message
// over.
#include <cstdarg>
#include <cstring>

#include "common/jobmsg/jobnetpackets.h"
#include "common/jobs/jobmgr.h"
#include "common/logging/logger.h"
#include "common/msg/messagelist.h"
#include "common/msgprotobuf/protobufmsg.h"
#include "common/netpacket_legacy_struct/msgbase.h"
#include "schema/enums_clientserver.pb.h"
#include "zuza0/dbg.h"

namespace
{
// Shown as the wait reason when the caller names no message id, and for each turn of the wait for
// several messages.
constexpr const char *k_pchWaitForAnyMsg = "Wait for msg";

// Microseconds from now to a deadline; 0 and anything at or beyond "never" mean none.
int64_t DeadlineFromTimeout( int64_t usecTimeout )
{
	// The result is an absolute server time: at time 1000000 a timeout of 500000 gives 1500000. A
	// negative timeout fails the first test and so means no deadline, just like 0.
	if ( usecTimeout > 0 && usecTimeout < k_lSTimeJobNever )
		return CSTime::LServerTimeCur() + usecTimeout;
	return k_lSTimeJobNever;
}

// The attribute has the compiler check the arguments after pchFormat (parameter 3, arguments from
// 4) as for printf. It sits on a separate declaration because GCC does not accept it in this place
// on a definition.
void LogNetwork( int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );
void LogNetwork( int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... )
{
	const CLogWatchContext context;
	va_list args;
	va_start( args, pchFormat );
	LogEventV( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, nConsoleLevel, nLogFileLevel, &context, pchFormat, args );
	va_end( args );
}
} // namespace

// PauseJob gives up control here and comes back when the job is resumed. For a message,
// PassMsgToJob fills m_pNetPacket and m_JobMsgInfo and then resumes the job, so both are read
// while that call is still on the stack. *ppInfo points into the manager and the next delivery
// overwrites it, so the caller has to read it before it pauses again. On failure *ppInfo is left
// as it was.
bool CJobMgr::BYieldingWaitForMsg( CJob &job, IMsgNetPacket **ppPacket, const JobMsgInfo_t **ppInfo )
{
	AssertMsg( job.m_STimePauseTimeout.LTime() >= CSTime::LServerTimeCur(), "job.m_STimePauseTimeout.LTime() >= CSTime::LServerTimeCur()" );
	*ppPacket = nullptr;
	PauseJob( job, k_EJobPauseReasonNetworkMsg );
	// A timeout or an abort also resumes the job, but without a message for it, so the manager's
	// packet must not be looked at in that case.
	if ( m_bTimingOutJob || job.m_bAborted )
		return false;
	AssertMsg( m_pNetPacket, "m_pNetPacket" );
	*ppPacket = m_pNetPacket;
	*ppInfo = &m_JobMsgInfo;
	return m_pNetPacket != nullptr;
}

// An eMsg of 0 accepts any message. On success the job holds a reference to the packet, so the
// pointer stays good until ReleaseNetPacket or the end of the job. On failure *ppNetPacket is
// null.
bool CJob::BYieldingWaitForMsg( IMsgNetPacket **ppNetPacket, int32_t eMsg, int64_t usecTimeout )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	*ppNetPacket = nullptr;
	if ( m_bAborted )
		return false;
	AssertMsg( usecTimeout >= 0, "usecTimeout >= 0" );
	// Taken once before the loop, so heartbeats do not lengthen the wait: with a timeout of 5
	// seconds and a heartbeat after 3, the next pause has 2 seconds left.
	const CSTime stimeDeadline( DeadlineFromTimeout( usecTimeout ) );

	const char *pchReason = eMsg ? PchMsgNameFromEMsg( EMsg( eMsg ) ) : k_pchWaitForAnyMsg;
	SetWaitReason( pchReason, nullptr );
	// A copy of the yield text, so that the heartbeat branch can put it back after it sets the
	// wait reason again.
	const CUtlString sYieldInfo( m_sYieldInfo.Get() );
	for ( ;; )
	{
		m_STimePauseTimeout = stimeDeadline;
		IMsgNetPacket *pPacket = nullptr;
		const JobMsgInfo_t *pInfo = nullptr;
		const bool bReceived = m_pJobMgr->BYieldingWaitForMsg( *this, &pPacket, &pInfo );
		// Cleared on both outcomes. BYieldingWaitForMsgs sets no deadline of its own and would
		// otherwise pause with this one, which may have passed by then.
		m_STimePauseTimeout = CSTime( k_lSTimeJobNever );
		if ( !bReceived )
			return false;

		const uint32_t eMsgReceived = pPacket->GetEMsg();
		// A heartbeat is not passed to AddNetPacket, so it neither enters the job's held messages
		// nor makes its sender a dependent of this job.
		if ( eMsgReceived == uint32_t( k_EMsgJobHeartbeat ) )
		{
			// The job we wait for is alive: the same wait goes on.
			Heartbeat();
			SetWaitReason( pchReason, nullptr );
			SetYieldInfo( sYieldInfo.Get() );
			continue;
		}
		// OnJobEndForMsgs sends this notice when the other job ends while it still owes an answer.
		// It ends the wait even if the caller accepts any message.
		if ( eMsgReceived == uint32_t( k_EMsgDestJobFailed ) )
			return false;
		// A wrong message ends the wait instead of being skipped, and the job does not take hold
		// of it.
		if ( eMsg && eMsgReceived != uint32_t( eMsg ) )
		{
			AssertMsg( false, "CJob::BYieldingWaitForMsg expected msg %u but received %u", uint32_t( eMsg ), eMsgReceived );
			return false;
		}
		// The reference taken here keeps the packet alive after PassMsgToJob has let go of it. The
		// source job is noted as waiting for us, so it gets a failure notice if this job ends
		// without replying.
		AddNetPacket( pPacket, pInfo->m_JobIDSource );
		*ppNetPacket = pPacket;
		return true;
	}
}

// Waits through the packet overload and then fills msg from the packet, which the job goes on
// holding. A definite message id is required here, and msg is untouched when the wait fails.
bool CJob::BYieldingWaitForMsg( CProtoBufMsgBase &msg, int32_t eMsg, int64_t usecTimeout )
{
	AssertMsg( eMsg != k_EMsgInvalid, "eMsg != k_EMsgInvalid" );
	IMsgNetPacket *pPacket = nullptr;
	if ( !BYieldingWaitForMsg( &pPacket, eMsg, usecTimeout ) )
		return false;
	msg.InitFromPacket( pPacket );
	return true;
}

namespace
{
// Shared body of the two struct overloads below, which differ just in the header type. msg is
// bound to the packet only after a successful wait.
template < class MSG_HEADER_TYPE >
bool BYieldingWaitForStructMsg( CJob &job, CMsgBase_t< MSG_HEADER_TYPE > &msg, int32_t eMsg, int64_t usecTimeout )
{
	AssertMsg( eMsg != k_EMsgInvalid, "eMsg != k_EMsgInvalid" );
	IMsgNetPacket *pPacket = nullptr;
	if ( !job.BYieldingWaitForMsg( &pPacket, eMsg, usecTimeout ) )
		return false;
	msg.BindToReceivedPacket( pPacket, PchMsgNameFromStructMsg( msg ) );
	return true;
}
} // namespace

bool CJob::BYieldingWaitForMsg( CMsgBase_t< StructMsgHdr_t > &msg, int32_t eMsg, int64_t usecTimeout )
{
	return BYieldingWaitForStructMsg( *this, msg, eMsg, usecTimeout );
}

bool CJob::BYieldingWaitForMsg( CMsgBase_t< ClientStructMsgHdr_t > &msg, int32_t eMsg, int64_t usecTimeout )
{
	return BYieldingWaitForStructMsg( *this, msg, eMsg, usecTimeout );
}

// Takes one turn for each expected message and fills the array without gaps. With cMsgs 3 and the
// arrivals A, failure notice, B, the array becomes A, B, null, *pcReceived is 2 and the result is
// false. No deadline is set here, so the pauses use whatever m_STimePauseTimeout holds.
bool CJob::BYieldingWaitForMsgs( int *pcReceived, int cMsgs, IMsgNetPacket **rgpNetPackets )
{
	*pcReceived = 0;
	if ( cMsgs == 0 )
		return true;
	for ( int i = 0; i < cMsgs; ++i )
		rgpNetPackets[ i ] = nullptr;

	bool bAllReceived = true;
	for ( int iTurn = 0; iTurn < cMsgs; ++iTurn )
	{
		AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
		// Once the job is aborted, the turns that are left run out without pausing; messages
		// already received stay in the array.
		if ( m_bAborted )
		{
			bAllReceived = false;
			continue;
		}
		SetWaitReason( k_pchWaitForAnyMsg, nullptr );
		const CUtlString sYieldInfo( m_sYieldInfo.Get() );
		for ( ;; )
		{
			IMsgNetPacket *pPacket = nullptr;
			const JobMsgInfo_t *pInfo = nullptr;
			// A failed pause ends this turn alone. The next turn waits again unless the job was
			// aborted.
			if ( !m_pJobMgr->BYieldingWaitForMsg( *this, &pPacket, &pInfo ) )
			{
				bAllReceived = false;
				break;
			}
			// A heartbeat does not use up the turn; the inner loop pauses again for the same
			// message.
			if ( pPacket->GetEMsg() == uint32_t( k_EMsgJobHeartbeat ) )
			{
				Heartbeat();
				SetWaitReason( k_pchWaitForAnyMsg, nullptr );
				SetYieldInfo( sYieldInfo.Get() );
				continue;
			}
			if ( pPacket->GetEMsg() == uint32_t( k_EMsgDestJobFailed ) )
			{
				bAllReceived = false;
				break;
			}
			AddNetPacket( pPacket, pInfo->m_JobIDSource );
			// Indexed by the number received and not by the turn, so a failed turn leaves no hole.
			rgpNetPackets[ *pcReceived ] = pPacket;
			++*pcReceived;
			break;
		}
	}
	return bAllReceived;
}

// Checks the sequence number first, then the message type, then the method name. In this order a
// late answer to an earlier call of another method is skipped by its number before its name could
// fail the wait. A nSeqNum below 1 turns the number check off.
bool CJob::BYieldingWaitForServiceMethodResponse( CProtoBufMsgBase &msgResponse, const char *pchMethod, int nSeqNum, int64_t usecTimeout )
{
	// Fixed once as an absolute time, and each pass waits for the rest: with a timeout of 10
	// seconds and a stale response after 4, the next pass gets 6.
	const int64_t lDeadline = DeadlineFromTimeout( usecTimeout );
	for ( ;; )
	{
		SetWaitReason( "k_EMsgServiceMethodResponse", pchMethod );
		int64_t usecLeft = 0;
		if ( lDeadline != k_lSTimeJobNever )
		{
			// A deadline that responses to earlier calls used up ends the wait; 0 would mean none.
			usecLeft = lDeadline - CSTime::LServerTimeCur();
			if ( usecLeft <= 0 )
				return false;
		}
		IMsgNetPacket *pPacket = nullptr;
		// Accepts any id, so that a wrong type is reported below together with the method that was
		// being waited for.
		if ( !BYieldingWaitForMsg( &pPacket, 0, usecLeft ) )
			return false;
		msgResponse.InitFromPacket( pPacket );
		// Given up at once so that skipped responses are not kept until the job ends. pPacket must
		// not be used from here on; the checks read msgResponse.
		ReleaseNetPacket( pPacket );

		const CMsgProtoBufHeader &hdr = msgResponse.ConstHdr();
		// Points into the header of msgResponse, so it holds only until the next pass fills that
		// message again.
		const char *pchTargetName = hdr.target_job_name().c_str();
		if ( nSeqNum >= 1 )
		{
			const int nReceived = hdr.seq_num();
			// While waiting for 5, a 3 is a late answer and is skipped, but 0 or 7 fails the wait
			// below. 0 is also what protobuf returns for a number that was not set.
			if ( nReceived != 0 && nReceived < nSeqNum )
			{
				LogNetwork( 4, 3,
					"CJob::BYieldingWaitForServiceMethodResponse - Received message of type %s with seqnum %d while waiting for service method %s "
					"seqnum %d - ignoring\n",
					pchTargetName, nReceived, pchMethod, nSeqNum );
				continue;
			}
			if ( nReceived != nSeqNum )
			{
				LogNetwork( 3, 1,
					"CJob::BYieldingWaitForServiceMethodResponse - Received message of type %s with bogus seqnum %d while waiting for service "
					"method %s seqnum %d - failing\n",
					pchTargetName, nReceived, pchMethod, nSeqNum );
				return false;
			}
		}
		// The top bit is dropped before the comparison, so an id matches with or without it.
		const int nMsg = int( uint32_t( msgResponse.GetEMsg() ) & 0x7FFFFFFFu );
		if ( nMsg != k_EMsgServiceMethodResponse )
		{
			AssertMsg( false, "CJob::BYieldingWaitForServiceMethodResponse - Received mismatched message type (%d instead of %d) for service method %s\n", nMsg,
				int( k_EMsgServiceMethodResponse ), pchMethod );
			return false;
		}
		// The comparison below would refuse an empty name too; the separate test gives it its own
		// message.
		if ( !pchTargetName[ 0 ] )
		{
			AssertMsg( false, "CJob::BYieldingWaitForServiceMethodResponse expected service method %s but received an empty service method", pchMethod );
			return false;
		}
		if ( strcmp( pchTargetName, pchMethod ) != 0 )
		{
			AssertMsg( false, "CJob::BYieldingWaitForServiceMethodResponse expected service method %s but received service method %s", pchMethod,
				pchTargetName );
			return false;
		}
		return true;
	}
}
