// In-process mutexes. CThreadMutex is a plain recursive pthread mutex. CThreadFastMutex is the lock for
// short critical sections: recursive for its owner, one compare-and-swap when free, spins before it
// sleeps. Neither is copyable. CThreadNullMutex takes nothing, for single-threaded users of a lock
// parameter. A process-wide instance that static initialisers may reach should be
// built on first use (function-local static), like any object with a constructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "zuza0/threadtools_id.h"

namespace KestrelThreadTools
{
class CThreadMutex
{
public:
	CThreadMutex();
	~CThreadMutex();
	CThreadMutex( const CThreadMutex & ) = delete;
	CThreadMutex &operator=( const CThreadMutex & ) = delete;

	void Lock() { pthread_mutex_lock( &m_Mutex ); }
	void Unlock() { pthread_mutex_unlock( &m_Mutex ); }

private:
	pthread_mutex_t m_Mutex;
	pthread_mutexattr_t m_Attr;
};

// The lock of a template that takes its lock as a parameter, where only one thread uses it: takes nothing.
class CThreadNullMutex
{
public:
	void Lock() {}
	void Unlock() {}
};
} // namespace KestrelThreadTools

using KestrelThreadTools::CThreadMutex;

class CThreadFastMutex
{
public:
	CThreadFastMutex() = default;
	CThreadFastMutex( const CThreadFastMutex & ) = delete;
	CThreadFastMutex &operator=( const CThreadFastMutex & ) = delete;

	void Lock()
	{
		const uint32_t unThreadId = ThreadGetCurrentId();
		if ( !TryLockInline( unThreadId ) )
			LockContended( unThreadId );
	}

	// Takes the mutex when it is free or already this thread's; false, without waiting, otherwise.
	bool TryLock() { return TryLockInline( ThreadGetCurrentId() ); }

	// Only the owner may unlock; the last unlock of a recursive hold frees the mutex.
	void Unlock()
	{
		const int32_t nDepth = m_nDepth.load( std::memory_order_relaxed ) - 1;
		m_nDepth.store( nDepth, std::memory_order_relaxed );
		if ( nDepth == 0 )
			m_unOwnerId.store( 0, std::memory_order_release );
	}

	// Slow path: spins up to 1000 more attempts, then queues behind the other spinners on the fallback.
	void LockContended( uint32_t unThreadId );

private:
	// The depth is touched only by the owner, and the owner word's release/acquire hand-over orders
	// it between owners, so it needs no locked instruction: a free lock costs one compare-and-swap.
	bool TryLockInline( uint32_t unThreadId )
	{
		// Only this thread ever stores its own id, so a relaxed read of it is exact.
		if ( m_unOwnerId.load( std::memory_order_relaxed ) != unThreadId )
		{
			uint32_t unFree = 0;
			if ( !m_unOwnerId.compare_exchange_strong( unFree, unThreadId, std::memory_order_acquire, std::memory_order_relaxed ) )
				return false;
		}
		m_nDepth.store( m_nDepth.load( std::memory_order_relaxed ) + 1, std::memory_order_relaxed );
		return true;
	}

	std::atomic< uint32_t > m_unOwnerId{ 0 };
	std::atomic< int32_t > m_nDepth{ 0 };
	KestrelThreadTools::CThreadMutex m_Fallback;
};
