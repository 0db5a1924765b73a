// CThread: start and its failures, join, names, stop, terminate and the abandoned start.
// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/threadtools_thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "zuza0/dbg.h"
#include "zuza0/testsupport/spewcapture.h"
#include "zuza0/dbg_hooks.h"
#include "zuza0/threadtools_sync.h"

using KestrelThreadTools::CThread;

namespace
{
constexpr uint32_t k_unWaitMs = 10000;

// A thread whose hooks the test supplies; it counts their calls and joins before it goes away, so no
// hook runs on a half-destroyed object.
class CTestThread : public CThread
{
public:
	~CTestThread() override { Join(); }

	std::function< bool() > m_fnInit = [] { return true; };
	std::function< int() > m_fnRun = [] { return 0; };
	std::atomic< int > m_nInitCalls{ 0 };
	std::atomic< int > m_nRunCalls{ 0 };
	std::atomic< int > m_nExitCalls{ 0 };

protected:
	bool Init() override
	{
		++m_nInitCalls;
		return m_fnInit();
	}
	int Run() override
	{
		++m_nRunCalls;
		return m_fnRun();
	}
	void OnExit() override { ++m_nExitCalls; }
};

// Returns -1 and signals when it has left Run; the base destructor alone joins it.
class CMinusOneThread : public CThread
{
public:
	explicit CMinusOneThread( CThreadEvent &exited ) : m_Exited( exited ) {}

protected:
	int Run() override { return -1; }
	void OnExit() override { m_Exited.Set(); }

private:
	CThreadEvent &m_Exited;
};

// Signals an event when destroyed: shows that a thread's frames were unwound.
class CSetOnUnwind
{
public:
	explicit CSetOnUnwind( CThreadEvent &event ) : m_Event( event ) {}
	~CSetOnUnwind() { m_Event.Set(); }

private:
	CThreadEvent &m_Event;
};

size_t CurrentStackSize()
{
	pthread_attr_t attr;
	size_t cubStack = 0;
	if ( pthread_getattr_np( pthread_self(), &attr ) == 0 )
	{
		pthread_attr_getstacksize( &attr, &cubStack );
		pthread_attr_destroy( &attr );
	}
	return cubStack;
}
} // namespace

TEST( CThread, FailedInitFailsStartAndLeavesNoThread )
{
	CSpewCapture capture;
	// However quickly the new thread gets to Init, the owner sees the same outcome.
	for ( int nRound = 0; nRound < 20; ++nRound )
	{
		CTestThread thread;
		thread.m_fnInit = [] { return false; };
		EXPECT_FALSE( thread.Start() );
		EXPECT_FALSE( thread.HasStarted() );
		EXPECT_FALSE( thread.IsRunning() );
		EXPECT_EQ( thread.GetResult(), -1 );
		EXPECT_EQ( thread.m_nRunCalls, 0 );
	}
	EXPECT_EQ( capture.Count( "Thread failed to initialize\n" ), 20 );
}

// The thread's exit handlers stand for everything a thread still does after it reported its failed
// Init; if Start returned first, they would run on while the owner, or the process's exit, went on.
TEST( CThread, FailedStartReturnsOnlyOnceTheThreadHasEnded )
{
	struct CSlowExit
	{
		std::atomic< bool > *m_pbEnded = nullptr;
		~CSlowExit()
		{
			std::this_thread::sleep_for( std::chrono::milliseconds( 200 ) );
			m_pbEnded->store( true );
		}
	};
	CSpewCapture capture;
	std::atomic< bool > bEnded{ false };
	CTestThread thread;
	thread.m_fnInit = [ & ] {
		thread_local CSlowExit slowExit;
		slowExit.m_pbEnded = &bEnded;
		return false;
	};
	EXPECT_FALSE( thread.Start() );
	EXPECT_TRUE( bEnded.load() );
}

// Under a limit on processes the system refuses a thread with EAGAIN: Start fails with that error and
// a warning naming the thread, never an assertion, and a later Start may still make the thread.
TEST( CThread, AThreadTheSystemRefusesFailsStartWithItsErrorAndNoAssertion )
{
	CSpewCapture capture;
	CTestThread thread;
	thread.SetName( "refused one" );
	ThreadRefuseCreationForTesting( EAGAIN );
	EXPECT_FALSE( thread.Start() );
	ThreadRefuseCreationForTesting( 0 );
	EXPECT_EQ( thread.GetStartError(), EAGAIN );
	EXPECT_FALSE( thread.HasStarted() );
	EXPECT_EQ( thread.m_nInitCalls, 0 );
	EXPECT_EQ( capture.Spews( SPEW_ASSERT ), std::vector< std::string >{} );
	EXPECT_EQ( capture.Spews( SPEW_WARNING ),
		std::vector< std::string >{ "Could not create thread 'refused one': " + std::string( strerror( EAGAIN ) ) + " (errno 11)\n" } );

	EXPECT_TRUE( thread.Start() );
	EXPECT_EQ( thread.GetStartError(), 0 );
	EXPECT_TRUE( thread.Join( k_unWaitMs ) );
	EXPECT_EQ( thread.m_nRunCalls, 1 );

	// The raw starter answers no handle and leaves the error in errno.
	ThreadRefuseCreationForTesting( EAGAIN );
	errno = 0;
	EXPECT_EQ( ThreadCreate( []( void * ) { return 0u; }, nullptr, nullptr ), ThreadHandle_t( 0 ) );
	EXPECT_EQ( errno, EAGAIN );
	ThreadRefuseCreationForTesting( 0 );
	EXPECT_EQ( capture.Spews( SPEW_ASSERT ), std::vector< std::string >{} );
}

TEST( CThread, StackSizeHasAOneMiBFloor )
{
	struct Case { uint32_t unRequested; size_t cubExpected; };
	const Case cases[] = {
		{ 0, 1024 * 1024 },
		{ 64 * 1024, 1024 * 1024 },
		{ 8 * 1024 * 1024, 8 * 1024 * 1024 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.unRequested );
		CTestThread thread;
		std::atomic< size_t > cubStack{ 0 };
		thread.m_fnRun = [ & ] {
			cubStack = CurrentStackSize();
			return 0;
		};
		ASSERT_TRUE( thread.Start( c.unRequested ) );
		EXPECT_TRUE( thread.Join() );
		EXPECT_EQ( cubStack.load(), c.cubExpected );
	}
}

TEST( CThread, JoinWaitsNoLongerThanAsked )
{
	CTestThread thread;
	EXPECT_TRUE( thread.Join( 0 ) ); // nothing started

	CThreadEvent release( true );
	thread.m_fnRun = [ & ] {
		release.Wait();
		return 42;
	};
	ASSERT_TRUE( thread.Start() );
	EXPECT_TRUE( thread.IsRunning() );
	EXPECT_EQ( thread.GetResult(), -1 );

	EXPECT_FALSE( thread.Join( 0 ) );
	const auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE( thread.Join( 120 ) );
	const auto elapsedMs = std::chrono::duration_cast< std::chrono::milliseconds >( std::chrono::steady_clock::now() - start ).count();
	EXPECT_GE( elapsedMs, 115 );
	EXPECT_TRUE( thread.HasStarted() );

	release.Set();
	EXPECT_TRUE( thread.Join( k_unWaitMs ) );
	EXPECT_FALSE( thread.HasStarted() );
	EXPECT_EQ( thread.GetResult(), 42 );
	EXPECT_EQ( thread.m_nExitCalls, 1 );
}

// -1 is a result like any other: once Run has returned it, the owner's destructor joins the thread at
// once instead of taking it for a thread still running and reporting an illegal termination.
TEST( CThread, AResultOfMinusOneIsAFinishedThreadsOwn )
{
	CSpewCapture capture;
	CThreadEvent exited( true );
	CMinusOneThread *pThread = new CMinusOneThread( exited );
	ASSERT_TRUE( pThread->Start() );
	ASSERT_TRUE( exited.Wait( k_unWaitMs ) );
	EXPECT_EQ( pThread->GetResult(), -1 );
	EXPECT_FALSE( pThread->BRunActive() );
	delete pThread;
	EXPECT_EQ( capture.Count( "Illegal termination of worker thread" ), 0 );
}

TEST( CThread, StartTwiceAndRestart )
{
	CSpewCapture capture;
	CTestThread thread;
	CThreadEvent release( true );
	std::atomic< int > nRuns{ 0 };
	thread.m_fnRun = [ & ] {
		release.Wait();
		return ++nRuns;
	};
	ASSERT_TRUE( thread.Start() );
	EXPECT_FALSE( thread.Start() );
	EXPECT_EQ( capture.Count( "Tried to create a thread that has already been created!" ), 1 );
	release.Set();
	ASSERT_TRUE( thread.Join() );

	// Once the thread is gone the object starts again.
	ASSERT_TRUE( thread.Start() );
	ASSERT_TRUE( thread.Join() );
	EXPECT_EQ( thread.GetResult(), 2 );
}

TEST( CThread, NamesAreCutForTheObjectAndTheOS )
{
	CTestThread named;
	named.SetName( "abcdefghijklmnopqrstuvwxyz0123456789ABCD" ); // 40 characters
	EXPECT_STREQ( named.GetName(), "abcdefghijklmnopqrstuvwxyz01234" );
	char szOSName[ 64 ] = {};
	named.m_fnRun = [ & ] {
		pthread_getname_np( pthread_self(), szOSName, sizeof( szOSName ) );
		return 0;
	};
	ASSERT_TRUE( named.Start() );
	ASSERT_TRUE( named.Join() );
	EXPECT_STREQ( szOSName, "abcdefghijklmno" );

	CTestThread unnamed;
	CThreadEvent release( true );
	unnamed.m_fnRun = [ & ] {
		release.Wait();
		return 0;
	};
	ASSERT_TRUE( unnamed.Start() );
	char szExpected[ 31 ];
	snprintf( szExpected, sizeof( szExpected ), "Thread(0x%p/0x%p/0x%x)", static_cast< void * >( static_cast< CThread * >( &unnamed ) ),
		reinterpret_cast< void * >( unnamed.GetThreadHandle() ), unnamed.GetThreadId() );
	const std::string first = unnamed.GetName();
	EXPECT_EQ( first, szExpected );
	release.Set();
	ASSERT_TRUE( unnamed.Join() );
	// Handle and id are gone now; the name stays what it was.
	EXPECT_EQ( first, unnamed.GetName() );
}

TEST( CThread, CurrentThreadQueries )
{
	CTestThread thread;
	std::atomic< bool > bIsCurrent{ false }, bInMain{ true }, bDbgInMain{ true };
	thread.m_fnRun = [ & ] {
		bIsCurrent = ThreadGetCurrentCThread() == &thread;
		bInMain = ThreadInMainThread();
		bDbgInMain = DbgInMainThread();
		return 0;
	};
	ASSERT_TRUE( thread.Start() );
	ASSERT_TRUE( thread.Join() );
	EXPECT_TRUE( bIsCurrent );
	EXPECT_FALSE( bInMain );
	EXPECT_FALSE( bDbgInMain );

	EXPECT_EQ( ThreadGetCurrentCThread(), nullptr );
	EXPECT_TRUE( ThreadInMainThread() );
	EXPECT_TRUE( DbgInMainThread() );
}

TEST( CThread, StopLeavesRunAtOnce )
{
	CTestThread thread;
	CThreadEvent unwound( true );
	std::atomic< bool > bAfterStop{ false };
	thread.m_fnRun = [ & ] {
		CSetOnUnwind guard( unwound );
		thread.Stop( 7 );
		bAfterStop = true;
		return 1;
	};
	ASSERT_TRUE( thread.Start() );
	ASSERT_TRUE( thread.Join() );
	EXPECT_EQ( thread.GetResult(), 7 );
	EXPECT_FALSE( bAfterStop );
	EXPECT_TRUE( unwound.Wait( 0 ) );
	EXPECT_EQ( thread.m_nExitCalls, 1 );
}

TEST( CThread, StopFromAnotherThreadAssertsAndDoesNothing )
{
	CSpewCapture capture;
	CTestThread thread;
	CThreadEvent release( true );
	thread.m_fnRun = [ & ] {
		release.Wait();
		return 5;
	};
	ASSERT_TRUE( thread.Start() );
	thread.Stop( 3 );
	EXPECT_EQ( capture.Count( "Only thread can stop self: Use a higher-level protocol" ), 1 );
	EXPECT_TRUE( thread.IsRunning() );
	release.Set();
	ASSERT_TRUE( thread.Join() );
	EXPECT_EQ( thread.GetResult(), 5 );
	EXPECT_EQ( thread.m_nExitCalls, 1 );
}

TEST( CThread, TerminateCancelsASleepingThreadAndTheProcessLives )
{
	CTestThread thread;
	CThreadEvent entered( true );
	thread.m_fnRun = [ & ] {
		entered.Set();
		ThreadSleep( 60000 );
		return 1;
	};
	ASSERT_TRUE( thread.Start() );
	ASSERT_TRUE( entered.Wait( k_unWaitMs ) );
	const uint32_t unThreadId = thread.GetThreadId();
	ASSERT_NE( unThreadId, 0u );

	EXPECT_TRUE( thread.Terminate() );
	EXPECT_FALSE( thread.HasStarted() );
	EXPECT_EQ( thread.GetThreadHandle(), 0u );
	EXPECT_TRUE( thread.Join( 0 ) ); // nothing left to join

	// The cancelled thread unwinds and ends. Its unwinding cannot signal anything the thread
	// sanitizer would follow, so the test watches the kernel let go of the thread id instead.
	bool bEnded = false;
	for ( int nPoll = 0; nPoll < 10000 && !bEnded; ++nPoll )
	{
		bEnded = !ThreadIsThreadIdRunning( unThreadId );
		if ( !bEnded )
			ThreadSleep( 1 );
	}
	EXPECT_TRUE( bEnded );
	EXPECT_EQ( thread.m_nExitCalls, 0 );
}

TEST( CThread, SetPriorityNeedsAStartedThread )
{
	CSpewCapture capture;
	CTestThread thread;
	EXPECT_FALSE( thread.SetPriority( 0 ) );
	EXPECT_EQ( capture.Count( "Must Start() thread before setting priority" ), 1 );
}

namespace
{
// A thread whose procedure can be held back before the standard one runs, and that tells when the
// standard procedure has returned.
class CLateThread : public CTestThread
{
public:
	static CThreadEvent *s_pHoldBeforeProc;
	static CThreadEvent *s_pProcReturned;

protected:
	ThreadProc_t GetThreadProc() override { return &LateProc; }

private:
	static void *LateProc( void *pStartState )
	{
		if ( s_pHoldBeforeProc )
			s_pHoldBeforeProc->Wait();
		void *pResult = ThreadProc( pStartState );
		s_pProcReturned->Set();
		return pResult;
	}
};
CThreadEvent *CLateThread::s_pHoldBeforeProc = nullptr;
CThreadEvent *CLateThread::s_pProcReturned = nullptr;
} // namespace

TEST( CThread, AStartThatTimedOutIsAbandoned )
{
	struct Case { const char *pszName; bool bHoldBeforeProc; int nExpectedInitCalls; };
	const Case cases[] = {
		{ "thread comes up after the time-out", true, 0 },
		{ "Init outlasts the time-out", false, 1 },
	};
	const uint32_t unPrevious = CThread::SetStartTimeoutForTesting( 50 );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CSpewCapture capture;
		CThreadEvent hold( true ), returned( true );
		CLateThread::s_pHoldBeforeProc = c.bHoldBeforeProc ? &hold : nullptr;
		CLateThread::s_pProcReturned = &returned;
		{
			CLateThread thread;
			thread.m_fnInit = [ & ] { return hold.Wait(); };
			EXPECT_FALSE( thread.Start() );
			EXPECT_FALSE( thread.HasStarted() );
			EXPECT_EQ( capture.Count( "Probably deadlock or failure waiting for thread to initialize." ), 1 );
			EXPECT_EQ( capture.Count( "Thread failed to initialize\n" ), 1 );

			hold.Set();
			ASSERT_TRUE( returned.Wait( k_unWaitMs ) );
			EXPECT_EQ( thread.m_nInitCalls, c.nExpectedInitCalls );
			EXPECT_EQ( thread.m_nRunCalls, 0 );
			EXPECT_EQ( thread.m_nExitCalls, 0 );
		}
	}
	CThread::SetStartTimeoutForTesting( unPrevious );
}
