// Scheduled functions and their process-wide deadline heap.
#include "common/runtime/scheduledfunction.h"

#include <algorithm>
#include <cstdio>

#include "zuza0/qprof.h"
#include "zuza0/validator.h"

namespace
{
// Reached at a delay of 10,000,000 us, since a twentieth of that is 500,000; longer delays gain no
// further slack.
constexpr uint32_t k_cMicroSecMaxAllowedLateness = 500000;
constexpr int64_t k_cMicroSecNextDeadlineHorizon = 500000;

// Cleared when the manager is destroyed at process exit, so functions destroyed later leave it alone.
bool s_bScheduledFunctionMgrAlive = false;

uint64_t CurrentTime()
{
	return ( uint64_t )CSTime::LServerTimeCur();
}
} // namespace

uint32_t ScheduledFunctionAllowedLateness( int64_t cMicroSecDelay )
{
	if ( cMicroSecDelay < 0 )
		return 0;
	// Integer division rounds down, so a delay of 19 gives 0 and 20 gives 1. The cap is compared
	// in 64 bits before the cast, so a huge delay cannot wrap.
	const int64_t cLateness = cMicroSecDelay / 20;
	return cLateness > k_cMicroSecMaxAllowedLateness ? k_cMicroSecMaxAllowedLateness : ( uint32_t )cLateness;
}

CScheduledFunctionMgr &GetScheduledFunctionMgr()
{
	// Built on first use, and its constructor sets the alive flag. Code that can run during
	// process exit has to test that flag before it touches the manager.
	static CScheduledFunctionMgr s_ScheduledFunctionMgr;
	return s_ScheduledFunctionMgr;
}

// ---------------------------------------------------------------------------------------------

CBaseScheduledFunction::CBaseScheduledFunction()
	: m_pchName( "CBaseScheduledFunction" ), m_iListIndex( -1 ), m_cMicroSecAllowedLateness( 0 ), m_sTimeScheduled( CurrentTime() ),
	  m_ulScheduleSerial( 0 )
{
}

CBaseScheduledFunction::~CBaseScheduledFunction()
{
	// The heap entry stays behind; it is recognised as stale by its list index and serial.
	if ( s_bScheduledFunctionMgrAlive && BIsScheduled() )
		GetScheduledFunctionMgr().RemoveScheduledFunction( m_iListIndex );
}

// A negative delay asserts but is still filed: -5000 gives a time 5000 us ago with no lateness, so
// the next run of the manager picks it up.
void CBaseScheduledFunction::Schedule( int64_t cMicroSecDelay )
{
	if ( cMicroSecDelay < 0 )
		AssertMsg( false, "Attempt to schedule '%s' %lldusec in the past", m_pchName, ( long long )-cMicroSecDelay );
	ScheduleInternal( cMicroSecDelay );
}

void CBaseScheduledFunction::ScheduleNoLaterThan( int64_t cMicroSecDelay )
{
	if ( cMicroSecDelay < 0 )
		AssertMsg( false, "Attempt to schedule '%s' %lldusec in the past", m_pchName, ( long long )-cMicroSecDelay );
	// Scheduled for now + 5000, a call with 10000 fails this test and leaves the function alone,
	// while 1000 passes and moves it. After Cancel() the stored time is 0, so the test fails and
	// the check below decides.
	if ( CurrentTime() + cMicroSecDelay < m_sTimeScheduled )
	{
		ScheduleInternal( cMicroSecDelay );
		return;
	}
	if ( BIsScheduled() )
		return;
	Schedule( cMicroSecDelay );
}

void CBaseScheduledFunction::ScheduleInternal( int64_t cMicroSecDelay )
{
	const uint64_t sTimeOld = m_sTimeScheduled;
	// Time and lateness are set before filing because AddScheduledFunction() copies both into the
	// heap entry.
	m_sTimeScheduled = CurrentTime() + cMicroSecDelay;
	m_cMicroSecAllowedLateness = ScheduledFunctionAllowedLateness( cMicroSecDelay );

	CScheduledFunctionMgr &mgr = GetScheduledFunctionMgr();
	if ( BIsScheduled() )
	{
		// A later time keeps the old heap entry; it is filed again for the new time when it comes due.
		if ( m_sTimeScheduled >= sTimeOld )
			return;
		if ( s_bScheduledFunctionMgrAlive )
		{
			if ( mgr.m_lTimeNextDeadline == GetDeadlineTime().LTime() )
				mgr.m_lTimeNextDeadline = 0;
			const int iListIndex = m_iListIndex;
			// Moving to an earlier time gives up the list entry but leaves the old heap entry
			// behind. Scheduling for 5000 and then 1000 leaves two heap entries: the one for 1000
			// runs the function, and the other is dropped as stale when it reaches the head.
			m_iListIndex = -1;
			mgr.m_ListScheduledFunctions.Remove( iListIndex );
		}
	}
	m_iListIndex = mgr.AddScheduledFunction( this );
}

void CBaseScheduledFunction::Cancel()
{
	if ( s_bScheduledFunctionMgrAlive && BIsScheduled() )
		GetScheduledFunctionMgr().RemoveScheduledFunction( m_iListIndex );
	// Zeroed only after the removal, which still needs the old deadline to see whether the
	// estimate came from this function.
	m_sTimeScheduled = 0;
}

bool CBaseScheduledFunction::BIsScheduled() const
{
	// The -1 test comes first, so a function that is not filed never reaches for the manager.
	return m_iListIndex != -1 && GetScheduledFunctionMgr().BIsValidListIndex( m_iListIndex );
}

// ---------------------------------------------------------------------------------------------

CScheduledFunctionMgr::CScheduledFunctionMgr()
	: m_FrameFunction( this, &CScheduledFunctionMgr::BFrameFuncRun, "CScheduledFunctionMgr::BFrameFuncRun", k_EFrameTypeRunOnce ),
	  m_QueueScheduledItems( BHeapLess )
{
	s_bScheduledFunctionMgrAlive = true;
}

CScheduledFunctionMgr::~CScheduledFunctionMgr()
{
	// The flag goes down before the containers are emptied. The list holds plain pointers, so
	// purging it destroys no function.
	s_bScheduledFunctionMgrAlive = false;
	m_ListScheduledFunctions.Purge();
	m_QueueScheduledItems.Purge();
}

bool CScheduledFunctionMgr::BIsValidListIndex( int iListIndex ) const
{
	return m_ListScheduledFunctions.IsInList( iListIndex );
}

int32_t CScheduledFunctionMgr::AddScheduledFunction( CBaseScheduledFunction *pFunction )
{
	const uint64_t sTimeNow = CurrentTime();
	if ( m_sTimeFirstSchedule == 0 )
		m_sTimeFirstSchedule = sTimeNow;
	// Functions scheduled across frames while nobody runs this manager would never run.
	if ( !m_bFrameLoopHasRun && sTimeNow != m_sTimeFirstSchedule )
		AssertMsg( false, "Relying on scheduled functions in a dll that doesn't run the scheduled function managers frame loop?" );

	const int iListIndex = m_ListScheduledFunctions.AddAtTail( pFunction );
	// A fresh serial for each filing tells apart entries that share a list index and a time, as
	// after scheduling for 1000, cancelling and scheduling for 1000 again.
	pFunction->m_ulScheduleSerial = m_ulNextSerial++;

	const ScheduledItem_t scheduledItem = { pFunction->m_sTimeScheduled, iListIndex, pFunction->m_cMicroSecAllowedLateness,
											 pFunction->m_ulScheduleSerial };
	// Zero is the time Cancel() leaves behind, so no filed entry may carry it.
	AssertMsg( scheduledItem.m_ulTime != 0, "scheduledItem.m_ulTime" );
	m_QueueScheduledItems.Insert( scheduledItem );

	const int64_t lDeadline = ( int64_t )( scheduledItem.m_ulTime + scheduledItem.m_cMicroSecAllowedLateness );
	// With a single function any earlier estimate is obsolete and is replaced. Otherwise the
	// minimum is kept, and an estimate of 0, meaning unknown, stays 0 so that GetNextDeadline()
	// searches the heap.
	if ( m_ListScheduledFunctions.Count() == 1 )
		m_lTimeNextDeadline = lDeadline;
	else
		m_lTimeNextDeadline = std::min( m_lTimeNextDeadline, lDeadline );
	return iListIndex;
}

void CScheduledFunctionMgr::RemoveScheduledFunction( int iListIndex )
{
	if ( !s_bScheduledFunctionMgrAlive || !BIsValidListIndex( iListIndex ) )
		return;
	CBaseScheduledFunction *pFunction = m_ListScheduledFunctions[ iListIndex ];
	// The estimate may have come from this function, so it is marked unknown. If another function
	// shares the deadline, this costs only a new search.
	if ( m_lTimeNextDeadline == pFunction->GetDeadlineTime().LTime() )
		m_lTimeNextDeadline = 0;
	pFunction->m_iListIndex = -1;
	m_ListScheduledFunctions.Remove( iListIndex );
}

bool CScheduledFunctionMgr::BFrameFuncRun( CFrameTimeLimit *pLimitTimer )
{
	CQProfScope scope( "CScheduledFunctionMgr::BFrameFuncRun", k_nBudgetGroupServerMain );
	m_bFrameLoopHasRun = true;
	// Read once: a function scheduled with delay 0 from Run is due again within this call.
	const uint64_t sTimeNow = CurrentTime();

	// BHeapLess is reversed, which puts the earliest time at the head; the first entry that is not
	// yet due ends the loop.
	while ( m_QueueScheduledItems.Count() > 0 )
	{
		if ( m_QueueScheduledItems.ElementAtHead().m_ulTime > sTimeNow )
			break;
		ScheduledItem_t scheduledItem = m_QueueScheduledItems.ElementAtHead();
		m_QueueScheduledItems.RemoveAtHead();

		// Only the list entry is read to recognise a stale entry: its function may be long gone.
		const int iListIndex = scheduledItem.m_iListIndex;
		if ( BIsValidListIndex( iListIndex ) && m_ListScheduledFunctions[ iListIndex ]->m_iListIndex == iListIndex )
		{
			CBaseScheduledFunction *pBaseScheduledFunction = m_ListScheduledFunctions[ iListIndex ];
			const bool bSameSerial = scheduledItem.m_ulSerial == pBaseScheduledFunction->m_ulScheduleSerial;
			// Time and serial both match for a live entry, which runs. A matching serial with
			// another time means the function was moved later; a different serial means the entry
			// is stale and is dropped.
			if ( scheduledItem.m_ulTime == pBaseScheduledFunction->m_sTimeScheduled )
			{
				if ( bSameSerial )
				{
					const int64_t lDeadline = pBaseScheduledFunction->GetDeadlineTime().LTime();
					AssertMsg( !( m_lTimeNextDeadline > lDeadline ), "pBaseScheduledFunction->GetDeadlineTime().LTime() >= m_lTimeNextDeadline" );
					if ( m_lTimeNextDeadline == lDeadline )
						m_lTimeNextDeadline = 0;
					// Unfiled before Run() so that the function can schedule itself again from
					// there. The pointer is not used after Run() returns.
					pBaseScheduledFunction->m_iListIndex = -1;
					m_ListScheduledFunctions.Remove( iListIndex );
					CQProfScope scopeRun( "pBaseScheduledFunction->Run()", k_nBudgetGroupServerMain );
					pBaseScheduledFunction->Run();
				}
			}
			else if ( bSameSerial )
			{
				// Moved to a later time while keeping its entry: file the entry for that time.
				scheduledItem.m_ulTime = pBaseScheduledFunction->m_sTimeScheduled;
				// If the new time is also due, this same loop meets the entry again: moved from
				// 1000 to 5000, it still runs in a frame at 6000.
				m_QueueScheduledItems.Insert( scheduledItem );
			}
		}

		// Checked after each entry, stale ones included, so every call with a due entry makes
		// progress even when its budget is tiny.
		if ( pLimitTimer->BLimitReached() )
		{
			m_FrameFunction.SetFrameType( k_EFrameTypeRunUntilCompleted );
			return true;
		}
	}

	m_FrameFunction.SetFrameType( k_EFrameTypeRunOnce );
	// An estimate that is not in the future says nothing about what remains, so the next query
	// searches again.
	if ( m_lTimeNextDeadline <= ( int64_t )sTimeNow )
		m_lTimeNextDeadline = 0;
	return false;
}

uint64_t CScheduledFunctionMgr::GetNextDeadline()
{
	const int64_t lTimeNow = CSTime::LServerTimeCur();
	const int64_t lLimit = lTimeNow + k_cMicroSecNextDeadlineHorizon;
	// An overdue estimate is answered as now, and one 2 s ahead as now + 500,000.
	if ( m_lTimeNextDeadline != 0 )
		return ( uint64_t )std::clamp( m_lTimeNextDeadline, lTimeNow, lLimit );

	// Every filed function has at least one heap entry; stale entries can only add to the heap's
	// count.
	AssertMsg( m_QueueScheduledItems.Count() >= m_ListScheduledFunctions.Count(), "m_QueueScheduledItems.Count() >= m_ListScheduledFunctions.Count()" );
	if ( m_ListScheduledFunctions.Count() == 0 )
		return ( uint64_t )lLimit;

	// Breadth first from the head; a subtree whose root is already later than the best cannot help.
	int64_t lBest = lLimit;
	CUtlVector< int > vecPending( 0, 4 );
	vecPending.Append( 0 );
	for ( int iPending = 0; iPending < vecPending.Count(); ++iPending )
	{
		const int iHeap = vecPending[ iPending ];
		if ( iHeap >= m_QueueScheduledItems.Count() )
			continue;
		const ScheduledItem_t &item = m_QueueScheduledItems.Element( iHeap );
		// Children are never due before their parent and lateness is never negative, so nothing
		// below this entry can beat the best.
		if ( ( int64_t )item.m_ulTime > lBest )
			continue;
		// The head alone is not enough: due at 400,000 with lateness 20,000 gives 420,000, while
		// due at 410,000 with lateness 500 gives 410,500. Stale entries count too, so the result
		// can be earlier than any live deadline.
		lBest = std::min( lBest, ( int64_t )( item.m_ulTime + item.m_cMicroSecAllowedLateness ) );
		// The children's positions in the array heap; those past its end are skipped when their
		// turn comes.
		vecPending.Append( 2 * iHeap + 1 );
		vecPending.Append( 2 * iHeap + 2 );
	}
	m_lTimeNextDeadline = lBest;
	return ( uint64_t )lBest;
}

void CScheduledFunctionMgr::DumpScheduledFunctions()
{
	struct Entry_t
	{
		// Microseconds from now until the scheduled time, negative when overdue, so the most
		// overdue function sorts first.
		int64_t m_lKey;
		CBaseScheduledFunction *m_pFunction;
	};
	const int64_t lTimeNow = CSTime::LServerTimeCur();
	CUtlVector< Entry_t > vecEntries;
	for ( int i = m_ListScheduledFunctions.Head(); i != m_ListScheduledFunctions.InvalidIndex(); i = m_ListScheduledFunctions.Next( i ) )
	{
		CBaseScheduledFunction *pFunction = m_ListScheduledFunctions[ i ];
		vecEntries.Append( Entry_t{ ( int64_t )pFunction->m_sTimeScheduled - lTimeNow, pFunction } );
	}
	std::stable_sort( vecEntries.begin(), vecEntries.end(), []( const Entry_t &a, const Entry_t &b ) { return a.m_lKey < b.m_lKey; } );

	// This call can search the heap and store a new estimate, so dumping is not purely a read.
	SpewMsg( "Next schedule deadline: %lldus\n", ( long long )( ( int64_t )GetNextDeadline() - lTimeNow ) );
	SpewMsg( "--- %d scheduled functions\n", vecEntries.Count() );
	for ( const Entry_t &entry : vecEntries )
	{
		const char *pchName = entry.m_pFunction->GetName();
		char rgchRepeat[ 64 ] = "";
		// Printed in whole milliseconds, rounded down: 2500999 us shows as 2500ms.
		const int64_t lRepeat = entry.m_pFunction->GetRepeatPeriod();
		if ( lRepeat != 0 )
			snprintf( rgchRepeat, sizeof( rgchRepeat ), " (repeat period: %lldms)", ( long long )( lRepeat / 1000 ) );
		SpewMsg( " %12.06fs %s%s\n", entry.m_lKey / 1000000.0, pchName ? pchName : "unknown", rgchRepeat );
	}
	SpewMsg( "---\n" );
}

void CScheduledFunctionMgr::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CScheduledFunctionMgr", this, pchName );
	m_QueueScheduledItems.Validate( validator, "m_QueueScheduledItems" );
	m_ListScheduledFunctions.Validate( validator, "m_ListScheduledFunctions" );
	validator.Pop();
}
