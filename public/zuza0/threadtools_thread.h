// Threads: CThread, the base of every long-lived thread, plus a raw starter for plain functions,
// thread names and priorities, sleeping, a one-time initialisation guard and the may-block flag.
// A CThread belongs to its owner thread (Start, Join, Stop, the destructor) and must outlive its thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "zuza0/arch.h"
#include "zuza0/threadtools_id.h"

namespace KestrelThreadTools
{
class CThread
{
public:
	CThread();
	// Waits up to 1 s for Run to finish (asserting when it does not), then joins the thread.
	virtual ~CThread();
	CThread( const CThread & ) = delete;
	CThread &operator=( const CThread & ) = delete;

	// Creates the thread and waits (up to 60 s) for its Init. True when it was created and Init
	// succeeded. Stacks below 1 MiB are raised to 1 MiB. A thread the system refuses (EAGAIN under
	// a limit on processes) is a warning naming the thread and the error, never an assertion.
	bool Start( uint32_t unStackSize = 0 );
	// Why the last Start made no thread: the system's error, or 0 once a thread was made (whatever
	// its Init answered).
	int GetStartError() const { return m_nStartError; }
	// Waits for the thread to end and joins it; 0xFFFFFFFF waits without limit. True at once when
	// there is no thread; false when the time ran out (the thread is then not joined).
	bool Join( uint32_t unTimeoutMs = 0xFFFFFFFFu );
	bool IsRunning();
	bool HasStarted() const { return m_unThreadId.load( std::memory_order_relaxed ) != 0; }
	// 0 before the first start, -1 while Run runs, then Run's value (or the code given to Stop); a
	// thread that ended with -1 is told from a running one by BRunActive.
	int GetResult() const { return m_nResult.load( std::memory_order_acquire ); }
	// From the start of the thread to the end of Run (or Stop).
	bool BRunActive() const { return m_bRunActive.load( std::memory_order_acquire ); }
	// Only the thread itself may stop itself: it leaves Run at once, without returning into it.
	void Stop( int nExitCode = 0 );
	// Cancels the thread (it ends at its next cancellation point) and forgets it. Last resort.
	bool Terminate();
	bool Suspend() { return true; } // not supported; no effect
	bool Resume() { return true; }  // not supported; no effect

	// At most 31 characters are kept; the OS thread gets the first 15 when it starts.
	void SetName( const char *pszName );
	// An unnamed thread is first named "Thread(0x<object>/0x<handle>/0x<id>)" (cut to 30 characters).
	const char *GetName();

	// Needs a started thread. From any thread but this one, only the scheduler part applies and the
	// answer is false (see ThreadSetPriority).
	bool SetPriority( int nPriority );
	int GetPriority() const;

	ThreadHandle_t GetThreadHandle() const { return m_hThread.load( std::memory_order_relaxed ); }
	uint32_t GetThreadId() const { return m_unThreadId.load( std::memory_order_relaxed ); }
	// The top of this thread's stack (a page boundary), known once it runs.
	void *GetStackTop() const { return m_pStackTop; }

	// Shortens Start's wait for Init; 0 restores the 60 s default. Returns the previous value.
	static uint32_t SetStartTimeoutForTesting( uint32_t unMilliseconds );

protected:
	typedef void *( *ThreadProc_t )( void *pStartState );

	virtual bool Init() { return true; }
	virtual int Run() = 0;
	virtual void OnExit() {}

public:
	// The thread has an id and the kernel still knows it.
	virtual bool IsAlive();

protected:
	// The procedure the new thread runs, given Start's start state. An override may wrap ThreadProc.
	virtual ThreadProc_t GetThreadProc();
	static void *ThreadProc( void *pStartState );

	// Handed (negated) to the crash-catching context around Run.
	bool m_bCrashContextFlag = false;

private:
	struct StartState_t;
	static void RunBody( void *pThread );
	void Forget();

	std::atomic< ThreadHandle_t > m_hThread{ 0 };
	std::atomic< uint32_t > m_unThreadId{ 0 };
	std::atomic< int32_t > m_nResult{ 0 };
	std::atomic< bool > m_bRunActive{ false };
	char m_szName[ 32 ] = {};
	void *m_pStackTop = nullptr;
	int m_nStartError = 0;
};
} // namespace KestrelThreadTools

// The CThread whose procedure runs the caller; null on any other thread.
KestrelThreadTools::CThread *ThreadGetCurrentCThread();

// Starts fnThread( pParam ) on a new joinable thread with default attributes; its value becomes the
// thread's exit value. With pThreadIdOut, waits (up to 10 s) until the new thread's id is known and
// stores it there. Returns the handle, or 0 when the thread could not be created (errno then holds
// the system's error) or did not come up.
typedef uint32_t ( *ThreadFunc_t )( void *pParam );
ThreadHandle_t ThreadCreate( ThreadFunc_t pfnThread, void *pParam, uint32_t *pThreadIdOut );
// Tests: every thread the calling thread asks for from now on (CThread::Start, ThreadCreate) is
// refused with nError, as the system refuses one under a limit on processes; 0 ends the refusal.
void ThreadRefuseCreationForTesting( int nError );

// 0 gives up the processor instead of sleeping.
void ThreadSleep( uint32_t unMilliseconds );
// Always sleeps (usleep), also for 0.
void ThreadSleepNoYield( uint32_t unMilliseconds );
void ThreadSleepMicroseconds( uint64_t ulMicroseconds );
void ThreadYield();

bool ThreadCancel( ThreadHandle_t hThread );

// Names the calling OS thread with the first 15 characters; null does nothing.
void ThreadSetCurrentName( const char *pszName );

// Priorities run from -10 (lowest) to 10 (highest, real-time round robin); values outside are
// warned about and used as given. Handle 0 is the caller. The optional priority library serves the
// caller only; otherwise the scheduler and the nice value are set, the nice value only for the
// caller (so a foreign handle answers false).
bool ThreadSetPriority( ThreadHandle_t hThread, int nPriority );
void ThreadSetCurrentPriorityLow();
// The caller's priority (the negated nice value); 0 for a foreign handle.
int ThreadGetPriority( ThreadHandle_t hThread );
// Stands in for the priority library as if it had loaded; nulls restore the real one.
void ThreadSetPriorityLibraryForTesting( bool ( *pfnSetCurrentThreadPriority )( int nPriority ), const char *( *pfnGetError )() );

// One-time initialisation on a state word (0 not run, -1 running, 1 done): exactly one caller gets
// true and must run the initialisation and then store 1 (ThreadInterlockedExchange); every other
// caller waits until the state is 1 and gets false.
bool ThreadOnceBegin( int32_t volatile *pState );

// The caller's stack pointer at the point of the call.
__attribute__( ( always_inline ) ) inline void *GetStackPointer()
{
	return Arch_GetStackPointer();
}

// Whether the calling thread may block; a thread may unless it marked itself otherwise.
bool ThreadMayBlock();
void ThreadSetMayBlock( bool bMayBlock );
