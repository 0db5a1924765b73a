// The process-wide bootstrapper version.
#include "kestrelexe/bootstrapperversion.h"

#include <atomic>

namespace
{
// Relaxed access covers this number alone: a reader gets a whole value, old or new, and no
// ordering of other memory.
std::atomic< int64_t > s_nBootstrapperVersion{ 0 };
}

extern "C" int64_t GetBootstrapperVersion()
{
	return s_nBootstrapperVersion.load( std::memory_order_relaxed );
}

void SetBootstrapperVersion( int64_t nVersion )
{
	s_nBootstrapperVersion.store( nVersion, std::memory_order_relaxed );
}
