// Work items, worker threads and the work-thread pool.
#include "common/runtime/workthreadpool.h"

#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "common/logging/logger.h"
#include "common/runtime/workitempipeline.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"
#include "zuza0/tracemarker.h"
#include "zuza0/validator.h"

namespace
{
// The longest sleep without a look at the queue. It also bounds how long an item waits when
// AddWorkItem sends no signal for it.
constexpr uint32_t k_unThreadSleepMs = 250;
constexpr uint32_t k_unPollSleepMs = 2;
constexpr int k_cPollRounds = 3;
constexpr int64_t k_cMicroSecRetireInterval = 6000000;
constexpr uint64_t k_cMicroSecThreadStartInterval = 250000;
constexpr int64_t k_cMicroSecMaxBacklog = 500000;
constexpr uint32_t k_unJoinExitedThreadMs = 5;
constexpr uint32_t k_unJoinStoppingThreadMs = 10000;

// The run-time class name as the type information stores it, without the leading '*' of some names.
const char *RunTimeClassName( const std::type_info &typeInfo )
{
	const char *pchName = typeInfo.name();
	return *pchName == '*' ? pchName + 1 : pchName;
}

int64_t SecondsToMicroSec( double flSeconds )
{
	return ( int64_t )( flSeconds * 1000000.0 );
}
} // namespace

// Built on first use, inside the constructor of the first pool. A pool with static storage
// therefore finds the set ready whatever the order of initialization, and is destroyed before it.
CUtlRBTree< CWorkThreadPool * > &GetAllWorkThreadPools()
{
	static CUtlRBTree< CWorkThreadPool * > s_AllWorkThreadPools;
	return s_AllWorkThreadPools;
}

// The set's own store only: each pool belongs to, and is validated by, whoever made it.
void ValidateAllWorkThreadPools( CValidator &validator )
{
	GetAllWorkThreadPools().Validate( validator, "GetAllWorkThreadPools()" );
}

// n is the thread count, q the queued items, p the items in process and b the backlog in
// microseconds. With 2 threads the queue-length rule asks for more from 24 queued items on, or
// above 500000 of backlog. The all-busy rule does so with 3 threads once 1 item is queued and 2
// are in process. The mixed rule is all-busy below 4 threads and queue length from there on.
// AddWorkItem handles the all-at-once policy before it gets here.
bool WorkThreadPoolNeedsMoreThreads( int eGrowthPolicy, int n, int q, int p, int64_t b, uint64_t ulTargetMaxWaitUSec )
{
	if ( n == 0 )
		return true;
	if ( q < 0 )
		q = 0;
	// A target of 0 means none. A set target is checked before the policy, so it can ask for a
	// thread that the policy alone would not.
	if ( ulTargetMaxWaitUSec != 0 && b > ( int64_t )ulTargetMaxWaitUSec )
		return true;
	switch ( eGrowthPolicy )
	{
	case k_nWorkThreadGrowthQueueLength:
		return q >= 12 * n || b > k_cMicroSecMaxBacklog;
	case k_nWorkThreadGrowthAllBusy:
		return n <= q + p;
	case k_nWorkThreadGrowthMixed:
		if ( n < 4 )
			return n <= q + p;
		return q >= 12 * n || b > k_cMicroSecMaxBacklog;
	default:
		Assert( false );
		return true;
	}
}

// ---------------------------------------------------------------------------------------------

CWorkItem::CWorkItem() = default;

CWorkItem::~CWorkItem()
{
	LeavePipeline();
}

// Clearing the pointer makes a second call do nothing. The dispatch calls this first and the
// destructor calls it again, yet the depth drops by one only.
void CWorkItem::LeavePipeline()
{
	if ( !m_pPipeline )
		return;
	m_pPipeline->ReleaseDepth();
	m_pPipeline = nullptr;
}

namespace
{
std::atomic< WorkItemJobRouterFunc_t > s_pfnWorkItemJobRouter{ nullptr };
} // namespace

void SetWorkItemJobRouter( WorkItemJobRouterFunc_t pfnRouter )
{
	s_pfnWorkItemJobRouter.store( pfnRouter );
}

// The answer tells DispatchCompletedWorkItems whether somebody was notified. Without a job
// manager, a job ID or a router this asserts and still returns true, because false would make the
// caller log and assert about the same item again.
bool CWorkItem::DispatchCompletedWorkItem( CJobMgr *pJobMgr )
{
	const WorkItemJobRouterFunc_t pfnRouter = s_pfnWorkItemJobRouter.load();
	if ( pJobMgr && m_ulJobID != k_ulWorkItemNoJobID && pfnRouter )
		return pfnRouter( pJobMgr, m_ulJobID, m_bTimedOut, false, true );
	AssertMsg( false, "CWorkItem::DispatchCompletedWorkItem: got a work item with no job ID" );
	return true;
}

void CWorkItem::Validate( CValidator &, const char * )
{
}

// ---------------------------------------------------------------------------------------------

CWorkThread::CWorkThread( CWorkThreadPool *pPool ) : m_pPool( pPool )
{
}

CWorkThread::CWorkThread( CWorkThreadPool *pPool, const char *pszName ) : m_pPool( pPool )
{
	SetName( pszName );
}

CWorkThread::~CWorkThread() = default;

// The flag goes up before the event, so the woken thread finds it set in Run and puts itself back
// on the idle list it was popped from.
void CWorkThread::Wake()
{
	m_bSignalled.store( true, std::memory_order_release );
	m_WakeEvent.Set();
}

void CWorkThread::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CWorkThread", this, pchName );
	if ( CWorkItem *pCurrentWorkItem = m_pCurrentWorkItem.load( std::memory_order_acquire ) )
	{
		// An exception from the item ends here as an assert, so that the Pop below still matches
		// the Push.
		try
		{
			pCurrentWorkItem->Validate( validator, "m_pCurrentWorkItem" );
		}
		catch ( ... )
		{
			AssertMsg( false, "Exception validating current work item" );
		}
	}
	validator.Pop();
}

// Each pass of the outer loop is one wake: the thread drains the queue, may poll for a while, then
// sleeps. The exit flag is looked at between items and before the sleep, so an item that has begun
// is finished first.
int CWorkThread::Run()
{
	CWorkThreadPool *pPool = m_pPool;
	pPool->m_cThreadsRunning.fetch_add( 1 );
	OnThreadStart();
	// Made now rather than by the first scope, so that the profiler's controls reach the thread (and a
	// profile of all threads includes it) even while no scope is open.
	CQProfile *pProfile = static_cast< CQProfile * >( g_QProfile.Get() );
	if ( !pProfile )
		pProfile = QProfCreateThreadProfile();

	for ( ;; )
	{
		if ( BExitRequested() )
		{
			// Another sleeping thread may still have to look at the queue.
			pPool->m_PoolEvent.Set();
			// Marked finished before the running count drops: a sweep that gets past its count
			// check because of this thread then also finds it marked.
			m_bFinished.store( true, std::memory_order_release );
			pPool->m_cThreadsRunning.fetch_sub( 1 );
			return 0;
		}

		// Each wake is one frame of the thread's profile: the profiler's requests take effect here.
		if ( pProfile )
			pProfile->MarkFrame( GetName() );
		int cIdleRounds = 0;
		pPool->m_cAwakeThreads.fetch_add( 1 );
		// Back to 0 on each wake, so that the next AddWorkItem may signal the pool event again and
		// bring in a further thread, even though this one is awake.
		pPool->m_cSignalsSinceWake.store( 0 );
		for ( ;; )
		{
			{
				CQProfScope scope( "CWorkThread -- GetNextWorkItemToProcess", k_nBudgetGroupServerMain );
				m_pCurrentWorkItem = pPool->GetNextWorkItemToProcess();
			}
			// ProcessWorkItem itself puts the next item into m_pCurrentWorkItem, or null when the
			// queue is empty or the thread must exit. That ends this loop.
			while ( m_pCurrentWorkItem.load( std::memory_order_relaxed ) )
				pPool->ProcessWorkItem( this );
			if ( BExitRequested() )
				break;
			// Counted from the wake on. While polling is on, rounds 1 to 3 each wait up to 2 ms
			// and look again, and round 4 leaves for the long sleep.
			++cIdleRounds;
			if ( pPool->m_bPollForWork.load() && cIdleRounds <= k_cPollRounds )
			{
				CQProfScope scope( "CWorkThread -- Sleep", k_nBudgetGroupSleeping );
				pPool->m_PoolEvent.Wait( k_unPollSleepMs );
				continue;
			}
			break;
		}

		if ( BShouldExit() )
			m_bExitRequested.store( true, std::memory_order_release );
		// Dropped before the sleep, since an adder that finds no thread awake signals without
		// regard to earlier signals.
		pPool->m_cAwakeThreads.fetch_sub( 1 );
		if ( !BExitRequested() )
		{
			// Only a thread that Wake took off the idle list goes back on it. One whose wait
			// merely timed out is still listed, and pushing it again would list it twice.
			if ( m_bSignalled.exchange( false ) )
				pPool->m_IdleThreads.PushItem( this );
			// Waiting is sleep, which a frame's time leaves out: an idle thread is no spike.
			CQProfScope scope( "CWorkThread -- Sleep", k_nBudgetGroupSleeping );
			if ( pPool->m_bWakeThreadsIndividually.load() )
				m_WakeEvent.Wait( k_unThreadSleepMs );
			else
				pPool->m_PoolEvent.Wait( k_unThreadSleepMs );
		}
	}
}

// ---------------------------------------------------------------------------------------------

CWorkThreadPool::CWorkThreadPool( const char *pszThreadName )
{
	Assert( pszThreadName != NULL );
	Q_strncpy( m_szName, pszThreadName ? pszThreadName : "", sizeof( m_szName ) );
	m_StatExecutionTime.Init( 100, 0 );
	m_StatWaitTime.Init( 100, 0 );
	m_ulEarliestNextThreadStart.store( Plat_GetTicks() + Plat_GetTicksPerSecond() / 1000000 );
	m_sTimeLastRetire.store( CSTime::LServerTimeCur() );
	m_sTimeLastSweep = CSTime::LServerTimeCur();
	CUtlRBTree< CWorkThreadPool * > &pools = GetAllWorkThreadPools();
	if ( pools.Find( this ) == pools.InvalidIndex() )
		pools.Insert( this );
}

// StopWorkThreads is expected to have run already; threads still listed are stopped here after the
// assert. A derived class whose overrides are called by the workers must stop them in its own
// destructor, because its part of the object is gone by now. Items left over are released without
// being dispatched.
CWorkThreadPool::~CWorkThreadPool()
{
	GetAllWorkThreadPools().Remove( this );

	if ( ( m_bConfigured && !m_bExiting.load() ) || m_cThreadsRunning.load() != 0 )
		AssertMsg( false, "CWorkThreadPool::~CWorkThreadPool(): Thread pool %s shutdown incorrectly.\n", m_szName );
	if ( GetThreadCount() > 0 )
	{
		StopWorkThreads();
		Assert( 0 == m_WorkThreads.Count() );
	}
	Assert( 0 == ( int )m_cThreadsRunning );

	const CLogWatchContext context;
	const int cCompleted = GetCompletedWorkItemCount();
	if ( cCompleted > 0 )
	{
		LogEvent( nullptr, 0, k_ESpewThreads, SPEW_WARNING, 2, 1, &context,
				  "CWorkThreadPool::~CWorkThreadPool: work complete queue not empty, %d items discarded.\n", cCompleted );
	}
	CWorkItem *pWorkItem = nullptr;
	// The reference that AddWorkItem took travels with the item through both queues, so one
	// Release for each popped item is the right number.
	while ( m_CompletedQueue.PopItem( &pWorkItem ) )
	{
		m_cCompletedQueue.fetch_sub( 1 );
		pWorkItem->Release();
	}
	// Items an ordered pool held back for their turn are the pool's as well.
	for ( CWorkItem *pWaiting : m_vecCompletedAndWaiting )
		pWaiting->Release();
	m_vecCompletedAndWaiting.Purge();

	const int cPending = GetPendingWorkItemCount();
	if ( cPending > 0 )
	{
		LogEvent( nullptr, 0, k_ESpewThreads, SPEW_WARNING, 2, 1, &context,
				  "CWorkThreadPool::~CWorkThreadPool: work processing queue not empty: %d items discarded.\n", cPending );
	}
	while ( m_ProcessingQueue.PopItem( &pWorkItem ) )
	{
		m_cProcessingQueue.fetch_sub( 1 );
		pWorkItem->Release();
	}
}

// Makes no thread yet: AddWorkItem grows the pool as items arrive. A maximum below 1 counts as 1.
// A maximum below the present thread count is reached step by step through RetireExcessThreadStep.
// The factory is kept as a plain pointer and must stay valid as long as threads may be made.
void CWorkThreadPool::SetDynamicThreads( int cMaxThreads, IWorkThreadFactory *pFactory, int eGrowthPolicy )
{
	m_bConfigured = true;
	m_bDynamicThreads.store( true );
	m_cMaxThreads.store( cMaxThreads < 1 ? 1 : cMaxThreads );
	m_pFactory.store( pFactory );
	m_eGrowthPolicy.store( eGrowthPolicy );
}

// Kept in microseconds and returned in milliseconds: after a call with 250 the member holds
// 250000, and the next call returns 250. A target of 0 switches the check off.
uint32_t CWorkThreadPool::SetTargetMaxWaitMS( uint32_t msTarget )
{
	const uint64_t ulPrevious = m_ulTargetMaxWaitUSec.exchange( ( uint32_t )( msTarget * 1000u ) );
	return ( uint32_t )( ulPrevious / 1000 );
}

void CWorkThreadPool::SetWakeThreadsIndividually( bool bWakeThreadsIndividually )
{
	const bool bWas = m_bWakeThreadsIndividually.exchange( bWakeThreadsIndividually );
	// Turning it on lists the threads already in the pool, since AddWorkThread lists only those
	// that come while it is on. A repeated call stops here, or each thread would be listed twice.
	if ( bWas || !bWakeThreadsIndividually )
		return;
	std::lock_guard< std::recursive_mutex > lock( m_ThreadListLock );
	for ( CWorkThread *pThread : m_WorkThreads )
		m_IdleThreads.PushItem( pThread );
}

void CWorkThreadPool::SetPollForWork( bool bPollForWork )
{
	const bool bWas = m_bPollForWork.exchange( bPollForWork );
	// Adders do not signal the pool event while polling is on, so items may be queued with no
	// signal sent. This one makes a sleeper look.
	if ( bWas && !bPollForWork )
		m_PoolEvent.Set();
}

// The pool owns the thread from here on and deletes it in a sweep. Returns its index at this
// moment, which later removals can change, or -1 for null.
int CWorkThreadPool::AddWorkThread( CWorkThread *pThread )
{
	std::lock_guard< std::recursive_mutex > lock( m_ThreadListLock );
	Assert( pThread );
	if ( !pThread )
		return -1;
	if ( m_bWakeThreadsIndividually.load() )
		m_IdleThreads.PushItem( pThread );
	const int iThread = m_WorkThreads.Append( pThread );
	m_cWorkThreads.store( m_WorkThreads.Count(), std::memory_order_release );
	return iThread;
}

// The thread's name is the pool's name and the index, such as "PipelinePool:0". The start error is
// kept, and cleared by a successful start, so that AddWorkItem can tell a thread the system
// refused from a pool that was set up without any.
bool CWorkThreadPool::StartWorkThread( CWorkThread *pThread, int iThread )
{
	char szName[ 32 ];
	Q_snprintf( szName, sizeof( szName ), "%s:%d", m_szName, iThread );
	pThread->SetName( szName );
	if ( pThread->Start( ( uint32_t )m_cubThreadStack ) )
	{
		m_nLastThreadStartError.store( 0, std::memory_order_release );
		return true;
	}
	const int nError = pThread->GetStartError();
	m_nLastThreadStartError.store( nError, std::memory_order_release );
	const CLogWatchContext context;
	LogEvent( nullptr, 0, k_ESpewThreads, SPEW_WARNING, 1, 1, &context, "CWorkThreadPool::StartWorkThread: Thread creation failed for pool %s: %s (errno %d).\n",
			  m_szName, nError ? strerror( nError ) : "its start failed", nError );
	return false;
}

// Takes the thread over and deletes it when the start fails. The callers hold m_ThreadListLock, so
// the count used for the name is also the index that AddWorkThread gives; its own locking works
// because the mutex is recursive.
bool CWorkThreadPool::BStartAndAddWorkThread( CWorkThread *pThread )
{
	// Listed only once it runs: no adder ever counts on, or wakes, a thread that never came.
	if ( !StartWorkThread( pThread, m_WorkThreads.Count() ) )
	{
		delete pThread;
		return false;
	}
	AddWorkThread( pThread );
	return true;
}

// Starts the threads that were listed beforehand with AddWorkThread. Clearing m_bExiting lets a
// stopped pool accept items again. The wait at the end is for the first thread to count itself in,
// not for each of them.
void CWorkThreadPool::StartWorkThreads()
{
	m_bConfigured = true;
	if ( GetThreadCount() == 0 )
	{
		const CLogWatchContext context;
		LogEvent( nullptr, 0, k_ESpewThreads, SPEW_WARNING, 2, 1, &context,
				  "CWorkThreadPool::StartWorkThreads: called with no threads in the pool, this is probably a bug.\n" );
		return;
	}
	m_bExiting.store( false );
	m_cThreadsRunning.store( 0 );
	int cStarted = 0;
	{
		std::lock_guard< std::recursive_mutex > lock( m_ThreadListLock );
		// The index moves on only after a successful start. If thread 1 of three fails, the third
		// slides into index 1 and is tried there next.
		for ( int i = 0; i < m_WorkThreads.Count(); )
		{
			CWorkThread *pThread = m_WorkThreads[ i ];
			if ( StartWorkThread( pThread, i ) )
			{
				++cStarted;
				++i;
				continue;
			}
			// A thread that never ran is not kept: counted, it would take items nobody processes.
			m_WorkThreads.Remove( i );
			m_cWorkThreads.store( m_WorkThreads.Count(), std::memory_order_release );
			RemoveFromIdleThreads( pThread );
			delete pThread;
		}
	}
	// Waiting for a thread that never started would never end.
	while ( cStarted > 0 && m_cThreadsRunning.load() == 0 )
		ThreadSleep( 1 );
}

CWorkThread *CWorkThreadPool::MakeWorkThread()
{
	IWorkThreadFactory *pFactory = m_pFactory.load();
	return pFactory ? pFactory->CreateWorkerThread( this ) : new CWorkThread( this );
}

std::unique_lock< std::recursive_mutex > CWorkThreadPool::LockThreadListForGrowth()
{
	// Without a thread, the adder waits for the one making the first thread, or it would find none and
	// refuse its item. With threads it only tries: a worker resubmitting an item must not block on
	// the lock that StopWorkThreads holds while it joins that worker.
	if ( GetThreadCount() == 0 )
		return std::unique_lock< std::recursive_mutex >( m_ThreadListLock );
	return std::unique_lock< std::recursive_mutex >( m_ThreadListLock, std::try_to_lock );
}

// A failed start ends the loop, and the threads made so far serve the pool. The count is then
// still below the maximum, so the next AddWorkItem tries again. When the lock is taken, the item
// is left to the threads that exist.
void CWorkThreadPool::CreateAllWorkThreads()
{
	std::unique_lock< std::recursive_mutex > lock = LockThreadListForGrowth();
	if ( !lock.owns_lock() )
		return;
	while ( m_WorkThreads.Count() < m_cMaxThreads.load() )
	{
		CWorkThread *pWorkThread = MakeWorkThread();
		Assert( pWorkThread != NULL );
		if ( !pWorkThread || !BStartAndAddWorkThread( pWorkThread ) )
			break;
	}
}

bool CWorkThreadPool::BNeedsMoreThreads()
{
	const int n = GetThreadCount();
	const int q = GetPendingWorkItemCount();
	const int p = m_cItemsInProcess.load();
	// The time the queued items would take if shared evenly: 10 items averaging 20000 microseconds
	// on 4 threads give 50000.
	const int64_t b = n > 0 ? q * m_StatExecutionTime.GetAverage() / n : 0;
	return WorkThreadPoolNeedsMoreThreads( m_eGrowthPolicy.load(), n, q, p, b, m_ulTargetMaxWaitUSec.load() );
}

// Grows the pool if needed, takes a reference, queues the item and perhaps wakes a thread. False
// means the item was not queued and no reference was taken, so the caller's own references are
// unchanged.
bool CWorkThreadPool::AddWorkItem( CWorkItem *pWorkItem )
{
	if ( m_bExiting.load( std::memory_order_acquire ) )
	{
		// One tick of the server clock in the past is just enough for the deadline test in
		// ProcessWorkItem to see the item as expired.
		pWorkItem->SetDeadline( CSTime::LServerTimeCur() - 1 );
		return false;
	}
	if ( m_bEnsureOutputOrdering.load() && pWorkItem->m_bResubmit )
		AssertMsg( false, "CWorkThreadPool can't support item auto resubmission when ensuring output ordering" );

	if ( m_bDynamicThreads.load() && GetThreadCount() < m_cMaxThreads.load() )
	{
		if ( m_eGrowthPolicy.load() == k_nWorkThreadGrowthAllAtOnce )
		{
			CreateAllWorkThreads();
		}
		else if ( BNeedsMoreThreads() )
		{
			const uint64_t ulNow = Plat_GetTicks();
			const int cThreadsSeen = GetThreadCount();
			// The first two threads are made as soon as they are needed. From the third on, at
			// least 250 ms must have passed since the last attempt, so a short burst of items does
			// not fill the pool up to its maximum.
			if ( cThreadsSeen <= 1 || ulNow >= m_ulEarliestNextThreadStart.load() )
			{
				// Decided without the lock; counted again under it, so that adders on several threads
				// that decided on the same count make one thread between them.
				std::unique_lock< std::recursive_mutex > lock = LockThreadListForGrowth();
				if ( lock.owns_lock() && m_WorkThreads.Count() == cThreadsSeen && m_WorkThreads.Count() < m_cMaxThreads.load() )
				{
					if ( CWorkThread *pWorkThread = MakeWorkThread() )
						BStartAndAddWorkThread( pWorkThread );
					m_ulEarliestNextThreadStart.store( ulNow + Plat_GetTicksPerSecond() * k_cMicroSecThreadStartInterval / 1000000 );
				}
			}
		}
	}

	if ( GetThreadCount() == 0 )
	{
		// A thread the system refused was logged with its error as it failed: the caller fails what
		// needed it. No thread for another reason is a fault of the pool's set-up.
		if ( m_nLastThreadStartError.load( std::memory_order_acquire ) == 0 )
			AssertMsg( false, "Failed to create first worker thread in AddWorkItem()" );
		return false;
	}

	RetireExcessThreadStep();

	// The queue's own reference. It passes to the worker and then to the completed queue, and ends
	// in the dispatch, or in ProcessWorkItem when no completion is queued.
	pWorkItem->AddRef();
	if ( !pWorkItem->m_QueueWaitTimer.IsRunning() )
		pWorkItem->m_QueueWaitTimer.Start();
	const uint64_t ulEnqueueTick = Plat_GetTicks();
	// Numbered only after the last return that refuses the item, so a refusal leaves no gap. An
	// ordered pool depends on this, since it waits for each number in turn.
	pWorkItem->m_ulSequenceNumber = m_ulAddedItems.fetch_add( 1 ) + 1;
	m_ProcessingQueue.PushItem( pWorkItem );
	// Counted after the push, so a worker does not see a count for an item that is not in the
	// queue yet.
	m_cProcessingQueue.fetch_add( 1, std::memory_order_acq_rel );

	if ( m_bWakeThreadsIndividually.load() )
	{
		CWorkThread *pThread = nullptr;
		// With no idle thread listed nobody is woken: a busy worker takes the item when it
		// finishes its current one.
		if ( m_IdleThreads.PopItem( &pThread ) )
		{
			CQProfScope scope( "CWorkThreadPool - Signal Thread Event", k_nBudgetGroupServerMain );
			pThread->Wake();
		}
	}
	else if ( !m_bPollForWork.load() )
	{
		CQProfScope scope( "CWorkThreadPool - Check SetEvent", k_nBudgetGroupServerMain );
		// The event is left alone while a thread is awake and a signal has been sent since the
		// last wake, or when the last signal is too recent. The item is then found by an awake
		// thread, or by a sleeper whose wait times out.
		if ( m_cAwakeThreads.load() == 0 || m_cSignalsSinceWake.load() == 0 )
		{
			const uint64_t ulMinInterval = Plat_GetTicksPerSecond() * ( uint64_t )m_cMicroSecMinSignalInterval.load() / 1000000;
			if ( ulEnqueueTick - m_ulLastSignalTick.load() >= ulMinInterval )
			{
				CQProfScope scopeSet( "CWorkThreadPool - SetEvent()", k_nBudgetGroupServerMain );
				m_PoolEvent.Set();
				m_cSignalsSinceWake.fetch_add( 1 );
				m_ulLastSignalTick.store( ulEnqueueTick );
			}
		}
	}
	return true;
}

// Asks at most one thread to leave per 6 seconds. With 5 threads and a maximum of 3, the first
// call flags thread 0 and the next request has to wait out the interval. The thread leaves after
// its current item and stays in the list until a sweep deletes it.
bool CWorkThreadPool::RetireExcessThreadStep()
{
	const int cMax = m_cMaxThreads.load() < 1 ? 1 : m_cMaxThreads.load();
	if ( GetThreadCount() <= cMax )
		return false;
	const int64_t sTimeNow = CSTime::LServerTimeCur();
	if ( sTimeNow - m_sTimeLastRetire.load() < k_cMicroSecRetireInterval )
		return false;
	std::unique_lock< std::recursive_mutex > lock( m_ThreadListLock, std::try_to_lock );
	// Checked again under the lock, because another thread may have retired one, or changed the
	// list, since the checks above.
	if ( !lock.owns_lock() || m_WorkThreads.Count() <= cMax || sTimeNow - m_sTimeLastRetire.load() < k_cMicroSecRetireInterval )
		return false;
	m_WorkThreads[ 0 ]->m_bExitRequested.store( true, std::memory_order_release );
	m_sTimeLastRetire.store( sTimeNow );
	return true;
}

bool CWorkThreadPool::BRetireExcessThread()
{
	return RetireExcessThreadStep();
}

// The caller takes over the queue's reference and must lower m_cItemsInProcess when done with the
// item. Null means nothing to do. The pop can fail despite a positive count when another worker
// was quicker.
CWorkItem *CWorkThreadPool::GetNextWorkItemToProcess()
{
	if ( m_cProcessingQueue.load( std::memory_order_acquire ) <= 0 )
		return nullptr;
	CWorkItem *pWorkItem = nullptr;
	if ( !m_ProcessingQueue.PopItem( &pWorkItem ) )
		return nullptr;
	// Counted in process before it leaves the queue's count, so BHasPendingWork never sees both at 0
	// while a worker holds an item it has not run yet; ProcessWorkItem ends the count.
	m_cItemsInProcess.fetch_add( 1, std::memory_order_acq_rel );
	m_cProcessingQueue.fetch_sub( 1, std::memory_order_acq_rel );
	return pWorkItem;
}

// Runs the thread's current item, passes it on in one of three ways (back to the queue, to the
// completed queue, or released) and leaves the next item, or null, in m_pCurrentWorkItem for Run's
// loop.
void CWorkThreadPool::ProcessWorkItem( CWorkThread *pThread )
{
	CWorkItem *pWorkItem = pThread->m_pCurrentWorkItem.load( std::memory_order_relaxed );
	if ( !pWorkItem->m_ProcessingTimer.IsRunning() )
		pWorkItem->m_ProcessingTimer.Start();
	m_StatWaitTime.Update( SecondsToMicroSec( pWorkItem->m_QueueWaitTimer.Stop() ) );

	const int64_t lDeadline = pWorkItem->GetDeadline();
	// A deadline of 0 means none. An expired item skips ThreadProcess but still goes through the
	// steps below, so its owner can learn from BTimedOut that it never ran.
	if ( lDeadline != 0 && CSTime::LServerTimeCur() - lDeadline >= 1 )
	{
		pWorkItem->m_bTimedOut = true;
		m_cWorkItemsTimedOut.fetch_add( 1 );
	}
	else
	{
		CTraceMarkerScope trace( pWorkItem->GetThreadProcessName() );
		CQProfScope scope( pWorkItem->GetThreadProcessName(), k_nBudgetGroupServerMain );
		pWorkItem->m_bTimedOut = false;
		pWorkItem->m_bRunning.store( true, std::memory_order_release );
		const uint64_t ulStart = Plat_GetTicks();
		const bool bSucceeded = pWorkItem->ThreadProcess( pThread );
		const uint64_t ulEnd = Plat_GetTicks();
		pWorkItem->m_bRunning.store( false, std::memory_order_release );
		pWorkItem->m_lThreadProcessTicks = ( int64_t )( ulEnd - ulStart );
		m_StatExecutionTime.Update( ( int64_t )Plat_TickDeltaToMicroseconds( ulStart, ulEnd ) );

		// A requeued item would take a new sequence number and leave its old one unfilled, so an
		// ordered pool would hold back every later item for good: it is completed instead.
		if ( pWorkItem->m_bResubmit && m_bEnsureOutputOrdering.load() )
		{
			AssertMsg( false, "CWorkThreadPool can't support item auto resubmission when ensuring output ordering" );
			pWorkItem->m_bResubmit = false;
		}

		// Success is looked at first: an item that returns true and also asks to be resubmitted
		// counts as completed, and is queued again all the same.
		if ( bSucceeded )
			m_cWorkItemsCompleted.fetch_add( 1 );
		else if ( pWorkItem->m_bResubmit )
			m_cWorkItemsRequeued.fetch_add( 1 );
		else
			m_cWorkItemsFailed.fetch_add( 1 );
	}

	m_lTotalProcessingUSec.fetch_add( SecondsToMicroSec( pWorkItem->m_ProcessingTimer.Stop() ) );

	// The next item is taken before items-in-process drops, so BHasPendingWork never sees both at 0
	// while work remains.
	if ( pWorkItem->m_bResubmit )
	{
		// The flags are cleared before the item is queued again, since another worker may take it
		// at once and set them anew. AddWorkItem takes a reference of its own, so the Release at
		// the end of this branch drops the one from the earlier round.
		pWorkItem->m_bResubmit = false;
		pWorkItem->m_bTimedOut = false;
		AddWorkItem( pWorkItem );
		pThread->m_pCurrentWorkItem = pThread->BExitRequested() ? nullptr : GetNextWorkItemToProcess();
		m_cItemsInProcess.fetch_sub( 1 );
		pWorkItem->Release();
	}
	else if ( pWorkItem->BShouldQueueCompletion() )
	{
		// The reference goes along with the item, so there is no Release in this branch. The item
		// must not be touched afterwards: the owner's thread may already have dispatched and
		// destroyed it.
		OnWorkItemCompleted( pWorkItem );
		// A thread that was asked to exit takes no further item and leaves the rest in the queue.
		pThread->m_pCurrentWorkItem = pThread->BExitRequested() ? nullptr : GetNextWorkItemToProcess();
		m_cItemsInProcess.fetch_sub( 1 );
	}
	else
	{
		pThread->m_pCurrentWorkItem = pThread->BExitRequested() ? nullptr : GetNextWorkItemToProcess();
		m_cItemsInProcess.fetch_sub( 1 );
		pWorkItem->Release();
	}
}

void CWorkThreadPool::OnWorkItemCompleted( CWorkItem *pWorkItem )
{
	if ( !m_bEnsureOutputOrdering.load() )
	{
		CQProfScope scope( "CWorkThread -- OnWorkItemCompleted - unordered", k_nBudgetGroupServerMain );
		// Without ordering this is merely the number of the latest completion to get here, and it
		// may go down as well as up.
		m_ulLastCompletedSequenceNumber.store( pWorkItem->m_ulSequenceNumber );
		m_CompletedQueue.PushItem( pWorkItem );
		m_cCompletedQueue.fetch_add( 1, std::memory_order_acq_rel );
		return;
	}

	CQProfScope scope( "CWorkThread -- OnWorkItemCompleted - ordered", k_nBudgetGroupServerMain );
	m_OrderingLock.Lock();
	uint64_t ulLast = m_ulLastCompletedSequenceNumber.load();
	// Only the next number in line goes out; the others wait in m_vecCompletedAndWaiting. The
	// number of each item added to an ordered pool must arrive here at some point, or the later
	// ones stay held back.
	if ( pWorkItem->m_ulSequenceNumber != ulLast + 1 )
	{
		m_vecCompletedAndWaiting.Append( pWorkItem );
		m_OrderingLock.Unlock();
		return;
	}
	m_CompletedQueue.PushItem( pWorkItem );
	m_cCompletedQueue.fetch_add( 1, std::memory_order_acq_rel );
	m_ulLastCompletedSequenceNumber.store( ++ulLast );
	// With the last number at 4 and items 7 and 6 waiting, item 5 goes out, the first pass finds 6
	// and the second finds 7. Each find starts the scan over, because the next number may lie
	// before the one just removed and FastRemove changes the order.
	for ( bool bFound = true; bFound; )
	{
		bFound = false;
		for ( int i = 0; i < m_vecCompletedAndWaiting.Count(); ++i )
		{
			CWorkItem *pWaiting = m_vecCompletedAndWaiting[ i ];
			if ( pWaiting->m_ulSequenceNumber != ulLast + 1 )
				continue;
			m_CompletedQueue.PushItem( pWaiting );
			m_cCompletedQueue.fetch_add( 1, std::memory_order_acq_rel );
			m_ulLastCompletedSequenceNumber.store( ++ulLast );
			m_vecCompletedAndWaiting.FastRemove( i );
			bFound = true;
			break;
		}
	}
	m_OrderingLock.Unlock();
}

// Runs on the owner's thread and hands finished items to their owners until the queue is empty or
// the time is used up. The limit is looked at after a dispatch, so even a spent limit lets one
// item through. Returns true when completed items are left.
bool CWorkThreadPool::DispatchCompletedWorkItems( CFrameTimeLimit *pLimit, CJobMgr *pJobMgr )
{
	RetireExcessThreadStep();
	if ( CSTime::LServerTimeCur() != m_sTimeLastSweep )
		BTryDeleteExitedWorkerThreads();

	for ( ;; )
	{
		CWorkItem *pWorkItem = nullptr;
		if ( !m_CompletedQueue.PopItem( &pWorkItem ) )
			break;
		m_cCompletedQueue.fetch_sub( 1, std::memory_order_acq_rel );
		// Comes before the Release, which may destroy the item, and gives back the pipeline's
		// depth even when the owner keeps the item for longer.
		pWorkItem->LeavePipeline();

		// The owner has let go: nobody is left to tell.
		if ( pWorkItem->Release() == 0 )
			continue;

		// Held again during the dispatch, because the handler may drop the owner's last reference
		// while the item is still needed below.
		pWorkItem->AddRef();
		if ( !pWorkItem->DispatchCompletedWorkItem( pJobMgr ) && !pWorkItem->m_bQuietCompletion )
		{
			const char *pchClassName = RunTimeClassName( typeid( *pWorkItem ) );
			const char *pchPoolName = m_szName[ 0 ] ? m_szName : "UNKNOWN";
			const CLogWatchContext context;
			LogEvent( nullptr, 0, k_ESpewThreads, SPEW_WARNING, 2, 1, &context,
					  "Work Item (%s) for Work Pool %s completed but job no longer existed to notify\n", pchClassName, pchPoolName );
			// While the pool is stopping, a job that has already gone is to be expected, so the
			// warning is logged without an assert.
			if ( !m_bExiting.load() )
				AssertMsg( false, "Work Item (%s) for Work Pool %s completed but job no longer existed to notify", pchClassName, pchPoolName );
		}
		m_ulLastDispatchedSequenceNumber = pWorkItem->m_ulSequenceNumber;
		pWorkItem->Release();

		// A clock that went back does not end the budget.
		if ( !pLimit )
			continue;
		const uint64_t ulNow = Plat_GetTicks();
		if ( ulNow < pLimit->m_ulStartTick )
			pLimit->m_ulDeadlineTick += pLimit->m_ulStartTick - ulNow;
		if ( pLimit->m_ulDeadlineTick <= ulNow )
			break;
	}
	return GetCompletedWorkItemCount() > 0;
}

// Drains the idle list and puts back the others. This must happen before a thread is deleted, or
// AddWorkItem could pop its pointer and wake an object that no longer exists.
void CWorkThreadPool::RemoveFromIdleThreads( CWorkThread *pThread )
{
	CUtlVector< CWorkThread * > vecOthers;
	CWorkThread *pIdle = nullptr;
	while ( m_IdleThreads.PopItem( &pIdle ) )
	{
		if ( pIdle != pThread )
			vecOthers.Append( pIdle );
	}
	for ( CWorkThread *pOther : vecOthers )
		m_IdleThreads.PushItem( pOther );
}

// Deletes the threads that have left Run. True means the sweep took place, even if nothing was
// deleted; false means another thread holds the list lock. A finished thread that is still alive
// stays listed for a later sweep.
bool CWorkThreadPool::BTryDeleteExitedWorkerThreads()
{
	CQProfScope scope( "CWorkThreadPool::BTryDeleteExitedWorkerThreads", k_nBudgetGroupServerMain );
	m_sTimeLastSweep = CSTime::LServerTimeCur();
	std::unique_lock< std::recursive_mutex > lock( m_ThreadListLock, std::try_to_lock );
	if ( !lock.owns_lock() )
		return false;
	if ( ( int )m_cThreadsRunning.load() >= m_WorkThreads.Count() )
		return true;

	// Goes backwards because FastRemove fills the gap with the last thread, which has been looked
	// at by then.
	for ( int i = m_WorkThreads.Count() - 1; i >= 0; --i )
	{
		CWorkThread *pThread = m_WorkThreads[ i ];
		if ( !pThread->BFinished() )
			continue;
		if ( !pThread->m_bJoined )
		{
			if ( pThread->Join( k_unJoinExitedThreadMs ) )
			{
				pThread->m_bJoined = true;
			}
			else
			{
				const CLogWatchContext context;
				LogEvent( nullptr, 0, k_ESpewThreads, SPEW_WARNING, 2, 1, &context,
						  "Work thread '%s' is marked exited, but we could not immediately join prior to deleting -- proceeding without join\n",
						  pThread->GetName() );
			}
		}
		if ( pThread->IsAlive() )
			continue;
		// Joined before it is deleted: a thread that has ended joins at once, and the join orders its
		// last steps (its exit hook runs on this object) before the destructor.
		if ( !pThread->m_bJoined )
			pThread->m_bJoined = pThread->Join( k_unJoinExitedThreadMs );
		m_WorkThreads.FastRemove( i );
		m_cWorkThreads.store( m_WorkThreads.Count(), std::memory_order_release );
		RemoveFromIdleThreads( pThread );
		delete pThread;
	}
	return true;
}

// Returns only when the list is empty, however long a running item takes. The exit mark is set
// before the lock is taken, so adders are refused from the start. Items not yet begun stay in the
// queue, and the destructor releases them unless the pool is started again.
void CWorkThreadPool::StopWorkThreads()
{
	m_bExiting.store( true, std::memory_order_release );

	std::lock_guard< std::recursive_mutex > lock( m_ThreadListLock );
	BTryDeleteExitedWorkerThreads();
	for ( CWorkThread *pThread : m_WorkThreads )
	{
		pThread->m_bExitRequested.store( true, std::memory_order_release );
		pThread->OnStopRequested();
	}
	CWorkThread *pIdle = nullptr;
	while ( m_IdleThreads.PopItem( &pIdle ) )
		pIdle->Wake();

	while ( m_WorkThreads.Count() > 0 )
	{
		// Set again in each round, because threads may be sleeping on the pool event. Each thread
		// that exits sets it once more for the next.
		m_PoolEvent.Set();
		CWorkThread *pWorkThread = m_WorkThreads[ 0 ];
		if ( !pWorkThread->m_bJoined )
		{
			if ( pWorkThread->Join( k_unJoinStoppingThreadMs ) )
			{
				pWorkThread->m_bJoined = true;
				if ( !pWorkThread->BFinished() )
				{
					AssertMsg( false, "pWorkThread->m_bFinished is false but thread is not running" );
					// The sweep deletes only threads that are marked finished, so one that ended
					// without the mark gets it here.
					pWorkThread->m_bFinished.store( true, std::memory_order_release );
				}
			}
			else
			{
				// Only reported: the loop goes round and joins again.
				Plat_StderrPrintf( "Thread \"%s\" (ID %d) failed to shut down\n", pWorkThread->GetName(), ( int )pWorkThread->GetThreadId() );
			}
		}
		BTryDeleteExitedWorkerThreads();
	}
	AssertMsg( m_WorkThreads.Count() == 0 && m_cThreadsRunning.load() == 0,
			   "m_WorkThreads.Count() == 0 && m_cThreadsRunning == (uint32) 0" );
}

bool CWorkThreadPool::BHasPendingWork() const
{
	// The queue is read first. GetNextWorkItemToProcess raises the in-process count before it
	// lowers the queue's, so a reader that misses an item in the queue because it was just taken
	// finds it in process.
	return m_cProcessingQueue.load( std::memory_order_acquire ) > 0 || m_cItemsInProcess.load( std::memory_order_acquire ) > 0;
}

int CWorkThreadPool::GetPendingWorkItemCount() const
{
	// The count can dip below 0 for a moment. With two items pushed but only one counted, two
	// workers may both see 1, pop and subtract, which gives -1 until the adder counts the second.
	const int32_t c = m_cProcessingQueue.load( std::memory_order_acquire );
	return c < 0 ? 0 : c;
}

int CWorkThreadPool::GetCompletedWorkItemCount() const
{
	const int32_t c = m_cCompletedQueue.load( std::memory_order_acquire );
	return c < 0 ? 0 : c;
}

int64_t CWorkThreadPool::GetEstimatedBacklogUSec()
{
	const int n = GetThreadCount();
	if ( n == 0 )
		return 0;
	return GetPendingWorkItemCount() * m_StatExecutionTime.GetAverage() / n;
}

int64_t CWorkThreadPool::GetTotalProcessingUSec( bool bReset )
{
	// The exchange reads and clears in one step, so time added by a worker meanwhile falls into
	// the next period instead of being lost.
	return bReset ? m_lTotalProcessingUSec.exchange( 0 ) : m_lTotalProcessingUSec.load();
}

// The lock covers only the lookup. The pointer is good until a sweep deletes that thread.
CWorkThread *CWorkThreadPool::GetWorkThread( int iThread )
{
	std::lock_guard< std::recursive_mutex > lock( m_ThreadListLock );
	return m_WorkThreads.IsValidIndex( iThread ) ? m_WorkThreads[ iThread ] : nullptr;
}

// Returns with m_ThreadListLock still held, so the list cannot change before ResumeWorkThreads
// walks it. The same thread must call both, in pairs, as a mutex may be unlocked only by its
// owner.
void CWorkThreadPool::PauseWorkThreads()
{
	m_ThreadListLock.lock();
	for ( CWorkThread *pThread : m_WorkThreads )
		pThread->Suspend();
}

void CWorkThreadPool::ResumeWorkThreads()
{
	for ( CWorkThread *pThread : m_WorkThreads )
		pThread->Resume();
	m_ThreadListLock.unlock();
}

void CWorkThreadPool::Validate( CValidator &validator, const char *pchName )
{
	std::lock_guard< std::recursive_mutex > lock( m_ThreadListLock );
	validator.Push( "CWorkThreadPool", this, pchName );
	m_WorkThreads.Validate( validator, "m_WorkThreads" );
	for ( CWorkThread *pThread : m_WorkThreads )
	{
		// Suspended one at a time, so that its current item stays put while it is validated. Each
		// one is running again before m_OrderingLock is taken below: a worker suspended while
		// holding that lock would never let it go.
		pThread->Suspend();
		validator.ClaimMemory( pThread );
		pThread->Validate( validator, "m_WorkThreads[i]" );
		pThread->Resume();
	}
	// The queues' nodes belong to the pool; the items in them are validated here, the idle threads
	// were already reported with m_WorkThreads.
	const auto fnClaimNode = [ &validator ]( const TSLNodeBase_t *pNode ) { validator.ClaimAlignedMemory( pNode ); };
	const auto fnValidateItem = [ &validator ]( CWorkItem *pWorkItem ) { pWorkItem->Validate( validator, "CWorkItem" ); };
	validator.Push( "CTSQueue", &m_ProcessingQueue, "m_ProcessingQueue" );
	m_ProcessingQueue.ForEachNode( fnClaimNode, fnValidateItem );
	validator.Pop();
	validator.Push( "CTSQueue", &m_CompletedQueue, "m_CompletedQueue" );
	m_CompletedQueue.ForEachNode( fnClaimNode, fnValidateItem );
	validator.Pop();
	validator.Push( "CTSQueue", &m_IdleThreads, "m_IdleThreads" );
	m_IdleThreads.ForEachNode( fnClaimNode, []( CWorkThread * ) {} );
	validator.Pop();
	m_OrderingLock.Lock();
	m_vecCompletedAndWaiting.Validate( validator, "m_vecCompletedAndWaiting" );
	for ( CWorkItem *pWorkItem : m_vecCompletedAndWaiting )
	{
		// An item belongs in one place only, so one that was already claimed elsewhere is
		// reported.
		if ( validator.IsClaimed( pWorkItem ) )
			validator.ReportDoubleClaim( "m_vecCompletedAndWaiting" );
		pWorkItem->Validate( validator, "m_vecCompletedAndWaiting[i]" );
	}
	m_OrderingLock.Unlock();
	m_StatExecutionTime.Validate( validator, "m_StatExecutionTime" );
	m_StatWaitTime.Validate( validator, "m_StatWaitTime" );
	validator.Pop();
}
