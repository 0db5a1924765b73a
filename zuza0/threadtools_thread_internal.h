// Process-wide per-thread slots shared by the thread units: built on first use (and in order by a
// static initialiser), each key deleted at process exit; and the one way the thread units create a
// thread.
#pragma once

#include <pthread.h>

#include "zuza0/threadtools_local.h"

namespace ThreadToolsInternal
{
// 1 for a thread that may not block; anything else for one that may.
CThreadLocalBase &MayBlockSlot();
// The CThread whose thread procedure runs the calling thread.
CThreadLocalBase &CurrentThreadSlot();
// pthread_create, the new thread starting with the process's own file-system identity; a refusal a
// test asked for on the calling thread (ThreadRefuseCreationForTesting) stands in for the system's.
// 0, or the error the creation failed with.
int CreatePosixThread( pthread_t *pThread, const pthread_attr_t *pAttr, void *( *pfnStart )( void * ), void *pArg );
} // namespace ThreadToolsInternal
