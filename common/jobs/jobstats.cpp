// Job statistics: the finished-job counters, the per-type buckets filled when a job ends, the
// long-interyield listener, and the statistics request with its lines.
#include "common/jobs/jobmgr.h"

#include <algorithm>

#include "common/jobs/jobclock.h"
#include "common/jobs/joblog.h"
#include "strata/strtools.h"

namespace
{
// Both the starting balance and the ceiling of each bucket's limiter, so a new job type begins
// with a full allowance.
constexpr float k_flReportTokens = 15.0f;
// One token comes back every 240 seconds, so an empty limiter needs 15 * 240 = 3600 seconds to
// fill up again.
constexpr float k_flReportTokensPerMicroSec = 1.0f / 240000000.0f;
// The least time between two listener reports for the same job type, counted in whole seconds.
constexpr RTime32 k_cSecondsBetweenReports = 120;

// Zero and negative spans give 0, so a bad span cannot lower the totals it is added to.
int64_t TicksToMicroseconds( int64_t llTicks )
{
	return llTicks > 0 ? int64_t( JobTicksToMicroseconds( llTicks ) ) : 0;
}

// Decides which buckets the flagged print shows. Aborted jobs and missed caller deadlines have no
// counter in the bucket, so on their own they do not make it print.
bool BBucketHasTrouble( const JobStatsBucket_t &bucket )
{
	return bucket.m_cJobsFailed || bucket.m_cTimedOut || bucket.m_cTimedOutWaitingForMsg || bucket.m_cLockFailed || bucket.m_cReservedFailure1 ||
		bucket.m_cReservedFailure2 || bucket.m_cLongInteryields;
}

// Everything a reset clears: the counts of the jobs themselves, not the time-outs waiting for a
// message, the long interyields, the pause-reason columns or the report limiter.
void ResetBucket( JobStatsBucket_t &bucket )
{
	// The bucket stays in the map with its name; at 0 jobs ProcessJobStats does not print it until
	// another job of the type is recorded.
	bucket.m_cJobs = 0;
	bucket.m_llMaxRunTicks = 0;
	bucket.m_cLockAttempts = 0;
	bucket.m_cLockWaits = 0;
	bucket.m_cLockFailed = 0;
	bucket.m_cReservedFailure1 = 0;
	bucket.m_cReservedFailure2 = 0;
	bucket.m_cTimedOut = 0;
	bucket.m_usecLifetimeTotal = 0;
	bucket.m_cJobsSwitched = 0;
	bucket.m_cJobsFailed = 0;
	bucket.m_llRunTicksTotal = 0;
	std::fill( std::begin( bucket.m_rgcResourceAccess ), std::end( bucket.m_rgcResourceAccess ), 0 );
	std::fill( std::begin( bucket.m_rgcResourceAccessLocked ), std::end( bucket.m_rgcResourceAccessLocked ), 0 );
}

// Needs a bucket with at least one job, because it divides by m_cJobs; ProcessJobStats checks this
// before it calls.
void LogStandardLine( const JobStatsBucket_t &bucket )
{
	const int64_t usecAverageRun = TicksToMicroseconds( bucket.m_llRunTicksTotal / bucket.m_cJobs );
	const int64_t usecAverageLifetime = bucket.m_cJobsSwitched ? bucket.m_usecLifetimeTotal / bucket.m_cJobsSwitched : 0;
	JobConsoleLog( 1, 1, "%44s %12lld %12lld %12lld %12lld %8lld %8lld %8lld %8lld %8lld %8lld %8lld %8lld %8lld %8lld\n", bucket.m_szName,
		( long long )bucket.m_cJobs, ( long long )usecAverageRun, ( long long )TicksToMicroseconds( bucket.m_llMaxRunTicks ),
		( long long )usecAverageLifetime, ( long long )bucket.m_cJobsSwitched, ( long long )bucket.m_cLockAttempts, ( long long )bucket.m_cLockWaits,
		( long long )bucket.m_cLockFailed, ( long long )bucket.m_cReservedFailure1, ( long long )bucket.m_cReservedFailure2,
		( long long )bucket.m_cTimedOut, ( long long )bucket.m_cTimedOutWaitingForMsg, ( long long )bucket.m_cJobsFailed,
		( long long )bucket.m_cLongInteryields );
}

// pfnResourceName must not be null. It is asked only for resources with some access, so an idle
// resource takes no room on the line.
void LogResourceLine( const JobStatsBucket_t &bucket, const char *( *pfnResourceName )( int ) )
{
	CUtlString sLine = CUtlString::FromFormat( "%44s %12lld     ", bucket.m_szName, ( long long )bucket.m_cJobs );
	for ( int iResource = 0; iResource < k_cJobStatsResources; ++iResource )
	{
		const int64_t cUnlocked = bucket.m_rgcResourceAccess[ iResource ];
		const int64_t cLocked = bucket.m_rgcResourceAccessLocked[ iResource ];
		if ( cUnlocked == 0 && cLocked == 0 )
			continue;
		sLine.AppendFormat( " %5s", pfnResourceName( iResource ) );
		// Accesses made without a lock come first and those under a lock follow in brackets: 3 and
		// 1 print as "    3 (    1)".
		sLine.AppendFormat( " %5lld (%5lld)", ( long long )cUnlocked, ( long long )cLocked );
	}
	JobConsoleLog( 1, 1, "%s\n", sLine.Get() );
}
} // namespace

// The flags are independent, so one job can add to the failed, deadline and aborted counters at
// once; those three need not add up to the finished total.
void CJobMgr::CountFinishedJob( CJob &job )
{
	++m_cJobsFinished;
	if ( job.m_bJobFailed )
		++m_cJobsFinishedFailed;
	if ( job.m_bCallerDeadlineTriggered )
		++m_cJobsFinishedDeadline;
	if ( job.m_bAborted )
		++m_cJobsFinishedAborted;
	// The destructor has turned the creation tick into the lifetime.
	const uint64_t usecLifetime = uint64_t( TicksToMicroseconds( job.m_llTicksCreated ) );
	m_flSumJobMicroSec += double( usecLifetime );
	// The sum and the sum of squares are enough to work out the mean and the spread without
	// keeping each lifetime. Doubles are used because squares grow fast: one hour is 3.6e9
	// microseconds and its square, about 1.3e19, does not fit a signed 64-bit integer.
	m_flSumSqJobMicroSec += double( usecLifetime ) * double( usecLifetime );
	m_usecMaxJob = std::max( m_usecMaxJob, usecLifetime );
}

// Adds an ended job to the bucket of its name, then decides whether its long interyields are worth
// a report to the listener.
void CJobMgr::RecordJobStats( CJob &job )
{
	const bool bFlagged = job.m_bJobFailed || job.m_bLockFailed || job.m_bReservedFailure1 || job.m_bReservedFailure2 || job.m_bReservedTimedOut ||
		job.m_bHadLongInteryield || job.m_bTimedOutWaitingForMsg || job.m_bTimedOut || job.m_bCallerDeadlineTriggered || job.m_bAborted;
	// With collecting off only flagged jobs get further, so the bucket's job count then means
	// flagged jobs and not all jobs of the type.
	if ( !bFlagged && !m_bCollectJobStats )
		return;
	// Read by the k_EJobStatsPrintFlagged mode, which prints nothing while this is 0.
	if ( bFlagged )
		++m_cJobsSinceStatsPrint;

	const char *pchName = job.GetName();
	int iBucket = m_mapStatsBucket.Find( pchName );
	if ( iBucket == m_mapStatsBucket.InvalidIndex() )
	{
		JobStatsBucket_t bucket;
		// The bucket keeps its own copy of the name, limited to the size of m_szName; the reports,
		// the filter and FindStatsBucket use this copy.
		Q_strncpy( bucket.m_szName, pchName, sizeof( bucket.m_szName ) );
		bucket.m_ReportLimiter.m_flTokens = k_flReportTokens;
		bucket.m_ReportLimiter.m_flMaxTokens = k_flReportTokens;
		bucket.m_ReportLimiter.m_flTokensPerMicroSec = k_flReportTokensPerMicroSec;
		iBucket = m_mapStatsBucket.Insert( pchName, bucket );
	}
	// Taken after the possible insert, which may move the map's storage.
	JobStatsBucket_t &bucket = m_mapStatsBucket[ iBucket ];

	++bucket.m_cJobs;
	bucket.m_llMaxRunTicks = std::max( bucket.m_llMaxRunTicks, job.m_llTicksRunTotal );
	bucket.m_cLockAttempts += job.m_cLockAttempts;
	bucket.m_cLockWaits += job.m_cLockWaits;
	bucket.m_cLockFailed += job.m_bLockFailed;
	bucket.m_cReservedFailure1 += job.m_bReservedFailure1;
	bucket.m_cReservedFailure2 += job.m_bReservedFailure2;
	// A job with both time-out flags counts once, because the two are joined before the addition.
	bucket.m_cTimedOut += job.m_bTimedOut || job.m_bReservedTimedOut;
	bucket.m_cTimedOutWaitingForMsg += job.m_bTimedOutWaitingForMsg;
	// By now m_llTicksCreated holds a lifetime and no longer a point in time, as in
	// CountFinishedJob.
	bucket.m_usecLifetimeTotal += TicksToMicroseconds( job.m_llTicksCreated );
	bucket.m_cJobsSwitched += job.m_STimeSwitched.LTime() != job.m_STimeCreated.LTime();
	bucket.m_cJobsFailed += job.m_bJobFailed;
	bucket.m_llRunTicksTotal += job.m_llTicksRunTotal;
	for ( const CJob::ResourceAccessRecord_t &record : job.m_vecResourceAccessRecord )
	{
		// The bucket has a fixed number of columns; an access to a resource numbered beyond them
		// is not counted.
		if ( record.m_nResource >= k_cJobStatsResources )
			continue;
		// The choice picks the array, then the increment hits the resource's slot, so each record
		// counts in exactly one of the two.
		++( record.m_bHeldLocks ? bucket.m_rgcResourceAccessLocked : bucket.m_rgcResourceAccess )[ record.m_nResource ];
	}

	if ( !job.m_bHadLongInteryield )
		return;
	bucket.m_cLongInteryields += job.m_cLongInteryields;
	bucket.m_usecLongInteryields += TicksToMicroseconds( job.m_llTicksLongInteryields );
	// The sense is reversed here: while the limiter still allows, nothing is reported. Only a type
	// with long interyields so frequent that its tokens have run out gets on to the listener.
	if ( bucket.m_ReportLimiter.BAllow() )
		return;
	const RTime32 rtNow = CRTime::RTime32TimeCur();
	// A report at second 1000 holds back the next one until second 1120.
	if ( rtNow < bucket.m_rtLastReport + k_cSecondsBetweenReports )
		return;
	if ( m_pJobStatsListener )
	{
		CUtlStringBuilder description;
		job.AddJobDescription( description );
		// Passes the running totals of the type, which a reset leaves alone, not just this job's
		// share. An empty description is passed as null.
		m_pJobStatsListener->OnJobStatsLongInteryields( bucket, bucket.m_cLongInteryields, bucket.m_usecLongInteryields,
			description.IsEmpty() ? nullptr : description.Get() );
	}
	// Set even when there is no listener, so one attached later may have to wait out the rest of
	// the interval.
	bucket.m_rtLastReport = rtNow;
}

// Looks through the buckets one by one and compares the stored name exactly, including case. The
// result points into the map, so read it before more jobs are recorded.
const JobStatsBucket_t *CJobMgr::FindStatsBucket( const char *pchJobName ) const
{
	for ( int i = m_mapStatsBucket.FirstInOrder(); i != m_mapStatsBucket.InvalidIndex(); i = m_mapStatsBucket.NextInOrder( i ) )
	{
		if ( strcmp( m_mapStatsBucket[ i ].m_szName, pchJobName ) == 0 )
			return &m_mapStatsBucket[ i ];
	}
	return nullptr;
}

uint32_t CJobMgr::ProcessJobStats( int eMode, int nSortColumn, const char *( *pfnResourceName )( int ), const char *pchFilter )
{
	// Remembered in every mode, even those that only switch collecting on or off.
	m_nStatsSortColumn = nSortColumn;
	bool bReset = false;
	switch ( eMode )
	{
	case k_EJobStatsCollectOn:
		m_bCollectJobStats = true;
		return 0;
	case k_EJobStatsCollectOff:
		m_bCollectJobStats = false;
		return 0;
	case k_EJobStatsPrintFlagged:
		// Returns before the orphan messages are purged, so a print with nothing to show leaves
		// them counted.
		if ( m_cJobsSinceStatsPrint == 0 )
			return 0;
		m_cJobsSinceStatsPrint = 0;
		// With collecting off, each flagged print starts a new period. With collecting on, the
		// counts go on adding up until an explicit reset.
		bReset = !m_bCollectJobStats;
		break;
	case k_EJobStatsReset:
		bReset = true;
		break;
	default:
		break;
	}

	// Sorts positions instead of buckets, so the map itself stays untouched.
	CUtlVector< int > vecOrder;
	for ( int i = m_mapStatsBucket.FirstInOrder(); i != m_mapStatsBucket.InvalidIndex(); i = m_mapStatsBucket.NextInOrder( i ) )
		vecOrder.Append( i );
	std::stable_sort( vecOrder.begin(), vecOrder.end(), [ this, nSortColumn ]( int lhs, int rhs ) {
		const JobStatsBucket_t &a = m_mapStatsBucket[ lhs ];
		const JobStatsBucket_t &b = m_mapStatsBucket[ rhs ];
		// Column 1 sorts by job count and column 2 by total run time, both largest first; any
		// other number sorts by name without regard to case.
		if ( nSortColumn == 1 )
			return a.m_cJobs > b.m_cJobs;
		if ( nSortColumn == 2 )
			return a.m_llRunTicksTotal > b.m_llRunTicksTotal;
		return Q_strnicmp( a.m_szName, b.m_szName, ( size_t )-1 ) < 0;
	} );

	uint32_t cJobs = 0;
	for ( int iBucket : vecOrder )
	{
		JobStatsBucket_t &bucket = m_mapStatsBucket[ iBucket ];
		// The filter is a piece of the name in any case. A bucket it skips is neither printed nor
		// counted nor reset.
		if ( pchFilter && !Q_stristr( bucket.m_szName, pchFilter ) )
			continue;
		// Resetting and counting print nothing. The print-all and resource modes show each bucket
		// with jobs; the remaining ones show only those with trouble.
		const bool bPrints = eMode != k_EJobStatsReset && eMode != k_EJobStatsCount && bucket.m_cJobs > 0 &&
			( eMode == k_EJobStatsPrintAll || eMode == k_EJobStatsPrintResources || BBucketHasTrouble( bucket ) );
		if ( bPrints )
		{
			// Without a function to name the resources, the resource mode falls back to the
			// standard line.
			if ( eMode == k_EJobStatsPrintResources && pfnResourceName )
				LogResourceLine( bucket, pfnResourceName );
			else
				LogStandardLine( bucket );
		}
		// Added before the reset, so the result still includes the jobs that this call clears.
		cJobs += uint32_t( bucket.m_cJobs );
		if ( bReset )
			ResetBucket( bucket );
	}

	// Only counting keeps the orphan messages; the other modes that get here drop them all,
	// whatever the filter says.
	if ( eMode != k_EJobStatsCount && m_mapOrphanMessages.Count() > 0 )
		m_mapOrphanMessages.Purge();
	return cJobs;
}

void CJobMgr::CountOrphanMessage( int32_t eMsg )
{
	const int iEntry = m_mapOrphanMessages.Find( eMsg );
	if ( iEntry == m_mapOrphanMessages.InvalidIndex() )
		m_mapOrphanMessages.InsertOrReplace( eMsg, 1 );
	else
		++m_mapOrphanMessages[ iEntry ];
}

int32_t CJobMgr::GetOrphanMessageCount( int32_t eMsg ) const
{
	// A message never counted gives 0, and the lookup adds no entry.
	const int iEntry = m_mapOrphanMessages.Find( eMsg );
	return iEntry == m_mapOrphanMessages.InvalidIndex() ? 0 : m_mapOrphanMessages[ iEntry ];
}
