// The completion-port manager: association table, queueing and posting, the workers, performing the
// socket operations, and closing.
#include "common/runtime/completionportmanager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/logging/logger.h"
#include "raro1/convar.h"
#include "stat.h"
#include "zuza0/crashhandler.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/validator.h"

namespace
{
// These bits live in the table entry's nFlags and are read and changed under m_AssocLock.
// Processing admits one worker per descriptor; Finalizing and Closed also make BQueueLocked refuse
// new records.
constexpr uint32_t k_nAssocProcessing = 0x1; // a worker is processing the descriptor
constexpr uint32_t k_nAssocFinalizing = 0x2; // a close waits for that processing to end
constexpr uint32_t k_nAssocClosed = 0x4;     // no new operations until associated again

// Any of these wakes every pending operation so that it meets the error.
constexpr uint32_t k_unEpollErrorEvents = EPOLLERR | EPOLLHUP | EPOLLRDHUP;
// 1000 rounds of 10 ms give CloseHandle roughly ten seconds at most. Rounds can end sooner,
// because the event it waits on is shared by all descriptors.
constexpr int k_cDefaultFinalizeWaitRounds = 1000;
constexpr uint32_t k_unFinalizeWaitStepMs = 10;
constexpr uint32_t k_unStartWaitStepMs = 10;
// The transports' types whose records own a receive buffer.
constexpr int32_t k_nIOTypeOwnedBufferFirst = 11;
constexpr int32_t k_nIOTypeOwnedBufferLast = 12;

// Consulted when Start() is passed -1; a value below 1 still yields one worker.
ConVar nIOCPThreadCount( "@nIOCPThreadCount", "1" );

// The entry this worker thread is processing, -1 outside: a callback that closes its own descriptor
// must not wait for the processing it is part of.
thread_local int t_nProcessingAssocIdx = -1;

// The file layer keeps the hooks the constructor installs; a file closed by a later static destructor
// must not reach a destroyed manager.
std::atomic< bool > s_bManagerAlive{ false };

// Scoped hold on the table mutex that can be let go in between, as CloseHandle does while it
// waits. The destructor unlocks unconditionally, so every Unlock() needs a matching Lock() before
// the scope ends.
class CAssocLock
{
public:
	explicit CAssocLock( CThreadMutex &mutex ) : m_mutex( mutex ) { m_mutex.Lock(); }
	~CAssocLock() { m_mutex.Unlock(); }
	CAssocLock( const CAssocLock & ) = delete;
	CAssocLock &operator=( const CAssocLock & ) = delete;
	void Unlock() { m_mutex.Unlock(); }
	void Lock() { m_mutex.Lock(); }

private:
	CThreadMutex &m_mutex;
};

// EAGAIN and EINPROGRESS leave an operation pending (EINTR too: the readiness is still there).
bool BFinishWithError( int nError, uint32_t *punError )
{
	// On false *punError stays untouched and the caller leaves the record in its list for the next
	// readiness.
	if ( nError == EAGAIN || nError == EWOULDBLOCK || nError == EINPROGRESS || nError == EINTR )
		return false;
	*punError = uint32_t( nError );
	return true;
}

// Prepares an accepted socket when no hook is installed: makes it non-blocking and applies the
// requested buffer sizes. Returns 0 or an errno value; on failure the socket is left open, and
// CompleteAccept closes it.
int DefaultAcceptedSocket( int hNewSocket, const CompletionData_t *pCompletionData )
{
	const int nFlags = fcntl( hNewSocket, F_GETFL );
	if ( nFlags < 0 || fcntl( hNewSocket, F_SETFL, nFlags | O_NONBLOCK ) != 0 )
		return errno;
	const int rgnOptions[] = { SO_RCVBUF, SO_SNDBUF };
	const uint32_t rgcubSizes[] = { pCompletionData->SocketAcceptEx.cubRecvBuffer, pCompletionData->SocketAcceptEx.cubSendBuffer };
	for ( int i = 0; i < 2; ++i )
	{
		// A size of 0 keeps the system's default. A size too large for int turns negative here and
		// is skipped the same way.
		const int nSize = int( rgcubSizes[ i ] );
		if ( nSize > 0 && setsockopt( hNewSocket, SOL_SOCKET, rgnOptions[ i ], &nSize, sizeof( nSize ) ) != 0 )
			return errno;
	}
	return 0;
}

// close() may overwrite errno, so the caller's value is saved around it.
void CloseQuietly( int fd )
{
	const int nSavedErrno = errno;
	close( fd );
	errno = nSavedErrno;
}
} // namespace

// The workers and the file layer's hooks are static functions without an instance argument; they
// reach the manager through this object.
CCompletionPortManager g_CompletionPortManager;

CCompletionPortManager::CCompletionPortManager() : m_cFinalizeWaitRounds( k_cDefaultFinalizeWaitRounds )
{
	// Linux ignores the size but demands that it be greater than zero.
	m_nPollFd = epoll_create( 8 );
	Assert( m_nPollFd >= 0 );
	// In semaphore mode a read takes exactly 1 off the counter, so three posts satisfy three
	// reads. Without it the first read would return 3 and reset the counter, and the second would
	// block.
	m_nPostFd = eventfd( 0, EFD_SEMAPHORE );
	Assert( m_nPostFd >= 0 );
	{
		// The eventfd gets a table entry like a socket, so posted records use the same list,
		// arming and worker path as socket operations.
		CAssocLock lock( m_AssocLock );
		const int nAssocIdx = m_AssocHandles.InsertOrReplace( m_nPostFd, SAssocEntry() ).m_iNode;
		m_AssocHandles[ nAssocIdx ].nFd = m_nPostFd;
		// Armed only while records are posted.
		epoll_event event = {};
		// Events carry the table index, not the descriptor. Entries are not removed before the
		// destructor purges the table, so an index held by epoll keeps naming the same entry.
		event.data.u64 = uint64_t( nAssocIdx );
		if ( epoll_ctl( m_nPollFd, EPOLL_CTL_ADD, m_nPostFd, &event ) != 0 )
			AssertMsg( false, "epoll_ctl for m_nPostFD failed with error %d", errno );
	}
	// Set once the descriptors and the table are ready and before the hooks go in, since the hooks
	// test it first.
	s_bManagerAlive.store( true, std::memory_order_release );
	SetFioAsyncEnqueueHook( FioEnqueueHook );
	SetFioAsyncFinalizeHook( FioFinalizeHook );
}

CCompletionPortManager::~CCompletionPortManager()
{
	s_bManagerAlive.store( false, std::memory_order_release );
	if ( m_nPollFd >= 0 )
		close( m_nPollFd );
	m_nPollFd = -1;
	if ( m_nPostFd >= 0 )
		close( m_nPostFd );
	m_nPostFd = -1;
	m_AssocHandles.Purge();
}

// ---------------------------------------------------------------------------------------------
// Workers

bool CCompletionPortManager::Start( int cThreads )
{
	// Calls are counted. The one that raises the count from 0 creates the workers; the others
	// return true at once, possibly before those workers are running.
	if ( m_cStartCount.fetch_add( 1, std::memory_order_acq_rel ) > 0 )
		return true;
	if ( cThreads == -1 )
		cThreads = nIOCPThreadCount.GetInt();
	if ( cThreads < 1 )
		cThreads = 1;
	// Holds the number asked for; m_vecWorkerThreads holds the threads that really came into
	// being.
	m_cWorkerThreads = cThreads;
	m_WorkerEvent.Reset();
	for ( int i = 0; i < cThreads; ++i )
	{
		if ( ThreadHandle_t hThread = ThreadCreate( WorkerThreadEntry, reinterpret_cast< void * >( intptr_t( i ) ), nullptr ) )
		{
			m_vecWorkerThreads.Append( hThread );
			continue;
		}
		const int nError = errno;
		LogEventNoContext( nullptr, 0, k_ESpewGeneric, SPEW_WARNING, 1, 1, "Completion-port worker %d of %d could not be created: %s (errno %d)\n", i + 1,
			cThreads, strerror( nError ), nError );
	}
	// A thread that could not be created is not waited for.
	while ( m_cRunningWorkers.load( std::memory_order_acquire ) < m_vecWorkerThreads.Count() )
		m_WorkerEvent.Wait( k_unStartWaitStepMs );
	// One worker is enough to count as started, even if others could not be created.
	if ( m_vecWorkerThreads.Count() > 0 )
		return true;
	// Started without a worker, every operation would wait for ever: it stays unstarted instead.
	m_cStartCount.store( 0, std::memory_order_release );
	return false;
}

// Undoes one Start(). With two starts outstanding, the first Stop() lowers the count from 2 to 1
// and leaves the workers running; the next one ends and joins them.
void CCompletionPortManager::Stop()
{
	if ( m_cStartCount.load( std::memory_order_acquire ) > 1 )
	{
		m_cStartCount.fetch_sub( 1, std::memory_order_acq_rel );
		return;
	}
	Assert( m_cStartCount > 0 );
	m_WorkerEvent.Reset();
	// One stop record at a time: each ends exactly one worker, so none is left to end a worker of the
	// next start. The event may still hold a worker's start signal, so the count tells when one ended.
	for ( int cRunning = m_cRunningWorkers.load( std::memory_order_acquire ); cRunning > 0; )
	{
		// A record without a callback is the stop record: DispatchCompletedItem frees it and
		// returns false, which ends the loop of the worker that took it. It joins the tail of the
		// posted list, so records posted earlier are called back first.
		PostCompletion( AllocCompletionData( 0, nullptr, -1, 0 ) );
		while ( m_cRunningWorkers.load( std::memory_order_acquire ) >= cRunning )
			m_WorkerEvent.Wait( k_unThreadWaitInfinite );
		cRunning = m_cRunningWorkers.load( std::memory_order_acquire );
	}
	// The workers are joinable threads: an ended worker keeps its stack until it is joined.
	for ( ThreadHandle_t hThread : m_vecWorkerThreads )
		pthread_join( hThread, nullptr );
	// Start() compares the running workers with this vector's count, so handles of ended threads
	// must not stay in it.
	m_vecWorkerThreads.Purge();
	m_cStartCount.store( 0, std::memory_order_release );
}

// Thread entry point: WorkerProc is handed to the crash handler's context instead of being called
// directly.
uint32_t CCompletionPortManager::WorkerThreadEntry( void *pParam )
{
	CatchAndWriteContext_t context;
	context.Set( WorkerProc, pParam );
	return 0;
}

void CCompletionPortManager::WorkerProc( void * )
{
	CCompletionPortManager &manager = g_CompletionPortManager;
	// fetch_add returns the count before the increment, so the first worker becomes number 0. The
	// increment precedes the signal because Start() rechecks the count when it wakes.
	const int nPosition = manager.m_cRunningWorkers.fetch_add( 1, std::memory_order_acq_rel );
	manager.m_WorkerEvent.Set();
	// The text takes 12 characters, which leaves room for seven digits and the terminator;
	// snprintf cuts anything longer.
	char szName[ 20 ];
	snprintf( szName, sizeof( szName ), "IOCP Thread %u", unsigned( nPosition ) );
	ThreadSetCurrentName( szName );

	manager.IOCPWorkerThread();

	ThreadSetCurrentName( "IOCP Thread" );
	// The count falls before the signal, so a Stop() woken by it sees the lower number. Signalling
	// first could wake it too early, with no further signal to end its unlimited wait.
	manager.m_cRunningWorkers.fetch_sub( 1, std::memory_order_acq_rel );
	manager.m_WorkerEvent.Set();
}

void CCompletionPortManager::IOCPWorkerThread()
{
	// One buffer serves the whole loop and is freed on the single way out below it.
	epoll_event *pEvent = static_cast< epoll_event * >( g_pMemAllocKestrel()->Alloc( sizeof( epoll_event ), __FILE__, __LINE__ ) );
	for ( ;; )
	{
		// Taking one event per call leaves other ready descriptors to other workers while this one
		// is busy in a callback.
		const int cEvents = epoll_wait( m_nPollFd, pEvent, 1, -1 );
		if ( cEvents < 0 )
		{
			const int nError = errno;
			if ( nError == EINTR )
				continue;
			// The destructor sets the descriptor to -1, in which case the worker ends without a
			// message. Other errors are logged, and they end the worker too.
			if ( m_nPollFd >= 0 )
				LogEventNoContext( nullptr, 0, k_ESpewGeneric, SPEW_WARNING, 1, 1, "epoll_wait() failed: %d\n", nError );
			break;
		}
		if ( cEvents == 0 )
			continue;
		// False comes back after a stop record and ends this worker.
		if ( !ProcessAssocEntry( int( pEvent->data.u64 ), pEvent->events ) )
			break;
	}
	g_pMemAllocKestrel()->Free( pEvent, __FILE__, __LINE__ );
}

// Handles one event for a table entry: claims the entry under the lock, walks the pending list
// with the lock released, unlinks and calls back what finished, then re-arms for what stayed.
// Returns false once a stop record was met, otherwise true.
bool CCompletionPortManager::ProcessAssocEntry( int nAssocIdx, uint32_t unEvents )
{
	int fd;
	CompletionData_t *pHead;
	CompletionData_t *pTail;
	uint32_t unGeneration;
	{
		CAssocLock lock( m_AssocLock );
		Assert( m_AssocHandles.IsValidIndex( nAssocIdx ) );
		if ( !m_AssocHandles.IsValidIndex( nAssocIdx ) )
			return true;
		SAssocEntry &entry = m_AssocHandles[ nAssocIdx ];
		// The one-shot arming means this event is consumed; whoever holds the entry re-arms it.
		if ( entry.nFlags & ( k_nAssocProcessing | k_nAssocFinalizing | k_nAssocClosed ) )
			return true;
		// From here to the end of the function no other worker enters this entry, so the list can
		// be walked without holding the lock. Others may still append behind the tail.
		entry.nFlags |= k_nAssocProcessing;
		t_nProcessingAssocIdx = nAssocIdx;
		fd = entry.nFd;
		pHead = entry.pPending;
		pTail = entry.pPendingTail;
		// Emptied so that the next arming is built from the records that stay plus those
		// BQueueLocked adds in the meantime; flags of finished records drop out.
		entry.nPollFlags = 0;
		// CloseHandle raises this number when it takes the list. A different value later means the
		// records seen here belong to the close.
		unGeneration = entry.unCloseGeneration;
	}

	// EPOLLHUP alone, for example, is 0x10 and becomes 0x15 with EPOLLIN (0x1) and EPOLLOUT (0x4),
	// so records waiting for either direction are tried.
	uint32_t unReady = unEvents;
	if ( unReady & k_unEpollErrorEvents )
		unReady |= EPOLLIN | EPOLLOUT;

	// Union of the flags of the records that stay in the list, used for the re-arm at the end.
	uint32_t unCollected = 0;
	// Last record left in the list; removing a later one relinks through it. While it is null, the
	// removed record is the head.
	CompletionData_t *pPrevStaying = nullptr;
	bool bKeepWorker = true;
	CompletionData_t *pUnvisited = nullptr; // behind a stop record
	// Records queued after the take (linked behind pTail) wait for the next round.
	for ( CompletionData_t *pRecord = pHead; pRecord; )
	{
		{
			// A close whose wait ran out took the list: its records are no longer this worker's.
			CAssocLock lock( m_AssocLock );
			if ( m_AssocHandles[ nAssocIdx ].unCloseGeneration != unGeneration )
				break;
		}
		const bool bLast = pRecord == pTail;
		uint32_t cubTransferred = 0;
		uint32_t unError = 0;
		bool bFinished;
		if ( ( pRecord->nPollFlags & unReady ) == 0 )
			bFinished = false;
		else if ( fd == m_nPostFd )
		{
			// Each posted record takes one count. The eventfd blocks at zero, so a worker that
			// reaches a record before PostCompletion has written its count waits here for that
			// write.
			uint64_t ulValue;
			if ( read( m_nPostFd, &ulValue, sizeof( ulValue ) ) != sizeof( ulValue ) )
				AssertMsg( false, "Unable to decrement IOCP eventfd, error %d", errno );
			// The poster already knew the outcome; other posted records complete with zero bytes
			// and no error.
			if ( pRecord->bPostedResult )
			{
				unError = pRecord->unPostedError;
				cubTransferred = pRecord->cubPostedTransferred;
			}
			bFinished = true;
		}
		else
		{
			// Suppose two receives wait for EPOLLIN and a send for EPOLLOUT, with both ready. If
			// the first receive meets EAGAIN, EPOLLIN leaves unReady: the second receive is
			// skipped, but the send is still tried.
			bFinished = CompletePendingIo( pRecord, &cubTransferred, &unError );
			// Later records waiting for the same readiness stay too, so they keep their order.
			if ( !bFinished )
				unReady &= ~pRecord->nPollFlags;
		}

		if ( !bFinished )
		{
			unCollected |= pRecord->nPollFlags;
			pPrevStaying = pRecord;
			// The walk ends at the tail noted at the start, even if more records have been linked
			// behind it since.
			pRecord = bLast ? nullptr : pRecord->pNext;
			continue;
		}

		CompletionData_t *pAfter;
		{
			CAssocLock lock( m_AssocLock );
			// Checked again because the operation ran without the lock, and a close may have given
			// up waiting meanwhile.
			if ( m_AssocHandles[ nAssocIdx ].unCloseGeneration != unGeneration )
				break;
			// CloseHandle sets the closed bit and raises the generation under one hold of the
			// lock, so an unchanged generation implies an entry that is not closed.
			Assert( ( m_AssocHandles[nAssocIdx].nFlags & k_nAssocClosed ) == 0 );
			SAssocEntry &entry = m_AssocHandles[ nAssocIdx ];
			// The close takes the rest, this record included, and completes it with its own error.
			if ( entry.nFlags & k_nAssocFinalizing )
				break;
			// Noted before the callback runs, because the callback may free the record.
			pAfter = bLast ? nullptr : pRecord->pNext;
			// With A staying and B finished in A, B, C, A is linked to C; had B been the tail, A
			// becomes the tail. The link is taken from the record itself, not from pAfter, which
			// is null at the noted tail and would drop records queued since.
			if ( pPrevStaying )
				pPrevStaying->pNext = pRecord->pNext;
			else
				entry.pPending = pRecord->pNext;
			if ( entry.pPendingTail == pRecord )
				entry.pPendingTail = pPrevStaying;
			pRecord->pNext = nullptr;
		}
		// Runs with the lock released, so the callback can queue, post or close through the
		// manager, on this descriptor too.
		if ( !DispatchCompletedItem( pRecord, cubTransferred, unError ) )
		{
			bKeepWorker = false;
			pUnvisited = pAfter;
			break;
		}
		pRecord = pAfter;
	}

	CAssocLock lock( m_AssocLock );
	SAssocEntry &entry = m_AssocHandles[ nAssocIdx ];
	// With nothing pending the descriptor stays disarmed; BQueueLocked arms it for the next
	// record.
	if ( ( entry.nFlags & ( k_nAssocFinalizing | k_nAssocClosed ) ) == 0 && entry.pPending )
	{
		// If a close took the list, the collected flags belong to its records. The entry's own
		// flags were reset by that close and hold just what was queued afterwards.
		if ( entry.unCloseGeneration == unGeneration )
		{
			// Records behind a stop record were never looked at; they still need their readiness.
			for ( CompletionData_t *pRecord = pUnvisited; pRecord; pRecord = pRecord == pTail ? nullptr : pRecord->pNext )
				unCollected |= pRecord->nPollFlags;
			entry.nPollFlags |= unCollected;
		}
		// EPOLL_CTL_MOD checks readiness anew, so data that arrived during the processing is
		// reported and not lost.
		epoll_event event = {};
		event.events = entry.nPollFlags | EPOLLONESHOT;
		event.data.u64 = uint64_t( nAssocIdx );
		if ( epoll_ctl( m_nPollFd, EPOLL_CTL_MOD, entry.nFd, &event ) != 0 )
			AssertMsg( false, "epoll_ctl rearm MOD failed with error %d", errno );
	}
	// Cleared under the same hold of the lock as the re-arm. A worker woken by the re-arm waits
	// for the lock first; if it could still see this bit, it would drop the one-shot event and the
	// pending records would stall.
	entry.nFlags &= ~k_nAssocProcessing;
	t_nProcessingAssocIdx = -1;
	if ( entry.nFlags & k_nAssocFinalizing )
		m_FinalizeEvent.Set();
	return bKeepWorker;
}

// Fills in the result and calls the record back, or frees a stop record and returns false. The
// record is not touched after the callback, which may already have freed it.
bool CCompletionPortManager::DispatchCompletedItem( CompletionData_t *pCompletionData, uint32_t cubTransferred, uint32_t unError )
{
	CQProfScope scope( "DispatchCompletedItem", k_nBudgetGroupServerMain );
	if ( !pCompletionData->pfnCallback )
	{
		g_pMemAllocKestrel()->Free( pCompletionData, __FILE__, __LINE__ );
		return false;
	}
	pCompletionData->cubTransferred = cubTransferred;
	// Holds an errno value, 0 for success.
	pCompletionData->ulResult = unError;
	pCompletionData->lTimeStamp = CSTime::LServerTimeCur();
	pCompletionData->pfnCallback( pCompletionData );
	return true;
}

// ---------------------------------------------------------------------------------------------
// Performing the operations

bool CCompletionPortManager::CompletePendingIo( CompletionData_t *pCompletionData, uint32_t *pcubTransferred, uint32_t *punError )
{
	*pcubTransferred = 0;
	*punError = 0;
	// True means the operation is over, with *punError 0 on success; false leaves the record
	// pending.
	const int fd = pCompletionData->hSocket;
	switch ( pCompletionData->type )
	{
	case IOTYPE_ACCEPT:
		return CompleteAccept( pCompletionData, punError );

	case IOTYPE_CONNECT:
	{
		// Asked without waiting, because SO_ERROR is also 0 while a connect is still under way and
		// would then pass for success.
		pollfd pfd = { fd, POLLOUT, 0 };
		const int nReady = poll( &pfd, 1, 0 );
		if ( nReady < 0 )
			return BFinishWithError( errno, punError );
		// A refused connect may report only the error; it is finished all the same.
		if ( nReady == 0 || ( pfd.revents & ( POLLOUT | POLLERR | POLLHUP ) ) == 0 )
			return false;
		// SO_ERROR gives the outcome of the connect: 0 when connected, otherwise an errno value
		// such as ECONNREFUSED.
		int nSocketError = 0;
		socklen_t cubOption = sizeof( nSocketError );
		if ( getsockopt( fd, SOL_SOCKET, SO_ERROR, &nSocketError, &cubOption ) != 0 )
			nSocketError = errno;
		*punError = uint32_t( nSocketError );
		return true;
	}

	case IOTYPE_RECV:
	{
		auto &recv = pCompletionData->SocketRecv;
		msghdr msg = {};
		msg.msg_iov = recv.rgBuffers;
		// At most two buffers are used, whatever the record says.
		msg.msg_iovlen = recv.nBufferCount < 2 ? recv.nBufferCount : 2;
		// The sender's address is wanted only if both pointers are set. The length goes in as the
		// space available and comes back as the address's length.
		const bool bFrom = recv.pFromAddress && recv.pcubFromAddress;
		if ( bFrom )
		{
			msg.msg_name = recv.pFromAddress;
			msg.msg_namelen = *recv.pcubFromAddress;
		}
		// MSG_DONTWAIT keeps the worker from blocking even on a blocking socket. A result of 0,
		// such as a stream closed by its peer, finishes the operation with no bytes and no error.
		const ssize_t cubReceived = recvmsg( fd, &msg, MSG_DONTWAIT );
		if ( cubReceived < 0 )
			return BFinishWithError( errno, punError );
		if ( bFrom )
			*recv.pcubFromAddress = msg.msg_namelen;
		*pcubTransferred = uint32_t( cubReceived );
		return true;
	}

	case IOTYPE_SEND:
	case IOTYPE_UNBUFFEREDSEND:
		return CompleteSend( pCompletionData, pcubTransferred, punError );

	default:
		AssertMsg( false, "Unhandled pending I/O type %d", pCompletionData->type );
		return true;
	}
}

// Accepts one connection and fills in the record. pubBuffer takes the remote address first and the
// local one right behind its reserved space; the new socket and the address lengths are stored
// only on success.
bool CCompletionPortManager::CompleteAccept( CompletionData_t *pCompletionData, uint32_t *punError )
{
	auto &accept = pCompletionData->SocketAcceptEx;
	if ( accept.nDataLen != 0 )
		AssertMsg( false, "nDataLen not supported in %s", "CompletePendingIo" );

	// Goes in as the space and comes back as the full length, even if the address was cut. An IPv6
	// address of 28 bytes offered 16 returns 28, and 28 > 16 gives EINVAL below.
	socklen_t cubRemote = accept.cubRemoteAddress;
	sockaddr *pRemote = cubRemote ? reinterpret_cast< sockaddr * >( pCompletionData->pubBuffer ) : nullptr;
	// On Linux the new socket does not inherit O_NONBLOCK from the listener, so making it
	// non-blocking is left to the preparation step.
	const int hNewSocket = accept4( pCompletionData->hSocket, pRemote, pRemote ? &cubRemote : nullptr, SOCK_CLOEXEC );
	if ( hNewSocket < 0 )
		return BFinishWithError( errno, punError );

	// A remote address cut to its space is refused, not handed on.
	int nError = pRemote && cubRemote > accept.cubRemoteAddress ? EINVAL : 0;
	if ( nError == 0 )
	{
		// Loaded once, so that the test and the call use the same pointer. A hook replaces
		// DefaultAcceptedSocket entirely, including its non-blocking and buffer settings.
		AcceptedSocketFunc_t pfnPrepare = m_pfnAcceptedSocket.load( std::memory_order_acquire );
		nError = ( pfnPrepare ? pfnPrepare : DefaultAcceptedSocket )( hNewSocket, pCompletionData );
	}
	socklen_t cubLocal = 0;
	if ( nError == 0 && accept.cubLocalAddress )
	{
		cubLocal = accept.cubLocalAddress;
		// With 28 bytes reserved for the remote address, the local one starts at pubBuffer + 28,
		// however short the remote address turned out.
		sockaddr *pLocal = reinterpret_cast< sockaddr * >( pCompletionData->pubBuffer + accept.cubRemoteAddress );
		if ( getsockname( hNewSocket, pLocal, &cubLocal ) != 0 )
			nError = errno;
		else if ( cubLocal > accept.cubLocalAddress )
			nError = EINVAL;
	}
	// The record does not carry the socket on failure, so it has to be closed here. The accept
	// finishes with the error instead of waiting for another connection.
	if ( nError != 0 )
	{
		CloseQuietly( hNewSocket );
		*punError = uint32_t( nError );
		return true;
	}
	accept.hNewSocket = hNewSocket;
	accept.cubLocalAddressOut = cubLocal;
	accept.cubRemoteAddressOut = pRemote ? cubRemote : 0;
	return true;
}

// Sends until the buffers are empty, an error ends it or the socket would block. Buffers and
// cubSent are advanced inside the record, so the next round resumes where this one stopped.
bool CCompletionPortManager::CompleteSend( CompletionData_t *pCompletionData, uint32_t *pcubTransferred, uint32_t *punError )
{
	auto &send = pCompletionData->SocketSend;
	if ( send.nBufferCount > 2 )
		send.nBufferCount = 2;
	for ( ;; )
	{
		// Rebuilt on each pass, because the buffer count may have shrunk since the last one.
		msghdr msg = {};
		msg.msg_iov = send.rgBuffers;
		msg.msg_iovlen = send.nBufferCount;
		if ( send.cubAddress )
		{
			msg.msg_name = send.rgubAddress;
			msg.msg_namelen = send.cubAddress;
		}
		// MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which by
		// default ends the process.
		const ssize_t cubSentNow = sendmsg( pCompletionData->hSocket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL );
		if ( cubSentNow < 0 )
		{
			// Progress stays in the record for the next round.
			if ( !BFinishWithError( errno, punError ) )
				return false;
			*pcubTransferred = send.cubSent;
			// Bytes sent before the failure are reported together with the error.
			return true;
		}
		send.cubSent += uint32_t( cubSentNow );

		size_t cubLeft = size_t( cubSentNow );
		// Takes the sent bytes off the front. With buffers of 100 and 50 and 120 sent, the first
		// is used up, the second moves into its slot, gives up 20 and keeps 30 for the next pass.
		while ( send.nBufferCount > 0 )
		{
			iovec &first = send.rgBuffers[ 0 ];
			const size_t cubTake = cubLeft < first.iov_len ? cubLeft : first.iov_len;
			first.iov_base = static_cast< uint8_t * >( first.iov_base ) + cubTake;
			first.iov_len -= cubTake;
			cubLeft -= cubTake;
			if ( first.iov_len != 0 || send.nBufferCount == 1 )
				break;
			send.rgBuffers[ 0 ] = send.rgBuffers[ 1 ];
			send.rgBuffers[ 1 ] = iovec{};
			send.nBufferCount = 1;
		}
		// Empty buffers sum to 0 and finish here, so a send without data still makes one sendmsg
		// call.
		size_t cubRemaining = 0;
		for ( uint32_t i = 0; i < send.nBufferCount; ++i )
			cubRemaining += send.rgBuffers[ i ].iov_len;
		if ( cubRemaining == 0 )
		{
			*pcubTransferred = send.cubSent;
			return true;
		}
	}
}

// ---------------------------------------------------------------------------------------------
// Association, records, queueing and posting

void CCompletionPortManager::AssociateHandle( int handle, uint32_t, bool )
{
	Assert( g_CompletionPortManager.BStarted() );
	CAssocLock lock( m_AssocLock );
	// Entries outlive their descriptors, and the system reuses descriptor numbers, so a handle may
	// already have one. It is reset, which also lifts the closed bit.
	int nAssocIdx = m_AssocHandles.Find( handle );
	if ( nAssocIdx < 0 )
	{
		nAssocIdx = m_AssocHandles.InsertOrReplace( handle, SAssocEntry() ).m_iNode;
		m_AssocHandles[ nAssocIdx ].nFd = handle;
	}
	else
	{
		SAssocEntry &Assoc = m_AssocHandles[ nAssocIdx ];
		Assert( Assoc.nFd == handle );
		Assert( ( Assoc.nFlags & ( k_nAssocProcessing | k_nAssocFinalizing ) ) == 0 && Assoc.pPending == NULL );
		Assoc.nFlags = 0;
		Assoc.nPollFlags = 0;
	}
	epoll_event event = {};
	// An event that arrives before the first operation finds an empty list and merely uses up the
	// one-shot arming; queueing arms the descriptor again.
	event.events = EPOLLIN | EPOLLOUT | EPOLLONESHOT;
	event.data.u64 = uint64_t( nAssocIdx );
	// epoll refuses some descriptor types (EPERM); they simply never become ready.
	if ( epoll_ctl( m_nPollFd, EPOLL_CTL_ADD, handle, &event ) != 0 && errno != EPERM )
		AssertMsg( false, "epoll_ctl failed with error %d", errno );
}

// Everything not passed in starts as zero: no link, no poll flags, no posted result. Callers of
// QueuePendingIo must set nPollFlags themselves; PostCompletion does so on its own.
CompletionData_t *CCompletionPortManager::AllocCompletionData( int32_t type, CompletionCallback_t pfnCallback, int32_t hHandle, int32_t nCallerValue,
	int64_t lCallerValue, void *pOwner, uint8_t *pubBuffer, void *pvUserData )
{
	CompletionData_t *pCompletionData = static_cast< CompletionData_t * >( g_pMemAllocKestrel()->Alloc( sizeof( CompletionData_t ), __FILE__, __LINE__ ) );
	memset( static_cast< void * >( pCompletionData ), 0, sizeof( CompletionData_t ) );
	pCompletionData->type = type;
	pCompletionData->pfnCallback = pfnCallback;
	pCompletionData->hHandle = hHandle;
	pCompletionData->nCallerValue = nCallerValue;
	pCompletionData->lCallerValue = lCallerValue;
	pCompletionData->pOwner = pOwner;
	pCompletionData->pubBuffer = pubBuffer;
	pCompletionData->pvUserData = pvUserData;
	pCompletionData->lTimeStamp = CSTime::LServerTimeCur();
	return pCompletionData;
}

// Accepts null. For the owned-buffer types pvUserData is freed along with the record; for other
// types it is left alone.
void CCompletionPortManager::FreeCompletionData( CompletionData_t *pCompletionData )
{
	Assert( BStarted() );
	if ( !pCompletionData )
		return;
	if ( pCompletionData->type >= k_nIOTypeOwnedBufferFirst && pCompletionData->type <= k_nIOTypeOwnedBufferLast && pCompletionData->pvUserData )
	{
		g_pMemAllocKestrel()->Free( pCompletionData->pvUserData, __FILE__, __LINE__ );
		pCompletionData->pvUserData = nullptr;
	}
	g_pMemAllocKestrel()->Free( pCompletionData, __FILE__, __LINE__ );
}

// Appends a record and arms the descriptor. The caller must hold m_AssocLock. False means that
// nothing was linked and the record is still the caller's.
bool CCompletionPortManager::BQueueLocked( int hQueue, CompletionData_t *pCompletionData )
{
	const int nAssocIdx = m_AssocHandles.Find( hQueue );
	if ( nAssocIdx < 0 )
	{
		AssertMsg( false, "Invalid async I/O handle %d", hQueue );
		return false;
	}
	SAssocEntry &entry = m_AssocHandles[ nAssocIdx ];
	if ( entry.nFlags & ( k_nAssocClosed | k_nAssocFinalizing ) )
	{
		AssertMsg( false, "Async I/O on closed handle %d", hQueue );
		return false;
	}
	// One registration serves the whole list, so it must ask for the union of what all its records
	// wait for.
	entry.nPollFlags |= pCompletionData->nPollFlags;
	if ( entry.pPendingTail )
		entry.pPendingTail->pNext = pCompletionData;
	else
		entry.pPending = pCompletionData;
	entry.pPendingTail = pCompletionData;

	// A worker holding the descriptor re-arms it with everything pending when it lets go; arming it
	// now would only wake another worker to find it held (a read queued from its own callback, the
	// common case, would cost two re-arms and a wasted wake-up per cycle).
	if ( entry.nFlags & k_nAssocProcessing )
		return true;
	// If the descriptor is ready already, this change alone makes epoll report it, so an operation
	// queued late does not miss its readiness.
	epoll_event event = {};
	event.events = entry.nPollFlags | EPOLLONESHOT;
	event.data.u64 = uint64_t( nAssocIdx );
	if ( epoll_ctl( m_nPollFd, EPOLL_CTL_MOD, entry.nFd, &event ) != 0 )
		AssertMsg( false, "epoll_ctl queue MOD failed with error %d", errno );
	return true;
}

bool CCompletionPortManager::QueuePendingIo( int hQueue, CompletionData_t *pCompletionData )
{
	Assert( pCompletionData->pNext == NULL && pCompletionData->nPollFlags != 0 );
	Assert( hQueue != -1 );
	// A linked record would splice two lists together.
	if ( pCompletionData->pNext )
		return false;
	CAssocLock lock( m_AssocLock );
	return BQueueLocked( hQueue, pCompletionData );
}

void CCompletionPortManager::PostCompletion( CompletionData_t *pCompletionData )
{
	Assert( BStarted() );
	// An eventfd with a count above zero is readable, so posted records wait for EPOLLIN.
	pCompletionData->nPollFlags = EPOLLIN;
	{
		CAssocLock lock( m_AssocLock );
		// Without a queued record no count may be added, or the counter would run ahead of the
		// list.
		if ( !BQueueLocked( m_nPostFd, pCompletionData ) )
			return;
	}
	// One count per record, matching the single read ProcessAssocEntry makes for each.
	const uint64_t ulOne = 1;
	if ( write( m_nPostFd, &ulOne, sizeof( ulOne ) ) != sizeof( ulOne ) )
		AssertMsg( false, "Unable to increment IOCP eventfd, error %d", errno );
}

// ---------------------------------------------------------------------------------------------
// Closing

void CCompletionPortManager::CloseHandle( int fd, int nError )
{
	// Ends the pending operations of a descriptor with nError: bars new ones, waits for a worker
	// to let go, takes the list, disarms and calls the records back. It does not close fd itself,
	// which must still be open for the epoll change below.
	CAssocLock lock( m_AssocLock );
	const int nAssocIdx = m_AssocHandles.Find( fd );
	if ( nAssocIdx < 0 )
		return;
	{
		SAssocEntry &entry = m_AssocHandles[ nAssocIdx ];
		// Closing an idle closed entry again is ignored quietly; an overlapping close or leftover
		// records assert.
		if ( entry.nFlags & ( k_nAssocFinalizing | k_nAssocClosed ) )
		{
			if ( ( entry.nFlags & k_nAssocFinalizing ) || entry.pPending )
				AssertMsg( false, "Closing closed handle %d", fd );
			return;
		}
		// From now on BQueueLocked refuses records, no worker starts on the entry, and one already
		// at work stops before its next callback.
		entry.nFlags |= k_nAssocFinalizing;
	}

	bool bTimedOut = false;
	const int cRounds = m_cFinalizeWaitRounds.load( std::memory_order_relaxed );
	// Called from a callback of this descriptor on the worker processing it: the worker has let go of
	// the record it called back and, seeing the close, touches no other record of the descriptor.
	const bool bProcessedHere = t_nProcessingAssocIdx == nAssocIdx;
	for ( int nRound = 0; !bProcessedHere && ( m_AssocHandles[ nAssocIdx ].nFlags & k_nAssocProcessing ); ++nRound )
	{
		if ( nRound >= cRounds )
		{
			AssertMsg( false, "Finalization timeout waiting for processing of %d to complete", fd );
			bTimedOut = true;
			break;
		}
		// Reset while the lock is held: the worker clears its bit and signals under the same lock,
		// so its signal cannot fall between the test and the reset. Another descriptor's close may
		// still reset the shared event, hence the short wait and the repeated test.
		m_FinalizeEvent.Reset();
		lock.Unlock();
		m_FinalizeEvent.Wait( k_unFinalizeWaitStepMs );
		lock.Lock();
	}

	// Fetched by index again, since the table may have changed while the lock was released.
	SAssocEntry &entry = m_AssocHandles[ nAssocIdx ];
	CompletionData_t *pTaken = entry.pPending;
	entry.pPending = nullptr;
	entry.pPendingTail = nullptr;
	entry.nPollFlags = 0;
	entry.nFlags &= ~k_nAssocFinalizing;
	// After 0 or ECANCELED the descriptor takes new operations at once; any other error bars them
	// until AssociateHandle is called.
	if ( nError != 0 && nError != ECANCELED )
		entry.nFlags |= k_nAssocClosed;
	// Tells a worker that outlasted the wait that the list it was walking has been taken.
	++entry.unCloseGeneration;

	epoll_event event = {};
	// No readiness is requested, though epoll reports EPOLLERR and EPOLLHUP regardless.
	event.events = EPOLLONESHOT;
	event.data.u64 = uint64_t( nAssocIdx );
	if ( epoll_ctl( m_nPollFd, EPOLL_CTL_MOD, fd, &event ) != 0 && errno != EPERM )
		AssertMsg( false, "epoll_ctl finalize MOD failed with error %d", errno );

	// After a time-out the worker still holding the descriptor may be inside one of these records;
	// they stay undispatched so that none completes twice.
	if ( bTimedOut || !BStarted() )
		return;
	while ( pTaken )
	{
		// Read first, because the callback may free the record.
		CompletionData_t *pNext = pTaken->pNext;
		pTaken->pNext = nullptr;
		DispatchCompletedItem( pTaken, 0, uint32_t( nError ) );
		pTaken = pNext;
	}
}

// Debugging check that a record is not in the list of its own handle. Posted records sit in the
// eventfd's list, so they are not found this way.
void CCompletionPortManager::AssertNotPending( CompletionData_t *pCompletionData )
{
	if ( pCompletionData->hHandle == -1 )
		return;
	CAssocLock lock( m_AssocLock );
	const int nAssocIdx = m_AssocHandles.Find( pCompletionData->hHandle );
	if ( nAssocIdx < 0 )
		return;
	for ( CompletionData_t *pScanHandlePendingList = m_AssocHandles[ nAssocIdx ].pPending; pScanHandlePendingList;
		  pScanHandlePendingList = pScanHandlePendingList->pNext )
		Assert( pScanHandlePendingList != pCompletionData );
}

void CCompletionPortManager::Validate( CValidator &validator, const char *pchName )
{
	// Held throughout, so that the table cannot change while it is walked.
	CAssocLock lock( m_AssocLock );
	validator.Push( "CCompletionPortManager", this, pchName );
	m_AssocHandles.Validate( validator, "m_AssocHandles" );
	m_vecWorkerThreads.Validate( validator, "m_vecWorkerThreads" );
	validator.Pop();
}

// Passing null brings DefaultAcceptedSocket back.
void CCompletionPortManager::SetAcceptedSocketHook( AcceptedSocketFunc_t pfnHook )
{
	m_pfnAcceptedSocket.store( pfnHook, std::memory_order_release );
}

// ---------------------------------------------------------------------------------------------
// The file layer's hooks

void CCompletionPortManager::FioEnqueueHook( int fd, FioAsyncCompletion_t *pCompletion )
{
	// Unstarted nothing would ever take the record; the file record is filled already.
	CCompletionPortManager &manager = g_CompletionPortManager;
	if ( !s_bManagerAlive.load( std::memory_order_acquire ) || !manager.BStarted() )
		return;
	// The file operation is already over, so its result travels as a posted record. It goes
	// through the eventfd because epoll does not accept regular files.
	CompletionData_t *pCompletionData = manager.AllocCompletionData( IOTYPE_FILEIO, FileCompletionCallback, fd, 0, -1, nullptr, nullptr, pCompletion );
	pCompletionData->bPostedResult = true;
	pCompletionData->unPostedError = uint32_t( pCompletion->m_nError );
	pCompletionData->cubPostedTransferred = uint32_t( pCompletion->m_cubTransferred );
	manager.PostCompletion( pCompletionData );
}

void CCompletionPortManager::FioFinalizeHook( int fd, int nReason )
{
	// The reason becomes the error for pending records. A descriptor that was never associated has
	// no entry, and CloseHandle ignores it.
	if ( s_bManagerAlive.load( std::memory_order_acquire ) )
		g_CompletionPortManager.CloseHandle( fd, nReason );
}

void CCompletionPortManager::FileCompletionCallback( CompletionData_t *pCompletionData )
{
	CCompletionPortManager &manager = g_CompletionPortManager;
	// Called before the record is freed, so the observer can read it but must not keep the
	// pointer.
	if ( auto pfnObserver = manager.m_pfnFileCompletionObserver.load( std::memory_order_acquire ) )
		pfnObserver( pCompletionData );
	manager.FreeCompletionData( pCompletionData );
}

// ---------------------------------------------------------------------------------------------
// Test seams

int CCompletionPortManager::PendingCountForTesting( int fd )
{
	CAssocLock lock( m_AssocLock );
	// Passing -1 selects the list of posted records.
	const int nAssocIdx = m_AssocHandles.Find( fd == -1 ? m_nPostFd : fd );
	int cPending = 0;
	if ( nAssocIdx >= 0 )
	{
		for ( CompletionData_t *pRecord = m_AssocHandles[ nAssocIdx ].pPending; pRecord; pRecord = pRecord->pNext )
			++cPending;
	}
	return cPending;
}

void CCompletionPortManager::SetFinalizeWaitRoundsForTesting( int cRounds )
{
	// Zero or a negative number restores the default.
	m_cFinalizeWaitRounds.store( cRounds > 0 ? cRounds : k_cDefaultFinalizeWaitRounds, std::memory_order_relaxed );
}

void CCompletionPortManager::SetFileCompletionObserverForTesting( void ( *pfnObserver )( const CompletionData_t * ) )
{
	// Null switches the observer off.
	m_pfnFileCompletionObserver.store( pfnObserver, std::memory_order_release );
}
