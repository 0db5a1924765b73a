// The network core's poll list and wake-up list, and the two frame functions that poll and wake
// connections.
#include "common/net/net.h"
#include "common/net/netconnection.h"
#include "common/runtime/framefunction.h"
#include "stat.h"
#include "zuza0/dbg.h"

namespace
{
// A null limit means no limit: the caller then works through its whole list.
bool BLimitReached( CFrameTimeLimit *pLimit )
{
	return pLimit && pLimit->BLimitReached();
}

// Whether the poll entry is the connection's, with the assertion a caller's stale index raises.
bool BPollEntryIs( const CUtlLinkedList< HConnection, int > &list, HConnection hConnection, int32_t iIndex )
{
	// A freed index can be taken by another connection's entry, so a valid index is not enough and
	// the handle is compared too.
	const bool bValid = list.IsValidIndex( iIndex ) && list.Element( iIndex ) == hConnection;
	AssertMsg( bValid, "sm_ListHConnectionToPoll.Element( iIndex ) == hConnection" );
	return bValid;
}
} // namespace

CUtlLinkedList< HConnection, int > CNet::sm_ListHConnectionToPoll;
CUtlLinkedList< CNet::NetConnectionWakeUp_t, int > CNet::sm_ListHConnectionToWakeUp;
// Set by RequeueConnectionPoll when the entry already was the tail, so that the polling loop knows
// the walk would otherwise end there.
bool CNet::sm_bPollRequeueFoundTail = false;

// ---------------------------------------------------------------------------------------------
// Poll list

int32_t CNet::AddConnectionToPoll( HConnection hConnection )
{
	// Switches the frame function back from RunOnce, which BFrameFuncPollConnections sets when it
	// finds the list empty.
	if ( s_FrameFuncPollConnections )
		s_FrameFuncPollConnections->SetFrameType( k_EFrameTypeRunUntilCompleted );
	return sm_ListHConnectionToPoll.AddAtTail( hConnection );
}

void CNet::RequeueConnectionPoll( HConnection hConnection, int32_t iIndex )
{
	if ( !BPollEntryIs( sm_ListHConnectionToPoll, hConnection, iIndex ) )
		return;
	if ( sm_ListHConnectionToPoll.Tail() == iIndex )
	{
		sm_bPollRequeueFoundTail = true;
		return;
	}
	// Relinking the same node keeps its index, so the index the connection holds and the loop's
	// own i stay valid.
	sm_ListHConnectionToPoll.Unlink( iIndex );
	sm_ListHConnectionToPoll.LinkToTail( iIndex );
}

void CNet::RemoveConnectionFromPoll( HConnection hConnection, int32_t iIndex )
{
	if ( BPollEntryIs( sm_ListHConnectionToPoll, hConnection, iIndex ) )
		sm_ListHConnectionToPoll.Remove( iIndex );
}

int32_t CNet::GetPollConnectionCount()
{
	return sm_ListHConnectionToPoll.Count();
}

bool CNet::BFrameFuncPollConnections( CFrameTimeLimit *pLimit )
{
	auto &list = sm_ListHConnectionToPoll;
	// At most one send-blocked connection per run goes to the end to be polled once more.
	bool bRequeuedThisRun = false;
	int i = list.Head();
	while ( i != list.InvalidIndex() )
	{
		// Read before the poll, which may remove or move entry i. With entries 0, 1 and 0 blocked,
		// 0 moves behind 1 and the walk goes 0, 1, 0.
		int iNext = list.Next( i );
		const HConnection hConnection = list.Element( i );
		CNetConnection *pNetConnection = InternalGetNetConnection( hConnection );
		if ( !pNetConnection )
		{
			list.Remove( i );
		}
		else if ( CSTime::LServerTimeCur() >= pNetConnection->GetFakeStateHoldPollTime() )
		{
			// The hold has lasted long enough: the held connection is reset, which takes it out of
			// the list.
			const int iAfterNext = iNext != list.InvalidIndex() ? list.Next( iNext ) : list.InvalidIndex();
			pNetConnection->SetFakeLocalSystemState( k_nFakeStateActionReset );
			if ( iNext != list.InvalidIndex() && !list.IsValidIndex( iNext ) )
				iNext = iAfterNext;
		}
		else
		{
			// Cleared for each connection, so a value left by an earlier one cannot make this one
			// its own successor.
			sm_bPollRequeueFoundTail = false;
			// Taken before the poll: a connection that was blocked gets its second turn even if
			// this poll unblocks it.
			const bool bBlocked = pNetConnection->BIsSendBlocked( 0 );
			pNetConnection->BPollConnection();
			// The poll may have deleted the connection or changed the list around it.
			const bool bStillHere = list.IsValidIndex( i ) && list.Element( i ) == hConnection && InternalGetNetConnection( hConnection );
			// Without the once-per-run limit a lone connection that stays blocked would be polled
			// again without end.
			if ( bBlocked && !bRequeuedThisRun && bStillHere )
			{
				bRequeuedThisRun = true;
				RequeueConnectionPoll( hConnection, i );
				// Already at the tail, the entry has no successor, so the walk is pointed back at
				// it: a lone blocked connection is polled twice.
				if ( sm_bPollRequeueFoundTail )
					iNext = i;
			}
			// The poll removed the entry the walk was to visit next. The run ends here and the
			// next one starts again from the head.
			if ( iNext != list.InvalidIndex() && !list.IsValidIndex( iNext ) )
				break;
		}
		i = iNext;
		// No position is kept when time runs out; the next run starts at the head of the list as
		// it then stands.
		if ( BLimitReached( pLimit ) )
			return true;
	}
	if ( s_FrameFuncPollConnections )
		s_FrameFuncPollConnections->SetFrameType( list.IsEmpty() ? k_EFrameTypeRunOnce : k_EFrameTypeRunUntilCompleted );
	return false;
}

// ---------------------------------------------------------------------------------------------
// Wake-up list

int32_t CNet::AddConnectionWakeUp( HConnection hConnection, int64_t usecWakeUpTime )
{
	auto &list = sm_ListHConnectionToWakeUp;
	// The order is asserted, not enforced. BFrameFuncWakeUpConnections looks only at the head, so
	// an entry for 400 added behind one for 500 waits until 500.
	AssertMsg( list.IsEmpty() || list[ list.Tail() ].m_wakeUpTime <= usecWakeUpTime,
		"sm_ListHConnectionToWakeUp.IsEmpty() || sm_ListHConnectionToWakeUp[ sm_ListHConnectionToWakeUp.Tail() ].m_wakeUpTime <= wakeupTime" );
	return list.AddAtTail( NetConnectionWakeUp_t{ usecWakeUpTime, hConnection } );
}

void CNet::RemoveConnectionWakeUp( int32_t hWakeUp )
{
	const bool bValid = sm_ListHConnectionToWakeUp.IsValidIndex( hWakeUp );
	AssertMsg( bValid, "sm_ListHConnectionToWakeUp.IsValidIndex( hWakeup )" );
	if ( bValid )
		sm_ListHConnectionToWakeUp.Remove( hWakeUp );
}

int32_t CNet::GetWakeUpCount()
{
	return sm_ListHConnectionToWakeUp.Count();
}

bool CNet::BFrameFuncWakeUpConnections( CFrameTimeLimit *pLimit )
{
	auto &list = sm_ListHConnectionToWakeUp;
	while ( !list.IsEmpty() )
	{
		const int iHead = list.Head();
		// A copy, because the entry is removed before its connection is used.
		const NetConnectionWakeUp_t wakeUp = list[ iHead ];
		// An entry due exactly now is woken. The first later one ends the run, as those behind it
		// are expected to be no earlier.
		if ( wakeUp.m_wakeUpTime > CSTime::LServerTimeCur() )
			return false;
		// Removed before the filters run, so the list no longer holds this entry if they change
		// it. An entry whose connection is gone is used up here as well.
		list.Remove( iHead );
		if ( CNetConnection *pNetConnection = InternalGetNetConnection( wakeUp.m_hConnection ) )
			pNetConnection->BRunFilterWakeUps();
		if ( BLimitReached( pLimit ) )
			return true;
	}
	return false;
}
