// Completion-port manager: asynchronous socket operations on one epoll descriptor. A descriptor is
// associated once; each operation is a CompletionData_t queued on it, performed by an "IOCP Thread %u"
// worker when the descriptor is ready, and handed to the record's callback on that worker. Records
// whose result is known already are posted through an eventfd watched by the same workers. Every
// operation is safe from any thread; Start and Stop belong to one controlling thread. There is one
// manager, g_CompletionPortManager; without Start no worker runs and nothing completes.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/uio.h>

#include "raro1/fileio_hooks.h"
#include "raro1/utlhashmap.h"
#include "raro1/utlvector.h"
#include "zuza0/threadtools_id.h"
#include "zuza0/threadtools_mutex.h"
#include "zuza0/threadtools_sync.h"

class CValidator;
struct CompletionData_t;

// Operation types (a record's type). Values are shared with the socket layer and the transports.
enum ECompletionIOType : int32_t
{
	IOTYPE_ACCEPT = 1,
	IOTYPE_CONNECT = 2,
	IOTYPE_RECV = 3,
	IOTYPE_SEND = 6,
	IOTYPE_FILEIO = 7, // a finished positional file transfer, posted by the file layer's hook
	IOTYPE_UNBUFFEREDSEND = 14,
	IOTYPE_SOCKETFAIL = 16, // carried only
};

// Records of the transports' types 11 and 12 own a buffer of this size in pvUserData. A stop record
// (type 0, no callback) ends the worker that takes it.
constexpr uint32_t k_cubCompletionOwnedBuffer = 8256;
constexpr uint32_t k_cubCompletionAddress = 128;

typedef void ( *CompletionCallback_t )( CompletionData_t *pCompletionData );

// One asynchronous operation. Allocated zeroed by AllocCompletionData; the caller fills the operation
// part, and from QueuePendingIo or PostCompletion until its callback runs the record is the manager's.
struct CompletionData_t
{
	bool bPostedResult;           // set by a poster whose result is known already
	uint32_t unPostedError;       // the result of a posted record
	uint32_t cubPostedTransferred;
	CompletionData_t *pNext;      // link in the descriptor's pending list
	uint32_t nPollFlags;          // the readiness the operation waits for (EPOLLIN or EPOLLOUT)
	int32_t hSocket;              // the descriptor the operation runs on

	union
	{
		struct
		{
			// The default hook gives the accepted socket these buffer sizes; the network core's hook
			// reads the same words as the socket type and creation flags to prepare it with.
			union
			{
				uint32_t cubRecvBuffer;
				int32_t nAcceptSocketType;
			};
			union
			{
				uint32_t cubSendBuffer;
				uint32_t uAcceptNetFlags;
			};
			uint32_t nDataLen;         // must be 0
			uint32_t cubLocalAddress;  // space for the local address (behind the remote one)
			uint32_t cubRemoteAddress; // space for the remote address (at the start of pubBuffer)
			int32_t hNewSocket;        // result; -1 until set
			uint32_t cubLocalAddressOut;
			uint32_t cubRemoteAddressOut;
		} SocketAcceptEx;
		struct
		{
			uint8_t rgubAddress[ k_cubCompletionAddress ];
			uint32_t cubAddress;
		} SocketConnect;
		struct
		{
			iovec rgBuffers[ 2 ];
			uint32_t nBufferCount;
			void *pFromAddress;        // may be null
			uint32_t *pcubFromAddress; // in: space, out: length
		} SocketRecv;
		struct
		{
			iovec rgBuffers[ 2 ]; // advanced as parts are sent
			uint32_t nBufferCount;
			uint8_t rgubAddress[ k_cubCompletionAddress ];
			uint32_t cubAddress;  // 0: no destination address
			uint32_t cubSent;     // sent by earlier rounds
		} SocketSend;
	};

	CompletionCallback_t pfnCallback; // null only for a stop record
	int32_t type;                     // ECompletionIOType
	int32_t hHandle;                  // the descriptor the record belongs to, -1 when none

	// The caller's own values; the manager never reads them.
	int32_t nCallerValue;
	int32_t nCallerValue2;
	void *rgpvCallerArea[ 3 ];
	bool bCallerFlag;
	int64_t lCallerValue;
	void *pOwner;

	uint8_t *pubBuffer;   // the caller's data; for accept the addresses: remote first, local behind it
	void *pvUserData;     // for types 11 and 12 the owned buffer
	uint32_t cubAcceptBuffer;
	uint32_t cubTransferred; // result
	int64_t lTimeStamp;      // frame time at allocation and again at dispatch
	uint32_t ulResult;       // result: 0 or the errno value
};

// Prepares a socket returned by accept4 for its record: 0 or an errno value (the socket is then
// closed and the accept fails with it). The network core installs its own; the default sets
// O_NONBLOCK and the record's two buffer sizes.
typedef int ( *AcceptedSocketFunc_t )( int hNewSocket, const CompletionData_t *pCompletionData );

class CCompletionPortManager
{
public:
	CCompletionPortManager();
	~CCompletionPortManager();
	CCompletionPortManager( const CCompletionPortManager & ) = delete;
	CCompletionPortManager &operator=( const CCompletionPortManager & ) = delete;

	// Nested: only the first Start creates workers (-1: "@nIOCPThreadCount"; fewer than 1: 1) and only
	// the last Stop ends them, returning once every worker has ended and been joined. A worker the
	// system refuses is logged with its error; when none could be made the manager stays unstarted
	// and Start answers false (a later Start tries again).
	bool Start( int cThreads );
	void Stop();
	bool BStarted() const { return m_cStartCount.load( std::memory_order_acquire ) > 0; }
	int GetRunningWorkerCount() const { return m_cRunningWorkers.load( std::memory_order_acquire ); }

	// The further arguments of the socket layer are not used on this platform.
	void AssociateHandle( int handle, uint32_t unFlags = 0, bool bDatagram = false );

	CompletionData_t *AllocCompletionData( int32_t type, CompletionCallback_t pfnCallback, int32_t hHandle, int32_t nCallerValue,
		int64_t lCallerValue = -1, void *pOwner = nullptr, uint8_t *pubBuffer = nullptr, void *pvUserData = nullptr );
	void FreeCompletionData( CompletionData_t *pCompletionData );

	// Records queued on an unknown, closed or finalizing descriptor are refused (with an assertion)
	// and never called back: false, and the record stays the caller's.
	bool QueuePendingIo( int hQueue, CompletionData_t *pCompletionData );
	void PostCompletion( CompletionData_t *pCompletionData );

	// Before the descriptor itself is closed: waits for a worker processing it, then completes its
	// pending records on this thread with 0 bytes and nError. Errors 0 and 125 leave the descriptor open
	// for new operations; any other marks it closed until it is associated again. Unknown: no effect.
	void CloseHandle( int fd, int nError );

	// False: an operation that finishes at once is still completed through a worker.
	bool BSkipCompletionPortOnSuccess() const { return false; }
	void AssertNotPending( CompletionData_t *pCompletionData );
	void Validate( CValidator &validator, const char *pchName );

	// Null restores the default.
	void SetAcceptedSocketHook( AcceptedSocketFunc_t pfnHook );

	// Test seams: records pending on a descriptor (the eventfd's posted records with -1), the rounds
	// of 10 ms a close waits for a worker (0 restores 1000), and an observer the file records'
	// callback shows each record to before freeing it.
	int PendingCountForTesting( int fd );
	void SetFinalizeWaitRoundsForTesting( int cRounds );
	void SetFileCompletionObserverForTesting( void ( *pfnObserver )( const CompletionData_t * ) );

private:
	struct SAssocEntry
	{
		int32_t nFd = -1;
		uint32_t nFlags = 0;
		CompletionData_t *pPending = nullptr;
		CompletionData_t *pPendingTail = nullptr;
		uint32_t nPollFlags = 0;
		// Counts the closes that took the pending list, so a worker can tell it no longer owns it.
		uint32_t unCloseGeneration = 0;
	};

	static uint32_t WorkerThreadEntry( void *pParam );
	static void WorkerProc( void *pParam );
	void IOCPWorkerThread();
	// Walks one wake's records; false when a stop record ended the worker.
	bool ProcessAssocEntry( int nAssocIdx, uint32_t unEvents );
	bool DispatchCompletedItem( CompletionData_t *pCompletionData, uint32_t cubTransferred, uint32_t unError );
	// True when the operation finished (bytes and error set), false while it would block.
	bool CompletePendingIo( CompletionData_t *pCompletionData, uint32_t *pcubTransferred, uint32_t *punError );
	bool CompleteAccept( CompletionData_t *pCompletionData, uint32_t *punError );
	bool CompleteSend( CompletionData_t *pCompletionData, uint32_t *pcubTransferred, uint32_t *punError );
	bool BQueueLocked( int hQueue, CompletionData_t *pCompletionData );

	static void FioEnqueueHook( int fd, FioAsyncCompletion_t *pCompletion );
	static void FioFinalizeHook( int fd, int nReason );
	static void FileCompletionCallback( CompletionData_t *pCompletionData );

	std::atomic< int32_t > m_cStartCount{ 0 };
	int32_t m_cWorkerThreads = 0;
	std::atomic< int32_t > m_cRunningWorkers{ 0 };
	CThreadEvent m_WorkerEvent{ false };
	int32_t m_nPollFd = -1;
	int32_t m_nPostFd = -1;
	CThreadMutex m_AssocLock;
	CThreadEvent m_FinalizeEvent{ true };
	CUtlHashMap< int32_t, SAssocEntry > m_AssocHandles;
	// Joined by Stop: ended workers are not left holding their stacks.
	CUtlVector< ThreadHandle_t > m_vecWorkerThreads;
	std::atomic< AcceptedSocketFunc_t > m_pfnAcceptedSocket{ nullptr };
	std::atomic< int32_t > m_cFinalizeWaitRounds;
	std::atomic< void ( * )( const CompletionData_t * ) > m_pfnFileCompletionObserver{ nullptr };
};

extern CCompletionPortManager g_CompletionPortManager;
