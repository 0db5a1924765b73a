// The process-wide list of scratch buffers, shared by their allocation and their validation.
// Built on first use so that a static initialiser elsewhere may already ask for a buffer.
#pragma once

#include "raro1/utlvector.h"
#include "zuza0/threadtools_mutex.h"

struct CTempTextBufferRegistry
{
	// Frees every buffer ever handed out; runs at process exit.
	~CTempTextBufferRegistry();

	CThreadMutex m_mutex;
	CUtlVector< char * > m_vecTempTextBuffer;
};

CTempTextBufferRegistry &TempTextBufferRegistry();
