// The tick clock that the job runtime measures run spans with (Plat_GetTicks, Plat_GetTicksPerSecond
// ticks a second), replaceable by tests so that spans of exact lengths need no sleeping.
#pragma once

#include <cstdint>

int64_t JobTicks();
// Null restores Plat_GetTicks. Set only while no job runs.
void SetJobTicksForTesting( int64_t ( *pfnTicks )() );
// Microseconds of a tick span (0 when the clock reports no frequency).
uint64_t JobTicksToMicroseconds( int64_t llTicks );
