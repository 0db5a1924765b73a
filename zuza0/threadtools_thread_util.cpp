// Sleeping, yielding, cancelling, naming the calling thread and the one-time initialisation guard.
#include "zuza0/threadtools_thread.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "zuza0/threadtools_interlocked.h"

namespace
{
// The OS keeps 15 characters of a thread name.
constexpr size_t k_cchOSThreadName = 15;
// ThreadOnceBegin's waiters also sleep this long on every 512th turn.
constexpr uint32_t k_unOnceSleepEveryTurns = 512;
constexpr uint64_t k_ulOnceSleepUs = 500;

// A signal handler that interrupts the sleep does not shorten it. Not address-sanitized: a thread
// cancelled in its sleep (CThread::Terminate) unwinds from inside the C library, past this frame, and
// the sanitizer's runtime stumbles over the red zones such a frame leaves behind.
__attribute__( ( no_sanitize( "address" ) ) ) void SleepFor( time_t nSeconds, long nNanoseconds )
{
	timespec request = { nSeconds, nNanoseconds };
	timespec remaining;
	while ( nanosleep( &request, &remaining ) != 0 && errno == EINTR )
		request = remaining;
}
} // namespace

void ThreadSleep( uint32_t unMilliseconds )
{
	if ( unMilliseconds == 0 )
	{
		sched_yield();
		return;
	}
	SleepFor( static_cast< time_t >( unMilliseconds / 1000 ), static_cast< long >( unMilliseconds % 1000 ) * 1000000L );
}

void ThreadSleepNoYield( uint32_t unMilliseconds )
{
	usleep( static_cast< useconds_t >( unMilliseconds ) * 1000u );
}

void ThreadSleepMicroseconds( uint64_t ulMicroseconds )
{
	SleepFor( static_cast< time_t >( ulMicroseconds / 1000000u ), static_cast< long >( ulMicroseconds % 1000000u ) * 1000L );
}

void ThreadYield()
{
	sched_yield();
}

bool ThreadCancel( ThreadHandle_t hThread )
{
	return pthread_cancel( hThread ) == 0;
}

void ThreadSetCurrentName( const char *pszName )
{
	if ( !pszName )
		return;
	char szName[ k_cchOSThreadName + 1 ];
	strncpy( szName, pszName, k_cchOSThreadName );
	szName[ k_cchOSThreadName ] = '\0';
	pthread_setname_np( pthread_self(), szName );
}

bool ThreadOnceBegin( int32_t volatile *pState )
{
	if ( ThreadInterlockedAssignIf( pState, -1, 0 ) )
		return true;
	for ( uint32_t unTurn = 1; __atomic_load_n( pState, __ATOMIC_ACQUIRE ) != 1; ++unTurn )
	{
		Arch_SpinWaitHint();
		if ( unTurn % k_unOnceSleepEveryTurns == 0 )
			ThreadSleepMicroseconds( k_ulOnceSleepUs );
	}
	return false;
}
