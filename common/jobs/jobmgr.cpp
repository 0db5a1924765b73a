// The job manager: construction and its pool, job ids, the map of jobs, the pause operations, the
// do-not-yield guards, the sleeper, yield and time-out passes, and the spew limiters.
#include "common/jobs/jobmgr.h"

#include <algorithm>

#include "common/jobs/jobclock.h"
#include "common/jobs/joblog.h"
#include "common/jobs/jobwaitdetails.h"
#include "raro1/convar.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"

namespace
{
constexpr uint64_t k_unJobConVarFlags = 0x400000004ull;
// At least 20 seconds between two time-out passes counts as a stall of the whole thread, and the
// waiting jobs are not charged for it.
constexpr int64_t k_cMicroSecStall = 20000000;
constexpr uint32_t k_unTeaDelta = 0x9E3779B9;
constexpr int k_cTeaCycles = 12;
// 10 ms of uninterrupted running, after which BYieldingYieldIfNeeded really yields.
constexpr int64_t k_cMicroSecYieldIfNeeded = 10000;

ConVar cMinimumJobTimeoutsToCheckPerFrame( "@cMinimumJobTimeoutsToCheckPerFrame", "100", k_unJobConVarFlags,
	"Job time-out entries examined in one frame before the frame's time limit is consulted" );
ConVar bEnableNetworkJobsOwnStartList( "@bEnableNetworkJobsOwnStartList", "1", k_unJobConVarFlags,
	"Jobs started from network messages wait in a start list of their own" );

// The operands are swapped because the queue keeps its greatest element at the head: a later wake
// time ranks as less, so the earliest sleeper comes first. BResumeSleepingJobs relies on this when
// it stops at the first head that is not yet due.
bool BSleepingLess( const JobSleeping_t &lhs, const JobSleeping_t &rhs )
{
	return rhs.m_STimeWake.LTime() < lhs.m_STimeWake.LTime();
}

// Swapped for the same reason. The comparison is unsigned, as in ComputeCheckTime, so a negative
// time ranks after every positive one.
bool BTimeoutLess( const JobTimeout_t &lhs, const JobTimeout_t &rhs )
{
	return uint64_t( rhs.m_STimeCheck.LTime() ) < uint64_t( lhs.m_STimeCheck.LTime() );
}

// TEA with 12 cycles: the counter's low word is the first half, its high word the second.
uint64_t Tea12Encrypt( uint64_t unValue, const uint32_t rgunKey[ 4 ] )
{
	uint32_t v0 = uint32_t( unValue );
	uint32_t v1 = uint32_t( unValue >> 32 );
	uint32_t unSum = 0;
	for ( int i = 0; i < k_cTeaCycles; ++i )
	{
		unSum += k_unTeaDelta;
		// Each half is mixed from the other, and v1 below uses the v0 just updated, so the two
		// statements cannot change places. Every step can be undone, so different counters give
		// different results under one key.
		v0 += ( ( v1 << 4 ) + rgunKey[ 0 ] ) ^ ( v1 + unSum ) ^ ( ( v1 >> 5 ) + rgunKey[ 1 ] );
		v1 += ( ( v0 << 4 ) + rgunKey[ 2 ] ) ^ ( v0 + unSum ) ^ ( ( v0 >> 5 ) + rgunKey[ 3 ] );
	}
	return uint64_t( v1 ) << 32 | v0;
}

uint64_t MicroSecsSince( const CSTime &stime )
{
	return uint64_t( stime.LMicroSecsPassed() );
}
} // namespace

// ---------------------------------------------------------------------------------------------

void JobTimeout_t::ComputeCheckTime( CJob &job, EJobPauseReason ePauseReason )
{
	// For example, a pause at 1,000,000 with a time-out of 30,000,000 gives 31,000,000; a
	// heartbeat due at 6,000,000 lowers the check to 6,000,000. The entry can therefore come up
	// long before the pause has timed out.
	uint64_t unCheck = uint64_t( m_STimePaused.LTime() ) + job.GetPauseTimeoutMicroseconds( ePauseReason );
	unCheck = std::min( unCheck, uint64_t( job.m_STimeNextHeartbeat.LTime() ) );
	unCheck = std::min( unCheck, uint64_t( job.m_STimePauseTimeout.LTime() ) );
	// Once triggered, the deadline lies in the past. Counting it again would make the entry due at
	// once after every reinsertion.
	if ( !job.m_bCallerDeadlineTriggered )
		unCheck = std::min( unCheck, uint64_t( job.m_STimeCallerDeadline.LTime() ) );
	m_STimeCheck = CSTime( int64_t( unCheck ) );
	// Any recomputation withdraws a forced time-out, so a force request must be set after this
	// call.
	m_bForceTimeout = false;
}

// A token bucket: elapsed time earns tokens up to the maximum, and each allowed line costs one. At
// 0.000001 tokens per microsecond, two quiet seconds earn two lines.
bool JobSpewLimiter_t::BAllow()
{
	const float flTokens = m_flTokens + float( m_STimeLast.LMicroSecsPassed() ) * m_flTokensPerMicroSec;
	m_flTokens = std::min( flTokens, m_flMaxTokens );
	m_STimeLast = CSTime();
	if ( m_flTokens < 1.0f )
	{
		// A refused line costs nothing; the fraction of a token already earned is kept for the
		// next call.
		++m_cSuppressed;
		return false;
	}
	m_flTokens -= 1.0f;
	return true;
}

// Reading also resets the count, so each suppressed line is reported once.
int32_t JobSpewLimiter_t::TakeSuppressed()
{
	const int32_t cSuppressed = m_cSuppressed;
	m_cSuppressed = 0;
	return cSuppressed;
}

// ---------------------------------------------------------------------------------------------
// Construction, the pool and the map

CJobMgr::CJobMgr()
	: m_FrameFuncRunSleepingJobs( this, &CJobMgr::BFrameFuncRunSleepingJobs, "CJobMgr::BFrameFuncRun", k_EFrameTypeRunUntilCompleted ),
	  m_FrameFuncResumeYieldingJobs( this, &CJobMgr::BResumeYieldingJobs, "CJobMgr::BFrameFuncRunUntilCompleted", k_EFrameTypeRunUntilCompleted ),
	  m_FrameFuncRunNewJobsFromNetMessages(
		  this, &CJobMgr::BRunNewJobsFromNetMessages, "CJobMgr::BFrameFuncRunNewJobsFromNetMessages", k_EFrameTypeRunUntilCompleted ),
	  m_FrameFuncDispatchCompletedWorkItems(
		  this, &CJobMgr::BFrameFuncDispatchCompletedWorkItems, "CJobMgr::BFrameFuncDispatchCompletedWorkItems", k_EFrameTypeRunUntilCompleted ),
	  m_QueueJobSleeping( BSleepingLess, SleepingSetIndex_t{ this } ),
	  m_QueueJobTimeouts( BTimeoutLess, TimeoutSetIndex_t{ this } ),
	  m_WorkThreadPool( "CJobMgr::m_WorkThreadPool" )
{
	// A random start and a random key make the id sequence differ from one manager to the next.
	Plat_GetRandomBytes( &m_unJobIDCounter, sizeof( m_unJobIDCounter ) );
	Plat_GetRandomBytes( m_rgunJobIDKey, sizeof( m_rgunJobIDKey ) );
	m_WorkThreadPool.SetDynamicThreads( 1, nullptr, k_nWorkThreadGrowthQueueLength );
	// The hook is static and receives the manager as an argument, so a further manager installs
	// the same function again.
	SetWorkItemJobRouter( RouteWorkItemCompletedHook );
}

CJobMgr::~CJobMgr()
{
	// The worker threads stop here, before the members are destroyed.
	m_WorkThreadPool.StopWorkThreads();
}

void CJobMgr::SetThreadPoolSize( int cThreads )
{
	// Replaces the constructor's growth by queue length with the mixed policy, which goes with the
	// wait target set below.
	m_WorkThreadPool.SetDynamicThreads( cThreads, nullptr, k_nWorkThreadGrowthMixed );
	m_WorkThreadPool.SetTargetMaxWaitMS( 100 );
}

bool CJobMgr::AddWorkItem( CWorkItem *pWorkItem )
{
	return m_WorkThreadPool.AddWorkItem( pWorkItem );
}

bool CJobMgr::BHasPendingWork() const
{
	return m_WorkThreadPool.BHasPendingWork();
}

JobID_t CJobMgr::GenerateJobID()
{
	for ( ;; )
	{
		const uint64_t unID = Tea12Encrypt( m_unJobIDCounter, m_rgunJobIDKey );
		// Advances before the result is judged, so a rejected value cannot come up again on the
		// next turn. Id 0 must stay unused because BYieldingWaitForWorkItem gives it to abandoned
		// items.
		++m_unJobIDCounter;
		if ( unID != 0 && unID != k_GIDNil.ToUint64() )
			return JobID_t( unID );
	}
}

void CJobMgr::SetJobIDGeneratorForTesting( uint64_t unCounter, const uint32_t rgunKey[ 4 ] )
{
	// The next generated id encrypts unCounter itself; the increment comes after.
	m_unJobIDCounter = unCounter;
	for ( int i = 0; i < 4; ++i )
		m_rgunJobIDKey[ i ] = rgunKey[ i ];
}

void CJobMgr::InsertNewJob( CJob &job )
{
	// Ids must be unique among live jobs: past the assertion, a duplicate would replace the older
	// job's map entry.
	AssertMsg( m_MapJob.Find( job.GetJobID() ) == m_MapJob.InvalidIndex(), "m_MapJob.Find( job.GetJobID() ) == m_MapJob.InvalidIndex()" );
	m_MapJob.InsertOrReplace( job.GetJobID(), &job );
}

void CJobMgr::RemoveJob( CJob &job )
{
	AssertMsg( job.m_pWaitingOnWorkItem == nullptr, "job.m_pWaitingOnWorkItem == NULL" );
	bool bReported = false;
	// Strips only the job's guards at the top of the stack and stops at the first one of another
	// job. The innermost location is the one reported.
	while ( m_stackDoNotYieldGuards.Count() > 0 )
	{
		const DoNotYieldGuard_t &guard = m_stackDoNotYieldGuards[ m_stackDoNotYieldGuards.Count() - 1 ];
		if ( guard.m_JobID != job.GetJobID() )
			break;
		if ( !bReported )
		{
			bReported = true;
			AssertMsg( false, "Job terminating with an unbalanced Do Not Yield block at %s", guard.m_pchLocation );
		}
		m_stackDoNotYieldGuards.Remove( m_stackDoNotYieldGuards.Count() - 1 );
	}
	// Time-out and sleep entries are taken out below, but entries in the yield lists stay; the
	// passes find no job for them and drop them.
	m_MapJob.Remove( job.GetJobID() );
	AbandonFutureWait( job );
	RemoveTimeoutEntry( job.GetJobID() );
	RemoveSleepingEntry( job.GetJobID() );
	CountFinishedJob( job );
}

namespace
{
// Takes the job's entry out of a queue and its index map; nothing when there is none.
template < class QUEUE, class INDEX_MAP >
void RemoveIndexedEntry( QUEUE &queue, INDEX_MAP &mapIndexByJobID, JobID_t jobID )
{
	const int iIndex = mapIndexByJobID.Find( jobID );
	if ( iIndex == mapIndexByJobID.InvalidIndex() )
		return;
	// The position is read before either container changes: removing from the queue moves other
	// entries, and their new positions are written into this same map.
	const int iQueue = mapIndexByJobID[ iIndex ];
	mapIndexByJobID.RemoveAt( iIndex );
	queue.RemoveAt( iQueue );
}
} // namespace

void CJobMgr::RemoveTimeoutEntry( JobID_t jobID )
{
	RemoveIndexedEntry( m_QueueJobTimeouts, m_MapJobTimeoutsIndexByJobID, jobID );
}

void CJobMgr::RemoveSleepingEntry( JobID_t jobID )
{
	RemoveIndexedEntry( m_QueueJobSleeping, m_MapJobSleepingIndexByJobID, jobID );
}

CJob *CJobMgr::GetJob( JobID_t jobID )
{
	const int iJob = m_MapJob.Find( jobID );
	return iJob == m_MapJob.InvalidIndex() ? nullptr : m_MapJob[ iJob ];
}

// Gives null for a nil id, an unknown id and a job paused for another reason. Only the unknown id
// asserts, and only when bShouldExist is set.
CJob *CJobMgr::GetPausedJob( JobID_t jobID, int ePauseReason, bool bShouldExist )
{
	if ( jobID == k_GIDNil )
		return nullptr;
	const int iJob = m_MapJob.Find( jobID );
	if ( iJob == m_MapJob.InvalidIndex() )
	{
		AssertMsg( !bShouldExist, "m_MapJob.InvalidIndex() != iJob || !bShouldExist" );
		return nullptr;
	}
	CJob *pJob = m_MapJob[ iJob ];
	return pJob->GetPauseReason() == ePauseReason ? pJob : nullptr;
}

void CJobMgr::QueueJobToStart( CJob &job, bool bFromNetMsg )
{
	// The yield passes resume only jobs whose reason is yield, so a job that has not run yet must
	// carry it too.
	job.m_ePauseReason = k_EJobPauseReasonYield;
	AddToYieldList( bFromNetMsg && bEnableNetworkJobsOwnStartList.GetBool() ? m_ListJobsNewFromNetMsg : m_ListJobsYieldingRegPri, job );
}

void CJobMgr::AddToYieldList( CUtlLinkedList< JobYielding_t, int > &list, CJob &job )
{
	// The stamp is the number of the next pass to begin. BRunYieldPass advances the counter before
	// it resumes anything, so an entry added during a pass is stamped higher than that pass.
	list.AddAtTail( JobYielding_t{ job.GetJobID(), m_nResumePass } );
}

// ---------------------------------------------------------------------------------------------
// Pausing

void CJobMgr::PauseJob( CJob &job, EJobPauseReason ePauseReason )
{
	bool bReported = false;
	// The whole stack is searched, since guards of other jobs may lie in between. Going from the
	// top down keeps the remaining indexes valid after a removal.
	for ( int i = m_stackDoNotYieldGuards.Count() - 1; i >= 0; --i )
	{
		if ( m_stackDoNotYieldGuards[ i ].m_JobID != job.GetJobID() )
			continue;
		if ( !bReported )
		{
			bReported = true;
			AssertMsg( false, "Job yielding despite declaring a Do Not Yield block at %s", m_stackDoNotYieldGuards[ i ].m_pchLocation );
		}
		// The guards are dropped after the report, so a later pause in the same block is not
		// reported again.
		m_stackDoNotYieldGuards.Remove( i );
	}
	// The time-out entry must be in place before Pause, which returns only once the job is
	// resumed.
	UpdateJobTimeout( job, ePauseReason );
	job.Pause( ePauseReason );
}

// Keeps at most one entry per job: the first pause inserts it, and a later pause reuses it if the
// time-out pass has not taken it out.
void CJobMgr::UpdateJobTimeout( CJob &job, EJobPauseReason ePauseReason )
{
	const int iIndex = m_MapJobTimeoutsIndexByJobID.Find( job.GetJobID() );
	if ( iIndex == m_MapJobTimeoutsIndexByJobID.InvalidIndex() )
	{
		// The second time is only a placeholder until ComputeCheckTime fills it in. Insert then
		// records the queue position through TimeoutSetIndex_t.
		JobTimeout_t entry{ job.GetJobID(), CSTime(), CSTime(), false };
		entry.ComputeCheckTime( job, ePauseReason );
		m_QueueJobTimeouts.Insert( entry );
		return;
	}
	const int iQueue = m_MapJobTimeoutsIndexByJobID[ iIndex ];
	JobTimeout_t &entry = m_QueueJobTimeouts.Element( iQueue );
	entry.m_STimePaused = CSTime();
	entry.ComputeCheckTime( job, ePauseReason );
	// The sort key was changed in place, so the heap must be put in order again. The entry may
	// move, and the reference must not be used afterwards.
	m_QueueJobTimeouts.RevalidateElement( iQueue );
}

bool CJobMgr::BYieldingWaitForGenericData( CJob &job, void *pDest )
{
	// The work-item field doubles as the address for the data here. It is cleared after the wait
	// so that no later delivery finds it and RemoveJob's assertion holds.
	job.m_pWaitingOnWorkItem = pDest;
	PauseJob( job, k_EJobPauseReasonGenericData );
	job.m_pWaitingOnWorkItem = nullptr;
	// TimeoutJob holds this flag only for the length of its Resume call, so it must be read before
	// the job pauses again.
	return !m_bTimingOutJob;
}

bool CJobMgr::BYieldingWaitForAsyncRead( CJob &job, int *pnResult, void **ppData )
{
	PauseJob( job, k_EJobPauseReasonAsyncFileRead );
	// On a time-out the caller's outputs stay untouched. Otherwise they are copied at once,
	// because the manager has one set of result slots for all jobs.
	if ( m_bTimingOutJob )
		return false;
	*pnResult = m_nAsyncReadResult;
	*ppData = m_pvAsyncResultData;
	return true;
}

bool CJobMgr::BYieldingWaitForAsyncWrite( CJob &job, int *pnResult, void **ppData )
{
	PauseJob( job, k_EJobPauseReasonAsyncFileWrite );
	// Writes have a result slot of their own but share the data pointer with reads.
	if ( m_bTimingOutJob )
		return false;
	*pnResult = m_nAsyncWriteResult;
	*ppData = m_pvAsyncResultData;
	return true;
}

bool CJobMgr::BYieldingWaitForWorkItem( CJob &job )
{
	PauseJob( job, k_EJobPauseReasonWorkItem );
	// Timed out before the item completed: its completion, whenever it comes, must not be taken for
	// the end of a later wait of this job. No job has id 0, so it is routed nowhere, quietly.
	if ( m_bTimingOutJob && job.m_pWaitingOnWorkItem )
	{
		CWorkItem *pItem = static_cast< CWorkItem * >( job.m_pWaitingOnWorkItem );
		pItem->SetJobID( 0 );
		pItem->SetQuietCompletion( true );
	}
	// A wait also fails when the item was cancelled or the job aborted, not only on a time-out.
	return !m_bTimingOutJob && !job.m_bWorkItemCancelled && !job.m_bAborted;
}

bool CJobMgr::BYieldingWaitForIOCompletion( CJob &job )
{
	// Cleared before the pause, since code after PauseJob runs only when the wait is over.
	m_bNoIOCompletionWaiters = false;
	PauseJob( job, k_EJobPauseReasonIOCompletion );
	return !m_bTimingOutJob;
}

bool CJobMgr::BYieldingYield( CJob &job )
{
	// Queued before pausing: the list entry is what brings the job back, as the time-out pass does
	// not resume yielding jobs.
	AddToYieldList( m_ListJobsYieldingRegPri, job );
	PauseJob( job, k_EJobPauseReasonYield );
	return !m_bTimingOutJob && !job.m_bAborted;
}

bool CJobMgr::BYieldingYieldIfNeeded( CJob &job, const char *pchYieldInfo, bool *pbYielded )
{
	if ( pbYielded )
		*pbYielded = false;
	// True here means carry on, not that a yield took place. A job that has run 9 ms returns at
	// once; one that has run 11 ms goes to the back of the yield list.
	if ( JobTicksToMicroseconds( JobTicks() - job.m_llTicksRunSpan ) <= uint64_t( k_cMicroSecYieldIfNeeded ) )
		return true;
	job.SetWaitReason( pchYieldInfo, nullptr );
	const bool bResult = BYieldingYield( job );
	if ( pbYielded )
		*pbYielded = bResult;
	return bResult;
}

bool CJobMgr::BYieldingWaitTime( CJob &job, uint32_t cMicrosecondsToSleep )
{
	AssertMsg( cMicrosecondsToSleep < k_cMicroSecJobPausedTimeout, "cMicrosecondsToSleep < k_cMicroSecJobPausedTimeout" );
	AssertMsg( cMicrosecondsToSleep != 0, "0 != cMicrosecondsToSleep" );
	// The sleep must be above zero and shorter than the general pause time-out. The wake entry
	// goes in before the pause, because only the sleeper pass ends this wait normally.
	m_QueueJobSleeping.Insert( JobSleeping_t{ job.GetJobID(), CSTime( CSTime::LServerTimeCur() + cMicrosecondsToSleep ) } );
	PauseJob( job, k_EJobPauseReasonWaitForTime );
	return !m_bTimingOutJob && !job.m_bAborted;
}

// Does not run the job here: it joins the yield list and changes its reason to yield, which the
// yield pass requires. A job not waiting for a lock is left as it is.
void CJobMgr::WakeJobWaitingForLock( CJob &job )
{
	if ( job.m_ePauseReason != k_EJobPauseReasonWaitingForLock )
	{
		AssertMsg( false, "job.m_ePauseReason == k_EJobPauseReasonWaitingForLock" );
		return;
	}
	job.m_pWaitingOnLock = nullptr;
	AddToYieldList( m_ListJobsYieldingRegPri, job );
	job.m_ePauseReason = k_EJobPauseReasonYield;
}

// ---------------------------------------------------------------------------------------------
// Do-not-yield guards

void CJobMgr::PushDoNotYieldGuard( CJob &job, const char *pchLocation )
{
	// Only the pointer is kept, so the location text must outlive the guard.
	m_stackDoNotYieldGuards.Append( DoNotYieldGuard_t{ job.GetJobID(), pchLocation } );
}

void CJobMgr::PopDoNotYieldGuard( CJob &job )
{
	const int cGuards = m_stackDoNotYieldGuards.Count();
	// The top guard may belong to another job, or this job's guards may already have been stripped
	// by PauseJob; then nothing is popped.
	if ( cGuards > 0 && m_stackDoNotYieldGuards[ cGuards - 1 ].m_JobID == job.GetJobID() )
		m_stackDoNotYieldGuards.Remove( cGuards - 1 );
}

void CJobMgr::CheckDoNotYieldGuardsEmpty()
{
	AssertMsg( m_stackDoNotYieldGuards.Count() == 0, "m_stackDoNotYieldGuards.Count() == 0" );
	// Emptied after the assertion, so a leftover guard is reported once and not blamed on later
	// jobs.
	m_stackDoNotYieldGuards.RemoveAll();
}

// ---------------------------------------------------------------------------------------------
// Frame functions

bool CJobMgr::BFrameFuncRunSleepingJobs( CFrameTimeLimit *pLimitTimer )
{
	CQProfScope scope( "CJobMgr::BFrameFuncRunSleepingJobs", k_nBudgetGroupServerMain );
	// Sleepers go first, so a job whose sleep is over wakes normally before time-outs are judged.
	// Both passes run even when the first has work left.
	const bool bMoreSleepers = BResumeSleepingJobs( pLimitTimer );
	const bool bMoreTimeouts = BCheckForJobTimeouts( pLimitTimer );
	m_cJobsCurrent = m_MapJob.Count();
	return bMoreSleepers || bMoreTimeouts;
}

bool CJobMgr::BResumeSleepingJobs( CFrameTimeLimit *pLimitTimer )
{
	CQProfScope scope( "CJobMgr::BResumeSleepingJobs", k_nBudgetGroupServerMain );
	while ( m_QueueJobSleeping.Count() > 0 )
	{
		const JobSleeping_t head = m_QueueJobSleeping.ElementAtHead();
		// Negative means the wake time is still ahead; the head is the earliest, so no other
		// sleeper is due either.
		if ( head.m_STimeWake.LMicroSecsPassed() < 0 )
			return false;
		// The entry goes before the job is resumed, because the job may sleep again at once and
		// add a new one.
		m_MapJobSleepingIndexByJobID.Remove( head.m_JobID );
		m_QueueJobSleeping.RemoveAtHead();
		CJob *pJob = GetJob( head.m_JobID );
		if ( !pJob )
			continue;
		const EJobPauseReason eReason = pJob->GetPauseReason();
		// A generic-context wait may also have a sleep entry, so reaching its wake time is a valid
		// end. For other reasons the entry is dropped and the job stays paused.
		if ( eReason == k_EJobPauseReasonWaitForTime || eReason == k_EJobPauseReasonGenericContext )
		{
			pJob->Resume();
		}
		else
		{
			const CLogWatchContext context;
			LogEvent( nullptr, 0, k_ESpewConsole, SPEW_WARNING, 1, 1, &context,
				"Unexpected sleep reason %d in CJobMgr::BResumeSleepingJobs. Job %s Yield Info %s.  Code is bad.\n", int( eReason ), pJob->GetName(),
				pJob->GetYieldInfo() );
		}
		// Asked only after a job was handled, so even an exhausted time limit lets one due sleeper
		// through.
		if ( pLimitTimer && pLimitTimer->BLimitReached() )
			return m_QueueJobSleeping.Count() > 0;
	}
	return false;
}

bool CJobMgr::BResumeYieldingJobs( CFrameTimeLimit *pLimitTimer )
{
	return BRunYieldPass( m_ListJobsYieldingRegPri, "CJobMgr::BResumeYieldingJobs", true, pLimitTimer );
}

bool CJobMgr::BRunNewJobsFromNetMessages( CFrameTimeLimit *pLimitTimer )
{
	return BRunYieldPass( m_ListJobsNewFromNetMsg, "CJobMgr::BRunNewJobsFromNetMessages", false, pLimitTimer );
}

bool CJobMgr::BRunYieldPass( CUtlLinkedList< JobYielding_t, int > &list, const char *pchScope, bool bApplyWaitDetails, CFrameTimeLimit *pLimitTimer )
{
	CheckDoNotYieldGuardsEmpty();
	if ( bApplyWaitDetails )
	{
		CQProfScope scope( "CJobMgr -- Process Wait Detail Updates", k_nBudgetGroupServerMain );
		ProcessJobWaitDetails( this );
	}
	bool bMoreWork;
	{
		CQProfScope scope( pchScope, k_nBudgetGroupServerMain );
		// In pass 7 the counter already reads 8, so a job that yields again is stamped 8 and waits
		// for the next pass. Without this, a job that keeps yielding would hold the loop forever.
		// Both lists share the counter.
		const uint32_t nPass = m_nResumePass++;
		bMoreWork = BResumeJobsFromList( list, nPass, pLimitTimer );
	}
	m_cJobsCurrent = m_MapJob.Count();
	if ( &list == &m_ListJobsYieldingRegPri )
	{
		m_cYieldingRegPri = list.Count();
		m_bMoreYieldingWork = bMoreWork;
	}
	else
	{
		m_cNewFromNetMsg = list.Count();
	}
	CheckDoNotYieldGuardsEmpty();
	return bMoreWork;
}

bool CJobMgr::BResumeJobsFromList( CUtlLinkedList< JobYielding_t, int > &list, uint32_t nPass, CFrameTimeLimit *pLimitTimer )
{
	while ( list.Count() > 0 )
	{
		const int iHead = list.Head();
		const JobYielding_t head = list[ iHead ];
		// Queued during this pass: it runs in the next one.
		if ( head.m_nPass > nPass )
			break;
		// Removed before Resume, since the job may append itself to this list again.
		list.Remove( iHead );
		CJob *pJob = GetJob( head.m_JobID );
		if ( !pJob )
			continue;
		AssertMsg( pJob->GetPauseReason() == k_EJobPauseReasonYield, "m_MapJob[iJob]->GetPauseReason() == k_EJobPauseReasonYield" );
		if ( pJob->GetPauseReason() == k_EJobPauseReasonYield )
			pJob->Resume();
		if ( pLimitTimer && pLimitTimer->BLimitReached() )
			break;
	}
	// Also true when only entries for the next pass are left.
	return list.Count() > 0;
}

bool CJobMgr::BFrameFuncDispatchCompletedWorkItems( CFrameTimeLimit *pLimitTimer )
{
	CQProfScope scope( "CJobMgr -- Dispatch completed work items", k_nBudgetGroupServerMain );
	return m_WorkThreadPool.DispatchCompletedWorkItems( pLimitTimer, this );
}

// ---------------------------------------------------------------------------------------------
// Time-outs

bool CJobMgr::BCheckForJobTimeouts( CFrameTimeLimit *pLimitTimer )
{
	CQProfScope scope( "CJobMgr::BCheckForJobTimeouts", k_nBudgetGroupServerMain );
	// Done before any entry is judged, so that a long halt of the thread does not time out many
	// jobs together.
	if ( m_STimeLastTimeoutCheck.LMicroSecsPassed() >= k_cMicroSecStall )
		ResetTimeoutsAfterStall();
	m_STimeLastTimeoutCheck = CSTime();

	const int cMinimumToCheck = cMinimumJobTimeoutsToCheckPerFrame.GetInt();
	int cExamined = 0;
	while ( m_QueueJobTimeouts.Count() > 0 )
	{
		// With the default of 100, the time limit is first consulted at entry 101. This keeps
		// time-outs moving in frames that are already over their limit.
		if ( ++cExamined > cMinimumToCheck && pLimitTimer && pLimitTimer->BLimitReached() )
			return true;
		if ( m_QueueJobTimeouts.ElementAtHead().m_STimeCheck.LMicroSecsPassed() < 0 )
			return false;

		// The entry is copied and taken out first. Paths that keep the job waiting insert it
		// again; otherwise the job's next PauseJob makes a new one.
		JobTimeout_t entry = m_QueueJobTimeouts.ElementAtHead();
		m_MapJobTimeoutsIndexByJobID.Remove( entry.m_JobID );
		m_QueueJobTimeouts.RemoveAtHead();
		CJob *pJob = GetJob( entry.m_JobID );
		if ( !pJob )
			continue;

		if ( pJob->m_STimeCallerDeadline.LMicroSecsPassed() >= 0 && !pJob->m_bCallerDeadlineTriggered )
		{
			CQProfScope scopeDeadline( "CJobMgr::BCheckForJobTimeouts - deadline reached", k_nBudgetGroupServerMain );
			// Set before the check time is recomputed, so the passed deadline no longer counts and
			// the entry can wait for a later time.
			pJob->m_bCallerDeadlineTriggered = true;
			entry.ComputeCheckTime( *pJob, pJob->GetPauseReason() );
			// Back in the queue before the callback, so the job's time-out stays tracked while the
			// callback runs.
			m_QueueJobTimeouts.Insert( entry );
			pJob->OnCallerDeadlineReached();
			continue;
		}

		// Equal stamps mean the job is still in the pause this entry was made for.
		if ( pJob->m_STimeSwitched.LTime() != entry.m_STimePaused.LTime() )
		{
			// The job has run since the entry was made.
			if ( pJob->m_STimeNextHeartbeat.LMicroSecsPassed() >= 0 )
				pJob->Heartbeat();
			continue;
		}

		pJob->Heartbeat();
		const EJobPauseReason eReason = pJob->GetPauseReason();
		bool bTimedOut = entry.m_bForceTimeout || MicroSecsSince( entry.m_STimePaused ) >= pJob->GetPauseTimeoutMicroseconds( eReason );
		if ( !bTimedOut )
		{
			// Neither limit has passed, so the entry came up early, for instance for a heartbeat,
			// and goes back with a new check time.
			if ( pJob->m_STimePauseTimeout.LMicroSecsPassed() < 0 )
			{
				entry.ComputeCheckTime( *pJob, eReason );
				m_QueueJobTimeouts.Insert( entry );
				continue;
			}
			bTimedOut = true;
		}
		// These waits end by the sleep queue, the lock's release, the yield list or the job's
		// functions. Resuming such a job here would leave its other queue entry behind.
		const bool bNeverTimedOut = eReason == k_EJobPauseReasonWaitForTime || eReason == k_EJobPauseReasonWaitingForLock ||
			eReason == k_EJobPauseReasonYield || pJob->m_bWaitingForJobFuncs;
		if ( !bNeverTimedOut )
			TimeoutJob( *pJob );
	}
	return false;
}

// Restarts the relative time-outs: a job 25 seconds into a 30-second wait gets the full 30 again.
// Absolute deadlines are not moved.
void CJobMgr::ResetTimeoutsAfterStall()
{
	const CSTime now;
	for ( int i = 0; i < m_QueueJobTimeouts.Count(); ++i )
	{
		JobTimeout_t &entry = m_QueueJobTimeouts.Element( i );
		CJob *pJob = GetJob( entry.m_JobID );
		// Both stamps must move together; otherwise the time-out pass would take the job for one
		// that has run since and drop its entry.
		if ( pJob && pJob->m_STimeSwitched.LTime() == entry.m_STimePaused.LTime() )
			pJob->m_STimeSwitched = now;
		// The check times stay as they are, so the heap order holds during the loop. Entries that
		// come up too early are recomputed by the pass.
		entry.m_STimePaused = now;
	}
}

void CJobMgr::TimeoutJob( CJob &job )
{
	CQProfScope scope( "CJobMgr::TimeoutJob", k_nBudgetGroupServerMain );
	if ( job.GetPauseReason() == k_EJobPauseReasonNetworkMsg )
	{
		job.m_bTimedOutWaitingForMsg = true;
	}
	else
	{
		job.m_bTimedOut = true;
		// Otherwise the sleeper pass would later find the old entry and resume the job, or
		// complain about it, in some other wait.
		if ( job.GetPauseReason() == k_EJobPauseReasonGenericContext )
			RemoveSleepingEntry( job.GetJobID() );
	}
	++m_cJobsTimedOut;
	// Tells the wait operation inside the job why it was resumed. Resume comes back when the job
	// pauses again or ends, so the job is not used after it.
	m_bTimingOutJob = true;
	job.Resume();
	m_bTimingOutJob = false;
}
