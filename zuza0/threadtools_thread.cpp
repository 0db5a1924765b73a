// CThread: start hand-shake, thread procedure, join, stop, terminate and destruction.
#include "zuza0/threadtools_thread.h"
#include "zuza0/threadtools_thread_internal.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>

#include "zuza0/crashhandler.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/threadtools_mutex.h"
#include "zuza0/threadtools_sync.h"

#include "zuza0/sanitizers.h"
#if KESTREL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace KestrelThreadTools
{
namespace
{
constexpr uint32_t k_unDefaultStartTimeoutMs = 60000;
constexpr uint32_t k_unMinStackSize = 1024 * 1024;
constexpr uintptr_t k_unPageSize = 4096;
// Join polls the thread in steps of this many milliseconds.
constexpr uint32_t k_unJoinPollMs = 50;
// The destructor waits this many steps of 20 ms for Run to finish.
constexpr int k_nDestructorWaitSteps = 50;
constexpr uint32_t k_unDestructorWaitStepMs = 20;

std::atomic< uint32_t > s_unStartTimeoutMs{ k_unDefaultStartTimeoutMs };

// A thread that is cancelled (Terminate) or stops itself unwinds from inside the C library, so the
// address sanitizer never clears the red zones of the frames it leaves, and its own thread teardown
// then trips over them. Address-sanitized builds clear the stack below the thread procedure as it is
// left; other builds do nothing.
class CDeadStackScrubber
{
public:
	__attribute__( ( no_sanitize( "address" ) ) ) ~CDeadStackScrubber()
	{
#if KESTREL_ASAN
		pthread_attr_t attr;
		if ( pthread_getattr_np( pthread_self(), &attr ) != 0 )
			return;
		void *pLow = nullptr;
		size_t cubStack = 0;
		pthread_attr_getstack( &attr, &pLow, &cubStack );
		pthread_attr_destroy( &attr );
		char *const pHigh = static_cast< char * >( __builtin_frame_address( 0 ) );
		if ( pLow && pHigh > static_cast< char * >( pLow ) )
			ASAN_UNPOISON_MEMORY_REGION( pLow, static_cast< size_t >( pHigh - static_cast< char * >( pLow ) ) );
#endif
	}
};

// Every thread body runs in a crash-catching call context, so a crash in it is reported with the
// application's identity.
void RunInCrashContext( void ( *pfnBody )( void * ), void *pArg, bool bOption )
{
	CatchAndWriteContext_t context;
	context.Set( pfnBody, pArg, bOption );
}
} // namespace

// Shared by Start and the new thread and freed by whichever lets go last, so that a Start that gave up
// waiting leaves nothing behind on its stack for a late thread to touch. The lock orders the new
// thread's claim against Start's abandonment: a thread that finds the start abandoned leaves the
// object alone and never runs Run.
struct CThread::StartState_t
{
	enum EStage
	{
		k_ePending,   // created; the new thread has not run yet
		k_eStarting,  // the new thread has claimed the object and runs Init
		k_eReported,  // Init's answer is in m_bInitSucceeded and the event is set
		k_eAbandoned, // Start gave up waiting
	};

	explicit StartState_t( CThread *pThread ) : m_pThread( pThread ) {}

	void Release()
	{
		if ( m_nRefs.fetch_sub( 1, std::memory_order_acq_rel ) == 1 )
		{
			this->~StartState_t();
			g_pMemAllocKestrel()->Free( this, __FILE__, __LINE__ );
		}
	}

	// The new thread's answer; false when nobody waits for it any more.
	bool Report( bool bInitSucceeded )
	{
		m_Lock.Lock();
		const bool bAwaited = m_eStage != k_eAbandoned;
		if ( bAwaited )
		{
			m_bInitSucceeded = bInitSucceeded;
			m_eStage = k_eReported;
			m_StartEvent.Set();
		}
		m_Lock.Unlock();
		return bAwaited;
	}

	CThread *const m_pThread;
	CThreadEvent m_StartEvent{ false };
	CThreadMutex m_Lock;
	EStage m_eStage = k_ePending;
	bool m_bInitSucceeded = false;
	std::atomic< int > m_nRefs{ 2 };
};

CThread::CThread() = default;

CThread::~CThread()
{
	if ( !HasStarted() )
		return;

	for ( int nStep = 0; nStep < k_nDestructorWaitSteps && BRunActive(); ++nStep )
		ThreadSleep( k_unDestructorWaitStepMs );
	if ( BRunActive() )
		AssertMsg( false, "Illegal termination of worker thread '%s'", GetName() );

	if ( ThreadGetCurrentId() == GetThreadId() )
	{
		AssertMsg( false, "Deleting thread object from the thread, this is bad" );
		return;
	}
	pthread_join( GetThreadHandle(), nullptr );
}

uint32_t CThread::SetStartTimeoutForTesting( uint32_t unMilliseconds )
{
	return s_unStartTimeoutMs.exchange( unMilliseconds ? unMilliseconds : k_unDefaultStartTimeoutMs );
}

void CThread::Forget()
{
	m_hThread.store( 0, std::memory_order_relaxed );
	m_unThreadId.store( 0, std::memory_order_relaxed );
}

bool CThread::Start( uint32_t unStackSize )
{
	if ( HasStarted() )
	{
		if ( IsAlive() )
		{
			AssertMsg( false, "Tried to create a thread that has already been created!" );
			return false;
		}
		// The earlier thread has ended without being joined: reap it rather than leak its stack.
		pthread_join( GetThreadHandle(), nullptr );
		Forget();
	}

	pthread_attr_t attr;
	pthread_attr_init( &attr );
	pthread_attr_setstacksize( &attr, unStackSize < k_unMinStackSize ? k_unMinStackSize : unStackSize );

	const ThreadProc_t pfnThreadProc = GetThreadProc();
	StartState_t *pState = new ( g_pMemAllocKestrel()->Alloc( sizeof( StartState_t ), __FILE__, __LINE__ ) ) StartState_t( this );
	pthread_t hCreated;
	const int nError = ThreadToolsInternal::CreatePosixThread( &hCreated, &attr, pfnThreadProc, pState );
	pthread_attr_destroy( &attr );
	m_nStartError = nError;
	if ( nError != 0 )
	{
		// The system refuses a thread as it refuses any resource (EAGAIN under a limit on processes):
		// the owner's failure to handle, not a fault of the program.
		SpewWarning( "Could not create thread '%s': %s (errno %d)\n", GetName(), strerror( nError ), nError );
		pState->Release();
		pState->Release();
		return false;
	}

	pState->m_StartEvent.Wait( s_unStartTimeoutMs.load( std::memory_order_relaxed ) );
	// An answer that came in just after the wait ended still counts.
	pState->m_Lock.Lock();
	const bool bReported = pState->m_eStage == StartState_t::k_eReported;
	if ( !bReported )
		pState->m_eStage = StartState_t::k_eAbandoned;
	const bool bInitSucceeded = pState->m_bInitSucceeded;
	pState->m_Lock.Unlock();
	pState->Release();

	if ( !bReported || !bInitSucceeded )
	{
		if ( !bReported )
			AssertMsg( false, "Probably deadlock or failure waiting for thread to initialize." );
		SpewMsg( "Thread failed to initialize\n" );
		// A thread that reported its failed Init is only leaving: wait for it, so that nothing of it
		// (its thread-local slot, its exit handlers) runs on after the owner, or the process, moved
		// on. One that never answered may be stuck: it ends on its own, without Run.
		if ( bReported )
			pthread_join( hCreated, nullptr );
		else
			pthread_detach( hCreated );
		Forget();
		return false;
	}

	if ( !pthread_equal( hCreated, GetThreadHandle() ) )
		AssertMsg( false, "Mismatched thread handle during thread Start()" );
	if ( GetThreadId() == 0 )
		AssertMsg( false, "Invalid thread id during thread Start()" );
	return GetThreadId() != 0;
}

CThread::ThreadProc_t CThread::GetThreadProc()
{
	return &CThread::ThreadProc;
}

void CThread::RunBody( void *pThread )
{
	CThread *pThis = static_cast< CThread * >( pThread );
	pThis->m_nResult.store( pThis->Run(), std::memory_order_release );
	pThis->m_bRunActive.store( false, std::memory_order_release );
}

// Not address-sanitized, so that no red zones of its own outlive an unwind (see CDeadStackScrubber).
__attribute__( ( no_sanitize( "address" ) ) ) void *CThread::ThreadProc( void *pStartState )
{
	CDeadStackScrubber scrubber;
	StartState_t *pState = static_cast< StartState_t * >( pStartState );
	CThread *pThis = pState->m_pThread;
	CThreadLocalBase &currentThreadSlot = ThreadToolsInternal::CurrentThreadSlot();

	pState->m_Lock.Lock();
	if ( pState->m_eStage == StartState_t::k_eAbandoned )
	{
		pState->m_Lock.Unlock();
		pState->Release();
		return nullptr;
	}
	pState->m_eStage = StartState_t::k_eStarting;
	if ( pThis->m_szName[ 0 ] )
		ThreadSetCurrentName( pThis->m_szName );
	pThis->m_hThread.store( pthread_self(), std::memory_order_relaxed );
	pThis->m_unThreadId.store( ThreadGetCurrentId(), std::memory_order_relaxed );
	currentThreadSlot.Set( pThis );
	pThis->m_pStackTop = reinterpret_cast< void * >( ( reinterpret_cast< uintptr_t >( __builtin_frame_address( 0 ) ) + k_unPageSize - 1 ) & ~( k_unPageSize - 1 ) );
	pThis->m_nResult.store( -1, std::memory_order_release );
	pThis->m_bRunActive.store( true, std::memory_order_release );
	pState->m_Lock.Unlock();

	bool bInitSucceeded = false;
	try
	{
		bInitSucceeded = pThis->Init();
	}
	catch ( ... )
	{
		pThis->m_bRunActive.store( false, std::memory_order_release );
		pState->Report( false );
		pState->Release();
		throw;
	}
	// Once the failure is reported the owner may free the object: nothing of it is touched after.
	if ( !bInitSucceeded )
		pThis->m_bRunActive.store( false, std::memory_order_release );
	const bool bAwaited = pState->Report( bInitSucceeded );
	pState->Release();
	if ( !bAwaited || !bInitSucceeded )
	{
		currentThreadSlot.Set( nullptr );
		return nullptr;
	}

	RunInCrashContext( &CThread::RunBody, pThis, !pThis->m_bCrashContextFlag );
	const int32_t nResult = pThis->GetResult();
	pThis->OnExit();
	currentThreadSlot.Set( nullptr );
	return reinterpret_cast< void * >( static_cast< intptr_t >( nResult ) );
}

bool CThread::IsAlive()
{
	const uint32_t unThreadId = GetThreadId();
	const ThreadHandle_t hThread = GetThreadHandle();
	if ( unThreadId == 0 || hThread == 0 )
		return false;
	// The C library accepts signal 0 for a thread that has ended but is not joined yet; the kernel
	// forgets the thread id as the thread ends.
	return pthread_kill( hThread, 0 ) == 0 && ThreadIsThreadIdRunning( unThreadId );
}

bool CThread::IsRunning()
{
	return HasStarted() && IsAlive();
}

bool CThread::Join( uint32_t unTimeoutMs )
{
	if ( !HasStarted() )
		return true;
	if ( ThreadGetCurrentCThread() == this )
		AssertMsg( false, "Thread cannot be joined with self" );

	if ( unTimeoutMs != k_unThreadWaitInfinite )
	{
		uint32_t unLeftMs = unTimeoutMs;
		while ( IsAlive() )
		{
			if ( unLeftMs <= k_unJoinPollMs )
			{
				if ( unLeftMs )
					ThreadSleep( unLeftMs );
				else
					ThreadYield();
				return false;
			}
			ThreadSleep( k_unJoinPollMs );
			unLeftMs -= k_unJoinPollMs;
		}
	}

	const bool bJoined = pthread_join( GetThreadHandle(), nullptr ) == 0;
	Forget();
	return bJoined;
}

void CThread::Stop( int nExitCode )
{
	if ( !HasStarted() || !IsAlive() )
		return;
	if ( ThreadGetCurrentId() != GetThreadId() )
	{
		AssertMsg( false, "Only thread can stop self: Use a higher-level protocol" );
		return;
	}
	m_nResult.store( nExitCode, std::memory_order_release );
	m_bRunActive.store( false, std::memory_order_release );
	OnExit();
	ThreadToolsInternal::CurrentThreadSlot().Set( nullptr );
	// Unwinds Run's frames (running their destructors) and ends the thread.
	pthread_exit( reinterpret_cast< void * >( static_cast< intptr_t >( nExitCode ) ) );
}

bool CThread::Terminate()
{
	// Never a signal that kills the process: the thread is cancelled and nobody joins it.
	const ThreadHandle_t hThread = GetThreadHandle();
	if ( hThread != 0 )
	{
		ThreadCancel( hThread );
		pthread_detach( hThread );
	}
	Forget();
	return true;
}

void CThread::SetName( const char *pszName )
{
	snprintf( m_szName, sizeof( m_szName ), "%s", pszName ? pszName : "" );
}

const char *CThread::GetName()
{
	if ( !m_szName[ 0 ] )
	{
		snprintf( m_szName, sizeof( m_szName ) - 1, "Thread(0x%p/0x%p/0x%x)", static_cast< void * >( this ),
			reinterpret_cast< void * >( GetThreadHandle() ), GetThreadId() );
	}
	return m_szName;
}

bool CThread::SetPriority( int nPriority )
{
	if ( !HasStarted() )
	{
		AssertMsg( false, "Must Start() thread before setting priority" );
		return false;
	}
	return ThreadSetPriority( GetThreadHandle(), nPriority );
}

int CThread::GetPriority() const
{
	return ThreadGetPriority( GetThreadHandle() );
}
} // namespace KestrelThreadTools
