// Job groups: callables run as jobs of their own, at most a set number at a time, which the creating
// job can wait for. Every operation must run inside a job, on the manager's thread. A group destroyed
// while its jobs still run leaves its record to the last of them; functors still queued then are
// released without running.
#pragma once

#include <cstdint>

#include "common/jobs/jobfunctor.h"
#include "raro1/utllinkedlist.h"
#include "raro1/utlrbtree.h"
#include "raro1/utlstring.h"

// Told when a dispatch job of the group is made and when it is destroyed.
class IJobFuncsListener
{
public:
	virtual void OnJobFuncsJobCreated( JobID_t jobID ) = 0;
	virtual void OnJobFuncsJobDestroyed( JobID_t jobID ) = 0;

protected:
	~IJobFuncsListener() = default;
};

// The group's record; it outlives the group object while jobs of the group still exist.
struct JobFuncsData_t
{
	// The group's dispatch jobs that exist now.
	CUtlRBTree< JobID_t, int, JobIDLess_t > m_listActiveJobs;
	int32_t m_cMaxActiveJobs = 0;
	// Functors not yet started, in order of addition.
	CUtlLinkedList< CFunctor *, int > m_listQueuedFuncs;
	// The job waiting in YieldingWaitForFuncs.
	JobID_t m_JobIDWaiting = k_GIDNil;
	bool m_bDispatching = false;
	// The group went away while jobs still ran: the last one frees the record.
	bool m_bDeleteWhenIdle = false;
	const char *m_pchName = nullptr;
	// The caller text of every dispatch job.
	CUtlString m_sDescription;
	IJobFuncsListener *m_pListener = nullptr;
};

class CJobFuncs
{
public:
	// A limit below 1 means no limit.
	CJobFuncs( int cMaxActiveJobs, const char *pchName, IJobFuncsListener *pListener = nullptr );
	// Waits for the group's jobs when there is a current job.
	~CJobFuncs();
	CJobFuncs( const CJobFuncs & ) = delete;
	CJobFuncs &operator=( const CJobFuncs & ) = delete;

	// Stored as given: 0 from now on lets only the ends of running jobs start queued functors.
	void SetMaxActiveJobs( int cMaxActiveJobs ) { m_pJobFuncsData->m_cMaxActiveJobs = cMaxActiveJobs; }
	// Takes over the functor: starts it in a later yield pass once dispatching has begun and the limit
	// allows, else queues it.
	void AddFunc( CFunctor *pFunctor );
	void BeginDispatch();
	// Returns when every functor of the group has run; at once when there is nothing to run.
	void YieldingWaitForFuncs();

	int GetActiveJobCount() const { return m_pJobFuncsData->m_listActiveJobs.Count(); }
	int GetQueuedFuncCount() const { return m_pJobFuncsData->m_listQueuedFuncs.Count(); }
	const char *GetDescription() const { return m_pJobFuncsData->m_sDescription.Get(); }

	// Runs one functor of a group and starts the group's next one when it ends.
	class CJobFuncsDispatchJob : public CJob
	{
	public:
		// On the current job's manager.
		CJobFuncsDispatchJob( CJobMgr &jobMgr, CFunctor *pFunctor, JobFuncsData_t *pJobFuncsData, const char *pchName );
		~CJobFuncsDispatchJob() override;

		bool BYieldingRunJobBody( void *pvStartParam ) override;

	private:
		CFunctor *m_pFunctor;
		JobFuncsData_t *m_pJobFuncsData;
		// Kept here: the record may be freed before this job is destroyed.
		IJobFuncsListener *m_pListener;
	};

private:
	bool BCanStartMore() const;
	// Outside a job there is no manager to start it on: the functor waits in the queue.
	void StartDispatchJob( CFunctor *pFunctor );

	JobFuncsData_t *m_pJobFuncsData;
};
