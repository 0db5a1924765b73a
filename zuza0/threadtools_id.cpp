// Thread identity: the per-thread id cache, the main-thread latch and its hook into the assertion handler.
#include "zuza0/threadtools_id.h"

#include <atomic>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

#include "zuza0/dbg_hooks.h"

namespace
{
// 0 until static initialisation latches it; constant-initialised, so it is valid before any constructor.
std::atomic< uint32_t > s_unMainThreadId{ 0 };

// A fork()ed child continues on the forking thread under a new id: forget the parent's. When that
// thread was the main thread, the child's only thread takes its place.
void ForgetCachedThreadIdInChild()
{
	const uint32_t unForkingThreadId = ThreadToolsInternal::t_unCachedThreadId;
	ThreadToolsInternal::t_unCachedThreadId = 0;
	if ( unForkingThreadId != 0 && unForkingThreadId == s_unMainThreadId.load( std::memory_order_relaxed ) )
		s_unMainThreadId.store( ThreadGetCurrentId(), std::memory_order_relaxed );
}

// Static initialisation runs on the main thread; the hook replaces the handler's own guess with this test.
[[maybe_unused]] const bool s_bMainThreadLatched = ( s_unMainThreadId.store( ThreadGetCurrentId(), std::memory_order_release ), SetDbgInMainThreadHook( ThreadInMainThread ), true );
} // namespace

uint32_t ThreadToolsInternal::FetchCurrentThreadId()
{
	// Registered before the first id is cached, so no cache can outlive a fork unnoticed.
	static const int s_nAtForkResult = pthread_atfork( nullptr, nullptr, ForgetCachedThreadIdInChild );
	const uint32_t unThreadId = static_cast< uint32_t >( gettid() );
	if ( s_nAtForkResult == 0 )
		t_unCachedThreadId = unThreadId;
	return unThreadId;
}

ThreadHandle_t ThreadGetCurrentHandle()
{
	return pthread_self();
}

int ThreadGetCurrentProcessId()
{
	return static_cast< int >( getpid() );
}

bool ThreadInMainThread()
{
	// Before the latch only static initialisation runs, and that is the main thread.
	const uint32_t unMainThreadId = s_unMainThreadId.load( std::memory_order_acquire );
	return unMainThreadId == 0 || unMainThreadId == ThreadGetCurrentId();
}

bool ThreadIsThreadIdRunning( uint32_t unThreadId )
{
	if ( unThreadId == 0 )
		return false;
	return syscall( SYS_tgkill, static_cast< pid_t >( getpid() ), static_cast< pid_t >( unThreadId ), 0 ) == 0;
}
