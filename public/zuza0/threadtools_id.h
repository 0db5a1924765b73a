// Who is running: the caller's kernel thread id, pthread handle and process id, the main-thread test
// and a liveness probe for a thread id of this process. The id is read on every lock, so it is cached
// per thread; a fork()ed child drops the cache and reads its own id again.
#pragma once

#include <cstdint>
#include <pthread.h>

// The OS handle of a thread (a pthread); 0 stands for none, or for the caller where a function says so.
typedef pthread_t ThreadHandle_t;

namespace ThreadToolsInternal
{
inline thread_local uint32_t t_unCachedThreadId = 0;
uint32_t FetchCurrentThreadId();
} // namespace ThreadToolsInternal

// Kernel thread id (gettid) of the caller.
inline uint32_t ThreadGetCurrentId()
{
	uint32_t unThreadId = ThreadToolsInternal::t_unCachedThreadId;
	return unThreadId ? unThreadId : ThreadToolsInternal::FetchCurrentThreadId();
}

ThreadHandle_t ThreadGetCurrentHandle();
int ThreadGetCurrentProcessId();

// The caller is the thread that ran static initialisation (in a fork()ed child: the thread that
// forked, when that was the main thread). Wired into the assertion handler's main-thread test.
bool ThreadInMainThread();

// The kernel still knows this thread id as a thread of this process (signal 0 is accepted).
bool ThreadIsThreadIdRunning( uint32_t unThreadId );
