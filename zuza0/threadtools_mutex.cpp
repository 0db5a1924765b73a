// Construction of the recursive pthread mutex and the contended path of the fast mutex.
#include "zuza0/threadtools_mutex.h"

#include <cstring>

#include "zuza0/arch.h"
#include "zuza0/dbg.h"

namespace KestrelThreadTools
{
CThreadMutex::CThreadMutex()
{
	pthread_mutexattr_init( &m_Attr );
	pthread_mutexattr_settype( &m_Attr, PTHREAD_MUTEX_RECURSIVE );
	const int nError = pthread_mutex_init( &m_Mutex, &m_Attr );
	AssertMsg( nError == 0, "pthread_mutex_init failed: %s", strerror( nError ) );
}

CThreadMutex::~CThreadMutex()
{
	pthread_mutex_destroy( &m_Mutex );
	pthread_mutexattr_destroy( &m_Attr );
}
} // namespace KestrelThreadTools

void CThreadFastMutex::LockContended( uint32_t unThreadId )
{
	constexpr int k_nSpinAttempts = 1000;
	for ( int nAttempt = 0; nAttempt < k_nSpinAttempts; ++nAttempt )
	{
		Arch_SpinWaitHint();
		if ( TryLockInline( unThreadId ) )
			return;
	}

	// Threads that spun out queue here, so only one of them at a time keeps polling the owner word.
	m_Fallback.Lock();
	while ( !TryLockInline( unThreadId ) )
		Arch_SpinWaitHint();
	m_Fallback.Unlock();
}
