// The waits of a running job: for a time, a frame, its next turn, work items and submitted work,
// asynchronous file results, I/O completions and generic data. Each records what it waits for (a
// reason or yield info the caller set first wins) and pauses through the manager.
#include "common/jobs/jobmgr.h"

#include "common/logging/logger.h"
#include "common/runtime/workthreadpool.h"
#include "rtime.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// 50000 microseconds are 50 ms, which the yield info shows as "(50.00ms)".
constexpr uint32_t k_cMicroSecOneFrame = 50000;

// "/src/"-stripped function name and the duration in milliseconds.
void SetTimedYieldInfo( CJob &job, const char *pchFunction, const char *pchDefaultFunction, uint32_t cMicroseconds )
{
	// Keeps the first info set: a job that called SetWaitReason with its own info before sleeping
	// still shows that one.
	if ( job.GetYieldInfo()[ 0 ] )
		return;
	const char *pchName = StripSourcePathPrefix( pchFunction ? pchFunction : pchDefaultFunction );
	char szInfo[ 256 ];
	// The division by 1000.0 keeps the fraction, so 1500 microseconds print as 1.50ms; a name that
	// comes back null prints as nothing.
	Q_snprintf( szInfo, sizeof( szInfo ), "%s (%1.2fms)", pchName ? pchName : "", cMicroseconds / 1000.0 );
	job.SetYieldInfo( szInfo );
}

// The common end of the timed waits. It passes no info with the reason, so that SetTimedYieldInfo
// can fill in the function name and duration, and then the manager pauses the job. The job must be
// the running one.
bool BSleep( CJob &job, uint32_t cMicroseconds, const char *pchFunction, const char *pchDefaultFunction )
{
	AssertMsg( &job == g_pJobCur, "this == g_pJobCur" );
	job.SetWaitReason( "wait for time", nullptr );
	SetTimedYieldInfo( job, pchFunction, pchDefaultFunction, cMicroseconds );
	return job.GetJobMgr().BYieldingWaitTime( job, cMicroseconds );
}
} // namespace

bool CJob::BYieldingWaitTime( uint32_t cMicroseconds, const char *pchFunction )
{
	return BSleep( *this, cMicroseconds, pchFunction, "BYieldingWaitTime" );
}

// The limit is tested once, before the sleep, and does not shorten it. With a limit of 2000, a job
// 1999 microseconds past the start still sleeps its full 1000 and resumes at about 2999. An
// elapsed time equal to the limit also still sleeps; false comes back without a pause.
bool CJob::BYieldingWaitTimeWithLimit( uint32_t cMicroseconds, const CSTime &stimeStart, int64_t cMicrosecondsLimit, const char *pchFunction )
{
	if ( stimeStart.LMicroSecsPassed() > cMicrosecondsLimit )
		return false;
	return BSleep( *this, cMicroseconds, pchFunction, "BYieldingWaitTimeWithLimit" );
}

bool CJob::BYieldingWaitTimeWithLimitRealTime( uint32_t cMicroseconds, uint32_t rtStart, int32_t cSecondsLimit, const char *pchFunction )
{
	// Both times are widened to 64 bits before the subtraction, so a start that lies ahead of the
	// clock gives a negative difference and the job sleeps, where unsigned arithmetic would wrap
	// to a huge one and refuse.
	if ( int64_t( CRTime::RTime32TimeCur() ) - int64_t( rtStart ) > cSecondsLimit )
		return false;
	return BSleep( *this, cMicroseconds, pchFunction, "BYieldingWaitTimeWithLimitRealTime" );
}

bool CJob::BYieldingWaitOneFrame( const char *pchFunction )
{
	return BSleep( *this, k_cMicroSecOneFrame, pchFunction, "BYieldingWaitOneFrame" );
}

bool CJob::BYield()
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	SetWaitReason( "BYield()", nullptr );
	return m_pJobMgr->BYieldingYield( *this );
}

bool CJob::BYieldIfNeeded( const char *pchYieldInfo, bool *pbYielded )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	// Cleared up front so that the caller reads false unless the manager reports a yield; the
	// pointer may be null.
	if ( pbYielded )
		*pbYielded = false;
	return m_pJobMgr->BYieldingYieldIfNeeded( *this, pchYieldInfo, pbYielded );
}

// Stamps the item with this job's id, hands it to the given pool or, without one, to the
// manager's, and pauses until its completion is routed back. An item that already carries an id
// must carry this job's. The caller keeps its own reference to the item and releases it after the
// wait.
bool CJob::BYieldingWaitForWorkItem( CWorkItem *pItem, CWorkThreadPool *pPool )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	AssertMsg( !m_pWaitingOnWorkItem, "m_pWaitingOnWorkItem == NULL" );
	if ( pItem->GetJobID() == k_ulWorkItemNoJobID )
	{
		AssertMsg( GetJobID() != k_GIDNil, "jobID != k_GIDNil" );
		pItem->SetJobID( GetJobID().ToUint64() );
	}
	AssertMsg( pItem->GetJobID() == GetJobID().ToUint64(), "pItem->GetJobID() == GetJobID()" );

	// Both ways out below clear this again; the assertion above expects it null when the job's
	// next item wait begins.
	m_pWaitingOnWorkItem = pItem;
	if ( !( pPool ? pPool->AddWorkItem( pItem ) : m_pJobMgr->AddWorkItem( pItem ) ) )
	{
		// No thread to run it (the system refused one) or a stopping pool: nothing would end the wait.
		m_pWaitingOnWorkItem = nullptr;
		return false;
	}
	// Set only once the pool has taken the item, so a refused item leaves the job's reason as it
	// was.
	SetWaitReason( "workitem", pItem->GetThreadProcessName() );

	const bool bSucceeded = m_pJobMgr->BYieldingWaitForWorkItem( *this );
	m_pWaitingOnWorkItem = nullptr;
	return bSucceeded;
}

bool CJob::BYieldingWaitForSubmittedWork( const char *pchWaitReason, const char *pchInfo, JobID_t jobIDWaitingOn )
{
	return BYieldingWaitForSubmittedWork( pchWaitReason, 1, pchInfo, jobIDWaitingOn );
}

// Waits for work that was queued elsewhere: each completion routed to the job counts one item off,
// and the last one resumes it. With 2 items the first completion leaves the job paused. The job
// id, if not nil, names the job doing the work, and the wait tree uses it to place this job
// beneath that one.
bool CJob::BYieldingWaitForSubmittedWork( const char *pchWaitReason, int cWorkItems, const char *pchInfo, JobID_t jobIDWaitingOn )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	m_cOutstandingWorkItems = cWorkItems;
	m_JobIDWaitingOn = jobIDWaitingOn;
	SetWaitReason( pchWaitReason, pchInfo );
	return m_pJobMgr->BYieldingWaitForWorkItem( *this );
}

bool BYieldingRunWorkItem( CWorkItem *pItem, CWorkThreadPool *pPool )
{
	AssertMsg( g_pJobCur, "g_pJobCur != NULL" );
	// Without a current job there is nothing to pause, so the item is left unqueued and the answer
	// is false.
	if ( !g_pJobCur )
		return false;
	const bool bSucceeded = g_pJobCur->BYieldingWaitForWorkItem( pItem, pPool );
	// The caller may release the item as soon as this returns, so no pool thread may still be
	// inside it.
	AssertFatalMsg( !pItem->BIsRunning(), "!pWorkItem->BIsRunning()" );
	AssertMsg( bSucceeded || pItem->BTimedOut(), "bSuccess || pWorkItem->HasTimedOut()" );
	return bSucceeded;
}

// The data pointer is cleared before the pause, so a wait that times out leaves null there, while
// the result keeps whatever the caller had in it. Both outputs are written while the job is paused
// and must stay valid until it resumes.
bool CJob::BYieldingAsyncRead( int *pnResult, void **ppData, const char *pchInfo )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	*ppData = nullptr;
	SetWaitReason( "AsyncRead", pchInfo );
	return m_pJobMgr->BYieldingWaitForAsyncRead( *this, pnResult, ppData );
}

bool CJob::BYieldingAsyncWrite( int *pnResult, void **ppData, const char *pchInfo )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	*ppData = nullptr;
	SetWaitReason( "AsyncWrite", pchInfo );
	return m_pJobMgr->BYieldingWaitForAsyncWrite( *this, pnResult, ppData );
}

// Sets no reason of its own; a caller that wants one in the reports sets it before the call.
bool CJob::BYieldingWaitForIOCompletion()
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	return m_pJobMgr->BYieldingWaitForIOCompletion( *this );
}

// The destination is handed to whoever delivers the data, who writes through it before resuming
// the job. It must not point into the job's own stack, which moves while the job waits.
bool CJob::BYieldingWaitForGenericData( void *pDest )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	return m_pJobMgr->BYieldingWaitForGenericData( *this, pDest );
}

bool CJob::BYieldingWaitForFuture( const char *pchWaitReason, CFutureSharedStateBase *pState, int64_t cMicrosecondsLimit, const char *pchInfo )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	SetWaitReason( pchWaitReason, pchInfo );
	return m_pJobMgr->BYieldingWaitForFuture( *this, pState, cMicrosecondsLimit );
}

bool CJob::BYieldingWaitForAllFutures( const char *pchWaitReason, const CUtlVector< CFutureSharedStateBase * > &vecStates, int64_t cMicrosecondsLimit,
	const char *pchInfo )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	SetWaitReason( pchWaitReason, pchInfo );
	return m_pJobMgr->BYieldingWaitForAllFutures( *this, vecStates, cMicrosecondsLimit );
}

// Tells the manager that the state is signaled, so that jobs paused on it through the two future
// waits can go on; like the waits, it must be called from the running job.
void CJob::SignalFuture( CFutureSharedStateBase *pState )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	m_pJobMgr->OnSharedStateSignaled( pState );
}
