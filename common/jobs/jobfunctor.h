// Functor jobs: a job that runs one callable object, started at once or in the next yield pass, and
// the current job running a callable on a work-thread pool while it waits. Whoever hands a functor to
// these gives up its reference: the job code runs it once and releases it. Manager's thread only.
#pragma once

#include "common/jobs/job.h"

class CWorkThreadPool;

// A callable object: Release ends the holder's reference (the functor may delete itself), Run runs it.
class CFunctor
{
public:
	virtual ~CFunctor() = default;
	virtual void Release() = 0;
	virtual void Run() = 0;
};

class CFunctorJob : public CJob
{
public:
	// Takes over the functor.
	CFunctorJob( CJobMgr &jobMgr, CFunctor *pFunctor, const char *pchName );
	~CFunctorJob() override;

	bool BYieldingRunJobBody( void *pvStartParam ) override;

private:
	CFunctor *m_pFunctor;
};

// The functor runs up to its first wait before this returns. The id is read before the start, so a
// job that never waits has it too, although it is gone when this returns. "/src/" is stripped from
// the name.
JobID_t StartFunctorJob( CJobMgr &jobMgr, CFunctor *pFunctor, const char *pchName );
// The functor first runs in the manager's next yield pass.
JobID_t StartFunctorJobQueued( CJobMgr &jobMgr, CFunctor *pFunctor, const char *pchName );

// Runs the functor on the pool (the manager's own when null) through a work item while the current
// job waits for it. The item holds the functor and releases it when the item goes, after its run on
// the pool thread: a wait that fails (the job timed out) never frees a functor that is still running.
// Outside a job the functor runs here.
void YldThreadedRunFunctorAndRelease( const char *pchName, CFunctor *pFunctor, CWorkThreadPool *pPool );
// The same with the functor first; the leading argument is ignored. Returns true.
bool YldThreadedRunFunctorAndRelease( void *pvIgnored, CFunctor *pFunctor, const char *pchName );
