// The scratch buffers: five thread-local slots hold each thread's buffers and a sixth its rotating
// index. Every buffer ever handed out is also listed in one global vector, which keeps them reachable
// until the process ends (threads that end leave theirs behind) and lets the validator claim them.
#include "common/string_misc/string_misc.h"

#include <cstdint>

#include "raro1/utlvector.h"
#include "zuza0/memalloc.h"
#include "zuza0/threadtools_local.h"
#include "zuza0/threadtools_mutex.h"

#include "common/string_misc/string_misc_internal.h"

namespace
{
constexpr int k_cTempTextBuffers = 5;
constexpr int k_cchTempTextBuffer = 1024;
const char k_szSourceFile[] = "common/string_misc/string_misc";

CThreadLocalBase &IndexSlot()
{
	static CThreadLocalBase s_slot;
	return s_slot;
}

// Built after the index slot, so at exit the buffer slots' keys go first.
CThreadLocalBase *BufferSlots()
{
	static CThreadLocalBase s_rgSlots[ k_cTempTextBuffers ];
	return s_rgSlots;
}
} // namespace

CTempTextBufferRegistry &TempTextBufferRegistry()
{
	// Never destroyed: at exit other threads may still be writing into their buffers, so the buffers
	// (and the list that keeps them reachable) last until the process is gone.
	static CTempTextBufferRegistry *s_pRegistry = new CTempTextBufferRegistry;
	return *s_pRegistry;
}

char *GetTempTextBuffer()
{
	CThreadLocalBase &indexSlot = IndexSlot();
	CThreadLocalBase *pBufferSlots = BufferSlots();

	const intptr_t nIndex = ( reinterpret_cast< intptr_t >( indexSlot.Get() ) + 1 ) % k_cTempTextBuffers;
	indexSlot.Set( reinterpret_cast< void * >( nIndex ) );

	CThreadLocalBase &bufferSlot = pBufferSlots[ nIndex ];
	if ( !bufferSlot.IsValid() )
		return static_cast< char * >( bufferSlot.Get() ); // the slot reports its own failure

	char *pchBuffer = static_cast< char * >( bufferSlot.Get() );
	if ( pchBuffer == nullptr )
	{
		CTempTextBufferRegistry &registry = TempTextBufferRegistry();
		registry.m_mutex.Lock();
		pchBuffer = static_cast< char * >( g_pMemAllocKestrel()->Alloc( k_cchTempTextBuffer, k_szSourceFile, __LINE__ ) );
		bufferSlot.Set( pchBuffer );
		registry.m_vecTempTextBuffer.Append( pchBuffer );
		registry.m_mutex.Unlock();
	}
	return pchBuffer;
}

int GetTempTextBufferSize()
{
	return k_cchTempTextBuffer;
}
