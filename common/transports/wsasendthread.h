// The one TCP send thread of the process: every completion-port write, every socket shutdown and
// every TCP socket close is queued to it from the main thread and performed in queue order, so a
// socket is never shut down or closed before the writes queued for it were handed to the socket
// layer. Write completions go back to the main thread through the TCP completion queue. Producers are
// on the main thread, the thread is the only consumer; the queue is lock-free.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/net/net.h"
#include "common/net/socketlayer.h"
#include "raro1/ipaddress.h"
#include "raro1/utlhashmap.h"
#include "raro1/utlvector.h"
#include "zuza0/threadtools_mutex.h"
#include "zuza0/threadtools_sync.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/tslist.h"

struct CompletionData_t;

// The queue-length rule of the send path: how long the queue may stay above the fatal length.
// Times are seconds of any monotonic clock. Main thread only.
class CSendQueueLimit
{
public:
	// True when the queue has been above nFatalLimit for more than nSecondsAtLimit seconds, counted
	// from the first check above it since it was last at or below it.
	bool BCheck( int32_t cQueued, int32_t nFatalLimit, int32_t nSecondsAtLimit, double flNow );
	bool BAboveLimit() const { return m_bAboveLimit; }

private:
	bool m_bAboveLimit = false;
	double m_flAboveLimitSince = 0;
};

class CWSASendThread : public KestrelThreadTools::CThread
{
public:
	// One queued operation; the queue owns it until the thread frees it.
	struct SendItem_t
	{
		int m_hSocket;
		HConnection m_hConnection;
		uint8_t *m_pubData;    // the wire buffer, the caller's payload or a marker
		int32_t m_cubWire;     // bytes to write (frame header included for buffered framed sends)
		int32_t m_cubPayload;  // payload bytes, the count the completion reports
		CIPAndPort m_adrRemote;
		bool m_bIntraProcess;
		uint32_t m_uNetFlags;
		IUnbufferedSendCallback *m_pSendCallback; // null for a buffered send
	};

	CWSASendThread();
	// Stops a running thread, then frees the items still queued (their buffers unwritten).
	~CWSASendThread() override;

	// Starts the thread unless it runs. Main thread. False when the system refused the thread (logged
	// with its error): nothing may be queued then, and the next call tries again.
	bool EnsureStarted();
	// Clears the running flag, wakes the thread and joins it.
	void StopAndJoin();
	bool BRunning() const { return m_bRunning.load( std::memory_order_acquire ); }

	// A buffered send (pSendCallback null: pubData is a block of the global allocator that the send
	// takes over) or an unbuffered one (the caller keeps pubData until pSendCallback hears). Sleeps
	// while the queue is long and ends the process when it stays too long (the "@MaxOutstanding..."
	// settings).
	void QueueSend( int hSocket, HConnection hConnection, uint8_t *pubData, int32_t cubWire, int32_t cubPayload, const CIPAndPort &adrRemote,
		bool bIntraProcess, uint32_t uNetFlags, IUnbufferedSendCallback *pSendCallback );
	// Marker items: shut the socket down both ways, close it, or nothing (a wake-up).
	void QueueShutdown( int hSocket ) { QueueMarker( hSocket, sm_pubMarkerShutdown ); }
	void QueueClose( int hSocket ) { QueueMarker( hSocket, sm_pubMarkerClose ); }
	void QueueNoOp() { QueueMarker( INVALID_SOCKET, sm_pubMarkerNoOp ); }

	int32_t GetQueueLength() const { return m_cQueued.load( std::memory_order_acquire ); }
	// The largest queue length seen after a push.
	int32_t GetQueueLengthMax() const { return m_cQueuedMax.load( std::memory_order_relaxed ); }

	// The completion routine of the thread's write records (pushes them to the TCP completion queue).
	void SetCompletionRoutine( void ( *pfnCompletion )( CompletionData_t * ) ) { m_pfnCompletion = pfnCompletion; }

	// Waits until the queue is empty: a no-op item, then 1 ms steps, at most cSteps of them.
	void WaitForEmptyQueue( int32_t cSteps );

	// Writes posted on the socket and not completed yet. Any thread.
	int32_t GetPendingWriteCount( int hSocket );
	// Shutdowns and closes waiting for their socket's writes.
	int32_t GetDeferredMarkerCount() const { return m_cDeferred.load( std::memory_order_acquire ); }
	// The longest a shutdown or close waits for its socket's writes (seconds); 0 restores the default.
	void SetMarkerWaitLimitForTesting( double flSeconds );

protected:
	int Run() override;

private:
	// A shutdown or close that waits until the socket's posted writes completed: the completion-port
	// layer still holds their unwritten bytes, which the socket's end would lose.
	struct DeferredMarker_t
	{
		int m_hSocket;
		uint8_t *m_pubMarker;
		double m_flDeadline;
	};

	static void ThreadedFunc_WriteCompleted( CompletionData_t *pRecord );
	void AdjustPendingWrites( int hSocket, int32_t nDelta );
	void PerformMarker( int hSocket, uint8_t *pubMarker );
	// Performs the deferred markers whose socket has no write pending (or whose wait ran out).
	void RunDeferredMarkers( bool bForce );
	void QueueMarker( int hSocket, uint8_t *pubMarker );
	void PushItem( SendItem_t *pItem, bool bAlwaysSignal );
	void HandleItem( SendItem_t *pItem );
	void FreeQueuedItems();

	static uint8_t *const sm_pubMarkerShutdown;
	static uint8_t *const sm_pubMarkerClose;
	static uint8_t *const sm_pubMarkerNoOp;

	std::atomic< bool > m_bRunning{ false };
	std::atomic< bool > m_bBusy{ false };
	CTSQueue< SendItem_t * > m_queue;
	std::atomic< int32_t > m_cQueued{ 0 };
	std::atomic< int32_t > m_cQueuedMax{ 0 };
	CThreadEvent m_eventWake{ false };
	CSendQueueLimit m_limit;
	void ( *m_pfnCompletion )( CompletionData_t * ) = nullptr;
	CThreadMutex m_lockPendingWrites;
	CUtlHashMap< int, int32_t > m_mapPendingWrites;
	// The send thread's own.
	CUtlVector< DeferredMarker_t > m_vecDeferred;
	std::atomic< int32_t > m_cDeferred{ 0 };
	double m_flMarkerWaitLimit;
};

// The process's send thread.
CWSASendThread &GetTCPSendThread();
