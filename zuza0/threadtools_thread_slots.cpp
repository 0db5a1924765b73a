// The per-thread slots of the thread units and the queries built on them.
#include "zuza0/threadtools_thread.h"
#include "zuza0/threadtools_thread_internal.h"

#include <cstdint>

namespace ThreadToolsInternal
{
CThreadLocalBase &MayBlockSlot()
{
	static CThreadLocalBase s_Slot;
	return s_Slot;
}

CThreadLocalBase &CurrentThreadSlot()
{
	static CThreadLocalBase s_Slot;
	return s_Slot;
}
} // namespace ThreadToolsInternal

namespace
{
// Both exist before main, in this order; later users that run earlier still get them through first use.
[[maybe_unused]] const bool s_bSlotsBuilt = ( ThreadToolsInternal::MayBlockSlot(), ThreadToolsInternal::CurrentThreadSlot(), true );

constexpr uintptr_t k_unMayNotBlock = 1;
} // namespace

KestrelThreadTools::CThread *ThreadGetCurrentCThread()
{
	CThreadLocalBase &slot = ThreadToolsInternal::CurrentThreadSlot();
	if ( !slot.IsValid() )
		return nullptr;
	return static_cast< KestrelThreadTools::CThread * >( slot.Get() );
}

bool ThreadMayBlock()
{
	return reinterpret_cast< uintptr_t >( ThreadToolsInternal::MayBlockSlot().Get() ) != k_unMayNotBlock;
}

void ThreadSetMayBlock( bool bMayBlock )
{
	ThreadToolsInternal::MayBlockSlot().Set( reinterpret_cast< void * >( bMayBlock ? 0 : k_unMayNotBlock ) );
}
