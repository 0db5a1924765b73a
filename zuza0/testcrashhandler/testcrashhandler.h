// Stand-in crash-handler library for the crash-handler tests: its CreateInterface answers the crash
// handler's interface names and "IVALIDATE001" with objects that record every call, and a recorder
// that the tests read. Test-only; never installed.
//
// Environment, read when CreateInterface is called:
//   TESTCRASHHANDLER_LEVEL=4|3|2|0  the newest "crashhandler00N" that answers (default 4; 0: none)
//   TESTCRASHHANDLER_BLOCK=1        the interface hands out a shared crash-information block
#pragma once

#include "zuza0/crashhandler.h"

class CValidator;

constexpr char k_szTestCrashHandlerRecorder[] = "testcrashhandler_recorder001";

class ITestCrashHandlerRecorder
{
public:
	// Calls on the interfaces in order, as text: "begin->1", "describe(1,name,1.0,stamp,0,0,0)",
	// "setmode(1)", "setdata(null)", "settext(...)", "setcomment(...)", "write(1,0,0)", "end(1)", ...
	virtual int GetCallCount() = 0;
	virtual const char *GetCall( int iCall ) = 0; // valid until the next ClearCalls
	virtual void ClearCalls() = 0;
	// Names asked of CreateInterface since the library was loaded (the recorder's own left out).
	virtual int GetQueryCount() = 0;
	virtual const char *GetQuery( int iQuery ) = 0;
	// Runs inside the write operation, on the writing thread, after the call is recorded.
	virtual void SetWriteCallback( void ( *pfnCallback )( void *pUser ), void *pUser ) = 0;
	// Copies every recorded call to standard error ("testcrashhandler: <call>"), for death tests.
	virtual void SetEchoToStderr( bool bEcho ) = 0;
	virtual CrashHandlerInfo_t *GetBlock() = 0; // null unless TESTCRASHHANDLER_BLOCK=1
	virtual CValidator *GetLastValidator() = 0;

protected:
	~ITestCrashHandlerRecorder() = default;
};
