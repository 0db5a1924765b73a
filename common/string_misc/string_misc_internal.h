// The process-wide list of scratch buffers, shared by their allocation and their validation.
// Built on first use so that a static initialiser elsewhere may already ask for a buffer.
#pragma once

#include "raro1/utlvector.h"
#include "zuza0/threadtools_mutex.h"

// Lives until the process ends, and so does every buffer it lists.
struct CTempTextBufferRegistry
{
	CThreadMutex m_mutex;
	CUtlVector< char * > m_vecTempTextBuffer;
};

CTempTextBufferRegistry &TempTextBufferRegistry();
