// The abandonable job work item.
#include "common/jobs/abandonablejobworkitem.h"

#include "common/jobs/jobmgr.h"
#include "zuza0/threadtools_thread.h"

CAbandonableJobWorkItem::CAbandonableJobWorkItem( CJobMgr *pJobMgr ) : m_pJobMgr( pJobMgr )
{
}

bool CAbandonableJobWorkItem::ThreadProcess( CWorkThread *pThread )
{
	m_Lock.Lock();
	if ( m_bDone )
	{
		m_bAbandonedBeforeRun = true;
		OnAbandoned();
		m_Lock.Unlock();
		return false;
	}
	m_pThreadRunning = pThread;
	m_Lock.Unlock();

	const bool bSucceeded = BRunBody( pThread );

	m_Lock.Lock();
	m_pThreadRunning = nullptr;
	m_bDone = true;
	const bool bResult = bSucceeded && !BQuietCompletion();
	m_Lock.Unlock();
	return bResult;
}

void CAbandonableJobWorkItem::Abandon()
{
	m_Lock.Lock();
	m_bDone = true;
	if ( !m_pThreadRunning )
	{
		m_Lock.Unlock();
		return;
	}
	SetQuietCompletion( true );
	m_bAbandonedWhileRunning = true;
	OnAbandoned();
	m_pThreadRunning = nullptr;
	m_Lock.Unlock();
	// Outside the lock: the job runs inside this call.
	m_pJobMgr->BRouteWorkItemCompleted( JobID_t( GetJobID() ), true, true, true );
}

bool CAbandonableJobWorkItem::DispatchCompletedWorkItem( CJobMgr *pJobMgr )
{
	// The job was resumed by Abandon and may wait for another item by now.
	if ( m_bAbandonedWhileRunning )
		return true;
	// The body never ran: the job's wait must not read as a success.
	if ( m_bAbandonedBeforeRun && pJobMgr && GetJobID() != k_ulWorkItemNoJobID )
		return pJobMgr->BRouteWorkItemCompleted( JobID_t( GetJobID() ), true, false, true );
	return CWorkItem::DispatchCompletedWorkItem( pJobMgr );
}

bool BShouldOffloadBlockingCall()
{
	return !ThreadMayBlock() && g_pJobCur != nullptr;
}
