// The writer side and the reader slow path of the reader-writer lock.
#include "zuza0/threadtools_rwlock.h"

// Waiting readers stay blocked until no writer holds or awaits the lock, with both sides counted
// under one mutex.
void CThreadRWLock::WaitForRead()
{
	++m_nPendingReaders;
	do
	{
		// UnlockWrite needs the mutex to signal, so sleeping with it held would deadlock.
		m_Mutex.Unlock();
		m_CanRead.Wait();
		m_Mutex.Lock();
	} while ( m_nWriters != 0 );
	--m_nPendingReaders;
}

void CThreadRWLock::LockForWrite()
{
	m_Mutex.Lock();
	// Sampled before the increment, or a writer would wait for itself.
	const bool bMustWait = m_nWriters != 0 || m_nActiveReaders != 0;
	++m_nWriters;
	m_CanRead.Reset();
	m_Mutex.Unlock();
	if ( bMustWait )
		m_CanWrite.Wait();
}

void CThreadRWLock::UnlockWrite()
{
	m_Mutex.Lock();
	// Going from 2 to 1 signals a writer; pending readers sleep on until 0.
	if ( --m_nWriters > 0 )
		m_CanWrite.Set();
	else if ( m_nPendingReaders != 0 )
		m_CanRead.Set();
	m_Mutex.Unlock();
}

int32_t CThreadRWLock::GetWritersForTesting()
{
	m_Mutex.Lock();
	const int32_t nWriters = m_nWriters;
	m_Mutex.Unlock();
	return nWriters;
}

int32_t CThreadRWLock::GetPendingReadersForTesting()
{
	m_Mutex.Lock();
	const int32_t nPending = m_nPendingReaders;
	m_Mutex.Unlock();
	return nPending;
}
