// Helpers shared by the profiler's own files; not part of its public interface.
#pragma once

#include <cstdint>

#include "zuza0/platform.h"

// A copy of the name in a block of the global allocator.
char *QProfCopyName( const char *pszName );

namespace KestrelQProf
{
class CQProfManager;
}
// The registry behind g_QProfManager, built on first use so that no static initialiser can find it unbuilt.
KestrelQProf::CQProfManager &QProfRegistry();

// The profiler's clocks: ticks of Plat_GetTicks and seconds of Plat_FloatTime unless a test set its own.
int64_t QProfGetTicks();
double QProfFloatTime();

// Ticks of the profiler's clock in milliseconds.
inline double QProfTicksToMs( int64_t nTicks )
{
	return static_cast< double >( nTicks ) * g_flPlatMillisecondsPerTick;
}
