// Scheduled functions: callbacks that run once on the main thread when the frame clock (CSTime) reaches
// their time. One process-wide CScheduledFunctionMgr keeps them in a deadline heap and runs the due
// ones from its own frame function. Main thread only; nothing here is locked. Re-scheduling and
// cancelling never search the heap: stale entries are recognised by list index and serial when they
// reach its head.
#pragma once

#include <cstdint>
#include <typeinfo>

#include "common/runtime/framefunction.h"
#include "raro1/utllinkedlist.h"
#include "raro1/utlpriorityqueue.h"
#include "stat.h"
#include "zuza0/dbg.h"

class CValidator;
class CScheduledFunctionMgr;

class CBaseScheduledFunction
{
public:
	CBaseScheduledFunction();
	virtual ~CBaseScheduledFunction();
	CBaseScheduledFunction( const CBaseScheduledFunction & ) = delete;
	CBaseScheduledFunction &operator=( const CBaseScheduledFunction & ) = delete;

	virtual void Run() = 0;
	// Shown by the dump only; the manager never repeats a function by it.
	virtual int64_t GetRepeatPeriod() const { return 0; }

	// Due cMicroSecDelay from the current frame time; an already scheduled function is moved.
	void Schedule( int64_t cMicroSecDelay );
	// Schedules unless already scheduled for a time at or before now + cMicroSecDelay.
	void ScheduleNoLaterThan( int64_t cMicroSecDelay );
	void Cancel();
	bool BIsScheduled() const;

	// The scheduled time plus the allowed lateness.
	CSTime GetDeadlineTime() const { return CSTime( ( int64_t )( m_sTimeScheduled + m_cMicroSecAllowedLateness ) ); }
	CSTime GetTimeScheduled() const { return CSTime( ( int64_t )m_sTimeScheduled ); }
	const char *GetName() const { return m_pchName; }

protected:
	const char *m_pchName;

private:
	friend class CScheduledFunctionMgr;

	// Steps 2 onward of Schedule, shared with ScheduleNoLaterThan.
	void ScheduleInternal( int64_t cMicroSecDelay );

	int32_t m_iListIndex;
	uint32_t m_cMicroSecAllowedLateness;
	uint64_t m_sTimeScheduled;
	uint64_t m_ulScheduleSerial;
};

// How late a function scheduled cMicroSecDelay ahead may run: a twentieth of the delay, at most half
// a second; 0 for a delay in the past.
uint32_t ScheduledFunctionAllowedLateness( int64_t cMicroSecDelay );

// The name a scheduled function of this owner shows: the owner's run-time type name without the
// leading '*' some type names carry.
inline const char *ScheduledFunctionTypeName( const std::type_info &typeInfo )
{
	const char *pchName = typeInfo.name();
	return *pchName == '*' ? pchName + 1 : pchName;
}

// Calls a member function (no arguments) of its owner.
template < class T >
class CScheduledFunction : public CBaseScheduledFunction
{
public:
	typedef void ( T::*ScheduledFunc_t )();

	CScheduledFunction( T *pObj, ScheduledFunc_t pfn ) : m_pObj( pObj ), m_Func( pfn )
	{
		if ( pObj )
			m_pchName = ScheduledFunctionTypeName( typeid( *pObj ) );
	}

	void Run() override
	{
		Assert( m_pObj );
		Assert( m_Func );
		if ( m_pObj && m_Func )
			( m_pObj->*m_Func )();
	}

private:
	T *m_pObj;
	ScheduledFunc_t m_Func;
};

class CScheduledFunctionMgr
{
public:
	struct ScheduledItem_t
	{
		uint64_t m_ulTime;
		int32_t m_iListIndex;
		uint32_t m_cMicroSecAllowedLateness;
		uint64_t m_ulSerial;
	};

	CScheduledFunctionMgr();
	~CScheduledFunctionMgr();
	CScheduledFunctionMgr( const CScheduledFunctionMgr & ) = delete;
	CScheduledFunctionMgr &operator=( const CScheduledFunctionMgr & ) = delete;

	// Runs the due functions until the limit is reached; true (and RunUntilCompleted) when it stopped
	// at the limit, false (and RunOnce) when nothing more was due.
	bool BFrameFuncRun( CFrameTimeLimit *pLimitTimer );
	// An estimate of the earliest deadline, at most half a second ahead.
	uint64_t GetNextDeadline();
	void DumpScheduledFunctions();
	void RemoveScheduledFunction( int iListIndex );
	void Validate( CValidator &validator, const char *pchName );

	// Registered with the frame-function manager by the frame loop's owner.
	CFrameFunction< CScheduledFunctionMgr > &GetFrameFunction() { return m_FrameFunction; }
	int GetScheduledCount() const { return m_ListScheduledFunctions.Count(); }
	int GetHeapCount() const { return m_QueueScheduledItems.Count(); }

private:
	friend class CBaseScheduledFunction;

	// Files the function: list entry, serial, heap entry and the next-deadline estimate.
	int32_t AddScheduledFunction( CBaseScheduledFunction *pFunction );
	bool BIsValidListIndex( int iListIndex ) const;
	static bool BHeapLess( const ScheduledItem_t &a, const ScheduledItem_t &b ) { return b.m_ulTime < a.m_ulTime; }

	CFrameFunction< CScheduledFunctionMgr > m_FrameFunction;
	uint64_t m_ulNextSerial = 1;
	bool m_bFrameLoopHasRun = false;
	uint64_t m_sTimeFirstSchedule = 0;
	int64_t m_lTimeNextDeadline = 0;
	CUtlPriorityQueue< ScheduledItem_t > m_QueueScheduledItems;
	CUtlLinkedList< CBaseScheduledFunction *, int > m_ListScheduledFunctions;
};

CScheduledFunctionMgr &GetScheduledFunctionMgr();
