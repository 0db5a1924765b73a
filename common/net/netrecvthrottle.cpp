// The receive-throttle groups: shared budgets that the connections of one owner read from.
#include "common/net/net.h"

#include "stat.h"
#include "zuza0/dbg.h"

CUtlLinkedList< NetRecvThrottleGroup_t, int > CNet::sm_ListRecvThrottleGroup;

int32_t CNet::CreateRecvThrottleGroup( int32_t nBytesPerSecond )
{
	return sm_ListRecvThrottleGroup.AddAtTail( NetRecvThrottleGroup_t{ CSTime::LServerTimeCur(), nBytesPerSecond, 1 } );
}

NetRecvThrottleGroup_t *CNet::GetRecvThrottleGroup( int32_t iGroup )
{
	return sm_ListRecvThrottleGroup.IsValidIndex( iGroup ) ? &sm_ListRecvThrottleGroup[ iGroup ] : nullptr;
}

void CNet::ReleaseRecvThrottleGroup( int32_t iGroup )
{
	if ( !sm_ListRecvThrottleGroup.IsValidIndex( iGroup ) )
	{
		AssertMsg( false, "sm_ListRecvThrottleGroup.IsValidIndex( iGroup )" );
		return;
	}
	if ( --sm_ListRecvThrottleGroup[ iGroup ].m_cRefs <= 0 )
		sm_ListRecvThrottleGroup.Remove( iGroup );
}

void CNet::SetRecvThrottleGroupRate( int32_t iGroup, int32_t nBytesPerSecond )
{
	if ( sm_ListRecvThrottleGroup.IsValidIndex( iGroup ) )
		sm_ListRecvThrottleGroup[ iGroup ].m_nBytesPerSecond = nBytesPerSecond;
}
