// Wait details: short texts that say what a paused job waits for, set from any thread by the id of
// the job being worked for. They are only queued here (lock-free); the job manager applies them on its
// own thread at the start of each regular yield pass, and the job shows the last one applied until it
// resumes. k_GIDNil queues nothing; details of jobs that have ended are dropped when applied.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/jobs/job.h"
#include "raro1/utlstring.h"
#include "zuza0/tslist.h"

class CJobMgr;
class CValidator;

struct WaitDetail_t
{
	JobID_t m_JobID;
	const char *m_pchName; // not owned: a literal of the caller
	const char *m_pchText; // not owned; null for the formatted form
	CUtlString m_sText;    // the formatted form's text
};

class CWaitDetailMgr
{
public:
	CWaitDetailMgr() = default;
	// Drops and frees whatever is still queued.
	~CWaitDetailMgr();
	CWaitDetailMgr( const CWaitDetailMgr & ) = delete;
	CWaitDetailMgr &operator=( const CWaitDetailMgr & ) = delete;

	// Any thread. Both texts must stay valid until the detail is applied.
	void QueueWaitDetails( JobID_t jobID, const char *pchName, const char *pchText );
	// Any thread; takes the text over and leaves sText empty.
	void QueueFormattedWaitDetails( JobID_t jobID, const char *pchName, CUtlString &sText );
	// The consumer's side, on one thread: the oldest record (the caller frees it with FreeWaitDetail),
	// or null.
	WaitDetail_t *PopWaitDetail();
	int GetQueuedCount() const { return m_cQueued.load( std::memory_order_acquire ); }
	void Validate( CValidator &validator );

private:
	// The free-list walk needs the queue's protected list.
	class CQueue : public CTSQueue< WaitDetail_t * >
	{
	public:
		TSLNodeBase_t *GetFreeListHead() { return FreeList().GetHead(); }
	};

	void Push( WaitDetail_t *pDetail );

	CQueue m_Queue;
	std::atomic< int32_t > m_cQueued{ 0 };
};

void FreeWaitDetail( WaitDetail_t *pDetail );

// The process-wide instance, made on first use (safe from concurrent first users), destroyed at exit.
CWaitDetailMgr &GWaitDetailMgr();

void SetJobWaitDetailsConst( JobID_t jobID, const char *pchName, const char *pchText );
void SetJobWaitDetailsFormat( JobID_t jobID, const char *pchName, const char *pchFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );
// Applies every queued detail through the manager (null: only frees them). The manager's thread.
void ProcessJobWaitDetails( CJobMgr *pJobMgr );
// Claims the queue's nodes and records while every work-thread pool is paused.
void ValidateJobWaitDetails( CValidator &validator, const char *pchName );
