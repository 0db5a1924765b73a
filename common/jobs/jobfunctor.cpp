// Functor jobs.
#include "common/jobs/jobfunctor.h"

#include <memory>

#include "common/jobs/internallambdaworkitem.h"
#include "common/logging/logger.h"
#include "zuza0/dbg.h"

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

void YldThreadedRunFunctorAndRelease( const char *pchName, CFunctor *pFunctor, CWorkThreadPool *pPool )
{
	// The item's callable owns the functor: it is released when the item is destroyed, which is after
	// the pool thread is done with it, whatever became of the wait.
	const std::shared_ptr< CFunctor > pHeld( pFunctor, []( CFunctor *pHeldFunctor ) { pHeldFunctor->Release(); } );
	AssertMsg( g_pJobCur, "g_pJobCur != NULL" );
	if ( !g_pJobCur )
	{
		pHeld->Run();
		return;
	}
	CInternalLambdaWorkItem<> *pItem = new CInternalLambdaWorkItem<>( pchName, [ pHeld ] { pHeld->Run(); } );
	if ( !g_pJobCur->BYieldingWaitForWorkItem( pItem, pPool ) )
	{
		// The job has given up on the item: its late completion finds nobody and is not reported.
		pItem->SetQuietCompletion( true );
	}
	pItem->Release();
}

bool YldThreadedRunFunctorAndRelease( void *, CFunctor *pFunctor, const char *pchName )
{
	YldThreadedRunFunctorAndRelease( pchName, pFunctor, nullptr );
	return true;
}
