// The job manager: owns the jobs of one thread and decides when each paused job runs again, from four
// frame functions (sleepers and time-outs, the yield pass, the pass of jobs started from messages,
// the completed work items of its own pool). It hands out job ids, routes completions and data to the
// jobs that wait for them (futures among them), keeps the do-not-yield guards and the spew limiters
// of the jobs' warnings, and the statistics of ended jobs behind its reports. Everything runs on the
// manager's thread; queues refer to jobs by id, so an entry whose job is gone is skipped when
// reached. The constructor does not register the frame functions.
#pragma once

#include <cstdint>

#include "common/jobs/job.h"
#include "common/jobs/jobstats.h"
#include "common/runtime/framefunction.h"
#include "common/runtime/workthreadpool.h"
#include "raro1/utlhashmap.h"
#include "raro1/utllinkedlist.h"
#include "raro1/utlmap.h"
#include "raro1/utlpriorityqueue.h"
#include "raro1/utlrbtree.h"
#include "raro1/utlvector.h"
#include "stat.h"

class CJobMgr;
class CJobWaitTree;
class CUtlStringBuilder;
class CJobWaitTreeNode;
class CValidator;

// The job-type registries: by creation message then routing kind, and by name then routing kind.
struct CJobTypeByMsgLess
{
	bool operator()( const JobType_t *pLhs, const JobType_t *pRhs ) const;
};
struct CJobTypeByNameLess
{
	bool operator()( const JobType_t *pLhs, const JobType_t *pRhs ) const;
};
typedef CUtlRBTree< JobType_t *, int, CJobTypeByMsgLess > JobTypesByMsg_t;
typedef CUtlRBTree< JobType_t *, int, CJobTypeByNameLess > JobTypesByName_t;
JobTypesByMsg_t &GMapJobTypesByMsg();
JobTypesByName_t &GMapJobTypesByName();

// Current-job utilities. The run ticks of the current job so far (the tick clock without one), and
// the run ticks since such a reading: a stretch of job code timed without its pauses.
int64_t GetJobRunTicks( int64_t *pllTicks );
int64_t GetJobRunTicksSince( const int64_t *pllStart );
// Hexadecimal ("%llX"); null, "", "*" and text that does not parse give k_GIDNil.
JobID_t ParseJobID( const char *pchJobID );
// A stretch of the current job's code in which it must not pause.
void BeginDoNotYieldBlock( const char *pchLocation );
void EndDoNotYieldBlock();
// Runs pfn on the job's own stack (null: prints the call stack there).
void RunOnJobStack( CJob *pJob, void ( *pfn )() );

struct JobYielding_t
{
	JobID_t m_JobID;
	uint32_t m_nPass; // the resume pass the job was queued in
};

struct JobSleeping_t
{
	JobID_t m_JobID;
	CSTime m_STimeWake;
};

struct JobTimeout_t
{
	JobID_t m_JobID;
	CSTime m_STimePaused;
	CSTime m_STimeCheck;
	bool m_bForceTimeout;

	// The pause time-out of the reason, lowered to the heartbeat, the pause deadline and the caller
	// deadline (until that has been reached), whichever comes first.
	void ComputeCheckTime( CJob &job, EJobPauseReason ePauseReason );
};

class CJobMgr
{
public:
	CJobMgr();
	~CJobMgr();
	CJobMgr( const CJobMgr & ) = delete;
	CJobMgr &operator=( const CJobMgr & ) = delete;

	void SetThreadPoolSize( int cThreads );
	// False when the pool took nothing (no thread could be made for it, or it is stopping).
	bool AddWorkItem( CWorkItem *pWorkItem );
	bool BHasPendingWork() const;
	void PreDispatchHook() {}
	CWorkThreadPool &GetWorkThreadPool() { return m_WorkThreadPool; }

	JobID_t GenerateJobID();
	void InsertNewJob( CJob &job );
	void RemoveJob( CJob &job );
	CJob *GetJob( JobID_t jobID );
	bool BJobExists( JobID_t jobID ) const { return m_MapJob.Find( jobID ) != m_MapJob.InvalidIndex(); }
	CJob *GetPausedJob( JobID_t jobID, int ePauseReason, bool bShouldExist );
	void QueueJobToStart( CJob &job, bool bFromNetMsg );
	int GetJobCount() const { return m_MapJob.Count(); }

	// The pause operations, each called on the current job from inside it; false when the job was
	// resumed by a time-out.
	bool BYieldingWaitForGenericData( CJob &job, void *pDest );
	bool BYieldingWaitForAsyncRead( CJob &job, int *pnResult, void **ppData );
	bool BYieldingWaitForAsyncWrite( CJob &job, int *pnResult, void **ppData );
	bool BYieldingWaitForWorkItem( CJob &job );
	bool BYieldingWaitForIOCompletion( CJob &job );
	bool BYieldingYield( CJob &job );
	bool BYieldingYieldIfNeeded( CJob &job, const char *pchYieldInfo, bool *pbYielded );
	bool BYieldingWaitTime( CJob &job, uint32_t cMicrosecondsToSleep );
	// Reason 12 until the last awaited state is signalled (through the next yield pass) or the limit
	// passes; states already signalled do not count.
	bool BYieldingWaitForFuture( CJob &job, CFutureSharedStateBase *pState, int64_t nMicroSecLimit );
	bool BYieldingWaitForAllFutures( CJob &job, const CUtlVector< CFutureSharedStateBase * > &vecStates, int64_t nMicroSecLimit );
	void OnSharedStateSignaled( CFutureSharedStateBase *pState );
	// A job deleted while paused in a future wait: its entries go and the wait's references are
	// released, so no later signal looks for the job.
	void AbandonFutureWait( CJob &job );
	void PauseJob( CJob &job, EJobPauseReason ePauseReason );
	void UpdateJobTimeout( CJob &job, EJobPauseReason ePauseReason );
	void WakeJobWaitingForLock( CJob &job );

	// Completions and data, by job id; each resumes the job on the calling (the manager's) thread.
	bool BRouteWorkItemCompleted( JobID_t jobID, bool bWorkItemCancelled, bool bShouldExist, bool bResumeImmediately );
	bool BRouteAsyncReadCompleted( JobID_t jobID, int nResult, void *pvData );
	bool BRouteAsyncWriteCompleted( JobID_t jobID, int nResult, void *pvData );
	bool BRouteIOCompletion( JobID_t jobID );
	void *GetGenericDataDestination( JobID_t jobID, CJob **ppJob );
	void *GetGenericDataDestination( CJob &job );
	bool BRouteGenericDataToJob( JobID_t jobID, bool bDefer );
	// Applies a queued wait detail; unknown ids are ignored.
	void SetWaitDetails( JobID_t jobID, const char *pchName, const char *pchText );
	void SetWaitDetails( JobID_t jobID, const char *pchName, const CUtlString &sText );
	void AddToYieldList( CUtlLinkedList< JobYielding_t, int > &list, CJob &job );

	void PushDoNotYieldGuard( CJob &job, const char *pchLocation );
	void PopDoNotYieldGuard( CJob &job );

	bool BAllowInteryieldSpew() { return m_InteryieldSpewLimiter.BAllow(); }
	bool BAllowNetSendSpew() { return m_NetSendSpewLimiter.BAllow(); }
	int32_t TakeSuppressedInteryieldSpewCount() { return m_InteryieldSpewLimiter.TakeSuppressed(); }
	int32_t TakeSuppressedNetSendSpewCount() { return m_NetSendSpewLimiter.TakeSuppressed(); }
	void SetJobStartListener( IJobStartListener *pListener ) { m_pJobStartListener = pListener; }
	IJobStartListener *GetJobStartListener() const { return m_pJobStartListener; }
	static int ClampResourceIndex( int nResource ) { return nResource < 12 ? nResource : 11; }
	bool BAllowNonCurrentJobAccess() const { return m_bAllowNonCurrentJobAccess; }

	// The frame functions; true when they have more work.
	bool BFrameFuncRunSleepingJobs( CFrameTimeLimit *pLimitTimer );
	bool BResumeYieldingJobs( CFrameTimeLimit *pLimitTimer );
	bool BRunNewJobsFromNetMessages( CFrameTimeLimit *pLimitTimer );
	bool BFrameFuncDispatchCompletedWorkItems( CFrameTimeLimit *pLimitTimer );
	bool BResumeSleepingJobs( CFrameTimeLimit *pLimitTimer );
	bool BCheckForJobTimeouts( CFrameTimeLimit *pLimitTimer );

	int64_t GetJobsTimedOutCount() const { return m_cJobsTimedOut; }
	int32_t GetJobResumeCount() const { return m_cJobResumes; }
	int32_t GetJobsFinishedCount() const { return m_cJobsFinished; }
	int32_t GetJobsFinishedFailedCount() const { return m_cJobsFinishedFailed; }
	int32_t GetJobsFinishedDeadlineCount() const { return m_cJobsFinishedDeadline; }
	int32_t GetJobsFinishedAbortedCount() const { return m_cJobsFinishedAborted; }
	double GetSumJobMicroSec() const { return m_flSumJobMicroSec; }
	double GetSumSqJobMicroSec() const { return m_flSumSqJobMicroSec; }
	uint64_t GetMaxJobMicroSec() const { return m_usecMaxJob; }
	// As the last yield and sleeper passes left them.
	int32_t GetJobsCurrentCount() const { return m_cJobsCurrent; }
	int32_t GetYieldingRegPriCount() const { return m_cYieldingRegPri; }
	int32_t GetNewFromNetMsgCount() const { return m_cNewFromNetMsg; }
	bool BMoreYieldingWork() const { return m_bMoreYieldingWork; }

	// Statistics and reports (their lines go to the spew group "console").
	void RecordJobStats( CJob &job );
	// The sum of the job counts of the buckets considered; pfnResourceName names the columns of the
	// resource lines; pchFilter keeps only the types whose name contains it, ignoring case.
	uint32_t ProcessJobStats( int eMode, int nSortColumn, const char *( *pfnResourceName )( int ), const char *pchFilter );
	bool BCollectJobStats() const { return m_bCollectJobStats; }
	int GetStatsBucketCount() const { return m_mapStatsBucket.Count(); }
	// Null when the job name has no bucket.
	const JobStatsBucket_t *FindStatsBucket( const char *pchJobName ) const;
	void SetJobStatsListenerForTesting( IJobStatsListener *pListener ) { m_pJobStatsListener = pListener; }
	uint32_t DumpRunningJobStats( int nConsoleLevel );
	void DumpJobCategories( bool bVerbose, const char *pchValueKey, bool bLinks );
	// The running jobs as a tree by what each waits on, reduced to about cLineLimit lines, through spew.
	void DumpJobWaitTree( int cLineLimit );
	void Validate( CValidator &validator, const char *pchName );
	void ValidateStatics( CValidator &validator, const char *pchName );

	// Job types: registered before the first message is routed.
	static void RegisterJobType( JobType_t *pJobType );
	static bool BInittedJobTypeMessageInfo() { return s_bInittedJobTypeMessageInfo; }
	// Lets a test route a first message again (the types' message-list links are cleared too).
	static void ResetJobTypeMessageInfoForTesting();

	// Messages (the message layer defines these). True: the message was delivered, consumed or counted.
	bool BRouteMsgToJob( void *pvJobContext, IMsgNetPacket *pPacket, const JobMsgInfo_t &info, int nSenderID );
	void PassMsgToJob( CJob &job, IMsgNetPacket *pPacket, const JobMsgInfo_t &info );
	// Reason 2 until PassMsgToJob hands a message over; false on time-out or abort.
	bool BYieldingWaitForMsg( CJob &job, IMsgNetPacket **ppPacket, const JobMsgInfo_t **ppInfo );
	// The job's message wait ends with a time-out at the next time-out pass.
	bool ForceMsgWaitTimeout( JobID_t jobID );
	// Messages held by all jobs.
	int64_t GetNetPacketsHeldCount() const { return m_cNetPacketsHeld; }
	void AddNetPacketsHeld( int64_t c ) { m_cNetPacketsHeld += c; }

	// Queries.
	int CountJobsPausedFor( int ePauseReason ) const;
	bool BHasJobsPausedFor( int ePauseReason );
	bool BHasJobNamed( const char *pchName ) const;
	// True when no monitored job is busy (jobs in asynchronous file operations are not); with
	// bListBusy the busy ones are appended to pOut as "name;".
	bool BAllJobsQuiescent( bool bListBusy, CUtlStringBuilder *pOut ) const;
	// Spews the call stack of up to cMaxJobs jobs of that name (ASCII case ignored), each taken on the
	// job's own stack.
	void PrintJobStacks( const char *pchName, int cMaxJobs );
	// The same for the job at one position of the job map's node array; other positions do nothing.
	void PrintJobStackByIndex( int iJob );

	// Replies that arrived for jobs that no longer existed, by message id.
	void CountOrphanMessage( int32_t eMsg );
	int32_t GetOrphanMessageCount( int32_t eMsg ) const;
	// Records, in a job waiting for a work item, the job that does the work.
	void LinkJobWaitingForWorkItem( JobID_t waitingJob, JobID_t workingJob );

	// Tests: the id generator's counter and key.
	void SetJobIDGeneratorForTesting( uint64_t unCounter, const uint32_t rgunKey[ 4 ] );
	uint64_t GetJobIDCounterForTesting() const { return m_unJobIDCounter; }

private:
	friend class CJob;

	// Job ids are already scrambled: the low 32 bits are the bucket.
	struct JobHasFunctor_t
	{
		uint32_t operator()( const JobID_t &jobID ) const { return uint32_t( jobID.ToUint64() ); }
	};
	struct JobIDHashFunctor_t
	{
		uint32_t operator()( const JobID_t &jobID ) const { return HashFunctor< uint64_t >()( jobID.ToUint64() ); }
	};
	typedef CUtlVector< CJob * > JobList_t;

	struct SleepingSetIndex_t
	{
		CJobMgr *m_pJobMgr;
		void SetIndex( JobSleeping_t &element, int index ) { m_pJobMgr->m_MapJobSleepingIndexByJobID.InsertOrReplace( element.m_JobID, index ); }
	};
	struct TimeoutSetIndex_t
	{
		CJobMgr *m_pJobMgr;
		void SetIndex( JobTimeout_t &element, int index ) { m_pJobMgr->m_MapJobTimeoutsIndexByJobID.InsertOrReplace( element.m_JobID, index ); }
	};
	struct DoNotYieldGuard_t
	{
		JobID_t m_JobID;
		const char *m_pchLocation;
	};
	typedef CUtlHashMap< JobID_t, int32_t, CDefEquals< JobID_t >, JobIDHashFunctor_t > CIndexByJobID;

	bool BRouteAsyncCompleted( JobID_t jobID, EJobPauseReason ePauseReason, int32_t *pnResultSlot, int nResult, void *pvData );
	// The guard checks, wait details when asked, then one pass over the list.
	bool BRunYieldPass( CUtlLinkedList< JobYielding_t, int > &list, const char *pchScope, bool bApplyWaitDetails, CFrameTimeLimit *pLimitTimer );
	bool BResumeJobsFromList( CUtlLinkedList< JobYielding_t, int > &list, uint32_t nPass, CFrameTimeLimit *pLimitTimer );
	void ResetTimeoutsAfterStall();
	void TimeoutJob( CJob &job );
	void RemoveTimeoutEntry( JobID_t jobID );
	void RemoveSleepingEntry( JobID_t jobID );
	// The guard stack must not outlive the frame that pushed it.
	void CheckDoNotYieldGuardsEmpty();
	// The finished-job counters.
	void CountFinishedJob( CJob &job );
	void DumpJobCategory( JobList_t &vecJobs, bool bVerbose, const char *pchValueKey, bool bLinks );
	void DumpJobCategoryData( JobList_t &vecJobs, int nConsoleLevel );
	CJobWaitTreeNode *GetJobWaitTreeNode( CJob &job, CJobWaitTree &tree );
	static bool RouteWorkItemCompletedHook( CJobMgr *pJobMgr, uint64_t ulJobID, bool bWorkItemCancelled, bool bShouldExist, bool bResumeImmediately );

	CFrameFunction< CJobMgr > m_FrameFuncRunSleepingJobs;
	CFrameFunction< CJobMgr > m_FrameFuncResumeYieldingJobs;
	CFrameFunction< CJobMgr > m_FrameFuncRunNewJobsFromNetMessages;
	CFrameFunction< CJobMgr > m_FrameFuncDispatchCompletedWorkItems;
	CUtlHashMap< JobID_t, CJob *, CDefEquals< JobID_t >, JobHasFunctor_t > m_MapJob;
	CUtlLinkedList< JobYielding_t, int > m_ListJobsYieldingRegPri;
	uint32_t m_nResumePass = 0;
	CUtlLinkedList< JobYielding_t, int > m_ListJobsNewFromNetMsg;
	CUtlPriorityQueue< JobSleeping_t, SleepingSetIndex_t > m_QueueJobSleeping;
	CIndexByJobID m_MapJobSleepingIndexByJobID;
	// The job waiting on each state, and how many states each waiting job still needs.
	CUtlMap< const CFutureSharedStateBase *, JobID_t > m_mapPendingSharedStates;
	CUtlMap< JobID_t, int32_t, int, JobIDLess_t > m_mapJobSharedStatesOutstanding;
	CUtlPriorityQueue< JobTimeout_t, TimeoutSetIndex_t > m_QueueJobTimeouts;
	CIndexByJobID m_MapJobTimeoutsIndexByJobID;
	bool m_bTimingOutJob = false;
	CSTime m_STimeLastTimeoutCheck;
	CWorkThreadPool m_WorkThreadPool;
	int32_t m_nAsyncWriteResult = 0;
	int32_t m_nAsyncReadResult = 0;
	void *m_pvAsyncResultData = nullptr;
	bool m_bNoIOCompletionWaiters = true;
	int32_t m_cJobsCurrent = 0;
	int32_t m_cJobsFinished = 0;
	int32_t m_cJobsFinishedFailed = 0;
	int32_t m_cYieldingRegPri = 0;
	int32_t m_cNewFromNetMsg = 0;
	int32_t m_cJobsFinishedDeadline = 0;
	int32_t m_cJobsFinishedAborted = 0;
	int64_t m_cJobsTimedOut = 0;
	double m_flSumJobMicroSec = 0;
	double m_flSumSqJobMicroSec = 0;
	uint64_t m_usecMaxJob = 0;
	int32_t m_cJobResumes = 0;
	bool m_bMoreYieldingWork = false;
	bool m_bCollectJobStats = false;
	int32_t m_cJobsSinceStatsPrint = 0;
	int32_t m_nStatsSortColumn = 0;
	CUtlMap< const char *, JobStatsBucket_t, int, CMapStatsBucketLess > m_mapStatsBucket;
	CUtlHashMap< int32_t, int32_t > m_mapOrphanMessages;
	uint64_t m_unJobIDCounter = 0;
	uint32_t m_rgunJobIDKey[ 4 ] = {};
	CUtlVector< DoNotYieldGuard_t > m_stackDoNotYieldGuards;
	IJobStartListener *m_pJobStartListener = nullptr;
	// The message being handed to a job that waited for one, for the length of the hand-over.
	IMsgNetPacket *m_pNetPacket = nullptr;
	JobMsgInfo_t m_JobMsgInfo{ k_GIDNil, k_GIDNil, 0, 163 };
	int64_t m_cNetPacketsHeld = 0;
	static bool s_bInittedJobTypeMessageInfo;
	IJobStatsListener *m_pJobStatsListener = nullptr;
	JobSpewLimiter_t m_InteryieldSpewLimiter;
	JobSpewLimiter_t m_NetSendSpewLimiter;
	bool m_bAllowNonCurrentJobAccess = false;
};
