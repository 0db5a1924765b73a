// A work item for a job that may stop waiting for it: the job (or code of the manager's thread acting
// for it) abandons the item, and the job resumes at once with its wait failed while a pool thread may
// still run the body. An item abandoned before its body started never runs the body. OnAbandoned runs
// once either way. An item abandoned while running hands nothing to any job when it completes later:
// by then the job may be waiting for something else.
// Abandon belongs to the manager's thread; BRunBody runs on a pool thread, outside the item's lock.
#pragma once

#include "common/runtime/workthreadpool.h"

class CJobMgr;

class CAbandonableJobWorkItem : public CWorkItem
{
public:
	explicit CAbandonableJobWorkItem( CJobMgr *pJobMgr );

	bool ThreadProcess( CWorkThread *pThread ) final;
	bool DispatchCompletedWorkItem( CJobMgr *pJobMgr ) override;

	// The body, on the work thread.
	virtual bool BRunBody( CWorkThread *pThread ) = 0;
	virtual void OnAbandoned() {}

	void Abandon();

private:
	CJobMgr *m_pJobMgr;
	CWorkThread *m_pThreadRunning = nullptr;
	CThreadMutex m_Lock;
	bool m_bDone = false;
	// Abandon found the body running and has already resumed the job.
	bool m_bAbandonedWhileRunning = false;
	// Abandon came before the body started: the body was skipped.
	bool m_bAbandonedBeforeRun = false;
};

// True when the calling thread must not block and a job is running: the blocking call should go to a
// work item the job waits for.
bool BShouldOffloadBlockingCall();
