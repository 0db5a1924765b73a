// Functor jobs.
#include "common/jobs/jobfunctor.h"

#include "common/logging/logger.h"

CFunctorJob::CFunctorJob( CJobMgr &jobMgr, CFunctor *pFunctor, const char *pchName )
	: CJob( jobMgr, StripSourcePathPrefix( pchName ) ), m_pFunctor( pFunctor )
{
}

CFunctorJob::~CFunctorJob()
{
	if ( m_pFunctor )
		m_pFunctor->Release();
}

bool CFunctorJob::BYieldingRunJobBody( void * )
{
	m_pFunctor->Run();
	return true;
}

JobID_t StartFunctorJob( CJobMgr &jobMgr, CFunctor *pFunctor, const char *pchName )
{
	CFunctorJob *pJob = new CFunctorJob( jobMgr, pFunctor, pchName );
	const JobID_t jobID = pJob->GetJobID();
	pJob->StartJob( nullptr );
	return jobID;
}

JobID_t StartFunctorJobQueued( CJobMgr &jobMgr, CFunctor *pFunctor, const char *pchName )
{
	CFunctorJob *pJob = new CFunctorJob( jobMgr, pFunctor, pchName );
	const JobID_t jobID = pJob->GetJobID();
	pJob->StartJobQueued();
	return jobID;
}
