// The logger's process-wide state shared by its units: the log-instance reference, the shutdown flags,
// the per-thread nesting depth, the event queue and the tear-off setting. Not for use outside the
// logger.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/logging/loglistener.h"
#include "raro1/ipaddress.h"
#include "raro1/utlqueue.h"
#include "zuza0/dbg.h"
#include "zuza0/threadtools_mutex.h"

class CLogEvent;
class CLogInstance;
class ConVar;
class CValidator;

// "@bEnableLogTearOff": tear a log file off once it holds 50 MiB.
extern ConVar enable_log_tear_off;

// An assertion whose report reads as the logger's own condition text.
#define LoggerAssert( exp, pchText ) \
	do { if ( !( exp ) ) { KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, pchText ) ); } } while ( 0 )

namespace LoggerInternal
{
// An address that names a subject of a log line or a watch: a valid IPv4 or IPv6 address. (IsValid
// asserts on the loopback and broadcast types, which never name one.)
inline bool BIsWatchableAddress( const CIPAddress &adr )
{
	return ( adr.GetType() == k_EIPTypeV4 || adr.GetType() == k_EIPTypeV6 ) && adr.IsValid();
}

extern std::atomic< int32_t > sm_cRef;
extern std::atomic< CLogInstance * > sm_pLogInstance;
extern std::atomic< bool > sm_bShuttingDown;
extern std::atomic< bool > sm_bShutDown;

// Nesting depth of logging on this thread.
inline thread_local int t_nReentrancyDepth = 0;

// A reference to the instance, or null when there is none; release only a non-null result.
CLogInstance *AcquireLogInstance();
void ReleaseLogInstance( CLogInstance *pInstance );

// The events waiting for the main thread, guarded by their own mutex.
struct CEventQueue
{
	KestrelThreadTools::CThreadMutex m_mutex;
	CUtlQueue< CLogEvent * > m_queue;
	bool m_bAtCap = false;
	bool m_bCapReported = false;
};
CEventQueue &EventQueue();

// Message spews waiting for the main thread; nothing fills it yet. Guarded by its own mutex.
struct CMsgSpewQueue
{
	KestrelThreadTools::CThreadMutex m_mutex;
	CUtlQueue< CProtoBufMsg< CMsgSpew > * > m_queue;
};
CMsgSpewQueue &MsgSpewQueue();
int GetMsgSpewQueueCount();

void ValidateListeners( CValidator &validator );

// The watching logs' share of the main thread's flushes, tear-off, shutdown and validation.
void FlushWatchingLogs();
void TearOffWatchingLogs();
void ShutdownWatchingLogs();
void ValidateLogWatches( CValidator &validator );
} // namespace LoggerInternal
