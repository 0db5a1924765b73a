// Locks, events, thread-local slots and atomic operations shared by every thread of the system.
// Include this one header; the pieces live in threadtools_*.h.
#pragma once

#include "zuza0/threadtools_id.h"
#include "zuza0/threadtools_interlocked.h"
#include "zuza0/threadtools_local.h"
#include "zuza0/threadtools_mutex.h"
#include "zuza0/threadtools_rwlock.h"
#include "zuza0/threadtools_sync.h"
