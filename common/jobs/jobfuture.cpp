// Job futures: the shared states and their list, futures, promises and events, and the manager's side
// of a future wait (pausing with reason 12 until the last awaited state is signalled or the limit
// passes) and of a signal.
#include "common/jobs/jobfuture.h"

#include <algorithm>

#include "common/jobs/jobmgr.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

// A waiting job and its signaller meet in two maps of the manager: one leads from a state to the
// job awaiting it, the other from a job to the number of its states still outstanding. A wait
// fills both, adds a sleeping entry for the limit and pauses. A signal marks the state ready and
// counts down; the last one moves the job to the yield list. After resuming, the job clears its
// own entries and drops its references. Apart from that, live states form a list starting here,
// used for validation.
CFutureSharedStateBase *g_pAllFutureSharedStates = nullptr;

namespace
{
bool s_bWarnedFutureLimit = false;

// A timed-out state does not count as ready, so a new wait on it pauses again.
bool BStateReady( const CFutureSharedStateBase *pState )
{
	return pState->m_eSignalState == k_EFutureState_Ready;
}
} // namespace

void ResetFutureLimitWarningForTesting()
{
	s_bWarnedFutureLimit = false;
}

// ---------------------------------------------------------------------------------------------
// Shared states

CFutureSharedStateBase::CFutureSharedStateBase() : m_ppPrev( &g_pAllFutureSharedStates ), m_pNext( g_pAllFutureSharedStates )
{
	// m_ppPrev holds the address of whichever pointer leads to a state: the list head or the
	// previous state's m_pNext. The old head is now reached through this state, so its back link
	// must follow.
	if ( m_pNext )
		m_pNext->m_ppPrev = &m_pNext;
	g_pAllFutureSharedStates = this;
}

// Unlinks without walking the list, and the head needs no case of its own because m_ppPrev then
// points at the head variable.
CFutureSharedStateBase::~CFutureSharedStateBase()
{
	*m_ppPrev = m_pNext;
	if ( m_pNext )
		m_pNext->m_ppPrev = m_ppPrev;
}

void *CFutureSharedStateBase::operator new( size_t cub )
{
	return g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ );
}

// Must stay paired with operator new above: the block goes back to the allocator it came from.
void CFutureSharedStateBase::operator delete( void *pvMem )
{
	g_pMemAllocKestrel()->Free( pvMem, __FILE__, __LINE__ );
}

// Recurses once per live state, so the depth grows with the length of the list.
void CFutureSharedStateBase::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CFutureSharedStateBase", this, pchName );
	if ( m_pNext )
	{
		// Each state claims its successor, not itself; the head is claimed by
		// ValidateAllFutureSharedStates.
		validator.ClaimMemory( m_pNext );
		m_pNext->Validate( validator, "m_pNext" );
	}
	validator.Pop();
}

void ValidateAllFutureSharedStates( CValidator &validator )
{
	if ( !g_pAllFutureSharedStates )
		return;
	validator.ClaimMemory( g_pAllFutureSharedStates );
	g_pAllFutureSharedStates->Validate( validator, "g_pAllFutureSharedStates" );
}

// ---------------------------------------------------------------------------------------------
// Futures, promises and events

CJobFutureBase::CJobFutureBase( CFutureSharedStateBase *pState )
{
	AssertMsg( m_pObj == nullptr, "m_pObj == NULL" );
	m_pObj = pState;
	if ( m_pObj )
		m_pObj->AddRef();
}

CJobFutureBase::~CJobFutureBase()
{
	if ( m_pObj )
		m_pObj->Release();
}

int CJobFutureBase::YieldingWait( const char *pchWaitReason, int64_t nMicroSecLimit, const char *pchWaitDetail )
{
	return YieldingWait( m_pObj, pchWaitReason, nMicroSecLimit, pchWaitDetail );
}

int CJobFutureBase::YieldingWait( CFutureSharedStateBase *pState, const char *pchWaitReason, int64_t nMicroSecLimit, const char *pchWaitDetail )
{
	CJob *pJob = g_pJobCur;
	AssertMsg( pJob, "NULL != g_pJobCur" );
	if ( !pJob )
		return -1;
	// Only warns: a limit of 2000000 in a job whose pause timeout is 1000000 asserts once, and the
	// wait still goes ahead with the limit as given.
	if ( !s_bWarnedFutureLimit && int64_t( pJob->GetPauseTimeoutMicroseconds( k_EJobPauseReasonGenericContext ) ) < nMicroSecLimit )
	{
		s_bWarnedFutureLimit = true;
		AssertMsg( false, "nMicroSecLimit should be smaller than overall job timeout, it will not extend the job timeout to allow a larger value." );
	}
	if ( !pJob->BYieldingWaitForFuture( pchWaitReason, pState, nMicroSecLimit, pchWaitDetail ) )
		return -1;
	// The wait has dropped its own reference by now, so the caller must hold one for this read.
	return pState->m_eSignalState;
}

// Adds no reference, unlike the future: a new state starts at 1, which the promise takes over, and
// a future on it makes 2.
CJobPromiseBase::CJobPromiseBase( CFutureSharedStateBase *pState ) : m_pObj( pState )
{
}

CJobPromiseBase::~CJobPromiseBase()
{
	if ( m_pObj )
		m_pObj->Release();
}

void CJobPromiseBase::Signal( CFutureSharedStateBase *pState )
{
	AssertMsg( pState->m_eSignalState != k_EFutureState_Ready, "m_eSignalState != k_EFutureState_Ready" );
	AssertMsg( g_pJobCur, "NULL != g_pJobCur" );
	// Outside a job there is no manager to hand the signal to, and no job may be touched.
	if ( !g_pJobCur )
		return;
	// A promise keeps no manager pointer, so the signal goes through the current job; CJobEvent
	// has its own and works outside jobs.
	g_pJobCur->SignalFuture( pState );
}

CJobEvent::CJobEvent( CJobMgr *pJobMgr, bool bManualReset )
	: m_pJobMgr( pJobMgr ), m_pState( new CFutureSharedState< bool > ), m_bManualReset( bManualReset )
{
}

CJobEvent::~CJobEvent()
{
	m_pState->Release();
}

void CJobEvent::Set()
{
	// m_Value is the event's set flag, kept apart from the signal state because a wait resets the
	// two differently.
	if ( m_pState->m_Value )
		return;
	m_pJobMgr->PreDispatchHook();
	AssertMsg( m_pState->m_eSignalState != k_EFutureState_Ready, "m_eSignalState != k_EFutureState_Ready" );
	m_pState->m_Value = true;
	m_pJobMgr->OnSharedStateSignaled( m_pState );
}

int CJobEvent::YieldingWait( const char *pchWaitReason, int64_t nMicroSecLimit, const char *pchWaitDetail )
{
	const int nResult = m_pState->m_Value ? k_EFutureState_Ready : CJobFutureBase::YieldingWait( m_pState, pchWaitReason, nMicroSecLimit, pchWaitDetail );
	// Needed after each wait, whatever its result: a limit leaves the state at 2, and a later
	// signal only turns 0 into 1. A manual-reset event still answers at once, since m_Value stays
	// true.
	m_pState->m_eSignalState = k_EFutureState_Pending;
	if ( !m_bManualReset )
		m_pState->m_Value = false;
	return nResult;
}

// Both fields go back together: a state left ready would trip the assertion in the next Set and
// end the next wait at once.
void CJobEvent::Reset()
{
	m_pState->m_eSignalState = k_EFutureState_Pending;
	m_pState->m_Value = false;
}

// ---------------------------------------------------------------------------------------------
// The manager's side

bool CJobMgr::BYieldingWaitForFuture( CJob &job, CFutureSharedStateBase *pState, int64_t nMicroSecLimit )
{
	// Over the stack: nothing of a wait that is still open lives on the heap unaccounted.
	CFutureSharedStateBase *rgpStates[ 1 ] = { pState };
	const CUtlVector< CFutureSharedStateBase * > vecStates( rgpStates, 1, 1 );
	return BYieldingWaitForAllFutures( job, vecStates, nMicroSecLimit );
}

// Returns false only when the manager timed the job out. A limit that passes first still returns
// true and shows in the states, so callers have to read those.
bool CJobMgr::BYieldingWaitForAllFutures( CJob &job, const CUtlVector< CFutureSharedStateBase * > &vecStates, int64_t nMicroSecLimit )
{
	AssertMsg( vecStates.Count() > 0, "vecSharedState.Count() > 0" );
	AssertMsg( nMicroSecLimit > 0, "nMicroSecLimit > 0" );
	nMicroSecLimit = std::max< int64_t >( nMicroSecLimit, 1 );

	// A state signalled before the wait began has nothing left to wake the job: only the others count.
	const JobID_t jobID = job.GetJobID();
	int cPending = 0;
	job.m_vecFutureWaitStates.RemoveAll();
	for ( CFutureSharedStateBase *pState : vecStates )
	{
		// The job's own reference keeps the state alive during the pause, and the list on the job
		// lets AbandonFutureWait undo a wait that never resumes.
		pState->AddRef();
		job.m_vecFutureWaitStates.Append( pState );
		if ( BStateReady( pState ) )
			continue;
		// A state leads to one job at a time: a later waiter replaces the earlier one's entry.
		m_mapPendingSharedStates.InsertOrReplace( pState, jobID );
		++cPending;
	}

	bool bSucceeded = true;
	if ( cPending > 0 )
	{
		m_mapJobSharedStatesOutstanding.InsertOrReplace( jobID, cPending );
		// Must be in place before the pause, as it is what ends the wait when no signal comes.
		m_QueueJobSleeping.Insert( JobSleeping_t{ jobID, CSTime( CSTime::LServerTimeCur() + nMicroSecLimit ) } );
		PauseJob( job, k_EJobPauseReasonGenericContext );

		// Looked up afresh, because other jobs may have changed the map during the pause.
		const int iCount = m_mapJobSharedStatesOutstanding.Find( jobID );
		AssertMsg( m_mapJobSharedStatesOutstanding.IsValidIndex( iCount ), "m_mapJobSharedStatesOutstanding.IsValidIndex( ndxCount )" );
		if ( m_mapJobSharedStatesOutstanding.IsValidIndex( iCount ) )
			m_mapJobSharedStatesOutstanding.RemoveAt( iCount );
		for ( CFutureSharedStateBase *pState : vecStates )
		{
			const int iState = m_mapPendingSharedStates.Find( pState );
			// States that were ready at the start were never entered; another waiter may have taken
			// a state over since, and its entry is left alone.
			if ( m_mapPendingSharedStates.IsValidIndex( iState ) && m_mapPendingSharedStates[ iState ] == jobID )
				m_mapPendingSharedStates.RemoveAt( iState );
		}
		bSucceeded = !m_bTimingOutJob;
	}

	for ( CFutureSharedStateBase *pState : vecStates )
	{
		// Still pending after a wait that was not timed out means the limit came first. With two
		// states and one signalled in time, the results are 1 and 2.
		if ( bSucceeded && pState->m_eSignalState == k_EFutureState_Pending )
			pState->m_eSignalState = k_EFutureState_TimedOut;
		pState->Release();
	}
	// The references are gone, so the list must be emptied or AbandonFutureWait would release them
	// a second time.
	job.m_vecFutureWaitStates.RemoveAll();
	return bSucceeded;
}

// Undoes an open wait from outside it: removes the job's map entries and drops the references the
// wait took. An empty list means no wait is open.
void CJobMgr::AbandonFutureWait( CJob &job )
{
	if ( job.m_vecFutureWaitStates.Count() == 0 )
		return;
	const JobID_t jobID = job.GetJobID();
	const int iCount = m_mapJobSharedStatesOutstanding.Find( jobID );
	if ( m_mapJobSharedStatesOutstanding.IsValidIndex( iCount ) )
		m_mapJobSharedStatesOutstanding.RemoveAt( iCount );
	for ( CFutureSharedStateBase *pState : job.m_vecFutureWaitStates )
	{
		const int iState = m_mapPendingSharedStates.Find( pState );
		if ( m_mapPendingSharedStates.IsValidIndex( iState ) && m_mapPendingSharedStates[ iState ] == jobID )
			m_mapPendingSharedStates.RemoveAt( iState );
		pState->Release();
	}
	job.m_vecFutureWaitStates.Purge();
}

void CJobMgr::OnSharedStateSignaled( CFutureSharedStateBase *pState )
{
	// A state that has already timed out keeps its 2.
	if ( pState->m_eSignalState == k_EFutureState_Pending )
		pState->m_eSignalState = k_EFutureState_Ready;
	// With nobody waiting, the ready state itself is the record: a later wait sees it and does not
	// pause.
	const int iState = m_mapPendingSharedStates.Find( pState );
	if ( !m_mapPendingSharedStates.IsValidIndex( iState ) )
		return;
	const JobID_t jobID = m_mapPendingSharedStates[ iState ];
	CJob *pJob = GetPausedJob( jobID, k_EJobPauseReasonGenericContext, true );
	if ( !pJob )
		return;
	// For a job awaiting three states the count goes 3, 2, 1 and each of those signals returns
	// here; only the one that reaches 0 goes on.
	const int iCount = m_mapJobSharedStatesOutstanding.Find( jobID );
	if ( !m_mapJobSharedStatesOutstanding.IsValidIndex( iCount ) || --m_mapJobSharedStatesOutstanding[ iCount ] > 0 )
		return;
	// The job is only queued, not resumed within the signaller's call.
	pJob->m_ePauseReason = k_EJobPauseReasonYield;
	AddToYieldList( m_ListJobsYieldingRegPri, *pJob );
	// The limit no longer applies, so its entry must not be left to wake the job again.
	RemoveSleepingEntry( jobID );
}
