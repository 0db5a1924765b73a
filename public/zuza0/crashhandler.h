// The process's side of the optional crash-handler library (crashhandler.so beside the executable):
// loading it once, the crash-catching call context every thread body runs in, the minidump lock and
// writing flags, assertion minidumps, the application identity it reports and a crash memory reserve.
// Without the library every operation degrades to a plain call or to nothing. Safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class CValidator;

// ---------------------------------------------------------------------------------------------
// The library's side. Its CreateInterface export answers "crashhandler004", "crashhandler003" or
// "crashhandler002" (asked in that order) with an ICrashHandler, and "IVALIDATE001" with an IValidate.

typedef void *( *CrashHandlerCreateInterfaceFn_t )( const char *pchName, int *pnReturnCode );

typedef uint64_t HCrashContext; // 0 = none

// The block the library shares with the process; only these fields are touched here.
struct CrashHandlerInfo_t
{
	uint32_t m_unAppID;
	uint32_t m_unAppVersion;
	void *m_pData;
	uint32_t m_unMode;
};

// The virtual operations in the library's order. The reserved slots are never called but must stay.
class ICrashHandler
{
public:
	virtual HCrashContext BeginContext() = 0;
	virtual void DescribeContext( HCrashContext hContext, const char *pchAppName, const char *pchVersion, const char *pchBuildStamp, bool bFlag, uint32_t unReserved1, uint32_t unReserved2 ) = 0;
	virtual void EndContext( HCrashContext hContext ) = 0;
	virtual bool WriteMinidump( HCrashContext hContext, void *pReserved, uint32_t unReserved ) = 0;
	virtual void SetAssertText( const char *pchText ) = 0; // null clears it
	virtual void SetData( void *pData ) = 0;
	virtual void Reserved1() = 0;
	virtual void Reserved2() = 0;
	virtual CrashHandlerInfo_t *GetInfoBlock() = 0;
	virtual int Query() = 0;
	virtual void WriteObject( void *pObject, uint64_t ulValue ) = 0; // "crashhandler003" and later
	virtual bool SetComment( const char *pchComment ) = 0;            // "crashhandler004"
	virtual void Reserved3() = 0;
	virtual void SetMode( uint32_t unMode ) = 0;

protected:
	// Not virtual: a destructor would take a slot in the shared table. The library owns the object.
	~ICrashHandler() = default;
};

// ---------------------------------------------------------------------------------------------
// Crash-catching call context. Set fills the context and runs Invoke at once: the library is loaded
// if needed, the crash reserve released, and the function runs between the library's begin and end
// of a described context. Set returns the function's int for the int form, else 0.

struct CatchAndWriteContext_t
{
	enum EKind : int32_t
	{
		k_eArgcArgv = 1,    // void function( int argc, char **argv )
		k_eArgcArgvInt = 2, // int function( int argc, char **argv )
		k_ePointer = 3,     // void function( void *pArg )
	};

	int Set( void ( *pfnFunction )( int, char ** ), int argc, char **argv, bool bOption = false );
	int Set( int ( *pfnFunction )( int, char ** ), int argc, char **argv, bool bOption = false );
	int Set( void ( *pfnFunction )( void * ), void *pArg, bool bOption = false );

	// Runs a context that Set (or the caller) filled. Missing argument pointers are reported and the
	// function is not called.
	int Invoke();

	int32_t m_nKind = 0;
	union
	{
		void ( *m_pfnArgcArgv )( int, char ** ) = nullptr;
		int ( *m_pfnArgcArgvInt )( int, char ** );
		void ( *m_pfnPointer )( void * );
	};
	int *m_pArgc = nullptr;
	char ***m_pArgv = nullptr;
	void **m_ppArg = nullptr;
	bool m_bOption = false; // kept for the caller; not consulted
};

// ---------------------------------------------------------------------------------------------
// Library access. Each loads the library on first need; a failed load is not retried.

// Null when the library is missing.
CrashHandlerCreateInterfaceFn_t GetCrashHandlerCreateInterface();

// Stored into the shared block when there is one.
void SetCrashHandlerAppID( uint32_t unAppID );
void SetCrashHandlerAppVersion( uint32_t unVersion );
void SetCrashHandlerMode( uint32_t unMode );
void SetCrashHandlerData( void *pData );
uint32_t GetCrashHandlerAppVersion(); // 0 without a block
void *GetCrashHandlerData();          // null without a block

// At most 127 characters are kept. False without an interface or below "crashhandler004".
bool SetCrashHandlerComment( const char *pchComment );
void CrashHandlerWriteObject( void *pObject, uint64_t ulValue );
int CrashHandlerQuery(); // 0 without an interface

// Hands the validator to the library's "IVALIDATE001" object when the library is loaded.
void ValidateCrashHandler( CValidator &validator );

// ---------------------------------------------------------------------------------------------
// Minidump lock: one recursive process-wide lock that serialises assertion minidumps and the
// assertion handler's prompt, with flags that tell other threads (the logger) a minidump is in progress.

bool TryLockMinidump();
bool LockMinidumpWithTimeout(); // retries every 10 ms for up to 10 s
void UnlockMinidump();

// True while another thread holds the lock, or while a minidump (of that kind) is being written.
bool IsWritingMinidump();
bool IsWritingFatalMinidump();
bool IsWritingNonFatalMinidump();
// Callers hold the lock; without it the first call of each reports an assertion.
void SetWritingMinidump( bool bFatal );
void ClearWritingMinidump();

// Writes one assertion report through the library, unless another is in progress or the lock is
// held by another thread. The text handed over is "Assert( expression ):file:line\n".
void WriteAssertMinidump( const char *pchExpression, const char *pchFile, uint32_t unLine, bool bFlag, bool bFatal );

// The flag every call context hands to the library's describe.
void SetCrashHandlerContextFlag( bool bFlag );

// ---------------------------------------------------------------------------------------------
// Crash memory reserve: C heap kept back so the crash path has memory to give up. Released by the
// first call context, by every fatal assertion and at exit.

extern std::atomic< void * > g_pCrashMemoryReserve;
void ReserveCrashMemory( size_t cubReserve ); // releases the old reserve; 0 leaves none
void ReleaseCrashMemory();
