// Assertions and spew: the lowest-level reporting of every subsystem.
// Spew formats printf-style text of five types under one process-wide recursive lock and hands it to
// one replaceable output function; assertions report through spew and tell the caller whether to
// break into an attached debugger. Safe from any thread, except where a block below says otherwise.
#pragma once

#include <cstdarg>
#include <cstdint>

enum SpewType_t : int
{
	SPEW_MESSAGE = 0,
	SPEW_WARNING = 1,
	SPEW_ASSERT = 2,
	SPEW_ERROR = 3,
	SPEW_LOG = 4,
};

// The output function's answer. Values outside these three are handed back to the caller unchanged.
enum SpewRetval_t : int
{
	SPEW_DEBUGGER = 0,
	SPEW_CONTINUE = 1,
	SPEW_ABORT = 2,
};

// ---------------------------------------------------------------------------------------------
// Spew

// The one process-wide output function. It runs under the spew lock and may spew again itself.
typedef SpewRetval_t ( *SpewOutputFunc_t )( SpewType_t spewType, const char *pMsg );

// Null reinstalls the default, which prints to standard output and answers SPEW_DEBUGGER for
// assertions and SPEW_CONTINUE otherwise. GetSpewOutputFunc never returns null.
void SetSpewOutputFunc( SpewOutputFunc_t func );
SpewOutputFunc_t GetSpewOutputFunc();

// Assertion text is prefixed "file (line) : " (the path from its "src" component on); at most 5018
// characters of prefix and message are kept. Assertions and errors are copied to standard error.
// SPEW_ABORT from the output function ends the process with status 1; a format that fails
// returns SPEW_ABORT without any output.
SpewRetval_t SpewMessageV( SpewType_t spewType, const char *pchFile, int nLine, const char *pMsgFormat, va_list args );
SpewRetval_t SpewMessageTypeV( SpewType_t spewType, const char *pMsgFormat, va_list args );
SpewRetval_t SpewMessage( SpewType_t spewType, const char *pchFile, int nLine, const char *pMsgFormat, ... ) __attribute__( ( format( printf, 4, 5 ) ) );
SpewRetval_t SpewMsg( const char *pMsgFormat, ... ) __attribute__( ( format( printf, 1, 2 ) ) );
SpewRetval_t SpewWarning( const char *pMsgFormat, ... ) __attribute__( ( format( printf, 1, 2 ) ) );
SpewRetval_t SpewError( const char *pMsgFormat, ... ) __attribute__( ( format( printf, 1, 2 ) ) );
SpewRetval_t SpewLog( const char *pMsgFormat, ... ) __attribute__( ( format( printf, 1, 2 ) ) );

// ---------------------------------------------------------------------------------------------
// Spew groups: named channels with a console and a log-file level. Names compare caselessly (at most
// MAX_GROUP_NAME_LENGTH - 1 characters count); "*" stands for the defaults that apply to every name not
// in the table. The table only grows and takes no lock: the logger sets the levels.

constexpr int MAX_GROUP_NAME_LENGTH = 48;

// Emit with the operation's type when the group's console level is at least nLevel.
void SpewGroupMsg( const char *pGroupName, int nLevel, const char *pMsgFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );
void SpewGroupWarning( const char *pGroupName, int nLevel, const char *pMsgFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );
void SpewGroupLog( const char *pGroupName, int nLevel, const char *pMsgFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );

bool IsSpewActive( const char *pGroupName, int nLevel );
bool IsSpewLogActive( const char *pGroupName, int nLevel );

void SpewSetGroupLevel( const char *pGroupName, int nConsoleLevel, int nLogLevel );
// Only a group already in the table whose levels equal the expected ones is changed.
void SpewSetGroupLevelIfUnchanged( const char *pGroupName, int nNewConsoleLevel, int nExpectedConsoleLevel, int nNewLogLevel, int nExpectedLogLevel );
void SpewSetGroupSingleLevel( const char *pGroupName, int nLevel );
void SpewSetGroupSingleLevelIfUnchanged( const char *pGroupName, int nNewLevel, int nExpectedConsoleLevel );

// True and the table index when found; false and the index where the name would be inserted.
bool SpewFindGroup( const char *pGroupName, int *pIndex );
// True and the levels of a group in the table; false and 0, 0 otherwise.
bool SpewGetGroupLevels( const char *pGroupName, int *pConsoleLevel, int *pLogLevel );
// Entries + 1: index 0 is "*" with the defaults, 1..count the table in name order.
int SpewGetGroupCount();
bool SpewGetGroupByIndex( int nIndex, const char **ppGroupName, int *pConsoleLevel, int *pLogLevel );

class CValidator;
// Reports the group table's block to a validation walk under the node "Spew globals".
void ValidateSpewGlobals( CValidator &validator );

// ---------------------------------------------------------------------------------------------
// Assertions

// Bit 31 of an assertion's line word marks it fatal; bit 30 travels to the crash handler.
constexpr uint32_t k_unAssertFatalBit = 0x80000000u;
constexpr uint32_t k_unAssertDumpFlagBit = 0x40000000u;
constexpr uint32_t k_unAssertLineMask = 0x3FFFFFFFu;

// True: the caller must not break. False: the caller breaks when a debugger is attached.
// A fatal assertion never returns to its caller (unless one is already in progress).
bool AssertFailed( const char *pchFile, uint32_t unLine, const char *pchExpression );
// The message is prefixed "Assertion Failed: " or "Fatal Assertion Failed: " and kept to 511 characters.
bool AssertMsgFailed( const char *pchFile, uint32_t unLine, const char *pchFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );
bool AssertMsgFailedV( const char *pchFile, uint32_t unLine, const char *pchFormat, va_list args );
// True when a tracer is attached to this process (the "TracerPid:" line of its status file).
bool Plat_IsDebuggerPresent();

// Ends the process at once with a memory fault. Never returns.
[[noreturn]] void ForceCrash();

// Process-wide switches of the assertion handler. Nothing in the system changes their defaults.
bool SetAssertCallStacks( bool bEnable ); // returns the previous value; default off
void SetAssertPromptMode( int nMode );    // 1 (default): prompt when a debugger is attached; 2: always; else never
bool ShouldPromptOnAssert();
// True = break. Prints "file line expression" to standard error unless an ignore entry matches.
bool AssertBreakPrompt( const char *pchFile, int nLine, const char *pchExpression );
// Ignore entries made from the last prompted assertion: every line of its file, or lines within n of it.
void IgnoreAssertsInFile();
void IgnoreAssertsNearLine( int nLines );

void SetInAssert( bool bInAssert );
bool IsInAssert();
void SetFatalAssertInProgress();
bool IsFatalAssertInProgress();

// Hooks run by the handler: the dump hook for fatal assertions and after assertion minidumps, the
// assertion hook for every assertion reported past the minidump lock. Null removes a hook.
typedef void ( *AssertHookFunc_t )();
void SetAssertDumpHook( AssertHookFunc_t pfnHook );
void CallAssertDumpHook();
void SetAssertHook( AssertHookFunc_t pfnHook );
void CallAssertHook();

// One assertion minidump per site: keyed by the file pointer (not its text) and the line.
bool HasAssertMinidumpBeenWritten( const char *pchFile, int nLine );
int RecordAssertMinidump( const char *pchFile, int nLine ); // new record count, 0 when already recorded
void PrintAssertMinidumps();

// ---------------------------------------------------------------------------------------------
// Spew stack patterns from the raw switch "-stack=a,b;c": up to 4 patterns of at most 255 characters.
// Filled at start-up; not synchronised with readers.
void ParseSpewStackPatterns();
void ClearSpewStackPatterns();
bool SetSpewStackPattern( int nIndex, const char *pchPattern ); // false for an index outside 0-3
const char *GetSpewStackPattern( int nIndex );                  // null for an index outside 0-3
int GetMaxSpewStackPatterns();
bool HasSpewStackPatterns();
bool MatchesSpewStackPattern( const char *pchText ); // case-sensitive substring of any pattern
bool HasSpewStackSwitch();

// ---------------------------------------------------------------------------------------------
// Assertion macros

#include "zuza0/arch.h" // KESTREL_DEBUGGER_BREAK()

#define KESTREL_ASSERT_BREAK_IF( bMustNotBreak ) \
	do { if ( !( bMustNotBreak ) && Plat_IsDebuggerPresent() ) { KESTREL_DEBUGGER_BREAK(); } } while ( 0 )

// Assertions never stop the operation that raised them: execution continues after the report.
#define Assert( exp ) \
	do { if ( !( exp ) ) { KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, #exp ) ); } } while ( 0 )
#define AssertMsg( exp, ... ) \
	do { if ( !( exp ) ) { KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__, __VA_ARGS__ ) ); } } while ( 0 )
#define AssertFatal( exp ) \
	do { if ( !( exp ) ) { KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__ | k_unAssertFatalBit, #exp ) ); } } while ( 0 )
#define AssertFatalMsg( exp, ... ) \
	do { if ( !( exp ) ) { KESTREL_ASSERT_BREAK_IF( AssertMsgFailed( __FILE__, __LINE__ | k_unAssertFatalBit, __VA_ARGS__ ) ); } } while ( 0 )
// Evaluates its expression in every build.
#define Verify( exp ) Assert( exp )
