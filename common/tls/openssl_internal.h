// What the TLS units share inside the library: their log lines and profiler group, a scoped hold of a
// CThreadMutex, and the text of the calling thread's first queued OpenSSL error.
#pragma once

#include <cstddef>

#include "zuza0/threadtools_mutex.h"

constexpr int k_nBudgetGroupTLS = 7; // "Encryption"

// A line in the "network" group. bAlways shows it whatever the group's levels.
void LogTLS( bool bAlways, int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... ) __attribute__( ( format( printf, 4, 5 ) ) );

// The first queued error's text ("" when the queue is empty); the queue itself is left as it is.
const char *PeekOpenSSLErrorText( char *pchBuf, size_t cchBuf );

class CScopedMutexLock
{
public:
	explicit CScopedMutexLock( CThreadMutex &mutex ) : m_mutex( mutex ) { m_mutex.Lock(); }
	~CScopedMutexLock() { m_mutex.Unlock(); }
	CScopedMutexLock( const CScopedMutexLock & ) = delete;
	CScopedMutexLock &operator=( const CScopedMutexLock & ) = delete;

private:
	CThreadMutex &m_mutex;
};
