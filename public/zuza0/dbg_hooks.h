// Seams through which assertions and spew reach platform-core services that are built on top of them
// (threads, crash handler, profiler). Each has a safe default, so assertions work before those units
// exist or load; the owning unit installs its own once, during static initialisation. Null restores
// the default. Not for any other use.
#pragma once

#include <cstdint>

// Main-thread test (AssertBreakPrompt). Default: the caller is the thread that ran static initialisation.
typedef bool ( *DbgInMainThreadFunc_t )();
void SetDbgInMainThreadHook( DbgInMainThreadFunc_t pfnInMainThread );
bool DbgInMainThread();

// The crash handler's minidump lock and assertion minidumps. The lock is recursive for its owner;
// IsWritingMinidump answers true while another thread holds it or a minidump is being written.
// Defaults: the lock is always had at once, no minidump is ever in progress or written.
struct DbgMinidumpHooks_t
{
	bool ( *pfnTryLockMinidump )();
	bool ( *pfnLockMinidumpWithTimeout )(); // waits up to 10 s
	void ( *pfnUnlockMinidump )();
	bool ( *pfnIsWritingMinidump )();
	void ( *pfnWriteAssertMinidump )( const char *pchExpression, const char *pchFile, uint32_t unLine, bool bFlag, bool bFatal );
};
void SetDbgMinidumpHooks( const DbgMinidumpHooks_t *pHooks ); // copied; a null member keeps its default
bool DbgTryLockMinidump();
bool DbgLockMinidumpWithTimeout();
void DbgUnlockMinidump();
bool DbgIsWritingMinidump();
void DbgWriteAssertMinidump( const char *pchExpression, const char *pchFile, uint32_t unLine, bool bFlag, bool bFatal );

// Releases the crash memory reserve before a fatal assertion's report. Default: there is no reserve.
typedef void ( *DbgReleaseCrashMemoryFunc_t )();
void SetDbgReleaseCrashMemoryHook( DbgReleaseCrashMemoryFunc_t pfnRelease );
void DbgReleaseCrashMemory();

// Profiler scope around the group-spew lookup ("IsSpewActive", budget group 13). Enter and leave come
// in pairs on one thread; the profiler decides whether it is on. Default: no profiler.
typedef void ( *DbgProfileScopeEnterFunc_t )( const char *pchScope, int nBudgetGroup );
typedef void ( *DbgProfileScopeLeaveFunc_t )();
void SetDbgProfileScopeHooks( DbgProfileScopeEnterFunc_t pfnEnter, DbgProfileScopeLeaveFunc_t pfnLeave );

// RAII form used by the spew groups.
class CDbgProfileScope
{
public:
	CDbgProfileScope( const char *pchScope, int nBudgetGroup );
	~CDbgProfileScope();
	CDbgProfileScope( const CDbgProfileScope & ) = delete;
	CDbgProfileScope &operator=( const CDbgProfileScope & ) = delete;

private:
	DbgProfileScopeLeaveFunc_t m_pfnLeave;
};
