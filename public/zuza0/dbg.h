// Assertions and spew: the lowest-level reporting of every subsystem.
// Spew formats printf-style text of five types under one process-wide recursive lock and hands it to
// one replaceable output function; assertions report through spew and tell the caller whether to
// break into an attached debugger. Safe from any thread.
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

enum SpewRetval_t : int
{
	SPEW_DEBUGGER = 0,
	SPEW_CONTINUE = 1,
	SPEW_ABORT = 2,
};

// Bit 31 of an assertion's line word marks it fatal; bit 30 travels to the crash handler.
constexpr uint32_t k_unAssertFatalBit = 0x80000000u;
constexpr uint32_t k_unAssertDumpFlagBit = 0x40000000u;
constexpr uint32_t k_unAssertLineMask = 0x3FFFFFFFu;

// True: the caller must not break. False: the caller breaks when a debugger is attached.
bool AssertFailed( const char *pchFile, uint32_t unLine, const char *pchExpression );
bool AssertMsgFailed( const char *pchFile, uint32_t unLine, const char *pchFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );
bool AssertMsgFailedV( const char *pchFile, uint32_t unLine, const char *pchFormat, va_list args );
bool Plat_IsDebuggerPresent();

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
