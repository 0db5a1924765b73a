// Listener registration and the console, assertion and extra hooks, all guarded by the logger's
// statics lock; calls into listeners and hooks are made with that lock held.
#include <atomic>

#include "common/logging/logger.h"
#include "common/logging/logger_internal.h"
#include "raro1/utlvector.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

namespace
{
struct CLoggerStatics
{
	CThreadFastMutex m_lock;
	CUtlVector< ILogListener * > m_vecLogListeners;
	// Mirrors the vector's count so the event path can skip the lock when nobody listens.
	std::atomic< int > m_cListeners{ 0 };
	LogConsoleHook_t m_pfnConsoleHook = nullptr;
	LogAssertHook_t m_pfnAssertHook = nullptr;
	LogExtraHook_t m_pfnExtraHook = nullptr;
};

// A function-local static is built on the first call, so a logger call made from another source
// file's static initializer still finds the lock and the vector constructed.
CLoggerStatics &Statics()
{
	static CLoggerStatics s_statics;
	return s_statics;
}

// Forces that construction during static initialization even if nobody has logged yet; the value
// itself is never read.
[[maybe_unused]] const bool s_bListenerStaticsBuilt = ( Statics(), true );

// Holds the statics lock for its scope and gives access through operator->. Copying is deleted
// because a copy would unlock a second time.
class CStaticsLock
{
public:
	CStaticsLock() : m_statics( Statics() ) { m_statics.m_lock.Lock(); }
	~CStaticsLock() { m_statics.m_lock.Unlock(); }
	CStaticsLock( const CStaticsLock & ) = delete;
	CStaticsLock &operator=( const CStaticsLock & ) = delete;
	CLoggerStatics *operator->() { return &m_statics; }

private:
	CLoggerStatics &m_statics;
};
} // namespace

void CLogger::AddLogListener( ILogListener *pListener )
{
	CStaticsLock statics;
	// Ignoring a listener that is already present means it gets each event once, and one removal
	// takes it out.
	if ( !pListener || statics->m_vecLogListeners.HasElement( pListener ) )
		return;
	statics->m_vecLogListeners.Append( pListener );
	// Stored while the lock is still held, so updates of the count happen in the same order as
	// those of the vector.
	statics->m_cListeners.store( statics->m_vecLogListeners.Count() );
}

// Publishing holds the same lock, so once this returns no other thread is still inside a call to
// the listener.
void CLogger::RemoveLogListener( ILogListener *pListener )
{
	CStaticsLock statics;
	const int i = statics->m_vecLogListeners.Find( pListener );
	if ( i < 0 )
		return;
	statics->m_vecLogListeners.Remove( i );
	statics->m_cListeners.store( statics->m_vecLogListeners.Count() );
}

// Only a hint taken without the lock: an outdated "true" costs one walk of an empty vector,
// because PublishLogEvent looks at the vector itself.
bool CLogger::BHasLogListeners() { return Statics().m_cListeners.load() > 0; }

void CLogger::PublishLogEvent( const CLogEvent &event, const char *pchMsg )
{
	CQProfScope scope( "CLogger::PublishLogEvent", k_nBudgetGroupLogger );
	CStaticsLock statics;
	for ( ILogListener *pListener : statics->m_vecLogListeners )
		pListener->OnLogEvent( event, pchMsg );
}

void CLogger::PublishMsgSpew( CProtoBufMsg< CMsgSpew > *pMsg )
{
	CQProfScope scope( "CLogger::PublishMsgSpew", k_nBudgetGroupLogger );
	CStaticsLock statics;
	for ( ILogListener *pListener : statics->m_vecLogListeners )
		pListener->OnMsgSpew( pMsg );
}

void CLogger::SetConsoleHook( LogConsoleHook_t pfnHook )
{
	CStaticsLock statics;
	statics->m_pfnConsoleHook = pfnHook;
}

void CLogger::SetAssertHook( LogAssertHook_t pfnHook )
{
	CStaticsLock statics;
	statics->m_pfnAssertHook = pfnHook;
}

void CLogger::SetExtraHook( LogExtraHook_t pfnHook )
{
	CStaticsLock statics;
	statics->m_pfnExtraHook = pfnHook;
}

LogExtraHook_t CLogger::GetExtraHook()
{
	CStaticsLock statics;
	return statics->m_pfnExtraHook;
}

// The result says whether a hook was set, not what the hook did with the text.
bool CLogger::BCallConsoleHook( int nSpewType, const char *pchText )
{
	CStaticsLock statics;
	if ( !statics->m_pfnConsoleHook )
		return false;
	statics->m_pfnConsoleHook( nSpewType, pchText );
	return true;
}

bool CLogger::BCallAssertHook( int nSpewType, const char *pchLine, const char *pchMsg )
{
	CStaticsLock statics;
	if ( !statics->m_pfnAssertHook )
		return false;
	statics->m_pfnAssertHook( nSpewType, pchLine, pchMsg );
	return true;
}

void LoggerInternal::ValidateListeners( CValidator &validator )
{
	CStaticsLock statics;
	statics->m_vecLogListeners.Validate( validator, "sm_vecLogListeners" );
}
