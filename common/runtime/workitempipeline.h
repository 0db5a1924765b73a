// Work-item pipeline: the items of a pipeline run in parallel on a pool, but pass each section of
// their work that must keep their order (a barrier) in the order of their pipeline numbers, and at
// most a fixed number of them are in flight. AttachWorkItem takes one unit of depth and numbers the
// item 1, 2, 3 ... in attach order; the pool gives the depth back when it takes the completed item,
// or the item's destructor when it goes before that.
// An item that enters a barrier without waiting for its turn only takes the barrier's lock: it
// leaves the barrier's number where it was, so its BExitBarrier asserts unless the number already
// was the item's own.
// The depth counters are plain integers, meant for the owner's thread; the barriers are entered from
// the pool's threads.
#pragma once

#include <cstdint>

#include "raro1/utlvector.h"
#include "zuza0/threadtools.h"

class CValidator;
class CWorkItem;

class CWorkItemPipeline
{
public:
	CWorkItemPipeline( int cMaxDepth, int cBarriers );
	virtual ~CWorkItemPipeline();
	CWorkItemPipeline( const CWorkItemPipeline & ) = delete;
	CWorkItemPipeline &operator=( const CWorkItemPipeline & ) = delete;

	virtual void Validate( CValidator &validator, const char *pchName );

	// Takes one unit of depth and gives the item the next pipeline number; the item must not belong
	// to a pipeline yet.
	void AttachWorkItem( CWorkItem *pItem );
	// Asserts at the maximum depth (and goes on).
	void AcquireDepth();
	// A depth already at 0 stays 0.
	void ReleaseDepth();

	// Always in pairs: the first returns holding the barrier's lock (false for a barrier out of
	// range), the second releases it.
	bool BEnterBarrier( int nBarrierNumber, bool bWaitForTurn, CWorkItem *pItem );
	bool BExitBarrier( CWorkItem *pItem );

	int GetMaxDepth() const { return m_cMaxDepth; }
	int GetCurrentDepth() const { return m_cCurrentDepth; }
	uint64_t GetNextSequenceNumber() const { return m_ulNextSequenceNumber; }
	int GetBarrierCount() const { return m_vecBarriers.Count(); }

	struct Barrier
	{
		Barrier() = default;
		// The container's copy path: a copy has a lock of its own.
		Barrier( const Barrier &other ) : m_ulCurrentSequenceNum( other.m_ulCurrentSequenceNum ) {}
		Barrier &operator=( const Barrier & ) = delete;

		KestrelThreadTools::CThreadMutex m_Lock;
		// The pipeline number of the item that last entered the barrier.
		uint64_t m_ulCurrentSequenceNum = 0;
	};

private:
	// Sized once by the constructor, so no lock ever moves.
	CUtlVector< Barrier > m_vecBarriers;
	uint64_t m_ulNextSequenceNumber = 1;
	int32_t m_cMaxDepth;
	int32_t m_cCurrentDepth = 0;
};
