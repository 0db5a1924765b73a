// Writer-preferring reader-writer lock: a waiting writer holds back new readers, and the pending
// readers all run once the last writer leaves. Not recursive: a holder must not take it again.
#pragma once

#include <cstdint>

#include "zuza0/threadtools_mutex.h"
#include "zuza0/threadtools_sync.h"

class CThreadRWLock
{
public:
	CThreadRWLock() = default;
	CThreadRWLock( const CThreadRWLock & ) = delete;
	CThreadRWLock &operator=( const CThreadRWLock & ) = delete;

	void LockForRead()
	{
		m_Mutex.Lock();
		if ( m_nWriters != 0 )
			WaitForRead();
		++m_nActiveReaders;
		m_Mutex.Unlock();
	}

	void UnlockRead()
	{
		m_Mutex.Lock();
		if ( --m_nActiveReaders == 0 && m_nWriters != 0 )
			m_CanWrite.Set();
		m_Mutex.Unlock();
	}

	void LockForWrite();
	void UnlockWrite();

	// Called with the mutex held; returns with it held once no writer holds or waits for the lock.
	void WaitForRead();

	int32_t GetWritersForTesting();
	int32_t GetPendingReadersForTesting();

private:
	CThreadFastMutex m_Mutex;
	CThreadEvent m_CanWrite{ false };
	CThreadEvent m_CanRead{ true };
	int32_t m_nWriters = 0;
	int32_t m_nActiveReaders = 0;
	int32_t m_nPendingReaders = 0;
};
