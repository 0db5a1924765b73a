// Thread priorities: through the optional priority library for the calling thread, else (and after
// it fails) through the scheduler policy and the nice value.
#include "zuza0/threadtools_thread.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include "zuza0/dbg.h"
#include "zuza0/threadtools_mutex.h"

namespace
{
typedef bool ( *SetCurrentThreadPriorityFn_t )( int nPriority );
typedef const char *( *GetErrorFn_t )();

constexpr int k_nMinPriority = -10;
constexpr int k_nMaxPriority = 10;

// The library's levels: low, normal, high, time-critical.
int LibraryPriorityLevel( int nPriority )
{
	// Only exactly 10 gives the top level: 10 maps to 3, 1 to 9 map to 2, 0 to 1 and negative
	// values to 0. A value above 10 fails the equality test and lands on 2.
	if ( nPriority == k_nMaxPriority )
		return 3;
	if ( nPriority > 0 )
		return 2;
	return nPriority == 0 ? 1 : 0;
}

struct PriorityLibraryFunctions_t
{
	SetCurrentThreadPriorityFn_t m_pfnSet = nullptr;
	GetErrorFn_t m_pfnGetError = nullptr;
	// Both pointers are required because a failed set goes straight on to m_pfnGetError without
	// checking it.
	bool IsAvailable() const { return m_pfnSet && m_pfnGetError; }
};

// Loaded once on first use; closed at process exit.
class CPriorityLibrary
{
public:
	~CPriorityLibrary()
	{
		m_Lock.Lock();
		if ( m_hLibrary )
			dlclose( m_hLibrary );
		m_hLibrary = nullptr;
		m_Functions = {};
		m_Lock.Unlock();
	}

	PriorityLibraryFunctions_t Get()
	{
		// A complete test pair wins before the lock is taken or the library is loaded. With either
		// pointer null, the real library is used.
		PriorityLibraryFunctions_t testing{ m_pfnSetForTesting.load(), m_pfnGetErrorForTesting.load() };
		if ( testing.IsAvailable() )
			return testing;

		m_Lock.Lock();
		if ( !m_bLoadAttempted )
		{
			// Set before the attempt, so a failed load is not retried and later calls get the
			// empty pair. The caller holds m_Lock, so the load runs once.
			m_bLoadAttempted = true;
			Load();
		}
		const PriorityLibraryFunctions_t functions = m_Functions;
		m_Lock.Unlock();
		return functions;
	}

	void SetForTesting( SetCurrentThreadPriorityFn_t pfnSet, GetErrorFn_t pfnGetError )
	{
		m_pfnSetForTesting.store( pfnSet );
		m_pfnGetErrorForTesting.store( pfnGetError );
	}

private:
	void Load()
	{
		// RTLD_NOW resolves the library's symbols here, so an unresolvable one fails the load
		// instead of a later call.
		m_hLibrary = dlopen( "libSDL3.so.0", RTLD_NOW );
		if ( !m_hLibrary )
			return;
		PriorityLibraryFunctions_t functions;
		functions.m_pfnGetError = reinterpret_cast< GetErrorFn_t >( dlsym( m_hLibrary, "SDL_GetError" ) );
		functions.m_pfnSet = reinterpret_cast< SetCurrentThreadPriorityFn_t >( dlsym( m_hLibrary, "SDL_SetCurrentThreadPriority" ) );
		// The pair is published whole or not at all. With one symbol missing, the handle stays
		// open until the destructor while callers see no library.
		if ( functions.IsAvailable() )
			m_Functions = functions;
	}

	KestrelThreadTools::CThreadMutex m_Lock;
	bool m_bLoadAttempted = false;
	void *m_hLibrary = nullptr;
	PriorityLibraryFunctions_t m_Functions;
	std::atomic< SetCurrentThreadPriorityFn_t > m_pfnSetForTesting{ nullptr };
	std::atomic< GetErrorFn_t > m_pfnGetErrorForTesting{ nullptr };
};

CPriorityLibrary &PriorityLibrary()
{
	static CPriorityLibrary s_Library;
	return s_Library;
}

bool IsCallingThread( ThreadHandle_t hThread )
{
	return hThread == 0 || pthread_equal( hThread, pthread_self() );
}

// True when the library set the caller's priority; otherwise warns (when it is there) and answers false.
bool SetWithLibrary( bool bCallingThread, int nPriority, int nLevel )
{
	const PriorityLibraryFunctions_t library = PriorityLibrary().Get();
	if ( !library.IsAvailable() )
		return false;
	// Answering false sends ThreadSetPriority on to the scheduler path, which can address another
	// thread.
	if ( !bCallingThread )
	{
		SpewMsg( "Warning: failed to set thread priority: foreign thread unsupported\n" );
		return false;
	}
	if ( library.m_pfnSet( nLevel ) )
		return true;
	const char *pchError = library.m_pfnGetError();
	SpewMsg( "Warning: failed to set thread priority: set failed for %d: %s\n", nPriority, pchError ? pchError : "" );
	return false;
}

// The scheduler part applies to any thread, the nice value (per thread on Linux) only to the caller.
bool SetWithScheduler( ThreadHandle_t hThread, int nPolicy, int nSchedPriority, int nNice )
{
	const bool bCallingThread = IsCallingThread( hThread );
	sched_param param = {};
	param.sched_priority = nSchedPriority;
	// Handle 0 means the caller here but is no handle for pthreads, so the real one is
	// substituted.
	if ( pthread_setschedparam( bCallingThread ? pthread_self() : hThread, nPolicy, &param ) != 0 )
		return false;
	// Another thread gets false even though its policy has just been changed, because its nice
	// value was not set.
	if ( !bCallingThread )
		return false;
	return setpriority( PRIO_PROCESS, 0, nNice ) == 0;
}
} // namespace

bool ThreadSetPriority( ThreadHandle_t hThread, int nPriority )
{
	if ( nPriority < k_nMinPriority || nPriority > k_nMaxPriority )
		SpewMsg( "Warning: thread priority outside allowed range %d\n", nPriority );

	if ( SetWithLibrary( IsCallingThread( hThread ), nPriority, LibraryPriorityLevel( nPriority ) ) )
		return true;

	// On Linux SCHED_RR spans 1 to 99, so priority 10 asks for 99. SCHED_OTHER spans 0 to 0, so
	// the scaling below yields 0 for the other priorities and the nice value carries the
	// difference: priority 5 becomes nice -5.
	const int nPolicy = nPriority == k_nMaxPriority ? SCHED_RR : SCHED_OTHER;
	const int nMin = sched_get_priority_min( nPolicy );
	const int nMax = sched_get_priority_max( nPolicy );
	const int nSchedPriority = nPriority == k_nMaxPriority
		? nMax
		: static_cast< int >( nMin + static_cast< double >( nMax - nMin ) / 20.0 * ( nPriority + 10 ) );
	return SetWithScheduler( hThread, nPolicy, nSchedPriority, -nPriority );
}

void ThreadSetCurrentPriorityLow()
{
	if ( SetWithLibrary( true, k_nMinPriority, LibraryPriorityLevel( k_nMinPriority ) ) )
		return;
	// Negating the minimum of -10 gives nice 10. The outcome is dropped, as the function returns
	// nothing.
	SetWithScheduler( 0, SCHED_OTHER, sched_get_priority_min( SCHED_OTHER ), -k_nMinPriority );
}

int ThreadGetPriority( ThreadHandle_t hThread )
{
	if ( !IsCallingThread( hThread ) )
	{
		SpewMsg( "Failed to get thread priority: foreign thread unsupported\n" );
		return 0;
	}
	// getpriority may return -1 as a genuine nice value, so only errno, cleared beforehand, tells
	// failure from success.
	errno = 0;
	const int nNice = getpriority( PRIO_PROCESS, 0 );
	if ( errno != 0 )
	{
		SpewMsg( "Failed to get thread priority: getpriority failed %d\n", errno );
		return 0;
	}
	// Undoes the negation made when setting: nice 10 reads back as -10. A failure also answers 0,
	// the same as normal priority.
	return -nNice;
}

void ThreadSetPriorityLibraryForTesting( bool ( *pfnSetCurrentThreadPriority )( int nPriority ), const char *( *pfnGetError )() )
{
	PriorityLibrary().SetForTesting( pfnSetCurrentThreadPriority, pfnGetError );
}
