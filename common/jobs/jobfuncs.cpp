// Job groups: the group, its record and its dispatch jobs.
#include "common/jobs/jobfuncs.h"

#include <climits>

#include "common/jobs/jobmgr.h"
#include "zuza0/dbg.h"

namespace
{
const char *PchGroupName( const char *pchName )
{
	return pchName && pchName[ 0 ] ? pchName : "unknown";
}

// Called from two places, the group's destructor or the last dispatch job, whichever finishes with
// the record later.
void FreeJobFuncsData( JobFuncsData_t *pData )
{
	delete pData;
}
} // namespace

// The record is allocated apart from the group because dispatch jobs keep using it and may outlive
// the group. A limit below 1 means no limit.
CJobFuncs::CJobFuncs( int cMaxActiveJobs, const char *pchName, IJobFuncsListener *pListener ) : m_pJobFuncsData( new JobFuncsData_t )
{
	AssertMsg( g_pJobCur, "g_pJobCur" );
	JobFuncsData_t &data = *m_pJobFuncsData;
	data.m_cMaxActiveJobs = cMaxActiveJobs < 1 ? INT_MAX : cMaxActiveJobs;
	data.m_pchName = pchName;
	data.m_pListener = pListener;
	// The description becomes the caller text of each dispatch job. A group "Load" made in job J1,
	// which J0 called, gives "Load JobFunc < J1 < J0".
	if ( !g_pJobCur )
		data.m_sDescription = pchName;
	else if ( !g_pJobCur->m_sCaller.IsEmpty() )
		data.m_sDescription = CUtlString::FromFormat( "%s JobFunc < %s < %s", PchGroupName( pchName ), g_pJobCur->GetName(), g_pJobCur->m_sCaller.Get() );
	else
		data.m_sDescription = CUtlString::FromFormat( "%s JobFunc < %s", PchGroupName( pchName ), g_pJobCur->GetName() );
}

// Waits for the functions if any dispatch job is active. A group whose functions were added but
// never dispatched does not run them: they are just released.
CJobFuncs::~CJobFuncs()
{
	JobFuncsData_t *pData = m_pJobFuncsData;
	if ( pData->m_listActiveJobs.Count() > 0 )
	{
		AssertMsg( g_pJobCur, "g_pJobCur" );
		if ( g_pJobCur )
			YieldingWaitForFuncs();
	}
	for ( int i = pData->m_listQueuedFuncs.Head(); i != pData->m_listQueuedFuncs.InvalidIndex(); i = pData->m_listQueuedFuncs.Next( i ) )
		pData->m_listQueuedFuncs[ i ]->Release();
	pData->m_listQueuedFuncs.RemoveAll();
	// Jobs can still be active here, for instance when no current job was there to wait. The
	// record then passes to them, and the last one to finish frees it. The queue is already empty,
	// so they start nothing more.
	if ( pData->m_listActiveJobs.Count() > 0 )
		pData->m_bDeleteWhenIdle = true;
	else
		FreeJobFuncsData( pData );
}

bool CJobFuncs::BCanStartMore() const
{
	return m_pJobFuncsData->m_listActiveJobs.Count() < m_pJobFuncsData->m_cMaxActiveJobs;
}

// The new job enters itself in the active set in its constructor, so the limit counts it before it
// has run.
void CJobFuncs::StartDispatchJob( CFunctor *pFunctor )
{
	AssertMsg( g_pJobCur, "g_pJobCur != NULL" );
	if ( !g_pJobCur )
	{
		m_pJobFuncsData->m_listQueuedFuncs.AddAtTail( pFunctor );
		return;
	}
	( new CJobFuncsDispatchJob( g_pJobCur->GetJobMgr(), pFunctor, m_pJobFuncsData, m_pJobFuncsData->m_pchName ) )->StartJobQueued();
}

// The reference passed in is kept without adding another. It is released once, by the dispatch job
// after the run or by the group's destructor.
void CJobFuncs::AddFunc( CFunctor *pFunctor )
{
	if ( m_pJobFuncsData->m_bDispatching && BCanStartMore() )
		StartDispatchJob( pFunctor );
	else
		m_pJobFuncsData->m_listQueuedFuncs.AddAtTail( pFunctor );
}

void CJobFuncs::BeginDispatch()
{
	JobFuncsData_t &data = *m_pJobFuncsData;
	// Set before the check for a current job, so functions added later may start directly even if
	// nothing could be started now.
	data.m_bDispatching = true;
	AssertMsg( g_pJobCur, "g_pJobCur != NULL" );
	// Needed for the loop below to end: without a current job StartDispatchJob puts the functor
	// back at the tail of the queue, and the loop would never empty it.
	if ( !g_pJobCur )
		return;
	while ( BCanStartMore() && data.m_listQueuedFuncs.Count() > 0 )
	{
		const int iHead = data.m_listQueuedFuncs.Head();
		CFunctor *pFunctor = data.m_listQueuedFuncs[ iHead ];
		data.m_listQueuedFuncs.Remove( iHead );
		StartDispatchJob( pFunctor );
	}
}

// Returns at once when nothing is queued or active, and begins the dispatch itself if nobody has.
// Otherwise it blocks the current job until the last dispatch job reports completion.
void CJobFuncs::YieldingWaitForFuncs()
{
	JobFuncsData_t &data = *m_pJobFuncsData;
	if ( data.m_listQueuedFuncs.Count() == 0 && data.m_listActiveJobs.Count() == 0 )
		return;
	if ( data.m_listActiveJobs.Count() == 0 )
	{
		BeginDispatch();
		if ( data.m_listActiveJobs.Count() == 0 )
			return;
	}

	AssertMsg( g_pJobCur, "g_pJobCur != NULL" );
	if ( !g_pJobCur )
		return;
	CJob &job = *g_pJobCur;
	// Tells the dispatch jobs whom to wake, so it must be set before the wait and cleared after
	// it.
	data.m_JobIDWaiting = job.GetJobID();
	const bool bWasWaiting = job.m_bWaitingForJobFuncs;
	job.m_bWaitingForJobFuncs = true;
	// Any active job will do as the one shown in wait descriptions. When it finishes while others
	// remain, it moves the link on to one of them.
	const JobID_t jobIDActive = data.m_listActiveJobs[ data.m_listActiveJobs.Root() ];
	job.BYieldingWaitForSubmittedWork( "CJobFuncs::YieldingWaitForFuncs()", 1, data.m_pchName, jobIDActive );
	job.m_bWaitingForJobFuncs = bWasWaiting;
	data.m_JobIDWaiting = k_GIDNil;
}

// ---------------------------------------------------------------------------------------------
// Dispatch jobs

CJobFuncs::CJobFuncsDispatchJob::CJobFuncsDispatchJob( CJobMgr &jobMgr, CFunctor *pFunctor, JobFuncsData_t *pJobFuncsData, const char *pchName )
	: CJob( jobMgr, pchName ? pchName : "CJobFuncsDispatchJob" ),
	  m_pFunctor( pFunctor ), m_pJobFuncsData( pJobFuncsData ), m_pListener( pJobFuncsData->m_pListener )
{
	// Done in the constructor, not at the start, so that a job still queued counts as active.
	pJobFuncsData->m_listActiveJobs.Insert( GetJobID() );
	if ( m_pListener )
		m_pListener->OnJobFuncsJobCreated( GetJobID() );
	m_sCaller = pJobFuncsData->m_sDescription;
}

// Uses the job's own copy of the listener pointer, because the record may already have been freed
// at the end of the body.
CJobFuncs::CJobFuncsDispatchJob::~CJobFuncsDispatchJob()
{
	if ( m_pListener )
		m_pListener->OnJobFuncsJobDestroyed( GetJobID() );
}

// Runs one function, hands its slot to the next queued one and wakes the waiter after the last.
// With a limit of 2 and functions A, B and C, A and B start; if A ends first it starts C, and
// whichever of B and C ends last completes the wait.
bool CJobFuncs::CJobFuncsDispatchJob::BYieldingRunJobBody( void * )
{
	JobFuncsData_t *pData = m_pJobFuncsData;
	m_pFunctor->Run();
	pData->m_listActiveJobs.Remove( GetJobID() );

	if ( pData->m_listQueuedFuncs.Count() > 0 )
	{
		const int iHead = pData->m_listQueuedFuncs.Head();
		CFunctor *pNext = pData->m_listQueuedFuncs[ iHead ];
		pData->m_listQueuedFuncs.Remove( iHead );
		// Created before the waiter is looked at: its constructor makes the active set non-empty,
		// so the wait is not completed while queued work remains.
		CJobFuncsDispatchJob *pJob = new CJobFuncsDispatchJob( GetJobMgr(), pNext, pData, pData->m_pchName );
		AssertMsg( pData->m_listActiveJobs.Count(), "m_pJobFuncsData->m_listActiveJobs.Count()" );
		pJob->StartJobQueued();
	}

	if ( pData->m_JobIDWaiting != k_GIDNil )
	{
		CJob *pWaiter = GetJobMgr().GetJob( pData->m_JobIDWaiting );
		if ( pData->m_listActiveJobs.Count() > 0 )
		{
			// Only a link that points to this job is moved; one that names another active job is
			// still good.
			if ( pWaiter && pWaiter->m_JobIDWaitingOn == GetJobID() )
				pWaiter->m_JobIDWaitingOn = pData->m_listActiveJobs[ pData->m_listActiveJobs.Root() ];
		}
		else
		{
			if ( pWaiter )
				pWaiter->m_JobIDWaitingOn = k_GIDNil;
			// In the next yield pass: the waiter may free the record, which this body still reads.
			GetJobMgr().BRouteWorkItemCompleted( pData->m_JobIDWaiting, false, false, false );
		}
	}

	// Last use of the record, after the queue and the waiter have been dealt with.
	if ( pData->m_listActiveJobs.Count() == 0 && pData->m_bDeleteWhenIdle )
		FreeJobFuncsData( pData );
	m_pJobFuncsData = nullptr;

	m_pFunctor->Release();
	m_pFunctor = nullptr;
	return true;
}
