// A timer queue in which every item waits the same delay: an item names a connection by its handle and
// carries one 32-bit value, and comes back once the delay has passed on the frame clock. Because the
// delay is fixed and the frame clock never runs backwards, appending keeps the list in due order, so
// scheduling and popping are constant-time. Nothing removes an item early: the caller drops items whose
// connection is gone. Main thread only; no locks.
#pragma once

#include <cstdint>

#include "raro1/utllinkedlist.h"

class CValidator;

class CScheduler
{
public:
	// What GetNextDueItem answers when nothing is due.
	static constexpr uint32_t k_unNoItemDue = 0xFFFFFFFF;

	explicit CScheduler( int64_t usecDelay ) : m_usecDelay( usecDelay ) {}
	CScheduler( const CScheduler & ) = delete;
	CScheduler &operator=( const CScheduler & ) = delete;

	// Appends the item, due the delay after the current frame time. One handle may be queued any
	// number of times.
	void ScheduleItem( uint32_t unHandle, uint32_t unValue );
	// The handle of the earliest item once it is due (its value into *punValue), removing it; else
	// k_unNoItemDue with *punValue 0.
	uint32_t GetNextDueItem( uint32_t *punValue );

	int64_t GetDelay() const { return m_usecDelay; }
	int Count() const { return m_ListScheduledItem.Count(); }
	void Validate( CValidator &validator, const char *pchName );

private:
	struct CScheduledItem
	{
		uint32_t m_unHandle;
		uint32_t m_unValue;
		int64_t m_usecDue; // on the frame clock
	};

	const int64_t m_usecDelay;
	CUtlLinkedList< CScheduledItem, int > m_ListScheduledItem;
};
