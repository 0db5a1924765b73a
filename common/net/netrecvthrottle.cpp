// The receive-throttle groups: shared budgets that the connections of one owner read from.
#include "common/net/net.h"

#include <algorithm>

#include "stat.h"
#include "zuza0/dbg.h"

namespace
{
// A group's budget can be saved up for this long, and one read blocks it for at most this long.
constexpr int64_t k_cMicroSecRecvThrottleSavings = 200000;
constexpr int64_t k_cMicroSecRecvThrottleMaxCharge = 2000000;
constexpr int32_t k_nMinRecvThrottleBytesPerSecond = 512;
} // namespace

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

void CNet::ChargeRecvThrottleGroup( int32_t iGroup, int32_t cubRead )
{
	NetRecvThrottleGroup_t *pGroup = GetRecvThrottleGroup( iGroup );
	if ( !pGroup )
		return;
	// Signed frame times: early in a run now - 200 ms is negative and must stay below the group's time.
	const int64_t usecFrom = std::max( CSTime::LServerTimeCur() - k_cMicroSecRecvThrottleSavings, pGroup->m_usecNextAllowedRecv );
	const int64_t nRate = std::max( pGroup->m_nBytesPerSecond, k_nMinRecvThrottleBytesPerSecond );
	const int64_t usecCharge = std::min( int64_t( cubRead ) * 1000000 / nRate, k_cMicroSecRecvThrottleMaxCharge );
	pGroup->m_usecNextAllowedRecv = usecFrom + usecCharge;
}
