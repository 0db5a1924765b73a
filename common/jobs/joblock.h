// Job locks: a CLock serialises jobs, not threads. A job that finds the lock held by another job
// pauses until the holder passes it on; waiters queue first come first served (linked through the
// jobs themselves) and the lock goes straight to the head of the queue on release. A wait that would
// close a cycle of holders is refused. Everything runs on the job manager's thread; nothing blocks.
#pragma once

#include <cstdint>

#include "stat.h"

class CJob;

class CLock
{
public:
	CLock();
	// A held lock fails every job waiting for it.
	~CLock();
	CLock( const CLock & ) = delete;
	CLock &operator=( const CLock & ) = delete;

	bool BIsLocked() const { return m_pJob != nullptr; }
	CJob *GetJobLocking() const { return m_pJob; }
	uint32_t GetWaitingCount() const { return m_unWaitingCount; }
	const CSTime &GetTimeAcquired() const { return m_STimeAcquired; }

	void EnqueueWaitingJob( CJob *pJob );
	void RemoveJobFromWaitQueue( CJob *pJob );

private:
	friend class CJob;

	CJob *m_pJob = nullptr;
	CJob *m_pJobToNotifyOnLockRelease = nullptr; // the head of the wait queue
	CJob *m_pJobWaitingQueueTail = nullptr;
	CSTime m_STimeAcquired;
	uint32_t m_unWaitingCount = 0;
};

// Holds one lock of the current job for its lifetime.
class CScopedJobLock
{
public:
	CScopedJobLock() = default;
	~CScopedJobLock();
	CScopedJobLock( const CScopedJobLock & ) = delete;
	CScopedJobLock &operator=( const CScopedJobLock & ) = delete;

	bool BYieldingLock( CLock *pLock, const char *pchInfo = nullptr );
	CLock *GetLock() const { return m_pLock; }

private:
	CLock *m_pLock = nullptr;
};

// Takes the lock at construction; a failure leaves it holding nothing (and asserts, since the user
// cannot see the failure).
class CYieldingScopedJobLock
{
public:
	explicit CYieldingScopedJobLock( CLock *pLock, const char *pchInfo = nullptr );
	~CYieldingScopedJobLock();
	CYieldingScopedJobLock( const CYieldingScopedJobLock & ) = delete;
	CYieldingScopedJobLock &operator=( const CYieldingScopedJobLock & ) = delete;

	CLock *GetLock() const { return m_pLock; }

private:
	CLock *m_pLock = nullptr;
};
