// Work items and work-thread pools: reference-counted units of background work run on a pool's worker
// threads and handed back to their owner's thread, which drains the completed queue (normally from a
// frame function). AddWorkItem is safe from any thread; dispatching, stopping, destruction and the
// configuration calls belong to the owner's thread. An ordered pool hands items back in the order in
// which they were added.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/gid/gid.h"
#include "common/runtime/cumulativetimer.h"
#include "common/runtime/framefunction.h"
#include "raro1/refcount.h"
#include "raro1/utlrbtree.h"
#include "raro1/utlvector.h"
#include "stat.h"
#include "zuza0/threadtools.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/tslist.h"

class CJobMgr;
class CWorkItemPipeline;
class CWorkThread;
class CWorkThreadPool;
class CValidator;

// The job id of an item that no job waits for.
constexpr uint64_t k_ulWorkItemNoJobID = k_GIDNil.ToUint64();

// How the default DispatchCompletedWorkItem hands a completed item to the job waiting for it: the
// job manager installs its router when one is built (this library cannot call up into the jobs).
// Answers whether the job was found.
typedef bool ( *WorkItemJobRouterFunc_t )( CJobMgr *pJobMgr, uint64_t ulJobID, bool bWorkItemCancelled, bool bShouldExist,
	bool bResumeImmediately );
void SetWorkItemJobRouter( WorkItemJobRouterFunc_t pfnRouter );

class CWorkItem : public CRefCounted< CRefCountServiceBase< true, CRefMT > >
{
public:
	CWorkItem();
	// An item still in a pipeline gives its depth back.
	virtual ~CWorkItem();

	// Called when the count reaches 0; true lets the release delete the object.
	virtual bool OnFinalRelease() { return true; }
	virtual const char *GetWorkItemClassName() const = 0;
	// The profiler label around ThreadProcess, by convention "<class>::ThreadProcess".
	virtual const char *GetThreadProcessName() const = 0;
	// The work, on a pool thread. The answer only selects the statistics counter.
	virtual bool ThreadProcess( CWorkThread *pThread ) = 0;
	// On the owner's thread after completion; false: the job to notify no longer exists. The default
	// routes the item to the job of its job id through the installed router.
	virtual bool DispatchCompletedWorkItem( CJobMgr *pJobMgr );
	virtual void Validate( CValidator &validator, const char *pchName );
	// False releases the item on the worker thread without completing it.
	virtual bool BShouldQueueCompletion() { return true; }

	int GetRefCount() { return CRefCounted::GetRefCount(); }
	uint64_t GetSequenceNumber() const { return m_ulSequenceNumber; }
	int64_t GetThreadProcessTicks() const { return m_lThreadProcessTicks; }
	// Set by ThreadProcess to have the pool queue the item again instead of completing it.
	void SetResubmit( bool bResubmit ) { m_bResubmit = bResubmit; }
	bool BResubmit() const { return m_bResubmit; }
	bool BIsRunning() const { return m_bRunning.load( std::memory_order_acquire ); }
	bool BTimedOut() const { return m_bTimedOut; }
	void SetQuietCompletion( bool bQuiet ) { m_bQuietCompletion = bQuiet; }
	bool BQuietCompletion() const { return m_bQuietCompletion; }
	// Frame-clock microseconds; 0 = none. An item taken after its deadline is timed out, not processed.
	// The owner may move it while a worker is about to take the item.
	void SetDeadline( int64_t lDeadline ) { m_lDeadline.store( lDeadline, std::memory_order_relaxed ); }
	int64_t GetDeadline() const { return m_lDeadline.load( std::memory_order_relaxed ); }
	void SetJobID( uint64_t ulJobID ) { m_ulJobID = ulJobID; }
	uint64_t GetJobID() const { return m_ulJobID; }
	CWorkItemPipeline *GetPipeline() const { return m_pPipeline; }
	uint64_t GetPipelineSequenceNumber() const { return m_ulPipelineSequenceNumber; }
	int32_t CurrentBarrierID() const { return m_iCurrentBarrierID; }

	CFastTimerCumulativeTimer &GetQueueWaitTimer() { return m_QueueWaitTimer; }
	CFastTimerCumulativeTimer &GetProcessingTimer() { return m_ProcessingTimer; }
	CFastTimerCumulativeTimer &GetBarrierWaitTimer() { return m_BarrierWaitTimer; }
	CFastTimerCumulativeTimer &GetBarrierHoldTimer() { return m_BarrierHoldTimer; }

protected:
	bool BAllowDeleteOnRelease() override { return OnFinalRelease(); }

private:
	friend class CWorkThreadPool;
	friend class CWorkItemPipeline;

	// Gives the pipeline's depth back and leaves it; nothing without a pipeline.
	void LeavePipeline();

	uint64_t m_ulSequenceNumber = 0;
	int64_t m_lThreadProcessTicks = 0;
	bool m_bResubmit = false;
	std::atomic< bool > m_bRunning{ false };
	bool m_bTimedOut = false;
	bool m_bQuietCompletion = false;
	std::atomic< int64_t > m_lDeadline{ 0 };
	CFastTimerCumulativeTimer m_QueueWaitTimer;
	CFastTimerCumulativeTimer m_ProcessingTimer;
	CFastTimerCumulativeTimer m_BarrierWaitTimer;
	CFastTimerCumulativeTimer m_BarrierHoldTimer;
	uint64_t m_ulJobID = k_ulWorkItemNoJobID;
	CWorkItemPipeline *m_pPipeline = nullptr; // set by CWorkItemPipeline::AttachWorkItem
	uint64_t m_ulPipelineSequenceNumber = 0;
	int32_t m_iCurrentBarrierID = -1;
};

class CWorkThread : public KestrelThreadTools::CThread
{
public:
	explicit CWorkThread( CWorkThreadPool *pPool );
	CWorkThread( CWorkThreadPool *pPool, const char *pszName );
	~CWorkThread() override;

	virtual void OnStopRequested() {}
	virtual void Validate( CValidator &validator, const char *pchName );
	virtual void OnThreadStart() {}
	// Asked before each sleep; true ends the thread.
	virtual bool BShouldExit() { return false; }

	// Sets the signalled flag and signals the thread's own event.
	void Wake();
	bool BExitRequested() const { return m_bExitRequested.load( std::memory_order_acquire ); }
	bool BFinished() const { return m_bFinished.load( std::memory_order_acquire ); }
	CWorkThreadPool *GetPool() const { return m_pPool; }

protected:
	int Run() override;

private:
	friend class CWorkThreadPool;

	CWorkThreadPool *m_pPool;
	std::atomic< bool > m_bExitRequested{ false };
	std::atomic< bool > m_bFinished{ false };
	bool m_bJoined = false;
	CThreadEvent m_WakeEvent;
	std::atomic< bool > m_bSignalled{ false };
	// Written by the thread itself, read by validation walks on the owner's thread.
	std::atomic< CWorkItem * > m_pCurrentWorkItem{ nullptr };
};

class IWorkThreadFactory
{
public:
	// Null: no thread was made.
	virtual CWorkThread *CreateWorkerThread( CWorkThreadPool *pPool ) = 0;

protected:
	~IWorkThreadFactory() = default;
};

// Growth policies of SetDynamicThreads.
constexpr int k_nWorkThreadGrowthQueueLength = 0; // by queue length and backlog
constexpr int k_nWorkThreadGrowthAllBusy = 1;     // when every thread is busy
constexpr int k_nWorkThreadGrowthMixed = 2;       // all-busy up to 4 threads, then by queue length
constexpr int k_nWorkThreadGrowthAllAtOnce = 3;   // every thread at the first item

// Whether a pool wants another thread: n threads, q items waiting, p in process, b the estimated
// backlog in microseconds, and the target maximum wait (0 = none).
bool WorkThreadPoolNeedsMoreThreads( int eGrowthPolicy, int n, int q, int p, int64_t b, uint64_t ulTargetMaxWaitUSec );

class CWorkThreadPool
{
public:
	explicit CWorkThreadPool( const char *pszThreadName );
	virtual ~CWorkThreadPool();
	CWorkThreadPool( const CWorkThreadPool & ) = delete;
	CWorkThreadPool &operator=( const CWorkThreadPool & ) = delete;

	virtual bool BNeedsMoreThreads();
	// On the worker thread; the pool's reference goes with the item.
	virtual void OnWorkItemCompleted( CWorkItem *pWorkItem );

	void SetDynamicThreads( int cMaxThreads, IWorkThreadFactory *pFactory, int eGrowthPolicy );
	uint32_t SetTargetMaxWaitMS( uint32_t msTarget );
	void SetThreadStackSize( uint64_t cubStack ) { m_cubThreadStack = cubStack; }
	void SetWakeThreadsIndividually( bool bWakeThreadsIndividually );
	void SetPollForWork( bool bPollForWork );
	void SetEnsureOutputOrdering( bool bEnsureOutputOrdering ) { m_bEnsureOutputOrdering.store( bEnsureOutputOrdering ); }
	// The shortest time between two signals of the pool event while one is outstanding.
	void SetSignalIntervalMS( int32_t nSignalIntervalMS ) { m_cMicroSecMinSignalInterval.store( nSignalIntervalMS * 1000 ); }

	// The set-up as configured.
	int GetMaxThreads() const { return m_cMaxThreads.load(); }
	bool BEnsureOutputOrdering() const { return m_bEnsureOutputOrdering.load(); }
	uint64_t GetThreadStackSize() const { return m_cubThreadStack; }
	int GetGrowthPolicy() const { return m_eGrowthPolicy.load(); }
	bool BPollForWork() const { return m_bPollForWork.load(); }
	int32_t GetSignalIntervalMS() const { return m_cMicroSecMinSignalInterval.load() / 1000; }

	int AddWorkThread( CWorkThread *pThread );
	// Names the thread after the pool and its place and starts it; false (logged with the system's
	// error) when it could not be started.
	bool StartWorkThread( CWorkThread *pThread, int iThread );
	// The fixed-thread mode: starts the threads added beforehand; one that cannot be started is
	// deleted and leaves the list.
	void StartWorkThreads();

	// Any thread. True: queued, and the pool holds a reference until the item is dispatched or
	// discarded. False: the pool took nothing (stopping, or no thread could be made); it never waits
	// for a thread that may come later.
	bool AddWorkItem( CWorkItem *pWorkItem );
	// The system's error of the last thread the pool failed to start (EAGAIN under a limit on
	// processes); 0 once one started. Any thread.
	int GetLastThreadStartError() const { return m_nLastThreadStartError.load( std::memory_order_acquire ); }
	// Owner's thread: dispatches completed items until none is left or the budget is spent (at least
	// one when any waits); true when completed items remain.
	bool DispatchCompletedWorkItems( CFrameTimeLimit *pLimit, CJobMgr *pJobMgr );
	void StopWorkThreads();

	bool BHasPendingWork() const;
	// Set by StopWorkThreads: the pool takes no more items.
	bool BStopping() const { return m_bExiting.load( std::memory_order_acquire ); }
	int GetPendingWorkItemCount() const;
	int GetCompletedWorkItemCount() const;
	int64_t GetEstimatedBacklogUSec();
	uint32_t GetWorkItemsCompletedCount( bool bReset ) { return ReadCounter( m_cWorkItemsCompleted, bReset ); }
	uint32_t GetWorkItemsRequeuedCount( bool bReset ) { return ReadCounter( m_cWorkItemsRequeued, bReset ); }
	uint32_t GetWorkItemsFailedCount( bool bReset ) { return ReadCounter( m_cWorkItemsFailed, bReset ); }
	uint32_t GetWorkItemsTimedOutCount( bool bReset ) { return ReadCounter( m_cWorkItemsTimedOut, bReset ); }
	int64_t GetTotalProcessingUSec( bool bReset );
	// Items a worker has taken and not yet finished.
	int GetWorkItemsInProcessCount() const { return m_cItemsInProcess.load( std::memory_order_acquire ); }
	// Over the last 100 ThreadProcess calls.
	int64_t GetAverageExecutionUSec() { return m_StatExecutionTime.GetAverage(); }

	void PauseWorkThreads();
	void ResumeWorkThreads();
	bool BRetireExcessThread();
	bool BTryDeleteExitedWorkerThreads();
	void Validate( CValidator &validator, const char *pchName );

	const char *GetName() const { return m_szName; }
	int GetThreadCount() const { return m_cWorkThreads.load( std::memory_order_acquire ); }
	int GetThreadsRunning() const { return ( int )m_cThreadsRunning.load( std::memory_order_acquire ); }
	// Owner's thread; null outside the list.
	CWorkThread *GetWorkThread( int iThread );
	uint64_t GetLastDispatchedSequenceNumber() const { return m_ulLastDispatchedSequenceNumber; }
	// The earliest tick at which growth may start another thread.
	uint64_t GetEarliestNextThreadStartTick() const { return m_ulEarliestNextThreadStart.load(); }

private:
	friend class CWorkThread;

	static uint32_t ReadCounter( std::atomic< uint32_t > &counter, bool bReset ) { return bReset ? counter.exchange( 0 ) : counter.load(); }

	std::unique_lock< std::recursive_mutex > LockThreadListForGrowth();
	CWorkThread *MakeWorkThread();
	// Under the thread-list lock: starts a thread made for the pool and lists it once it runs; one
	// that cannot be started is deleted (false).
	bool BStartAndAddWorkThread( CWorkThread *pThread );
	void CreateAllWorkThreads();
	// Retires the first thread when there are more than the maximum, at most once per 6 s of frame time.
	bool RetireExcessThreadStep();
	// Worker side.
	CWorkItem *GetNextWorkItemToProcess();
	void ProcessWorkItem( CWorkThread *pThread );
	void RemoveFromIdleThreads( CWorkThread *pThread );

	char m_szName[ 32 ];
	bool m_bConfigured = false;
	CTSQueue< CWorkItem * > m_ProcessingQueue;
	std::atomic< int32_t > m_cProcessingQueue{ 0 };
	CTSQueue< CWorkItem * > m_CompletedQueue;
	std::atomic< int32_t > m_cCompletedQueue{ 0 };
	CThreadMutex m_OrderingLock;
	CUtlVector< CWorkItem * > m_vecCompletedAndWaiting;
	CTSQueue< CWorkThread * > m_IdleThreads;
	std::atomic< bool > m_bEnsureOutputOrdering{ false };
	std::atomic< uint64_t > m_ulAddedItems{ 0 };
	std::atomic< uint64_t > m_ulLastCompletedSequenceNumber{ 0 };
	uint64_t m_ulLastDispatchedSequenceNumber = 0;
	CUtlVector< CWorkThread * > m_WorkThreads;
	// The count of m_WorkThreads, for readers that do not hold the lock (AddWorkItem on any thread).
	std::atomic< int32_t > m_cWorkThreads{ 0 };
	// Recursive, with a try-lock for the sweep.
	std::recursive_mutex m_ThreadListLock;
	std::atomic< uint32_t > m_cThreadsRunning{ 0 };
	std::atomic< bool > m_bExiting{ false };
	CThreadEvent m_PoolEvent;
	std::atomic< int32_t > m_cAwakeThreads{ 0 };
	std::atomic< int32_t > m_cItemsInProcess{ 0 };
	std::atomic< int32_t > m_cSignalsSinceWake{ 0 };
	std::atomic< uint64_t > m_ulLastSignalTick{ 0 };
	std::atomic< bool > m_bPollForWork{ false };
	std::atomic< bool > m_bWakeThreadsIndividually{ true };
	std::atomic< int32_t > m_cMicroSecMinSignalInterval{ 200 };
	std::atomic< bool > m_bDynamicThreads{ false };
	std::atomic< int32_t > m_cMaxThreads{ 0 };
	uint64_t m_cubThreadStack = 0;
	std::atomic< IWorkThreadFactory * > m_pFactory{ nullptr };
	std::atomic< int > m_nLastThreadStartError{ 0 };
	int64_t m_sTimeLastSweep = 0;
	std::atomic< uint32_t > m_cWorkItemsCompleted{ 0 };
	std::atomic< uint32_t > m_cWorkItemsFailed{ 0 };
	std::atomic< uint32_t > m_cWorkItemsRequeued{ 0 };
	std::atomic< uint32_t > m_cWorkItemsTimedOut{ 0 };
	std::atomic< int64_t > m_lTotalProcessingUSec{ 0 };
	CStatT< KestrelThreadTools::CThreadMutex > m_StatExecutionTime;
	CStatT< KestrelThreadTools::CThreadMutex > m_StatWaitTime;
	std::atomic< uint64_t > m_ulEarliestNextThreadStart{ 0 };
	std::atomic< int64_t > m_sTimeLastRetire{ 0 };
	std::atomic< int32_t > m_eGrowthPolicy{ 0 };
	std::atomic< uint64_t > m_ulTargetMaxWaitUSec{ 0 };
};

// Every pool of the process, ordered by address. No lock: pools are made and destroyed on the main thread.
CUtlRBTree< CWorkThreadPool * > &GetAllWorkThreadPools();
void ValidateAllWorkThreadPools( CValidator &validator );
