// The work-item pipeline: depth accounting, pipeline numbers and ordered barriers.
#include "common/runtime/workitempipeline.h"

#include <algorithm>

#include "common/runtime/workthreadpool.h"
#include "zuza0/dbg.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/validator.h"

namespace
{
// A barrier has no event to signal a turn, so a waiting item sleeps this long between looks at the
// barrier's number.
constexpr uint32_t k_unBarrierTurnPollMs = 1;
} // namespace

CWorkItemPipeline::CWorkItemPipeline( int cMaxDepth, int cBarriers ) : m_cMaxDepth( cMaxDepth )
{
	AssertMsg( cBarriers >= 0, "count >= 0" );
	if ( cBarriers > 0 )
		m_vecBarriers.AppendMultiple( cBarriers );
}

CWorkItemPipeline::~CWorkItemPipeline() = default;

void CWorkItemPipeline::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CWorkItemPipeline", this, pchName );
	m_vecBarriers.Validate( validator, "m_vecBarriers" );
	validator.Pop();
}

// The number is read before AcquireDepth moves m_ulNextSequenceNumber on: the first item gets 1
// and leaves 2 for the next. An item that already has a pipeline returns early and takes no depth,
// so its one LeavePipeline still matches one unit.
void CWorkItemPipeline::AttachWorkItem( CWorkItem *pItem )
{
	AssertMsg( pItem->m_pPipeline == nullptr, "pItem->GetPipeline() == NULL" );
	if ( pItem->m_pPipeline )
		return;
	pItem->m_ulPipelineSequenceNumber = m_ulNextSequenceNumber;
	AcquireDepth();
	pItem->m_pPipeline = this;
}

void CWorkItemPipeline::AcquireDepth()
{
	AssertMsg( m_cCurrentDepth < m_cMaxDepth, "m_cCurrentDepth < m_cMaxDepth" );
	++m_cCurrentDepth;
	++m_ulNextSequenceNumber;
}

void CWorkItemPipeline::ReleaseDepth()
{
	AssertMsg( m_cCurrentDepth > 0, "m_cCurrentDepth > 0" );
	if ( m_cCurrentDepth > 0 )
		--m_cCurrentDepth;
}

bool CWorkItemPipeline::BEnterBarrier( int nBarrierNumber, bool bWaitForTurn, CWorkItem *pItem )
{
	AssertMsg( pItem->CurrentBarrierID() == -1, "pItem->CurrentBarrierID() == -1" );
	AssertMsg( nBarrierNumber >= 0, "nBarrierNumber >= 0" );
	AssertMsg( nBarrierNumber < m_vecBarriers.Count(), "nBarrierNumber < m_vecBarriers.Count()" );
	if ( nBarrierNumber < 0 || nBarrierNumber >= m_vecBarriers.Count() )
		return false;

	Barrier &barrier = m_vecBarriers[ nBarrierNumber ];
	CFastTimerCumulativeTimer &waitTimer = pItem->GetBarrierWaitTimer();
	// Started before the lock is taken, so the wait time covers both the lock and the turn.
	if ( !waitTimer.IsRunning() )
		waitTimer.Start();
	barrier.m_Lock.Lock();
	if ( bWaitForTurn )
	{
		const uint64_t ulItem = pItem->GetPipelineSequenceNumber();
		// With the barrier at 0, item 3 waits (0 + 1 < 3) until item 2 has entered and set the
		// number to 2. The lock is let go around the sleep, or the earlier items could never get
		// in. Each earlier item must therefore enter this barrier in its turn.
		while ( barrier.m_ulCurrentSequenceNum + 1 < ulItem )
		{
			barrier.m_Lock.Unlock();
			ThreadSleep( k_unBarrierTurnPollMs );
			barrier.m_Lock.Lock();
		}
		// The maximum keeps the number from going back when an item enters after a later one.
		barrier.m_ulCurrentSequenceNum = std::max( barrier.m_ulCurrentSequenceNum, ulItem );
	}
	pItem->m_iCurrentBarrierID = nBarrierNumber;
	waitTimer.Stop();
	pItem->GetBarrierHoldTimer().Start();
	return true;
}

bool CWorkItemPipeline::BExitBarrier( CWorkItem *pItem )
{
	const int iBarrier = pItem->CurrentBarrierID();
	AssertMsg( iBarrier >= 0, "pItem->CurrentBarrierID() >= 0" );
	AssertMsg( iBarrier < m_vecBarriers.Count(), "pItem->CurrentBarrierID() < m_vecBarriers.Count()" );
	// A refused BEnterBarrier leaves the ID at -1, so this return also keeps a lock that was never
	// taken from being unlocked.
	if ( iBarrier < 0 || iBarrier >= m_vecBarriers.Count() )
		return false;

	Barrier &barrier = m_vecBarriers[ iBarrier ];
	AssertMsg( barrier.m_ulCurrentSequenceNum == pItem->GetPipelineSequenceNumber(),
		"pBarrier->m_ulCurrentSequenceNum == pItem->GetPipelineSequenceNumber()" );
	pItem->m_iCurrentBarrierID = -1;
	pItem->GetBarrierHoldTimer().Stop();
	barrier.m_Lock.Unlock();
	return true;
}
