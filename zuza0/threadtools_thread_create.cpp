// Raw threads: a plain function on a new pthread, with an optional wait for the new thread's id.
#include "zuza0/threadtools_thread.h"
#include "zuza0/threadtools_thread_internal.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <pthread.h>

#include "zuza0/dbg.h"
#include "zuza0/threadtools_fsidentity.h"
#include "zuza0/memalloc.h"

namespace
{
constexpr int k_nIdPolls = 100000;
constexpr uint64_t k_ulIdPollIntervalUs = 100;

// The refusal a test asked for on this thread; 0 lets the system answer.
thread_local int t_nRefuseCreationForTesting = 0;

// Shared by the creator and the new thread, freed by whichever lets go last: a creator that gave up
// waiting must not leave the new thread a pointer into its stack.
struct RawThreadStart_t
{
	ThreadFunc_t m_pfnThread;
	void *m_pParam;
	std::atomic< uint32_t > m_unThreadId{ 0 };
	std::atomic< int > m_nRefs;

	void Release()
	{
		if ( m_nRefs.fetch_sub( 1, std::memory_order_acq_rel ) == 1 )
		{
			this->~RawThreadStart_t();
			g_pMemAllocKestrel()->Free( this, __FILE__, __LINE__ );
		}
	}
};

void *RawThreadEntry( void *pStart )
{
	RawThreadStart_t *pRecord = static_cast< RawThreadStart_t * >( pStart );
	const ThreadFunc_t pfnThread = pRecord->m_pfnThread;
	void *const pParam = pRecord->m_pParam;
	pRecord->m_unThreadId.store( ThreadGetCurrentId(), std::memory_order_release );
	pRecord->Release();
	return reinterpret_cast< void * >( static_cast< uintptr_t >( pfnThread( pParam ) ) );
}
} // namespace

void ThreadRefuseCreationForTesting( int nError )
{
	t_nRefuseCreationForTesting = nError;
}

int ThreadToolsInternal::CreatePosixThread( pthread_t *pThread, const pthread_attr_t *pAttr, void *( *pfnStart )( void * ), void *pArg )
{
	if ( t_nRefuseCreationForTesting != 0 )
		return t_nRefuseCreationForTesting;
	// A thread inherits its maker's file-system identity: it starts with the process's own.
	const CThreadFsIdentityPause ownIdentity;
	return pthread_create( pThread, pAttr, pfnStart, pArg );
}

ThreadHandle_t ThreadCreate( ThreadFunc_t pfnThread, void *pParam, uint32_t *pThreadIdOut )
{
	RawThreadStart_t *pRecord = new ( g_pMemAllocKestrel()->Alloc( sizeof( RawThreadStart_t ), __FILE__, __LINE__ ) ) RawThreadStart_t{ pfnThread, pParam, {}, {} };
	pRecord->m_nRefs.store( pThreadIdOut ? 2 : 1, std::memory_order_relaxed );
	if ( pThreadIdOut )
		*pThreadIdOut = 0;

	pthread_t hThread;
	const int nError = ThreadToolsInternal::CreatePosixThread( &hThread, nullptr, RawThreadEntry, pRecord );
	if ( nError != 0 )
	{
		pRecord->m_nRefs.store( 1, std::memory_order_relaxed );
		pRecord->Release();
		errno = nError;
		return 0;
	}
	if ( !pThreadIdOut )
		return hThread;

	uint32_t unThreadId = pRecord->m_unThreadId.load( std::memory_order_acquire );
	for ( int nPoll = 0; unThreadId == 0 && nPoll < k_nIdPolls; ++nPoll )
	{
		ThreadSleepMicroseconds( k_ulIdPollIntervalUs );
		unThreadId = pRecord->m_unThreadId.load( std::memory_order_acquire );
	}
	pRecord->Release();
	if ( unThreadId == 0 )
	{
		AssertMsg( false, "Probably deadlock or failure waiting for thread to initialize." );
		// The caller gets no handle, so nobody could join it.
		pthread_detach( hThread );
		return 0;
	}
	*pThreadIdOut = unThreadId;
	return hThread;
}
