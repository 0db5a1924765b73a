// Job statistics: one bucket per job type (per name text, so each job class has one), filled when a
// job ends, and the listener told when a type's long interyields come faster than its report
// limiter refills. The manager owns the buckets; everything runs on the manager's thread.
#pragma once

#include <cstdint>
#include <functional>

#include "rtime.h"
#include "stat.h"

class CJobMgr;

// One step of a token bucket: refills with the frame time since the last step, counts refusals.
struct JobSpewLimiter_t
{
	CSTime m_STimeLast;
	float m_flTokens = 30.0f;
	float m_flMaxTokens = 30.0f;
	float m_flTokensPerMicroSec = 1e-6f;
	int32_t m_cSuppressed = 0;

	bool BAllow();
	int32_t TakeSuppressed();
};

constexpr int k_cJobStatsResources = 12;
// The pause-reason columns of the running-jobs summary.
enum EJobStatsPauseColumn
{
	k_EJobStatsPauseNetMsg,
	k_EJobStatsPauseFileIO,
	k_EJobStatsPauseSleep,
	k_EJobStatsPauseWaitLock,
	k_EJobStatsPauseYield,
	k_EJobStatsPauseWorkItem,
	k_cJobStatsPauseColumns,
};

struct JobStatsBucket_t
{
	char m_szName[ 64 ] = {};
	int64_t m_cJobs = 0;
	int64_t m_llMaxRunTicks = 0;
	int64_t m_cTimedOutWaitingForMsg = 0;
	int64_t m_cLongInteryields = 0;
	int64_t m_usecLongInteryields = 0;
	int64_t m_cLockAttempts = 0;
	int64_t m_cLockWaits = 0;
	int64_t m_cLockFailed = 0;
	int64_t m_cReservedFailure1 = 0;
	int64_t m_cReservedFailure2 = 0;
	int64_t m_cTimedOut = 0;
	int64_t m_usecLifetimeTotal = 0;
	int64_t m_cJobsSwitched = 0;
	int64_t m_cJobsFailed = 0;
	int64_t m_llRunTicksTotal = 0;
	int64_t m_rgcResourceAccess[ k_cJobStatsResources ] = {};
	int64_t m_rgcResourceAccessLocked[ k_cJobStatsResources ] = {};
	int64_t m_rgcPauseReasons[ k_cJobStatsPauseColumns ] = {};
	// At most one report per 120 s, and only while long interyields come faster than 1 per 240 s
	// after a burst of 15.
	JobSpewLimiter_t m_ReportLimiter;
	RTime32 m_rtLastReport = 0;
};

// Buckets are found by the job name's pointer: names are static texts.
struct CMapStatsBucketLess
{
	bool operator()( const char *lhs, const char *rhs ) const { return std::less< const char * >()( lhs, rhs ); }
};

class IJobStatsListener
{
public:
	virtual void OnJobStatsLongInteryields( const JobStatsBucket_t &bucket, int64_t cLongInteryields, int64_t usecLongInteryields,
		const char *pchJobDescription ) = 0;

protected:
	~IJobStatsListener() = default;
};

// The modes of CJobMgr::ProcessJobStats.
enum EJobStatsMode
{
	k_EJobStatsPrintFlagged = 0, // lines for types with failures; resets unless collecting
	k_EJobStatsCollectOn = 1,
	k_EJobStatsCollectOff = 2,
	k_EJobStatsPrintAll = 3,
	k_EJobStatsReset = 4,        // no lines; resets
	k_EJobStatsPrintResources = 5,
	k_EJobStatsCount = 6,        // no lines; keeps the orphan counts
};
