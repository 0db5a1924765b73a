// The scratch buffers: five thread-local slots hold each thread's buffers and a sixth its rotating
// index. Every buffer ever handed out is also listed in one global vector, so the process can free
// them at exit (threads that end leave theirs behind) and the validator can claim them.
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

CTempTextBufferRegistry::~CTempTextBufferRegistry()
{
	m_mutex.Lock();
	for ( char *pchBuffer : m_vecTempTextBuffer )
		g_pMemAllocKestrel()->Free( pchBuffer, k_szSourceFile, __LINE__ );
	m_vecTempTextBuffer.Purge();
	m_mutex.Unlock();
}

CTempTextBufferRegistry &TempTextBufferRegistry()
{
	static CTempTextBufferRegistry s_registry;
	return s_registry;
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
