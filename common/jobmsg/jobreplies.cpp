// A job's replies: a struct reply that settles its target's wait, and the forward of a request to
// another job with the answer relayed back to the original requester.
#include "common/jobs/jobmgr.h"
#include "common/net/net.h"
#include "common/netpacket_legacy_struct/msgbase.h"
#include "common/netpacket_legacy_struct/msgnetpacket.h"
#include "zuza0/dbg.h"

namespace
{
// The message id takes bytes 0 to 3 and the target job id bytes 4 to 11, so 12 bytes are the least
// that can be read below.
constexpr uint32_t k_cubStructTargetEnd = 12;
}

bool CJob::BAsyncSendReply( const void *pubMsg, uint32_t cubMsg, uint32_t hConnection )
{
	const uint8_t *pub = static_cast< const uint8_t * >( pubMsg );
	if ( !pub || cubMsg < k_cubStructTargetEnd )
	{
		AssertMsg( false, "CJob::BAsyncSendReply: message too short for a struct header" );
		return false;
	}
	// The target is struck off before the send, so the end of this job sends it no failure notice,
	// even if the send fails. Outside a job there is no list to change.
	if ( g_pJobCur )
		g_pJobCur->RemoveDependentJob( JobID_t( MsgHeaderBytes::Read< uint64_t >( pub + 4 ) ) );
	return CNet::BAsyncSend( EMsg( MsgHeaderBytes::Read< uint32_t >( pub ) ), hConnection, pubMsg, cubMsg );
}

bool CJob::BYieldingForwardMsgAndRelayReply( CMsgBase_t< StructMsgHdr_t > &msg, uint32_t hConnection )
{
	const JobID_t jobIDSource = msg.Hdr().GetSourceJobID();
	// With our own id as the source, the answer comes back to this job; the requester's id was
	// saved above to address the relayed answer.
	msg.Hdr().SetSourceJobID( GetJobID() );
	if ( g_pJobCur )
		g_pJobCur->RemoveDependentJob( msg.Hdr().GetTargetJobID() );
	if ( !CNet::BAsyncSend( EMsg( msg.GetEMsg() ), hConnection, msg.PubPkt(), msg.CubPkt() ) )
		return false;

	IMsgNetPacket *pReply = nullptr;
	// Any message id is accepted and there is no deadline.
	if ( !BYieldingWaitForMsg( &pReply, 0, 0 ) )
		return false;
	pReply->SetTargetJobID( jobIDSource );
	if ( g_pJobCur )
		g_pJobCur->RemoveDependentJob( pReply->GetTargetJobID() );
	return CNet::BAsyncSend( EMsg( pReply->GetEMsg() ), msg.GetHConnection(), pReply->PubData(), pReply->CubData() );
}
