// Test helpers of the job tests: a job whose body, pause time-outs, abort answer and description each
// test sets; the manager's frame functions run with a generous budget; a tick clock the test moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/jobs/jobclock.h"
#include "common/jobs/jobmgr.h"
#include "raro1/utlstring.h"
#include "stat.h"
#include "zuza0/threadtools_thread.h"

// At namespace scope so that its run-time class name is the plain "8CTestJob".
class CTestJob : public CJob
{
public:
	typedef std::function< bool( CTestJob & ) > Body_t;

	explicit CTestJob( CJobMgr &jobMgr, Body_t body = {}, const char *pchName = nullptr ) : CJob( jobMgr, pchName ), m_Body( std::move( body ) ) {}
	~CTestJob() override
	{
		if ( m_pbDestroyed )
			*m_pbDestroyed = true;
	}

	bool BYieldingRunJobBody( void *pvStartParam ) override
	{
		m_pvStartParamSeen = pvStartParam;
		return m_Body ? m_Body( *this ) : true;
	}
	uint64_t GetPauseTimeoutMicroseconds( EJobPauseReason ePauseReason ) override
	{
		return m_unPauseTimeout ? m_unPauseTimeout : CJob::GetPauseTimeoutMicroseconds( ePauseReason );
	}
	const char *GetNoAbortOnCallerDeadlineReason() override { return m_bAbortable ? nullptr : CJob::GetNoAbortOnCallerDeadlineReason(); }
	void AddJobDescription( CUtlStringBuilder &description ) override
	{
		if ( m_pchDescription )
			description.Append( m_pchDescription );
	}
	void SetUnmonitored() { m_bUnmonitored = true; }

	Body_t m_Body;
	void *m_pvStartParamSeen = nullptr;
	uint64_t m_unPauseTimeout = 0; // 0: the base time-outs
	bool m_bAbortable = false;     // slot 9 answers null: the caller deadline aborts the job
	const char *m_pchDescription = nullptr;
	bool *m_pbDestroyed = nullptr;
};

// A frame budget no test pass reaches.
constexpr uint64_t k_cMicroSecJobTestBudget = 10000000;

inline bool RunYieldPass( CJobMgr &jobMgr )
{
	CFrameTimeLimit limit( k_cMicroSecJobTestBudget );
	return jobMgr.BResumeYieldingJobs( &limit );
}

inline bool RunSleepersAndTimeouts( CJobMgr &jobMgr )
{
	CFrameTimeLimit limit( k_cMicroSecJobTestBudget );
	return jobMgr.BFrameFuncRunSleepingJobs( &limit );
}

inline bool DispatchCompletedWorkItems( CJobMgr &jobMgr )
{
	CFrameTimeLimit limit( k_cMicroSecJobTestBudget );
	return jobMgr.BFrameFuncDispatchCompletedWorkItems( &limit );
}

// Waits (at most 10 s) until the manager's pool has completed items to dispatch.
inline bool WaitForCompletedWorkItems( CJobMgr &jobMgr, int cItems = 1 )
{
	for ( int i = 0; i < 10000 && jobMgr.GetWorkThreadPool().GetCompletedWorkItemCount() < cItems; ++i )
		ThreadSleep( 1 );
	return jobMgr.GetWorkThreadPool().GetCompletedWorkItemCount() >= cItems;
}

// The frame clock where the job tests start: far from 0, so no time computed from it goes negative.
constexpr int64_t k_lJobTestStartTime = 1000000000000;
// The job tests' short name for it, and one second of the frame clock.
constexpr int64_t k_lT0 = k_lJobTestStartTime;
constexpr int64_t k_cMicroSecSecond = 1000000;

// Sets the frame clock to the start time; a fixture declares it before its manager, which takes its
// first time-out check time from the clock.
struct CJobTestClock
{
	CJobTestClock() { CSTime::SetServerTimeCur( k_lJobTestStartTime ); }
};

// Moves the frame clock in steps shorter than the stall the time-out pass resets after, running the
// sleepers and time-outs at each step.
inline void AdvanceFramesTo( CJobMgr &jobMgr, int64_t lTarget, int64_t cMicroSecStep = 10000000 )
{
	while ( CSTime::LServerTimeCur() < lTarget )
	{
		const int64_t lNext = CSTime::LServerTimeCur() + cMicroSecStep;
		CSTime::SetServerTimeCur( uint64_t( lNext < lTarget ? lNext : lTarget ) );
		RunSleepersAndTimeouts( jobMgr );
	}
}

// Replaces the job tick clock while alive; the test moves it with Advance (nanosecond ticks).
class CScopedJobTicks
{
public:
	CScopedJobTicks()
	{
		s_llTicks.store( 1000000000000 );
		SetJobTicksForTesting( Ticks );
	}
	~CScopedJobTicks() { SetJobTicksForTesting( nullptr ); }
	CScopedJobTicks( const CScopedJobTicks & ) = delete;
	CScopedJobTicks &operator=( const CScopedJobTicks & ) = delete;

	static void AdvanceMicroseconds( int64_t cMicroseconds ) { s_llTicks.fetch_add( cMicroseconds * 1000 ); }

private:
	static int64_t Ticks() { return s_llTicks.load(); }
	inline static std::atomic< int64_t > s_llTicks{ 0 };
};

// Ends the listed jobs that are still alive without running them on, the last made first, so that a
// lock's waiters go before its holder.
inline void AbandonRemainingJobs( CJobMgr &jobMgr, const std::vector< JobID_t > &vecJobIDs )
{
	for ( auto it = vecJobIDs.rbegin(); it != vecJobIDs.rend(); ++it )
	{
		if ( CJob *pJob = jobMgr.GetJob( *it ) )
			pJob->AbandonAndDelete();
	}
}
