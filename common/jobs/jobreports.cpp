// The manager's reports: the running jobs by type and pause reason, the category dump of what the
// running jobs wait for, and the validation walks.
#include "common/jobs/jobmgr.h"

#include <algorithm>

#include "common/jobs/jobclock.h"
#include "common/jobs/jobfuture.h"
#include "common/jobs/joblock.h"
#include "common/jobs/joblog.h"
#include "common/jobs/jobwaitdetails.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

namespace
{
// Caps both the detail lines and the value lines of a category; groups beyond it are folded into
// one closing line, so 21 detail keys give 20 lines and "... and 1 detail types".
constexpr int k_cMaxReportLines = 20;

// Whole milliseconds, rounded down. A tick stamp at or ahead of the current tick gives 0, so the
// ages and waits in the reports are never negative.
int64_t MillisecondsSince( int64_t llTicks )
{
	const int64_t llSpan = JobTicks() - llTicks;
	return llSpan > 0 ? int64_t( JobTicksToMicroseconds( llSpan ) / 1000 ) : 0;
}

// The same clamp as MillisecondsSince, kept in microseconds because DumpRunningJobStats sums the
// ages before it averages them.
int64_t MicrosecondsSince( int64_t llTicks )
{
	const int64_t llSpan = JobTicks() - llTicks;
	return llSpan > 0 ? int64_t( JobTicksToMicroseconds( llSpan ) ) : 0;
}

// The summary's pause-reason column, or -1 for a reason it does not count.
int PauseColumn( EJobPauseReason eReason )
{
	switch ( eReason )
	{
	case k_EJobPauseReasonNetworkMsg:
		return k_EJobStatsPauseNetMsg;
	// The three I/O reasons share one column, so fileio does not tell reads, writes and
	// completions apart.
	case k_EJobPauseReasonAsyncFileRead:
	case k_EJobPauseReasonAsyncFileWrite:
	case k_EJobPauseReasonIOCompletion:
		return k_EJobStatsPauseFileIO;
	case k_EJobPauseReasonWaitForTime:
		return k_EJobStatsPauseSleep;
	case k_EJobPauseReasonWaitingForLock:
		return k_EJobStatsPauseWaitLock;
	case k_EJobPauseReasonYield:
		return k_EJobStatsPauseYield;
	case k_EJobPauseReasonWorkItem:
		return k_EJobStatsPauseWorkItem;
	// The result is used as an array index, so the caller must test for -1 first.
	default:
		return -1;
	}
}

// Jobs grouped by a text, in the order the texts were first seen; the largest groups first once sorted.
struct JobGroup_t
{
	// Owns the key text. The index map of CJobGroups holds a pointer to this text, so it must not
	// change while the group exists.
	CUtlString m_sKey;
	// Borrowed pointers to jobs that the manager's map lists; a group never deletes them.
	CUtlVector< CJob * > m_vecJobs;
	// The holder of the lock a job of the group waits for (the detail groups of lock waiters).
	CJob *m_pLockOwner = nullptr;
	// Filled only by DumpJobCategoryData; the other groupings leave it at 0.
	int64_t m_msLongestWait = 0;
};

// Groups live on the heap and the vector holds only pointers, so growing the vector moves neither
// a group nor its key text. The map stores each group's position in the vector at the time it was
// added, which sorting does not update: make every Find call before SortLargestFirst.
class CJobGroups
{
public:
	CJobGroups() = default;
	// The groups are owned here, which is why copying is deleted: two copies would delete the same
	// groups.
	~CJobGroups()
	{
		for ( JobGroup_t *pGroup : m_vecGroups )
			delete pGroup;
	}
	CJobGroups( const CJobGroups & ) = delete;
	CJobGroups &operator=( const CJobGroups & ) = delete;

	// Returns the group for the text, making an empty one on first sight. Callers append a job
	// right away, so no group stays empty and the dump code can read element 0 of its job list.
	JobGroup_t &Find( const char *pchKey )
	{
		const int iIndex = m_mapIndexByKey.Find( pchKey );
		if ( iIndex != m_mapIndexByKey.InvalidIndex() )
			return *m_vecGroups[ m_mapIndexByKey[ iIndex ] ];
		JobGroup_t *pGroup = new JobGroup_t;
		// Copies the text because callers pass temporaries, such as the formatted lock key in
		// DumpJobCategoryData.
		pGroup->m_sKey = pchKey;
		// The key text lives in the group, which never moves.
		m_mapIndexByKey.InsertOrReplace( pGroup->m_sKey.Get() ? pGroup->m_sKey.Get() : "", m_vecGroups.Append( pGroup ) );
		return *pGroup;
	}

	// Largest first; groups of equal size keep the order in which they were seen.
	void SortLargestFirst()
	{
		// Stability keeps the first-seen order for equal counts; the expected lines info01 to
		// info19, with one job each, depend on it.
		std::stable_sort( m_vecGroups.begin(), m_vecGroups.end(),
			[]( const JobGroup_t *lhs, const JobGroup_t *rhs ) { return lhs->m_vecJobs.Count() > rhs->m_vecJobs.Count(); } );
	}

	int Count() const { return m_vecGroups.Count(); }
	JobGroup_t &operator[]( int i ) { return *m_vecGroups[ i ]; }

private:
	// The keys point into the groups' own m_sKey, so an entry is usable only as long as its group.
	CUtlHashMap< const char *, int32_t > m_mapIndexByKey;
	CUtlVector< JobGroup_t * > m_vecGroups;
};

// The explicit wait reason wins; the generic text of the pause reason is the fallback.
// DumpJobCategory groups by this text, so jobs paused for different reasons stay together if they
// give the same wait reason.
const char *WaitText( CJob &job )
{
	return job.GetWaitReason() ? job.GetWaitReason() : job.GetPauseReasonText();
}

void LogPoolHeader( int nConsoleLevel, int nLogFileLevel )
{
	JobConsoleLog( nConsoleLevel, nLogFileLevel, "JobMgr ThreadPoolStats:\n" );
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Running jobs by type

uint32_t CJobMgr::DumpRunningJobStats( int nConsoleLevel )
{
	constexpr int k_nLogFileLevel = 3;
	// One line of the summary. The name is borrowed from the first job seen with it, which is
	// enough because the buckets do not outlive this call.
	struct RunningBucket_t
	{
		const char *m_pchName;
		int64_t m_cJobs = 0;
		int64_t m_usecAgeTotal = 0;
		int64_t m_cHoldingLocks = 0;
		int64_t m_cWaitingForLock = 0;
		int64_t m_rgcPauseReasons[ k_cJobStatsPauseColumns ] = {};
	};
	CUtlMap< const char *, RunningBucket_t, int, CMapStatsBucketLess > mapBuckets;
	uint32_t cJobs = 0;
	for ( int iJob : m_MapJob )
	{
		CJob &job = *m_MapJob[ iJob ];
		const char *pchName = job.GetName();
		int iBucket = mapBuckets.Find( pchName );
		if ( iBucket == mapBuckets.InvalidIndex() )
			iBucket = mapBuckets.Insert( pchName, RunningBucket_t{ pchName } );
		// Taken after the possible insert, so that it cannot refer to storage the insert has
		// moved.
		RunningBucket_t &bucket = mapBuckets[ iBucket ];
		++bucket.m_cJobs;
		bucket.m_usecAgeTotal += MicrosecondsSince( job.m_llTicksCreated );
		// Counts locks, not jobs: a single job that holds two locks adds 2 to the holding column.
		bucket.m_cHoldingLocks += job.m_vecLocks.Count();
		bucket.m_cWaitingForLock += job.m_pWaitingOnLock != nullptr;
		// A job paused for a reason without a column still counts in the other columns, so the
		// pause columns can add up to less than the job count.
		const int iColumn = PauseColumn( job.GetPauseReason() );
		if ( iColumn >= 0 )
			++bucket.m_rgcPauseReasons[ iColumn ];
		++cJobs;
	}

	// Holds pointers into mapBuckets, so nothing may be inserted into the map from here on.
	CUtlVector< RunningBucket_t * > vecOrder;
	for ( int i = mapBuckets.FirstInOrder(); i != mapBuckets.InvalidIndex(); i = mapBuckets.NextInOrder( i ) )
		vecOrder.Append( &mapBuckets[ i ] );
	// Most jobs first, then by name without regard to case; the length of ( size_t )-1 means the
	// whole names are compared. Two Sleepers thus come before Holder, Waiter and Worker with one
	// job each.
	std::stable_sort( vecOrder.begin(), vecOrder.end(), []( const RunningBucket_t *lhs, const RunningBucket_t *rhs ) {
		if ( lhs->m_cJobs != rhs->m_cJobs )
			return lhs->m_cJobs > rhs->m_cJobs;
		return Q_strnicmp( lhs->m_pchName, rhs->m_pchName, ( size_t )-1 ) < 0;
	} );

	JobConsoleLog( nConsoleLevel, k_nLogFileLevel,
		"%50s  --- running jobs (usec)---  holding --- waiting----  pause reasons----------------------------------------\n", " " );
	JobConsoleLog( nConsoleLevel, k_nLogFileLevel,
		"%50s        count    duration     lock       for lock      netmsg   fileio    sleep   waitlock  yield workitem\n", "name" );
	for ( const RunningBucket_t *pBucket : vecOrder )
	{
		const int64_t *rgc = pBucket->m_rgcPauseReasons;
		// The duration is the average age. A bucket exists only once a job has been found for it,
		// so the division never meets 0. Two jobs aged 10 and 9 seconds print 9500000. The order
		// of the arguments must follow the column titles above.
		JobConsoleLog( nConsoleLevel, k_nLogFileLevel, "%50s %12lld %12lld %12lld %12lld %8lld %8lld %8lld %8lld %8lld %8lld \n", pBucket->m_pchName,
			( long long )pBucket->m_cJobs, ( long long )( pBucket->m_usecAgeTotal / pBucket->m_cJobs ), ( long long )pBucket->m_cHoldingLocks,
			( long long )pBucket->m_cWaitingForLock, ( long long )rgc[ k_EJobStatsPauseNetMsg ], ( long long )rgc[ k_EJobStatsPauseFileIO ],
			( long long )rgc[ k_EJobStatsPauseSleep ], ( long long )rgc[ k_EJobStatsPauseWaitLock ], ( long long )rgc[ k_EJobStatsPauseYield ],
			( long long )rgc[ k_EJobStatsPauseWorkItem ] );
	}

	LogPoolHeader( nConsoleLevel, k_nLogFileLevel );
	JobConsoleLog( nConsoleLevel, k_nLogFileLevel, "%50s %15s %10s %10s %12s %12s\n", "", "num threads", "active", "queue", "backlog", "avg time" );
	// The backlog is cut to whole milliseconds, while the average keeps its fraction: 1500
	// microseconds would print as 1ms and as 1.50ms.
	JobConsoleLog( nConsoleLevel, k_nLogFileLevel, "%50s %15d %10d %10d %10lldms %10.2fms\n", "", m_WorkThreadPool.GetThreadCount(),
		m_WorkThreadPool.GetWorkItemsInProcessCount(), m_WorkThreadPool.GetPendingWorkItemCount(),
		( long long )( m_WorkThreadPool.GetEstimatedBacklogUSec() / 1000 ), double( m_WorkThreadPool.GetAverageExecutionUSec() ) / 1000.0 );
	return cJobs;
}

// ---------------------------------------------------------------------------------------------
// Categories

void CJobMgr::DumpJobCategories( bool bVerbose, const char *pchValueKey, bool bLinks )
{
	// Verbose moves the whole dump to console level 5 instead of 1; the log-file levels stay the
	// same either way.
	const int nConsoleLevel = bVerbose ? 5 : 1;
	CJobGroups groups;
	for ( int iJob : m_MapJob )
	{
		CJob *pJob = m_MapJob[ iJob ];
		groups.Find( pJob->GetName() ).m_vecJobs.Append( pJob );
	}
	// Comes after the last Find, because sorting makes the positions in the group map stale.
	groups.SortLargestFirst();

	JobConsoleLog( nConsoleLevel, 1, " count  job:\n" );
	for ( int i = 0; i < groups.Count(); ++i )
		DumpJobCategory( groups[ i ].m_vecJobs, bVerbose, pchValueKey, bLinks );

	if ( !bVerbose )
		return;
	LogPoolHeader( nConsoleLevel, 1 );
	JobConsoleLog( nConsoleLevel, 1, "%50s %15s %15s %15s %18s %12s %12s\n", "", "[num threads]", "[active]", "[wait queue]", "[completed queue]", "[backlog]",
		"[avg time]" );
	JobConsoleLog( nConsoleLevel, 1, "%50s %15d %15d %15d %18d %10lldms %10.2fms\n", "", m_WorkThreadPool.GetThreadCount(),
		m_WorkThreadPool.GetWorkItemsInProcessCount(), m_WorkThreadPool.GetPendingWorkItemCount(), m_WorkThreadPool.GetCompletedWorkItemCount(),
		( long long )( m_WorkThreadPool.GetEstimatedBacklogUSec() / 1000 ), double( m_WorkThreadPool.GetAverageExecutionUSec() ) / 1000.0 );
}

// Expects a list that is not empty and whose jobs share a name, as the grouping in
// DumpJobCategories provides. One pass finds the oldest age and sorts the jobs into two
// independent groupings, by wait text and by the value of pchValueKey.
void CJobMgr::DumpJobCategory( JobList_t &vecJobs, bool bVerbose, const char *pchValueKey, bool bLinks )
{
	const int nConsoleLevel = bVerbose ? 5 : 1;
	CJobGroups waitGroups;
	CJobGroups valueGroups;
	int64_t msOldest = 0;
	for ( CJob *pJob : vecJobs )
	{
		msOldest = std::max( msOldest, MillisecondsSince( pJob->m_llTicksCreated ) );
		waitGroups.Find( WaitText( *pJob ) ).m_vecJobs.Append( pJob );
		CUtlString sValue;
		// With a null key no job is asked and valueGroups stays empty, so the value lines below,
		// which format the key, are not reached. A job that returns false is left out of the
		// values but still counts in the category.
		if ( pchValueKey && pJob->GetReservedInt64( pchValueKey, &sValue ) )
			valueGroups.Find( sValue.Get() ? sValue.Get() : "" ).m_vecJobs.Append( pJob );
	}

	// Stands for the whole category: its name and its link label all the jobs.
	CJob &first = *vecJobs[ 0 ];
	CUtlString sLabel( first.GetName() );
	if ( bLinks )
	{
		const CUtlString sLink = first.GetReservedString();
		if ( !sLink.IsEmpty() )
			sLabel = CUtlString::FromFormat( "<link cmd=\"open_browser %s\">%s</link>", sLink.Get(), first.GetName() );
	}
	JobConsoleLog( nConsoleLevel, 1, "\n  %5d  %s (%llums)\n", vecJobs.Count(), sLabel.Get(), ( unsigned long long )msOldest );

	waitGroups.SortLargestFirst();
	for ( int i = 0; i < waitGroups.Count(); ++i )
		DumpJobCategoryData( waitGroups[ i ].m_vecJobs, nConsoleLevel );

	// Only the listing is capped; the closing line counts distinct values, not jobs. With 25
	// values it prints 20 lines and "... and 5 other unique values".
	valueGroups.SortLargestFirst();
	const int cValueLines = std::min( valueGroups.Count(), k_cMaxReportLines );
	for ( int i = 0; i < cValueLines; ++i )
		JobConsoleLog( nConsoleLevel, 5, "          %s %d %s\n", pchValueKey, valueGroups[ i ].m_vecJobs.Count(), valueGroups[ i ].m_sKey.Get() );
	if ( valueGroups.Count() > cValueLines )
		JobConsoleLog( nConsoleLevel, 5, "                    ... and %d other unique values\n", valueGroups.Count() - cValueLines );
}

// Breaks one wait text down by yield info and, for lock waiters, by the lock's owner. A single key
// is folded into the "waiting on" line, while two or more keys get lines of their own below it.
// The list must not be empty.
void CJobMgr::DumpJobCategoryData( JobList_t &vecJobs, int nConsoleLevel )
{
	CJobGroups keyGroups;
	int64_t msLongestWait = 0;
	for ( CJob *pJob : vecJobs )
	{
		const int64_t msWait = MillisecondsSince( pJob->m_llTicksPaused );
		msLongestWait = std::max( msLongestWait, msWait );
		CJob *pOwner = pJob->m_pWaitingOnLock ? pJob->m_pWaitingOnLock->GetJobLocking() : nullptr;
		if ( pJob->m_pWaitingOnLock && !pOwner )
			AssertMsg( false, "CJobMgr::DumpJobCategoryData - job type %s is waiting on a lock with no owning job", pJob->GetName() );
		// The owner's address keeps waiters on different owners apart even when their yield info
		// is equal. A waiter whose lock has no owning job is keyed by its yield info alone.
		const CUtlString sKey = pOwner ? CUtlString::FromFormat( "%s - locked by 0x%p", pJob->GetYieldInfo(), static_cast< void * >( pOwner ) )
									   : CUtlString( pJob->GetYieldInfo() );
		JobGroup_t &group = keyGroups.Find( sKey.Get() ? sKey.Get() : "" );
		group.m_vecJobs.Append( pJob );
		// The owner's address is part of the key, so each later job of the group stores the same
		// pointer again.
		group.m_pLockOwner = pOwner;
		group.m_msLongestWait = std::max( group.m_msLongestWait, msWait );
	}

	// The owner's side of a lock key: its name, its wait, its yield info and how long it has waited.
	auto LockText = []( CJob &owner ) {
		return CUtlString::FromFormat( "[locked by %s - %s / %s (%ldms)]", owner.GetName(), WaitText( owner ), owner.GetYieldInfo(),
			( long )MillisecondsSince( owner.m_llTicksPaused ) );
	};
	// Empty details add nothing, not even the separator.
	auto DetailText = []( CJob &job ) {
		return job.GetWaitDetails()[ 0 ] ? CUtlString::FromFormat( " - %s", job.GetWaitDetails() ) : CUtlString( "" );
	};

	// The caller grouped by wait text, so the first job's text holds for the whole list; its wait
	// details, in contrast, are only a sample.
	CJob &first = *vecJobs[ 0 ];
	CUtlString sSuffix;
	// An empty yield info still leaves its separator: with details set, the line reads "BYield() -
	// - wait details: [db] - row 7".
	if ( keyGroups.Count() == 1 )
	{
		JobGroup_t &only = keyGroups[ 0 ];
		if ( only.m_pLockOwner )
			sSuffix = CUtlString::FromFormat( " - %s %s", only.m_sKey.Get(), LockText( *only.m_pLockOwner ).Get() );
		else
			sSuffix = CUtlString::FromFormat( " - %s%s", only.m_sKey.Get(), DetailText( first ).Get() );
	}
	JobConsoleLog( nConsoleLevel, 1, "          waiting on %d %s%s  (%ldms)\n", vecJobs.Count(), WaitText( first ), sSuffix.Get() ? sSuffix.Get() : "",
		( long )msLongestWait );
	// The single key has already been printed as the suffix, so a detail line would only repeat
	// it.
	if ( keyGroups.Count() < 2 )
		return;

	keyGroups.SortLargestFirst();
	const int cLines = std::min( keyGroups.Count(), k_cMaxReportLines );
	for ( int i = 0; i < cLines; ++i )
	{
		// Lock groups show what the owner itself is doing, which lets a reader follow a chain of
		// waits. Other groups show the wait details of their first job only, even if the rest have
		// different ones.
		JobGroup_t &group = keyGroups[ i ];
		if ( group.m_pLockOwner )
			JobConsoleLog( nConsoleLevel, 1, "                    details: %s %s (%d) (%ldms)\n", group.m_sKey.Get(), LockText( *group.m_pLockOwner ).Get(),
				group.m_vecJobs.Count(), ( long )group.m_msLongestWait );
		else
			JobConsoleLog( nConsoleLevel, 1, "                    details: %s%s (%d) (%dms)\n", group.m_sKey.Get(), DetailText( *group.m_vecJobs[ 0 ] ).Get(),
				group.m_vecJobs.Count(), int( group.m_msLongestWait ) );
	}
	if ( keyGroups.Count() > cLines )
		JobConsoleLog( nConsoleLevel, 1, "                    ... and %d detail types\n", keyGroups.Count() - cLines );
}

// ---------------------------------------------------------------------------------------------
// Validation

void CJobMgr::Validate( CValidator &validator, const char *pchName )
{
	// Opens the manager's scope, which the last Pop closes. Each container with memory of its own
	// is walked in between; one added to the manager needs a line here too, or its blocks go
	// unclaimed and ValidationLeavesNothingUnclaimed fails.
	validator.Push( "CJobMgr", this, pchName );
	m_MapJob.Validate( validator, "m_MapJob" );
	// The map's own walk comes first, then each job it points to gets a walk of its own.
	for ( int iJob : m_MapJob )
		m_MapJob[ iJob ]->Validate( validator, "pJob" );
	m_mapStatsBucket.Validate( validator, "m_mapStatsBucket" );
	for ( int i = m_mapStatsBucket.FirstInOrder(); i != m_mapStatsBucket.InvalidIndex(); i = m_mapStatsBucket.NextInOrder( i ) )
	{
		// Names the bucket in the walk and claims nothing further inside it; Push and Pop must
		// stay paired.
		validator.Push( "JobStatsBucket_t", &m_mapStatsBucket[ i ], "m_mapStatsBucket[iBucket]" );
		validator.Pop();
	}
	m_ListJobsYieldingRegPri.Validate( validator, "m_ListJobsYieldingRegPri" );
	m_ListJobsNewFromNetMsg.Validate( validator, "m_ListJobsNewFromNetMsg" );
	m_QueueJobTimeouts.Validate( validator, "m_QueueJobTimeouts" );
	m_MapJobTimeoutsIndexByJobID.Validate( validator, "m_MapJobTimeoutsIndexByJobID" );
	m_MapJobSleepingIndexByJobID.Validate( validator, "m_MapJobSleepingIndexByJobID" );
	m_QueueJobSleeping.Validate( validator, "m_QueueJobSleeping" );
	m_WorkThreadPool.Validate( validator, "m_WorkThreadPool" );
	m_mapOrphanMessages.Validate( validator, "m_mapOrphanMessages" );
	m_stackDoNotYieldGuards.Validate( validator, "m_stackDoNotYieldGuards" );
	m_mapPendingSharedStates.Validate( validator, "m_mapPendingSharedStates" );
	m_mapJobSharedStatesOutstanding.Validate( validator, "m_mapJobSharedStatesOutstanding" );
	ValidateAllFutureSharedStates( validator );
	validator.Pop();
}

void CJobMgr::ValidateStatics( CValidator &validator, const char *pchName )
{
	// The statics belong to no object, so this variable lends the scope a distinct address.
	static const char s_chStatics = 0;
	validator.Push( "CJobMgr class statics", &s_chStatics, pchName );
	GMapJobTypesByMsg().Validate( validator, "GMapJobTypesByMsg" );
	GMapJobTypesByName().Validate( validator, "GMapJobTypesByName" );
	// The wait details are kept outside the manager, so their walk belongs to the statics and not
	// to Validate.
	ValidateJobWaitDetails( validator, "GWaitDetailMgr" );
	validator.Pop();
}
