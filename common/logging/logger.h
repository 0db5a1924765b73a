// The logger entry: every log line of the system arrives through LogEventV with a spew group, a spew
// type, console and log-file levels and an optional log-watch context. Without a log instance a line
// goes straight to the platform spew, filtered by the group's console level; with one it is captured
// (arguments serialised) and queued for the main thread, which renders and writes it. Safe on any
// thread; nesting deeper than two log calls on one thread is dropped.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "common/logging/loglistener.h"
#include "common/logging/spewgroups.h"
#include "raro1/ipaddress.h"
#include "raro1/utllinkedlist.h"
#include "zuza0/dbg.h"

class CUtlBuffer;
class CUtlString;
class CLogEvent;
class CLogInstance;
class CMsgSpewThrottle;
class CValidator;

// What a caller tells the logger about the subject of a line. Zero-filled: no account, no address,
// no transaction.
struct CLogWatchContext
{
	uint64_t m_ulKestrelID = 0;     // present when its low 32 bits (the account number) are non-zero
	CIPAndPort m_adr;               // present when IsValid
	uint64_t m_ulTransactionID = 0; // present when neither 0 nor all ones
};

// CLogWatchParam::m_unFlags bits.
constexpr uint32_t k_unLogWatchFlagKestrelID = 1u << 0;
constexpr uint32_t k_unLogWatchFlagAddress = 1u << 1;
constexpr uint32_t k_unLogWatchFlagServerType = 1u << 2;
constexpr uint32_t k_unLogWatchFlagTransactionID = 1u << 3;

// Asks for the spew group's default server type, filled in when the event is captured.
constexpr int32_t k_nLogServerTypeGroupDefault = -2;

// The filter-side record of one event.
struct CLogWatchParam
{
	uint64_t m_ulKestrelID = 0;
	CIPAndPort m_adr;                           // IPv4 0.0.0.0 when absent
	uint64_t m_ulTransactionID = UINT64_MAX;    // all ones when absent
	int32_t m_nSpewType = SPEW_MESSAGE;
	int32_t m_nServerType = k_nLogServerTypeGroupDefault;
	uint32_t m_unFlags = 0;
};

// Builds the param of an event from its context (null: an empty context).
CLogWatchParam LogWatchParamFromContext( const CLogWatchContext *pContext, SpewType_t eSpewType );

// The entry. pchFile and nLine are accepted for the caller's convenience and not used.
void LogEventV( const char *pchFile, int nLine, ESpewGroup eGroup, SpewType_t eSpewType, int nConsoleLevel, int nLogFileLevel,
	const CLogWatchContext *pContext, const char *pchFormat, va_list args ) __attribute__( ( format( printf, 8, 0 ) ) );
// The variadic form: forwards its argument list unchanged.
void LogEvent( const char *pchFile, int nLine, ESpewGroup eGroup, SpewType_t eSpewType, int nConsoleLevel, int nLogFileLevel,
	const CLogWatchContext *pContext, const char *pchFormat, ... ) __attribute__( ( format( printf, 8, 9 ) ) );
// The same with an empty context.
void LogEventNoContext( const char *pchFile, int nLine, ESpewGroup eGroup, SpewType_t eSpewType, int nConsoleLevel, int nLogFileLevel,
	const char *pchFormat, ... ) __attribute__( ( format( printf, 7, 8 ) ) );
void LogEventVNoContext( const char *pchFile, int nLine, ESpewGroup eGroup, SpewType_t eSpewType, int nConsoleLevel, int nLogFileLevel,
	const char *pchFormat, va_list args ) __attribute__( ( format( printf, 7, 0 ) ) );

// The text after the first path component named "src" between two equal separators ('/' or '\\');
// the whole path when there is none; null for null.
const char *StripSourcePathPrefix( const char *pchPath );

// A file time (100-nanosecond units since 1601-01-01) in milliseconds since 1970-01-01.
uint64_t FileTimeToUnixMilliseconds( uint64_t ulFileTime );

// Static class: no instances.
class CLogger
{
public:
	CLogger() = delete;

	// Spew-group levels. An invalid group asserts and changes nothing.
	static void SetSpewGroupLevels( ESpewGroup eGroup, int32_t nConsoleLevel, int32_t nLogFileLevel );
	static void SetSpewGroupLevelsIfUnchanged( ESpewGroup eGroup, int32_t nNewConsoleLevel, int32_t nExpectedConsoleLevel,
		int32_t nNewLogFileLevel, int32_t nExpectedLogFileLevel );
	static bool BConsoleLevelEnabled( ESpewGroup eGroup, int32_t nLevel );
	static bool BLogFileLevelEnabled( ESpewGroup eGroup, int32_t nLevel );
	// Writes 1 and 1, then the group's levels when it is valid.
	static void GetSpewGroupLevels( ESpewGroup eGroup, int32_t *pnConsoleLevel, int32_t *pnLogFileLevel );

	// Dispatch: capture and queue when a log instance exists (written at once on the main thread),
	// else the direct spew path.
	static void EmitEvent( ESpewGroup eGroup, int nConsoleLevel, int nLogFileLevel, CLogWatchParam &param, const char *pchFormat, ... )
		__attribute__( ( format( printf, 5, 6 ) ) );
	static void EmitEventV( ESpewGroup eGroup, int nConsoleLevel, int nLogFileLevel, CLogWatchParam &param, const char *pchFormat, va_list args )
		__attribute__( ( format( printf, 5, 0 ) ) );
	// Capture and queue without the instance check and without the immediate flush.
	static void EmitEventNoFlush( ESpewGroup eGroup, int nConsoleLevel, int nLogFileLevel, CLogWatchParam &param, const char *pchFormat, ... )
		__attribute__( ( format( printf, 5, 6 ) ) );
	static void EmitEventInternal( ESpewGroup eGroup, int nConsoleLevel, int nLogFileLevel, CLogWatchParam &param, const char *pchFormat,
		va_list args, bool bFlushIfMainThread ) __attribute__( ( format( printf, 5, 0 ) ) );
	// The direct spew path alone: messages filtered by the console level, no prefix.
	static void SpewDirect( ESpewGroup eGroup, int nConsoleLevel, int nLogFileLevel, SpewType_t eSpewType, const char *pchFormat, va_list args )
		__attribute__( ( format( printf, 5, 0 ) ) );

	// A platform spew output hook: with a log instance, queues the text as a "console" event and
	// answers true with *pnRet 0 for an assertion and 1 otherwise; without one answers false.
	static bool BSpewToLog( SpewType_t eSpewType, const char *pchText, int *pnRet );

	// Main thread only.
	static void FlushEventQueue( bool bCrashFlush );
	static void FlushLog();
	static void FlushLogIfNecessary();

	static void CountSpewByType( SpewType_t eSpewType );
	static int32_t GetSpewCount( SpewType_t eSpewType );
	static int32_t IncrementEventCounter();
	static void SetThreadLogContext( intptr_t nContext );
	static intptr_t GetThreadLogContext();

	// Log watches (logwatch.cpp). A watching log is one more log file that receives every event one
	// of its params matches, whatever the group's levels (up to its own log level). Started on the
	// main thread; true also when an identical one (same params, same prefix) exists. A persistent
	// log lives under "plogs/" and needs a positive number of days. The registered values stay when
	// its file cannot be opened; nothing stops a watching log before the logger shuts down.
	static bool BStartWatchingLog( const CUtlLinkedList< CLogWatchParam, int > &listParams, bool bPersistent, int cDaysKeep,
		const char *pchPrefixPassed, int nLogLevel );
	static bool BStartWatchingLog( const CLogWatchParam &param, bool bPersistent, int cDaysKeep, const char *pchPrefixPassed, int nLogLevel );
	// Whether a registered watch may want the event: cheap and lock-free unless the watches changed
	// since this thread last looked. Any thread.
	static bool BMatchesLogWatch( const CLogWatchParam &param );
	// Main thread: hands the event to every watching log that one of whose params matches it.
	static void EmitEventToWatchingLogs( const CLogEvent &event, bool bCrashFlush );
	// Counted registrations of watched values; any thread. Only IPv4 addresses can be watched.
	static void AddKestrelIDWatch( uint64_t ulKestrelID );
	static void AddIPWatch( const CIPAddress &adr );
	static void AddServerTypeWatch( uint16_t usServerType );
	static void AddTxnIDWatch( uint64_t ulTransactionID );
	static void RemoveKestrelIDWatch( uint64_t ulKestrelID );
	static void RemoveIPWatch( const CIPAddress &adr );
	static void RemoveServerTypeWatch( uint16_t usServerType );
	static void RemoveTxnIDWatch( uint64_t ulTransactionID );
	// The registrations of one value (0 when none); for tests.
	static int GetKestrelIDWatchCountForTesting( uint64_t ulKestrelID );
	static int GetIPWatchCountForTesting( const CIPAddress &adr );
	static int GetServerTypeWatchCountForTesting( uint16_t usServerType );
	static int GetTxnIDWatchCountForTesting( uint64_t ulTransactionID );
	static int GetWatchingLogCountForTesting();
	// Closes and deletes every watching log and forgets every registration and wildcard.
	static void ResetLogWatchesForTesting();

	// Argument capture: SerializeVaArgs copies the values of the format's conversions into buf;
	// DeserializeVaArgs formats them again from pubArgs (cubArgs bytes) into pchOut, always
	// terminated, and returns the characters written. An unsupported conversion, or a value that
	// would run past cubArgs, asserts and ends the text there.
	static void SerializeVaArgs( const char *pchFormat, va_list args, CUtlBuffer &buf );
	static int DeserializeVaArgs( const char *pchFormat, const void *pubArgs, int cubArgs, char *pchOut, int cchOut );

	static CMsgSpewThrottle &GetSpewThrottle();
	static void ValidateStatics( CValidator &validator );

	// Lifecycle. BInit creates the main log instance with the file-name prefix pchBaseFileName and
	// opens its file (with retries); the instance stays when the open fails. Shutdown drains the
	// queue, closes and deletes the instance once no other thread holds it, and from then on drops
	// every log line. Main thread.
	static bool BInit( const char *pchBaseFileName );
	static void Shutdown();
	static bool BTearOffLogFile();
	static bool BRenameLogFile( const char *pchNewPrefix );
	// "" without an instance or before the first open.
	static void GetCurrentLogFilename( CUtlString &sOut );
	static void GetPreviousLogFilename( CUtlString &sOut );
	static uint64_t GetLogBytesWritten();
	// The name, or "plogs/<name>" for a persistent log, in a per-thread scratch buffer.
	static const char *BuildLogFilePrefix( const char *pchFileName, bool bPersistent );

	// Rendering (main thread): the prefix of a line and the line itself, written into pchOut; sets
	// *pbEndsWithNewline to whether the message ends with a line break.
	static void GeneratePrefixFromLogWatchParam( char *pchOut, int cchOut, const char *pchMsg, const CLogEvent &event, bool bWithTimeStamp,
		bool *pbEndsWithNewline = nullptr );

	// Listeners and hooks: any thread; calls happen under the statics lock.
	static void AddLogListener( ILogListener *pListener );
	static void RemoveLogListener( ILogListener *pListener );
	static void PublishLogEvent( const CLogEvent &event, const char *pchMsg );
	static void PublishMsgSpew( CProtoBufMsg< CMsgSpew > *pMsg );
	static bool BHasLogListeners();
	static void SetConsoleHook( LogConsoleHook_t pfnHook );
	static void SetAssertHook( LogAssertHook_t pfnHook );
	static void SetExtraHook( LogExtraHook_t pfnHook );
	static LogExtraHook_t GetExtraHook();
	// Both call the hook, when set, under the statics lock; false when none is set.
	static bool BCallConsoleHook( int nSpewType, const char *pchText );
	static bool BCallAssertHook( int nSpewType, const char *pchLine, const char *pchMsg );

	// The main log instance, or null; a reference is not taken.
	static CLogInstance *GetLogInstanceForTesting();
	// Clears the shutdown state so later tests can log again; deletes an instance that shutdown left
	// behind once nobody holds it.
	static void ResetShutdownForTesting();

	// Installs a log instance as the one a successful start would leave (one reference held); null
	// removes it again. The caller keeps ownership.
	static void SetLogInstanceForTesting( CLogInstance *pInstance );
	static int GetEventQueueCountForTesting();
	// Empties the queue without writing, and clears the overflow state (not the once-per-process
	// report).
	static void ClearEventQueueForTesting();
	// The message-spew queue, which nothing fills yet: an entry the test makes up (never read), and
	// emptying it again.
	static void QueueMsgSpewForTesting( CProtoBufMsg< CMsgSpew > *pMsg );
	static void ClearMsgSpewQueueForTesting();
};
