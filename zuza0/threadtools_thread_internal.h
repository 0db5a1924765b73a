// Process-wide per-thread slots shared by the thread units: built on first use (and in order by a
// static initialiser), each key deleted at process exit.
#pragma once

#include "zuza0/threadtools_local.h"

namespace ThreadToolsInternal
{
// 1 for a thread that may not block; anything else for one that may.
CThreadLocalBase &MayBlockSlot();
// The CThread whose thread procedure runs the calling thread.
CThreadLocalBase &CurrentThreadSlot();
} // namespace ThreadToolsInternal
