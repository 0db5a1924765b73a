// Claims the scratch buffers and their list for a validation walk.
#include "common/string_misc/string_misc.h"

#include "zuza0/validator.h"

#include "common/string_misc/string_misc_internal.h"

void ValidateTempTextBuffers( CValidator &validator )
{
	CTempTextBufferRegistry &registry = TempTextBufferRegistry();
	// Held for the whole walk, because a thread adding its buffers could otherwise move the array
	// during the loop.
	registry.m_mutex.Lock();
	for ( char *pchBuffer : registry.m_vecTempTextBuffer )
		validator.ClaimMemory( pchBuffer );
	// The nested scopes put the array under the vector's memory member; each Push needs its Pop.
	validator.Push( "CUtlVector<char *>", &registry.m_vecTempTextBuffer, "g_vecTempTextBuffer" );
	validator.Push( "CUtlMemory<char *>", &registry.m_vecTempTextBuffer, "m_Memory" );
	validator.ClaimMemory( registry.m_vecTempTextBuffer.Base() );
	validator.Pop();
	validator.Pop();
	registry.m_mutex.Unlock();
}
