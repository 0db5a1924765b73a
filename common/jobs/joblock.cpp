// Job locks: the lock's wait queue, the job's acquire, release and hand-over, and the scope objects.
#include "common/jobs/joblock.h"

#include "common/jobs/job.h"
#include "common/jobs/joblog.h"
#include "common/jobs/jobmgr.h"
#include "zuza0/dbg.h"

namespace
{
// Jobs take turns on a lock here. BYieldingAcquireLock takes a free lock at once, or queues the
// job and pauses it until the holder's ReleaseLock makes the head of the queue the new holder. The
// queue is a chain through the jobs themselves, while the CLock keeps its head, tail and count,
// which must change together. Ownership is recorded twice, in the lock's m_pJob and the job's
// m_vecLocks, and TakeLock and DropLock update both. Destroying a held lock wakes the waiters
// without giving it to them.
constexpr const char *k_pchWalkedQueue = "AddJobToLockWaitQueue attempting to walk the linked list. We've optimized this out.";

// Misuse that can repeat endlessly is asserted once per process.
bool s_bReportedSecondLockWait = false;
bool s_bReportedRetake = false;
} // namespace

CLock::CLock() = default;

CLock::~CLock()
{
	if ( m_pJob )
		m_pJob->ReleaseLockAndWakeWaiters( this );
}

void CLock::EnqueueWaitingJob( CJob *pJob )
{
	// The tail alone decides the case, so head and tail must be empty together. With B and C
	// queued, D is linked behind C in one step; in an empty queue it becomes both head and tail.
	if ( m_pJobWaitingQueueTail )
	{
		CJob *pLast = m_pJobWaitingQueueTail;
		AssertMsg( !pLast->m_pNextJobInLineForLock, "NULL == m_pJobWaitingQueueTail->m_pNextJobInLineForLock" );
		while ( pLast->m_pNextJobInLineForLock )
		{
			AssertMsg( false, "%s", k_pchWalkedQueue );
			pLast = pLast->m_pNextJobInLineForLock;
		}
		pLast->m_pNextJobInLineForLock = pJob;
	}
	else
	{
		AssertMsg( !m_pJobToNotifyOnLockRelease, "NULL == m_pJobToNotifyOnLockRelease" );
		m_pJobToNotifyOnLockRelease = pJob;
	}
	m_pJobWaitingQueueTail = pJob;
	++m_unWaitingCount;
}

// Walks from the head because closing the gap needs the predecessor, and the links run one way.
// From B, C, D, removing D moves the tail back to C; removing a lone B leaves head and tail null.
// A job that is not queued changes nothing.
void CLock::RemoveJobFromWaitQueue( CJob *pJob )
{
	CJob *pPrev = nullptr;
	for ( CJob *pCur = m_pJobToNotifyOnLockRelease; pCur; pPrev = pCur, pCur = pCur->m_pNextJobInLineForLock )
	{
		if ( pCur != pJob )
			continue;
		if ( pPrev )
			pPrev->m_pNextJobInLineForLock = pCur->m_pNextJobInLineForLock;
		else
			m_pJobToNotifyOnLockRelease = pCur->m_pNextJobInLineForLock;
		if ( m_pJobWaitingQueueTail == pJob )
			m_pJobWaitingQueueTail = pPrev;
		pJob->m_pNextJobInLineForLock = nullptr;
		if ( m_unWaitingCount > 0 )
			--m_unWaitingCount;
		return;
	}
}

// ---------------------------------------------------------------------------------------------

bool CJob::BYieldingAcquireLock( CLock *pLock, const char *pchInfo )
{
	AssertMsg( this == g_pJobCur, "this == g_pJobCur" );
	if ( m_pWaitingOnLock )
	{
		JobLog( SPEW_WARNING, 2, 1, "Job (%s) trying to wait on more than one lock at a time", GetName() );
		if ( !s_bReportedSecondLockWait )
		{
			s_bReportedSecondLockWait = true;
			AssertMsg( false, "m_pWaitingOnLock == NULL" );
		}
		return false;
	}
	// There is no nesting count: a repeated take adds no second entry to m_vecLocks, so a single
	// ReleaseLock gives the lock up however often it was taken.
	if ( pLock->m_pJob == this )
	{
		JobLog( SPEW_MESSAGE, 2, 2, "Job (%s) is trying to take the same lock more than once", GetName() );
		if ( !s_bReportedRetake )
		{
			s_bReportedRetake = true;
			AssertMsg( false, "this != pLock->m_pJob" );
		}
		return true;
	}

	++m_cLockAttempts;
	if ( !pLock->BIsLocked() )
	{
		TakeLock( pLock );
		return true;
	}

	// Waiting would close a cycle when the chain of holders and the locks they wait for leads back here.
	for ( CJob *pHolder = pLock->m_pJob; pHolder; )
	{
		if ( pHolder == this )
		{
			JobLog( SPEW_WARNING, 2, 1, "Job (%s) would deadlock if it waited on desired lock\n", GetName() );
			return false;
		}
		const CLock *pAwaited = pHolder->m_pWaitingOnLock;
		pHolder = pAwaited ? pAwaited->m_pJob : nullptr;
	}

	// The queue entry and m_pWaitingOnLock must both be in place before the pause: the holder
	// finds the job through the first, and PassLockToJob and the cycle check rely on the second.
	pLock->EnqueueWaitingJob( this );
	AssertMsg( !m_pNextJobInLineForLock, "NULL == m_pNextJobInLineForLock" );
	++m_cLockWaits;
	m_pWaitingOnLock = pLock;
	SetWaitReason( "Job Lock", pchInfo );
	// No time-out entry and no do-not-yield check: the job waits until the lock is handed over.
	Pause( k_EJobPauseReasonWaitingForLock );

	// Waking up does not by itself mean success. On a hand-over PassLockToJob has already appended
	// the lock to m_vecLocks, so it is the last entry; a destroyed lock is missing there. The
	// vector is tested first because pLock may be freed by now, and the && then keeps it from
	// being dereferenced.
	if ( m_vecLocks.Count() > 0 && m_vecLocks[ m_vecLocks.Count() - 1 ] == pLock && pLock->m_pJob == this )
		return true;
	m_bLockFailed = true;
	JobLog( SPEW_MESSAGE, 4, 1, "Failed to get lock after waiting in %s\n", GetName() );
	if ( m_vecLocks.Count() > 0 )
		JobLog( SPEW_MESSAGE, 4, 1, "m_vecLocks.Count(): %d, m_vecLocks[0]: (0x%p), pLock: 0x%p, this: 0x%p\n", m_vecLocks.Count(),
			static_cast< void * >( m_vecLocks[ 0 ] ), static_cast< void * >( pLock ), static_cast< void * >( this ) );
	else
		JobLog( SPEW_MESSAGE, 4, 1, "m_vecLocks.Count(): %d, this: 0x%p, pLock = 0x%p\n", 0, static_cast< void * >( this ),
			static_cast< void * >( pLock ) );
	return false;
}

void CJob::ReleaseLock( CLock *pLock )
{
	if ( !pLock )
	{
		AssertMsg( false, "pLock" );
		return;
	}
	if ( !m_vecLocks.HasElement( pLock ) )
	{
		AssertMsg( false, "m_vecLocks.HasElement( pLock )" );
		JobLog( SPEW_ERROR, 1, 1, "Job %s trying to release lock it's not holding\n", GetName() );
		return;
	}
	if ( pLock->m_pJob && pLock->m_pJob != this )
	{
		JobLog( SPEW_ERROR, 1, 1, "Job %s trying to release lock though the lock is held by %s\n", GetName(), pLock->m_pJob->GetName() );
		return;
	}
	if ( !pLock->m_pJobToNotifyOnLockRelease )
	{
		DropLock( pLock );
		AssertMsg( !pLock->m_pJobWaitingQueueTail || this == pLock->m_pJobWaitingQueueTail,
			"NULL == pLock->m_pJobWaitingQueueTail || this == pLock->m_pJobWaitingQueueTail" );
		pLock->m_pJobWaitingQueueTail = nullptr;
		return;
	}
	// The waiter becomes the holder before it runs, so a job that asks in between queues up
	// instead of overtaking it.
	PassLockToJob( pLock->m_pJobToNotifyOnLockRelease, pLock );
	m_pNextJobInLineForLock = nullptr;
	AssertMsg( this != pLock->m_pJobWaitingQueueTail, "this != pLock->m_pJobWaitingQueueTail" );
}

// PassLockToJob calls this on the waiter, not on the releasing job. Appending keeps the newest
// lock last, which BYieldingAcquireLock checks after its pause.
void CJob::TakeLock( CLock *pLock )
{
	AssertMsg( !m_vecLocks.HasElement( pLock ), "!m_vecLocks.HasElement( pLock )" );
	AssertMsg( !pLock->BIsLocked(), "!pLock->BIsLocked()" );
	pLock->m_pJob = this;
	pLock->m_STimeAcquired = CSTime();
	m_vecLocks.Append( pLock );
}

void CJob::DropLock( CLock *pLock )
{
	AssertMsg( pLock->GetJobLocking() == this, "pLock->GetJobLocking() == this" );
	pLock->m_pJob = nullptr;
	const int iLock = m_vecLocks.Find( pLock );
	if ( iLock >= 0 )
		m_vecLocks.Remove( iLock );
}

void CJob::PassLockToJob( CJob *pNewJob, CLock *pLock )
{
	AssertMsg( pNewJob->GetPauseReason() == k_EJobPauseReasonWaitingForLock, "pNewJob->GetPauseReason() == k_EJobPauseReasonWaitingForLock" );
	AssertMsg( pNewJob->m_pWaitingOnLock == pLock, "pNewJob->m_pWaitingOnLock == pLock" );

	// The waiter leaves the queue first. From B, C, D with a count of 3, handing over to B makes C
	// the head and leaves 2 waiting. When the last waiter goes, the tail is cleared too; otherwise
	// EnqueueWaitingJob would link the next job behind one that has left, and the null head would
	// hide it from ReleaseLock.
	pLock->m_pJobToNotifyOnLockRelease = pNewJob->m_pNextJobInLineForLock;
	if ( !pLock->m_pJobToNotifyOnLockRelease )
		pLock->m_pJobWaitingQueueTail = nullptr;
	pNewJob->m_pNextJobInLineForLock = nullptr;
	AssertMsg( pLock->m_unWaitingCount > 0, "pLock->m_unWaitingCount > 0" );
	if ( pLock->m_unWaitingCount > 0 )
		--pLock->m_unWaitingCount;

	// The drop must precede the take, since TakeLock expects an unheld lock.
	DropLock( pLock );
	if ( pNewJob->GetPauseReason() == k_EJobPauseReasonWaitingForLock && pNewJob->m_pWaitingOnLock == pLock )
	{
		pNewJob->TakeLock( pLock );
		m_pJobMgr->WakeJobWaitingForLock( *pNewJob );
		return;
	}
	JobLog( SPEW_ERROR, 1, 1, "Job passed lock it wasn't waiting for. Job: %s, Paused for %s\n", pNewJob->GetName(), pNewJob->GetPauseReasonText() );
}

// The waiters are woken without the lock in their m_vecLocks, so their BYieldingAcquireLock sets
// m_bLockFailed and returns false.
void CJob::ReleaseLockAndWakeWaiters( CLock *pLock )
{
	AssertMsg( pLock->BIsLocked(), "pLock->BIsLocked()" );
	AssertMsg( pLock->m_pJob == this, "pLock->m_pJob == this" );
	if ( !m_pJobMgr->BAllowNonCurrentJobAccess() )
		AssertMsg( this == g_pJobCur, "this == g_pJobCur" );

	for ( CJob *pJob = pLock->m_pJobToNotifyOnLockRelease; pJob; )
	{
		// Read up front, because the link is cleared before the loop moves on.
		CJob *pNext = pJob->m_pNextJobInLineForLock;
		AssertMsg( pJob->GetPauseReason() == k_EJobPauseReasonWaitingForLock, "pJob->GetPauseReason() == k_EJobPauseReasonWaitingForLock" );
		AssertMsg( pJob->m_pWaitingOnLock == pLock, "pJob->m_pWaitingOnLock == pLock" );
		m_pJobMgr->WakeJobWaitingForLock( *pJob );
		// The lock may be about to go: nothing may keep pointing at it.
		pJob->m_pWaitingOnLock = nullptr;
		pJob->m_pNextJobInLineForLock = nullptr;
		pJob = pNext;
	}
	m_pNextJobInLineForLock = nullptr;
	pLock->m_pJobToNotifyOnLockRelease = nullptr;
	pLock->m_pJobWaitingQueueTail = nullptr;
	pLock->m_unWaitingCount = 0;
	DropLock( pLock );
}

// Appends to the chain that starts at this job; the head, tail and count of a CLock are not
// updated here.
void CJob::AddJobToLockWaitQueue( CJob *pJob )
{
	CJob *pLast = this;
	while ( pLast->m_pNextJobInLineForLock )
	{
		AssertMsg( false, "%s", k_pchWalkedQueue );
		pLast = pLast->m_pNextJobInLineForLock;
	}
	pLast->m_pNextJobInLineForLock = pJob;
}

// ---------------------------------------------------------------------------------------------

CScopedJobLock::~CScopedJobLock()
{
	// The release is made for whichever job is current when the scope ends, and ReleaseLock
	// refuses it if that job does not hold the lock.
	if ( m_pLock && g_pJobCur )
		g_pJobCur->ReleaseLock( m_pLock );
}

bool CScopedJobLock::BYieldingLock( CLock *pLock, const char *pchInfo )
{
	if ( m_pLock )
	{
		AssertMsg( false, "CScopedJobLock already holds lock, can't take another one." );
		return false;
	}
	AssertMsg( g_pJobCur, "g_pJobCur != NULL" );
	if ( !g_pJobCur )
		return false;
	m_pLock = pLock;
	if ( pLock->GetJobLocking() == g_pJobCur )
		AssertMsg( false, "trying to take the same lock twice!" );
	const bool bLocked = g_pJobCur->BYieldingAcquireLock( pLock, pchInfo );
	// Cleared so that the destructor does not release a lock that was never acquired.
	if ( !bLocked )
		m_pLock = nullptr;
	return bLocked;
}

CYieldingScopedJobLock::CYieldingScopedJobLock( CLock *pLock, const char *pchInfo )
{
	AssertMsg( g_pJobCur, "g_pJobCur != NULL" );
	if ( !g_pJobCur )
		return;
	m_pLock = pLock;
	if ( pLock->GetJobLocking() == g_pJobCur )
		AssertMsg( false, "trying to take the same lock twice!" );
	if ( !g_pJobCur->BYieldingAcquireLock( pLock, pchInfo ) )
	{
		m_pLock = nullptr;
		AssertMsg( false, "CYieldingScopedJobLock failed - there is no indication to the caller!!!" );
	}
}

CYieldingScopedJobLock::~CYieldingScopedJobLock()
{
	if ( m_pLock && g_pJobCur )
		g_pJobCur->ReleaseLock( m_pLock );
}
