// The job-type registries and the manager's queries over its jobs: what jobs wait for, which are
// named so, whether all of them are quiet, and the forced end of a message wait.
#include <cstring>

#include "common/jobs/jobmgr.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

// Keeps two process-wide registries of job types, one ordered by creation message and one by name,
// and answers questions about a manager's jobs by walking its job map. Types have to be registered
// before this flag is set, which RegisterJobType asserts. The registries hold pointers, so a
// registered type must outlive its entries. The queries look at each job's pause reason or name at
// the moment of the call, and the stack printers run a function inside the jobs they pick.
bool CJobMgr::s_bInittedJobTypeMessageInfo = false;

// Routing kind breaks the tie, so one message can have several types as long as their kinds
// differ.
bool CJobTypeByMsgLess::operator()( const JobType_t *pLhs, const JobType_t *pRhs ) const
{
	if ( pLhs->m_eCreationMsg != pRhs->m_eCreationMsg )
		return pLhs->m_eCreationMsg < pRhs->m_eCreationMsg;
	return pLhs->m_nRoutingKind < pRhs->m_nRoutingKind;
}

// Names compare case-sensitively here, unlike in BHasJobNamed. A null name would crash strcmp,
// which is why RegisterJobType turns such types away.
bool CJobTypeByNameLess::operator()( const JobType_t *pLhs, const JobType_t *pRhs ) const
{
	const int nCompare = strcmp( pLhs->m_pchName, pRhs->m_pchName );
	if ( nCompare != 0 )
		return nCompare < 0;
	return pLhs->m_nRoutingKind < pRhs->m_nRoutingKind;
}

JobTypesByMsg_t &GMapJobTypesByMsg()
{
	// Built on the first call, so registrations made by static initialisers in other source files
	// work in whatever order they run.
	static JobTypesByMsg_t s_map;
	return s_map;
}

JobTypesByName_t &GMapJobTypesByName()
{
	static JobTypesByName_t s_map;
	return s_map;
}

void CJobMgr::RegisterJobType( JobType_t *pJobType )
{
	AssertMsg( !s_bInittedJobTypeMessageInfo, "!s_bInittedJobTypeMessageInfo" );
	AssertMsg( pJobType->m_pchName && *pJobType->m_pchName, "pJobType->m_pchName && *pJobType->m_pchName" );
	if ( !pJobType->m_pchName )
		return;
	// A type whose creation message is 0 is entered by name only.
	if ( pJobType->m_eCreationMsg != 0 )
		GMapJobTypesByMsg().Insert( pJobType );
	GMapJobTypesByName().Insert( pJobType );
}

void CJobMgr::ResetJobTypeMessageInfoForTesting()
{
	s_bInittedJobTypeMessageInfo = false;
	JobTypesByMsg_t &map = GMapJobTypesByMsg();
	for ( int i = map.FirstInOrder(); i != map.InvalidIndex(); i = map.NextInOrder( i ) )
	{
		map[ i ]->m_pCreationMessageInfo = nullptr;
		map[ i ]->m_pNumCurrentJobs = nullptr;
	}
}

// Returns false unless the job is paused for a network message and has an entry in the timeout
// queue.
bool CJobMgr::ForceMsgWaitTimeout( JobID_t jobID )
{
	CJob *pJob = GetPausedJob( jobID, k_EJobPauseReasonNetworkMsg, false );
	if ( !pJob )
		return false;
	const int iIndex = m_MapJobTimeoutsIndexByJobID.Find( jobID );
	if ( iIndex == m_MapJobTimeoutsIndexByJobID.InvalidIndex() )
		return false;
	const int iQueue = m_MapJobTimeoutsIndexByJobID[ iIndex ];
	JobTimeout_t &entry = m_QueueJobTimeouts.Element( iQueue );
	entry.m_STimeCheck = CSTime();
	entry.m_bForceTimeout = true;
	// The entry's time was changed in place, so the queue has to move it to its new position.
	// Otherwise it would stay where the old time had put it.
	m_QueueJobTimeouts.RevalidateElement( iQueue );
	return true;
}

int CJobMgr::CountJobsPausedFor( int ePauseReason ) const
{
	int cJobs = 0;
	for ( int i = m_MapJob.FirstIndex(); m_MapJob.IsValidIndex( i ); i = m_MapJob.NextIndex( i ) )
	{
		if ( m_MapJob[ i ]->GetPauseReason() == ePauseReason )
			++cJobs;
	}
	return cJobs;
}

// Stops at the first match. Only a fruitless scan for I/O completions is remembered; other reasons
// are scanned for on every call.
bool CJobMgr::BHasJobsPausedFor( int ePauseReason )
{
	const bool bIOCompletion = ePauseReason == k_EJobPauseReasonIOCompletion;
	if ( bIOCompletion && m_bNoIOCompletionWaiters )
		return false;
	for ( int i = m_MapJob.FirstIndex(); m_MapJob.IsValidIndex( i ); i = m_MapJob.NextIndex( i ) )
	{
		if ( m_MapJob[ i ]->GetPauseReason() == ePauseReason )
			return true;
	}
	// Until a job waits for an I/O completion again, nobody needs to scan for one.
	if ( bIOCompletion )
		m_bNoIOCompletionWaiters = true;
	return false;
}

bool CJobMgr::BHasJobNamed( const char *pchName ) const
{
	for ( int i = m_MapJob.FirstIndex(); m_MapJob.IsValidIndex( i ); i = m_MapJob.NextIndex( i ) )
	{
		if ( Q_stricmp( m_MapJob[ i ]->GetName(), pchName ) == 0 )
			return true;
	}
	return false;
}

void CJobMgr::PrintJobStacks( const char *pchName, int cMaxJobs )
{
	// The jobs are picked first: a dump runs inside the job, which must not change the map under the walk.
	CUtlVector< CJob * > vecJobs;
	for ( int i = m_MapJob.FirstIndex(); m_MapJob.IsValidIndex( i ) && vecJobs.Count() < cMaxJobs; i = m_MapJob.NextIndex( i ) )
	{
		if ( Q_stricmp( m_MapJob[ i ]->GetName(), pchName ) == 0 )
			vecJobs.Append( m_MapJob[ i ] );
	}
	for ( int i = 0; i < vecJobs.Count(); ++i )
		RunOnJobStack( vecJobs[ i ], nullptr );
}

// Takes an index into the job map, not a job id; an invalid index does nothing.
void CJobMgr::PrintJobStackByIndex( int iJob )
{
	if ( m_MapJob.IsValidIndex( iJob ) )
		RunOnJobStack( m_MapJob[ iJob ], nullptr );
}

bool CJobMgr::BAllJobsQuiescent( bool bListBusy, CUtlStringBuilder *pOut ) const
{
	bool bQuiescent = true;
	for ( int i = m_MapJob.FirstIndex(); m_MapJob.IsValidIndex( i ); i = m_MapJob.NextIndex( i ) )
	{
		CJob *pJob = m_MapJob[ i ];
		const EJobPauseReason eReason = pJob->GetPauseReason();
		if ( pJob->m_bUnmonitored || pJob->BIgnoreForQuiescence() || eReason == k_EJobPauseReasonAsyncFileRead ||
			eReason == k_EJobPauseReasonAsyncFileWrite )
			continue;
		bQuiescent = false;
		// One busy job settles the answer. When listing, the walk goes on and appends every busy
		// name, such as "A;B;".
		if ( !bListBusy )
			break;
		if ( pOut )
			pOut->AppendFormat( "%s;", pJob->GetName() );
	}
	return bQuiescent;
}
