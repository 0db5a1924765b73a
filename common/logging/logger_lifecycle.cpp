// The logger's lifecycle around its main log instance: start with a file-name prefix, tear-off and
// rename on request, the file-name queries, and shutdown, which deletes the instance only once no
// other thread holds a reference to it.
#include "common/logging/logger.h"
#include "common/logging/logger_internal.h"
#include "common/logging/loginstance.h"
#include "common/logging/spewthrottle.h"
#include "common/string_misc/string_misc.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_id.h"
#include "zuza0/threadtools_thread.h"

using namespace LoggerInternal;

namespace
{
constexpr uint64_t k_msShutdownWait = 50;

// Waits until every other holder has dropped its reference or the time is up. A tick counter seen
// going backwards moves the deadline back by the same amount.
void WaitForReferencesToDrop()
{
	const uint64_t cTicksWait = Plat_GetTicksPerSecond() * k_msShutdownWait / 1000;
	uint64_t ulLast = Plat_GetTicks();
	uint64_t ulDeadline = ulLast + cTicksWait;
	while ( sm_cRef.load() >= 1 )
	{
		const uint64_t ulNow = Plat_GetTicks();
		if ( ulNow < ulLast )
			ulDeadline -= ulLast - ulNow;
		ulLast = ulNow;
		if ( ulNow >= ulDeadline )
			return;
		ThreadSleep( 1 );
	}
}
} // namespace

uint64_t FileTimeToUnixMilliseconds( uint64_t ulFileTime ) { return ulFileTime / 10000 - 11644473600000ull; }

bool CLogger::BInit( const char *pchBaseFileName )
{
	LoggerAssert( pchBaseFileName, "pchBaseFileName" );
	if ( sm_pLogInstance.load() )
		KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__ | k_unAssertFatalBit, "!sm_pLogInstance" ) );
	if ( !pchBaseFileName || sm_pLogInstance.load() )
		return false;
	CLogInstance *pInstance = new CLogInstance( true, false, 0, -1 );
	pInstance->SetPrefix( pchBaseFileName );
	sm_pLogInstance.store( pInstance );
	sm_cRef.store( 1 );
	return pInstance->BOpenLogFile( true );
}

void CLogger::Shutdown()
{
	LoggerAssert( !sm_bShuttingDown.load(), "!sm_bShuttingDown" );
	// From here on no new reference is handed out (see AcquireLogInstance).
	if ( sm_bShuttingDown.exchange( true ) )
	{
		sm_bShutDown.store( true );
		return;
	}
	GetSpewThrottle().Reset();

	CLogInstance *pInstance = sm_pLogInstance.load();
	if ( !pInstance )
	{
		sm_bShutDown.store( true );
		return;
	}
	ReleaseLogInstance( pInstance );
	WaitForReferencesToDrop();

	LoggerAssert( ThreadInMainThread(), "ThreadInMainThread()" );
	LoggerAssert( !sm_bShutDown.load(), "!sm_bShutDown" );
	if ( sm_bShutDown.load() )
		return;
	FlushEventQueue( false );
	if ( GetEventQueueCountForTesting() != 0 )
		LoggerAssert( false, "0 == sm_ThreadSafeQueueLogEvents.Count()" );
	if ( GetMsgSpewQueueCount() != 0 )
		LoggerAssert( false, "0 == sm_ThreadSafeQueueLogMsgSpew.Count()" );

	if ( sm_cRef.load() == 0 )
	{
		pInstance->Shutdown();
		sm_pLogInstance.store( nullptr );
		delete pInstance;
	}
	else
	{
		// A thread still holds the instance: leave it allocated and open rather than free it under
		// that thread.
		LoggerAssert( false, "sm_cRef == 0" );
	}
	ShutdownWatchingLogs();
	sm_bShutDown.store( true );
}

bool CLogger::BTearOffLogFile()
{
	if ( !ThreadInMainThread() )
	{
		LoggerAssert( false, "ThreadInMainThread()" );
		return false;
	}
	CLogInstance *pInstance = AcquireLogInstance();
	if ( !pInstance )
		return false;
	const bool bResult = pInstance->BTearOffLogFile();
	TearOffWatchingLogs();
	ReleaseLogInstance( pInstance );
	return bResult;
}

bool CLogger::BRenameLogFile( const char *pchNewPrefix )
{
	CLogInstance *pInstance = AcquireLogInstance();
	if ( !pInstance )
	{
		LoggerAssert( false, "sm_pLogInstance" );
		return false;
	}
	const bool bResult = pInstance->BRenameLogFile( pchNewPrefix );
	ReleaseLogInstance( pInstance );
	return bResult;
}

void CLogger::GetCurrentLogFilename( CUtlString &sOut )
{
	sOut = "";
	if ( CLogInstance *pInstance = AcquireLogInstance() )
	{
		sOut = pInstance->GetCurrentFilename();
		ReleaseLogInstance( pInstance );
	}
}

void CLogger::GetPreviousLogFilename( CUtlString &sOut )
{
	sOut = "";
	if ( CLogInstance *pInstance = AcquireLogInstance() )
	{
		sOut = pInstance->GetPreviousFilename();
		ReleaseLogInstance( pInstance );
	}
}

uint64_t CLogger::GetLogBytesWritten()
{
	CLogInstance *pInstance = AcquireLogInstance();
	if ( !pInstance )
		return 0;
	const uint64_t cub = pInstance->GetBytesTotal();
	ReleaseLogInstance( pInstance );
	return cub;
}

const char *CLogger::BuildLogFilePrefix( const char *pchFileName, bool bPersistent )
{
	LoggerAssert( pchFileName, "NULL != pchFileName" );
	char *pchOut = GetTempTextBuffer();
	if ( !pchOut )
		return "";
	if ( !pchFileName )
		pchFileName = "";
	if ( bPersistent )
		Q_snprintf( pchOut, GetTempTextBufferSize(), "plogs/%s", pchFileName );
	else
		Q_strncpy( pchOut, pchFileName, GetTempTextBufferSize() );
	return pchOut;
}

CLogInstance *CLogger::GetLogInstanceForTesting() { return sm_pLogInstance.load(); }

void CLogger::ResetShutdownForTesting()
{
	CLogInstance *pInstance = sm_pLogInstance.load();
	if ( pInstance && sm_bShutDown.load() && sm_cRef.load() == 0 )
	{
		pInstance->Shutdown();
		sm_pLogInstance.store( nullptr );
		delete pInstance;
	}
	sm_bShuttingDown.store( false );
	sm_bShutDown.store( false );
}
