// The job runtime's tick clock and its test replacement.
#include "common/jobs/jobclock.h"

#include <atomic>

#include "zuza0/platform.h"

namespace
{
std::atomic< int64_t ( * )() > s_pfnTicksForTesting{ nullptr };
} // namespace

int64_t JobTicks()
{
	if ( int64_t ( *pfnTicks )() = s_pfnTicksForTesting.load( std::memory_order_relaxed ) )
		return pfnTicks();
	return int64_t( Plat_GetTicks() );
}

void SetJobTicksForTesting( int64_t ( *pfnTicks )() )
{
	s_pfnTicksForTesting.store( pfnTicks, std::memory_order_relaxed );
}

uint64_t JobTicksToMicroseconds( int64_t llTicks )
{
	const uint64_t ulTicksPerSecond = Plat_GetTicksPerSecond();
	if ( ulTicksPerSecond == 0 )
		return 0;
	// In two steps: spans of hours would overflow ticks x 1,000,000.
	const uint64_t ulTicks = uint64_t( llTicks );
	return ulTicks / ulTicksPerSecond * 1000000 + ulTicks % ulTicksPerSecond * 1000000 / ulTicksPerSecond;
}
