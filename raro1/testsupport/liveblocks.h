// Test helper: the blocks the allocator holds right now, so a test can check that what it made is freed.
#pragma once

#include <cstdint>

#include "zuza0/memalloc.h"

inline int64_t LiveBlocks()
{
	return g_pMemAllocKestrel()->GetBlocksAllocated();
}
