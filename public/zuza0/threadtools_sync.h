// Waitable objects: events, full mutexes and counting semaphores on one common base. An anonymous
// object lives in this process (pthread mutex + condition on the monotonic clock). A named event or
// full mutex is a System V semaphore set that processes of the same user (or of all users) find by a
// CRC-32 of the name (and USER); a semaphore always has a private set of its own. A failed
// construction leaves the object unusable: every later call asserts and answers false.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

// Wait without a time limit.
constexpr uint32_t k_unThreadWaitInfinite = 0xFFFFFFFFu;

class CThreadSyncObject
{
public:
	CThreadSyncObject( const CThreadSyncObject & ) = delete;
	CThreadSyncObject &operator=( const CThreadSyncObject & ) = delete;

	// True when the object was signalled (event), taken (mutex) or decremented (semaphore) in time.
	bool Wait( uint32_t unMilliseconds = k_unThreadWaitInfinite );

	bool BIsUnusable() const { return !m_bInitialized; }
	// A named object: this process created its set (a full mutex: and still holds the initial
	// ownership it asked for). Always true for an anonymous object.
	bool BIsSemOwner() const { return m_nSemId == -1 || m_bSemOwner; }

	// A set nobody blocks on, last operated on by no process, by nPid, or by a process that has gone.
	static bool BIsSemaphoreUnused( int32_t nSemId, int nPid );

	int32_t GetSemaphoreIdForTesting() const { return m_nSemId; }

protected:
	CThreadSyncObject();
	~CThreadSyncObject();

	// False (after asserting) when a pthread object could not be made; the object stays unusable.
	bool InitAnonymous( bool bManualReset, bool bSignalled );
	// False (after asserting) for an object whose construction failed.
	bool AssertUsable() const;
	// Semaphore 0 of the set; errno tells why a call failed. Another process may remove a named set
	// it takes for abandoned while this object still has it open: the set is then opened again by
	// name, so every user of the name keeps meeting on one set.
	bool SemTake( bool bNoWait );
	bool SemGive( int32_t nCount );
	// Records what a named set is opened again with.
	void SetNamedSet( int32_t nSemId, bool bCreated, int nInitialValue, bool bAllUsers );
	bool AnonymousSet();
	bool AnonymousReset();
	bool AnonymousCheck();

	// A set id of -1 marks an anonymous object. The name field (4097 bytes) exists for named ones.
	char *m_pszName = nullptr;
	std::atomic< int32_t > m_nSemId = -1;
	bool m_bSemOwner = false;
	int m_nNamedInitialValue = 0;
	bool m_bNamedAllUsers = false;
	bool m_bUseUndo = false;
	pthread_mutex_t m_Mutex;
	pthread_cond_t m_Condition;
	bool m_bInitialized = false;
	bool m_bManualReset = false;
	bool m_bSignalled = false;
	int32_t m_nWakeGeneration = 0;

private:
	bool WaitAnonymous( uint32_t unMilliseconds );
	bool WaitNamed( uint32_t unMilliseconds );
	bool SemOp( short nDelta, short nFlags );
	bool BReopenRemovedSet( int32_t nRemovedSemId );
};

class CThreadEvent : public CThreadSyncObject
{
public:
	// Anonymous, not signalled.
	explicit CThreadEvent( bool bManualReset = false );
	// Named: shared with every process that makes an event of the same name and bAllUsers. Should the
	// name already exist with the other reset kind, that one is taken over (after asserting).
	CThreadEvent( const char *pszName, bool bAllUsers, bool bManualReset );

	bool Set();
	bool Reset();
	// Non-blocking test; consumes the signal of an auto-reset event.
	bool Check();
};

class CThreadFullMutex : public CThreadSyncObject
{
public:
	// A named mutex ("/..." or "X:/...") is shared between processes and released by the kernel when
	// its holder dies; only the process that creates the set takes the initial ownership.
	explicit CThreadFullMutex( bool bInitiallyOwned = false, const char *pszName = nullptr, bool bAllAccess = false, bool bInherit = false );

	// Lock with Wait; not recursive.
	bool Release();
};

class CThreadSemaphore : public CThreadSyncObject
{
public:
	// nMaxCount 0 leaves the object unusable. The maximum is checked here only, not enforced later.
	CThreadSemaphore( int32_t nInitialCount, int32_t nMaxCount );

	// Acquire with Wait.
	bool Release( int32_t nCount = 1 );
};
