// The logger entry: builds the event's param from the caller's context and dispatches it to the queue
// (with a log instance) or straight to the platform spew. The logger's statics live here too, so every
// program that logs also links and builds them.
#include "common/logging/logger.h"

#include <cstdlib>
#include <cstring>

#include "common/logging/logger_internal.h"
#include "common/logging/loginstance.h"
#include "common/logging/spewthrottle.h"
#include "raro1/convar.h"
#include "raro1/utlstring.h"
#include "strata/commandline.h"
#include "zuza0/validator.h"
#include "zuza0/qprof.h"

namespace LoggerInternal
{
// Takes log lines from the LogEvent family, turns their context into a param and sends each line
// one of two ways. When AcquireLogInstance yields an instance, the event is captured for the queue
// while the reference is held; otherwise SpewDirect prints it at once or drops it. The reference
// count, the instance pointer and the shutdown flags are shared by all threads and decide that
// choice. The throttle and both queues are built on first use, which static initialisation forces.
std::atomic< int32_t > sm_cRef{ 0 };
std::atomic< CLogInstance * > sm_pLogInstance{ nullptr };
// Once set, new references are refused; direct spew still works until sm_bShutDown is set as well.
std::atomic< bool > sm_bShuttingDown{ false };
std::atomic< bool > sm_bShutDown{ false };

CLogInstance *AcquireLogInstance()
{
	// Cheap test first: most lines are logged without an instance.
	if ( sm_cRef.load() <= 0 || !sm_pLogInstance.load() || sm_bShuttingDown.load() )
		return nullptr;
	// Count first, check after: shutdown sets its flag before it reads the count, so either it sees
	// this reference or this sees its flag, and an instance is never freed under a holder.
	const int32_t cPrevious = sm_cRef.fetch_add( 1 );
	// Read again after the count went up, since the pointer tested above may have been removed in
	// between.
	CLogInstance *pInstance = sm_pLogInstance.load();
	if ( cPrevious <= 0 || !pInstance || sm_bShuttingDown.load() )
	{
		// Takes back only this call's own increment. ReleaseLogInstance would not do here, as its
		// assertions expect a valid instance.
		--sm_cRef;
		return nullptr;
	}
	return pInstance;
}

void ReleaseLogInstance( CLogInstance *pInstance )
{
	// The installed instance must stay the same while a reference is out. With the installer's one
	// reference, a log call takes the count from 1 to 2 and this brings it back to 1.
	LoggerAssert( pInstance == sm_pLogInstance.load(), "pLogInstance == sm_pLogInstance" );
	LoggerAssert( sm_cRef.load() > 0, "sm_cRef > 0" );
	// Only shutdown may drop the last reference.
	if ( --sm_cRef == 0 )
		LoggerAssert( sm_bShuttingDown.load(), "sm_bShuttingDown" );
}
} // namespace LoggerInternal

using namespace LoggerInternal;

namespace
{
// Counts this thread's log calls for the lifetime of one; false when the call nests too deep.
class CReentrancyScope
{
public:
	// The count is raised before the test: an outer call sees 1, a call nested in it sees 2, and a
	// third sees 3 and is refused.
	CReentrancyScope() : m_bEntered( ++t_nReentrancyDepth <= 2 )
	{
		// A refused scope undoes its increment here, and the destructor then skips it, so the
		// depth is lowered exactly once either way.
		if ( !m_bEntered )
			--t_nReentrancyDepth;
	}
	~CReentrancyScope()
	{
		if ( m_bEntered )
			--t_nReentrancyDepth;
	}
	CReentrancyScope( const CReentrancyScope & ) = delete;
	CReentrancyScope &operator=( const CReentrancyScope & ) = delete;
	bool BEntered() const { return m_bEntered; }

private:
	bool m_bEntered;
};
} // namespace

CLogWatchParam LogWatchParamFromContext( const CLogWatchContext *pContext, SpewType_t eSpewType )
{
	CLogWatchParam param;
	param.m_nSpewType = eSpewType;
	param.m_nServerType = k_nLogServerTypeGroupDefault;
	param.m_unFlags = k_unLogWatchFlagServerType;
	if ( !pContext )
		return param;
	if ( pContext->m_ulKestrelID != 0 )
	{
		param.m_ulKestrelID = pContext->m_ulKestrelID;
		// The flag depends on the low half alone: 0x100000000 is copied into the param but leaves
		// the flag clear.
		if ( static_cast< uint32_t >( pContext->m_ulKestrelID ) != 0 )
			param.m_unFlags |= k_unLogWatchFlagKestrelID;
	}
	if ( LoggerInternal::BIsWatchableAddress( pContext->m_adr ) )
	{
		param.m_adr = pContext->m_adr;
		param.m_unFlags |= k_unLogWatchFlagAddress;
	}
	// Zero leaves the param's default of all ones in place, so both ways of saying "no
	// transaction" end as the same value without the flag.
	if ( pContext->m_ulTransactionID != 0 )
	{
		param.m_ulTransactionID = pContext->m_ulTransactionID;
		if ( pContext->m_ulTransactionID != UINT64_MAX )
			param.m_unFlags |= k_unLogWatchFlagTransactionID;
	}
	return param;
}

void LogEventV( const char *, int, ESpewGroup eGroup, SpewType_t eSpewType, int nConsoleLevel, int nLogFileLevel,
	const CLogWatchContext *pContext, const char *pchFormat, va_list args )
{
	CQProfScope scope( "Logger", k_nBudgetGroupLogger );
	CLogWatchParam param = LogWatchParamFromContext( pContext, eSpewType );
	CLogger::EmitEventV( eGroup, nConsoleLevel, nLogFileLevel, param, pchFormat, args );
}

void LogEvent( const char *pchFile, int nLine, ESpewGroup eGroup, SpewType_t eSpewType, int nConsoleLevel, int nLogFileLevel,
	const CLogWatchContext *pContext, const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	LogEventV( pchFile, nLine, eGroup, eSpewType, nConsoleLevel, nLogFileLevel, pContext, pchFormat, args );
	va_end( args );
}

void LogEventNoContext( const char *pchFile, int nLine, ESpewGroup eGroup, SpewType_t eSpewType, int nConsoleLevel, int nLogFileLevel,
	const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	LogEventVNoContext( pchFile, nLine, eGroup, eSpewType, nConsoleLevel, nLogFileLevel, pchFormat, args );
	va_end( args );
}

void LogEventVNoContext( const char *pchFile, int nLine, ESpewGroup eGroup, SpewType_t eSpewType, int nConsoleLevel, int nLogFileLevel,
	const char *pchFormat, va_list args )
{
	const CLogWatchContext context;
	LogEventV( pchFile, nLine, eGroup, eSpewType, nConsoleLevel, nLogFileLevel, &context, pchFormat, args );
}

void CLogger::EmitEvent( ESpewGroup eGroup, int nConsoleLevel, int nLogFileLevel, CLogWatchParam &param, const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	EmitEventV( eGroup, nConsoleLevel, nLogFileLevel, param, pchFormat, args );
	va_end( args );
}

void CLogger::EmitEventV( ESpewGroup eGroup, int nConsoleLevel, int nLogFileLevel, CLogWatchParam &param, const char *pchFormat, va_list args )
{
	// The reference is held across the whole capture, so shutdown cannot free the instance
	// meanwhile. The early return also matters for args: a va_list may be walked only once, so
	// just one of the two paths may use it.
	if ( CLogInstance *pInstance = AcquireLogInstance() )
	{
		EmitEventInternal( eGroup, nConsoleLevel, nLogFileLevel, param, pchFormat, args, true );
		ReleaseLogInstance( pInstance );
		return;
	}
	// Only the spew type survives from the param; the direct path has no use for account, address
	// or transaction.
	SpewDirect( eGroup, nConsoleLevel, nLogFileLevel, static_cast< SpewType_t >( param.m_nSpewType ), pchFormat, args );
}

void CLogger::EmitEventNoFlush( ESpewGroup eGroup, int nConsoleLevel, int nLogFileLevel, CLogWatchParam &param, const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	EmitEventInternal( eGroup, nConsoleLevel, nLogFileLevel, param, pchFormat, args, false );
	va_end( args );
}

void CLogger::SpewDirect( ESpewGroup eGroup, int nConsoleLevel, int, SpewType_t eSpewType, const char *pchFormat, va_list args )
{
	// The level filters plain messages only; other spew types go on whatever the group's level is.
	if ( eSpewType == SPEW_MESSAGE && !BConsoleLevelEnabled( eGroup, nConsoleLevel ) )
		return;
	if ( sm_bShutDown.load( std::memory_order_relaxed ) )
		return;
	// Must live until the spew call returns, so that a log call made from within the platform's
	// output is counted as nested.
	CReentrancyScope depth;
	if ( !depth.BEntered() )
		return;
	SpewMessageTypeV( eSpewType, pchFormat, args );
}

const char *StripSourcePathPrefix( const char *pchPath )
{
	if ( !pchPath )
		return nullptr;
	for ( const char *pch = pchPath; *pch; ++pch )
	{
		const char chSep = *pch;
		// The tests run left to right and stop at the first mismatch, so the terminator ends them
		// before anything past it is read. "/home/src/common/a.cpp" gives "common/a.cpp", while
		// "src/a.cpp" stays whole because no separator precedes it. The result points into the
		// caller's string.
		if ( ( chSep == '/' || chSep == '\\' ) && pch[ 1 ] == 's' && pch[ 2 ] == 'r' && pch[ 3 ] == 'c' && pch[ 4 ] == chSep )
			return pch + 5;
	}
	return pchPath;
}

// ---------------------------------------------------------------------------------------------
// Statics

ConVar enable_spew_throttle( "@bEnableSpewThrottle", "1", 4 );
// The log files' settings sit here so that every program that logs registers them.
ConVar enable_log_tear_off( "@bEnableLogTearOff", "1", 0 );
// Registered for the settings' sake; nothing reads them.
ConVar log_files_always_flush( "log_files_always_flush", "0", 4 );
CCommandLineOption g_optDebugOutputLogs( "-debugoutputlogs", "" );

namespace
{
const char *ClientLogFolderFromEnvironment()
{
	// getenv answers null for an unset variable, which is replaced so that the string below is
	// built from a real pointer.
	const char *pchFolder = getenv( "KESTREL_CLIENT_LOG_FOLDER" );
	return pchFolder ? pchFolder : "";
}
// Read once during static initialisation; a later change of the environment is not seen.
[[maybe_unused]] const CUtlString s_strClientLogFolder( ClientLogFolderFromEnvironment() );
} // namespace

CMsgSpewThrottle &CLogger::GetSpewThrottle()
{
	// A function-local static is built on the first call, under the language's own thread guard,
	// so static initialisers elsewhere may call this in whatever order they run.
	static CMsgSpewThrottle s_msgSpewThrottle;
	return s_msgSpewThrottle;
}

namespace
{
// Builds the throttle and the event queue during static initialisation, as the other statics are.
[[maybe_unused]] const bool s_bStaticsBuilt = ( CLogger::GetSpewThrottle(), LoggerInternal::EventQueue(), LoggerInternal::MsgSpewQueue(), true );
} // namespace

LoggerInternal::CMsgSpewQueue &LoggerInternal::MsgSpewQueue()
{
	static CMsgSpewQueue s_queue;
	return s_queue;
}

int LoggerInternal::GetMsgSpewQueueCount()
{
	CMsgSpewQueue &q = MsgSpewQueue();
	q.m_mutex.Lock();
	// The count is a snapshot: other threads may change the queue as soon as the lock is released.
	const int nCount = q.m_queue.Count();
	q.m_mutex.Unlock();
	return nCount;
}

void CLogger::QueueMsgSpewForTesting( CProtoBufMsg< CMsgSpew > *pMsg )
{
	LoggerInternal::CMsgSpewQueue &q = LoggerInternal::MsgSpewQueue();
	q.m_mutex.Lock();
	q.m_queue.Insert( pMsg );
	q.m_mutex.Unlock();
}

void CLogger::ClearMsgSpewQueueForTesting()
{
	LoggerInternal::CMsgSpewQueue &q = LoggerInternal::MsgSpewQueue();
	q.m_mutex.Lock();
	q.m_queue.RemoveAll();
	q.m_mutex.Unlock();
}

void CLogger::ValidateStatics( CValidator &validator )
{
	validator.Push( "CLogger", nullptr, "CLogger class statics" );
	GetSpewThrottle().Validate( validator, "sm_msgSpewThrottle" );
	LoggerInternal::CEventQueue &q = LoggerInternal::EventQueue();
	// Each queue is locked only for its own walk and released before the next, so the two queue
	// locks are never held together here.
	q.m_mutex.Lock();
	q.m_queue.Validate( validator, "sm_ThreadSafeQueueLogEvents" );
	q.m_mutex.Unlock();
	LoggerInternal::CMsgSpewQueue &qSpew = LoggerInternal::MsgSpewQueue();
	qSpew.m_mutex.Lock();
	qSpew.m_queue.Validate( validator, "sm_ThreadSafeQueueLogMsgSpew" );
	qSpew.m_mutex.Unlock();
	LoggerInternal::ValidateListeners( validator );
	LoggerInternal::ValidateLogWatches( validator );
	// Takes a reference like a log call does, so the instance cannot be deleted during its
	// validation; without one the step is skipped.
	if ( CLogInstance *pInstance = LoggerInternal::AcquireLogInstance() )
	{
		pInstance->Validate( validator, "sm_pLogInstance" );
		LoggerInternal::ReleaseLogInstance( pInstance );
	}
	// Closes the Push at the top; an early return added between them would leave the validator's
	// nesting unbalanced.
	validator.Pop();
}
