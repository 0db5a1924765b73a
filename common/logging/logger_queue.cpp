// Capture and queueing of events while a log instance exists, and the main thread's drain of the
// queue into the instance.
#include <cstring>

#include "common/logging/logevent.h"
#include "common/logging/logger.h"
#include "common/logging/logger_internal.h"
#include "common/logging/loginstance.h"
#include "rtime.h"
#include "stat.h"
#include "zuza0/crashhandler.h"
#include "zuza0/qprof.h"
#include "zuza0/threadtools_id.h"

using namespace LoggerInternal;

namespace
{
constexpr int k_nBudgetGroupFlushIfNecessary = 16;
// At this count an arriving event is not added.
constexpr int k_cEventsQueueCap = 100000;
// Passing this count is only reported; no event is lost because of it.
constexpr int k_cEventsUnreasonable = 8000;
// In microseconds, so 3 seconds.
constexpr int64_t k_usFlushInterval = 3000000;

std::atomic< int32_t > s_cSpewWarnings{ 0 };
std::atomic< int32_t > s_cSpewAssertsAndErrors{ 0 };
std::atomic< int32_t > s_cSpewOther{ 0 };
std::atomic< int32_t > s_cEvents{ 0 };
std::atomic< bool > s_bReportedNoInstanceAtFlush{ false };
std::atomic< int64_t > s_usLastFlush{ 0 };
// Each thread has its own value and starts at 0.
thread_local intptr_t t_nThreadLogContext = 0;

// Holds the queue's mutex for the lifetime of a scope, so early returns unlock it too. It keeps a
// reference, so the queue must outlive it.
class CQueueLock
{
public:
	explicit CQueueLock( CEventQueue &q ) : m_q( q ) { m_q.m_mutex.Lock(); }
	~CQueueLock() { m_q.m_mutex.Unlock(); }
	CQueueLock( const CQueueLock & ) = delete;
	CQueueLock &operator=( const CQueueLock & ) = delete;

private:
	CEventQueue &m_q;
};

// The oldest event, or null when the queue is empty.
CLogEvent *PopEvent( CEventQueue &q )
{
	// The lock covers just the removal. The caller then owns the event and can write and delete it
	// without blocking threads that add more.
	CQueueLock lock( q );
	if ( q.m_queue.IsEmpty() )
		return nullptr;
	CLogEvent *pEvent = nullptr;
	q.m_queue.RemoveAtHead( pEvent );
	return pEvent;
}

// The count is a snapshot: other threads may add events as soon as the lock is released.
int QueueCount( CEventQueue &q )
{
	CQueueLock lock( q );
	return q.m_queue.Count();
}

// Accepts null, in which case only the watching logs are flushed.
void FlushAllLogFiles( CLogInstance *pInstance )
{
	if ( pInstance )
		pInstance->FlushFile();
	FlushWatchingLogs();
}
} // namespace

CEventQueue &LoggerInternal::EventQueue()
{
	// Built on first use, so logging from another unit's static initialisation finds it ready.
	static CEventQueue s_queue;
	return s_queue;
}

// Filters the event, checks the queue's cap, captures the arguments and queues the result. On the
// main thread the outermost call then drains the queue, so its event is written before it returns.
// The caller's param may be changed on the way.
void CLogger::EmitEventInternal( ESpewGroup eGroup, int nConsoleLevel, int nLogFileLevel, CLogWatchParam &param, const char *pchFormat,
	va_list args, bool bFlushIfMainThread )
{
	CQProfScope scope( "CLogger::EmitEventInternal", k_nBudgetGroupLogger );
	if ( sm_bShutDown.load( std::memory_order_relaxed ) )
		return;
	// Writing an event can log again on the same thread. Two levels are let through and the third
	// is dropped, which ends such a chain. Each return from here on must lower the depth again, or
	// the thread would stop logging for good.
	if ( ++t_nReentrancyDepth >= 3 )
	{
		--t_nReentrancyDepth;
		return;
	}

	// Resolved before the filter, so that the log watches are matched against the real server
	// type. This writes into the caller's param.
	if ( param.m_nServerType == k_nLogServerTypeGroupDefault )
	{
		param.m_nServerType = GetSpewGroupDefaultServerType( eGroup );
		param.m_unFlags |= k_unLogWatchFlagServerType;
	}

	// Anything but a plain message passes. A message needs a valid group and one of the two
	// levels, or a matching log watch, which can let it through even when the group is invalid.
	const bool bPasses = param.m_nSpewType != SPEW_MESSAGE
		|| ( BIsValidSpewGroup( eGroup ) && ( BLogFileLevelEnabled( eGroup, nLogFileLevel ) || BConsoleLevelEnabled( eGroup, nConsoleLevel ) ) )
		|| BMatchesLogWatch( param );
	if ( !bPasses )
	{
		--t_nReentrancyDepth;
		return;
	}

	CEventQueue &q = EventQueue();
	{
		CQueueLock lock( q );
		if ( q.m_queue.Count() >= k_cEventsQueueCap )
		{
			// The first event to find the queue full is dropped and also pushes out the oldest
			// one, taking 100,000 down to 99,999. The next event then fits, clears m_bAtCap and
			// fills the queue again, so the one after it pushes out another.
			if ( !q.m_bAtCap )
			{
				q.m_bAtCap = true;
				CLogEvent *pOldest = nullptr;
				q.m_queue.RemoveAtHead( pOldest );
				delete pOldest;
				if ( !q.m_bCapReported )
				{
					q.m_bCapReported = true;
					LoggerAssert( false, "Hit absolute maximum emit event queue size -- NOT adding this event" );
				}
			}
			--t_nReentrancyDepth;
			return;
		}
		q.m_bAtCap = false;
	}

	CLogEvent *pEvent = new CLogEvent;
	pEvent->m_eGroup = eGroup;
	pEvent->SetParam( param );
	pEvent->m_nConsoleLevel = nConsoleLevel;
	pEvent->m_nLogFileLevel = nLogFileLevel;
	// Taken now, so a queued event keeps the time of the call and not that of the write.
	pEvent->m_rtime = CRTime::RTime32TimeCur();
	// Must happen before returning, since the arguments and the texts they point to belong to the
	// caller. It runs outside the lock so that other threads need not wait for it.
	pEvent->Capture( pchFormat, args );
	{
		CQueueLock lock( q );
		q.m_queue.Insert( pEvent );
	}

	// An event logged while this drain runs is at depth 2 or deeper, so it is only queued, and the
	// drain loop already running picks it up.
	if ( bFlushIfMainThread && t_nReentrancyDepth == 1 && ThreadInMainThread() )
		FlushEventQueue( false );
	--t_nReentrancyDepth;
}

// Returns false and leaves *pnRet alone when there is no instance. Otherwise the text is queued
// and waits for a later flush.
bool CLogger::BSpewToLog( SpewType_t eSpewType, const char *pchText, int *pnRet )
{
	CLogInstance *pInstance = AcquireLogInstance();
	if ( !pInstance )
		return false;
	CLogWatchParam param;
	param.m_ulTransactionID = UINT64_MAX;
	param.m_nServerType = -1;
	param.m_nSpewType = eSpewType;
	// Passing the text as an argument keeps any percent signs in it from being read as format
	// directives.
	EmitEventNoFlush( k_ESpewConsole, 1, 1, param, "%s", pchText );
	*pnRet = eSpewType == SPEW_ASSERT ? 0 : 1;
	ReleaseLogInstance( pInstance );
	return true;
}

void CLogger::FlushEventQueue( bool bCrashFlush )
{
	CQProfScope scope( "CLogger::FlushEventQueue", k_nBudgetGroupLogger );
	LoggerAssert( ThreadInMainThread(), "ThreadInMainThread()" );
	CEventQueue &q = EventQueue();
	if ( QueueCount( q ) > k_cEventsUnreasonable )
		LoggerAssert( false, "Log event queue grew unreasonably large in a short time!" );

	CLogInstance *pRef = AcquireLogInstance();
	// Kept apart from pRef because during shutdown no reference is handed out, yet the instance
	// may still be there to take the last events. Only pRef decides whether there is something to
	// release.
	CLogInstance *pInstance = pRef;
	if ( !pRef )
	{
		// Having no reference is expected only while shutting down with an instance present. Any
		// other case is reported once per process, and the exchange makes sure of the once.
		const bool bShutdownWithInstance = sm_bShuttingDown.load() && sm_pLogInstance.load();
		if ( !bShutdownWithInstance && !s_bReportedNoInstanceAtFlush.exchange( true ) )
			LoggerAssert( false, "sm_bShuttingDown && sm_pLogInstance" );
		pInstance = sm_pLogInstance.load();
	}

	// Only this thread pops, so an empty pop after a non-empty count cannot happen; the queue is
	// drained until a pop finds nothing.
	while ( CLogEvent *pEvent = PopEvent( q ) )
	{
		if ( pInstance )
			pInstance->EmitEventNow( *pEvent, bCrashFlush );
		// The watching logs get the event even when there is no main instance. The event can be
		// deleted only after both have had it.
		EmitEventToWatchingLogs( *pEvent, bCrashFlush );
		delete pEvent;
	}

	if ( pRef )
		ReleaseLogInstance( pRef );
}

void CLogger::FlushLog()
{
	if ( !ThreadInMainThread() )
	{
		LoggerAssert( false, "ThreadInMainThread()" );
		return;
	}
	CQProfScope scope( "CLogger::FlushLog()", k_nBudgetGroupLogger );
	CLogInstance *pInstance = AcquireLogInstance();
	if ( !pInstance )
		return;
	// While a minidump is being written, the queue is drained only if it is a fatal one, and then
	// with the crash flag. For other dumps the events stay queued and just the files are flushed.
	if ( IsWritingMinidump() )
	{
		if ( IsWritingFatalMinidump() )
			FlushEventQueue( true );
	}
	else
	{
		FlushEventQueue( false );
	}
	// Comes after the drain so that the lines just written are flushed too.
	FlushAllLogFiles( pInstance );
	ReleaseLogInstance( pInstance );
}

void CLogger::FlushLogIfNecessary()
{
	CQProfScope scope( "CLogger::FlushLogIfNecessary", k_nBudgetGroupFlushIfNecessary );
	if ( !ThreadInMainThread() )
	{
		LoggerAssert( false, "ThreadInMainThread()" );
		return;
	}
	const int64_t usNow = CSTime::LServerTimeCur();
	// Exactly 3 seconds is enough: after a flush at 10,000,000 a call at 12,999,999 returns here
	// and one at 13,000,000 goes on.
	if ( usNow - s_usLastFlush.load( std::memory_order_relaxed ) < k_usFlushInterval )
		return;
	CLogInstance *pInstance = AcquireLogInstance();
	if ( !pInstance )
		return;
	// Stored only once an instance is held, so a call without one does not use up the interval.
	s_usLastFlush.store( usNow, std::memory_order_relaxed );
	FlushEventQueue( false );
	FlushAllLogFiles( pInstance );
	ReleaseLogInstance( pInstance );
}

void CLogger::CountSpewByType( SpewType_t eSpewType )
{
	if ( eSpewType == SPEW_WARNING )
		++s_cSpewWarnings;
	else if ( eSpewType == SPEW_ASSERT || eSpewType == SPEW_ERROR )
		++s_cSpewAssertsAndErrors;
	else
		++s_cSpewOther;
}

// Uses the same three classes as CountSpewByType: asking for asserts or for errors gives their
// joint count, and messages and log spew share the last one.
int32_t CLogger::GetSpewCount( SpewType_t eSpewType )
{
	if ( eSpewType == SPEW_WARNING )
		return s_cSpewWarnings.load();
	if ( eSpewType == SPEW_ASSERT || eSpewType == SPEW_ERROR )
		return s_cSpewAssertsAndErrors.load();
	return s_cSpewOther.load();
}

int32_t CLogger::IncrementEventCounter() { return ++s_cEvents; }

void CLogger::SetThreadLogContext( intptr_t nContext ) { t_nThreadLogContext = nContext; }

intptr_t CLogger::GetThreadLogContext() { return t_nThreadLogContext; }

// Overwrites the reference count, one for the installed instance and zero for none, so no other
// holder may exist at this point.
void CLogger::SetLogInstanceForTesting( CLogInstance *pInstance )
{
	sm_pLogInstance.store( pInstance );
	sm_cRef.store( pInstance ? 1 : 0 );
}

int CLogger::GetEventQueueCountForTesting() { return QueueCount( EventQueue() ); }

void CLogger::ClearEventQueueForTesting()
{
	CEventQueue &q = EventQueue();
	while ( CLogEvent *pEvent = PopEvent( q ) )
		delete pEvent;
	// Taken after the loop because PopEvent locks the queue itself. The flag that the cap was
	// reported stays set, so that report is still made once per process.
	CQueueLock lock( q );
	q.m_bAtCap = false;
}
