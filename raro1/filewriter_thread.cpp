// The file-writer thread: queue, start-or-wake, run loop, registered writers, shutdown at exit and
// across fork, and validation.
#include "raro1/filewriter.h"
#include "raro1/filewriter_internal.h"

#include <cstdlib>
#include <memory>
#include <pthread.h>

#include "zuza0/dbg.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/validator.h"

namespace
{
// Guards the creation of the process-wide thread object and its replacement in a forked child.
pthread_mutex_t s_CreateLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic< CFileWriterThread * > s_pFileWriterThread{ nullptr };
// A forked child's copies of the parent's thread objects: never run (their work is the parent's) and
// never freed (their locks may have been held by threads the child does not have).
CFileWriterThread *s_pForkOrphans = nullptr;

// Waits of 10 ms at shutdown: for the queue to drain (an explicit shutdown, process exit), then for
// the thread to end.
constexpr uint32_t k_unWaitStepMs = 10;
constexpr uint32_t k_unPendingWaits = 6000;
constexpr uint32_t k_unPendingWaitsAtExit = 100;
constexpr uint32_t k_unEndWaits = 1000;
std::atomic< uint32_t > s_unPendingWaitsAtExit{ k_unPendingWaitsAtExit };
std::atomic< uint32_t > s_unEndWaits{ k_unEndWaits };

void ShutdownAtExit()
{
	// The object stays: destructors that run later may still close writers, and find it refusing work.
	if ( CFileWriterThread *pThread = s_pFileWriterThread.load( std::memory_order_acquire ) )
		pThread->Shutdown( s_unPendingWaitsAtExit.load(), true );
}

void ForkPrepare()
{
	pthread_mutex_lock( &s_CreateLock );
}

void ForkParent()
{
	pthread_mutex_unlock( &s_CreateLock );
}

void ForkChild()
{
	if ( CFileWriterThread *pParentCopy = s_pFileWriterThread.exchange( nullptr ) )
	{
		pParentCopy->m_pNextForkOrphan = s_pForkOrphans;
		s_pForkOrphans = pParentCopy;
	}
	pthread_mutex_unlock( &s_CreateLock );
}
} // namespace

CFileWriterThread *StaticFileWriterThread()
{
	if ( CFileWriterThread *pThread = s_pFileWriterThread.load( std::memory_order_acquire ) )
		return pThread;

	pthread_mutex_lock( &s_CreateLock );
	CFileWriterThread *pThread = s_pFileWriterThread.load( std::memory_order_acquire );
	if ( !pThread )
	{
		static bool s_bHooksInstalled = false;
		if ( !s_bHooksInstalled )
		{
			s_bHooksInstalled = true;
			pthread_atfork( ForkPrepare, ForkParent, ForkChild );
			atexit( ShutdownAtExit );
		}
		pThread = new CFileWriterThread;
		s_pFileWriterThread.store( pThread, std::memory_order_release );
	}
	pthread_mutex_unlock( &s_CreateLock );
	return pThread;
}

CFileWriterThread::CFileWriterThread()
{
	SetName( "CFileWriterThread" );
}

CFileWriterThread::~CFileWriterThread()
{
	Shutdown( s_unPendingWaitsAtExit.load(), true );
}

bool CFileWriterThread::BQueueItem( CFileWriterWorkItem *pItem, uint32_t *punTicket )
{
	// The exiting test and the push happen under the lock, so nothing is pushed after Shutdown
	// decided that the queue is complete.
	m_Mutex.Lock();
	if ( BIsExiting() )
	{
		m_Mutex.Unlock();
		delete pItem;
		return false;
	}
	m_nPending.fetch_add( 1, std::memory_order_acq_rel );
	m_queueItemsPending.PushItem( pItem );
	StartOrWake();
	// Wraps to 0 after 2^32 items; the item is queued all the same.
	const uint32_t unTicket = m_unInCounter.fetch_add( 1, std::memory_order_acq_rel ) + 1;
	// No thread could be started (the system refused it; Start logged why): the queue runs here,
	// rather than only at shutdown while its writers wait for it.
	const bool bRunHere = !m_bThreadRunning && !m_bRunningHere;
	if ( bRunHere )
		m_bRunningHere = true;
	m_Mutex.Unlock();
	if ( punTicket )
		*punTicket = unTicket;
	if ( bRunHere )
		RunQueueHere();
	return true;
}

void CFileWriterThread::RunQueueHere()
{
	// One caller at a time runs the queue, in queue order; an item queued meanwhile is its too, as
	// pushes and the last look at the count both happen under the lock.
	for ( ;; )
	{
		while ( BRunNextItem() )
		{
		}
		m_Mutex.Lock();
		if ( m_nPending.load( std::memory_order_acquire ) == 0 )
		{
			m_bRunningHere = false;
			m_Mutex.Unlock();
			return;
		}
		m_Mutex.Unlock();
	}
}

void CFileWriterThread::StartOrWake()
{
	m_Mutex.Lock();
	if ( !BIsExiting() && m_nPending.load( std::memory_order_acquire ) > 0 )
	{
		if ( m_bThreadRunning )
		{
			m_Event.Set();
		}
		else if ( !m_bRunningHere )
		{
			// The previous run decided to end under this lock and touches nothing shared any more.
			Join();
			m_bThreadRunning = Start( k_unStackSize );
		}
	}
	m_Mutex.Unlock();
}

bool CFileWriterThread::BRegisterWriter( const CFileWriter *pWriter )
{
	m_Mutex.Lock();
	const bool bRegistered = !BIsExiting();
	if ( bRegistered )
		m_vecRegisteredWriters.Append( pWriter );
	m_Mutex.Unlock();
	return bRegistered;
}

void CFileWriterThread::UnregisterWriter( const CFileWriter *pWriter )
{
	m_Mutex.Lock();
	if ( !BIsExiting() )
	{
		m_vecRegisteredWriters.FindAndFastRemove( pWriter );
		if ( m_vecRegisteredWriters.Count() == 0 )
			m_Event.Set();
	}
	m_Mutex.Unlock();
}

bool CFileWriterThread::BIsRegistered( const CFileWriter *pWriter )
{
	m_Mutex.Lock();
	const bool bRegistered = m_vecRegisteredWriters.HasElement( pWriter );
	m_Mutex.Unlock();
	return bRegistered;
}

bool CFileWriterThread::BRunNextItem()
{
	CFileWriterWorkItem *pItem = nullptr;
	if ( !m_queueItemsPending.PopItem( &pItem ) )
		return false;
	m_nPending.fetch_sub( 1, std::memory_order_acq_rel );
	// Owned here so that a thread cancelled inside Execute frees the item as it unwinds.
	std::unique_ptr< CFileWriterWorkItem > pOwned( pItem );
	pItem->Execute();
	pOwned.reset();
	m_unOutCounter.fetch_add( 1, std::memory_order_acq_rel );
	return true;
}

int CFileWriterThread::Run()
{
	for ( ;; )
	{
		if ( BRunNextItem() )
			continue;

		// Work is pushed under the lock, so an empty count seen here cannot miss a push: a later one
		// finds m_bThreadRunning false and starts a new run.
		m_Mutex.Lock();
		const bool bIdle = m_nPending.load( std::memory_order_acquire ) == 0;
		if ( bIdle && ( BIsExiting() || m_vecRegisteredWriters.Count() == 0 ) )
		{
			m_bThreadRunning = false;
			m_Mutex.Unlock();
			return 0;
		}
		m_Mutex.Unlock();
		if ( bIdle )
			m_Event.Wait();
	}
}

void CFileWriterThread::Shutdown( uint32_t unPendingWaits, bool bAtExit )
{
	m_Mutex.Lock();
	m_bExiting.store( true, std::memory_order_release );
	m_Mutex.Unlock();
	m_Event.Set();

	// A thread stuck in a write (a full pipe, a hung file system) must not hold the process: the
	// queue gets a bounded time to drain, the thread a bounded time to end.
	for ( uint32_t n = 0; n < unPendingWaits && m_nPending.load( std::memory_order_acquire ) > 0 && BThreadRunning(); ++n )
	{
		m_Event.Set();
		ThreadSleep( k_unWaitStepMs );
	}
	if ( BThreadRunning() && m_nPending.load( std::memory_order_acquire ) > 0 )
		AssertMsg( false, "m_queueItemsPending.Count() == 0" );
	m_Event.Set();
	if ( Join( s_unEndWaits.load() * k_unWaitStepMs ) )
	{
		m_Mutex.Lock();
		m_bThreadRunning = false;
		m_Mutex.Unlock();
		// Work that no thread ran (none could be started) runs here.
		while ( BRunNextItem() )
		{
		}
	}
	else if ( bAtExit )
	{
		// Nothing is left to wait for the thread: it is cancelled in its write, and what it had not
		// written stays unwritten.
		Terminate();
		m_Mutex.Lock();
		m_bThreadRunning = false;
		m_Mutex.Unlock();
	}

	const uint32_t m_unInCounter = this->m_unInCounter.load();
	const uint32_t m_unOutCounter = this->m_unOutCounter.load();
	Assert( m_unInCounter == m_unOutCounter );
	if ( m_unInCounter != m_unOutCounter )
		SpewWarning( "CFileWriterThread: %u queued writes were not written at shutdown\n", m_unInCounter - m_unOutCounter );
}

bool CFileWriterThread::BThreadRunning()
{
	m_Mutex.Lock();
	const bool bRunning = m_bThreadRunning;
	m_Mutex.Unlock();
	return bRunning;
}

void SetFileWriterShutdownWaitsForTesting( uint32_t unPendingWaitsAtExit, uint32_t unEndWaits )
{
	s_unPendingWaitsAtExit.store( unPendingWaitsAtExit ? unPendingWaitsAtExit : k_unPendingWaitsAtExit );
	s_unEndWaits.store( unEndWaits ? unEndWaits : k_unEndWaits );
}

void CFileWriterThread::SetCountersForTesting( uint32_t unValue )
{
	m_unInCounter.store( unValue );
	m_unOutCounter.store( unValue );
}

void CFileWriterThread::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CFileWriterThread", this, pchName );
	m_Mutex.Lock();
	validator.ClaimMemory( m_vecRegisteredWriters.Base() );
	// Queued items are walked only while no thread runs them; producers wait for the lock.
	if ( !m_bThreadRunning )
	{
		validator.ClaimAlignedMemory( m_queueItemsPending.GetHeadNode() );
		for ( TSLNodeBase_t *pNode = m_queueItemsPending.GetFirstNode(); pNode && pNode != m_queueItemsPending.EndMarker();
			  pNode = pNode->Next )
		{
			validator.ClaimAlignedMemory( pNode );
			CFileWriterWorkItem *pItem = reinterpret_cast< TSListInternal::Node_t< CFileWriterWorkItem * > * >( pNode )->m_Element;
			if ( pItem )
				pItem->Validate( validator, "static_cast<Node_t*>(pNode)->elem" );
		}
	}
	m_Mutex.Unlock();
	validator.Pop();
}

void UnregisterFileWriter( const CFileWriter *pWriter )
{
	StaticFileWriterThread()->UnregisterWriter( pWriter );
}

uint32_t GetFileWriterThreadCompletedCount()
{
	return StaticFileWriterThread()->GetCompletedCount();
}

void ShutdownFileWriterThread()
{
	StaticFileWriterThread()->Shutdown( k_unPendingWaits, false );
}

void ValidateFileWriterThread( CValidator &validator )
{
	StaticFileWriterThread()->Validate( validator, "StaticFileWriterThread()" );
}
