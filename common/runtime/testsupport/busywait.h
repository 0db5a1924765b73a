// Test helper: keeps the CPU busy for a stretch of the tick clock, for tests that need real run time to
// pass inside a timed call (a sleep would hand the time to the scheduler instead of the caller).
#pragma once

#include <cstdint>

#include "zuza0/platform.h"

// Returns once at least cMicroSec have passed on the tick clock.
inline void SpinMicroSec( uint64_t cMicroSec )
{
	const uint64_t ulEnd = Plat_GetTicks() + Plat_GetTicksPerSecond() * cMicroSec / 1000000;
	while ( Plat_GetTicks() < ulEnd )
	{
	}
}
