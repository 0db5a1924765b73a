// The manager's routes into waiting jobs: completed work items, asynchronous file results, I/O
// completions and generic data, each by job id and on the manager's thread.
#include "common/jobs/jobmgr.h"

#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

// Finds a job by its id, records how its wait ended and continues it. Work item and generic data
// routes can either resume the job inside the call or put it on a yield list for a later pass,
// while file and I/O completions resume it at once. File results are left in fields of the manager
// rather than of the job. Since Resume runs the job, which may end there, whatever the job is to
// find is written first and the job pointer is not used afterwards.
bool CJobMgr::RouteWorkItemCompletedHook( CJobMgr *pJobMgr, uint64_t ulJobID, bool bWorkItemCancelled, bool bShouldExist, bool bResumeImmediately )
{
	return pJobMgr->BRouteWorkItemCompleted( JobID_t( ulJobID ), bWorkItemCancelled, bShouldExist, bResumeImmediately );
}

// One wait can cover several work items. With a count of 2, the first completion leaves 1 and
// returns true with the job still paused; the second reaches 0 and ends the wait.
bool CJobMgr::BRouteWorkItemCompleted( JobID_t jobID, bool bWorkItemCancelled, bool bShouldExist, bool bResumeImmediately )
{
	CJob *pJob = GetPausedJob( jobID, k_EJobPauseReasonWorkItem, bShouldExist );
	if ( !pJob )
	{
		if ( bShouldExist )
			AssertMsg( false, "BRouteWorkItemCompleted called for a job that could not be found!\n" );
		return false;
	}
	if ( --pJob->m_cOutstandingWorkItems > 0 )
		return true;
	pJob->m_JobIDWaitingOn = k_GIDNil;
	pJob->m_bWorkItemCancelled = bWorkItemCancelled;
	if ( bResumeImmediately )
	{
		pJob->Resume();
	}
	else
	{
		// The reason changes together with the queueing, because the job now waits for a yield
		// pass and no longer for a work item.
		pJob->m_ePauseReason = k_EJobPauseReasonYield;
		AddToYieldList( m_ListJobsYieldingRegPri, *pJob );
	}
	return true;
}

bool CJobMgr::BRouteAsyncCompleted( JobID_t jobID, EJobPauseReason ePauseReason, int32_t *pnResultSlot, int nResult, void *pvData )
{
	CJob *pJob = GetPausedJob( jobID, ePauseReason, true );
	if ( !pJob )
		return false;
	*pnResultSlot = nResult;
	// Set before Resume, like the result slot: the next completion overwrites this field.
	m_pvAsyncResultData = pvData;
	pJob->Resume();
	return true;
}

bool CJobMgr::BRouteAsyncReadCompleted( JobID_t jobID, int nResult, void *pvData )
{
	return BRouteAsyncCompleted( jobID, k_EJobPauseReasonAsyncFileRead, &m_nAsyncReadResult, nResult, pvData );
}

bool CJobMgr::BRouteAsyncWriteCompleted( JobID_t jobID, int nResult, void *pvData )
{
	return BRouteAsyncCompleted( jobID, k_EJobPauseReasonAsyncFileWrite, &m_nAsyncWriteResult, nResult, pvData );
}

bool CJobMgr::BRouteIOCompletion( JobID_t jobID )
{
	CJob *pJob = GetPausedJob( jobID, k_EJobPauseReasonIOCompletion, true );
	if ( !pJob )
		return false;
	pJob->Resume();
	return true;
}

void *CJobMgr::GetGenericDataDestination( JobID_t jobID, CJob **ppJob )
{
	CQProfScope scope( "CJobMgr::BRouteGenericDataToJob() - data access", k_nBudgetGroupServerMain );
	CJob *pJob = GetPausedJob( jobID, k_EJobPauseReasonGenericData, false );
	if ( ppJob )
		*ppJob = pJob;
	// While a job waits for generic data, m_pWaitingOnWorkItem holds the destination pointer. It
	// has to be fetched before the job is continued, since the pause reason is different
	// afterwards.
	return pJob ? pJob->m_pWaitingOnWorkItem : nullptr;
}

void *CJobMgr::GetGenericDataDestination( CJob &job )
{
	return job.GetPauseReason() == k_EJobPauseReasonGenericData ? job.m_pWaitingOnWorkItem : nullptr;
}

bool CJobMgr::BRouteGenericDataToJob( JobID_t jobID, bool bDefer )
{
	CQProfScope scope( "CJobMgr::BRouteGenericDataToJob() - continue job", k_nBudgetGroupServerMain );
	// Looked up without a pause reason, so that an unknown id returns false quietly while a job
	// paused for something else is reported.
	CJob *pJob = GetJob( jobID );
	if ( !pJob )
		return false;
	if ( pJob->GetPauseReason() != k_EJobPauseReasonGenericData )
	{
		AssertMsg( false, "CJobMgr::BRouteGenericToJob() job %s received unexpected generic event", pJob->GetName() );
		return false;
	}
	if ( bDefer )
	{
		pJob->m_ePauseReason = k_EJobPauseReasonYield;
		AddToYieldList( m_ListJobsYieldingRegPri, *pJob );
	}
	else
	{
		pJob->Resume();
	}
	return true;
}

void CJobMgr::LinkJobWaitingForWorkItem( JobID_t waitingJob, JobID_t workingJob )
{
	CJob *pWaiting = GetJob( waitingJob );
	if ( !pWaiting )
	{
		AssertMsg( false, "Cannot link job waiting for a work item with the job that is doing the work - waiting job doesn't exist." );
		return;
	}
	if ( pWaiting->GetPauseReason() != k_EJobPauseReasonWorkItem )
	{
		AssertMsg( false, "Cannot link job waiting for a work item with the job that is doing the work - waiting job %s isn't waiting on a work item.",
			pWaiting->GetName() );
		return;
	}
	// This does not alter the wait or its count; the completion that ends the wait resets the link
	// to k_GIDNil.
	pWaiting->m_JobIDWaitingOn = workingJob;
}
