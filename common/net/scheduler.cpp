// The fixed-delay timer queue.
#include "common/net/scheduler.h"

#include "stat.h"
#include "zuza0/validator.h"

void CScheduler::ScheduleItem( uint32_t unHandle, uint32_t unValue )
{
	// The list reports its own overflow; the item is then lost, as a full index space leaves no choice.
	m_ListScheduledItem.AddAtTail( CScheduledItem{ unHandle, unValue, CSTime::LServerTimeCur() + m_usecDelay } );
}

uint32_t CScheduler::GetNextDueItem( uint32_t *punValue )
{
	*punValue = 0;
	const int iHead = m_ListScheduledItem.Head();
	if ( iHead == m_ListScheduledItem.InvalidIndex() )
		return k_unNoItemDue;
	const CScheduledItem &item = m_ListScheduledItem[ iHead ];
	if ( CSTime( item.m_usecDue ).LMicroSecsPassed() < 0 )
		return k_unNoItemDue;
	const uint32_t unHandle = item.m_unHandle;
	*punValue = item.m_unValue;
	m_ListScheduledItem.Remove( iHead );
	return unHandle;
}

void CScheduler::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CScheduler", this, pchName );
	m_ListScheduledItem.Validate( validator, "m_ListScheduledItem" );
	validator.Pop();
}
